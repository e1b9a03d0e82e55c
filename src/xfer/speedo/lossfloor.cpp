#include "xfer/speedo/lossfloor.h"

#include <algorithm>

namespace brimlet::xfer::speedo {

LossFloor::Sample LossFloor::SampleAt(Clock::time_point t) const {
  // Refreshes come some 50 ms apart: the ids of a window taken at the
  // samples alone would gain or lose a refresh's worth against its
  // losses, and at 5 % windows measured 4 % and 6 % by turns.
  const int64_t n = static_cast<int64_t>(samples_.size());
  const int64_t kept = std::min(noted_, n);
  const Sample* later = nullptr;
  for (int64_t k = 1; k <= kept; ++k) {
    const Sample& s = samples_[static_cast<size_t>((noted_ - k) % n)];
    if (s.at <= t) {
      if (later == nullptr || later->at <= s.at) return s;
      const double f = std::chrono::duration<double>(t - s.at).count() /
                       std::chrono::duration<double>(later->at - s.at).count();
      const double ids = static_cast<double>(later->sent - s.sent) * f;
      return Sample{t, s.sent + static_cast<int64_t>(ids), later->rate};
    }
    later = &s;
  }
  return samples_[static_cast<size_t>((noted_ - kept) % n)];
}

const LossFloor::Window& LossFloor::Back(int64_t k) const {
  const int64_t n = static_cast<int64_t>(windows_.size());
  return windows_[static_cast<size_t>((closed_ - 1 - k) % n)];
}

void LossFloor::Note(int64_t lost, int64_t sent, double rate, std::chrono::nanoseconds rtt,
                     Clock::time_point now) {
  Take(lost, sent, rate, rtt, now, true);
}

void LossFloor::Skip(int64_t lost, int64_t sent, double rate, std::chrono::nanoseconds rtt,
                     Clock::time_point now) {
  Take(lost, sent, rate, rtt, now, false);
}

void LossFloor::Take(int64_t lost, int64_t sent, double rate, std::chrono::nanoseconds rtt,
                     Clock::time_point now, bool count) {
  rate_ = rate;
  const size_t n = samples_.size();
  // Counters that go back (a controller reset) start over; the windows
  // before stand.
  const bool reset = !started_ || sent < samples_[static_cast<size_t>(noted_ - 1) % n].sent ||
                     lost < lost0_;
  if (reset) {
    started_ = true;
    noted_ = 0;
    lost0_ = lost;
    waiting_ = true;
  }
  samples_[static_cast<size_t>(noted_) % n] = Sample{now, sent, rate};
  ++noted_;
  // The losses reported now are of ids sent a round trip ago: the first
  // window starts once the first sample is that old.
  const Sample to = SampleAt(now - rtt);
  if (waiting_) {
    if (to.at > now - rtt) return;
    waiting_ = false;
    lost0_ = lost;
    t0_ = now;
    from_ = to;
    return;
  }
  if (!count) {
    lost0_ = lost;
    from_ = to;
    t0_ = now;
    return;
  }
  const int64_t ids = to.sent - from_.sent;
  if (ids < kWindowIds || now - t0_ < kWindowTime) return;
  // Each id first sent is lost with p, its resend again with p, ...: the
  // reports per id are p / (1 - p).
  const double x = static_cast<double>(lost - lost0_) / static_cast<double>(ids);
  Window& w = windows_[static_cast<size_t>(closed_ % static_cast<int64_t>(windows_.size()))];
  const double hi = std::max(from_.rate, to.rate), lo = std::min(from_.rate, to.rate);
  w = Window{x / (1 + x), hi, ids, now, from_.at, lo >= kSteady * hi};
  ++closed_;
  lost0_ = lost;
  from_ = to;
  t0_ = now;
}

double LossFloor::Floor() const {
  if (closed_ < kWindows) return 0;
  double least = 1;
  for (int64_t k = 0; k < kWindows; ++k) least = std::min(least, Back(k).share);
  const Clock::time_point now = Back(0).closed;
  const int64_t kept = std::min<int64_t>(closed_, static_cast<int64_t>(windows_.size()));
  // The second least of them: one window that an overflow's reports
  // left nearly empty (1.5 % at 5 %) held the floor down for the memory's
  // whole span.
  double first = 1, second = 1;
  for (int64_t k = kWindows; k < kept; ++k) {
    const Window& w = Back(k);
    if (now - w.closed > kMemory) break;
    if (!w.steady || w.rate > rate_ || w.rate < rate_ / 2) continue;
    if (w.share < first) {
      second = first;
      first = w.share;
    } else if (w.share < second) {
      second = w.share;
    }
  }
  least = std::min(least, second);
  return least > kMax ? 0 : least;
}

double LossFloor::Least() const {
  const double floor = Floor();
  if (closed_ < kWindows) return floor;
  const Clock::time_point now = Back(0).closed;
  const int64_t kept = std::min<int64_t>(closed_, static_cast<int64_t>(windows_.size()));
  double first = 1, second = 1;
  for (int64_t k = 0; k < kept; ++k) {
    const Window& w = Back(k);
    if (now - w.closed > kMemory) break;
    if (!w.steady) continue;
    if (w.share < first) {
      second = first;
      first = w.share;
    } else if (w.share < second) {
      second = w.share;
    }
  }
  return std::min(floor, second);
}

double LossFloor::Latest() const { return closed_ > 0 ? Back(0).share : 0; }

int64_t LossFloor::LatestIds() const { return closed_ > 0 ? Back(0).ids : 0; }

LossFloor::Clock::time_point LossFloor::LatestSentFrom() const {
  return closed_ > 0 ? Back(0).sentFrom : Clock::time_point{};
}

}  // namespace brimlet::xfer::speedo
