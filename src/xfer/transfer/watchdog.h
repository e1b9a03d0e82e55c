// The session watchdog: ends a run whose counts stop moving while its
// tunnels live on, so a stuck writer or a peer that went quiet without
// closing cannot keep the session "running" for ever. It looks every
// 200 ms of its clock; the product runs it on the steady clock, a test on
// one it moves by hand.
//
//   transfer::Watchdog dog({.moved = [&] { return written + found; },
//                           .limit = [&] { return std::max(10 * rto, socket_timeout); },
//                           .ended = [&] { return session.Exited.load(); },
//                           .stalled = [&](std::chrono::seconds s) { session.SetErr(...); }});
//   ...
//   dog.Stop();  // or the destructor: stops and joins
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "structs/clock.h"

namespace brimlet::xfer::transfer {

class Watchdog {
 public:
  struct Hooks {
    // The sum of every count a healthy session moves.
    std::function<int64_t()> moved;
    // How long nothing may move; asked again at each look, as it follows
    // the path's retransmission time-out.
    std::function<std::chrono::nanoseconds()> limit;
    // The session is over: the watchdog ends without a word.
    std::function<bool()> ended;
    // Called once, with how long nothing moved, when that reached the
    // limit; the watchdog ends after it.
    std::function<void(std::chrono::seconds)> stalled;
  };
  static constexpr std::chrono::milliseconds kLook{200};

  explicit Watchdog(Hooks hooks, const structs::Clock& clock = structs::SteadyClock());
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Ends the watch and joins its thread; a second call does nothing.
  void Stop();

 private:
  void watch(std::stop_token stop);
  Hooks hooks_;
  const structs::Clock& clock_;
  std::jthread thread_;
};

}  // namespace brimlet::xfer::transfer
