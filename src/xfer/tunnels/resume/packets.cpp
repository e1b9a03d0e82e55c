/*
 * Lays the two path records out as flat datagrams and reads them back: the packet header, eight
 * 64-bit fields in bytes 12 to 75, then text up to the end. Each Marshal first gets its buffer
 * size from Room, so text that does not fit is cut and cannot overrun. Each Unmarshal checks the
 * length before it reads a field, and overwrites the object it is called on. The offsets stand in
 * both directions of each record, so a changed layout must be changed in both.
 */
#include "xfer/tunnels/resume/packets.h"

#include <algorithm>

#include "structs/byteorder.h"

namespace brimlet::xfer::tunnels::resume {
namespace {

using structs::GetI64;
using structs::PutI64;
using structs::kSealTagSize;

// The bytes a record may take before sealing: what fits the packet size
// with the tag, but never less than the fixed part.
size_t Room(size_t limit, size_t want) {
  // Tested first because the subtraction is unsigned and would wrap for a small limit. A limit of
  // 946 leaves 930.
  const size_t most = limit > kSealTagSize ? limit - kSealTagSize : 0;
  return std::max(kFixedSize, std::min(want, most));
}

}  // namespace

int64_t WireTime(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Where the clock ticks more coarsely than a nanosecond, the cast drops the remainder.
TimePoint FromWire(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

std::vector<uint8_t> PathPacket::Marshal(size_t limit) const {
  std::vector<uint8_t> b(Room(limit, kFixedSize + Name.size() + Err.size()), 0);
  uint8_t* p = b.data();
  Header.Marshal(b);
  PutI64(p + 12, ID);
  PutI64(p + 20, PID);
  PutI64(p + 28, Offset);
  PutI64(p + 36, Size);
  PutI64(p + 44, Blocksize);
  PutI64(p + 52, TotalSize);
  PutI64(p + 60, MTime);
  // With a limit of 946 and a name of 2001 bytes, 854 bytes are copied but 2001 is written, and
  // 2001 > 854 is what Unmarshal refuses.
  PutI64(p + 68, static_cast<int64_t>(Name.size()));
  const size_t name = std::min(Name.size(), b.size() - kFixedSize);
  std::copy_n(Name.data(), name, p + kFixedSize);
  // The error gets only what the name left, possibly nothing. Having no length field, a cut error
  // reads as a shorter one.
  const size_t err = std::min(Err.size(), b.size() - kFixedSize - name);
  std::copy_n(Err.data(), err, p + kFixedSize + name);
  return b;
}

Decoded PathPacket::Unmarshal(std::span<const uint8_t> packet) {
  if (packet.size() < kFixedSize) return Decoded::kShort;
  const uint8_t* p = packet.data();
  Header.Unmarshal(packet);
  ID = GetI64(p + 12);
  PID = GetI64(p + 20);
  Offset = GetI64(p + 28);
  Size = GetI64(p + 36);
  Blocksize = GetI64(p + 44);
  TotalSize = GetI64(p + 52);
  MTime = GetI64(p + 60);
  const int64_t name = GetI64(p + 68);
  // The sign is tested before the cast, which would turn -1 into a huge number. On refusal the
  // header and numbers are already overwritten, while Name and Err keep their old values.
  if (name < 0 || static_cast<uint64_t>(name) > packet.size() - kFixedSize) {
    return Decoded::kBadPartLength;
  }
  const size_t n = static_cast<size_t>(name);
  Name.assign(reinterpret_cast<const char*>(p + kFixedSize), n);
  Err.assign(reinterpret_cast<const char*>(p + kFixedSize + n), packet.size() - kFixedSize - n);
  return Decoded::kOK;
}

std::vector<uint8_t> PathACKPacket::Marshal(size_t limit) const {
  std::vector<uint8_t> b(Room(limit, kFixedSize + Err.size()), 0);
  uint8_t* p = b.data();
  Header.Marshal(b);
  PutI64(p + 12, ID);
  PutI64(p + 20, PID);
  PutI64(p + 28, TotalSize);
  PutI64(p + 36, Offset);
  PutI64(p + 44, Size);
  PutI64(p + 52, Blocksize);
  PutI64(p + 60, MTime);
  PutI64(p + 68, State);
  std::copy_n(Err.data(), std::min(Err.size(), b.size() - kFixedSize), p + kFixedSize);
  return b;
}

Decoded PathACKPacket::Unmarshal(std::span<const uint8_t> packet) {
  if (packet.size() < kFixedSize) return Decoded::kShort;
  const uint8_t* p = packet.data();
  Header.Unmarshal(packet);
  ID = GetI64(p + 12);
  PID = GetI64(p + 20);
  TotalSize = GetI64(p + 28);
  Offset = GetI64(p + 36);
  Size = GetI64(p + 44);
  Blocksize = GetI64(p + 52);
  MTime = GetI64(p + 60);
  State = GetI64(p + 68);
  Err.assign(reinterpret_cast<const char*>(p + kFixedSize), packet.size() - kFixedSize);
  return Decoded::kOK;
}

}  // namespace brimlet::xfer::tunnels::resume
