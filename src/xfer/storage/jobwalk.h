// The delete and search walks of files jobs, one for every back-end: the
// selection by filters and meta filters, the link rule with the links a
// walk has met, the hidden-folder rule, the two visits of a folder, the
// CD that is never removed, the counters and the results. A back-end
// supplies only how a folder is read and how its entries show.
//
//   struct MyWalk : storage::JobWalk { ...ReadDir, Result... };
//   MyWalk w(st, *job, queue, visited, std::move(filters));
//   Status s = w.RemoveAll(false, entry);     // or w.SearchAll(0, cd)
//
// A walk runs on its caller's thread; only that thread raises the job's
// counters, which the job's status task reads as they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/filesjob.h"
#include "filters/filters.h"
#include "xfer/storage/storage.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::storage {

class JobWalk {
 public:
  JobWalk(StorageI& st, db::FilesJob& job, ResultQueue* queue, VisitedLinks& visited,
          std::optional<filters::FileFilters> filters);
  virtual ~JobWalk() = default;

  // The delete walk from an entry; second: the folder's visit after its
  // entries.
  Status RemoveAll(bool second, const FileInfoPtr& e);
  // The search walk from an entry at a depth (the CD is 0).
  Status SearchAll(int64_t depth, const FileInfoPtr& e);

  static void Add(db::CopyableAtomic<int64_t>& c, int64_t n) { c.store(c.load() + n); }
  bool Running() const { return job_.Status.load() == db::TransferStatus::kRunning; }

 protected:
  // The entries of a folder as far as they were read while the job ran,
  // with the failure that ended the reading; the back-end counts its own
  // failures in "errors" and, when deleting, the entries in "entries".
  struct Listing {
    std::vector<FileInfoPtr> entries;
    Status err;
  };
  virtual Listing ReadDir(const partree::FFileInfo& dir, bool deleting) = 0;
  // An entry as a delete or search result shows it.
  virtual db::FileInfoJSO ResultOf(const partree::FFileInfo& e, bool deleting) const = 0;
  // The time the filters see.
  virtual filters::EntryTime FilterTime(const partree::FFileInfo& e) const { return e.ModTime(); }
  // Whether an entry's size counts in "total_size".
  virtual bool Sized(const partree::FFileInfo& e) const;
  // A path error of the back-end's form.
  virtual Status PathErr(std::string_view op, std::string_view path, std::string_view cause,
                         int code) const = 0;
  // Whether a search result carries the meta map the filters read.
  virtual bool ResultsCarryMeta() const { return true; }

  StorageI& st_;
  db::FilesJob& job_;
  ResultQueue* queue_;
  VisitedLinks& visited_;
  std::optional<filters::FileFilters> filters_;
  std::string cd_;

 private:
  bool valid() const { return filters_ && filters_->Valid(); }
  bool metas() const {
    return filters_ && filters_->MetaFilters && !filters_->MetaFilters->empty();
  }
  // Whether an entry is selected; an excluded one is counted. Every
  // entry is selected without filters, and the CD always is.
  struct Selection {
    bool selected = true, excluded = false, meta_read = false;
    MetaFilters meta;
  };
  Selection select(const partree::FFileInfo& e);
  bool isCD(const partree::FFileInfo& e) const;
  template <class Go>
  std::optional<Status> link(const partree::FFileInfo& e, Go go);
};

// The path of an entry in results: the CD's text cut from its start.
std::string RelativeToCD(std::string_view path, std::string_view cd);
int64_t UnixMillis(partree::TimePoint t);

// A walk W(st, job, queue, visited, filters) with the job's filters
// compiled; a filter that does not compile: its 400.
template <class W>
Result<std::unique_ptr<W>> NewWalk(StorageI& st, db::FilesJob& job, ResultQueue* queue,
                                   VisitedLinks& visited) {
  auto f = CompiledFilters(job.Spec.Filters);
  if (!f.ok()) return f.status();
  return std::make_unique<W>(st, job, queue, visited, std::move(*f));
}

// RemoveAll of StorageI over the walk W: "entries" counts the start,
// which is stated first (a failure there is returned as it is).
template <class W>
Status RemoveAllWith(StorageI& st, std::string_view path, std::shared_ptr<db::FilesJob> job,
                     std::shared_ptr<ResultQueue> results) {
  if (!job) return {500, "no job"};
  VisitedLinks visited;
  auto w = NewWalk<W>(st, *job, results.get(), visited);
  if (!w.ok()) return w.status();
  JobWalk::Add(job->Progress.Entries, 1);
  auto fi = st.Stat(path);
  if (!fi.ok()) return fi.status();
  return (*w)->RemoveAll(false, *fi);
}

// SearchAll of StorageI over the walk W.
template <class W>
Status SearchAllWith(StorageI& st, int64_t depth, FileInfoPtr start,
                     std::shared_ptr<db::FilesJob> job, std::shared_ptr<ResultQueue> results,
                     VisitedLinks& visited) {
  if (!job || !start) return {500, "no job"};
  auto w = NewWalk<W>(st, *job, results.get(), visited);
  if (!w.ok()) return w.status();
  return (*w)->SearchAll(depth, start);
}

// The search of a files job from the CD: a malformed "name" is refused
// first ("Search <name>: <cause>"), the CD's entry is stated, and the
// results go to the job in batches while the back-end's SearchAll walks.
Status RunSearch(StorageI& st, std::shared_ptr<db::FilesJob> job);

}  // namespace brimlet::xfer::storage
