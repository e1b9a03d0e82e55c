// Helpers of the logger tests: a sink that keeps records, output capture of
// a file descriptor and a function run in a child process. Temporary
// folders and files come from testing/helpers.h.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace brimlet::logger::testing {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line, LogLevel level) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    levels_.push_back(level);
  }
  void Close() override { closed_ = true; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<LogLevel> Levels() {
    std::lock_guard lock(mu_);
    return levels_;
  }
  bool closed() const { return closed_; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<LogLevel> levels_;
  bool closed_ = false;
};

// Whether the sink holds a record with the message whose line also holds
// the text of field (any record with the message when field is empty).
inline bool HasRecord(CaptureSink& sink, std::string_view message, std::string_view field = "") {
  const std::string want = "\"message\":\"" + std::string(message) + "\"";
  for (const auto& l : sink.Lines()) {
    if (l.find(want) != std::string::npos && l.find(field) != std::string::npos) return true;
  }
  return false;
}

inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Runs fn with fd pointing at a fresh file; returns what was written to it.
inline std::string CaptureFd(int fd, const std::function<void()>& fn) {
  char name[] = "/tmp/brimlet-logger-capture-XXXXXX";
  int tmp = mkstemp(name);
  unlink(name);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  dup2(saved, fd);
  close(saved);
  std::string out;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  return out;
}

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string err;     // its standard error
};

// Runs fn in a child process; a child that returns from fn exits with 0.
inline ChildResult RunChild(const std::function<void()>& fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDERR_FILENO);
    fn();
    _exit(0);
  }
  close(p[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace brimlet::logger::testing
