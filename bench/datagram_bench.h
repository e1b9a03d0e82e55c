// What the datagram benchmarks share: the session cipher every run seals
// under and the calling thread's CPU clock, by which they give their
// rates per core.
#pragma once

#include <time.h>

#include <memory>
#include <vector>

#include "structs/aead.h"

namespace brimlet::bench {

inline std::shared_ptr<structs::AEAD> Key() {
  static const std::shared_ptr<structs::AEAD> k =
      *structs::AEAD::New(std::vector<uint8_t>(32, 0x5a));
  return k;
}

// The calling thread's CPU seconds, user and system, at scheduler precision.
inline double ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace brimlet::bench
