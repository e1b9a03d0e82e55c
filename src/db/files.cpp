/*
 * Converts file, transfer and usage records to and from JSON, and keeps upload-id records and
 * per-session file records in etcd. Writing goes through Encode, which builds an object in a fixed
 * member order; reading goes through Decode, which fills a record the caller supplies and leaves
 * members absent from the text as they were. The store operations depend on that: they decode a
 * stored record over the caller's one. Posting, swapping, reading and deleting an upload id all
 * meet at the key made from domain, transfer and path, and rely on transaction conditions, not on
 * locks, when sessions compete.
 */
#include "db/files.h"

#include <array>
#include <utility>

#include "db/keys.h"
#include "db/session.h"
#include "db/token.h"
#include "db/transfer_ops_support.h"
#include "db/transfer_json.h"
#include "kv/kv.h"
#include "structs/encoding.h"

namespace brimlet::db {

using jsonf::json;
using jsonf::ojson;

namespace {

// The position in the table is the enumerator's number, in both directions: "file" stands at 2 and
// so is FileTypeEnum 2. A new name must take the place its enumerator has.
constexpr std::array<std::string_view, 5> kFileTypeNames = {"", "folder", "file", "link",
                                                            "IRREGULAR"};
// Indexed by enumerator number too, so "STANDARD_IA" is 4. Putting a name in the middle would
// shift the meaning of all that follow.
constexpr std::array<std::string_view, 10> kFileClassNames = {
    "",           "STANDARD",   "REDUCED_REDUNDANCY",  "GLACIER",      "STANDARD_IA",
    "ONEZONE_IA", "INTELLIGENT_TIERING", "DEEP_ARCHIVE", "OUTPOSTS", "GLACIER_IR"};

using jsonf::IndexOf;

// An empty map writes no member at all. Otherwise the keys come out sorted, since the map is
// walked in its order.
void PutMeta(ojson& j, const std::map<std::string, std::string>& meta) {
  if (meta.empty()) return;
  ojson m = ojson::object();
  for (const auto& [k, v] : meta) m[k] = v;
  j["meta"] = std::move(m);
}

// Replaces the whole map and does not merge into it. Null values are skipped, so
// {"a":"1","b":null} leaves only "a". The result is built aside and moved in last: a value that is
// no string throws before the old map is touched.
void ReadMeta(const json& v, std::map<std::string, std::string>& out) {
  jsonf::RequireObject(v);
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_null()) m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
}

// Leaves meta to the callers, because it stands last in FileBasics but between id and error in
// FileInfoJSO. Empty members are not written.
void EncodeBasics(ojson& j, const FileBasics& f) {
  if (!f.Name.empty()) j["name"] = f.Name;
  if (!f.Path.empty()) j["path"] = f.Path;
  if (f.Type != FileTypeEnum::kNone) j["type"] = String(f.Type);
  if (f.Class != FileClassEnum::kNone) j["class"] = String(f.Class);
  if (!f.Target.empty()) j["target"] = f.Target;
}

// The FileBasics members but meta; true when the name was one of them.
bool DecodeBasicsMember(const std::string& k, const json& v, FileBasics& f) {
  if (k == "name") {
    f.Name = v.get<std::string>();
  } else if (k == "path") {
    f.Path = v.get<std::string>();
  } else if (k == "type") {
    from_json(v, f.Type);
  } else if (k == "class") {
    from_json(v, f.Class);
  } else if (k == "target") {
    f.Target = v.get<std::string>();
  } else {
    // Tells the caller to try the name against its own members; a name that nobody knows is
    // ignored.
    return false;
  }
  return true;
}

ojson Encode(const FileBasics& f) {
  ojson j = ojson::object();
  EncodeBasics(j, f);
  PutMeta(j, f.Meta);
  return j;
}

ojson Encode(const FileInfoJSO& f) {
  ojson j = ojson::object();
  EncodeBasics(j, f);
  // The size is written even when it is 0, so an empty file shows one, while an mtime of 0 counts
  // as unknown and is left out.
  j["size"] = f.Size;
  if (f.MTime != 0) j["mtime"] = f.MTime;
  if (!f.ID.empty()) j["id"] = f.ID;
  PutMeta(j, f.Meta);
  if (!f.Err.empty()) j["error"] = f.Err;
  return j;
}

// Path, type and created_at are in every record, even when empty; the others appear only when set.
// Unlike in FileInfoJSO, a size of 0 is left out.
ojson Encode(const TransferFile& f) {
  ojson j = ojson::object();
  j["path"] = f.Path;
  if (f.Size != 0) j["size"] = f.Size;
  j["type"] = f.FileType;
  if (f.MTime) j["mtime"] = jsonf::TimeText(*f.MTime);
  if (!f.TransferID.empty()) j["transfer"] = f.TransferID;
  if (!f.UploadID.empty()) j["upload_id"] = f.UploadID;
  if (!f.Err.empty()) j["error"] = f.Err;
  if (!f.Domain.empty()) j["domain"] = f.Domain;
  if (!f.Createdby.empty()) j["created_by"] = f.Createdby;
  if (!f.AuthorizedBy.empty()) j["authorized_by"] = f.AuthorizedBy;
  j["created_at"] = jsonf::TimeText(f.Createdat);
  return j;
}

// Every member is written, zeros and empty texts included.
ojson Encode(const HTTPUsage& u) {
  ojson j = ojson::object();
  j["id"] = u.ID;
  j["create_at"] = u.Createat;
  j["delete_at"] = u.Deleteat;
  j["subscription_id"] = u.SubscriptionID;
  j["team_id"] = u.TeamID;
  j["channel_id"] = u.ChannelID;
  j["time_at"] = u.Timeat;
  j["throughput"] = u.Throughput;
  j["throughput_update_at"] = u.ThroughputUpdateat;
  j["throughput_billed"] = u.ThroughputBilled;
  j["throughput_billed_at"] = u.ThroughputBilledat;
  j["volume"] = u.Volume;
  j["volume_update_at"] = u.VolumeUpdateat;
  j["volume_billed"] = u.VolumeBilled;
  j["volume_billed_at"] = u.VolumeBilledat;
  return j;
}

void Decode(const json& j, FileBasics& f) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (DecodeBasicsMember(k, v, f)) return;
    if (k == "meta") ReadMeta(v, f.Meta);
  });
}

void Decode(const json& j, FileInfoJSO& f) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (DecodeBasicsMember(k, v, f)) return;
    if (k == "size") {
      f.Size = jsonf::Int64Of(v);
    } else if (k == "mtime") {
      f.MTime = jsonf::Int64Of(v);
    } else if (k == "id") {
      f.ID = v.get<std::string>();
    } else if (k == "meta") {
      ReadMeta(v, f.Meta);
    } else if (k == "error") {
      f.Err = v.get<std::string>();
    }
  });
}

// Members missing from the text keep the value f had before. Because empty members are not
// encoded, a caller that reuses a filled record must clear what should not carry over.
void Decode(const json& j, TransferFile& f) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (k == "path") {
      f.Path = v.get<std::string>();
    } else if (k == "size") {
      f.Size = jsonf::Int64Of(v);
    } else if (k == "type") {
      f.FileType = v.get<std::string>();
    } else if (k == "mtime") {
      f.MTime = jsonf::TimeOf(v);
    } else if (k == "transfer") {
      f.TransferID = v.get<std::string>();
    } else if (k == "upload_id") {
      f.UploadID = v.get<std::string>();
    } else if (k == "error") {
      f.Err = v.get<std::string>();
    } else if (k == "domain") {
      f.Domain = v.get<std::string>();
    } else if (k == "created_by") {
      f.Createdby = v.get<std::string>();
    } else if (k == "authorized_by") {
      f.AuthorizedBy = v.get<std::string>();
    } else if (k == "created_at") {
      f.Createdat = jsonf::TimeOf(v);
    }
  });
}

void Decode(const json& j, HTTPUsage& u) {
  // Each JSON name is paired with the address of its field, one table for numbers and one for
  // texts. The names must match those in Encode, "create_at" included, and none stands in both
  // tables, so a member sets at most one field.
  const std::pair<std::string_view, int64_t*> ints[] = {
      {"create_at", &u.Createat},
      {"delete_at", &u.Deleteat},
      {"time_at", &u.Timeat},
      {"throughput", &u.Throughput},
      {"throughput_update_at", &u.ThroughputUpdateat},
      {"throughput_billed", &u.ThroughputBilled},
      {"throughput_billed_at", &u.ThroughputBilledat},
      {"volume", &u.Volume},
      {"volume_update_at", &u.VolumeUpdateat},
      {"volume_billed", &u.VolumeBilled},
      {"volume_billed_at", &u.VolumeBilledat},
  };
  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &u.ID},
      {"subscription_id", &u.SubscriptionID},
      {"team_id", &u.TeamID},
      {"channel_id", &u.ChannelID},
  };
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    for (const auto& [name, p] : ints) {
      if (k == name) *p = jsonf::Int64Of(v);
    }
    for (const auto& [name, p] : texts) {
      if (k == name) *p = v.get<std::string>();
    }
  });
}

// A failure partway can leave out with some members already set. A caller that must keep its
// record whole decodes into a copy.
template <class T>
Status DecodeText(std::string_view text, T& out) {
  return jsonf::ParseWith(text, [&](const json& j) { Decode(j, out); });
}

}  // namespace

// ---- enumerations ---------------------------------------------------------------

std::string_view String(FileTypeEnum v) {
  return jsonf::NameOf(kFileTypeNames, static_cast<size_t>(v));
}
std::string_view String(FileClassEnum v) {
  return jsonf::NameOf(kFileClassNames, static_cast<size_t>(v));
}
FileTypeEnum FileTypeEnumFromString(std::string_view name) {
  return static_cast<FileTypeEnum>(IndexOf(kFileTypeNames, name));
}
FileClassEnum FileClassEnumFromString(std::string_view name) {
  return static_cast<FileClassEnum>(IndexOf(kFileClassNames, name));
}

// The conversions are templates over the JSON type, so that the sorted and the ordered kind share
// one body.
template <class J>
void to_json(J& j, const FileTypeEnum& v) {
  j = std::string(String(v));
}
template <class J>
void from_json(const J& j, FileTypeEnum& v) {
  v = FileTypeEnumFromString(j.template get<std::string>());
}
template <class J>
void to_json(J& j, const FileClassEnum& v) {
  j = std::string(String(v));
}
template <class J>
void from_json(const J& j, FileClassEnum& v) {
  v = FileClassEnumFromString(j.template get<std::string>());
}

// ---- records ----------------------------------------------------------------------

template <class J, class T>
void EncodeAs(J& j, const T& r) {
  // Encode returns the ordered kind whatever J is, so the member order is decided in one place.
  jsonf::Assign(j, Encode(r));
}
// The counterpart for reading: Decode is written once, for the plain kind, and DecodeAny gives it
// that from either one.
template <class J, class T>
void DecodeAs(const J& j, T& r) {
  jsonf::DecodeAny(j, [&](const json& x) { Decode(x, r); });
}

template <class J> void to_json(J& j, const FileBasics& f) { EncodeAs(j, f); }
template <class J> void from_json(const J& j, FileBasics& f) { DecodeAs(j, f); }
template <class J> void to_json(J& j, const FileInfoJSO& f) { EncodeAs(j, f); }
template <class J> void from_json(const J& j, FileInfoJSO& f) { DecodeAs(j, f); }
template <class J> void to_json(J& j, const TransferFile& f) { EncodeAs(j, f); }
template <class J> void from_json(const J& j, TransferFile& f) { DecodeAs(j, f); }
template <class J> void to_json(J& j, const HTTPUsage& u) { EncodeAs(j, u); }
template <class J> void from_json(const J& j, HTTPUsage& u) { DecodeAs(j, u); }

// The templates are defined in this source file, so other sources can link to them only if they
// are instantiated here. A new record type needs its own line below.
#define BRIMLET_FILES_JSON(T)                     \
  template void to_json<json>(json&, const T&);   \
  template void from_json<json>(const json&, T&); \
  template void to_json<ojson>(ojson&, const T&); \
  template void from_json<ojson>(const ojson&, T&);
BRIMLET_FILES_JSON(FileTypeEnum)
BRIMLET_FILES_JSON(FileClassEnum)
BRIMLET_FILES_JSON(FileBasics)
BRIMLET_FILES_JSON(FileInfoJSO)
BRIMLET_FILES_JSON(TransferFile)
BRIMLET_FILES_JSON(HTTPUsage)
#undef BRIMLET_FILES_JSON

std::string FileBasics::ToJSON() const { return Encode(*this).dump(); }
std::string FileInfoJSO::ToJSON() const { return Encode(*this).dump(); }
std::string TransferFile::ToJSON() const { return Encode(*this).dump(); }
std::string HTTPUsage::ToJSON() const { return Encode(*this).dump(); }

Status DecodeTransferFile(std::string_view text, TransferFile& out) { return DecodeText(text, out); }
Status DecodeFileInfoJSO(std::string_view text, FileInfoJSO& out) { return DecodeText(text, out); }

Result<FileBasics> GetFileBasicFromRequestBody(std::string_view body) {
  // Starts from an empty record, so whatever the request leaves out keeps its default.
  FileBasics f;
  if (Status s = DecodeText(body, f); !s.ok()) return s.Wrap("parse file request");
  return f;
}

// ---- keys -------------------------------------------------------------------------

std::string UploadIDKey(std::string_view domain, std::string_view transfer_id,
                        std::string_view path) {
  // Encoding keeps slashes inside a path from splitting the key: "a/b" becomes "YS9i". Domain and
  // transfer come first, so that one transfer's records lie together and can be listed by prefix.
  return Join("korvel/fls/tra/dom", structs::Base64URLEncode(domain),
              structs::Base64URLEncode(transfer_id), structs::Base64URLEncode(path));
}

std::string SessionFilesPrefix(std::string_view domain, std::string_view transfer_id,
                               std::string_view session_id) {
  // Ends without a slash; PutFiles adds it with the encoded path.
  return Join("korvel/fls/ses/dom", structs::Base64URLEncode(domain),
              structs::Base64URLEncode(transfer_id), structs::Base64URLEncode(session_id));
}

// ---- store operations ----------------------------------------------------------------

namespace {

// The stored record of key among a transaction's reads, decoded over f;
// the version of the key (0 when it is not among them).
Result<int64_t> StoredRecord(const kv::KVIterator& iter, std::string_view key, TransferFile& f) {
  Status decoded;
  // 0 can stand for "not there" because etcd counts the versions of an existing key from 1. In
  // that case f stays untouched and no error is reported.
  int64_t version = 0;
  iter([&](int64_t, std::string_view k, std::string_view v, int64_t, int64_t ver,
           int64_t) -> std::string {
    if (k != key) return {};
    decoded = DecodeText(v, f);
    version = ver;
    return "found";
  });
  if (!decoded.ok()) return decoded;
  return version;
}

}  // namespace

// The upload-id records are written while a run's files are: a leader
// change that failed one would fail the file, with its multipart upload
// open and unrecorded. Each operation waits out such trouble as the
// session's claim and completion do (tops::TxnRetrying).

Result<bool> PostUploadID(TransferFile& f) {
  // Set before ToJSON below, which puts it into the stored text.
  f.Createdat = structs::Time::Now();
  const std::string key = UploadIDKey(f.Domain, f.TransferID, f.Path);
  // Kept aside because a refused post decodes the stored record over f, upload id included.
  const std::string own = f.UploadID;
  kv::Multiops ops;
  // The put happens only if no record exists. Otherwise the same transaction reads the one that is
  // there, so nothing can change it between the refusal and the read.
  ops.not_exist = {key};
  ops.then_puts = {{key, f.ToJSON()}};
  ops.else_reads = {key};
  // Say the first try stored "u1" but its answer was lost: the second is refused, reads "u1" and
  // still counts as posted. Without a retry, a refusal means that the record was there before this
  // call.
  bool retried = false;
  auto r = tops::TxnRetrying("post upload id", ops, false, &retried);
  if (!r.ok()) return r.status();
  if (r->succeeded) return true;
  // After a refusal f holds the stored record, so a caller that gets false finds the other
  // upload's id in it.
  if (auto v = StoredRecord(r->iter, key, f); !v.ok()) {
    return Status{500, "post upload id: " + v.error()};
  }
  // Refused after a lost answer: the stored record may be this very post.
  return retried && !own.empty() && f.UploadID == own;
}

// Puts f's upload id in the place of the dead one. True means that f's id is the recorded one;
// false means that another record stands, and f has become that record.
Result<bool> SwapUploadID(TransferFile& f, std::string_view dead) {
  constexpr std::string_view kOp = "swap upload id";
  const std::string key = UploadIDKey(f.Domain, f.TransferID, f.Path);
  const std::string own = f.UploadID;
  // A few rounds at most: each lost round means another session changed
  // the record, which then holds an id of its own or none (or this one's,
  // when a write's answer got lost).
  for (int round = 0; round < 4; ++round) {
    // Read anew in each round, since the version found here is the condition for the write below.
    auto seen = tops::TxnRetrying(kOp, kv::Multiops{.reads = {key}}, false);
    if (!seen.ok()) return seen.status();
    // Starts from f for the members the record lacks, but without its upload id: a stored record
    // that has none would otherwise seem to hold this session's.
    TransferFile stored = f;
    stored.UploadID.clear();
    auto version = StoredRecord(seen->iter, key, stored);
    if (!version.ok()) return Status{500, std::string(kOp) + ": " + version.error()};
    // A record with any id but the dead one is not overwritten. It is either another session's or
    // this one's from an earlier write whose answer was lost, and own tells which. An empty own
    // never counts as a match.
    if (*version > 0 && stored.UploadID != dead) {
      const bool mine = !own.empty() && stored.UploadID == own;
      f = std::move(stored);
      return mine;
    }
    f.Createdat = structs::Time::Now();
    kv::Multiops ops;
    if (*version > 0) {
      // Suppose the record was read at version 3 and another session then writes it, making it 4:
      // the condition fails, nothing is written, and the next round looks again.
      ops.versions = {{key, *version}};
    } else {
      // With no record there is no version to compare, so the condition is that there still is
      // none.
      ops.not_exist = {key};
    }
    ops.then_puts = {{key, f.ToJSON()}};
    auto r = tops::TxnRetrying(kOp, ops, false);
    if (!r.ok()) return r.status();
    if (r->succeeded) return true;
  }
  return Status{500, std::string(kOp) + ": the record keeps changing"};
}

Status GetUploadID(TransferFile& f) {
  const std::string key = UploadIDKey(f.Domain, f.TransferID, f.Path);
  // In a transaction, so linearizable: a lagging member would not show
  // another session's upload yet.
  auto r = tops::TxnRetrying("get upload id", kv::Multiops{.reads = {key}}, false);
  if (!r.ok()) return r.status();
  // No record is not an error: the status is good and f stays as it was, so the caller has to look
  // at UploadID.
  const kv::KVEntry* e = rec::FindEntry(r->iter, key);
  if (!e) return {};
  // Decoded into a copy, so a record that does not parse leaves f whole.
  TransferFile stored = f;
  if (Status s = DecodeText(e->value, stored); !s.ok()) return {500, "get upload id: " + s.error};
  f = std::move(stored);
  return {};
}

Status DelUploadID(const TransferFile& f) {
  const std::string key = UploadIDKey(f.Domain, f.TransferID, f.Path);
  // There is no condition, and etcd accepts deleting a key that does not exist, so repeating this
  // after a lost answer does no harm.
  auto r = tops::TxnRetrying("delete upload id", kv::Multiops{.then_deletes = {key}}, false);
  return r.status();
}

Result<std::vector<TransferFile>> ListUploadIDs(std::string_view domain,
                                                std::string_view transfer_id) {
  const std::string group = Join("korvel/fls/tra/dom", structs::Base64URLEncode(domain),
                                 structs::Base64URLEncode(transfer_id));
  auto c = kv::Store();
  if (!c.ok()) return Status{500, c.error()};
  auto r = (*c)->GetPrefixFrom(group + "/", group, false, 0);
  (void)kv::PushKV(std::move(*c));
  // The client was handed back before this check, so a failed read does not keep it.
  if (!r.ok()) return Status{500, "list upload ids: " + r.error()};
  std::vector<TransferFile> out;
  for (const kv::KVEntry& e : r->iter.entries()) {
    TransferFile f;
    // A record that does not parse is left out and does not fail the whole list.
    if (DecodeText(e.value, f).ok()) out.push_back(std::move(f));
  }
  return out;
}

Status PutFiles(const std::vector<TransferFile>& files, const Session& s) {
  // A localhost session records no files, and an empty list needs no transaction; both count as
  // success.
  if (s.Localhost || files.empty()) return {};
  const std::string prefix = SessionFilesPrefix(s.Domain, s.TransferID, s.ID);
  // A path reported twice keeps its last record: the store refuses a
  // transaction that writes one key twice.
  std::vector<kv::Pair> pairs;
  pairs.reserve(files.size());
  // Maps a key to its position in pairs. Positions stay valid while the vector grows.
  std::map<std::string, size_t, std::less<>> at;
  for (const auto& f : files) {
    // The path uses the standard alphabet, while the parts of the prefix use the URL one. Code
    // that rebuilds this key has to do the same.
    std::string key = prefix + "/" + structs::Base64StdEncode(f.Path);
    auto it = at.find(key);
    if (it != at.end()) {
      // The later record takes the earlier one's place: for the paths a, b, a the pairs are the
      // second a, then b.
      pairs[it->second].Val = f.ToJSON();
      continue;
    }
    // The key is copied here before the next line moves it away, and the size is taken while it is
    // still the position of the coming pair.
    at.emplace(key, pairs.size());
    pairs.push_back({std::move(key), f.ToJSON()});
  }
  // All records go into one transaction, so either the whole report is stored or none of it.
  auto r = tops::TxnRetrying("put files", kv::Multiops{.then_puts = std::move(pairs)}, false);
  return r.status();
}

Page ListTransferSessionFiles(std::string_view next_token, std::string_view domain,
                              std::string_view transfer_id, std::string_view session_id,
                              int64_t limit) {
  const std::string prefix = SessionFilesPrefix(domain, transfer_id, session_id);
  // The token only decides where the page starts; the prefix still limits it to this session's
  // files.
  return listEntries(StartKeyFromToken(prefix, next_token), prefix, limit);
}

}  // namespace brimlet::db
