/*
 * Turns a presented credential into a decision on one share or storage. AA picks the password or
 * the bearer path; each authenticates, may move a super user into the given domain, and then calls
 * Authorize, which settles role, permissions and token expiry by changing the user in place.
 * Finish then gathers the user and the loaded records, for a refusal as well as for a success.
 * AASession runs the same chain for the local side of a session and ties the resulting records to
 * the session and its transfer.
 */
#include "authauth/authorize.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "authauth/access.h"
#include "authauth/authen.h"
#include "db/password.h"
#include "db/session.h"
#include "logger/logger.h"
#include "settings/settings.h"

namespace brimlet::authauth {

namespace {

using db::PermissionEnum;
using db::UserRole;

// Depends on the numeric order of UserRole: a role placed above kAdmin would pass wherever this is
// asked.
bool AtLeastAdmin(UserRole r) { return r >= UserRole::kAdmin; }

bool HoldsAll(const std::vector<PermissionEnum>& list) {
  for (PermissionEnum p : list) {
    if (p == PermissionEnum::kAll) return true;
  }
  return false;
}

// Uses find, so that asking about a marker does not create an entry for it; a share missing from
// the map holds nothing.
bool MapHoldsAll(const db::PermissionMap& map, std::string_view share) {
  auto it = map.find(std::string(share));
  return it != map.end() && HoldsAll(it->second);
}

// Grants from several sources add up under one share; earlier entries stay and duplicates are
// kept.
void Append(db::PermissionMap& map, const std::string& share,
            const std::vector<PermissionEnum>& list) {
  auto& entry = map[share];
  entry.insert(entry.end(), list.begin(), list.end());
}

// Saturates instead of wrapping. A sum overflows only when both operands have the same sign, so
// the sign of b tells which end was passed: the maximum plus 1 stays the maximum.
int64_t AddSeconds(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// The token's "exp" capped at its "iat" plus the bearer duration of the
// storage's and share's "auth" settings (a later "exp" stands only where
// every layer allows it); 401 once that moment has passed.
Status CapBearerLifetime(db::JWTToken& jwt, const std::optional<db::Storage>& storage,
                         const std::optional<db::Share>& share) {
  // A record that was not loaded contributes an empty layer, so storage stays first and share
  // second.
  std::vector<settings::Layer> layers;
  layers.emplace_back(storage ? settings::Layer(storage->Settings.Auth) : settings::Layer());
  layers.emplace_back(share ? settings::Layer(share->Settings.Auth) : settings::Layer());
  const bool allow = settings::GetBool("AllowTokenExpiresAt", layers);
  const settings::Duration d = settings::GetMinDuration("BearerTokenDuration", layers);
  // With iat 1000 and a duration of 3600 s the limit is 4600: an exp of 2000 stays, a missing one
  // becomes 4600, and 9000 is cut to 4600 unless later times are allowed. Without iat the sum
  // starts at 0, the 1970 epoch.
  const int64_t limit = AddSeconds(jwt.IssuedAt.value_or(0), d.ns / 1'000'000'000);
  if (!jwt.ExpiresAt || (*jwt.ExpiresAt > limit && !allow)) jwt.ExpiresAt = limit;

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Compared in 128 bits because the limit may be the saturated 64-bit maximum, and that many
  // seconds turned into nanoseconds would overflow 64 bits.
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (static_cast<__int128>(*jwt.ExpiresAt) * 1'000'000'000 < now_ns) {
    return Status{401, "token is expired"};
  }
  return {};
}

}  // namespace

Result<Authorized> Authorize(std::string_view storage_id, std::string_view share_id,
                             bool with_secret, const std::vector<PermissionEnum>& wanted,
                             db::User& user, const db::User& issuer) {
  Authorized out;
  // Moves the records loaded so far into the result, so out must not be touched after a call; each
  // use returns at once.
  auto fail = [&out](Status s) { return Result<Authorized>(std::move(out), std::move(s)); };

  // A share brings its own storage, so storage_id is ignored when both are given. The lookups use
  // user.Domain, which the caller must therefore have settled before. With neither id both records
  // stay empty.
  if (!share_id.empty()) {
    auto share = db::GetShareFromDBByDomain(user.Domain, share_id);
    if (!share.ok()) return fail(share.status());
    out.share = std::move(*share);
    auto storage = db::GetStorageFromDBByDomain(user.Domain, out.share->Storage, with_secret);
    if (!storage.ok()) return fail(storage.status());
    out.storage = std::move(*storage);
  } else if (!storage_id.empty()) {
    auto storage = db::GetStorageFromDBByDomain(user.Domain, storage_id, with_secret);
    if (!storage.ok()) return fail(storage.status());
    out.storage = std::move(*storage);
  }

  // Runs before the shortcut for admins, so their tokens expire by the same settings.
  if (user.JWT) {
    if (Status s = CapBearerLifetime(*user.JWT, out.storage, out.share); !s.ok()) {
      return fail(std::move(s));
    }
  }

  if (AtLeastAdmin(user.Role)) return out;

  user.Policies.clear();
  // A guest of the domain is granted only by policies on its own id: what
  // the domain gives its own users ("*", groups, share permissions) is not
  // for it.
  std::vector<std::string> subjects{user.ID};
  if (!user.Guest) subjects.emplace_back(db::kAllShares);
  // Groups and permissions written in a token count only when its issuer is admin or above;
  // otherwise a regular user could sign itself into a group. The issuer's role is asked because
  // the acting user may be someone else.
  const bool trusted_token = user.JWT && AtLeastAdmin(issuer.Role);
  if (trusted_token && !user.Guest) {
    for (const auto& g : user.JWT->GroupIDs) subjects.push_back(g);
  }

  if (!out.share) {
    auto policies = db::GetPoliciesFromDB(user.Domain, subjects, db::kAdminShare,
                                          db::kAllShares);
    if (!policies.ok()) return fail(policies.status());
    out.policies = std::move(*policies);
    // A marker raises the user only when it grants "*", as it must when a
    // share is named.
    for (const auto& p : out.policies) {
      if (!p.Permissions || !HoldsAll(*p.Permissions)) continue;
      if (p.Sharename == db::kSuperShare) {
        user.Role = UserRole::kSuper;
        return out;
      }
      if (p.Sharename == db::kAdminShare) {
        user.Role = UserRole::kAdmin;
        return out;
      }
    }
    // Reached only when no marker raised the role; a user raised above leaves with an empty
    // permission map.
    for (const auto& p : out.policies) {
      if (p.Permissions) Append(user.Policies, p.Sharename, *p.Permissions);
    }
    return out;
  }

  const db::Share& share = *out.share;
  if (!share.Permissions.empty() && !user.Guest) user.Policies[share.ID] = share.Permissions;
  if (trusted_token && !user.JWT->Policies.empty()) {
    // Only the token's entry for this very share is taken over; what it lists under other names is
    // left out.
    auto it = user.JWT->Policies.find(share.ID);
    if (it != user.JWT->Policies.end()) Append(user.Policies, share.ID, it->second);
  }
  // When share and token permissions already suffice, the stored policies are not read and
  // out.policies stays empty. An empty wanted list does not stop here, so that the map below is
  // filled completely.
  if (!wanted.empty() && user.Granted(user.Policies, share.ID, wanted)) return out;

  auto policies = db::GetPoliciesFromDB(user.Domain, subjects, share.Storage, share.ID);
  if (!policies.ok()) return fail(policies.status());
  out.policies = std::move(*policies);
  for (const auto& p : out.policies) {
    if (p.Permissions) Append(user.Policies, p.Sharename, *p.Permissions);
  }
  // Super is tested before admin, so a user holding both markers gets the higher role.
  if (MapHoldsAll(user.Policies, db::kSuperShare)) {
    user.Role = UserRole::kSuper;
    return out;
  }
  if (MapHoldsAll(user.Policies, db::kAdminShare)) {
    user.Role = UserRole::kAdmin;
    return out;
  }
  // The test is repeated because the stored policies have since joined the map.
  if (wanted.empty() || user.Granted(user.Policies, share.ID, wanted)) return out;
  return fail(Status{403, std::string(kInsufficientPermission)});
}

Status RefusedBasic(std::string_view credential, const Status& cause, std::string_view remote) {
  if (cause.code != 401 && cause.code != 404) return cause;
  auto parsed = db::parseBasicAuth(credential);
  auto record = logger::Get()->Warn();
  // The credential is parsed again just for the log; if that fails, the user field is empty.
  record.Str("user", parsed.ok() ? parsed->user_id : std::string());
  if (!remote.empty()) record.Str("remote", remote);
  record.Err(cause.error).Msg("basic authentication refused");
  return Status{401, "invalid password"};
}

namespace {

// Authorize's results under the acting user and its claims.
Result<AAResult> Finish(Result<Authorized> r, db::User user) {
  AAResult out;
  // Asks for a value, not for success, since a refusal also carries the records read before it.
  if (r.has_value()) {
    out.storage = std::move(r->storage);
    out.share = std::move(r->share);
    out.policies = std::move(r->policies);
  }
  // Must come before the user is moved away on the next line.
  out.claims = user.JWT;
  out.user = std::move(user);
  return Result<AAResult>(std::move(out), r.status());
}

}  // namespace

Result<AAResult> aaWithPassword(std::string_view storage_id, std::string_view share_id,
                                const std::vector<PermissionEnum>& wanted,
                                const db::Token& credential, std::string_view domain) {
  auto user = db::AuthenBasic(credential.Token);
  if (!user.ok()) return RefusedBasic(credential.Token, user.status());
  // Has to precede Authorize, which looks up share and storage in this domain.
  if (user->Role == UserRole::kSuper && !domain.empty()) user->Domain = std::string(domain);
  // A Basic user is its own issuer. The copy keeps the role as authenticated while Authorize
  // changes the user in place.
  db::User self = *user;
  auto r = Authorize(storage_id, share_id, true, wanted, *user, self);
  return Finish(std::move(r), std::move(*user));
}

Result<AAResult> aaWithKey(std::string_view storage_id, std::string_view share_id,
                           const std::vector<PermissionEnum>& wanted,
                           const db::Token& credential, std::string_view domain) {
  auto auth = AuthenJWT(credential.Token);
  if (!auth.ok()) return auth.status();
  db::User& subject = auth->subject;
  if (subject.Role == UserRole::kSuper && auth->claims.DomainID.empty() && !domain.empty()) {
    subject.Domain = std::string(domain);
  }
  auto r = Authorize(storage_id, share_id, true, wanted, subject, auth->issuer);
  return Finish(std::move(r), std::move(subject));
}

Result<AAResult> AA(std::string_view storage_id, std::string_view share_id,
                    const std::vector<PermissionEnum>& wanted, const db::Token& credential,
                    std::string_view domain) {
  switch (credential.Type) {
    case db::kTokenBasic:
      return aaWithPassword(storage_id, share_id, wanted, credential, domain);
    case db::kTokenBearer:
      return aaWithKey(storage_id, share_id, wanted, credential, domain);
    default:
      return Status{401, std::string(kUnknownTokenType)};
  }
}

Result<SessionTarget> AASession(db::Session& session, db::Transfer& transfer) {
  if (!session.Spec) {
    session.SetErr("session has no spec", "");
    return Status{400, "session has no spec"};
  }
  db::Spec& spec = *session.Spec;
  auto [root_share, root_storage] = db::GetLocalRootShareStorage();
  auto storage = std::make_shared<db::Storage>(std::move(root_storage));
  auto share = std::make_shared<db::Share>(std::move(root_share));

  // Captures storage and share by reference, so a failure returns whichever records are current
  // then. An empty error text is filled in first, so that the session's Err says something.
  auto fail = [&](Status s) {
    if (s.error.empty()) s.error = "authorization refused with status " + std::to_string(s.code);
    session.SetErr(s.error, "");
    return Result<SessionTarget>(SessionTarget{storage, share}, std::move(s));
  };

  const std::string& local_share = spec.LocalShare();
  if (!local_share.empty()) {
    auto credential = spec.LocalToken().Parse();
    if (!credential.ok()) return fail(credential.status());
    auto aa = AA("", local_share, spec.LocalPermissions(), *credential, session.Domain);
    // The records are taken over before the status is checked, so that a refusal returns them too.
    if (aa.has_value()) {
      if (aa->storage) storage = std::make_shared<db::Storage>(std::move(*aa->storage));
      if (aa->share) share = std::make_shared<db::Share>(std::move(*aa->share));
    }
    if (!aa.ok()) return fail(aa.status());
    // Points into aa, so it is good only within this block; null when the credential carried no
    // claims.
    const db::JWTToken* claims = aa->claims ? &*aa->claims : nullptr;
    if (Status s = jwtLocalShareAccess(claims, session); !s.ok()) return fail(std::move(s));
    if (Status s = jwtLocalPathsAccess(claims, session); !s.ok()) return fail(std::move(s));
  }

  storage->WithMeta = true;
  // A transfer without a spec shares the session's object from here on, so the storage id set next
  // is written to both.
  if (!transfer.Spec) transfer.Spec = session.Spec;
  transfer.Spec->Storage = storage->ID;
  session.Storage = storage;
  session.Share = share;
  // Needs both records in the session, as the settings are resolved over them, and must precede
  // the copy below, which would otherwise take unresolved values.
  session.PopSettings();
  if (transfer.Spec != session.Spec) {
    transfer.Spec->TransferSpecSettings = spec.TransferSpecSettings;
  }
  session.Log.Info().RawJSON("spec", spec.ToJSON()).Msg("");

  return SessionTarget{storage, share};
}

}  // namespace brimlet::authauth
