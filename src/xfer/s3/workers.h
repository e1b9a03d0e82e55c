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
#include "xfer/storage/workers.h"

namespace brimlet::xfer::s3 {

using BlockQueue = partree::BoundedQueue<partree::BlockPtr>;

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

class Finder final : public storage::FinderI {
 public:
  Finder(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess);
  ~Finder() override;
  void Work(std::shared_ptr<storage::PathList> paths,
            std::shared_ptr<partree::PTreeI> tree) override;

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
  void task(std::stop_token stop, size_t i);
  partree::Error load(size_t i, partree::PathPair& pp);
  partree::Error loadDir(size_t i, partree::PathPair& pp);
  partree::Error readdir(size_t i, partree::PathPair& pp);
  bool howmuch(partree::PathPair& pp);
  bool exited() const { return sess_ && sess_->Exited.load(); }

  std::shared_ptr<S3Storage> st_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<storage::PathList> in_;
  std::shared_ptr<partree::PTreeI> groot_;
  std::optional<filters::FileFilters> filters_;
  std::string cd_;
  int64_t max_ = 1, block_size_, max_blocks_, threshold_, parallel_, idx_;
  std::mutex links_mu_;
  std::unordered_set<std::string> circular_symlinks_;
  structs::AMap<int> local_groot_;
  std::atomic<int64_t> running_{0};
  std::vector<std::jthread> tasks_;
};

class Reader final : public storage::ReaderI {
 public:
  explicit Reader(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess);
  ~Reader() override;
  int Work(std::shared_ptr<partree::Source> chain, int from_state,
           std::shared_ptr<partree::BufferPool> pool) override;

 private:
  void dispatch(std::stop_token stop, int state);
  void dowork(std::stop_token stop, BlockQueue& q, std::string_view kind, int64_t idx);
  Status read(partree::Block& b);
  bool exited() const { return sess_ && sess_->Exited.load(); }

  std::shared_ptr<S3Storage> st_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<partree::Source> source_;
  std::shared_ptr<partree::BufferPool> cache_;
  BlockQueue queue_{50};
  BlockQueue small_{500};
  storage::TaskCount wg_;
  std::atomic<bool> dispatched_{false};
  std::vector<std::jthread> tasks_;
  std::jthread dispatcher_;
};

class Writer final : public storage::WriterI {
 public:
  Writer(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess,
         std::shared_ptr<storage::ReportQueue> reports);
  ~Writer() override;
  void Finish() override;
  int Work(std::shared_ptr<partree::Source> chain, int from_state,
           std::shared_ptr<partree::BufferPool> pool) override;

 private:
  struct Done {
    bool finished = false;
    bool merged = false;
    Status err;
  };
  void dispatch(std::stop_token stop, int state);
  void dowork(std::stop_token stop, BlockQueue& q, std::string_view kind, int64_t idx);
  Done write(partree::Block& b);
  Status openFileToWrite(partree::Block& b);
  Result<db::TransferFile> uploadID(partree::Block& b, const std::string& dest);
  Status closeUploadID(partree::Block& b);
  Status createZero(partree::Block& b);
  Result<std::string> dst(const partree::PartINode& node) const;
  db::TransferFile record(const partree::PartINode& node) const;
  void report(bool merged, partree::Block& b, const Status& err);
  bool exited() const { return sess_ && sess_->Exited.load(); }

  std::shared_ptr<S3Storage> st_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<storage::ReportQueue> reports_;
  std::mutex reports_mu_;
  std::shared_ptr<partree::Source> source_;
  std::shared_ptr<partree::BufferPool> cache_;
  std::string cd_;
  BlockQueue big_{1000};
  BlockQueue small_{1000};
  storage::TaskCount wg_;
  std::once_flag finish_once_;
  std::atomic<bool> dispatched_{false};
  std::vector<std::jthread> tasks_;
  std::jthread dispatcher_;
};

class Remover final : public storage::RemoverI {
 public:
  Remover(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess,
          storage::TreeMap trees, std::shared_ptr<storage::ReportQueue> out);
  void Close() override { in_.Close(); }
  bool Closed() const override { return in_.Closed(); }
  int64_t Len() const override { return in_.Len(); }
  std::optional<storage::ReportPtr> Pop() override { return in_.Pop(); }
  void Push(storage::ReportPtr p) override { in_.Push(std::move(p)); }
  void Work() override;

 private:
  void task(int64_t idx, int64_t total, const std::vector<std::string>& roots);

  std::shared_ptr<S3Storage> st_;
  std::shared_ptr<db::Session> sess_;
  storage::TreeMap refs_;
  std::shared_ptr<storage::ReportQueue> out_;
  structs::AList<storage::ReportPtr> in_;
};

class PathChecker final : public storage::CheckerI {
 public:
  PathChecker(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess);
  ~PathChecker() override;
  std::shared_ptr<storage::CheckQueue> Work(std::shared_ptr<storage::CheckQueue> in,
                                            std::shared_ptr<partree::PathRebuilder> rebuilder,
                                            bool checksum) override;

  // How many of the slice's parts are uploaded without a gap from its
  // first one; numbers are the listed parts' in ascending order.
  static int64_t CountParts(int64_t offset, int64_t size, int64_t blocksize,
                            const std::vector<int64_t>& numbers);

 private:
  void feed(std::stop_token stop);
  void check(std::stop_token stop, int64_t i);
  void doCheck(int64_t i, partree::CheckPathInfo& info);
  void checkAttr(partree::CheckPathInfo& info, int64_t expected);
  void checkSizeModTime(partree::CheckPathInfo& info, int64_t expected);
  Result<db::TransferFile> getUploadID(const partree::CheckPathInfo& info) const;
  Status seekOffsetSize(partree::CheckPathInfo& info, const db::TransferFile& rec);
  Result<std::vector<int64_t>> retrieveAllParts(partree::CheckPathInfo& info,
                                                const db::TransferFile& rec);
  bool exited() const { return sess_ && sess_->Exited.load(); }

  std::shared_ptr<S3Storage> st_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<partree::PathRebuilder> rebuilder_;
  std::shared_ptr<storage::CheckQueue> in_, out_;
  storage::CheckQueue inner_{1000};
  settings::ResumeLevel level_ = settings::ResumeLevel::None;
  storage::TaskCount wg_;
  std::vector<std::jthread> tasks_;
  std::jthread feeder_;
};

}  // namespace brimlet::xfer::s3
