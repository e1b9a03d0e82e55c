#include "logger/sinks.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brimlet::logger {

std::string WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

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

SyslogSink::SyslogSink() {
  // The tag must outlive the connection: a literal does.
  openlog("korvel", LOG_PID | LOG_NDELAY, LOG_USER);
}

void SyslogSink::Write(std::string_view line, LogLevel level) {
  int sev = SyslogSeverity(level);
  if (sev < 0) return;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  syslog(LOG_USER | sev, "%.*s", static_cast<int>(line.size()), line.data());
}

void SyslogSink::Close() { closelog(); }

}  // namespace brimlet::logger
