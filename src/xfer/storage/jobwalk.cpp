/*
 * Walks a folder tree recursively for a files job, either deleting or searching. At each entry
 * both walks check the scope, let select apply the filters, hand links to link, and descend
 * through the back-end's ReadDir. They update the job's counters as they go and push results to
 * the queue unless it is null or the job wants only a summary. RunSearch stats the CD and starts
 * the search while a second thread takes results from the same queue.
 */
#include "xfer/storage/jobwalk.h"

#include <sys/stat.h>

#include <thread>

#include "logger/logger.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::storage {

JobWalk::JobWalk(StorageI& st, db::FilesJob& job, ResultQueue* queue, VisitedLinks& visited,
                 std::optional<filters::FileFilters> filters)
    : st_(st),
      job_(job),
      queue_(queue),
      visited_(visited),
      filters_(std::move(filters)),
      cd_(st.GetCD()) {}

bool JobWalk::Sized(const partree::FFileInfo& e) const { return S_ISREG(e.Mode()); }

bool JobWalk::isCD(const partree::FFileInfo& e) const {
  // Keys may come with or without a leading "/".
  return TrimSlashes(partree::CleanPath(e.Path())) == TrimSlashes(partree::CleanPath(cd_));
}

// Path, time and size are filtered first. Metadata is read only for a non-folder that passed them,
// and only when meta filters exist, which spares a ReadMeta call per rejected entry.
JobWalk::Selection JobWalk::select(const partree::FFileInfo& e) {
  Selection s;
  if (!valid() || isCD(e)) return s;
  const auto r = filters_->Filter(FilterPath(e.Path(), cd_), e.IsDir(), FilterTime(e), e.Size());
  if (r.excluded) {
    Add(job_.Progress.FilesExcluded, 1);
    s.selected = false;
    s.excluded = true;
    return s;
  }
  s.selected = r.selected;
  if (s.selected && !e.IsDir() && metas()) {
    s.meta = st_.ReadMeta(job_.Spec.Share, e.Path());
    s.meta_read = true;
    s.selected = filters_->FilterMeta(&s.meta);
  }
  return s;
}

// A link by the job's rule: the walk's result when it ends here (a link
// met before, a followed or a skipped one), nothing for "asis".
template <class Go>
std::optional<Status> JobWalk::link(const partree::FFileInfo& e, Go go) {
  // The caller owns this set and it lasts for the whole walk, so a second arrival at the same link
  // path ends here and a loop of links cannot recurse forever.
  if (!visited_.insert(e.Path()).second) {
    return PathErr("EvalSymlink", e.Path(), "circular symlink detected", 500);
  }
  if (job_.Spec.Symlink == db::SymlinkOps::kSkip) return Status{};
  // An empty optional tells the caller to carry on with the link itself as an ordinary entry.
  if (job_.Spec.Symlink != db::SymlinkOps::kFollow) return std::nullopt;
  auto r = st_.EvalSymlink(e.Path());
  if (!r.ok()) {
    Add(job_.Progress.FilesError, 1);
    return r.status();
  }
  return go(r->FI);
}

Status JobWalk::RemoveAll(bool second, const FileInfoPtr& e) {
  auto& p = job_.Progress;
  if (st_.OutofScope(e->Path())) return PathErr("scope", e->Path(), "out of scope", 400);
  const Selection sel = select(*e);
  if (sel.excluded) return {};
  if (S_ISLNK(e->Mode())) {
    if (auto done = link(*e, [&](const FileInfoPtr& t) { return RemoveAll(false, t); })) {
      return *done;
    }
  }
  Status result;
  if (e->IsDir()) {
    // This folder is left alone unless the job's own path ends in it.
    if (Base(e->Path()) == kDotFolder && Base(job_.Spec.Path) != kDotFolder) return {};
    Listing list = ReadDir(*e, true);
    if (!list.err.ok()) {
      if (!job_.Spec.IgnoreError) return list.err;
      result = list.err;
    }
    if (!second) {
      for (const auto& c : list.entries) {
        if (!Running()) return result;
        result = RemoveAll(false, c);
        if (!result.ok() && !job_.Spec.IgnoreError) return result;
      }
      // The second visit lists the folder again, because filters may have spared some entries.
      // With a.txt excluded and b.txt deleted, it still finds a.txt and keeps the folder.
      if (result.ok()) return RemoveAll(true, e);
    } else if (!list.entries.empty()) {
      return result;
    }
  }
  if (isCD(*e) || !sel.selected) return result;
  Status rm = st_.Remove(e->Path());
  if (!rm.ok()) {
    Add(p.FilesError, 1);
  } else {
    Add(p.FilesOperated, 1);
    Add(p.FilesOperatedTotalSize, e->Size());
    const std::string mp = MetaPath(e->Path(), job_.Spec.Share);
    // A failed removal of the meta file is only traced and does not change the entry's result.
    if (Status m = st_.Remove(mp); !m.ok()) {
      logger::Get()->Trace().Str("path", mp).Err(m.error).Msg("remove meta");
    }
  }
  // Counted even when the removal failed: a 10-byte file that could not be removed adds 10 here
  // but nothing to FilesOperatedTotalSize.
  if (Sized(*e)) Add(p.TotalSize, e->Size());
  if (queue_ && !job_.Spec.SummaryOnly) {
    db::FileInfoJSO r = ResultOf(*e, true);
    r.Err = rm.error;
    queue_->Push(std::move(r));
  }
  return rm;
}

Status JobWalk::SearchAll(int64_t depth, const FileInfoPtr& e) {
  auto& p = job_.Progress;
  // With Levels 1 the CD (depth 0) and its entries (depth 1) are visited, while depth 2 returns
  // before it is counted. Zero or less means no limit.
  if (job_.Spec.Levels >= 1 && depth > job_.Spec.Levels) return {};
  Add(p.Entries, 1);
  if (st_.OutofScope(e->Path())) return PathErr("scope", e->Path(), "out of scope", 400);
  if (!isCD(*e)) {
    if (S_ISLNK(e->Mode())) {
      Add(p.LinkFiles, 1);
      // The target keeps the link's depth, so following a link uses up no level.
      if (auto done = link(*e, [&](const FileInfoPtr& t) { return SearchAll(depth, t); })) {
        return *done;
      }
    } else if (e->IsDir()) {
      Add(p.Folders, 1);
    } else if (!S_ISREG(e->Mode())) {
      Add(p.IrregularFiles, 1);
    } else {
      Add(p.RegularFiles, 1);
    }
    if (Sized(*e)) Add(p.TotalSize, e->Size());
    Selection sel = select(*e);
    // An excluded folder is not descended into, whereas one merely not selected is still listed
    // below, since its entries may match.
    if (sel.excluded) return {};
    if (sel.selected && !e->IsDir()) {
      Add(p.FilesOperated, 1);
      Add(p.FilesOperatedTotalSize, e->Size());
      if (queue_ && !job_.Spec.SummaryOnly) {
        db::FileInfoJSO r = ResultOf(*e, false);
        if (sel.meta_read && ResultsCarryMeta()) r.Meta = std::move(sel.meta);
        queue_->Push(std::move(r));
      }
    }
  }
  if (!e->IsDir()) return {};
  Listing list = ReadDir(*e, false);
  if (!list.err.ok() && !job_.Spec.IgnoreError) return list.err;
  Status result = list.err;
  for (const auto& c : list.entries) {
    if (!Running()) break;
    result = SearchAll(depth + 1, c);
    if (!result.ok() && !job_.Spec.IgnoreError) break;
  }
  return result;
}

std::string RelativeToCD(std::string_view path, std::string_view cd) {
  // A key and a CD of the same bucket, one named with a leading "/".
  if (!path.empty() && !cd.empty() && (path[0] == '/') != (cd[0] == '/')) {
    if (path[0] == '/') path.remove_prefix(1);
    if (cd[0] == '/') cd.remove_prefix(1);
  }
  // Reached with an empty cd also when "/" lost its slash above: "a/b" against "/" stays "a/b".
  if (cd.empty()) return std::string(path);
  if (path.substr(0, cd.size()) == cd) return std::string(path.substr(cd.size()));
  // The CD itself may be named without its trailing slash: "/data" against "/data/" gives "".
  if (cd.back() == '/' && path == cd.substr(0, cd.size() - 1)) return {};
  return std::string(path);
}

int64_t UnixMillis(partree::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Status RunSearch(StorageI& st, std::shared_ptr<db::FilesJob> job) {
  if (!job) return {500, "no job"};
  if (!job->Spec.Name.empty()) {
    if (Status s = filters::ShellPatternCheck(job->Spec.Name); !s.ok()) {
      return {400, PathError("Search", job->Spec.Name, s.error)};
    }
  }
  FileInfoPtr cd = st.GetCDFFI();
  if (!cd) return {404, "no current folder"};
  auto fi = st.Stat(cd->Path());
  if (!fi.ok()) return fi.status();
  auto queue = std::make_shared<ResultQueue>(kResultQueueSize);
  std::jthread post([job, queue] { PostSearchResults(*job, *queue); });
  VisitedLinks visited;
  Status r = st.SearchAll(0, *fi, job, queue, visited);
  // The poster thread is joined as this function returns, so the queue must be closed first to
  // tell it that no more results will come.
  queue->Close();
  return r;
}

}  // namespace brimlet::xfer::storage
