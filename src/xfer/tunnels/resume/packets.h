// The two records of a resumed transfer's path exchange: the path packet
// (tunnel 18) in which the source announces every path it found, and the
// path-answer packet (tunnel 19) in which the destination returns each
// path with its check state. Note the answer puts the whole size before
// the offset, the path packet after the block size.
//
//   PathPacket p{...};
//   std::vector<uint8_t> plain = p.Marshal(conn.PacketSize);  // header + body
//   PathPacket q;
//   if (q.Unmarshal(opened) == Decoded::kBadPartLength) fail();
//
// Both are made so that, sealed, they fit the packet size: a path packet
// whose name does not fit is cut, while its length field keeps the whole
// name's length, so that the destination refuses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "structs/packet.h"

namespace brimlet::xfer::tunnels::resume {

// The fixed part of both records, header included.
inline constexpr size_t kFixedSize = 76;
// An unset time on the wire: the zero time point (year 1) in nanoseconds
// since 1970, wrapped to 64 bits.
inline constexpr int64_t kUnsetTime = static_cast<int64_t>(0xA1B203EB3D1A0000ull);

using TimePoint = std::chrono::system_clock::time_point;
// Nanoseconds since 1970 on the wire, and back.
int64_t WireTime(TimePoint t);
TimePoint FromWire(int64_t ns);

enum class Decoded { kOK, kShort, kBadPartLength };

struct PathPacket {
  structs::PacketHeader Header;  // Kind: the path's node kind, 21 for the end
  int64_t ID = 0;
  int64_t PID = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  int64_t Blocksize = 0;
  int64_t TotalSize = 0;
  int64_t MTime = kUnsetTime;
  std::string Name;  // the node's part, with its leading "/"
  std::string Err;   // runs to the end; no length field

  // The plain datagram (header and body), at most limit − 16 bytes.
  std::vector<uint8_t> Marshal(size_t limit) const;
  Decoded Unmarshal(std::span<const uint8_t> packet);
};

struct PathACKPacket {
  structs::PacketHeader Header;  // Kind: the checked path's, 21 for the end
  int64_t ID = 0;
  int64_t PID = 0;
  int64_t TotalSize = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  int64_t Blocksize = 0;
  int64_t MTime = kUnsetTime;  // the destination entry's; the source ignores it
  int64_t State = 0;
  std::string Err;

  std::vector<uint8_t> Marshal(size_t limit) const;
  Decoded Unmarshal(std::span<const uint8_t> packet);
};

}  // namespace brimlet::xfer::tunnels::resume
