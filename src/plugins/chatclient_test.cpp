/*
 * Checks address parsing on a table of inputs and drives ChatClient against a fake chat server
 * that records its requests. The client tests cover the joined URLs, headers and bodies, the error
 * on a refused token, an unreachable port, and TLS with a matching and a foreign root. Each client
 * test sets up its own server or port, so they share no state.
 */
#include "plugins/chatclient.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/chat_server.h"
#include "testing/helpers.h"
#include "xfer/s3/client.h"

namespace brimlet::plugins {
namespace {

using namespace std::chrono_literals;

TEST(ParseServerURL, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8065", true, "http", "127.0.0.1:8065", ""},
      {"HTTPS://chat.example/team/", true, "https", "chat.example", "/team"},
      {"https://chat.example:443/a/b", true, "https", "chat.example:443", "/a/b"},
      {"http://chat.example/x?y=1", true, "http", "chat.example", "/x"},
      {"chat.example", false, "", "", ""},
      {"://chat.example", false, "", "", ""},
      {"http://", false, "", "", ""},
      {"http://a b", false, "", "", ""},
      {"http://a\nb", false, "", "", ""},
      {"http://evil@127.0.0.1/", false, "", "", ""},
      {"1http://host", false, "", "", ""},
      {"ht%tp://host", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseServerURL(c.in);
    EXPECT_EQ(u.ok(), c.ok) << c.in;
    if (!u.ok() || !c.ok) continue;
    EXPECT_EQ(u.value().scheme, c.scheme) << c.in;
    EXPECT_EQ(u.value().host, c.host) << c.in;
    EXPECT_EQ(u.value().path, c.path) << c.in;
  }
}

TEST(ChatClient, MeStatusAndPluginRoutesCarryTheBearerAndThePrefix) {
  auto fake = testing::ChatServer::Start({.token = "t1", .user_id = "u42", .username = "bot"});
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto& f = *fake.value();
  // The trailing slash must go in parsing, or the first target below would be
  // "/prefix//api/v4/users/me".
  auto url = ParseServerURL(f.URL() + "/prefix/");
  ASSERT_TRUE(url.ok());
  ChatClient mm(url.value(), "t1");

  // The prefix is part of the address.
  EXPECT_TRUE(mm.GetMe().ok());

  // This second client has no prefix but talks to the same fake, so the log holds the requests of
  // both in call order.
  ChatClient root(ParseServerURL(f.URL()).value(), "t1");
  auto me = root.GetMe();
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(me.value().id, "u42");
  EXPECT_EQ(me.value().username, "bot");
  EXPECT_TRUE(root.UpdateUserStatus("u42", "online").ok());
  EXPECT_TRUE(mm.Plugin("POST", "/plugins/brimlet/brimlet_response", R"({"a":1})",
                        {{"X-Connection-Id", "c1"}, {"X-Channel-Id", "ch1"}})
                  .ok());

  auto log = f.Requests();
  // The order is mm.GetMe, root.GetMe, the status change, then Plugin. This is an ASSERT because
  // the indexing below needs four entries.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].target, "/prefix/api/v4/users/me");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].target, "/api/v4/users/me");
  EXPECT_EQ(log[1].headers["authorization"], "Bearer t1");
  EXPECT_EQ(log[2].method, "PUT");
  EXPECT_EQ(log[2].target, "/api/v4/users/u42/status");
  // nlohmann::json keeps object keys sorted, so "status" comes before "user_id" although the
  // client lists them the other way round.
  EXPECT_EQ(log[2].body, R"({"status":"online","user_id":"u42"})");
  EXPECT_EQ(log[3].method, "POST");
  EXPECT_EQ(log[3].target, "/prefix/plugins/brimlet/brimlet_response");
  EXPECT_EQ(log[3].headers["x-connection-id"], "c1");
  EXPECT_EQ(log[3].headers["x-channel-id"], "ch1");
  EXPECT_EQ(log[3].headers["authorization"], "Bearer t1");
  EXPECT_EQ(log[3].body, R"({"a":1})");
}

TEST(ChatClient, RefusedTokenFailsWithoutShowingIt) {
  auto fake = testing::ChatServer::Start({.token = "right"});
  ASSERT_TRUE(fake.ok());
  ChatClient mm(ParseServerURL((*fake)->URL()).value(), "wrong-secret");
  auto me = mm.GetMe();
  EXPECT_EQ(me.code(), 401);
  EXPECT_EQ(me.error().find("wrong-secret"), std::string::npos) << me.error();
  // The fake changes its user id: the new one answers.
  (*fake)->SetToken("wrong-secret");
  (*fake)->SetUserId("u2");
  // The same client succeeds now because GetMe asks the server anew on each call and keeps no
  // earlier refusal.
  ASSERT_TRUE(mm.GetMe().ok());
  EXPECT_EQ(mm.GetMe().value().id, "u2");
}

TEST(ChatClient, UnreachableServerFails) {
  testing::ClosedPort closed;
  ChatClient mm(ParseServerURL("http://127.0.0.1:" + std::to_string(closed.port())).value(), "t1");
  // Do puts the method, address, route and curl's text into the error; neither address nor route
  // contains "t1", so the search below can tell a leaked token.
  auto st = mm.Plugin("PUT", "/plugins/brimlet/ops", "{}");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error.find("t1"), std::string::npos);
}

TEST(ChatClient, TLSAgainstTheTrustedRoots) {
  testing::TempDir dir;
  auto pki = testing::TestPKI::Make(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto fake = testing::ChatServer::Start(
      {.token = "t1", .cert_file = pki.value().server_cert, .key_file = pki.value().server_key});
  ASSERT_TRUE(fake.ok()) << fake.error();
  // Makes sure the fake really speaks TLS; over plain http the root checks below would prove
  // nothing.
  ASSERT_EQ((*fake)->URL().rfind("https://", 0), 0u);

  xfer::s3::TransportOptions trusted;
  trusted.ca_pem = testing::ReadFile(pki.value().ca_cert);
  ChatClient mm(ParseServerURL((*fake)->URL()).value(), "t1", std::make_shared<xfer::s3::Transport>(trusted));
  EXPECT_TRUE(mm.GetMe().ok());

  // A root that did not sign the server's certificate is refused.
  testing::TempDir other_dir;
  auto other = testing::TestPKI::Make(other_dir.path());
  ASSERT_TRUE(other.ok());
  xfer::s3::TransportOptions wrong;
  wrong.ca_pem = testing::ReadFile(other.value().ca_cert);
  ChatClient bad(ParseServerURL((*fake)->URL()).value(), "t1", std::make_shared<xfer::s3::Transport>(wrong));
  EXPECT_FALSE(bad.GetMe().ok());
}

}  // namespace
}  // namespace brimlet::plugins
