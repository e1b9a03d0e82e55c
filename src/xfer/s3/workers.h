// The S3 back-end's session workers, made by S3Storage's Get*: the reader
// of ranged object reads, the writer of markers, link objects, single
// objects and multipart uploads shared by the sessions of a transfer, and
// the remover of remove-after.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "db/files.h"
#include "structs/alist.h"
#include "structs/amap.h"
#include "xfer/storage/split.h"
#include "xfer/s3/s3.h"
#include "xfer/storage/frame.h"
#include "xfer/storage/remover.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::s3 {

// The upload-id record of a destination path relative to the CD (the
// peer's DST), as the writer stores it and the checker looks it up.
db::TransferFile UploadRecordOf(const db::Session* sess, std::string_view dst);

// One task of the process that runs jobs nobody waits for (the abort of
// an upload given up), in order; it ends with the process.
class Background {
 public:
  static Background& Get();
  void Post(std::function<void()> job);
  // Waits until every job posted so far has run.
  void Drain();
  ~Background();

 private:
  Background();
  void run(std::stop_token stop);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  int64_t running_ = 0;
  std::jthread task_;
};

// What the workers of a back-end's session count with.
storage::WorkerBase BaseOf(const S3Storage& st, std::shared_ptr<db::Session> sess);

class Finder final : public storage::FinderFrame {
 public:
  Finder(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess);
  ~Finder() override { Stop(); }

  // The block size of an object of this size: block_size, or for an
  // object needing more than max_blocks blocks ceil(size / max_blocks).
  static int64_t CalcBlocksize(int64_t size, int64_t block_size, int64_t max_blocks);
  // This session's share of an entry of file_size bytes (wanted: size,
  // -1 all): a split slice when the object is larger than a block and the
  // threshold, none when that slice lies past the end; else by name hash.
  static storage::Portion Howmuch(std::string_view name, int64_t file_size, int64_t size,
                                  int64_t block_size, int64_t max_blocks, int64_t threshold,
                                  int64_t parallel, int64_t idx);

 private:
  bool StartedAtInfo() const override { return true; }
  filters::EntryTime FilterTime(const partree::FFileInfo& fi) const override {
    return fi.LastUploadedTime();
  }
  bool FoldersAreEntries() const override { return true; }
  int64_t PageSize() const override;
  std::string ChildSRC(std::string_view, const partree::FFileInfo& fi) const override {
    return fi.Path();
  }
  bool Skipped(const partree::FFileInfo& fi) const override;
  storage::Portion Share(const partree::PathPair& pp) const override;
  Status PathErr(std::string_view op, std::string_view path,
                 std::string_view cause) const override;

  std::shared_ptr<S3Storage> st_;
};

class Reader final : public storage::ReaderFrame {
 public:
  Reader(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess);
  ~Reader() override { Stop(); }

 private:
  void LinkTarget(partree::Block& b, const partree::PartINode& node) override;
  void BeforeRead(partree::FFileI& f) override;
  Status PathErr(std::string_view op, std::string_view path,
                 std::string_view cause) const override;

  std::shared_ptr<S3Storage> st_;
};

class Writer final : public storage::WriterFrame {
 public:
  Writer(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess,
         std::shared_ptr<storage::ReportQueue> reports);
  ~Writer() override { Stop(); }

 private:
  Status Prepare() override;
  Route Dispatch(partree::Block& b) override;
  Done Write(partree::Block& b) override;
  Status openFileToWrite(partree::Block& b);
  Result<db::TransferFile> uploadID(partree::Block& b, const std::string& dest);
  Status closeUploadID(partree::Block& b);
  Status createZero(partree::Block& b);
  Result<std::string> dst(const partree::PartINode& node) const;
  db::TransferFile record(const partree::PartINode& node) const;

  std::shared_ptr<S3Storage> st_;
  std::string cd_;
};

class Remover final : public storage::RemoverFrame {
 public:
  Remover(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess,
          storage::TreeMap trees, std::shared_ptr<storage::ReportQueue> out);

 private:
  Tasks RemovalTasks() const override;
  std::string CleanupFrom(std::string_view src) const override;

  // The back-end the frame removes through, held as long as the remover.
  std::shared_ptr<S3Storage> st_;
};

class PathChecker final : public storage::CheckerFrame {
 public:
  PathChecker(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess);
  ~PathChecker() override { Stop(); }

  // How many of the slice's parts are uploaded without a gap from its
  // first one; numbers are the listed parts' in ascending order.
  static int64_t CountParts(int64_t offset, int64_t size, int64_t blocksize,
                            const std::vector<int64_t>& numbers);

 private:
  partree::Error DoCheck(int64_t i, partree::CheckPathInfo& info) override;
  void checkAttr(partree::CheckPathInfo& info, int64_t expected);
  void checkSizeModTime(partree::CheckPathInfo& info, int64_t expected);
  Result<db::TransferFile> getUploadID(const partree::CheckPathInfo& info) const;
  Status seekOffsetSize(partree::CheckPathInfo& info, const db::TransferFile& rec);
  Result<std::vector<int64_t>> retrieveAllParts(partree::CheckPathInfo& info,
                                                const db::TransferFile& rec);

  std::shared_ptr<S3Storage> st_;
};

}  // namespace brimlet::xfer::s3
