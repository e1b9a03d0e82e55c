/*
 * Checks how Time values convert to and from text, clock time points and durations. Several tests
 * run a table of inputs through Time::Unix or ParseRFC3339 and compare the parts one by one,
 * because comparing two times with == ignores the offset. Parse failures are compared with their
 * full message, so a change of wording shows up here. One test changes the TZ variable of the
 * whole process and puts it back before it ends.
 */
#include "structs/timefmt.h"

#include <gtest/gtest.h>

#include <limits>

#include <cstdlib>
#include <string>

namespace brimlet::structs {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A default Time stands 62135596800 seconds before 1970. That is about 6.2e19 nanoseconds, more
// than the 9.2e18 a signed 64-bit count can hold, so TimePoint is expected to stop at the clock's
// minimum instead of wrapping.
TEST(Time, ZeroTimeIsYearOneAndRoundTrips) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto back = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->IsZero());
  EXPECT_EQ(zero.TimePoint(), std::chrono::system_clock::time_point::min());
}

TEST(Time, FormatsLikeRFC3339Nano) {
  struct Case {
    int64_t sec, nsec;
    int32_t offset;
    std::string nano, whole;
  };
  // Each row gives the text with its fraction and the text cut to whole seconds. Trailing zeros of
  // the fraction go: 120000000 ns is written .12. With the offset 34200 s, 15:04:05 becomes
  // 24:34:05, hence 00:34:05 on the next day.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1136214245, 999999999, 0, "2006-01-02T15:04:05.999999999Z",
       "2006-01-02T15:04:05Z"},
      {1136214245, 120000000, 0, "2006-01-02T15:04:05.12Z",
       "2006-01-02T15:04:05Z"},
      {1136214245, 1000, 0, "2006-01-02T15:04:05.000001Z",
       "2006-01-02T15:04:05Z"},
      // Offsets shift the wall time, including across a day.
      {1136214245, 0, -7 * 3600, "2006-01-02T08:04:05-07:00",
       "2006-01-02T08:04:05-07:00"},
      {1136214245, 500000000, 9 * 3600 + 30 * 60,
       "2006-01-03T00:34:05.5+09:30", "2006-01-03T00:34:05+09:30"},
      // Before 1970 and on a leap day.
      {-1, 0, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  // Nanoseconds of any sign carry into the seconds, the extremes a peer
  // may send included.
  EXPECT_EQ(Time::Unix(0, std::numeric_limits<int64_t>::min()).Unix(), -9223372037);
  // The smallest int64 is -9223372036854775808 ns. Rounding down gives -9223372037 s and leaves
  // 145224192 ns, so the nanosecond part is not negative even for negative input.
  EXPECT_EQ(Time::Unix(0, std::numeric_limits<int64_t>::min()).Nanosecond(), 145224192);
  EXPECT_EQ(Time::Unix(0, std::numeric_limits<int64_t>::max()).Unix(), 9223372036);
  EXPECT_EQ(Time::Unix(0, std::numeric_limits<int64_t>::max()).Nanosecond(), 854775807);
  EXPECT_EQ(Time::Unix(5, -1).Unix(), 4);
  EXPECT_EQ(Time::Unix(5, -1).Nanosecond(), 999999999);
  for (const auto& c : cases) {
    const Time t = Time::Unix(c.sec, c.nsec).In(c.offset);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339(t), c.whole);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano << ": " << back.error();
    EXPECT_EQ(*back, t) << c.nano;
    // Needed beside the check above: two times with different offsets still compare equal.
    EXPECT_EQ(back->Offset(), c.offset) << c.nano;
    EXPECT_EQ(FormatRFC3339Nano(*back), c.nano);
  }
  std::string buf = "time=";
  AppendRFC3339Nano(buf, Time::Unix(1, 5));
  EXPECT_EQ(buf, "time=1970-01-01T00:00:01.000000005Z");
}

TEST(Time, ParseReadsAnyFractionAndOffsets) {
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nsec;
  };
  // The second row has 13 fraction digits, of which the first nine count. The last row is year 0,
  // a leap year of 366 days: 31622400 s before the -62135596800 of year 1 is -62167219200.
  const Case cases[] = {
      {"2006-01-02T15:04:05.1Z", 1136214245, 100000000},
      {"2006-01-02T15:04:05.1234567891234Z", 1136214245, 123456789},
      {"2006-01-02T15:04:05.000000000Z", 1136214245, 0},
      {"2006-01-02T08:04:05-07:00", 1136214245, 0},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
  }
  // A zero offset is written as Z whichever way it was read.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2006-01-02T15:04:05+00:00")),
            "2006-01-02T15:04:05Z");
}

TEST(Time, ParseErrorsNameTheProblem) {
  // A mismatch names the layout, the text left at the point of failure and the layout piece it
  // should have matched. Values out of range and text after the zone leave the layout out. 2006 is
  // no leap year, so its February 29 fails on the day.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z",
       R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z",
       R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z",
       R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z",
       R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z",
       R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z",
       R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00",
       R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)"},
      {"2006-01-02T15:04:05z\n\"",
       R"(parsing time "2006-01-02T15:04:05z\x0a\"" as "2006-01-02T15:04:05Z07:00": cannot parse "z\x0a\"" as "Z07:00")"},
  };
  for (const auto& [text, error] : cases) {
    auto r = ParseRFC3339(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.code(), 400);
    EXPECT_EQ(r.error(), error);
  }
}

TEST(Time, ConvertsToAndFromTimePoints) {
  // The expected -1 s and 999999999 ns need a system_clock that ticks in nanoseconds, as in
  // libstdc++; a coarser one would cut -1 ns to 0 in this cast.
  const auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(-1)));
  const Time t = Time::FromTimePoint(tp);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(t.TimePoint(), tp);
  EXPECT_EQ(Time::Unix(1700000000, 123).UnixMilli(), 1700000000000);
}

TEST(Time, ArithmeticAndOrderIgnoreTheOffset) {
  const Time a = Time::Unix(100, 900000000);
  const Time b = a.Add(nanoseconds(200000000)).In(3600);
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Offset(), 3600);
  EXPECT_EQ(b.Sub(a), nanoseconds(200000000));
  EXPECT_EQ(a.Sub(b), nanoseconds(-200000000));
  EXPECT_LT(a, b);
  EXPECT_EQ(b, b.UTC());
  // 100.9 - 101 is -0.1 s, held as -1 s plus 900000000 ns.
  EXPECT_EQ(a.Add(-seconds(101)).Unix(), -1);
  // Far apart times saturate instead of wrapping.
  EXPECT_EQ(b.Sub(Time()), nanoseconds::max());
}

TEST(Time, LocalFormsFollowTheZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards old serves
  // only to tell whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC-02:00", 1);  // POSIX sign: two hours east
  tzset();
  const auto tp = Time::Unix(1136214245, 7).TimePoint();
  // EXPECT rather than ASSERT here, as an early return would leave the changed TZ to the tests
  // that run after this one.
  EXPECT_EQ(FormatRFC3339Local(tp), "2006-01-02T17:04:05+02:00");
  EXPECT_EQ(Time::Now().Offset(), 7200);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Local(tp), "2006-01-02T15:04:05Z");
  // An unset TZ means the system's zone and an empty one UTC, so the two are restored differently.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace brimlet::structs

namespace brimlet::structs {
namespace {

TEST(FormatZoned, FractionOffsetAndZone) {
  const Time t = Time::Unix(1714558830, 500000000);  // 2024-05-01 10:20:30.5 UTC
  EXPECT_EQ(FormatZoned(t), "2024-05-01 10:20:30.5 +0000 UTC");
  EXPECT_EQ(FormatZoned(Time::Unix(1714558830)), "2024-05-01 10:20:30 +0000 UTC");
  // -19800 s moves 10:20:30 back to 04:50:30. Without a zone name the offset stands in its place,
  // hence -0530 twice.
  EXPECT_EQ(FormatZoned(Time::Unix(1714558830, 123456789).In(-(5 * 3600 + 30 * 60))),
            "2024-05-01 04:50:30.123456789 -0530 -0530");
}

}  // namespace
}  // namespace brimlet::structs
