#include "xfer/tunnels/resume/packets.h"

#include <gtest/gtest.h>

#include "structs/byteorder.h"

namespace brimlet::xfer::tunnels::resume {
namespace {

using structs::GetI64;

TEST(PathPacket, WireFormAndSize) {
  PathPacket p;
  p.Header = {18, 13, 614, 5};
  p.ID = 7;
  p.PID = 3;
  p.Offset = 100;
  p.Size = 200;
  p.Blocksize = 1 << 20;
  p.TotalSize = 300;
  p.MTime = 1'700'000'000'123'456'789;
  p.Name = "/file";
  std::vector<uint8_t> b = p.Marshal(1440);
  ASSERT_EQ(b.size(), 76u + 5);  // sealed: 92 + p
  EXPECT_EQ(b[0], 18);
  EXPECT_EQ(b[1], 13);
  const int64_t want[] = {7, 3, 100, 200, 1 << 20, 300, 1'700'000'000'123'456'789, 5};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(GetI64(b.data() + 12 + 8 * i), want[i]) << i;
  EXPECT_EQ(std::string(b.begin() + 76, b.end()), "/file");

  PathPacket q;
  ASSERT_EQ(q.Unmarshal(b), Decoded::kOK);
  EXPECT_EQ(q.Header.Id, 5);
  EXPECT_EQ(q.Name, "/file");
  EXPECT_EQ(q.Err, "");
  EXPECT_EQ(q.TotalSize, 300);
  EXPECT_EQ(q.MTime, p.MTime);

  // The error follows the name without a length of its own.
  p.Err = "read: I/O error";
  b = p.Marshal(1440);
  ASSERT_EQ(q.Unmarshal(b), Decoded::kOK);
  EXPECT_EQ(q.Name, "/file");
  EXPECT_EQ(q.Err, "read: I/O error");
}

// A name that does not fit the packet is cut, but its length field keeps
// the whole length: the destination refuses it rather than check the
// wrong path. So is a field that claims more than the packet holds.
TEST(PathPacket, NameBeyondThePacketIsRefused) {
  PathPacket p;
  p.Header = {18, 13, 614, 0};
  p.Name = "/" + std::string(2000, 'n');
  std::vector<uint8_t> b = p.Marshal(946);
  EXPECT_EQ(b.size(), 946u - 16);
  EXPECT_EQ(GetI64(b.data() + 68), 2001);
  PathPacket q;
  EXPECT_EQ(q.Unmarshal(b), Decoded::kBadPartLength);

  std::vector<uint8_t> forty(76 + 40, 'x');
  structs::PutI64(forty.data() + 68, 100);
  EXPECT_EQ(q.Unmarshal(forty), Decoded::kBadPartLength);
  structs::PutI64(forty.data() + 68, -1);
  EXPECT_EQ(q.Unmarshal(forty), Decoded::kBadPartLength);
  structs::PutI64(forty.data() + 68, 40);
  EXPECT_EQ(q.Unmarshal(forty), Decoded::kOK);
  EXPECT_EQ(q.Unmarshal(std::span(forty).first(75)), Decoded::kShort);
}

// The answer puts the whole size before the offset; an unset time is the
// zero time point wrapped to 64 bits.
TEST(PathACKPacket, WireFormSizeFirstAndUnsetTime) {
  PathACKPacket a;
  a.Header = {19, 10, 614, 9};
  a.ID = 7;
  a.PID = 3;
  a.TotalSize = 300;
  a.Offset = 100;
  a.Size = 200;
  a.Blocksize = 4096;
  a.State = 0x48;
  std::vector<uint8_t> b = a.Marshal(1440);
  ASSERT_EQ(b.size(), 76u);
  const int64_t want[] = {7, 3, 300, 100, 200, 4096};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(GetI64(b.data() + 12 + 8 * i), want[i]) << i;
  const uint8_t unset[] = {0x00, 0x00, 0x1A, 0x3D, 0xEB, 0x03, 0xB2, 0xA1};
  EXPECT_TRUE(std::equal(b.begin() + 60, b.begin() + 68, unset));
  EXPECT_EQ(GetI64(b.data() + 68), 0x48);

  a.Err = std::string(3000, 'e');
  b = a.Marshal(1440);
  EXPECT_EQ(b.size() + 16, 1440u);  // min(P, 92 + e)
  PathACKPacket q;
  ASSERT_EQ(q.Unmarshal(b), Decoded::kOK);
  EXPECT_EQ(q.Err.size(), 1440u - 92);
  EXPECT_EQ(q.TotalSize, 300);
  EXPECT_EQ(q.Offset, 100);
  EXPECT_EQ(q.Unmarshal(std::span(b).first(60)), Decoded::kShort);
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::resume
