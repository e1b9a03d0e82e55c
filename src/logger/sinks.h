// The sinks behind New: a file descriptor (standard error or output) and the
// system log. Internal to the logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace brimlet::logger {

// Writes all of data to fd: one write call unless the kernel takes less
// (then the rest follows); EINTR is retried. Returns the error text or "".
std::string WriteAll(int fd, std::string_view data);

// A record that could not be written: the error and the record itself go to
// standard error, so that neither is lost.
void ReportWriteError(std::string_view error, std::string_view line);

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line, LogLevel level) override;

 private:
  int fd_;
};

// The local system log, spoken to directly over its socket: syslog(3)
// cannot report a failure to connect (glibc's openlog returns nothing and a
// missing socket silently drops every record), and the process must end
// when the log cannot be reached at start. Each record is one datagram in
// the form the C library writes: "<priority>Mmm dd hh:mm:ss korvel[pid]: ".
class SyslogSink : public Sink {
 public:
  // Connects to the first of the socket paths that answers (datagram, then
  // stream). On failure: nullptr and the error of the first path.
  static std::shared_ptr<SyslogSink> Open(const std::vector<std::string>& paths,
                                          std::string* error);
  ~SyslogSink() override;
  void Write(std::string_view line, LogLevel level) override;
  void Close() override;

 private:
  SyslogSink(int fd, std::string path, int type) : fd_(fd), path_(std::move(path)), type_(type) {}
  // One send of the whole message, reconnecting once when the log went away
  // (its daemon restarted). Returns the error text or "".
  std::string Send(const std::string& msg);

  std::mutex mu_;
  int fd_;
  std::string path_;
  int type_;  // SOCK_DGRAM or SOCK_STREAM
};

// Where the system log listens, in the order tried.
inline const std::vector<std::string>& SyslogPaths() {
  static const std::vector<std::string> kPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return kPaths;
}

// NewSyslog on the given socket paths (NewSyslog uses SyslogPaths).
Logger NewSyslogAt(LogLevel level, const std::vector<std::string>& paths);

// The severity a record of the level goes to the system log at; -1 drops it.
int SyslogSeverity(LogLevel level);

}  // namespace brimlet::logger
