/*
 * Checks single bytes of the encoding at their offsets, a round trip of the fields, and the
 * refusal of damaged buffers. The damaged ones are mostly copies of one good encoding with a
 * length overwritten in place by SetLen.
 */
#include "structs/attribute_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace brimlet::structs {
namespace {

TEST(AttributeHead, EncodesOnePartWithoutError) {
  AttributeHead ah;
  ah.ID = 0x0102;
  ah.PID = -1;
  ah.MTime = 1700000000123456789;
  ah.Part = "a";
  std::vector<uint8_t> w = ah.Marshal();
  // 72 fixed bytes, one byte of part and no error text.
  ASSERT_EQ(w.size(), 73u);
  EXPECT_EQ(w[0], 0x02);
  EXPECT_EQ(w[1], 0x01);
  // PID starts at offset 8, and -1 in two's complement is eight 0xff bytes.
  for (int i = 8; i < 16; ++i) EXPECT_EQ(w[i], 0xff) << i;
  EXPECT_EQ(w[56], 1);  // the part's length
  EXPECT_EQ(w[64], 'a');
  // The error's length follows the one-byte part, so it sits at 65 to 72.
  for (int i = 65; i < 73; ++i) EXPECT_EQ(w[i], 0) << i;  // no error

  AttributeHead back;
  EXPECT_EQ(back.UnMarshal(w), 73u);
  EXPECT_EQ(back.ID, 0x0102);
  EXPECT_EQ(back.PID, -1);
  EXPECT_EQ(back.MTime, ah.MTime);
  EXPECT_EQ(back.Part, "a");
  EXPECT_EQ(back.Err, "");
}

TEST(AttributeHead, RoundTripsEveryField) {
  AttributeHead ah{.ID = 7, .PID = 3, .Offset = 4096, .Size = 1 << 20, .Blocksize = 65536,
                   .TotalSize = 5 << 20, .MTime = -5, .Part = "/name with space",
                   .Err = "open /x: permission denied"};
  std::vector<uint8_t> w = ah.Marshal();
  EXPECT_EQ(w.size(), 72 + ah.Part.size() + ah.Err.size());
  AttributeHead back;
  EXPECT_EQ(back.UnMarshal(w), 72 + ah.Part.size());
  EXPECT_EQ(back.Offset, 4096);
  EXPECT_EQ(back.Size, 1 << 20);
  EXPECT_EQ(back.Blocksize, 65536);
  EXPECT_EQ(back.TotalSize, 5 << 20);
  EXPECT_EQ(back.MTime, -5);
  EXPECT_EQ(back.Part, ah.Part);
  EXPECT_EQ(back.Err, ah.Err);
}

// Overwrites the little-endian length at the given offset. A failed ASSERT_LE leaves only this
// helper, and the calling test goes on.
void SetLen(std::vector<uint8_t>& w, size_t at, int64_t v) {
  ASSERT_LE(at + 8, w.size());
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(uint64_t(v) >> (8 * i));
  std::memcpy(w.data() + at, le, sizeof le);
}

TEST(AttributeHead, RefusesShortOrLyingBuffers) {
  AttributeHead ah{.ID = 1, .Part = "/abc", .Err = "e"};
  const std::vector<uint8_t> good = ah.Marshal();
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // One byte short of the fixed size.
  cases.push_back({"71 bytes", std::vector<uint8_t>(71)});
  {
    auto w = good;
    SetLen(w, 56, -1);
    cases.push_back({"negative part length", w});
  }
  {
    auto w = good;
    SetLen(w, 56, 1000);
    cases.push_back({"part past the end", w});
  }
  {
    auto w = good;
    // Compared with the 5 bytes left after the fixed 72, so nothing is added to it.
    SetLen(w, 56, INT64_MAX);
    cases.push_back({"part length that would wrap", w});
  }
  {
    auto w = good;
    // The part "/abc" takes 64 to 67, which puts the error's length at 68.
    SetLen(w, 64 + 4, -3);
    cases.push_back({"negative error length", w});
  }
  {
    auto w = good;
    // One error byte follows, so 2 is the smallest length that reaches past the end.
    SetLen(w, 64 + 4, 2);
    cases.push_back({"error past the end", w});
  }
  {
    auto w = good;
    // The error's length still says 1, but its byte is gone.
    w.pop_back();
    cases.push_back({"error cut short", w});
  }
  for (const auto& c : cases) {
    AttributeHead back;
    // Old texts show that a refusal empties both views.
    back.Part = "stale";
    back.Err = "stale";
    EXPECT_EQ(back.UnMarshal(c.buf), 0u) << c.name;
    EXPECT_EQ(back.Part, "") << c.name;
    EXPECT_EQ(back.Err, "") << c.name;
  }
  AttributeHead ok;
  EXPECT_EQ(ok.UnMarshal(good), 76u);
}

}  // namespace
}  // namespace brimlet::structs
