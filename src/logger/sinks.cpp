/*
 * Delivers finished records to a file descriptor or to the system log's Unix socket, and falls
 * back to standard error when delivery fails. Both sinks pass errors along as text, where an empty
 * string means success, and their Write methods hand a failure to ReportWriteError together with
 * the record. SyslogSink keeps one connected socket, guarded by its mutex; Open makes the
 * connection, Send replaces it when it breaks, and -1 in fd_ marks that there is none.
 */
#include "logger/sinks.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "structs/status.h"

namespace brimlet::logger {

std::string WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    // After a short write only the unsent tail is offered again, so no byte is repeated.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

// Error and record are joined in one buffer and normally leave in one write, which keeps the two
// lines together when several threads report.
void ReportWriteError(std::string_view error, std::string_view line) {
  std::string msg = "could not write log record: ";
  msg.append(error);
  msg.push_back('\n');
  msg.append(line);
  if (msg.back() != '\n') msg.push_back('\n');
  (void)WriteAll(STDERR_FILENO, msg);
}

void FdSink::Write(std::string_view line, LogLevel level) {
  std::string err = WriteAll(fd_, line);
  // Reporting a failed standard error on standard error is pointless.
  if (!err.empty() && fd_ != STDERR_FILENO) ReportWriteError(err, line);
}

int SyslogSeverity(LogLevel level) {
  switch (level) {
    // Real severities run from 0 to 7, so -1 cannot be mistaken for one.
    case LogLevel::Trace: return -1;
    case LogLevel::Debug: return LOG_DEBUG;
    case LogLevel::Info: return LOG_INFO;
    case LogLevel::Warn: return LOG_WARNING;
    case LogLevel::Error: return LOG_ERR;
    case LogLevel::Fatal: return LOG_EMERG;
    case LogLevel::Panic: return LOG_CRIT;
    default: return LOG_INFO;  // no level and unnamed levels
  }
}

namespace {

// A connected socket of the type on path, or -1 with errno set.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the zeroed array must keep a NUL after the
  // copied bytes.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, and callers read the reason for the failed connect from it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<SyslogSink> SyslogSink::Open(const std::vector<std::string>& paths,
                                             std::string* error) {
  std::string first;
  for (const auto& path : paths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ConnectUnix(path, type);
      if (fd >= 0) return std::shared_ptr<SyslogSink>(new SyslogSink(fd, path, type));
      // A stream socket answers a datagram connect with EPROTOTYPE; any
      // other failure is the path's own.
      if (first.empty() && errno != EPROTOTYPE) first = PathError("connect", path, ErrnoText(errno));
    }
  }
  if (error != nullptr) *error = first.empty() ? "no system log socket" : first;
  return nullptr;
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SyslogSink::Send(const std::string& msg) {
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A connection lost on the first attempt is reopened here on the second; if the reconnect
    // itself fails, its error is returned at once.
    if (fd_ < 0) {
      fd_ = ConnectUnix(path_, type_);
      if (fd_ < 0) return ErrnoText(errno);
    }
    // A stream socket carries records separated by a NUL byte.
    const size_t len = type_ == SOCK_STREAM ? msg.size() + 1 : msg.size();
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by
      // default end the process. For a stream, len includes the terminating NUL of c_str.
      n = ::send(fd_, msg.c_str(), len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(len)) return "";
    // A short send sets no errno, so it is reported as EIO. The socket is dropped and the whole
    // record sent again on a new one.
    const int e = n < 0 ? errno : EIO;
    ::close(fd_);
    fd_ = -1;
    if (attempt == 1) return ErrnoText(e);
  }
  return "";
}

void SyslogSink::Write(std::string_view line, LogLevel level) {
  int sev = SyslogSeverity(level);
  if (sev < 0) return;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  char stamp[32];
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  // The priority is facility and severity in one number: LOG_USER is 8 and LOG_INFO is 6, so an
  // info record starts with "<14>".
  std::string msg = "<" + std::to_string(LOG_USER | sev) + ">" + stamp + " korvel[" +
                    std::to_string(getpid()) + "]: ";
  msg.append(line);
  if (std::string err = Send(msg); !err.empty()) ReportWriteError(err, line);
}

void SyslogSink::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 keeps the destructor or a second Close from closing a descriptor number that
  // may since belong to something else.
  fd_ = -1;
}

}  // namespace brimlet::logger
