/*
 * Turns packet headers, sealed datagrams and file reports into bytes and back at fixed offsets.
 * Decoders check the size once at the start, and all later fixed-offset reads rely on it. Reports
 * begin with the same header as datagrams, so both go through PacketHeader.
 */
#include "structs/packet.h"

#include <algorithm>

#include "structs/byteorder.h"

namespace brimlet::structs {
namespace {

// Nanoseconds since 1970 as the wire carries them; instants outside the
// 64-bit range wrap rather than overflow.
int64_t UnixNano(const Time& t) {
  // Unsigned arithmetic wraps where signed overflow would be undefined; a count of -1 seconds
  // still converts back to -1000000000.
  const uint64_t ns = static_cast<uint64_t>(t.Unix()) * 1'000'000'000u +
                      static_cast<uint64_t>(t.Nanosecond());
  return static_cast<int64_t>(ns);
}

}  // namespace

size_t PacketHeader::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < kPacketHeaderSize) return 0;
  buf[0] = Tunnel;
  buf[1] = Kind;
  PutU16(&buf[2], Sid);
  PutI64(&buf[4], Id);
  return kPacketHeaderSize;
}

size_t PacketHeader::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kPacketHeaderSize) return 0;
  Tunnel = buf[0];
  Kind = buf[1];
  Sid = GetU16(&buf[2]);
  Id = GetI64(&buf[4]);
  return kPacketHeaderSize;
}

size_t Packet::Parse(std::span<uint8_t> dgram) {
  // Cleared before the size check, so a reused Packet does not keep its previous tunnel when the
  // datagram is refused.
  Header.Tunnel = 0;
  Len = static_cast<int64_t>(dgram.size());
  if (dgram.size() < kMinSealedSize) return 0;
  Header.Unmarshal(dgram);
  // Both views point into dgram, whose memory must outlive their use.
  Nonce = dgram.first(kPacketHeaderSize);
  Buf = dgram.subspan(kPacketHeaderSize);
  return kPacketHeaderSize;
}

void Packet::Copy(Packet& target) const {
  target.Header = Header;
  // A vector must not be assigned from a range of its own elements.
  if (target.own_.data() == Buf.data()) return;  // copying onto itself
  target.own_.assign(Buf.begin(), Buf.end());
  // Set again after each assign, which may move the storage and change its length.
  target.Buf = target.own_;
}

ReportPacket::Encoded ReportPacket::Marshal(size_t limit) const {
  constexpr size_t kRoom = kFixedSize + kSealTagSize;  // 92
  size_t size = kRoom;
  // With limit 1440, 2000 bytes of text give 1440; with limit 50 the outer max keeps 92, so the
  // fixed fields always fit.
  if (!Err.empty()) size = std::max(kRoom, std::min(kRoom + Err.size(), limit));
  Encoded e;
  e.buf.assign(size, 0);
  uint8_t* p = e.buf.data();
  Header.Marshal(e.buf);
  PutI64(p + 12, Merged ? 1 : 0);
  PutI64(p + 20, From);
  PutI64(p + 28, FID);
  PutI64(p + 36, RFID);
  PutI64(p + 44, Offset);
  PutI64(p + 52, Size);
  PutI64(p + 60, UnixNano(MTime));
  PutI64(p + 68, State);
  // A size of 1440 leaves 1348 bytes for the text, and len becomes 1424.
  const size_t text = std::min(Err.size(), size - kRoom);
  std::copy_n(Err.data(), text, p + kFixedSize);
  e.len = kFixedSize + text;
  return e;
}

size_t ReportPacket::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kFixedSize) return 0;
  const uint8_t* p = buf.data();
  Header.Unmarshal(buf);
  Merged = GetI64(p + 12) > 0;
  From = GetI64(p + 20);
  FID = GetI64(p + 28);
  RFID = GetI64(p + 36);
  Offset = GetI64(p + 44);
  Size = GetI64(p + 52);
  MTime = Time::Unix(0, GetI64(p + 60)).Local();
  State = GetI64(p + 68);
  // Everything after the record is taken as text, so the caller must cut off the tag's room first.
  // FType and Path keep their values.
  Err.assign(reinterpret_cast<const char*>(p + kFixedSize), buf.size() - kFixedSize);
  return kFixedSize;
}

}  // namespace brimlet::structs
