// Log records kept for a test to read. A capture is shared with the logger
// that writes to it, so a thread still logging after its test ended writes
// to a live object rather than to a finished test's stack.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace brimlet::testing {

// Safe to write from any thread.
class LogCapture : public logger::Sink {
 public:
  void Write(std::string_view line, logger::LogLevel) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // Some record has exactly this "message".
  bool Has(std::string_view message) const;
  // How many records have exactly this "message".
  size_t Count(std::string_view message) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The process logger writes to a capture while this lives.
class CapturedLog {
 public:
  explicit CapturedLog(logger::LogLevel level = logger::LogLevel::Trace);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const { return sink_->Lines(); }
  std::string Text() const { return sink_->Text(); }
  bool Has(std::string_view message) const { return sink_->Has(message); }
  size_t Count(std::string_view message) const { return sink_->Count(message); }

 private:
  std::shared_ptr<const logger::Logger> previous_;
  std::shared_ptr<LogCapture> sink_;
};

}  // namespace brimlet::testing
