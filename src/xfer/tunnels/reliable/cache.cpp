/*
 * Sent items sit in a deque in id order under one mutex, beginning with a placeholder for -1 up to
 * 0, so First and Last have an item to return from the start. Append adds at the back and Reap
 * drops from the front, while Report finds the items under a lost range and shares their datagrams
 * with the loss list. An entry there keeps its datagram alive after Reap has dropped the item.
 */
#include "xfer/tunnels/reliable/cache.h"

#include <algorithm>

namespace brimlet::xfer::tunnels::reliable {

Cache::Cache() : lost_(NewList<LossList>()) {
  items_.push_back(ritem{-1, 0, nullptr});
}

ritem Cache::Append(int64_t low, int64_t high, Scene packet) {
  std::lock_guard lock(mu_);
  items_.push_back(ritem{low, high, std::move(packet)});
  return items_.back();
}

void Cache::Reap(int64_t acknowledged) {
  std::lock_guard lock(mu_);
  mcid_ = acknowledged;
  while (items_.size() > 1 && items_.front().High <= acknowledged) items_.pop_front();
}

void Cache::Report(int64_t low, int64_t high) {
  std::lock_guard lock(mu_);
  if (high <= low || low <= mcid_) return;
  // Items are in id order without overlap: the one holding low is the
  // last that starts at or before it.
  auto it = std::partition_point(items_.begin(), items_.end(),
                                 [low](const ritem& r) { return r.Low <= low; });
  if (it == items_.begin()) return;
  --it;
  if (low >= it->High) return;
  for (; it != items_.end() && low < high; ++it) {
    const int64_t end = std::min(high, it->High);
    // With items 9-10 and 10-20, a report of 9-40 sets those two ranges and leaves out 20-40.
    lost_->Set(skiplist::IDR{low, end, {}}, Lost{it->scene, nullptr});
    low = end;
  }
}

ritem Cache::First() const {
  std::lock_guard lock(mu_);
  return items_.front();
}

ritem Cache::Last() const {
  std::lock_guard lock(mu_);
  return items_.back();
}

size_t Cache::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::vector<Scene> Cache::Unacknowledged(int64_t acknowledged) const {
  std::lock_guard lock(mu_);
  std::vector<Scene> out;
  for (const ritem& it : items_) {
    // The placeholder has no datagram and is skipped.
    if (it.High - 1 > acknowledged && it.scene) out.push_back(it.scene);
  }
  return out;
}

int64_t Cache::Mcid() const {
  std::lock_guard lock(mu_);
  return mcid_;
}

}  // namespace brimlet::xfer::tunnels::reliable
