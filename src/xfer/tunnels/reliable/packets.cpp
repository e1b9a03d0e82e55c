/*
 * Turns the packet structs into bytes and back. Each control packet has a field table that hands
 * every offset and field to a visitor: MarshalWith passes one that stores, UnmarshalWith one that
 * loads, and the Put and Get overloads convert by field type. The acknowledgement, whose tail of
 * ranges varies in length, is coded by hand. Sizes are checked before a byte is touched, and
 * nothing is sealed here.
 */
#include "xfer/tunnels/reliable/packets.h"

#include <algorithm>
#include <cstring>

namespace brimlet::xfer::tunnels::reliable {
namespace {

using structs::GetI64;
using structs::PutI64;

// One wire table per packet, walked by both directions so that the
// offsets are written down once. P is the packet, const for Marshal.
template <class P, class F>
void ControlFields(P& p, F&& f) {
  // The header fills bytes 0 to 11. Fields follow in steps of 8, the last at 212, ending at 220,
  // which has to equal kSize.
  f(12, p.LSID);
  f(20, p.LID);
  f(28, p.MCID);
  f(36, p.RLID);
  // AssembledBytes and RebuiltBytes have no slot here.
  auto& c = p.Progress;
  f(44, c.FoundFiles);
  f(52, c.ExpectedFiles);
  f(60, c.FoundFolders);
  f(68, c.ExpectedFolders);
  f(76, c.IdenticalFiles);
  f(84, c.FoundLinks);
  f(92, c.ExpectedLinks);
  f(100, c.FoundBytes);
  f(108, c.ExpectedBytes);
  f(116, c.IdenticalBytes);
  f(124, c.TransferredBytes);
  f(132, c.RetransferredBytes);
  f(140, c.ReloadedBytes);
  f(148, c.ReadBytes);
  f(156, c.WrittenBytes);
  f(164, c.WrittenLinks);
  f(172, c.WrittenFiles);
  f(180, c.MadeFolders);
  f(188, c.DeletedFiles);
  f(196, p.RTT);
  f(204, p.RTO);
  f(212, p.Command);
}

// Not interchangeable with the control table: MCID sits at 20 here and at 28 there. The last field
// ends at 204 + 8 = 212.
template <class P, class F>
void ControlAckFields(P& p, F&& f) {
  f(12, p.ProcessDone);
  f(20, p.MCID);
  f(28, p.RMCID);
  f(36, p.LID);
  f(44, p.BPS);
  f(52, p.MAXBPS);
  auto& c = p.Progress;
  f(60, c.FoundFiles);
  f(68, c.ExpectedFiles);
  f(76, c.FoundFolders);
  f(84, c.ExpectedFolders);
  f(92, c.IdenticalFiles);
  f(100, c.FoundLinks);
  f(108, c.ExpectedLinks);
  f(116, c.FoundBytes);
  f(124, c.ExpectedBytes);
  f(132, c.IdenticalBytes);
  f(140, c.TransferredBytes);
  f(148, c.RetransferredBytes);
  f(156, c.ReadBytes);
  f(164, c.WrittenBytes);
  f(172, c.WrittenLinks);
  f(180, c.AssembledBytes);
  f(188, c.RebuiltBytes);
  f(196, c.WrittenFiles);
  f(204, p.Command);
}

// Nanos travels as its plain count. Get binds its target by reference, so a field's type must
// match one of the overloads exactly.
void Put(uint8_t* at, int64_t v) { PutI64(at, v); }
void Put(uint8_t* at, Nanos v) { PutI64(at, v.count()); }
void Get(const uint8_t* at, int64_t& v) { v = GetI64(at); }
void Get(const uint8_t* at, Nanos& v) { v = Nanos(GetI64(at)); }

template <size_t kSize, class P, class Table>
size_t MarshalWith(const P& p, std::span<uint8_t> buf, Table table) {
  if (buf.size() < kSize) return 0;
  p.Header.Marshal(buf);
  uint8_t* b = buf.data();
  table(p, [b](size_t off, const auto& v) { Put(b + off, v); });
  return kSize;
}

// Fields without a slot keep what p already held, so a reused packet carries old counters over;
// decode into a fresh one.
template <size_t kSize, class P, class Table>
bool UnmarshalWith(P& p, std::span<const uint8_t> buf, Table table) {
  if (buf.size() < kSize) return false;
  p.Header.Unmarshal(buf);
  const uint8_t* b = buf.data();
  table(p, [b](size_t off, auto& v) { Get(b + off, v); });
  return true;
}

}  // namespace

// The counters are read one after another, so they need not belong to one instant. A counter
// missing here stays 0.
Counters Counters::Of(const db::ProgressBar& p) {
  Counters c;
  c.FoundBytes = p.FoundBytes;
  c.IdenticalBytes = p.IdenticalBytes;
  c.ExpectedBytes = p.ExpectedBytes;
  c.ReloadedBytes = p.ReloadedBytes;
  c.ReadBytes = p.ReadBytes;
  c.AssembledBytes = p.AssembledBytes;
  c.RebuiltBytes = p.RebuiltBytes;
  c.WrittenBytes = p.WrittenBytes;
  c.TransferredBytes = p.TransferredBytes;
  c.RetransferredBytes = p.RetransferredBytes;
  c.FoundFiles = p.FoundFiles;
  c.IdenticalFiles = p.IdenticalFiles;
  c.ExpectedFiles = p.ExpectedFiles;
  c.WrittenFiles = p.WrittenFiles;
  c.FoundLinks = p.FoundLinks;
  c.ExpectedLinks = p.ExpectedLinks;
  c.WrittenLinks = p.WrittenLinks;
  c.FoundFolders = p.FoundFolders;
  c.ExpectedFolders = p.ExpectedFolders;
  c.MadeFolders = p.MadeFolders;
  c.DeletedFiles = p.DeletedFiles;
  return c;
}

size_t ControlPacket::Marshal(std::span<uint8_t> buf) const {
  // A template's name cannot be passed as a value; the generic lambda wraps it and accepts a const
  // or a mutable packet.
  return MarshalWith<kSize>(*this, buf, [](auto& p, auto&& f) { ControlFields(p, f); });
}

bool ControlPacket::Unmarshal(std::span<const uint8_t> buf) {
  return UnmarshalWith<kSize>(*this, buf, [](auto& p, auto&& f) { ControlFields(p, f); });
}

size_t ControlAckPacket::Marshal(std::span<uint8_t> buf) const {
  return MarshalWith<kSize>(*this, buf, [](auto& p, auto&& f) { ControlAckFields(p, f); });
}

bool ControlAckPacket::Unmarshal(std::span<const uint8_t> buf) {
  return UnmarshalWith<kSize>(*this, buf, [](auto& p, auto&& f) { ControlAckFields(p, f); });
}

size_t AckPacket::Marshal(std::span<uint8_t> buf) {
  if (buf.size() < kHeadSize) return 0;
  Header.Marshal(buf);
  PutI64(buf.data() + 12, MCID);
  // The check above keeps this unsigned subtraction from wrapping. For 77 bytes, 57 / 16 gives 3
  // ranges.
  const size_t room = (buf.size() - kHeadSize) / kRangeSize;
  const size_t bytes = std::min(room, LostIDRs.size() / kRangeSize) * kRangeSize;
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (bytes > 0) std::memcpy(buf.data() + kHeadSize, LostIDRs.data(), bytes);
  // The next call continues here. A caller looping until this is empty needs whole ranges and room
  // for at least one per buffer.
  LostIDRs = LostIDRs.subspan(bytes);
  return kHeadSize + bytes;
}

bool AckPacket::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kHeadSize) return false;
  Header.Unmarshal(buf);
  MCID = GetI64(buf.data() + 12);
  // No copy is made, so buf must outlive the use of LostIDRs.
  LostIDRs = buf.subspan(kHeadSize);
  return true;
}

}  // namespace brimlet::xfer::tunnels::reliable
