/*
 * Exercises the plain list, the keyed map and the shared text, first from one thread and then
 * under contention. The concurrent list and map tests keep their threads in an inner block, whose
 * end joins them, so the totals are checked only after the last push. The text test instead reads
 * while its writers are still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "structs/alist.h"
#include "structs/amap.h"
#include "structs/synctext.h"

namespace brimlet::structs {
namespace {

// Close changes only what Closed reports: pushes and pops go on as before, and an empty list gives
// nothing rather than waiting.
TEST(PlainAList, FifoThroughTheInterfaceAndCloseIsOnlyAMark) {
  AList<std::string> list;
  AListI<std::string>& li = list;
  EXPECT_FALSE(li.Pop().has_value());
  li.Push("a");
  li.Push("b");
  EXPECT_EQ(li.Len(), 2);
  li.Close();
  EXPECT_TRUE(li.Closed());
  li.Push("c");  // still accepted after Close
  EXPECT_EQ(li.Pop(), "a");
  EXPECT_EQ(li.Pop(), "b");
  EXPECT_EQ(li.Pop(), "c");
  EXPECT_FALSE(li.Pop().has_value());
  EXPECT_EQ(li.Len(), 0);
  EXPECT_TRUE(li.Closed());
}

// The optional around the result tells a stored null pointer from an empty list.
TEST(PlainAList, HoldsMoveOnlyValuesAndNothingDiffersFromAnEmptyElement) {
  AList<std::unique_ptr<int>> list;
  list.Push(nullptr);  // an element that is itself "empty"
  auto got = list.Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  EXPECT_FALSE(list.Pop().has_value());
}

TEST(PlainAList, ConcurrentPushersAndPoppersLoseNothing) {
  AList<int> list;
  constexpr int kPushers = 4, kEach = 20000;
  std::atomic<int64_t> sum{0}, popped{0};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kPushers; ++p) {
      threads.emplace_back([&] {
        for (int i = 1; i <= kEach; ++i) list.Push(i);
      });
    }
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([&] {
        // An empty list may only mean that the pushers are behind, so the poppers stop by count,
        // at 80,000. A lost element would keep them looping forever.
        while (popped.load() < kPushers * kEach) {
          if (auto v = list.Pop()) {
            sum += *v;
            ++popped;
          }
        }
      });
    }
  }
  // Each pusher adds 1 to 20,000, which is 200,010,000, so four give 800,040,000. A lost or
  // doubled value would change the sum.
  EXPECT_EQ(sum.load(), int64_t{kPushers} * kEach * (kEach + 1) / 2);
  EXPECT_EQ(list.Len(), 0);
}

// Unlike the list's Pop, the map's leaves the entry in place, so a second Pop of the key gives the
// same value and Len stays.
TEST(AMap, PopReadsWithoutRemovingAndPushReplaces) {
  AMap<int> m;
  EXPECT_FALSE(m.Pop("a").has_value());
  m.Push("a", 1);
  m.Push("b", 2);
  EXPECT_EQ(m.Pop("a"), 1);
  EXPECT_EQ(m.Pop("a"), 1);
  EXPECT_EQ(m.Len(), 2);
  m.Push("a", 3);
  EXPECT_EQ(m.Pop("a"), 3);
  EXPECT_EQ(m.Len(), 2);
  EXPECT_FALSE(m.Pop("c").has_value());
  EXPECT_FALSE(m.Closed());
  m.Close();
  EXPECT_TRUE(m.Closed());
  m.Push("c", 4);
  EXPECT_EQ(m.Pop("c"), 4);
  EXPECT_EQ(m.Len(), 3);
}

TEST(AMap, LenCountsDistinctKeysUnderConcurrentPushes) {
  AMap<int> m;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Half the keys are shared between threads.
        for (int i = 0; i < 1000; ++i) {
          m.Push(i % 2 ? "shared" + std::to_string(i)
                       : "t" + std::to_string(t) + "_" + std::to_string(i),
                 i);
        }
      });
    }
  }
  // Odd numbers give 500 keys common to the four threads, even ones 500 keys for each thread:
  // 2,500 in all.
  EXPECT_EQ(m.Len(), 500 + 4 * 500);
}

}  // namespace
}  // namespace brimlet::structs

// Stages record errors while status tasks encode them: every read must be
// one whole text that some writer set, never a mix or a freed buffer (a
// plain string here fails under the sanitizers and often crashes).
TEST(SyncText, ConcurrentSetsAndReadsSeeWholeTexts) {
  // The lengths differ too, so one text's size with the other's bytes would compare unequal to
  // both.
  const std::string a(200, 'a'), b(3000, 'b');
  brimlet::structs::SyncText t;
  t = a;
  std::atomic<bool> stop{false};
  // Declared after the text and the flag, so the writers are joined before what they refer to is
  // destroyed.
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      while (!stop) t = (w == 0 ? a : b);
    });
  }
  int bad = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string s = t;
    if (s != a && s != b) ++bad;
  }
  // The writers watch only this flag, not the jthread's own stop token; without it the join at the
  // end would never return.
  stop = true;
  EXPECT_EQ(bad, 0);

  // A writer may still be finishing its last store here, so either text is right.
  brimlet::structs::SyncText copy(t);
  EXPECT_TRUE(copy == a || copy == b);
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.find("x"), std::string::npos);
}
