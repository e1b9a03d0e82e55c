// Bearer and Basic authentication with authorisation, against a real store
// holding users, auth keys, storages, shares and policies made through the
// directory operations, with tokens signed by the token signer.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "authauth/authen.h"
#include "authauth/authorize.h"
#include "authauth/jwt.h"
#include "db/authkey.h"
#include "db/password.h"
#include "db/policy.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/user.h"
#include "testing/log_capture.h"
#include "testing/user_testing.h"
#include "security/pem.h"
#include "security/security.h"
#include "structs/encoding.h"
#include "testing/helpers.h"

namespace brimlet::authauth {
namespace {

using ::testing::StartsWith;
using db::PermissionEnum;
using db::UserRole;
using json = nlohmann::json;
using P = PermissionEnum;

// Refusals raised while the verification key is being looked up carry this prefix, and the tests
// append the exact cause. A string_view cannot be added to a literal with "+", so each use
// converts it to std::string first.
constexpr std::string_view kKeyfunc = "token is unverifiable: error while executing keyfunc: ";
const std::vector<P> kNone;

// Whole seconds, the unit the "iat", "nbf" and "exp" claims are written in here. Two calls in one
// test may straddle a second, so exact comparisons need one saved value or a tolerance.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives the text form in which AddKey and GhostKey store a public key: the PKIX DER bytes wrapped
// in a PEM block. A failure is thrown, since the helper returns a value and cannot use ASSERT;
// GoogleTest then fails the running test.
std::string PublicPEM(const security::Key& k) {
  auto der = k.MarshalPKIX();
  if (!der.ok()) throw std::runtime_error(der.error());
  security::PemBlock b;
  b.Type = "PUBLIC KEY";
  b.Bytes = *der;
  return security::EncodePEM(b);
}

security::Key NewRSAKey() {
  // EVP_RSA_gen hands the caller a new key to own. Nothing is freed here because the pointer goes
  // straight into the Key that Adopt returns.
  EVP_PKEY* p = EVP_RSA_gen(2048);
  if (p == nullptr) throw std::runtime_error("rsa key");
  return security::Key::Adopt(p, true);
}

security::Key NewEdKey() {
  auto k = security::GenerateEd25519Key();
  if (!k.ok()) throw std::runtime_error(k.error());
  return *k;
}

// A signing key and the id its auth key is registered under.
struct Signer {
  security::Key priv;
  std::string fingerprint;  // the signer's key id; the auth key is "key." + it
};

// The fingerprint is taken while the key is still in the parameter; the move comes last. Building
// the result first and then asking priv for its public half would read a moved-from key.
Signer NewSigner(security::Key priv) {
  auto fp = security::PublicKeyFingerprint(priv.Public());
  if (!fp.ok()) throw std::runtime_error(fp.error());
  return {std::move(priv), *fp};
}

// A token as `brimlet token -s` makes it.
std::string Sign(const Signer& s, const json& claims, const char* alg = "EdDSA") {
  // The header passed in holds only "alg"; the key id travels as the separate fingerprint
  // argument. The algorithm must suit the key: the default fits the Ed25519 keys from AddUser,
  // while the RSA signer has to pass "PS256".
  auto t = SignJWT(json{{"alg", alg}}.dump(), claims.dump(), s.priv, s.fingerprint);
  if (!t.ok()) throw std::runtime_error(t.error());
  return "Bearer " + *t;
}

// A compact token of any header, for forms the signer refuses to make.
std::string RawToken(const json& header, const json& claims, const security::Key& key,
                     const char* alg) {
  // The signature covers exactly these bytes, the encoded header, a dot and the encoded claims, so
  // the same string has to be signed and sent.
  std::string input = structs::Base64RawURLEncode(header.dump()) + "." +
                      structs::Base64RawURLEncode(claims.dump());
  // The header's "alg" and this argument are independent, which lets a test announce one thing and
  // sign with another. The method is used without a check, so the name must be one that
  // GetSigningMethod knows.
  const SigningMethod* m = GetSigningMethod(alg);
  auto sig = m->Sign(input, key);
  // If signing fails, the literal "sig" takes the signature's place. The token keeps its three
  // parts, so the refusal under test comes from verification and not from a missing part.
  return "Bearer " + input + "." + structs::Base64RawURLEncode(sig.ok() ? *sig : "sig");
}

// The default issue time lies five seconds back, so a fresh token does not count as issued in the
// future. A positive offset does the reverse: 60 gives a token dated a minute ahead.
json Claims(const std::string& iss, int64_t iat_offset = -5) {
  return json{{"iss", iss}, {"iat", Now() + iat_offset}};
}

// Only the exact prefix "Basic " selects the basic type; other text, such as "Token abc", is typed
// as bearer and left for AA to refuse. The scheme word stays in the stored text.
db::Token Credential(const std::string& text) {
  db::Token t;
  t.Type = text.rfind("Basic ", 0) == 0 ? db::kTokenBasic : db::kTokenBearer;
  t.Token = text;
  return t;
}

// The id and password are joined by a colon before encoding, so an id used here must not contain a
// colon itself.
std::string Basic(const std::string& id, const std::string& password) {
  return "Basic " + structs::Base64StdEncode(id + ":" + password);
}

// AddUser gives this password to each user it creates, so Basic(id, kPassword) is a valid
// credential for those ids.
constexpr const char* kPassword = "pass-word";

// Domain "d": admin "adm", regular users "reg" and "reg2", a super user
// "sup" of domain "sd", an admin "other-adm" of domain "d2", a user "boss"
// stored as super in "d"; storage "st" with shares "sh" (no permissions)
// and "open" (read, stat). Every user has an Ed25519 key registered.
class AATest : public db::storetest::StoreTest {
 protected:
  // Order matters: a key is refused without its user, and the shares name the storage "st", which
  // is therefore posted first. The fatal-failure test is needed because a failed ASSERT in the
  // base SetUp returns only from that function and would otherwise let this one run on without a
  // store.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    AddUser("adm", "d", UserRole::kAdmin);
    AddUser("reg", "d", UserRole::kRegular);
    AddUser("reg2", "d", UserRole::kRegular);
    AddUser("sup", "sd", UserRole::kSuper);
    AddUser("other-adm", "d2", UserRole::kAdmin);
    AddUser("boss", "d", UserRole::kSuper);
    AddStorage("st", "d");
    AddShare("sh", "st", "d", {});
    AddShare("open", "st", "d", {P::kRead, P::kStat});
  }

  // A failed ASSERT returns at once, so no signer is recorded for a user that was not stored. Such
  // helpers must return void for ASSERT to compile.
  void AddUser(const std::string& id, const std::string& domain, UserRole role) {
    ASSERT_TRUE(db::storetest::PostTestUser(id, domain, role, kPassword).ok()) << id;
    // Kept under the user id so that Token can later sign as that user. Calling AddUser again with
    // the same id would replace the signer.
    signers_[id] = NewSigner(NewEdKey());
    AddKey(id, domain, signers_[id]);
  }

  // Registers the public half under an id built from the fingerprint, the same id a token's "kid"
  // names. It does not touch signers_, so a user can be given a second key while Token goes on
  // signing with the first.
  void AddKey(const std::string& user, const std::string& domain, const Signer& s) {
    db::Authkey k;
    k.ID = "key." + s.fingerprint;
    k.UserID = user;
    k.Key = PublicPEM(s.priv.Public());
    k.Domain = domain;
    k.Lastupdatedby = user;
    Status st = db::PostAuthkey(k);
    ASSERT_TRUE(st.ok()) << user << " " << st.error;
  }

  // Without an auth argument the storage holds no auth settings of its own. StoreType and the
  // LocalStorage value describe the same kind of backend and should be changed together.
  void AddStorage(const std::string& id, const std::string& domain,
                  std::optional<settings::GlobalAuthSettings> auth = std::nullopt) {
    db::Storage s;
    s.ID = id;
    s.Domain = domain;
    s.StoreType = settings::StorageTypeEnum::Block;
    s.Store = db::LocalStorage{"/tmp", {}};
    s.Settings.Auth = auth;
    s.Lastupdatedby = "tester";
    ASSERT_TRUE(db::PostStorage(s).ok()) << id;
  }

  // The defaulted auth is an empty optional, so the share carries no bearer limits of its own; the
  // lifetime test passes settings here to impose them. Empty perms mean the share grants nothing
  // by itself.
  void AddShare(const std::string& id, const std::string& storage, const std::string& domain,
                std::vector<P> perms, std::optional<settings::GlobalAuthSettings> auth = {}) {
    db::Share s;
    s.ID = id;
    s.Storage = storage;
    s.Domain = domain;
    s.Permissions = std::move(perms);
    s.Settings.Auth = auth;
    s.Lastupdatedby = "tester";
    ASSERT_TRUE(db::PostShare(s).ok()) << id;
  }

  // A policy of a subject on a share (a marker share lives under a storage
  // of its own name).
  void AddPolicy(const std::string& domain, const std::string& subject,
                 const std::string& share, std::vector<P> perms,
                 const std::string& storage = "") {
    db::Policy p;
    // The running number keeps ids distinct when one subject gets several policies on one share.
    // The first policy a test adds, for "reg" on "***", becomes "po.reg.***.1".
    p.ID = "po." + subject + "." + share + "." + std::to_string(++policies_);
    p.Domain = domain;
    p.Subject = subject;
    p.Sharename = share;
    p.Permissions = std::move(perms);
    p.Lastupdatedby = "tester";
    // An explicit storage wins. Otherwise a marker share such as "**" is its own storage and any
    // other share is taken to live in "st". Callers that want the share "*" on every storage pass
    // "*" explicitly.
    const std::string st = storage.empty() ? (db::IsMarkerShare(share) ? share : "st") : storage;
    Status s = db::PostPolicy(st, p);
    ASSERT_TRUE(s.ok()) << subject << " " << share << " " << s.error;
  }

  // A key of the id "ghost", which has no user record, written straight to
  // the store (the directory operations refuse a key without its user).
  db::Authkey GhostKey(const Signer& s) {
    // The key is returned so that a test can delete it later. The write is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    db::Authkey k;
    k.ID = "key." + s.fingerprint;
    k.UserID = "ghost";
    k.Key = PublicPEM(s.priv.Public());
    EXPECT_TRUE(raw_->Put(db::AuthkeyKey("ghost", k.ID), k.ToJSON()).ok());
    return k;
  }

  // Extra claims are assigned after the defaults, so an "iat" or "iss" among them replaces the
  // default. The signing key still follows the iss argument, and an id that AddUser has not seen
  // makes at() throw.
  std::string Token(const std::string& iss, json extra = json::object(),
                    int64_t iat_offset = -5) {
    json c = Claims(iss, iat_offset);
    for (auto& [k, v] : extra.items()) c[k] = v;
    return Sign(signers_.at(iss), c);
  }

  // One signer per user created by AddUser, keyed by user id. Keys registered through AddKey or
  // GhostKey alone are not found here, so tests sign with those signers directly.
  std::map<std::string, Signer> signers_;
  // Incremented before use, so numbering starts at 1 for each test, as GoogleTest builds a new
  // fixture object every time.
  int policies_ = 0;
};

// ---- bearer refusals -----------------------------------------------------------

using AuthenJWTTest = AATest;

// Each case breaks one thing in an otherwise usable token and pins the code and text of the
// refusal. The stranger's key is not registered, the RSA key is a second key of "reg", and the
// ghost's key is registered without a user record.
TEST_F(AuthenJWTTest, EveryRefusalOfARealTokenIs401WithItsText) {
  const Signer& reg = signers_.at("reg");
  Signer stranger = NewSigner(NewEdKey());
  Signer rsa = NewSigner(NewRSAKey());
  AddKey("reg", "d", rsa);
  Signer ghost = NewSigner(NewEdKey());
  GhostKey(ghost);
  // A header that correctly names the key of "reg". Cases built on it pass the key lookup's first
  // step, so what fails is the claims or the signature that the case alters.
  const json kid = {{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", "key." + reg.fingerprint}};

  // Code 400 is for text that is not "Bearer" followed by a token; once something follows the
  // scheme, failures are 401. A case that signs with another's key tests one of two steps: "adm"
  // signing as "reg" brings a "kid" not among the issuer's keys and fails the lookup, while a
  // stranger signing under the "kid" of "reg" passes the lookup and fails on the signature.
  struct Case {
    const char* what;
    std::string credential;
    int code;
    std::string text;  // the whole error, or its start when prefix
    bool prefix = false;
  } cases[] = {
      {"no scheme", "Token abc", 400, "token is malformed"},
      {"bare scheme", "Bearer ", 400, "token is malformed"},
      {"not compact", "Bearer abc", 401, "token is malformed: ", true},
      {"expired", Token("reg", {{"exp", Now() - 10}}), 401,
       "token has invalid claims: token is expired"},
      {"not valid yet", Token("reg", {{"nbf", Now() + 600}}), 401,
       "token has invalid claims: token is not valid yet"},
      {"issued in the future", Token("reg", json::object(), 60), 401,
       "token has invalid claims: token used before issued"},
      {"unknown kid", Sign(stranger, Claims("reg")), 401,
       std::string(kKeyfunc) + "no such public key"},
      {"kid of another user's key", Sign(signers_.at("adm"), Claims("reg")), 401,
       std::string(kKeyfunc) + "no such public key"},
      {"foreign signature", RawToken(kid, Claims("reg"), stranger.priv, "EdDSA"), 401,
       "token signature is invalid: ", true},
      {"algorithm not the key's",
       RawToken({{"alg", "EdDSA"}, {"kid", "key." + rsa.fingerprint}}, Claims("reg"),
                reg.priv, "EdDSA"),
       401, "token signature is invalid: key is of invalid type"},
      {"none", RawToken({{"alg", "none"}, {"kid", "key." + reg.fingerprint}}, Claims("reg"),
                        reg.priv, "none"),
       401, "token signature is invalid: 'none' signature type is not allowed"},
      {"no kid", RawToken({{"alg", "EdDSA"}}, Claims("reg"), reg.priv, "EdDSA"), 401,
       std::string(kKeyfunc) + "invalid kid"},
      {"kid not text", RawToken({{"alg", "EdDSA"}, {"kid", 7}}, Claims("reg"), reg.priv, "EdDSA"),
       401, std::string(kKeyfunc) + "invalid kid"},
      {"no issuer", RawToken(kid, json{{"iat", Now()}}, reg.priv, "EdDSA"), 401,
       std::string(kKeyfunc) + "invalid issuer"},
      {"no issued at", RawToken(kid, json{{"iss", "reg"}}, reg.priv, "EdDSA"), 401,
       std::string(kKeyfunc) + "invalid issued at"},
      {"regular asks a higher role", Token("reg", {{"dom", "d"}, {"sbr", "admin"}}), 401,
       std::string(kKeyfunc) + "insufficient issuer role for subject role"},
      {"regular acts as another", Token("reg", {{"dom", "d"}, {"sub", "reg2"}}), 401,
       std::string(kKeyfunc) + "insufficient issuer role to assume"},
      // Without "dom" the admin's own domain is not the token's: regular.
      {"admin without dom acts as another", Token("adm", {{"sub", "reg"}}), 401,
       std::string(kKeyfunc) + "insufficient issuer role to assume"},
      {"issuer without record nor policy", Sign(ghost, json{{"iss", "ghost"},
                                                            {"iat", Now()},
                                                            {"dom", "d"}}),
       401, std::string(kKeyfunc) + "no such issuer"},
      {"issuer without record, no dom", Sign(ghost, Claims("ghost")), 401,
       std::string(kKeyfunc) + "no such issuer"},
      {"unknown permission name",
       RawToken(kid, json{{"iss", "reg"}, {"iat", Now()}, {"pls", {{"sh", {"fly"}}}}}, reg.priv,
                "EdDSA"),
       401,
       "token is malformed: ", true},
  };
  // Each credential goes first to AuthenJWT for the exact answer and then to AA. The share "open"
  // grants read to members of "d", so a refusal there comes from the credential and not from
  // missing permission.
  for (const auto& c : cases) {
    auto r = AuthenJWT(c.credential);
    EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.error();
    if (c.prefix) {
      EXPECT_THAT(r.error(), StartsWith(c.text)) << c.what;
    } else {
      EXPECT_EQ(r.error(), c.text) << c.what;
    }
    // Through AA too: never access, never a 500.
    auto aa = AA("", "open", {P::kRead}, Credential(c.credential), "d");
    EXPECT_FALSE(aa.ok()) << c.what;
    EXPECT_TRUE(aa.code() == 400 || aa.code() == 401) << c.what << " " << aa.code();
  }

  // The same issuer with an RSA key under PS256 and its own key: accepted.
  auto ok = AuthenJWT(Sign(rsa, Claims("reg"), "PS256"));
  // Acceptance here shows the RSA key is properly registered, so the "invalid type" refusal above
  // came from the algorithm not fitting the key and not from a failed lookup.
  EXPECT_TRUE(ok.ok()) << ok.error();
}

// Bearer claims change nothing unless their signature holds: a token whose
// claims were rewritten after signing is refused, whatever they grant.
TEST_F(AuthenJWTTest, RewrittenClaimsNeverGrant) {
  // A valid token is cut at its two dots and only the middle part is swapped; header and signature
  // stay those of the good token.
  std::string good = Token("reg", {{"dom", "d"}});
  std::string forged_claims = json{{"iss", "adm"}, {"iat", Now()}, {"dom", "d"}, {"sub", "reg"},
                                   {"sbr", "super"}}.dump();
  // The scheme word has no dot, so the first dot ends the header and the second ends the claims.
  // The prefix is kept up to and including the first dot, and the tail starts with the second, so
  // the new claims slot in without adding separators.
  size_t first = good.find('.');
  size_t second = good.find('.', first + 1);
  std::string forged = good.substr(0, first + 1) +
                       structs::Base64RawURLEncode(forged_claims) + good.substr(second);
  // The unverified parse reads the forged claims as they stand...
  auto unverified = db::JWTToken::Parse(forged);
  // Parse answers on two levels: whether it succeeded, and whether it found a token at all. Both
  // are asserted before the claims are read through the double dereference.
  ASSERT_TRUE(unverified.ok());
  ASSERT_TRUE(unverified->has_value());
  EXPECT_EQ((*unverified)->SubjectRole, UserRole::kSuper);
  // ... but access follows only verified claims.
  auto aa = AA("", "sh", {P::kWrite}, Credential(forged), "d");
  EXPECT_EQ(aa.code(), 401);
  // The refusal comes from the key lookup, before any signature check: the header still names the
  // key of "reg" while the claims now give "adm" as issuer, and that key is not among the keys of
  // "adm".
  EXPECT_THAT(aa.error(), StartsWith(std::string(kKeyfunc)));
}

// Pins how the roles of issuer and subject come out of stored records, "dom", "sbr" and marker
// policies. An admin counts as admin only where "dom" is its own domain, a super user in any
// domain, and the subject ends no higher than the issuer.
TEST_F(AuthenJWTTest, RolesAreSettled) {
  // "reg" holds the super marker of "d"; "reg2" holds the admin marker.
  AddPolicy("d", "reg", "***", {P::kAll});
  AddPolicy("d", "reg2", "**", {P::kAll});
  // The ceiling shows in two rows: "reg" would be super by its marker and "boss" by its record,
  // yet named by "adm" both come out as admin. Named by the super user, "reg2" still gets only
  // admin, because its own marker gives no more. The user "boss2" has no record, so its role is
  // regular unless "sbr" says otherwise.
  struct Case {
    const char* what;
    std::string iss;
    json extra;
    std::string subject;
    UserRole subject_role;
    std::string subject_domain;
    UserRole issuer_role;
  } cases[] = {
      {"admin names a regular user", "adm", {{"dom", "d"}, {"sub", "reg2"}}, "reg2",
       UserRole::kAdmin, "d", UserRole::kAdmin},
      {"admin names a regular user, no marker", "adm", {{"dom", "d"}, {"sub", "boss2"}},
       "boss2", UserRole::kRegular, "d", UserRole::kAdmin},
      {"admin grants the admin role", "adm",
       {{"dom", "d"}, {"sub", "boss2"}, {"sbr", "admin"}}, "boss2", UserRole::kAdmin, "d",
       UserRole::kAdmin},
      {"admin acts itself without dom: regular", "adm", json::object(), "adm",
       UserRole::kRegular, "d", UserRole::kRegular},
      {"admin acts itself in its domain", "adm", {{"dom", "d"}}, "adm", UserRole::kAdmin, "d",
       UserRole::kAdmin},
      {"stored super named by an admin is lowered", "adm", {{"dom", "d"}, {"sub", "boss"}},
       "boss", UserRole::kAdmin, "d", UserRole::kAdmin},
      {"a subject's super marker raises the subject only", "adm",
       {{"dom", "d"}, {"sub", "reg"}}, "reg", UserRole::kAdmin, "d", UserRole::kAdmin},
      {"the issuer's own super marker", "reg", {{"dom", "d"}}, "reg", UserRole::kSuper, "d",
       UserRole::kSuper},
      {"admin of another domain counts as regular there", "other-adm", {{"dom", "d"}},
       "other-adm", UserRole::kRegular, "d", UserRole::kRegular},
      {"super keeps its role in any domain; markers still raise", "sup",
       {{"dom", "d"}, {"sub", "reg2"}}, "reg2", UserRole::kAdmin, "d", UserRole::kSuper},
      {"super without dom names a user of another domain", "sup", {{"sub", "reg2"}}, "reg2",
       UserRole::kRegular, "sd", UserRole::kSuper},
  };
  // The token is signed by the issuer in the row, so the expected subject may be a different user
  // from the one whose key verifies it.
  for (const auto& c : cases) {
    auto r = AuthenJWT(Token(c.iss, c.extra));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r->subject.ID, c.subject) << c.what;
    EXPECT_EQ(r->subject.Role, c.subject_role) << c.what;
    EXPECT_EQ(r->subject.Domain, c.subject_domain) << c.what;
    EXPECT_EQ(r->issuer.ID, c.iss) << c.what;
    EXPECT_EQ(r->issuer.Role, c.issuer_role) << c.what;
    ASSERT_TRUE(r->subject.JWT.has_value()) << c.what;
    // The key id recorded with the subject is that of the issuer's key, with the "key." prefix,
    // even when the token names someone else as subject.
    EXPECT_EQ(r->subject.JWT->PublickKeyID, "key." + signers_.at(c.iss).fingerprint);
  }
  // A subject known only from the token.
  auto r = AuthenJWT(Token("adm", {{"dom", "d"}, {"sub", "boss2"}}));
  ASSERT_TRUE(r.ok());
  // With no stored record for "boss2", the user is built from the token: the issuer stands as its
  // creator and last updater, and a creation time is filled in.
  EXPECT_EQ(r->subject.Createdby, "adm");
  EXPECT_EQ(r->subject.Lastupdatedby, "adm");
  EXPECT_FALSE(r->subject.Createdat.IsZero());
}

// A key without a user record is normally refused with "no such issuer". One policy for that id in
// the domain named by "dom" is enough to be accepted, as a regular user of that domain.
TEST_F(AuthenJWTTest, IssuerKnownOnlyByItsPolicies) {
  Signer ghost = NewSigner(NewEdKey());
  db::Authkey k = GhostKey(ghost);
  AddPolicy("d", "ghost", "open", {P::kRead});
  auto r = AuthenJWT(Sign(ghost, json{{"iss", "ghost"}, {"iat", Now()}, {"dom", "d"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->subject.ID, "ghost");
  EXPECT_EQ(r->subject.Role, UserRole::kRegular);
  EXPECT_EQ(r->subject.Domain, "d");
  // Deleting the key stops its tokens at the next request.
  ASSERT_TRUE(db::AdminDeleteAuthkey(k).ok());
  // A new token is signed with the same private key, so only the removal of the stored key can
  // explain the refusal. The policy is still there and does not help.
  auto gone = AuthenJWT(Sign(ghost, json{{"iss", "ghost"}, {"iat", Now()}, {"dom", "d"}}));
  EXPECT_EQ(gone.error(), std::string(kKeyfunc) + "no such public key");
}

// The bad text is put straight into the store, past the directory operations. The signature key is
// intact, so the failure arises when the issuer's record is read, and it must surface as a 401 and
// not as a server error.
TEST_F(AuthenJWTTest, AStoredRecordThatDoesNotDecodeIs401WithTheCause) {
  ASSERT_TRUE(raw_->Put(db::UserKey("reg"), "{not json").ok());
  auto r = AuthenJWT(Token("reg"));
  EXPECT_EQ(r.code(), 401);
  EXPECT_THAT(r.error(), StartsWith(std::string(kKeyfunc)));
  // The cause's wording is left open; the length only proves that something follows the prefix.
  EXPECT_GT(r.error().size(), kKeyfunc.size());
}

// Tokens as the token command signs them, with keys registered as a PEM
// public key and as an authorized-key line.
TEST_F(AuthenJWTTest, TokensOfTheTokenCommand) {
  // BRIMLET_EXE is a string macro set by the build. The test is skipped, not failed, when no
  // runnable file is at that path.
  if (access(BRIMLET_EXE, X_OK) != 0) GTEST_SKIP() << "the executable is not built";
  brimlet::testing::TempDir home;
  // The curve prime256v1 is the one ES256 requires. ssh-keygen writes the public half beside the
  // private key as "id_ed25519.pub", which gives the second key format.
  home.Must("openssl ecparam -name prime256v1 -genkey -noout -out ec.pem 2>/dev/null && "
            "openssl pkey -in ec.pem -pubout -out ec.pub && "
            "ssh-keygen -q -t ed25519 -N '' -f id_ed25519");
  struct Case {
    const char* key;
    const char* pub;
    const char* alg;
  } cases[] = {{"ec.pem", "ec.pub", "ES256"}, {"id_ed25519", "id_ed25519.pub", "EdDSA"}};
  for (const auto& c : cases) {
    // Despite its name, this parser is given both formats, the PEM file and the authorized-key
    // line. The fingerprint it returns must match the one the token command puts in the "kid", or
    // the lookup fails.
    auto parsed = security::ParseAuthorizedKey(home.Read(c.pub));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    db::Authkey k;
    k.ID = "key." + parsed->Fingerprint;
    k.UserID = "reg";
    // The file's text is stored as it is and not converted, so the server side has to read both
    // formats when it verifies.
    k.Key = home.Read(c.pub);
    ASSERT_TRUE(db::PostAuthkey(k).ok());
    const std::string payload = Claims("reg").dump();
    // "env -i" clears the environment so that settings on the developer's machine cannot change
    // the outcome, and HOME points into the temporary directory. Logs go to stderr, which leaves
    // stdout to the token. The claims sit in single shell quotes, so they must not contain one.
    const std::string token = home.Must(
        "env -i PATH=/usr/bin:/bin HOME=\"$PWD\" BRIMLET_LOG_PATH=stderr " BRIMLET_EXE
        " token -s -d '{\"alg\":\"" + std::string(c.alg) + "\"}' -p '" + payload + "' -k " +
        c.key);
    // The same token is used twice on "open", which grants read and stat. Read passes and write is
    // refused, so the second answer is about permission and proves the token itself was accepted.
    auto r = AA("", "open", {P::kRead}, Credential("Bearer " + token), "");
    EXPECT_TRUE(r.ok()) << c.alg << ": " << r.error();
    auto denied = AA("", "open", {P::kWrite}, Credential("Bearer " + token), "");
    EXPECT_EQ(denied.error(), "insufficient permission") << c.alg;
  }
}

// ---- authorisation ------------------------------------------------------------

using AuthorizeTest = AATest;

// The share "sh" carries no permissions and no policy names it, so anything granted here comes
// from the role.
TEST_F(AuthorizeTest, AdminsWithinTheirDomain) {
  // In its domain an admin is granted whatever it asks, reading no policy.
  auto in = AA("", "sh", {P::kWrite, P::kDelete}, Credential(Basic("adm", kPassword)), "");
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in->share->ID, "sh");
  EXPECT_EQ(in->storage->ID, "st");
  EXPECT_TRUE(in->policies.empty());
  // Claims are present only for bearer credentials; a basic login leaves them empty.
  EXPECT_FALSE(in->claims.has_value());
  // An admin of another domain does not find the share there.
  auto out = AA("", "sh", {P::kRead}, Credential(Basic("other-adm", kPassword)), "d");
  // The domain argument does not move an ordinary admin: the search stays in "d2", where no such
  // share exists, so the answer is 404 and not 403.
  EXPECT_EQ(out.code(), 404);
  EXPECT_EQ(out.error(), "get share: no such share");
  // Naming the domain in its token makes it a regular user of that domain.
  auto token = AA("", "sh", {P::kRead}, Credential(Token("other-adm", {{"dom", "d"}})), "");
  EXPECT_EQ(token.code(), 403);
  EXPECT_EQ(token.error(), "insufficient permission");
  // The result is read although the call was refused. A permission refusal still carries the user
  // and records it had reached, so the dereference is valid here.
  EXPECT_EQ(token->user.Role, UserRole::kRegular);
}

TEST_F(AuthorizeTest, SuperUserSwitchesDomain) {
  // The last argument names the domain to act in, and only a super user is moved by it. "sup" is
  // stored in "sd", so it finds the share when "d" is passed and gets 404 when the argument is
  // empty.
  auto basic = AA("", "sh", {P::kWrite}, Credential(Basic("sup", kPassword)), "d");
  ASSERT_TRUE(basic.ok()) << basic.error();
  EXPECT_EQ(basic->user.Domain, "d");
  EXPECT_EQ(basic->share->Domain, "d");
  // Its own domain holds no such share.
  auto home = AA("", "sh", {P::kWrite}, Credential(Basic("sup", kPassword)), "");
  EXPECT_EQ(home.code(), 404);
  auto bearer = AA("", "sh", {P::kWrite}, Credential(Token("sup")), "d");
  // The token has no "dom", so the move to "d" comes from the argument alone, as with the basic
  // login.
  ASSERT_TRUE(bearer.ok()) << bearer.error();
  EXPECT_EQ(bearer->user.Domain, "d");
  ASSERT_TRUE(bearer->claims.has_value());
  EXPECT_EQ(bearer->claims->Issuer, "sup");
  // A regular user is not moved by the domain argument.
  auto regular = AA("", "open", {P::kRead}, Credential(Basic("reg", kPassword)), "sd");
  // "sd" holds no share "open", so the success itself shows that the search stayed in the user's
  // own domain.
  ASSERT_TRUE(regular.ok()) << regular.error();
  EXPECT_EQ(regular->user.Domain, "d");
}

// Permission comes from two sources, the share's own list and the policies for the user, and
// everything wanted must be covered. Wanting write and delete with a policy for write alone gives
// 403, while an empty wish is covered even on a share that grants nothing.
TEST_F(AuthorizeTest, RegularUserByShareAndPolicies) {
  AddShare("empty", "st", "d", {});
  AddPolicy("d", "reg2", "sh", {P::kWrite});
  struct Case {
    const char* what;
    std::string user;
    std::string share;
    std::vector<P> wanted;
    int code;
  } cases[] = {
      {"share permissions grant", "reg", "open", {P::kRead, P::kStat}, 200},
      {"beyond the share permissions", "reg", "open", {P::kWrite}, 403},
      {"no permissions and no policy", "reg", "empty", {P::kStat}, 403},
      {"nothing wanted", "reg", "empty", {}, 200},
      {"a policy on the share", "reg2", "sh", {P::kWrite}, 200},
      {"the policy covers only what it lists", "reg2", "sh", {P::kWrite, P::kDelete}, 403},
      {"another user's policy", "reg", "sh", {P::kWrite}, 403},
      {"share permissions and a policy together", "reg2", "sh", {P::kWrite}, 200},
  };
  for (const auto& c : cases) {
    auto r = AA("", c.share, c.wanted, Credential(Basic(c.user, kPassword)), "");
    EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.error();
    if (c.code == 403) {
      EXPECT_EQ(r.error(), "insufficient permission") << c.what;
      // Asserted before the next line dereferences the result: a 403 must come with the records
      // already read.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->share->ID, c.share);  // the records read stay beside the refusal
    }
    if (r.has_value()) {
      EXPECT_EQ(r->user.Role, UserRole::kRegular) << c.what;
    }
  }
  // Share permissions that already grant skip the policy read.
  auto r = AA("", "open", {P::kRead}, Credential(Basic("reg", kPassword)), "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->policies.empty());
  // The user's permission map is keyed by share id and here holds the share's own list, both
  // entries, not just the one asked for.
  EXPECT_EQ(r->user.Policies.at("open"), (std::vector<P>{P::kRead, P::kStat}));

  // A policy for every user ("*") on every share ("*") with "*".
  AddPolicy("d", "*", "*", {P::kAll}, "*");
  auto all = AA("", "empty", {P::kWrite, P::kDelete, P::kFind},
                Credential(Basic("reg", kPassword)), "");
  EXPECT_TRUE(all.ok()) << all.error();
}

// Groups ("grs") and per-share permissions ("pls") in a token count only when the issuer is an
// admin of the domain. The same claims in a regular user's own token are ignored, and the request
// falls back to what the user has: nothing on "sh".
TEST_F(AuthorizeTest, TokenGroupsAndPermissionsNeedAnAdminIssuer) {
  // The policy's subject is the group id "g1", so it reaches "reg" only through a token whose
  // groups are honoured.
  AddPolicy("d", "g1", "sh", {P::kWrite});
  // The third row separates the shares: the token grants write on "open" while "sh" is asked for,
  // so it is refused.
  struct Case {
    const char* what;
    std::string iss;
    json extra;
    int code;
  } cases[] = {
      {"groups of an admin's token", "adm", {{"dom", "d"}, {"sub", "reg"}, {"grs", {"g1"}}},
       200},
      {"groups of a regular user's own token", "reg", {{"dom", "d"}, {"grs", {"g1"}}}, 403},
      {"permissions of an admin's token", "adm",
       {{"dom", "d"}, {"sub", "reg"}, {"pls", {{"open", {"write"}}}}}, 403},
      {"permissions for the share asked", "adm",
       {{"dom", "d"}, {"sub", "reg"}, {"pls", {{"sh", {"write"}}}}}, 200},
      {"permissions of a regular user's own token", "reg",
       {{"dom", "d"}, {"pls", {{"sh", {"write"}}}}}, 403},
  };
  for (const auto& c : cases) {
    auto r = AA("", "sh", {P::kWrite}, Credential(Token(c.iss, c.extra)), "");
    EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.error();
    if (r.ok()) {
      // Successful rows are tokens of "adm" naming "reg". The subject stays a regular user; the
      // issuer's role makes the claims count but is not handed on.
      EXPECT_EQ(r->user.ID, "reg") << c.what;
      EXPECT_EQ(r->user.Role, UserRole::kRegular) << c.what;
    }
  }
  // Token permissions that grant skip the policy read.
  auto r = AA("", "sh", {P::kWrite},
              Credential(Token("adm", {{"dom", "d"}, {"sub", "reg"}, {"pls", {{"sh", {"write"}}}}})),
              "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->policies.empty());
}

// A marker policy raises a role only if it holds the "*" permission. With that, "***" raises to
// super and "**" to admin.
TEST_F(AuthorizeTest, MarkerPoliciesRaiseOnlyWithEveryPermission) {
  AddUser("m1", "d", UserRole::kRegular);
  AddUser("m2", "d", UserRole::kRegular);
  AddUser("m3", "d", UserRole::kRegular);
  AddPolicy("d", "m1", "***", {P::kRead});
  AddPolicy("d", "m2", "***", {P::kAll});
  AddPolicy("d", "m3", "**", {P::kAll});
  AddPolicy("d", "m3", "***", {P::kAll});
  // Write is asked for in each row, but without a share nothing is tested, so "m1" gets 200 there
  // and 403 on "sh". "m3" holds both markers and ends as admin when no share is named but as super
  // when one is.
  struct Case {
    std::string user;
    std::string share;  // "" names no share
    UserRole role;
    int code;
  } cases[] = {
      // A "***" policy without "*" raises nobody, named share or not.
      {"m1", "", UserRole::kRegular, 200},
      {"m1", "sh", UserRole::kRegular, 403},
      {"m2", "", UserRole::kSuper, 200},
      {"m2", "sh", UserRole::kSuper, 200},
      // The "**" record is read before the "***" one.
      {"m3", "", UserRole::kAdmin, 200},
      {"m3", "sh", UserRole::kSuper, 200},
  };
  for (const auto& c : cases) {
    auto r = AA("", c.share, {P::kWrite}, Credential(Basic(c.user, kPassword)), "");
    EXPECT_EQ(r.code(), c.code) << c.user << " '" << c.share << "' " << r.error();
    ASSERT_TRUE(r.has_value()) << c.user;
    EXPECT_EQ(r->user.Role, c.role) << c.user << " '" << c.share << "'";
  }
  // Without a share the wildcard permissions fill the map, and no test is
  // made.
  AddPolicy("d", "reg", "*", {P::kRead}, "*");
  auto r = AA("", "", {P::kDelete}, Credential(Basic("reg", kPassword)), "");
  ASSERT_TRUE(r.ok()) << r.error();
  // The wildcard's list appears under the key "*" in the user's map. Delete was asked for and is
  // not in that list, yet the call succeeds because no share was there to test against.
  EXPECT_EQ(r->user.Policies.at("*"), std::vector<P>{P::kRead});
  EXPECT_FALSE(r->storage.has_value());
}

// A storage can be named without a share, and then the share stays empty in the result. The two
// refusals differ in text: an unknown storage is reported bare, an unknown share with the "get
// share: " prefix.
TEST_F(AuthorizeTest, StorageAloneAndUnknownTargets) {
  auto st = AA("st", "", {}, Credential(Basic("adm", kPassword)), "");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->storage->ID, "st");
  EXPECT_FALSE(st->share.has_value());
  auto none = AA("nope", "", {}, Credential(Basic("adm", kPassword)), "");
  EXPECT_EQ(none.code(), 404);
  EXPECT_EQ(none.error(), "no such storage");
  auto share = AA("", "nope", {}, Credential(Basic("adm", kPassword)), "");
  EXPECT_EQ(share.error(), "get share: no such share");
}

// A user stored in another domain, acting in "d" through a token, is no
// user of "d": as a peer's or a job's credential it is granted only by
// the policies "d" holds for its own id.
TEST_F(AuthorizeTest, AGuestOfTheDomainHasOnlyItsOwnPolicies) {
  // Stored in "d2", so in "d" this user is a guest whichever way the token is made. The three
  // shares grant nothing themselves; each gets one policy for a different kind of subject:
  // everyone, a group, and the visitor's own id.
  AddUser("visitor", "d2", UserRole::kRegular);
  AddShare("star", "st", "d", {});
  AddShare("grouped", "st", "d", {});
  AddShare("own", "st", "d", {});
  AddPolicy("d", "*", "star", {P::kRead});
  AddPolicy("d", "g1", "grouped", {P::kRead});
  AddPolicy("d", "visitor", "own", {P::kRead});
  // Four tokens cross two questions: whether the user is stored in "d", and whether it signed for
  // itself or was named by an admin with the group "g1". An admin's groups count for the member
  // but not for the guest.
  const std::string guest = Token("visitor", {{"dom", "d"}});
  const std::string named = Token("adm", {{"dom", "d"}, {"sub", "visitor"}, {"grs", {"g1"}}});
  const std::string member = Token("reg", {{"dom", "d"}});
  const std::string member_named = Token("adm", {{"dom", "d"}, {"sub", "reg"}, {"grs", {"g1"}}});
  struct Case {
    const char* what;
    std::string share, token;
    int code;
  } cases[] = {
      {"share permissions, guest", "open", guest, 403},
      {"share permissions, named guest", "open", named, 403},
      {"share permissions, member", "open", member, 200},
      {"\"*\" policy, guest", "star", guest, 403},
      {"\"*\" policy, member", "star", member, 200},
      {"group policy, named guest", "grouped", named, 403},
      {"group policy, named member", "grouped", member_named, 200},
      {"own policy, guest", "own", guest, 200},
      {"own policy, named guest", "own", named, 200},
  };
  for (const auto& c : cases) {
    auto r = AA("", c.share, {P::kRead}, Credential(c.token), "");
    EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.error();
    if (c.code == 403) EXPECT_EQ(r.error(), "insufficient permission") << c.what;
    if (r.ok()) {
      EXPECT_EQ(r->user.Role, UserRole::kRegular) << c.what;
      EXPECT_EQ(r->user.Domain, "d") << c.what;
    }
  }
  // A "*" policy on the admin marker makes every user of "d" an admin, and
  // the guest stays what it is.
  AddPolicy("d", "*", "**", {P::kAll});
  // Asking for the storage with nothing wanted makes no permission test, so the call succeeds for
  // both users and the role can be compared.
  auto as_member = AA("st", "", {}, Credential(member), "");
  ASSERT_TRUE(as_member.ok()) << as_member.error();
  EXPECT_EQ(as_member->user.Role, UserRole::kAdmin);
  auto as_guest = AA("st", "", {}, Credential(guest), "");
  ASSERT_TRUE(as_guest.ok()) << as_guest.error();
  EXPECT_EQ(as_guest->user.Role, UserRole::kRegular);
  // The marker policy for everyone has now made members admins, but a guest asking to write is
  // still refused.
  EXPECT_EQ(AA("", "sh", {P::kWrite}, Credential(guest), "").code(), 403);
}

// A bearer token ends at "iat" plus the bearer duration unless a later "exp" is allowed. Both the
// duration and that allowance can be set on a share.
TEST_F(AuthorizeTest, BearerLifetimeIsCapped) {
  settings::GlobalAuthSettings strict;
  // With this off, an "exp" beyond the allowed duration is cut back to it instead of being
  // honoured.
  strict.AllowTokenExpiresAt = false;
  AddShare("strict", "st", "d", {P::kRead}, strict);
  settings::GlobalAuthSettings brief;
  brief.BearerTokenDuration = settings::Duration(std::chrono::minutes(1));
  AddShare("brief", "st", "d", {P::kRead}, brief);
  const int64_t hour = 3600;
  // On "strict" the token was issued an hour ago and asks for two hours more; cut to "iat" plus
  // 1800 seconds it ended half an hour ago, hence 401. On "brief", with 60 seconds, a token issued
  // 120 seconds ago ended a minute ago, while one issued 5 seconds ago has 55 seconds left.
  struct Case {
    const char* what;
    std::string share;
    int64_t iat_offset;
    std::optional<int64_t> exp_offset;
    int code;
    std::optional<int64_t> exp_after;  // the "exp" left, from iat
  } cases[] = {
      // The default bearer duration is 30 minutes.
      {"no exp, issued an hour ago", "open", -hour, std::nullopt, 401, std::nullopt},
      {"no exp, issued just now", "open", -5, std::nullopt, 200, 1800},
      {"a later exp stands where allowed", "open", -hour, 2 * hour, 200, 3 * hour},
      {"a later exp is cut where not allowed", "strict", -hour, 2 * hour, 401, std::nullopt},
      {"the share's shorter duration", "brief", -120, std::nullopt, 401, std::nullopt},
      {"within the share's duration", "brief", -5, std::nullopt, 200, 60},
  };
  for (const auto& c : cases) {
    json extra = {{"dom", "d"}};
    // Saved once and written over the value from Claims, so the comparison below uses the very
    // "iat" that was signed.
    const int64_t iat = Now() + c.iat_offset;
    if (c.exp_offset) extra["exp"] = Now() + *c.exp_offset;
    json claims = Claims("reg", c.iat_offset);
    claims["iat"] = iat;
    for (auto& [k, v] : extra.items()) claims[k] = v;
    auto r = AA("", c.share, {P::kRead}, Credential(Sign(signers_.at("reg"), claims)), "");
    EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.error();
    if (c.code == 401) {
      // The text has no prefix, unlike an "exp" already past in the token as signed. This check
      // follows the reading of the share, whose settings decide the duration, so the share is in
      // the result.
      EXPECT_EQ(r.error(), "token is expired") << c.what;
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_EQ(r->share->ID, c.share);
    }
    if (c.exp_after && r.ok()) {
      ASSERT_TRUE(r->claims && r->claims->ExpiresAt) << c.what;
      // A tolerance of one second is needed where "exp" comes from its own call of Now(), which
      // may land in the next second after "iat" was taken.
      EXPECT_NEAR(static_cast<double>(*r->claims->ExpiresAt - iat),
                  static_cast<double>(*c.exp_after), 1.0)
          << c.what;
    }
  }
}

// Unreadable credentials give 400, readable but unaccepted ones 401. A wrong password and an
// unknown user get the same answer, so the caller cannot tell which it was. The last two rows
// carry a correct login under a type that is neither basic nor bearer: the type decides, not the
// text.
TEST_F(AuthorizeTest, BasicCredentials) {
  struct Case {
    const char* what;
    db::Token credential;
    int code;
    std::string text;
  } cases[] = {
      {"wrong password", Credential(Basic("reg", "not-the-one")), 401, "invalid password"},
      {"unknown user", Credential(Basic("nobody", kPassword)), 401, "invalid password"},
      {"malformed Base64", Credential("Basic %%%%"), 400, "decode auth token: "},
      {"no colon", Credential("Basic " + structs::Base64StdEncode("reg")), 400,
       "token is malformed"},
      {"unknown type", db::Token{7, Basic("reg", kPassword)}, 401, "unknown token type"},
      {"unset type", db::Token{0, Basic("reg", kPassword)}, 401, "unknown token type"},
  };
  for (const auto& c : cases) {
    auto r = AA("", "open", {P::kRead}, c.credential, "");
    EXPECT_EQ(r.code(), c.code) << c.what;
    // Only the start is compared, because a decoding failure is followed by the decoder's own
    // message.
    EXPECT_THAT(r.error(), StartsWith(c.text)) << c.what;
  }
}

// ---- the local side of a session -------------------------------------------------

class AASessionTest : public AATest {
 protected:
  // A session of an upload (or download) whose local share is `share`.
  void Make(db::TransferAction action, const std::string& share, const std::string& token) {
    // Both records are rebuilt, so nothing from an earlier loop row is left over, the session's
    // logger included. The action is set before the local setters, because which side is local
    // depends on it: the source for an upload, the destination for a download.
    transfer_ = db::Transfer{};
    transfer_.Spec->Action = action;
    transfer_.Spec->SetLocalShare(share);
    transfer_.Spec->SetLocalToken(token);
    transfer_.Spec->Source.Paths = {"a.csv"};
    transfer_.Spec->Source.CD = "/in";
    session_ = db::Session{};
    // The session and the transfer share one spec after this. A test that changes transfer_.Spec
    // afterwards, such as for RemoveAfter, changes what AASession sees through the session too.
    session_.Spec = transfer_.Spec;
    session_.Domain = "d";
  }

  db::Transfer transfer_;
  db::Session session_;
};

TEST_F(AASessionTest, AuthorisedShareIsInstalled) {
  settings::TransferSpecSettings knobs;
  knobs.DialTimeout = settings::Duration(std::chrono::seconds(5));
  // Posted by hand because AddShare can set only the auth settings, and this test needs transfer
  // settings on the share.
  db::Share share;
  share.ID = "tuned";
  share.Storage = "st";
  share.Domain = "d";
  share.Permissions = {P::kRead, P::kStat};
  share.Settings.Transfer.emplace();
  share.Settings.Transfer->TransferSpecSettings = knobs;
  ASSERT_TRUE(db::PostShare(share).ok());

  Make(db::TransferAction::kUpload, "tuned", Basic("reg", kPassword));
  // The transfer's own spec is a record apart here, as on the served side.
  transfer_.Spec = std::make_shared<db::Spec>(*session_.Spec);
  auto r = AASession(session_, transfer_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->storage->ID, "st");
  EXPECT_EQ(r->share->ID, "tuned");
  EXPECT_TRUE(r->storage->WithMeta);
  EXPECT_EQ(session_.Storage, r->storage);
  EXPECT_EQ(session_.Share, r->share);
  EXPECT_EQ(transfer_.Spec->Storage, "st");
  EXPECT_EQ(session_.Err, "");
  // Knobs resolved over storage and share, the smaller dial time-out wins,
  // and copied into the transfer's spec.
  ASSERT_TRUE(session_.Spec->TransferSpecSettings.DialTimeout.has_value());
  EXPECT_EQ(*session_.Spec->TransferSpecSettings.DialTimeout,
            settings::Duration(std::chrono::seconds(5)));
  EXPECT_EQ(transfer_.Spec->TransferSpecSettings.DialTimeout,
            session_.Spec->TransferSpecSettings.DialTimeout);
  // This test does not assign MaxRate anywhere, so a value here shows that settings left open are
  // filled in as well.
  EXPECT_TRUE(transfer_.Spec->TransferSpecSettings.MaxRate.has_value());
}

TEST_F(AASessionTest, NoLocalShareRunsOnAFreshRoot) {
  // No credential is read at all: this one would not parse.
  Make(db::TransferAction::kDownload, "", "garbage");
  auto r = AASession(session_, transfer_);
  ASSERT_TRUE(r.ok()) << r.error();
  // The storage and share are made up for the session, with ids that begin "st." and "sh.", and
  // the share points at that storage. The transfer settings are still resolved, as for a stored
  // share.
  EXPECT_THAT(r->storage->ID, StartsWith("st."));
  EXPECT_THAT(r->share->ID, StartsWith("sh."));
  EXPECT_EQ(r->share->Storage, r->storage->ID);
  EXPECT_EQ(transfer_.Spec->Storage, r->storage->ID);
  EXPECT_TRUE(session_.Spec->TransferSpecSettings.DialTimeout.has_value());
  EXPECT_EQ(session_.Storage, r->storage);
  EXPECT_EQ(session_.Share, r->share);
}

// An upload reads locally and needs read and stat, plus delete when the source is to be removed
// afterwards; a download needs write. Each refusal must show up in the result and in the session's
// Err alike.
TEST_F(AASessionTest, RefusalsBecomeTheSessionError) {
  AddShare("rs", "st", "d", {P::kRead, P::kStat});
  AddShare("rsd", "st", "d", {P::kRead, P::kStat, P::kDelete});
  struct Case {
    const char* what;
    db::TransferAction action;
    std::string share;
    std::string token;
    bool remove_after;
    std::string err;  // "" for success
  } cases[] = {
      {"a token of another form", db::TransferAction::kUpload, "rs", "Token abc", false,
       "token is malformed"},
      {"BASIC is no scheme word", db::TransferAction::kUpload, "rs",
       "BASIC " + structs::Base64StdEncode("reg:" + std::string(kPassword)), false,
       "token is malformed"},
      {"read and stat suffice to upload", db::TransferAction::kUpload, "rs",
       Basic("reg", kPassword), false, ""},
      {"remove-after needs delete", db::TransferAction::kUpload, "rs", Basic("reg", kPassword),
       true, "insufficient permission"},
      {"remove-after with delete", db::TransferAction::kUpload, "rsd", Basic("reg", kPassword),
       true, ""},
      // A download writes here; its sources are removed on the other side.
      {"download needs write", db::TransferAction::kDownload, "rsd", Basic("reg", kPassword),
       true, "insufficient permission"},
      {"wrong password", db::TransferAction::kUpload, "rs", Basic("reg", "nope!"), false,
       "invalid password"},
      {"token bound to another source share", db::TransferAction::kUpload, "rs",
       Token("adm", {{"dom", "d"}, {"src", {{"share", "other"}}}}), false,
       "source share access is not authorized"},
      {"token bound to another action", db::TransferAction::kUpload, "rs",
       Token("adm", {{"dom", "d"}, {"act", "download"}}), false, "action is not authorized"},
      {"token paths that do not cover", db::TransferAction::kUpload, "rs",
       Token("adm", {{"dom", "d"}, {"src", {{"paths", {"/in/*.txt"}}}}}), false,
       "source path access is not authorized"},
      {"token paths that cover", db::TransferAction::kUpload, "rs",
       Token("adm", {{"dom", "d"}, {"src", {{"share", "rs"}, {"paths", {"/in/*.csv"}}}}}), false,
       ""},
  };
  for (const auto& c : cases) {
    Make(c.action, c.share, c.token);
    // Set after Make, which starts from a new transfer each time and would drop the flag.
    transfer_.Spec->Source.RemoveAfter = c.remove_after;
    auto r = AASession(session_, transfer_);
    EXPECT_EQ(r.error(), c.err) << c.what;
    EXPECT_EQ(session_.Err, c.err) << c.what;
    if (!c.err.empty()) {
      EXPECT_FALSE(r.ok()) << c.what;
      // A refused session is left without storage or share id, so later code cannot run on a
      // half-installed one.
      EXPECT_FALSE(session_.Storage) << c.what;
      EXPECT_EQ(transfer_.Spec->Storage, "") << c.what;
    }
  }
}

using Capture = testing::LogCapture;

TEST_F(AASessionTest, LogsTheSpecWithoutItsSecrets) {
  auto sink = std::make_shared<Capture>();
  Make(db::TransferAction::kUpload, "open", Basic("reg", kPassword));
  // Set after Make, since Make replaces the session and its logger with it.
  session_.Log = logger::Logger(sink, logger::LogLevel::Info, false);
  // Gives the destination a token as well, so that both sides have something to blank in the
  // logged spec.
  transfer_.Spec->SetRemoteToken(Basic("far", "far-secret"));
  ASSERT_TRUE(AASession(session_, transfer_).ok());
  ASSERT_EQ(sink->Lines().size(), 1u);
  auto j = json::parse(sink->Lines()[0]);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["spec"]["source"]["share"], "open");
  // The storage id is not set by the test, so finding it in the record shows that the spec is
  // logged after the share has been resolved.
  EXPECT_EQ(j["spec"]["storage"], "st");
  EXPECT_EQ(j["spec"]["source"]["token"], "");
  EXPECT_EQ(j["spec"]["dest"]["token"], "");
  // The field checks cover the two token fields; this search covers the whole line, in case the
  // credential were printed elsewhere in it.
  EXPECT_EQ(sink->Lines()[0].find(structs::Base64StdEncode("reg:" + std::string(kPassword))),
            std::string::npos);

  // A refusal is one error record with the error.
  sink->Clear();
  Make(db::TransferAction::kUpload, "open", Basic("reg", "wrong-one"));
  session_.Log = logger::Logger(sink, logger::LogLevel::Info, false);
  EXPECT_FALSE(AASession(session_, transfer_).ok());
  ASSERT_EQ(sink->Lines().size(), 1u);
  auto e = json::parse(sink->Lines()[0]);
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["error"], "invalid password");
}

// The served side asks AA with the spec's remote permissions: a download
// that removes its sources there needs "delete" on the source share.
TEST_F(AASessionTest, ServedSourceOfARemoveAfterNeedsDelete) {
  // The two shares differ only in delete, so the results below turn on that one permission.
  AddShare("rs", "st", "d", {P::kRead, P::kStat});
  AddShare("rsd", "st", "d", {P::kRead, P::kStat, P::kDelete});
  db::Spec spec;
  spec.Action = db::TransferAction::kDownload;
  spec.Source.RemoveAfter = true;
  // For a download the remote side is the source. RemoveAfter adds delete to what
  // RemotePermissions returns, which "rs" lacks and "rsd" has; with the flag cleared further down,
  // read and stat on "rs" are enough again.
  auto refused = AA("", "rs", spec.RemotePermissions(), Credential(Basic("reg", kPassword)), "d");
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.error(), "insufficient permission");
  auto granted = AA("", "rsd", spec.RemotePermissions(), Credential(Basic("reg", kPassword)), "d");
  EXPECT_TRUE(granted.ok()) << granted.error();
  spec.Source.RemoveAfter = false;
  EXPECT_TRUE(AA("", "rs", spec.RemotePermissions(), Credential(Basic("reg", kPassword)), "d").ok());
}

}  // namespace
}  // namespace brimlet::authauth
