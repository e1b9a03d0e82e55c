#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "structs/alist.h"
#include "structs/amap.h"

namespace brimlet::structs {
namespace {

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
        while (popped.load() < kPushers * kEach) {
          if (auto v = list.Pop()) {
            sum += *v;
            ++popped;
          }
        }
      });
    }
  }
  EXPECT_EQ(sum.load(), int64_t{kPushers} * kEach * (kEach + 1) / 2);
  EXPECT_EQ(list.Len(), 0);
}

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
  EXPECT_EQ(m.Len(), 500 + 4 * 500);
}

}  // namespace
}  // namespace brimlet::structs
