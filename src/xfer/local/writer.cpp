// The local writer: makes the folders, files and links of the receiving
// side from the rebuilt chain, keeps the parts of split files apart and
// joins them once every part is complete, and reports each finished entry.
//
// Every destination is the CD joined with a path the peer sent; the
// elements are checked here and the storage resolves the rest beneath its
// folders, so nothing is written outside the share.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cmath>

#include "confile/confile.h"
#include "db/share.h"
#include "db/storage.h"
#include "structs/packet.h"
#include "structs/timefmt.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/split.h"

namespace brimlet::xfer::local {

using partree::Block;
using partree::BlockPtr;
using partree::MakeError;
using storage::Join;

namespace {

// Copies len bytes of in from 0 to out at offset; the kernel moves them
// where it can.
Status CopyRange(const LocalStorage& st, int in, int out, int64_t offset, int64_t len,
                 std::string_view path) {
  // Both offsets are passed explicitly, so the descriptors' own positions play no part and stay
  // unmoved. The kernel advances off_in and off_out by what it copied, and after a short copy the
  // loop goes on from there.
  loff_t off_in = 0, off_out = offset;
  while (len > 0) {
    const ssize_t n = ::copy_file_range(in, &off_in, out, &off_out, size_t(len), 0);
    if (n > 0) {
      len -= n;
      continue;
    }
    // Zero with len still above 0 means the part is shorter than expected; without this return the
    // loop would spin for ever.
    if (n == 0) return st.WrapPathError("merge", path, "unexpected end of part");
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return st.WrapErrno("merge", path, errno);
    }
    // No kernel copy between these files: through a buffer.
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(len, 1 << 20)));
    // Goes on from off_in and off_out, which already count what the kernel copied, and runs len
    // down to 0, so the outer loop ends with it.
    while (len > 0) {
      const ssize_t r = ::pread(in, buf.data(), std::min<size_t>(buf.size(), size_t(len)), off_in);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return st.WrapPathError("merge", path, r < 0 ? ErrnoText(errno) : "unexpected end of part");
      size_t done = 0;
      // pwrite may take fewer bytes than asked, so the rest of the buffer is offered again before
      // the next read.
      while (done < size_t(r)) {
        const ssize_t w = ::pwrite(out, buf.data() + done, size_t(r) - done, off_out);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return st.WrapErrno("merge", path, errno);
        done += size_t(w);
        off_out += w;
      }
      off_in += r;
      len -= r;
    }
  }
  return {};
}

}  // namespace

namespace {

// A close that fails after writes may have lost some of them; the writes'
// own result is given already, so the failure is logged.
void CloseWritten(partree::FFileI& f, const db::Session* s) {
  if (Status c = f.Close(); !c.ok() && s) s->Log.Error().Err(c.error).Msg("close written file");
}

}  // namespace

// The frame's arguments read st before the last initializer moves it into st_; bases are built
// before members, so this order holds.
Writer::Writer(std::shared_ptr<LocalStorage> st)
    : WriterFrame(BaseOf(*st), st->Reports(), 50, 500), st_(std::move(st)) {
  auto cf = confile::Current();
  partial_path_ = cf && !cf->PartialPath.empty() ? cf->PartialPath : ".partials";
}

// A file counts as split when several sessions share the transfer and this range is less than the
// whole. With parallel_ 2, a range of 12 out of 20 bytes is a part; one of 3 out of 3 is written
// straight to its destination.
bool Writer::split(const partree::Range& r) const {
  return parallel_ > 1 && r.node && r.Size < r.node->TotalSize;
}

// idx may be another session's index: mergeAll asks for the parts of its peers this way. A
// parallel_ of 0 is taken as 1, and PartialOf then puts the destination path below the folder of
// that session.
std::string Writer::partialOf(int64_t idx, std::string_view dst) const {
  const int64_t n = parallel_ > 0 ? parallel_ : 1;
  return PartialOf(partial_folder_, db::SessionID(sess() ? sess()->TransferID : "", idx, n), dst);
}

std::string Writer::doneMarkOf(int64_t idx, std::string_view dst) const {
  const int64_t n = parallel_ > 0 ? parallel_ : 1;
  return DoneMarkOf(partial_folder_, db::SessionID(sess() ? sess()->TransferID : "", idx, n), dst);
}

// Has to run before Dispatch and Write, which build their paths from cd_, partial_folder_ and
// parallel_ as set here. The first failure is the one returned; a bad file mode does not replace a
// failed Mkdir.
Status Writer::Prepare() {
  cd_ = st_->GetCD();
  parallel_ = sess() && sess()->Spec ? sess()->Spec->Parallel : 0;
  partial_folder_ = st_->PartialFolder(partial_path_);
  Status failed;
  if (parallel_ > 1) failed = st_->Mkdir(partial_folder_, 0777, true);
  const db::Storage* sto = st_->StorageRecord().get();
  const db::Share* sha = st_->ShareRecord().get();
  const int64_t mode_knob = settings::GetMinInt64(
      "LocalFileMode", {sto && sto->Local() ? settings::Layer(sto->Local()->Settings)
                                            : settings::Layer(),
                        sha ? settings::Layer(sha->Settings) : settings::Layer()});
  // The knob's decimal digits are read as octal ones: 755 gives mode 0755, while 948 gives no mode
  // and fails below.
  file_mode_ = FileMode(mode_knob);
  if (!file_mode_ && failed.ok()) {
    failed = Status{500, "invalid local_file_mode " + std::to_string(mode_knob)};
  }
  return failed;
}

Writer::Route Writer::Dispatch(Block& b) {
  const partree::Range* r = b.range;
  const partree::PartINode* node = r->node;
  switch (b.Kind) {
    // The folder is made within this call and not handed on to Write, so it is there, or its
    // failure reported, when Dispatch returns.
    case partree::kKindFolder: {
      std::string path;
      Status err = checkDst(*node, &path);
      if (err.ok()) err = st_->Mkdir(path, 0777, true);
      if (db::ProgressBar* bar = Bar(sess().get())) bar->MadeFolders += 1;
      report(true, b, err);
      return Route::kHere;
    }
    case partree::kKindFile:
      // An empty range has no content blocks to follow, so its header block itself goes to Write,
      // which creates the file.
      if (r->Size == 0) return Route::kSmall;
      // Just a failure is reported here; on success the report comes from the content blocks, once
      // the last byte is written.
      if (Status err = trunc(b); !err.ok()) report(false, b, err);
      return Route::kHere;
    case partree::kBlockContent:
      // A link's target or a range that fits one block is done in a single write. A range of 8
      // bytes in blocks of 4 takes the big route, whose one writer keeps the blocks in order.
      return node->Kind.load() == partree::kKindLink || r->Blocksize >= r->Size ? Route::kSmall
                                                                                : Route::kBig;
    default:
      return Route::kHere;
  }
}

// The peer's path is checked before it is joined, and the joined path is checked against the scope
// after. When the first check fails, *path is left untouched, so callers use it on success alone.
Status Writer::checkDst(const partree::PartINode& node, std::string* path) const {
  if (Status s = PeerPathCheck(node.DST); !s.ok()) return s;
  *path = Join(cd_, node.DST);
  if (st_->OutofScope(*path)) return {400, PathError("scope", node.DST, "out of scope")};
  return {};
}

// Gives the path the block's bytes go to: the destination itself for a whole file, this session's
// part for a split one. The part's folder is made here because parts repeat the destination's
// folders below the partial folder.
Result<std::string> Writer::dst(Block& b) {
  std::string path;
  if (Status s = checkDst(*b.range->node, &path); !s.ok()) return s;
  if (!split(*b.range)) return path;
  const int64_t idx = sess() ? sess()->ConcurrentIdx : 0;
  path = partialOf(idx, b.range->node->DST);
  if (Status m = st_->Mkdir(storage::Dir(path), 0777, true); !m.ok()) {
    return Result<std::string>(path, m);
  }
  // This session writes its part again: the mark of a part written
  // before no longer holds.
  if (b.Offset == 0) (void)st_->RemoveHidden(doneMarkOf(idx, b.range->node->DST));
  return path;
}

// Writes at an offset do not shorten a file: 3 new bytes over 26 old ones would leave 23 stale
// bytes behind. A file that is no longer than the new one is overwritten in place, and a missing
// one is no error.
Status Writer::trunc(Block& b) {
  std::string path;
  if (Status s = checkDst(*b.range->node, &path); !s.ok()) return s;
  auto fi = st_->Stat(path);
  if (!fi.ok()) return IsNotExist(fi.status()) ? Status{} : fi.status();
  if ((*fi)->Size() > b.range->node->TotalSize) return st_->Trunc(path, 0);
  return {};
}

Status Writer::createZero(Block& b) {
  std::string path;
  Status err = checkDst(*b.range->node, &path);
  Result<FilePtr> f = err.ok() ? st_->Create(path, b.range->MTime) : Result<FilePtr>(err);
  if (db::ProgressBar* bar = Bar(sess().get())) bar->WrittenFiles += 1;
  if (!f.ok()) return f.status();
  // Set while the file is still open and nothing more is written to it, so the sender's time
  // stays.
  Status t = (*f)->Chtimes(std::chrono::system_clock::now(), b.range->MTime);
  CloseWritten(**f, sess().get());
  return t;
}

// Without an error, an empty Done means the range has more blocks to come or nothing was to do;
// {true, false} means this range is finished but the file was not joined here; {true, true} means
// the entry is complete.
Writer::Done Writer::Write(Block& b) {
  partree::Range* r = b.range;
  partree::PartINode* node = r ? r->node : nullptr;
  FilePtr file;
  // Runs on each return below: closes the file if it is still open, then releases the block. It is
  // declared after file, so it is destroyed first and file is still valid in it.
  struct Out {
    Writer& w;
    Block& b;
    FilePtr& f;
    ~Out() {
      if (f) CloseWritten(*f, w.sess().get());
      w.Release(b);
    }
  } out{*this, b, file};
  if (sess()) {
    sess()->Log.Trace()
        .Str("path", node ? std::string_view(node->DST) : std::string_view())
        .Int("kind", node ? node->Kind.load() : 0)
        .Int("offset", b.Offset)
        .Int("size", b.Size)
        .Msg("write");
  }
  // A block that already carries an error has no content to trust to disk; it is just released.
  if (b.GetErr() || !node) return {};
  if (b.Kind == partree::kKindFile && r->Size == 0) {
    // An empty range of a file that does have bytes creates nothing; those bytes belong to other
    // ranges.
    if (node->TotalSize != 0) return {};
    return {true, true, createZero(b)};
  }
  if (b.Kind != partree::kBlockContent) return {};
  if (node->Kind.load() == partree::kKindLink) {
    std::string path;
    if (Status s = checkDst(*node, &path); !s.ok()) return {true, true, s};
    const std::string target(b.Raw.begin(), b.Raw.end());
    // Resolved by the text alone from the link's folder, the target must
    // stay in the share.
    const std::string share = st_->GetSharePrefix();
    // An absolute target is taken as it stands, a relative one from the link's folder, the way the
    // system resolves links.
    const std::string at = !target.empty() && target[0] == '/'
                               ? target : Join(storage::Dir(path), target);
    // A NUL would end the text early in the system call, and the link made would differ from the
    // target checked here.
    if (target.empty() || target.find('\0') != std::string::npos ||
        (!share.empty() && storage::OutofScope(at, share))) {
      return {true, true, Status{400, PathError("scope", node->DST, "out of scope")}};
    }
    Status s = st_->Symlink(target, path, r->MTime);
    if (s.ok()) {
      if (db::ProgressBar* bar = Bar(sess().get())) bar->WrittenLinks += 1;
    }
    return {true, true, s};
  }
  Result<std::string> path = dst(b);
  if (!path.ok()) return {false, false, path.status()};
  // No O_TRUNC: the file is opened anew for each block, and truncating would wipe the blocks
  // written before.
  Result<FilePtr> f = st_->OpenFileForWrite(*path, r->Blocksize, O_WRONLY | O_CREAT,
                                            file_mode_.value_or(0644), nullptr);
  if (!f.ok()) return {false, false, f.status()};
  file = *f;
  int64_t off = r->Offset + b.Offset;
  if (split(*r)) {
    const int64_t idx = sess() ? sess()->ConcurrentIdx : 0;
    // A part file starts at 0, so the session's start in the whole file is taken off. With 20
    // bytes, blocks of 4 and 2 sessions, each has up to 3 blocks; session 1 starts at 12, and its
    // block at 4 goes to 12 + 4 - 12 = 4.
    off -= storage::PerSession(node->TotalSize, r->Blocksize, parallel_) * r->Blocksize * idx;
  }
  Result<int64_t> n = file->WriteAt(b.Raw, off);
  if (!n.ok()) return {false, false, n.status()};
  if (db::ProgressBar* bar = Bar(sess().get())) bar->WrittenBytes += *n;
  // Bytes are added after they are written, and the atomic sum lets a single block reach r->Size
  // exactly. For 12 bytes in blocks of 4 the sums are 4, 8 and 12, and the third block finishes
  // the range.
  const int64_t counter = r->SizeCounter.fetch_add(*n) + *n;
  if (counter < r->Size) return {};
  if (counter > r->Size) {
    return {false, false, st_->WrapPathError("WriteAt", *path, "size mismatch")};
  }
  if (db::ProgressBar* bar = Bar(sess().get())) bar->WrittenFiles += 1;
  // Must follow the last write, which would move the time again. For a part it matters twice:
  // mergeAll takes a part as complete only when its time equals r.MTime.
  if (Status t = file->Chtimes(std::chrono::system_clock::now(), r->MTime); !t.ok()) {
    return {true, false, t};
  }
  if (!split(*r)) return {true, true, {}};
  // The part is closed before its mark is written, as the mark tells other sessions they may read
  // it. The reset keeps Out from closing it a second time.
  CloseWritten(*file, sess().get());
  file.reset();
  const int64_t idx = sess() ? sess()->ConcurrentIdx : 0;
  // mergeAll builds the same text from its own figures for each part and compares it whole, so the
  // values given here and there have to agree.
  if (Status m = WriteDoneMark(*st_, doneMarkOf(idx, node->DST),
                               DoneMarkText(RunToken(*st_), r->Offset, r->Size, node->TotalSize,
                                            r->MTime));
      !m.ok()) {
    return {true, false, m};
  }
  // dst() has already passed this node through checkDst, so the call just fetches the final path.
  std::string dest;
  (void)checkDst(*node, &dest);
  return mergeAll(b, dest);
}

// Each session comes here after finishing its own part. One that still misses a peer's part leaves
// quietly, so the join falls to a session that finds them complete.
Writer::Done Writer::mergeAll(Block& b, const std::string& dest) {
  const partree::Range& r = *b.range;
  const partree::PartINode& node = *r.node;
  const int64_t total = node.TotalSize;
  const int64_t bs = r.Blocksize;
  const int64_t per = storage::PerSession(total, bs, parallel_) * bs;
  if (per <= 0) return {true, false, {}};
  // Rounded up, so a short last part counts: 20 bytes at 12 per session give (20 + 11) / 12 = 2
  // parts, of 12 and 8 bytes.
  const int64_t parts = (total + per - 1) / per;
  const std::string run = RunToken(*st_);
  // Size and time alone could match a part of an earlier run; the mark's text adds the run and the
  // part's place in the file.
  auto complete = [&] {
    for (int64_t i = 0; i < parts; ++i) {
      const int64_t off = per * i;
      const int64_t size = std::min(per, total - off);
      auto fi = st_->Stat(partialOf(i, node.DST));
      if (!fi.ok() || (*fi)->Size() != size || (*fi)->ModTime() != r.MTime) return false;
      if (!DoneMarkIs(*st_, doneMarkOf(i, node.DST), DoneMarkText(run, off, size, total, r.MTime))) {
        return false;
      }
    }
    return true;
  };
  if (!complete()) return {true, false, {}};
  // One joiner: the mark is made exclusively (on every node that shares
  // the folder); a session that finds it made leaves the join alone.
  const std::string join_mark =
      Join(Join(partial_folder_, "se." + (sess() ? sess()->TransferID : "") + ".join"), node.DST);
  // A joiner that just finished removes the mark's folder once it is
  // empty, which may fall between making the folder here and making the
  // mark in it: made again, a few times, rather than failing a file that
  // is whole.
  auto make_mark = [&]() -> Result<int> {
    for (int tries = 1;; ++tries) {
      const Status m = st_->Mkdir(storage::Dir(join_mark), 0777, true);
      Result<int> fd = m.ok() ? st_->OpenFd("Create", join_mark, O_WRONLY | O_CREAT | O_EXCL, 0644,
                                            false)
                              : Result<int>(m);
      // A missing folder is the one error worth another try, eight attempts in total. The status
      // is matched by its text, so it has to contain the system's wording.
      if (fd.ok() || tries == 8 || fd.error().find(ErrnoText(ENOENT)) == std::string::npos) {
        return fd;
      }
    }
  };
  Result<int> jm = make_mark();
  if (!jm.ok()) {
    // The mark is held by another session, which does the join; for this one that is no failure.
    if (jm.error().find(ErrnoText(EEXIST)) != std::string::npos) return {true, false, {}};
    return {true, false, jm.status()};
  }
  ::close(*jm);
  // Owed on each return once the mark is made: a mark left behind would make later sessions leave
  // this file's join alone.
  auto release = [&] {
    (void)st_->RemoveHidden(join_mark);
    st_->RemoveEmptyUpTo(partial_folder_, storage::Dir(join_mark));
  };
  // Another joiner may have finished (and removed the parts) meanwhile.
  if (!complete()) {
    release();
    return {true, false, {}};
  }
  if (sess()) sess()->Log.Trace().Str("path", dest).Int("offset", 0).Int("size", 0).Msg("merge");
  // Placed beside the destination so that the rename stays within one folder and replaces the old
  // file in one step. The session's ID keeps the names of different sessions apart.
  const std::string tmp = Join(storage::Dir(dest), "." + storage::Base(dest) + ".join." +
                                                       (sess() ? sess()->ID : std::string("x")));
  Result<int> out = st_->OpenFd("OpenFile", tmp, O_WRONLY | O_CREAT | O_TRUNC,
                                file_mode_.value_or(0644), false);
  if (!out.ok()) {
    release();
    return {true, false, out.status()};
  }
  Status err;
  for (int64_t i = 0; i < parts && err.ok(); ++i) {
    const int64_t off = per * i;
    const std::string part = partialOf(i, node.DST);
    Result<int> in = st_->OpenFd("OpenFile", part, O_RDONLY, 0, false);
    if (!in.ok()) {
      err = in.status();
      break;
    }
    err = CopyRange(*st_, *in, *out, off, std::min(per, total - off), part);
    ::close(*in);
  }
  struct timespec ts[2] = {partree::ToTimespec(std::chrono::system_clock::now()), partree::ToTimespec(r.MTime)};
  // Done before the rename, so the file appears under its final name with its time already set.
  if (err.ok() && ::futimens(*out, ts) != 0) err = st_->WrapErrno("Chtimes", dest, errno);
  ::close(*out);
  if (err.ok()) {
    std::string tleaf, dleaf;
    // The rename works on the opened parent folders and bare leaf names, so a folder swapped after
    // this point does not redirect it. dp is tried only once tp is open, so checking dp covers
    // both.
    Result<int> tp = st_->OpenParent("Rename", tmp, &tleaf);
    Result<int> dp = tp.ok() ? st_->OpenParent("Rename", dest, &dleaf) : Result<int>(tp.status());
    if (!dp.ok()) {
      err = dp.status();
    } else if (::renameat(*tp, tleaf.c_str(), *dp, dleaf.c_str()) != 0) {
      err = st_->WrapErrno("Rename", dest, errno);
    }
    if (tp.ok()) ::close(*tp);
    if (dp.ok()) ::close(*dp);
  }
  if (!err.ok()) {
    // The parts stay for another try; the destination is as it was.
    (void)st_->Remove(tmp);
    release();
    return {true, false, err};
  }
  // Reached only after the rename succeeded; until then the parts are the data a further try would
  // need.
  for (int64_t i = 0; i < parts; ++i) {
    const std::string part = partialOf(i, node.DST);
    const std::string mark = doneMarkOf(i, node.DST);
    (void)st_->RemoveHidden(part);
    (void)st_->RemoveHidden(mark);
    st_->RemoveEmptyUpTo(partial_folder_, storage::Dir(part));
    st_->RemoveEmptyUpTo(partial_folder_, storage::Dir(mark));
  }
  // The join mark goes last. A session that takes it from now on finds the parts gone in its
  // second complete() and backs off, where an earlier release could let it start on parts being
  // removed.
  release();
  return {true, true, {}};
}

}  // namespace brimlet::xfer::local
