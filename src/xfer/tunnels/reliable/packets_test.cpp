/*
 * Pins the wire format offset by offset and the lengths the decoders accept. The layout tests
 * marshal a packet of distinct values, compare it with offsets written out again here, and decode
 * it into a fresh packet. The acknowledgement tests follow the range view as Marshal advances it
 * and as Unmarshal takes it from a buffer with a tail. The last test feeds random bytes of each
 * length from 0 to 300 to all three decoders.
 */
#include "xfer/tunnels/reliable/packets.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace brimlet::xfer::tunnels::reliable {
namespace {

using structs::GetI64;
using Bytes = std::vector<uint8_t>;

// Every counter a distinct value, so a field written at the wrong offset
// shows.
Counters Numbered(int64_t base) {
  Counters c;
  // The position in this array sets the value: with base 1000, FoundBytes gets 1000, FoundFiles
  // 1010 and DeletedFiles 1020. A counter left out would stay 0 and weaken the layout checks.
  int64_t* f[] = {&c.FoundBytes,   &c.IdenticalBytes, &c.ExpectedBytes,   &c.ReloadedBytes,
                  &c.ReadBytes,    &c.AssembledBytes, &c.RebuiltBytes,    &c.WrittenBytes,
                  &c.TransferredBytes, &c.RetransferredBytes, &c.FoundFiles, &c.IdenticalFiles,
                  &c.ExpectedFiles, &c.WrittenFiles, &c.FoundLinks,       &c.ExpectedLinks,
                  &c.WrittenLinks, &c.FoundFolders,   &c.ExpectedFolders, &c.MadeFolders,
                  &c.DeletedFiles};
  for (size_t i = 0; i < std::size(f); ++i) *f[i] = base + static_cast<int64_t>(i);
  return c;
}

// Both directions share one table, so a wrong offset would survive a round trip; only the
// comparison with fixed offsets catches it.
TEST(ControlPacket, WireLayout) {
  ControlPacket p;
  // Eight different bytes in the id show its order as well as its place: the lowest, 08, lands at
  // byte 4 and the highest, 01, at byte 11.
  p.Header = {99, kKindControl, kSid, 0x0102030405060708};
  // Negative values check that the sign survives the 64-bit encoding.
  p.LSID = -1;
  p.LID = -2;
  p.MCID = 77;
  p.RLID = 78;
  p.Progress = Numbered(1000);
  p.RTT = Nanos(123456789);
  p.RTO = Nanos(-5);
  p.Command = 3;
  Bytes b(ControlPacket::kSize);
  ASSERT_EQ(p.Marshal(b), 220u);
  EXPECT_EQ(b[0], 99);
  EXPECT_EQ(b[1], 0);
  // 614 is 0x0266, and the low byte goes first.
  EXPECT_EQ(b[2], 0x66);  // 614
  EXPECT_EQ(b[3], 0x02);
  EXPECT_EQ(b[4], 0x08);
  EXPECT_EQ(b[11], 0x01);
  const Counters& c = p.Progress;
  // Spelled out by hand rather than taken from ControlFields, so a change there has to be repeated
  // here on purpose.
  const std::pair<size_t, int64_t> at[] = {
      {12, -1}, {20, -2}, {28, 77}, {36, 78},
      {44, c.FoundFiles}, {52, c.ExpectedFiles}, {60, c.FoundFolders},
      {68, c.ExpectedFolders}, {76, c.IdenticalFiles}, {84, c.FoundLinks},
      {92, c.ExpectedLinks}, {100, c.FoundBytes}, {108, c.ExpectedBytes},
      {116, c.IdenticalBytes}, {124, c.TransferredBytes}, {132, c.RetransferredBytes},
      {140, c.ReloadedBytes}, {148, c.ReadBytes}, {156, c.WrittenBytes},
      {164, c.WrittenLinks}, {172, c.WrittenFiles}, {180, c.MadeFolders},
      {188, c.DeletedFiles}, {196, 123456789}, {204, -5}, {212, 3}};
  for (auto [off, v] : at) EXPECT_EQ(GetI64(b.data() + off), v) << "offset " << off;

  // Starts with zeroed counters. The source held 1005 assembled and 1006 rebuilt bytes, so the
  // zeros expected below prove that these have no slot.
  ControlPacket q;
  ASSERT_TRUE(q.Unmarshal(b));
  EXPECT_EQ(q.Header.Id, p.Header.Id);
  EXPECT_EQ(q.Header.Sid, kSid);
  EXPECT_EQ(q.MCID, 77);
  EXPECT_EQ(q.RTT, p.RTT);
  EXPECT_EQ(q.RTO, p.RTO);
  EXPECT_EQ(q.Progress.DeletedFiles, c.DeletedFiles);
  // Assembled and rebuilt bytes do not travel in a control packet.
  EXPECT_EQ(q.Progress.AssembledBytes, 0);
  EXPECT_EQ(q.Progress.RebuiltBytes, 0);
}

TEST(ControlAckPacket, WireLayout) {
  ControlAckPacket p;
  p.Header = {16, kKindControlAck, kSid, 42};
  p.ProcessDone = 1;
  p.MCID = 10;
  p.RMCID = 11;
  p.LID = 12;
  p.BPS = 8000000;
  p.MAXBPS = 9000000;
  p.Progress = Numbered(500);
  p.Command = 4;
  Bytes b(ControlAckPacket::kSize);
  ASSERT_EQ(p.Marshal(b), 212u);
  const Counters& c = p.Progress;
  // The first entry is the header's id at offset 4; the packet's own fields start at 12.
  const std::pair<size_t, int64_t> at[] = {
      {4, 42}, {12, 1}, {20, 10}, {28, 11}, {36, 12}, {44, 8000000}, {52, 9000000},
      {60, c.FoundFiles}, {68, c.ExpectedFiles}, {76, c.FoundFolders},
      {84, c.ExpectedFolders}, {92, c.IdenticalFiles}, {100, c.FoundLinks},
      {108, c.ExpectedLinks}, {116, c.FoundBytes}, {124, c.ExpectedBytes},
      {132, c.IdenticalBytes}, {140, c.TransferredBytes}, {148, c.RetransferredBytes},
      {156, c.ReadBytes}, {164, c.WrittenBytes}, {172, c.WrittenLinks},
      {180, c.AssembledBytes}, {188, c.RebuiltBytes}, {196, c.WrittenFiles}, {204, 4}};
  for (auto [off, v] : at) EXPECT_EQ(GetI64(b.data() + off), v) << "offset " << off;

  // Fresh again: the source's 503, 519 and 520 for the three counters checked last must not show
  // up here.
  ControlAckPacket q;
  ASSERT_TRUE(q.Unmarshal(b));
  EXPECT_EQ(q.Progress.AssembledBytes, c.AssembledBytes);
  // These three do not travel in a control acknowledgement.
  EXPECT_EQ(q.Progress.ReloadedBytes, 0);
  EXPECT_EQ(q.Progress.MadeFolders, 0);
  EXPECT_EQ(q.Progress.DeletedFiles, 0);
}

TEST(AckPacket, MarshalCopiesWholeRangesAndAdvances) {
  Bytes ranges(5 * kRangeSize);
  // The ranges are 0 to 3, 10 to 13, up to 40 to 43, so a value read back tells which range it
  // came from.
  for (int i = 0; i < 5; ++i) PutRange(ranges.data() + i * kRangeSize, 10 * i, 10 * i + 3);
  AckPacket a;
  a.Header = {99, kKindAck, kSid, 7};
  a.MCID = -1;
  a.LostIDRs = ranges;
  // Room for the header, three ranges and a few bytes more.
  Bytes buf(20 + 3 * 16 + 9);
  // The buffer has 77 bytes: 57 behind the header hold three ranges, and the 9 left over cannot
  // hold a fourth.
  EXPECT_EQ(a.Marshal(buf), 20u + 48u);
  EXPECT_EQ(a.LostIDRs.size(), 2 * kRangeSize);
  EXPECT_EQ(GetI64(buf.data() + 12), -1);
  // The third range starts 32 bytes behind the header, its high end 8 bytes further.
  EXPECT_EQ(GetI64(buf.data() + 20 + 32), 20);
  EXPECT_EQ(GetI64(buf.data() + 20 + 40), 23);
  // The second call writes a complete packet from the start of the same buffer, with the two
  // ranges the first one left.
  EXPECT_EQ(a.Marshal(buf), 20u + 32u);
  EXPECT_TRUE(a.LostIDRs.empty());
  Bytes small(19);
  // One byte less than the header and MCID need.
  EXPECT_EQ(a.Marshal(small), 0u);
}

TEST(AckPacket, UnmarshalAndTrailingBytes) {
  Bytes b(20 + 16 + 7);
  structs::PacketHeader{99, kKindAck, kSid, 3}.Marshal(b);
  structs::PutI64(b.data() + 12, 41);
  PutRange(b.data() + 20, 50, 60);
  AckPacket a;
  ASSERT_TRUE(a.Unmarshal(b));
  EXPECT_EQ(a.MCID, 41);
  // The view keeps the tail: 43 - 20 = 23 bytes, one range and 7 more. Dropping the remainder is
  // left to ForEachRange.
  EXPECT_EQ(a.LostIDRs.size(), 23u);
  std::vector<std::pair<int64_t, int64_t>> got;
  ForEachRange(a.LostIDRs, [&](int64_t l, int64_t h) { got.emplace_back(l, h); });
  ASSERT_EQ(got.size(), 1u);  // the 7 bytes behind form no range
  EXPECT_EQ(got[0], std::make_pair(int64_t{50}, int64_t{60}));
  EXPECT_FALSE(a.Unmarshal(std::span<const uint8_t>(b).first(19)));
}

// Decoders over every length up to beyond the longest packet, with
// random bytes: a buffer too short is refused and nothing read past it;
// a long enough one is read.
TEST(PacketDecoders, AnyLengthAnyBytes) {
  // A fixed seed, so a failing length fails again with the same bytes.
  std::mt19937_64 rng(17);
  for (size_t len = 0; len <= 300; ++len) {
    for (int round = 0; round < 8; ++round) {
      // An exact-size heap buffer, so a read past it shows under a checker.
      auto buf = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
      for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(rng());
      std::span<const uint8_t> b(buf.get(), len);
      ControlPacket c;
      // The result depends on the length alone. Random bytes seldom form the matching kind, yet a
      // long enough buffer is accepted, so choosing the decoder by kind is up to the caller.
      EXPECT_EQ(c.Unmarshal(b), len >= 220) << len;
      ControlAckPacket ca;
      EXPECT_EQ(ca.Unmarshal(b), len >= 212) << len;
      AckPacket a;
      EXPECT_EQ(a.Unmarshal(b), len >= 20) << len;
      // Below 20 bytes the unsigned len - 20 would wrap.
      if (len >= 20) {
        size_t n = 0;
        ForEachRange(a.LostIDRs, [&](int64_t, int64_t) { ++n; });
        // At length 300 this is 280 / 16 = 17 ranges, with 8 bytes ignored.
        EXPECT_EQ(n, (len - 20) / 16);
      }
    }
  }
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::reliable
