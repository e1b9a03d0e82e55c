// The frame every back-end's session workers run in: the finder tasks
// over the work queue with the walk of folders, the reader's and the
// writer's dispatcher that sorts the chain's blocks into a queue of whole
// blocks and one of the rest, their task loops with the start and end
// log records, the resume checker's feeder and tasks, and the stop that
// wakes a chain still waited on. A back-end supplies only its own step:
// how a block is read or written, how a path is checked, how an entry
// is shared among sessions and how its folders list.
//
//   class Reader final : public storage::ReaderFrame {
//     void LinkTarget(partree::Block& b, const partree::PartINode& n) override;
//     ...
//   };
//
// A frame owns its tasks; a derived worker's destructor calls Stop first,
// so that no task runs a step of a worker already half gone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "db/session.h"
#include "filters/filters.h"
#include "structs/amap.h"
#include "xfer/storage/split.h"
#include "xfer/storage/storage.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::storage {

using BlockQueue = partree::BoundedQueue<partree::BlockPtr>;

// What a worker knows of its session and of the records its counts come
// from (both records may be absent).
struct WorkerBase {
  std::shared_ptr<db::Session> sess;
  const db::Storage* sto = nullptr;
  const db::Share* sha = nullptr;

  bool exited() const { return sess && sess->Exited.load(); }
  int64_t count(std::string_view knob) const { return WorkerCount(sto, sha, sess.get(), knob); }
};

class FinderFrame : public FinderI {
 public:
  ~FinderFrame() override { Stop(); }
  void Work(std::shared_ptr<PathList> paths, std::shared_ptr<partree::PTreeI> tree) override;

 protected:
  FinderFrame(StorageI& st, WorkerBase base);
  void Stop();

  // "finder started" at info level rather than debug.
  virtual bool StartedAtInfo() const { return false; }
  // The time the filters see.
  virtual filters::EntryTime FilterTime(const partree::FFileInfo& fi) const {
    return fi.ModTime();
  }
  // Whether a folder is an entry of its own besides being listed (an
  // empty one is then not loaded again after its listing).
  virtual bool FoldersAreEntries() const { return false; }
  virtual int64_t PageSize() const = 0;
  // The source path of an entry listed in a folder.
  virtual std::string ChildSRC(std::string_view folder, const partree::FFileInfo& fi) const = 0;
  // A listed entry passed over before it is loaded.
  virtual bool Skipped(const partree::FFileInfo&) const { return false; }
  // This session's share of an entry (pp.Size: the part wanted, -1 all).
  virtual Portion Share(const partree::PathPair& pp) const = 0;
  virtual Status PathErr(std::string_view op, std::string_view path,
                         std::string_view cause) const = 0;

  StorageI& st_;
  WorkerBase w_;
  std::shared_ptr<PathList> in_;
  std::shared_ptr<partree::PTreeI> groot_;
  std::optional<filters::FileFilters> filters_;
  std::string cd_;
  int64_t max_ = 1, block_size_, max_blocks_, threshold_, parallel_, idx_;

 private:
  void task(std::stop_token stop, size_t i);
  partree::Error load(size_t i, partree::PathPair& pp);
  // Files a loaded entry of this session into the tree.
  void file(size_t i, partree::PathPair& pp);
  partree::Error loadDir(size_t i, partree::PathPair& pp);
  partree::Error readdir(size_t i, partree::PathPair& pp);
  bool howmuch(partree::PathPair& pp);

  std::mutex links_mu_;
  std::unordered_set<std::string> circular_symlinks_;
  structs::AMap<int> local_groot_;
  std::atomic<int64_t> running_{0};
  std::vector<std::jthread> tasks_;
};

// The dispatcher that walks the chain and sorts its blocks into a queue
// of whole blocks and one of the rest, and the two pools of tasks that
// take them, of a reader or a writer.
class BlockStage {
 public:
  virtual ~BlockStage() { Stop(); }

 protected:
  // who: "reader" or "writer", for the log records; bit: the state bit
  // the stage sets.
  BlockStage(WorkerBase base, std::string_view who, int bit, size_t big_queue,
             size_t small_queue);
  void Stop();
  void Start(std::shared_ptr<partree::Source> chain, std::shared_ptr<partree::BufferPool> pool,
             int64_t big, int64_t small, int from_state);

  // Where the dispatcher sends a block: to a task of either queue, or
  // nowhere, the step done already (it then gets the stage's bit).
  enum class Route { kSmall, kBig, kHere };
  virtual Route RouteOf(partree::Block& b) = 0;
  // One block in a task.
  virtual void Step(partree::Block& b) = 0;
  // Once the dispatcher has closed the queues.
  virtual void Dispatched() = 0;
  // A task that finds the exit flag set before it takes a block ends
  // without taking one.
  virtual bool ExitBeforeTaking() const { return false; }

  WorkerBase w_;
  std::shared_ptr<partree::Source> source_;
  std::shared_ptr<partree::BufferPool> cache_;
  TaskCount wg_;

 private:
  void dispatch(std::stop_token stop, int state);
  void dowork(std::stop_token stop, BlockQueue& q, std::string_view kind, int64_t idx);

  std::string who_;
  int bit_;
  BlockQueue big_;
  BlockQueue small_;
  std::atomic<bool> dispatched_{false};
  std::vector<std::jthread> tasks_;
  std::jthread dispatcher_;
};

class ReaderFrame : public ReaderI, protected BlockStage {
 public:
  int Work(std::shared_ptr<partree::Source> chain, int from_state,
           std::shared_ptr<partree::BufferPool> pool) override;
  // Waits for every reader task, then logs the bytes read.
  void Complete();

 protected:
  ReaderFrame(StorageI& st, WorkerBase base)
      : BlockStage(std::move(base), "reader", partree::kStateRead, 50, 500), st_(st) {}
  using BlockStage::Stop;

  // The content block of a link: its target into Raw, or an error on the
  // block alone.
  virtual void LinkTarget(partree::Block& b, const partree::PartINode& node) = 0;
  virtual int OpenFlags() const { return 0; }
  // Just before the ranged read of a block.
  virtual void BeforeRead(partree::FFileI&) {}
  virtual Status PathErr(std::string_view op, std::string_view path,
                         std::string_view cause) const = 0;

  StorageI& st_;

 private:
  Route RouteOf(partree::Block& b) override;
  void Step(partree::Block& b) override;
  void Dispatched() override { Complete(); }
  bool ExitBeforeTaking() const override { return true; }
  Status read(partree::Block& b);
};

class WriterFrame : public WriterI, protected BlockStage {
 public:
  void Finish() override;
  int Work(std::shared_ptr<partree::Source> chain, int from_state,
           std::shared_ptr<partree::BufferPool> pool) override;

 protected:
  WriterFrame(WorkerBase base, std::shared_ptr<ReportQueue> reports, size_t big_queue,
              size_t small_queue)
      : BlockStage(std::move(base), "writer", partree::kStateWritten, big_queue, small_queue),
        reports_(std::move(reports)) {
    if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->WrittenBytes = 0;
  }
  using BlockStage::Route;
  using BlockStage::Stop;

  struct Done {
    bool finished = false;
    bool merged = false;
    Status err;
  };
  // Before any task starts; a failure is reported against the chain's
  // head, so that nothing of the session is written.
  virtual Status Prepare() { return {}; }
  virtual int64_t BigWriters() const { return w_.count("NumberofBigFileWriters"); }
  // Where a block without error goes.
  virtual Route Dispatch(partree::Block& b) = 0;
  // One block in a writer task: whether it finished an entry, merged.
  virtual Done Write(partree::Block& b) = 0;

  // The report of an entry (with its error on its node and the session).
  void report(bool merged, partree::Block& b, const Status& err);
  // A content block's buffer back to the pool and the written bit, on
  // every way out of a write.
  void Release(partree::Block& b);
  // A rebuilt content block that no writer takes, its error found first.
  void Unwritten(const partree::Block& b);

 private:
  Route RouteOf(partree::Block& b) override;
  void Step(partree::Block& b) override;
  void Dispatched() override { Finish(); }

  std::shared_ptr<ReportQueue> reports_;
  std::mutex reports_mu_;
  std::once_flag finish_once_;
};

class CheckerFrame : public CheckerI {
 public:
  ~CheckerFrame() override { Stop(); }
  std::shared_ptr<CheckQueue> Work(std::shared_ptr<CheckQueue> in,
                                   std::shared_ptr<partree::PathRebuilder> rebuilder,
                                   bool checksum) override;

 protected:
  CheckerFrame(WorkerBase base, size_t inner) : w_(std::move(base)), inner_(inner) {
    if (w_.sess && w_.sess->Spec) level_ = w_.sess->Spec->ResumeLevel;
  }
  void Stop();
  // One path info: its state bits, offset and size into info, its error
  // returned (a "does not exist" becomes bit 4). It leaves info.Err alone:
  // other tasks read it meanwhile, and the frame stores the final one.
  virtual partree::Error DoCheck(int64_t i, partree::CheckPathInfo& info) = 0;

  // The size bits against expected and, at "attr" and "partial", the
  // time bits against mtime in whole seconds.
  int64_t SizeTimeBits(const partree::FFileInfo& fi, int64_t expected, TimePoint mtime) const;

  WorkerBase w_;
  std::shared_ptr<partree::PathRebuilder> rebuilder_;
  settings::ResumeLevel level_ = settings::ResumeLevel::None;

 private:
  void feed(std::stop_token stop);
  void check(std::stop_token stop, int64_t i);

  std::shared_ptr<CheckQueue> in_, out_;
  CheckQueue inner_;
  TaskCount wg_;
  std::vector<std::jthread> tasks_;
  std::jthread feeder_;
};

}  // namespace brimlet::xfer::storage
