// The S3 back-end: StorageI over one bucket of an S3-compatible store.
// Folders are marker objects ("a/b/") or bare prefixes, links and
// modification times are user metadata (Brimlet-Symlink, Brimlet-Mtime),
// listings are paged, reads are ranged GETs, and a file of one block or
// more (or a part of a file split among sessions) is a multipart upload
// that the sessions share through its upload id.
//
//   auto st = s3::NewS3StorageWithDBResources(storage, &share);  // REST
//   if (!st.ok()) return st.status();           // 400, 403, 404, 500
//   auto fi = (*st)->Stat("share/dir/file");
//   auto f = (*st)->OpenFile(fi->Path(), 1 << 20, O_RDONLY, 0, *fi);
//   auto n = (*f)->ReadAt(buf, 0);              // one ranged GetObject
//
// A back-end serves every task of its session at once; after
// construction (and SetCD) its fields are only read. Every request goes
// through the retry rule (retry.h) and fails as a path error named after
// the S3 request ("HeadObject a/b: ..."): 404 when the entry does not
// exist, else 500.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/values.h"
#include "db/share.h"
#include "db/storage.h"
#include "xfer/partree/ffile.h"
#include "xfer/s3/client.h"
#include "xfer/s3/retry.h"
#include "xfer/storage/storage.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::s3 {

using partree::FileInfoPtr;
using partree::FilePtr;
using partree::TimePoint;

inline constexpr std::string_view kMetaMtime = "brimlet-mtime";      // Brimlet-Mtime
inline constexpr std::string_view kMetaSymlink = "brimlet-symlink";  // Brimlet-Symlink
inline constexpr std::string_view kDefaultRegion = "custom-signing-region";
// The window SetReadDeadline opens for the later requests of a file.
inline constexpr std::chrono::seconds kReadWindow{50};
// The cause of the not-exist error.
inline constexpr std::string_view kNotExist = "file does not exist";

// Storage classes: regular ones hold readable data at once.
db::FileClassEnum ClassOf(std::string_view storage_class);
bool RegularClass(std::string_view storage_class);

// Whether a failure is the store's answer that it knows no such upload.
bool IsNoSuchUpload(const Status& s);

// "Brimlet-Mtime" text: RFC 3339, fraction without trailing zeros.
std::string MtimeText(TimePoint t);

// An entry of the bucket.
class S3FileInfo : public partree::FFileInfo {
 public:
  S3FileInfo() = default;
  S3FileInfo(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

  db::FileClassEnum Class() const override { return ClassOf(storage_class_.value_or("")); }
  bool IsDir() const override;
  Result<bool> IsEmpty() const override { return false; }
  std::optional<TimePoint> LastUploadedTime() const override { return last_uploaded_; }
  TimePoint ModTime() const override { return mod_time_; }
  uint32_t Mode() const override;
  std::string Name() const override { return name_; }
  std::string Path() const override { return path_; }
  int64_t Size() const override { return size_; }
  std::any Sys() const override { return {}; }
  std::string Target() const override { return target_; }
  int64_t TotalSize() const override { return total_size_; }
  db::FileTypeEnum Type() const override;
  std::string UploadID() const override { return upload_id_; }
  // Not a folder or link, and of an irregular class.
  bool Isirregular() const;
  const std::optional<std::string>& StorageClass() const { return storage_class_; }

  void SetName(std::string n) { name_ = std::move(n); }
  void SetPath(std::string p) { path_ = std::move(p); }
  void SetSize(int64_t s) { size_ = s; }
  void SetTotalSize(int64_t s) { total_size_ = s; }
  void SetModTime(TimePoint t) { mod_time_ = t; }
  void SetTarget(std::string t) { target_ = std::move(t); }
  void SetUploadID(std::string id) { upload_id_ = std::move(id); }
  void SetStorageClass(std::optional<std::string> c) { storage_class_ = std::move(c); }
  void SetLastUploadedTime(std::optional<TimePoint> t) { last_uploaded_ = t; }
  // The bucket root, whose path is "", reports itself as a folder.
  void SetRoot(bool r) { root_ = r; }

 private:
  std::string name_, path_;
  int64_t size_ = 0, total_size_ = 0;
  TimePoint mod_time_{};
  std::string target_, upload_id_;
  std::optional<std::string> storage_class_;
  std::optional<TimePoint> last_uploaded_;
  bool root_ = false;
};

class S3Storage;

// An open object, folder or file of the bucket.
class S3File : public partree::FFileI {
 public:
  S3File(std::shared_ptr<const S3Storage> store, std::string path, int64_t block_size,
         FileInfoPtr fi);

  Status Chtimes(TimePoint, TimePoint) override { return {}; }
  Status Close() override;
  bool Completed() const override;
  Result<std::vector<FileInfoPtr>> List(int64_t count) override;
  std::string Path() const override;
  Status PutTags(std::string_view) override { return {}; }
  Result<int64_t> Read(std::span<uint8_t> buf) override;
  Result<int64_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  Result<partree::DirPage> ReadDir(std::string_view marker, int64_t limit, bool no_sort,
                                   bool no_cache) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  void SetACL(std::string_view) override {}
  void SetBlockSize(int64_t) override {}
  Status SetReadDeadline(TimePoint) override;
  Status Upload(std::istream& in) override;
  std::string UploadID() const override;
  Result<int64_t> Write(std::span<const uint8_t> buf) override;
  Result<int64_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override;

  // Every part of the upload in the store, page by page.
  Result<std::vector<Part>> ListParts();
  // Whether the store still knows the upload: one ListParts request;
  // false on NoSuchUpload, any other failure as it came.
  Result<bool> UploadKnown();
  // Starts or resumes the multipart upload (OpenFileForWrite).
  Status StartUpload();
  // Sends the later parts and the completion to another upload of the
  // same object (the one the other sessions of the transfer share).
  void SwitchUpload(std::string upload_id);
  // Prepares the folder listing (OpenDir).
  void PrepareList(std::string prefix);
  // The parts this object has sent, by number.
  std::map<int64_t, Part> CompletedParts() const;

  // The managed upload's part size and parallel parts.
  static constexpr int64_t kUploadPartSize = 5 << 20;
  static constexpr int kUploadConcurrency = 5;

 private:
  std::string Key() const;
  Deadline RequestDeadline() const;
  Status Complete(const std::vector<Part>& parts);
  bool completedElsewhere();

  std::shared_ptr<const S3Storage> store_;
  std::string path_;
  int64_t block_size_;
  FileInfoPtr ffi_;
  bool multipart_ = false;

  mutable std::mutex mu_;
  std::string upload_id_;
  std::map<int64_t, Part> completed_;
  bool completed_flag_ = false;
  Deadline deadline_;
  // Listing.
  std::string list_prefix_;
  std::string continuation_;
  bool listed_last_ = false;
  // Sequential reads.
  int64_t base_ = 0, limit_ = 0, off_ = 0;
};

// The back-end. Made by one of the two constructors below.
class S3Storage : public storage::StorageI, public std::enable_shared_from_this<S3Storage> {
 public:
  // Holds the client and the records; the constructors below fill the
  // scope entries.
  S3Storage(db::Storage stodb, db::S3Storage part, std::shared_ptr<Client> client);

  // The store part's region or "custom-signing-region" when empty.
  const db::S3Storage& StorePart() const { return dbStorage_; }
  Client& client() const { return *s3p_; }
  const std::string& Bucket() const { return bucket_; }
  int64_t Retries() const { return retries_; }
  std::chrono::nanoseconds RetryDelay() const { return retrydelay_; }

  // The retry rule with this back-end's count and pause.
  template <class Op>
  S3Error Retry(Op&& op) const;

  // A path error of the request: 404 and "file does not exist" for a
  // missing entry ("NotFound", "NoSuchKey"), else 500 and the S3 error.
  Status WrapPathError(std::string_view op, std::string_view path, const S3Error& e) const;
  // A path error received from below keeps its operation; its path loses
  // a leading current folder.
  Status WrapPathError(std::string_view op, std::string_view path, const Status& e) const;

  Status AbortUploadID(std::string_view key, std::string_view upload_id) const;
  // The options of an object write: class, ACL, encryption of the store
  // part, each replaced by the share's when that is set.
  PutOptions WriteOptions() const;
  const db::Storage& StorageRecord() const { return stodb_; }
  const db::Share* ShareRecord() const { return shadb_ ? &*shadb_ : nullptr; }
  std::string GetHome() const;
  // Whether the managed streaming uploader is there (back-ends of the file
  // routes).
  bool HasUploader() const { return uploader_; }
  Status verifyPrefixes();

  // StorageI
  Result<FilePtr> Create(std::string_view path, TimePoint mtime) override;
  Result<storage::Resolved> EvalSymlink(std::string_view path) override;
  std::string GetCD() const override;
  FileInfoPtr GetCDFFI() const override { return cdFFI_; }
  std::unique_ptr<storage::CheckerI> GetChecker() override;
  std::string GetDotKorvelPath() const override;
  std::unique_ptr<storage::FinderI> GetFinder() override;
  std::unique_ptr<storage::ReaderI> GetReader() override;
  std::unique_ptr<storage::RemoverI> GetRemover(storage::TreeMap trees,
                                                std::shared_ptr<storage::ReportQueue> out) override;
  std::string GetSharePrefix() const override;
  std::string GetStoragePrefix() const override;
  settings::StorageTypeEnum GetType() const override { return settings::StorageTypeEnum::S3; }
  std::unique_ptr<storage::WriterI> GetWriter() override;
  Result<FileInfoPtr> Head(std::string_view path) override;
  Result<bool> IsDirEmpty(std::string_view path) override;
  bool IsShareDir() const override;
  Status Mkdir(std::string_view path, uint32_t mode, bool recursive) override;
  Result<FilePtr> OpenDir(std::string_view path) override;
  Result<FilePtr> OpenFile(std::string_view path, int64_t block_size, int flags, uint32_t mode,
                           FileInfoPtr fi) override;
  Result<FilePtr> OpenFileForWrite(std::string_view path, int64_t block_size, int flags,
                                   uint32_t mode, FileInfoPtr fi) override;
  bool OutofScope(std::string_view path) const override;
  Result<partree::DirPage> ReadDir(std::string_view folder, std::string_view marker,
                                   int64_t limit, bool no_sort, bool no_cache) override;
  std::map<std::string, std::string> ReadMeta(std::string_view share_id,
                                              std::string_view path) override;
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view path, std::shared_ptr<db::FilesJob> job,
                   std::shared_ptr<storage::ResultQueue> results) override;
  Status RemoveRecursively(std::string_view path, const std::vector<std::string>& roots) override;
  Status Search(std::shared_ptr<db::FilesJob> job) override;
  Status SearchAll(int64_t depth, FileInfoPtr start, std::shared_ptr<db::FilesJob> job,
                   std::shared_ptr<storage::ResultQueue> results,
                   storage::VisitedLinks& visited) override;
  Status SetCD(std::string_view path) override;
  Result<FileInfoPtr> Stat(std::string_view path) override;
  Status Symlink(std::string_view target, std::string_view path, TimePoint mtime) override;
  Status Trunc(std::string_view, int64_t) override { return {}; }
  // CopyObject and DeleteObject of the source: objects carry no rename.
  // Not atomic: without replace an object that appears at `to` between
  // the HEAD and the copy is replaced. Objects above 5 GiB are refused.
  Status Rename(std::string_view from, std::string_view to, bool replace) override;

  // Fills an entry from a HEAD of its path. The entry is filled as far as
  // the answer goes even when the result is an error.
  Status head(S3FileInfo& fi) const;
  // Whether the entry's path is a folder (marker or prefix); on success
  // the entry's path becomes the prefix.
  Status folderExist(S3FileInfo& fi) const;

 private:
  friend Result<std::shared_ptr<S3Storage>> NewStorage(const storage::Backing& b);
  friend Result<std::shared_ptr<S3Storage>> NewS3StorageWithDBResources(
      const db::Storage& storage, const db::Share* share);
  friend Result<std::shared_ptr<S3Storage>> MakeStorage(
      const db::Storage& storage, const db::Share* share,
      std::shared_ptr<db::Session> session, std::shared_ptr<storage::ReportQueue> reports,
      bool for_rest);

  Status mkdir(std::string_view path) const;
  Status mkdirAll(std::string_view path) const;
  Result<FileInfoPtr> StatOne(std::string path, bool& absent) const;

  std::shared_ptr<Client> s3p_;
  std::string bucket_;
  db::Storage stodb_;
  db::S3Storage dbStorage_;
  std::optional<db::Share> shadb_;
  // The session a transfer's workers serve, and where its writers report.
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<storage::ReportQueue> reports_;
  bool uploader_ = false;
  FileInfoPtr storageFFI_, shareFFI_, cdFFI_;
  int64_t retries_ = 3;
  std::chrono::nanoseconds retrydelay_{std::chrono::milliseconds(100)};
};

// The client of a storage record and its store part (the region default
// applied to the copy): credentials chosen (iam role, else the static
// pair, else the instance role) and fetched once through the retry rule.
// Errors: the path error "NewSession : <cause>" or "GetCredentials :
// <cause>".
Result<std::shared_ptr<Client>> NewS3(const db::Storage& storage, db::S3Storage& part);

// The constructor of transfer sessions. 400 "s3: no storage"; 500 "s3:
// <client failure>"; the scope check's status.
Result<std::shared_ptr<S3Storage>> NewStorage(const storage::Backing& b);
// The constructor of the REST file routes; share may be null.
Result<std::shared_ptr<S3Storage>> NewS3StorageWithDBResources(const db::Storage& storage,
                                                               const db::Share* share);

// The constructor of the storage table (type "s3"), and its entry there.
Result<std::shared_ptr<storage::StorageI>> NewS3Storage(const storage::Backing& b);
void RegisterS3Storage();

template <class Op>
S3Error S3Storage::Retry(Op&& op) const {
  return s3::Retry(retries_, retrydelay_, std::forward<Op>(op));
}

}  // namespace brimlet::xfer::s3
