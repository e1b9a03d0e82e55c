// Bearer tokens against the REST routes over a real store and a local
// storage in a temporary folder: what a token's subject, or a user of
// another domain, may reach. Keys are registered over POST /keys and
// tokens signed as the token command signs them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "authauth/jwt.h"
#include "db/authkey.h"
#include "db/policy.h"
#include "db/share.h"
#include "db/storage.h"
#include "restful/http/test_client.h"
#include "restful/restful.h"
#include "restful/serving_testing.h"
#include "security/security.h"
#include "structs/encoding.h"
#include "testing/helpers.h"
#include "testing/user_testing.h"

namespace brimlet::restful {
namespace {

namespace fs = std::filesystem;
using http::testing::RawClient;
using json = nlohmann::json;
using P = db::PermissionEnum;

constexpr const char* kPassword = "right-pw";
constexpr const char* kSuperDomain = "BRIMLET_SUPER_DOMAIN";

struct Reply {
  int status = 0;
  std::string body;
  std::string Message() const {
    auto j = json::parse(body, nullptr, false);
    return j.is_object() ? j.value("message", "") : "";
  }
};

// Users: "root" (super), "mallory" (admin of C), "regC" (regular of C),
// "adminB" (admin of B), "regB" (regular of B), "userA" (regular of A).
// Domain B has a local storage "stB" whose shares each hold a file f.txt.
class BearerRoutes : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (auto [id, domain, role] : {std::tuple{"root", kSuperDomain, db::UserRole::kSuper},
                                    {"mallory", "C", db::UserRole::kAdmin},
                                    {"regC", "C", db::UserRole::kRegular},
                                    {"adminB", "B", db::UserRole::kAdmin},
                                    {"regB", "B", db::UserRole::kRegular},
                                    {"userA", "A", db::UserRole::kRegular}}) {
      ASSERT_TRUE(db::storetest::PostTestUser(id, domain, role, kPassword).ok()) << id;
    }
    ASSERT_TRUE(db::storetest::PostTestLocalStorage("stB", "B", home_.path(), "adminB").ok());
    auto served = ServeRoutes();
    ASSERT_TRUE(served.ok()) << served.error();
    router_ = std::move(served->router);
    serving_ = std::move(served->serving);
  }
  void TearDown() override {
    serving_.reset();
    StoreTest::TearDown();
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& auth,
           const std::string& body = "", const std::string& headers = "") {
    RawClient c(serving_->Port());
    auto r = c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + auth + "\r\n" + headers +
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
    Reply out;
    if (r) {
      out.status = r->status;
      out.body = r->body;
    }
    return out;
  }

  static std::string Basic(const std::string& u) {
    return "Basic " + structs::Base64StdEncode(u + ":" + kPassword);
  }

  // A new key pair in the home folder; its public half as an authorized
  // key line.
  std::string NewKey(const std::string& name) {
    home_.Must("ssh-keygen -q -t ed25519 -N '' -f " + name);
    return home_.Read(name + ".pub");
  }
  // The key's id as POST /keys stores it without one.
  std::string KeyID(const std::string& name) {
    auto parsed = security::ParseAuthorizedKey(home_.Read(name + ".pub"));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? "key." + parsed->Fingerprint : "";
  }
  // A user registers a key of its own with its password.
  void Register(const std::string& user, const std::string& name) {
    auto r = Do("POST", "/keys", Basic(user), json{{"key", NewKey(name)}}.dump());
    ASSERT_EQ(r.status, 200) << user << ": " << r.body;
  }
  // A bearer token signed with the named key, as `brimlet token -s -k`
  // signs it: the key file loaded, the claims signed with its key id.
  std::string Bearer(const std::string& name, json claims) {
    claims["iat"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        5;
    auto key = security::LoadPrivateKeyFromFile(home_.Join(name), "");
    EXPECT_TRUE(key.ok()) << key.error();
    if (!key.ok()) return "";
    auto t = authauth::SignJWT(R"({"alg":"EdDSA"})", claims.dump(), key->PrivateKey.PrivateKey(), key->KeyID);
    EXPECT_TRUE(t.ok()) << t.error();
    return t.ok() ? "Bearer " + *t : "";
  }
  bool KeyStored(const std::string& user, const std::string& id) {
    return db::GetAuthkeyFromDBByUsername(user, id).ok();
  }

  // A share of stB in B with a file f.txt holding its name.
  void AddShare(const std::string& id, std::vector<P> perms) {
    fs::create_directories(fs::path(home_.path()) / id / ".brimlet" / id);
    std::ofstream(fs::path(home_.path()) / id / "f.txt") << id;
    db::Share sh;
    sh.ID = id;
    sh.Storage = "stB";
    sh.Domain = "B";
    sh.Path = id;
    sh.Permissions = std::move(perms);
    sh.Createdby = sh.Lastupdatedby = "adminB";
    ASSERT_TRUE(db::PostShare(sh).ok()) << id;
  }
  void AddPolicy(const std::string& subject, const std::string& share, std::vector<P> perms) {
    db::Policy p;
    p.ID = "po." + std::to_string(++policies_);
    p.Domain = "B";
    p.Subject = subject;
    p.Sharename = share;
    p.Permissions = std::move(perms);
    p.Createdby = p.Lastupdatedby = "adminB";
    // A marker share lives under a storage of its own name.
    Status s = db::PostPolicy(db::IsMarkerShare(share) ? share : "stB", p);
    ASSERT_TRUE(s.ok()) << subject << " " << share << " " << s.error;
  }
  Reply ReadFile(const std::string& share, const std::string& auth) {
    return Do("GET", "/files/f.txt?accept=text/plain", auth, "", "Brimlet-Share: " + share + "\r\n");
  }

  brimlet::testing::TempDir home_{"brimlet-bearer"};
  int policies_ = 0;
  std::unique_ptr<Router> router_;
  std::unique_ptr<http::testing::Serving> serving_;
};

// An admin that names another user as its token's subject must not reach
// the credentials of a user it could not administer itself: not register
// a key that then signs tokens as that user, not list or remove its keys,
// not set its password.
TEST_F(BearerRoutes, AnAssumedSubjectReachesNoCredentialsBeyondItsIssuer) {
  Register("mallory", "mallory");
  Register("root", "root");
  const std::string root_key = KeyID("root");
  const std::string as_root = Bearer("mallory", {{"iss", "mallory"}, {"sub", "root"}, {"dom", "C"}});
  const std::string as_adminB = Bearer("mallory", {{"iss", "mallory"}, {"sub", "adminB"}, {"dom", "C"}});

  // The key is posted for the subject, then signs a token of the subject
  // itself: refused at the first step, so the second finds no key.
  struct Planted {
    const char* what;
    std::string via, user, key, check_target;
    json claims;
  } planted[] = {
      {"the super user's key", as_root, "root", "planted-root", "/domains", {{"iss", "root"}}},
      {"another domain's admin's key", as_adminB, "adminB", "planted-b", "/users",
       {{"iss", "adminB"}, {"dom", "B"}}},
  };
  for (const auto& c : planted) {
    auto posted = Do("POST", "/keys", c.via, json{{"key", NewKey(c.key)}}.dump());
    EXPECT_EQ(posted.status, 404) << c.what << ": " << posted.body;
    EXPECT_FALSE(KeyStored(c.user, KeyID(c.key))) << c.what;
    auto acting = Do("GET", c.check_target, Bearer(c.key, c.claims));
    EXPECT_EQ(acting.status, 401) << c.what << ": " << acting.body;
    EXPECT_NE(acting.Message().find("no such public key"), std::string::npos) << c.what << ": " << acting.body;
  }

  struct Case {
    const char* what;
    std::string via, method, target, body, headers;
    int status;
  } cases[] = {
      {"the super user's keys listed", as_root, "GET", "/keys", "", "", 404},
      {"one of the super user's keys read", as_root, "GET", "/keys/" + root_key, "", "", 404},
      {"the super user's key removed", as_root, "DELETE", "/keys/" + root_key, "", "Brimlet-Force: yes\r\n", 404},
      {"the super user's password", as_root, "PUT", "/self", R"({"password":"taken-over"})", "", 404},
      {"another domain's admin's password", as_adminB, "PUT", "/self", R"({"password":"taken-over"})", "", 404},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.via, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  EXPECT_TRUE(KeyStored("root", root_key));
  EXPECT_EQ(Do("GET", "/domains", Bearer("root", {{"iss", "root"}})).status, 200) << "root's own key still signs";
  EXPECT_EQ(Do("GET", "/self", Basic("root")).status, 200) << "root's password unchanged";

  // A subject the issuer administers in its own right keeps working: the
  // key registered for it signs the subject's own tokens.
  struct Kept {
    const char* what;
    std::string issuer_key;
    json via, own;
  } kept[] = {
      {"a regular user of the admin's domain", "mallory",
       {{"iss", "mallory"}, {"sub", "regC"}, {"dom", "C"}}, {{"iss", "regC"}, {"dom", "C"}}},
      {"a user named by the super user", "root", {{"iss", "root"}, {"sub", "regB"}, {"dom", "B"}},
       {{"iss", "regB"}, {"dom", "B"}}},
  };
  int n = 0;
  for (const auto& c : kept) {
    const std::string name = "kept-" + std::to_string(++n);
    auto posted = Do("POST", "/keys", Bearer(c.issuer_key, c.via), json{{"key", NewKey(name)}}.dump());
    EXPECT_EQ(posted.status, 200) << c.what << ": " << posted.body;
    auto self = Do("GET", "/self", Bearer(name, c.own));
    EXPECT_EQ(self.status, 200) << c.what << ": " << self.body;
  }
}

// A regular user of A with a token for B is no user of B: B's share
// permissions, "*" policies and group policies are not for it, B's
// policies on its own id are. B's own users keep all of them.
TEST_F(BearerRoutes, AGuestOfADomainHasOnlyItsOwnPolicies) {
  AddShare("open", {P::kStat, P::kRead});
  AddShare("star", {});
  AddShare("grouped", {});
  AddShare("own", {});
  AddPolicy("*", "star", {P::kStat, P::kRead});
  AddPolicy("team", "grouped", {P::kStat, P::kRead});
  AddPolicy("userA", "own", {P::kStat, P::kRead});
  Register("userA", "userA");
  Register("regB", "regB");
  Register("adminB", "adminB");
  const std::string guest = Bearer("userA", {{"iss", "userA"}, {"dom", "B"}});
  const std::string guest_named =
      Bearer("adminB", {{"iss", "adminB"}, {"sub", "userA"}, {"dom", "B"}, {"grs", {"team"}}});
  const std::string member = Bearer("regB", {{"iss", "regB"}, {"dom", "B"}});
  const std::string member_named =
      Bearer("adminB", {{"iss", "adminB"}, {"sub", "regB"}, {"dom", "B"}, {"grs", {"team"}}});

  struct Case {
    const char* what;
    std::string share, auth;
    int status;
  } cases[] = {
      {"share permissions, guest", "open", guest, 403},
      {"share permissions, named guest", "open", guest_named, 403},
      {"share permissions, member", "open", member, 200},
      {"\"*\" policy, guest", "star", guest, 403},
      {"\"*\" policy, member", "star", member, 200},
      {"group policy, named guest", "grouped", guest_named, 403},
      {"group policy, named member", "grouped", member_named, 200},
      {"own policy, guest", "own", guest, 200},
      {"own policy, named guest", "own", guest_named, 200},
      {"someone else's policy, member", "own", member, 403},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.share, c.auth);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.share) << c.what;
    } else {
      EXPECT_EQ(r.Message(), "insufficient permission") << c.what;
    }
  }
  // Its own admin marker in B makes the guest an admin there, as for anyone.
  AddPolicy("userA", "**", {P::kAll});
  EXPECT_EQ(ReadFile("open", guest).status, 200);
}

}  // namespace
}  // namespace brimlet::restful
