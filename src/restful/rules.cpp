#include "restful/rules.h"

#include <algorithm>

#include "db/policy.h"

namespace brimlet::restful {

Status creatorRank(const db::User& caller, std::string_view created_by) {
  auto creator = db::GetUserFromDB(created_by, false);
  if (!creator.ok()) return creator.status();
  if (caller.Role < creator->Role) return Status(403, "created by higher rank user");
  return Status::OK();
}

Status popPolicies(db::User& user, const db::User& authorizer, const db::Share& share) {
  std::vector<std::string> subjects{user.ID};
  // Groups are the issuer's word: a token a user signs for itself could
  // otherwise name any group and take its policies. A guest of the domain
  // has no part in its groups.
  if (user.JWT && !user.Guest && authorizer.Role >= db::UserRole::kAdmin) {
    subjects.insert(subjects.end(), user.JWT->GroupIDs.begin(), user.JWT->GroupIDs.end());
  }
  auto policies = db::GetPoliciesFromDB(user.Domain, subjects, share.Storage, share.ID);
  if (!policies.ok()) return policies.status();
  for (const auto& p : *policies) {
    auto& held = user.Policies[p.Sharename];
    if (p.Permissions) held.insert(held.end(), p.Permissions->begin(), p.Permissions->end());
  }
  return Status::OK();
}

Result<bool> isShareAdmin(db::User& user, const db::User& authorizer, const db::Share& share) {
  if (user.Role >= db::UserRole::kAdmin) return true;
  Status st = popPolicies(user, authorizer, share);
  if (!st.ok()) return Result<bool>(false, st);
  auto it = user.Policies.find(share.ID);
  if (it == user.Policies.end()) it = user.Policies.find("*");
  if (it == user.Policies.end()) return false;
  return std::find(it->second.begin(), it->second.end(), db::PermissionEnum::kAll) != it->second.end();
}

}  // namespace brimlet::restful
