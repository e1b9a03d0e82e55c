#include "xfer/partree/cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace brimlet::xfer::partree {
namespace {

TEST(Cells, EachSizeGetsRoomOfItsOwnClassWithoutOverlap) {
  Cells cells;
  // Sizes at and around each class's edge, a chunk's worth of each of the
  // small ones, so a class runs over into a second chunk.
  struct Case {
    size_t n;
    uint32_t cap;
    size_t count;
  };
  const std::vector<Case> cases = {
      {1, 256, 10},       {257, 384, 1},       {1452, 1536, 3},       {2048, 2048, 1100},
      {2049, 3072, 3},    {16368, 16384, 130}, {65507, 65536, 40},
      {Cells::kChunk, static_cast<uint32_t>(Cells::kChunk), 2}};
  std::vector<std::pair<Cell, size_t>> out;
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.count; ++i) {
      Cell cell = cells.Take(c.n);
      ASSERT_NE(cell.data, nullptr) << c.n;
      ASSERT_EQ(cell.cap, c.cap) << c.n;
      std::memset(cell.data, static_cast<int>(out.size() % 251), c.n);
      out.emplace_back(cell, c.n);
    }
  }
  EXPECT_EQ(cells.Out(), out.size());
  // Every byte still the one its own cell was given: no two cells share.
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& [cell, n] = out[i];
    ASSERT_TRUE(std::all_of(cell.data, cell.data + n,
                            [&](uint8_t b) { return b == static_cast<uint8_t>(i % 251); }))
        << "cell " << i << " of " << n << " bytes";
  }
  // A chunk each for 256, 384, 1536 and 3072 bytes; 2048: 1100 cells, two
  // chunks; 16 KiB and 64 KiB two each (128 and 32 cells a chunk); whole
  // chunks one a cell.
  EXPECT_EQ(cells.Mapped(), (4 + 2 + 2 + 2 + 2) * Cells::kChunk);
  EXPECT_EQ(cells.Take(Cells::kChunk + 1).data, nullptr);
}

TEST(Cells, NoCellHoldsHalfAgainWhatItWasTakenFor) {
  Cells cells;
  // Each class's edges, where the room to spare is most, and sizes between.
  std::vector<size_t> sizes;
  for (size_t p = Cells::kLeast; p < Cells::kChunk; p *= 2) {
    for (size_t n : {p + 1, p + p / 2 - 1, p + p / 2, p + p / 2 + 1, 2 * p - 1, 2 * p}) sizes.push_back(n);
  }
  for (size_t n = Cells::kLeast + 1; n <= Cells::kChunk; n += n / 97 + 1) sizes.push_back(n);
  for (size_t n : sizes) {
    Cell c = cells.Take(n);
    ASSERT_NE(c.data, nullptr) << n;
    ASSERT_GE(c.cap, n);
    ASSERT_LT(c.cap, n + n / 2) << n;
    cells.Give(c);
    // Given back to its own class: the next of that size is the same.
    Cell again = cells.Take(n);
    ASSERT_EQ(again.data, c.data) << n;
    cells.Give(again);
  }
  EXPECT_EQ(cells.Out(), 0u);
}

TEST(Cells, GivenBackCellsAreTakenAgainBeforeAnyNewChunk) {
  Cells cells;
  std::vector<Cell> held;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3000; ++i) held.push_back(cells.Take(1452));
    const size_t mapped = cells.Mapped();
    if (round > 0) {
      EXPECT_EQ(mapped, 3 * Cells::kChunk) << round;
    }
    for (Cell c : held) cells.Give(c);
    held.clear();
    EXPECT_EQ(cells.Out(), 0u);
  }
  EXPECT_EQ(cells.Spare(), 3 * (Cells::kChunk / 1536));
}

TEST(Cells, ReleaseWaitsForEveryCellBack) {
  Cells cells;
  Cell a = cells.Take(100);
  Cell b = cells.Take(70000);
  EXPECT_FALSE(cells.Release());
  cells.Give(a);
  EXPECT_FALSE(cells.Release());
  EXPECT_EQ(cells.Mapped(), 2 * Cells::kChunk);
  cells.Give(b);
  EXPECT_TRUE(cells.Release());
  EXPECT_EQ(cells.Mapped(), 0u);
  EXPECT_EQ(cells.Spare(), 0u);
  // Still usable after.
  Cell c = cells.Take(100);
  ASSERT_NE(c.data, nullptr);
  c.data[99] = 1;
  cells.Give(c);
}

}  // namespace
}  // namespace brimlet::xfer::partree
