#include "structs/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brimlet::structs {
namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(time_point at, std::stop_token stop) const override {
    // A wait that nothing can stop is a plain sleep: the pacing loops wait
    // so every few milliseconds, and a condition would cost them an
    // allocation and a lock each time.
    if (!stop.stop_possible()) {
      std::this_thread::sleep_until(at);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

const Clock& SteadyClock() {
  static const Steady clock;
  return clock;
}

}  // namespace brimlet::structs
