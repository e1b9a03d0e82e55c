#include "xfer/tunnels/prime/resent.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brimlet::xfer::tunnels::prime {
namespace {

using namespace std::chrono_literals;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Ranges FreshOf(Resent& r, int64_t low, int64_t high, Resent::Clock::time_point now,
               Resent::Clock::duration rtt) {
  Ranges out;
  r.Fresh(low, high, now, rtt, [&](int64_t lo, int64_t hi) { out.emplace_back(lo, hi); });
  return out;
}

// Ids 10-19 went again at t0 and 30-39 at t0 + 40 ms; a round trip of
// 100 ms. A report is answered for what did not go again within the round
// trip before it arrived.
TEST(Resent, ReportsAnsweredForWhatIsNotOnItsWay) {
  const auto t0 = Resent::Clock::now();
  struct Case {
    const char* name;
    int64_t low, high;
    std::chrono::milliseconds at;
    Ranges want;
  } cases[] = {
      {"nothing resent there", 0, 10, 50ms, {{0, 10}}},
      {"all of it on its way", 10, 20, 50ms, {}},
      {"part on its way", 5, 15, 50ms, {{5, 10}}},
      {"around two resent spans", 0, 50, 50ms, {{0, 10}, {20, 30}, {40, 50}}},
      {"just short of a round trip", 10, 20, 99ms, {}},
      {"a round trip after the resend", 10, 20, 100ms, {{10, 20}}},
      {"one span old, the other not", 0, 50, 120ms, {{0, 30}, {40, 50}}},
  };
  for (const Case& c : cases) {
    Resent r;
    r.Note(10, 20, t0);
    r.Note(30, 40, t0 + 40ms);
    EXPECT_EQ(FreshOf(r, c.low, c.high, t0 + c.at, 100ms), c.want) << c.name;
  }
}

TEST(Resent, ANewerResendReplacesTheOlderOneForItsIds) {
  const auto t0 = Resent::Clock::now();
  Resent r;
  r.Note(10, 20, t0);
  r.Note(14, 16, t0 + 80ms);
  // At 150 ms only 14-15 went again less than 100 ms ago.
  EXPECT_EQ(FreshOf(r, 10, 20, t0 + 150ms, 100ms), (Ranges{{10, 14}, {16, 20}}));
  // The old parts were met and dropped; the newer one stays until it is old.
  EXPECT_EQ(r.Spans(), 1u);
  EXPECT_EQ(FreshOf(r, 10, 20, t0 + 200ms, 100ms), (Ranges{{10, 20}}));
  EXPECT_EQ(r.Spans(), 0u);
}

TEST(Resent, AcknowledgedIdsAreForgotten) {
  const auto t0 = Resent::Clock::now();
  Resent r;
  r.Note(10, 20, t0);
  r.Note(30, 40, t0);
  r.Forget(19);
  EXPECT_EQ(r.Spans(), 1u);
  r.Forget(38);
  EXPECT_EQ(r.Spans(), 1u) << "id 39 is still owed";
  r.Forget(39);
  EXPECT_EQ(r.Spans(), 0u);
  r.Note(5, 5, t0);
  EXPECT_EQ(r.Spans(), 0u) << "an empty run notes nothing";
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::prime
