// What an authenticated caller may do on one share or storage, and
// authentication plus authorisation in one call for the typed credential
// of a transfer (Basic or bearer).
//
//   db::Token t;  t.SetToken(authorization_value);
//   auto r = authauth::AA("", share_id, {db::PermissionEnum::kRead}, t, domain);
//   if (!r.ok()) return r.status();  // 400/401/403/404/424/500 with the text
//   // r->user (role settled, Policies filled), r->claims, r->storage, r->share
//
// Roles compare as numbers: admin or above is admin or super. Only claims
// whose signature was verified (AuthenJWT) ever decide access; the
// unverified parse of a token is never consulted here.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/policy.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/token.h"
#include "db/transfer.h"
#include "db/user.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::authauth {

inline constexpr std::string_view kInsufficientPermission = "insufficient permission";
inline constexpr std::string_view kUnknownTokenType = "unknown token type";

// The target of an authorisation and the policies read for it. On a
// failure the records already read are kept beside the status.
struct Authorized {
  std::optional<db::Storage> storage;
  std::optional<db::Share> share;
  std::vector<db::Policy> policies;
};

// Loads the share (in the user's domain) and its storage, or the storage
// alone; caps a bearer token's "exp" by the "auth" settings of storage and
// share; then grants admins and super users at once, and for a regular
// user builds its permission map (share permissions, token permissions
// when the issuer is admin or above, stored policies of the user, "*" and
// the token's groups; for a guest of the domain, User::Guest, only the
// token permissions and the policies of its own id) and tests `wanted`
// on it. A policy on "***" or "**"
// that holds "*" raises the user to super or admin. The user's role,
// Policies and JWT "exp" change in place.
Result<Authorized> Authorize(std::string_view storage_id, std::string_view share_id,
                             bool with_secret,
                             const std::vector<db::PermissionEnum>& wanted, db::User& user,
                             const db::User& issuer);

// What the sender of a refused Basic credential learns: an unknown user
// reads as a wrong password, 401 "invalid password", so that the answer
// tells no one which user ids exist. One log record keeps the difference
// (the user id, the cause, and the remote address when given). Any other
// status, success included, passes unchanged and unlogged.
Status RefusedBasic(std::string_view credential, const Status& cause, std::string_view remote = {});

struct AAResult {
  db::User user;                       // the acting user as Authorize left it
  std::optional<db::JWTToken> claims;  // absent for Basic credentials
  std::optional<db::Storage> storage;  // read with its secrets
  std::optional<db::Share> share;
  std::vector<db::Policy> policies;
};

// Type 1 (Basic) authenticates by password (a refusal as RefusedBasic
// answers it), type 2 (bearer) by the issuer's key; anything else is 401
// "unknown token type". A super user
// (for bearer: one whose token names no "dom") given a non-empty domain
// acts in that domain. The records of a refused authorisation are kept
// beside the status; after a refused authentication nothing is filled in.
Result<AAResult> AA(std::string_view storage_id, std::string_view share_id,
                    const std::vector<db::PermissionEnum>& wanted,
                    const db::Token& credential, std::string_view domain);
Result<AAResult> aaWithPassword(std::string_view storage_id, std::string_view share_id,
                                const std::vector<db::PermissionEnum>& wanted,
                                const db::Token& credential, std::string_view domain);
Result<AAResult> aaWithKey(std::string_view storage_id, std::string_view share_id,
                           const std::vector<db::PermissionEnum>& wanted,
                           const db::Token& credential, std::string_view domain);

// The local side of a session before it runs: with a local share, its
// token authenticated and authorised (the spec's LocalPermissions, which
// ask "delete" as well when this side's sources are removed afterwards),
// then the token's share and path restrictions; without one, a fresh
// local root storage and share. Then the storage reports file meta data,
// the transfer's spec names it, the session holds storage and share, the
// session spec's transfer settings are resolved over storage and share
// and copied into the transfer's spec; both records are returned.
// A failure is logged on the session's logger and becomes its Err; the
// records at hand are returned beside it.
struct SessionTarget {
  std::shared_ptr<const db::Storage> storage;
  std::shared_ptr<const db::Share> share;
};
Result<SessionTarget> AASession(db::Session& session, db::Transfer& transfer);

}  // namespace brimlet::authauth
