// The process logger: one JSON object per line (or a coloured console line),
// child loggers with fixed fields and their own level, raw JSON fields.
//
//   logger::Get()->Info().Str("path", p).Int("maxSizeMB", 100).Msg("logger started");
//   auto child = logger::Get()->With().Str("session", id).Logger();
//   child.SetLevel(logger::LogLevel::Debug);
//   logger::Get()->Fatal().Err(PathError("load config file", p, cause)).Msg("");
//
// A record is built in a local buffer and written with one write call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brimlet::logger {

// The level of the process logger and of the transfer log-level knobs. Any
// int8 value can occur (a level may be given as a number).
enum class LogLevel : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,  // the empty name: above panic, so no named record passes
  Disabled = 7,
};

// Name of the level; a value without a name prints as its decimal number.
std::string String(LogLevel l);
// "" is info; names in any case; a decimal -128..127 gives that value; any
// other text gives NoLevel.
LogLevel LogLevelFromString(std::string_view s);
// JSON: the name as a string; decoding requires a string (else the decoder's
// type error) read by LogLevelFromString.
void to_json(nlohmann::json& j, const LogLevel& l);
void from_json(const nlohmann::json& j, LogLevel& l);
void to_json(nlohmann::ordered_json& j, const LogLevel& l);
void from_json(const nlohmann::ordered_json& j, LogLevel& l);

// Where records go. Write gets one whole record (with its line break) and the
// record's level; it must write it with one write call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line, LogLevel level) = 0;
  // Flush and close; later writes may be dropped. Called at a fatal end.
  virtual void Close() {}
};

class Logger;

// Builds one record. Every method returns *this; Msg writes the record.
// A record below the logger's level is built as a no-op.
class Record {
 public:
  Record(Record&&) noexcept;
  ~Record();
  Record& Str(std::string_view key, std::string_view value);
  Record& Int(std::string_view key, int64_t value);
  Record& Uint(std::string_view key, uint64_t value);
  Record& Float(std::string_view key, double value);
  Record& Bool(std::string_view key, bool value);
  // The value is written as is; it must be valid JSON text.
  Record& RawJSON(std::string_view key, std::string_view json);
  // "error": the text; an empty text adds nothing.
  Record& Err(std::string_view error);
  // Ends the record: writes it; a fatal record then ends the process with
  // status 1 (closing the sink first), also when the level suppressed it.
  void Msg(std::string_view message);

 private:
  friend class Logger;
  Record(const Logger& logger, LogLevel level);
  // The record holds its own reference to the sink, so it stays valid when
  // the logger it came from is gone before Msg.
  std::shared_ptr<Sink> sink_;
  LogLevel level_;
  bool enabled_ = false;
  bool pretty_ = false;
  std::string buf_;  // the record so far: '{', level, fixed and own fields
};

// Collects fixed fields for a child logger.
class Context {
 public:
  Context& Str(std::string_view key, std::string_view value);
  Context& Int(std::string_view key, int64_t value);
  Context& RawJSON(std::string_view key, std::string_view json);
  class Logger Logger() const;

 private:
  friend class brimlet::logger::Logger;
  explicit Context(const class Logger& parent);
  std::shared_ptr<Sink> sink_;
  LogLevel level_;
  bool pretty_;
  std::string fields_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  Logger(std::shared_ptr<Sink> sink, LogLevel level, bool pretty);

  Record Trace() const;
  Record Debug() const;
  Record Info() const;
  Record Warn() const;
  Record Error() const;
  Record Fatal() const;
  Record Panic() const;
  // A record at a given level (NoLevel writes a record without "level").
  Record WithLevel(LogLevel level) const;

  Context With() const;
  LogLevel GetLevel() const { return level_; }
  void SetLevel(LogLevel level) { level_ = level; }
  // Closes the sink (the log file at a fatal end).
  void Close() const;

 private:
  friend class Record;
  friend class Context;
  std::shared_ptr<Sink> sink_;
  LogLevel level_ = LogLevel::Disabled;
  bool pretty_ = false;
  std::string fields_;  // the fixed fields, as ',"k":v' runs
};

// Builds a logger as the log keys of the configuration say. A missing level
// is info; "disabled" writes nothing whatever the path. Path: "", "stderr",
// "default" standard error; "stdout"; "NUL", "/dev/null" nothing; "syslog";
// anything else a size-rotated file.
Logger New(const std::string& path, std::optional<LogLevel> level,
           std::optional<bool> pretty = std::nullopt,
           std::optional<int64_t> max_size_mb = std::nullopt,
           std::optional<int64_t> max_age_day = std::nullopt,
           std::optional<int64_t> max_backups = std::nullopt,
           std::optional<bool> compress = std::nullopt);

// JSON records to the local system log under the tag "korvel", each at the
// severity of its level (trace records are dropped).
Logger NewSyslog(LogLevel level);

Logger ConfigureFileLogger(const std::string& path, int64_t max_size_mb,
                           int64_t max_backups, int64_t max_age_day,
                           bool compress, LogLevel level);

// The process logger. Before start-up reads the configuration it writes JSON
// lines to standard error at the level debug. Set swaps it as a whole;
// readers take one snapshot per use.
std::shared_ptr<const Logger> Get();
void Set(Logger l);

// The fatal end of the process logger: writes the fatal record (when the
// level admits it), closes the log and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view error, std::string_view message = "");

// The plain fatal of the command-line tools: the local date and time
// ("2006/01/02 15:04:05 "), the text and a line break on standard error,
// then status 1.
[[noreturn]] void PlainFatal(std::string_view text);

}  // namespace brimlet::logger
