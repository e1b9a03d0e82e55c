// Audit events against a real etcd: their keys, the same transaction as
// the change, listing, watching and retention.
#include "db/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/listing_testenv.h"
#include "structs/encoding.h"
#include "structs/uid.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using json = nlohmann::json;
using structs::Base64StdEncode;
using structs::Base64URLEncode;

struct Rec {
  static constexpr std::string_view kEventResource = "User";
  std::string Name;
  std::string Domain;
  std::string Lastupdatedby;
  std::string ToJSON() const { return json{{"name", Name}, {"password", ""}}.dump(); }
};

// A record without the audit fields.
struct Bare {
  // With neither Domain nor Lastupdatedby to read, both of those key parts come out empty.
  static constexpr std::string_view kEventResource = "share";
  std::string ToJSON() const { return "{}"; }
};

class Events : public ::testing::Test {
 protected:
  void SetUp() override { testenv::SharedEtcd(); }
};

TEST(EventKeys, EveryPartKeepsItsPlace) {
  // The domain "d?>" encodes differently in the two alphabets ("ZD8+" in
  // the standard one), so the test sees which one each part uses.
  Rec r{"n", "d?>", "u?>"};
  // One record gives one pair. Its key is the fixed family name, the domain, the user, the
  // resource in lower case ("User" becomes "user"), the method and the event's own id.
  auto pairs = GetEventPairs(r, "post");
  ASSERT_EQ(pairs.size(), 1u);
  const std::string base = "korvel/evt/dom/res/usr/met/" + Base64URLEncode("d?>") + "/" +
                           Base64StdEncode("u?>") + "/user/post/";
  // The bytes 64 3F 3E split into the six-bit groups 25, 3, 60 and 62. Only 62 differs between the
  // alphabets: "-" for URLs, "+" in the standard one.
  EXPECT_EQ(Base64URLEncode("d?>"), "ZD8-");
  EXPECT_EQ(Base64StdEncode("u?>"), "dT8+");
  ASSERT_THAT(pairs[0].Key, ::testing::StartsWith(base));
  // What follows the base is the id alone, and the stored value must carry the same one.
  const std::string id = pairs[0].Key.substr(base.size());
  EXPECT_THAT(id, MatchesRegex("ev\\.[0-9a-v]{20}"));

  auto e = Event::FromJSON(pairs[0].Val);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->ID, id);
  EXPECT_EQ(e->Resource, "user");
  EXPECT_EQ(e->Method, "post");
  EXPECT_EQ(e->Subject, R"({"name":"n","password":""})");
  EXPECT_LT((structs::Time::Now().Sub(e->CreatedAt)), 5s);
  // Members in their order, the subject as the record wrote it.
  EXPECT_THAT(pairs[0].Val,
              MatchesRegex("\\{\"id\":\"ev\\.[0-9a-v]{20}\",\"resource\":\"user\",\"method\":"
                           "\"post\",\"subject\":\\{\"name\":\"n\",\"password\":\"\"\\},"
                           "\"created_at\":\"[0-9T:.+Z-]+\"\\}"));

  // Empty parts stay empty segments, so no part moves into another's place.
  Rec nodomain{"n", "", "u?>"};
  // An empty domain leaves two slashes in a row, so the user is still the second part after "met".
  EXPECT_THAT(GetEventPairs(nodomain, "put")[0].Key,
              ::testing::StartsWith("korvel/evt/dom/res/usr/met//dT8+/user/put/ev."));
  Bare bare;
  // The record is passed by pointer here. With domain and user both missing, three slashes stand
  // before the resource.
  EXPECT_THAT(GetEventPairs(&bare, "delete")[0].Key,
              ::testing::StartsWith("korvel/evt/dom/res/usr/met///share/delete/ev."));

  // Two events of one record never collide.
  EXPECT_NE(GetEventPairs(r, "put")[0].Key, GetEventPairs(r, "put")[0].Key);

  // Empty parts at the end are dropped with their slashes, while an empty part before a filled one
  // stays, as in "met//dT8+". No prefix ends in a slash.
  EXPECT_EQ(EventListPrefix("", "", "", ""), "korvel/evt/dom/res/usr/met");
  EXPECT_EQ(EventListPrefix("d?>", "", "", ""), "korvel/evt/dom/res/usr/met/ZD8-");
  EXPECT_EQ(EventListPrefix("", "u?>", "", ""), "korvel/evt/dom/res/usr/met//dT8+");
  EXPECT_EQ(EventListPrefix("d?>", "u?>", "user", "post"),
            "korvel/evt/dom/res/usr/met/ZD8-/dT8+/user/post");

  // Empty method and subject are left out of the text, but created_at is written even for the zero
  // time, which prints as year 1.
  Event minimal;
  minimal.ID = "ev.x";
  minimal.Resource = "user";
  EXPECT_EQ(minimal.ToJSON(),
            R"({"id":"ev.x","resource":"user","created_at":"0001-01-01T00:00:00Z"})");
  // A JSON array in place of an object and a time that does not parse are both the caller's error,
  // 400, not a store failure.
  EXPECT_EQ(Event::FromJSON("[1]").code(), 400);
  EXPECT_EQ(Event::FromJSON(R"({"created_at":"soon"})").code(), 400);
}

TEST_F(Events, StoredWithTheChangeListedAndWatched) {
  const std::string domain = "evdomain";
  std::stop_source stop;
  // The watch must be open before the write below, or the event would be stored without being
  // seen. The first argument does not narrow what arrives.
  auto watch = WatchEvents("ignored", domain, "", "", "", stop.get_token());
  ASSERT_TRUE(watch.ok()) << watch.error();

  Rec r{"alice", domain, "admin"};
  const std::string record_key = "korvel/t/events/alice";
  auto events = GetEventPairs(r, "post");
  {
    testenv::Client c;
    kv::Multiops ops;
    // The puts take effect only if the record is absent, so this test needs a store in which the
    // key was never written.
    ops.not_exist = {record_key};
    ops.then_puts = {{record_key, r.ToJSON()}};
    ops.then_puts.insert(ops.then_puts.end(), events.begin(), events.end());
    auto m = c->Multiop(ops);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(m->succeeded);
    // One revision for the change and its event.
    auto rec = c->GetMany({record_key, events[0].Key});
    ASSERT_TRUE(rec.ok());
    ASSERT_EQ(rec->entries().size(), 2u);
    // etcd gives all writes of one transaction the same revision. Equal create revisions therefore
    // show that neither the change nor its event can exist without the other.
    EXPECT_EQ(rec->entries()[0].create_revision, rec->entries()[1].create_revision);
  }

  std::string text;
  // The watch hands over the stored value as it is, byte for byte, without encoding it again.
  ASSERT_EQ((*watch)->Next(&text, 5s), EventWatch::Recv::kText);
  EXPECT_EQ(text, events[0].Val);

  // Listing narrows by domain, user, resource and method.
  struct Case {
    // An empty part means no filter on it; count is the number of events that should match.
    std::string d, u, res, met;
    int64_t count;
  };
  for (const auto& c : std::vector<Case>{{domain, "", "", "", 1},
                                         {domain, "admin", "", "", 1},
                                         {domain, "admin", "user", "", 1},
                                         {domain, "admin", "user", "post", 1},
                                         {domain, "admin", "user", "put", 0},
                                         {domain, "other", "", "", 0},
                                         {"otherdomain", "", "", "", 0}}) {
    // The limit of 10 is above every expected count, so each case fits on a single page.
    Page p = ListEventsWithSort("", false, c.d, c.u, c.res, c.met, 10);
    ASSERT_TRUE(p.ok()) << p.status.error;
    EXPECT_EQ(p.count, c.count) << c.d << "/" << c.u << "/" << c.res << "/" << c.met;
    if (c.count == 1) {
      EXPECT_EQ(p.body, "[" + events[0].Val + "]");
    }
  }
  // "@" is not a readable page token, so the listing is refused with 400 instead of starting from
  // the first event.
  Page bad = ListEventsWithSort("@", false, domain, "", "", "", 10);
  EXPECT_EQ(bad.status.code, 400);
  EXPECT_THAT(bad.status.error, ::testing::StartsWith("list events: Brimlet-Next-Token format error: "));

  // A deletion arrives as the empty text.
  {
    testenv::Client c;
    ASSERT_TRUE(c->Delete(events[0].Key).ok());
  }
  // The return value must be checked along with the text: kText with an empty text is a deletion,
  // while kTimeout means that nothing came.
  ASSERT_EQ((*watch)->Next(&text, 5s), EventWatch::Recv::kText);
  EXPECT_EQ(text, "");

  // Events of other domains are not watched.
  Rec other{"bob", "elsewhere", "admin"};
  {
    testenv::Client c;
    ASSERT_TRUE(c->Put(GetEventPairs(other, "post")[0].Key, "{}").ok());
  }
  // Showing that nothing arrives costs the whole wait, hence 300ms here instead of 5s.
  EXPECT_EQ((*watch)->Next(&text, 300ms), EventWatch::Recv::kTimeout);

  // The token given to WatchEvents ends the watch from outside; Next then reports kClosed, which
  // differs from a mere timeout.
  stop.request_stop();
  EXPECT_EQ((*watch)->Next(&text, 5s), EventWatch::Recv::kClosed);
}

TEST_F(Events, WatchStopsWhileAnEventWaitsToBeTaken) {
  // No stop token is passed this time, so the watch is ended by its own Stop.
  auto watch = WatchEvents("", "stopdomain", "", "", "");
  ASSERT_TRUE(watch.ok());
  Rec r{"x", "stopdomain", "u"};
  {
    testenv::Client c;
    // GetEventPairs runs anew in each round and makes a new id, so these are three keys and three
    // events, not one key written three times.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Put(GetEventPairs(r, "put")[0].Key, "{}").ok());
  }
  std::string text;
  // Only the first event is taken, which leaves up to two waiting when Stop is called.
  ASSERT_EQ((*watch)->Next(&text, 5s), EventWatch::Recv::kText);
  (*watch)->Stop();
  // What was already handed over may still be read, then the end.
  for (int i = 0; i < 3; ++i) {
    // Three events less the one taken leave at most two to read, so the third call at the latest
    // must report the end.
    if ((*watch)->Next(&text, 5s) == EventWatch::Recv::kClosed) return;
  }
  FAIL() << "the watch did not close";
}

// Events under a domain whose encoded form sorts after every other test's,
// so that a pass from its folder sees only these.
const std::string kLastDomain = "\xCF\x3C\xF3\xCF\x3C\xF3";

// Builds the key and the value by hand, since GetEventPairs would stamp the current time. The id
// comes from the user, so a second call with the same user overwrites the first event. A failed
// put is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string PutEvent(testenv::Client& c, const structs::Time& created, std::string_view user) {
  Event e;
  e.ID = "ev." + std::string(user);
  e.Resource = "user";
  e.Method = "put";
  e.CreatedAt = created;
  const std::string key = EventKey(kLastDomain, user, "user", "put", e.ID);
  EXPECT_TRUE(c->Put(key, e.ToJSON()).ok());
  return key;
}

// True only when the read succeeded and the value is not empty.
bool Exists(testenv::Client& c, const std::string& key) {
  auto v = c->Get(key);
  return v.ok() && !v->empty();
}

TEST_F(Events, RetentionRemovesOnlyStrictlyOlderEvents) {
  // The bytes CF 3C F3 split into four six-bit groups of 51, which is "z", the last character of
  // the URL alphabet in byte order.
  ASSERT_EQ(Base64URLEncode(kLastDomain), "zzzzzzzz");
  testenv::Client c;
  const auto period = std::chrono::hours(720);
  const structs::Time now = structs::Time::Now();
  // The three ages lie around the 720 h limit: one nanosecond over, exactly on it, and one second
  // under. The sweep gets this same now, so no time passes between writing and judging.
  const std::string older = PutEvent(c, now.Add(-period - 1ns), "a");
  const std::string exact = PutEvent(c, now.Add(-period), "b");
  const std::string young = PutEvent(c, now.Add(-period + 1s), "c");
  // Neither this value nor the next gives a creation time, and "ev.d" and "ev.e" hold no time
  // either. Events that cannot be dated must be kept.
  const std::string junk = EventKey(kLastDomain, "d", "user", "put", "ev.d");
  const std::string timeless = EventKey(kLastDomain, "e", "user", "put", "ev.e");
  ASSERT_TRUE(c->Put(junk, "not an event").ok());
  ASSERT_TRUE(c->Put(timeless, "{}").ok());

  std::stop_source stop;
  // Opened after the puts and before the sweep, so the first thing it delivers is the removal.
  auto watch = WatchEvents("", kLastDomain, "", "", "", stop.get_token());
  ASSERT_TRUE(watch.ok());

  const std::string start = EventListPrefix(kLastDomain, "", "", "");
  auto r = CleanEventsOlderThan(start, 50, period, now);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");  // the batch was not full
  EXPECT_FALSE(Exists(c, older));
  EXPECT_TRUE(Exists(c, exact));
  EXPECT_TRUE(Exists(c, young));
  EXPECT_TRUE(Exists(c, junk));
  EXPECT_TRUE(Exists(c, timeless));
  std::string text;
  ASSERT_EQ((*watch)->Next(&text, 5s), EventWatch::Recv::kText);
  EXPECT_EQ(text, "");

  // One nanosecond later the event of exactly that age goes too.
  r = CleanEventsOlderThan(start, 50, period, now.Add(1ns));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(Exists(c, exact));
  EXPECT_TRUE(Exists(c, young));

  // The built-in period (720 h) through the knob.
  const std::string ancient = PutEvent(c, now.Add(-period - 1min), "f");
  r = BGCleanEvents(start, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(Exists(c, ancient));
  EXPECT_TRUE(Exists(c, young));
}

TEST_F(Events, RetentionDatesAnEventWithoutItsTimeByItsId) {
  testenv::Client c;
  const structs::Time now = structs::Time::Now();
  // An id made at a given second: its first four bytes are the seconds.
  auto id_at = [](const structs::Time& t) {
    // A new UID supplies the remaining bytes, so two ids for the same second still differ.
    structs::UID::Bytes b = structs::NewUID().bytes();
    const uint32_t sec = static_cast<uint32_t>(t.Unix());
    // The seconds go in with the highest byte first: the shifts are 24, 16, 8 and 0, so 0x01020304
    // becomes 01 02 03 04.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(sec >> (24 - 8 * i));
    return "ev." + structs::UID(b).String();
  };
  auto put = [&](std::string_view user, const std::string& id) {
    const std::string key = EventKey(kLastDomain, user, "user", "put", id);
    // The value has no created_at, which leaves the id as the only source of the age.
    EXPECT_TRUE(c->Put(key, R"({"id":")" + id + R"(","resource":"user","method":"put"})").ok());
    return key;
  };
  const std::string old_id = put("ida", id_at(now.Add(-3h)));
  const std::string young_id = put("idb", id_at(now.Add(-30min)));
  const std::string no_uid = put("idc", "ev.not-an-id");
  // With one hour to keep, the id from three hours ago is expired and the one from 30 minutes ago
  // is not. The third id is no UID, so its event stays.
  auto r = CleanEventsOlderThan(EventListPrefix(kLastDomain, "", "", ""), 0, 1h, now);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(Exists(c, old_id));
  EXPECT_TRUE(Exists(c, young_id));
  EXPECT_TRUE(Exists(c, no_uid));
}

TEST_F(Events, RetentionWalksTheFamilyInBatches) {
  testenv::Client c;
  const structs::Time now = structs::Time::Now();
  std::vector<std::string> keys;
  // Users whose encoded forms sort in this order, after every other user
  // of the domain.
  for (std::string u : {"walk1", "walk2", "walk3", "walk4", "walk5"}) {
    // Only the last digit differs, and the encoded users end in "azE=", "azI=", "azM=", "azQ=" and
    // "azU=", which sort the same way.
    keys.push_back(PutEvent(c, now.Add(-2h), u));
  }
  std::string start = EventListPrefix(kLastDomain, "walk1", "", "");
  std::vector<std::string> seen;
  for (int pass = 0; pass < 3; ++pass) {
    // Five events in batches of two take three passes: two, two, then one. Each pass starts from
    // what the last one returned.
    auto r = CleanEventsOlderThan(start, 2, 1h, now);
    ASSERT_TRUE(r.ok()) << r.error();
    seen.push_back(*r);
    start = *r;
  }
  // Full batches with more behind them return their last key, even though
  // it was removed; the next pass goes on after it.
  EXPECT_EQ(seen[0], keys[1]);
  EXPECT_EQ(seen[1], keys[3]);
  EXPECT_EQ(seen[2], "");
  for (const auto& k : keys) EXPECT_FALSE(Exists(c, k)) << k;

  // More expired events than one transaction may delete, in one pass.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back(PutEvent(c, now.Add(-2h), "many" + std::to_string(i)));
  // A limit of 0 sets no batch size here: all 70 must go in this one call, which then returns the
  // empty position.
  auto r = CleanEventsOlderThan(EventListPrefix(kLastDomain, "", "", ""), 0, 1h, now);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
  for (const auto& k : many) EXPECT_FALSE(Exists(c, k)) << k;
}

class EventStoreFailures : public ::testing::Test {
 protected:
  // In this style the child process runs the test binary afresh, so it does not inherit the
  // threads and connections of tests that ran before.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EventStoreFailures, NoClient) {
  // The settings source is replaced only inside the child process, so other tests keep theirs. The
  // results come back as text on stderr. The watch and the sweep each carry a value beside their
  // 500: a watch that is already closed, and an empty position.
  EXPECT_EXIT(
      {
        kv::ConnectionSettings s;
        s.endpoints = {"http://127.0.0.1:" + std::to_string(testing::FreePort())};
        s.timeout = std::chrono::milliseconds(300);
        kv::SetConnectionSettingsSource([s] { return s; });
        auto w = WatchEvents("", "d", "", "", "");
        std::string text;
        const bool closed =
            w.has_value() && (*w)->Next(&text, std::chrono::seconds(1)) == EventWatch::Recv::kClosed;
        auto r = BGCleanEvents("", 50);
        Page p = ListEventsWithSort("", true, "d", "", "", "", 5);
        std::fprintf(stderr, "watch %d closed %d clean %d [%s] list %d\n", w.code(), closed,
                     r.code(), r.has_value() ? r->c_str() : "-", p.status.code);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "watch 500 closed 1 clean 500 \\[\\] list 500");
}

TEST_F(EventStoreFailures, SweepReadFails) {
  // Exit codes 2 and 3 tell a failed setup from a failed check. The first sweep matters: with a
  // pooled client the second one gets as far as its read, and the error names that step. On
  // failure the position is empty, not the "x" passed in.
  EXPECT_EXIT(
      {
        auto etcd = testing::EtcdCluster::Start();
        if (!etcd.ok()) std::_Exit(2);
        kv::ConnectionSettings s = (*etcd)->Settings(std::chrono::milliseconds(500));
        kv::SetConnectionSettingsSource([s] { return s; });
        if (!BGCleanEvents("", 50).ok()) std::_Exit(3);  // leaves a client in the pool
        (*etcd)->Kill(0);
        auto r = BGCleanEvents("x", 50);
        std::fprintf(stderr, "clean %d [%s] %s\n", r.code(), r->c_str(), r.error().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "clean 500 \\[\\] sweepEvents: db : ");
}

}  // namespace
}  // namespace brimlet::db
