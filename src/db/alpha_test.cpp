#include "db/alpha.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/filesjob_testing.h"
#include "testing/helpers.h"
#include "kv/kv.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;

class Election : public ::testing::Test {
 protected:
  void SetUp() override { jobtest::Wipe(); }
  std::string Key(std::string_view server) { return AlphaKey(kv::ClusterIDValue(), server); }
};

TEST_F(Election, OneDaemonIsPrimaryAtOnce) {
  auto t = CompeteAlpha("c.a", "", 0, 2min);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(t->primary);
  EXPECT_TRUE(t->stale_key.empty());
  EXPECT_FALSE(jobtest::Get(Key("c.a")).empty());
}

TEST_F(Election, TheSmallerKeyWinsAndAStaleOneIsTakenOver) {
  ASSERT_TRUE(CompeteAlpha("c.b", "", 0, 2min).ok());
  auto b = CompeteAlpha("c.b", "", 0, 2min);
  auto a = CompeteAlpha("c.a", "", 0, 2min);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->primary);  // smaller, joins and takes over at once
  b = CompeteAlpha("c.b", "", 0, 2min);
  EXPECT_FALSE(b->primary);
  EXPECT_TRUE(b->stale_key.empty());

  // a stops; three minutes later b finds its heartbeat stale ...
  const auto later = [] { return structs::Time::Now().Add(3min); };
  b = CompeteAlpha("c.b", "", 0, 2min, later);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->primary);
  EXPECT_EQ(b->stale_key, Key("c.a"));
  EXPECT_GT(b->stale_version, 0);
  // ... and deletes it on its next turn, primary in that very turn.
  auto b2 = CompeteAlpha("c.b", b->stale_key, b->stale_version, 2min, later);
  ASSERT_TRUE(b2.ok());
  EXPECT_TRUE(b2->primary);
  EXPECT_TRUE(jobtest::Get(Key("c.a")).empty());
}

TEST_F(Election, AStaleKeyWrittenAgainIsKept) {
  ASSERT_TRUE(CompeteAlpha("c.a", "", 0, 2min).ok());
  const auto later = [] { return structs::Time::Now().Add(3min); };
  auto b = CompeteAlpha("c.b", "", 0, 2min, later);
  ASSERT_EQ(b->stale_key, Key("c.a"));
  // a was slow, not gone: it writes again before b's next turn.
  ASSERT_TRUE(CompeteAlpha("c.a", "", 0, 2min, later).ok());
  auto b2 = CompeteAlpha("c.b", b->stale_key, b->stale_version, 2min, later);
  ASSERT_TRUE(b2.ok());
  EXPECT_FALSE(b2->primary);
  EXPECT_FALSE(jobtest::Get(Key("c.a")).empty());
  EXPECT_TRUE(CompeteAlpha("c.a", "", 0, 2min, later)->primary);
}

TEST_F(Election, AHeartbeatThatIsNoNumberIsNeverStale) {
  testenv::Client c;
  ASSERT_TRUE(c->Put(Key("c.0"), "soon").ok());
  auto b = CompeteAlpha("c.b", "", 0, 1ns, [] { return structs::Time::Now().Add(1000h); });
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->primary);
  EXPECT_TRUE(b->stale_key.empty());
}

// Two daemons with their own turn loops; the first stops its heartbeat
// (its loop ends, as when it loses the store). Sampled every 100 ms: one
// primary while both run, never both, and the second takes over.
TEST_F(Election, TakeoverWithoutOverlap) {
  constexpr auto kTimeout = 3s;
  constexpr auto kInterval = 250ms;
  AlphaRole a("c.a", kTimeout), b("c.b", kTimeout);
  std::atomic<bool> a_runs{true}, stop{false};
  std::atomic<int> b_turns{0};
  auto loop = [&](AlphaRole& role, std::atomic<bool>* runs) {
    while (!stop) {
      if (!runs || *runs) {
        EXPECT_TRUE(role.Turn().ok());
      }
      if (&role == &b) ++b_turns;
      // Pacing: a turn each interval, as the product's loop takes them.
      std::this_thread::sleep_for(kInterval);
    }
  };
  std::jthread ta(loop, std::ref(a), &a_runs), tb(loop, std::ref(b), nullptr);

  int both = 0, a_primary = 0, b_primary = 0;
  // The first turns are waited for, not guessed at: b may win a turn
  // begun before a had written, and steps down at its next; the samples
  // start once the smaller key won and b has turned twice since.
  const bool settled = testing::Eventually([&] { return a.IsAlpha(); }) && [&] {
    const int seen = b_turns.load();
    return testing::Eventually([&] { return b_turns.load() >= seen + 2; });
  }() && !b.IsAlpha();
  if (!settled) {
    stop = true;  // the loops end before the threads are joined
    FAIL() << "a never became the only primary";
  }
  // Sampling pace, not a wait: the heartbeat time-out is twelve turns
  // long, so a busy machine does not end a's role between two samples.
  for (int i = 0; i < 20; ++i) {
    const bool pa = a.IsAlpha(), pb = b.IsAlpha();
    both += pa && pb;
    a_primary += pa;
    b_primary += pb;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(a_primary, 20);
  EXPECT_EQ(b_primary, 0);

  a_runs = false;
  // Sampled until b took over, for as long as a loaded machine may need.
  bool taken_over = false;
  (void)testing::Eventually([&] {
    const bool pa = a.IsAlpha(), pb = b.IsAlpha();
    both += pa && pb;
    taken_over = taken_over || pb;
    return taken_over;
  });
  stop = true;
  EXPECT_EQ(both, 0);
  EXPECT_TRUE(taken_over);
  EXPECT_FALSE(a.IsAlpha());
  EXPECT_TRUE(jobtest::Get(Key("c.a")).empty());
}

}  // namespace
}  // namespace brimlet::db
