// The role rules the record handlers share: whether a caller may touch a
// record made by a user of a higher role, and whether it administers a
// share through its policies.
//
//   if (Status s = creatorRank(user, record.Createdby); !s.ok()) return Rerror(w, s);
//   auto admin = isShareAdmin(user, authorizer, share);
//   if (!admin.ok()) return Rerror(w, admin.status());
#pragma once

#include <string_view>

#include "db/share.h"
#include "db/user.h"
#include "structs/status.h"

namespace brimlet::restful {

// The creator's stored role against the caller's: the failed read of the
// creator is the answer (404 "no such user" when it is gone), a caller of a
// lower role gets 403 "created by higher rank user".
Status creatorRank(const db::User& caller, std::string_view created_by);

// Adds to the user's policy map the permissions of its stored policies,
// and of those of its token's groups, on the wildcard shares and on this
// share, each under the policy's share name.
Status popPolicies(db::User& user, const db::User& authorizer, const db::Share& share);

// Admin or above; else "*" held on the share, or (when the map has no entry
// for the share) on "*", after popPolicies.
Result<bool> isShareAdmin(db::User& user, const db::User& authorizer, const db::Share& share);

}  // namespace brimlet::restful
