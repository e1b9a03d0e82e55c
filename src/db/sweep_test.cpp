/*
 * Exercises the sweep frame against a running test store. The write tests seed guard keys, send
 * records through Apply or ApplyBounded with the same builder, and compare the tally of
 * transactions with the marks found in the store afterwards. The read tests store small numbered
 * entries and check the order, the logging of bad values and where a paged walk resumes. The tests
 * that store keys share one family, so they clear it before seeding and must not run at the same
 * time against one store.
 */
#include "db/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "testing/listing_testenv.h"
#include "logger/logger.h"

namespace brimlet::db::sweep {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kFamily = "korvel/test/sweep";

// Zero padding makes key order equal number order up to 999: 2 gives "002", which sorts before
// "010", while a bare "10" would sort before "2". The paging test relies on this when it expects
// K(49) as the last key of the first fifty.
std::string K(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return std::string(kFamily) + "/" + buf;
}

// ASSERT_TRUE returns from this helper only, so after a failed delete the calling test is marked
// failed but still runs on.
void Reset() {
  testenv::Client c;
  ASSERT_TRUE(c->Delete(kFamily).ok());
}

// Record i may be written when its guard key exists; writing it puts its
// mark.
struct Rec {
  int i = 0;
};
// Adds one condition and one put for each record, so a list of n records counts as n operations
// against a limit of 128. It reads nothing but its arguments, which lets the frame call it again
// for halves.
void Build(std::span<const Rec> recs, kv::Multiops& ops) {
  for (const auto& r : recs) {
    ops.exist_keys.push_back(K(r.i));
    ops.then_puts.push_back({K(r.i) + "/mark", "x"});
  }
}

std::vector<Rec> Recs(int n) {
  std::vector<Rec> out;
  for (int i = 0; i < n; ++i) out.push_back({i});
  return out;
}

// A failed read and an empty value both count as unmarked.
bool Marked(int i) {
  testenv::Client c;
  auto v = c->Get(K(i) + "/mark");
  return v.ok() && !v->empty();
}

TEST(SweepApply, HalvesUntilTheSpoilerStandsAlone) {
  Reset();
  testenv::Client c;
  // The first record lost its key between the read and the write.
  for (int i : {1, 2}) ASSERT_TRUE(c->Put(K(i), "v").ok());
  Tally t;
  const auto recs = Recs(3);
  EXPECT_EQ(Apply<Rec>("step", recs, Build, 0, &t), Status{});
  EXPECT_FALSE(Marked(0));
  EXPECT_TRUE(Marked(1));
  EXPECT_TRUE(Marked(2));
  // [0 1 2] fails, [0] is skipped, [1 2] holds.
  EXPECT_EQ(t.transactions, 3);
  EXPECT_EQ(t.committed, 2);
  EXPECT_EQ(t.skipped, 1);

  // An empty list succeeds without sending a transaction.
  Tally none;
  EXPECT_EQ(Apply<Rec>("step", {}, Build, 0, &none), Status{});
  EXPECT_EQ(none.transactions, 0);
}

// The guard keys of records [0, n), in transactions a stock store admits.
void SeedGuards(int n) {
  Reset();
  testenv::Client c;
  for (int first = 0; first < n; first += 100) {
    std::vector<kv::Pair> keys;
    for (int i = first; i < std::min(n, first + 100); ++i) keys.push_back({K(i), "v"});
    ASSERT_TRUE(c->PutMany(keys).ok());
  }
}

TEST(SweepApply, BoundedListsAndStoreLimits) {
  SeedGuards(150);
  const auto recs = Recs(150);

  Tally bounded;
  EXPECT_EQ(Apply<Rec>("step", std::span<const Rec>(recs).first(30), Build, 10, &bounded),
            Status{});
  EXPECT_EQ(bounded.transactions, 3);
  EXPECT_EQ(bounded.committed, 30);

  // The test store keeps etcd's default of 128 operations per transaction:
  // the whole list is refused for size and written in halves.
  Tally whole;
  // The refused attempt is counted as a transaction too. Halving 150 gives lists of 75, which fit
  // under 128, and since the guards all exist nothing is skipped.
  EXPECT_EQ(Apply<Rec>("step", recs, Build, 0, &whole), Status{});
  EXPECT_GT(whole.transactions, 1);
  EXPECT_EQ(whole.committed, 150);
  EXPECT_EQ(whole.skipped, 0);
  for (int i = 0; i < 150; ++i) EXPECT_TRUE(Marked(i)) << i;
}

TEST(SweepApply, BoundedListsGoOutWithoutARefusal) {
  SeedGuards(150);
  const auto recs = Recs(150);

  // One operation per record and branch: 128 fit the test store's
  // default limit, the other 22 follow; nothing is refused or split.
  Tally t;
  EXPECT_EQ(ApplyBounded<Rec>("step", recs, Build, &t), Status{});
  EXPECT_EQ(t.transactions, 2);
  EXPECT_EQ(t.committed, 150);
  for (int i = 0; i < 150; ++i) EXPECT_TRUE(Marked(i)) << i;

  // Large values are cut by bytes: two of these would pass the bound.
  const std::string big(600 * 1024, 'x');
  // One value is 614,400 bytes and fits kTxnBytes (1,048,576); two make 1,228,800 and do not.
  // Three records therefore need three transactions, although their operation count is tiny.
  Tally bytes;
  EXPECT_EQ(ApplyBounded<Rec>(
                "step", std::span<const Rec>(recs).first(3),
                [&](std::span<const Rec> part, kv::Multiops& ops) {
                  for (const auto& r : part) ops.then_puts.push_back({K(r.i) + "/big", big});
                },
                &bytes),
            Status{});
  EXPECT_EQ(bytes.transactions, 3);
  EXPECT_EQ(bytes.committed, 3);
}

TEST(SweepApply, StoreFailureEndsTheStepWithoutSplitting) {
  testenv::SharedEtcd();
  Tally t;
  const auto recs = Recs(4);
  // Four records could still be halved, so a count of one transaction shows that the error ended
  // the step and was not taken for a failed condition.
  Status s = Apply<Rec>(
      "kickThings", recs,
      [](std::span<const Rec>, kv::Multiops& ops) { ops.reads = {"bad%key"}; }, 0, &t);
  EXPECT_EQ(s.code, 500);
  EXPECT_THAT(s.error, HasSubstr("kickThings: db : "));
  EXPECT_EQ(t.transactions, 1);
  EXPECT_TRUE(TooLarge("db : etcdserver: too many operations in txn request"));
  EXPECT_FALSE(TooLarge("db : context deadline exceeded"));
}

// Keeps log lines in memory. The test holds the sink by shared pointer, so the lines stay readable
// after the logger is switched back.
struct Capture : logger::Sink {
  void Write(std::string_view line, logger::LogLevel) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

Result<int> DecodeInt(std::string_view v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return Status{400, "not a number"};
  }
  return std::stoi(std::string(v));
}

TEST(SweepRead, FamiliesInOrderAndUndecodableEntriesLogged) {
  Reset();
  testenv::Client c;
  const std::string a = std::string(kFamily) + "/a", b = std::string(kFamily) + "/b";
  // Family a sorts before b, yet the read below asks for b first. Seeing 1 before 2 and 4 proves
  // that the requested order of families wins over key order.
  ASSERT_TRUE(c->PutMany({{b + "/1", "1"}, {a + "/2", "2"}, {a + "/3", "three"}, {a + "/4", "4"}})
                  .ok());
  auto read = ReadFamilies("sweepNumbers", {b, a});
  ASSERT_TRUE(read.ok()) << read.error();
  auto sink = std::make_shared<Capture>();
  // The logger is global, so the previous one is kept and put back right after the walk, before an
  // assertion can leave the test early.
  const auto previous = logger::Get();
  logger::Set(logger::Logger(sink, logger::LogLevel::Info, false));
  std::vector<int> seen;
  Walk<int>("sweepNumbers", *read, DecodeInt, [&](int& v, const kv::KVEntry&) { seen.push_back(v); });
  logger::Set(*previous);
  EXPECT_THAT(seen, ElementsAre(1, 2, 4));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0], HasSubstr(R"("message":"sweepNumbers")"));
  EXPECT_THAT(sink->lines[0], HasSubstr(R"("key":")" + a + "/3\""));
  EXPECT_THAT(sink->lines[0], HasSubstr(R"("value":"three")"));
  EXPECT_THAT(sink->lines[0], HasSubstr(R"("error":"not a number")"));
}

TEST(SweepRead, PagesFromAStartKey) {
  Reset();
  testenv::Client c;
  std::vector<kv::Pair> keys;
  for (int i = 0; i < 120; ++i) keys.push_back({K(i), std::to_string(i)});
  ASSERT_TRUE(c->PutMany({keys.begin(), keys.begin() + 100}).ok());
  ASSERT_TRUE(c->PutMany({keys.begin() + 100, keys.end()}).ok());

  // Bounded walks carry on where the last one stopped and start afresh
  // after the end.
  std::vector<size_t> sizes;
  // The default verdict is success and go on, so only the page bound or the end of the family
  // stops these walks.
  auto count = [&](const PageRead& p) {
    sizes.push_back(p.entries.size());
    return PageVerdict{};
  };
  auto next = WalkPages("sweepTest", kFamily, "", 50, 1, count);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, K(49));
  next = WalkPages("sweepTest", kFamily, *next, 50, 1, count);
  EXPECT_EQ(*next, K(99));
  // The third walk reads the remaining entries 100 to 119, reaches the end and hands back the
  // start key for a fresh walk.
  next = WalkPages("sweepTest", kFamily, *next, 50, 1, count);
  EXPECT_EQ(*next, "");
  EXPECT_THAT(sizes, ElementsAre(50, 50, 20));

  sizes.clear();
  next = WalkPages("sweepTest", kFamily, "", 50, 0, count);
  EXPECT_EQ(*next, "");
  EXPECT_THAT(sizes, ElementsAre(50, 50, 20));

  sizes.clear();
  // Stopping is not a failure: the walk succeeds after one page and returns K(49), because entries
  // remain beyond it.
  next = WalkPages("sweepTest", kFamily, "", 50, 0, [&](const PageRead& p) {
    sizes.push_back(p.entries.size());
    return PageVerdict{Status{}, false};
  });
  EXPECT_EQ(*next, K(49));
  EXPECT_THAT(sizes, ElementsAre(50));

  // The start key itself is excluded, so starting at K(118) leaves only K(119).
  auto page = ReadPage("sweepTest", kFamily, K(118), 50);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->last_key, K(119));
  EXPECT_FALSE(page->more);
}

}  // namespace
}  // namespace brimlet::db::sweep
