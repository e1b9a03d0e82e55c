/*
 * Drives a Cache from one thread and reads the outcome back through its accessors and its loss
 * list. Bytes fills a datagram with a tag, and Lost turns each list entry into its range and that
 * tag, so one comparison shows both where a report was split and whose datagram covers the piece.
 */
#include "xfer/tunnels/reliable/cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace brimlet::xfer::tunnels::reliable {
namespace {

using Range = std::pair<int64_t, int64_t>;

Scene Bytes(uint8_t tag) { return std::make_shared<const std::vector<uint8_t>>(30, tag); }

// The loss list's entries, lowest first, with the first byte of each
// entry's datagram.
std::vector<std::pair<Range, int>> Lost(Cache& c) {
  std::vector<std::pair<Range, int>> out;
  for (auto* e = c.LostSKP().Front(); e; e = e->Next()) {
    out.push_back({{e->Key().Low, e->Key().High}, e->Value().scene ? (*e->Value().scene)[0] : -1});
  }
  return out;
}

TEST(Cache, StartsWithOneEmptyItem) {
  Cache c;
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.First().Low, -1);
  EXPECT_EQ(c.First().High, 0);
  EXPECT_EQ(c.First().scene, nullptr);
  EXPECT_EQ(c.Mcid(), -1);
}

TEST(Cache, ReapAndReport) {
  Cache c;
  c.Append(0, 1, Bytes(10));
  c.Append(1, 2, Bytes(11));
  c.Append(2, 3, Bytes(12));
  c.Reap(1);
  // The placeholder (High 0) and item 0-1 go, their High being at most 1; item 1-2 stays because
  // its High is 2.
  ASSERT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.First().Low, 1);
  EXPECT_EQ(c.Last().Low, 2);
  c.Report(1, 3);  // starts at the acknowledged id
  EXPECT_TRUE(Lost(c).empty());
  c.Report(2, 3);
  EXPECT_EQ(Lost(c), (std::vector<std::pair<Range, int>>{{{2, 3}, 12}}));
}

TEST(Cache, ReapKeepsTheLastItem) {
  Cache c;
  c.Append(0, 1, Bytes(1));
  c.Append(1, 2, Bytes(2));
  c.Reap(1000);
  ASSERT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.First().Low, 1);
  c.Reap(-1);  // a lower id later takes nothing back
  EXPECT_EQ(c.Len(), 1u);
}

TEST(Cache, ReportSplitsByItem) {
  struct Case {
    const char* name;
    Range report;
    std::vector<std::pair<Range, int>> want;
  };
  const Case cases[] = {
      {"one id per item", {3, 6}, {{{3, 4}, 3}, {{4, 5}, 4}, {{5, 6}, 5}}},
      {"into a wider item", {11, 13}, {{{11, 13}, 10}}},
      {"across items and past the end", {9, 40}, {{{9, 10}, 9}, {{10, 20}, 10}}},
      {"empty range", {5, 5}, {}},
      {"backwards range", {6, 5}, {}},
      {"before every item", {-5, 0}, {}},
      {"beyond every item", {20, 30}, {}},
  };
  for (const Case& k : cases) {
    Cache c;
    // Ids 0 to 9 get an item apiece, tagged with the id, and one item tagged 10 spans 10-20. A
    // report of 11-13 therefore lists just that part, with the wider item's datagram.
    for (int64_t i = 0; i < 10; ++i) c.Append(i, i + 1, Bytes(static_cast<uint8_t>(i)));
    c.Append(10, 20, Bytes(10));
    c.Report(k.report.first, k.report.second);
    EXPECT_EQ(Lost(c), k.want) << k.name;
  }
}

TEST(Cache, ReportOverAnEntryReplacesIt) {
  Cache c;
  c.Append(0, 10, Bytes(1));
  c.Report(2, 5);
  c.Report(3, 7);
  // The overlapping entry 2-5 is dropped whole, not merged. Id 2 is still covered, since the entry
  // left holds the datagram of 0-10.
  EXPECT_EQ(Lost(c), (std::vector<std::pair<Range, int>>{{{3, 7}, 1}}));
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::reliable
