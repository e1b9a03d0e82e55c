// Domains: the small record that lists a domain, written with every new
// user of the domain and removed when its last user goes.
//
//   "korvel/dom" / domain   {"id": "<domain>"}
//
// No audit event is written for a domain record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/listing.h"
#include "structs/status.h"

namespace brimlet::db {

inline constexpr std::string_view kDomainPrefix = "korvel/dom";

std::string DomainKey(std::string_view domain);
// The record's value: the one member "id" with exactly one blank after
// the colon and none elsewhere outside the (escaped) name.
std::string DomainRecordJSON(std::string_view domain);

// One page of domain records in key order, from the start text (the
// decoded next token). Errors are "list domains: ..." with the paging
// status.
Page ListDomains(std::string_view start, int64_t limit);

// Removes the domain's record when no user of the domain is stored: 200
// whether a record was there or not; 400 "users still exist in the
// domain" (nothing removed); 500 the pool's error or "delete domain: ...".
Status DeleteDomain(std::string_view domain);

}  // namespace brimlet::db
