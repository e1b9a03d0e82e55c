/*
 * Runs the storage stages of a transfer on their own threads. The finder walks source paths and
 * files what it finds into a tree. Reader and writer share one block stage: a dispatcher follows
 * the chain of blocks, settles some itself and hands the rest to tasks through a big and a small
 * queue, and a state bit on the block records that the stage is through with it. The checker
 * rebuilds incoming paths on one thread and compares them on several. Work starts a stage, and the
 * stages share the session and its exit flag.
 */
#include "xfer/storage/frame.h"

#include <sys/stat.h>

#include <chrono>

#include "structs/packet.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::storage {

using partree::Block;
using partree::BlockPtr;
using partree::Error;
using partree::MakeError;
using partree::PathPair;

namespace {

int64_t MtimeNs(const partree::FFileInfo& fi) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(fi.ModTime().time_since_epoch())
      .count();
}

// Drops the fraction of a second, so 10.2 s and 10.9 s both become 10 and count as the same time
// in SizeTimeBits.
int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A worker without a session gets a default logger, so task can log without testing for one.
logger::Logger LogOf(const WorkerBase& w) { return w.sess ? w.sess->Log : logger::Logger(); }

}  // namespace

// ---- finder ----------------------------------------------------------------------

FinderFrame::FinderFrame(StorageI& st, WorkerBase base) : st_(st), w_(std::move(base)) {
  const db::Session* sess = w_.sess.get();
  const db::Spec* spec = sess && sess->Spec ? sess->Spec.get() : nullptr;
  const settings::TransferSpecSettings* k = spec ? &spec->TransferSpecSettings : nullptr;
  // Defaults to 16 MiB. The next line applies the same default to a configured zero or negative
  // size, so block_size_ is positive from here on.
  block_size_ = k && k->EqualBlockSize ? *k->EqualBlockSize : 16777216;
  if (block_size_ <= 0) block_size_ = 16777216;
  max_blocks_ = k && k->MaxNumberofBlocks ? *k->MaxNumberofBlocks : 10000;
  threshold_ = k && k->EqualParallelFileSizeThreshold ? *k->EqualParallelFileSizeThreshold
                                                      : 268435456;
  parallel_ = spec ? spec->Parallel : 0;
  idx_ = sess ? sess->ConcurrentIdx : 0;
  // The session field is a plain integer shared between threads, hence the atomic_ref. This store
  // sets the starting value, and howmuch only raises it afterwards.
  if (sess) std::atomic_ref<int64_t>(w_.sess->MaxBlockSize).store(block_size_);
  if (spec) {
    auto f = CompiledFilters(spec->Source.Filters);
    if (f.ok()) {
      filters_ = std::move(*f);
    } else {
      w_.sess->SetErr(f.status(), "finder");
    }
  }
}

// Asks all tasks to stop before joining the first one in clear(), so they wind down side by side
// instead of one after another.
void FinderFrame::Stop() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();
}

void FinderFrame::Work(std::shared_ptr<PathList> paths, std::shared_ptr<partree::PTreeI> tree) {
  in_ = std::move(paths);
  groot_ = std::move(tree);
  cd_ = st_.GetCD();
  max_ = w_.count("NumberofFinders");
  // Set before the first thread starts: a task that finished while others were still being
  // launched would otherwise bring the count to zero too early and close the tree under them.
  running_ = max_;
  for (int64_t i = 0; i < max_; ++i) {
    tasks_.emplace_back([this, i](std::stop_token stop) { task(stop, size_t(i)); });
  }
}

// Takes paths from queue 0 first and turns to the folders waiting in queue 1 only when that is
// empty. load and loadDir leave a failure in pp.Err, and it is recorded here for the tree and the
// session; their return value is not looked at.
void FinderFrame::task(std::stop_token stop, size_t i) {
  logger::Logger log = LogOf(w_);
  (StartedAtInfo() ? log.Info() : log.Debug())
      .Int("total", max_)
      .Int("#", int64_t(i))
      .Msg("finder started");
  db::Session* sess = w_.sess.get();
  bool done = false;
  while (!stop.stop_requested() && !w_.exited()) {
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
        if (sess) sess->SetErr(pp->Err->error, "finder");
      }
      continue;
    }
    // Idle comes before Done because this task must no longer count as a possible source of new
    // folders when it asks whether the walk is over.
    in_->Idle(i);
    if (in_->Done()) {
      done = true;
      break;
    }
    // Work, the end of it and a stop wake the wait; the session's end
    // announces itself to nobody, so it is looked at every 20 ms.
    in_->WaitForWork(stop, std::chrono::milliseconds(20));
  }
  if (done) {
    const bool none = !sess || !sess->Spec ||
                      sess->Spec->ResumeLevel == settings::ResumeLevel::None;
    if (none) {
      // Each task that sees the queue done comes through here. The totals are assigned, not added,
      // so repeating this does not double them, and a later task overwrites the values of an
      // earlier one.
      if (db::ProgressBar* bar = Bar(sess)) {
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
  if (running_.fetch_sub(1) == 1) (void)groot_->Close();  // closing a tree cannot fail
}

// Takes one path through scope check, stat, counting and filters until it is dropped, queued for
// listing or filed in the tree. The loop goes round again only when a symlink is followed. A null
// result can mean that the path was filtered out, so it is no proof that an entry was filed.
Error FinderFrame::load(size_t i, PathPair& pp) {
  db::Session* sess = w_.sess.get();
  for (;;) {
    if (sess) sess->Log.Trace().Int("#", int64_t(i)).Str("path", pp.SRC).Msg("loading");
    // An empty REL marks a path still as it was given: that text becomes REL and SRC is resolved
    // against cd_. Children from readdir arrive with both set, and a followed link keeps its REL,
    // so neither is joined a second time.
    if (pp.REL.empty()) {
      pp.REL = pp.SRC;
      pp.SRC = JoinPath(cd_, pp.SRC);
    }
    // Returned without being put in pp.Err, so task does not record again an error the tree
    // already holds.
    if (Error e = groot_->GetErr(pp.SRC)) return e;
    // Lies inside the loop so that the target of a followed link is tested too; a link within
    // scope cannot lead the walk out of it.
    if (st_.OutofScope(pp.SRC)) {
      pp.Err = MakeError(Status{400, PathError("find", pp.SRC, "out of scope")});
      return pp.Err;
    }
    // Entries found by readdir carry their info from the listing, which saves a Stat for each of
    // them.
    if (!pp.FI) {
      auto fi = st_.Stat(pp.SRC);
      if (!fi.ok()) {
        pp.Err = MakeError(fi.status());
        groot_->WritePP(pp);
        return pp.Err;
      }
      pp.FI = *fi;
    }
    const uint32_t mode = pp.FI->Mode();
    db::ProgressBar* bar = Bar(sess);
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
    // The working folder itself is never filtered; a pattern that excluded it would end the walk
    // before anything was listed.
    if (filters_ && filters_->Valid() && pp.FI->Path() != cd_) {
      const auto r = filters_->Filter(FilterPath(pp.FI->Path(), cd_), pp.FI->IsDir(),
                                      FilterTime(*pp.FI), pp.FI->Size());
      // Excluded and not selected differ for folders. An excluded folder is dropped with all below
      // it, while one that is merely not selected is still listed, since a child may be selected.
      if (r.excluded) return nullptr;
      selected = r.selected;
    }
    // No open handle in FF means the folder has not been listed yet. With FF set, it is the empty
    // folder coming back from readdir, which goes on to be filed as an entry.
    if (pp.FI->IsDir() && !pp.FF) {
      if (!FoldersAreEntries()) {
        in_->Push(1, pp);
        return nullptr;
      }
      // A folder that is an entry of its own is in the tree before any
      // task can list it. Queued first, it could be listed at once by
      // another task, which filed the children under a folder node of the
      // walk's making; the entry then came after them as a second range of
      // that node, and the destination made the folder twice.
      PathPair listing = pp;
      if (selected && howmuch(pp)) file(i, pp);
      in_->Push(1, std::move(listing));
      return pp.Err;
    }
    if (!selected) return nullptr;
    // Metadata needs a further call to the storage, so it is read only for entries that passed the
    // path filter. filters_ is set only when the constructor found a spec, so sess and its Spec
    // exist here.
    if (!pp.FI->IsDir() && filters_ && filters_->MetaFilters && !filters_->MetaFilters->empty()) {
      const auto meta = st_.ReadMeta(sess->Spec->Source.Share, pp.SRC);
      selected = filters_->FilterMeta(&meta);
      if (!selected) return nullptr;
    }
    if (S_ISLNK(mode)) {
      const db::SymlinkOps op = sess && sess->Spec ? sess->Spec->Source.SymlinkOp
                                                   : db::SymlinkOps::kAsis;
      if (op == db::SymlinkOps::kSkip) return nullptr;
      if (op == db::SymlinkOps::kFollow) {
        {
          std::lock_guard lock(links_mu_);
          // The set remembers links already followed, across all finder tasks. With a -> b -> a,
          // both links go in once and the second visit to a fails to insert, which ends the loop.
          // The lock is dropped before EvalSymlink so that other tasks need not wait for the
          // storage.
          if (!circular_symlinks_.insert(pp.SRC).second) {
            pp.Err = MakeError(PathErr("EvalSymlink", pp.SRC, "circular symlink detected"));
            return pp.Err;
          }
        }
        auto res = st_.EvalSymlink(pp.SRC);
        if (!res.ok()) {
          pp.Err = MakeError(res.status());
          return pp.Err;
        }
        // Only the info and the source path move to the target. REL and Path stay those of the
        // link, so the target is filed under the link's name.
        pp.FI = res->FI;
        pp.SRC = res->FI->Path();
        continue;  // the target is checked, counted and filtered in turn
      }
    }
    if (!howmuch(pp)) return nullptr;
    file(i, pp);
    return pp.Err;
  }
}

// Expects howmuch to have set Offset, Size and Blocksize. Size may be just this session's portion,
// whereas TotalSize is that of the whole entry.
void FinderFrame::file(size_t i, PathPair& pp) {
  pp.TotalSize = pp.FI->Size();
  pp.Mtime = MtimeNs(*pp.FI);
  groot_->WritePP(pp);
  if (w_.sess) {
    w_.sess->Log.Trace()
        .Int("#", int64_t(i))
        .Str("path", pp.REL)
        .Int("offset", pp.Offset)
        .Int("size", pp.Size)
        .Msg("loaded");
  }
}

Error FinderFrame::loadDir(size_t i, PathPair& pp) {
  if (w_.sess) w_.sess->Log.Trace().Int("#", int64_t(i)).Str("dir", pp.SRC).Msg("loading");
  if (pp.FF || groot_->GetErr(pp.SRC)) return nullptr;
  auto ff = st_.OpenDir(pp.SRC);
  if (!ff.ok()) {
    pp.Err = MakeError(ff.status());
    return pp.Err;
  }
  pp.FF = *ff;
  Error e = readdir(i, pp);
  // EOF is how a listing normally ends, so it does not count as a failure of the folder.
  if (e && !partree::IsEOF(*e)) pp.Err = e;
  (void)pp.FF->Close();  // only read: the listing's result is what counts
  return pp.Err;
}

// Lists the folder in pages and passes each entry to load. Subfolders are queued there, not
// entered, so the depth of the source tree does not deepen the call stack. A page's entries are
// handled before its status is looked at, because a result may carry both entries and an error.
Error FinderFrame::readdir(size_t i, PathPair& pp) {
  bool any = false;
  Error last;
  const std::string folder = pp.FF->Path();
  while (!w_.exited()) {
    auto batch = pp.FF->List(PageSize());
    for (const partree::FileInfoPtr& fi : batch.has_value() ? *batch
                                                            : std::vector<partree::FileInfoPtr>{}) {
      // Set before the hidden entries are passed over: a folder holding nothing else does not
      // count as empty and gets no entry of its own.
      any = true;
      // The hidden folders are the system's own (partial files, meta files,
      // trash): a walk passes them over; a spec path may still name one.
      if (Skipped(*fi) || fi->Name() == ".brimlet") continue;
      PathPair child;
      child.REL = Join(pp.REL, fi->Name());
      child.SRC = ChildSRC(folder, *fi);
      child.Path = Join(pp.Path, fi->Name());
      child.FI = fi;
      child.Size = -1;
      load(i, child);  // a failed child is skipped, not recorded
    }
    if (!batch.ok()) {
      last = MakeError(batch.status());
      break;
    }
  }
  if (!any && !FoldersAreEntries()) {
    // An empty folder is an entry of its own.
    PathPair self = pp;
    self.Size = -1;
    // The copy still holds the open FF, which makes load file the folder instead of queueing it
    // for another listing.
    load(i, self);
  }
  return last;
}

// Writes this session's portion of the entry into pp and returns whether there is one to take; on
// false the callers do not file it.
bool FinderFrame::howmuch(PathPair& pp) {
  const Portion p = Share(pp);
  pp.Blocksize = p.blocksize;
  pp.Offset = p.offset;
  pp.Size = p.size;
  if (p.blocksize > block_size_ && w_.sess) {
    // The largest block of the session, whichever entry is found last.
    std::atomic_ref<int64_t> m(w_.sess->MaxBlockSize);
    int64_t cur = m.load();
    // A failed exchange reloads cur, so the loop ends once the stored value is large enough. If
    // one task brings 32 MiB and another has just stored 64 MiB, the first sees 64 and leaves it.
    while (cur < p.blocksize && !m.compare_exchange_weak(cur, p.blocksize)) {
    }
  }
  return p.mine;
}

// ---- the block stages -------------------------------------------------------------

BlockStage::BlockStage(WorkerBase base, std::string_view who, int bit, size_t big_queue,
                       size_t small_queue)
    : w_(std::move(base)), who_(who), bit_(bit), big_(big_queue), small_(small_queue) {}

void BlockStage::Stop() {
  // A dispatcher still waiting on the chain is woken for good: the
  // session is over once its stage goes.
  if (dispatcher_.joinable() && !dispatched_.load() && source_) source_->Stop();
  // Assigning an empty jthread requests a stop and joins. The queues are closed only afterwards,
  // so tasks can still make room for a dispatcher waiting in Push; closing them then wakes tasks
  // waiting in Pop before clear() joins them.
  dispatcher_ = std::jthread();
  big_.Close();
  small_.Close();
  tasks_.clear();
}

void BlockStage::Start(std::shared_ptr<partree::Source> chain,
                       std::shared_ptr<partree::BufferPool> pool, int64_t big, int64_t small,
                       int from_state) {
  source_ = std::move(chain);
  cache_ = std::move(pool);
  // Counted before any thread exists, so a wait on wg_ cannot pass while tasks are still being
  // started. Each dowork gives back exactly one.
  wg_.Add(big + small);
  for (int64_t i = 0; i < big; ++i) {
    tasks_.emplace_back([this, i](std::stop_token s) { dowork(s, big_, "big", i); });
  }
  for (int64_t i = 0; i < small; ++i) {
    tasks_.emplace_back([this, i](std::stop_token s) { dowork(s, small_, "small", i); });
  }
  dispatcher_ = std::jthread([this, from_state](std::stop_token s) { dispatch(s, from_state); });
}

// Walks the chain from its head, with cur as the place reached, and waits for blocks that carry
// the previous stage's bit. It closes both queues on the way out, whatever ended the loop, since
// tasks leave when Pop returns nothing.
void BlockStage::dispatch(std::stop_token stop, int state) {
  BlockPtr cur = source_->GetHead();
  while (!stop.stop_requested() && !w_.exited()) {
    BlockPtr b = source_->PopWaitByState(cur, state);
    if (!b) break;
    cur = b;
    if (b->IsEnd()) {
      // The end block gets the bit as well, so that a stage waiting on this one reaches the end of
      // the chain too.
      source_->SetState(*b, bit_);
      break;
    }
    const Route route = RouteOf(*b);
    if (route == Route::kHere) {
      source_->SetState(*b, bit_);
      continue;
    }
    // A closed queue: its tasks ended on the exit flag.
    if (!(route == Route::kBig ? big_ : small_).Push(b)) break;
  }
  dispatched_ = true;
  big_.Close();
  small_.Close();
  Dispatched();
}

void BlockStage::dowork(std::stop_token stop, BlockQueue& q, std::string_view kind,
                        int64_t idx) {
  db::Session* sess = w_.sess.get();
  if (sess) sess->Log.Debug().Str("kind", kind).Int("idx", idx).Msg(who_ + " started");
  while (!stop.stop_requested() && !(ExitBeforeTaking() && w_.exited())) {
    std::optional<BlockPtr> b = q.Pop();
    if (!b) break;
    if (w_.exited()) {
      // A block taken after the exit is marked without being worked on, so that nobody waits for
      // its bit.
      source_->SetState(**b, bit_);
      // Nothing drains the queues any more: the dispatcher must not wait
      // for room in them.
      big_.Close();
      small_.Close();
      break;
    }
    Step(**b);
  }
  if (sess) sess->Log.Debug().Str("kind", kind).Int("idx", idx).Msg(who_ + " done");
  wg_.Done();
}

// ---- reader ----------------------------------------------------------------------

int ReaderFrame::Work(std::shared_ptr<partree::Source> chain, int from_state,
                      std::shared_ptr<partree::BufferPool> pool) {
  const int64_t big = w_.count("NumberofBigFileReaders");
  const int64_t small = w_.count("NumberofSmallFileReaders");
  if (w_.sess) w_.sess->Log.Debug().Int("big", big).Int("small", small).Msg("readers started");
  Start(std::move(chain), std::move(pool), big, small, from_state);
  // The bit this stage sets, for use as from_state by the stage that follows.
  return partree::kStateRead;
}

void ReaderFrame::Complete() {
  wg_.Wait();
  if (w_.sess) {
    const db::ProgressBar* bar = Bar(w_.sess.get());
    w_.sess->Log.Debug().Int("bytes", bar ? bar->ReadBytes.load() : 0).Msg("readers done");
  }
}

ReaderFrame::Route ReaderFrame::RouteOf(Block& b) {
  // A head block has nothing to read: marked here, it costs no hand-off
  // to a task and no wake-up of one, which for small files was every
  // other block of the chain.
  if (b.Kind != partree::kBlockContent) return Route::kHere;
  // Full blocks go to the big readers and the rest to the small ones. With 16 MiB blocks, a 40 MiB
  // range gives two big blocks and a small one of 8 MiB. A block without a range or block size
  // counts as small.
  const bool whole = b.range && b.range->Blocksize > 0 && b.Size >= b.range->Blocksize;
  return whole ? Route::kBig : Route::kSmall;
}

void ReaderFrame::Step(Block& b) {
  Status err = read(b);
  if (!err.ok() && !partree::IsEOF(err)) {
    source_->SetRangeErr(b, MakeError(err));
    if (w_.sess) w_.sess->SetErr(err, "reader");
  }
}

// The guard sets the read bit on each way out, failures included, so the chain moves on. It fires
// after b.Err has been stored, so whoever sees the bit can also see the error.
Status ReaderFrame::read(Block& b) {
  struct Mark {
    partree::Source& s;
    Block& b;
    ~Mark() { s.SetState(b, partree::kStateRead); }
  } mark{*source_, b};
  if (b.Kind != partree::kBlockContent) return {};
  const partree::PartINode* node = b.range ? b.range->node : nullptr;
  if (w_.sess) {
    w_.sess->Log.Trace()
        .Str("path", node ? std::string_view(node->SRC) : std::string_view())
        .Int("kind", b.Kind)
        .Int("offset", b.Offset)
        .Int("size", b.Size)
        .Msg("read");
  }
  if ((b.State.load() & partree::kStateRead) || b.GetErr() || !node) return {};
  if (node->Kind.load() == partree::kKindLink) {
    LinkTarget(b, *node);
    return {};
  }
  if (b.Size <= 0 || !node->FI || node->FI->IsDir()) return {};
  Result<FilePtr> f = st_.OpenFile(node->SRC, b.range->Blocksize, OpenFlags(), 0, node->FI);
  if (!f.ok()) {
    b.Err.Store(MakeError(f.status()));
    return f.status();
  }
  const size_t size = size_t(b.Size);
  // Looks for room in the block's own buffer first, then in the pool, and allocates last. A pooled
  // buffer is checked again for capacity before use. After this the resize below cannot
  // reallocate.
  if (b.Raw.capacity() < size) {
    std::optional<partree::Bytes> buf = cache_ ? cache_->TryGet(size) : std::nullopt;
    if (buf && buf->capacity() >= size) {
      b.Raw = std::move(*buf);
    } else {
      b.Raw = partree::Bytes();
      b.Raw.reserve(size);
    }
  }
  b.Raw.resize(size);
  BeforeRead(**f);
  // A block's offset counts from the start of its range: a range at 32 MiB and a block at 16 MiB
  // read from 48 MiB in the file.
  Result<int64_t> n = (*f)->ReadAt(b.Raw, b.range->Offset + b.Offset);
  (void)(*f)->Close();  // only read: the read's result is what counts
  Status err;
  if (!n.ok() && !partree::IsEOF(n.status())) {
    err = n.status();
  } else if (n.has_value() && *n == b.Size) {
    if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->ReadBytes += b.Size;
    return {};
  } else {
    err = PathErr("ReadAt", node->SRC, "unmatch read size");
  }
  b.Err.Store(MakeError(err));
  return err;
}

// ---- writer ----------------------------------------------------------------------

int WriterFrame::Work(std::shared_ptr<partree::Source> chain, int from_state,
                      std::shared_ptr<partree::BufferPool> pool) {
  source_ = chain;
  BlockPtr head = source_->GetHead();
  // A failed Prepare is reported against the head block, and the stage still starts, so that the
  // chain is worked off and the stages around it can end.
  if (Status failed = Prepare(); !failed.ok() && head) report(false, *head, failed);
  const int64_t big = BigWriters();
  const int64_t small = w_.count("NumberofSmallFileWriters");
  if (w_.sess) w_.sess->Log.Debug().Int("big", big).Int("small", small).Msg("writers started");
  Start(std::move(chain), std::move(pool), big, small, from_state);
  return partree::kStateWritten;
}

// Can be called more than once: later callers wait for the first and then do nothing. Waiting for
// the tasks comes first, so their reports are in the queue before it closes. The queue is detached
// under the lock, and a report made after that finds none and returns.
void WriterFrame::Finish() {
  std::call_once(finish_once_, [this] {
    wg_.Wait();
    std::shared_ptr<ReportQueue> q;
    {
      std::lock_guard lock(reports_mu_);
      q = std::exchange(reports_, nullptr);
    }
    if (q) q->Close();
    if (w_.sess) {
      const db::ProgressBar* bar = Bar(w_.sess.get());
      w_.sess->Log.Debug()
          .Int("bytes", bar ? bar->WrittenBytes.load() : 0)
          .Int("files", bar ? bar->WrittenFiles.load() : 0)
          .Msg("writers done");
    }
  });
}

WriterFrame::Route WriterFrame::RouteOf(Block& b) {
  if (b.GetErr() || !b.range || !b.range->node) {
    Unwritten(b);
    return Route::kHere;
  }
  return Dispatch(b);
}

void WriterFrame::Unwritten(const Block& b) {
  // Content of a file that failed is rebuilt but never written: left in
  // the rebuilt count, it would stand as a lag of the writers for good,
  // and the sending side, which paces itself by that lag, would stop
  // loading the rest of the session.
  if (b.Kind != partree::kBlockContent || b.Raw.empty()) return;
  // With 100 bytes rebuilt, 60 written and a failed block of 40, this takes the rebuilt count to
  // 60 and the lag to zero.
  if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->RebuiltBytes -= int64_t(b.Raw.size());
}

void WriterFrame::Step(Block& b) {
  // Tested again although RouteOf did so: another block of the same file may have failed while
  // this one was queued. Unwritten must run before Release, which empties the Raw it measures.
  if (b.GetErr()) {
    Unwritten(b);
    Release(b);
    return;
  }
  Done d = Write(b);
  // A block written without completing anything sends no report; only a finished entry or a
  // failure does.
  if (d.finished || !d.err.ok()) report(d.merged, b, d.err);
}

void WriterFrame::Release(Block& b) {
  // A head block's bytes are its entry's name or target, never a block's
  // room: pooled, they stood in the way of the buffers the next blocks
  // are rebuilt in.
  if (cache_ && b.Kind == partree::kBlockContent && b.Raw.capacity()) cache_->TryPut(std::move(b.Raw));
  // Drops what is left, whether the pool took the buffer or not. The written bit is set last, when
  // the block no longer needs its bytes.
  b.Raw = partree::Bytes();
  source_->SetState(b, partree::kStateWritten);
}

// An error reaches the node and the session even when there is no report queue; only the packet is
// left out then.
void WriterFrame::report(bool merged, Block& b, const Status& err) {
  if (!err.ok()) {
    source_->SetNodeErr(b, MakeError(err));
    if (w_.sess) w_.sess->SetErr(err, "writer");
  }
  std::lock_guard lock(reports_mu_);
  if (!reports_) return;
  auto p = std::make_shared<structs::ReportPacket>();
  const partree::Range* r = b.range;
  const partree::PartINode* node = r ? r->node : nullptr;
  p->Merged = merged;
  p->From = kTreeMain;
  // The two ids are swapped on purpose: the packet is written from the receiver's view, so the id
  // the other side knows the file by goes into FID and this side's own into RFID.
  p->FID = node ? node->RFID : 0;
  p->RFID = node ? node->ID : 0;
  // Kept here for the report tunnel, which lists the file on this side.
  if (node) {
    p->FType = node->Kind.load();
    p->Path = node->Path;
  }
  p->Size = node ? node->TotalSize : 0;
  if (r) p->MTime = structs::Time::FromTimePoint(r->MTime);
  p->Err = err.error;
  reports_->Push(std::move(p));
}

// ---- checker ---------------------------------------------------------------------

void CheckerFrame::Stop() {
  inner_.Close();
  if (in_) in_->Close();
  feeder_ = std::jthread();
  tasks_.clear();
}

std::shared_ptr<CheckQueue> CheckerFrame::Work(std::shared_ptr<CheckQueue> in,
                                               std::shared_ptr<partree::PathRebuilder> rebuilder,
                                               bool) {
  in_ = std::move(in);
  rebuilder_ = std::move(rebuilder);
  out_ = std::make_shared<CheckQueue>(kCheckQueueSize);
  const int64_t n = w_.count("NumberofFinders");
  wg_.Add(n);
  for (int64_t i = 0; i < n; ++i) {
    if (w_.sess) w_.sess->Log.Debug().Int("total", n).Int("#", i).Msg("checker started");
    tasks_.emplace_back([this, i](std::stop_token s) { check(s, i); });
  }
  feeder_ = std::jthread([this](std::stop_token s) { feed(s); });
  return out_;
}

void CheckerFrame::feed(std::stop_token stop) {
  while (!stop.stop_requested() && !w_.exited()) {
    std::optional<partree::CheckPathInfoPtr> c = in_->Pop();
    if (!c) break;
    if (w_.exited()) break;
    // Rebuild runs on this thread alone and in order of arrival, before the paths spread over the
    // checking tasks.
    rebuilder_->Rebuild(*c);
    if (!inner_.Push(*c)) break;
  }
  // The order matters: closing inner_ lets the tasks finish, the wait makes sure none is still
  // pushing, and only then does closing out_ tell the consumer that no more results come.
  inner_.Close();
  wg_.Wait();
  out_->Close();
}

// Several tasks share inner_, so results can leave in another order than they came in.
void CheckerFrame::check(std::stop_token stop, int64_t i) {
  db::Session* sess = w_.sess.get();
  while (!stop.stop_requested() && !w_.exited()) {
    std::optional<partree::CheckPathInfoPtr> c = inner_.Pop();
    if (!c || w_.exited()) break;
    partree::CheckPathInfo& info = **c;
    if (sess) {
      sess->Log.Trace()
          .Int("#", i)
          .Str("path", info.Path)
          .Int("kind", info.Kind)
          .Int("offset", info.Offset)
          .Int("size", info.Size)
          .Msg("checking");
    }
    Error err = DoCheck(i, info);
    // A target that does not exist is an answer, not a failure: it becomes a state bit and the
    // error is cleared. Other errors travel with the path in info.Err, stored before the push so
    // the consumer finds them.
    if (err && err->code == 404) {
      info.State |= kCheckAbsent;
      err = nullptr;
    }
    info.Err.Store(std::move(err));
    if (!out_->Push(*c)) break;
    if (sess) {
      sess->Log.Trace()
          .Int("#", i)
          .Str("path", (*c)->Path)
          .Int("kind", (*c)->Kind)
          .Int("offset", (*c)->Offset)
          .Int("size", (*c)->Size)
          .Int("state", (*c)->State)
          .Msg("checked");
    }
  }
  if (sess) sess->Log.Debug().Int("#", i).Msg("checker done");
  wg_.Done();
}

// Compares what is stored with what is expected. At level Attr, a stored 80 bytes against 100,
// with times of 10.9 s and 10.2 s, gives kCheckSmaller and kCheckSameTime. At levels other than
// Attr and Partial no time bit is set, so its absence does not mean that the times differ.
int64_t CheckerFrame::SizeTimeBits(const partree::FFileInfo& fi, int64_t expected,
                                   TimePoint mtime) const {
  int64_t bits = fi.Size() < expected   ? kCheckSmaller
                 : fi.Size() > expected ? kCheckLarger
                                        : kCheckSameSize;
  if (level_ == settings::ResumeLevel::Attr || level_ == settings::ResumeLevel::Partial) {
    const int64_t a = Seconds(fi.ModTime()), b = Seconds(mtime);
    bits |= a < b ? kCheckOlder : a > b ? kCheckNewer : kCheckSameTime;
  }
  return bits;
}

}  // namespace brimlet::xfer::storage
