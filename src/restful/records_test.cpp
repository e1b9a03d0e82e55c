// The user, domain, key, event and settings routes over a real store and
// real loopback HTTP.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "confile/confile.h"
#include "config/config.h"
#include "db/share.h"
#include "db/storage.h"
#include "testing/user_testing.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/authorization.h"
#include "restful/handlers.h"
#include "restful/http/test_client.h"
#include "restful/restful.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "testing/helpers.h"

namespace brimlet::restful {
namespace {

using http::testing::RawClient;
using http::testing::Reply;
using nlohmann::json;

constexpr const char* kPassword = "right-pw";
constexpr const char* kSSHKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKBZiA/3NW5pWkvJfLnyZV5+vX3GRQGblZi3Kk8h7Xsd someone@host";
constexpr const char* kPrivatePEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIEFEOQgh7bTMenKenAbUbjgOTuqTIm5P1CoqkpRFvIq7\n"
    "-----END PRIVATE KEY-----\n";

std::string Basic(const std::string& u, const std::string& p = kPassword) {
  return "Basic " + structs::Base64StdEncode(u + ":" + p);
}

class RecordRoutes : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // "root" super; "adm" admin of d made by root; "reg" regular of d made
    // by adm; "other" admin of d2.
    Add("root", "BRIMLET_SUPER_DOMAIN", db::UserRole::kSuper, "tester");
    Add("adm", "d", db::UserRole::kAdmin, "root");
    Add("reg", "d", db::UserRole::kRegular, "adm");
    Add("other", "d2", db::UserRole::kAdmin, "root");
    auto conf = std::make_shared<confile::Confile>(*confile::Current());
    conf->HttpEndpoint = "127.0.0.1:0";
    conf->HttpsEndpoint.clear();
    confile::SetCurrent(conf);
    SetAuthenticator({});
    ctx_ = config::NewContext();
    router_ = std::make_unique<Router>(ctx_.get());
    auto s = router_->Start();
    ASSERT_TRUE(s.ok()) << s.error();
    serving_ = std::make_unique<http::testing::Serving>(std::move(*s));
  }
  void TearDown() override {
    serving_.reset();
    SetSettingsContext(nullptr);
    StoreTest::TearDown();
  }

  void Add(const std::string& id, const std::string& domain, db::UserRole role, const std::string& by) {
    db::User u;
    u.ID = id;
    u.Domain = domain;
    u.Role = role;
    u.Salt = db::SecretToken("salt-" + id);
    u.Password = db::SecretToken(db::Passwordify(kPassword, u.Salt.Value()));
    u.Createdby = by;
    u.Lastupdatedby = by;
    u.Createdat = structs::Time::Now();
    u.Lastupdatedat = u.Createdat;
    ASSERT_TRUE(db::PostUser(u).ok()) << id;
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& auth,
           const std::string& body = "", const std::string& headers = "") {
    RawClient c(serving_->Port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    req += headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = c.Do(req);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : Reply{};
  }
  static std::string Message(const Reply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<none: " + r.body + ">";
  }
  static json Body(const Reply& r) { return json::parse(r.body, nullptr, false); }

  std::string LastUpdated(const std::string& path, const std::string& auth) {
    auto r = Do("GET", path, auth);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto j = Body(r);
    return j.is_object() ? j.value("last_updated_at", "") : "";
  }

  std::unique_ptr<config::ContextI> ctx_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<http::testing::Serving> serving_;
};

struct Expect {
  std::string what, method, target, auth, body;
  int status;
  std::string message;  // "" : no body at all
};

void RunTable(const std::vector<Expect>& cases,
              const std::function<Reply(const Expect&)>& run) {
  for (const auto& c : cases) {
    Reply r = run(c);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.message.empty()) {
      EXPECT_EQ(r.body, "") << c.what;
    } else {
      auto j = json::parse(r.body, nullptr, false);
      EXPECT_EQ(j.is_object() ? j.value("message", "") : r.body, c.message) << c.what;
    }
  }
}

TEST_F(RecordRoutes, UserCreationRefusals) {
  std::vector<Expect> cases = {
      {"regular caller", "POST", "/users", Basic("reg"), R"({"id":"n1"})", 403, "not admin"},
      {"admin makes a super", "POST", "/users", Basic("adm"), R"({"id":"n1","role":"super"})", 403, "invalid role"},
      {"short password", "POST", "/users", Basic("adm"), R"({"id":"n1","password":"abc"})", 400,
       "password length must be more than 4 bytes and less than 36 bytes"},
      {"existing id", "POST", "/users", Basic("adm"), R"({"id":"reg"})", 409, ""},
      {"not JSON", "POST", "/users", Basic("adm"), "{", 400, ""},
      {"slash in id", "POST", "/users", Basic("root"), R"({"id":"a/b"})", 400, "invalid id"},
      {"dot-dot id", "POST", "/users", Basic("root"), R"({"id":".."})", 400, "invalid id"},
      {"dot id", "POST", "/users", Basic("root"), R"({"id":"."})", 400, "invalid id"},
      {"NUL in id", "POST", "/users", Basic("root"), "{\"id\":\"a\\u0000b\"}", 400, "invalid id"},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.target, c.auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.what == "not JSON") {
      EXPECT_EQ(Message(r).rfind("parse user: ", 0), 0u) << r.body;
    } else if (c.message.empty()) {
      EXPECT_EQ(r.body, "") << c.what;
    } else {
      EXPECT_EQ(Message(r), c.message) << c.what;
    }
  }
  // Nothing refused was stored.
  EXPECT_EQ(Do("GET", "/users/n1", Basic("root")).status, 404);
}

TEST_F(RecordRoutes, CreatedUsersLogInAndLandInTheirDomain) {
  // A generated password of 8 characters logs in.
  Reply made = Do("POST", "/users", Basic("adm"), R"({"id":"gen","domain":"elsewhere"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body.back(), '\n');
  json j = Body(made);
  std::string pw = j.value("password", "");
  EXPECT_EQ(pw.size(), 8u);
  EXPECT_EQ(j.value("role", ""), "regular");
  EXPECT_EQ(j.value("domain", ""), "d") << "an admin's user is of the admin's domain";
  EXPECT_EQ(j.value("created_by", ""), "adm");
  Reply self = Do("GET", "/self", Basic("gen", pw));
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(Body(self).value("id", ""), "gen");
  EXPECT_EQ(Body(self).value("password", ""), "") << "no secret is shown";
  EXPECT_EQ(Body(self).value("salt", ""), "") << "no secret is shown";

  // The length rule of the records store: 5 to 35 bytes.
  for (int n : {4, 36}) {
    Reply r = Do("POST", "/users", Basic("adm"), json{{"id", "q"}, {"password", std::string(n, 'z')}}.dump());
    EXPECT_EQ(r.status, 400) << n;
  }
  for (int n : {5, 35}) {
    std::string id = "p" + std::to_string(n), given(static_cast<size_t>(n), 'z');
    Reply r = Do("POST", "/users", Basic("adm"), json{{"id", id}, {"password", given}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r).value("password", ""), given);
    EXPECT_EQ(Do("GET", "/self", Basic(id, given)).status, 200);
  }

  // A super user's super user is of the super domain; an admin without a
  // domain gets a fresh one.
  Reply sup = Do("POST", "/users", Basic("root"), R"({"id":"s2","role":"super","domain":"d"})");
  ASSERT_EQ(sup.status, 200) << sup.body;
  EXPECT_EQ(Body(sup).value("domain", ""), "BRIMLET_SUPER_DOMAIN");
  Reply adm = Do("POST", "/users", Basic("root"), R"({"id":"a2","role":"admin"})");
  ASSERT_EQ(adm.status, 200) << adm.body;
  EXPECT_EQ(Body(adm).value("domain", "").size(), 26u);
  // An empty id becomes a new one.
  Reply anon = Do("POST", "/users", Basic("adm"), R"({"id":"  "})");
  ASSERT_EQ(anon.status, 200) << anon.body;
  EXPECT_EQ(Body(anon).value("id", "").size(), 26u);
}

TEST_F(RecordRoutes, UserReadsFollowRoleAndDomain) {
  struct Case {
    std::string what, target, auth;
    int status;
    std::string id;  // "" : empty body
  };
  const Case cases[] = {
      {"regular reads itself whatever the path", "/users/adm", Basic("reg"), 200, "reg"},
      {"admin reads its domain", "/users/reg", Basic("adm"), 200, "reg"},
      {"admin of another domain", "/users/reg", Basic("other"), 404, ""},
      {"super reads anyone", "/users/other", Basic("root"), 200, "other"},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", c.target, c.auth);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.id.empty()) {
      EXPECT_EQ(r.body, "") << c.what;
    } else {
      EXPECT_EQ(Body(r).value("id", ""), c.id) << c.what;
    }
  }
  Reply absent = Do("GET", "/users/nobody", Basic("root"));
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(Message(absent), "no such user");
}

TEST_F(RecordRoutes, UserListPagesAndLimits) {
  for (int i = 0; i < 3; ++i) Add("u" + std::to_string(i), "d", db::UserRole::kRegular, "adm");
  Reply none = Do("GET", "/users", Basic("reg"));
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(Message(none), "not admin");
  Reply zero = Do("GET", "/users?limit=0", Basic("adm"));
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(Message(zero), "invalid limit integer");
  Reply big = Do("GET", "/users?limit=1001", Basic("adm"));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Message(big), "limit is bigger than max '1000'");

  // Domain d holds adm, reg, u0..u2: pages of 2, 2, 1, then an empty page.
  std::string token;
  std::vector<std::string> seen;
  std::vector<std::string> counts;
  for (int page = 0; page < 6; ++page) {
    std::string h = token.empty() ? "" : "Brimlet-Next-Token: " + token + "\r\n";
    Reply r = Do("GET", "/users?limit=2", Basic("adm"), "", h);
    ASSERT_EQ(r.status, 200) << r.body;
    counts.push_back(r.Get("x-count"));
    if (r.Get("x-count") == "0") {
      EXPECT_EQ(r.body, "");
      break;
    }
    EXPECT_EQ(r.Get("x-total-count"), "5");
    for (const auto& u : Body(r)) seen.push_back(u.value("id", ""));
    token = r.Get("brimlet-next-token");
    ASSERT_FALSE(token.empty());
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"2", "2", "1", "0"}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"adm", "reg", "u0", "u1", "u2"}));
}

TEST_F(RecordRoutes, UserChanges) {
  // Only tags: the password stays.
  EXPECT_EQ(Do("PUT", "/users/reg", Basic("adm"), R"({"tags":"t1"})").status, 200);
  EXPECT_EQ(Do("GET", "/self", Basic("reg")).status, 200);
  EXPECT_EQ(Body(Do("GET", "/users/reg", Basic("adm"))).value("tags", ""), "t1");
  Reply longpw = Do("PUT", "/users/reg", Basic("adm"), json{{"password", std::string(40, 'x')}}.dump());
  EXPECT_EQ(longpw.status, 400);
  EXPECT_EQ(Message(longpw), "password length must be more than 4 bytes and less than 36 bytes");
  // A regular user made by an admin may change only its password.
  Reply tags = Do("PUT", "/self", Basic("reg"), R"({"tags":"mine"})");
  EXPECT_EQ(tags.status, 403);
  EXPECT_EQ(Message(tags), "created by higher rank user");
  EXPECT_EQ(Do("PUT", "/self", Basic("reg"), R"({"password":"new-pw","tags":"mine"})").status, 200);
  EXPECT_EQ(Do("GET", "/self", Basic("reg")).status, 401);
  Reply after = Do("GET", "/self", Basic("reg", "new-pw"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Body(after).value("tags", ""), "t1");
  // Roles: an admin cannot raise to super nor touch another domain.
  Reply raise = Do("PUT", "/users/reg", Basic("adm"), R"({"role":"super"})");
  EXPECT_EQ(raise.status, 403);
  EXPECT_EQ(Message(raise), "invalid role");
  Reply foreign = Do("PUT", "/users/reg", Basic("other"), R"({"tags":"x"})");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "");
  // A user that becomes super moves to the super domain.
  EXPECT_EQ(Do("PUT", "/users/reg", Basic("root"), R"({"role":"super"})").status, 200);
  EXPECT_EQ(Body(Do("GET", "/users/reg", Basic("root"))).value("domain", ""), "BRIMLET_SUPER_DOMAIN");
}

TEST_F(RecordRoutes, UserDeletion) {
  Add("o2", "d2", db::UserRole::kRegular, "other");
  Reply foreign = Do("DELETE", "/users/o2", Basic("adm"), "", "Brimlet-Force: 1\r\n");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "");
  Reply regular = Do("DELETE", "/users/reg", Basic("reg"), "", "Brimlet-Force: 1\r\n");
  EXPECT_EQ(regular.status, 403);
  Reply nostamp = Do("DELETE", "/users/reg", Basic("adm"));
  EXPECT_EQ(nostamp.status, 400);
  EXPECT_EQ(Message(nostamp), "invalid last_updated_at header");
  Reply stale = Do("DELETE", "/users/reg", Basic("adm"), "", "last_updated_at: 2001-01-01T00:00:00Z\r\n");
  EXPECT_EQ(stale.status, 400);
  std::string stamp = LastUpdated("/users/reg", Basic("adm"));
  Reply ok = Do("DELETE", "/users/reg", Basic("adm"), "", "last_updated_at: " + stamp + "\r\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(Do("GET", "/users/reg", Basic("adm")).status, 404);
  // adm was made by a super user.
  Reply rank = Do("DELETE", "/users/adm", Basic("adm"), "", "Brimlet-Force: 1\r\n");
  EXPECT_EQ(rank.status, 403);
  EXPECT_EQ(Message(rank), "created by higher rank user");
}

TEST_F(RecordRoutes, Domains) {
  Reply admin = Do("GET", "/domains", Basic("adm"));
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(Message(admin), "not super");
  Reply list = Do("GET", "/domains", Basic("root"));
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  for (const auto& d : Body(list)) ids.push_back(d.value("id", ""));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "d2"), ids.end()) << list.body;
  Reply bad = Do("GET", "/domains", Basic("root"), "", "Brimlet-Next-Token: %%%\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad).rfind("Brimlet-Next-Token format error: ", 0), 0u) << bad.body;

  Reply busy = Do("DELETE", "/domains/d2", Basic("root"));
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(Message(busy), "users still exist in the domain");
  ASSERT_EQ(Do("DELETE", "/users/other", Basic("root"), "", "Brimlet-Force: 1\r\n").status, 200);
  Reply gone = Do("DELETE", "/domains/d2", Basic("root"));
  EXPECT_EQ(gone.status, 200) << gone.body;
}

TEST_F(RecordRoutes, Keys) {
  Reply made = Do("POST", "/keys", Basic("reg"), json{{"key", kSSHKey}, {"user_id", "adm"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  json k = Body(made);
  std::string id = k.value("id", "");
  EXPECT_EQ(id.substr(0, 4), "key.");
  EXPECT_EQ(id.size(), 4u + 43u);
  EXPECT_EQ(k.value("user_id", ""), "reg") << "a regular caller's key is its own";
  Reply again = Do("POST", "/keys", Basic("reg"), json{{"key", kSSHKey}}.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "");

  std::vector<Expect> cases = {
      {"empty key", "POST", "/keys", Basic("reg"), R"({"key":""})", 400, "key is required"},
      {"private key", "POST", "/keys", Basic("reg"), json{{"key", kPrivatePEM}}.dump(), 400,
       "no public key or certificate found"},
      {"other domain", "POST", "/keys", Basic("adm"), json{{"key", kSSHKey}, {"user_id", "root"}}.dump(), 404,
       ""},
      {"slash id", "POST", "/keys", Basic("reg"), json{{"key", kSSHKey}, {"id", "a/b"}}.dump(), 400,
       "invalid id"},
  };
  RunTable(cases, [&](const Expect& c) { return Do(c.method, c.target, c.auth, c.body); });
  // A user of a higher role in the caller's own domain (stored directly:
  // the routes would move a super user to the super domain).
  Add("boss", "d", db::UserRole::kSuper, "tester");
  Reply role = Do("POST", "/keys", Basic("adm"), json{{"key", kSSHKey}, {"user_id", "boss"}}.dump());
  EXPECT_EQ(role.status, 403);
  EXPECT_EQ(Message(role), "invalid role");
  Reply absent_user = Do("POST", "/keys", Basic("adm"), json{{"key", kSSHKey}, {"user_id", "nobody"}}.dump());
  EXPECT_EQ(absent_user.status, 404);
  EXPECT_EQ(Message(absent_user), "no such user");

  // The list of another user, asked for by a regular caller, is its own.
  Reply mine = Do("GET", "/keys?user=adm", Basic("reg"));
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.Get("x-count"), "1");
  Reply admins = Do("GET", "/keys?user=reg", Basic("adm"));
  EXPECT_EQ(admins.Get("x-count"), "1");
  EXPECT_EQ(Do("GET", "/keys", Basic("adm")).Get("x-count"), "0");
  EXPECT_EQ(Do("GET", "/keys/" + id, Basic("reg")).status, 200);
  Reply absent = Do("GET", "/keys/key.none", Basic("reg"));
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.body, "");

  Reply nostamp = Do("DELETE", "/keys/" + id, Basic("reg"));
  EXPECT_EQ(nostamp.status, 400);
  EXPECT_EQ(Message(nostamp), "invalid last_updated_at header");
  Reply forced = Do("DELETE", "/keys/" + id, Basic("reg"), "", "Brimlet-Force: yes\r\n");
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(Do("GET", "/keys/" + id, Basic("reg")).status, 404);
}

TEST_F(RecordRoutes, EventsListAndFilter) {
  ASSERT_EQ(Do("PUT", "/users/reg", Basic("adm"), R"({"tags":"a"})").status, 200);
  ASSERT_EQ(Do("POST", "/keys", Basic("adm"), json{{"key", kSSHKey}}.dump()).status, 200);
  Reply bad = Do("GET", "/events?method=put", Basic("adm"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "method requires resource");
  Reply puts = Do("GET", "/events?resource=user&method=put", Basic("adm"));
  ASSERT_EQ(puts.status, 200) << puts.body;
  EXPECT_EQ(puts.Get("x-count"), "1");
  EXPECT_FALSE(puts.Get("x-total-count").empty());
  json ev = Body(puts)[0];
  EXPECT_EQ(ev.value("resource", ""), "user");
  EXPECT_EQ(ev.value("method", ""), "put");
  // A regular caller sees only its own actions, whatever `user` says.
  EXPECT_EQ(Do("GET", "/events?user=adm", Basic("reg")).Get("x-count"), "0");
  EXPECT_EQ(Do("GET", "/events?user=reg", Basic("adm")).Get("x-count"), "0");
  Reply zero = Do("GET", "/events?limit=0", Basic("adm"));
  EXPECT_EQ(zero.status, 400);
}

TEST_F(RecordRoutes, FollowedEventArrivesAtOnce) {
  RawClient c(serving_->Port(), 5000);
  ASSERT_TRUE(c.Send("GET /events?resource=user HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm") +
                     "\r\nBrimlet-Follow: 1\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->Get("content-type"), "application/json; charset=utf-8");
  // Changes of another kind, or by another user, are not followed.
  ASSERT_EQ(Do("POST", "/keys", Basic("adm"), json{{"key", kSSHKey}}.dump()).status, 200);
  ASSERT_EQ(Do("PUT", "/users/reg", Basic("root"), R"({"tags":"b"})").status, 200);
  ASSERT_EQ(Do("PUT", "/users/reg", Basic("adm"), R"({"tags":"c"})").status, 200);
  auto line = c.ReadChunk();
  ASSERT_TRUE(line);
  ASSERT_FALSE(line->empty());
  EXPECT_EQ(line->back(), '\n');
  json ev = json::parse(*line, nullptr, false);
  ASSERT_TRUE(ev.is_object()) << *line;
  EXPECT_EQ(ev.value("resource", ""), "user");
  EXPECT_EQ(ev.value("method", ""), "put");
  EXPECT_EQ(ev["subject"].value("tags", ""), "c");
  // A follower that goes away leaves no handler behind.
  c.Close();
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return serving_->S().RunningHandlers() == 0; }));
  EXPECT_EQ(serving_->S().RunningHandlers(), 0u);
}

// Policies over a share "sh" of the storage "st" in domain d.
class PolicyRoutes : public RecordRoutes {
 protected:
  void SetUp() override {
    RecordRoutes::SetUp();
    if (HasFatalFailure()) return;
    db::Storage st;
    st.ID = "st";
    st.Domain = "d";
    st.Createdby = st.Lastupdatedby = "adm";
    ASSERT_TRUE(db::PostStorage(st).ok());
    db::Share sh;
    sh.ID = "sh";
    sh.Storage = "st";
    sh.Domain = "d";
    sh.Createdby = sh.Lastupdatedby = "adm";
    ASSERT_TRUE(db::PostShare(sh).ok());
  }
  Reply Post(const std::string& auth, const std::string& id, const std::string& subject, const std::string& share,
             const std::string& perms, const std::string& headers = "") {
    return Do("POST", "/policies", auth,
              R"({"id":")" + id + R"(","subject":")" + subject + R"(","share":")" + share +
                  R"(","permissions":)" + perms + "}",
              headers);
  }
};

TEST_F(PolicyRoutes, CreationRules) {
  struct Case {
    std::string what, auth, id, share, perms, headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no permissions", Basic("adm"), "p1", "sh", "[]", "", 400, "invalid permissions"},
      {"regular, not share admin", Basic("reg"), "p1", "sh", R"(["read"])", "", 403, "not admin"},
      {"regular on **", Basic("reg"), "p1", "**", R"(["read"])", "", 403, "not admin"},
      {"regular on ***", Basic("reg"), "p1", "***", R"(["read"])", "", 403, "not super"},
      {"admin on ***", Basic("adm"), "p1", "***", R"(["read"])", "", 403, "not super"},
      {"absent share", Basic("adm"), "p1", "zz", R"(["read"])", "", 404, "get share: no such share"},
      {"slash id", Basic("adm"), "p/1", "sh", R"(["read"])", "", 400, "invalid id"},
  };
  for (const auto& c : cases) {
    Reply r = Post(c.auth, c.id, "reg", c.share, c.perms, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(Message(r), c.message) << c.what;
  }
  Reply unknown = Post(Basic("adm"), "p1", "reg", "sh", R"(["fly"])");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Message(unknown).rfind("parse policy: ", 0), 0u) << unknown.body;
  EXPECT_EQ(Do("GET", "/policies/p1", Basic("adm")).status, 404) << "nothing refused was stored";

  Reply sup = Post(Basic("root"), "p0", "reg", "***", R"(["read"])", "Brimlet-Domain: d\r\n");
  EXPECT_EQ(sup.status, 200) << sup.body;
  // Share admin through "*" on "*": real shares of the domain, not "**".
  ASSERT_EQ(Post(Basic("adm"), "star", "reg", "*", R"(["*"])").status, 200);
  Reply ok = Post(Basic("reg"), "p2", "someone", "sh", R"(["read"])");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok).value("domain", ""), "d");
  EXPECT_EQ(Body(ok).value("created_by", ""), "reg");
  EXPECT_EQ(Post(Basic("reg"), "p3", "someone", "**", R"(["read"])").status, 403);
  // One policy per subject and share, and per id.
  Reply same_pair = Post(Basic("adm"), "p4", "someone", "sh", R"(["write"])");
  EXPECT_EQ(same_pair.status, 409);
  EXPECT_EQ(same_pair.body, "");
  Reply same_id = Post(Basic("adm"), "p2", "third", "sh", R"(["write"])");
  EXPECT_EQ(same_id.status, 409);
  EXPECT_EQ(Body(Do("GET", "/policies/p2", Basic("adm")))["permissions"], json::parse(R"(["read"])"));
}

TEST_F(PolicyRoutes, ReadsListsChangesAndDeletes) {
  ASSERT_EQ(Post(Basic("adm"), "mine", "reg", "sh", R"(["read"])").status, 200);
  ASSERT_EQ(Post(Basic("adm"), "theirs", "someone", "sh", R"(["read","list"])").status, 200);
  // A regular caller with Basic credentials sees its own only.
  Reply list = Do("GET", "/policies?user=someone", Basic("reg"));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Get("x-count"), "1");
  EXPECT_EQ(Body(list)[0].value("id", ""), "mine");
  EXPECT_EQ(Do("GET", "/policies", Basic("adm")).Get("x-count"), "2");
  EXPECT_EQ(Do("GET", "/policies?user=someone", Basic("adm")).Get("x-count"), "1");
  Reply hidden = Do("GET", "/policies/theirs", Basic("reg"));
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "");
  EXPECT_EQ(Do("GET", "/policies/mine", Basic("reg")).status, 200);

  Reply nopair = Do("PUT", "/policies/x", Basic("adm"), R"({"subject":"nobody","share":"sh"})");
  EXPECT_EQ(nopair.status, 404);
  EXPECT_EQ(nopair.body, "");
  ASSERT_EQ(Do("PUT", "/policies/theirs", Basic("adm"), R"({"tags":"t"})").status, 200);
  json kept = Body(Do("GET", "/policies/theirs", Basic("adm")));
  EXPECT_EQ(kept["permissions"], json::parse(R"(["read","list"])"));
  EXPECT_EQ(kept.value("tags", ""), "t");
  ASSERT_EQ(Do("PUT", "/policies/theirs", Basic("adm"), R"({"permissions":[]})").status, 200);
  EXPECT_EQ(Body(Do("GET", "/policies/theirs", Basic("adm")))["permissions"], json::array());
  // Through subject and share, whatever the route names.
  ASSERT_EQ(Do("PUT", "/policies/ignored", Basic("adm"), R"({"subject":"reg","share":"sh","permissions":["*"]})")
                .status,
            200);
  EXPECT_EQ(Body(Do("GET", "/policies/mine", Basic("adm")))["permissions"], json::parse(R"(["*"])"));

  Reply nostamp = Do("DELETE", "/policies/theirs", Basic("adm"));
  EXPECT_EQ(nostamp.status, 400);
  EXPECT_EQ(Message(nostamp), "invalid last_updated_at header");
  std::string stamp = LastUpdated("/policies/theirs", Basic("adm"));
  EXPECT_EQ(Do("DELETE", "/policies/theirs", Basic("adm"), "", "last_updated_at: " + stamp + "\r\n").status, 200);
  EXPECT_EQ(Do("GET", "/policies/theirs", Basic("adm")).status, 404);
  // The policy outlives its share: its deletion names the missing share.
  auto sh = db::GetShareFromDBByDomain("d", "sh");
  ASSERT_TRUE(sh.ok());
  ASSERT_TRUE(db::DeleteShare(*sh).ok());
  Reply orphan = Do("DELETE", "/policies/mine", Basic("adm"), "", "Brimlet-Force: 1\r\n");
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(Message(orphan), "get share: no such share");
}

// Storages and shares over folders of a temporary tree.
class StoreRoutes : public RecordRoutes {
 protected:
  void SetUp() override {
    RecordRoutes::SetUp();
    if (HasFatalFailure()) return;
    tmp_ = std::make_unique<brimlet::testing::TempDir>("store-routes");
    root_ = tmp_->path();
  }
  void TearDown() override {
    RecordRoutes::TearDown();
    tmp_.reset();
  }
  static bool IsDir(const std::string& p) { return std::filesystem::is_directory(p); }
  Reply PostBlock(const std::string& auth, const std::string& id, const std::string& path,
                  const std::string& domain = "d", const std::string& headers = "") {
    json b = {{"id", id}, {"type", "block"}, {"store", {{"path", path}}}};
    if (!domain.empty()) b["domain"] = domain;
    return Do("POST", "/storages", auth, b.dump(), headers);
  }
  // A block storage "st" of domain d with its root at root_/st, made by root.
  void MakeStorage() {
    std::filesystem::create_directories(root_ + "/st");
    Reply r = PostBlock(Basic("root"), "st", root_ + "/st");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::unique_ptr<brimlet::testing::TempDir> tmp_;
  std::string root_;
};

TEST_F(StoreRoutes, StorageCreationRules) {
  std::filesystem::create_directories(root_ + "/a");
  std::ofstream(root_ + "/file") << "x";
  struct Case {
    std::string what, auth, body, headers;
    int status;
    std::string message;
  };
  auto block = [&](const std::string& id, const std::string& path) {
    return json{{"id", id}, {"type", "block"}, {"domain", "d"}, {"store", {{"path", path}}}}.dump();
  };
  const std::vector<Case> cases = {
      {"regular", Basic("reg"), block("s1", root_ + "/a"), "", 403, "not admin"},
      {"admin, block", Basic("adm"), block("s1", root_ + "/a"), "", 403, "not super user"},
      {"admin, s3 on the node's identity", Basic("adm"),
       R"({"id":"s1","type":"s3","store":{"endpoint":"http://127.0.0.1:1","bucket":"b","iam":"role"}})", "", 403,
       "not super user"},
      {"admin, s3 with a key", Basic("adm"),
       R"({"id":"s1","type":"s3","store":{"endpoint":"http://127.0.0.1:1","bucket":"b","access_key":"k"}})", "",
       500, ""},
      {"no type", Basic("root"), R"({"id":"s1","store":{"path":"/tmp"}})", "", 400,
       "parse storage: invalid storage type"},
      {"no store", Basic("root"), R"({"id":"s1","type":"block"})", "", 400, "store is required"},
      {"slash in id", Basic("root"), block("s/1", root_ + "/a"), "", 400, "invalid id"},
      {"dot-dot id", Basic("root"), block("..", root_ + "/a"), "", 400, "invalid id"},
      {"missing root", Basic("root"), block("s1", root_ + "/new"), "", 404, ""},
      {"mkdir 1", Basic("root"), block("s1", root_ + "/new"), "Brimlet-Mkdir: 1\r\n", 400,
       "invalid mkdir value, true or yes is expected"},
      {"root is a file", Basic("root"), block("s1", root_ + "/file"), "", 400, "not a directory"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/storages", c.auth, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.message.empty()) {
      EXPECT_NE(Message(r), "") << c.what;
    } else {
      EXPECT_EQ(Message(r), c.message) << c.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/a/.brimlet"));
  EXPECT_EQ(Do("GET", "/storages/s1", Basic("adm")).status, 404) << "nothing refused was stored";

  Reply made = PostBlock(Basic("root"), "s1", root_ + "/new/${ID}", "d", "Brimlet-Mkdir: Yes\r\n");
  ASSERT_EQ(made.status, 200) << made.body;
  json j = Body(made);
  EXPECT_EQ(j["store"].value("path", ""), root_ + "/new/s1");
  EXPECT_EQ(j.value("cluster_id", ""), kv::ClusterIDValue());
  EXPECT_TRUE(IsDir(root_ + "/new/s1/.brimlet/s1"));
  Reply nodomain = PostBlock(Basic("root"), "s2", root_ + "/a", "");
  ASSERT_EQ(nodomain.status, 200) << nodomain.body;
  EXPECT_EQ(Body(nodomain).value("domain", ""), "BRIMLET_SUPER_DOMAIN");
  EXPECT_TRUE(IsDir(root_ + "/a/.brimlet/s2"));
}

TEST_F(StoreRoutes, StorageReadsChangesAndDeletes) {
  MakeStorage();
  Reply got = Do("GET", "/storages/st", Basic("adm"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got).value("cluster_id", ""), kv::ClusterIDValue());
  EXPECT_EQ(Do("GET", "/storages", Basic("adm")).Get("x-count"), "1");
  EXPECT_EQ(Do("GET", "/storages", Basic("other")).Get("x-count"), "0");
  EXPECT_EQ(Do("GET", "/storages", Basic("reg")).status, 403);

  Reply rank = Do("PUT", "/storages/st", Basic("adm"), R"({"tags":"t"})");
  EXPECT_EQ(rank.status, 403);
  EXPECT_EQ(Message(rank), "created by higher rank user");
  Reply tags = Do("PUT", "/storages/st", Basic("root"), R"({"tags":"t"})", "Brimlet-Domain: d\r\n");
  EXPECT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(tags.body, "");
  EXPECT_EQ(Body(Do("GET", "/storages/st", Basic("adm"))).value("tags", ""), "t");
  // A changed root must exist, or be made on request.
  json moved = {{"type", "block"}, {"store", {{"path", root_ + "/moved"}}}};
  EXPECT_EQ(Do("PUT", "/storages/st", Basic("root"), moved.dump(), "Brimlet-Domain: d\r\n").status, 404);
  EXPECT_EQ(Do("PUT", "/storages/st", Basic("root"), moved.dump(), "Brimlet-Domain: d\r\nBrimlet-Mkdir: true\r\n")
                .status,
            200);
  EXPECT_TRUE(IsDir(root_ + "/moved/.brimlet/st"));

  ASSERT_EQ(Do("POST", "/shares", Basic("adm"), R"({"id":"sh","storage":"st","path":"/"})").status, 200);
  Reply busy = Do("DELETE", "/storages/st", Basic("root"), "", "Brimlet-Domain: d\r\nBrimlet-Force: 1\r\n");
  EXPECT_EQ(busy.status, 403);
  EXPECT_EQ(Message(busy), "shares still exist");
  ASSERT_EQ(Do("DELETE", "/shares/sh", Basic("adm"), "", "Brimlet-Force: 1\r\n").status, 200);
  Reply nostamp = Do("DELETE", "/storages/st", Basic("root"), "", "Brimlet-Domain: d\r\n");
  EXPECT_EQ(nostamp.status, 400);
  EXPECT_EQ(Message(nostamp), "invalid last_updated_at header");
  EXPECT_EQ(Do("DELETE", "/storages/st", Basic("root"), "", "Brimlet-Domain: d\r\nBrimlet-Force: 1\r\n").status,
            200);
  EXPECT_EQ(Do("GET", "/storages/st", Basic("adm")).status, 404);
  EXPECT_TRUE(IsDir(root_ + "/moved/.brimlet/st")) << "folders stay";
}

TEST_F(StoreRoutes, StorageOfS3ThatCannotBeReachedKeepsItsSecrets) {
  // Stored directly: its endpoint answers nothing.
  db::Storage s;
  s.ID = "s3";
  s.Domain = "d";
  s.StoreType = settings::StorageTypeEnum::S3;
  db::S3Storage part;
  part.Endpoint = "http://127.0.0.1:1";
  part.Bucket = "b";
  part.AccessKey = "AK";
  part.AccessKeySecret = db::SecretToken("SECRET");
  s.Store = part;
  s.Createdby = s.Lastupdatedby = "adm";
  ASSERT_TRUE(db::PostStorage(s).ok());
  Reply got = Do("GET", "/storages/s3", Basic("adm"));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("SECRET"), std::string::npos) << got.body;
  auto secret = [&] {
    auto st = db::GetStorageFromDBByDomain("d", "s3", true);
    return st.ok() && st->S3() ? st->S3()->AccessKeySecret.Value() : "<none>";
  };
  // The check of the root fails; nothing changes.
  Reply put = Do("PUT", "/storages/s3", Basic("adm"), R"({"tags":"t"})");
  EXPECT_EQ(put.status, 500) << put.body;
  EXPECT_EQ(put.body.find("SECRET"), std::string::npos) << put.body;
  EXPECT_EQ(secret(), "SECRET");
}

TEST_F(StoreRoutes, ShareCreation) {
  MakeStorage();
  std::filesystem::create_directories(root_ + "/other");
  ASSERT_EQ(PostBlock(Basic("root"), "st2", root_ + "/other", "d2").status, 200);
  struct Case {
    std::string what, auth, body, headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no storage", Basic("adm"), R"({"id":"x"})", "", 400, "storage is required"},
      {"storage of another domain", Basic("adm"), R"({"id":"x","storage":"st2"})", "", 404, "no such storage"},
      {"missing folder", Basic("adm"), R"({"id":"x","storage":"st","path":"/${ID}"})", "", 404, ""},
      {"bad mkdir", Basic("adm"), R"({"id":"x","storage":"st","path":"/${ID}"})", "Brimlet-Mkdir: 1\r\n", 400,
       "invalid mkdir value, true or yes is expected"},
      {"slash id", Basic("adm"), R"({"id":"a/b","storage":"st"})", "", 400, "invalid id"},
      {"leaves the storage", Basic("adm"), R"({"id":"x","storage":"st","path":"../other"})", "", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/shares", c.auth, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.message.empty()) {
      EXPECT_NE(Message(r), "") << c.what;
    } else {
      EXPECT_EQ(Message(r), c.message) << c.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/st/x"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/other/.brimlet/x"));

  Reply made = Do("POST", "/shares", Basic("adm"), R"({"id":"x","storage":"st","path":"/${ID}/"})",
                  "Brimlet-Mkdir: true\r\n");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Body(made).value("path", ""), "/x/");
  EXPECT_TRUE(IsDir(root_ + "/st/x/.brimlet/x/trash"));
  Reply prefixed = Do("POST", "/shares", Basic("adm"), R"({"id":"p","storage":"st","prefix":"x","path":"/y"})",
                      "Brimlet-Mkdir: yes\r\n");
  ASSERT_EQ(prefixed.status, 200) << prefixed.body;
  EXPECT_EQ(Body(prefixed).value("path", ""), "x/y");
  EXPECT_TRUE(IsDir(root_ + "/st/x/y/.brimlet/p/trash"));

  // A regular user gets a folder of its own, made without asking.
  Reply own = Do("POST", "/shares", Basic("reg"), R"({"id":"r","storage":"st","path":"/x","domain":"d2"})");
  ASSERT_EQ(own.status, 200) << own.body;
  json j = Body(own);
  std::string path = j.value("path", "");
  EXPECT_EQ(path.substr(0, 2), "r_");
  EXPECT_EQ(path.size(), 2u + 26u);
  EXPECT_EQ(j.value("domain", ""), "d");
  EXPECT_TRUE(IsDir(root_ + "/st/" + path + "/.brimlet/r/trash"));
  // A caller of no role stays in its own domain too.
  Add("inv", "d", db::UserRole::kInvalid, "adm");
  Reply inv = Do("POST", "/shares", Basic("inv"), R"({"id":"i","storage":"st2","domain":"d2"})");
  EXPECT_EQ(inv.status, 404) << inv.body;
  EXPECT_EQ(Message(inv), "no such storage");
}

TEST_F(StoreRoutes, ShareReadsChangesAndDeletes) {
  MakeStorage();
  ASSERT_EQ(Do("POST", "/shares", Basic("adm"), R"({"id":"sh","storage":"st","permissions":["read"]})").status,
            200);
  ASSERT_EQ(Do("POST", "/shares", Basic("adm"), R"({"id":"closed","storage":"st","path":"/"})").status, 200);
  EXPECT_EQ(Do("GET", "/shares", Basic("reg")).status, 403);
  EXPECT_EQ(Do("GET", "/shares", Basic("adm")).Get("x-count"), "2");
  EXPECT_EQ(Do("GET", "/shares?storage=none", Basic("adm")).Get("x-count"), "0");
  // A share's own permissions open it to the domain's regular users.
  EXPECT_EQ(Do("GET", "/shares/sh", Basic("reg")).status, 200);
  Reply closed = Do("GET", "/shares/closed", Basic("reg"));
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(Message(closed), "not admin");

  Reply put = Do("PUT", "/shares/sh", Basic("adm"), R"({"path":"/elsewhere","storage":"x","permissions":[],"tags":"t"})");
  ASSERT_EQ(put.status, 200) << put.body;
  json j = Body(put);
  EXPECT_EQ(j.value("path", ""), "/");
  EXPECT_EQ(j.value("storage", ""), "st");
  EXPECT_EQ(j["permissions"], json::parse(R"(["read"])"));
  EXPECT_EQ(j.value("tags", ""), "t");
  // Below admin only the creator or a share admin rewrites a share.
  Add("reg2", "d", db::UserRole::kRegular, "adm");
  ASSERT_EQ(Do("POST", "/shares", Basic("reg2"), R"({"id":"r2","storage":"st"})").status, 200);
  Reply foreign = Do("PUT", "/shares/r2", Basic("reg"), R"({"permissions":["*"]})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Message(foreign), "not admin");
  Reply foreign_del = Do("DELETE", "/shares/r2", Basic("reg"), "", "Brimlet-Force: 1\r\n");
  EXPECT_EQ(foreign_del.status, 403);
  EXPECT_EQ(Message(foreign_del), "not admin");
  EXPECT_EQ(Do("PUT", "/shares/r2", Basic("reg2"), R"({"tags":"mine"})").status, 200);
  Reply lower = Do("PUT", "/shares/sh", Basic("reg"), R"({"tags":"x"})");
  EXPECT_EQ(lower.status, 403);
  EXPECT_EQ(Message(lower), "created by higher rank user");
  Reply rootmade = Do("POST", "/shares", Basic("root"), R"({"id":"rs","storage":"st","domain":"d"})");
  ASSERT_EQ(rootmade.status, 200) << rootmade.body;
  Reply rank = Do("PUT", "/shares/rs", Basic("adm"), R"({"tags":"x"})");
  EXPECT_EQ(rank.status, 403);
  EXPECT_EQ(Message(rank), "created by higher rank user");

  ASSERT_EQ(Do("POST", "/policies", Basic("adm"), R"({"subject":"reg","share":"sh","permissions":["read"]})").status,
            200);
  Reply busy = Do("DELETE", "/shares/sh", Basic("adm"), "", "Brimlet-Force: 1\r\n");
  EXPECT_EQ(busy.status, 403);
  EXPECT_EQ(Message(busy), "policies still exist");
  Reply unmatch = Do("DELETE", "/shares/closed", Basic("adm"), "", "last_updated_at: 2001-01-01T00:00:00Z\r\n");
  EXPECT_EQ(unmatch.status, 400);
  EXPECT_EQ(Message(unmatch), "last_updated_at unmatch");
  EXPECT_EQ(Do("DELETE", "/shares/closed", Basic("adm"), "", "Brimlet-Force: 1\r\n").status, 200);
  EXPECT_EQ(Do("GET", "/shares/closed", Basic("adm")).status, 404);
  EXPECT_TRUE(IsDir(root_ + "/st/.brimlet/closed")) << "folders stay";
}

TEST_F(RecordRoutes, Settings) {
  Reply admin = Do("GET", "/settings", Basic("adm"));
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(Message(admin), "not super user");
  Reply def = Do("GET", "/settings?default", Basic("root"));
  ASSERT_EQ(def.status, 200) << def.body;
  EXPECT_EQ(def.body.back(), '\n');
  json d = Body(def);
  EXPECT_EQ(d["general"].value("max_number_of_records_in_response", 0), 1000);
  EXPECT_EQ(d["general"].value("number_of_records_in_response", 0), 50);
  EXPECT_EQ(d["file"].value("number_of_files_in_response", 0), 50);
  EXPECT_EQ(d.value("version", ""), "1.1.0");
}

TEST_F(RecordRoutes, SettingsReload) {
  auto before_layer = settings::ConfigLayer();
  auto before_conf = confile::Current();
  brimlet::testing::TempDir dir("settings-reload");
  std::string path = dir.Join("config.json");
  auto fails = [&](const std::string& what) {
    Reply r = Do("GET", "/settings?reload", Basic("root"));
    EXPECT_EQ(r.status, 500) << what << ": " << r.body;
    EXPECT_NE(Message(r), "") << what;
    EXPECT_EQ(settings::ConfigLayer(), before_layer) << what;
    EXPECT_EQ(confile::Current(), before_conf) << what;
  };
  fails("no config file at start");
  ctx_->Set("config_file", std::string(path));
  fails("missing file");
  std::ofstream(path) << "{ not json";
  fails("bad JSON");

  std::ofstream(path, std::ios::trunc)
      << R"({"log_path":"stderr","log_level":"warn","settings":{"db":{"password":"hush"},"general":{"number_of_records_in_response":7}}})";
  Reply ok = Do("GET", "/settings?reload", Basic("root"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  json j = Body(ok);
  EXPECT_EQ(j["general"].value("number_of_records_in_response", 0), 7);
  EXPECT_EQ(j["db"].value("password", "x"), "") << "the store password is never shown";
  EXPECT_EQ(settings::GetMinInt64("NumberofRecordsInResponse"), 7);
  EXPECT_EQ(logger::Get()->GetLevel(), logger::LogLevel::Warn);
  // The reload and the defaults together: the defaults are shown.
  Reply both = Do("GET", "/settings?reload&default", Basic("root"));
  EXPECT_EQ(Body(both)["general"].value("number_of_records_in_response", 0), 50);
  confile::SetCurrent(before_conf);
  settings::SetConfigLayer(before_layer);
  logger::Set(logger::New("stderr", logger::LogLevel::Debug));
}

}  // namespace
}  // namespace brimlet::restful
