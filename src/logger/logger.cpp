/*
 * Builds log records as JSON text in a string and hands each finished line to a shared sink. A
 * Logger holds the sink, the threshold, the console flag and pre-encoded fixed fields; a Record
 * copies what it needs from it, gathers fields, and Msg closes the object and writes it. Context
 * extends the fixed fields to make a child logger on the same sink. New picks the sink from a
 * path, while Get and Set share one process-wide logger through an atomic pointer. A fatal record
 * closes its sink and ends the process inside Msg, so code after it does not run.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "logger/rotating_file.h"
#include "logger/sinks.h"
#include "logger/text.h"

namespace brimlet::logger {

namespace {

// A record's buffer is kept for the thread's next record, so that a record
// costs no allocation once the thread has written a few.
thread_local std::string tl_spare;
// A larger buffer is freed with its record, so one huge record does not pin its memory for the
// life of the thread.
constexpr size_t kSpareMax = 64 * 1024;

// The comma comes first, so fields can be appended without knowing what precedes them; Msg removes
// the one left over when no level was written.
void AppendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  text::AppendString(out, key);
  out.push_back(':');
}

// Raw JSON is trusted to be valid, but a line break in it would split the
// record; outside strings a line break is plain white space, and inside one
// it is invalid anyway. An empty text would leave the key without a value.
void AppendRaw(std::string& out, std::string_view json) {
  if (json.empty()) {
    out.append("null");
    return;
  }
  // Only the text added here is scanned; what stands before this offset is already encoded.
  size_t at = out.size();
  out.append(json);
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
}

const char* LevelColor(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[31m";
    case LogLevel::Error:
    case LogLevel::Fatal:
    case LogLevel::Panic: return "\x1b[1;31m";
    default: return "\x1b[0m";
  }
}

// Unnamed levels fall through to String, so 42 is tagged "42".
std::string LevelTag(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRC";
    case LogLevel::Debug: return "DBG";
    case LogLevel::Info: return "INF";
    case LogLevel::Warn: return "WRN";
    case LogLevel::Error: return "ERR";
    case LogLevel::Fatal: return "FTL";
    case LogLevel::Panic: return "PNC";
    case LogLevel::NoLevel: return "???";
    default: return String(l);
  }
}

// A text printed bare on the console unless it could be misread or carries
// control characters (escape sequences from outside must not reach the
// terminal).
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // The bytes are read as unsigned, so UTF-8 bytes from 0x80 up stay bare instead of comparing as
  // negative and below the space. For example, "a b" gets quotes and "a/b" does not.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendConsoleText(std::string& out, const std::string& s) {
  if (NeedsQuotes(s)) {
    text::AppendString(out, s);
  } else {
    out.append(s);
  }
}

// The console form of a JSON record: time, level, message, then the fields
// as key=value in their order.
std::string PrettyLine(const std::string& json_line, LogLevel level) {
  // Parsing with exceptions off yields a discarded value on bad input, which the object check
  // below catches. The ordered type keeps the fields in the order they were added.
  nlohmann::ordered_json j =
      nlohmann::ordered_json::parse(json_line, nullptr, false);
  if (!j.is_object()) return json_line;  // invalid raw JSON: keep it readable
  constexpr const char* kReset = "\x1b[0m";
  std::string out;
  out.reserve(json_line.size() + 64);
  if (auto it = j.find("time"); it != j.end() && it->is_string()) {
    out.append("\x1b[90m").append(it->get_ref<const std::string&>()).append(kReset);
  }
  out.push_back(' ');
  out.append(LevelColor(level)).append(LevelTag(level)).append(kReset);
  if (auto it = j.find("message"); it != j.end() && it->is_string()) {
    const auto& m = it->get_ref<const std::string&>();
    out.push_back(' ');
    // Unlike field values, a message keeps its spaces and quotes bare; only control characters
    // force the escaped form.
    bool plain = true;
    for (unsigned char c : m) plain = plain && c >= ' ' && c != 0x7f;
    if (plain) {
      out.append(m);
    } else {
      text::AppendString(out, m);
    }
  }
  for (const auto& [key, value] : j.items()) {
    // These three were handled above, so a caller's own field under one of these names does not
    // show up as key=value.
    if (key == "level" || key == "time" || key == "message") continue;
    bool is_error = key == "error";
    out.push_back(' ');
    out.append(is_error ? "\x1b[31m" : "\x1b[36m");
    AppendConsoleText(out, key);
    out.append("=").append(kReset);
    if (is_error) out.append("\x1b[1;31m");
    if (value.is_string()) {
      AppendConsoleText(out, value.get_ref<const std::string&>());
    } else {
      // Compact output keeps nested values on the one line, and the replace handler keeps dump
      // from throwing on invalid UTF-8.
      out.append(value.dump(-1, ' ', false,
                            nlohmann::ordered_json::error_handler_t::replace));
    }
    if (is_error) out.append(kReset);
  }
  out.push_back('\n');
  return out;
}

// Turns megabytes into bytes without overflow: 100 gives 104857600, zero or less gives 0, and
// anything above 8796093022207 is capped at the int64 maximum.
int64_t ClampMB(int64_t mb) {
  constexpr int64_t kMB = 1024 * 1024;
  if (mb <= 0) return 0;
  if (mb > std::numeric_limits<int64_t>::max() / kMB) {
    return std::numeric_limits<int64_t>::max();
  }
  return mb * kMB;
}

// The static inside the function is built on first use, so logging also works during the static
// initialisation of other files. The atomic pointer lets threads load it while Set replaces it.
std::atomic<std::shared_ptr<const Logger>>& ProcessLogger() {
  static std::atomic<std::shared_ptr<const Logger>> process{
      std::make_shared<const Logger>(New("", LogLevel::Debug))};
  return process;
}

}  // namespace

// ---- Record ----

Record::Record(const Logger& logger, LogLevel level) : level_(level) {
  // The threshold is a plain comparison of numbers: a logger at Warn (2) admits Error (3) and
  // drops Info (1). Disabled has to be tested by itself, since as 7 it would pass most thresholds.
  enabled_ = logger.sink_ != nullptr && logger.level_ != LogLevel::Disabled &&
             level != LogLevel::Disabled && level >= logger.level_;
  // A suppressed fatal record still needs the sink, because Msg closes it before ending the
  // process.
  if (enabled_ || level == LogLevel::Fatal) sink_ = logger.sink_;
  if (!enabled_) return;
  pretty_ = logger.pretty_;
  // Taking the spare leaves the thread's slot empty, so a second record opened before this one
  // ends gets a buffer of its own.
  buf_.swap(tl_spare);
  buf_.clear();
  buf_.push_back('{');
  if (level != LogLevel::NoLevel) {
    buf_.append("\"level\":");
    text::AppendString(buf_, String(level));
  }
  // The fixed fields are already encoded, each with its leading comma, so they can be copied in as
  // they are.
  buf_.append(logger.fields_);
}

Record::Record(Record&& o) noexcept
    : sink_(std::move(o.sink_)),
      level_(o.level_),
      enabled_(o.enabled_),
      pretty_(o.pretty_),
      buf_(std::move(o.buf_)) {
  // The moved-from record must neither write nor, if it was fatal, end the process, so both the
  // flag and the level are reset.
  o.enabled_ = false;
  o.level_ = LogLevel::Disabled;
}

Record::~Record() {
  // The larger buffer wins, so when several records were open on one thread the roomiest within
  // the limit is kept. A suppressed record has nothing worth keeping and leaves the spare alone.
  if (buf_.capacity() > tl_spare.capacity() && buf_.capacity() <= kSpareMax) {
    buf_.swap(tl_spare);
  }
}

Record& Record::Str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  AppendKey(buf_, key);
  text::AppendString(buf_, value);
  return *this;
}

Record& Record::Int(std::string_view key, int64_t value) {
  if (!enabled_) return *this;
  AppendKey(buf_, key);
  text::AppendInt(buf_, value);
  return *this;
}

Record& Record::Uint(std::string_view key, uint64_t value) {
  if (!enabled_) return *this;
  AppendKey(buf_, key);
  text::AppendUint(buf_, value);
  return *this;
}

Record& Record::Float(std::string_view key, double value) {
  if (!enabled_) return *this;
  AppendKey(buf_, key);
  text::AppendFloat(buf_, value);
  return *this;
}

Record& Record::Bool(std::string_view key, bool value) {
  if (!enabled_) return *this;
  AppendKey(buf_, key);
  buf_.append(value ? "true" : "false");
  return *this;
}

Record& Record::RawJSON(std::string_view key, std::string_view json) {
  if (!enabled_) return *this;
  AppendKey(buf_, key);
  AppendRaw(buf_, json);
  return *this;
}

Record& Record::Err(std::string_view error) {
  // An empty error is skipped here, so callers can pass one without testing it first.
  if (!enabled_ || error.empty()) return *this;
  return Str("error", error);
}

void Record::Msg(std::string_view message) {
  if (enabled_) {
    // Cleared first, so a second Msg on the same record writes nothing and later field calls are
    // ignored.
    enabled_ = false;
    buf_.append(",\"time\":");
    // The time is taken when the record is finished, not when it was started.
    text::AppendTime(buf_, time(nullptr));
    if (!message.empty()) {
      buf_.append(",\"message\":");
      text::AppendString(buf_, message);
    }
    buf_.append("}\n");
    // A record without a level starts with a field's comma.
    if (buf_[1] == ',') buf_.erase(1, 1);
    if (pretty_) {
      sink_->Write(PrettyLine(buf_, level_), level_);
    } else {
      sink_->Write(buf_, level_);
    }
  }
  // Outside the enabled block on purpose: a fatal record ends the process even when the threshold
  // suppressed it.
  if (level_ == LogLevel::Fatal) {
    if (sink_) sink_->Close();
    // _exit skips exit handlers and static destructors, so whatever the sink still holds must be
    // dealt with by the Close before it.
    _exit(1);
  }
}

// ---- Context ----

Context::Context(const class Logger& parent)
    : sink_(parent.sink_),
      level_(parent.level_),
      pretty_(parent.pretty_),
      fields_(parent.fields_) {}

// Encodes the field once, for every record of the child logger. There is no level check, because
// the child's level may still be changed. A child of a child appends to the inherited text, so the
// parent's fields come first.
Context& Context::Str(std::string_view key, std::string_view value) {
  AppendKey(fields_, key);
  text::AppendString(fields_, value);
  return *this;
}

Context& Context::Int(std::string_view key, int64_t value) {
  AppendKey(fields_, key);
  text::AppendInt(fields_, value);
  return *this;
}

Context& Context::RawJSON(std::string_view key, std::string_view json) {
  AppendKey(fields_, key);
  AppendRaw(fields_, json);
  return *this;
}

// The word "class" is needed: inside Context the name Logger means this method. The context is
// left unchanged and can produce further loggers, which all share the parent's sink.
class Logger Context::Logger() const {
  class Logger l(sink_, level_, pretty_);
  l.fields_ = fields_;
  return l;
}

// ---- Logger ----

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Sink> sink, LogLevel level, bool pretty)
    : sink_(std::move(sink)), level_(level), pretty_(pretty) {}

Record Logger::Trace() const { return Record(*this, LogLevel::Trace); }
Record Logger::Debug() const { return Record(*this, LogLevel::Debug); }
Record Logger::Info() const { return Record(*this, LogLevel::Info); }
Record Logger::Warn() const { return Record(*this, LogLevel::Warn); }
Record Logger::Error() const { return Record(*this, LogLevel::Error); }
Record Logger::Fatal() const { return Record(*this, LogLevel::Fatal); }
Record Logger::Panic() const { return Record(*this, LogLevel::Panic); }
// The given level is still checked against the threshold; WithLevel(Fatal) also ends the process
// in Msg.
Record Logger::WithLevel(LogLevel level) const { return Record(*this, level); }

Context Logger::With() const { return Context(*this); }

// Loggers derived through With share the sink, so this closes it for them too.
void Logger::Close() const {
  if (sink_) sink_->Close();
}

// ---- construction ----

Logger New(const std::string& path, std::optional<LogLevel> level,
           std::optional<bool> pretty, std::optional<int64_t> max_size_mb,
           std::optional<int64_t> max_age_day,
           std::optional<int64_t> max_backups, std::optional<bool> compress) {
  LogLevel lvl = level.value_or(LogLevel::Info);
  // Tested before the path, so a disabled logger opens no file and no system log.
  if (lvl == LogLevel::Disabled) return Logger();
  if (path.empty() || path == "stderr" || path == "default") {
    return Logger(std::make_shared<FdSink>(STDERR_FILENO), lvl,
                  pretty.value_or(false));
  }
  if (path == "stdout") {
    return Logger(std::make_shared<FdSink>(STDOUT_FILENO), lvl,
                  pretty.value_or(false));
  }
  if (path == "NUL" || path == "/dev/null") return Logger();
  if (path == "syslog") return NewSyslog(lvl);
  // Only the standard streams honour the console flag; files and the system log get JSON.
  return ConfigureFileLogger(path, max_size_mb.value_or(0),
                             max_backups.value_or(1000), max_age_day.value_or(0),
                             compress.value_or(true), lvl);
}

Logger NewSyslog(LogLevel level) { return NewSyslogAt(level, SyslogPaths()); }

Logger NewSyslogAt(LogLevel level, const std::vector<std::string>& paths) {
  // Repeated from New because this function can also be called directly; without it, a disabled
  // logger could end the process over a log it does not need.
  if (level == LogLevel::Disabled) return Logger();
  std::string error;
  auto sink = SyslogSink::Open(paths, &error);
  // Without the system log every record would be lost.
  if (!sink) PlainFatal(error);
  return Logger(std::move(sink), level, false);
}

Logger ConfigureFileLogger(const std::string& path, int64_t max_size_mb,
                           int64_t max_backups, int64_t max_age_day,
                           bool compress, LogLevel level) {
  RotateOptions o;
  o.path = path;
  // The limit is kept in bytes, while the start record below reports the megabytes as configured.
  o.max_size_bytes = ClampMB(max_size_mb);
  o.max_backups = max_backups;
  o.max_age_days = max_age_day;
  o.compress = compress;
  Logger l(std::make_shared<RotatingFile>(std::move(o)), level, false);
  // An ordinary info record, so a logger set to Warn or above starts without it.
  l.Info()
      .Str("path", path)
      .Int("maxSizeMB", max_size_mb)
      .Int("maxBackups", max_backups)
      .Int("maxAgeInDays", max_age_day)
      .Msg("logger started");
  return l;
}

// ---- process logger ----

std::shared_ptr<const Logger> Get() { return ProcessLogger().load(); }

// Snapshots already returned by Get, and records begun from them, keep the old logger's sink
// alive; it is not closed here.
void Set(Logger l) {
  ProcessLogger().store(std::make_shared<const Logger>(std::move(l)));
}

void Fatal(std::string_view error, std::string_view message) {
  // Msg ends the process even if this logger is disabled or has no sink; only the written record
  // depends on the level.
  Get()->Fatal().Err(error).Msg(message);
  _exit(1);  // not reached: a fatal record ends the process
}

// Goes straight to standard error without any Logger, so it also works when no log could be
// opened, as in NewSyslogAt.
void PlainFatal(std::string_view text) {
  std::string line = text::LocalStamp(time(nullptr));
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
  _exit(1);
}

}  // namespace brimlet::logger
