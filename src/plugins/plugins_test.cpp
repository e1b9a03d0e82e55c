#include "plugins/plugins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "confile/confile.h"
#include "kv/kv.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/restful.h"
#include "structs/ascii.h"
#include "structs/encoding.h"
#include "testing/chat_server.h"
#include "testing/log_capture.h"
#include "testing/etcd_fixture.h"
#include "certificate/certificate.h"
#include "testing/helpers.h"
#include "plugins/loopback.h"
#include "logger/logger.h"
#include "db/filesjob.h"
#include "db/transfer.h"
#include "authauth/authen.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brimlet::plugins {
namespace {

using namespace std::chrono_literals;
using restful::http::testing::RawClient;

// How long a wait for what must come may take: it only ends a wait that
// would otherwise hang, so a loaded machine passes what a quiet one does.
constexpr std::chrono::milliseconds kLong = std::chrono::seconds(60);

std::string Basic(const std::string& user, const std::string& pw) {
  return "Basic " + structs::Base64StdEncode(user + ":" + pw);
}

// "adm":"pw" is an admin; nothing else logs in. The bridge's routes need
// no more of the access layer than this.
restful::Authenticator AdminOnly() {
  restful::Authenticator a;
  a.AuthenBasic = [](std::string_view cred) -> Result<db::User> {
    if (cred != Basic("adm", "pw")) return Status(401, "invalid password");
    db::User u;
    u.ID = "adm";
    u.Domain = "home";
    u.Role = db::UserRole::kAdmin;
    return u;
  };
  // A bearer token here is "<anything>.<Base64 claims>.sig" whose issuer
  // acts as an admin: the bridge reads the issuer, the API accepts it.
  a.AuthenJWT = [](std::string_view cred) -> Result<authauth::BearerAuth> {
    auto parts = std::string(cred.substr(7));
    auto d1 = parts.find('.'), d2 = parts.rfind('.');
    auto claims = structs::Base64RawURLDecode(parts.substr(d1 + 1, d2 - d1 - 1));
    if (!claims.ok()) return Status(401, "invalid");
    authauth::BearerAuth b;
    b.subject.ID = nlohmann::json::parse(claims.value())["iss"].get<std::string>();
    b.subject.Role = db::UserRole::kAdmin;
    b.subject.Domain = "home";
    b.issuer = b.subject;
    return b;
  };
  a.Authorize = [](std::string_view, std::string_view, db::User&, const db::User&) { return Status::OK(); };
  return a;
}

std::string BearerOf(const std::string& issuer) {
  return "Bearer eyJhbGciOiJFZERTQSJ9." + structs::Base64RawURLEncode(R"({"iss":")" + issuer + R"("})") + ".c2ln";
}

// Every record the process logger writes while it lives; the previous
// logger comes back after.
using testing::CapturedLog;

// One store for the whole program: the client pool and the cluster id are
// process-wide, as in the daemon.
class Store : public ::testing::Environment {
 public:
  void SetUp() override {
    auto etcd = testing::EtcdCluster::Start();
    ASSERT_TRUE(etcd.ok()) << etcd.error();
    etcd_ = std::move(etcd.value());
    auto s = etcd_->Settings();
    kv::SetConnectionSettingsSource([s] { return s; });
    ASSERT_TRUE(kv::GetKVClusterID(kv::kClusterIDKey).ok());
  }
  void TearDown() override { etcd_.reset(); }
  static testing::EtcdCluster& Etcd() { return *etcd_; }

 private:
  static inline std::unique_ptr<testing::EtcdCluster> etcd_;
};
const auto* const kStore = ::testing::AddGlobalTestEnvironment(new Store);

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_shared<confile::Confile>(*confile::Current());
    conf->HttpEndpoint = "127.0.0.1:0";
    conf->HttpsEndpoint.clear();
    confile::SetCurrent(conf);
    restful::SetAuthenticator(AdminOnly());
    router_ = std::make_unique<restful::Router>();
    ASSERT_TRUE(hookBrimlet(router_->Paths()).ok());
    auto s = router_->Start();
    ASSERT_TRUE(s.ok()) << s.error();
    srv_ = std::make_unique<restful::http::testing::Serving>(std::move(*s));
    auto live = std::make_shared<confile::Confile>(*confile::Current());
    live->HttpEndpoint = "127.0.0.1:" + std::to_string(srv_->Port());
    confile::SetCurrent(live);
    ASSERT_TRUE(parseLocalhostEndpoint().ok());
  }
  void TearDown() override {
    srv_.reset();
    restful::SetAuthenticator({});
  }

  std::optional<restful::http::testing::Reply> Put(const std::string& body) {
    RawClient c(srv_->Port());
    return c.Do("PUT /brimlet HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm", "pw") +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  static std::string Stored(const BrimletUser& u) {
    auto c = kv::Store();
    EXPECT_TRUE(c.ok());
    auto v = (*c)->Get(BrimletUserKey(u));
    (void)kv::PushKV(std::move(*c));
    return v.ok() ? v.value() : "";
  }

  static bool IsStatusPut(const testing::ChatRequest& r) {
    return r.method == "PUT" && r.target.ends_with("/status");
  }

  std::unique_ptr<restful::Router> router_;
  std::unique_ptr<restful::http::testing::Serving> srv_;
};


TEST(BrimletUserRecord, EveryKeyWrittenAndDecodedWithoutCase) {
  BrimletUser u{.Username = "bot", .AccessToken = "t", .URL = "http://h", .StorageId = "", .UpdatedAt = 7};
  EXPECT_EQ(EncodeBrimletUser(u),
            R"({"username":"bot","access_token":"t","url":"http://h","storage_id":"","updated_at":7})");
  auto d = DecodeBrimletUser(R"({"UserName":"b","ACCESS_TOKEN":"x","Url":"u","other":1,"updated_at":null})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d.value().Username, "b");
  EXPECT_EQ(d.value().AccessToken, "x");
  EXPECT_EQ(d.value().URL, "u");
  for (const char* bad : {"", "not json", "[1]", R"({"username":1})", R"({"updated_at":"x"})",
                          R"({"updated_at":1.5})", "{} {}"}) {
    auto r = DecodeBrimletUser(bad);
    EXPECT_EQ(r.code(), 400) << bad;
    EXPECT_FALSE(r.error().empty()) << bad;
  }
  // The key: std Base64 of the address and of the user name, "/" and all.
  BrimletUser k{.Username = "ab?", .URL = "http://x"};
  EXPECT_EQ(BrimletUserKey(k), "korvel/BRIMLET/" + structs::Base64StdEncode("http://x") + "/YWI/");
}

TEST_F(Bridge, PutStoresStartsTheBotAndGetNamesTheCluster) {
  auto fake = testing::ChatServer::Start({.token = "t1", .user_id = "u-put"});
  ASSERT_TRUE(fake.ok());
  auto& f = *fake.value();

  auto bad = Put("not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("message"), std::string::npos);

  std::string body = R"({"username":"bot","access_token":"t1","url":")" + f.URL() + R"(","updated_at":5})";
  auto ok = Put(body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "");

  BrimletUser u{.Username = "bot", .URL = f.URL()};
  auto stored = DecodeBrimletUser(Stored(u));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().AccessToken, "t1");
  EXPECT_GT(stored.value().UpdatedAt, 5);  // the bridge's stamp replaces the given one

  auto me = f.WaitFor([](auto& r) { return r.target == "/api/v4/users/me"; }, kLong);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->headers["authorization"], "Bearer t1");
  auto status = f.WaitFor(IsStatusPut, kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->target, "/api/v4/users/u-put/status");
  EXPECT_EQ(nlohmann::json::parse(status->body)["status"], "online");
  EXPECT_TRUE(HasBotSession("u-put"));

  RawClient c(srv_->Port());
  auto g = c.Do("GET /brimlet HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm", "pw") + "\r\n\r\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, R"({"pelquin_id":")" + kv::ClusterIDValue() + "\"}\n");
  EXPECT_FALSE(kv::ClusterIDValue().empty());

  auto anon = c.Do("GET /brimlet HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST_F(Bridge, NonJSONStoresNothing) {
  auto before = kv::Store();
  ASSERT_TRUE(before.ok());
  auto n0 = (*before)->Count(kBrimletPrefix);
  ASSERT_TRUE(n0.ok());
  for (const char* b : {"{", R"({"username":2})", "[]"}) {
    auto r = Put(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << b;
  }
  auto n1 = (*before)->Count(kBrimletPrefix);
  (void)kv::PushKV(std::move(*before));
  ASSERT_TRUE(n1.ok());
  EXPECT_EQ(n1.value(), n0.value());
}

TEST_F(Bridge, TwoAddressesOfOneChatUserGiveOneSession) {
  auto fake = testing::ChatServer::Start({.token = "t2", .user_id = "u-twice"});
  ASSERT_TRUE(fake.ok());
  auto& f = *fake.value();
  // The same server spelt twice: two records, one chat user.
  ASSERT_EQ(Put(R"({"username":"bot","access_token":"t2","url":")" + f.URL() + R"("})")->status, 200);
  ASSERT_EQ(Put(R"({"username":"bot","access_token":"t2","url":")" + f.URL() + R"(/"})")->status, 200);
  auto logins = f.WaitForN([](auto& r) { return r.target == "/api/v4/users/me"; }, 2, kLong);
  ASSERT_EQ(logins.size(), 2u);
  ASSERT_TRUE(f.WaitFor(IsStatusPut, kLong));
  // An absence: nothing more comes. A slow machine can only hide one
  // here, never make one up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.WaitForN(IsStatusPut, 2, 10ms).size(), 1u);
}

TEST_F(Bridge, RefusedTokenOrBadAddressLeavesTheRecordAndNoSession) {
  auto fake = testing::ChatServer::Start({.token = "good", .user_id = "u-refused"});
  ASSERT_TRUE(fake.ok());
  auto& f = *fake.value();
  ASSERT_EQ(Put(R"({"username":"r","access_token":"bad","url":")" + f.URL() + R"("})")->status, 200);
  auto me = f.WaitFor([](auto& r) { return r.target == "/api/v4/users/me"; }, kLong);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401);
  ASSERT_EQ(Put(R"({"username":"r","access_token":"good","url":"no address"})")->status, 200);
  // An absence: no session comes up a moment later either.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(HasBotSession("u-refused"));
  EXPECT_FALSE(Stored({.Username = "r", .URL = f.URL()}).empty());
  EXPECT_FALSE(Stored({.Username = "r", .URL = "no address"}).empty());
  EXPECT_EQ(startBrimletListener({.Username = "r", .AccessToken = "good", .URL = "no address"}).code, 400);
}

TEST_F(Bridge, CatchUpStartsStoredBotsAndSkipsBrokenRecords) {
  auto fake = testing::ChatServer::Start({.token = "t3", .user_id = "u-catch"});
  ASSERT_TRUE(fake.ok());
  auto& f = *fake.value();
  BrimletUser u{.Username = "c", .AccessToken = "t3", .URL = f.URL()};
  ASSERT_TRUE(PutBrimletUser(u).ok());
  {
    auto c = kv::Store();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Put(std::string(kBrimletPrefix) + "/broken/x", "not a record").ok());
    (void)kv::PushKV(std::move(*c));
  }
  ASSERT_TRUE(catchBrimletClients().ok());
  ASSERT_TRUE(f.WaitFor(IsStatusPut, kLong));
  EXPECT_TRUE(HasBotSession("u-catch"));
}

bool IsConnectionPut(const testing::ChatRequest& r) {
  return r.method == "PUT" && r.target.ends_with("/plugins/brimlet/connection_id");
}

TEST_F(Bridge, EventSocketReportsHelloAndOutlivesBadFramesAndDrops) {
  auto fake = testing::ChatServer::Start({.token = "t4", .user_id = "u-ws"});
  ASSERT_TRUE(fake.ok());
  auto& f = *fake.value();
  ASSERT_EQ(Put(R"({"username":"w","access_token":"t4","url":")" + f.URL() + R"(/some/prefix"})")->status, 200);
  ASSERT_TRUE(f.WaitSockets(1, kLong));
  auto up = f.WaitFor([](auto& r) { return r.target == "/api/v4/websocket"; }, kLong);
  ASSERT_TRUE(up);  // the address's path is not part of the websocket's
  EXPECT_EQ(up->headers["authorization"], "Bearer t4");
  EXPECT_EQ(up->status, 101);

  // Nothing of these is reported, and the session keeps reading.
  f.SendEvent("hello", R"({"other":1})");
  f.SendEvent("hello", R"({"connection_id":5})");
  f.SendEvent("posted", R"({"post":"x"})");
  f.SendRaw("not json");
  f.SendRaw(R"(["event"])");
  f.SendRaw(R"({"status":"OK","seq_reply":1})");
  f.SendEvent("hello", R"({"connection_id":"c1"})");
  auto put = f.WaitFor(IsConnectionPut, kLong);
  ASSERT_TRUE(put);
  EXPECT_EQ(f.WaitForN(IsConnectionPut, 2, 200ms).size(), 1u);
  EXPECT_EQ(put->headers["authorization"], "Bearer t4");
  EXPECT_EQ(put->target, "/some/prefix/plugins/brimlet/connection_id");  // plug-in routes keep it
  EXPECT_EQ(put->body, R"({"id":"c1","create_at":0,"update_at":0,"delete_at":0,"pelquin_id":")" +
                           kv::ClusterIDValue() + R"(","user_id":""})");
  // A frame above the bound, a cut frame and a drop each end the
  // connection; the bridge comes back after its pause.
  f.SendRaw(std::string(5u << 20, 'x'));
  auto wait_upgrades = [&](size_t n) {
    (void)testing::Eventually([&] { return f.Upgrades() >= n; });
    return f.Upgrades();
  };
  EXPECT_EQ(wait_upgrades(2), 2u);
  ASSERT_TRUE(f.WaitSockets(1, kLong));
  f.DropMidFrame();
  EXPECT_EQ(wait_upgrades(3), 3u);
  ASSERT_TRUE(f.WaitSockets(1, kLong));
  f.SendEvent("hello", R"({"connection_id":"c2"})");
  auto puts = f.WaitForN(IsConnectionPut, 2, kLong);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[1].body.find(R"("id":"c2")"), std::string::npos);
}

TEST_F(Bridge, RefusedUpgradesAndAStoppedServerAreRetried) {
  CapturedLog log;
  int port = testing::FreePort();
  auto fake = testing::ChatServer::Start({.token = "t5", .user_id = "u-retry", .port = port});
  ASSERT_TRUE(fake.ok());
  (*fake)->RefuseUpgrades(true);
  ASSERT_EQ(Put(R"({"username":"x","access_token":"t5","url":")" + (*fake)->URL() + R"("})")->status, 200);
  auto refused = (*fake)->WaitFor([](auto& r) { return r.target == "/api/v4/websocket"; }, kLong);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  (*fake)->RefuseUpgrades(false);
  ASSERT_TRUE((*fake)->WaitSockets(1, kLong));
  // Gone, then back on the same port: the bot reconnects. The server
  // comes back only once the bot has seen it go.
  const size_t retries = log.Count("Brimlet websocket disconnected, retrying");
  fake.value().reset();
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("Brimlet websocket disconnected, retrying") > retries; }))
      << log.Text();
  auto again = testing::ChatServer::Start({.token = "t5", .user_id = "u-retry", .port = port});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE((*again)->WaitSockets(1, kLong));
}

TEST_F(Bridge, UnansweredUpgradeIsGivenUpAndTriedAgain) {
  auto fake = testing::ChatServer::Start({.token = "t7", .user_id = "u-stall"});
  ASSERT_TRUE(fake.ok());
  auto& f = *fake.value();
  f.StallUpgrades(true);
  CapturedLog log;
  ASSERT_EQ(Put(R"({"username":"st","access_token":"t7","url":")" + f.URL() + R"("})")->status, 200);
  auto stalled = f.WaitFor([](auto& r) { return r.target == "/api/v4/websocket"; }, kLong);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->status, 0);
  f.StallUpgrades(false);
  // The silent server is given up after the handshake bound, then the
  // loop's pause, and the next try connects.
  EXPECT_TRUE(f.WaitSockets(1, kLong));
  EXPECT_NE(log.Text().find("Brimlet websocket disconnected, retrying"), std::string::npos);
  EXPECT_NE(log.Text().find("no answer within"), std::string::npos) << log.Text();
}

TEST_F(Bridge, HttpsAddressGivesATLSWebsocketCheckedAgainstTheTrustPool) {
  testing::TempDir dir;
  auto pki = testing::TestPKI::Make(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto ca = certificate::LoadCertsFromFile(pki.value().ca_cert);
  ASSERT_TRUE(ca.ok());
  certificate::AddToTrustPool(ca.value());
  auto fake = testing::ChatServer::Start(
      {.token = "t6", .user_id = "u-tls", .cert_file = pki.value().server_cert, .key_file = pki.value().server_key});
  ASSERT_TRUE(fake.ok()) << fake.error();
  ASSERT_EQ(Put(R"({"username":"s","access_token":"t6","url":")" + (*fake)->URL() + R"("})")->status, 200);
  ASSERT_TRUE((*fake)->WaitSockets(1, kLong));
  (*fake)->SendEvent("hello", R"({"connection_id":"tls1"})");
  EXPECT_TRUE((*fake)->WaitFor(IsConnectionPut, kLong));
}

bool IsResponse(const testing::ChatRequest& r) {
  return r.method == "POST" && r.target == "/plugins/brimlet/brimlet_response";
}

// One relayed request as the chat plug-in sends it.
nlohmann::json Relayed(const std::string& url, const std::string& issuer, const std::string& pelquin,
                       const std::string& conn = "c1") {
  return {{"url", url},
          {"method", "GET"},
          {"header",
           {{"Brimlet-Pelquin-Id", pelquin}, {"Authorization", BearerOf(issuer)}, {"connection_id", conn},
            {"channel_id", "ch1"}}}};
}

class Relay : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    if (HasFatalFailure()) return;
    // A bot is entered once per process: each test has its own.
    me_ = std::string("u-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto fake = testing::ChatServer::Start({.token = "tr", .user_id = me_});
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake.value());
    ASSERT_EQ(Put(R"({"username":"relay","access_token":"tr","url":")" + fake_->URL() + R"("})")->status, 200);
    ASSERT_TRUE(fake_->WaitSockets(1, kLong));
  }
  void Send(const std::vector<nlohmann::json>& list) {
    nlohmann::json data = nlohmann::json::object();
    data["requests"] = nlohmann::json(list);
    fake_->SendEvent("custom_x_brimlet_message", data.dump());
  }
  std::vector<nlohmann::json> Responses(size_t n, std::chrono::milliseconds t = kLong) {
    std::vector<nlohmann::json> out;
    for (auto& r : fake_->WaitForN(IsResponse, n, t)) {
      EXPECT_EQ(r.headers["authorization"], "Bearer tr");
      auto j = nlohmann::json::parse(r.body);
      j["X-Connection-Id"] = r.headers["x-connection-id"];
      j["X-Channel-Id"] = r.headers["x-channel-id"];
      out.push_back(j);
    }
    return out;
  }
  std::unique_ptr<testing::ChatServer> fake_;
  std::string me_;
};

TEST_F(Relay, RequestsRunInOrderAndTheirRepliesArePosted) {
  const std::string pid = kv::ClusterIDValue();
  Send({Relayed("/ping", me_, pid)});
  auto one = Responses(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["X-Connection-Id"], "c1");
  EXPECT_EQ(one[0]["X-Channel-Id"], "ch1");
  EXPECT_EQ(one[0]["status_code"], 200);
  EXPECT_EQ(one[0]["status"], "200 OK");
  EXPECT_FALSE(one[0].contains("body"));
  EXPECT_EQ(one[0]["request"], Relayed("/ping", me_, pid));
  EXPECT_EQ(one[0]["header"]["Content-Length"], "0");

  Send({Relayed("/brimlet", me_, pid, "c2"), Relayed("/ping", me_, pid, "c3")});
  auto three = Responses(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1]["X-Connection-Id"], "c2");
  EXPECT_EQ(three[1]["body"]["pelquin_id"], pid);
  EXPECT_EQ(three[1]["header"]["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(three[2]["X-Connection-Id"], "c3");
}

TEST_F(Relay, RequestsThatMustNotRunPostNothing) {
  const std::string pid = kv::ClusterIDValue();
  // A listener at the host a parser would read out of the url.
  int port = testing::FreePort();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  const std::string there = "127.0.0.2:" + std::to_string(port);

  nlohmann::json basic = Relayed("/ping", me_, pid);
  basic["header"]["Authorization"] = Basic("adm", "pw");
  nlohmann::json no_method = Relayed("/ping", me_, pid);
  no_method.erase("method");
  nlohmann::json bad_value = Relayed("/ping", me_, pid);
  bad_value["header"]["X-Other"] = 5;
  nlohmann::json split = Relayed("/ping", me_, pid);
  split["header"]["X-Other"] = "a\r\nX-Injected: 1";
  nlohmann::json no_pid = Relayed("/ping", me_, pid);
  no_pid["header"].erase("Brimlet-Pelquin-Id");
  // Members of the wrong type, each on its own.
  auto with = [&](const std::string& member, nlohmann::json v) {
    nlohmann::json r = Relayed("/ping", me_, pid);
    r[member] = std::move(v);
    return r;
  };
  auto with_pid = [&](nlohmann::json v) {
    nlohmann::json r = Relayed("/ping", me_, pid);
    r["header"]["Brimlet-Pelquin-Id"] = std::move(v);
    return r;
  };
  const std::vector<std::vector<nlohmann::json>> events = {
      {Relayed("/ping", me_, "another-cluster")},
      {Relayed("@" + there + "/x", me_, pid)},
      {Relayed("//" + there + "/x", me_, pid)},
      {Relayed("/ping x", me_, pid)},
      {Relayed("/ping\n", me_, pid)},
      {Relayed("/ping", "someone-else", pid)},
      {basic, Relayed("/ping", me_, pid)},  // the rest of the event is skipped too
      {no_method},
      {bad_value},
      {split},
      {no_pid},
      {with("url", 5)},
      {with("method", 5)},
      {with("method", nullptr)},
      {with("header", "x")},
      {with_pid(5)},
      {with_pid("")},
      {with_pid(nullptr)},
      {5, Relayed("/ping", me_, pid)},
  };
  for (const auto& e : events) Send(e);
  fake_->SendEvent("custom_x_brimlet_message", R"({"requests":"not a list"})");
  fake_->SendEvent("custom_x_brimlet_message", R"({"requests":{"url":"/ping"}})");

  // The session still answers afterwards, and nothing came before.
  Send({Relayed("/ping", me_, pid, "last")});
  auto got = Responses(1);
  ASSERT_EQ(got.size(), 1u);
  // An absence: nothing more comes. A slow machine can only hide one
  // here, never make one up.
  std::this_thread::sleep_for(300ms);
  got = Responses(1, 10ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["X-Connection-Id"], "last");
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a relayed request reached " << there;
  ::close(lfd);
}

// The records of failed relayed requests with this message, by their error.
std::multiset<std::string> FailuresLogged(const CapturedLog& log, const std::string& message) {
  std::multiset<std::string> out;
  for (const auto& line : log.lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == message && j.value("level", "") == "error")
      out.insert(j.value("error", ""));
  }
  return out;
}

// A request that cannot be made is logged as such, one that cannot be
// sent as a failed sending, each with its cause; neither reaches the API.
TEST_F(Relay, RequestsThatCannotBeMadeOrSentAreLoggedByTheirStep) {
  const std::string pid = kv::ClusterIDValue();
  CapturedLog log;
  auto with_header = [&](const std::string& name, const std::string& value) {
    nlohmann::json r = Relayed("/ping", me_, pid);
    r["header"][name] = value;
    return r;
  };
  nlohmann::json two_words = Relayed("/ping", me_, pid);
  two_words["method"] = "GET /brimlet HTTP/1.1\r\nHost: x\r\n\r\nGET";
  nlohmann::json no_method = Relayed("/ping", me_, pid);
  no_method["method"] = "";
  const std::multiset<std::string> not_made = {"invalid url", "invalid url", "invalid url", "invalid url",
                                               "invalid method", "invalid method"};
  const std::multiset<std::string> not_sent = {
      R"(client: error making http request: invalid header field "X-Other")",
      R"(client: error making http request: invalid header field "X-Other")",
      R"(client: error making http request: invalid header field "a:b")",
  };
  for (const auto& e : std::vector<nlohmann::json>{
           Relayed("/ping x", me_, pid), Relayed("//127.0.0.2:1/x", me_, pid), Relayed("/ping\n", me_, pid),
           Relayed("ping", me_, pid), two_words, no_method, with_header("X-Other", "a\r\nX-Injected: 1"),
           with_header("X-Other", std::string("a\0b", 3)), with_header("a:b", "c")})
    Send({e});
  (void)testing::Eventually([&] {
    return FailuresLogged(log, "failed to create request").size() >= not_made.size() &&
           FailuresLogged(log, "failed to make request").size() >= not_sent.size();
  });
  // The bot still answers; events run one task each, so the last one
  // proves nothing of the others: their records were waited for above.
  Send({Relayed("/ping", me_, pid, "last")});
  auto got = Responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["X-Connection-Id"], "last");
  EXPECT_EQ(FailuresLogged(log, "failed to create request"), not_made) << log.Text();
  EXPECT_EQ(FailuresLogged(log, "failed to make request"), not_sent) << log.Text();
  EXPECT_TRUE(FailuresLogged(log, "invalid url").empty()) << log.Text();
  EXPECT_TRUE(FailuresLogged(log, "invalid header value").empty()) << log.Text();
}

TEST_F(Relay, AnotherInstallationsRequestsLeaveNoTraceAndTokensAreNotLogged) {
  const std::string pid = kv::ClusterIDValue();
  CapturedLog log;
  // Meant for another installation: not run, not answered, not logged,
  // whatever else is wrong with it.
  nlohmann::json bad_url = Relayed("/elsewhere-bad", me_, "another-cluster");
  bad_url["url"] = 5;
  nlohmann::json bad_method = Relayed("/elsewhere-method", me_, "another-cluster");
  bad_method["method"] = nlohmann::json::array();
  Send({Relayed("/elsewhere", me_, "another-cluster"), bad_url, bad_method,
        Relayed("/ping?token=Bearer%20s3cr3t-query&x=1", me_, pid, "mine")});
  auto got = Responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["X-Connection-Id"], "mine");
  // The served request's record is waited for; the refused ones, each on
  // a task of its own, leave nothing to wait on, and get a moment more
  // (an absence check: a slow machine can only hide a record here).
  EXPECT_TRUE(testing::Eventually([&] {
    return log.Text().find(R"("Request URL":"/ping?token=xxxxx&x=1")") != std::string::npos;
  }));
  std::this_thread::sleep_for(200ms);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("elsewhere"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed to assert"), std::string::npos) << text;
  // The query's credential is hidden in the log; the reply carries the
  // request as the chat side sent it.
  EXPECT_EQ(text.find("s3cr3t-query"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Request URL":"/ping?token=xxxxx&x=1")"), std::string::npos) << text;

  // A bot's access token shows in no record, whether the server takes it
  // or refuses it, nor in what GET /brimlet answers.
  const std::string secret = "bot-access-token-9f2c";
  auto fake = testing::ChatServer::Start({.token = secret, .user_id = me_ + "-secret"});
  ASSERT_TRUE(fake.ok());
  ASSERT_EQ(Put(R"({"username":"sec","access_token":")" + secret + R"(","url":")" + (*fake)->URL() + R"("})")->status,
            200);
  ASSERT_TRUE((*fake)->WaitSockets(1, kLong));
  (*fake)->SendEvent("hello", R"({"connection_id":"cs"})");
  ASSERT_TRUE((*fake)->WaitFor(IsConnectionPut, kLong));
  (*fake)->SetToken("another");
  ASSERT_EQ(Put(R"({"username":"sec2","access_token":")" + secret + R"(","url":")" + (*fake)->URL() + R"(/"})")->status,
            200);
  ASSERT_TRUE((*fake)->WaitForN([](auto& r) { return r.target == "/api/v4/users/me"; }, 2, kLong).size() == 2);
  EXPECT_TRUE(testing::Eventually(
      [&] { return log.Text().find("Could not log in brimlet") != std::string::npos; }));
  RawClient c(srv_->Port());
  auto g = c.Do("GET /brimlet HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm", "pw") + "\r\n\r\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body.find(secret), std::string::npos);
  EXPECT_NE(log.Text().find("Could not log in brimlet"), std::string::npos);
  EXPECT_EQ(log.Text().find(secret), std::string::npos) << log.Text();
}

TEST_F(Relay, AnotherBotsUserIsNotAnsweredHere) {
  auto other = testing::ChatServer::Start({.token = "to", .user_id = "u-other"});
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(Put(R"({"username":"o","access_token":"to","url":")" + (*other)->URL() + R"("})")->status, 200);
  ASSERT_TRUE((*other)->WaitSockets(1, kLong));
  const std::string pid = kv::ClusterIDValue();
  Send({Relayed("/ping", "u-other", pid)});
  Send({Relayed("/ping", me_, pid, "mine")});
  auto got = Responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["X-Connection-Id"], "mine");
  // An absence: nothing more comes. A slow machine can only hide one
  // here, never make one up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE((*other)->WaitForN(IsResponse, 1, 10ms).empty());
  EXPECT_EQ(Responses(2, 10ms).size(), 1u);
}

bool IsOps(const testing::ChatRequest& r) { return r.method == "PUT" && r.target == "/plugins/brimlet/ops"; }

// Status reports go to the bot of the user who authorised the work.
class Reports : public Relay {
 protected:
  void SetUp() override {
    Relay::SetUp();
    if (HasFatalFailure()) return;
    StartReports();
    AwaitWatches();
  }
  // The watchers see only the changes made once their watches stand. A
  // transfer and a delete job authorised by a bot of their own, put again
  // until that bot has both, tell when they do, and reach none of the
  // test's servers.
  void AwaitWatches() {
    const std::string who = me_ + "-probe";
    auto probe = testing::ChatServer::Start({.token = "tp", .user_id = who});
    ASSERT_TRUE(probe.ok());
    probe_ = std::move(probe.value());
    ASSERT_EQ(Put(R"({"username":"probe","access_token":"tp","url":")" + probe_->URL() + R"("})")->status, 200);
    ASSERT_TRUE(probe_->WaitFor(IsStatusPut, kLong));
    const std::string transfer = TransferJSON("probe", true, who, "");
    db::FilesJob job;
    job.ID = "probe";
    job.Domain = "home";
    job.Spec.Action = db::FilesJobAction::kDelete;
    job.AuthorizedBy = who;
    const std::string job_json = job.ToJSON();
    auto reported = [&](const std::string& body) {
      for (const auto& r : probe_->Requests()) {
        if (IsOps(r) && r.body == body) return true;
      }
      return false;
    };
    ASSERT_TRUE(testing::Eventually([&] {
      if (!reported(transfer)) PutValue("korvel/tram/dom/" + who + "/probe", transfer);
      if (!reported(job_json)) PutValue(std::string(db::kJobPrefix) + "/" + who + "/probe", job_json);
      return testing::Eventually([&] { return reported(transfer) && reported(job_json); }, 200ms);
    }));
  }
  static void PutValue(const std::string& key, const std::string& value) {
    auto c = kv::Store();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Put(key, value).ok());
    (void)kv::PushKV(std::move(*c));
  }
  static std::string TransferJSON(const std::string& id, bool initiator, const std::string& by,
                                  const std::string& dest_by) {
    db::Transfer t;
    t.ID = id;
    t.Initiator = initiator;
    t.AuthorizedBy = by;
    t.Spec->Dest.AuthorizedBy = dest_by;
    return t.ToJSON();
  }

  std::unique_ptr<testing::ChatServer> probe_;
};

TEST_F(Reports, InitiatingTransferRecordsReachTheAuthorisingBot) {
  auto other = testing::ChatServer::Start({.token = "tx", .user_id = me_ + "-dest"});
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(Put(R"({"username":"d","access_token":"tx","url":")" + (*other)->URL() + R"("})")->status, 200);
  ASSERT_TRUE((*other)->WaitFor(IsStatusPut, kLong));

  const std::string key = std::string("korvel/tram/dom/") + me_ + "/";
  std::string served = TransferJSON("served", false, me_, "");
  std::string mine = TransferJSON("mine", true, me_, "");
  std::string dest = TransferJSON("dest", true, me_, me_ + "-dest");
  std::string nobody = TransferJSON("nobody", true, "no-bot", "");
  PutValue(key + "served", served);
  PutValue(key + "broken", "not a transfer");
  PutValue(key + "nobody", nobody);
  PutValue(key + "mine", mine);
  PutValue(key + "dest", dest);
  {
    auto c = kv::Store();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Delete(key + "mine").ok());
    (void)kv::PushKV(std::move(*c));
  }
  PutValue(key + "mine", mine);  // a second stored change

  auto got = fake_->WaitForN(IsOps, 2, kLong);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, mine);  // the stored text, unchanged
  EXPECT_EQ(got[1].body, mine);
  EXPECT_EQ(got[0].headers["authorization"], "Bearer tr");
  auto to_dest = (*other)->WaitForN(IsOps, 1, kLong);
  ASSERT_EQ(to_dest.size(), 1u);
  EXPECT_EQ(to_dest[0].body, dest);
  // An absence: nothing more comes. A slow machine can only hide one
  // here, never make one up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_->WaitForN(IsOps, 3, 10ms).size(), 2u);
}

TEST_F(Reports, DeleteJobsAndUsageRecordsAreReported) {
  db::FilesJob del;
  del.ID = "j1";
  del.Domain = "home";
  del.Spec.Action = db::FilesJobAction::kDelete;
  del.AuthorizedBy = me_;
  db::FilesJob search = del;
  search.ID = "j2";
  search.Spec.Action = db::FilesJobAction::kSearch;
  const std::string key = std::string(db::kJobPrefix) + "/" + me_ + "/";
  PutValue(key + "j2", search.ToJSON());
  PutValue(key + "j1", del.ToJSON());
  auto got = fake_->WaitForN(IsOps, 1, kLong);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, del.ToJSON());

  db::HTTPUsage dropped;
  dropped.TeamID = "t-none";
  dropped.AuthorizedBy = "no-bot";
  db::HTTPUsage sent;
  sent.ID = "u1";
  sent.TeamID = "team 1";
  sent.Throughput = 42;
  sent.AuthorizedBy = me_;
  restful::httpUsageQueue().Push(dropped);
  restful::httpUsageQueue().Push(sent);
  auto usage = fake_->WaitFor([](auto& r) { return r.target.rfind("/plugins/brimlet/usage/", 0) == 0; }, kLong);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->method, "PUT");
  EXPECT_EQ(usage->target, "/plugins/brimlet/usage/team%201");
  auto j = nlohmann::json::parse(usage->body);
  EXPECT_EQ(j.size(), 15u);
  EXPECT_EQ(j["throughput"], 42);
  EXPECT_FALSE(j.contains("authorized_by"));
  // An absence: nothing more comes. A slow machine can only hide one
  // here, never make one up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_->WaitForN([](auto& r) { return r.target.find("t-none") != std::string::npos; }, 1, 10ms).size(), 0u);
}

// Without the reports started by the fixture: the one watcher here is the
// one that was ended.
TEST_F(Relay, AStatusWatchTheStoreEndsStartsAgainFromNow) {
  CapturedLog log;
  // A watcher asked for a compacted revision is ended by the store at
  // once; it comes back after its pause and reports what follows.
  std::string out;
  ASSERT_TRUE(Store::Etcd().Etcdctl({"put", "compact-probe", "x", "-w", "fields"}, &out).ok());
  const std::string field = "\"Revision\" : ";
  auto at = out.find(field);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string rev = out.substr(at + field.size(), out.find_first_not_of("0123456789", at + field.size()) - at - field.size());
  ASSERT_FALSE(rev.empty()) << out;
  ASSERT_TRUE(Store::Etcd().Etcdctl({"compact", rev}).ok());
  std::thread([] { doMMJobStatusUpdate(1); }).detach();
  (void)testing::Eventually([&] {
    return log.Text().find("brimlet status watch ended, restarting") != std::string::npos;
  });
  ASSERT_NE(log.Text().find("brimlet status watch ended, restarting"), std::string::npos) << log.Text();
  db::FilesJob del;
  del.ID = "after";
  del.Domain = "home";
  del.Spec.Action = db::FilesJobAction::kDelete;
  del.AuthorizedBy = me_;
  const std::string key = std::string(db::kJobPrefix) + "/" + me_ + "/after";
  // Put again until reported: a put before the new watch stands is not seen.
  std::optional<testing::ChatRequest> got;
  (void)testing::Eventually([&] {
    auto c = kv::Store();
    if (!c.ok() || !(*c)->Put(key, del.ToJSON()).ok()) return false;
    (void)kv::PushKV(std::move(*c));
    got = fake_->WaitFor(IsOps, 1s);
    return got.has_value();
  });
  ASSERT_TRUE(got) << log.Text();
  EXPECT_EQ(got->body, del.ToJSON());
}

TEST_F(Relay, InterruptClosesTheWebsocketAndTheLoopComesBack) {
  ASSERT_EQ(fake_->Upgrades(), 1u);
  // The fake counts the socket before the session has its client in
  // hand: interrupt until the session has one to close.
  EXPECT_TRUE(testing::Eventually([&] {
    if (fake_->Sockets() == 0) return true;
    setupGracefulShutdown();
    return false;
  }));
  EXPECT_EQ(fake_->Sockets(), 0u);
  // The process decides whether it ends; the session reconnects.
  (void)testing::Eventually([&] { return fake_->Upgrades() >= 2; });
  EXPECT_EQ(fake_->Upgrades(), 2u);
}

// Every task of the bridge ends on a stop: a session blocked on its
// websocket closes it rather than wait for the next event, the watchers and
// the usage reporter return, and the stop waits for all of them. A suite of
// its own, run after the others of this process: nothing starts again.
class BridgeStop : public Relay {};

TEST_F(BridgeStop, EndsTheSessionsTheWatchersAndTheReporter) {
  StartReports();
  ASSERT_TRUE(HasBotSession(me_));
  StopMM();
  EXPECT_FALSE(HasBotSession(me_));
  EXPECT_TRUE(testing::Eventually([&] { return fake_->Sockets() == 0; }));
  // An ended session does not come back.
  EXPECT_EQ(fake_->Upgrades(), 1u);
}

TEST(RelayedURL, LoopbackBaseFromTheEndpoints) {
  EXPECT_EQ(LoopbackBase("0.0.0.0:55000", ""), "http://127.0.0.1:55000");
  EXPECT_EQ(LoopbackBase("0.0.0.0:55000", "[::]:55443"), "https://127.0.0.1:55443");
  EXPECT_EQ(LoopbackBase("nonsense", ""), "");
  EXPECT_EQ(LoopbackBase(":99999", ""), "");
}

}  // namespace
}  // namespace brimlet::plugins
