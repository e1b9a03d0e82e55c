/*
 * These tests run the REST service over real sockets: a Router is started on a loopback port, raw
 * HTTP/1.1 requests go in, and status, headers and body are compared. Most tests install a
 * FakeAuth through SetAuthenticator, so that a few fixed users decide each credential, and Take
 * then tells what the wrapper asked for. The configuration and the authenticator are shared by the
 * whole process, so a test sets the first before Start and the second before the requests that
 * depend on it. Separate tests cover routes added ahead of Start, the TLS endpoint and the usage
 * queue.
 */
#include "restful/restful.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "certificate/certificate.h"
#include "confile/confile.h"
#include "restful/authorization.h"
#include "restful/helpers.h"
#include "restful/http/test_client.h"
#include "structs/ascii.h"
#include "structs/encoding.h"
#include "testing/helpers.h"

namespace brimlet::restful {
namespace {

using http::testing::RawClient;
using http::testing::Reply;

// The authentication steps as the records store layer would answer them,
// for a few known users, noting what the wrapper asked.
struct FakeAuth {
  // What the wrapper passed to the callbacks since the last Take. The flag authorized means that
  // the access check was called, not that it granted anything: the share "absent" sets it and is
  // still refused.
  struct Seen {
    std::string basic, bearer;
    bool authorized = false;
    std::string storage, share, domain;
    db::UserRole role = db::UserRole::kInvalid;
  };
  // Guards seen, which the callbacks write while a request is served and Take reads from the test.
  std::mutex mu;
  Seen seen;

  // The lambdas hold this object's address, so it must outlive their use as the installed
  // authenticator.
  Authenticator Bind() {
    Authenticator a;
    a.AuthenBasic = [this](std::string_view cred) -> Result<db::User> {
      std::lock_guard lock(mu);
      // Noted before any check, so that a test can also see a credential that is then refused.
      seen.basic = std::string(cred);
      // The prefix includes the blank. "Basicxyz" therefore fails here, although the wrapper has
      // already picked the basic scheme by its first word.
      if (!structs::HasPrefixFold(cred, "basic ")) return Status(400, "token is malformed");
      auto plain = structs::Base64StdDecode(cred.substr(6));
      if (!plain.ok()) return Status(400, "decode auth token: " + plain.error());
      // Without a colon, find gives npos: the name is then the whole text, and colon + 1 wraps to
      // 0, so the password is the whole text too. "adm" alone thus ends as a wrong password.
      auto colon = plain->find(':');
      std::string name = plain->substr(0, colon);
      db::User u;
      u.ID = name;
      u.Domain = "home";
      if (name == "root") {
        u.Role = db::UserRole::kSuper;
      } else if (name == "adm") {
        u.Role = db::UserRole::kAdmin;
      } else if (name == "reg") {
        u.Role = db::UserRole::kRegular;
      } else {
        // The wrapper does not pass this 404 on: the credentials test expects 401 "invalid
        // password" for the user "nobody", the same as for a wrong password.
        return Status(404, "no such user");
      }
      if (plain->substr(colon + 1) != "pw") return Status(401, "invalid password");
      return u;
    };
    a.AuthenJWT = [this](std::string_view cred) -> Result<authauth::BearerAuth> {
      std::lock_guard lock(mu);
      seen.bearer = std::string(cred);
      // "bearer " has 7 characters, so a size of 7 or less means that no token follows the scheme
      // word.
      if (!structs::HasPrefixFold(cred, "bearer ") || cred.size() <= 7) return Status(400, "token is malformed");
      authauth::BearerAuth j;
      j.subject.ID = "sub";
      j.subject.Role = db::UserRole::kRegular;
      j.subject.Domain = "home";
      j.issuer.ID = "issuer";
      j.issuer.Role = db::UserRole::kAdmin;
      // "bearer s1" names the source share s1.
      j.claims.Source.Share = std::string(cred.substr(7, 2) == "s1" ? "s1" : "");
      return j;
    };
    // Notes the user as it stands at this call, so a domain that the wrapper changed after
    // authentication shows up in seen.domain. The issuer is not looked at.
    a.Authorize = [this](std::string_view storage, std::string_view share, db::User& user, const db::User&) {
      std::lock_guard lock(mu);
      seen.authorized = true;
      seen.storage = std::string(storage);
      seen.share = std::string(share);
      seen.domain = user.Domain;
      seen.role = user.Role;
      if (share == "absent") return Status(404, "get share: no such share");
      return Status::OK();
    };
    return a;
  }
  // Hands out the record and empties it, so that each check sees only the requests made since the
  // last one. Loops call it even where they drop the result.
  Seen Take() {
    std::lock_guard lock(mu);
    Seen s = seen;
    seen = {};
    return s;
  }
};

// The blank is at index 5, which is where a test puts "%20" when the credential travels in the
// query: a raw blank would end the request target.
std::string Basic(const std::string& user, const std::string& pw) {
  return "Basic " + structs::Base64StdEncode(user + ":" + pw);
}

// Gives each test its own router and server on a fresh port. No authenticator is installed here; a
// test that gets past the credential check installs fake_ itself.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy is changed and then made current, so the other settings stay and the object read from
    // Current is not edited in place.
    auto conf = std::make_shared<confile::Confile>(*confile::Current());
    // Port 0 lets the kernel pick a free port; Do asks srv_ for the real one.
    conf->HttpEndpoint = "127.0.0.1:0";
    // With a TLS endpoint set, the service would listen only there, and the plain requests of Do
    // would reach nothing.
    conf->HttpsEndpoint.clear();
    confile::SetCurrent(conf);
    router_ = std::make_unique<Router>();
    auto s = router_->Start();
    ASSERT_TRUE(s.ok()) << s.error();
    srv_ = std::make_unique<http::testing::Serving>(std::move(*s));
  }
  // The server goes first, then the authenticator, and both before fake_ is destroyed, since the
  // callbacks point into it.
  void TearDown() override {
    srv_.reset();
    SetAuthenticator({});
  }

  // Opens a new connection for each request. Every header passed in must end with its own CRLF,
  // because the closing blank line is added directly after it. The last argument marks HEAD, whose
  // reply has no body whatever its length header says. The result may be empty, so tests assert it
  // before reading it.
  std::optional<Reply> Do(const std::string& method, const std::string& target, const std::string& headers = "") {
    RawClient c(srv_->Port());
    return c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n", method == "HEAD");
  }
  // Parses without exceptions, so a body that is not JSON comes back in the text and can be
  // compared. An empty body gives "<not json: >", which the credential cases expect for an empty
  // page.
  static std::string Message(const Reply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("message", "<none>") : "<not json: " + r.body + ">";
  }
  // Checked on refusals as well as on successes: a script on another origin can read an error only
  // if the reply carries the allow-origin header.
  static void ExpectCommonHeaders(const Reply& r) {
    EXPECT_EQ(r.Get("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Get("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Get("access-control-expose-headers"), "*");
  }

  std::unique_ptr<Router> router_;
  std::unique_ptr<http::testing::Serving> srv_;
  FakeAuth fake_;
};

// No authenticator is installed and no credential is sent, so a 200 without the common headers
// shows that /ping stands outside the wrapper.
TEST_F(Service, PingIsBare) {
  auto r = Do("GET", "/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->Has("content-type"));
  EXPECT_FALSE(r->Has("access-control-allow-origin"));
  EXPECT_FALSE(r->Has("access-control-expose-headers"));
}

// Digest and Token are not schemes the wrapper takes, so they get the same challenge as a request
// with no credential, and no authenticator is needed to answer.
TEST_F(Service, NoCredentialIs401WithTheChallenge) {
  for (const char* auth : {"", "Authorization: Digest abc\r\n", "Authorization: Token x\r\n"}) {
    auto r = Do("GET", "/users", auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << auth;
    EXPECT_EQ(r->Get("www-authenticate"), "Basic realm=Restricted");
    EXPECT_EQ(r->body, "");
    ExpectCommonHeaders(*r);
  }
}

// No credential is sent in the table, so 400 means that a limit refused the request and 401 that
// it passed all limits and reached authentication.
TEST_F(Service, InputLimitsComeBeforeAuthentication) {
  // The two sides of the limit: 4000 bytes are accepted, 4001 refused.
  std::string q4000(4000, 'q'), q4001(4001, 'q');
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // The checks see decoded text: "a%2F.." counts as "a/..". The urls with ".." reach the wrapper
  // at all because the router tries a path as it was sent before it cleans it.
  const Case cases[] = {
      {"/users?path=a/../b", 400, "illegal parameter 'path' with '..'"},
      {"/users?path=..", 400, "illegal parameter 'path' with '..'"},
      {"/users?path=a%2F..", 400, "illegal parameter 'path' with '..'"},
      {"/users?q=" + q4001, 400, "parameter 'q' exceeding 4000 bytes"},
      {"/files/x/..", 400, "illegal url with '..'"},
      {"/users/..", 400, "illegal url with '..'"},
      {"/files/x%2F..%2Fy", 400, "illegal url with '..'"},
      // Only first values are read; dots inside names pass.
      {"/users?path=ok&path=a/../b", 401, ""},
      {"/users?path=a..b", 401, ""},
      {"/users?path=..a/b", 401, ""},
      {"/users?q=" + q4000, 401, ""},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    ASSERT_TRUE(r) << c.target.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.target.substr(0, 60);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(*r), c.message) << c.target.substr(0, 60);
    }
    ExpectCommonHeaders(*r);
  }
  // A long token is refused in the query and taken from the header.
  SetAuthenticator(fake_.Bind());
  // 7 + 4100 bytes, over the limit of 4000. The replace below changes this string itself, so the
  // header request builds its token anew.
  std::string long_token = "Bearer " + std::string(4100, 'x');
  auto q = Do("GET", "/users?token=" + long_token.replace(6, 1, "%20"));
  ASSERT_TRUE(q);
  EXPECT_EQ(Message(*q), "parameter 'token' exceeding 4000 bytes");
  auto h = Do("GET", "/transfers", "Authorization: Bearer " + std::string(4100, 'x') + "\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

// Allow comes from the router, which sorts the methods and adds OPTIONS; the other headers come
// from the global pre-flight handler.
TEST_F(Service, PreflightAnswersKnownPathsWithoutCredentials) {
  auto r = Do("OPTIONS", "/users", "Access-Control-Request-Method: POST\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->Get("allow"), "GET, OPTIONS, POST");
  EXPECT_EQ(r->Get("access-control-allow-methods"), "GET, OPTIONS, POST");
  EXPECT_EQ(r->Get("access-control-allow-headers"), "*");
  EXPECT_EQ(r->Get("access-control-allow-origin"), "*");
  EXPECT_EQ(r->Get("access-control-expose-headers"), "*");
  EXPECT_EQ(r->Get("access-control-max-age"), "86400");
  EXPECT_EQ(r->Get("content-type"), "text/plain charset=UTF-8");
  // Any origin never goes with credentials.
  EXPECT_FALSE(r->Has("access-control-allow-credentials"));
  EXPECT_EQ(r->body, "");

  // Without Access-Control-Request-Method this is a plain OPTIONS request: Allow is still there,
  // as the router sets it before it calls the handler, but the cross-origin headers are left out.
  auto bare = Do("OPTIONS", "/users");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 204);
  EXPECT_EQ(bare->Get("allow"), "GET, OPTIONS, POST");
  EXPECT_FALSE(bare->Has("access-control-allow-origin"));
  EXPECT_FALSE(bare->Has("access-control-allow-methods"));

  // HEAD is listed because it has a route of its own; the router does not derive it from GET.
  auto files = Do("OPTIONS", "/files/a/b", "Access-Control-Request-Method: PUT\r\n");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Get("allow"), "DELETE, GET, HEAD, OPTIONS, PUT");

  // No method knows this path, so there is nothing to put into Allow and the router answers 404
  // instead of calling the pre-flight handler.
  auto unknown = Do("OPTIONS", "/nowhere", "Access-Control-Request-Method: GET\r\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(Service, OtherMethodsAndSlashesAreTheRouters) {
  auto patch = Do("PATCH", "/users");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 405);
  EXPECT_EQ(patch->Get("allow"), "GET, OPTIONS, POST");
  // "/users/" does not match the route for a single user, since a parameter may not be empty. The
  // router then finds "/users" without the slash and redirects there.
  auto slash = Do("GET", "/users/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 301);
  EXPECT_EQ(slash->Get("location"), "/users");
  auto nothing = Do("GET", "/nowhere");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 404);
}

// Every route of the table is there, behind the wrapper; those whose
// handlers are not in this build answer so.
TEST_F(Service, EveryRouteIsWrappedAndAnswersNotSupported) {
  SetAuthenticator(fake_.Bind());
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/users"},         {"GET", "/users"},          {"GET", "/users/u1"},
      {"PUT", "/users/u1"},       {"DELETE", "/users/u1"},    {"GET", "/self"},
      {"PUT", "/self"},           {"GET", "/domains"},        {"DELETE", "/domains/d1"},
      {"POST", "/storages"},      {"GET", "/storages"},       {"GET", "/storages/s1"},
      {"PUT", "/storages/s1"},    {"DELETE", "/storages/s1"}, {"POST", "/shares"},
      {"GET", "/shares"},         {"GET", "/shares/s1"},      {"PUT", "/shares/s1"},
      {"DELETE", "/shares/s1"},   {"POST", "/keys"},          {"GET", "/keys"},
      {"GET", "/keys/k1"},        {"DELETE", "/keys/k1"},     {"GET", "/events"},
      {"POST", "/policies"},
      {"GET", "/policies"},       {"GET", "/policies/p1"},    {"PUT", "/policies/p1"},
      {"DELETE", "/policies/p1"}, {"GET", "/settings"},
  };
  // The file, files-job and transfer routes have their handlers (they need
  // a store, which this test has not): without credentials the wrapper
  // refuses them.
  const std::pair<const char*, const char*> served[] = {
      {"POST", "/transfers"},     {"GET", "/transfers"},      {"GET", "/transfers/t1"},
      {"PUT", "/transfers/t1"},   {"DELETE", "/transfers/t1"}, {"GET", "/transfers/t1/sessions"},
      {"GET", "/transfers/t1/sessions/s1"}, {"PUT", "/transfers/t1/sessions/s1"},
      {"GET", "/transfers/t1/sessions/s1/files"},
      {"POST", "/files"},   {"GET", "/files"},   {"GET", "/files/a/b"}, {"DELETE", "/files/a"},
      {"PUT", "/files/a"},  {"POST", "/meta"},   {"GET", "/meta/a"},    {"POST", "/jobs"},
      {"GET", "/jobs"},     {"GET", "/jobs/j1"}, {"PUT", "/jobs/j1"},   {"DELETE", "/jobs/j1"},
      {"GET", "/jobs/j1/result"}, {"HEAD", "/files/a"},
  };
  // No credential is sent. A route missing from the table would give the router's plain-text 404
  // or 405, so 401 with the common headers shows both that the route exists and that it is
  // wrapped.
  for (const auto& [m, p] : served) {
    auto r = Do(m, p, "Content-Length: 0\r\n");
    ASSERT_TRUE(r) << m << " " << p;
    EXPECT_EQ(r->status, 401) << m << " " << p;
    ExpectCommonHeaders(*r);
  }
  // Compares only the start of the path, so "/users" also covers "/users/u1". Groups named here
  // are asked only without credentials in the loop below.
  auto built = [](std::string_view p) {
    for (std::string_view b : {"/users", "/self", "/domains", "/keys", "/events", "/policies", "/storages", "/shares", "/settings"}) {
      if (p.substr(0, b.size()) == b) return true;
    }
    return false;
  };
  for (const auto& [m, p] : routes) {
    auto anonymous = Do(m, p, "Content-Length: 0\r\n");
    ASSERT_TRUE(anonymous) << m << " " << p;
    EXPECT_EQ(anonymous->status, 401) << m << " " << p;
    ExpectCommonHeaders(*anonymous);
    if (built(p)) continue;
    auto r = Do(m, p, "Authorization: " + Basic("adm", "pw") + "\r\nContent-Length: 0\r\n");
    ASSERT_TRUE(r) << m << " " << p;
    EXPECT_EQ(r->status, 501) << m << " " << p;
    EXPECT_EQ(Message(*r), "not supported") << m << " " << p;
    ExpectCommonHeaders(*r);
  }
}

TEST_F(Service, CredentialsAreChosenAndPassedToTheirScheme) {
  SetAuthenticator(fake_.Bind());
  // The query parameter wins over the header.
  auto q = Do("GET", "/transfers?token=" + Basic("reg", "pw").replace(5, 1, "%20"),
              "Authorization: " + Basic("adm", "pw") + "\r\n");
  // The six bytes of "reg:pw" encode to eight letters and digits without padding, so the blank is
  // all that needs escaping in the query. The comparison below has the blank back, which shows
  // that the value was decoded.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_EQ(fake_.Take().basic, Basic("reg", "pw"));
  // The scheme word in any case; only the word is looked at here.
  struct Case {
    std::string auth;
    bool basic;
    int status;
    std::string message;
  };
  // The first word alone chooses the authenticator, so "Basicxyz" and "Bearer" are passed on and
  // refused there as malformed.
  const Case cases[] = {
      // The handler ran: an empty page, which has no body.
      {"BASIC " + structs::Base64StdEncode("adm:pw"), true, 200, "<not json: >"},
      {"basic " + structs::Base64StdEncode("adm:pw"), true, 200, "<not json: >"},
      {"Basicxyz", true, 400, "token is malformed"},
      {Basic("adm", "wrong"), true, 401, "invalid password"},
      {Basic("nobody", "x"), true, 401, "invalid password"},
      {"BEARER tok", false, 200, "<not json: >"},
      {"bearer tok", false, 200, "<not json: >"},
      {"Bearer", false, 400, "token is malformed"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/transfers", "Authorization: " + c.auth + "\r\n");
    ASSERT_TRUE(r) << c.auth;
    EXPECT_EQ(r->status, c.status) << c.auth;
    EXPECT_EQ(Message(*r), c.message) << c.auth;
    ExpectCommonHeaders(*r);
    auto seen = fake_.Take();
    // The credential must arrive unchanged, with its letter case, and the other scheme's
    // authenticator must not have been called.
    EXPECT_EQ(c.basic ? seen.basic : seen.bearer, c.auth);
    EXPECT_TRUE((c.basic ? seen.bearer : seen.basic).empty()) << c.auth;
  }
}

TEST_F(Service, AccessCheckNamesTheShareAndStorage) {
  SetAuthenticator(fake_.Bind());
  std::string adm = "Authorization: " + Basic("adm", "pw") + "\r\n";
  struct Case {
    std::string method, target, headers;
    std::string share, storage;
  };
  // In the first row the query says q1 and the header h1, and q1 must reach the check. The last
  // row names neither share nor storage, and the check still runs, with empty names.
  const Case cases[] = {
      {"GET", "/transfers?share=q1", "Brimlet-Share: h1\r\nBrimlet-Storage: st\r\n", "q1", "st"},
      // The share, file and job routes' handlers read the store, which this
      // fixture has not; the share named by the path is checked over a real
      // store with the share routes themselves.
      {"GET", "/transfers", "Brimlet-Share: h1\r\n", "h1", ""},
      {"GET", "/transfers", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, adm + c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.target;
    auto seen = fake_.Take();
    EXPECT_TRUE(seen.authorized) << c.target;
    EXPECT_EQ(seen.share, c.share) << c.target;
    EXPECT_EQ(seen.storage, c.storage) << c.target;
  }
  // A failed lookup is the reply; the handler does not run.
  auto absent = Do("GET", "/transfers?share=absent", adm);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
  EXPECT_EQ(Message(*absent), "get share: no such share");
  // Drops the record of the refused request. Its authorized flag is true and would otherwise fail
  // the first round of the loop below.
  fake_.Take();
  // The five routes without the check reach their handlers unchecked.
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/transfers"}, {"PUT", "/transfers/t1"}, {"PUT", "/transfers/t1/sessions/s1"},
           {"POST", "/jobs"}, {"PUT", "/jobs/j1"}}) {
    // The check would answer 404 "get share: no such share" for this share, so another answer
    // shows that it was not asked.
    auto r = Do(m, p + "?share=absent", adm + "Content-Length: 0\r\n");
    ASSERT_TRUE(r);
    if (p.rfind("/jobs", 0) == 0) {
      // The handler ran: it refuses the empty body before any lookup.
      EXPECT_EQ(r->status, 400) << p;
      // Only the beginning is compared, as what follows is the parser's own wording.
      EXPECT_EQ(Message(*r).rfind("parse file jobs: ", 0), 0u) << p;
    } else if (p.find("/sessions/") != std::string::npos) {
      // The handler ran: this fixture stores no transfer.
      EXPECT_EQ(r->status, 404) << p;
      // The status is the same 404 that a failed share lookup gives; the message is what tells the
      // two apart.
      EXPECT_EQ(Message(*r), "no such transfer") << p;
    } else {
      // The handler ran: it refuses the empty body before any lookup.
      EXPECT_EQ(r->status, 400) << p;
    }
    EXPECT_FALSE(fake_.Take().authorized) << p;
  }
}

// The fake puts every user in "home", and the domain is noted when the access check is called, so
// "d1" there means that the wrapper moved the user before the check. For the other roles the
// header has no effect on the domain.
TEST_F(Service, OnlyASuperUserMovesToTheNamedDomain) {
  SetAuthenticator(fake_.Bind());
  struct Case {
    std::string user;
    std::string domain;
  };
  for (const auto& c : std::vector<Case>{{"root", "d1"}, {"adm", "home"}, {"reg", "home"}}) {
    auto r = Do("GET", "/transfers", "Authorization: " + Basic(c.user, "pw") + "\r\nBrimlet-Domain: d1\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(fake_.Take().domain, c.domain) << c.user;
  }
  // Without the header a super user stays in the domain of the account.
  auto none = Do("GET", "/transfers", "Authorization: " + Basic("root", "pw") + "\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(fake_.Take().domain, "home");
}

// The fake binds a token that begins with "s1" to the share s1, as in "Bearer s1.token".
TEST_F(Service, ABoundTokenReachesOnlyItsShare) {
  SetAuthenticator(fake_.Bind());
  struct Case {
    std::string method, target, headers;
    int status;
  };
  // POST /transfers skips the access check but is refused here all the same, so the binding is
  // enforced apart from it. In the third row the header alone would pass; the query value s2 makes
  // it 403. Naming no share at all is allowed.
  const Case cases[] = {
      {"GET", "/transfers", "Brimlet-Share: s2\r\n", 403},
      {"POST", "/transfers", "Brimlet-Share: s2\r\nContent-Length: 0\r\n", 403},
      // The query value, which the share lookup prefers, is held to the
      // same rule.
      {"GET", "/transfers?share=s2", "Brimlet-Share: s1\r\n", 403},
      {"POST", "/transfers?share=s2", "Content-Length: 0\r\n", 403},
      {"GET", "/transfers?share=s1", "Brimlet-Share: s1\r\n", 200},
      {"GET", "/transfers", "", 200},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, "Authorization: Bearer s1.token\r\n" + c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.target << " " << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(Message(*r), "share access is not authorized");
    }
    fake_.Take();
  }
  // A token bound to no share is not held to one.
  auto free = Do("GET", "/transfers", "Authorization: Bearer xx\r\nBrimlet-Share: s2\r\n");
  // "xx" does not begin with "s1", so the fake leaves the source share empty.
  ASSERT_TRUE(free);
  EXPECT_EQ(free->status, 200);
}

// The chat bridge registers its routes on the path router before Serve; the
// REST routes join them.
TEST(Router, KeepsRoutesAddedBeforeServe) {
  auto conf = std::make_shared<confile::Confile>(*confile::Current());
  conf->HttpEndpoint = "127.0.0.1:0";
  confile::SetCurrent(conf);
  // Declared before the router and the server, so it is destroyed after them; the callbacks hold
  // its address.
  FakeAuth fake;
  SetAuthenticator(fake.Bind());
  Router router;
  // Answers with the ID of the user it was given, so the body shows that the wrapper authenticated
  // the request and passed the result on.
  restHandler bridge = [](http::ResponseWriter& w, http::Request&, const Params&, db::User& u, const db::User&,
                          const std::string&, const std::optional<db::JWTToken>&) { WriteRecord(w, "{\"by\":\"" + u.ID + "\"}"); };
  ASSERT_TRUE(router.Paths().Handle("GET", "/brimlet", Authorization(bridge, true)).ok());
  auto s = router.Start();
  ASSERT_TRUE(s.ok()) << s.error();
  http::testing::Serving serving(std::move(*s));
  // Both requests use this one connection, so the server has to keep it open after the first
  // reply.
  RawClient c(serving.Port());
  auto b = c.Do("GET /brimlet HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm", "pw") + "\r\n\r\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "{\"by\":\"adm\"}\n");
  auto u = c.Do("GET /transfers HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm", "pw") + "\r\n\r\n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 200);
  // A route the service owns cannot be taken over.
  Router clash;
  // This succeeds because the table is still empty. The clash appears in Start, when the service
  // registers its own GET /users and Handle finds the same shape already there.
  ASSERT_TRUE(clash.Paths().Handle("GET", "/users", Authorization(bridge, true)).ok());
  EXPECT_EQ(clash.Start().error(), "a handle is already registered for path '/users'");
  SetAuthenticator({});
}

TEST(Router, WithATLSEndpointServesOnlyThereOverHTTP11) {
  // The node certificate is loaded before Start, which sets up the TLS endpoint.
  ASSERT_TRUE(certificate::LoadNodeCertificate({}).ok());
  int https = brimlet::testing::FreePort(), plain = brimlet::testing::FreePort();
  auto conf = std::make_shared<confile::Confile>(*confile::Current());
  // Both endpoints are configured, so the test can tell which one is served: the TLS port must
  // answer and the plain one must refuse the connection.
  conf->HttpEndpoint = "127.0.0.1:" + std::to_string(plain);
  conf->HttpsEndpoint = "127.0.0.1:" + std::to_string(https);
  confile::SetCurrent(conf);
  Router router;
  auto s = router.Start();
  ASSERT_TRUE(s.ok()) << s.error();
  http::testing::Serving serving(std::move(*s));
  EXPECT_EQ(serving.Port(), https);
  // --http2 offers HTTP/2 in the TLS handshake, and the "1.1" in the output shows that the server
  // did not take it. -k lets curl accept a certificate it cannot verify.
  auto r = brimlet::testing::RunCommand({"curl", "-sk", "--http2", "-o", "/dev/null", "-w",
                                         "%{http_version} %{http_code}",
                                         "https://127.0.0.1:" + std::to_string(https) + "/ping"});
  EXPECT_EQ(r.output, "1.1 200");
  RawClient c(plain);
  EXPECT_FALSE(c.ok());
  // The configuration outlives this test, so the TLS endpoint is removed again for whatever runs
  // next in the process.
  conf = std::make_shared<confile::Confile>(*confile::Current());
  conf->HttpsEndpoint.clear();
  confile::SetCurrent(conf);
}

TEST(UsageQueue, IsOneProcessWideBlockingList) {
  // Init must come before the first use of the queue.
  Init();
  auto& q = httpUsageQueue();
  EXPECT_EQ(&q, &httpUsageQueue());
  db::HTTPUsage u;
  u.TeamID = "t1";
  // Either thread may come first: Pop(true) waits until there is an item.
  std::thread producer([&] { q.Push(u); });
  auto got = q.Pop(true);
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable would end the process.
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TeamID, "t1");
}

}  // namespace
}  // namespace brimlet::restful
