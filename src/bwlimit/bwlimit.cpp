/*
 * Paces a stream with a bucket that fills as time passes. Reader asks Take for as many tokens as
 * the buffer has bytes, then calls the inner read with the buffer cut to the grant. Take refills
 * from the clock and sleeps while less than one whole token is there.
 */
#include "bwlimit/bwlimit.h"

#include <algorithm>

namespace brimlet::bwlimit {

TokenBucket::TokenBucket(int64_t per_second, const structs::Clock& clock)
    : clock_(clock), rate_(std::max<int64_t>(per_second, 1)), tokens_(0), last_(clock.Now()) {}

void TokenBucket::refill(structs::Clock::time_point now) {
  const double secs = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min<double>(tokens_ + secs * static_cast<double>(rate_), static_cast<double>(rate_));
}

int64_t TokenBucket::Take(int64_t want, std::stop_token stop) {
  if (want <= 0) return 0;
  for (;;) {
    refill(clock_.Now());
    if (tokens_ >= 1) {
      // Only whole tokens go out and the fraction stays: of 2.7 tokens two are granted and 0.7
      // counts towards the next.
      const int64_t got = std::min<int64_t>(want, static_cast<int64_t>(tokens_));
      tokens_ -= static_cast<double>(got);
      return got;
    }
    // Sleep until one token is due; a stop ends the sleep at once.
    // Rounded up, so the wake-up never comes a tick before the token.
    const auto wait = std::chrono::ceil<structs::Clock::duration>(
        std::chrono::duration<double>((1.0 - tokens_) / static_cast<double>(rate_)));
    if (!clock_.WaitUntil(last_ + wait, stop)) return 0;
  }
}

Reader::Reader(ReadFn inner, int64_t bytes_per_second, std::stop_token stop,
               const structs::Clock& clock)
    : inner_(std::move(inner)), stop_(std::move(stop)) {
  if (bytes_per_second > 0) bucket_.emplace(bytes_per_second, clock);
}

Result<int64_t> Reader::Read(std::span<uint8_t> buf) {
  if (!bucket_ || buf.empty()) return inner_(buf);
  const int64_t grant = bucket_->Take(static_cast<int64_t>(buf.size()), stop_);
  // Empty buffers went to inner_ above, so 0 can only mean a stop.
  if (grant == 0) return Status(499, "read stopped");
  return inner_(buf.first(static_cast<size_t>(grant)));
}

}  // namespace brimlet::bwlimit
