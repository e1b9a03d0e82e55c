/*
 * Pins down the text and JSON forms of rates, durations, enumerations and path filters, with
 * tables of inputs and expected results where there are many cases. The parsers report failure in
 * the returned result, while JSON decoding throws DecodeError, so refusals are checked in two
 * different ways. JSON goes through ordered_json throughout, which leaves the nlohmann::json
 * overloads unexercised here. The path tests build their maps with DecodePaths, which also
 * compiles the patterns, except where a test fills the map by hand to see what uncompiled patterns
 * do.
 */
#include <chrono>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/values.h"

namespace brimlet::settings {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

constexpr int64_t kTera = 1'000'000'000'000LL;

// The unit is optional and its case is ignored, so "10M" and "10m" both give 10 * 10^6. A leading
// sign of either kind is accepted. The last row is the largest int64, which must pass when no unit
// multiplies it.
TEST(RateTest, ParseAcceptsIntegersAndUnitsInAnyCase) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},          {"1000", 1000},       {"10M", 10'000'000}, {"10m", 10'000'000},
      {"10K", 10'000},  {"10k", 10'000},      {"1t", kTera},       {"3G", 3'000'000'000LL},
      {"-5k", -5000},   {"+5k", 5000},        {"0", 0},            {"-7", -7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto r = ParseRate(c.text);
    // The assertion ends the test here on failure, so the value of a failed result is not read
    // below.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->bps, c.want) << c.text;
  }
}

// Fractions are refused even when the product would be whole, as in "1.5m", and blanks are not
// trimmed. Overflow is caught at both stages: 9223372036854775808 is one above the int64 maximum
// before any unit applies, while in "10000000t" the number fits but 10^7 * 10^12 = 10^19 does not.
TEST(RateTest, ParseRefusesEverythingElse) {
  for (const char* text : {"k", "1.5m", "2.5m", "5 k", " 5k", "abc", "10x", "k5", "--5",
                           "9223372036854775808", "9223372036854775807k", "10000000t", "+"}) {
    auto r = ParseRate(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "invalid rate, available units: k, m, g, t") << text;
    EXPECT_EQ(r.code(), 400);
  }
}

// Only an exact division may use a unit, so no precision is lost: 1500000 is not a multiple of
// 10^6 and becomes "1500k", not "1.5m", which ParseRate would refuse. Zero divides by every unit
// and therefore needs its own result, the empty text.
TEST(RateTest, FormatTakesTheLargestUnitThatDivides) {
  struct Case {
    int64_t bps;
    const char* want;
  } cases[] = {
      {0, ""},           {kTera, "1t"},         {1'500'000, "1500k"}, {2500, "2500"},
      {-5000, "-5k"},    {1001, "1001"},        {1'000'000'000, "1g"}, {50'000'000, "50m"},
      {1'500'000'000'000LL, "1500g"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRate(Rate(c.bps)), c.want) << c.bps;
  EXPECT_EQ(Rate(kTera).String(), "1t");
}

TEST(RateTest, JsonFormsDecodeToTheSameRate) {
  for (const char* text : {R"("10K")", R"("10k")", "10000", "10000.7"}) {
    Rate r;
    OJson::parse(text).get_to(r);
    EXPECT_EQ(r.bps, 10000) << text;
  }
  Rate r;
  OJson::parse("1.9e3").get_to(r);
  EXPECT_EQ(r.bps, 1900);
  // Truncation goes toward zero; rounding down would give -3.
  OJson::parse("-2.9").get_to(r);
  EXPECT_EQ(r.bps, -2);

  // The zero rate survives a round trip as the empty string.
  OJson j = Rate(0);
  EXPECT_EQ(j, "");
  OJson::parse(R"("")").get_to(r);
  EXPECT_EQ(r.bps, 0);
  EXPECT_EQ(OJson(Rate(kTera)).dump(), R"("1t")");
}

// A bad string and a value of the wrong kind give the same text, so callers cannot tell them
// apart. 1e30 is a number but lies outside int64, and has to be refused before it is converted.
TEST(RateTest, JsonRefusesOtherValues) {
  for (const char* text : {"true", "false", "{}", "[1]", R"("1.5m")", "1e30"}) {
    Rate r;
    try {
      OJson::parse(text).get_to(r);
      // Without this line a value that decodes would skip the catch block and the test would pass
      // unnoticed.
      ADD_FAILURE() << text << " decoded";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "invalid rate, available units: k, m, g, t") << text;
    }
  }
}

// Once hours appear, minutes and seconds are written even when zero, and trailing zeros of a
// fraction are dropped. The int64 minimum is the delicate row: its magnitude, 2^63, has no
// positive int64 counterpart, so plain negation before formatting would overflow.
TEST(DurationTest, StringForms) {
  struct Case {
    // The implicit chrono constructor lets rows say 720h or 90s; a bare nanosecond count needs the
    // explicit Duration(n).
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {720h, "720h0m0s"},
      {90s, "1m30s"},
      {100ms, "100ms"},
      {Duration(1500), "1.5\u00b5s"},
      {1ns, "1ns"},
      {2500ms, "2.5s"},
      {-90s, "-1m30s"},
      {1h, "1h0m0s"},
      {20ms, "20ms"},
      {262800h, "262800h0m0s"},
      {Duration(1'000'000'001), "1.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.ns;
}

// Terms add up and a unit may repeat, so "1h1h" is two hours. Digits may be missing on one side of
// the point, and only zero may go without a unit. Both the micro sign (U+00B5) and the Greek mu
// (U+03BC) are read as micro. The negative limit reaches one nanosecond further than the positive
// one.
TEST(DurationTest, ParseAcceptsTheDurationLanguage) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},           {"-0", Duration(0)},         {"+0", Duration(0)},
      {"0s", Duration(0)},          {"5s", 5s},                  {"+5s", 5s},
      {"-5s", -5s},                 {"1.5h", 90min},             {"1h30m", 90min},
      {"300ms", 300ms},             {"-1.5h", -90min},           {"2h45m", 165min},
      {"1us", 1us},                 {"1\u00b5s", 1us},           {"1\u03bcs", 1us},
      {"1.5\u00b5s", Duration(1500)}, {".5s", 500ms},            {"5.s", 5s},
      {"1ns", 1ns},                 {"720h0m0s", 720h},          {"1m30s", 90s},
      {"100ms", 100ms},             {"1h1h", 2h},                {"0.000000001s", 1ns},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->ns, c.want.ns) << c.text;
  }
}

// The unit is whatever follows the number, blanks included, so "5 s" reports " s". Quoted text
// escapes quotes and non-ASCII bytes, which turns a micro sign without its "s" into \xc2\xb5.
// Overflow is reported as an invalid duration: 3000000h is 1.08 * 10^19 ns, above the limit of
// about 9.22 * 10^18.
TEST(DurationTest, ParseErrorsAreTheParsersOwn) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\xFFs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"1d\"", R"(time: unknown unit "d\"" in duration "1d\"")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(DurationTest, JsonFormsAndErrors) {
  Duration d;
  // A bare number counts nanoseconds, so 30 * 10^9 is 30 seconds; encoding always gives the string
  // form back.
  OJson::parse("30000000000").get_to(d);
  EXPECT_EQ(d, Duration(30s));
  EXPECT_EQ(OJson(d).dump(), R"("30s")");
  OJson::parse(R"("1m30s")").get_to(d);
  EXPECT_EQ(d, Duration(90s));
  OJson::parse("1.9e3").get_to(d);
  EXPECT_EQ(d.ns, 1900);
  EXPECT_EQ(OJson(Duration(0)).dump(), R"("0s")");

  struct Case {
    const char* json;
    const char* want;
  } bad[] = {
      {R"("")", R"(time: invalid duration "")"},  // unlike the rate, "" is refused
      {R"("abc")", R"(time: invalid duration "abc")"},
      {"true", "invalid duration"},
      {"{}", "invalid duration"},
      {"[]", "invalid duration"},
      {"null", "invalid duration"},
      {"1e300", "invalid duration"},
  };
  // A string that fails keeps the parser's detailed error, while other kinds of value, null
  // included, and numbers outside int64 get the fixed text.
  for (const auto& c : bad) {
    try {
      OJson::parse(c.json).get_to(d);
      ADD_FAILURE() << c.json << " decoded";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), c.want) << c.json;
    }
  }
}

TEST(EnumTest, NamesAndUnknownNames) {
  EXPECT_EQ(String(DBKind::Self), "self");
  EXPECT_EQ(String(DBKind::Alien), "alien");
  EXPECT_EQ(DBKindFromString("alien"), DBKind::Alien);
  // Names match exactly; anything else is value 0.
  EXPECT_EQ(DBKindFromString("Self"), DBKind::Self);
  EXPECT_EQ(DBKindFromString("Alien"), DBKind::Self);

  EXPECT_EQ(String(DBLogLevel::Panic), "panic");
  EXPECT_EQ(DBLogLevelFromString("warn"), DBLogLevel::Warn);
  // The fallback is a real level here, so a name in the wrong case silently selects Debug.
  EXPECT_EQ(DBLogLevelFromString("ERROR"), DBLogLevel::Debug);

  EXPECT_EQ(String(StorageTypeEnum::S3), "s3");
  EXPECT_EQ(StorageTypeEnumFromString("block"), StorageTypeEnum::Block);
  EXPECT_EQ(StorageTypeEnumFromString("Block"), StorageTypeEnum::Invalid);

  EXPECT_EQ(String(ResumeLevel::None), "");
  EXPECT_EQ(String(ResumeLevel::Partial), "partial");
  EXPECT_EQ(ResumeLevelFromString("attr"), ResumeLevel::Attr);
  EXPECT_EQ(ResumeLevelFromString("full"), ResumeLevel::None);
}

TEST(EnumTest, Json) {
  EXPECT_EQ(OJson(DBKind::Alien).dump(), R"("alien")");
  EXPECT_EQ(OJson(StorageTypeEnum::Block).dump(), R"("block")");
  EXPECT_EQ(OJson(ResumeLevel::Size).dump(), R"("size")");
  // Starting from a non-zero value shows that an unknown name overwrites the target with 0 instead
  // of leaving it alone.
  ResumeLevel level = ResumeLevel::Size;
  OJson::parse(R"("full")").get_to(level);
  EXPECT_EQ(level, ResumeLevel::None);
  DBKind kind = DBKind::Alien;
  OJson::parse(R"("Alien")").get_to(kind);
  EXPECT_EQ(kind, DBKind::Self);
  // Numbers are refused even when they equal a valid enumerator, as 1 does for Alien.
  try {
    OJson::parse("1").get_to(kind);
    ADD_FAILURE() << "a number decoded as DBKind";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "json: cannot unmarshal number into value of type DBKind");
  }
}

PrefixMapItem DecodePaths(const char* json) {
  PrefixMapItem p;
  OJson::parse(json).get_to(p);
  return p;
}

// Returns an empty string when decoding succeeds, so a non-empty result means that a DecodeError
// was thrown. Other exception types pass through and fail the calling test.
std::string PathsError(const char* json) {
  try {
    DecodePaths(json);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

TEST(PrefixMapItemTest, DecodeChecksKeysAndCompiles) {
  EXPECT_EQ(PathsError(R"({"Block": {}})"),
            "UnmarshalJSON storage type Block: unknown storage type");
  EXPECT_EQ(PathsError(R"({"block": {}, "nfs": {}})"),
            "UnmarshalJSON storage type nfs: unknown storage type");
  // Only the start of the message is compared, which leaves the wording after the quoted pattern
  // free to change.
  std::string bad_glob = PathsError(R"({"s3": {"includes": ["[a"]}})");
  EXPECT_TRUE(bad_glob.starts_with(R"(invalid pattern "[a")")) << bad_glob;
  EXPECT_FALSE(PathsError(R"({"s3": {"includes": 5}})").empty());
  EXPECT_FALSE(PathsError("[]").empty());

  PrefixMapItem empty = DecodePaths("{}");
  EXPECT_TRUE(empty.Prefixes.empty());
  EXPECT_TRUE(empty.DenyAcceptPath("/anything", StorageTypeEnum::Block).ok());

  PrefixMapItem p = DecodePaths(R"({"block": {"includes": ["/data/**"]}, "s3": null})");
  // The size is asserted before operator[] is used, because that operator would itself insert a
  // missing key. The null under "s3" counts as an entry: it decodes to an empty filter and is
  // written back as {}.
  ASSERT_EQ(p.Prefixes.size(), 2u);
  EXPECT_EQ(p.Prefixes["block"].CompiledFileIncludes.size(), 1u);
  EXPECT_EQ(OJson(p).dump(), R"({"block":{"includes":["/data/**"]},"s3":{}})");
}

TEST(PrefixMapItemTest, DenyAcceptPath) {
  PrefixMapItem p = DecodePaths(R"({
      "block": {"includes": ["/data/**"]},
      "s3": {"includes": ["bucket/**"], "excludes": ["bucket/secret/**"]}})");
  struct Case {
    const char* path;
    StorageTypeEnum type;
    int want;
  } cases[] = {
      // One include pattern is enough for the filter to be checked.
      {"/data/a/b", StorageTypeEnum::Block, 200},
      {"/etc/passwd", StorageTypeEnum::Block, 403},
      {"", StorageTypeEnum::Block, 403},
      {"bucket/x", StorageTypeEnum::S3, 200},
      {"bucket/secret/x", StorageTypeEnum::S3, 403},
      {"other/x", StorageTypeEnum::S3, 403},
      // No filter for the type: every path passes.
      {"/etc/passwd", StorageTypeEnum::Invalid, 200},
  };
  for (const auto& c : cases) {
    Status s = p.DenyAcceptPath(c.path, c.type);
    EXPECT_EQ(s.code, c.want) << c.path;
    if (c.want == 403) {
      // The path is inserted as it stands, so the empty path yields "filter : denied".
      EXPECT_EQ(s.error, std::string("filter ") + c.path + ": denied");
    } else {
      EXPECT_TRUE(s.ok()) << c.path << ": " << s.error;
    }
  }

  // Empty filters (the defaults) restrict nothing, not even the empty path.
  PrefixMapItem defaults = DecodePaths(R"({"block": {}, "s3": {}})");
  EXPECT_TRUE(defaults.DenyAcceptPath("", StorageTypeEnum::Block).ok());
  EXPECT_TRUE(defaults.DenyAcceptPath("/x", StorageTypeEnum::S3).ok());

  // Only an exclude: a filter without includes refuses every path.
  PrefixMapItem only_exclude = DecodePaths(R"({"block": {"excludes": ["/tmp/**"]}})");
  EXPECT_EQ(only_exclude.DenyAcceptPath("/data/x", StorageTypeEnum::Block).code, 403);
}

TEST(PrefixMapItemTest, UncompiledPatternsRefuseRatherThanPass) {
  PrefixMapItem p;
  // Writing the texts directly bypasses the compilation done by JSON decoding, so the filter has a
  // pattern but nothing compiled to match against. It must deny until CompileFilters has run.
  p.Prefixes["block"].FileIncludes = {"/data/**"};
  EXPECT_EQ(p.DenyAcceptPath("/data/x", StorageTypeEnum::Block).code, 403);
  ASSERT_TRUE(p.CompileFilters().ok());
  EXPECT_TRUE(p.DenyAcceptPath("/data/x", StorageTypeEnum::Block).ok());
}

// The texts of b follow those of a, in order, and the "s3" filter is created because a has none.
TEST(PrefixMapItemTest, JoinAppendsAndKeepsDuplicates) {
  PrefixMapItem a = DecodePaths(R"({"block": {"includes": ["/a/**"], "excludes": ["/a/x"]}})");
  PrefixMapItem b = DecodePaths(R"({"block": {"includes": ["/b/**", "/a/**"]},
                                    "s3": {"excludes": ["tmp/**"]}})");
  a.Join(b);
  ASSERT_EQ(a.Prefixes.size(), 2u);
  EXPECT_EQ(a.Prefixes["block"].FileIncludes,
            (std::vector<std::string>{"/a/**", "/b/**", "/a/**"}));
  EXPECT_EQ(a.Prefixes["block"].FileExcludes, (std::vector<std::string>{"/a/x"}));
  EXPECT_EQ(a.Prefixes["s3"].FileExcludes, (std::vector<std::string>{"tmp/**"}));

  ASSERT_TRUE(a.CompileFilters().ok());
  // Decoding had already compiled one include, so a count of 3 shows that the old one was dropped;
  // adding to it would give 4.
  EXPECT_EQ(a.Prefixes["block"].CompiledFileIncludes.size(), 3u);
  EXPECT_TRUE(a.DenyAcceptPath("/b/file", StorageTypeEnum::Block).ok());
  EXPECT_EQ(a.DenyAcceptPath("/a/x", StorageTypeEnum::Block).code, 403);
}

}  // namespace
}  // namespace brimlet::settings
