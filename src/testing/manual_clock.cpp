/*
 * Waiters sleep on a condition variable until the hand-moved time reaches their instant or a stop
 * is asked for.
 */
#include "testing/manual_clock.h"

namespace brimlet::testing {

ManualClock::time_point ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::WaitUntil(time_point at, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // Counted under the lock that the wait gives up, so Advance cannot slip in between the count and
  // the sleep.
  ++sleeps_;
  const bool reached = cv_.wait(lock, stop, [&] { return now_ >= at; });
  return reached && !stop.stop_requested();
}

void ManualClock::Advance(duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

int64_t ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace brimlet::testing
