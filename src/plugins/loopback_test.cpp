#include "plugins/loopback.h"

#include <gtest/gtest.h>

#include "certificate/certificate.h"
#include "restful/http/test_client.h"

namespace brimlet::plugins {
namespace {

namespace http = restful::http;

void Answer(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Seen", r.Header.Get("X-Test"));
  (void)w.Write(R"({"ok":true})");
}

TEST(Loopback, AcceptsExactlyTheNodesOwnCertificate) {
  // Must come first: VerifyNode compares with the loaded node certificate and refuses every leaf
  // while there is none.
  ASSERT_TRUE(certificate::LoadNodeCertificate({}).ok());
  http::testing::Serving own(Answer, {}, certificate::NodeCertificate());
  auto r = LoopbackDo("GET", "https://127.0.0.1:" + std::to_string(own.Port()) + "/x", {{"X-Test", "1"}}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(r.value().body, R"({"ok":true})");
  bool seen = false;
  // OnHeader keeps names as received, so this comparison is case-sensitive; other headers the
  // server adds are passed over.
  for (const auto& [n, v] : r.value().headers) seen |= (n == "X-Seen" && v == "1");
  EXPECT_TRUE(seen);

  // Another certificate for the same address is refused, whoever signed it.
  auto other = certificate::CreateSelfSignedCertificate({"https://127.0.0.1"});
  ASSERT_TRUE(other.ok()) << other.error();
  http::testing::Serving stranger(Answer, {}, std::make_shared<certificate::Certificate>(other.value()));
  auto s = LoopbackDo("GET", "https://127.0.0.1:" + std::to_string(stranger.Port()) + "/x", {}, nullptr);
  EXPECT_FALSE(s.ok());

  // Plain http for a service without TLS; a body is sent as given.
  http::testing::Serving plain([](http::ResponseWriter& w, http::Request& r) {
    auto b = r.ReadAll(1024);
    (void)w.Write(b.ok() ? b.value() : "?");
  });
  // The closing newline is part of the body and must come back too.
  std::string body = "{\"a\":1}\n";
  auto p = LoopbackDo("PUT", "http://127.0.0.1:" + std::to_string(plain.Port()) + "/y", {}, &body);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.value().body, body);
}

}  // namespace
}  // namespace brimlet::plugins
