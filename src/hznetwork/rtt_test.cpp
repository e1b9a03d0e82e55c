#include "hznetwork/rtt.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brimlet::hznetwork {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RTT, NewRTT) {
  RTT r;
  RTT::Snapshot s = r.Snap();
  EXPECT_TRUE(s.Ramping);
  EXPECT_EQ(s.TargetDelay, milliseconds(50));
  EXPECT_EQ(s.MRtt, Nanos(0));
  EXPECT_EQ(s.Rtt, Nanos(0));
  EXPECT_EQ(s.ControlIntervalrtt, Nanos(0));
  smoother::AB f = r.GetFilter();
  EXPECT_EQ(f.alpha, 0.8);
  EXPECT_EQ(f.s_est, 5.0);
}

TEST(RTT, SetMRttSeedsEverything) {
  RTT r;
  r.SetMRtt(microseconds(500));
  RTT::Snapshot s = r.Snap();
  EXPECT_EQ(s.MRtt, milliseconds(1));
  EXPECT_EQ(s.Rtt, milliseconds(1));
  EXPECT_EQ(s.RTO, milliseconds(4));
  EXPECT_EQ(s.ControlIntervalrtt, milliseconds(13));
  EXPECT_EQ(r.MovingValue(), 1e6);  // out of its warm-up
  EXPECT_EQ(r.MovingDelta(), 0);
  EXPECT_EQ(r.GetFilter().s_est, 1e6);
  EXPECT_EQ(r.GetFilter().s_pred, 1e6);

  // Non-positive seeds are ignored.
  r.SetMRtt(Nanos(0));
  r.SetMRtt(Nanos(-5));
  EXPECT_EQ(r.GetMRtt(), milliseconds(1));
}

TEST(RTT, SetRttUnseeded) {
  RTT r;
  r.SetRtt(milliseconds(30));
  RTT::Snapshot s = r.Snap();
  // MRtt 0 stays the minimum, then is raised; the average is still warming
  // up, so Rtt is raised as well.
  EXPECT_EQ(s.MRtt, milliseconds(2));
  EXPECT_EQ(s.Rtt, milliseconds(2));
  EXPECT_EQ(s.RTO, milliseconds(2));
  EXPECT_EQ(s.QD, Nanos(0));
  EXPECT_EQ(s.OffDelayRatio, 1.0);
  EXPECT_EQ(s.Ratio, 1.0);
  EXPECT_EQ(s.ControlIntervalrtt, milliseconds(2));  // bounded by MRtt
  r.SetRtt(Nanos(-1));
  EXPECT_EQ(r.Snap().Rtt, milliseconds(2));
}

TEST(RTT, SetRttSeeded) {
  RTT r;
  r.SetMRtt(milliseconds(10));
  r.SetRamping(false);
  r.SetRtt(milliseconds(26));
  RTT::Snapshot s = r.Snap();
  // 10 ms blended with 26 ms at 1/8.
  EXPECT_EQ(s.Rtt, milliseconds(12));
  EXPECT_EQ(s.MRtt, milliseconds(10));
  const double delta = 14e6 * ewma::kDecay;  // |26 - 12| ms at the age-30 weight
  EXPECT_EQ(s.RTO, 5 * Nanos(static_cast<int64_t>(delta)) + milliseconds(12));
  EXPECT_EQ(s.QD, milliseconds(2));
  EXPECT_EQ(s.OffDelayRatio, static_cast<double>(48'000'000) / 50'000'000);
  EXPECT_EQ(s.Ratio, 0.01 / 0.012);
  EXPECT_EQ(s.ControlIntervalrtt, milliseconds(10));  // 50 ms bounded by MRtt
}

TEST(RTT, CalcrttRing) {
  RTT r;
  r.SetMRtt(milliseconds(10));
  const TimePoint t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Insertrtt(7, t0), 0);
  EXPECT_FALSE(r.Calcrtt(8, 0, t0 + milliseconds(10)));  // never recorded
  EXPECT_FALSE(r.Calcrtt(0, 0, t0 + milliseconds(10)));  // a fresh slot holds no id
  EXPECT_TRUE(r.Calcrtt(7, 0, t0 + milliseconds(10)));
  // An id 104800 later takes over the slot.
  r.Insertrtt(7 + RTT::kRingSize, t0);
  EXPECT_FALSE(r.Calcrtt(7, 0, t0 + milliseconds(10)));
  EXPECT_TRUE(r.Calcrtt(7 + RTT::kRingSize, 0, t0 + milliseconds(10)));
  // Negative ids are never recorded nor sampled.
  r.Insertrtt(-1, t0);
  EXPECT_FALSE(r.Calcrtt(-1, 0, t0 + milliseconds(10)));
}

// The last sample as it was measured: a queue that builds shows in it at
// once, where the smoothed round trip takes several samples to follow.
TEST(RTT, SnapshotKeepsTheLastRawSample) {
  RTT r;
  r.SetMRtt(milliseconds(100));
  const TimePoint t0 = std::chrono::steady_clock::now();
  r.Insertrtt(1, t0);
  ASSERT_TRUE(r.Calcrtt(1, 0, t0 + milliseconds(130)));
  const RTT::Snapshot s = r.Snap();
  EXPECT_EQ(s.Sample, milliseconds(130));
  EXPECT_LT(s.Rtt, milliseconds(110));
  r.SetRtt(milliseconds(400));
  EXPECT_EQ(r.Snap().Sample, milliseconds(400));
}

TEST(RTT, CalcrttQueueAllowance) {
  struct Case {
    Nanos mrtt;
    double rate;
    Nanos qdt;
    double gamma;
  };
  const Case cases[] = {
      {milliseconds(10), 5e7, milliseconds(10), 0.5},   // 1.0 capped
      {milliseconds(10), 6e8, milliseconds(16), 0.5},   // 0.625 capped
      {milliseconds(10), 1e9, milliseconds(20), 0.5},
      {milliseconds(2), 1e6, milliseconds(5), 0.4},
      {milliseconds(2), 1e7, milliseconds(5), 0.4},     // not above 10^7
      {milliseconds(2), 2e7, milliseconds(10), 0.2},
  };
  for (const Case& c : cases) {
    RTT r;
    r.SetMRtt(c.mrtt);
    const TimePoint t0 = std::chrono::steady_clock::now();
    r.Insertrtt(1, t0);
    ASSERT_TRUE(r.Calcrtt(1, c.rate, t0 + c.mrtt));
    RTT::Snapshot s = r.Snap();
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(s.qdt, c.qdt);
    EXPECT_EQ(s.Gamma, c.gamma);
    EXPECT_EQ(s.Q, Seconds(c.qdt));
    EXPECT_EQ(s.Rtt, c.mrtt);  // the sample equals the seed
    EXPECT_EQ(s.Gain, 2 * Seconds(c.qdt) / Seconds(c.mrtt));
    EXPECT_EQ(s.Ratio, 1.0);
    EXPECT_EQ(s.RTO, c.mrtt);
    EXPECT_EQ(s.ControlIntervalrtt, std::min<Nanos>(milliseconds(13), c.mrtt));
  }
}

TEST(RTT, CalcrttAfterRampingUsesPrediction) {
  RTT r;
  r.SetMRtt(milliseconds(5));
  r.SetRamping(false);
  // Steer the filter to a tiny prediction: its estimate follows the
  // smoothed value, which starts at 5 ms.
  r.Init(0);
  r.UpdateAlphaBeta(1);  // estimate = the smoothed value exactly
  const TimePoint t0 = std::chrono::steady_clock::now();
  r.Insertrtt(3, t0);
  ASSERT_TRUE(r.Calcrtt(3, 0, t0 + milliseconds(5)));
  RTT::Snapshot s = r.Snap();
  EXPECT_EQ(s.PRtt, milliseconds(5));
  EXPECT_EQ(s.Rtt, milliseconds(5));

  // A prediction of 0.4 ms is floored to 1 ms, and Rtt follows it.
  RTT q;
  q.SetMRtt(milliseconds(5));
  q.SetRamping(false);
  q.Init(0);
  q.UpdateAlphaBeta(0.08);  // from a zero track the estimate is 0.08 x 5 ms
  q.Insertrtt(4, t0);
  ASSERT_TRUE(q.Calcrtt(4, 0, t0 + milliseconds(5)));
  s = q.Snap();
  EXPECT_EQ(s.PRtt, milliseconds(1));
  EXPECT_EQ(s.Rtt, milliseconds(1));
  EXPECT_EQ(s.ControlIntervalrtt, milliseconds(1));
}

TEST(RTT, ConcurrentUseKeepsFieldsConsistent) {
  RTT r;
  r.SetMRtt(milliseconds(10));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int64_t i = 0; i < 20000; ++i) {
      r.Insertrtt(i, std::chrono::steady_clock::now() - milliseconds(10));
      if (i % 100 == 0) r.SetRtt(milliseconds(11));
    }
    stop = true;
  });
  auto check = [&](int64_t i) {
    const bool took = r.Calcrtt(i % 20000, 1e8);
    RTT::Snapshot s = r.Snap();
    // Read together, the fields always agree with one another.
    EXPECT_EQ(s.QD, std::max(s.Rtt - s.MRtt, Nanos(0))) << i;
    EXPECT_GE(s.RTO, s.Rtt) << i;
    return took;
  };
  for (int64_t i = 0; !stop; ++i) check(i);
  sender.join();
  int64_t taken = 0;
  for (int64_t i = 0; i < 20000; ++i) taken += check(i);
  EXPECT_EQ(taken, 20000);
}

}  // namespace
}  // namespace brimlet::hznetwork
