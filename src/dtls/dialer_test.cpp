#include "dtls/dialer.h"

#include <gtest/gtest.h>

#include "db/session.h"
#include "dtls/dtls_testing.h"

namespace brimlet::dtls {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Endpoints(const std::string& ra) {
  Dialer d(nullptr, ra);
  auto r = d.Resolve();
  if (!r.ok()) return {"error: " + r.error()};
  std::vector<std::string> out;
  for (const auto& a : *r) out.push_back(a.iport);
  return out;
}

TEST(Dialer, ResolvesTheAddressList) {
  using V = std::vector<std::string>;
  struct Case {
    std::string ra;
    V want;
  } cases[] = {
      {"10.1.2.0/30", {"10.1.2.0:55001", "10.1.2.1:55001", "10.1.2.2:55001"}},
      {"10.1.2.1/30", {"10.1.2.1:55001", "10.1.2.2:55001"}},
      {"10.1.2.7/32", {"10.1.2.7:55001"}},
      {"127.0.0.1:7000/3", {"127.0.0.1:7000", "127.0.0.1:7001", "127.0.0.1:7002"}},
      {"127.0.0.1: /2", {"127.0.0.1:55001", "127.0.0.1:55002"}},
      {"127.0.0.1:9/0, 127.0.0.2", {"127.0.0.2:55001"}},
      {"127.0.0.1:abc", {"127.0.0.1:abc"}},
      {"[::1]:7", {"[::1]:7"}},
      {" 127.0.0.1:1 ,127.0.0.3:2", {"127.0.0.1:1", "127.0.0.3:2"}},
      {"", {"error: invalid remote address"}},
      {"127.0.0.1:9/0", {"error: invalid remote address"}},
      {"::1", {"error: invalid remote address: ::1 err: address ::1: too many colons in address"}},
      {"127.0.0.1:1/2/3", {"error: invalid port"}},
      {"127.0.0.1:a/2", {"error: invalid port"}},
      {"10.0.0.0/8", {"error: invalid remote address: more than 1024 endpoints"}},
      {"127.0.0.1:1/5000", {"error: invalid port: a run of more than 1024 ports"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Endpoints(c.ra), c.want) << c.ra;
  // Brackets without a port stay part of the host, which resolves to nothing.
  EXPECT_EQ(Endpoints("[::1]")[0].rfind("error: invalid address: ", 0), 0u);
  // A name: every address of it.
  const V local = Endpoints("localhost");
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local[0].rfind("error", 0), std::string::npos) << local[0];
  // Many entries together are bounded too.
  std::string many;
  for (int i = 0; i < 5; ++i) many += "127.0.0.1:1000/300,";
  many += "127.0.0.1";
  EXPECT_EQ(Endpoints(many), (V{"error: invalid remote address: more than 1024 endpoints"}));
}

// The first endpoint refuses at once, the second answers: the dial waits
// for the second and wins with it.
TEST(Dialer, WinsWithTheEndpointThatAnswers) {
  auto cert = testing::SelfSigned();
  testing::Responder responder(testing::SelfSigned());
  auto gone = *hznetwork::Socketer::Listen("127.0.0.1:0");
  const std::string closed = gone->Getsockname()->String();
  (void)gone->Complete(logger::Logger());
  auto sess = std::make_shared<db::Session>();
  sess->Status = db::TransferStatus::kRunning;
  Dialer d(sess, closed + "," + responder.Address());
  auto r = d.Dial(logger::Logger(), cert, *XKey::Generate(), 0, 5s);
  ASSERT_TRUE(r.hello) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(r.hello->Conn->RemoteAddr().String(), responder.Address());
  EXPECT_NE(r.hello->Conn->Rtt(), nullptr);
  // The refusal is listed when it came before the win.
  ASSERT_LE(r.errors.size(), 1u);
  const std::string refusal = "dialing 127.0.0.1 " + closed + " connection refused";
  if (!r.errors.empty()) EXPECT_EQ(r.errors[0], refusal);
  // Alone, the refusing endpoint ends the dial at once with its text.
  Dialer alone(sess, closed);
  auto none = alone.Dial(logger::Logger(), cert, *XKey::Generate(), 0, 5s);
  EXPECT_FALSE(none.hello);
  EXPECT_EQ(none.errors, std::vector<std::string>{refusal});
}

TEST(Dialer, TimeoutWithoutAnyAnswer) {
  auto cert = testing::SelfSigned();
  auto quiet = *hznetwork::Socketer::Listen("127.0.0.1:0");
  auto sess = std::make_shared<db::Session>();
  sess->Status = db::TransferStatus::kRunning;
  Dialer d(sess, quiet->Getsockname()->String());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = d.Dial(logger::Logger(), cert, *XKey::Generate(), 0, 500ms);
  EXPECT_FALSE(r.hello);
  EXPECT_EQ(r.errors, std::vector<std::string>{"dial timeout"});
  // Liveness only: without its time-out the dial waits as long as the
  // session runs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
}  // namespace brimlet::dtls
