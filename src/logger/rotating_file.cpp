/*
 * Writes log lines to a file and, when the next line would exceed the size limit, renames the file
 * to a copy stamped with the UTC time and starts a new one. Writers work under mu_; each
 * successful open asks a background thread to prune and compress old copies, so logging doesn't
 * wait for that work. The thread has its own lock, mill_mu_, which is taken after mu_ and released
 * while files are being handled. It learns what to do from the names in the folder alone, so
 * copies left by an earlier run are dealt with as well.
 */
#include "logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "logger/sinks.h"
#include "structs/status.h"

namespace brimlet::logger {

namespace {

constexpr int64_t kMB = 1024 * 1024;
constexpr int64_t kDefaultMaxSize = 100 * kMB;
constexpr size_t kStampLen = 23;  // 2026-12-15T04-00-01.123
constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTmp = ".tmp";

// Call it straight after the failing call, since any further library call may change errno.
std::string Errno() { return std::strerror(errno); }

// Creates dir and its missing parents. Returns the error text or "".
std::string MkdirAll(const std::string& dir) {
  if (dir.empty()) return "";
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? "" : PathError("mkdir", dir, "not directory");
  }
  // Starts at 1 so that a leading slash is not taken for a part of its own: "/a/b" creates "/a"
  // and then "/a/b". EEXIST is accepted because a part may already be there or be made by another
  // process meanwhile.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return PathError("mkdir", part, Errno());
    }
  }
  return "";
}

// A rename survives a crash for certain only once the folder itself is synced. This is best
// effort: failures are ignored.
void SyncDir(const std::string& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Reads a stamp written by BackupName; false when the text is not one.
bool ParseStamp(std::string_view s, time_t* secs, int* ms) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kStampLen) return false;
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // Only the shape is checked, not the ranges. Copies are found by name alone, so this keeps
    // unrelated files that share the prefix from being pruned.
    if (kForm[i] == 'd' ? !digit : s[i] != kForm[i]) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  *secs = timegm(&tm);
  *ms = num(20, 3);
  return true;
}

// Compresses src into dst by way of dst.tmp; src is removed once dst is
// whole and on disk. Returns the error text or "" (also when stopped).
std::string Compress(const std::string& dir, const std::string& src,
                     const std::string& dst, std::stop_token stop) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", src, Errno());
  struct stat st;
  mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0600;
  std::string tmp = dst + std::string(kTmp);
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // The text is built before close, which could overwrite errno.
    std::string err = PathError("open", tmp, Errno());
    close(in);
    return err;
  }
  (void)fchmod(out, mode);  // the umask must not widen or narrow the copy

  z_stream z{};
  std::string err;
  // Window bits of 15 + 16 select the largest window and a gzip wrapper in place of zlib's own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    err = "gzip: init failed";
  }
  std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
  bool done = !err.empty();
  while (!done) {
    // Checked once per 64 KB block, so shutdown doesn't wait for a large file to finish.
    if (stop.stop_requested()) {
      err = "stopped";
      break;
    }
    ssize_t n = read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("read", src, Errno());
      break;
    }
    // A read of 0 bytes is the end of the file and tells deflate to flush what it still holds and
    // write the trailer.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    // A completely full output buffer means deflate may have more to give, so it is called again
    // until some room is left over.
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        err = "gzip: deflate failed";
        break;
      }
      size_t have = obuf.size() - z.avail_out;
      std::string werr = WriteAll(
          out, std::string_view(reinterpret_cast<char*>(obuf.data()), have));
      if (!werr.empty()) {
        err = PathError("write", tmp, werr);
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (z.avail_out == 0);
    if (!err.empty()) break;
  }
  deflateEnd(&z);
  close(in);
  // Synced before the rename, so that the final name never stands for data that is not yet on
  // disk.
  if (err.empty() && fsync(out) != 0) err = PathError("sync", tmp, Errno());
  if (close(out) != 0 && err.empty()) err = PathError("close", tmp, Errno());
  if (err.empty() && rename(tmp.c_str(), dst.c_str()) != 0) {
    err = PathError("rename", tmp, Errno());
  }
  if (!err.empty()) {
    unlink(tmp.c_str());
    // Stopping is no failure: the source is still whole, and a later pass can compress it from the
    // start.
    return err == "stopped" ? "" : err;
  }
  // The new name is made durable before the source is removed. A crash in between leaves both
  // files, which MillOnce resolves by dropping the plain one.
  SyncDir(dir);
  if (unlink(src.c_str()) != 0 && errno != ENOENT) {
    return PathError("remove", src, Errno());
  }
  return "";
}

// Rotation trouble goes to stderr, as the background thread has no caller to return it to.
void ReportRotationError(std::string_view err) {
  std::string msg = "log rotation: ";
  msg.append(err).push_back('\n');
  (void)WriteAll(STDERR_FILENO, msg);
}

}  // namespace

// Splits the path into the pieces from which copies are named: "/var/log/app.log" gives
// "/var/log", "app-" and ".log". The dot is looked for in the last part only, so a dot in a folder
// name doesn't count, and a name without one gets an empty extension. A limit of zero or less
// means 100 MB.
RotatingFile::RotatingFile(RotateOptions options)
    : opt_(std::move(options)),
      max_size_(opt_.max_size_bytes > 0 ? opt_.max_size_bytes
                                        : kDefaultMaxSize) {
  size_t slash = opt_.path.rfind('/');
  std::string base = opt_.path;
  if (slash != std::string::npos) {
    dir_ = opt_.path.substr(0, slash == 0 ? 1 : slash);
    base = opt_.path.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) dot = base.size();
  prefix_ = base.substr(0, dot) + "-";
  ext_ = base.substr(dot);
}

// The worker uses this object's members, so it is joined before anything is torn down.
RotatingFile::~RotatingFile() {
  if (mill_.joinable()) {
    mill_.request_stop();
    mill_.join();
  }
  if (fd_ >= 0) close(fd_);
}

// Fixed-width UTC fields make the order of names the order of time, unaffected by clock changes
// for summer time. A copy of app.log is called, for example, app-2026-12-15T04-00-01.123.log.
std::string RotatingFile::BackupName(
    std::chrono::system_clock::time_point t) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ms % 1000));
  std::string name = prefix_ + stamp + ext_;
  if (dir_.empty()) return name;
  return dir_ == "/" ? "/" + name : dir_ + "/" + name;
}

// Moves an existing file aside, then opens an empty one with the same permission bits, or 0600 if
// there was none. Must run with mu_ held.
std::string RotatingFile::OpenNew() {
  if (std::string err = MkdirAll(dir_); !err.empty()) return err;
  mode_t mode = 0600;
  struct stat st;
  if (stat(opt_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Copies are ordered by their names: two rotations within one
    // millisecond must neither overwrite a copy nor, once the older copy is
    // pruned, take a name older than it.
    auto t = std::max(std::chrono::time_point_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now()),
                      last_backup_ + std::chrono::milliseconds(1));
    std::string backup = BackupName(t);
    // The .gz name is checked too, because a copy that is already compressed no longer occupies
    // its plain name.
    while (access(backup.c_str(), F_OK) == 0 ||
           access((backup + std::string(kGz)).c_str(), F_OK) == 0) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (rename(opt_.path.c_str(), backup.c_str()) != 0) {
      return PathError("rename", opt_.path, Errno());
    }
    last_backup_ = t;
  }
  int fd = open(opt_.path.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", opt_.path, Errno());
  (void)fchmod(fd, mode);
  // The old descriptor is given up only after the new file is open, so a failure further up leaves
  // fd_ usable.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  size_ = 0;
  RequestMill();
  return "";
}

// Used for the first write: continues the file of an earlier run if the line still fits. An empty
// file is kept whatever the length, and one that can't be opened for appending is moved aside by
// OpenNew.
std::string RotatingFile::OpenExistingOrNew(size_t write_len) {
  struct stat st;
  if (stat(opt_.path.c_str(), &st) != 0) return OpenNew();
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(write_len) > max_size_) {
    return OpenNew();
  }
  int fd = open(opt_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  RequestMill();  // copies left by an earlier run
  return "";
}

// With a limit of 100 and 60 bytes written, a line of 40 still fits and one of 41 rotates first. A
// line longer than the limit goes whole into an empty file, as lines are never split. The file is
// opened on the first write, and again on later ones for as long as opening fails.
void RotatingFile::Write(std::string_view line, LogLevel level) {
  std::string err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (fd_ < 0) {
      err = OpenExistingOrNew(line.size());
    } else if (size_ > 0 &&
               size_ + static_cast<int64_t>(line.size()) > max_size_) {
      // A failed rotation keeps the old file: the record still lands.
      if (std::string rerr = OpenNew(); !rerr.empty()) ReportRotationError(rerr);
    }
    if (fd_ >= 0) {
      err = WriteAll(fd_, line);
      // What the kernel took counts, even after a short write's error.
      size_ += static_cast<int64_t>(line.size());
      if (!err.empty()) err = PathError("write", opt_.path, err);
    }
  }
  // Reported after mu_ is released, so other writers are not held up by it.
  if (!err.empty()) ReportWriteError(err, line);
}

// Later writes are dropped silently rather than reopening the file. Calling it twice does no harm.
// The background thread runs on until the destructor stops it.
void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    (void)fdatasync(fd_);
    close(fd_);
    fd_ = -1;
  }
  closed_ = true;
}

// Requests are a flag and not a queue: several made during one pass lead to a single further pass.
// The thread is started by the first request.
void RotatingFile::RequestMill() {
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  if (!mill_.joinable()) {
    mill_ = std::jthread([this](std::stop_token stop) { MillLoop(stop); });
  }
  mill_cv_.notify_all();
}

// Both flags are needed: pending covers work not yet picked up, busy covers the pass that is
// running.
void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [&] { return !mill_pending_ && !mill_busy_; });
}

void RotatingFile::MillLoop(std::stop_token stop) {
  std::unique_lock lock(mill_mu_);
  // On a stop request the wait returns whether work is pending, so a request made just before
  // still gets a pass, which prunes but doesn't begin compressing.
  while (mill_cv_.wait(lock, stop, [&] { return mill_pending_; })) {
    mill_pending_ = false;
    mill_busy_ = true;
    // Released during the pass so that RequestMill, which is called by writers holding mu_, never
    // waits for file work.
    lock.unlock();
    MillOnce(stop);
    lock.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
  mill_busy_ = false;
  mill_pending_ = false;
  mill_cv_.notify_all();
}

// One pass: collect the copies, delete leftover .tmp files, drop copies beyond the count or age
// limit, then compress the rest.
void RotatingFile::MillOnce(std::stop_token stop) {
  struct Copy {
    int64_t ms;  // rotation time, Unix milliseconds
    std::string plain, gz;
  };
  std::vector<Copy> copies;
  std::vector<std::string> stale_tmp;
  const std::string dir = dir_.empty() ? "." : dir_;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return;  // removed under us: nothing to prune
    ReportRotationError(PathError("read dir", dir, Errno()));
    return;
  }
  auto full = [&](const std::string& name) {
    return dir_.empty() ? name : (dir_ == "/" ? "/" : dir_ + "/") + name;
  };
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // The live log file falls out here or at the stamp check, since its name carries no stamp.
    if (name.size() < prefix_.size() + kStampLen || name.substr(0, prefix_.size()) != prefix_) {
      continue;
    }
    std::string_view rest = name.substr(prefix_.size() + kStampLen);
    bool is_gz = false, is_tmp = false;
    if (rest == ext_) {
    } else if (rest.size() == ext_.size() + kGz.size() && rest.ends_with(kGz) &&
               rest.substr(0, ext_.size()) == ext_) {
      is_gz = true;
    } else if (rest.size() == ext_.size() + kGz.size() + kTmp.size() &&
               rest.substr(0, ext_.size()) == ext_ &&
               rest.substr(ext_.size()) == ".gz.tmp") {
      is_tmp = true;
    } else {
      continue;
    }
    time_t secs;
    int ms;
    if (!ParseStamp(name.substr(prefix_.size(), kStampLen), &secs, &ms)) continue;
    if (is_tmp) {
      // Left by an interrupted compression; its copy is still there.
      stale_tmp.push_back(full(std::string(name)));
      continue;
    }
    int64_t when = static_cast<int64_t>(secs) * 1000 + ms;
    // A plain file and a .gz with the same stamp are one copy, so they count once against
    // max_backups and are removed together.
    auto it = std::find_if(copies.begin(), copies.end(),
                           [&](const Copy& c) { return c.ms == when; });
    if (it == copies.end()) it = copies.insert(copies.end(), Copy{when, "", ""});
    (is_gz ? it->gz : it->plain) = full(std::string(name));
  }
  closedir(d);

  for (const auto& t : stale_tmp) unlink(t.c_str());

  // Newest first, so the index is the number of newer copies: with max_backups at 2, indexes 0 and
  // 1 stay.
  std::sort(copies.begin(), copies.end(),
            [](const Copy& a, const Copy& b) { return a.ms > b.ms; });
  std::vector<Copy> keep;
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The bound keeps days times 86400000 within 64 bits. Zero, negative and oversized values all
  // mean no age limit.
  int64_t max_age_ms =
      opt_.max_age_days > 0 &&
              opt_.max_age_days < std::numeric_limits<int64_t>::max() / 86400000
          ? opt_.max_age_days * 86400000
          : 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    const Copy& c = copies[i];
    bool too_many = opt_.max_backups > 0 &&
                    static_cast<int64_t>(i) >= opt_.max_backups;
    bool too_old = max_age_ms > 0 && c.ms < now_ms - max_age_ms;
    if (too_many || too_old) {
      for (const auto& p : {c.plain, c.gz}) {
        // A copy that has already vanished is as good as removed, so ENOENT is not reported.
        if (!p.empty() && unlink(p.c_str()) != 0 && errno != ENOENT) {
          ReportRotationError(PathError("remove", p, Errno()));
        }
      }
    } else {
      keep.push_back(c);
    }
  }
  if (!opt_.compress) return;
  for (const auto& c : keep) {
    if (stop.stop_requested()) return;
    if (c.plain.empty()) continue;
    if (!c.gz.empty()) {
      // The .gz only ever appears whole: the crash came after it.
      unlink(c.plain.c_str());
      continue;
    }
    std::string err = Compress(dir, c.plain, c.plain + std::string(kGz), stop);
    // A failed copy is reported and stays plain, and the loop goes on with the next one.
    if (!err.empty()) ReportRotationError(err);
  }
}

}  // namespace brimlet::logger
