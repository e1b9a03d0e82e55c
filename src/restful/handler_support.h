// What the record handlers share beyond helpers.h: the role test, the
// super users' domain and the paged list of a record family.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/listing.h"
#include "db/user.h"
#include "restful/helpers.h"

namespace brimlet::restful {

inline constexpr std::string_view kSuperDomain = "BRIMLET_SUPER_DOMAIN";

inline bool belowAdmin(const db::User& u) { return u.Role < db::UserRole::kAdmin; }

// Whether the caller is another user than the one who vouches for it: the
// subject a bearer token's issuer acts as.
inline bool assumedSubject(const std::optional<db::JWTToken>& claims) {
  return claims && !claims->Subject.empty() && claims->Subject != claims->Issuer;
}

// The listing of a family: the cursor as received, the order, the tags
// ("" when the query gives none) and the limit.
using Lister = std::function<db::Page(std::string_view next, bool ascending, std::string_view tags, int64_t limit)>;

// `limit` up to MaxNumberofRecordsInResponse, then the page of the list.
void listRecords(http::ResponseWriter& w, const http::Request& r, const Lister& list);

}  // namespace brimlet::restful
