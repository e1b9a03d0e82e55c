/*
 * Checks the conversions between LogLevel and its text and JSON forms. Tables list fixed input and
 * output pairs, and a loop over the int8 range then proves that printing and parsing undo each
 * other. The JSON test shows that the same two text functions sit behind both the plain and the
 * ordered JSON type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace brimlet::logger {
namespace {

// Values without a name, down to the int8 bounds -128 and 127, must print as decimal numbers.
TEST(LogLevelTest, StringNamesAndNumbers) {
  const std::pair<LogLevel, std::string> cases[] = {
      {LogLevel::Trace, "trace"}, {LogLevel::Debug, "debug"},
      {LogLevel::Info, "info"},   {LogLevel::Warn, "warn"},
      {LogLevel::Error, "error"}, {LogLevel::Fatal, "fatal"},
      {LogLevel::Panic, "panic"}, {LogLevel::NoLevel, ""},
      {LogLevel::Disabled, "disabled"},
      {static_cast<LogLevel>(8), "8"},
      {static_cast<LogLevel>(-2), "-2"},
      {static_cast<LogLevel>(-128), "-128"},
      {static_cast<LogLevel>(127), "127"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(String(level), name);
}

TEST(LogLevelTest, FromString) {
  // The expected values are ints, so that numbers without an enumerator can be listed; 6 is
  // NoLevel, the result for refused text. "+-1" is refused because the plus is only dropped when
  // no minus follows, and "0x1" because parsing stops at the x.
  const std::pair<std::string, int> cases[] = {
      {"", 1},          {"info", 1},      {"Info", 1},     {"INFO", 1},
      {"1", 1},         {"trace", -1},    {"TrAcE", -1},   {"debug", 0},
      {"WARN", 2},      {"error", 3},     {"fatal", 4},    {"Panic", 5},
      {"disabled", 7},  {"DISABLED", 7},  {"verbose", 6},  {"warning", 6},
      {"-128", -128},   {"127", 127},     {"-1", -1},      {"0", 0},
      {"007", 7},       {"+3", 3},        {"128", 6},      {"-129", 6},
      {"1.0", 6},       {" 1", 6},        {"1 ", 6},       {"0x1", 6},
      {"+-1", 6},       {"-", 6},         {"+", 6},        {"99999999999", 6},
      {"info ", 6},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(static_cast<int>(LogLevelFromString(text)), value) << "'" << text << "'";
  }
  // Every value prints as a text that reads back as the same value, except
  // NoLevel, whose empty name reads as info.
  for (int v = -128; v <= 127; ++v) {
    // The counter is an int so that the loop can step past 127 and end.
    auto l = static_cast<LogLevel>(v);
    if (l == LogLevel::NoLevel) continue;
    EXPECT_EQ(LogLevelFromString(String(l)), l) << v;
  }
}

TEST(LogLevelTest, Json) {
  EXPECT_EQ(nlohmann::json(LogLevel::Warn).dump(), "\"warn\"");
  // The empty name is not symmetric: NoLevel writes it, but reading it back gives Info.
  EXPECT_EQ(nlohmann::ordered_json(LogLevel::NoLevel).dump(), "\"\"");
  EXPECT_EQ(nlohmann::json(static_cast<LogLevel>(42)).dump(), "\"42\"");
  EXPECT_EQ(nlohmann::json::parse("\"ERROR\"").get<LogLevel>(), LogLevel::Error);
  EXPECT_EQ(nlohmann::ordered_json::parse("\"\"").get<LogLevel>(), LogLevel::Info);
  EXPECT_EQ(nlohmann::json::parse("\"-5\"").get<LogLevel>(), static_cast<LogLevel>(-5));
  EXPECT_EQ(nlohmann::json::parse("\"verbose\"").get<LogLevel>(), LogLevel::NoLevel);
  // Only a JSON string is a level, even when a number would name one.
  EXPECT_THROW(nlohmann::json::parse("1").get<LogLevel>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::ordered_json::parse("null").get<LogLevel>(),
               nlohmann::ordered_json::type_error);
}

}  // namespace
}  // namespace brimlet::logger
