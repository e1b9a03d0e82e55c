// The S3 finder: walks the session's source keys with parallel tasks and
// files every object and folder of this session into the tree. Folders
// are entries of their own here (markers on the other side), listed a
// page of the store at a time.
#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "xfer/s3/workers.h"
#include "xfer/storage/paths.h"
#include "xfer/utils/utils.h"

namespace brimlet::xfer::s3 {

using partree::Error;
using partree::MakeError;
using partree::PathPair;
using storage::Bar;

namespace {

// One listing request of the store returns at most this many keys.
constexpr int64_t kPage = 1000;

int64_t MtimeNs(const partree::FFileInfo& fi) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(fi.ModTime().time_since_epoch())
      .count();
}

}  // namespace

int64_t Finder::CalcBlocksize(int64_t size, int64_t block_size, int64_t max_blocks) {
  if (max_blocks > 0 && size > block_size * max_blocks) {
    // Rounded up, so that max_blocks blocks always hold the object.
    const int64_t b = int64_t(std::ceil(double(size) / double(max_blocks)));
    if (b > block_size) return b;
  }
  return block_size;
}

storage::Portion Finder::Howmuch(std::string_view name, int64_t file_size, int64_t size,
                                 int64_t block_size, int64_t max_blocks, int64_t threshold,
                                 int64_t parallel, int64_t idx) {
  storage::Portion p;
  p.size = (size < 0 || size > file_size) ? file_size : size;
  p.blocksize = CalcBlocksize(file_size, block_size, max_blocks);
  if (parallel < 2) {
    p.mine = true;
    return p;
  }
  if (p.size > p.blocksize && p.size > threshold && p.blocksize > 0) {
    const int64_t per = storage::PerSession(p.size, p.blocksize, parallel) * p.blocksize;
    p.offset = per * idx;
    p.size = p.size < p.offset + per ? p.size - p.offset : per;
    p.mine = p.size > 0;
    return p;
  }
  p.mine = storage::IfTransfer(name, parallel, idx);
  return p;
}

Finder::Finder(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess)
    : st_(std::move(st)), sess_(std::move(sess)) {
  const db::Spec* spec = sess_ && sess_->Spec ? sess_->Spec.get() : nullptr;
  const settings::TransferSpecSettings* k = spec ? &spec->TransferSpecSettings : nullptr;
  block_size_ = k && k->EqualBlockSize ? *k->EqualBlockSize : 16777216;
  if (block_size_ <= 0) block_size_ = 16777216;
  max_blocks_ = k && k->MaxNumberofBlocks ? *k->MaxNumberofBlocks : 10000;
  threshold_ = k && k->EqualParallelFileSizeThreshold ? *k->EqualParallelFileSizeThreshold
                                                      : 268435456;
  parallel_ = spec ? spec->Parallel : 0;
  idx_ = sess_ ? sess_->ConcurrentIdx : 0;
  if (sess_) std::atomic_ref<int64_t>(sess_->MaxBlockSize).store(block_size_);
  if (spec) {
    auto f = storage::CompiledFilters(spec->Source.Filters);
    if (f.ok()) {
      filters_ = std::move(*f);
    } else {
      sess_->SetErr(f.status(), "finder");
    }
  }
}

Finder::~Finder() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();
}

void Finder::Work(std::shared_ptr<storage::PathList> paths,
                  std::shared_ptr<partree::PTreeI> tree) {
  in_ = std::move(paths);
  groot_ = std::move(tree);
  cd_ = st_->GetCD();
  max_ = storage::WorkerCount(&st_->StorageRecord(), st_->ShareRecord(), sess_.get(),
                              "NumberofFinders");
  running_ = max_;
  for (int64_t i = 0; i < max_; ++i) {
    tasks_.emplace_back([this, i](std::stop_token stop) { task(stop, size_t(i)); });
  }
}

void Finder::task(std::stop_token stop, size_t i) {
  logger::Logger log = sess_ ? sess_->Log : logger::Logger();
  log.Info().Int("total", max_).Int("#", int64_t(i)).Msg("finder started");
  bool done = false;
  while (!stop.stop_requested() && !exited()) {
    std::optional<PathPair> pp = in_->Pop(0);
    bool dir = false;
    if (!pp) {
      pp = in_->Pop(1);
      dir = pp.has_value();
    }
    if (pp) {
      in_->Busy(i);
      if (dir) {
        loadDir(i, *pp);
      } else {
        load(i, *pp);
      }
      if (pp->Err) {
        groot_->SetErr(pp->SRC, pp->Err);
        if (sess_) sess_->SetErr(pp->Err->error, "finder");
      }
      continue;
    }
    in_->Idle(i);
    if (in_->Done()) {
      done = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done) {
    const bool none = !sess_ || !sess_->Spec ||
                      sess_->Spec->ResumeLevel == settings::ResumeLevel::None;
    if (none) {
      if (db::ProgressBar* bar = Bar(sess_.get())) {
        bar->ExpectedBytes = groot_->TotalBytes();
        bar->ExpectedFiles = groot_->TotalFiles();
        bar->ExpectedLinks = groot_->TotalLinks();
        bar->ExpectedFolders = groot_->TotalFolders();
        bar->FoundFolders = local_groot_.Len();
      }
      log.Debug()
          .Int("#", int64_t(i))
          .Int("expected_bytes", groot_->TotalBytes())
          .Int("expected_files", groot_->TotalFiles())
          .Int("expected_links", groot_->TotalLinks())
          .Int("expected_folders", groot_->TotalFolders())
          .Msg("finder done");
    } else {
      log.Debug().Int("#", int64_t(i)).Msg("finder done");
    }
  }
  // Only the last task closes the tree: another may still file a path it
  // took just before this one saw the queue done.
  if (running_.fetch_sub(1) == 1) groot_->Close();
}

Error Finder::load(size_t i, PathPair& pp) {
  for (;;) {
    if (sess_) sess_->Log.Trace().Int("#", int64_t(i)).Str("path", pp.SRC).Msg("loading");
    if (pp.REL.empty()) {
      pp.REL = pp.SRC;
      pp.SRC = utils::JoinPath(cd_, pp.SRC);
    }
    if (Error e = groot_->GetErr(pp.SRC)) return e;
    if (st_->OutofScope(pp.SRC)) {
      pp.Err = MakeError(Status{400, PathError("find", pp.SRC, "out of scope")});
      return pp.Err;
    }
    if (!pp.FI) {
      auto fi = st_->Stat(pp.SRC);
      if (!fi.ok()) {
        pp.Err = MakeError(fi.status());
        groot_->WritePP(pp);
        return pp.Err;
      }
      pp.FI = *fi;
    }
    const uint32_t mode = pp.FI->Mode();
    db::ProgressBar* bar = Bar(sess_.get());
    if (S_ISREG(mode)) {
      if (bar) {
        bar->FoundFiles += 1;
        bar->FoundBytes += pp.FI->Size();
      }
    } else if (S_ISLNK(mode)) {
      if (bar) bar->FoundLinks += 1;
    } else if (S_ISDIR(mode)) {
      local_groot_.Push(partree::CleanPath(pp.Path), 0);
    } else {
      pp.Err = MakeError(std::string("irregular file"));
      return pp.Err;
    }
    pp.SRC = pp.FI->Path();
    bool selected = true;
    if (filters_ && filters_->Valid() && pp.FI->Path() != cd_) {
      const auto r = filters_->Filter(storage::FilterPath(pp.FI->Path(), cd_), pp.FI->IsDir(),
                                      pp.FI->LastUploadedTime(), pp.FI->Size());
      if (r.excluded) return nullptr;
      selected = r.selected;
    }
    // A folder is listed and, in the same step, is an entry of its own.
    if (pp.FI->IsDir() && !pp.FF) in_->Push(1, pp);
    if (!selected) return nullptr;
    if (!pp.FI->IsDir() && filters_ && filters_->MetaFilters && !filters_->MetaFilters->empty()) {
      const auto meta = st_->ReadMeta(sess_->Spec->Source.Share, pp.SRC);
      selected = filters_->FilterMeta(&meta);
      if (!selected) return nullptr;
    }
    if (S_ISLNK(mode)) {
      const db::SymlinkOps op = sess_ && sess_->Spec ? sess_->Spec->Source.SymlinkOp
                                                     : db::SymlinkOps::kAsis;
      if (op == db::SymlinkOps::kSkip) return nullptr;
      if (op == db::SymlinkOps::kFollow) {
        {
          std::lock_guard lock(links_mu_);
          if (!circular_symlinks_.insert(pp.SRC).second) {
            pp.Err = MakeError(st_->WrapPathError("EvalSymlink", pp.SRC,
                                                  Status{500, "circular symlink detected"}));
            return pp.Err;
          }
        }
        auto res = st_->EvalSymlink(pp.SRC);
        if (!res.ok()) {
          pp.Err = MakeError(res.status());
          return pp.Err;
        }
        pp.FI = res->FI;
        pp.SRC = res->FI->Path();
        continue;  // the target is checked, counted and filtered in turn
      }
    }
    if (!howmuch(pp)) return nullptr;
    pp.TotalSize = pp.FI->Size();
    pp.Mtime = MtimeNs(*pp.FI);
    groot_->WritePP(pp);
    if (sess_) {
      sess_->Log.Trace()
          .Int("#", int64_t(i))
          .Str("path", pp.REL)
          .Int("offset", pp.Offset)
          .Int("size", pp.Size)
          .Msg("loaded");
    }
    return pp.Err;
  }
}

Error Finder::loadDir(size_t i, PathPair& pp) {
  if (sess_) sess_->Log.Trace().Int("#", int64_t(i)).Str("dir", pp.SRC).Msg("loading");
  if (pp.FF || groot_->GetErr(pp.SRC)) return nullptr;
  auto ff = st_->OpenDir(pp.SRC);
  if (!ff.ok()) {
    pp.Err = MakeError(ff.status());
    return pp.Err;
  }
  pp.FF = *ff;
  Error e = readdir(i, pp);
  if (e && !partree::IsEOF(*e)) pp.Err = e;
  pp.FF->Close();
  return pp.Err;
}

Error Finder::readdir(size_t i, PathPair& pp) {
  // The folder itself entered the tree when it was found: an empty one is
  // not filed a second time.
  const std::string folder = pp.FF->Path();
  while (!exited()) {
    auto batch = pp.FF->List(kPage);
    for (const partree::FileInfoPtr& fi : batch.has_value() ? *batch
                                                            : std::vector<partree::FileInfoPtr>{}) {
      PathPair child;
      child.REL = storage::Join(pp.REL, fi->Name());
      child.SRC = fi->Path();
      child.Path = storage::Join(pp.Path, fi->Name());
      child.FI = fi;
      child.Size = -1;
      // An irregular object inside a folder is passed over.
      if (!fi->IsDir() && !S_ISREG(fi->Mode()) && !S_ISLNK(fi->Mode())) continue;
      load(i, child);  // a failed child is skipped, not recorded
    }
    if (!batch.ok()) return MakeError(batch.status());
  }
  return nullptr;
}

bool Finder::howmuch(PathPair& pp) {
  const storage::Portion p = Howmuch(pp.FI->Name(), pp.FI->Size(), pp.Size, block_size_,
                                     max_blocks_, threshold_, parallel_, idx_);
  pp.Blocksize = p.blocksize;
  pp.Offset = p.offset;
  pp.Size = p.size;
  if (p.blocksize > block_size_ && sess_) {
    // The largest block of the session, whichever object is found last.
    std::atomic_ref<int64_t> m(sess_->MaxBlockSize);
    int64_t cur = m.load();
    while (cur < p.blocksize && !m.compare_exchange_weak(cur, p.blocksize)) {
    }
  }
  return p.mine;
}

}  // namespace brimlet::xfer::s3
