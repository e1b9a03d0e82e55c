/*
 * Checks how a transfer is divided: slices of a large file, whole entries by name hash, and the
 * raised block size. The slice cases compare exact offsets and sizes, the name cases count owners
 * over all sessions, and the last test compares the hash target picked at run time with the
 * portable one.
 */
#include "xfer/storage/split.h"

#include <gtest/gtest.h>

#include <string>

#include "highwayhash/highwayhash.h"
#include "highwayhash/highwayhash_target.h"
#include "highwayhash/instruction_sets.h"

namespace brimlet::xfer::storage {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(Howmuch, SplitsLargeFilesBySlices) {
  // 300 MiB in 16 MiB blocks is 19 blocks.
  struct Case {
    int64_t parallel, idx, offset, size;
    bool mine_by_slice;
  };
  // Of 4 sessions each is allotted ceil(19 / 4) = 5 blocks, 80 MiB; of 8 it is 3 blocks, 48 MiB.
  // Session 7 of 8 would then start at 336 MiB, 36 past the end, and falls back to the name hash.
  const Case cases[] = {
      {4, 0, 0, 80 * kMiB, true},          {4, 1, 80 * kMiB, 80 * kMiB, true},
      {4, 3, 240 * kMiB, 60 * kMiB, true}, {8, 5, 240 * kMiB, 48 * kMiB, true},
      {8, 6, 288 * kMiB, 12 * kMiB, true}, {8, 7, 336 * kMiB, -36 * kMiB, false},
  };
  for (const Case& c : cases) {
    const Portion p = Howmuch("big", true, 300 * kMiB, -1, 16 * kMiB, 10000, 256 * kMiB,
                              c.parallel, c.idx);
    EXPECT_EQ(p.offset, c.offset) << c.parallel << "/" << c.idx;
    EXPECT_EQ(p.size, c.size) << c.parallel << "/" << c.idx;
    if (c.mine_by_slice) EXPECT_TRUE(p.mine);
    if (!c.mine_by_slice) EXPECT_EQ(p.mine, IfTransfer("big", c.parallel, c.idx));
  }
}

TEST(Howmuch, SmallEntriesGoWholeToOneSessionByName) {
  for (int64_t parallel : {2, 3, 7}) {
    for (const char* name : {"a", "b.txt", "folder", "x-y-z", ""}) {
      int owners = 0;
      for (int64_t idx = 0; idx < parallel; ++idx) {
        // Exactly one block, exactly the threshold: not split.
        const Portion one = Howmuch(name, true, 16 * kMiB, -1, 16 * kMiB, 10000, kMiB,
                                    parallel, idx);
        const Portion thr = Howmuch(name, true, 2 * kMiB, -1, kMiB, 10000, 2 * kMiB,
                                    parallel, idx);
        EXPECT_EQ(one.mine, thr.mine);
        EXPECT_EQ(one.offset, 0);
        EXPECT_EQ(one.size, 16 * kMiB);
        owners += one.mine;
      }
      // With no owner the entry would be lost, with two it would be sent twice.
      EXPECT_EQ(owners, 1) << name;
    }
  }
  EXPECT_TRUE(Howmuch("any", true, 300 * kMiB, -1, 16 * kMiB, 10000, 256 * kMiB, 1, 0).mine);
}

TEST(CalcBlocksize, RaisedForVeryLargeFiles) {
  // 200000000000 / 10000 is 20000000, above the given block size; the next case needs exactly
  // 10000 blocks and so stays as it is.
  EXPECT_EQ(CalcBlocksize(200000000000, 16777216, 10000), 20000000);
  EXPECT_EQ(CalcBlocksize(16777216LL * 10000, 16777216, 10000), 16777216);
  EXPECT_EQ(CalcBlocksize(5, 16777216, 10000), 16777216);
}

// The hash of the build's best target equals the portable one for every
// length around the 32-byte packets, where a miscompiled portable path
// goes wrong.
TEST(IfTransfer, BestTargetMatchesPortable) {
  const highwayhash::HHKey key = {1, 2, 3, 4};
  std::string data;
  // data has n bytes in each round, from empty up to 129, one past four packets.
  for (int n = 0; n < 130; ++n) {
    highwayhash::HHResult256 best, portable;
    highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(key, data.data(), data.size(),
                                                                &best);
    highwayhash::HHStateT<HH_TARGET_Portable> st(key);
    highwayhash::HighwayHashT(&st, data.data(), data.size(), &portable);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(best[w], portable[w]) << "length " << n;
    data.push_back(char(n * 7 + 1));
  }
}

}  // namespace
}  // namespace brimlet::xfer::storage
