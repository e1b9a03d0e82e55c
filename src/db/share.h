// Shares: a folder of a storage offered to the users of a domain, with the
// permissions every user of the domain has on it and its settings.
//
//   "korvel/sham/dom" / domain / id              the share's JSON
//   "korvel/sha/dom/sto" / domain / storage / id  the same (storage index)
//
// The marker shares "*", "**" and "***" (policy.h) name no stored record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/listing.h"
#include "db/storage.h"
#include "db/token.h"
#include "settings/settings.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

inline constexpr std::string_view kSharePrefix = "korvel/sham/dom";
inline constexpr std::string_view kShareStoragePrefix = "korvel/sha/dom/sto";

// The share settings bundle: the knob blocks a share record carries.
struct ShareSettings {
  std::optional<settings::GlobalAuthSettings> Auth;     // "auth"
  std::optional<settings::ShareSettings> Share;         // "share"
  std::optional<settings::TransferSettings> Transfer;   // "transfer"
  std::optional<settings::JobSettings> Job;             // "job"
};
const settings::RecordType& KnobTable(const ShareSettings*);

struct Share {
  static constexpr std::string_view kEventResource = "share";

  std::string ID;       // "id"
  std::string Storage;  // "storage": the id of the storage holding it
  std::string Path;     // "path": within the storage, prefix in front
  std::string Prefix;   // "prefix"
  std::vector<PermissionEnum> Permissions;  // "permissions", left out when empty
  ShareSettings Settings;       // "settings", always written
  std::string Tags;             // "tags"
  std::string Domain;           // "domain"
  std::string Createdby;        // "created_by"
  structs::Time Createdat;      // "created_at"
  std::string Lastupdatedby;    // "last_updated_by"
  structs::Time Lastupdatedat;  // "last_updated_at"

  std::string ToJSON() const;
  // 400 with the decoder's message ("invalid permission <name>" ...).
  static Result<Share> FromJSON(std::string_view json);
};

void to_json(nlohmann::ordered_json& j, const Share& s);

std::string ShareKey(std::string_view domain, std::string_view id);
std::string ShareStorageKey(std::string_view domain, std::string_view storage,
                            std::string_view id);

// The stored share; a marker share is answered (id and storage the marker,
// the domain asked for) without the store. 404 "get share: no such share";
// 424 "get share: ..." for a failed read; 500 "get share: ..." for a record
// that does not decode.
Result<Share> GetShareFromDBByDomain(std::string_view domain, std::string_view id);
// The body's first JSON value. 400 "parse share: ...".
Result<Share> GetShareFromRequestBody(std::string_view body);

// The number of shares placed on the storage. 500 the store's error.
Result<int64_t> CountShares(std::string_view domain, std::string_view storage);

// The shares of a domain, or of one storage when given, in creation order.
// Errors "list shares: ..." / "list shares by tag: ...".
Page ListSharesWithSort(std::string_view next_token, bool ascending,
                        std::string_view domain, std::string_view storage,
                        int64_t limit);
Page ListSharesByTagFilterWithSort(std::string_view next_token, bool ascending,
                                   std::string_view tags, std::string_view domain,
                                   std::string_view storage, int64_t limit);

// Both keys and the event in one transaction. Post: 409 without a text
// when the share exists. Put: 404 without a text unless the storage index
// key exists (so a changed storage member is not found). Delete: 404
// without a text when absent. An empty id, domain or storage: 400.
Status PostShare(const Share& share);
Status PutShare(const Share& share);
Status DeleteShare(const Share& share);

// The made-up root share and storage of a transfer that names no local
// share: for a fresh unique id x, the storage "st.x" (block, empty path),
// the share "sh.x" on it, both created by "us.x" in the domain "do.x".
std::pair<Share, Storage> GetLocalRootShareStorage();

}  // namespace brimlet::db
