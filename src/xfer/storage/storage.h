// The one contract through which the transfer engine and the REST layer
// reach a storage: StorageI is a back-end bound to one storage record, one
// share and, for a transfer, one session. It answers file-system questions
// in the back-end's own slash paths and hands out the workers that move a
// session's data. Beside it: the scope test and path checks of roots, the
// search-result batching and the process-wide cache of long listings.
//
//   auto fi = storage::VerifyPath(root, "a/", backend);  // 400 out of scope,
//   if (!fi.ok()) return fi.status();                    // 404, 403, 500
//   auto finder = backend.GetFinder();
//   finder->Work(paths, tree);                           // returns at once
//
// Every operation may be called by many tasks of one session at once.
// Failures are Status values carrying the path error ("op path: cause"):
// 404 when the entry does not exist, 400 when a path resolves out of
// scope, 500 for anything else (IsNotExist tells the first).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/files.h"
#include "settings/values.h"
#include "structs/alist.h"
#include "structs/clock.h"
#include "structs/status.h"
#include "xfer/alist/alist.h"
#include "xfer/partree/chain.h"
#include "xfer/partree/ffile.h"
#include "xfer/partree/partree.h"

namespace brimlet::db {
struct FilesJob;
struct Session;
struct Share;
struct Storage;
}  // namespace brimlet::db

namespace brimlet::structs {
struct ReportPacket;
}

namespace brimlet::xfer::storage {

using partree::FileInfoPtr;
using partree::FilePtr;
using partree::TimePoint;
using partree::IsNotExist;

// Tree codes: the path tree of a resumed send and a session's main tree.
inline constexpr int64_t kTreeResume = 34;
inline constexpr int64_t kTreeMain = 103;

// The hidden folder of a share.
inline constexpr std::string_view kDotFolder = ".brimlet";
// The cause of a refused open of an entry that is no regular file (a
// FIFO, socket or device): content is read and written only as files.
inline constexpr std::string_view kIrregularFile = "irregular file";

using PathList = xfer::alist::AMList<partree::PathPair>;
// Results of searches and deletes; the producers wait while it is full.
using ResultQueue = partree::BoundedQueue<db::FileInfoJSO>;
inline constexpr size_t kResultQueueSize = 1000;
using ReportPtr = std::shared_ptr<structs::ReportPacket>;
using ReportQueue = xfer::alist::AList<ReportPtr>;
// What a back-end is made for: the storage record it serves, the share it
// is bound to (none: the storage's root) and, for a transfer, the session
// and the queue its writers put their per-file reports on. The back-end
// keeps its own references, so nothing here has to outlive it.
struct Backing {
  std::shared_ptr<const db::Storage> storage;
  std::shared_ptr<const db::Share> share;
  std::shared_ptr<db::Session> session;
  std::shared_ptr<ReportQueue> reports;
};
using CheckQueue = partree::BoundedQueue<partree::CheckPathInfoPtr>;
using MetaFilters = std::map<std::string, std::string>;
// The link paths a search or delete walk has met, fresh for every walk.
using VisitedLinks = std::set<std::string, std::less<>>;
using TreeMap = std::map<int64_t, std::shared_ptr<partree::Partree>>;

// The checker's output queue holds this many records.
inline constexpr size_t kCheckQueueSize = 1000;

// Starts one finder task per slot of the multi-list and returns at once;
// every task files what it finds with WritePP and closes the tree when it
// ends.
class FinderI {
 public:
  virtual ~FinderI() = default;
  virtual void Work(std::shared_ptr<PathList> paths, std::shared_ptr<partree::PTreeI> tree) = 0;
};

// Starts the reader tasks over the chain, taking blocks that hold
// from_state; returns the bit a read block carries (2).
class ReaderI {
 public:
  virtual ~ReaderI() = default;
  virtual int Work(std::shared_ptr<partree::Source> chain, int from_state,
                   std::shared_ptr<partree::BufferPool> pool) = 0;
};

// Starts the writer tasks over the chain, taking blocks that hold
// from_state (32); returns the bit a written block carries (64). Finish
// waits for the tasks, closes the session's report queue and logs the
// totals.
class WriterI {
 public:
  virtual ~WriterI() = default;
  virtual void Finish() = 0;
  virtual int Work(std::shared_ptr<partree::Source> chain, int from_state,
                   std::shared_ptr<partree::BufferPool> pool) = 0;
};

// A plain list of file reports plus Work, which runs until the list is
// closed and drained or the session exits, removes each reported source
// file, records the outcome as the report's error, puts the report on the
// output queue and closes that queue at the end.
class RemoverI : public structs::AListI<ReportPtr> {
 public:
  virtual void Work() = 0;
};

// Starts the checker tasks and a feeder; returns the output queue
// (kCheckQueueSize places), closed once every record is checked or the
// session exits.
class CheckerI {
 public:
  virtual ~CheckerI() = default;
  virtual std::shared_ptr<CheckQueue> Work(std::shared_ptr<CheckQueue> in,
                                           std::shared_ptr<partree::PathRebuilder> rebuilder,
                                           bool checksum) = 0;
};

// An entry and the path it was reached by.
struct Resolved {
  FileInfoPtr FI;
  std::string Path;
};

class StorageI {
 public:
  virtual ~StorageI() = default;

  // Creates or empties the file and opens it for writing.
  virtual Result<FilePtr> Create(std::string_view path, TimePoint mtime) = 0;
  // Follows links (a relative target from the link's folder) to the final
  // entry; on failure the entry reached so far may come with the error.
  virtual Result<Resolved> EvalSymlink(std::string_view path) = 0;
  virtual std::string GetCD() const = 0;  // the root reads as ""
  virtual FileInfoPtr GetCDFFI() const = 0;
  virtual std::unique_ptr<CheckerI> GetChecker() = 0;
  virtual std::string GetDotKorvelPath() const = 0;
  virtual std::unique_ptr<FinderI> GetFinder() = 0;
  virtual std::unique_ptr<ReaderI> GetReader() = 0;
  virtual std::unique_ptr<RemoverI> GetRemover(TreeMap trees,
                                               std::shared_ptr<ReportQueue> out) = 0;
  virtual std::string GetSharePrefix() const = 0;
  virtual std::string GetStoragePrefix() const = 0;
  virtual settings::StorageTypeEnum GetType() const = 0;
  virtual std::unique_ptr<WriterI> GetWriter() = 0;
  // The exact entry only.
  virtual Result<FileInfoPtr> Head(std::string_view path) = 0;
  virtual Result<bool> IsDirEmpty(std::string_view path) = 0;
  virtual bool IsShareDir() const = 0;
  virtual Status Mkdir(std::string_view path, uint32_t mode, bool recursive) = 0;
  virtual Result<FilePtr> OpenDir(std::string_view path) = 0;
  // flags: POSIX open flags; fi may be nullptr.
  virtual Result<FilePtr> OpenFile(std::string_view path, int64_t block_size, int flags,
                                   uint32_t mode, FileInfoPtr fi) = 0;
  virtual Result<FilePtr> OpenFileForWrite(std::string_view path, int64_t block_size,
                                           int flags, uint32_t mode, FileInfoPtr fi) = 0;
  virtual bool OutofScope(std::string_view path) const = 0;
  // 200 with an "EOF" error may end a listing; callers take 200 as success.
  virtual Result<partree::DirPage> ReadDir(std::string_view folder, std::string_view marker,
                                           int64_t limit, bool no_sort, bool no_cache) = 0;
  // Empty when absent or unreadable.
  virtual std::map<std::string, std::string> ReadMeta(std::string_view share_id,
                                                      std::string_view path) = 0;
  virtual Status Remove(std::string_view path) = 0;
  virtual Status RemoveAll(std::string_view path, std::shared_ptr<db::FilesJob> job,
                           std::shared_ptr<ResultQueue> results) = 0;
  // An absent path is no error; stops at a source root (joined under the
  // current folder) or a folder that is not empty.
  virtual Status RemoveRecursively(std::string_view path,
                                   const std::vector<std::string>& roots) = 0;
  virtual Status Search(std::shared_ptr<db::FilesJob> job) = 0;
  virtual Status SearchAll(int64_t depth, FileInfoPtr start, std::shared_ptr<db::FilesJob> job,
                           std::shared_ptr<ResultQueue> results, VisitedLinks& visited) = 0;
  virtual Status SetCD(std::string_view path) = 0;
  virtual Result<FileInfoPtr> Stat(std::string_view path) = 0;
  virtual Status Symlink(std::string_view target, std::string_view path, TimePoint mtime) = 0;
  virtual Status Trunc(std::string_view path, int64_t size) = 0;
  // Moves the entry at from to to, both in scope; with replace false an
  // existing entry at to is kept and the answer is 409. A back-end without
  // a move answers 501.
  virtual Status Rename(std::string_view from, std::string_view to, bool replace);
};

// The scope test: both cleaned and trimmed of leading and trailing "/";
// in scope when the root is "" or "/", or the path equals the root or
// begins with the root and "/". The file-system root ("/", and what
// trims to nothing) lies outside any other root: a link to "/" inside a
// share leads out of it.
bool OutofScope(std::string_view path, std::string_view root);

// The resolved entry of root joined with path: 403 from the storage
// block's "paths" filter, 400 "scope <path>: out of scope" (the entry of
// the link target comes with it when a link leaves the root), 404 or 500
// from EvalSymlink.
Result<FileInfoPtr> VerifyPath(std::string_view root, std::string_view path, StorageI& s);

struct Prefixes {
  FileInfoPtr Storage;  // the storage root's entry
  FileInfoPtr Share;    // the share folder's entry; none without a share
};
// Checks a back-end's roots when it is made; share may be nullptr.
Result<Prefixes> VerifyPrefixes(const db::Storage& storage, const db::Share* share,
                                StorageI& s);

// 200, or 403 "storage type not allowed" by the configuration's
// allowed_storage_types (an empty list allows every type).
Status allowedStorageTypes(settings::StorageTypeEnum type);

// The parent folder of every spec source path, then of every path pair's
// source, in spec order.
std::vector<std::string> GetSourceRoots(const db::Session& s);

// Where a search's results go: the files job's stored search results.
class SearchResultSinkI {
 public:
  virtual ~SearchResultSinkI() = default;
  // The sink may write into the results (the ids they are stored under).
  virtual Status PostSearchResults(std::vector<db::FileInfoJSO>& results) = 0;
};

inline constexpr size_t kSearchBatch = 50;

// Drains the queue into the sink in batches of 50, or what has come in at
// each tick of `clock`; returns once the queue is closed and drained. A
// failed post is not retried.
void PostSearchResults(SearchResultSinkI& job, ResultQueue& queue,
                       std::chrono::steady_clock::duration tick = std::chrono::seconds(1),
                       const structs::Clock& clock = structs::SteadyClock());
// The same into the files job's stored search results.
void PostSearchResults(const db::FilesJob& job, ResultQueue& queue,
                       std::chrono::steady_clock::duration tick = std::chrono::seconds(1));

// The cache of long folder listings (over kCacheMinNames names). An entry
// lives between one and two periods.
class StorageCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kPeriod{5};
  static constexpr size_t kCacheMinNames = 10000;

  explicit StorageCache(Clock now = nullptr);

  void Put(std::string_view folder, std::vector<std::string> names);
  std::shared_ptr<const std::vector<std::string>> Get(std::string_view folder) const;
  // One expiry pass, as each tick of the sweep runs it.
  void Sweep();
  size_t Len() const;

 private:
  struct Item {
    std::chrono::steady_clock::time_point stored;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  Clock now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Item, std::less<>> cached_;
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> paths_;
};

// The process-wide cache; its sweep runs every period from the first use.
StorageCache& ProcessStorageCache();

}  // namespace brimlet::xfer::storage
