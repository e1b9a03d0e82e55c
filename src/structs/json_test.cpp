/*
 * Tests the guarded JSON parser, the depth scan in front of it and the strict integer conversion.
 * Parsing and conversion run with both the plain and the ordered JSON type, since they are
 * templates over it. Nested builds the deep texts, placed on both sides of the limit so that an
 * off-by-one shows.
 */
#include "structs/json.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet::structs {
namespace {

using json = nlohmann::json;

// Wraps inner in depth arrays: Nested(2) is "[[1]]".
std::string Nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseJSON, WholeTextIsOneValue) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {R"( {"a":[1,2]} )", true, ""},
      {"\n1\n", true, ""},
      {R"({"a":1} trailing)", false, "expected end of input"},
      {R"({"a":1}{"b":2})", false, "expected end of input"},
      {"", false, "syntax error"},
      {R"({"a":1e400})", false, "number overflow"},
      {"-1e400", false, "number overflow"},
      {Nested(kMaxJSONDepth), true, ""},
      {Nested(kMaxJSONDepth + 1), false, std::string(kJSONTooDeep)},
      {"{\"x\":" + Nested(60000) + "}", false, std::string(kJSONTooDeep)},
      // Unbalanced and deep: refused before the parser sees it.
      {std::string(100000, '['), false, std::string(kJSONTooDeep)},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON<json>(c.text);
    // Only the first 40 characters are printed, as some texts are up to 120000 brackets long.
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(r.code(), 400);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      // The library's tag must be gone from the text that callers see.
      EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
    auto o = ParseJSON<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(o.ok(), c.ok) << c.text.substr(0, 40);
  }
  EXPECT_THROW(ParseJSONOrThrow(R"([1] 2)"), JSONError);
}

TEST(JSONTooDeep, CountsOnlyStructure) {
  // Brackets in strings, escaped quotes included, are text.
  const std::string in_string = "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]";
  // If the escaped quote ended the string, the 500 '{' after it would count as structure and
  // exceed 128.
  EXPECT_FALSE(JSONTooDeep(in_string));
  EXPECT_TRUE(ParseJSON<json>(in_string).ok());
  // Closing brackets end a level: many shallow values are not deep.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += Nested(100) + ",";
  wide += "1]";
  // The text holds 100000 opening brackets inside the outer one, yet is never more than 101 deep,
  // because each closing bracket takes a level back.
  EXPECT_FALSE(JSONTooDeep(wide));
  EXPECT_TRUE(JSONTooDeep(Nested(3), 2));
  // Depth equal to the limit is allowed; only the third level above was too deep.
  EXPECT_FALSE(JSONTooDeep(Nested(2), 2));
  EXPECT_TRUE(JSONTooDeep("{\"a\":{\"b\":{}}}", 2));
}

TEST(JSONInt64, RefusesWhatDoesNotFit) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"2.0", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"2.9", std::nullopt},
      {"-0.5", std::nullopt},
      {"1e30", std::nullopt},
      {"9.3e18", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // What counts is how the number is written: "2.0" and "1e3" parse as floating point and give
    // nothing although their values are whole. 9223372036854775808 parses as unsigned, one above
    // INT64_MAX, and is refused by the range check.
    EXPECT_EQ(JSONInt64(json::parse(c.text)), c.want) << c.text;
    EXPECT_EQ(JSONInt64(nlohmann::ordered_json::parse(c.text)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace brimlet::structs
