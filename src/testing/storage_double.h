// A storage back-end for the engine's tests, over a folder of this host:
// the operations the engine calls, a finder, a reader (also one that
// generates content in memory), a writer (also one that only hashes what
// it is given), and a checker, each able to fail on demand. Paths are
// file-system paths; the current folder is the folder given.
//
//   testing::TempDir dir;
//   auto st = std::make_shared<testing::StorageDouble>(dir.path());
//   st->FailOn({"OpenFile", "/broken", {500, "open /broken: I/O error"}});
//   auto finder = st->GetFinder();
//
// It is a test double, not a back-end: listings, searches, deletes of
// files jobs and metadata answer 500 "not implemented"; its remover
// removes the reported source file and its emptied folders, without meta
// files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "xfer/storage/storage.h"

namespace brimlet::db {
struct Session;
}

namespace brimlet::testing {

namespace partree = xfer::partree;
namespace storage = xfer::storage;

// A failure to inject: the operation's name (as in StorageI, or "Read",
// "Write" for the workers' reads and writes), a text the path must hold
// ("" every path) and the status to answer; times < 0: always.
struct Fault {
  std::string op;
  std::string path_contains;
  Status status;
  int times = -1;
};

// The entry information of a file-system entry (lstat).
class LocalInfo : public partree::StaticFileInfo {
 public:
  // 404 or 500 with "lstat <path>: <cause>".
  static Result<partree::FileInfoPtr> Lstat(const std::string& path);

  explicit LocalInfo(partree::FileInfoFields f) : StaticFileInfo(std::move(f)) {}
  // A folder is read to tell.
  Result<bool> IsEmpty() const override;
};

class StorageDouble : public storage::StorageI,
                      public std::enable_shared_from_this<StorageDouble> {
 public:
  // root: an existing folder (made canonical); finders: the finder tasks
  // (the multi-list given to a finder must have as many workers).
  explicit StorageDouble(std::string root, std::shared_ptr<db::Session> session = nullptr,
                         int finders = 4, int64_t block_size = 1 << 20);

  void FailOn(Fault f);
  // The injected status for op on path, or 200.
  Status Injected(std::string_view op, std::string_view path);

  // The peer-path guard: 400 "scope <path>: out of scope" when the path,
  // or with follow_leaf an existing link at it, resolves through links on
  // disk to outside the current folder.
  Status CheckPeerPath(std::string_view op, std::string_view path, bool follow_leaf) const;

  // StorageI
  Result<partree::FilePtr> Create(std::string_view path, partree::TimePoint mtime) override;
  Result<storage::Resolved> EvalSymlink(std::string_view path) override;
  std::string GetCD() const override;
  partree::FileInfoPtr GetCDFFI() const override;
  std::unique_ptr<storage::CheckerI> GetChecker() override;
  std::string GetDotKorvelPath() const override;
  std::unique_ptr<storage::FinderI> GetFinder() override;
  std::unique_ptr<storage::ReaderI> GetReader() override;
  std::unique_ptr<storage::RemoverI> GetRemover(storage::TreeMap trees,
                                                std::shared_ptr<storage::ReportQueue> out) override;
  std::string GetSharePrefix() const override { return root_; }
  std::string GetStoragePrefix() const override { return root_; }
  settings::StorageTypeEnum GetType() const override { return settings::StorageTypeEnum::Block; }
  std::unique_ptr<storage::WriterI> GetWriter() override;
  Result<partree::FileInfoPtr> Head(std::string_view path) override;
  Result<bool> IsDirEmpty(std::string_view path) override;
  bool IsShareDir() const override { return true; }
  Status Mkdir(std::string_view path, uint32_t mode, bool recursive) override;
  Result<partree::FilePtr> OpenDir(std::string_view path) override;
  Result<partree::FilePtr> OpenFile(std::string_view path, int64_t block_size, int flags,
                                    uint32_t mode, partree::FileInfoPtr fi) override;
  Result<partree::FilePtr> OpenFileForWrite(std::string_view path, int64_t block_size, int flags,
                                            uint32_t mode, partree::FileInfoPtr fi) override;
  bool OutofScope(std::string_view path) const override;
  Result<partree::DirPage> ReadDir(std::string_view, std::string_view, int64_t, bool,
                                   bool) override;
  std::map<std::string, std::string> ReadMeta(std::string_view, std::string_view) override {
    return {};
  }
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view, std::shared_ptr<db::FilesJob>,
                   std::shared_ptr<storage::ResultQueue>) override;
  Status RemoveRecursively(std::string_view path, const std::vector<std::string>& roots) override;
  Status Search(std::shared_ptr<db::FilesJob>) override;
  Status SearchAll(int64_t, partree::FileInfoPtr, std::shared_ptr<db::FilesJob>,
                   std::shared_ptr<storage::ResultQueue>, storage::VisitedLinks&) override;
  Status SetCD(std::string_view path) override;
  Result<partree::FileInfoPtr> Stat(std::string_view path) override;
  Status Symlink(std::string_view target, std::string_view path, partree::TimePoint mtime) override;
  Status Trunc(std::string_view path, int64_t size) override;

  const std::shared_ptr<db::Session>& Session() const { return session_; }
  int64_t BlockSize() const { return block_size_; }
  // A path of the current folder: absolute paths stay, others are joined.
  std::string Under(std::string_view path) const;

 private:
  std::string root_;
  std::string cd_;
  std::shared_ptr<db::Session> session_;
  int finders_;
  int64_t block_size_;
  std::mutex faults_mu_;
  std::vector<Fault> faults_;
};

// The content a generated reader gives: the byte at offset off of the
// path with tree id `id`.
inline uint8_t PatternByte(int64_t id, int64_t off) {
  return static_cast<uint8_t>((id * 131 + off * 7 + (off >> 8)) & 0xff);
}

// A reader that makes each content block from PatternByte of the block's
// node instead of reading a file; blocks of links carry nothing.
std::unique_ptr<storage::ReaderI> NewGeneratedReader(std::shared_ptr<db::Session> session);

// What a hashing writer saw of one path.
struct SinkEntry {
  uint8_t kind = 0;
  int64_t bytes = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a 64 of the bytes in order
  partree::Error err;
};

// A writer that writes nothing: it hashes each path's content by the
// path's DST.
class HashingWriter : public storage::WriterI {
 public:
  ~HashingWriter() override;
  void Finish() override;
  int Work(std::shared_ptr<partree::Source> chain, int from_state,
           std::shared_ptr<partree::BufferPool> pool) override;
  std::map<std::string, SinkEntry> Entries() const;
  int64_t Bytes() const { return bytes_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, SinkEntry> entries_;
  std::atomic<int64_t> bytes_{0};
  std::jthread task_;
};

uint64_t Fnv1a(uint64_t h, std::span<const uint8_t> data);

}  // namespace brimlet::testing
