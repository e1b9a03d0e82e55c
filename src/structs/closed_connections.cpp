#include "structs/closed_connections.h"

#include <condition_variable>
#include <mutex>

namespace brimlet::structs {

void ClosedConnectionType::Store(std::string_view address,
                                 std::shared_ptr<AEAD> aead) {
  ClosedConnectionEntry entry{std::move(aead), now_()};
  std::unique_lock lock(mux_);
  sm_.insert_or_assign(std::string(address), std::move(entry));
}

std::optional<ClosedConnectionEntry> ClosedConnectionType::Load(
    std::string_view address) const {
  std::shared_lock lock(mux_);
  // Heterogeneous lookup needs a transparent hash; one key copy per lookup
  // is cheap next to the datagram that caused it.
  const auto it = sm_.find(std::string(address));
  if (it == sm_.end()) return std::nullopt;
  return it->second;
}

size_t ClosedConnectionType::Len() const {
  std::shared_lock lock(mux_);
  return sm_.size();
}

size_t ClosedConnectionType::ExpireAt(Clock::duration period,
                                      Clock::time_point tick) {
  std::unique_lock lock(mux_);
  return std::erase_if(sm_, [&](const auto& kv) {
    return tick - kv.second.TS > period;
  });
}

void ClosedConnectionType::Expire(Clock::duration period,
                                  std::stop_token stop) {
  if (period <= Clock::duration::zero()) return;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto next = Clock::now() + period;
  while (!stop.stop_requested()) {
    // Wakes at the deadline or as soon as a stop is requested.
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    ExpireAt(period, now_());
    // Ticks keep their spacing; ticks missed while asleep are dropped.
    next += period;
    const auto now = Clock::now();
    if (next <= now) next = now + period;
  }
}

ClosedConnectionType& ClosedConnections() {
  static ClosedConnectionType registry;
  return registry;
}

std::jthread StartClosedSessionExpiry(
    ClosedConnectionType::Clock::duration period) {
  // Made before the thread, so that the registry outlives an owner kept in
  // a static.
  ClosedConnectionType& registry = ClosedConnections();
  return std::jthread([&registry, period](std::stop_token stop) {
    registry.Expire(period, stop);
  });
}

}  // namespace brimlet::structs
