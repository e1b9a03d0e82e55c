#include "xfer/alist/alist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/helpers.h"

namespace brimlet::xfer::alist {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

TEST(AList, WaitingPopGetsALaterPush) {
  AList<std::string> list;
  auto got = std::async(std::launch::async, [&] { return list.Pop(true); });
  EXPECT_EQ(got.wait_for(30ms), std::future_status::timeout);
  list.Push("file");
  EXPECT_EQ(got.get(), "file");
  EXPECT_EQ(list.Len(), 0);
}

TEST(AList, PopWithoutWaitReturnsNothingAtOnce) {
  AList<int> list;
  EXPECT_FALSE(list.Pop(false).has_value());
  list.Push(0);  // an element equal to the "empty" int
  EXPECT_EQ(list.Pop(false), 0);
}

TEST(AList, CloseWakesReadersAfterTheyDrain) {
  AList<int> list;
  list.Push(1);
  list.Push(2);
  list.Close();
  list.Push(3);  // a push after Close is still handed out
  EXPECT_EQ(list.Len(), 3);
  EXPECT_EQ(list.Pop(true), 1);
  EXPECT_EQ(list.Pop(true), 2);
  EXPECT_EQ(list.Pop(true), 3);
  EXPECT_FALSE(list.Pop(true).has_value());  // closed and empty: no wait
  EXPECT_FALSE(list.Pop(false).has_value());

  AList<int> open;
  std::vector<std::future<std::optional<int>>> readers;
  std::atomic<int> tids[3] = {0, 0, 0};
  for (auto& tid : tids) {
    readers.push_back(std::async(std::launch::async, [&] {
      tid = testing::ThreadID();
      return open.Pop(true);
    }));
  }
  // Close must wake readers already waiting, not only stop new ones.
  EXPECT_TRUE(Eventually([&] {
    return testing::Sleeping(tids[0]) && testing::Sleeping(tids[1]) && testing::Sleeping(tids[2]);
  }));
  open.Close();
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(r.get().has_value());
  }
}

// A timed pop: an element pushed meanwhile ends the wait early; with
// none it gives up at the deadline; Drained tells that from the end.
TEST(AList, PopUntilWaitsNoLaterThanTheDeadline) {
  AList<int> list;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(list.PopUntil(t0 + 30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_FALSE(list.Drained());

  // A deadline no run reaches: only the push can end this wait.
  std::atomic<int> tid{0};
  auto got = std::async(std::launch::async, [&] {
    tid = testing::ThreadID();
    return list.PopUntil(std::chrono::steady_clock::now() + 24h);
  });
  EXPECT_TRUE(Eventually([&] { return testing::Sleeping(tid); }));
  list.Push(7);
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);

  list.Push(8);
  list.Close();
  EXPECT_FALSE(list.Drained());
  EXPECT_EQ(list.PopUntil(std::chrono::steady_clock::now() + 5s), 8);
  // Closed: no wait, however far the deadline.
  auto none = std::async(std::launch::async,
                         [&] { return list.PopUntil(std::chrono::steady_clock::now() + 24h); });
  ASSERT_EQ(none.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(none.get().has_value());
  EXPECT_TRUE(list.Drained());
}

TEST(AList, OnePushWakesAllButFeedsOne) {
  AList<int> list;
  std::atomic<int> got{0};
  std::vector<std::future<std::optional<int>>> readers;
  std::atomic<int> tids[3] = {0, 0, 0};
  for (auto& tid : tids) {
    readers.push_back(std::async(std::launch::async, [&] {
      tid = testing::ThreadID();
      auto v = list.Pop(true);
      ++got;
      return v;
    }));
  }
  auto sleeping = [&] {
    int n = 0;
    for (auto& tid : tids) n += testing::Sleeping(tid);
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return sleeping() == 3; }));
  list.Push(42);
  ASSERT_TRUE(Eventually([&] { return got.load() == 1; }));
  // The reader fed returns; the other two, woken as well, wait again.
  EXPECT_TRUE(Eventually([&] { return sleeping() == 2; }));
  EXPECT_EQ(got.load(), 1);  // the other two went back to waiting
  list.Close();
  int values = 0;
  for (auto& r : readers) {
    if (auto v = r.get()) {
      EXPECT_EQ(*v, 42);
      ++values;
    }
  }
  EXPECT_EQ(values, 1);
}

TEST(AList, ProducersAndWaitingConsumersHandOverEverything) {
  AList<int> list;
  constexpr int kEach = 10000;
  std::atomic<int64_t> sum{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = list.Pop(true)) sum += *v;
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kEach; ++i) list.Push(i);
        });
      }
    }
    list.Close();
  }
  EXPECT_EQ(sum.load(), 2 * int64_t{kEach} * (kEach + 1) / 2);
}

TEST(AMList, DoneNeedsAllIdleListZeroEmptyAndClosed) {
  AMList<std::string> ml(2, 2);
  ml.Push(0, "root");
  EXPECT_FALSE(ml.Done());  // open, busy, list 0 full
  ml.Close();
  ml.Idle(0);
  ml.Idle(1);
  EXPECT_FALSE(ml.Done());  // list 0 still holds an element
  EXPECT_EQ(ml.Pop(0), "root");
  ml.Push(1, "folder");     // list 1 is not looked at
  EXPECT_TRUE(ml.Done());
  ml.Busy(1);
  EXPECT_FALSE(ml.Done());
  EXPECT_EQ(ml.Len(1), 1);
  EXPECT_EQ(ml.Pop(1), "folder");
  EXPECT_FALSE(ml.Pop(1).has_value());

  AMList<int> open(2, 1);
  open.Idle(0);
  EXPECT_FALSE(open.Done());  // not closed
}

TEST(AMList, IdleIsCountedOncePerWorker) {
  AMList<int> ml(2, 2);
  ml.Close();
  ml.Idle(0);
  ml.Idle(0);
  ml.Busy(0);
  ml.Busy(0);
  ml.Idle(1);
  EXPECT_FALSE(ml.Done());  // worker 0 busy: a double Idle did not count twice
  ml.Idle(0);
  EXPECT_TRUE(ml.Done());
}

TEST(AMList, OutOfRangeIndexesAreIgnored) {
  AMList<int> ml(2, 1);
  ml.Push(5, 1);
  EXPECT_FALSE(ml.Pop(5).has_value());
  EXPECT_EQ(ml.Len(5), 0);
  ml.Idle(3);
  ml.Close();
  EXPECT_FALSE(ml.Done());  // worker 0 still busy
}

TEST(AMList, FinderLoopEndsWhenAllWorkIsDone) {
  // The finders' loop: list 0 holds the first paths, list 1 the folders
  // found while working; a folder "d<n>" yields n-1 sub-folders.
  constexpr size_t kWorkers = 3;
  AMList<int> ml(2, kWorkers);
  for (int i = 0; i < 4; ++i) ml.Push(0, 4);
  ml.Close();
  std::atomic<int> listed{0};
  std::atomic<bool> timed_out{false};
  // A broken Done would spin the workers for ever; bound them instead,
  // far above what a loaded machine needs for these few folders.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        while (true) {
          if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            return;
          }
          auto v = ml.Pop(0);
          if (!v) v = ml.Pop(1);
          if (v) {
            ml.Busy(w);
            ++listed;
            for (int i = 1; i < *v; ++i) ml.Push(1, *v - 1);
            continue;
          }
          ml.Idle(w);
          if (ml.Done()) return;
          ml.WaitForWork(std::stop_token(), 10ms);
        }
      });
    }
  }
  EXPECT_FALSE(timed_out.load());
  // Each root of depth 4: 1 + 3 + 3*2 + 3*2*1 = 16 folders.
  EXPECT_EQ(listed.load(), 4 * 16);
  EXPECT_EQ(ml.Len(0) + ml.Len(1), 0);
}

}  // namespace
}  // namespace brimlet::xfer::alist
