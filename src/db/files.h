// The small file records: file entries of listings, searches and deletes
// (FileBasics, FileInfoJSO), the transfer file record (an upload id shared
// by the parallel sessions that write one S3 object, or one entry of a
// session's finished-file list), the usage record of a download or upload,
// and the store operations on upload ids and session file lists. None of
// these writes carries an audit event.
//
// Keys (every part after the prefix padded Base64):
//   upload ids          "korvel/fls/tra/dom" / domain / transfer / path      (URL-safe)
//   session file lists  "korvel/fls/ses/dom" / domain / transfer / session  (URL-safe)
//                                                 / path (standard)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/listing.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

struct Session;

// "" 0, "folder", "file", "link", "IRREGULAR".
enum class FileTypeEnum : uint8_t { kNone = 0, kFolder = 1, kFile = 2, kLink = 3, kIrregular = 4 };
// The S3 storage classes, "" 0 first.
enum class FileClassEnum : uint8_t {
  kNone = 0,
  kStandard = 1,
  kReducedRedundancy = 2,
  kGlacier = 3,
  kStandardIA = 4,
  kOnezoneIA = 5,
  kIntelligentTiering = 6,
  kDeepArchive = 7,
  kOutposts = 8,
  kGlacierIR = 9,
};

std::string_view String(FileTypeEnum v);
std::string_view String(FileClassEnum v);
// Exact names, case included; an unknown name is 0.
FileTypeEnum FileTypeEnumFromString(std::string_view name);
FileClassEnum FileClassEnumFromString(std::string_view name);

// JSON: the name as a JSON string; decoding requires a string (else the
// decoder's type error) and reads an unknown name as 0.
template <class J> void to_json(J& j, const FileTypeEnum& v);
template <class J> void from_json(const J& j, FileTypeEnum& v);
template <class J> void to_json(J& j, const FileClassEnum& v);
template <class J> void from_json(const J& j, FileClassEnum& v);

// Every member left out of the JSON when empty.
struct FileBasics {
  std::string Name;                         // "name"
  std::string Path;                         // "path"
  FileTypeEnum Type = FileTypeEnum::kNone;  // "type"
  FileClassEnum Class = FileClassEnum::kNone;  // "class"
  std::string Target;                       // "target": a link's target
  std::map<std::string, std::string> Meta;  // "meta"

  std::string ToJSON() const;
};

// A FileBasics whose members stand at the top level of the JSON, then
// "size" (always), "mtime" (Unix ms, left out when 0), "id", "meta" and
// "error" (each left out when empty). The outer Meta is the "meta" member:
// the inner FileBasics::Meta is neither written nor read.
struct FileInfoJSO : FileBasics {
  int64_t Size = 0;
  int64_t MTime = 0;
  std::string ID;
  std::map<std::string, std::string> Meta;
  std::string Err;

  std::string ToJSON() const;
};

struct TransferFile {
  std::string Path;                       // "path", always
  int64_t Size = 0;                       // "size", left out when 0
  std::string FileType;                   // "type", always
  std::optional<structs::Time> MTime;     // "mtime", left out when absent
  std::string TransferID;                 // "transfer"
  std::string UploadID;                   // "upload_id"
  std::string Err;                        // "error"
  std::string Domain;                     // "domain"
  std::string Createdby;                  // "created_by"
  std::string AuthorizedBy;               // "authorized_by"
  structs::Time Createdat;                // "created_at", always

  std::string ToJSON() const;
};

// The usage of one download or multipart upload; all fifteen members are
// always written. AuthorizedBy is kept in memory only.
struct HTTPUsage {
  std::string ID;                  // "id"
  int64_t Createat = 0;            // "create_at"
  int64_t Deleteat = 0;            // "delete_at"
  std::string SubscriptionID;      // "subscription_id"
  std::string TeamID;              // "team_id": the requesting user's domain
  std::string ChannelID;           // "channel_id"
  int64_t Timeat = 0;              // "time_at"
  int64_t Throughput = 0;          // "throughput": bytes moved
  int64_t ThroughputUpdateat = 0;  // "throughput_update_at": Unix ms at the end
  int64_t ThroughputBilled = 0;    // "throughput_billed"
  int64_t ThroughputBilledat = 0;  // "throughput_billed_at"
  int64_t Volume = 0;              // "volume"
  int64_t VolumeUpdateat = 0;      // "volume_update_at"
  int64_t VolumeBilled = 0;        // "volume_billed"
  int64_t VolumeBilledat = 0;      // "volume_billed_at"
  std::string AuthorizedBy;        // never encoded

  std::string ToJSON() const;
};

// JSON of the records (member names in any case when decoding, unknown
// members ignored). A decoding failure throws; the Status forms below catch.
template <class J> void to_json(J& j, const FileBasics& f);
template <class J> void from_json(const J& j, FileBasics& f);
template <class J> void to_json(J& j, const FileInfoJSO& f);
template <class J> void from_json(const J& j, FileInfoJSO& f);
template <class J> void to_json(J& j, const TransferFile& f);
template <class J> void from_json(const J& j, TransferFile& f);
template <class J> void to_json(J& j, const HTTPUsage& u);
template <class J> void from_json(const J& j, HTTPUsage& u);

// Decodes text over the record: 400 and the decoder's text on failure.
Status DecodeTransferFile(std::string_view text, TransferFile& out);
Status DecodeFileInfoJSO(std::string_view text, FileInfoJSO& out);

// One JSON value from a request body: 400 "parse file request: <cause>".
Result<FileBasics> GetFileBasicFromRequestBody(std::string_view body);

std::string UploadIDKey(std::string_view domain, std::string_view transfer_id,
                        std::string_view path);
std::string SessionFilesPrefix(std::string_view domain, std::string_view transfer_id,
                               std::string_view session_id);

// Records f's upload id unless one is recorded for its domain, transfer
// and path: true when this call's record was stored; false when another
// was, and f now holds the stored record (its "upload_id" included).
// Sets f.Createdat to now. Errors: 500 the pool's error, or "post upload
// id: <cause>".
Result<bool> PostUploadID(TransferFile& f);
// Replaces the stored record of f's domain, transfer and path by f when
// it still holds the upload id dead (or none is stored), in one
// conditional write: true when f was stored; false when another id was,
// and f now holds the stored record. Sessions that find one dead id
// together thus end on one new id. 500 "swap upload id: <cause>".
Result<bool> SwapUploadID(TransferFile& f, std::string_view dead);
// Fills f from the stored upload-id record of its domain, transfer and
// path; leaves f as it is when none is stored. 500 "get upload id: ...".
Status GetUploadID(TransferFile& f);
// Removes that record (200 also when there is none). 500 "delete upload
// id: ...".
Status DelUploadID(const TransferFile& f);
// Every upload-id record stored for the transfer, in key order; a record
// that does not decode is passed over. 500 the pool's error, or "list
// upload ids: <cause>".
Result<std::vector<TransferFile>> ListUploadIDs(std::string_view domain,
                                                std::string_view transfer_id);

// Stores a batch of the session's finished-file records, one transaction,
// under the session's domain, transfer and id; nothing when the batch is
// empty or the session's other end shares this store (Localhost). 500
// "put files: ..." and nothing stored on failure.
Status PutFiles(const std::vector<TransferFile>& files, const Session& s);

// One page of a session's finished files in key order; next_token is the
// decoded header (the key after which the page starts, relative to the
// list's prefix).
Page ListTransferSessionFiles(std::string_view next_token, std::string_view domain,
                              std::string_view transfer_id, std::string_view session_id,
                              int64_t limit);

}  // namespace brimlet::db
