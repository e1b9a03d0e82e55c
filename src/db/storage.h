// Storages: where files live and how to reach them, a folder of the host
// ("block") or a bucket of an S3-compatible store ("s3").
//
//   "korvel/stom/dom" / domain / id      the record's JSON (credentials as "")
//   "korvel/stom/sec/dom" / domain / id  {"iam":..,"access_key_secret":..}
//
// The secret family lies outside the record family, so listings never show
// it; it is written with an S3 record and never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "db/listing.h"
#include "db/token.h"
#include "settings/settings.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

inline constexpr std::string_view kStoragePrefix = "korvel/stom/dom";
inline constexpr std::string_view kStorageSecretPrefix = "korvel/stom/sec/dom";

// The storage settings bundle: the knob blocks a storage record carries.
// A knob record, so a bundle is a layer of knob resolution.
struct StorageSettings {
  std::optional<settings::GlobalAuthSettings> Auth;       // "auth"
  std::optional<settings::StorageSettings> Storage;       // "storage"
  std::optional<settings::JobSettings> Job;               // "job"
  std::optional<settings::TransferSettings> Transfer;     // "transfer"

  // Those of the transfer block (made when absent).
  void Pop(settings::Layers layers = {});
  std::string String() const;
};
const settings::RecordType& KnobTable(const StorageSettings*);

// The local store part.
struct LocalStorage {
  std::string Path;                 // "path": the root folder, as given
  settings::LocalSettings Settings;  // "settings": {"local_file_mode"}
};

// The S3 store part.
struct S3Storage {
  std::string Endpoint;             // "endpoint"
  std::string Region;               // "region", left out when empty
  std::string Bucket;               // "bucket"
  std::string Path;                 // "path": the key prefix of the root
  SecretToken IAM;                  // "iam": always ""
  std::string AccessKey;            // "access_key"
  SecretToken AccessKeySecret;      // "access_key_secret": always ""
  settings::AMZSettings Settings;   // "settings": the amz_* texts
};

struct Storage {
  static constexpr std::string_view kEventResource = "storage";

  std::string ID;  // "id"
  settings::StorageTypeEnum StoreType = settings::StorageTypeEnum::Invalid;  // "type"
  // "store": chosen by the type; left out when absent.
  std::variant<std::monostate, LocalStorage, S3Storage> Store;
  StorageSettings Settings;      // "settings", always written
  std::string Tags;              // "tags"
  std::string Domain;            // "domain"
  std::string ClusterID;         // "cluster_id"
  std::string Createdby;         // "created_by"
  structs::Time Createdat;       // "created_at"
  std::string Lastupdatedby;     // "last_updated_by"
  structs::Time Lastupdatedat;   // "last_updated_at"
  bool WithMeta = false;         // in memory only

  LocalStorage* Local() { return std::get_if<LocalStorage>(&Store); }
  const LocalStorage* Local() const { return std::get_if<LocalStorage>(&Store); }
  S3Storage* S3() { return std::get_if<S3Storage>(&Store); }
  const S3Storage* S3() const { return std::get_if<S3Storage>(&Store); }

  std::string ToJSON() const;
  // Decodes a record and its store part: with "store" present, a "block"
  // part needs a path ("invalid path"), an "s3" part an endpoint ("invalid
  // endpoint") and a bucket ("invalid bucket"), another type is "invalid
  // storage type"; a store part whose members do not decode takes over
  // nothing and so fails the same way. 400 with the text.
  static Result<Storage> FromJSON(std::string_view json);

  // The store part's path; "" without one.
  std::string GetPath() const;
  // Replaces the store part's path, keeping the rest; no part: nothing.
  void SetPath(std::string path);
  // The secret part's JSON for an S3 store part, else "".
  std::string GetSecretJson() const;
  // Puts the secret part's credentials into an S3 store part (a missing
  // member leaves the credential empty); other parts: 200, nothing done.
  // 500 with the decoder's error, nothing changed.
  Status SetSecretFromJson(std::string_view json);
};

void to_json(nlohmann::ordered_json& j, const Storage& s);

std::string StorageKey(std::string_view domain, std::string_view id);
std::string StorageSecretKey(std::string_view domain, std::string_view id);

// The record, with_secret also its credentials, read in one transaction.
// 404 "no such storage"; 424 "get storage: ..."; 500 the decoder's error.
Result<Storage> GetStorageFromDBByDomain(std::string_view domain, std::string_view id,
                                         bool with_secret);
// 400 "parse storage: ...".
Result<Storage> GetStorageFromRequestBody(std::string_view body);

// The caller fills the domain, id and audit fields. Post: the event, the
// record and (S3) the secret part; 409 without a text when it exists. Put:
// the record, the event and, when the S3 part carries a credential, the
// secret part (one without credentials keeps the stored ones); 404 without
// a text when absent. Delete: the record with its event (the secret part
// stays); 404 when absent. An empty id or domain: 400.
Status PostStorage(const Storage& storage);
Status PutStorage(const Storage& storage);
Status DeleteStorage(const Storage& storage);

// A domain's storages in creation order. Errors "list storages: ..." /
// "list storages by tag: ...".
Page ListStoragesWithSort(std::string_view next_token, bool ascending,
                          std::string_view domain, int64_t limit);
Page ListStoragesTagFilterWithSort(std::string_view next_token, bool ascending,
                                   std::string_view tags, std::string_view domain,
                                   int64_t limit);

}  // namespace brimlet::db
