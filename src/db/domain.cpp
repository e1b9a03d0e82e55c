/*
 * Builds the key and value of domain records, pages through them, and deletes a record in a
 * transaction that depends on the domain's user folder being empty.
 */
#include "db/domain.h"

#include "db/keys.h"
#include "db/user.h"
#include "db/user_support.h"

namespace brimlet::db {

std::string DomainKey(std::string_view domain) {
  return Join(kDomainPrefix, rec::B64(domain));
}

std::string DomainRecordJSON(std::string_view domain) {
  return "{\"id\": " + rec::Dump(rec::OJson(std::string(domain))) + "}";
}

Page ListDomains(std::string_view start, int64_t limit) {
  Page p = listEntries(StartKeyFromToken(kDomainPrefix, start), kDomainPrefix, limit);
  p.status = p.Wrap("list domains");
  return p;
}

Status DeleteDomain(std::string_view domain) {
  // The empty name has no record: its key would be the whole family.
  if (domain.empty()) return {};
  const std::string key = DomainKey(domain);
  const std::string users = UserDomainFolder(domain);
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  // The check and the delete share one transaction, so a user stored in between makes it fail
  // instead of leaving a domain in use without its record.
  auto r = (*c)->Multiop({.not_exist = {users}, .then_deletes = {key}});
  if (!r.ok()) return {500, "delete domain: " + r.error()};
  if (!r->succeeded) return {400, "users still exist in the domain"};
  return {};
}

}  // namespace brimlet::db
