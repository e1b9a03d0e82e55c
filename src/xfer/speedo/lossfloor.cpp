#include "xfer/speedo/lossfloor.h"

#include <algorithm>

namespace brimlet::xfer::speedo {

void LossFloor::Note(int64_t lost, int64_t sent, Clock::time_point now) {
  if (!started_ || sent < sent0_ || lost < lost0_) {
    started_ = true;
    lost0_ = lost;
    sent0_ = sent;
    t0_ = now;
    return;
  }
  const int64_t ids = sent - sent0_;
  if (ids < kWindowIds || now - t0_ < kWindowTime) return;
  // Each id first sent is lost with p, its resend again with p, ...: the
  // reports per id are p / (1 - p).
  const double x = static_cast<double>(lost - lost0_) / static_cast<double>(ids);
  shares_[static_cast<size_t>(closed_ % kWindows)] = x / (1 + x);
  ++closed_;
  lost0_ = lost;
  sent0_ = sent;
  t0_ = now;
}

double LossFloor::Floor() const {
  if (closed_ < kWindows) return 0;
  const double least = *std::min_element(shares_.begin(), shares_.end());
  return least > kMax ? 0 : least;
}

double LossFloor::Latest() const {
  return closed_ > 0 ? shares_[static_cast<size_t>((closed_ - 1) % kWindows)] : 0;
}

}  // namespace brimlet::xfer::speedo
