// Policies: one subject's permissions on one share of a domain, and the
// permission enumeration used wherever permissions travel (token.h).
//
//   "korvel/polm/dom" / domain / id                             main record
//   "korvel/pol/dom/usr/res" / domain / subject / storage / share  subject first
//   "korvel/pol/dom/res/usr" / domain / storage / share / subject  share first
//
// All three keys hold the policy's JSON. The index families hold one policy
// per subject and share: a second policy for a pair that has one is refused.
// A subject is a user id, a group id of bearer tokens or "*" (every user);
// a share is a share id or one of the marker shares below, whose policies
// are keyed under a storage of the same name.
#pragma once

#include <cstdint>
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

inline constexpr std::string_view kPolicyPrefix = "korvel/polm/dom";
inline constexpr std::string_view kPolicySubjectPrefix = "korvel/pol/dom/usr/res";
inline constexpr std::string_view kPolicySharePrefix = "korvel/pol/dom/res/usr";

// Marker shares: every share of the domain, administration of the domain,
// super administration.
inline constexpr std::string_view kAllShares = "*";
inline constexpr std::string_view kAdminShare = "**";
inline constexpr std::string_view kSuperShare = "***";
bool IsMarkerShare(std::string_view share);

struct Policy {
  static constexpr std::string_view kEventResource = "policy";

  std::string ID;         // "id"
  std::string Subject;    // "subject"
  std::string Sharename;  // "share"
  // "permissions": always written; null when never set.
  std::optional<std::vector<PermissionEnum>> Permissions;
  settings::PolicySettings Settings;  // "settings": always {}
  std::string Tags;                   // "tags"
  std::string Domain;                 // "domain"
  std::string Createdby;              // "created_by"
  structs::Time Createdat;            // "created_at"
  std::string Lastupdatedby;          // "last_updated_by"
  structs::Time Lastupdatedat;        // "last_updated_at"
  std::string Err;                    // "error"

  std::string ToJSON() const;
  // 400 with the decoder's message ("invalid permission <name>" for a name
  // that is no permission).
  static Result<Policy> FromJSON(std::string_view json);

  // Whether the policy grants every wanted permission: the granted ones
  // hold "*", or hold each wanted one. Repeated names count once. Nothing
  // wanted: true.
  bool Permissive(const std::vector<PermissionEnum>& wanted) const;
};

void to_json(nlohmann::ordered_json& j, const Policy& p);

std::string PolicyKey(std::string_view domain, std::string_view id);
std::string PolicySubjectKey(std::string_view domain, std::string_view subject,
                             std::string_view storage, std::string_view share);
std::string PolicyShareKey(std::string_view domain, std::string_view storage,
                           std::string_view share, std::string_view subject);

// The number of subjects with a policy on the share. 500 the store's error.
Result<int64_t> CountPolicies(std::string_view domain, std::string_view storage,
                              std::string_view share);

// Policies in creation order. With a share: the share's policies (with a
// subject as well, only that subject's one policy on the share, in a page
// without a next token); without a share: a subject's policies (on the
// storage when one is given); with only a storage: the policies on that
// storage's shares. Errors "list policies: ..." / "list policies by
// tag: ...".
Page ListPoliciesWithSort(std::string_view next_token, bool ascending,
                          std::string_view domain, std::string_view subject,
                          std::string_view share, std::string_view storage,
                          int64_t limit);
Page ListPoliciesByTagFilterWithSort(std::string_view next_token, bool ascending,
                                     std::string_view tags, std::string_view domain,
                                     std::string_view subject, std::string_view share,
                                     std::string_view storage, int64_t limit);

// For each subject in order, its policies on "*", "**", "***" and on the
// given storage and share, read in one multi-key read; records that do not
// decode are left out. 500 "get policies: ...".
Result<std::vector<Policy>> GetPoliciesFromDB(std::string_view domain,
                                              const std::vector<std::string>& subjects,
                                              std::string_view storage,
                                              std::string_view share);
// The subject's policy on the share. 404 without a text (check the code);
// 500 "get policy by names: ...".
Result<Policy> GetPolicyByNamesFromDB(std::string_view domain, std::string_view subject,
                                      std::string_view storage, std::string_view share);
// 404 without a text; 500 "get policy: ..." or "id mismatch".
Result<Policy> GetPolicyFromDBByDomain(std::string_view domain, std::string_view id);
// 400 "parse policy: ...".
Result<Policy> GetPolicyFromRequestBody(std::string_view body);

// storage is the storage of the policy's share. Post and put stamp
// Lastupdatedat. Post: 409 without a text when the id, or a policy of the
// same subject and share, exists. Put and delete: 404 without a text when
// the id is absent. An empty id, domain, subject, share or storage: 400.
Status PostPolicy(std::string_view storage, Policy& policy);
Status PutPolicy(std::string_view storage, Policy& policy);
Status DeletePolicy(std::string_view storage, const Policy& policy);

}  // namespace brimlet::db
