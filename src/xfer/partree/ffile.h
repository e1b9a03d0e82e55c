// What a storage back-end hands the engine: an open file, folder or object
// (FFileI), the information of one entry (FFileInfo), and the error values
// that nodes, ranges and blocks carry as data.
//
// Failures of back-end operations come back as a Status: the text is the
// path error ("op path: cause"), the code 404 when the entry does not
// exist, 400 when a path is refused as out of scope, else 500.
//
//   auto f = storage.OpenFile(path, block, O_RDONLY, 0, fi);
//   if (!f.ok()) return f.status();
//   auto n = (*f)->ReadAt(buf, offset);   // n.value() bytes, n.status()
//
// A listing or read that is over reports the text "EOF" (IsEOF) with
// code 200, next to the bytes or entries it still returned.
#pragma once

#include <sys/stat.h>

#include <any>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/files.h"
#include "structs/status.h"

namespace brimlet::xfer::partree {

using TimePoint = std::chrono::system_clock::time_point;

// File times between the clock and the kernel's timespec; times before
// 1970 keep a non-negative nanosecond part, as utimensat requires.
inline int64_t TimespecNs(const struct timespec& ts) {
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline struct timespec ToTimespec(TimePoint t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts;
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  return ts;
}

// The end of a listing, a read or the data of a session.
inline constexpr std::string_view kEOF = "EOF";
inline bool IsEOF(const Status& s) { return s.error == kEOF; }
inline Status EOFStatus() { return {200, std::string(kEOF)}; }
inline bool IsNotExist(const Status& s) { return s.code == 404; }

// An error held as data by a node, range, block or check record; shared
// and never changed once made. nullptr is no error.
using Error = std::shared_ptr<const Status>;
Error MakeError(Status s);
Error MakeError(std::string text);  // code 500
// The one end-of-data error ("EOF"); compared by identity.
const Error& EndOfData();
inline bool IsEndOfData(const Error& e) { return e && e == EndOfData(); }

// One page of a listing: the entries, the number of entries after the
// marker and the marker that continues it (standard Base64, "" on the
// last page).
struct DirPage {
  std::vector<db::FileInfoJSO> Entries;
  int64_t Total = 0;
  std::string Next;
};

// The information of one entry. Mode holds POSIX st_mode bits: S_IFLNK
// marks a link, S_IFDIR a folder, S_IFREG a regular file; any other type
// bits (device, pipe, socket) make the entry irregular. Back-ends that
// know no types (objects) report S_IFREG or S_IFDIR.
class FFileInfo {
 public:
  virtual ~FFileInfo() = default;
  virtual db::FileClassEnum Class() const = 0;  // 0 for local files
  virtual bool IsDir() const = 0;
  virtual Result<bool> IsEmpty() const = 0;
  // The time of the last stored part of an unfinished multi-part object.
  virtual std::optional<TimePoint> LastUploadedTime() const = 0;
  virtual TimePoint ModTime() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual std::string Name() const = 0;  // last component
  virtual std::string Path() const = 0;  // full path; "." and "./" read as ""
  virtual int64_t Size() const = 0;
  virtual std::any Sys() const = 0;      // the back-end's own record, or empty
  virtual std::string Target() const = 0;  // a link's target
  // The whole file or object this entry belongs to (Size for local files).
  virtual int64_t TotalSize() const = 0;
  virtual db::FileTypeEnum Type() const = 0;
  virtual std::string UploadID() const = 0;  // "" when none
};
using FileInfoPtr = std::shared_ptr<const FFileInfo>;

// Entry information held in plain fields, for back-ends that have it all
// at hand after one call (a stat, a listing of objects) and for tests.
struct FileInfoFields {
  db::FileClassEnum Class = db::FileClassEnum::kNone;
  std::optional<TimePoint> LastUploadedTime;
  TimePoint ModTime{};
  uint32_t Mode = 0;
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::any Sys;
  std::string Target;
  int64_t TotalSize = 0;
  db::FileTypeEnum Type = db::FileTypeEnum::kNone;
  std::string UploadID;
};

class StaticFileInfo : public FFileInfo {
 public:
  explicit StaticFileInfo(FileInfoFields f) : f_(std::move(f)) {}
  db::FileClassEnum Class() const override { return f_.Class; }
  bool IsDir() const override { return S_ISDIR(f_.Mode); }
  // A folder is taken as not empty: only the back-end can tell.
  Result<bool> IsEmpty() const override { return IsDir() ? false : f_.Size == 0; }
  std::optional<TimePoint> LastUploadedTime() const override { return f_.LastUploadedTime; }
  TimePoint ModTime() const override { return f_.ModTime; }
  uint32_t Mode() const override { return f_.Mode; }
  std::string Name() const override { return f_.Name; }
  std::string Path() const override { return f_.Path; }
  int64_t Size() const override { return f_.Size; }
  std::any Sys() const override { return f_.Sys; }
  std::string Target() const override { return f_.Target; }
  int64_t TotalSize() const override { return f_.TotalSize; }
  db::FileTypeEnum Type() const override { return f_.Type; }
  std::string UploadID() const override { return f_.UploadID; }
  const FileInfoFields& Fields() const { return f_; }

 protected:
  FileInfoFields f_;
};

inline bool IsLinkMode(uint32_t m) { return S_ISLNK(m); }
inline bool IsDirMode(uint32_t m) { return S_ISDIR(m); }
inline bool IsRegularMode(uint32_t m) { return S_ISREG(m) || (m & S_IFMT) == 0; }

// An open file, folder or object. Calls on one open file come from one
// task at a time unless a back-end says otherwise; ReadAt and WriteAt at
// different offsets may run concurrently.
class FFileI {
 public:
  virtual ~FFileI() = default;
  virtual Status Chtimes(TimePoint atime, TimePoint mtime) = 0;
  // For a multi-part object Close completes the upload.
  virtual Status Close() = 0;
  virtual bool Completed() const = 0;  // whether Close finished the object
  // The next entries of an open folder (at most count; count <= 0: all);
  // "EOF" after the last.
  virtual Result<std::vector<FileInfoPtr>> List(int64_t count) = 0;
  virtual std::string Path() const = 0;  // "." and "./" read as ""
  virtual Status PutTags(std::string_view tags) = 0;
  virtual Result<int64_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<int64_t> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
  // As StorageI::ReadDir on the file's own path.
  virtual Result<DirPage> ReadDir(std::string_view marker, int64_t limit, bool no_sort,
                                  bool no_cache) = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual void SetACL(std::string_view acl) = 0;  // kept for later writes
  virtual void SetBlockSize(int64_t size) = 0;
  virtual Status SetReadDeadline(TimePoint deadline) = 0;
  // A streamed upload of the whole object; the local back-end answers 500
  // "not implemented".
  virtual Status Upload(std::istream& in) = 0;
  virtual std::string UploadID() const = 0;  // "" when none
  virtual Result<int64_t> Write(std::span<const uint8_t> buf) = 0;
  virtual Result<int64_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;
};
using FilePtr = std::shared_ptr<FFileI>;

}  // namespace brimlet::xfer::partree
