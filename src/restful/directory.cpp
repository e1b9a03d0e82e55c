#include <chrono>

#include "db/authkey.h"
#include "db/domain.h"
#include "db/event.h"
#include "restful/handler_support.h"
#include "restful/handlers.h"
#include "restful/helpers.h"
#include "restful/rules.h"
#include "security/security.h"
#include "settings/settings.h"

namespace brimlet::restful {

namespace {

int64_t maxRecords() { return settings::GetMinInt64("MaxNumberofRecordsInResponse"); }

// The user whose keys or events a request is about: the query's `user` for
// admins and above, else the caller.
std::string subjectUser(const http::Request& r, const db::User& user) {
  std::string named = r.QueryValues.Get("user");
  if (named.empty() || belowAdmin(user)) return user.ID;
  return named;
}

// Another user the caller acts on: it must exist and, below super, be of
// the caller's domain (404 without a text otherwise) and, with
// check_role, of no higher role.
Status reachOther(const db::User& caller, std::string_view id, bool check_role) {
  auto other = db::GetUserFromDB(id, false);
  if (!other.ok()) return other.status();
  if (caller.Role < db::UserRole::kSuper && other->Domain != caller.Domain) return Status(404, "");
  if (check_role && caller.Role < other->Role) return Status(403, "invalid role");
  return Status::OK();
}

// The user whose keys a request touches. The caller's own keys are its
// own affair, unless the caller is the subject a bearer token assumes:
// the subject's keys sign tokens of their own, so the token's issuer must
// reach that user in its own right, with its own role, in the domain the
// token acts in. Else the keys of anyone an admin may name would be
// open to it, a super user's included.
Status reachUser(const db::User& caller, const db::User& authorizer,
                 const std::optional<db::JWTToken>& claims, std::string_view id, bool check_role) {
  if (id != caller.ID) return reachOther(caller, id, check_role);
  if (!assumedSubject(claims)) return Status::OK();
  db::User issuer = caller;
  issuer.ID = authorizer.ID;
  issuer.Role = authorizer.Role;
  return reachOther(issuer, id, check_role);
}

// The event filter of the query: a method needs a resource.
Status eventFilter(const http::Request& r, std::string* resource, std::string* method) {
  *resource = r.QueryValues.Get("resource");
  *method = r.QueryValues.Get("method");
  if (!method->empty() && resource->empty()) return Status(400, "method requires resource");
  return Status::OK();
}

void watchEvents(http::ResponseWriter& w, http::Request& r, const db::User& user) {
  std::string subject = subjectUser(r, user);
  auto next = getKorvelNextToken(r);
  if (!next.ok()) return Rerror(w, next.status());
  std::string resource, method;
  if (Status s = eventFilter(r, &resource, &method); !s.ok()) return Rerror(w, s);
  auto watch = db::WatchEvents(r.Header.Get("Brimlet-Next-Token"), user.Domain, subject, resource, method,
                               r.Lifetime());
  if (!watch.ok()) return Rerror(w, watch.status());
  w.WriteHeader(200);
  if (!w.Flush().ok()) return;
  std::string text;
  for (;;) {
    // A short wait so that a client that went quietly is noticed.
    auto got = (*watch)->Next(&text, std::chrono::seconds(1));
    if (got == db::EventWatch::Recv::kClosed) return;
    if (got == db::EventWatch::Recv::kTimeout) {
      if (w.ClientGone() || r.Lifetime().stop_requested()) return;
      continue;
    }
    if (!WriteStreamLine(w, text)) return;
  }
}

}  // namespace

BRIMLET_REST_HANDLER(adminGetDomains) {
  if (user.Role < db::UserRole::kSuper) return Rerror(w, 403, "not super");
  auto start = getKorvelNextToken(r);
  if (!start.ok()) return Rerror(w, start.status());
  auto limit = parseLimit(r, maxRecords());
  if (!limit.ok()) return Rerror(w, limit.status());
  WritePage(w, db::ListDomains(*start, *limit));
}

BRIMLET_REST_HANDLER(adminDeleteDomain) {
  if (user.Role < db::UserRole::kSuper) return Rerror(w, 403, "not super");
  if (Status s = db::DeleteDomain(ParamValue(ps, "domainname")); !s.ok()) return Rerror(w, s);
}

BRIMLET_REST_HANDLER(adminPostAuthkeys) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto got = db::GetAuthkeyFromRequestBody(*body);
  if (!got.ok()) return Rerror(w, got.status());
  db::Authkey& k = *got;
  if (belowAdmin(user) || k.UserID.empty()) k.UserID = user.ID;
  if (k.Key.empty()) return Rerror(w, 400, "key is required");
  auto parsed = security::ParseAuthorizedKey(k.Key);
  if (!parsed.ok()) return Rerror(w, 400, parsed.error());
  if (parsed->Fingerprint.empty()) return Rerror(w, 400, "invalid key");
  if (k.ID.empty()) k.ID = "key." + parsed->Fingerprint;
  if (Status s = checkNewId(k.ID); !s.ok()) return Rerror(w, s);
  if (Status s = reachUser(user, authorizer, claims, k.UserID, true); !s.ok()) return Rerror(w, s);
  k.Createdat = structs::Time::Now();
  k.Lastupdatedat = k.Createdat;
  k.Createdby = user.ID;
  k.Lastupdatedby = user.ID;
  if (Status s = db::PostAuthkey(k); !s.ok()) return Rerror(w, s);
  WriteRecord(w, k.ToJSON());
}

BRIMLET_REST_HANDLER(adminListAuthkeys) {
  std::string subject = subjectUser(r, user);
  if (Status s = reachUser(user, authorizer, claims, subject, false); !s.ok()) return Rerror(w, s);
  listRecords(w, r, [&](std::string_view next, bool asc, std::string_view tags, int64_t limit) {
    if (!tags.empty()) return db::ListAuthkeysByTagFilterWithSort(next, asc, tags, subject, limit);
    return db::ListAuthkeysWithSort(next, asc, subject, limit);
  });
}

BRIMLET_REST_HANDLER(adminGetAuthkey) {
  std::string subject = subjectUser(r, user);
  if (Status s = reachUser(user, authorizer, claims, subject, false); !s.ok()) return Rerror(w, s);
  auto k = db::GetAuthkeyFromDBByUsername(subject, ParamValue(ps, "authkeyname"));
  if (!k.ok()) return Rerror(w, k.status());
  WriteRecord(w, k->ToJSON());
}

BRIMLET_REST_HANDLER(adminDelAuthkeys) {
  std::string subject = subjectUser(r, user);
  if (Status s = reachUser(user, authorizer, claims, subject, true); !s.ok()) return Rerror(w, s);
  auto k = db::GetAuthkeyFromDBByUsername(subject, ParamValue(ps, "authkeyname"));
  if (!k.ok()) return Rerror(w, k.status());
  if (Status s = creatorRank(user, k->Createdby); !s.ok()) return Rerror(w, s);
  auto checked = checkLastUpdateAtHeader(r, k->Lastupdatedat);
  if (!checked.ok()) return Rerror(w, checked.status());
  k->Lastupdatedby = user.ID;
  k->Lastupdatedat = structs::Time::Now();
  if (Status s = db::AdminDeleteAuthkey(*k); !s.ok()) return Rerror(w, s);
}

BRIMLET_REST_HANDLER(listAdminEvents) {
  if (!r.Header.Get("Brimlet-Follow").empty()) return watchEvents(w, r, user);
  std::string subject = subjectUser(r, user);
  auto limit = parseLimit(r, maxRecords());
  if (!limit.ok()) return Rerror(w, limit.status());
  std::string resource, method;
  if (Status s = eventFilter(r, &resource, &method); !s.ok()) return Rerror(w, s);
  WritePage(w, db::ListEventsWithSort(r.Header.Get("Brimlet-Next-Token"), ascending(r), user.Domain, subject,
                                      resource, method, *limit));
}

}  // namespace brimlet::restful

namespace brimlet::restful {

ReadAhead RecordReadAhead(std::string_view method, std::string_view path) {
  // The user a caller reads, in the read that authenticates it (its own
  // record comes with that read anyway).
  if (method == "GET" && path == "/users/:username") {
    return [](const http::Request&, const Params& ps) {
      std::string name = ParamValue(ps, "username");
      return name.empty() ? std::vector<std::string>{} : std::vector<std::string>{db::UserKey(name)};
    };
  }
  return {};
}

restHandler RecordHandler(std::string_view method, std::string_view path) {
  struct Bound {
    std::string_view method, path;
    restHandler h;
  };
  static const Bound kBound[] = {
      {"POST", "/users", adminPostUser},
      {"GET", "/users", adminGetUsers},
      {"GET", "/users/:username", adminGetUser},
      {"PUT", "/users/:username", adminPutUser},
      {"DELETE", "/users/:username", adminDeleteUser},
      {"GET", "/self", adminGetUser},
      {"PUT", "/self", adminPutUser},
      {"GET", "/domains", adminGetDomains},
      {"DELETE", "/domains/:domainname", adminDeleteDomain},
      {"POST", "/storages", adminPostStorage},
      {"GET", "/storages", adminListStorages},
      {"GET", "/storages/:storagename", adminGetStorageVersion},
      {"PUT", "/storages/:storagename", adminPutStorage},
      {"DELETE", "/storages/:storagename", adminDeleteStorage},
      {"POST", "/shares", adminPostShares},
      {"GET", "/shares", adminGetShares},
      {"GET", "/shares/:sharename", adminGetShareVersion},
      {"PUT", "/shares/:sharename", adminPutShare},
      {"DELETE", "/shares/:sharename", adminDelShare},
      {"POST", "/keys", adminPostAuthkeys},
      {"GET", "/keys", adminListAuthkeys},
      {"GET", "/keys/:authkeyname", adminGetAuthkey},
      {"DELETE", "/keys/:authkeyname", adminDelAuthkeys},
      {"GET", "/events", listAdminEvents},
      {"POST", "/policies", adminPostPolicy},
      {"GET", "/policies", adminGetPolicies},
      {"GET", "/policies/:policyid", adminGetPolicy},
      {"PUT", "/policies/:policyid", adminPutPolicy},
      {"DELETE", "/policies/:policyid", adminDeletePolicy},
      {"GET", "/settings", adminGetSettings},
  };
  for (const auto& b : kBound) {
    if (b.method == method && b.path == path) return b.h;
  }
  return nullptr;
}

}  // namespace brimlet::restful
