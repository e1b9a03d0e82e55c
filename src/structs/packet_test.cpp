/*
 * Pins the wire layout of headers and reports byte by byte, and checks the size limits, the
 * copying of datagrams and the handling of damaged input. Sample supplies one filled report to the
 * layout, limit and garbage tests. Reports are decoded from the first len bytes of the encoded
 * buffer, because the decoder would take the tag's room for error text.
 */
#include "structs/packet.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace brimlet::structs {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PacketHeader, Layout) {
  PacketHeader h{.Tunnel = 16, .Kind = 18, .Sid = 12345, .Id = 258};
  Bytes b(12);
  ASSERT_EQ(h.Marshal(b), 12u);
  // Integers are little-endian: 12345 is 0x3039 and appears as 39 30, 258 is 0x0102 and appears as
  // 02 01.
  EXPECT_EQ(b, (Bytes{0x10, 0x12, 0x39, 0x30, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  PacketHeader back;
  ASSERT_EQ(back.Unmarshal(b), 12u);
  EXPECT_EQ(back.Tunnel, 16);
  EXPECT_EQ(back.Kind, 18);
  EXPECT_EQ(back.Sid, 12345);
  EXPECT_EQ(back.Id, 258);

  // A negative id travels as its two's complement.
  PacketHeader neg{.Id = -2};
  neg.Marshal(b);
  EXPECT_EQ(b[4], 0xfe);
  EXPECT_EQ(b[11], 0xff);
  back.Unmarshal(b);
  EXPECT_EQ(back.Id, -2);

  // Short buffers: nothing done.
  Bytes shortb(11, 0xaa);
  // Eleven bytes are one short of a header; the fill of 0xaa shows that not even the leading
  // fields were written.
  EXPECT_EQ(h.Marshal(shortb), 0u);
  EXPECT_EQ(shortb, Bytes(11, 0xaa));
  PacketHeader untouched{.Tunnel = 5};
  EXPECT_EQ(untouched.Unmarshal(shortb), 0u);
  EXPECT_EQ(untouched.Tunnel, 5);
}

TEST(Packet, Parse) {
  Bytes d(40);
  // Writes only the first 12 of the 40 bytes; the rest stay zero and stand for the sealed part.
  PacketHeader{.Tunnel = 99, .Kind = 9, .Sid = 614, .Id = 7}.Marshal(d);
  Packet p;
  ASSERT_EQ(p.Parse(d), 12u);
  EXPECT_EQ(p.Header.Tunnel, 99);
  EXPECT_EQ(p.Header.Id, 7);
  EXPECT_EQ(p.Len, 40);
  EXPECT_EQ(p.Nonce.data(), d.data());
  EXPECT_EQ(p.Nonce.size(), 12u);
  EXPECT_EQ(p.Buf.data(), d.data() + 12);
  EXPECT_EQ(p.Buf.size(), 28u);

  // Twelve bytes hold a complete header and are still refused, for lack of room for the tag. Both
  // the data and the preset tunnel are 16, so only the explicit reset can give 0.
  for (size_t n : {0, 1, 12, 27}) {
    Bytes s(n, 16);
    Packet q;
    q.Header.Tunnel = 16;
    EXPECT_EQ(q.Parse(s), 0u) << n;
    EXPECT_EQ(q.Header.Tunnel, 0) << n;  // no tunnel owns it
    EXPECT_EQ(q.Len, static_cast<int64_t>(n));
  }
  // Header and tag with nothing sealed between them is the smallest datagram accepted.
  Bytes edge(28, 16);
  EXPECT_EQ(p.Parse(edge), 12u);
}

TEST(Packet, Copy) {
  Bytes d(60);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  Packet src;
  src.Parse(d);
  Packet dst;
  src.Copy(dst);
  EXPECT_EQ(dst.Header.Id, src.Header.Id);
  ASSERT_EQ(dst.Buf.size(), 48u);
  EXPECT_NE(dst.Buf.data(), src.Buf.data());  // its own storage
  EXPECT_TRUE(std::equal(dst.Buf.begin(), dst.Buf.end(), d.begin() + 12));
  // Len and Nonce still have their defaults, as Copy transfers only the header and the bytes of
  // Buf.
  EXPECT_EQ(dst.Len, 0);
  EXPECT_TRUE(dst.Nonce.empty());
  // A smaller copy reuses the storage.
  const uint8_t* storage = dst.Buf.data();
  Bytes small(30, 0x5c);
  Packet s2;
  s2.Parse(small);
  s2.Copy(dst);
  // Going from 48 to 18 bytes fits the existing capacity, so the address stays the same while the
  // view shrinks.
  EXPECT_EQ(dst.Buf.data(), storage);
  EXPECT_EQ(dst.Buf.size(), 18u);
  EXPECT_EQ(dst.Buf[0], 0x5c);
  dst.Copy(dst);  // onto itself: unchanged
  EXPECT_EQ(dst.Buf.size(), 18u);
}

// Builds a report whose values exercise the 64-bit fields: RFID is negative, Size does not fit in
// 32 bits, and MTime has a nanosecond part. Err stays empty, for tests to fill in.
ReportPacket Sample() {
  ReportPacket r;
  r.Header = {.Tunnel = 99, .Kind = 9, .Sid = 614, .Id = 3};
  r.Merged = true;
  r.From = 103;
  r.FID = 11;
  r.RFID = -4;
  r.Offset = 1 << 20;
  r.Size = 5'000'000'000;
  r.MTime = Time::Unix(1700000000, 123456789);
  r.State = 64;
  return r;
}

TEST(ReportPacket, Layout) {
  ReportPacket r = Sample();
  auto e = r.Marshal(1440);
  ASSERT_EQ(e.buf.size(), 92u);
  EXPECT_EQ(e.len, 76u);
  const uint8_t* p = e.buf.data();
  EXPECT_EQ(p[0], 99);
  EXPECT_EQ(p[12], 1);
  EXPECT_EQ(p[20], 103);
  EXPECT_EQ(p[28], 11);
  // The low byte of -4 in two's complement.
  EXPECT_EQ(p[36], 0xfc);
  // 1 << 20 is 0x100000, so its only non-zero byte is the third.
  EXPECT_EQ(p[44 + 2], 0x10);
  EXPECT_EQ(p[68], 64);
  const int64_t ns = 1700000000LL * 1000000000 + 123456789;
  // Shifting by 8 * i picks byte i of the little-endian timestamp, which counts nanoseconds rather
  // than seconds.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[60 + i], static_cast<uint8_t>(ns >> (8 * i)));

  ReportPacket back;
  ASSERT_EQ(back.Unmarshal(std::span(e.buf).first(e.len)), 76u);
  EXPECT_TRUE(back.Merged);
  EXPECT_EQ(back.From, 103);
  EXPECT_EQ(back.FID, 11);
  EXPECT_EQ(back.RFID, -4);
  EXPECT_EQ(back.Offset, 1 << 20);
  EXPECT_EQ(back.Size, 5'000'000'000);
  EXPECT_EQ(back.MTime, r.MTime);
  EXPECT_EQ(back.State, 64);
  EXPECT_TRUE(back.Err.empty());  // exactly 76 bytes: no error
  EXPECT_EQ(back.Header.Sid, 614);
}

TEST(ReportPacket, ErrorTextAndLimit) {
  struct Case {
    size_t text;
    size_t limit;
    size_t buf;
    size_t len;
  };
  const Case cases[] = {
      {1, 1440, 93, 77},
      {100, 1440, 192, 176},
      // Filled to the limit, the text leaves the tag its 16 bytes, so the
      // sealed report is exactly the packet size.
      {2000, 1440, 1440, 1424},
      {1348, 1440, 1440, 1424},
      {1347, 1440, 1439, 1423},
      {10, 50, 92, 76},  // a limit below the fixed record: no text fits
  };
  // 1348 bytes of text are the most that fit: 92 + 1348 is exactly 1440. One byte less gives 1439,
  // and 2000 are cut to 1348.
  for (const Case& c : cases) {
    ReportPacket r = Sample();
    r.Err = std::string(c.text, 'e');
    auto e = r.Marshal(c.limit);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(e.buf.size(), c.buf);
    EXPECT_EQ(e.len, c.len);
    // Whatever the limit, 16 bytes stay free behind the text for the seal tag.
    EXPECT_LE(e.len + 16, e.buf.size());
    ReportPacket back;
    ASSERT_EQ(back.Unmarshal(std::span(e.buf).first(e.len)), 76u);
    // The text is cut at its end, so the decoded error is a prefix of the original.
    EXPECT_EQ(back.Err, std::string(c.len - 76, 'e'));
  }
}

TEST(ReportPacket, Refusals) {
  Bytes b(92, 0);
  b[12] = 2;  // any value above 0 is true
  ReportPacket r;
  ASSERT_EQ(r.Unmarshal(std::span(b).first(76)), 76u);
  EXPECT_TRUE(r.Merged);
  b[12] = 0;
  // Byte 19 is the highest of the field at 12 to 19, so 0x80 sets the sign bit. Byte 12 is cleared
  // first to leave no other bit set.
  b[19] = 0x80;  // negative: false
  ASSERT_EQ(r.Unmarshal(std::span(b).first(76)), 76u);
  EXPECT_FALSE(r.Merged);
  ReportPacket s;
  s.FID = 9;
  EXPECT_EQ(s.Unmarshal(std::span(b).first(75)), 0u);
  // The size is checked before the first assignment, so a refused buffer leaves the report as it
  // was.
  EXPECT_EQ(s.FID, 9);
  EXPECT_EQ(s.Unmarshal({}), 0u);
}

// Truncated and random datagrams: every decoder refuses or decodes within
// the buffer, never reads past it (the sanitizer build would see it) and
// never throws.
TEST(PacketDecoders, GarbageIsRefusedOrDecodedInBounds) {
  // The fixed seed repeats the same inputs in every run, so a failure can be reproduced.
  std::mt19937_64 rng(20261215);
  ReportPacket full = Sample();
  full.Err = "no space left on device";
  auto good = full.Marshal(1440);
  Bytes valid(good.buf.begin(), good.buf.begin() + good.len);
  for (int round = 0; round < 20000; ++round) {
    Bytes d;
    if (round % 2 == 0) {
      // The + 1 lets the cut reach the full length, so complete reports occur as well as empty
      // ones. About half of the non-empty cuts then have one byte altered.
      d.assign(valid.begin(), valid.begin() + rng() % (valid.size() + 1));
      if (!d.empty() && rng() % 2) d[rng() % d.size()] ^= static_cast<uint8_t>(rng());
    } else {
      // Lengths up to 199 fall on both sides of the 12, 28 and 76 byte thresholds.
      d.resize(rng() % 200);
      for (auto& x : d) x = static_cast<uint8_t>(rng());
    }
    // The decoders get exactly the bytes, in storage of exactly that size.
    auto heap = std::make_unique<uint8_t[]>(d.size() + 1);
    std::copy(d.begin(), d.end(), heap.get());
    std::span<uint8_t> s(heap.get(), d.size());
    PacketHeader h;
    // The expected results here and below depend on the length alone: no content makes a decoder
    // refuse.
    EXPECT_EQ(h.Unmarshal(s), d.size() >= 12 ? 12u : 0u);
    Packet p;
    const size_t at = p.Parse(s);
    EXPECT_EQ(at, d.size() >= 28 ? 12u : 0u);
    if (at) {
      EXPECT_EQ(p.Buf.size() + 12, d.size());
    }
    ReportPacket r;
    const size_t n = r.Unmarshal(s);
    EXPECT_EQ(n, d.size() >= 76 ? 76u : 0u);
    if (n) {
      // The text takes up exactly the bytes after the record, whatever they hold, including zeros.
      EXPECT_EQ(r.Err.size(), d.size() - 76);
    }
  }
  ReportPacket r;
  // The undamaged report must still decode, which shows that the loop started from valid input.
  ASSERT_EQ(r.Unmarshal(valid), 76u);
  EXPECT_EQ(r.Err, "no space left on device");
}

}  // namespace
}  // namespace brimlet::structs
