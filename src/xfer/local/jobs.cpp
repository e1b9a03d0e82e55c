// The delete and search walks of files jobs over the local back-end, and
// the back-end's workers.
#include <fcntl.h>

#include <thread>

#include "db/filesjob.h"
#include "xfer/local/workers.h"
#include "xfer/storage/jobwalk.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::local {

namespace {

// The walks over folders of the file system.
struct Walk final : storage::JobWalk {
  using JobWalk::JobWalk;

  // The downcast holds because the storage a Walk gets is the *this that RemoveAll and SearchAll
  // below pass on. Over another back-end it would be undefined behaviour.
  LocalStorage& local() const { return static_cast<LocalStorage&>(st_); }

  // Reads a folder in batches of 1000 while the job runs.
  Listing ReadDir(const partree::FFileInfo& dir, bool count_entries) override {
    auto& p = job_.Progress;
    Result<FilePtr> f = st_.OpenDir(dir.Path());
    // A folder that cannot be opened counts as one error and comes back as an empty listing that
    // carries the status.
    if (!f.ok()) {
      Add(p.FilesError, 1);
      return {{}, f.status()};
    }
    Listing out;
    while (Running()) {
      auto batch = (*f)->List(1000);
      // Entries and status are looked at apart, since List can hand back what it has read together
      // with an error.
      if (batch.has_value()) {
        if (count_entries) Add(p.Entries, int64_t(batch->size()));
        for (auto& e : *batch) {
          if (!Running()) break;
          out.entries.push_back(std::move(e));
        }
      }
      // The end of the folder arrives as a status with an empty batch, so it has to be told from a
      // failure before ok() is asked.
      if (partree::IsEOF(batch.status())) break;
      if (!batch.ok()) {
        Add(p.FilesError, 1);
        // A failure midway also drops the entries of the earlier batches, so the folder is
        // reported as failed and not as a shorter one.
        out.entries.clear();
        out.err = batch.status();
        break;
      }
    }
    (void)(*f)->Close();  // only read: the listing's result is what counts
    // A job that stops leaves err unset and the listing perhaps partial: an OK status does not
    // prove that the folder was read to its end.
    return out;
  }

  // An entry as the results show it: the path relative to the CD.
  db::FileInfoJSO ResultOf(const partree::FFileInfo& e, bool) const override {
    db::FileInfoJSO r;
    r.Name = e.Name();
    // With the CD /srv/s/, the entry /srv/s/t/f is shown as t/f.
    r.Path = local().Shorten(e.Path());
    r.Type = e.Type();
    r.Size = e.Size();
    r.MTime = storage::UnixMillis(e.ModTime());
    return r;
  }

  Status PathErr(std::string_view op, std::string_view path, std::string_view cause,
                 int code) const override {
    return local().WrapPathError(op, path, cause, code);
  }
};

}  // namespace

Status LocalStorage::RemoveAll(std::string_view path, std::shared_ptr<db::FilesJob> job,
                               std::shared_ptr<storage::ResultQueue> results) {
  return storage::RemoveAllWith<Walk>(*this, path, std::move(job), std::move(results));
}

Status LocalStorage::SearchAll(int64_t depth, FileInfoPtr start, std::shared_ptr<db::FilesJob> job,
                               std::shared_ptr<storage::ResultQueue> results,
                               storage::VisitedLinks& visited) {
  return storage::SearchAllWith<Walk>(*this, depth, std::move(start), std::move(job),
                                      std::move(results), visited);
}

Status LocalStorage::Search(std::shared_ptr<db::FilesJob> job) {
  return storage::RunSearch(*this, std::move(job));
}

// ---- workers ------------------------------------------------------------------

std::unique_ptr<storage::FinderI> LocalStorage::GetFinder() {
  // shared_from_this needs the storage to be owned by a shared_ptr already, as LocalStorage::New
  // makes it; otherwise it throws.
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
