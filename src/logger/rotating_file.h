// A log file rotated by size, with dated copies beside it that are pruned by
// count and age and compressed with gzip on a background thread.
//
// The copy of "dir/brimlet.log" rotated at 04:00:01.123 UTC is
// "dir/brimlet-2026-12-15T04-00-01.123.log", later ".log.gz". Compression
// writes "<copy>.gz.tmp", syncs it, renames it to "<copy>.gz" and only then
// removes the copy, so a crash at any point leaves a whole copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "logger/logger.h"

namespace brimlet::logger {

struct RotateOptions {
  std::string path;
  int64_t max_size_bytes = 0;  // <= 0: 100 MB
  int64_t max_backups = 0;     // <= 0: keep all
  int64_t max_age_days = 0;    // <= 0: never by age
  bool compress = true;
};

class RotatingFile : public Sink {
 public:
  explicit RotatingFile(RotateOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void Write(std::string_view line, LogLevel level) override;
  // Syncs and closes the live file; later records are dropped. A running
  // compression goes on (its copy is safe either way).
  void Close() override;

  // Waits until pruning and compression have nothing left to do.
  void WaitIdle();

  // The copy name for a rotation at t.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  // Both under mu_; return the error text or "".
  std::string OpenExistingOrNew(size_t write_len);
  std::string OpenNew();
  void RequestMill();
  void MillLoop(std::stop_token stop);
  void MillOnce(std::stop_token stop);

  const RotateOptions opt_;
  const int64_t max_size_;
  std::string dir_, prefix_, ext_;  // dir_/prefix_<stamp>ext_[.gz]

  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;
  std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>
      last_backup_{};  // the stamp of this writer's latest copy

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  std::jthread mill_;  // last: stopped and joined before the rest goes
};

}  // namespace brimlet::logger
