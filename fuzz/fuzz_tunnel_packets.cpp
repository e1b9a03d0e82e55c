// The packets all tunnels share, from the peer: the first byte picks the
// decoder, the rest is the opened datagram. A packet that decodes must
// encode to the same bytes; one too short is refused; lost ranges are
// whole 16-byte runs and what trails them is left alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xfer/tunnels/reliable/packets.h"

namespace {

using namespace brimlet::xfer::tunnels::reliable;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

template <class P>
void RoundTrip(const std::vector<uint8_t>& d, size_t size) {
  P p;
  if (!p.Unmarshal(d)) {
    Require(d.size() < size, "refused though long enough");
    return;
  }
  Require(d.size() >= size, "taken though too short");
  std::vector<uint8_t> again(size);
  Require(p.Marshal(again) == size, "encoded length");
  Require(std::memcmp(again.data(), d.data(), size) == 0, "round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The decoders get exactly the datagram's bytes, in storage of that size.
  std::vector<uint8_t> d(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      RoundTrip<ControlPacket>(d, ControlPacket::kSize);
      break;
    case 1:
      RoundTrip<ControlAckPacket>(d, ControlAckPacket::kSize);
      break;
    default: {
      AckPacket a;
      if (!a.Unmarshal(d)) {
        Require(d.size() < AckPacket::kHeadSize, "ack refused");
        break;
      }
      size_t ranges = 0;
      ForEachRange(a.LostIDRs, [&](int64_t, int64_t) { ++ranges; });
      Require(ranges == (d.size() - AckPacket::kHeadSize) / kRangeSize, "whole ranges");
      std::vector<uint8_t> again(d.size());
      const size_t n = a.Marshal(again);
      Require(n == AckPacket::kHeadSize + ranges * kRangeSize, "ack encoded length");
      Require(std::memcmp(again.data(), d.data(), n) == 0, "ack round trip");
    }
  }
  return 0;
}
