// The sinks behind New: a file descriptor (standard error or output) and the
// system log. Internal to the logger.
#pragma once

#include <string>
#include <string_view>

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

// syslog(3) cannot report a failure to open: glibc's openlog returns nothing
// and a missing log socket silently drops records.
class SyslogSink : public Sink {
 public:
  SyslogSink();
  void Write(std::string_view line, LogLevel level) override;
  void Close() override;
};

// The severity a record of the level goes to the system log at; -1 drops it.
int SyslogSeverity(LogLevel level);

}  // namespace brimlet::logger
