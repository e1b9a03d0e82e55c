// The local back-end's session workers, made by LocalStorage's Get*.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "db/session.h"
#include "filters/filters.h"
#include "structs/alist.h"
#include "structs/amap.h"
#include "xfer/local/local.h"

namespace brimlet::xfer::local {

// The session's progress record (the accounting record's when running).
db::ProgressBar* Bar(const db::Session* s);
// A worker count knob over the storage's and share's transfer settings;
// below 1 it is 1, with a warning on the session's log.
int64_t WorkerCount(const LocalStorage& st, std::string_view knob);
// The spec's source filters, compiled; nothing without filters. A filter
// that does not compile: its 400.
Result<std::optional<filters::FileFilters>> CompiledFilters(
    const std::optional<filters::FileFilters>& f);
// The entry's path for the filters: without leading and trailing "/", the
// CD's text cut from its start.
std::string FilterPath(std::string_view path, std::string_view cd);
// The meta file of a file: its folder, ".brimlet", the share, ".meta",
// its name.
std::string MetaPath(std::string_view path, std::string_view share);

// A path the peer sent, relative to the CD: 400 "scope <path>: out of
// scope" for an element "." or "..", an empty element inside it, a NUL
// or no element at all.
Status PeerPathCheck(std::string_view dst);

// Parts of split files. The part of session `session_id` of the file at
// dst (relative to the CD) lies at <partial folder>/<session id><dst>; its
// completion mark at <partial folder>/<session id>.done<dst> ties it to
// this run of the transfer and to its place in the file, so parts of an
// earlier run, or of a run that cut the file differently, never count.
std::string PartialOf(std::string_view folder, std::string_view session_id, std::string_view dst);
std::string DoneMarkOf(std::string_view folder, std::string_view session_id, std::string_view dst);
// The run of the transfer the session belongs to.
std::string RunToken(const LocalStorage& st);
std::string DoneMarkText(std::string_view run, int64_t offset, int64_t size, int64_t total,
                         TimePoint mtime);
Status WriteDoneMark(LocalStorage& st, std::string_view path, std::string_view text);
// Whether the mark at path holds exactly text.
bool DoneMarkIs(const LocalStorage& st, std::string_view path, std::string_view text);

class Finder final : public storage::FinderI {
 public:
  explicit Finder(std::shared_ptr<LocalStorage> st);
  ~Finder() override;
  void Work(std::shared_ptr<storage::PathList> paths,
            std::shared_ptr<partree::PTreeI> tree) override;

 private:
  void task(std::stop_token stop, size_t i);
  partree::Error load(size_t i, partree::PathPair& pp);
  partree::Error loadDir(size_t i, partree::PathPair& pp);
  partree::Error readdir(size_t i, partree::PathPair& pp);
  bool howmuch(partree::PathPair& pp);
  bool exited() const;

  std::shared_ptr<LocalStorage> st_;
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

// Counts running tasks; Wait returns once all have ended.
class WaitGroup {
 public:
  void Add(int64_t n) { n_.fetch_add(n); }
  void Done() {
    if (n_.fetch_sub(1) == 1) n_.notify_all();
  }
  void Wait() const {
    for (int64_t v = n_.load(); v > 0; v = n_.load()) n_.wait(v);
  }

 private:
  std::atomic<int64_t> n_{0};
};

using BlockQueue = partree::BoundedQueue<partree::BlockPtr>;

class Reader final : public storage::ReaderI {
 public:
  explicit Reader(std::shared_ptr<LocalStorage> st);
  ~Reader() override;
  int Work(std::shared_ptr<partree::Source> chain, int from_state,
           std::shared_ptr<partree::BufferPool> pool) override;
  // Waits for every reader task, then logs the bytes read.
  void Complete();

 private:
  void dispatch(std::stop_token stop, int state);
  void dowork(std::stop_token stop, BlockQueue& q, std::string_view kind, int64_t idx);
  Status read(partree::Block& b);
  bool exited() const { return sess_ && sess_->Exited.load(); }

  std::shared_ptr<LocalStorage> st_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<partree::Source> source_;
  std::shared_ptr<partree::BufferPool> cache_;
  BlockQueue queue_{50};
  BlockQueue small_{500};
  WaitGroup wg_;
  std::atomic<bool> dispatched_{false};
  std::vector<std::jthread> tasks_;
  std::jthread dispatcher_;
};

class Writer final : public storage::WriterI {
 public:
  explicit Writer(std::shared_ptr<LocalStorage> st);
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
  Status createZero(partree::Block& b);
  Status trunc(partree::Block& b);
  Result<std::string> dst(partree::Block& b);
  Status checkDst(const partree::PartINode& node, std::string* path) const;
  Done mergeAll(partree::Block& b, const std::string& dest);
  void report(bool merged, partree::Block& b, const Status& err);
  bool split(const partree::Range& r) const;
  std::string partialOf(int64_t idx, std::string_view dst) const;
  std::string doneMarkOf(int64_t idx, std::string_view dst) const;
  std::string runToken() const;
  bool exited() const { return sess_ && sess_->Exited.load(); }

  std::shared_ptr<LocalStorage> st_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<storage::ReportQueue> reports_;
  std::mutex reports_mu_;
  std::shared_ptr<partree::Source> source_;
  std::shared_ptr<partree::BufferPool> cache_;
  std::string partial_path_, partial_folder_, cd_, share_folder_;
  std::optional<uint32_t> file_mode_;
  int64_t parallel_ = 0;
  BlockQueue big_{50};
  BlockQueue small_{500};
  WaitGroup wg_;
  std::once_flag finish_once_;
  std::atomic<bool> dispatched_{false};
  std::vector<std::jthread> tasks_;
  std::jthread dispatcher_;
};

class Remover final : public storage::RemoverI {
 public:
  Remover(std::shared_ptr<LocalStorage> st, storage::TreeMap trees,
          std::shared_ptr<storage::ReportQueue> out);
  void Close() override { in_.Close(); }
  bool Closed() const override { return in_.Closed(); }
  int64_t Len() const override { return in_.Len(); }
  std::optional<storage::ReportPtr> Pop() override { return in_.Pop(); }
  void Push(storage::ReportPtr p) override { in_.Push(std::move(p)); }
  void Work() override;

 private:
  std::shared_ptr<LocalStorage> st_;
  std::shared_ptr<db::Session> sess_;
  storage::TreeMap refs_;
  std::shared_ptr<storage::ReportQueue> out_;
  structs::AList<storage::ReportPtr> in_;
};

class PathChecker final : public storage::CheckerI {
 public:
  explicit PathChecker(std::shared_ptr<LocalStorage> st);
  ~PathChecker() override;
  std::shared_ptr<storage::CheckQueue> Work(std::shared_ptr<storage::CheckQueue> in,
                                            std::shared_ptr<partree::PathRebuilder> rebuilder,
                                            bool checksum) override;

 private:
  void feed(std::stop_token stop);
  void check(std::stop_token stop, int64_t i);
  void doCheck(int64_t i, partree::CheckPathInfo& info);
  // (bits, offset, size) of one destination path.
  std::tuple<int64_t, int64_t, int64_t> checkIt(partree::CheckPathInfo& info,
                                                const std::string& path, int64_t offset,
                                                int64_t expected);
  int64_t checkFI(const partree::FFileInfo& fi, int64_t expected, TimePoint mtime) const;
  bool exited() const { return sess_ && sess_->Exited.load(); }

  std::shared_ptr<LocalStorage> st_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<partree::PathRebuilder> rebuilder_;
  std::shared_ptr<storage::CheckQueue> in_, out_;
  storage::CheckQueue inner_{10000};
  std::string partial_path_;
  settings::ResumeLevel level_ = settings::ResumeLevel::None;
  int64_t parallel_ = 0;
  WaitGroup wg_;
  std::vector<std::jthread> tasks_;
  std::jthread feeder_;
};

}  // namespace brimlet::xfer::local
