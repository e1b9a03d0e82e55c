#include "xfer/transfer/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "testing/helpers.h"
#include "testing/manual_clock.h"

namespace brimlet::xfer::transfer {
namespace {

using namespace std::chrono_literals;

// A watchdog over counts and a limit the test sets, on a clock it moves in
// the watchdog's own steps.
class Watched {
 public:
  explicit Watched(std::chrono::nanoseconds limit)
      : limit_(limit),
        dog_({.moved = [this] { return moved_.load(); },
              .limit = [this] { return limit_.load(); },
              .ended =
                  [this] {
                    ++asked_ended_;
                    return ended_.load();
                  },
              .stalled = [this](std::chrono::seconds s) { quiet_ = s.count(); }},
             clock_) {
    settle(0);
  }
  // Lets `d` pass in looks of the watchdog, with the counts moving at each
  // look when `moving`; false once the watchdog has ended.
  bool Pass(std::chrono::milliseconds d, bool moving = false) {
    for (auto left = d; left > 0ms; left -= Watchdog::kLook) {
      if (moving) ++moved_;
      const int64_t before = clock_.Sleeps();
      clock_.Advance(Watchdog::kLook);
      if (!settle(before)) return false;
    }
    return true;
  }
  std::atomic<std::chrono::nanoseconds> limit_;
  std::atomic<int64_t> moved_{0};
  std::atomic<bool> ended_{false};
  std::atomic<int> asked_ended_{0};
  std::atomic<int64_t> quiet_{-1};  // seconds, once the watchdog called the run stalled
  brimlet::testing::ManualClock clock_;

 private:
  // Waits until the watchdog sleeps again (true) or has ended (false).
  bool settle(int64_t sleeps) {
    bool slept = false;
    EXPECT_TRUE(brimlet::testing::Eventually([&] {
      slept = clock_.Sleeps() > sleeps;
      return slept || quiet_.load() >= 0;
    }));
    return slept;
  }
  Watchdog dog_;
};

// A run ends only when nothing moved for the whole limit: counts that move
// at every look keep it alive however long, one move starts the quiet time
// again, and the limit is asked at every look (it follows the path's
// retransmission time-out), so a limit that grew while the run was quiet
// gives it the longer time. The run ends at the look that reaches the
// limit, saying how long it was quiet.
TEST(Watchdog, EndsARunOnlyWhenNothingMovedForTheWholeLimit) {
  struct Step {
    std::chrono::milliseconds pass;
    bool moving = false;                    // the counts move at every look
    bool moved_once = false;                // one move before the step
    std::chrono::nanoseconds new_limit{0};  // the limit from this step on
    bool ends = false;                      // the run ends within the step
  };
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    std::vector<Step> steps;
    int64_t quiet;  // seconds, as the end says
  };
  const Case cases[] = {
      {"moving, then quiet", 10s, {{.pass = 120s, .moving = true}, {.pass = 9800ms}, {.pass = 200ms, .ends = true}}, 10},
      {"one move restarts", 5s, {{.pass = 4800ms}, {.pass = 4800ms, .moved_once = true}, {.pass = 400ms, .ends = true}}, 5},
      {"the limit grew", 2s, {{.pass = 1800ms}, {.pass = 28000ms, .new_limit = 30s}, {.pass = 200ms, .ends = true}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w(c.limit);
    for (const Step& step : c.steps) {
      if (step.new_limit > 0s) w.limit_ = step.new_limit;
      if (step.moved_once) ++w.moved_;
      ASSERT_EQ(w.Pass(step.pass, step.moving), !step.ends);
      ASSERT_EQ(w.quiet_.load(), step.ends ? c.quiet : -1);
    }
  }
}

// A session that ended is not judged, quiet as it may be.
TEST(Watchdog, AnEndedSessionEndsTheWatchWithoutAWord) {
  Watched w(1s);
  w.ended_ = true;
  // Long past the limit at its next look, which finds the session over.
  w.clock_.Advance(10s);
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return w.asked_ended_ > 0 || w.quiet_ >= 0; }));
  EXPECT_EQ(w.quiet_.load(), -1);
}

}  // namespace
}  // namespace brimlet::xfer::transfer
