// The local file-system back-end: the storage contract over folders of this
// host, with its finder, reader, writer, remover and resume checker, paged
// listings, meta files and the delete and search walks of files jobs.
//
//   auto st = local::NewLocalStorage({storage, share, sess, reports});  // 200, or 400/403/404/500
//   if (!st.ok()) return st.status();
//   auto fi = (*st)->Stat((*st)->GetCD() + "a/b");
//
// An instance fixes three folders when it is made (the storage root, the
// share folder and the current folder, CD) and is only read afterwards, so
// all of a session's workers share it. Every path is an absolute host path.
//
// Paths are a security boundary: the writer writes whatever a peer sends.
// Every operation that stats, opens, makes or removes a path resolves it
// from a descriptor of the deepest of those folders that holds it, never
// through a link that leads out of that folder (openat2 RESOLVE_BENEATH,
// or a walk of O_NOFOLLOW steps where the kernel refuses it); a path that
// would leave is refused with 400 "scope <path>: out of scope". Below the
// share's hidden folder no link is followed at all. Errors are path errors
// whose paths are relative to the CD; 404 means "does not exist".
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xfer/storage/storage.h"

namespace brimlet::db {
struct Session;
struct Share;
struct Storage;
}  // namespace brimlet::db

namespace brimlet::xfer::local {

using partree::FileInfoPtr;
using partree::IsNotExist;
using partree::FilePtr;
using partree::TimePoint;

class LocalStorage;

// One entry as lstat or a folder read describes it (a link as the link).
class LocalFileInfo final : public partree::FFileInfo {
 public:
  LocalFileInfo(const struct stat& st, std::string name, std::string path,
                std::string target = {}, std::shared_ptr<const LocalStorage> store = nullptr);

  db::FileClassEnum Class() const override { return db::FileClassEnum::kNone; }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  // Not a folder: (false, "IsEmpty <path>: not a directory").
  Result<bool> IsEmpty() const override;
  std::optional<TimePoint> LastUploadedTime() const override { return std::nullopt; }
  TimePoint ModTime() const override;
  uint32_t Mode() const override { return st_.st_mode; }
  std::string Name() const override { return name_; }
  std::string Path() const override;
  int64_t Size() const override { return st_.st_size; }
  std::any Sys() const override { return st_; }
  std::string Target() const override { return target_; }
  int64_t TotalSize() const override { return st_.st_size; }
  db::FileTypeEnum Type() const override;
  std::string UploadID() const override { return {}; }

  // Neither a folder nor a link, but a pipe, socket or device.
  bool Isirregular() const;
  int64_t ModTimeNs() const;
  // The same without the storage it came from.
  std::shared_ptr<LocalFileInfo> Unowned() const {
    return std::make_shared<LocalFileInfo>(st_, name_, path_, target_, nullptr);
  }

 private:
  struct stat st_;
  std::string name_, path_, target_;
  std::shared_ptr<const LocalStorage> store_;
};

// An open file or folder; owned by whoever opened it.
class LocalFile final : public partree::FFileI {
 public:
  LocalFile(std::shared_ptr<LocalStorage> store, std::string path, int fd,
            FileInfoPtr ffi, int64_t blocksize);
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Zero times: the access time becomes now, a zero modification time then
  // the access time.
  Status Chtimes(TimePoint atime, TimePoint mtime) override;
  Status Close() override;
  bool Completed() const override { return completed_; }
  // At most count entries (all when count <= 0) in the file system's order;
  // "EOF" at the end of the folder.
  Result<std::vector<FileInfoPtr>> List(int64_t count) override;
  std::string Path() const override;
  Status PutTags(std::string_view) override { return {}; }
  // With an entry, the result of the change check replaces the read's
  // error, so a short read shows only as a short count.
  Result<int64_t> Read(std::span<uint8_t> buf) override;
  Result<int64_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  Result<partree::DirPage> ReadDir(std::string_view marker, int64_t limit, bool no_sort,
                                   bool no_cache) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  void SetACL(std::string_view) override {}
  void SetBlockSize(int64_t) override {}
  Status SetReadDeadline(TimePoint deadline) override;
  Status Upload(std::istream&) override { return {500, "not implemented"}; }
  std::string UploadID() const override { return {}; }
  Result<int64_t> Write(std::span<const uint8_t> buf) override;
  Result<int64_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override;

  int Fd() const { return fd_; }
  int64_t Blocksize() const { return blocksize_; }
  // Opened on the word of its entry that it is a regular file, without a
  // look at what the open reached, and with O_NONBLOCK left on: the look
  // after each read then refuses anything else as an irregular file.
  void TrustEntryType() { type_from_entry_ = true; }

 private:
  // After a read of a file with an entry (its result given): the entry's
  // type where the open did not check it, then whole seconds of the
  // entry's and the open file's modification times.
  Status checkConcurrentReadWrite(std::string_view op, Status read) const;
  // A read of a non-blocking descriptor that would wait: true when it is a
  // regular file (its reads may block from now on), false for anything
  // else, which is no file to read.
  bool blockingAgain();

  std::shared_ptr<LocalStorage> store_;
  std::string path_;
  int fd_;
  FileInfoPtr ffi_;
  int64_t blocksize_;
  bool completed_ = false;
  bool type_from_entry_ = false;
  DIR* dir_ = nullptr;
};

class LocalStorage final : public storage::StorageI,
                           public std::enable_shared_from_this<LocalStorage> {
 public:
  // The instance comes back also when the folders did not verify (with
  // that status).
  static Result<std::shared_ptr<LocalStorage>> New(const storage::Backing& b);
  ~LocalStorage() override;

  // StorageI
  Result<FilePtr> Create(std::string_view path, TimePoint mtime) override;
  Result<storage::Resolved> EvalSymlink(std::string_view path) override;
  std::string GetCD() const override;
  FileInfoPtr GetCDFFI() const override { return cd_ffi_; }
  std::unique_ptr<storage::CheckerI> GetChecker() override;
  std::string GetDotKorvelPath() const override;
  std::unique_ptr<storage::FinderI> GetFinder() override;
  std::unique_ptr<storage::ReaderI> GetReader() override;
  std::unique_ptr<storage::RemoverI> GetRemover(storage::TreeMap trees,
                                                std::shared_ptr<storage::ReportQueue> out) override;
  std::string GetSharePrefix() const override;
  std::string GetStoragePrefix() const override;
  settings::StorageTypeEnum GetType() const override { return settings::StorageTypeEnum::Block; }
  std::unique_ptr<storage::WriterI> GetWriter() override;
  Result<FileInfoPtr> Head(std::string_view path) override { return Stat(path); }
  Result<bool> IsDirEmpty(std::string_view path) override;
  bool IsShareDir() const override;
  Status Mkdir(std::string_view path, uint32_t mode, bool recursive) override;
  Result<FilePtr> OpenDir(std::string_view path) override;
  Result<FilePtr> OpenFile(std::string_view path, int64_t block_size, int flags, uint32_t mode,
                           FileInfoPtr fi) override;
  Result<FilePtr> OpenFileForWrite(std::string_view path, int64_t block_size, int flags,
                                   uint32_t mode, FileInfoPtr fi) override {
    return OpenFile(path, block_size, flags, mode, std::move(fi));
  }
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
  Status Trunc(std::string_view path, int64_t size) override;
  // rename(2) between the two parent folders as resolved beneath the
  // scope; without replace, renameat2's no-replace (or a hard link and an
  // unlink where the file system lacks it).
  Status Rename(std::string_view from, std::string_view to, bool replace) override;

  // A path error whose path is shortened: a leading CD text cut off.
  Status WrapPathError(std::string_view op, std::string_view path, std::string_view cause,
                       int code = 500) const;
  // The same for a failed system call (404 for a missing entry).
  Status WrapErrno(std::string_view op, std::string_view path, int err) const;
  // The path with a leading CD text cut off.
  std::string Shorten(std::string_view path) const;

  // What the workers are made from.
  const std::shared_ptr<storage::ReportQueue>& Reports() const { return reports_; }
  const std::shared_ptr<db::Session>& Session() const { return sess_; }
  const std::shared_ptr<const db::Storage>& StorageRecord() const { return stodb_; }
  const std::shared_ptr<const db::Share>& ShareRecord() const { return shadb_; }

  // The entries of an open folder descriptor, for the walks; the folder
  // path ends in "/". Up to count (<= 0: all) from the stream.
  Result<std::vector<FileInfoPtr>> ListFrom(DIR* dir, std::string_view folder, int64_t count) const;
  // The folder's path unless the share folder lies above it: the hidden
  // folder, the share id and the partial folder name.
  std::string PartialFolder(std::string_view partial_path) const;
  // Removes an emptied chain of folders below base, up to and including
  // folder (the writer's clean-up of partial files; base stays).
  void RemoveEmptyUpTo(std::string_view base, std::string_view folder) const;
  // Removes a file or empty folder without the scope test: what the
  // writer made inside the share's hidden folder.
  Status RemoveHidden(std::string_view path) const;
  // Opens path for the given open flags, beneath its folder (see above).
  // Errors name `shown` when one is given (the path a caller asked for).
  // Anything but a folder or an O_PATH handle must be a regular file: any
  // other entry is refused with 400 and the cause kIrregularFile, without
  // waiting on it.
  Result<int> OpenFd(std::string_view op, std::string_view path, int flags, mode_t mode,
                     bool follow_last, std::string_view shown = {}) const;
  // The target of the link at path, as the file system holds it.
  Result<std::string> Readlink(std::string_view path) const;
  // The parent folder's descriptor and the last element of the path.
  Result<int> OpenParent(std::string_view op, std::string_view path, std::string* leaf) const;

 private:
  LocalStorage() = default;
  Status verifyPrefixes();
  void openAnchors();
  struct Anchor;
  // The deepest verified folder that holds the path, or nullptr.
  const Anchor* anchorFor(std::string_view path, std::string* rel, bool* strict) const;
  // OpenFd without the regular-file rule.
  Result<int> OpenAny(std::string_view op, std::string_view path, int flags, mode_t mode,
                      bool follow_last, std::string_view shown) const;
  Status irregular(std::string_view op, std::string_view path) const;

  std::shared_ptr<const db::Storage> stodb_;
  std::shared_ptr<const db::Share> shadb_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<storage::ReportQueue> reports_;
  FileInfoPtr storage_ffi_, share_ffi_, cd_ffi_;
  std::vector<std::unique_ptr<Anchor>> anchors_;  // deepest first
  std::string dot_;                               // the hidden folder, "/" ended
};

// NewLocalStorage as the back-end table wants it.
Result<std::shared_ptr<storage::StorageI>> NewLocalStorage(const storage::Backing& b);
// Puts the local back-end into the table of GetStorageSystem (type 1).
void RegisterLocalStorage();

// The permission bits of "local_file_mode": the decimal digits read as
// octal (644 is 0644); nothing for a value that is not octal or above 0777.
std::optional<uint32_t> FileMode(int64_t knob);

}  // namespace brimlet::xfer::local
