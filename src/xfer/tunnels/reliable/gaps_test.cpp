/*
 * Feeds packets by id into a Reliable and checks the counters, the gap list and the loss reports
 * that result. Pkt builds the packets, Gaps reads the list directly, and Ranges decodes what
 * GetLost and GetFowardLost write. The timing tests pass their own time points, all derived from
 * one t0, so intervals are exact and nothing sleeps. Order matters within a test, because arrivals
 * and reports both change the marks that later calls see.
 */
#include "xfer/tunnels/reliable/gaps.h"

#include <gtest/gtest.h>

#include <vector>

namespace brimlet::xfer::tunnels::reliable {
namespace {

using std::chrono::milliseconds;
using Range = std::pair<int64_t, int64_t>;

std::vector<uint8_t> Pkt(int64_t id, size_t len = 40) {
  std::vector<uint8_t> p(len);
  structs::PacketHeader{99, 9, kSid, id}.Marshal(p);
  return p;
}

std::vector<Range> Gaps(const Reliable& r) {
  std::vector<Range> out;
  for (auto* e = r.Gaps().Front(); e; e = e->Next()) out.emplace_back(e->Key().Low, e->Key().High);
  return out;
}

// Copies the ranges out, so a result stays usable after the next GetLost overwrites the buffer
// behind the view.
std::vector<Range> Ranges(std::span<const uint8_t> b) {
  std::vector<Range> out;
  ForEachRange(b, [&](int64_t l, int64_t h) { out.emplace_back(l, h); });
  return out;
}

TEST(Reliable, StartValues) {
  // The socket may be null here, as the constructor just stores it and the calls in these tests do
  // not use it.
  Reliable r(99, nullptr);
  EXPECT_EQ(r.ProcessDone, -1);
  EXPECT_EQ(r.RMCID, -1);
  EXPECT_EQ(r.MCID, -1);
  EXPECT_EQ(r.MRID, -1);
  EXPECT_EQ(r.RLID, -2);
  EXPECT_EQ(r.LID, -2);
  EXPECT_EQ(r.LSID, -1);
}

// Arrivals one after another: what each returns and leaves behind.
TEST(Reliable, RelyTable) {
  struct Step {
    int64_t id;
    bool advanced;
    int64_t dup;
    int64_t mcid, mrid;
    std::vector<Range> gaps;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t repeat_bytes;  // of the packets that had arrived before
  };
  // In the first case, 5 after 2 opens gap 3-5 and MCID stays at 2, one below the lowest gap. Id 3
  // trims the gap to 4-5 and moves MCID to 3; id 4 empties the list, so MCID jumps to MRID, 5.
  const Case cases[] = {
      {"gap then fill",
       {{0, true, 0, 0, 0, {}},
        {1, true, 0, 1, 1, {}},
        {2, true, 0, 2, 2, {}},
        {5, true, 0, 2, 5, {{3, 5}}},
        {3, false, 0, 3, 5, {{4, 5}}},
        {4, false, 0, 5, 5, {}}},
       0},
      {"first arrival ahead", {{3, true, 0, -1, 3, {{0, 3}}}}, 0},
      {"duplicates below and at the contiguous id",
       {{0, true, 0, 0, 0, {}},
        {1, true, 0, 1, 1, {}},
        {2, true, 0, 2, 2, {}},
        {3, true, 0, 3, 3, {}},
        {4, true, 0, 4, 4, {}},
        {5, true, 0, 5, 5, {}},
        {2, false, 40, 5, 5, {}},
        {5, false, 0, 5, 5, {}}},
       80},
      {"newest again with a gap below",
       {{0, true, 0, 0, 0, {}}, {9, true, 0, 0, 9, {{1, 9}}}, {9, true, 0, 0, 9, {{1, 9}}}},
       40},
      {"a fill in the middle splits the gap",
       {{0, true, 0, 0, 0, {}},
        {10, true, 0, 0, 10, {{1, 10}}},
        {5, false, 0, 0, 10, {{1, 5}, {6, 10}}},
        {1, false, 0, 1, 10, {{2, 5}, {6, 10}}},
        {5, false, 0, 1, 10, {{2, 5}, {6, 10}}}},
       40},
      {"a negative id is a duplicate", {{-4, false, 40, -1, -1, {}}}, 40},
  };
  for (const Case& c : cases) {
    Reliable r(99, nullptr);
    int i = 0;
    for (const Step& s : c.steps) {
      auto [adv, dup] = r.Rely(Pkt(s.id));
      EXPECT_EQ(adv, s.advanced) << c.name << " step " << i;
      EXPECT_EQ(dup, s.dup) << c.name << " step " << i;
      EXPECT_EQ(r.MCID, s.mcid) << c.name << " step " << i;
      EXPECT_EQ(r.MRID, s.mrid) << c.name << " step " << i;
      EXPECT_EQ(Gaps(r), s.gaps) << c.name << " step " << i;
      ++i;
    }
    // This total is wider than the sum of dup: in the third case the second 5 equals MCID, so its
    // dup is 0, yet its 40 bytes count along with those of the second 2, giving 80.
    EXPECT_EQ(r.RepeatBytes(), c.repeat_bytes) << c.name;
  }
}

// Ids known to exist up to a bound become a gap; the newest of them is
// taken out of it when it arrives like any other.
TEST(Reliable, ExpectedIdsBecomeAGap) {
  Reliable r(99, nullptr);
  for (int64_t i = 0; i < 5; ++i) r.Rely(Pkt(i));
  r.Expect(10);
  EXPECT_EQ(Gaps(r), (std::vector<Range>{{5, 10}}));
  // MRID moves to bound - 1 although no packet with that id came; MCID stays below the gap.
  EXPECT_EQ(r.MRID, 9);
  EXPECT_EQ(r.MCID, 4);
  r.Expect(8);  // below what is known: nothing
  EXPECT_EQ(Gaps(r), (std::vector<Range>{{5, 10}}));
  // Id 9 equals MRID but lies in a gap, so it is taken as a first arrival: the gap shrinks to 5-9
  // and no repeat is counted. It still reports advanced, which needs only an id at or above the
  // old MRID.
  auto [adv, dup] = r.Rely(Pkt(9));
  EXPECT_TRUE(adv);
  EXPECT_EQ(dup, 0);
  EXPECT_EQ(Gaps(r), (std::vector<Range>{{5, 9}}));
  r.Rely(Pkt(12));
  EXPECT_EQ(Gaps(r), (std::vector<Range>{{5, 9}, {10, 12}}));
  for (int64_t i : {5, 6, 7, 8, 10, 11}) r.Rely(Pkt(i));
  EXPECT_EQ(r.Gaps().Len(), 0);
  EXPECT_EQ(r.MCID, 12);
  EXPECT_EQ(r.MRID, 12);
  EXPECT_EQ(r.RepeatBytes(), 0) << "ids asked for ahead of time arrive once";
}

TEST(Reliable, GetLostWaitsForTheInterval) {
  Reliable r(99, nullptr);
  const auto t0 = Clock::now();
  // These three arrivals leave gaps 1-4 and 5-8, both timed from t0 and not yet reported.
  r.Rely(Pkt(0), t0);
  r.Rely(Pkt(4), t0);
  r.Rely(Pkt(8), t0);
  EXPECT_TRUE(r.GetLost(t0, milliseconds(100)).empty());
  // 200 ms is the least interval, and due means more than it.
  EXPECT_TRUE(r.GetLost(t0 + milliseconds(200), milliseconds(100)).empty());
  EXPECT_EQ(Ranges(r.GetLost(t0 + milliseconds(250), milliseconds(100))),
            (std::vector<Range>{{1, 4}, {5, 8}}));
  // The call before marked both gaps as reported at 250 ms, so asking again at the same instant
  // finds nothing due.
  EXPECT_TRUE(r.GetLost(t0 + milliseconds(250), milliseconds(100)).empty());
  // A larger RTO stretches the interval.
  EXPECT_TRUE(r.GetLost(t0 + milliseconds(500), milliseconds(400)).empty());
  // Both were last reported at 250 ms, and 401 ms have passed, just over the 400 ms interval.
  EXPECT_EQ(Ranges(r.GetLost(t0 + milliseconds(651), milliseconds(400))).size(), 2u);
  // A remainder of a split gap starts its timing afresh.
  r.Rely(Pkt(2), t0 + milliseconds(700));
  // Id 2 split 1-4 into 1-2 and 3-4, both timed from 700 ms and so only 160 ms old. Gap 5-8 was
  // reported at 651 ms, 209 ms ago, and is due.
  EXPECT_EQ(Ranges(r.GetLost(t0 + milliseconds(860), Nanos(0))),
            (std::vector<Range>{{5, 8}}));
  // Now the two remainders are 201 ms old, while 5-8 was reported again 41 ms ago.
  EXPECT_EQ(Ranges(r.GetLost(t0 + milliseconds(901), Nanos(0))),
            (std::vector<Range>{{1, 2}, {3, 4}}));
}

TEST(Reliable, GetLostGivesAtMost400LowestFirst) {
  Reliable r(99, nullptr);
  const auto t0 = Clock::now();
  r.Rely(Pkt(0), t0);
  // Only even ids arrive, so each odd id from 1 to 999 becomes a gap of its own, 500 in all.
  for (int64_t i = 1; i <= 500; ++i) r.Rely(Pkt(2 * i), t0);
  ASSERT_EQ(r.Gaps().Len(), 500);
  const auto later = t0 + milliseconds(300);
  auto first = Ranges(r.GetLost(later, Nanos(0)));
  ASSERT_EQ(first.size(), 400u);
  EXPECT_EQ(first.front(), (Range{1, 2}));
  EXPECT_EQ(first.back(), (Range{799, 800}));
  // The first 400 gaps are now marked as reported at this instant. The walk passes over them
  // without counting them toward its limit, which lets it reach the last 100, from 801 on.
  auto second = Ranges(r.GetLost(later, Nanos(0)));
  ASSERT_EQ(second.size(), 100u);
  EXPECT_EQ(second.front(), (Range{801, 802}));
  EXPECT_TRUE(r.GetLost(later, Nanos(0)).empty());
}

TEST(Reliable, GetFowardLost) {
  Reliable r(99, nullptr);
  r.LSID = 41;
  EXPECT_EQ(Ranges(r.GetFowardLost()), (std::vector<Range>{{41, 42}}));
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::reliable
