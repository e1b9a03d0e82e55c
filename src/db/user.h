// Users: the `User` record, its reply form `User1`, the permission test
// `Granted`, the three key families a user is stored under and the record
// operations.
//
//   "korvel/usrm" / id             the user's JSON
//   "korvel/usr/dom" / domain / id  the same JSON (the domain index)
//   "korvel/usr/sec" / id           "<hash>.<salt>" (never deleted)
//
// Every write also stores the domain record (a creation), the user's audit
// event, and, for a deletion, removes the user's auth keys, all in one
// conditional transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/listing.h"
#include "db/token.h"
#include "settings/settings.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

inline constexpr std::string_view kUserPrefix = "korvel/usrm";
inline constexpr std::string_view kUserDomainPrefix = "korvel/usr/dom";
inline constexpr std::string_view kUserSecretPrefix = "korvel/usr/sec";

// Share name to the permissions held on it (the in-memory map that
// authorisation builds; also the bearer claim "pls").
using PermissionMap = std::map<std::string, std::vector<PermissionEnum>>;

struct User {
  static constexpr std::string_view kEventResource = "user";

  std::string ID;                  // "id"
  SecretToken Password;            // "password": the hash (a request: clear)
  SecretToken Salt;                // "salt"
  UserRole Role = UserRole::kInvalid;  // "role", left out when invalid
  settings::UserSettings Settings;     // "settings", always written
  std::string Tags;                // "tags"
  std::string Domain;              // "domain"
  std::string Createdby;           // "created_by"
  structs::Time Createdat;         // "created_at"
  std::string Lastupdatedby;       // "last_updated_by"
  structs::Time Lastupdatedat;     // "last_updated_at"
  // In memory only: the claims of the bearer token that authenticated the
  // user, and the permission map authorisation built for it.
  std::optional<JWTToken> JWT;
  PermissionMap Policies;
  // In memory only: a user below super acting through a bearer token in
  // another domain than the one it is stored in. It is no user of that
  // domain, so only the policies the domain holds for its own id count
  // there, never what the domain grants its users (share permissions, "*"
  // and group policies).
  bool Guest = false;

  // Members in the order above; secrets as "" when set, left out when
  // empty.
  std::string ToJSON() const;
  // Every member with a JSON key, the secrets included; names in any case,
  // unknown members ignored. 400 with the decoder's message.
  static Result<User> FromJSON(std::string_view json);

  // Whether the map's lists for the share, "*", "**" and "***" hold "*" or
  // every wanted permission (no wanted permission: true).
  bool Granted(const PermissionMap& map, std::string_view share,
               const std::vector<PermissionEnum>& wanted) const;
};

// The reply to a creation: the clear password first, then every member of
// the user but its own "password". Only ever encoded.
struct User1 {
  std::string Password;
  User user;

  std::string ToJSON() const;
};

void to_json(nlohmann::ordered_json& j, const User& u);

std::string UserKey(std::string_view id);
std::string UserSecretKey(std::string_view id);
// The domain index key; "" when the domain or the id is empty (such a key
// would be the folder of another domain's index).
std::string UserDomainKey(std::string_view domain, std::string_view id);
// The folder of a domain's users.
std::string UserDomainFolder(std::string_view domain);

// The stored user; with_secret also fills Password (the hash) and Salt.
// 404 "no such user"; 500 "get user: ..." for a failed read, the decoder's
// message for a record that does not decode, "invalid salt" for a secret
// without ".".
Result<User> GetUserFromDB(std::string_view id, bool with_secret);
// The records read with another in one snapshot: each key asked for, with
// its value or none when the store holds none.
using ReadAlong = std::map<std::string, std::optional<std::string>>;
// GetUserFromDB with the secret, reading along in the same transaction the
// user's own record key and also_keys into *along.
Result<User> GetUserFromDB(std::string_view id, const std::vector<std::string>& also_keys, ReadAlong* along);
// A user as GetUserFromDB(id, false) answers it, from its record read
// along with another: 404 "no such user" when none was stored.
Result<User> UserFromRecord(const std::optional<std::string>& record);
// One user from a request body (its first JSON value). 400 "parse user: ...".
Result<User> GetUserFromRequestBody(std::string_view body);

// Creates the user: the event ("post"), the domain record, the domain
// index, the record and the secret ("<hash>.<salt>"), on condition that
// the record is absent (else 409 without a text). The caller fills the id,
// role, domain, hash, salt and audit fields. An empty id or domain: 400.
Status PostUser(const User& user);
// Rewrites an existing user (else 404 without a text). The index under
// old_domain is removed when it differs from the user's domain; the secret
// is written only when the record carries a hash.
Status PutUser(std::string_view old_domain, const User& user);
// Deletes the user, its domain index and all its auth keys (the secret
// stays), stamping Lastupdatedat; then the domain when no user is left.
// 404 without a text when absent.
Status DeleteUser(const User& user);

// Users of a domain (all users when the domain is empty).
// Key order from the start text (the decoded next token).
Page ListUsers(std::string_view start, std::string_view domain, int64_t limit);
Page ListUsersWithSort(std::string_view next_token, bool ascending,
                       std::string_view domain, int64_t limit);
Page ListUsersByTagFilterWithSort(std::string_view next_token, bool ascending,
                                  std::string_view tags, std::string_view domain,
                                  int64_t limit);

}  // namespace brimlet::db
