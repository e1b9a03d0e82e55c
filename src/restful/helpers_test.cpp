/*
 * Checks the REST helpers without a server or a socket. Req builds a request from a query and
 * headers, the helper under test runs on it, and Recorder keeps what a reply helper writes, so
 * that status, header fields and body can be compared. Helpers with many input forms are checked
 * by tables that name the input when a case fails. Error texts are compared word for word, except
 * where the cause comes from a decoder or parser; there only the start is fixed.
 */
#include "restful/helpers.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "structs/encoding.h"

namespace brimlet::restful {
namespace {

// Keeps what a handler writes, as the server would send it whole.
class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  // The first status wins, as with the server's writer, so a second WriteHeader cannot hide the
  // one a helper sent first.
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Status Write(std::string_view b) override {
    // WriteStreamLine sets no status, so the first Write must settle on 200 here as it does in the
    // server.
    if (!status) status = 200;
    body.append(b);
    return Status::OK();
  }
  Status Flush() override {
    ++flushes;
    return Status::OK();
  }
  bool ClientGone() const override { return gone; }
  // Only a Flush counts as sending the head; the server's writer also sends it when a large Write
  // passes its buffer.
  bool HeadSent() const override { return flushes > 0; }
  int StatusCode() const override { return status ? status : 200; }

  http::Headers h;
  // 0 means that none was set yet; the tests read this field directly, while StatusCode() would
  // show 200.
  int status = 0;
  std::string body;
  int flushes = 0;
  bool gone = false;
};

// Takes the query without its "?". It is parsed here because the connection normally does that
// before a handler runs, and parseLimit reads only QueryValues. No body source is bound.
http::Request Req(std::string_view query, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.RawQuery = std::string(query);
  r.QueryValues = http::Query::Parse(query);
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  return r;
}

TEST(Rerror, WritesTheMessageAsValidJSONOrNothing) {
  Recorder w;
  // A quote, a line end, a backslash and a control byte all need escaping in JSON; parsing the
  // body back must give the same text.
  Rerror(w, 400, "parse user: bad \"role\"\nline\\end\x01");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["message"], "parse user: bad \"role\"\nline\\end\x01");
  EXPECT_NE(w.body.back(), '\n');
  Recorder bad;
  // The byte 0xFF never occurs in UTF-8. With its default error handler dump() would throw on it,
  // so this pins the replacing one.
  Rerror(bad, 500, "not \xff utf-8");
  EXPECT_TRUE(nlohmann::json::accept(bad.body)) << bad.body;
  Recorder none;
  Rerror(none, 401);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.h.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(WritePage, SetsCountsAndCursorAndWritesOnlyFullPages) {
  db::Page full;
  full.total = 3;
  full.count = 2;
  full.next_token = "MTI=";
  full.body = "[{\"id\":\"a\"},{\"id\":\"b\"}]";
  Recorder w;
  WritePage(w, full);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("X-Count"), "2");
  EXPECT_EQ(w.h.Get("X-Total-Count"), "3");
  EXPECT_EQ(w.h.Get("Brimlet-Next-Token"), "MTI=");
  EXPECT_EQ(w.body, full.body + "\n");

  // The body "[]" is set on purpose: with a count of 0 it must not be sent, and the total of -1
  // must leave X-Total-Count out.
  db::Page empty;
  empty.total = -1;
  empty.body = "[]";
  Recorder e;
  WritePage(e, empty);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.h.Get("X-Count"), "0");
  EXPECT_FALSE(e.h.Has("X-Total-Count"));
  EXPECT_FALSE(e.h.Has("Brimlet-Next-Token"));
  EXPECT_EQ(e.body, "");

  db::Page failed;
  failed.status = Status(400, "Brimlet-Next-Token format error: x");
  Recorder f;
  WritePage(f, failed);
  EXPECT_EQ(f.status, 400);
  // Shows that the failure is noticed before the count headers are set.
  EXPECT_FALSE(f.h.Has("X-Count"));
  EXPECT_EQ(nlohmann::json::parse(f.body)["message"], "Brimlet-Next-Token format error: x");
}

TEST(WriteStreamLine, FlushesEachLineAndStopsForAGoneClient) {
  Recorder w;
  EXPECT_TRUE(WriteStreamLine(w, "{\"a\":1}"));
  EXPECT_TRUE(WriteStreamLine(w, "{\"b\":2}"));
  EXPECT_EQ(w.body, "{\"a\":1}\n{\"b\":2}\n");
  // One flush for each line: a helper that left lines in the buffer would give the same body but
  // fail here.
  EXPECT_EQ(w.flushes, 2);
  w.gone = true;
  EXPECT_FALSE(WriteStreamLine(w, "{}"));
}

TEST(ParseLimit, TakesPositiveIntegersUpToTheMaximum) {
  struct Case {
    const char* query;
    int64_t max;
    int code;
    int64_t value;
    const char* error;
  };
  // The limit may equal the maximum: 1000 passes and 1001 does not. 99999999999999999999 has 20
  // digits, while the largest 64-bit integer has 19. Of two limits the first counts, so the later
  // "x" is never parsed. The 50 is the setting's value when the query gives none.
  const Case cases[] = {
      {"", 1000, 200, 50, ""},
      {"limit=", 1000, 200, 50, ""},
      // The default is not held against the maximum.
      {"", 10, 200, 50, ""},
      {"limit=1", 1000, 200, 1, ""},
      {"limit=1000", 1000, 200, 1000, ""},
      {"limit=1001", 1000, 400, 0, "limit is bigger than max '1000'"},
      {"limit=0", 1000, 400, 0, "invalid limit integer"},
      {"limit=-5", 1000, 400, 0, "invalid limit integer"},
      {"limit=word", 1000, 400, 0, "invalid limit integer"},
      {"limit=5x", 1000, 400, 0, "invalid limit integer"},
      {"limit=99999999999999999999", 1000, 400, 0, "invalid limit integer"},
      {"limit=2&limit=x", 1000, 200, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = parseLimit(Req(c.query), c.max);
    EXPECT_EQ(r.code(), c.code) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
    // The value is read only from an ok result; a refused one holds none.
    if (r.ok()) {
      EXPECT_EQ(*r, c.value) << c.query;
    }
  }
}

TEST(GetKorvelNextToken, DecodesStandardBase64) {
  EXPECT_EQ(*getKorvelNextToken(Req("")), "");
  EXPECT_EQ(*getKorvelNextToken(Req("", {{"Brimlet-Next-Token", structs::Base64StdEncode("dom/u1")}})), "dom/u1");
  auto bad = getKorvelNextToken(Req("", {{"Brimlet-Next-Token", "!!not"}}));
  EXPECT_EQ(bad.code(), 400);
  // rfind with position 0 tests for a prefix; the cause after it is the decoder's wording.
  EXPECT_EQ(bad.error().rfind("Brimlet-Next-Token format error: ", 0), 0u) << bad.error();
}

TEST(CheckLastUpdateAtHeader, ComparesInstantsUnlessForced) {
  // Nine fraction digits, so that a difference of one nanosecond can be tested.
  auto stored = structs::ParseRFC3339("2026-12-15T08:00:00.123456789Z");
  ASSERT_TRUE(stored.ok());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    bool forced;
    std::string error;
  };
  // 09:30 at +01:30 is 08:00 UTC and so matches, while the fraction ending in 788 instead of 789
  // does not. With Brimlet-Force set, "garbage" passes because the time is not parsed at all.
  const Case cases[] = {
      {{{"Brimlet-Force", "1"}}, 200, true, ""},
      {{{"Brimlet-Force", "yes"}, {"last_updated_at", "garbage"}}, 200, true, ""},
      {{}, 400, false, "invalid last_updated_at header"},
      {{{"last_updated_at", "2026-12-15T08:00:00.123456789Z"}}, 200, false, ""},
      {{{"last_updated_at", "2026-12-15T09:30:00.123456789+01:30"}}, 200, false, ""},
      {{{"last_updated_at", "2026-12-15T08:00:00.123456788Z"}}, 400, false, "last_updated_at unmatch"},
  };
  for (const auto& c : cases) {
    auto r = checkLastUpdateAtHeader(Req("", c.headers), *stored);
    // The label is the last header's value; the case without headers needs the guard, since back()
    // on an empty vector is undefined.
    EXPECT_EQ(r.code(), c.code) << (c.headers.empty() ? "" : c.headers.back().second);
    EXPECT_EQ(r.error(), c.error);
    if (r.ok()) {
      EXPECT_EQ(*r, c.forced);
    }
  }
  auto unparsable = checkLastUpdateAtHeader(Req("", {{"last_updated_at", "yesterday"}}), *stored);
  EXPECT_EQ(unparsable.code(), 400);
  EXPECT_EQ(unparsable.error().rfind("parsing time \"yesterday\"", 0), 0u) << unparsable.error();
}

TEST(GetMkdirHeader, AcceptsTrueOrYesOnly) {
  for (const char* yes : {"true", "TRUE", "yes", "Yes"}) {
    auto r = getMkdirHeader(Req("", {{"Brimlet-Mkdir", yes}}));
    // ASSERT ends the test here on a failure, so the next line does not read a value that is not
    // there.
    ASSERT_TRUE(r.ok()) << yes;
    EXPECT_TRUE(*r) << yes;
  }
  EXPECT_FALSE(*getMkdirHeader(Req("")));
  for (const char* no : {"1", "on", "no", "false"}) {
    auto r = getMkdirHeader(Req("", {{"Brimlet-Mkdir", no}}));
    EXPECT_EQ(r.code(), 400) << no;
    EXPECT_EQ(r.error(), "invalid mkdir value, true or yes is expected");
  }
}

TEST(ReplaceEnv, ExpandsIdAndDomainAndDropsOtherReferences) {
  // An unknown name loses its dollar and braces but keeps its letters: "/a/${HOME}b" gives
  // "/a/HOMEb". In "$1x" the name is just "1", so the x is plain text. "$$" is the name "$", which
  // stands for itself and leaves one dollar. A dollar at the end or before "/" starts no reference
  // and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"/data/$id", "/data/s1"},
      {"/data/${ID}/x", "/data/s1/x"},
      {"/$DOMAIN/$domain", "/d1/d1"},
      {"/home/$USER/x", "/home/USER/x"},
      {"/a/${HOME}b", "/a/HOMEb"},
      {"$1x", "1x"},
      {"${}x", "x"},
      {"${unclosed", "unclosed"},
      {"cost$", "cost$"},
      {"a$/b", "a$/b"},
      {"$$", "$"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replaceEnv(in, "s1", "d1"), out) << in;
}

TEST(NewId, GivesDistinctZBase32UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewId();
    // A UUID has 128 bits and each character carries 5, so 25.6 is rounded up to 26.
    ASSERT_EQ(id.size(), 26u);
    for (char c : id) ASSERT_NE(structs::kZBase32Alphabet.find(c), std::string_view::npos) << id;
    seen.insert(id);
  }
  // The set drops repeats, so its size reaches 1000 only when all ids differ.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(HasDotDot, FindsOnlyWholeComponents) {
  for (const char* yes : {"..", "../a", "a/..", "a/../b", "/..", "../"}) EXPECT_TRUE(HasDotDot(yes)) << yes;
  // "a/..b/c" holds "/.." but no slash right after it, so the component is "..b". Backslashes
  // separate nothing.
  for (const char* no : {"a..b", "..a", "a..", "a/..b/c", "...", ".", "", "a\\..\\b"})
    EXPECT_FALSE(HasDotDot(no)) << no;
}

TEST(RedactedTarget, ReplacesEveryTokenValue) {
  EXPECT_EQ(RedactedTarget("/users"), "/users");
  EXPECT_EQ(RedactedTarget("/users?limit=2"), "/users?limit=2");
  EXPECT_EQ(RedactedTarget("/users?token=Basic%20cm9vdDpw&limit=2"), "/users?token=xxxxx&limit=2");
  // Both spellings of the name are caught in one target, and a=1 before them stays as it was.
  EXPECT_EQ(RedactedTarget("/f?a=1&to%6Ben=secret&token=again"), "/f?a=1&to%6Ben=xxxxx&token=xxxxx");
  // The whole name must match, not just its beginning.
  EXPECT_EQ(RedactedTarget("/f?tokens=keep"), "/f?tokens=keep");
}

}  // namespace
}  // namespace brimlet::restful
