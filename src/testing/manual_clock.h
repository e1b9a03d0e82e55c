// A clock a test moves by hand, for decisions that take seconds of time:
// Now() stands still until Advance, and a WaitUntil sleeps until the test
// has moved the time past its instant (or a stop). Sleeps() counts the
// waits begun, so a test knows when the code under it has done what the
// last step allowed and gone back to sleep: each step is "move the time,
// wait for the next sleep, look".
//
//   testing::ManualClock clock;
//   const int64_t n = clock.Sleeps();
//   clock.Advance(5s);
//   testing::Eventually([&] { return clock.Sleeps() > n; });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "structs/clock.h"

namespace brimlet::testing {

class ManualClock final : public structs::Clock {
 public:
  time_point Now() const override;
  bool WaitUntil(time_point at, std::stop_token stop) const override;
  void Advance(duration d);
  // WaitUntil calls begun so far.
  int64_t Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  // Starts far from zero so that "now minus a while" is never before the
  // clock's epoch.
  time_point now_ = time_point(std::chrono::hours(1000));
  mutable int64_t sleeps_ = 0;
};

}  // namespace brimlet::testing
