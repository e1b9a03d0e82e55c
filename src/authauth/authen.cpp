/*
 * Turns a bearer credential into a subject, an issuer and the token's claims. AuthenJWT gives
 * ParseJWT a key callback; the callback runs authenJWT, which reads the user, key and marker
 * records named by the claims in one batch and settles both roles, then loads the stored key
 * through a cache shared by all threads. At that point the signature is not yet verified, so the
 * settled records are held back until the parser reports a valid token. authenJWT alone checks no
 * signature.
 */
#include "authauth/authen.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "authauth/jwt.h"
#include "db/policy.h"
#include "db/user_support.h"
#include "security/security.h"
#include "structs/ascii.h"

namespace brimlet::authauth {

namespace {

using db::UserRole;

Status Refused(std::string_view text) { return Status{401, std::string(text)}; }

bool AtLeastAdmin(UserRole r) { return r >= UserRole::kAdmin; }

// A stored user of another domain than the token's counts as regular,
// unless it is super.
void SettleDomain(db::User& u, std::string_view dom) {
  if (u.Domain != dom && u.Role < UserRole::kSuper) u.Role = UserRole::kRegular;
}

// The marker policy of a subject in a domain; a key with an empty part
// names no policy, so it is not read.
std::string MarkerKey(std::string_view dom, std::string_view subject,
                      std::string_view marker) {
  if (dom.empty() || subject.empty()) return "";
  return db::PolicySubjectKey(dom, subject, marker, marker);
}

// Loading a key checks it (for RSA a costly test of the modulus), so the
// keys of recent requests are kept by their stored text. The text is read
// afresh with every request, so a deleted or changed auth key stops
// counting at once; only the parse is saved. Bounded: when full it starts
// over.
class PublicKeyCache {
 public:
  // The lock is not held while a key is parsed, so a slow check does not hold up other requests.
  // Two threads may then parse the same text; emplace keeps the first entry and both get a key
  // from that text. Failed loads are not kept.
  Result<security::Key> Load(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      auto it = keys_.find(text);
      if (it != keys_.end()) return it->second;
    }
    auto pub = security::LoadPublicKey(text);
    if (!pub.ok()) return Refused(pub.error());
    security::Key key = pub->CryptoPublicKey();
    if (!key) return Refused("ssh: " + pub->Type() + " has no plain public key");
    std::lock_guard lock(mu_);
    if (keys_.size() >= kCapacity) keys_.clear();
    keys_.emplace(text, key);
    return key;
  }

 private:
  static constexpr size_t kCapacity = 512;
  std::mutex mu_;
  std::unordered_map<std::string, security::Key> keys_;
};

PublicKeyCache& Keys() {
  static PublicKeyCache cache;
  return cache;
}

}  // namespace

// Needs PublickKeyID set on the claims beforehand: the auth key is looked up by issuer and key id
// together. Store and decoding failures give 500, refusals 401.
Result<BearerStore> authenJWT(const db::JWTToken& claims) {
  const std::string& iss = claims.Issuer;
  const std::string& sub = claims.Subject;
  const std::string& dom = claims.DomainID;
  const bool other_subject = !sub.empty() && sub != iss;

  const std::string issuer_key = db::UserKey(iss);
  const std::string authkey_key = db::AuthkeyKey(iss, claims.PublickKeyID);
  const std::string issuer_super = MarkerKey(dom, iss, db::kSuperShare);
  const std::string subject_super = MarkerKey(dom, sub, db::kSuperShare);
  const std::string issuer_admin = MarkerKey(dom, iss, db::kAdminShare);
  const std::string subject_admin = MarkerKey(dom, sub, db::kAdminShare);
  const std::string subject_key = other_subject ? db::UserKey(sub) : "";

  std::vector<std::string> keys;
  for (const std::string* k : {&issuer_key, &authkey_key, &issuer_super, &subject_super,
                               &subject_key, &issuer_admin, &subject_admin}) {
    if (!k->empty()) keys.push_back(*k);
  }

  auto client = db::rec::StoreClient::Take();
  if (!client.ok()) return Status{500, client.error()};
  auto read = (*client)->GetMany(keys);
  if (!read.ok()) return Status{500, read.error()};

  auto value = [&](const std::string& key) -> const std::string* {
    if (key.empty()) return nullptr;
    const kv::KVEntry* e = db::rec::FindEntry(*read, key);
    return e ? &e->value : nullptr;
  };
  // A record that is there but does not decode fails the request.
  Status bad;
  auto user_at = [&](const std::string& key) -> std::optional<db::User> {
    const std::string* v = value(key);
    if (v == nullptr) return std::nullopt;
    auto u = db::User::FromJSON(*v);
    if (!u.ok()) {
      if (bad.ok()) bad = Status{500, u.error()};
      return std::nullopt;
    }
    SettleDomain(*u, dom);
    return std::move(*u);
  };
  auto marker_at = [&](const std::string& key) {
    const std::string* v = value(key);
    if (v == nullptr) return false;
    auto p = db::Policy::FromJSON(*v);
    if (!p.ok()) {
      if (bad.ok()) bad = Status{500, p.error()};
      return false;
    }
    return true;
  };

  std::optional<db::User> issuer = user_at(issuer_key);
  bool issuer_made = false;
  std::optional<db::User> subject = user_at(subject_key);
  std::optional<db::Authkey> key;
  if (const std::string* v = value(authkey_key)) {
    auto k = db::Authkey::FromJSON(*v);
    if (!k.ok()) {
      if (bad.ok()) bad = Status{500, k.error()};
    } else {
      key = std::move(*k);
    }
  }
  const bool iss_super = marker_at(issuer_super);
  const bool iss_admin = marker_at(issuer_admin);
  const bool sub_super = marker_at(subject_super);
  const bool sub_admin = marker_at(subject_admin);
  // Must come before the tests for missing records: a record that failed to decode is left empty
  // above and would otherwise be reported as an unknown key or issuer.
  if (!bad.ok()) return bad;

  if (!key) return Refused(kNoSuchPublicKey);

  if (!dom.empty()) {
    if (!issuer && !iss_super && !iss_admin) {
      auto n = (*client)->Count(db::PolicySubjectKey(dom, iss, "", ""));
      if (!n.ok()) return Status{500, n.error()};
      if (*n == 0) return Refused(kNoSuchIssuer);
    }
    if (!issuer) {
      issuer_made = true;
      issuer.emplace();
      issuer->ID = iss;
      issuer->Role = UserRole::kRegular;
      issuer->Domain = dom;
    }
    // Markers are consulted only for a role below admin, super before admin. An admin stored in
    // another domain was set to regular by SettleDomain, so here a marker of the token's domain
    // can lift it again.
    if (!AtLeastAdmin(issuer->Role)) {
      if (iss_super) {
        issuer->Role = UserRole::kSuper;
      } else if (iss_admin) {
        issuer->Role = UserRole::kAdmin;
      }
    }
  } else if (!issuer) {
    return Refused(kNoSuchIssuer);
  }

  // Compared after the markers have been applied, so a role gained through a marker counts. This
  // also keeps the raise to SubjectRole further down from passing the issuer's role.
  if (issuer->Role < claims.SubjectRole) return Refused(kRoleBelowSubjectRole);
  if (!sub.empty() && !AtLeastAdmin(issuer->Role)) return Refused(kRoleCannotAssume);

  // With no other subject the issuer acts itself: one record for both.
  const bool self = !subject && !other_subject;
  // The domain the acting user is stored in, when it is stored at all: a
  // subject made for the request belongs to the domain it acts in.
  std::optional<std::string> stored_domain;
  // Taken before subject->Domain is overwritten below; the guest test needs the stored value.
  if (subject) {
    stored_domain = subject->Domain;
  } else if (self && !issuer_made) {
    stored_domain = issuer->Domain;
  }
  if (!subject) {
    if (other_subject) {
      subject.emplace();
      subject->ID = sub;
      subject->Role = UserRole::kRegular;
      subject->Createdby = iss;
      subject->Lastupdatedby = iss;
      subject->Createdat = structs::Time::Now();
      subject->Lastupdatedat = subject->Createdat;
    } else {
      subject = *issuer;
    }
  }
  subject->Domain = issuer->Domain;
  if (!AtLeastAdmin(subject->Role)) {
    if (sub_super) {
      subject->Role = UserRole::kSuper;
    } else if (sub_admin) {
      subject->Role = UserRole::kAdmin;
    }
  }
  // The role ends between SubjectRole and the issuer's role. With an admin issuer, a super subject
  // drops to admin, and a regular subject rises to admin if the claims ask for admin.
  if (subject->Role > issuer->Role) subject->Role = issuer->Role;
  if (subject->Role < claims.SubjectRole) subject->Role = claims.SubjectRole;
  if (!dom.empty()) subject->Domain = dom;
  // A user stored in domain "a" acting in "b" below super is a guest; a subject made for this
  // request has no stored domain and is not.
  subject->Guest = stored_domain && *stored_domain != subject->Domain &&
                   subject->Role < UserRole::kSuper;
  // Copies the settled role, domain and guest flag back, so both records agree when the issuer
  // acts itself. Has to precede the moves below.
  if (self) issuer = *subject;

  return BearerStore{std::move(*subject), std::move(*issuer), std::move(*key)};
}

Result<BearerAuth> AuthenJWT(std::string_view credential) {
  constexpr std::string_view kScheme = "bearer ";
  if (credential.size() <= kScheme.size() ||
      !structs::HasPrefixFold(credential, kScheme)) {
    return Status{400, "token is malformed"};
  }

  std::optional<BearerStore> settled;
  KeyFunc key_func = [&settled](ParsedToken& t) -> Result<security::Key> {
    // These tests come before the store is read, so a token lacking a key id, issuer or issue time
    // costs no lookup.
    auto kid = t.HeaderTexts.find("kid");
    if (kid == t.HeaderTexts.end()) return Refused("invalid kid");
    if (t.Claims.Issuer.empty()) return Refused("invalid issuer");
    if (!t.Claims.IssuedAt) return Refused("invalid issued at");
    t.Claims.PublickKeyID = kid->second;
    auto store = authenJWT(t.Claims);
    if (!store.ok()) return store.status();
    auto key = Keys().Load(store->key.Key);
    if (!key.ok()) return key.status();
    // Set last, after the key has loaded: the move empties store, and a filled settled means that
    // every step of the callback succeeded.
    settled = std::move(*store);
    return key;
  };

  ParseOptions options;
  options.IssuedAt = true;
  auto parsed = ParseJWT(credential.substr(kScheme.size()), key_func, options);
  if (!parsed.ok()) return Status{401, parsed.error()};
  if (!parsed->Valid || !settled) return Status{401, "unauthorized"};

  BearerAuth out{std::move(settled->subject), std::move(settled->issuer),
                 std::move(parsed->Claims)};
  // Copied from out.claims because parsed->Claims has been moved from by now.
  out.subject.JWT = out.claims;
  return out;
}

}  // namespace brimlet::authauth
