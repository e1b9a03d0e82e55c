/*
 * Implements the storage back-end on the machine's own file system: looking at, opening, reading,
 * writing, moving and removing entries. New verifies the storage and share folders and then opens
 * an anchor descriptor for each distinct one; later paths are matched to the deepest anchor that
 * holds them, and OpenAny resolves them beneath it. OpenFd adds a check of the kind of entry
 * reached, and OpenParent yields the parent's descriptor for calls that act on a name. The files
 * and infos handed out keep the storage alive, while the folders it keeps itself do not refer back
 * to it. SetCD moves the folder that scope checks and shortened paths go by, and reopens the
 * anchors.
 */
#include "xfer/local/local.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confile/confile.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "structs/timefmt.h"
#include "xfer/storage/paths.h"
#include "xfer/tools/tools.h"

namespace brimlet::xfer::local {

using partree::CleanPath;
using storage::Base;
using storage::Dir;
using storage::Join;

namespace {

// The same number as Linux's own limit for one path look-up, so a loop of links ends the walk in
// OpenAny with ELOOP as it would in the kernel.
constexpr int kMaxLinkHops = 40;
// The largest step of one pwrite (see LocalFile::WriteAt).
constexpr size_t kWriteStep = size_t(1) << 20;

// A descriptor closed on every way out.
struct Fd {
  // -1 means that nothing is held; reset and the destructor then do nothing.
  int fd = -1;
  // Needed by stack.resize(1) in OpenAny, which compiles just for types with a default
  // constructor.
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so a vector that moves its elements while growing does not close a
  // descriptor that is still in use. Declaring the moves also rules out copies.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Set when openat2 turns out to be unusable and not set back, so later opens in the whole process
// go straight to the walk. It guards no other data, hence the relaxed order: at worst a thread
// tries the call once more.
std::atomic<bool> g_no_openat2{false};

// Splits at "/" and drops empty elements: "a//b/" gives a and b. "." and ".." are kept as
// elements, because the walk in OpenAny has to act on them itself.
std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Result<std::string> ReadLinkAt(int dirfd, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Status{errno == ENOENT ? 404 : 500, ErrnoText(errno)};
    // readlinkat cuts a long target off without saying so. A result that fills the buffer may
    // therefore be cut: a target of exactly 256 bytes is read again into 512.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// "" for "." and "./", as the system reads those paths.
std::string DotEmpty(std::string p) {
  if (p == "." || p == "./") return {};
  return p;
}

}  // namespace

// ---- LocalFileInfo ------------------------------------------------------------

LocalFileInfo::LocalFileInfo(const struct stat& st, std::string name, std::string path,
                             std::string target, std::shared_ptr<const LocalStorage> store)
    : st_(st),
      name_(std::move(name)),
      path_(std::move(path)),
      target_(std::move(target)),
      store_(std::move(store)) {}

TimePoint LocalFileInfo::ModTime() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(partree::TimespecNs(st_.st_mtim))));
}

int64_t LocalFileInfo::ModTimeNs() const { return partree::TimespecNs(st_.st_mtim); }

std::string LocalFileInfo::Path() const { return DotEmpty(path_); }

bool LocalFileInfo::Isirregular() const {
  return !S_ISDIR(st_.st_mode) && !S_ISLNK(st_.st_mode) && !S_ISREG(st_.st_mode);
}

db::FileTypeEnum LocalFileInfo::Type() const {
  // The mode comes from look-ups that do not follow links (Stat, ListFrom), so a link to a folder
  // is a kLink here and not a kFolder.
  if (S_ISDIR(st_.st_mode)) return db::FileTypeEnum::kFolder;
  if (S_ISLNK(st_.st_mode)) return db::FileTypeEnum::kLink;
  if (Isirregular()) return db::FileTypeEnum::kIrregular;
  return db::FileTypeEnum::kFile;
}

// Answers false together with an error when it cannot tell, so callers must check the status
// before they use the value.
Result<bool> LocalFileInfo::IsEmpty() const {
  auto wrap = [&](std::string_view op, std::string_view cause, int code) {
    return store_ ? store_->WrapPathError(op, path_, cause, code)
                  : Status{code, PathError(op, path_, cause)};
  };
  if (!IsDir()) return Result<bool>(false, wrap("IsEmpty", "not a directory", 500));
  // Infos that the storage keeps for itself have no store_ and fall back to a plain open. That
  // branch wraps the raw descriptor in an OK result, even -1, which is why *fd is tested again
  // after ok().
  Result<int> fd = store_ ? store_->OpenFd("Open", path_, O_RDONLY | O_DIRECTORY, 0, true)
                          : Result<int>(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Result<bool>(false, fd.status());
  if (*fd < 0) return Result<bool>(false, wrap("Open", ErrnoText(errno), errno == ENOENT ? 404 : 500));
  // On success the stream owns the descriptor and closedir closes it; just a failed fdopendir
  // leaves it to be closed by hand.
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    ::close(*fd);
    return Result<bool>(false, wrap("Readdirnames", ErrnoText(errno), 500));
  }
  errno = 0;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  const int err = errno;
  ::closedir(d);
  // One entry seen settles the answer, so a read error matters just when none was found.
  if (empty && err != 0) return Result<bool>(false, wrap("Readdirnames", ErrnoText(err), 500));
  return empty;
}

// ---- LocalFile ----------------------------------------------------------------

LocalFile::LocalFile(std::shared_ptr<LocalStorage> store, std::string path, int fd,
                     FileInfoPtr ffi, int64_t blocksize)
    : store_(std::move(store)),
      path_(std::move(path)),
      fd_(fd),
      ffi_(std::move(ffi)),
      blocksize_(blocksize) {}

// dir_ runs on a duplicate of fd_ (see List), so closing both does not close one descriptor twice.
LocalFile::~LocalFile() {
  if (dir_) ::closedir(dir_);
  if (fd_ >= 0) ::close(fd_);
}

std::string LocalFile::Path() const { return DotEmpty(path_); }

Status LocalFile::Chtimes(TimePoint atime, TimePoint mtime) {
  // A zero atime becomes now, and a zero mtime then takes the atime: with neither given both are
  // the same instant, and with the atime alone the mtime equals it. The order of these two lines
  // matters.
  if (atime == TimePoint{}) atime = std::chrono::system_clock::now();
  if (mtime == TimePoint{}) mtime = atime;
  struct timespec ts[2] = {partree::ToTimespec(atime), partree::ToTimespec(mtime)};
  if (fd_ < 0 || ::futimens(fd_, ts) != 0) {
    return store_->WrapErrno("Chtimes", path_, fd_ < 0 ? EBADF : errno);
  }
  return {};
}

Status LocalFile::Close() {
  completed_ = true;
  // A second Close ends here with an error, since the first one left fd_ at -1.
  if (fd_ < 0) return store_->WrapErrno("Close", path_, EINVAL);
  if (dir_) {
    ::closedir(dir_);
    dir_ = nullptr;
  }
  // fd_ is cleared before the result is known: Linux gives the descriptor up even when close
  // reports an error, and the destructor must not close a number that may have been reused.
  const int r = ::close(std::exchange(fd_, -1));
  if (r != 0) return store_->WrapErrno("Close", path_, errno);
  return {};
}

Result<std::vector<FileInfoPtr>> LocalFile::List(int64_t count) {
  if (!dir_) {
    // fdopendir takes its descriptor over, so it gets a duplicate and fd_ stays usable. The stream
    // is kept between calls, which lets the next List go on where the last one stopped.
    const int d = fd_ >= 0 ? ::dup(fd_) : -1;
    if (d < 0 || !(dir_ = ::fdopendir(d))) {
      const int err = errno;
      if (d >= 0) ::close(d);
      return store_->WrapErrno("Readdir", path_, err);
    }
  }
  std::string folder = path_;
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  auto r = store_->ListFrom(dir_, folder, count);
  // An empty batch is turned into the end status. With three entries and a count of 2, the calls
  // give 2, 1 and then the end.
  if (r.ok() && r->empty()) return Result<std::vector<FileInfoPtr>>({}, partree::EOFStatus());
  return r;
}

// Judges a finished read in a fixed order: a failed read of a file whose type was checked at the
// open keeps its error; next comes the kind of entry reached, which outranks a read error; then
// the read's own error; and last the comparison of modification times. It relies on ffi_, so Read
// and ReadAt call it just when that is set.
Status LocalFile::checkConcurrentReadWrite(std::string_view, Status read) const {
  const bool read_ok = read.ok() || partree::IsEOF(read);
  if (!read_ok && !type_from_entry_) return read;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return read_ok ? store_->WrapErrno("Read", path_, errno) : read;
  // What the open reached had not been looked at: a FIFO or device put in
  // the file's place since it was listed fails here as the open would
  // have failed it, and whatever its read did or gave counts for nothing
  // (a folder, which the open lets through, fails its read on its own).
  if (type_from_entry_ && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return store_->WrapPathError("OpenFile", path_, storage::kIrregularFile, 400);
  }
  if (!read_ok) return read;
  // Times are compared in whole seconds: a listing at 100.2 s and a file at 100.9 s agree, while
  // 101.0 s is reported as a concurrent change. Two writes within one second therefore look the
  // same.
  const int64_t was = std::chrono::duration_cast<std::chrono::seconds>(
                          ffi_->ModTime().time_since_epoch()).count();
  if (was == int64_t(st.st_mtim.tv_sec)) return {};
  const structs::Time a = structs::Time::FromTimePoint(ffi_->ModTime());
  const structs::Time b = structs::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return store_->WrapPathError(
      "Read", path_,
      "concurrent read/write, " + structs::FormatZoned(a) + " != " + structs::FormatZoned(b));
}

// Files opened through the short way of OpenFile keep O_NONBLOCK. Should a regular file answer
// EAGAIN because of it, the flag is taken off here and true tells ReadAt to try again; other kinds
// of entry get false, so that the read does not start to wait on them.
bool LocalFile::blockingAgain() {
  struct stat st;
  if (!type_from_entry_ || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fl = ::fcntl(fd_, F_GETFL);
  return fl >= 0 && ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// Makes a single successful read call, so it may return fewer bytes than buf holds; ReadAt, by
// contrast, goes on until buf is full.
Result<int64_t> LocalFile::Read(std::span<uint8_t> buf) {
  int64_t done = 0;
  Status st;
  // A read of a stream takes bytes from it: what the open reached is
  // looked at first, as the open would have (a positioned read takes
  // nothing from a FIFO or socket and is judged after).
  if (type_from_entry_) {
    struct stat at;
    if (::fstat(fd_, &at) != 0) return store_->WrapErrno("Read", path_, errno);
    if (!S_ISREG(at.st_mode) && !S_ISDIR(at.st_mode)) {
      return store_->WrapPathError("OpenFile", path_, storage::kIrregularFile, 400);
    }
    type_from_entry_ = false;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN && blockingAgain()) continue;
    if (r < 0) st = store_->WrapErrno("Read", path_, errno);
    // Reading into an empty buffer gives 0 as well, which says nothing about the end of the file.
    if (r == 0 && !buf.empty()) st = partree::EOFStatus();
    if (r > 0) done = r;
    break;
  }
  // A change since the listing outranks the end of the file, never a
  // failed read: that error is the one the caller must see.
  if (ffi_) st = checkConcurrentReadWrite("Read", std::move(st));
  return Result<int64_t>(done, st);
}

Result<int64_t> LocalFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  size_t done = 0;
  Status st;
  while (done < buf.size()) {
    // Both pointer and offset move on by done, so short reads are joined up. With no ffi_, asking
    // for 10 bytes 4 before the end returns 4 together with the end status.
    const ssize_t r = ::pread(fd_, buf.data() + done, buf.size() - done, offset + int64_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && blockingAgain()) continue;
      st = store_->WrapErrno("ReadAt", path_, errno);
      break;
    }
    if (r == 0) {
      st = partree::EOFStatus();
      break;
    }
    done += size_t(r);
  }
  // One look after the loop covers the preads before it, so a block costs a single fstat however
  // many pieces it came in.
  if (ffi_) st = checkConcurrentReadWrite("ReadAt", std::move(st));
  return Result<int64_t>(int64_t(done), st);
}

Result<partree::DirPage> LocalFile::ReadDir(std::string_view marker, int64_t limit, bool no_sort,
                                            bool no_cache) {
  return store_->ReadDir(path_, marker, limit, no_sort, no_cache);
}

Result<int64_t> LocalFile::Seek(int64_t offset, int whence) {
  const off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return store_->WrapErrno("Seek", path_, errno);
  return int64_t(r);
}

Status LocalFile::SetReadDeadline(TimePoint) {
  // Files and folders of a disk have no deadlines.
  return store_->WrapPathError("SetReadDeadline", path_, "file type does not support deadline");
}

Result<int64_t> LocalFile::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // write may take less than it is given, so the rest is sent again. On an error the count
    // written so far goes back with the status, because those bytes are already in the file.
    const ssize_t r = ::write(fd_, buf.data() + done, buf.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Result<int64_t>(int64_t(done), store_->WrapErrno("Write", path_, errno));
    }
    done += size_t(r);
  }
  return int64_t(done);
}

Result<int64_t> LocalFile::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  size_t done = 0;
  // Through the page cache, whatever the alignment: a block sent past it
  // waited on the disk for every write, where the cache takes the bytes at
  // the speed of a copy and the kernel writes them back behind the writer.
  while (done < buf.size()) {
    // A whole block (16 MiB) in one buffered pwrite makes the kernel copy it
    // into the page cache many times slower than in 1 MiB steps.
    const size_t step = std::min(buf.size() - done, kWriteStep);
    // A buffer of 2.5 MiB goes out as 1, 1 and 0.5 MiB. A short write just moves done on by what
    // was taken, and the next step starts there.
    const ssize_t r = ::pwrite(fd_, buf.data() + done, step, offset + int64_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Result<int64_t>(int64_t(done), store_->WrapErrno("WriteAt", path_, errno));
    }
    done += size_t(r);
  }
  return int64_t(done);
}

// ---- LocalStorage: construction ----------------------------------------------

struct LocalStorage::Anchor {
  std::string path;  // cleaned, no trailing "/" ("/" for the root)
  int fd = -1;
  // The anchor owns its descriptor. anchors_ holds unique pointers, so sorting the list moves
  // pointers and does not run this.
  ~Anchor() {
    if (fd >= 0) ::close(fd);
  }
};

LocalStorage::~LocalStorage() = default;

// Returns the storage even when verification fails, with the error beside it, so callers have to
// look at the status and not just at the pointer. The order is fixed: openAnchors works from the
// folder infos that verifyPrefixes sets.
Result<std::shared_ptr<LocalStorage>> LocalStorage::New(const storage::Backing& b) {
  std::shared_ptr<LocalStorage> st(new LocalStorage());
  st->stodb_ = b.storage;
  st->shadb_ = b.share;
  st->sess_ = b.session;
  st->reports_ = b.reports;
  if (!st->stodb_) return Result<std::shared_ptr<LocalStorage>>(st, Status{500, "no storage"});
  Status v = st->verifyPrefixes();
  st->openAnchors();
  return Result<std::shared_ptr<LocalStorage>>(st, v);
}

namespace {

// The storage's own folders are kept without the reference to the storage
// that every other info carries: held by the storage, such an info would
// keep the storage, its folder anchors' descriptors and itself alive for
// good once the request that made them is done.
FileInfoPtr Unowned(FileInfoPtr fi) {
  if (const auto* l = dynamic_cast<const LocalFileInfo*>(fi.get())) return l->Unowned();
  return fi;
}

}  // namespace

Status LocalStorage::verifyPrefixes() {
  // A share record with neither ID nor path counts as no share.
  const db::Share* share = shadb_ && !(shadb_->ID.empty() && shadb_->Path.empty())
                               ? shadb_.get() : nullptr;
  Result<storage::Prefixes> p = storage::VerifyPrefixes(*stodb_, share, *this);
  if (!p.ok()) return p.status();
  // Storage, share and CD start out as the same folder, and a verified share then replaces the
  // last two. GetCD and GetSharePrefix thus have a folder to go by without a share as well.
  storage_ffi_ = share_ffi_ = cd_ffi_ = Unowned(p->Storage);
  if (p->Share) share_ffi_ = cd_ffi_ = Unowned(p->Share);
  return p.status();
}

// Must run again whenever one of the three folders changes, as SetCD does, or paths would be
// resolved beneath the old ones. Clearing the list closes the earlier descriptors.
void LocalStorage::openAnchors() {
  anchors_.clear();
  for (const FileInfoPtr& fi : {cd_ffi_, share_ffi_, storage_ffi_}) {
    if (!fi || !fi->IsDir()) continue;
    const std::string p = CleanPath(fi->Path());
    bool have = false;
    // Without a share the three infos name one folder, and a single anchor is enough for it.
    for (const auto& a : anchors_) have = have || a->path == p;
    if (have) continue;
    auto a = std::make_unique<Anchor>();
    a->path = p;
    // O_PATH asks for no read permission on the folder and still gives a starting point for
    // openat. A folder that cannot be opened gets no anchor.
    a->fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a->fd >= 0) anchors_.push_back(std::move(a));
  }
  // Longest path first, so that anchorFor, which takes the first match, finds the deepest folder:
  // /srv/s/a comes before /srv/s.
  std::sort(anchors_.begin(), anchors_.end(),
            [](const auto& a, const auto& b) { return a->path.size() > b->path.size(); });
  dot_.clear();
  if (share_ffi_) dot_ = CleanPath(Join(share_ffi_->Path(), storage::kDotFolder));
}

// An empty path or "/" keeps the present CD. Others are verified from the share folder, and on
// failure neither the CD nor the anchors change.
Status LocalStorage::SetCD(std::string_view path) {
  if (path.empty() || path == "/") return {};
  if (!share_ffi_) return {500, "no share folder"};
  Result<FileInfoPtr> r = storage::VerifyPath(share_ffi_->Path(), path, *this);
  if (!r.ok()) return r.status();
  cd_ffi_ = Unowned(*r);
  openAnchors();
  return r.status();
}

// ---- paths ------------------------------------------------------------------------

std::string LocalStorage::GetCD() const {
  // The verified folder comes first; until there is one, the path is put together from the storage
  // and share records.
  if (cd_ffi_) return DotEmpty(cd_ffi_->Path());
  std::string p = stodb_ ? stodb_->GetPath() : std::string();
  if (shadb_ && !shadb_->Path.empty()) p = Join(p, shadb_->Path);
  return DotEmpty(p);
}

std::string LocalStorage::GetSharePrefix() const {
  if (share_ffi_) return share_ffi_->Path();
  if (shadb_) return shadb_->Path;
  return {};
}

std::string LocalStorage::GetStoragePrefix() const {
  if (storage_ffi_) return storage_ffi_->Path();
  return stodb_ ? stodb_->GetPath() : std::string();
}

std::string LocalStorage::GetDotKorvelPath() const {
  const std::string share = share_ffi_ ? share_ffi_->Path() : (shadb_ ? shadb_->Path : "");
  if (share.empty()) {
    auto cf = confile::Current();
    return cf ? cf->KorvelHome : std::string();
  }
  return Join(share, storage::kDotFolder);
}

bool LocalStorage::IsShareDir() const { return share_ffi_ && share_ffi_->IsDir(); }

bool LocalStorage::OutofScope(std::string_view path) const {
  const std::string cd = GetCD();
  // With "/" as CD, or none known, there is no narrower folder to hold a path to.
  if (cd.empty() || cd == "/") return false;
  return storage::OutofScope(path, cd);
}

// Cuts the CD off a path for messages and results. The CD's path ends in "/" when it is a folder,
// so with /srv/s/ the path /srv/s/a/b becomes a/b.
std::string LocalStorage::Shorten(std::string_view path) const {
  const std::string cd = GetCD();
  if (cd.empty()) return std::string(path);
  if (path.substr(0, cd.size()) == cd) return std::string(path.substr(cd.size()));
  // The CD itself written without its last "/" also becomes the empty path.
  if (cd.back() == '/' && path == std::string_view(cd).substr(0, cd.size() - 1)) return {};
  return std::string(path);
}

Status LocalStorage::WrapPathError(std::string_view op, std::string_view path,
                                   std::string_view cause, int code) const {
  return {code, PathError(op, Shorten(path), cause)};
}

Status LocalStorage::WrapErrno(std::string_view op, std::string_view path, int err) const {
  // Absence is 404; a name the file system cannot hold, or a path that
  // runs on through a file, is the asker's fault, not the store's.
  const int code = err == ENOENT ? 404 : (err == ENAMETOOLONG || err == ENOTDIR) ? 400 : 500;
  return WrapPathError(op, path, ErrnoText(err), code);
}

std::string LocalStorage::PartialFolder(std::string_view partial_path) const {
  const std::string id = shadb_ ? shadb_->ID : std::string();
  return Join(Join(GetDotKorvelPath(), id), partial_path);
}

// ---- resolution beneath a folder ---------------------------------------------

const LocalStorage::Anchor* LocalStorage::anchorFor(std::string_view path, std::string* rel,
                                                    bool* strict) const {
  // Finds the deepest anchor that holds path and sets rel to the rest beneath it. strict is set
  // when the path lies in the share's own dot folder, where OpenAny refuses links. Null means that
  // no anchor holds the path; rel is then untouched.
  const std::string p = CleanPath(path);
  *strict = !dot_.empty() && !storage::OutofScope(p, dot_) && dot_ != "/";
  for (const auto& a : anchors_) {
    if (a->path == "/") {
      *rel = p.size() > 1 ? p.substr(1) : std::string();
      return a.get();
    }
    if (p == a->path) {
      rel->clear();
      return a.get();
    }
    // The character after the prefix must be "/". With the anchor /srv/s, /srv/s/a/b gives the
    // rest a/b, while /srv/sx/a does not match.
    if (p.size() > a->path.size() && p.compare(0, a->path.size(), a->path) == 0 &&
        p[a->path.size()] == '/') {
      *rel = p.substr(a->path.size() + 1);
      return a.get();
    }
  }
  return nullptr;
}

Result<int> LocalStorage::OpenFd(std::string_view op, std::string_view path, int flags,
                                 mode_t mode, bool follow_last, std::string_view shown) const {
  // Neither flag needs the check below: O_DIRECTORY makes the kernel refuse what is no folder, and
  // O_PATH does not open the content, so there is nothing to wait on.
  if ((flags & (O_DIRECTORY | O_PATH)) != 0) return OpenAny(op, path, flags, mode, follow_last, shown);
  // Content is only ever read from or written to a regular file (or a
  // folder read as its listing): opening a FIFO waits for its other end, a
  // device may do anything. Without O_NONBLOCK the open itself would
  // block; with it, the open returns and the entry it reached is judged by
  // its descriptor.
  const bool caller_nonblock = (flags & O_NONBLOCK) != 0;
  Result<int> fd = OpenAny(op, path, flags | O_NONBLOCK, mode, follow_last, shown);
  const std::string given(shown.empty() ? path : shown);
  // The errno has become text by now, so ENXIO is recognised by how the message ends. Changing the
  // way messages are put together would break this test and the one in OpenFile.
  if (!fd.ok()) {
    // ENXIO: a socket, or a FIFO opened for writing that has no reader.
    if (fd.error().ends_with(ErrnoText(ENXIO))) return irregular(op, given);
    return fd;
  }
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    const int err = errno;
    ::close(*fd);
    return WrapErrno(op, given, err);
  }
  // A folder opened without O_DIRECTORY (as listings do) waits on nothing.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(*fd);
    return irregular(op, given);
  }
  // The status flags are the ones given to the open (the kernel adds none
  // that F_SETFL changes), so they are set back without asking for them.
  if (!caller_nonblock) (void)::fcntl(*fd, F_SETFL, flags);
  return fd;
}

Status LocalStorage::irregular(std::string_view op, std::string_view path) const {
  return WrapPathError(op, path, storage::kIrregularFile, 400);
}

// Opens path beneath its anchor and returns a descriptor the caller must close. openat2 does the
// work in one call where it can; an absolute link, a way up or a kernel without the call leads to
// the walk by hand. Errors name shown, if given, so that a parent opened for an entry is reported
// under the entry's path.
Result<int> LocalStorage::OpenAny(std::string_view op, std::string_view path, int flags,
                                  mode_t mode, bool follow_last, std::string_view shown) const {
  const std::string given(shown.empty() ? path : shown);
  const std::string target(path);
  auto scope = [&] { return WrapPathError("scope", given, "out of scope", 400); };
  flags |= O_CLOEXEC;
  if (!follow_last) flags |= O_NOFOLLOW;
  std::string rel;
  bool strict = false;
  const Anchor* a = anchorFor(path, &rel, &strict);
  if (!a) {
    // No anchor holds the path, as during verifyPrefixes, which runs before the anchors exist; the
    // system resolves it as it stands.
    const int fd = ::open(target.c_str(), flags, mode);
    if (fd < 0) return WrapErrno(op, given, errno);
    return fd;
  }
  const std::string r = rel.empty() ? std::string(".") : rel;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    // openat2 takes 64-bit flags and refuses bits it does not know. Going through unsigned keeps a
    // set top bit from spreading into the upper half.
    how.flags = uint64_t(unsigned(flags));
    // A mode other than 0 without O_CREAT or O_TMPFILE makes openat2 fail with EINVAL, unlike
    // open, which ignores it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_BENEATH fails with EXDEV when a step would leave the anchor. It does so for absolute
    // links too, even for one that points back inside, so EXDEV alone does not prove that the
    // target is out of scope.
    how.resolve = RESOLVE_BENEATH | (strict ? RESOLVE_NO_SYMLINKS : 0);
    const long fd = ::syscall(SYS_openat2, a->fd, r.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    const int err = errno;
    // ENOSYS comes from a kernel without the call, and EPERM is what a system-call filter may
    // answer; both switch the process over to the walk, which then serves this request too.
    if (err == ENOSYS || err == EPERM) {
      g_no_openat2.store(true, std::memory_order_relaxed);
    } else if (strict && (err == ELOOP || err == EXDEV)) {
      return scope();
    } else if (err != EXDEV) {
      return WrapErrno(op, given, err);
    }
    // EXDEV: an absolute link or a way up; the walk tells which.
  }
  // The walk: one O_NOFOLLOW step at a time from the folder's descriptor,
  // links read and resolved by hand, never above the folder.
  std::vector<Fd> stack;
  // The stack holds the folders from the anchor down to the present one. It starts with a
  // duplicate, because its elements are closed on return and the anchor must stay open.
  stack.emplace_back(::dup(a->fd));
  if (stack.back().fd < 0) return WrapErrno(op, given, errno);
  std::vector<std::string> todo = Split(rel);
  std::reverse(todo.begin(), todo.end());  // the back is the next element
  int hops = 0;
  // The path is the anchor itself, so it is opened through its own descriptor.
  if (todo.empty()) {
    const int fd = ::openat(stack.back().fd, ".", flags, mode);
    if (fd < 0) return WrapErrno(op, given, errno);
    return fd;
  }
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // One element left means that the walk stands at the anchor, and ".." would go above it.
      // Deeper down ".." goes back to the folder the walk came through, since the parent's
      // descriptor is still on the stack.
      if (stack.size() == 1) return scope();
      stack.pop_back();
      continue;
    }
    const bool last = todo.empty();
    const int dir = stack.back().fd;
    struct stat st;
    const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // ENOENT is let through here: a missing last element may be about to be made by O_CREAT. For
    // an element in the middle it becomes an error further down.
    if (!exists && errno != ENOENT) return WrapErrno(op, given, errno);
    if (exists && S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (strict) return scope();
      // The count runs over the whole path and not per element, so links that lead to each other
      // come to an end.
      if (++hops > kMaxLinkHops) return WrapErrno(op, given, ELOOP);
      Result<std::string> t = ReadLinkAt(dir, name);
      if (!t.ok()) return WrapPathError(op, given, t.error(), t.code());
      std::vector<std::string> more;
      if (!t->empty() && (*t)[0] == '/') {
        std::string trel;
        bool s2 = false;
        if (anchorFor(*t, &trel, &s2) != a && a->path != "/") return scope();
        if (storage::OutofScope(*t, a->path)) return scope();
        const std::string tc = CleanPath(*t);
        // An absolute target is cut down to its part beneath the anchor: with /srv/s, /srv/s/a/b
        // becomes a/b, and the anchor itself becomes empty.
        trel = a->path == "/" ? tc.substr(1)
               : tc.size() > a->path.size() ? tc.substr(a->path.size() + 1) : std::string();
        // Goes back to the anchor and closes the folders below it, as the target is counted from
        // there.
        stack.resize(1);
        more = Split(trel);
      } else {
        more = Split(*t);
      }
      for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
      continue;
    }
    if (last) {
      // O_NOFOLLOW covers the time since fstatat: a link put under this name meanwhile makes the
      // open fail and is not followed.
      const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
      if (fd < 0) return WrapErrno(op, given, errno);
      return fd;
    }
    if (!exists) return WrapErrno(op, given, ENOENT);
    // The same holds for a folder on the way: if a link has taken its place since the look, this
    // step fails.
    const int d = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return WrapErrno(op, given, errno);
    stack.emplace_back(d);
  }
  // The path ended in ".." or ".": the folder reached.
  const int fd = ::openat(stack.back().fd, ".", flags & ~O_NOFOLLOW, mode);
  if (fd < 0) return WrapErrno(op, given, errno);
  return fd;
}

// Opens the folder that holds path and puts the last element into leaf. The callers then use the
// *at calls on that name, which act on a link itself and stay in the folder even if it is moved.
// The caller owns the descriptor. For "/" leaf is empty, which the callers must allow for.
Result<int> LocalStorage::OpenParent(std::string_view op, std::string_view path,
                                     std::string* leaf) const {
  const std::string p = CleanPath(path);
  if (p == "/") {
    leaf->clear();
    return OpenFd(op, "/", O_PATH | O_DIRECTORY, 0, true, path);
  }
  *leaf = Base(p);
  return OpenFd(op, Dir(p), O_PATH | O_DIRECTORY, 0, true, path);
}

Result<std::string> LocalStorage::Readlink(std::string_view path) const {
  std::string leaf;
  Result<int> pfd = OpenParent("Readlink", path, &leaf);
  if (!pfd.ok()) return pfd.status();
  Fd parent(*pfd);
  Result<std::string> t = ReadLinkAt(parent.fd, leaf);
  if (!t.ok()) return WrapPathError("Readlink", path, t.error(), t.code());
  return t;
}

// ---- entries ------------------------------------------------------------------

Result<FileInfoPtr> LocalStorage::Stat(std::string_view path) {
  std::string leaf;
  Result<int> pfd = OpenParent("Lstat", path, &leaf);
  if (!pfd.ok()) return pfd.status();
  Fd parent(*pfd);
  struct stat st;
  // An empty leaf stands for "/", whose own descriptor is looked at by way of AT_EMPTY_PATH.
  const int r = leaf.empty() ? ::fstatat(parent.fd, "", &st, AT_EMPTY_PATH)
                             : ::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return WrapErrno("Lstat", path, errno);
  std::string p(path), target;
  if (S_ISLNK(st.st_mode)) {
    Result<std::string> t = ReadLinkAt(parent.fd, leaf);
    if (!t.ok()) return WrapPathError("Readlink", path, t.error(), t.code());
    // A relative target is kept as a path counted from the link's folder: /srv/s/l pointing to a
    // gives /srv/s/a. An absolute one is kept as it is.
    target = (!t->empty() && (*t)[0] == '/') ? *t : Join(Dir(p), *t);
  } else if (S_ISDIR(st.st_mode) && (p.empty() || p.back() != '/')) {
    // Folder paths end in "/", as they do in ListFrom, so that both ways of reaching a folder give
    // the same text.
    p.push_back('/');
  }
  return FileInfoPtr(std::make_shared<LocalFileInfo>(st, Base(path), std::move(p),
                                                     std::move(target), shared_from_this()));
}

// Follows the links in path to the final entry. If that entry cannot be looked at, the resolved
// path still goes back with the error, and the info in it is null.
Result<storage::Resolved> LocalStorage::EvalSymlink(std::string_view path) {
  const std::string given(path);
  char buf[PATH_MAX];
  if (!::realpath(given.c_str(), buf)) return WrapErrno("EvalSymlinks", given, errno);
  std::string resolved = buf;
  if (resolved.empty() || resolved[0] != '/') resolved = Join(Dir(given), resolved);
  struct stat st;
  if (::lstat(resolved.c_str(), &st) != 0) {
    storage::Resolved res{nullptr, resolved};
    return Result<storage::Resolved>(res, WrapErrno("Lstat", given, errno));
  }
  if (S_ISDIR(st.st_mode) && resolved.back() != '/') resolved.push_back('/');
  auto fi = std::make_shared<LocalFileInfo>(st, Base(resolved), resolved, std::string(),
                                            shared_from_this());
  return storage::Resolved{fi, resolved};
}

// On failure the value is true beside the error, so the status has to be checked first: true alone
// does not mean that the folder is empty.
Result<bool> LocalStorage::IsDirEmpty(std::string_view path) {
  Result<int> fd = OpenFd("Open", path, O_RDONLY | O_DIRECTORY, 0, true);
  if (!fd.ok()) return Result<bool>(true, fd.status());
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    const int err = errno;
    ::close(*fd);
    return Result<bool>(true, WrapErrno("Readdirnames", path, err));
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ::closedir(d);
    return false;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Result<bool>(true, WrapErrno("Readdirnames", path, err));
  return true;
}

// Reads on from where dir stands, up to count entries, or to the end when count is 0 or less.
// Entries read before an error go back with it. Fewer than count entries without an error means
// the end was reached.
Result<std::vector<FileInfoPtr>> LocalStorage::ListFrom(DIR* dir, std::string_view folder,
                                                        int64_t count) const {
  std::vector<FileInfoPtr> out;
  const int dfd = ::dirfd(dir);
  auto self = shared_from_this();
  while (count <= 0 || int64_t(out.size()) < count) {
    // Cleared on each turn because the fstatat of the turn before may have left a value, which
    // would make the end of the folder look like a failure.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return Result<std::vector<FileInfoPtr>>(out, WrapErrno("Readdir", folder, errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the folder was read: not an entry any more.
      if (errno == ENOENT) continue;
      return Result<std::vector<FileInfoPtr>>(out, WrapErrno("Readdir", folder, errno));
    }
    std::string p(folder);
    p.append(e->d_name);
    if (S_ISDIR(st.st_mode)) p.push_back('/');
    // Links are listed without their target, which Stat reads; that saves a call per link.
    out.push_back(std::make_shared<LocalFileInfo>(st, e->d_name, std::move(p), std::string(), self));
  }
  return out;
}

// ---- files and folders -----------------------------------------------------------

Result<FilePtr> LocalStorage::Create(std::string_view path, TimePoint) {
  // Existing content is cut to nothing. The file gets no info from a listing, so its reads are not
  // compared with an earlier modification time.
  Result<int> fd = OpenFd("Create", path, O_RDWR | O_CREAT | O_TRUNC, 0666, true);
  if (!fd.ok()) return fd.status();
  return FilePtr(std::make_shared<LocalFile>(shared_from_this(), std::string(path), *fd, nullptr, 0));
}

Result<FilePtr> LocalStorage::OpenDir(std::string_view path) {
  Result<int> fd = OpenFd("Open", path, O_RDONLY | O_DIRECTORY, 0, true);
  if (!fd.ok()) return fd.status();
  return FilePtr(std::make_shared<LocalFile>(shared_from_this(), std::string(path), *fd, nullptr, 0));
}

Result<FilePtr> LocalStorage::OpenFile(std::string_view path, int64_t block_size, int flags,
                                       uint32_t mode, FileInfoPtr fi) {
  // A read of a file its listing saw as regular, as the readers make one
  // per block: the open alone, its reach judged by the look that follows
  // every read of an entry, rather than a look and a flag reset besides
  // (half the system calls of a small file's read).
  const auto* entry = dynamic_cast<const LocalFileInfo*>(fi.get());
  // Taken for a plain read of a listed regular file. Flags that could write, create, truncate or
  // ask for a folder go the long way through OpenFd.
  if (entry && S_ISREG(entry->Mode()) &&
      (flags & (O_ACCMODE | O_CREAT | O_TRUNC | O_DIRECTORY | O_PATH)) == O_RDONLY) {
    Result<int> fd = OpenAny("OpenFile", path, flags | O_NONBLOCK, mode, true, {});
    if (!fd.ok()) {
      // ENXIO: a socket put in its place.
      if (fd.error().ends_with(ErrnoText(ENXIO))) return irregular("OpenFile", path);
      return fd.status();
    }
    auto f = std::make_shared<LocalFile>(shared_from_this(), std::string(path), *fd,
                                         std::move(fi), block_size);
    // Tells the file that its type was taken from the listing, so its reads check what the open
    // really reached. Without this the check that OpenFd makes would be missing altogether.
    f->TrustEntryType();
    return FilePtr(std::move(f));
  }
  Result<int> fd = OpenFd("OpenFile", path, flags, mode, true);
  if (!fd.ok()) return fd.status();
  return FilePtr(std::make_shared<LocalFile>(shared_from_this(), std::string(path), *fd,
                                             std::move(fi), block_size));
}

// The recursive form first tries to open the folder, and if it is missing makes its parent the
// same way. For /srv/s/a/b with just /srv/s present, it climbs to /srv/s, then makes a and b on
// the way back.
Status LocalStorage::Mkdir(std::string_view path, uint32_t mode, bool recursive) {
  const std::string_view op = recursive ? "MkdirAll" : "Mkdir";
  if (recursive) {
    Result<int> have = OpenFd(op, path, O_PATH | O_DIRECTORY, 0, true);
    if (have.ok()) {
      ::close(*have);
      return {};
    }
    // An error other than absence, such as a file where a folder is wanted, is final: making the
    // parents could not help.
    if (!IsNotExist(have.status())) return have.status();
    const std::string p = CleanPath(path);
    if (p != "/" && Dir(p) != p) {
      if (Status up = Mkdir(Dir(p), mode, true); !up.ok()) return up;
    }
  }
  std::string leaf;
  Result<int> pfd = OpenParent(op, path, &leaf);
  if (!pfd.ok()) return pfd.status();
  Fd parent(*pfd);
  if (leaf.empty()) return {};
  if (::mkdirat(parent.fd, leaf.c_str(), mode) != 0) {
    const int err = errno;
    struct stat st;
    // Another maker may have created the folder since the first look, and for the recursive form
    // that is success. The look follows links, so a link to a folder is accepted too.
    if (recursive && err == EEXIST && ::fstatat(parent.fd, leaf.c_str(), &st, 0) == 0 &&
        S_ISDIR(st.st_mode)) {
      return {};
    }
    return WrapErrno(op, path, err);
  }
  return {};
}

// An empty path and the CD itself are passed over as a success, so a caller that climbs towards
// the CD needs no special case for them.
Status LocalStorage::Remove(std::string_view path) {
  if (path.empty() || path == GetCD()) return {};
  if (OutofScope(path)) return WrapPathError("scope", path, "out of scope", 400);
  return RemoveHidden(path);
}

// Both paths must lie beneath the CD. Without replace an existing target gives 409 and is left as
// it was.
Status LocalStorage::Rename(std::string_view from, std::string_view to, bool replace) {
  for (std::string_view p : {from, to}) {
    if (p.empty() || OutofScope(p)) return WrapPathError("scope", p, "out of scope", 400);
  }
  std::string from_leaf, to_leaf;
  Result<int> from_dir = OpenParent("Rename", from, &from_leaf);
  if (!from_dir.ok()) return from_dir.status();
  Fd src(*from_dir);
  Result<int> to_dir = OpenParent("Rename", to, &to_leaf);
  if (!to_dir.ok()) return to_dir.status();
  Fd dst(*to_dir);
  // "/" has no name within a parent, so it cannot be moved or replaced.
  if (from_leaf.empty() || to_leaf.empty()) return WrapErrno("Rename", to, EBUSY);
  if (replace) {
    if (::renameat(src.fd, from_leaf.c_str(), dst.fd, to_leaf.c_str()) != 0) {
      return WrapErrno("Rename", to, errno);
    }
    return {};
  }
  // The kernel tests for the target and moves in one step; looking first and renaming afterwards
  // would leave a gap in which another writer's file could be overwritten.
  if (::renameat2(src.fd, from_leaf.c_str(), dst.fd, to_leaf.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // No no-replace move here: a hard link fails on an existing name just
    // the same, and the old name goes after it.
    if (::linkat(src.fd, from_leaf.c_str(), dst.fd, to_leaf.c_str(), 0) == 0) {
      (void)::unlinkat(src.fd, from_leaf.c_str(), 0);
      return {};
    }
    err = errno;
  }
  if (err == EEXIST) return WrapPathError("Rename", to, "file exists", 409);
  return WrapErrno("Rename", to, err);
}

// Removes one entry without the scope check of Remove. The CD may be a folder further down in the
// share, and the share's dot folder then lies outside it. Callers answer for the path themselves.
Status LocalStorage::RemoveHidden(std::string_view path) const {
  std::string leaf;
  Result<int> pfd = OpenParent("Remove", path, &leaf);
  if (!pfd.ok()) return pfd.status();
  Fd parent(*pfd);
  if (::unlinkat(parent.fd, leaf.c_str(), 0) == 0) return {};
  int err = errno;
  // A folder (EISDIR, or EPERM where unlink of folders is refused so).
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR) == 0) return {};
    // ENOTDIR says that the entry was no folder after all, so the EPERM of the first try is the
    // error worth reporting. Otherwise the second one is, such as a folder that is not empty.
    if (errno != ENOTDIR) err = errno;
  }
  return WrapErrno("Remove", path, err);
}

// Removes folder and then its parents as long as they are empty, and stops below base. With the
// base /srv/s and the folder /srv/s/p/q, q goes, then p, and /srv/s stays. The first failure ends
// the climb without a report; usually it is a folder that still holds something.
void LocalStorage::RemoveEmptyUpTo(std::string_view base, std::string_view folder) const {
  std::string f = CleanPath(folder);
  const std::string b = CleanPath(base);
  while (f.size() > b.size() && !storage::OutofScope(f, b)) {
    if (!RemoveHidden(f).ok()) return;
    f = Dir(f);
  }
}

// Opens the file through OpenFd and cuts it by its descriptor, so the path is resolved beneath the
// anchor like the others and a FIFO or device is refused. An empty path does nothing and succeeds.
Status LocalStorage::Trunc(std::string_view path, int64_t size) {
  if (path.empty()) return {};
  if (OutofScope(path)) return WrapPathError("scope", path, "out of scope", 400);
  Result<int> fd = OpenFd("truncate", path, O_WRONLY, 0, true);
  if (!fd.ok()) return fd.status();
  Fd f(*fd);
  if (::ftruncate(f.fd, size) != 0) {
    const int err = errno;
    return {err == ENOENT ? 404 : 500, PathError("truncate", path, ErrnoText(err))};
  }
  return {};
}

Status LocalStorage::Symlink(std::string_view target, std::string_view path, TimePoint mtime) {
  std::string leaf;
  Result<int> pfd = OpenParent("Symlink", path, &leaf);
  if (!pfd.ok()) return pfd.status();
  Fd parent(*pfd);
  if (leaf.empty()) return WrapErrno("Symlink", path, EEXIST);
  // symlinkat fails on an existing name, so that name is cleared first: a file or link by the
  // first call, an empty folder by the second. A name that was not there is fine; a folder with
  // entries ends the method with its error.
  if (::unlinkat(parent.fd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
    int err = errno;
    if (err != EISDIR || ::unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR) != 0) {
      if (err == EISDIR) err = errno;
      return WrapErrno("Symlink", path, err);
    }
  }
  const std::string t(target);
  if (::symlinkat(t.c_str(), parent.fd, leaf.c_str()) != 0) return WrapErrno("Symlink", path, errno);
  // Cuts the times to whole microseconds: 1234567 ns become 1234000.
  const auto us = [](TimePoint tp) {
    struct timespec ts = partree::ToTimespec(tp);
    ts.tv_nsec = ts.tv_nsec / 1000 * 1000;
    return ts;
  };
  // The access time comes first and is now; the modification time is the one given.
  // AT_SYMLINK_NOFOLLOW below sets them on the link and not on its target.
  struct timespec ts[2] = {us(std::chrono::system_clock::now()), us(mtime)};
  if (::utimensat(parent.fd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return WrapErrno("Lutimes", path, errno);
  }
  return {};
}

// Removes path and then climbs, removing each parent that has become empty, until it meets a
// source root or a folder with other entries. With the root x, a call for x/y/f removes f, then y
// if nothing else is in it, and leaves x.
Status LocalStorage::RemoveRecursively(std::string_view path,
                                       const std::vector<std::string>& roots) {
  const std::string cd = GetCD();
  std::string p = CleanPath(path);
  for (;;) {
    for (const std::string& root : roots) {
      if (p == CleanPath(Join(cd, root))) return {};  // a source root stays
    }
    Status r = Remove(p);
    if (!r.ok()) {
      // A parent that still has entries is the normal end of the climb and no failure. It is
      // recognised by the text of the error, so that wording matters.
      if (r.error.find("not empty") != std::string::npos) return {};
      // Something already gone does not stop the climb, because its parents may still be empty and
      // due for removal.
      if (!IsNotExist(r)) return r;
    }
    if (p == "/") return {};
    p = Dir(p);
  }
}

// ---- workers and the table -------------------------------------------------------

Result<std::shared_ptr<storage::StorageI>> NewLocalStorage(const storage::Backing& b) {
  auto r = LocalStorage::New(b);
  // New can give a storage and an error at once, so has_value is asked and not ok(), and both are
  // passed on.
  std::shared_ptr<storage::StorageI> st = r.has_value() ? *r : nullptr;
  return Result<std::shared_ptr<storage::StorageI>>(st, r.status());
}

void RegisterLocalStorage() {
  tools::RegisterStorageSystem(settings::StorageTypeEnum::Block, NewLocalStorage);
}

namespace {
// Wherever the back-end is linked in, the table knows it.
const bool kRegistered = (RegisterLocalStorage(), true);
}  // namespace

// Reads the decimal digits of knob as octal, so a setting written as 755 means 0755, which is 493.
// A digit 8 or 9, a negative number or a value above 07777 gives nullopt.
std::optional<uint32_t> FileMode(int64_t knob) {
  if (knob < 0) return std::nullopt;
  uint32_t mode = 0;
  const std::string digits = std::to_string(knob);
  for (char c : digits) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + uint32_t(c - '0');
    // Tested after each digit, so a long number is refused before mode could overflow: 7777 passes
    // as 4095, while 10000 reaches 4096 and is refused.
    if (mode > 07777) return std::nullopt;
  }
  return mode;
}

}  // namespace brimlet::xfer::local
