/*
 * Keeps resent id ranges as disjoint half-open spans in a map ordered by low id, under one lock.
 * Note makes room for the newest resend, Fresh reports the gaps between recent spans, and Forget
 * trims from the low end as the contiguous id rises.
 */
#include "xfer/tunnels/prime/resent.h"

#include <algorithm>

namespace brimlet::xfer::tunnels::prime {

void Resent::Split(int64_t id) {
  auto it = spans_.upper_bound(id);
  if (it == spans_.begin()) return;
  --it;
  if (it->first < id && id < it->second.high) {
    spans_.emplace(id, Span{it->second.high, it->second.at});
    it->second.high = id;
  }
}

void Resent::Note(int64_t low, int64_t high, Clock::time_point t) {
  if (low >= high) return;
  std::lock_guard lock(mu_);
  Split(low);
  Split(high);
  // After both cuts no span straddles low or high, so only the overlap goes: 14-16 noted over
  // 10-20 leaves 10-14, 14-16 and 16-20.
  spans_.erase(spans_.lower_bound(low), spans_.lower_bound(high));
  spans_.emplace(low, Span{high, t});
}

void Resent::Fresh(int64_t low, int64_t high, Clock::time_point now, Clock::duration rtt,
                   const std::function<void(int64_t, int64_t)>& fn) {
  if (low >= high) return;
  std::vector<std::pair<int64_t, int64_t>> out;
  {
    std::lock_guard lock(mu_);
    auto it = spans_.upper_bound(low);
    if (it != spans_.begin() && std::prev(it)->second.high > low) --it;
    int64_t cur = low;
    while (cur < high && it != spans_.end() && it->first < high) {
      // A span resent a round trip ago or more holds nothing back now,
      // nor will it later.
      if (now - it->second.at >= rtt) {
        it = spans_.erase(it);
        continue;
      }
      if (it->first > cur) out.emplace_back(cur, it->first);
      cur = std::max(cur, it->second.high);
      ++it;
    }
    if (cur < high) out.emplace_back(cur, high);
  }
  // Runs after the lock is released, so fn may call Note without a deadlock.
  for (const auto& [lo, hi] : out) fn(lo, hi);
}

void Resent::Forget(int64_t mcid) {
  std::lock_guard lock(mu_);
  auto it = spans_.begin();
  while (it != spans_.end() && it->second.high <= mcid + 1) it = spans_.erase(it);
}

size_t Resent::Spans() const {
  std::lock_guard lock(mu_);
  return spans_.size();
}

}  // namespace brimlet::xfer::tunnels::prime
