/*
 * A thread of its own polls the hooks, and any change of the count, up or down, restarts the quiet
 * time.
 */
#include "xfer/transfer/watchdog.h"

namespace brimlet::xfer::transfer {

// thread_ is the last member, so hooks_ and clock_ are ready before watch() uses them.
Watchdog::Watchdog(Hooks hooks, const structs::Clock& clock)
    : hooks_(std::move(hooks)), clock_(clock), thread_([this](std::stop_token s) { watch(s); }) {}

void Watchdog::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Watchdog::watch(std::stop_token stop) {
  int64_t last = hooks_.moved();
  structs::Clock::time_point since = clock_.Now();
  for (;;) {
    if (!clock_.WaitUntil(clock_.Now() + kLook, stop) || hooks_.ended()) return;
    const structs::Clock::time_point now = clock_.Now();
    if (const int64_t m = hooks_.moved(); m != last) {
      last = m;
      since = now;
      continue;
    }
    // Judged only at a look: a 500 ms limit is met at the third, about 600 ms in.
    if (now - since < hooks_.limit()) continue;
    hooks_.stalled(std::chrono::duration_cast<std::chrono::seconds>(now - since));
    return;
  }
}

}  // namespace brimlet::xfer::transfer
