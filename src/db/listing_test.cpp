// Paging through record families against a real etcd.
#include "db/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/keys.h"
#include "testing/listing_testenv.h"
#include "logger/logger.h"
#include "structs/encoding.h"

namespace brimlet::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using structs::Base64StdDecode;
using structs::Base64StdEncode;

// The tags argument is raw JSON placed in the record, so a text needs its own quotes: Val(3,
// "\"g\"") gives {"n":3,"tags":"g"}. An empty argument leaves the member out altogether.
std::string Val(int i, std::string_view tags = "") {
  std::string v = "{\"n\":" + std::to_string(i);
  if (!tags.empty()) v += ",\"tags\":" + std::string(tags);
  return v + "}";
}

// Padding to three digits keeps byte order equal to number order up to 999; without it "k10" would
// sort before "k9".
std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%03d", i);
  return buf;
}

// Keys whose last segments sort as their numbers do.
std::string KeyOf(std::string_view prefix, int i) { return Join(prefix, Name(i)); }

// 120 records, each written by its own put, so each has its own revision.
void PutSingles(std::string_view prefix, int from, int to) {
  // Covers from up to but not including to. A failed ASSERT leaves only this helper, not the test
  // that called it.
  testenv::Client c;
  for (int i = from; i < to; ++i) ASSERT_TRUE(c->Put(KeyOf(prefix, i), Val(i)).ok());
}

// Reads the page back through the JSON parser, so it also shows that the joined body is a
// well-formed array. The empty body of a failed page would make the parser throw, which is why
// most callers check ok() first.
std::vector<int> Numbers(const Page& p) {
  std::vector<int> out;
  for (const auto& v : json::parse(p.body)) out.push_back(v["n"].get<int>());
  return out;
}

// The end is left out in both directions: Range(119, 69) counts down from 119 to 70, which is 50
// numbers, and Range(19, -1) ends at 0.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  if (from <= to) {
    for (int i = from; i < to; ++i) out.push_back(i);
  } else {
    for (int i = from; i > to; --i) out.push_back(i);
  }
  return out;
}

// Each test below writes under a prefix of its own, so the exact totals are not disturbed by
// records of the others.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override { testenv::SharedEtcd(); }
};

// The total counts keys after the start key, so it shrinks from page to page: 120, then 70, then
// 20. Creation order differs here, as the next test shows.
TEST_F(Listing, KeyOrderPagesOf50WithExactTokens) {
  const std::string prefix = "korvel/t/keyorder";
  PutSingles(prefix, 0, 120);

  // The bare prefix sorts before its folder and is raised to it, so it stands for the first page.
  std::string start = prefix;
  struct Want {
    int64_t total;
    int from, to;
  };
  for (Want w : {Want{120, 0, 50}, Want{70, 50, 100}, Want{20, 100, 120}}) {
    Page p = listEntries(start, prefix, 50);
    ASSERT_TRUE(p.ok()) << p.status.error;
    EXPECT_EQ(p.total, w.total);
    EXPECT_EQ(p.count, w.to - w.from);
    EXPECT_EQ(Numbers(p), Range(w.from, w.to));
    // The token is the last key relative to the prefix: "/" + its segment.
    EXPECT_EQ(p.next_token, Base64StdEncode("/" + Name(w.to - 1)));
    // Goes the way a family's list operation does: decode the token, then put it back under the
    // prefix. The result has to equal the last key listed, or the next page would start in the
    // wrong place.
    auto decoded = Base64StdDecode(p.next_token);
    ASSERT_TRUE(decoded.ok());
    start = StartKeyFromToken(prefix, *decoded);
    EXPECT_EQ(start, KeyOf(prefix, w.to - 1));
  }
  // Starting from the last key succeeds with an empty page; a caller can follow tokens until none
  // is given.
  Page past = listEntries(start, prefix, 50);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past.count, 0);
  EXPECT_EQ(past.total, 0);
  EXPECT_EQ(past.body, "[]");
  EXPECT_EQ(past.next_token, "");

  // An empty start key is raised to the folder as well, and limit 0 lifts the limit.
  Page all = listEntries("", prefix, 0);
  EXPECT_EQ(all.count, 120);
  // A start key before the folder cannot widen the read.
  Page wide = listEntries("korvel/", prefix, 0);
  EXPECT_EQ(wide.count, 120);
}

// Here the total stays 120 on each page, even on the empty one past the end, since it covers the
// whole folder and not what is left after the cursor.
TEST_F(Listing, CreationOrderPagesOf50BothWays) {
  const std::string prefix = "korvel/t/creation";
  PutSingles(prefix, 0, 120);
  // Gives the actual revisions the store assigned, in writing order, so entries[i] belongs to
  // record i and the tokens can be compared exactly.
  const auto entries = testenv::ByRevision(prefix);
  ASSERT_EQ(entries.size(), 120u);

  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    std::string token;
    // Pairs are the from and to of Range, so the descending ones name the number just past the
    // page's end: {119, 69} holds 119 to 70.
    const std::vector<std::pair<int, int>> pages =
        ascending ? std::vector<std::pair<int, int>>{{0, 50}, {50, 100}, {100, 120}}
                  : std::vector<std::pair<int, int>>{{119, 69}, {69, 19}, {19, -1}};
    for (auto [from, to] : pages) {
      Page p = listEntriesWithSort(token, ascending, prefix, 50);
      ASSERT_TRUE(p.ok()) << p.status.error;
      EXPECT_EQ(p.total, 120);
      EXPECT_EQ(Numbers(p), Range(from, to));
      // Steps back from the excluded end to the last record of the page: 49 for {0, 50} ascending,
      // 70 for {119, 69} descending.
      const int last = ascending ? to - 1 : to + 1;
      EXPECT_EQ(p.next_token, Base64StdEncode(std::to_string(entries[last].create_revision)));
      token = p.next_token;
    }
    Page past = listEntriesWithSort(token, ascending, prefix, 50);
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(past.count, 0);
    EXPECT_EQ(past.total, 120);
    EXPECT_EQ(past.body, "[]");
    EXPECT_EQ(past.next_token, "");
  }

  // A token naming 0 or a negative revision starts at the beginning.
  for (std::string_view start : {"0", "-7"}) {
    Page p = listEntriesWithSort(Base64StdEncode(start), true, prefix, 3);
    EXPECT_EQ(Numbers(p), Range(0, 3)) << start;
  }
  // An empty token and limit 0 together list the whole family in one page.
  EXPECT_EQ(listEntriesWithSort("", true, prefix, 0).count, 120);
}

// A prefix nobody wrote to is no error in any of the four forms. The filtered forms still report
// -1 as total, because they do not count the matches in the family.
TEST_F(Listing, EmptyFamily) {
  const std::string prefix = "korvel/t/nothing";
  Page k = listEntries("", prefix, 10);
  Page s = listEntriesWithSort("", false, prefix, 10);
  Page tl = listEntriesByTagFilterWithSort("", false, "a", prefix, 10);
  Page te = listEntriesByTagFilter("a=b", prefix, "", 10);
  for (const Page* p : {&k, &s, &tl, &te}) {
    ASSERT_TRUE(p->ok()) << p->status.error;
    EXPECT_EQ(p->body, "[]");
    EXPECT_EQ(p->count, 0);
    EXPECT_EQ(p->next_token, "");
  }
  EXPECT_EQ(k.total, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(tl.total, -1);
  EXPECT_EQ(te.total, -1);
  // One batch was read and nothing followed it, so more is false; with limit 0 it would have
  // stayed true.
  EXPECT_FALSE(tl.more);
}

// A transfer and its sessions share one creation revision; the paging must
// list every record of such a group.
TEST_F(Listing, GroupWrittenByOneTransactionIsNeverSplit) {
  // The layout is three singles, a group of 12 sharing one revision, then three singles. The group
  // is larger than twice the page limit of 5, so reading it whole takes more than one enlarged
  // read.
  const std::string prefix = "korvel/t/group";
  PutSingles(prefix, 0, 3);
  {
    testenv::Client c;
    std::vector<kv::Pair> group;
    for (int i = 3; i < 15; ++i) group.push_back({KeyOf(prefix, i), Val(i)});
    auto r = c->PutMany(group);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  PutSingles(prefix, 15, 18);

  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    std::string token;
    std::vector<int64_t> counts;
    // A multiset shows both kinds of paging error: a skipped record is absent and a repeated one
    // appears twice.
    std::multiset<int> seen;
    // The bound ends the loop even if a token failed to move forward; the counts would then differ
    // instead of the test hanging.
    for (int guard = 0; guard < 20; ++guard) {
      Page p = listEntriesWithSort(token, ascending, prefix, 5);
      ASSERT_TRUE(p.ok()) << p.status.error;
      if (p.count == 0) break;
      counts.push_back(p.count);
      for (int n : Numbers(p)) seen.insert(n);
      token = p.next_token;
    }
    // Three singles (the page ends before the group), the whole group, the
    // three other singles.
    EXPECT_EQ(counts, (std::vector<int64_t>{3, 12, 3}));
    std::multiset<int> want;
    for (int i = 0; i < 18; ++i) want.insert(i);
    EXPECT_EQ(seen, want);
  }

  // A page that reaches the group after two singles ends before it.
  Page p = listEntriesWithSort(Base64StdEncode(std::to_string(
                                   testenv::ByRevision(prefix)[0].create_revision)),
                               true, prefix, 4);
  // After record 0 a limit of 4 reads five records: 1, 2 and three of the group. The fourth and
  // fifth share a revision, so the page is cut back to the two singles.
  EXPECT_EQ(Numbers(p), (std::vector<int>{1, 2}));
}

TEST_F(Listing, TagFilteredPagesKeepGroupsWhole) {
  const std::string prefix = "korvel/t/taggroup";
  {
    testenv::Client c;
    // 45 untagged singles, then a group of 12 tagged records: the first
    // batch of 50 ends inside the group.
    for (int i = 0; i < 45; ++i) ASSERT_TRUE(c->Put(KeyOf(prefix, i), Val(i)).ok());
    // The first batch asks for 51 records and finds the 50th and 51st in this group, so it is cut
    // to the 45 singles. The second batch then starts at the group and holds it whole.
    std::vector<kv::Pair> group;
    for (int i = 45; i < 57; ++i) group.push_back({KeyOf(prefix, i), Val(i, "\"g\"")});
    ASSERT_TRUE(c->PutMany(group).ok());
    ASSERT_TRUE(c->Put(KeyOf(prefix, 57), Val(57, "\"g\"")).ok());
  }
  // Records of one revision come in no particular order.
  const auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The limit exceeds the 13 matches, so this page runs through both batches to the end of the
  // order.
  Page all = listEntriesByTagFilterWithSort("", true, "g", prefix, 100);
  ASSERT_TRUE(all.ok()) << all.status.error;
  EXPECT_EQ(sorted(Numbers(all)), Range(45, 58));
  EXPECT_FALSE(all.more);

  // The page fills inside the group: it takes the group's other matches.
  Page first = listEntriesByTagFilterWithSort("", true, "g", prefix, 5);
  ASSERT_TRUE(first.ok());
  // The fifth match fills the page, but the other seven of the group follow. Record 57 has another
  // revision and stops the page, which is also why more is true.
  EXPECT_EQ(sorted(Numbers(first)), Range(45, 57));
  EXPECT_TRUE(first.more);
  // The token names the group's revision, so only the record after it is left; none of the 12
  // comes back.
  Page rest = listEntriesByTagFilterWithSort(first.next_token, true, "g", prefix, 5);
  EXPECT_EQ(Numbers(rest), (std::vector<int>{57}));
}

// Wanted are the tags a and b. Order and extra items do not matter, "a,a" counts as one tag, and
// the space in "a, b" makes its second item " b". A number, an object or a missing member is not a
// tag text at all.
TEST_F(Listing, TagListMatching) {
  const std::string prefix = "korvel/t/taglist";
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"("b,a,c")", true},  {R"("a")", false},    {R"("a,a")", false},
      {R"("a, b")", false},  {R"("a,b")", true},   {R"(7)", false},
      {R"({"a":"b"})", false}, {"", false},
  };
  {
    testenv::Client c;
    for (size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(c->Put(KeyOf(prefix, static_cast<int>(i)), Val(static_cast<int>(i), cases[i].first)).ok());
    }
    // Not JSON, or JSON that is not an object: skipped (and logged), the
    // page is still served. null is an object without tags: skipped only.
    ASSERT_TRUE(c->Put(KeyOf(prefix, 50), "{not json").ok());
    ASSERT_TRUE(c->Put(KeyOf(prefix, 51), "[1,2]").ok());
    ASSERT_TRUE(c->Put(KeyOf(prefix, 52), R"("a,b")").ok());
    ASSERT_TRUE(c->Put(KeyOf(prefix, 53), "null").ok());
  }
  std::vector<int> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].second) want.push_back(static_cast<int>(i));
  }
  // Keeps the log lines in memory so that their number and text can be checked.
  struct Capture : logger::Sink {
    void Write(std::string_view line, logger::LogLevel) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<Capture>();
  const auto previous = logger::Get();
  logger::Set(logger::Logger(sink, logger::LogLevel::Info, false));
  Page p = listEntriesByTagFilterWithSort("", true, "a,b", prefix, 100);
  // The logger is put back before the first assertion on the page, so a failure that leaves the
  // test early cannot leave the capturing sink installed.
  logger::Set(*previous);
  ASSERT_TRUE(p.ok()) << p.status.error;
  // Only the three records that do not decode are expected, in the order they were written, which
  // is the order of the listing. Record 53, the null, is skipped without a line.
  const std::vector<std::pair<int, std::string>> logged = {
      {50, R"("entry":"{not json")"},
      {51, R"("entry":"[1,2]")"},
      {52, R"("entry":"\"a,b\"")"},
  };
  // Has to be an ASSERT: the loop and the check after it index into lines.
  ASSERT_EQ(sink->lines.size(), logged.size());
  for (size_t i = 0; i < logged.size(); ++i) {
    EXPECT_THAT(sink->lines[i], HasSubstr(R"("message":"unmarshal")"));
    EXPECT_THAT(sink->lines[i], HasSubstr(R"("key":")" + KeyOf(prefix, logged[i].first) + "\""));
    EXPECT_THAT(sink->lines[i], HasSubstr(logged[i].second));
  }
  EXPECT_THAT(sink->lines[1], HasSubstr("type must be object, but is array"));
  EXPECT_EQ(p.total, -1);
  // Records 0 and 4 are the two matches, and ascending order lets them be compared without
  // sorting.
  EXPECT_EQ(Numbers(p), want);
  // The token names the last record read, matching or not.
  EXPECT_EQ(p.next_token,
            Base64StdEncode(std::to_string(testenv::ByRevision(prefix).back().create_revision)));

  // An empty item is a tag too; a limit of 0 reads nothing.
  Page none = listEntriesByTagFilterWithSort("", true, "a,", prefix, 100);
  EXPECT_EQ(none.count, 0);
  Page zero = listEntriesByTagFilterWithSort("", true, "a", prefix, 0);
  EXPECT_EQ(zero.count, 0);
  EXPECT_TRUE(zero.more);
  EXPECT_EQ(zero.body, "[]");
}

// For "x.y=1" the number 1 and the text "1" match. The others fail because "1" reads as true
// against false, "two" is not the pattern, tags is a text, x is not an object, or the value is an
// array.
TEST_F(Listing, TagExpressionFilterInKeyOrder) {
  const std::string prefix = "korvel/t/tagexpr";
  const std::vector<std::string> tags = {
      R"({"x":{"y":1}})", R"({"x":{"y":"1"}})", R"({"x":{"y":false}})", R"({"x":{"y":"two"}})",
      R"("x.y=1")",       R"({"x":1})",         R"({"x":{"y":[1]}})",
  };
  {
    testenv::Client c;
    for (size_t i = 0; i < tags.size(); ++i) {
      ASSERT_TRUE(c->Put(KeyOf(prefix, static_cast<int>(i)), Val(static_cast<int>(i), tags[i])).ok());
    }
    ASSERT_TRUE(c->Put(KeyOf(prefix, 99), "garbage").ok());
  }
  Page p = listEntriesByTagFilter("x.y=1", prefix, "", 100);
  ASSERT_TRUE(p.ok()) << p.status.error;
  EXPECT_EQ(Numbers(p), (std::vector<int>{0, 1}));
  EXPECT_EQ(p.total, -1);
  // All eight records fit in one batch of 50, so the read reached the end of the folder.
  EXPECT_FALSE(p.more);
  // The token names the last key read (the undecodable one).
  EXPECT_EQ(p.next_token, Base64StdEncode("/k099"));

  // The pattern "*" is a pattern only against text. As a number it does not parse, so record 0 is
  // passed over and record 1 fills the page.
  Page one = listEntriesByTagFilter("x.y=*", prefix, "", 1);
  EXPECT_EQ(Numbers(one), (std::vector<int>{1}));
  EXPECT_TRUE(one.more);
  auto decoded = Base64StdDecode(one.next_token);
  ASSERT_TRUE(decoded.ok());
  // Resumes after k001: the false at k002 does not match "*", since that is no boolean spelling,
  // and "two" at k003 is the last text value in the family.
  Page next = listEntriesByTagFilter("x.y=*", prefix, StartKeyFromToken(prefix, *decoded), 5);
  EXPECT_EQ(Numbers(next), (std::vector<int>{3}));
}

// Covers both signs, the syntax check and the range check. "12 " fails because of its trailing
// space, and a lone "-" because no digit follows the sign.
TEST(ListingTokens, ParseNextToken) {
  struct Case {
    std::string token;
    int code;
    int64_t rev;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 200, 0, ""},
      {Base64StdEncode("42"), 200, 42, ""},
      {Base64StdEncode("-5"), 200, -5, ""},
      {Base64StdEncode("+7"), 200, 7, ""},
      {Base64StdEncode("abc"), 400, 0,
       "Brimlet-Next-Token format error: parsing \"abc\": invalid syntax"},
      {Base64StdEncode("12 "), 400, 0,
       "Brimlet-Next-Token format error: parsing \"12 \": invalid syntax"},
      {Base64StdEncode("-"), 400, 0, "Brimlet-Next-Token format error: parsing \"-\": invalid syntax"},
      {Base64StdEncode("99999999999999999999"), 400, 0,
       "Brimlet-Next-Token format error: parsing \"99999999999999999999\": value out of range"},
      {"abc", 400, 0, "Brimlet-Next-Token format error: illegal base64 data at input byte"},
      {"!!!!", 400, 0, "Brimlet-Next-Token format error: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = parseNextToken(c.token);
    EXPECT_EQ(r.code(), c.code) << c.token;
    if (c.code == 200) {
      EXPECT_EQ(*r, c.rev) << c.token;
    } else {
      // Compared by its start only, because the Base64 causes go on after the expected text: for
      // "abc" the byte position is left open.
      EXPECT_THAT(r.error(), StartsWith(c.error)) << c.token;
    }
  }
}

// Uses one bad token for each creation-order form and both refused shapes of an expression: no "="
// and nothing in front of it.
TEST_F(Listing, BadTokenOrExpressionIs400BeforeAnyRead) {
  const std::string prefix = "korvel/t/bad";
  Page a = listEntriesWithSort(Base64StdEncode("abc"), true, prefix, 5);
  Page b = listEntriesByTagFilterWithSort("@@", true, "a", prefix, 5);
  Page c = listEntriesByTagFilter("novalue", prefix, "", 5);
  Page d = listEntriesByTagFilter("=a", prefix, "", 5);
  for (const Page* p : {&a, &b, &c, &d}) {
    EXPECT_EQ(p->status.code, 400);
    // An empty string, not "[]": a refused request has no body, which sets it apart from an empty
    // listing.
    EXPECT_EQ(p->body, "");
    EXPECT_EQ(p->count, 0);
  }
  EXPECT_THAT(a.status.error, StartsWith("Brimlet-Next-Token format error: "));
  EXPECT_EQ(c.status.error, "invalid tag missing '='");
  EXPECT_EQ(d.status.error, "invalid tag missing '='");
  // Wrap puts the family's words and ": " in front of the unchanged cause.
  EXPECT_EQ(a.Wrap("list policies").error,
            "list policies: Brimlet-Next-Token format error: parsing \"abc\": invalid syntax");
}

// An empty value and empty path parts are accepted, so "a..b=c" gives the path a, "", b. Only a
// missing or leading "=" is refused.
TEST(ListingTags, ParseTag) {
  struct Case {
    std::string expr;
    bool ok;
    std::vector<std::string> path;
    std::string value;
  };
  for (const auto& c : std::vector<Case>{
           {"a", false, {}, ""},
           {"=a", false, {}, ""},
           {"a=", true, {"a"}, ""},
           {"x.y=1", true, {"x", "y"}, "1"},
           {"a==b", true, {"a"}, "=b"},
           {"a..b=c", true, {"a", "", "b"}, "c"},
       }) {
    auto r = parseTag(c.expr);
    EXPECT_EQ(r.ok(), c.ok) << c.expr;
    if (!c.ok) {
      EXPECT_EQ(r.code(), 400);
      EXPECT_EQ(r.error(), "invalid tag missing '='");
      // A failed result holds no expression, so the checks of path and value are passed over.
      continue;
    }
    EXPECT_EQ(r->path, c.path) << c.expr;
    EXPECT_EQ(r->value, c.value) << c.expr;
  }
}

// Patterns have to cover the whole text, so "t*" does not match "xt", and "*" does not cross a
// "/", so "a*" does not match "a/b". An empty value is an empty pattern: it matches only empty
// text, not null and not an empty object.
TEST(ListingTags, MatchTag) {
  struct Case {
    std::string tags;
    std::string expr;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"x":{"y":1}})", "x.y=1", true},
           {R"({"x":{"y":1.5}})", "x.y=1.5", true},
           {R"({"x":{"y":1}})", "x.y=abc", false},
           {R"({"x":{"y":"1"}})", "x.y=1", true},
           {R"({"x":{"y":false}})", "x.y=1", false},
           {R"({"x":{"y":true}})", "x.y=true", true},
           {R"({"x":{"y":true}})", "x.y=T", true},
           {R"({"x":{"y":true}})", "x.y=yes", false},
           {R"({"x":{"y":"two"}})", "x.y=t*", true},
           {R"({"x":{"y":"xt"}})", "x.y=t*", false},
           {R"({"x":{"y":"a/b"}})", "x.y=a*", false},
           {R"({"x":{"y":"a"}})", "x.y=[", false},
           {R"({"x":{"y":"b"}})", "x.y=[^a]", true},
           {R"({"a":""})", "a=", true},
           {R"({"a":"x"})", "a=", false},
           {R"({"a":null})", "a=", false},
           {R"({"a":{}})", "a=", false},
           {R"({"x":1})", "x.y=1", false},
           {R"({})", "x=1", false},
       }) {
    auto t = parseTag(c.expr);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(matchTag(t->path, t->value, json::parse(c.tags)), c.want) << c.tags << " " << c.expr;
  }
  // An empty path finds nothing rather than the object itself.
  EXPECT_EQ(searchMap(json::parse(R"({"a":1})"), {}), nullptr);
}

// Failures of the store need a process of their own: the client pool is
// process-wide.
class ListingStoreFailures : public ::testing::Test {
 protected:
  // In this style the child runs the test binary anew, so it starts with an empty client pool and
  // no connection settings from earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ListingStoreFailures, NoClientIs500) {
  // The child points the store at a port taken from FreePort, with a short timeout, and exits with
  // 0 only if three forms report 500 and the first carries an error text. The parent also matches
  // the printed line, where body[] shows the empty body of a failed page.
  EXPECT_EXIT(
      {
        kv::ConnectionSettings s;
        s.endpoints = {"http://127.0.0.1:" + std::to_string(testing::FreePort())};
        s.timeout = std::chrono::milliseconds(300);
        kv::SetConnectionSettingsSource([s] { return s; });
        Page a = listEntries("", "korvel/x", 5);
        Page b = listEntriesWithSort("", true, "korvel/x", 5);
        Page c = listEntriesByTagFilter("a=b", "korvel/x", "", 5);
        std::fprintf(stderr, "codes %d %d %d body[%s]\n", a.status.code, b.status.code,
                     c.status.code, a.body.c_str());
        std::_Exit(a.status.code == 500 && b.status.code == 500 && c.status.code == 500 &&
                           !a.status.error.empty()
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "codes 500 500 500 body\\[\\]");
}

TEST_F(ListingStoreFailures, FailedReadIs424) {
  // The warm call comes before the kill so that a client is waiting in the pool. Taking it then
  // succeeds and the failure shows up in the read, giving 424 and not 500. Exit codes 2 and 3 tell
  // a failed setup from a wrong result; the codes themselves are checked by the parent through the
  // printed line.
  EXPECT_EXIT(
      {
        auto etcd = testing::EtcdCluster::Start();
        if (!etcd.ok()) std::_Exit(2);
        kv::ConnectionSettings s = (*etcd)->Settings(std::chrono::milliseconds(500));
        kv::SetConnectionSettingsSource([s] { return s; });
        Page warm = listEntries("", "korvel/x", 5);  // leaves a client in the pool
        if (!warm.ok()) std::_Exit(3);
        (*etcd)->Kill(0);
        Page a = listEntries("", "korvel/x", 5);
        Page b = listEntriesWithSort("", true, "korvel/x", 5);
        Page c = listEntriesByTagFilterWithSort("", true, "a", "korvel/x", 5);
        std::fprintf(stderr, "codes %d %d %d [%s]\n", a.status.code, b.status.code,
                     c.status.code, a.status.error.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "codes 424 424 424 \\[db : ");
}

}  // namespace
}  // namespace brimlet::db
