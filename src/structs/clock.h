// The clock that time-driven decisions read: the rate bucket's pacing, the
// session watchdog's stall, the tunnels' silence, ticks and last words and
// the rate controller's round trips. The product runs on SteadyClock(); a
// test hands in a clock it moves itself (testing::ManualClock), so it
// checks a decision that takes seconds without waiting for them, and a
// loaded machine cannot make it late.
//
//   const structs::Clock& c = structs::SteadyClock();
//   if (!c.WaitUntil(c.Now() + 200ms, stop)) return;  // stopped
#pragma once

#include <chrono>
#include <stop_token>

namespace brimlet::structs {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Waits until Now() reaches `at`; false at once when `stop` is requested
  // (before or during the wait).
  virtual bool WaitUntil(time_point at, std::stop_token stop) const = 0;
};

// std::chrono::steady_clock, its waits ended by a stop.
const Clock& SteadyClock();

}  // namespace brimlet::structs
