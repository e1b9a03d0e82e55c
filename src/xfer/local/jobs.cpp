// The delete and search walks of files jobs over the local back-end, and
// the back-end's workers.
#include <fcntl.h>

#include <thread>

#include "db/filesjob.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::local {

namespace {

using Counter = db::CopyableAtomic<int64_t>;

// Only the walk's own thread raises a job's counters; the status task
// reads them as they stand.
void Add(Counter& c, int64_t n) { c.store(c.load() + n); }

bool Running(const db::FilesJob& job) { return job.Status.load() == db::TransferStatus::kRunning; }

int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What one walk keeps: the compiled filters and the job.
struct Walk {
  LocalStorage& st;
  db::FilesJob& job;
  storage::ResultQueue* queue;
  storage::VisitedLinks& visited;
  std::optional<filters::FileFilters> filters;
  std::string cd;

  bool valid() const { return filters && filters->Valid(); }
  bool metas() const { return filters && filters->MetaFilters && !filters->MetaFilters->empty(); }

  // Reads a folder in batches of 1000 while the job runs.
  Result<std::vector<FileInfoPtr>> readDir(const partree::FFileInfo& dir, bool count_entries) {
    auto& p = job.Progress;
    Result<FilePtr> f = st.OpenDir(dir.Path());
    if (!f.ok()) {
      Add(p.FilesError, 1);
      return f.status();
    }
    std::vector<FileInfoPtr> out;
    Status err;
    while (Running(job)) {
      auto batch = (*f)->List(1000);
      if (batch.has_value()) {
        if (count_entries) Add(p.Entries, int64_t(batch->size()));
        for (auto& e : *batch) {
          if (!Running(job)) break;
          out.push_back(std::move(e));
        }
      }
      if (partree::IsEOF(batch.status())) break;
      if (!batch.ok()) {
        Add(p.FilesError, 1);
        err = batch.status();
        break;
      }
    }
    (*f)->Close();
    if (!err.ok()) return err;
    return out;
  }

  // (selected, excluded) of an entry other than the CD.
  std::pair<bool, bool> select(const partree::FFileInfo& e, std::map<std::string, std::string>* meta,
                               bool* meta_read) {
    if (!valid() || e.Path() == cd) return {true, false};
    const auto r = filters->Filter(FilterPath(e.Path(), cd), e.IsDir(), e.ModTime(), e.Size());
    if (r.excluded) return {false, true};
    bool selected = r.selected;
    if (selected && !e.IsDir() && metas()) {
      *meta = st.ReadMeta(job.Spec.Share, e.Path());
      *meta_read = true;
      selected = filters->FilterMeta(meta);
    }
    return {selected, false};
  }

  // An entry as the results show it: the path relative to the CD.
  db::FileInfoJSO entryOf(const partree::FFileInfo& e) const {
    db::FileInfoJSO r;
    r.Name = e.Name();
    r.Path = st.Shorten(e.Path());
    r.Type = e.Type();
    r.Size = e.Size();
    r.MTime = Millis(e.ModTime());
    return r;
  }

  // A link by the job's rule: the walk's result when it ends here (a
  // link met before, a followed or a skipped one), nothing for "asis".
  template <class Go>
  std::optional<Status> link(const partree::FFileInfo& e, Go go) {
    if (!visited.insert(e.Path()).second) {
      return st.WrapPathError("EvalSymlink", e.Path(), "circular symlink detected");
    }
    if (job.Spec.Symlink == db::SymlinkOps::kSkip) return Status{};
    if (job.Spec.Symlink != db::SymlinkOps::kFollow) return std::nullopt;
    auto r = st.EvalSymlink(e.Path());
    if (!r.ok()) {
      Add(job.Progress.FilesError, 1);
      return r.status();
    }
    return go(r->FI);
  }

  Status removeAll(bool second, const FileInfoPtr& e) {
    auto& p = job.Progress;
    if (st.OutofScope(e->Path())) return st.WrapPathError("scope", e->Path(), "out of scope", 400);
    std::map<std::string, std::string> meta;
    bool meta_read = false;
    const auto [selected, excluded] = select(*e, &meta, &meta_read);
    if (excluded) {
      Add(p.FilesExcluded, 1);
      return {};
    }
    if (S_ISLNK(e->Mode())) {
      if (auto done = link(*e, [&](const FileInfoPtr& t) { return removeAll(false, t); })) {
        return *done;
      }
    }
    Status result;
    if (e->IsDir()) {
      if (e->Name() == storage::kDotFolder && storage::Base(job.Spec.Path) != storage::kDotFolder) {
        return {};
      }
      auto entries = readDir(*e, true);
      if (!entries.ok()) {
        if (!job.Spec.IgnoreError) return entries.status();
        result = entries.status();
      }
      const std::vector<FileInfoPtr> none;
      const auto& list = entries.has_value() ? *entries : none;
      if (!second) {
        for (const auto& c : list) {
          if (!Running(job)) return result;
          result = removeAll(false, c);
          if (!result.ok() && !job.Spec.IgnoreError) return result;
        }
        if (result.ok()) return removeAll(true, e);
      } else if (!list.empty()) {
        return result;
      }
    }
    if (CleanPathOf(e->Path()) == CleanPathOf(cd) || !selected) return result;
    Status rm = st.Remove(e->Path());
    if (!rm.ok()) {
      Add(p.FilesError, 1);
    } else {
      Add(p.FilesOperated, 1);
      Add(p.FilesOperatedTotalSize, e->Size());
      const std::string mp = MetaPath(e->Path(), job.Spec.Share);
      if (Status m = st.Remove(mp); !m.ok()) {
        logger::Get()->Trace().Str("path", mp).Err(m.error).Msg("remove meta");
      }
    }
    if (S_ISREG(e->Mode())) Add(p.TotalSize, e->Size());
    if (queue && !job.Spec.SummaryOnly) {
      db::FileInfoJSO r = entryOf(*e);
      r.Err = rm.error;
      queue->Push(std::move(r));
    }
    return rm;
  }

  Status searchAll(int64_t depth, const FileInfoPtr& e) {
    auto& p = job.Progress;
    if (job.Spec.Levels >= 1 && depth > job.Spec.Levels) return {};
    Add(p.Entries, 1);
    if (st.OutofScope(e->Path())) return st.WrapPathError("scope", e->Path(), "out of scope", 400);
    if (CleanPathOf(e->Path()) != CleanPathOf(cd)) {
      if (S_ISLNK(e->Mode())) {
        Add(p.LinkFiles, 1);
        if (auto done = link(*e, [&](const FileInfoPtr& t) { return searchAll(depth, t); })) {
          return *done;
        }
      } else if (e->IsDir()) {
        Add(p.Folders, 1);
      } else if (!S_ISREG(e->Mode())) {
        Add(p.IrregularFiles, 1);
      } else {
        Add(p.RegularFiles, 1);
        Add(p.TotalSize, e->Size());
      }
      std::map<std::string, std::string> meta;
      bool meta_read = false;
      const auto [selected, excluded] = select(*e, &meta, &meta_read);
      if (excluded) {
        Add(p.FilesExcluded, 1);
        return {};
      }
      if (selected && !e->IsDir()) {
        Add(p.FilesOperated, 1);
        Add(p.FilesOperatedTotalSize, e->Size());
        if (queue && !job.Spec.SummaryOnly) {
          db::FileInfoJSO r = entryOf(*e);
          if (meta_read) r.Meta = std::move(meta);
          queue->Push(std::move(r));
        }
      }
    }
    if (!e->IsDir()) return {};
    auto entries = readDir(*e, false);
    if (!entries.ok()) return entries.status();
    Status result;
    for (const auto& c : *entries) {
      if (!Running(job)) break;
      result = searchAll(depth + 1, c);
      if (!result.ok() && !job.Spec.IgnoreError) break;
    }
    return result;
  }

  static std::string CleanPathOf(std::string_view p) { return partree::CleanPath(p); }
};

Result<Walk> MakeWalk(LocalStorage& st, db::FilesJob& job, storage::ResultQueue* queue,
                      storage::VisitedLinks& visited) {
  auto f = CompiledFilters(job.Spec.Filters);
  if (!f.ok()) return f.status();
  return Walk{st, job, queue, visited, std::move(*f), st.GetCD()};
}

}  // namespace

Status LocalStorage::RemoveAll(std::string_view path, std::shared_ptr<db::FilesJob> job,
                               std::shared_ptr<storage::ResultQueue> results) {
  if (!job) return {500, "no job"};
  storage::VisitedLinks visited;
  auto w = MakeWalk(*this, *job, results.get(), visited);
  if (!w.ok()) return w.status();
  Add(job->Progress.Entries, 1);
  auto fi = Stat(path);
  if (!fi.ok()) return fi.status();
  return w->removeAll(false, *fi);
}

Status LocalStorage::SearchAll(int64_t depth, FileInfoPtr start, std::shared_ptr<db::FilesJob> job,
                               std::shared_ptr<storage::ResultQueue> results,
                               storage::VisitedLinks& visited) {
  if (!job || !start) return {500, "no job"};
  auto w = MakeWalk(*this, *job, results.get(), visited);
  if (!w.ok()) return w.status();
  return w->searchAll(depth, start);
}

Status LocalStorage::Search(std::shared_ptr<db::FilesJob> job) {
  if (!job) return {500, "no job"};
  // As the object stores do: a name that is no pattern fails at once.
  if (!job->Spec.Name.empty()) {
    if (Status s = filters::ShellPatternCheck(job->Spec.Name); !s.ok()) {
      return WrapPathError("Search", job->Spec.Name, s.error, 400);
    }
  }
  if (!cd_ffi_) return {404, "no current folder"};
  auto fi = Stat(cd_ffi_->Path());
  if (!fi.ok()) return fi.status();
  auto queue = std::make_shared<storage::ResultQueue>(storage::kResultQueueSize);
  std::jthread post([job, queue] { storage::PostSearchResults(*job, *queue); });
  storage::VisitedLinks visited;
  Status r = SearchAll(0, *fi, job, queue, visited);
  queue->Close();
  return r;
}

// ---- workers ------------------------------------------------------------------

std::unique_ptr<storage::FinderI> LocalStorage::GetFinder() {
  return std::make_unique<Finder>(shared_from_this());
}
std::unique_ptr<storage::ReaderI> LocalStorage::GetReader() {
  return std::make_unique<Reader>(shared_from_this());
}
std::unique_ptr<storage::WriterI> LocalStorage::GetWriter() {
  return std::make_unique<Writer>(shared_from_this());
}
std::unique_ptr<storage::CheckerI> LocalStorage::GetChecker() {
  return std::make_unique<PathChecker>(shared_from_this());
}
std::unique_ptr<storage::RemoverI> LocalStorage::GetRemover(
    storage::TreeMap trees, std::shared_ptr<storage::ReportQueue> out) {
  return std::make_unique<Remover>(shared_from_this(), std::move(trees), std::move(out));
}

}  // namespace brimlet::xfer::local
