#include "xfer/speedo/lossfloor.h"

#include <gtest/gtest.h>

#include <vector>

namespace brimlet::xfer::speedo {
namespace {

using std::chrono::milliseconds;

// Windows of 1000 ids, 300 ms apart; each window's loss share given. The
// floor is the least of the last four, and nothing before four closed.
TEST(LossFloor, TheLeastOfTheLastWindows) {
  struct Case {
    const char* name;
    std::vector<double> shares;  // per window: lost ids per id sent
    double floor;
  } cases[] = {
      {"no window closed yet", {}, 0},
      {"three windows are not enough", {0.05, 0.05, 0.05}, 0},
      {"steady random loss", {0.05, 0.05, 0.05, 0.05, 0.05}, 0.05},
      {"bursts of a full queue are left out", {0.05, 0.30, 0.05, 0.12, 0.40}, 0.05},
      {"only the last four count", {0.01, 0.05, 0.06, 0.05, 0.07}, 0.05},
      {"a clean link", {0, 0.2, 0, 0.1}, 0},
      {"more than a fifth is taken as it arrives", {0.25, 0.3, 0.25, 0.3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossFloor f;
    LossFloor::Clock::time_point t{};
    double lost = 0;
    int64_t sent = 0;
    f.Note(0, 0, t);
    for (double share : c.shares) {
      // share p lost: p / (1 - p) reports per id, counting resends lost.
      sent += 1000;
      lost += 1000 * share / (1 - share);
      t += milliseconds(300);
      f.Note(static_cast<int64_t>(lost + 0.5), sent, t);
    }
    EXPECT_NEAR(f.Floor(), c.floor, 1e-3);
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
