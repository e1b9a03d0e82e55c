/*
 * Stores log lines in memory under one mutex and lets tests search them, while a guard object
 * swaps the process logger for one writing there and puts the old one back at its end.
 */
#include "testing/log_capture.h"

#include <nlohmann/json.hpp>

namespace brimlet::testing {

void LogCapture::Write(std::string_view line, logger::LogLevel) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

bool LogCapture::Has(std::string_view message) const { return Count(message) > 0; }

size_t LogCapture::Count(std::string_view message) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_) {
    // A line that is not JSON parses to a discarded value instead of throwing; it is no object, so
    // it counts for nothing.
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("message", "") == message) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

CapturedLog::CapturedLog(logger::LogLevel level)
    : previous_(logger::Get()), sink_(std::make_shared<LogCapture>()) {
  logger::Set(logger::Logger(sink_, level, false));
}

CapturedLog::~CapturedLog() { logger::Set(*previous_); }

}  // namespace brimlet::testing
