// The packets every tunnel of a session shares: control, control
// acknowledgement, acknowledgement and the base end of stream (a control
// packet of kind 21), with the kinds and marker every one of them carries.
//
//   ControlPacket c;
//   c.Header = {.Tunnel = 99, .Kind = kKindControl, .Sid = kSid, .Id = id};
//   std::array<uint8_t, ControlPacket::kSize + 16> room;
//   c.Marshal(room);                        // 220, sealed in place later
//   ControlAckPacket a;
//   if (!a.Unmarshal(opened)) drop();       // shorter than 212 bytes
//   ForEachRange(ack.LostIDRs, [](int64_t low, int64_t high) { ... });
//
// Every integer is little-endian; decoders never read past their buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "db/progress.h"
#include "hznetwork/rtt.h"
#include "structs/byteorder.h"
#include "structs/packet.h"

namespace brimlet::xfer::tunnels::reliable {

using Nanos = hznetwork::Nanos;

// Kinds all tunnels share.
inline constexpr uint8_t kKindControl = 0;
inline constexpr uint8_t kKindControlAck = 1;
inline constexpr uint8_t kKindAck = 2;
inline constexpr uint8_t kKindEOF = 21;
inline constexpr uint8_t kKindTerminate = 127;
// The stream marker of every packet the base builds.
inline constexpr uint16_t kSid = 614;

// One lost range on the wire: Low, then High (exclusive).
inline constexpr size_t kRangeSize = 16;

// The progress counters that travel; which of them a packet carries is
// its own wire table. A plain copy, so a packet can be built and read
// without touching the session's atomics.
struct Counters {
  int64_t FoundBytes = 0, IdenticalBytes = 0, ExpectedBytes = 0, ReloadedBytes = 0;
  int64_t ReadBytes = 0, AssembledBytes = 0, RebuiltBytes = 0, WrittenBytes = 0;
  int64_t TransferredBytes = 0, RetransferredBytes = 0;
  int64_t FoundFiles = 0, IdenticalFiles = 0, ExpectedFiles = 0, WrittenFiles = 0;
  int64_t FoundLinks = 0, ExpectedLinks = 0, WrittenLinks = 0;
  int64_t FoundFolders = 0, ExpectedFolders = 0, MadeFolders = 0, DeletedFiles = 0;

  // Each counter of the progress record, read once.
  static Counters Of(const db::ProgressBar& p);
};

// Kind 0, sent by the data sender; also the base form of kind 21.
struct ControlPacket {
  static constexpr size_t kSize = 220;

  structs::PacketHeader Header;
  int64_t MCID = 0;
  int64_t LSID = 0;
  int64_t LID = 0;
  int64_t RLID = 0;
  Counters Progress;
  Nanos RTT{0};
  Nanos RTO{0};
  int64_t Command = 0;  // the sender's session status as its number

  // 220, or 0 (nothing written) when the buffer is shorter.
  size_t Marshal(std::span<uint8_t> buf) const;
  // False (nothing read) when the buffer is shorter than 220 bytes.
  bool Unmarshal(std::span<const uint8_t> buf);
};

// Kind 1, the data receiver's answer to one control packet.
struct ControlAckPacket {
  static constexpr size_t kSize = 212;

  structs::PacketHeader Header;  // Id: the answered control packet's
  int64_t ProcessDone = 0;
  int64_t MCID = 0;
  int64_t RMCID = 0;
  int64_t LID = 0;
  int64_t BPS = 0;     // bits per second
  int64_t MAXBPS = 0;  // bits per second
  Counters Progress;
  int64_t Command = 0;

  size_t Marshal(std::span<uint8_t> buf) const;
  bool Unmarshal(std::span<const uint8_t> buf);
};

// Kind 2: the receiver's contiguous id and lost ranges.
struct AckPacket {
  static constexpr size_t kHeadSize = 20;

  structs::PacketHeader Header;  // Id: the acknowledgement's own number
  int64_t MCID = 0;
  std::span<const uint8_t> LostIDRs;  // whole 16-byte ranges

  // Writes the 20 header bytes and as many whole ranges as fit behind
  // them, and moves LostIDRs past the ranges written; the bytes written,
  // 0 when the buffer has no room for the header.
  size_t Marshal(std::span<uint8_t> buf);
  // Everything behind byte 20 becomes LostIDRs (a view into buf); false
  // when the buffer is shorter than 20 bytes.
  bool Unmarshal(std::span<const uint8_t> buf);
};

// Calls fn(low, high) for every whole 16-byte range; trailing bytes that
// form no whole range are ignored.
template <class F>
void ForEachRange(std::span<const uint8_t> ranges, F&& fn) {
  for (size_t at = 0; at + kRangeSize <= ranges.size(); at += kRangeSize) {
    fn(structs::GetI64(ranges.data() + at), structs::GetI64(ranges.data() + at + 8));
  }
}

inline void PutRange(uint8_t* p, int64_t low, int64_t high) {
  structs::PutI64(p, low);
  structs::PutI64(p + 8, high);
}

// A skip list of the 18 levels the gap and loss lists have.
template <class List>
std::unique_ptr<List> NewList() {
  auto l = List::NewWithMaxLevel(18);
  return std::move(*l);
}

// The header's Id of a packet of at least 12 bytes.
inline int64_t PacketID(std::span<const uint8_t> packet) {
  return structs::GetI64(packet.data() + 4);
}

}  // namespace brimlet::xfer::tunnels::reliable
