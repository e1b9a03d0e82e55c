/*
 * Implements a storage back-end on the host's own file system, plus a reader that generates
 * contents and a writer that only hashes them. A finder fills a tree from disk; a reader takes
 * blocks off a chain and fills them, and a writer takes them on, each stage waiting for the state
 * the one before it has set. A checker compares wanted paths with the disk, and a remover deletes
 * the sources of reported files. The disk workers share one StorageDouble for path resolution,
 * scope checks and the faults queued with FailOn. Work starts a stage, and a writer's Finish waits
 * for the end block.
 */
#include "testing/storage_double.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "db/session.h"
#include "structs/packet.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::testing {

using partree::Block;
using partree::BlockPtr;
using partree::Error;
using partree::FileInfoPtr;
using partree::FilePtr;
using partree::MakeError;
using partree::TimePoint;

namespace {

// A missing entry, or a file where a folder was needed, becomes 404 and other errors 500. Callers
// pass errno in right after the failing call, before another call can overwrite it.
Status Errno(std::string_view op, std::string_view path, int e) {
  return {e == ENOENT || e == ENOTDIR ? 404 : 500, PathError(op, path, ErrnoText(e))};
}

Status NotImplemented() { return {500, "not implemented"}; }

// Resolves the links in every component, so it needs an existing path. On nullopt errno still
// holds realpath's reason, which EvalSymlink reports.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool Within(const std::string& p, const std::string& root) {
  return !storage::OutofScope(p, root);
}

// An open file or folder of this host.
class LocalFile : public partree::FFileI {
 public:
  // Takes over fd and closes it at the latest in the destructor. Folders come with fd -1, because
  // List opens them by path.
  LocalFile(StorageDouble* st, std::string path, int fd, int64_t block)
      : st_(st), path_(std::move(path)), fd_(fd), block_(block) {}
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Chtimes(TimePoint atime, TimePoint mtime) override {
    struct timespec ts[2] = {partree::ToTimespec(atime), partree::ToTimespec(mtime)};
    if (::futimens(fd_, ts) != 0) return Errno("chtimes", path_, errno);
    return {};
  }
  // A second call finds fd_ at -1 and succeeds without closing again, so a descriptor number the
  // process has since reused is left alone. The destructor relies on the same mark.
  Status Close() override {
    if (fd_ < 0) return {};
    const int r = ::close(fd_);
    fd_ = -1;
    completed_ = r == 0;
    return r == 0 ? Status{} : Errno("close", path_, errno);
  }
  bool Completed() const override { return completed_; }
  // The first call reads and sorts the names, and later calls carry on from next_. With 4 names
  // and a count of 2, the first call returns 2 entries and the second returns 2 together with the
  // EOF status. A count of 0 or less returns all that remain.
  Result<std::vector<FileInfoPtr>> List(int64_t count) override {
    std::vector<FileInfoPtr> out;
    if (!listed_) {
      listed_ = true;
      DIR* d = ::opendir(path_.c_str());
      if (!d) return Errno("readdir", path_, errno);
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names_.push_back(n);
      }
      ::closedir(d);
      std::sort(names_.begin(), names_.end());
    }
    // The limit counts entries returned, not names used up: a name that has vanished since the
    // folder was read fails Lstat and is passed over without taking a place.
    while (next_ < names_.size() && (count <= 0 || int64_t(out.size()) < count)) {
      auto fi = LocalInfo::Lstat(path_ + "/" + names_[next_++]);
      if (fi.ok()) out.push_back(*fi);
    }
    // The last batch carries both a value and EOF, so a caller has to test has_value() rather than
    // ok(), or it would throw that batch away.
    if (next_ >= names_.size()) return Result<std::vector<FileInfoPtr>>(out, partree::EOFStatus());
    return out;
  }
  std::string Path() const override { return path_; }
  Status PutTags(std::string_view) override { return {}; }
  Result<int64_t> Read(std::span<uint8_t> buf) override {
    auto n = ReadAt(buf, pos_);
    // A read that stops early still carries its byte count, so the position moves past what was
    // delivered even when the status is EOF or an error.
    if (n.has_value()) pos_ += *n;
    return n;
  }
  // Loops because pread may return fewer bytes than asked. In a 10-byte file, 8 bytes wanted at
  // offset 6 give 4, then 0 at offset 10, so the result is 4 with EOF. A buffer that ends exactly
  // at the end of the file fills without EOF.
  Result<int64_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    // Read comes through here too, so one fault on "Read" covers both calls and is used up once
    // per call.
    if (Status f = st_->Injected("Read", path_); !f.ok()) return f;
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t r = ::pread(fd_, buf.data() + done, buf.size() - done, off + int64_t(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Result<int64_t>(int64_t(done), Errno("read", path_, errno));
      }
      if (r == 0) return Result<int64_t>(int64_t(done), partree::EOFStatus());
      done += size_t(r);
    }
    return int64_t(done);
  }
  Result<partree::DirPage> ReadDir(std::string_view, int64_t, bool, bool) override {
    return NotImplemented();
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    const off_t r = ::lseek(fd_, off, whence);
    if (r < 0) return Errno("seek", path_, errno);
    pos_ = r;
    return int64_t(r);
  }
  void SetACL(std::string_view) override {}
  void SetBlockSize(int64_t size) override { block_ = size; }
  Status SetReadDeadline(TimePoint) override { return {}; }
  Status Upload(std::istream&) override { return NotImplemented(); }
  std::string UploadID() const override { return {}; }
  Result<int64_t> Write(std::span<const uint8_t> buf) override {
    auto n = WriteAt(buf, pos_);
    if (n.has_value()) pos_ += *n;
    return n;
  }
  // Repeats short writes until the buffer is out. On an error the value tells how many bytes were
  // written before it, which Write uses to move its position.
  Result<int64_t> WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    if (Status f = st_->Injected("Write", path_); !f.ok()) return f;
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t r = ::pwrite(fd_, buf.data() + done, buf.size() - done, off + int64_t(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Result<int64_t>(int64_t(done), Errno("write", path_, errno));
      }
      done += size_t(r);
    }
    return int64_t(done);
  }

 private:
  // Not owned: the StorageDouble that opened the file must outlive it, as reads and writes ask it
  // for faults.
  StorageDouble* st_;
  std::string path_;
  int fd_;
  int64_t block_;
  // Where the next Read or Write starts. ReadAt and WriteAt take their own offset and leave it
  // alone.
  int64_t pos_ = 0;
  bool completed_ = false;
  bool listed_ = false;
  std::vector<std::string> names_;
  size_t next_ = 0;
};

// ---- finder -----------------------------------------------------------------

class Finder : public storage::FinderI {
 public:
  // Runs the given number of tasks over a shared PathList with two queues: 0 holds paths to look
  // up, 1 holds folders to list.
  Finder(std::shared_ptr<StorageDouble> st, int tasks) : st_(std::move(st)), tasks_(tasks) {}
  ~Finder() override {
    // Asks all tasks to stop before the first join, so they wind down together. The joins come
    // when threads_ is destroyed, which as the last member goes before st_ and tasks_.
    for (auto& t : threads_) t.request_stop();
  }
  void Work(std::shared_ptr<storage::PathList> paths,
            std::shared_ptr<partree::PTreeI> tree) override {
    for (int w = 0; w < tasks_; ++w) {
      // The index w is the task's own slot in the list's busy and idle marks, so it must differ
      // between tasks.
      threads_.emplace_back([this, paths, tree, w](std::stop_token stop) {
        Task(stop, *paths, *tree, size_t(w));
      });
    }
  }

 private:
  // Files the failure in the tree entry, under the tree's error for the path and in the session.
  // WritePP comes first because it cleans pp.Path, and SetErr then uses the cleaned form.
  void Fail(partree::PTreeI& tree, partree::PathPair& pp, Status st) {
    pp.Err = MakeError(st);
    tree.WritePP(pp);
    tree.SetErr(pp.Path, pp.Err);
    if (const auto& s = st_->Session()) s->SetErr(st.error, "finder");
  }

  // Turns one path into a tree entry and, for a folder, into a listing job. An empty SRC means the
  // current folder.
  void LookUp(storage::PathList& paths, partree::PTreeI& tree, partree::PathPair pp) {
    const std::string src = st_->Under(pp.SRC.empty() ? std::string_view(".") : pp.SRC);
    pp.SRC = src;
    // Checked before the disk is touched, so a path outside the current folder is reported without
    // being looked up.
    if (st_->OutofScope(src)) return Fail(tree, pp, {400, PathError("scope", src, "out of scope")});
    // Lstat is called directly below, not through Stat, so the "Stat" fault has to be asked for
    // here.
    if (Status f = st_->Injected("Stat", src); !f.ok()) return Fail(tree, pp, f);
    auto fi = LocalInfo::Lstat(src);
    if (!fi.ok()) return Fail(tree, pp, fi.status());
    pp.FI = *fi;
    // A link's content is its target's text.
    pp.Size = (*fi)->Type() == db::FileTypeEnum::kLink ? (*fi)->Size() : -1;
    // Only links have their length in Size; for files and folders Size is -1 and the length is
    // found here.
    pp.TotalSize = (*fi)->Size();
    pp.Blocksize = st_->BlockSize();
    pp.Mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   (*fi)->ModTime().time_since_epoch())
                   .count();
    const bool dir = (*fi)->IsDir();
    partree::PathPair folder;
    if (dir) {
      folder.SRC = src;
      folder.Path = pp.Path;
    }
    tree.WritePP(pp);
    if (dir) {
      folder.Path = pp.Path;  // cleaned by WritePP
      // Pushed only after WritePP, so no other task can list the folder and write its children
      // before the folder's own entry exists.
      paths.Push(1, std::move(folder));
    }
  }

  // Looks up the children directly instead of queueing them in 0. Subfolders come back through
  // LookUp as new jobs in queue 1, so the walk needs no recursion.
  void List(storage::PathList& paths, partree::PTreeI& tree, const partree::PathPair& pp) {
    if (tree.GetErr(pp.Path)) return;
    auto dir = st_->OpenDir(pp.SRC);
    if (!dir.ok()) {
      // Fail changes the pair it is given, and this one is const, so it works on a copy.
      partree::PathPair e = pp;
      return Fail(tree, e, dir.status());
    }
    auto entries = (*dir)->List(0);
    // A complete listing arrives with the EOF status, so testing ok() here would turn every
    // successful listing into a failure.
    if (!entries.has_value()) {
      partree::PathPair e = pp;
      return Fail(tree, e, entries.status());
    }
    for (const auto& fi : *entries) {
      partree::PathPair child;
      child.SRC = pp.SRC + "/" + fi->Name();
      child.Path = pp.Path + "/" + fi->Name();
      LookUp(paths, tree, std::move(child));
    }
  }

  void Task(std::stop_token stop, storage::PathList& paths, partree::PTreeI& tree, size_t w) {
    while (!stop.stop_requested()) {
      if (const auto& s = st_->Session(); s && s->Exited.load()) break;
      // Marked busy before popping: a task holding an entry may still push more, and the others
      // must not see Done between its Pop and its Push.
      paths.Busy(w);
      if (auto pp = paths.Pop(0)) {
        LookUp(paths, tree, std::move(*pp));
        continue;
      }
      if (auto pp = paths.Pop(1)) {
        List(paths, tree, *pp);
        continue;
      }
      // Both queues were empty, but a busy task may yet add folders. Only when Done agrees does
      // this one leave; otherwise it sleeps and looks again.
      paths.Idle(w);
      if (paths.Done()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)tree.Close();
  }

  std::shared_ptr<StorageDouble> st_;
  int tasks_;
  std::vector<std::jthread> threads_;
};

// ---- readers ----------------------------------------------------------------

// Walks the chain in order on one task and hands each block to fill.
class ChainWorker {
 public:
  using Fill = std::function<void(partree::Source&, Block&)>;
  ~ChainWorker() { Stop(); }
  // Blocks are taken in state from and left in state mark. The lambda holds its own pointer to the
  // chain, so the chain lives as long as the task.
  void Start(std::shared_ptr<partree::Source> chain, int from, int mark,
             std::shared_ptr<db::Session> sess, Fill fill) {
    chain_ = chain;
    task_ = std::jthread([this, chain, from, mark, sess, fill](std::stop_token stop) {
      BlockPtr b = chain->GetHead();
      while (!stop.stop_requested() && (b = chain->PopWaitByState(b, from))) {
        if (sess && sess->Exited.load()) break;
        // The end block has nothing to fill, but it is still marked below, so the stage after this
        // one sees the end as well.
        if (!b->IsEnd()) fill(*chain, *b);
        // Set even when fill has recorded an error, so the next stage gets the block and does not
        // wait for it forever.
        chain->SetState(*b, mark);
        if (b->IsEnd()) break;
      }
      done_ = true;
    });
  }
  // Waits for the end block without asking for a stop. Stop, in contrast, cuts the work short.
  void Join() {
    if (task_.joinable()) task_.join();
  }
  void Stop() {
    if (!task_.joinable()) return;
    task_.request_stop();
    // Only a task still waiting needs the chain stopped; a finished one
    // leaves the other stages be.
    if (chain_ && !done_) chain_->Stop();
    task_.join();
  }

 private:
  // Written by the task and read by Stop on another thread, hence atomic.
  std::atomic<bool> done_{false};
  std::shared_ptr<partree::Source> chain_;
  std::jthread task_;
};

// Fills content blocks from the files and links the finder recorded, keeping the current file open
// between blocks.
class DiskReader : public storage::ReaderI {
 public:
  explicit DiskReader(std::shared_ptr<StorageDouble> st) : st_(std::move(st)) {}
  // Returns the state its blocks end in, which is what the following stage has to wait for.
  int Work(std::shared_ptr<partree::Source> chain, int from,
           std::shared_ptr<partree::BufferPool> pool) override {
    worker_.Start(chain, from, partree::kStateRead, st_->Session(),
                  [this, pool](partree::Source& c, Block& b) { Fill(c, b, pool.get()); });
    return partree::kStateRead;
  }

 private:
  void Fill(partree::Source& chain, Block& b, partree::BufferPool* pool) {
    // Head blocks have no bytes, and a block that already has an error is passed on unread.
    if (b.Kind != partree::kBlockContent || b.GetErr() || !b.range || !b.range->node) return;
    const partree::PartINode& n = *b.range->node;
    // Position in the whole file: a range starting at 1000 with a block at 200 inside it reads
    // from 1200.
    const int64_t at = b.range->Offset + b.Offset;
    if (pool) {
      // A pooled buffer only lends its memory; the assign below sets the length and clears what an
      // earlier block left. With no buffer to hand, assign allocates one.
      if (auto buf = pool->TryGet()) b.Raw = std::move(*buf);
    }
    b.Raw.assign(size_t(b.Size), 0);
    if (n.Kind.load() == partree::kKindLink) {
      // The link's bytes come from the target text noted when it was found, not from a new
      // readlink. With a 10-byte text, a block of 4 at offset 8 would end at 12 and is refused.
      const std::string t = n.FI ? n.FI->Target() : std::string();
      if (at < 0 || at + b.Size > int64_t(t.size())) {
        chain.SetNodeErr(b, MakeError(PathError("readlink", n.SRC, "target changed")));
        return;
      }
      std::memcpy(b.Raw.data(), t.data() + at, size_t(b.Size));
      return;
    }
    // Blocks arrive in chain order, so those of one node follow each other and share one open
    // file. Replacing file_ drops the reader's hold on the old one.
    if (open_node_ != &n) {
      auto f = st_->OpenFile(n.SRC, b.range->Blocksize, O_RDONLY, 0, n.FI);
      if (!f.ok()) {
        chain.SetNodeErr(b, MakeError(f.status()));
        return;
      }
      file_ = *f;
      open_node_ = &n;
    }
    auto r = file_->ReadAt(b.Raw, at);
    // EOF is accepted only with the full count. If 4096 bytes were wanted and the file has since
    // shrunk to give 1000, the block gets an error instead of being passed on padded with zeros.
    if (!r.ok() && !(partree::IsEOF(r.status()) && r.has_value() && *r == b.Size)) {
      chain.SetNodeErr(b, MakeError(r.status()));
    }
  }

  std::shared_ptr<StorageDouble> st_;
  ChainWorker worker_;
  // Tells which node file_ belongs to. It is compared by address only and not followed.
  const partree::PartINode* open_node_ = nullptr;
  FilePtr file_;
};

// Makes contents up from the node's ID and the position in the file, without touching a disk. How
// the file is cut into ranges and blocks does not matter: byte 1200 is computed from the same two
// numbers in every split.
class GeneratedReader : public storage::ReaderI {
 public:
  explicit GeneratedReader(std::shared_ptr<db::Session> s) : sess_(std::move(s)) {}
  int Work(std::shared_ptr<partree::Source> chain, int from,
           std::shared_ptr<partree::BufferPool> pool) override {
    worker_.Start(chain, from, partree::kStateRead, sess_,
                  [pool](partree::Source&, Block& b) {
                    if (b.Kind != partree::kBlockContent || !b.range || !b.range->node) return;
                    if (pool) {
                      if (auto buf = pool->TryGet()) b.Raw = std::move(*buf);
                    }
                    b.Raw.assign(size_t(b.Size), 0);
                    const int64_t id = b.range->node->ID;
                    const int64_t at = b.range->Offset + b.Offset;
                    for (int64_t i = 0; i < b.Size; ++i) b.Raw[size_t(i)] = PatternByte(id, at + i);
                  });
    return partree::kStateRead;
  }

 private:
  std::shared_ptr<db::Session> sess_;
  ChainWorker worker_;
};

// ---- writers ----------------------------------------------------------------

class DiskWriter : public storage::WriterI {
 public:
  explicit DiskWriter(std::shared_ptr<StorageDouble> st) : st_(std::move(st)) {}
  // Stops the task explicitly, because file_, mtime_ and link_ are declared after worker_ and
  // would otherwise be destroyed while the task still uses them.
  ~DiskWriter() override { worker_.Stop(); }
  void Finish() override { worker_.Join(); }
  int Work(std::shared_ptr<partree::Source> chain, int from,
           std::shared_ptr<partree::BufferPool> pool) override {
    worker_.Start(chain, from, partree::kStateWritten, st_->Session(),
                  [this, pool](partree::Source& c, Block& b) {
                    Put(c, b);
                    // The memory goes back once Put is done with it. Blocks that never had a
                    // buffer have capacity 0 and are not offered to the pool.
                    if (pool && b.Raw.capacity()) pool->TryPut(std::move(b.Raw));
                    b.Raw = partree::Bytes();
                  });
    return partree::kStateWritten;
  }

 private:
  void Fail(partree::Source& c, Block& b, Status st) {
    c.SetNodeErr(b, MakeError(st));
    if (const auto& s = st_->Session()) s->SetErr(st.error, "writer");
  }

  // Relies on chain order: a head block prepares the target, and the content blocks after it go
  // into whatever that head opened.
  void Put(partree::Source& c, Block& b) {
    if (!b.range || !b.range->node || b.GetErr()) return;
    const partree::PartINode& n = *b.range->node;
    // Tree paths are the share's own: always below the current folder.
    const std::string dst = st_->Under(partree::CleanPath(n.DST.empty() ? n.Path : n.DST).substr(1));
    const uint8_t kind = n.Kind.load();
    if (b.Kind != partree::kBlockContent) {  // a head block
      // A new head means the previous target is finished, so its file is closed and leftover link
      // text is dropped before anything new starts.
      CloseFile();
      link_.clear();
      if (kind == partree::kKindFolder) {
        if (Status s = st_->Mkdir(dst, 0755, true); !s.ok()) Fail(c, b, s);
      } else if (kind == partree::kKindFile) {
        // Only the range at offset 0 may truncate. A range starting at 4096, say, opens without
        // O_TRUNC, so bytes already written by other ranges stay.
        auto f = b.range->Offset == 0
                     ? st_->Create(dst, b.range->MTime)
                     : st_->OpenFileForWrite(dst, b.range->Blocksize, O_WRONLY | O_CREAT, 0644, nullptr);
        if (!f.ok()) return Fail(c, b, f.status());
        file_ = *f;
        mtime_ = b.range->MTime;
      } else if (kind == partree::kKindLink && b.range->Size == 0) {
        // A link of size 0 has no content to wait for, so it is handled at its head block.
        if (Status s = st_->Symlink("", dst, b.range->MTime); !s.ok()) Fail(c, b, s);
      }
      return;
    }
    if (kind == partree::kKindLink) {
      link_.append(b.Raw.begin(), b.Raw.end());
      // A target may span blocks, and a link has to be made in one go. With Size 10 and blocks of
      // 6 and 4 bytes, the first only collects and the second makes the link.
      if (int64_t(link_.size()) >= b.range->Size) {
        if (Status s = st_->Symlink(link_, dst, b.range->MTime); !s.ok()) Fail(c, b, s);
      }
      return;
    }
    // After a failed open file_ is empty, as CloseFile reset it, so the rest of that file's
    // content is dropped and the open error is the one reported.
    if (!file_) return;
    auto w = file_->WriteAt(b.Raw, b.range->Offset + b.Offset);
    if (!w.ok()) Fail(c, b, w.status());
  }

  // Writing moves the modification time on, so the wanted time is set again here, after the file's
  // last write and before the descriptor goes.
  void CloseFile() {
    if (!file_) return;
    (void)file_->Chtimes(mtime_, mtime_);
    (void)file_->Close();
    file_.reset();
  }

  std::shared_ptr<StorageDouble> st_;
  ChainWorker worker_;
  FilePtr file_;
  TimePoint mtime_{};
  std::string link_;
};

// ---- checker ----------------------------------------------------------------

class Checker : public storage::CheckerI {
 public:
  explicit Checker(std::shared_ptr<StorageDouble> st) : st_(std::move(st)) {}
  ~Checker() override {
    // The stop request alone would not wake a task waiting in Pop, so the input queue is closed
    // too. in_ is null if Work was never called. The join follows when task_ is destroyed.
    task_.request_stop();
    if (in_) in_->Close();
  }
  std::shared_ptr<storage::CheckQueue> Work(std::shared_ptr<storage::CheckQueue> in,
                                            std::shared_ptr<partree::PathRebuilder> rb,
                                            bool) override {
    in_ = in;
    auto out = std::make_shared<storage::CheckQueue>(storage::kCheckQueueSize);
    task_ = std::jthread([this, in, rb, out](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto cpi = in->Pop();
        // An empty Pop ends the task, and closing the output afterwards passes the end on to
        // whoever reads it.
        if (!cpi) break;
        rb->Rebuild(*cpi);
        Check(**cpi, *rb);
        if (!out->Push(*cpi)) break;
      }
      out->Close();
    });
    return out;
  }

 private:
  // Leaves either Err or State set. A missing entry is 0x004, a folder found as wanted 0x048, and
  // a wrong type 0x800, 0x200 or 0x400 depending on whether a folder, file or link was wanted.
  void Check(partree::CheckPathInfo& c, partree::PathRebuilder& rb) {
    if (Error e = rb.GetErr(c)) {
      c.Err.Store(e);
      return;
    }
    const std::string p = st_->Under(partree::CleanPath("/" + c.Path).substr(1));
    if (Status s = st_->CheckPeerPath("Stat", p, true); !s.ok()) {
      c.Err.Store(MakeError(s));
      return;
    }
    // This Stat does not follow a link at the end of the path, so a link on disk shows as a link
    // in the mode tests below.
    auto fi = st_->Stat(p);
    if (!fi.ok()) {
      if (partree::IsNotExist(fi.status())) {
        c.State = 0x004;
      } else {
        c.Err.Store(MakeError(fi.status()));
      }
      return;
    }
    c.FI = *fi;
    const uint32_t m = (*fi)->Mode();
    if (c.Kind == partree::kKindFolder) {
      c.State = S_ISDIR(m) ? 0x048 : 0x800;
      return;
    }
    if (c.Kind == partree::kKindFile && !S_ISREG(m)) {
      c.State = 0x200;
      return;
    }
    if (c.Kind == partree::kKindLink && !S_ISLNK(m)) {
      c.State = 0x400;
      return;
    }
    const int64_t have = (*fi)->Size();
    // Compares lengths only, not contents. For a wanted 100 bytes, 100 on disk gives 0x008, 60
    // gives 0x010 and 140 gives 0x020. A link's length is that of its target text.
    c.State = have == c.Size ? 0x008 : have < c.Size ? 0x010 : 0x020;
  }

  std::shared_ptr<StorageDouble> st_;
  std::shared_ptr<storage::CheckQueue> in_;
  std::jthread task_;
};

// ---- remover ----------------------------------------------------------------

class Remover : public storage::RemoverI {
 public:
  // The trees are looked up by a report's From. out may be null, and then results are not passed
  // on.
  Remover(std::shared_ptr<StorageDouble> st, storage::TreeMap trees,
          std::shared_ptr<storage::ReportQueue> out)
      : st_(std::move(st)), trees_(std::move(trees)), out_(std::move(out)) {}
  void Close() override { list_.Close(); }
  bool Closed() const override { return list_.Closed(); }
  int64_t Len() const override { return list_.Len(); }
  std::optional<storage::ReportPtr> Pop() override { return list_.Pop(); }
  void Push(storage::ReportPtr r) override { list_.Push(std::move(r)); }

  // Runs on the caller's thread until the session exits or the list is closed. Reports that fail
  // one of the checks are skipped and do not reach out_; those for which a removal was tried do,
  // with the outcome in Err.
  void Work() override {
    const auto& sess = st_->Session();
    const std::vector<std::string> roots =
        sess ? storage::GetSourceRoots(*sess) : std::vector<std::string>{};
    for (;;) {
      if (sess && sess->Exited.load()) break;
      auto r = list_.Pop();
      if (!r) {
        // An empty list is no reason to leave while it is open, since more reports may come. Hence
        // the short sleep and retry.
        if (list_.Closed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (!*r) continue;
      if (!storage::RemovableReport(**r)) continue;
      auto tree = trees_.find((*r)->From);
      if (tree == trees_.end() || !tree->second) continue;
      const partree::PartINode* n = tree->second->GetPath((*r)->FID);
      if (!n || n->SRC.empty()) continue;
      if (!storage::RemovableSource(n->SRC, st_->GetCD())) continue;
      Status s = st_->Remove(n->SRC);
      // Remove uses unlink, which fails on folders. Where KeptFolder accepts that outcome the
      // error is cleared, so the climb below still runs.
      if (storage::KeptFolder(*st_, *n, s)) s = {};
      // Clears away parent folders the removal has left empty, going up no further than the source
      // roots.
      if (s.ok()) s = st_->RemoveRecursively(storage::Dir(n->SRC), roots);
      (*r)->Err = s.error;
      if (out_) out_->Push(*r);
    }
    if (out_) out_->Close();
  }

 private:
  std::shared_ptr<StorageDouble> st_;
  storage::TreeMap trees_;
  std::shared_ptr<storage::ReportQueue> out_;
  structs::AList<storage::ReportPtr> list_;
};

}  // namespace

// ---- LocalInfo ----------------------------------------------------------------

Result<FileInfoPtr> LocalInfo::Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path, errno);
  partree::FileInfoFields f;
  f.Path = path;
  f.Name = storage::Base(path);
  f.Mode = st.st_mode;
  f.Size = st.st_size;
  f.ModTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(partree::TimespecNs(st.st_mtim))));
  if (S_ISDIR(st.st_mode)) {
    f.Type = db::FileTypeEnum::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    f.Type = db::FileTypeEnum::kLink;
    // readlink adds no terminating zero and cuts long text without an error, so the string is
    // sized beforehand and trimmed to the count returned.
    std::string t(size_t(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), t.data(), t.size());
    t.resize(n >= 0 ? size_t(n) : 0);
    f.Target = t;
    // Replaces the lstat length with that of the text just read, so Size and Target agree even if
    // the link changed in between. DiskReader checks block ranges against that text.
    f.Size = int64_t(t.size());
  } else if (S_ISREG(st.st_mode)) {
    f.Type = db::FileTypeEnum::kFile;
  } else {
    f.Type = db::FileTypeEnum::kIrregular;
  }
  f.TotalSize = f.Size;
  return FileInfoPtr(std::make_shared<LocalInfo>(std::move(f)));
}

Result<bool> LocalInfo::IsEmpty() const {
  // Files and links answer by length; only a folder is opened and searched for a first entry
  // besides "." and "..".
  if (!IsDir()) return Size() == 0;
  DIR* d = ::opendir(f_.Path.c_str());
  if (!d) return Errno("readdir", f_.Path, errno);
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// ---- StorageDouble ----------------------------------------------------------

StorageDouble::StorageDouble(std::string root, std::shared_ptr<db::Session> session, int finders,
                             int64_t block_size)
    : root_(RealPath(root).value_or(root)), cd_(root_), session_(std::move(session)),
      finders_(finders), block_size_(block_size) {}

// Faults are tried in the order they were added, and this may be called while workers run.
void StorageDouble::FailOn(Fault f) {
  std::lock_guard held(faults_mu_);
  faults_.push_back(std::move(f));
}

// The first match wins and an empty path_contains matches every path. With times at 2, two calls
// fail and the third goes on to later faults or succeeds. A negative count is never lowered, so
// that fault stays on.
Status StorageDouble::Injected(std::string_view op, std::string_view path) {
  std::lock_guard held(faults_mu_);
  for (auto& f : faults_) {
    if (f.op != op || f.times == 0) continue;
    if (!f.path_contains.empty() && path.find(f.path_contains) == std::string_view::npos) continue;
    if (f.times > 0) --f.times;
    return f.status;
  }
  return {};
}

// Relative paths are joined to the current folder, while absolute ones are only cleaned. It does
// not check scope; callers do that themselves.
std::string StorageDouble::Under(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return partree::CleanPath(path);
  return storage::Join(cd_, path);
}

// Judges where a path really leads before something is written there. The cleaned text must lie in
// the current folder, and so must the entry reached by following links.
Status StorageDouble::CheckPeerPath(std::string_view op, std::string_view path,
                                    bool follow_leaf) const {
  const Status refused{400, PathError("scope", path, "out of scope")};
  std::string p = partree::CleanPath(path);
  if (storage::OutofScope(p, cd_)) return refused;
  // For an operation that replaces the entry itself, a link there does not matter, only the folder
  // that holds it.
  if (!follow_leaf) p = storage::Dir(p);
  // Follows links one by one (a dangling one too: writing through it
  // would make its target) until an entry that is not a link, or the
  // nearest existing folder above a missing one.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (p == "/" || p == ".") return {};
      // With "new/f" still to be made, both names are missing and the walk goes up twice, to the
      // existing folder in which they would appear.
      p = storage::Dir(p);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
      if (n < 0) return Errno(std::string(op), path, errno);
      std::string t(buf, size_t(n));
      // A relative target counts from the folder holding the link, not from the current folder.
      p = t.starts_with('/') ? partree::CleanPath(t) : storage::Join(storage::Dir(p), t);
      continue;
    }
    // lstat looks at the last component only, so links in the folders above have gone unnoticed
    // until now. The real path resolves them, and that is what has to lie inside.
    auto real = RealPath(p);
    if (!real || !Within(*real, cd_)) return refused;
    return {};
  }
  return refused;
}

Result<FilePtr> StorageDouble::Create(std::string_view path, TimePoint mtime) {
  const std::string p = Under(path);
  if (Status f = Injected("Create", p); !f.ok()) return f;
  if (Status s = CheckPeerPath("Create", p, true); !s.ok()) return s;
  // O_TRUNC empties the file at once, so the scope check has to come before this. O_NOFOLLOW makes
  // open fail on a link at the last component, even one CheckPeerPath let through.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Errno("open", p, errno);
  auto f = std::make_shared<LocalFile>(this, p, fd, block_size_);
  (void)f->Chtimes(mtime, mtime);
  return FilePtr(f);
}

Result<storage::Resolved> StorageDouble::EvalSymlink(std::string_view path) {
  const std::string p = Under(path);
  if (Status f = Injected("EvalSymlink", p); !f.ok()) return f;
  auto real = RealPath(p);
  if (!real) return Errno("lstat", p, errno);
  struct stat st;
  std::string rp = *real;
  // Folders carry their trailing "/", as the entries a back-end builds do.
  if (::stat(rp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rp.back() != '/') rp.push_back('/');
  // rp has no links left in it, so Lstat describes the target itself.
  auto fi = LocalInfo::Lstat(rp);
  if (!fi.ok()) return fi.status();
  return storage::Resolved{*fi, rp};
}

// The host's root is returned as an empty string, not as "/".
std::string StorageDouble::GetCD() const { return cd_ == "/" ? "" : cd_; }

// Returns null when the folder cannot be looked up, so callers must test the result.
FileInfoPtr StorageDouble::GetCDFFI() const {
  auto fi = LocalInfo::Lstat(cd_);
  return fi.ok() ? *fi : nullptr;
}

// Workers share ownership, so the storage stays alive while they run. It must itself be held by a
// shared_ptr, or shared_from_this throws; the other getters that use it need the same.
std::unique_ptr<storage::CheckerI> StorageDouble::GetChecker() {
  return std::make_unique<Checker>(shared_from_this());
}

std::string StorageDouble::GetDotKorvelPath() const {
  return storage::Join(root_, storage::kDotFolder);
}

std::unique_ptr<storage::FinderI> StorageDouble::GetFinder() {
  return std::make_unique<Finder>(shared_from_this(), finders_);
}

std::unique_ptr<storage::ReaderI> StorageDouble::GetReader() {
  return std::make_unique<DiskReader>(shared_from_this());
}

std::unique_ptr<storage::RemoverI> StorageDouble::GetRemover(
    storage::TreeMap trees, std::shared_ptr<storage::ReportQueue> out) {
  return std::make_unique<Remover>(shared_from_this(), std::move(trees), std::move(out));
}

std::unique_ptr<storage::WriterI> StorageDouble::GetWriter() {
  return std::make_unique<DiskWriter>(shared_from_this());
}

Result<FileInfoPtr> StorageDouble::Head(std::string_view path) { return Stat(path); }

Result<bool> StorageDouble::IsDirEmpty(std::string_view path) {
  auto fi = Stat(path);
  if (!fi.ok()) return fi.status();
  return (*fi)->IsEmpty();
}

// With recursive set it works like mkdir -p. For "a/b/c" with nothing there, it calls itself for
// "a/b" and then "a", and the folders are made from the top down. Each level goes through the
// fault and scope checks on its own.
Status StorageDouble::Mkdir(std::string_view path, uint32_t mode, bool recursive) {
  const std::string p = Under(path);
  if (Status f = Injected("Mkdir", p); !f.ok()) return f;
  if (Status s = CheckPeerPath("Mkdir", p, true); !s.ok()) return s;
  if (recursive && p != "/") {
    const std::string parent = storage::Dir(p);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) {
      if (Status s = Mkdir(parent, mode, true); !s.ok()) return s;
    }
  }
  if (::mkdir(p.c_str(), mode_t(mode)) != 0) {
    struct stat st;
    // An existing folder counts as success only in recursive mode; anything else under that name
    // remains an error.
    if (errno == EEXIST && recursive && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return Errno("mkdir", p, errno);
  }
  return {};
}

Result<FilePtr> StorageDouble::OpenDir(std::string_view path) {
  const std::string p = Under(path);
  if (Status f = Injected("OpenDir", p); !f.ok()) return f;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Errno("open", p, errno);
  if (!S_ISDIR(st.st_mode)) return Errno("open", p, ENOTDIR);
  // No descriptor is opened: the file gets -1, and List opens the path when first called.
  return FilePtr(std::make_shared<LocalFile>(this, p, -1, block_size_));
}

Result<FilePtr> StorageDouble::OpenFile(std::string_view path, int64_t block_size, int flags,
                                        uint32_t mode, FileInfoPtr) {
  const std::string p = Under(path);
  if (Status f = Injected("OpenFile", p); !f.ok()) return f;
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return Errno("open", p, errno);
  return FilePtr(std::make_shared<LocalFile>(this, p, fd, block_size));
}

Result<FilePtr> StorageDouble::OpenFileForWrite(std::string_view path, int64_t block_size,
                                                int flags, uint32_t mode, FileInfoPtr) {
  const std::string p = Under(path);
  if (Status f = Injected("OpenFileForWrite", p); !f.ok()) return f;
  if (Status s = CheckPeerPath("OpenFileForWrite", p, true); !s.ok()) return s;
  // A mode of 0 would create a file nobody has permissions on, so it is read as 0644. O_NOFOLLOW
  // refuses a link as the last component.
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode_t(mode ? mode : 0644));
  if (fd < 0) return Errno("open", p, errno);
  return FilePtr(std::make_shared<LocalFile>(this, p, fd, block_size));
}

bool StorageDouble::OutofScope(std::string_view path) const {
  // With the host's root as current folder, every path is in scope.
  if (cd_.empty() || cd_ == "/") return false;
  return storage::OutofScope(path, cd_);
}

Result<partree::DirPage> StorageDouble::ReadDir(std::string_view, std::string_view, int64_t, bool,
                                                bool) {
  return NotImplemented();
}

Status StorageDouble::Remove(std::string_view path) {
  const std::string p = Under(path);
  if (Status f = Injected("Remove", p); !f.ok()) return f;
  // The current folder itself is protected along with all that lies outside it.
  if (OutofScope(p) || p == cd_) return {400, PathError("scope", p, "out of scope")};
  if (::unlink(p.c_str()) != 0) return Errno("remove", p, errno);
  return {};
}

Status StorageDouble::RemoveAll(std::string_view, std::shared_ptr<db::FilesJob>,
                                std::shared_ptr<storage::ResultQueue>) {
  return NotImplemented();
}

// Deletes path and then climbs, deleting each parent that is empty. With "c" left in "a", removing
// "a/b" takes "b", then stops at "a" and reports success.
Status StorageDouble::RemoveRecursively(std::string_view path,
                                        const std::vector<std::string>& roots) {
  std::string p = Under(path);
  if (Status f = Injected("RemoveRecursively", p); !f.ok()) return f;
  std::vector<std::string> stops;
  // The roots are resolved the same way as p, since the comparison below is by exact text.
  for (const auto& r : roots) stops.push_back(Under(r));
  for (;;) {
    if (OutofScope(p) || p == cd_) return {};
    for (const auto& s : stops) {
      if (p == s) return {};
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      // An entry already gone is no error; the climb goes on, as its parent may now be empty.
      if (errno != ENOENT) return Errno("remove", p, errno);
    } else if (S_ISDIR(st.st_mode)) {
      // rmdir refuses a folder that still has entries, and that refusal is the normal end of the
      // climb.
      if (::rmdir(p.c_str()) != 0) return errno == ENOTEMPTY || errno == EEXIST ? Status{} : Errno("remove", p, errno);
    } else if (::unlink(p.c_str()) != 0) {
      return Errno("remove", p, errno);
    }
    p = storage::Dir(p);
  }
}

Status StorageDouble::Search(std::shared_ptr<db::FilesJob>) { return NotImplemented(); }

Status StorageDouble::SearchAll(int64_t, FileInfoPtr, std::shared_ptr<db::FilesJob>,
                                std::shared_ptr<storage::ResultQueue>,
                                storage::VisitedLinks&) {
  return NotImplemented();
}

Status StorageDouble::SetCD(std::string_view path) {
  // Leaves the current folder as it is; it does not go back to the root.
  if (path.empty() || path == "/") return {};
  auto fi = storage::VerifyPath(root_, path, *this);
  if (!fi.ok()) return fi.status();
  // Set only after the path is verified against root_, so a failed call changes nothing. Workers
  // read cd_ without a lock, so call this before starting them.
  cd_ = partree::CleanPath((*fi)->Path());
  return {};
}

Result<FileInfoPtr> StorageDouble::Stat(std::string_view path) {
  const std::string p = Under(path);
  if (Status f = Injected("Stat", p); !f.ok()) return f;
  // Reports a link as itself and does not follow it; Head gives the same answer.
  return LocalInfo::Lstat(p);
}

Status StorageDouble::Symlink(std::string_view target, std::string_view path, TimePoint mtime) {
  const std::string p = Under(path);
  if (Status f = Injected("Symlink", p); !f.ok()) return f;
  // The leaf is replaced and not written through, so only its folder is checked.
  if (Status s = CheckPeerPath("Symlink", p, false); !s.ok()) return s;
  ::unlink(p.c_str());
  // symlink fails if the name exists, which is why an older file or link is unlinked first.
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) return Errno("symlink", p, errno);
  // Access and modification time get the same value, set on the link itself and not on its target.
  struct timespec ts[2] = {partree::ToTimespec(mtime), partree::ToTimespec(mtime)};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  return {};
}

Status StorageDouble::Trunc(std::string_view path, int64_t size) {
  const std::string p = Under(path);
  if (Status f = Injected("Trunc", p); !f.ok()) return f;
  // truncate follows a link at the end of the path, so the check follows it too.
  if (Status s = CheckPeerPath("Trunc", p, true); !s.ok()) return s;
  if (::truncate(p.c_str(), size) != 0) return Errno("truncate", p, errno);
  return {};
}

std::unique_ptr<storage::ReaderI> NewGeneratedReader(std::shared_ptr<db::Session> session) {
  return std::make_unique<GeneratedReader>(std::move(session));
}

// ---- HashingWriter ------------------------------------------------------------

uint64_t Fnv1a(uint64_t h, std::span<const uint8_t> data) {
  // The running hash goes in and comes out, so data can be hashed piece by piece with the same
  // result as in one go. The product wraps at 64 bits, as the algorithm intends.
  for (uint8_t c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

HashingWriter::~HashingWriter() {
  // The request runs the task's stop callback, which stops the chain and so wakes a task waiting
  // for a block.
  if (task_.joinable()) task_.request_stop();
}

void HashingWriter::Finish() {
  if (task_.joinable()) task_.join();
}

int HashingWriter::Work(std::shared_ptr<partree::Source> chain, int from,
                        std::shared_ptr<partree::BufferPool> pool) {
  task_ = std::jthread([this, chain, from, pool](std::stop_token stop) {
    // Lives only as long as the task, so a stop requested after the end block no longer touches a
    // chain other stages may still use.
    std::stop_callback wake(stop, [chain] { chain->Stop(); });
    BlockPtr b = chain->GetHead();
    while (!stop.stop_requested() && (b = chain->PopWaitByState(b, from))) {
      if (!b->IsEnd() && b->range && b->range->node) {
        const partree::PartINode& n = *b->range->node;
        const std::string key = n.DST.empty() ? n.Path : n.DST;
        std::lock_guard held(mu_);
        // Created by head blocks as well, so folders and empty files appear with no bytes counted.
        SinkEntry& e = entries_[key];
        e.kind = n.Kind.load();
        // A block without an error does not clear one recorded earlier for the same path.
        if (Error err = b->GetErr()) e.err = err;
        if (b->Kind == partree::kBlockContent) {
          e.bytes += int64_t(b->Raw.size());
          // The hash depends on order, so it matches that of the whole file only if the file's
          // blocks come in sequence from its start.
          e.hash = Fnv1a(e.hash, b->Raw);
          bytes_ += int64_t(b->Raw.size());
        }
      }
      if (pool && b->Raw.capacity()) pool->TryPut(std::move(b->Raw));
      b->Raw = partree::Bytes();
      const bool end = b->IsEnd();
      chain->SetState(*b, partree::kStateWritten);
      if (end) break;
    }
  });
  return partree::kStateWritten;
}

// Returns a copy made under the lock, so it can be called while the task is still adding entries.
std::map<std::string, SinkEntry> HashingWriter::Entries() const {
  std::lock_guard held(mu_);
  return entries_;
}

}  // namespace brimlet::testing
