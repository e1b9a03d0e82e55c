// Text and JSON forms of LogLevel.
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "structs/ascii.h"

namespace brimlet::logger {

namespace {

struct LevelName {
  LogLevel level;
  std::string_view name;
};

constexpr LevelName kLevelNames[] = {
    {LogLevel::Trace, "trace"}, {LogLevel::Debug, "debug"},
    {LogLevel::Info, "info"},   {LogLevel::Warn, "warn"},
    {LogLevel::Error, "error"}, {LogLevel::Fatal, "fatal"},
    {LogLevel::Panic, "panic"}, {LogLevel::NoLevel, ""},
    {LogLevel::Disabled, "disabled"},
};

template <class Json>
void LevelFromJson(const Json& j, LogLevel& l) {
  // get_ref throws the decoder's type error for anything but a string.
  l = LogLevelFromString(j.template get_ref<const std::string&>());
}

}  // namespace

std::string String(LogLevel l) {
  for (const auto& n : kLevelNames) {
    if (n.level == l) return std::string(n.name);
  }
  return std::to_string(static_cast<int>(l));
}

LogLevel LogLevelFromString(std::string_view s) {
  if (s.empty()) return LogLevel::Info;
  for (const auto& n : kLevelNames) {
    if (!n.name.empty() && structs::EqualFold(s, n.name)) return n.level;
  }
  // A decimal number in the int8 range; a leading '+' is accepted as the
  // usual integer parsers do, anything trailing is not.
  std::string_view digits = s;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && end == digits.data() + digits.size() && v >= -128 &&
      v <= 127) {
    return static_cast<LogLevel>(static_cast<int8_t>(v));
  }
  return LogLevel::NoLevel;
}

void to_json(nlohmann::json& j, const LogLevel& l) { j = String(l); }
void from_json(const nlohmann::json& j, LogLevel& l) { LevelFromJson(j, l); }
void to_json(nlohmann::ordered_json& j, const LogLevel& l) { j = String(l); }
void from_json(const nlohmann::ordered_json& j, LogLevel& l) {
  LevelFromJson(j, l);
}

}  // namespace brimlet::logger
