#include <algorithm>

#include "db/policy.h"
#include "db/share.h"
#include "restful/handler_support.h"
#include "restful/handlers.h"
#include "restful/helpers.h"
#include "restful/rules.h"
#include "settings/settings.h"

namespace brimlet::restful {

namespace {

bool inGroups(const std::optional<db::JWTToken>& claims, std::string_view id) {
  if (!claims) return false;
  return std::find(claims->GroupIDs.begin(), claims->GroupIDs.end(), id) != claims->GroupIDs.end();
}

// Who may write policies on a share: super callers anywhere, admins below
// "***", others only as share admins of a real share.
Status shareRule(db::User& user, const db::User& authorizer, const db::Share& s) {
  if (user.Role >= db::UserRole::kSuper) return Status::OK();
  if (s.ID == db::kSuperShare) return Status(403, "not super");
  if (!belowAdmin(user)) return Status::OK();
  if (s.ID == db::kAllShares || s.ID == db::kAdminShare) return Status(403, "not admin");
  auto admin = isShareAdmin(user, authorizer, s);
  if (!admin.ok()) return admin.status();
  if (!*admin) return Status(403, "not admin");
  return Status::OK();
}

}  // namespace

BRIMLET_REST_HANDLER(adminPostPolicy) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto got = db::GetPolicyFromRequestBody(*body);
  if (!got.ok()) return Rerror(w, got.status());
  db::Policy& p = *got;
  if (trimSpace(p.ID).empty()) p.ID = NewId();
  if (Status s = checkNewId(p.ID); !s.ok()) return Rerror(w, s);
  if (p.Subject.empty()) return Rerror(w, 400, "invalid subject");
  if (p.Sharename.empty()) return Rerror(w, 400, "invalid share");
  if (!p.Permissions || p.Permissions->empty()) return Rerror(w, 400, "invalid permissions");
  auto share = db::GetShareFromDBByDomain(user.Domain, p.Sharename);
  if (!share.ok()) return Rerror(w, share.status());
  if (Status s = shareRule(user, authorizer, *share); !s.ok()) return Rerror(w, s);
  p.Createdby = user.ID;
  p.Lastupdatedby = user.ID;
  p.Createdat = structs::Time::Now();
  p.Lastupdatedat = p.Createdat;
  p.Domain = user.Domain;
  if (Status s = db::PostPolicy(share->Storage, p); !s.ok()) return Rerror(w, s);
  WriteRecord(w, p.ToJSON());
}

BRIMLET_REST_HANDLER(adminGetPolicies) {
  std::string subject = r.QueryValues.Get("user");
  const std::string named = subject;
  if (belowAdmin(user) && !inGroups(claims, subject)) subject = user.ID;
  std::string storage = belowAdmin(user) ? "" : r.Header.Get("Brimlet-Storage");
  std::string share_name = r.Header.Get("Brimlet-Share");
  if (claims && !claims->Source.Share.empty()) share_name = claims->Source.Share;
  if (!share_name.empty()) {
    auto share = db::GetShareFromDBByDomain(user.Domain, share_name);
    if (!share.ok()) return Rerror(w, share.status());
    storage = share->Storage;
    if (belowAdmin(user)) {
      if (share->ID == db::kAllShares || share->ID == db::kAdminShare) return Rerror(w, 403, "not admin");
      if (!named.empty()) {
        auto admin = isShareAdmin(user, authorizer, *share);
        if (!admin.ok()) return Rerror(w, admin.status());
        if (*admin) subject = named;
      }
    } else if (user.Role == db::UserRole::kAdmin && share->ID == db::kSuperShare) {
      return Rerror(w, 403, "not super");
    }
  }
  listRecords(w, r, [&](std::string_view next, bool asc, std::string_view tags, int64_t limit) {
    if (!tags.empty()) {
      return db::ListPoliciesByTagFilterWithSort(next, asc, tags, user.Domain, subject, share_name, storage, limit);
    }
    return db::ListPoliciesWithSort(next, asc, user.Domain, subject, share_name, storage, limit);
  });
}

BRIMLET_REST_HANDLER(adminGetPolicy) {
  auto p = db::GetPolicyFromDBByDomain(user.Domain, ParamValue(ps, "policyid"));
  if (!p.ok()) return Rerror(w, p.status());
  if (belowAdmin(user) && p->Subject != user.ID && p->Createdby != user.ID && !inGroups(claims, p->Subject)) {
    return Rerror(w, 404);
  }
  WriteRecord(w, p->ToJSON());
}

BRIMLET_REST_HANDLER(adminPutPolicy) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto given = db::GetPolicyFromRequestBody(*body);
  if (!given.ok()) return Rerror(w, given.status());
  Result<db::Share> share = Status(404, "");
  Result<db::Policy> stored = Status(404, "");
  if (!given->Subject.empty() && !given->Sharename.empty()) {
    share = db::GetShareFromDBByDomain(user.Domain, given->Sharename);
    if (!share.ok()) return Rerror(w, share.status());
    stored = db::GetPolicyByNamesFromDB(user.Domain, given->Subject, share->Storage, share->ID);
    if (!stored.ok()) return Rerror(w, stored.status());
  } else {
    stored = db::GetPolicyFromDBByDomain(user.Domain, ParamValue(ps, "policyid"));
    if (!stored.ok()) return Rerror(w, stored.status());
    share = db::GetShareFromDBByDomain(user.Domain, stored->Sharename);
    if (!share.ok()) return Rerror(w, share.status());
  }
  db::Policy& p = *stored;
  if (Status s = creatorRank(user, p.Createdby); !s.ok()) return Rerror(w, s);
  if (Status s = shareRule(user, authorizer, *share); !s.ok()) return Rerror(w, s);
  if (given->Permissions) p.Permissions = given->Permissions;
  if (!given->Tags.empty()) p.Tags = given->Tags;
  p.Lastupdatedby = user.ID;
  p.Lastupdatedat = structs::Time::Now();
  if (Status s = db::PutPolicy(share->Storage, p); !s.ok()) return Rerror(w, s);
}

BRIMLET_REST_HANDLER(adminDeletePolicy) {
  auto p = db::GetPolicyFromDBByDomain(user.Domain, ParamValue(ps, "policyid"));
  if (!p.ok()) return Rerror(w, p.status());
  auto checked = checkLastUpdateAtHeader(r, p->Lastupdatedat);
  if (!checked.ok()) return Rerror(w, checked.status());
  auto share = db::GetShareFromDBByDomain(user.Domain, p->Sharename);
  if (!share.ok()) return Rerror(w, share.status());
  if (belowAdmin(user)) {
    if (p->Subject != user.ID && p->Createdby != user.ID) {
      if (Status s = shareRule(user, authorizer, *share); !s.ok()) return Rerror(w, s);
    }
  } else if (user.Role == db::UserRole::kAdmin && share->ID == db::kSuperShare) {
    return Rerror(w, 403, "not super");
  }
  p->Lastupdatedby = user.ID;
  p->Lastupdatedat = structs::Time::Now();
  if (Status s = db::DeletePolicy(share->Storage, *p); !s.ok()) return Rerror(w, s);
}

}  // namespace brimlet::restful
