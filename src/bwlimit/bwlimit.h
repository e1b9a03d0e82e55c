// A reader that paces the bytes it hands out to a fixed number per second,
// over a token bucket of its own: downloads and uploads of the file routes
// run at a share's rate this way without holding anything but one buffer.
//
//   bwlimit::Reader r(read_fn, 1000);   // 1000 bytes per second
//   auto n = r.Read(buf);                // waits while the bucket is empty
//
// A limit of 0 or below reads without delay. One reader paces one stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <stop_token>

#include "structs/clock.h"
#include "structs/status.h"

namespace brimlet::bwlimit {

// Tokens are bytes; the bucket holds at most one second of them, so a
// stream that paused does not burst past its rate afterwards.
class TokenBucket {
 public:
  explicit TokenBucket(int64_t per_second, const structs::Clock& clock = structs::SteadyClock());
  // Takes up to want tokens, waiting for at least one; 0 when stopped.
  int64_t Take(int64_t want, std::stop_token stop = {});

 private:
  void refill(structs::Clock::time_point now);
  const structs::Clock& clock_;
  int64_t rate_;
  double tokens_;
  structs::Clock::time_point last_;
};

using ReadFn = std::function<Result<int64_t>(std::span<uint8_t>)>;

class Reader {
 public:
  Reader(ReadFn inner, int64_t bytes_per_second, std::stop_token stop = {},
         const structs::Clock& clock = structs::SteadyClock());
  // At most the bytes the bucket grants now; 0 and "EOF" at the end as the
  // inner reader reports it.
  Result<int64_t> Read(std::span<uint8_t> buf);

 private:
  ReadFn inner_;
  std::optional<TokenBucket> bucket_;
  std::stop_token stop_;
};

}  // namespace brimlet::bwlimit
