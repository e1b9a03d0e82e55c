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
  const std::vector<Case> cases = {{1, 2048, 10},         {2048, 2048, 1100}, {2049, 4096, 3},
                                   {16368, 16384, 130},   {65507, 65536, 40},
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
  // 2 KiB: 1110 cells, two chunks; 4 KiB, 16 KiB and 64 KiB one each (the
  // 130 cells of 16 KiB fit 128 a chunk: two); whole chunks one a cell.
  EXPECT_EQ(cells.Mapped(), (2 + 1 + 2 + 2 + 2) * Cells::kChunk);
  EXPECT_EQ(cells.Take(Cells::kChunk + 1).data, nullptr);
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
  EXPECT_EQ(cells.Spare(), 3 * Cells::kChunk / 2048);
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
