#include "xfer/speedo/lossfloor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace brimlet::xfer::speedo {
namespace {

using std::chrono::milliseconds;

// Windows of 1000 ids, 300 ms apart; each window's loss share and the
// rate it was sent at given. The floor is the least of the last four,
// bounded by the second least of earlier windows sent at a steady rate of
// no more than today's and at least half of it, and nothing before four
// closed.
TEST(LossFloor, TheLeastOfTheLastWindows) {
  struct Case {
    const char* name;
    std::vector<double> shares;  // per window: lost ids per id sent
    std::vector<double> rates;   // per window; the last is today's rate
    double floor;
  } cases[] = {
      {"no window closed yet", {}, {}, 0},
      {"three windows are not enough", {0.05, 0.05, 0.05}, {1, 1, 1}, 0},
      {"steady random loss", {0.05, 0.05, 0.05, 0.05, 0.05}, {1, 1, 1, 1, 1}, 0.05},
      {"bursts of a full queue are left out", {0.05, 0.30, 0.05, 0.12, 0.40}, {1, 1, 1, 1, 1},
       0.05},
      {"windows at a higher rate do not bound", {0.01, 0.01, 0.05, 0.06, 0.05, 0.07},
       {2, 2, 1, 1, 1, 1}, 0.05},
      {"loss that grew with the rate is the queue's", {0.01, 0.02, 0.05, 0.06, 0.05, 0.07},
       {1, 1, 1.2, 1.3, 1.3, 1.3}, 0.02},
      {"one window alone does not bound", {0.01, 0.05, 0.06, 0.05, 0.07},
       {1, 1.2, 1.3, 1.3, 1.3}, 0.05},
      {"windows at under half the rate do not bound", {0.01, 0.01, 0.05, 0.06, 0.05, 0.07},
       {0.4, 0.4, 1, 1, 1, 1}, 0.05},
      {"a clean link", {0, 0.2, 0, 0.1}, {1, 1, 1, 1}, 0},
      {"more than a fifth is taken as it arrives", {0.25, 0.3, 0.25, 0.3}, {1, 1, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossFloor f;
    LossFloor::Clock::time_point t{};
    double lost = 0;
    int64_t sent = 0;
    f.Note(0, 0, c.rates.empty() ? 1 : c.rates[0], {}, t);
    for (size_t i = 0; i < c.shares.size(); ++i) {
      // share p lost: p / (1 - p) reports per id, counting resends lost.
      sent += 1000;
      lost += 1000 * c.shares[i] / (1 - c.shares[i]);
      t += milliseconds(300);
      f.Note(static_cast<int64_t>(lost + 0.5), sent, c.rates[i], {}, t);
    }
    EXPECT_NEAR(f.Floor(), c.floor, 1e-3);
  }
}

// A window older than the memory bounds the floor no more.
TEST(LossFloor, AWindowAtALowerRateBoundsItForAWhile) {
  LossFloor f;
  LossFloor::Clock::time_point t{};
  f.Note(0, 0, 1e8, {}, t);
  int64_t sent = 0, lost = 0;
  auto window = [&](double share, double rate, milliseconds after) {
    sent += 10'000;
    lost += static_cast<int64_t>(10'000 * share / (1 - share) + 0.5);
    t += after;
    f.Note(lost, sent, rate, {}, t);
  };
  window(0.01, 1e8, milliseconds(300));
  window(0.01, 1e8, milliseconds(300));
  for (int i = 0; i < 4; ++i) window(0.05, 1.2e8, milliseconds(300));
  EXPECT_NEAR(f.Floor(), 0.01, 1e-3);
  for (int i = 0; i < 40; ++i) window(0.05, 1.2e8, milliseconds(300));
  EXPECT_NEAR(f.Floor(), 0.05, 1e-3);
}

// The losses reported now are of ids sent a round trip ago: a rate that
// rises tenfold from one window to the next would otherwise set the old
// rate's losses against the new rate's ids and take the floor a tenth as
// high as the link's share. The round trip falls between refreshes, and
// a window's ids taken at the refreshes alone would gain or lose one's
// worth against its losses.
TEST(LossFloor, LossesAreSetAgainstTheIdsSentARoundTripBefore) {
  const auto rtt = milliseconds(250);
  LossFloor f;
  LossFloor::Clock::time_point t{};
  int64_t sent = 0;
  std::vector<int64_t> sent_at{0};  // after each 100 ms step
  int64_t closed = 0;
  for (int step = 1; step <= 60; ++step) {
    sent += step <= 20 ? 1'000 : 10'000;
    sent_at.push_back(sent);
    // 5 % of what went out by 250 ms ago is reported lost now.
    double by = 0;
    if (step >= 3) by = (sent_at[step - 3] + sent_at[step - 2]) / 2.0;
    const double lost = 0.05 / 0.95 * by;
    t += milliseconds(100);
    f.Note(static_cast<int64_t>(lost), sent, step <= 20 ? 1e7 : 1e8, rtt, t);
    if (f.Closed() != closed) {
      closed = f.Closed();
      SCOPED_TRACE(step);
      EXPECT_NEAR(f.Latest(), 0.05, 0.002);
    }
  }
  EXPECT_GE(closed, 10);
  EXPECT_NEAR(f.Floor(), 0.05, 0.002);
}

// While new data is held back, repairs go on and are lost as often as
// ever while the first sends stand still: skipped, those refreshes close
// no window and leave nothing in the next; noted, they make one.
TEST(LossFloor, SkippedRefreshesMeasureNothing) {
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipped" : "noted");
    LossFloor f;
    LossFloor::Clock::time_point t{};
    int64_t sent = 0;
    double lost = 0;
    f.Note(0, 0, 1e8, {}, t);
    auto refresh = [&](bool held) {
      t += milliseconds(100);
      if (held) {
        lost += 200;  // repairs lost, no first sends
      } else {
        sent += 4'000;
        lost += 4'000 * 0.05 / 0.95;
      }
      if (held && skip) {
        f.Skip(static_cast<int64_t>(lost), sent, 1e8, {}, t);
      } else {
        f.Note(static_cast<int64_t>(lost), sent, 1e8, {}, t);
      }
    };
    for (int i = 0; i < 20; ++i) refresh(false);
    ASSERT_NEAR(f.Floor(), 0.05, 1e-3);
    double most = 0;
    for (int i = 0; i < 10; ++i) {
      refresh(true);
      most = std::max(most, f.Latest());
    }
    for (int i = 0; i < 20; ++i) {
      refresh(false);
      most = std::max(most, f.Latest());
    }
    if (skip) {
      EXPECT_NEAR(most, 0.05, 1e-3);
    } else {
      EXPECT_GT(most, 0.1);
    }
    EXPECT_NEAR(f.Floor(), 0.05, 1e-3);
  }
}

// A window needs both its ids and its time; counters that go back (a
// controller reset) start over rather than give a share below zero.
TEST(LossFloor, WindowsNeedIdsAndTime) {
  LossFloor f;
  LossFloor::Clock::time_point t{};
  f.Note(0, 0, t);
  // 100 ids a refresh: a window takes five of them.
  for (int i = 1; i <= 19; ++i) f.Note(i * 5, i * 100, t + milliseconds(300 * i));
  EXPECT_EQ(f.Floor(), 0);  // three windows
  f.Note(100, 2000, t + milliseconds(6000));
  EXPECT_NEAR(f.Floor(), 0.05 / 1.05, 1e-9);
  LossFloor g;
  g.Note(0, 0, t);
  for (int i = 1; i <= 12; ++i) g.Note(i * 100, i * 2000, t + milliseconds(100 * i));
  EXPECT_NEAR(g.Floor(), 0.05 / 1.05, 1e-9);  // four windows of 6,000 ids over 300 ms
  LossFloor h;
  h.Note(0, 0, t);
  for (int i = 1; i <= 5; ++i) h.Note(i * 50, i * 1000, t + milliseconds(300 * i));
  h.Note(0, 0, t + milliseconds(1800));
  h.Note(500, 1000, t + milliseconds(2100));
  EXPECT_NEAR(h.Floor(), 0.05 / 1.05, 1e-9);  // the windows before stand; no negative share
}

}  // namespace
}  // namespace brimlet::xfer::speedo
