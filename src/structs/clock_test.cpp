/*
 * Checks that the steady clock's wait returns true once the instant is reached and false when a
 * stop is requested.
 */
#include "structs/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brimlet::structs {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClock, WaitsUntilTheInstantOrAStop) {
  const Clock& c = SteadyClock();
  const auto at = c.Now() + 20ms;
  // An empty token can never be stopped, which takes the plain sleep path.
  EXPECT_TRUE(c.WaitUntil(at, {}));
  EXPECT_GE(c.Now(), at);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(c.WaitUntil(c.Now() + 1h, stopped.get_token()));

  // A stop that comes during the wait ends it.
  std::stop_source later;
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = c.WaitUntil(c.Now() + 1h, later.get_token()) ? 1 : 0; });
  // This may run before the waiter has begun to wait; the result is 0 either way.
  later.request_stop();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace brimlet::structs
