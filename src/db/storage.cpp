/*
 * Converts storages to and from JSON and keeps their S3 credentials apart from the record. The
 * record text carries both credentials as empty strings, and their values go under a separate
 * secret key, written in the same transaction as the record. Reading reverses this: the record is
 * decoded first, then the secret, if one was read, is filled into it. Posts, puts and deletes
 * share one pattern: check id and domain, build a kv::Multiops with its condition and event pairs,
 * and let rec::RunChange turn a failed condition into 409 or 404.
 */
#include "db/storage.h"

#include "db/event.h"
#include "db/keys.h"
#include "db/user_support.h"

namespace brimlet::db {

namespace {

using rec::OJson;
using settings::StorageTypeEnum;

OJson StoreJSON(const LocalStorage& l) {
  OJson j = OJson::object();
  j["path"] = l.Path;
  j["settings"] = rec::KnobsJSON(l.Settings);
  return j;
}

OJson StoreJSON(const S3Storage& s) {
  OJson j = OJson::object();
  j["endpoint"] = s.Endpoint;
  if (!s.Region.empty()) j["region"] = s.Region;
  j["bucket"] = s.Bucket;
  j["path"] = s.Path;
  // Both credentials are written as empty strings whatever they hold, so the text shows the
  // members but not the values. GetSecretJson is the one that writes them out.
  j["iam"] = "";
  j["access_key"] = s.AccessKey;
  j["access_key_secret"] = "";
  j["settings"] = rec::KnobsJSON(s.Settings);
  return j;
}

void EncodeStorage(OJson& j, const Storage& s) {
  j = OJson::object();
  j["id"] = s.ID;
  if (s.StoreType != StorageTypeEnum::Invalid) j["type"] = settings::String(s.StoreType);
  // Store holds at most one kind, so at most one of these two lines writes "store", and an empty
  // Store leaves it out. The choice follows what Store holds, not StoreType.
  if (const auto* l = s.Local()) j["store"] = StoreJSON(*l);
  if (const auto* p = s.S3()) j["store"] = StoreJSON(*p);
  j["settings"] = rec::KnobsJSON(s.Settings);
  if (!s.Tags.empty()) j["tags"] = s.Tags;
  if (!s.Domain.empty()) j["domain"] = s.Domain;
  if (!s.ClusterID.empty()) j["cluster_id"] = s.ClusterID;
  j["created_by"] = s.Createdby;
  j["created_at"] = rec::TimeJSON(s.Createdat);
  if (!s.Lastupdatedby.empty()) j["last_updated_by"] = s.Lastupdatedby;
  j["last_updated_at"] = rec::TimeJSON(s.Lastupdatedat);
}

void DecodeLocal(const OJson& j, LocalStorage& l) {
  rec::Walk(j, "LocalStorage", {"path", "settings"}, [&l](size_t i, const OJson& v) {
    if (i == 0) rec::ReadText(v, "path", &l.Path);
    if (i == 1) rec::ReadKnobs(v, &l.Settings);
  });
}

void DecodeS3(const OJson& j, S3Storage& s) {
  rec::Walk(j, "S3Storage",
            {"endpoint", "region", "bucket", "path", "iam", "access_key",
             "access_key_secret", "settings"},
            [&s](size_t i, const OJson& v) {
              switch (i) {
                case 0: rec::ReadText(v, "endpoint", &s.Endpoint); break;
                case 1: rec::ReadText(v, "region", &s.Region); break;
                case 2: rec::ReadText(v, "bucket", &s.Bucket); break;
                case 3: rec::ReadText(v, "path", &s.Path); break;
                // Unlike the encoder, the decoder does take credentials from the text, which is
                // how a request body brings in new ones.
                case 4: rec::ReadSecret(v, "iam", &s.IAM); break;
                case 5: rec::ReadText(v, "access_key", &s.AccessKey); break;
                case 6: rec::ReadSecret(v, "access_key_secret", &s.AccessKeySecret); break;
                case 7: rec::ReadKnobs(v, &s.Settings); break;
              }
            });
}

// A store part decoded by the ordinary rules into a fresh value, taken
// over only when all of it decodes; otherwise the part stays empty.
template <class Part, class Decode>
Part DecodePart(const OJson& j, Decode decode) {
  Part fresh;
  try {
    decode(j, fresh);
  } catch (const std::exception&) {
    // The reason for the failure is dropped here, and the caller then finds a required member
    // empty. A block store with a good path but settings that do not decode is therefore reported
    // as "invalid path".
    return Part{};
  }
  return fresh;
}

// Works in two steps, because the type decides how the store part is read and may come after it in
// the text. The walk reads the plain members and only remembers where "store" is; the part is
// decoded once the type is known.
void DecodeStorage(const OJson& j, Storage& s) {
  const OJson* store = nullptr;
  rec::Walk(j, "Storage",
            {"id", "type", "store", "settings", "tags", "domain", "cluster_id",
             "created_by", "created_at", "last_updated_by", "last_updated_at"},
            [&s, &store](size_t i, const OJson& v) {
              switch (i) {
                case 0: rec::ReadText(v, "id", &s.ID); break;
                case 1: {
                  // A null type leaves StoreType as it was instead of being read as a name.
                  if (v.is_null()) break;
                  std::string name;
                  rec::ReadText(v, "type", &name);
                  s.StoreType = settings::StorageTypeEnumFromString(name);
                  break;
                }
                // This points into j, which outlives the walk, so it can still be read below.
                case 2: store = &v; break;
                case 3: rec::ReadKnobs(v, &s.Settings); break;
                case 4: rec::ReadText(v, "tags", &s.Tags); break;
                case 5: rec::ReadText(v, "domain", &s.Domain); break;
                case 6: rec::ReadText(v, "cluster_id", &s.ClusterID); break;
                case 7: rec::ReadText(v, "created_by", &s.Createdby); break;
                case 8: rec::ReadTime(v, "created_at", &s.Createdat); break;
                case 9: rec::ReadText(v, "last_updated_by", &s.Lastupdatedby); break;
                case 10: rec::ReadTime(v, "last_updated_at", &s.Lastupdatedat); break;
              }
            });
  // A missing or null store is accepted whatever the type says, even with no type at all. The type
  // matters only once a store object is present.
  if (store == nullptr || store->is_null()) {
    s.Store = std::monostate{};
    return;
  }
  if (!store->is_object()) throw rec::DecodeFailure("invalid store");
  switch (s.StoreType) {
    case StorageTypeEnum::Block: {
      auto l = DecodePart<LocalStorage>(*store, DecodeLocal);
      // The path is required, and this check also catches a part that failed to decode, since
      // DecodePart then returns an empty one.
      if (l.Path.empty()) throw rec::DecodeFailure("invalid path");
      s.Store = std::move(l);
      return;
    }
    case StorageTypeEnum::S3: {
      auto p = DecodePart<S3Storage>(*store, DecodeS3);
      if (p.Endpoint.empty()) throw rec::DecodeFailure("invalid endpoint");
      if (p.Bucket.empty()) throw rec::DecodeFailure("invalid bucket");
      s.Store = std::move(p);
      return;
    }
    // A store object with no usable type cannot be decoded, so the whole record is refused rather
    // than the part being dropped.
    default: throw rec::DecodeFailure("invalid storage type");
  }
}

// Checks just the two members the keys are built from. The type and the store part are not looked
// at, so a storage without either can be written.
Status Refusal(std::string_view op, const Storage& s) {
  if (s.ID.empty()) return {400, std::string(op) + ": invalid storage id"};
  if (s.Domain.empty()) return {400, std::string(op) + ": invalid domain"};
  return {};
}

}  // namespace

// ---- the settings bundle -------------------------------------------------------

void StorageSettings::Pop(settings::Layers layers) {
  // Transfer->Pop needs a block to work on, so a bundle without one gets an empty one first. After
  // this call Transfer is set.
  if (!Transfer) Transfer.emplace();
  Transfer->Pop(layers);
}

std::string StorageSettings::String() const {
  // A missing block prints the same text as an empty one. The temporary avoids creating the block
  // in a const method.
  return Transfer ? Transfer->String() : settings::TransferSettings{}.String();
}

const settings::RecordType& KnobTable(const StorageSettings*) {
  using T = StorageSettings;
  static const settings::RecordType t("StorageSettings", {
      BRIMLET_KNOB(T, Auth, "auth"),
      BRIMLET_KNOB(T, Storage, "storage"),
      BRIMLET_KNOB(T, Job, "job"),
      BRIMLET_KNOB(T, Transfer, "transfer"),
  });
  return t;
}

// ---- the record -------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Storage& s) { EncodeStorage(j, s); }

std::string Storage::ToJSON() const { return rec::Text(EncodeStorage, *this); }

Result<Storage> Storage::FromJSON(std::string_view json) {
  return rec::FromText(json, DecodeStorage);
}

std::string Storage::GetPath() const {
  if (const auto* l = Local()) return l->Path;
  if (const auto* p = S3()) return p->Path;
  return "";
}

// At most one branch runs, so the path is moved from once at most. With an empty Store the path is
// dropped without an error.
void Storage::SetPath(std::string path) {
  if (auto* l = Local()) l->Path = std::move(path);
  if (auto* p = S3()) p->Path = std::move(path);
}

// Gives the value kept under the secret key, with both credentials in plain text, so it does not
// belong in a reply or a log. A storage that is not S3 gives an empty string.
std::string Storage::GetSecretJson() const {
  const auto* p = S3();
  if (p == nullptr) return "";
  OJson j = OJson::object();
  j["iam"] = p->IAM.Value();
  j["access_key_secret"] = p->AccessKeySecret.Value();
  return rec::Dump(j);
}

Status Storage::SetSecretFromJson(std::string_view json) {
  auto* p = S3();
  if (p == nullptr) return {};
  // Both values are decoded into locals first, so a failure halfway leaves the storage's
  // credentials as they were. On success both are replaced, and a member left out of the text ends
  // up empty.
  SecretToken iam, secret;
  try {
    rec::Walk(rec::Parse(json), "S3StorageSecret", {"iam", "access_key_secret"},
              [&](size_t i, const OJson& v) {
                rec::ReadSecret(v, i == 0 ? "iam" : "access_key_secret",
                                i == 0 ? &iam : &secret);
              });
  } catch (const std::exception& e) {
    return {500, rec::ErrorText(e)};
  }
  p->IAM = std::move(iam);
  p->AccessKeySecret = std::move(secret);
  return {};
}

// ---- keys and operations ------------------------------------------------------

std::string StorageKey(std::string_view domain, std::string_view id) {
  return Join(kStoragePrefix, rec::B64(domain), rec::B64(id));
}

std::string StorageSecretKey(std::string_view domain, std::string_view id) {
  return Join(kStorageSecretPrefix, rec::B64(domain), rec::B64(id));
}

Result<Storage> GetStorageFromDBByDomain(std::string_view domain, std::string_view id,
                                         bool with_secret) {
  // An empty domain or id cannot name a record, so it gets the same 404 as an absent one without
  // asking the store.
  if (domain.empty() || id.empty()) return Status{404, "no such storage"};
  auto read = rec::ReadRecordAndSecret("get storage", 424, StorageKey(domain, id),
                                       StorageSecretKey(domain, id), with_secret);
  if (!read.ok()) return read.status();
  if (!read->record) return Status{404, "no such storage"};
  auto s = Storage::FromJSON(*read->record);
  if (!s.ok()) return Status{500, s.error()};
  // A secret that was not asked for or not found is no error: the storage is returned with the
  // credentials its record text gave, which are empty for text from EncodeStorage.
  if (read->secret) {
    if (Status st = s->SetSecretFromJson(*read->secret); !st.ok()) return st;
  }
  return s;
}

Result<Storage> GetStorageFromRequestBody(std::string_view body) {
  auto s = Storage::FromJSON(body);
  if (!s.ok()) return Status{400, "parse storage: " + s.error()};
  return s;
}

namespace {
// One credential is enough to count. GetSecretJson writes both, so a put that sets only IAM also
// stores an empty access key secret in place of the earlier one.
bool HasCredentials(const Storage& s) {
  const auto* p = s.S3();
  return p != nullptr && (!p->IAM.empty() || !p->AccessKeySecret.empty());
}
}  // namespace

Status PostStorage(const Storage& s) {
  constexpr std::string_view kOp = "post storage";
  if (Status r = Refusal(kOp, s); !r.ok()) return r;
  auto json = rec::EncodeFor(kOp, s, 400);
  if (!json.ok()) return json.status();
  const std::string key = StorageKey(s.Domain, s.ID);
  // The condition covers the record key only. A leftover secret key does not block the post; it is
  // overwritten or deleted below.
  kv::Multiops ops{.not_exist = {key}, .then_puts = GetEventPairs(s, "post")};
  ops.then_puts.push_back({key, *json});
  const std::string secret_key = StorageSecretKey(s.Domain, s.ID);
  if (HasCredentials(s)) {
    ops.then_puts.push_back({secret_key, s.GetSecretJson()});
  } else {
    // A secret left by an earlier record of the id is not this one's.
    ops.then_deletes.push_back(secret_key);
  }
  return rec::RunChange(kOp, ops, 409);
}

// Replaces the record and decides separately about the secret. Since two empty credentials mean
// "keep", an S3 put cannot be used to clear the stored ones; changing the storage to another kind
// or deleting it removes them.
Status PutStorage(const Storage& s) {
  constexpr std::string_view kOp = "put storage";
  if (Status r = Refusal(kOp, s); !r.ok()) return r;
  auto json = rec::EncodeFor(kOp, s, 500);
  if (!json.ok()) return json.status();
  const std::string key = StorageKey(s.Domain, s.ID);
  kv::Multiops ops{.exist = {key}};
  ops.then_puts.push_back({key, *json});
  for (auto& e : GetEventPairs(s, "put")) ops.then_puts.push_back(std::move(e));
  // An S3 change that carries no credential (the record as read without
  // its secret, or a request that leaves them out) keeps the stored ones;
  // a record that is no S3 storage has none.
  const std::string secret_key = StorageSecretKey(s.Domain, s.ID);
  if (s.S3() == nullptr) {
    ops.then_deletes.push_back(secret_key);
  } else if (HasCredentials(s)) {
    ops.then_puts.push_back({secret_key, s.GetSecretJson()});
  }
  return rec::RunChange(kOp, ops, 404);
}

Status DeleteStorage(const Storage& s) {
  constexpr std::string_view kOp = "delete storage";
  if (Status r = Refusal(kOp, s); !r.ok()) return r;
  const std::string key = StorageKey(s.Domain, s.ID);
  // The secret key is deleted along with the record but is not part of the condition, because a
  // storage without credentials has no such key and must still be deletable.
  kv::Multiops ops{.exist = {key}, .then_deletes = {key, StorageSecretKey(s.Domain, s.ID)},
                   .then_puts = GetEventPairs(s, "delete")};
  return rec::RunChange(kOp, ops, 404);
}

Page ListStoragesWithSort(std::string_view next_token, bool ascending,
                          std::string_view domain, int64_t limit) {
  // The listing runs over the record keys, so its entries carry the blanked credentials; the
  // secrets are read only by GetStorageFromDBByDomain.
  Page p = listEntriesWithSort(next_token, ascending, Join(kStoragePrefix, rec::B64(domain)),
                               limit);
  p.status = p.Wrap("list storages");
  return p;
}

Page ListStoragesTagFilterWithSort(std::string_view next_token, bool ascending,
                                   std::string_view tags, std::string_view domain,
                                   int64_t limit) {
  Page p = listEntriesByTagFilterWithSort(next_token, ascending, tags,
                                          Join(kStoragePrefix, rec::B64(domain)), limit);
  p.status = p.Wrap("list storages by tag");
  return p;
}

}  // namespace brimlet::db
