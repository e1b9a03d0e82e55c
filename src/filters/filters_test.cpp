/*
 * Tests path patterns, numeric bands, metadata matching and the JSON forms of the filters, mostly
 * through tables of inputs and expected results. Pattern texts take effect only after
 * CompileFilters, so tests set the texts, compile, and then match. Times are fixed points handed
 * in as arguments, apart from a few calls that use the system clock. In a FilterResult the first
 * value tells whether the path is selected and the second whether an exclude matched. The JSON
 * tests use ordered_json where member order shows in the output and plain json to cover the other
 * overloads.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "filters/filters.h"

namespace brimlet::filters {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using Ordered = nlohmann::ordered_json;

// Builds a filter that is ready to match. A compile failure is recorded by EXPECT_TRUE, but the
// filter is still returned and the calling test goes on.
PathFilter Paths(std::vector<std::string> inc, std::vector<std::string> exc) {
  PathFilter f;
  f.FileIncludes = std::move(inc);
  f.FileExcludes = std::move(exc);
  EXPECT_TRUE(f.CompileFilters().ok());
  return f;
}

// Counts from the clock's epoch, the same scale as the Before and After bounds.
system_clock::time_point AtMillis(int64_t ms) {
  return system_clock::time_point(milliseconds(ms));
}

TEST(PathFilter, CompileFiltersOrderSkipsEmptyAndKeepsEarlierOnError) {
  PathFilter f;
  f.FileIncludes = {"a*", "", "b*"};
  f.FileExcludes = {"", "c*"};
  ASSERT_TRUE(f.CompileFilters().ok());
  // Three texts give two patterns, because the empty one is skipped without an error.
  ASSERT_EQ(f.CompiledFileIncludes.size(), 2u);
  EXPECT_EQ(f.CompiledFileIncludes[0].Pattern(), "a*");
  EXPECT_EQ(f.CompiledFileIncludes[1].Pattern(), "b*");
  ASSERT_EQ(f.CompiledFileExcludes.size(), 1u);

  // Twice: every pattern held twice, no result changes.
  const FilterResult before = f.Filter("ab");
  ASSERT_TRUE(f.CompileFilters().ok());
  EXPECT_EQ(f.CompiledFileIncludes.size(), 4u);
  EXPECT_EQ(f.Filter("ab"), before);

  // Compiling stops at the first bad text. "ok*" is already stored, while "never*" and the
  // excludes after "bad[" are not reached.
  PathFilter bad;
  bad.FileIncludes = {"ok*", "bad[", "never*"};
  bad.FileExcludes = {"x*"};
  Status s = bad.CompileFilters();
  EXPECT_EQ(s.code, 400);
  EXPECT_EQ(s.error, "invalid pattern \"bad[\": unclosed character class");
  ASSERT_EQ(bad.CompiledFileIncludes.size(), 1u);
  EXPECT_EQ(bad.CompiledFileIncludes[0].Pattern(), "ok*");
  EXPECT_TRUE(bad.CompiledFileExcludes.empty());

  // Includes compile before excludes, so "a" is stored by the time "{x" fails.
  PathFilter bad_exclude;
  bad_exclude.FileIncludes = {"a"};
  bad_exclude.FileExcludes = {"{x"};
  EXPECT_EQ(bad_exclude.CompileFilters().error,
            "invalid pattern \"{x\": unclosed brace");
  EXPECT_EQ(bad_exclude.CompiledFileIncludes.size(), 1u);
}

TEST(PathFilter, Filter) {
  // "**" crosses "/" and "*" does not. So "a/b.txt" is included by "**.txt" but escapes the
  // exclude "*.txt", which catches only the top-level "b.txt".
  const PathFilter f = Paths({"**.txt", "docs/**"}, {"**/tmp/**", "*.txt"});
  struct Case {
    const char* path;
    FilterResult want;
  };
  const Case cases[] = {
      {"a/b.txt", {true, false}},
      {"docs/x.pdf", {true, false}},
      {"b.txt", {false, true}},  // include and exclude: excluded
      {"a/tmp/b.txt", {false, true}},
      {"a/b.pdf", {false, false}},
      {"", {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Filter(c.path), c.want) << c.path;

  EXPECT_TRUE(f.MatchFileIncludes("docs/x"));
  EXPECT_FALSE(f.MatchFileIncludes("x"));
  EXPECT_TRUE(f.MatchFileExcludes("b.txt"));
  EXPECT_FALSE(f.MatchFileExcludes("docs/x"));

  // The empty path is never selected, even by a pattern that matches it.
  EXPECT_EQ(Paths({"**"}, {}).Filter(""), (FilterResult{false, false}));
  // No includes: nothing selected; excludes still report.
  const PathFilter only_exclude = Paths({}, {"*.tmp"});
  EXPECT_EQ(only_exclude.Filter("a.txt"), (FilterResult{false, false}));
  EXPECT_EQ(only_exclude.Filter("a.tmp"), (FilterResult{false, true}));
  EXPECT_FALSE(only_exclude.MatchFileIncludes("a.txt"));
  // Texts not compiled count for nothing.
  PathFilter raw;
  raw.FileIncludes = {"**"};
  EXPECT_EQ(raw.Filter("a"), (FilterResult{false, false}));
}

TEST(MatchBand, Table) {
  struct Case {
    int64_t lower, upper, value;
    bool want;
  };
  // Columns are lower, upper, value. A bound of zero or less is unset, so {-3, 100, -5} tests only
  // -5 < 100. Both bounds are exclusive. With lower below upper the value must lie between them;
  // otherwise it must lie outside: {100, 50} takes 49 and 101 but refuses 50, 75 and 100. Equal
  // bounds refuse just that one value.
  const Case cases[] = {
      {0, 0, 5, false},    {-1, -7, 5, false},  // neither set
      {50, 0, 51, true},   {50, 0, 50, false},  {50, -1, 49, false},
      {0, 100, 99, true},  {0, 100, 100, false}, {-3, 100, -5, true},
      {50, 100, 51, true}, {50, 100, 99, true}, {50, 100, 50, false},
      {50, 100, 100, false}, {50, 100, 10, false}, {50, 100, 200, false},
      {100, 50, 49, true}, {100, 50, 101, true}, {100, 50, 50, false},
      {100, 50, 75, false}, {100, 50, 100, false},
      {100, 100, 99, true}, {100, 100, 101, true}, {100, 100, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchBand(c.lower, c.upper, c.value), c.want)
        << c.lower << " " << c.upper << " " << c.value;
  }
}

TEST(FileFilters, SizeAgeAndTimeBands) {
  FileFilters f;
  // Both bounds are exclusive, so of the sizes tried only 51 and 99 pass.
  f.Larger = 50;
  f.Smaller = 100;
  EXPECT_FALSE(f.MatchSize(50));
  EXPECT_TRUE(f.MatchSize(51));
  EXPECT_TRUE(f.MatchSize(99));
  EXPECT_FALSE(f.MatchSize(100));

  f = FileFilters{};
  f.After = 1000;
  f.Before = 2000;
  EXPECT_FALSE(f.MatchTimes(AtMillis(1000)));
  EXPECT_TRUE(f.MatchTimes(AtMillis(1001)));
  EXPECT_TRUE(f.MatchTimes(AtMillis(1999)));
  EXPECT_FALSE(f.MatchTimes(AtMillis(2000)));
  // Whole milliseconds: 1000.9 ms is 1000.
  EXPECT_FALSE(f.MatchTimes(AtMillis(1000) + std::chrono::microseconds(900)));
  // An entry without a time fails once a time bound is set.
  EXPECT_FALSE(f.MatchTimes(std::nullopt));
  // After is now 2000 and Before 1000, which turns the window inside out: times before 1000 or
  // after 2000 pass and 1500 fails.
  std::swap(f.After, f.Before);
  EXPECT_TRUE(f.MatchTimes(AtMillis(999)));
  EXPECT_TRUE(f.MatchTimes(AtMillis(2001)));
  EXPECT_FALSE(f.MatchTimes(AtMillis(1500)));

  f = FileFilters{};
  f.Older = 3600;
  // The extra 300 ms show that each time is cut to whole seconds before subtracting. Going back
  // 3600.301 s gives 996399.999, cut to 996399, and 1000000 - 996399 = 3601 passes. Going back
  // 3600.300 s gives exactly 996400, an age of 3600, which is not older than the bound.
  const auto now = system_clock::time_point(seconds(1'000'000)) + milliseconds(300);
  EXPECT_FALSE(f.MatchAge(now - seconds(3600), now));
  EXPECT_TRUE(f.MatchAge(now - seconds(3601), now));
  // Whole seconds on both sides: 3600.9 s apart, but 3601 whole seconds.
  EXPECT_TRUE(f.MatchAge(now - seconds(3600) - milliseconds(301), now));
  EXPECT_FALSE(f.MatchAge(now - seconds(3600) - milliseconds(300), now));
  EXPECT_FALSE(f.MatchAge(std::nullopt, now));
  f.Older = 0;
  f.Younger = 10;
  EXPECT_TRUE(f.MatchAge(now - seconds(9), now));
  EXPECT_FALSE(f.MatchAge(now - seconds(10), now));
  EXPECT_TRUE(f.MatchAge(now + seconds(5), now));  // a future time is young
  // The form without a clock reads the system clock.
  EXPECT_TRUE(f.MatchAge(system_clock::now()));
  // An age of 60 s is far from the 10 s bound, so the time the test itself takes cannot change the
  // result.
  EXPECT_FALSE(f.MatchAge(system_clock::now() - seconds(60)));

  // With no bound set these matchers answer false, not true. A caller must therefore find out
  // whether a band is set before it lets the answer reject a file.
  EXPECT_FALSE(FileFilters{}.MatchSize(10));
  EXPECT_FALSE(FileFilters{}.MatchTimes(AtMillis(5)));
  EXPECT_FALSE(FileFilters{}.MatchAge(now, now));
}

TEST(FileFilters, Valid) {
  EXPECT_FALSE(Valid(nullptr));
  FileFilters f;
  EXPECT_FALSE(f.Valid());
  f.FileIncludes = {"**"};
  EXPECT_FALSE(f.Valid()) << "texts alone are not compiled patterns";
  ASSERT_TRUE(f.CompileFilters().ok());
  EXPECT_TRUE(f.Valid());
  EXPECT_TRUE(Valid(&f));

  int64_t FileFilters::*bounds[] = {&FileFilters::Before, &FileFilters::After,
                                    &FileFilters::Larger, &FileFilters::Smaller,
                                    &FileFilters::Older, &FileFilters::Younger};
  // A fresh filter each round shows that one positive bound is enough to make a filter valid,
  // whichever it is, and that a negative one counts as unset.
  for (auto b : bounds) {
    FileFilters g;
    g.*b = -5;
    EXPECT_FALSE(g.Valid());
    g.*b = 1;
    EXPECT_TRUE(g.Valid());
  }
  FileFilters m;
  // An empty map that is present counts as a criterion.
  m.MetaFilters.emplace();
  EXPECT_TRUE(m.Valid());
  FileFilters e;
  e.FileExcludes = {"x"};
  ASSERT_TRUE(e.CompileFilters().ok());
  EXPECT_TRUE(e.Valid());
}

TEST(FileFilters, Filter) {
  FileFilters f;
  f.FileIncludes = {"**.log", "logs/**"};
  f.FileExcludes = {"**/old/**"};
  f.Larger = 10;
  f.Older = 60;
  ASSERT_TRUE(f.CompileFilters().ok());
  // A fixed now keeps the ages exact: old_time is 120 s old and passes the 60 s bound, new_time is
  // 5 s old and does not.
  const auto now = system_clock::time_point(seconds(5'000'000));
  const EntryTime old_time = now - seconds(120);
  const EntryTime new_time = now - seconds(5);
  struct Case {
    const char* path;
    bool dir;
    EntryTime time;
    int64_t size;
    FilterResult want;
  };
  const Case cases[] = {
      {"a/x.log", false, old_time, 100, {true, false}},
      {"a/old/x.log", false, old_time, 100, {true, true}},  // excluded
      {"a/old/y", true, std::nullopt, 0, {true, true}},
      {"a/x.txt", false, old_time, 100, {false, false}},  // no include
      {"a/x.log", false, new_time, 100, {false, false}},  // too young
      {"a/x.log", false, old_time, 10, {false, false}},   // too small
      {"a/x.log", false, std::nullopt, 100, {false, false}},  // no time
      {"logs", true, std::nullopt, 0, {false, false}},
      {"logs/d", true, new_time, 0, {true, false}},  // folders: patterns only
      {"logs/d", true, std::nullopt, 0, {true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.Filter(c.path, c.dir, c.time, c.size, now), c.want) << c.path;
  }

  // Without includes every path that passes the other criteria.
  FileFilters ex;
  ex.FileExcludes = {"*.tmp"};
  ASSERT_TRUE(ex.CompileFilters().ok());
  // A missing time does no harm here, because no time or age bound is set.
  EXPECT_EQ(ex.Filter("a.txt", false, std::nullopt, 0), (FilterResult{true, false}));
  EXPECT_EQ(ex.Filter("a.tmp", false, std::nullopt, 0), (FilterResult{true, true}));
  // The empty path is selected here, unlike in PathFilter::Filter, which refuses it.
  EXPECT_EQ(ex.Filter("", false, std::nullopt, 0), (FilterResult{true, false}));

  // Time window, age band and size band each decide for files.
  FileFilters window;
  window.After = 1000;
  window.Before = 2000;
  EXPECT_EQ(window.Filter("f", false, AtMillis(1500), 0), (FilterResult{true, false}));
  EXPECT_EQ(window.Filter("f", false, AtMillis(2500), 0), (FilterResult{false, false}));
  // The same time that rejects a file is ignored for a folder.
  EXPECT_EQ(window.Filter("f", true, AtMillis(2500), 0), (FilterResult{true, false}));
  FileFilters sizes;
  sizes.Smaller = 5;
  EXPECT_EQ(sizes.Filter("f", false, std::nullopt, 4), (FilterResult{true, false}));
  EXPECT_EQ(sizes.Filter("f", false, std::nullopt, 5), (FilterResult{false, false}));

  // A missing filter selects everything; the plain path form stays usable.
  EXPECT_EQ(Filter(nullptr, "x", false, std::nullopt, 0), (FilterResult{true, false}));
  EXPECT_EQ(Filter(&window, "f", false, AtMillis(2500), 0),
            (FilterResult{false, false}));
  // Called with only a path, the filter applies its patterns alone; the size and age bounds set on
  // f play no part.
  EXPECT_EQ(f.Filter("a/x.log"), (FilterResult{true, false}));
  EXPECT_TRUE(CompileFilters(nullptr).ok());
  FileFilters bad;
  // "z" sorts after "a", so the range is reversed and compiling fails.
  bad.FileExcludes = {"[z-a]"};
  EXPECT_EQ(CompileFilters(&bad).code, 400);
}

TEST(FileFilters, MetaMatching) {
  FileFilters f;
  // Keys are visited in sorted order, "content-type" before "owner". For the key pattern "*" with
  // value "ann", the first value fails and the second matches, so the result is a match.
  const Metadata meta = {{"content-type", "text/plain"}, {"owner", "ann"}};
  // The first value of MetaMatch means that key and value both matched, the second that a key
  // matched but its value did not. Both are false when no key matches.
  EXPECT_EQ(f.MatchMeta(meta, "content-*", "text/*"), (MetaMatch{true, false}));
  EXPECT_EQ(f.MatchMeta(meta, "owner", "bob"), (MetaMatch{false, true}));
  EXPECT_EQ(f.MatchMeta(meta, "missing", "*"), (MetaMatch{false, false}));
  // A value pattern that does not compile counts as a mismatch, because the key was found. A key
  // pattern that does not compile finds no key, so both values stay false.
  EXPECT_EQ(f.MatchMeta(meta, "owner", "[a"), (MetaMatch{false, true}));
  EXPECT_EQ(f.MatchMeta(meta, "[", "*"), (MetaMatch{false, false}));
  // Several keys match: the last visited, the greatest, decides.
  EXPECT_EQ(f.MatchMeta(meta, "*", "ann"), (MetaMatch{true, false}));

  f.MetaFilters = std::map<std::string, std::string>{{"owner", "a*"},
                                                     {"content-type", "text/*"}};
  EXPECT_TRUE(f.FilterMeta(&meta));
  EXPECT_FALSE(f.FilterMeta(nullptr));
  const Metadata other = {{"content-type", "image/png"}, {"owner", "ann"}};
  EXPECT_FALSE(f.FilterMeta(&other));
  const Metadata partial = {{"owner", "ann"}};
  EXPECT_FALSE(f.FilterMeta(&partial)) << "a pattern pair with no key fails";

  FileFilters empty_meta;
  empty_meta.MetaFilters.emplace();
  const Metadata none;
  EXPECT_TRUE(empty_meta.FilterMeta(&none));
  EXPECT_TRUE(empty_meta.FilterMeta(&meta));
  // Missing metadata fails even when there are no pairs to check, unlike metadata that is present
  // but empty.
  EXPECT_FALSE(empty_meta.FilterMeta(nullptr));
}

TEST(FiltersJSON, EncodeOrderAndOmitEmpty) {
  FileFilters f;
  // The ordered type keeps members in the order they were written, so comparing the dumped text
  // also checks that order.
  EXPECT_EQ(Ordered(f).dump(), "{}");
  f.FileIncludes = {"a"};
  f.FileExcludes = {"b", "c"};
  f.MetaFilters = std::map<std::string, std::string>{{"k", "v"}};
  f.Before = 2;
  f.After = 1;
  f.Larger = 3;
  f.Smaller = 4;
  f.Older = 5;
  // A negative bound is unset for matching but is still written, since only zero is left out.
  f.Younger = -6;
  EXPECT_EQ(Ordered(f).dump(),
            R"({"includes":["a"],"excludes":["b","c"],"metas":{"k":"v"},)"
            R"("before":2,"after":1,"larger_than":3,"smaller_than":4,)"
            R"("older_than":5,"younger_than":-6})");
  f.MetaFilters.emplace();  // empty, as every member, is left out
  f.FileIncludes.clear();
  f.Before = f.After = f.Larger = f.Smaller = f.Older = f.Younger = 0;
  EXPECT_EQ(Ordered(f).dump(), R"({"excludes":["b","c"]})");

  const PathFilter p = Paths({"x"}, {});
  EXPECT_EQ(Ordered(p).dump(), R"({"includes":["x"]})");
  // Plain json sorts its keys, but with a single member both types dump the same text.
  EXPECT_EQ(nlohmann::json(p).dump(), R"({"includes":["x"]})");
  EXPECT_EQ(Ordered(PathFilter{}).dump(), "{}");
}

TEST(FiltersJSON, DecodeCaseInsensitiveAndIgnoresUnknown) {
  // "includez" holds a number, which would throw if it were taken for "includes"; unknown members
  // are skipped without looking at their values. The null under "n" becomes an empty text.
  const auto j = Ordered::parse(
      R"({"INCLUDES":["**.txt",""],"Excludes":["tmp/**"],"Metas":{"a":"b","n":null},)"
      R"("BEFORE":20,"after":10,"Larger_Than":1,"smaller_than":9,)"
      R"("older_THAN":7,"younger_than":8,"extra":{"deep":[1]},"includez":[1]})");
  const FileFilters f = j.get<FileFilters>();
  EXPECT_EQ(f.FileIncludes, (std::vector<std::string>{"**.txt", ""}));
  EXPECT_EQ(f.FileExcludes, (std::vector<std::string>{"tmp/**"}));
  ASSERT_TRUE(f.MetaFilters.has_value());
  EXPECT_EQ(*f.MetaFilters, (std::map<std::string, std::string>{{"a", "b"}, {"n", ""}}));
  EXPECT_EQ(f.Before, 20);
  EXPECT_EQ(f.After, 10);
  EXPECT_EQ(f.Larger, 1);
  EXPECT_EQ(f.Smaller, 9);
  EXPECT_EQ(f.Older, 7);
  EXPECT_EQ(f.Younger, 8);
  // Decoding fills in texts only; compiling them stays a separate call.
  EXPECT_TRUE(f.CompiledFileIncludes.empty());

  const auto p = nlohmann::json::parse(R"({"Includes":["a"],"before":5})").get<PathFilter>();
  EXPECT_EQ(p.FileIncludes, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(p.FileExcludes.empty());

  // "metas" present but empty is kept: it makes the filter valid.
  FileFilters m = Ordered::parse(R"({"metas":{}})").get<FileFilters>();
  ASSERT_TRUE(m.MetaFilters.has_value());
  EXPECT_TRUE(m.MetaFilters->empty());
  EXPECT_TRUE(m.Valid());
  // Null leaves the optional as it was, which is empty in a new filter.
  EXPECT_FALSE(Ordered::parse(R"({"metas":null})").get<FileFilters>().MetaFilters);

  // Round trip.
  FileFilters round = Ordered::parse(Ordered(f).dump()).get<FileFilters>();
  EXPECT_EQ(Ordered(round), Ordered(f));
}

TEST(FiltersJSON, DecodeIntoExistingClearsCompiledAndKeepsAbsentMembers) {
  FileFilters f;
  f.FileIncludes = {"old*"};
  f.Larger = 9;
  ASSERT_TRUE(f.CompileFilters().ok());
  // get_to writes into the existing filter, so the absent "larger_than" keeps its 9 and the null
  // "before" changes nothing.
  Ordered::parse(R"({"includes":["new*"],"before":null})").get_to(f);
  EXPECT_EQ(f.FileIncludes, (std::vector<std::string>{"new*"}));
  EXPECT_EQ(f.Larger, 9);
  EXPECT_TRUE(f.CompiledFileIncludes.empty());
  ASSERT_TRUE(f.CompileFilters().ok());
  // CompileFilters appends to the compiled lists. Had the decode not cleared them, "old*" would
  // still be there and match "old1".
  EXPECT_FALSE(f.MatchFileIncludes("old1"));
  EXPECT_TRUE(f.MatchFileIncludes("new1"));
}

TEST(FiltersJSON, DecodeTypeErrors) {
  // 1e3 has a whole value but is parsed as a floating-point number, so it is refused.
  // 9223372036854775808 is one more than the largest signed 64-bit value. The last two texts fail
  // because the top level is not an object.
  const char* bad[] = {
      R"({"includes":"a"})",       R"({"includes":[1]})",
      R"({"excludes":{"a":1}})",   R"({"metas":["a"]})",
      R"({"metas":{"a":1}})",      R"({"before":"10"})",
      R"({"after":1.5})",          R"({"larger_than":1e3})",
      R"({"smaller_than":true})",  R"({"older_than":9223372036854775808})",
      R"([])",                     R"("x")",
  };
  // Each text goes through both JSON types, since each has its own from_json overload. Both throw
  // the same exception type.
  for (const char* text : bad) {
    EXPECT_THROW(Ordered::parse(text).get<FileFilters>(), nlohmann::json::type_error)
        << text;
    EXPECT_THROW(nlohmann::json::parse(text).get<FileFilters>(),
                 nlohmann::json::type_error)
        << text;
  }
  EXPECT_THROW(Ordered::parse(R"({"includes":[true]})").get<PathFilter>(),
               nlohmann::json::type_error);
  // EXPECT_THROW cannot look at the message, so the exception is caught by hand. The search is for
  // a part of the text because the library puts its own prefix before it.
  try {
    (void)Ordered::parse(R"({"after":1.5})").get<FileFilters>();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "cannot decode filter member \"after\": want a signed 64-bit "
                  "integer, got number 1.5"),
              std::string::npos)
        << e.what();
  }
  // Bounds at the edges of the signed range decode.
  const auto edge = Ordered::parse(
      R"({"before":9223372036854775807,"after":-9223372036854775808})").get<FileFilters>();
  EXPECT_EQ(edge.Before, INT64_MAX);
  EXPECT_EQ(edge.After, INT64_MIN);
  // null as the whole value leaves the filter as it was.
  FileFilters keep;
  keep.Older = 3;
  // A null document returns before anything is cleared or set.
  Ordered(nullptr).get_to(keep);
  EXPECT_EQ(keep.Older, 3);
}

}  // namespace
}  // namespace brimlet::filters
