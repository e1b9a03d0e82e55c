// The remove-after frame both back-ends' removers run in: the input list
// the report tunnel fills and closes, the tasks that pop it, the checks
// that keep a peer's report from removing what it may not, the removal
// with its count and log records, the meta file, the clean-up of emptied
// folders up to the source roots, and the output queue, closed once every
// task has ended. A back-end supplies only how many tasks pop, where its
// clean-up starts and which failed removal is none.
//
//   class Remover final : public storage::RemoverFrame {
//     std::string CleanupFrom(std::string_view src) const override;
//   };
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "structs/alist.h"
#include "xfer/storage/frame.h"
#include "xfer/storage/storage.h"

namespace brimlet::xfer::storage {

class RemoverFrame : public RemoverI {
 public:
  void Close() override {
    in_.Close();
    wake();
  }
  bool Closed() const override { return in_.Closed(); }
  int64_t Len() const override { return in_.Len(); }
  std::optional<ReportPtr> Pop() override { return in_.Pop(); }
  void Push(ReportPtr p) override {
    in_.Push(std::move(p));
    wake();
  }
  // Blocks until every task has ended, then closes the output queue.
  void Work() override;

 protected:
  RemoverFrame(StorageI& st, WorkerBase base, TreeMap trees, std::shared_ptr<ReportQueue> out)
      : w_(std::move(base)), st_(st), refs_(std::move(trees)), out_(std::move(out)) {}

  // How many tasks pop the one input list; numbered tasks name "total"
  // and their "#" in their start and end records. None: nothing is
  // removed.
  struct Tasks {
    int64_t total = 1;
    bool numbered = false;
  };
  virtual Tasks RemovalTasks() const { return {}; }
  // The folder whose emptied parents the clean-up after a source removes.
  virtual std::string CleanupFrom(std::string_view src) const = 0;
  // A failed removal that is no failure (then neither logged nor
  // counted).
  virtual bool Kept(const partree::PartINode&, const Status&) { return false; }

  WorkerBase w_;

 private:
  void task(int64_t idx, const Tasks& tasks, const std::vector<std::string>& roots);
  // After a change of the input list: a task waiting for it looks again.
  // The lock orders the change before a waiter's look or after its wait began.
  void wake() {
    { std::lock_guard lock(wake_mu_); }
    wake_.notify_all();
  }

  StorageI& st_;
  TreeMap refs_;
  std::shared_ptr<ReportQueue> out_;
  structs::AList<ReportPtr> in_;
  std::mutex wake_mu_;
  std::condition_variable wake_;
};

}  // namespace brimlet::xfer::storage
