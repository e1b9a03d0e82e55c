/*
 * Answers the REST calls that list, create, read, change and delete user records. Listing,
 * creating and deleting require a caller of at least admin rank; reading and changing also work
 * below that, where targetUser pins the caller to their own record. The handlers that write first
 * build or load a db::User, compare it with the caller's role, and save it only after those
 * checks. Callers below super stay within their own domain. A failed step ends the request through
 * Rerror, so nothing after it runs.
 */
#include <nlohmann/json.hpp>

#include "db/password.h"
#include "restful/handler_support.h"
#include "restful/handlers.h"
#include "restful/helpers.h"
#include "restful/rules.h"
#include "security/security.h"
#include "settings/table.h"

namespace brimlet::restful {

namespace {

// The user a route names: the caller itself below admin, or when the
// route gives no name (always so for /self).
std::string targetUser(const Params& ps, const db::User& user) {
  std::string name = ParamValue(ps, "username");
  if (name.empty() || belowAdmin(user)) return user.ID;
  return name;
}

}  // namespace

BRIMLET_REST_HANDLER(adminGetUsers) {
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  // The callback picks the query for listRecords: a tag filter selects the filtered one, and both
  // are bound to the caller's domain.
  listRecords(w, r, [&](std::string_view next, bool asc, std::string_view tags, int64_t limit) {
    if (!tags.empty()) return db::ListUsersByTagFilterWithSort(next, asc, tags, user.Domain, limit);
    return db::ListUsersWithSort(next, asc, user.Domain, limit);
  });
}

BRIMLET_REST_HANDLER(adminPostUser) {
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto nu = db::GetUserFromRequestBody(*body);
  if (!nu.ok()) return Rerror(w, nu.status());
  db::User& u = *nu;
  // An ID of nothing but spaces counts as missing and gets a generated one. Any other ID reaches
  // checkNewId untrimmed, just as it was sent.
  if (trimSpace(u.ID).empty()) u.ID = NewId();
  if (Status s = checkNewId(u.ID); !s.ok()) return Rerror(w, s);
  // The default has to be set before the rank comparison, so that the role compared is the one
  // that gets stored.
  if (u.Role == db::UserRole::kInvalid) u.Role = db::UserRole::kRegular;
  if (user.Role < u.Role) return Rerror(w, 403, "invalid role");
  // The clear text is kept aside because u.Password is overwritten with the hash below, and the
  // reply is the caller's only way to learn a generated password.
  std::string clear = u.Password.Value();
  if (clear.empty()) clear = security::GenPass(8);
  std::string salt = NewId();
  auto hash = db::ResetPassword(clear, salt);
  if (!hash.ok()) return Rerror(w, hash.status());
  u.Password = db::SecretToken(*hash);
  u.Salt = db::SecretToken(salt);
  u.Createdby = user.ID;
  u.Lastupdatedby = user.ID;
  u.Createdat = structs::Time::Now();
  u.Lastupdatedat = u.Createdat;
  // Below super the requested domain is ignored: an admin in domain A who posts domain B still
  // creates the user in A. A super caller may choose, except that a super user goes to
  // kSuperDomain, and an empty domain becomes a new one with its own ID.
  if (user.Role < db::UserRole::kSuper) {
    u.Domain = user.Domain;
  } else if (u.Role == db::UserRole::kSuper) {
    u.Domain = std::string(kSuperDomain);
  } else if (u.Domain.empty()) {
    u.Domain = NewId();
  }
  if (Status s = db::PostUser(u); !s.ok()) return Rerror(w, s);
  db::User1 reply{clear, u};
  WriteRecord(w, reply.ToJSON());
}

BRIMLET_REST_HANDLER(adminGetUser) {
  std::string target = targetUser(ps, user);
  // Read along with a Basic caller when the route asked for it: the same
  // record, in the caller's snapshot, without a second read.
  const db::ReadAlong* along = ReadAlongRecords();
  // Without a read-along map the iterator is only a placeholder; the test of along on the next
  // line must come first, so that it is not compared.
  auto it = along ? along->find(db::UserKey(target)) : db::ReadAlong::const_iterator{};
  auto got = along && it != along->end() ? db::UserFromRecord(it->second) : db::GetUserFromDB(target, false);
  if (got.status().code == 404 && claims) {
    // Users that exist only as subjects of tokens.
    db::User t;
    t.ID = claims->Subject.empty() ? user.ID : claims->Subject;
    t.Role = claims->SubjectRole;
    t.Domain = user.Domain;
    t.Createdby = claims->Issuer;
    if (claims->IssuedAt) t.Createdat = structs::Time::Unix(*claims->IssuedAt);
    t.Lastupdatedat = t.Createdat;
    return WriteRecord(w, t.ToJSON());
  }
  if (!got.ok()) return Rerror(w, got.status());
  // A record in another domain gets the same 404 code as a missing one, so the code does not
  // reveal that the name exists there.
  if (user.Role < db::UserRole::kSuper && got->Domain != user.Domain) return Rerror(w, 404);
  WriteRecord(w, got->ToJSON());
}

BRIMLET_REST_HANDLER(adminPutUser) {
  std::string target = targetUser(ps, user);
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto given = db::GetUserFromRequestBody(*body);
  if (!given.ok()) return Rerror(w, given.status());
  // Rank is checked twice: here against the role being requested, and after loading against the
  // role already stored, so an admin can neither hand out super nor edit a super user.
  if (user.Role < given->Role) return Rerror(w, 403, "invalid role");
  auto stored = db::GetUserFromDB(target, false);
  if (!stored.ok()) return Rerror(w, stored.status());
  db::User& u = *stored;
  if (user.Role < db::UserRole::kSuper && u.Domain != user.Domain) return Rerror(w, 404);
  if (user.Role < u.Role) return Rerror(w, 403, "invalid role");
  // This must be a copy taken now, since u.Domain may change below and PutUser needs the earlier
  // domain as well as the new record.
  const std::string old_domain = u.Domain;
  if (!given->Password.empty()) {
    // A new password gets a new salt, and the two are replaced together because the hash was made
    // with that salt.
    std::string salt = NewId();
    auto hash = db::ResetPassword(given->Password.Value(), salt);
    if (!hash.ok()) return Rerror(w, hash.status());
    u.Password = db::SecretToken(*hash);
    u.Salt = db::SecretToken(salt);
  } else if (Status s = creatorRank(user, u.Createdby); !s.ok()) {
    return Rerror(w, s);
  }
  if (!belowAdmin(user)) {
    settings::MergeAll(u.Settings, given->Settings, r.Header.Get("Brimlet-Settings-Copy"));
    // Empty tags, an unset role or an empty domain in the body leave the stored value as it is.
    if (!given->Tags.empty()) u.Tags = given->Tags;
    if (given->Role != db::UserRole::kInvalid) u.Role = given->Role;
    if (user.Role == db::UserRole::kSuper && !given->Domain.empty()) u.Domain = given->Domain;
  }
  u.Lastupdatedby = user.ID;
  u.Lastupdatedat = structs::Time::Now();
  // Runs after the merge because the role may just have become super; it overrides a domain given
  // in the same request.
  if (u.Role == db::UserRole::kSuper) u.Domain = std::string(kSuperDomain);
  if (Status s = db::PutUser(old_domain, u); !s.ok()) return Rerror(w, s);
}

BRIMLET_REST_HANDLER(adminDeleteUser) {
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  auto got = db::GetUserFromDB(ParamValue(ps, "username"), false);
  if (!got.ok()) return Rerror(w, got.status());
  db::User& u = *got;
  if (Status s = creatorRank(user, u.Createdby); !s.ok()) return Rerror(w, s);
  if (user.Role < db::UserRole::kSuper && u.Domain != user.Domain) return Rerror(w, 404);
  if (user.Role < u.Role) return Rerror(w, 403, "invalid role");
  // Compares the request's header with the stored update time, so it has to run while u still
  // holds the values as loaded.
  auto checked = checkLastUpdateAtHeader(r, u.Lastupdatedat);
  if (!checked.ok()) return Rerror(w, 400, checked.error());
  // Set before the call so that the record handed to DeleteUser names who deleted it.
  u.Lastupdatedby = user.ID;
  if (Status s = db::DeleteUser(u); !s.ok()) return Rerror(w, s);
}

}  // namespace brimlet::restful
