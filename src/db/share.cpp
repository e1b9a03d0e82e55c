/*
 * Converts shares to and from JSON and stores each one twice, under its domain and id and under
 * its domain, storage and id. Lookups by id and listings of a whole domain use the first key,
 * while counts and listings for one storage use the second, so both copies must hold the same
 * text. A write checks the members that build the keys, encodes the record, gathers its condition,
 * both keys and the event pairs in one kv::Multiops, and gives rec::RunChange the status code to
 * answer when the condition fails.
 */
#include "db/share.h"

#include "db/event.h"
#include "db/keys.h"
#include "db/policy.h"
#include "db/user_support.h"
#include "structs/uid.h"

namespace brimlet::db {

namespace {

using rec::OJson;

// The order of the assignments is the order of the members in the text, since the JSON type is an
// ordered one. Empty permissions, tags, domain and last updater are left out; storage, path and
// prefix are written even when empty.
void EncodeShare(OJson& j, const Share& s) {
  j = OJson::object();
  j["id"] = s.ID;
  j["storage"] = s.Storage;
  j["path"] = s.Path;
  j["prefix"] = s.Prefix;
  if (!s.Permissions.empty()) j["permissions"] = rec::PermissionsJSON(s.Permissions);
  j["settings"] = rec::KnobsJSON(s.Settings);
  if (!s.Tags.empty()) j["tags"] = s.Tags;
  if (!s.Domain.empty()) j["domain"] = s.Domain;
  j["created_by"] = s.Createdby;
  j["created_at"] = rec::TimeJSON(s.Createdat);
  if (!s.Lastupdatedby.empty()) j["last_updated_by"] = s.Lastupdatedby;
  j["last_updated_at"] = rec::TimeJSON(s.Lastupdatedat);
}

void DecodeShare(const OJson& j, Share& s) {
  rec::Walk(j, "Share",
            {"id", "storage", "path", "prefix", "permissions", "settings", "tags",
             "domain", "created_by", "created_at", "last_updated_by", "last_updated_at"},
            [&s](size_t i, const OJson& v) {
              // The case numbers are positions in the name list above, so a member added or moved
              // there has to be added or moved here as well.
              switch (i) {
                case 0: rec::ReadText(v, "id", &s.ID); break;
                case 1: rec::ReadText(v, "storage", &s.Storage); break;
                case 2: rec::ReadText(v, "path", &s.Path); break;
                case 3: rec::ReadText(v, "prefix", &s.Prefix); break;
                case 4: rec::ReadPermissions(v, "permissions", &s.Permissions); break;
                case 5: rec::ReadKnobs(v, &s.Settings); break;
                case 6: rec::ReadText(v, "tags", &s.Tags); break;
                case 7: rec::ReadText(v, "domain", &s.Domain); break;
                case 8: rec::ReadText(v, "created_by", &s.Createdby); break;
                case 9: rec::ReadTime(v, "created_at", &s.Createdat); break;
                case 10: rec::ReadText(v, "last_updated_by", &s.Lastupdatedby); break;
                case 11: rec::ReadTime(v, "last_updated_at", &s.Lastupdatedat); break;
              }
            });
}

// Checks the three members the keys are built from, in this order, and the first empty one decides
// the text: a post with neither domain nor storage answers "post share: invalid domain".
Status Refusal(std::string_view op, const Share& s) {
  auto refuse = [op](std::string_view what) {
    return Status{400, std::string(op) + ": invalid " + std::string(what)};
  };
  if (s.ID.empty()) return refuse("share id");
  if (s.Domain.empty()) return refuse("domain");
  if (s.Storage.empty()) return refuse("storage");
  return {};
}

// Without a storage the listing walks the domain's main keys, otherwise that storage's index keys.
// Both hold the full share JSON, so callers get the same kind of entry either way.
std::string ListPrefix(std::string_view domain, std::string_view storage) {
  if (storage.empty()) return Join(kSharePrefix, rec::B64(domain));
  return Join(kShareStoragePrefix, rec::B64(domain), rec::B64(storage));
}

}  // namespace

// The pointer is never read; its type alone selects this overload. The table is built on the first
// call and lives until the program ends, so the reference stays valid.
const settings::RecordType& KnobTable(const ShareSettings*) {
  using T = ShareSettings;
  static const settings::RecordType t("ShareSettings", {
      BRIMLET_KNOB(T, Auth, "auth"),
      BRIMLET_KNOB(T, Share, "share"),
      BRIMLET_KNOB(T, Transfer, "transfer"),
      BRIMLET_KNOB(T, Job, "job"),
  });
  return t;
}

void to_json(nlohmann::ordered_json& j, const Share& s) { EncodeShare(j, s); }

std::string Share::ToJSON() const { return rec::Text(EncodeShare, *this); }

Result<Share> Share::FromJSON(std::string_view json) {
  return rec::FromText(json, DecodeShare);
}

std::string ShareKey(std::string_view domain, std::string_view id) {
  return Join(kSharePrefix, rec::B64(domain), rec::B64(id));
}

std::string ShareStorageKey(std::string_view domain, std::string_view storage,
                            std::string_view id) {
  return Join(kShareStoragePrefix, rec::B64(domain), rec::B64(storage), rec::B64(id));
}

Result<Share> GetShareFromDBByDomain(std::string_view domain, std::string_view id) {
  // Markers are answered before the check for empty arguments and before a store client is taken,
  // so this branch works with an empty domain and without a store.
  if (IsMarkerShare(id)) {
    Share s;
    s.ID = std::string(id);
    s.Storage = std::string(id);
    s.Domain = std::string(domain);
    return s;
  }
  const Status absent{404, "get share: no such share"};
  if (id.empty() || domain.empty()) return absent;
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  auto v = (*c)->Get(ShareKey(domain, id));
  if (!v.ok()) return Status{424, "get share: " + v.error()};
  // A successful read with an empty value means the key is not there. That is a 404, kept apart
  // from the 424 of a store that failed to answer.
  if (v->empty()) return absent;
  auto s = Share::FromJSON(*v);
  if (!s.ok()) return Status{500, "get share: " + s.error()};
  return s;
}

Result<Share> GetShareFromRequestBody(std::string_view body) {
  auto s = Share::FromJSON(body);
  if (!s.ok()) return Status{400, "parse share: " + s.error()};
  return s;
}

Result<int64_t> CountShares(std::string_view domain, std::string_view storage) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  // Counts index keys and decodes no record, so the number is right only while posts and deletes
  // change the index together with the main key.
  auto n = (*c)->Count(Join(kShareStoragePrefix, rec::B64(domain), rec::B64(storage)));
  if (!n.ok()) return Status{500, n.error()};
  return *n;
}

Page ListSharesWithSort(std::string_view next_token, bool ascending,
                        std::string_view domain, std::string_view storage,
                        int64_t limit) {
  Page p = listEntriesWithSort(next_token, ascending, ListPrefix(domain, storage), limit);
  p.status = p.Wrap("list shares");
  return p;
}

Page ListSharesByTagFilterWithSort(std::string_view next_token, bool ascending,
                                   std::string_view tags, std::string_view domain,
                                   std::string_view storage, int64_t limit) {
  Page p = listEntriesByTagFilterWithSort(next_token, ascending, tags,
                                          ListPrefix(domain, storage), limit);
  p.status = p.Wrap("list shares by tag");
  return p;
}

Status PostShare(const Share& s) {
  constexpr std::string_view kOp = "post share";
  if (Status r = Refusal(kOp, s); !r.ok()) return r;
  auto json = rec::EncodeFor(kOp, s, 500);
  if (!json.ok()) return json.status();
  const std::string key = ShareKey(s.Domain, s.ID);
  // Only the main key is tested, which makes an id unique in its domain whatever the storage:
  // posting "sh.1" on storage "b" gives 409 when "sh.1" already exists on storage "a".
  kv::Multiops ops{.not_exist = {key}};
  ops.then_puts = {{key, *json}, {ShareStorageKey(s.Domain, s.Storage, s.ID), *json}};
  for (auto& e : GetEventPairs(s, "post")) ops.then_puts.push_back(std::move(e));
  return rec::RunChange(kOp, ops, 409);
}

Status PutShare(const Share& s) {
  constexpr std::string_view kOp = "put share";
  if (Status r = Refusal(kOp, s); !r.ok()) return r;
  auto json = rec::EncodeFor(kOp, s, 500);
  if (!json.ok()) return json.status();
  const std::string index = ShareStorageKey(s.Domain, s.Storage, s.ID);
  // The condition is on the index key because a put under another storage would write a second
  // index record and leave the first one behind.
  kv::Multiops ops{.exist = {index}};
  ops.then_puts = {{ShareKey(s.Domain, s.ID), *json}, {index, *json}};
  // The events join the same transaction, so a refused put records no event.
  for (auto& e : GetEventPairs(s, "put")) ops.then_puts.push_back(std::move(e));
  return rec::RunChange(kOp, ops, 404);
}

Status DeleteShare(const Share& s) {
  constexpr std::string_view kOp = "delete share";
  if (Status r = Refusal(kOp, s); !r.ok()) return r;
  const std::string key = ShareKey(s.Domain, s.ID);
  // The index key must be there too: a record naming another storage would
  // delete the share and leave its index record listed and counted.
  const std::string index = ShareStorageKey(s.Domain, s.Storage, s.ID);
  kv::Multiops ops{.exist = {key, index},
                   .then_deletes = {key, index},
                   .then_puts = GetEventPairs(s, "delete")};
  return rec::RunChange(kOp, ops, 404);
}

// Nothing is stored here. One fresh id is used for all four names, so the pair matches itself and
// differs from the pair of any other call. The storage path stays empty, which Storage::FromJSON
// refuses for a block storage, so this storage cannot be passed on as JSON and read back.
std::pair<Share, Storage> GetLocalRootShareStorage() {
  const std::string x = structs::NewUID().String();
  Storage storage;
  storage.ID = "st." + x;
  storage.StoreType = settings::StorageTypeEnum::Block;
  storage.Store = LocalStorage{};
  storage.Createdby = "us." + x;
  storage.Domain = "do." + x;
  Share share;
  share.ID = "sh." + x;
  share.Storage = storage.ID;
  share.Createdby = storage.Createdby;
  share.Domain = storage.Domain;
  return {std::move(share), std::move(storage)};
}

}  // namespace brimlet::db
