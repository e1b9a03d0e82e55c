#include "xfer/tunnels/reliable/gaps.h"

#include <algorithm>
#include <limits>

namespace brimlet::xfer::tunnels::reliable {

Reliable::Reliable(uint8_t tunn, std::shared_ptr<hznetwork::Socketer> soc)
    : backwardBuf_(kMaxRanges * kRangeSize),
      forwardBuf_(kRangeSize),
      gaps_(NewList<GapList>()),
      tunn_(tunn),
      soc_(std::move(soc)) {}

void Reliable::AddGap(int64_t low, int64_t high, Clock::time_point now, bool reported) {
  gaps_->Set(skiplist::IDR{low, high, std::chrono::system_clock::now()}, Mark{now, reported});
}

std::pair<bool, int64_t> Reliable::Rely(std::span<const uint8_t> packet, Clock::time_point now) {
  const int64_t id = PacketID(packet);
  // The id after it must exist; no stream gets near it.
  if (id == std::numeric_limits<int64_t>::max()) return {false, 0};
  const int64_t mcid = MCID.load(std::memory_order_relaxed);
  const auto repeat = [&] {
    repeatBytes_.fetch_add(static_cast<int64_t>(packet.size()), std::memory_order_relaxed);
  };
  if (id <= mcid) {
    repeat();
    return {false, id < mcid ? static_cast<int64_t>(packet.size()) : 0};
  }
  const int64_t mrid = MRID.load(std::memory_order_relaxed);
  // Only Expect leaves a gap holding MRID itself.
  if (id < mrid || (id == mrid && gaps_->Front() && gaps_->Get(skiplist::IDR{id, id + 1, {}}))) {
    // Behind the newest id: it fills part of a gap, or it came before.
    if (auto gap = gaps_->Remove(skiplist::IDR{id, id + 1, {}})) {
      // The rest of a reported gap is still asked for: its repairs come
      // behind this one.
      const skiplist::IDR k = gap->Key();
      const bool reported = gap->Value().reported;
      if (k.Low < id) AddGap(k.Low, id, now, reported);
      if (id + 1 < k.High) AddGap(id + 1, k.High, now, reported);
    } else {
      repeat();
    }
  } else {
    if (id == mrid) repeat();
    if (id > mrid + 1) AddGap(mrid + 1, id, now);
    MRID.store(id, std::memory_order_relaxed);
  }
  UpdateMCID();
  return {id >= mrid, 0};
}

void Reliable::UpdateMCID() {
  const auto* first = gaps_->Front();
  MCID.store(first ? first->Key().Low - 1 : MRID.load(std::memory_order_relaxed),
             std::memory_order_release);
}

void Reliable::Expect(int64_t bound, Clock::time_point now) {
  const int64_t mrid = MRID.load(std::memory_order_relaxed);
  if (bound - 1 <= mrid) return;
  AddGap(mrid + 1, bound, now);
  MRID.store(bound - 1, std::memory_order_relaxed);
  UpdateMCID();
}

std::span<const uint8_t> Reliable::GetLost(Clock::time_point now, Nanos rto) {
  const Nanos interval = std::max<Nanos>(rto, kMinReportInterval);
  return GetLost(now, interval, interval);
}

std::span<const uint8_t> Reliable::GetLost(Clock::time_point now, Nanos first, Nanos again) {
  size_t n = 0;
  // Rely runs under the same lock as this walk, so no element goes away
  // under it; the values are only touched here and where gaps are made.
  for (auto* e = gaps_->Front(); e && n < static_cast<size_t>(kMaxRanges); e = e->Next()) {
    const Mark& m = e->Value();
    if (now - m.at <= (m.reported ? again : first)) continue;
    PutRange(backwardBuf_.data() + n * kRangeSize, e->Key().Low, e->Key().High);
    e->SetValue(Mark{now, true});
    ++n;
  }
  return std::span<const uint8_t>(backwardBuf_.data(), n * kRangeSize);
}

std::span<const uint8_t> Reliable::GetFowardLost() {
  const int64_t lsid = LSID.load(std::memory_order_acquire);
  PutRange(forwardBuf_.data(), lsid, lsid + 1);
  return forwardBuf_;
}

}  // namespace brimlet::xfer::tunnels::reliable
