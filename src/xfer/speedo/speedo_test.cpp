#include "xfer/speedo/speedo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <vector>

#include "db/session.h"
#include "logger/test_util.h"
#include "testing/manual_clock.h"

namespace brimlet::xfer::speedo {
namespace {

using std::chrono::milliseconds;
using Snapshot = hznetwork::RTT::Snapshot;

struct Fixture {
  std::shared_ptr<logger::testing::CaptureSink> sink =
      std::make_shared<logger::testing::CaptureSink>();
  std::shared_ptr<db::Session> sess = std::make_shared<db::Session>();
  std::shared_ptr<hznetwork::Socketer> conn;

  explicit Fixture(double spec_max = 1e12, int64_t pmtu = 1440) {
    sess->PMTU = pmtu;
    sess->Spec = std::make_shared<db::Spec>();
    sess->Spec->SetMaxRate(settings::Rate(static_cast<int64_t>(spec_max)));
    sess->Progress = std::make_shared<db::ProgressBar>();
    sess->Progress->RADeltaRatio = 1;
    sess->Log = logger::Logger(sink, logger::LogLevel::Trace, false);
    auto c = hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
    EXPECT_TRUE(c.ok()) << c.error();
    conn = *c;
  }
  int SlowStartDone() { return Count("slow start done"); }
  int Count(const char* message) {
    const std::string want = std::string("\"message\":\"") + message + "\"";
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.find(want) != std::string::npos;
    return n;
  }
  std::string DoneLine() {
    for (const auto& l : sink->Lines()) {
      if (l.find("\"message\":\"slow start done\"") != std::string::npos) return l;
    }
    return "";
  }
};

// A speedo in slow start at 3e8 bits/s on a report of 1e8: where the
// fast-start tests begin.
struct FastStarting : Fixture {
  Speedo s{sess, conn, 1e10, 20};
  FastStarting() {
    s.SetRate(3e8);
    s.SetBPS(1e8);
  }
};

Snapshot Figures(double gain, double ratio, double gamma, bool ramping) {
  Snapshot s;
  s.Gain = gain;
  s.Ratio = ratio;
  s.Gamma = gamma;
  s.Ramping = ramping;
  s.MRtt = milliseconds(10);
  s.Rtt = milliseconds(20);
  return s;
}

TEST(Speedo, InitSpeed) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e9, 20);
  EXPECT_EQ(s.Rate(), 2.304e6);
  EXPECT_EQ(s.AlphaMin(), 2.304e6);
  EXPECT_EQ(s.AlphaMax(), 1.7e8);
  EXPECT_EQ(s.Tick().WindowBytes, 1440);
  EXPECT_EQ(s.MAXBPS(), 1e9);
  EXPECT_EQ(s.Seq(), -1);
  EXPECT_EQ(s.BPS(), 0);
}

// On a long path the first round trip goes at ten datagrams a tick: from
// one, the law's own term took 0.45 s at 200 ms to the rate from which
// fast start first doubles. Never over the session's limit; a short path
// starts as the law has it.
TEST(Speedo, ALongPathStartsAtTenDatagramsATick) {
  struct Case {
    int mrtt_ms;  // 0: none measured
    double limit;
    double rate;
  } cases[] = {
      {0, 1e9, 2.304e6},
      {20, 1e9, 2.304e6},
      {40, 1e9, 2.304e7},
      {200, 1e9, 2.304e7},
      {200, 1e7, 1e7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mrtt_ms);
    Fixture f;
    if (c.mrtt_ms > 0) f.conn->Rtt()->SetMRtt(milliseconds(c.mrtt_ms));
    Speedo s(f.sess, f.conn, c.limit, 20);
    EXPECT_EQ(s.Rate(), c.rate);
    EXPECT_EQ(s.Tick().WindowBytes, c.rate == 2.304e6 ? 1440 : Speedo::TickBytes(c.rate));
    EXPECT_EQ(s.AlphaMin(), 2.304e6);
  }
}

TEST(Speedo, NewSpeedoForASessionAndSocket) {
  Fixture f;
  f.sess->Progress->RADeltaRatio = 0.3;
  f.sess->Progress->WRDeltaRatio = 0.2;
  EXPECT_FALSE(NewSpeedo(nullptr, nullptr, 1e9, 20).ok());
  EXPECT_FALSE(NewSpeedo(f.sess, nullptr, 1e9, 20).ok());
  EXPECT_FALSE(NewSpeedo(nullptr, f.conn, 1e9, 20).ok());
  auto bare = hznetwork::Socketer::DialWithouRTT("", "127.0.0.1:9");
  EXPECT_FALSE(NewSpeedo(f.sess, *bare, 1e9, 20).ok());  // a socket without an estimator
  auto sp = NewSpeedo(f.sess, f.conn, 1e9, 20);
  ASSERT_TRUE(sp.ok()) << sp.error();
  EXPECT_EQ(f.sess->Progress->RADeltaRatio.load(), 1);
  EXPECT_EQ(f.sess->Progress->WRDeltaRatio.load(), 1);
  EXPECT_EQ((*sp)->Tick().WindowBytes, 1440);
}

TEST(Speedo, NothingMeasuredHalvesTheRate) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e9, 20);
  s.Refresh(4, 0);
  EXPECT_EQ(s.Rate(), 1.152e6);
  EXPECT_EQ(s.Tick().WindowBytes, static_cast<int64_t>(0.125 * 1.152e6 / 200));
  EXPECT_EQ(s.Seq(), 4);
  s.Refresh(5, 0);
  EXPECT_EQ(s.Rate(), 0.576e6);
}

TEST(Speedo, SlowStartStep) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e9, 20);
  s.SetBPS(2e6);
  s.RefreshWith(Figures(1, 0.5, 0.5, true), 1, 0, Clock::now());
  // The additive term is negative and is raised to its floor.
  EXPECT_EQ(s.Alpha(), 2.304e6);
  EXPECT_EQ(s.Rate(), 2.88e6);
  EXPECT_EQ(s.Tick().WindowBytes, 1800);
  EXPECT_EQ(s.RampCounter(), 1);
  EXPECT_EQ(f.SlowStartDone(), 0);
  EXPECT_TRUE(f.conn->Rtt()->Ramping());
  EXPECT_EQ(s.Tick().TahoeCABytes, 0);  // no congestion avoidance while ramping
}

TEST(Speedo, SlowStartEnds) {
  struct Case {
    const char* why;
    double limit;
    double ra_ratio;
    double gamma;  // with Gamma 0 a step leaves the rate as it is
  };
  const Case cases[] = {
      {"the step does not raise the rate", 1e9, 1, 0},
      {"the writer falls behind", 1e9, 0.9, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    f.sess->Progress->RADeltaRatio = c.ra_ratio;
    Speedo s(f.sess, f.conn, c.limit, 20);
    s.SetBPS(2e6);
    s.RefreshWith(Figures(1, 0.5, c.gamma, true), 1, 0, Clock::now());
    EXPECT_EQ(f.SlowStartDone(), 1);
    EXPECT_FALSE(f.conn->Rtt()->Ramping());
    EXPECT_EQ(s.Rate(), 2e6);  // the measured rate
    EXPECT_EQ(s.AlphaMin(), 2 * 1440);
    EXPECT_EQ(s.AlphaMax(), 1e8 + 20e6);
    EXPECT_EQ(s.RampCounter(), 0);
    const std::string line = f.DoneLine();
    EXPECT_NE(line.find("\"rate\":2304000"), std::string::npos) << line;
    EXPECT_NE(line.find("\"mrtt\":10"), std::string::npos) << line;
    EXPECT_NE(line.find("\"rtt\":20"), std::string::npos) << line;
  }
}

// Fast start ends at the first queue the raw round trips show: over the
// least by its allowance (a thirty-second of the least), two or more in a
// row without a fall and over an eighth of the least, which a host's
// stall, its late answers each sooner than the one before, does not
// pass for. Slow start ends with it, and the rate falls back to the
// report.
TEST(Speedo, FastStartEndsAtTheFirstQueue) {
  const milliseconds least(200);
  const auto allowance = std::chrono::microseconds(6250);  // a thirty-second
  struct Case {
    const char* why;
    std::vector<std::chrono::microseconds> samples;
    bool ends;
  } cases[] = {
      {"no queue", {least, least, least}, false},
      {"one late answer", {least + allowance + milliseconds(1), least, least}, false},
      {"within the allowance", {least + allowance, least + allowance, least + allowance}, false},
      // Refreshes 13 ms apart: two samples span the first 13 ms of a
      // queue, three the 25 ms it must last at 200 ms.
      {"a queue that grows",
       {least, least + allowance + milliseconds(1), least + milliseconds(20), least + milliseconds(30)},
       true},
      {"a level queue", {least + milliseconds(9), least + milliseconds(9), least + milliseconds(8)}, true},
      {"two late answers in a row", {least + milliseconds(9), least + milliseconds(7), least}, false},
      // A host that stalled 30 ms answers the controls it kept at once.
      {"a stall's late answers",
       {least + milliseconds(30), least + milliseconds(17), least + milliseconds(8)}, false},
      {"a queue after a stall",
       {least + milliseconds(30), least + milliseconds(17), least + milliseconds(18),
        least + milliseconds(19)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FastStarting f;
    Speedo& s = f.s;
    Clock::time_point now = Clock::now();
    for (std::chrono::microseconds sample : c.samples) {
      Snapshot r = Figures(0.01, 1, 0.5, f.conn->Rtt()->Ramping());
      r.MRtt = r.Rtt = least;
      r.Sample = sample;
      s.RefreshWith(r, 1, 0, now += milliseconds(13));
    }
    EXPECT_EQ(f.Count("fast start done"), c.ends ? 1 : 0);
    EXPECT_EQ(f.SlowStartDone(), c.ends ? 1 : 0);
    EXPECT_EQ(f.conn->Rtt()->Ramping(), !c.ends);
    if (c.ends) {
      EXPECT_EQ(s.Rate(), 1e8) << "back to the report";
    } else {
      EXPECT_GE(s.Rate(), 3e8);
    }
  }
}

// A fast start that meets a queue ends at what the peer assembled, where
// it tells that, not at its report, an average that trails the path by
// over a round trip; and the queue it leaves drains from that rate for a
// while, whatever the reports of the drain say, unless what is sent after
// the end drops more than the floor: then the path no longer carries that
// rate, and the law follows the reports again, as it does once the while
// is over. A peer that tells nothing assembled ends at its report.
TEST(Speedo, AFullFastStartEndsAtWhatThePathCarried) {
  const milliseconds least(200);
  const double path = 2.5e8;  // what the peer assembles, bits per second
  struct Case {
    const char* why;
    bool tells;
    milliseconds drops_from;  // after the end, 8 % of what is sent; 0: never
  } cases[] = {
      {"the peer tells its assembled bytes", true, milliseconds(0)},
      {"it does not", false, milliseconds(0)},
      {"the path drops what it carried a second later", true, milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FastStarting f;
    Speedo& s = f.s;
    Clock::time_point now = Clock::now();
    Clock::time_point end{};
    int64_t assembled = 1;
    double sent = 0, lost = 0;
    auto refresh = [&](milliseconds over, double ratio) {
      assembled += static_cast<int64_t>(path / 8 * 0.013);
      if (c.tells) s.NoteDelivered(assembled, assembled);
      const double ids = s.Rate() * 0.013 / (1440 * 8);
      const bool dropping = end != Clock::time_point{} && c.drops_from.count() > 0 &&
                            now - end >= c.drops_from;
      sent += ids;
      lost += ids * (dropping ? 0.08 : 0.01);
      s.NoteSent(static_cast<int64_t>(sent));
      Snapshot r = Figures(0.01, ratio, 0.5, f.conn->Rtt()->Ramping());
      r.MRtt = least;
      r.Rtt = r.Sample = least + over;
      s.RefreshWith(r, 1, static_cast<int64_t>(lost), now += milliseconds(13));
    };
    for (int i = 0; i < 10; ++i) refresh(milliseconds(0), 1);
    for (int i = 0; i < 4 && f.conn->Rtt()->Ramping(); ++i) refresh(milliseconds(20), 1);
    ASSERT_EQ(f.Count("fast start done"), 1);
    const double ended = c.tells ? path : 1e8;
    EXPECT_NEAR(s.Rate(), ended, 0.05 * ended);
    // The drain's reports: what was sent under the path, a round trip on.
    s.SetBPS(1.5e8);
    end = now;
    // The least rate of the drain's refreshes until `until` after the end.
    auto drain = [&](milliseconds until) {
      double least_rate = s.Rate();
      while (now - end < until) {
        refresh(milliseconds(10), 0.95);
        least_rate = std::min(least_rate, s.Rate());
      }
      return least_rate;
    };
    const double held = c.tells ? 0.95 * path * 0.99 : 0;
    const double first = drain(milliseconds(1000));
    EXPECT_GE(first, held) << first;
    const double later = drain(milliseconds(2500));
    if (c.drops_from.count() > 0) {
      EXPECT_LT(s.Rate(), 0.9 * 0.95 * path) << "the drops end the drain";
    } else {
      EXPECT_GE(later, held) << later;
    }
    while (now - end < std::chrono::seconds(5)) refresh(milliseconds(0), 1);
    EXPECT_LT(s.Rate(), 2e8) << "the law follows the reports again";
  }
}

// Twenty refreshes of a fast start on a steady 200 ms path, two to a round
// trip. Before each, `step` tells the speedo what was sent and delivered
// and answers the ids reported lost.
template <typename Step>
void RampSteadily(Fixture& f, Step step) {
  Speedo s(f.sess, f.conn, 1e10, 20);
  s.SetBPS(1e8);
  Clock::time_point now = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const int64_t lost = step(s);
    Snapshot r = Figures(0.01, 1, 0.5, f.conn->Rtt()->Ramping());
    r.MRtt = r.Rtt = r.Sample = milliseconds(200);
    s.RefreshWith(r, i + 1, lost, now += milliseconds(100));
  }
}

TEST(Speedo, FastStartEndsAtDropsOverTheRandomShare) {
  struct Case {
    double dropped;  // of the ids sent a round trip before
    bool ends;
  } cases[] = {{0, false}, {0.05, false}, {0.15, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped);
    Fixture f;
    std::deque<int64_t> sent_at{0, 0};  // the ids sent by each refresh, a round trip back
    int64_t sent = 0;
    RampSteadily(f, [&](Speedo& s) {
      sent += 100;
      sent_at.push_back(sent);
      s.NoteSent(sent);
      // A round trip is two refreshes: what is reported lost now was sent
      // two refreshes ago.
      const auto lost = static_cast<int64_t>(c.dropped * static_cast<double>(sent_at.front()));
      sent_at.pop_front();
      return lost;
    });
    EXPECT_EQ(f.Count("fast start done"), c.ends ? 1 : 0);
    EXPECT_EQ(f.SlowStartDone(), c.ends ? 1 : 0);
  }
}

// What the peer had assembled as it answered, against what was sent before
// the control it answered, in windows of 8 MiB: short of the random share
// by more than 10 %, it ends fast start. A peer that counts nothing
// assembled tells nothing.
TEST(Speedo, FastStartEndsWhenTheArrivalsFallShortOfTheSends) {
  struct Case {
    const char* name;
    double arrives;  // of what is sent
    bool ends;
  } cases[] = {
      {"all of it", 1, false},
      {"the random share of 5 %", 0.95, false},
      {"two thirds: the queue drops the rest", 0.66, true},
      {"nothing counted", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int64_t sent = 0;
    RampSteadily(f, [&](Speedo& s) -> int64_t {
      sent += 2 << 20;
      s.NoteDelivered(sent, static_cast<int64_t>(c.arrives * static_cast<double>(sent)));
      return 0;
    });
    EXPECT_EQ(f.Count("fast start done"), c.ends ? 1 : 0);
    EXPECT_EQ(f.SlowStartDone(), c.ends ? 1 : 0);
  }
}

// On a long path a lagging rebuild does not end slow start: on a lossy
// long link the repairs alone hold more than a flight open, and that end
// left the rate at a report a round trip old (some 450 Mbit/s at 200 ms).
// On a short one it does, as the law has it (SlowStartEnds).
TEST(Speedo, ALaggingRebuildDoesNotEndFastStart) {
  Fixture f;
  f.sess->Progress->RADeltaRatio = 0.5;
  Speedo s(f.sess, f.conn, 1e10, 20);
  s.SetBPS(2e6);
  Snapshot r = Figures(1, 0.5, 0.5, true);
  r.MRtt = r.Sample = milliseconds(200);
  s.RefreshWith(r, 1, 0, Clock::now());
  EXPECT_EQ(s.Rate(), 2.88e6);  // the law's own step
  r.Ratio = 1;
  for (int i = 2; i < 20; ++i) s.RefreshWith(r, i, 0, Clock::now());
  EXPECT_EQ(f.SlowStartDone(), 0);
  EXPECT_TRUE(f.conn->Rtt()->Ramping());
  EXPECT_GT(s.Rate(), 1e7);
}

// A step that would pass the limit is cut to it and the ramp goes on:
// ended there, the rate would fall back to the measured rate, which trails
// the ramp by a round trip, and a law that then grows by 2 × P a refresh
// would take seconds to climb back to the cap.
TEST(Speedo, TheLimitHoldsTheRampRatherThanEndingIt) {
  Fixture f;
  Speedo s(f.sess, f.conn, 2.5e6, 20);
  s.SetBPS(2e6);
  s.RefreshWith(Figures(1, 0.5, 0.5, true), 1, 0, Clock::now());
  EXPECT_EQ(s.Rate(), 2.5e6);
  EXPECT_EQ(s.Tick().WindowBytes, static_cast<int64_t>(0.125 * 2.5e6 / 200));
  EXPECT_EQ(s.RampCounter(), 1);
  EXPECT_EQ(f.SlowStartDone(), 0);
  EXPECT_TRUE(f.conn->Rtt()->Ramping());
  s.SetBPS(2.2e6);
  s.RefreshWith(Figures(1, 0.5, 0.5, true), 2, 0, Clock::now());
  EXPECT_EQ(s.Rate(), 2.5e6);
  EXPECT_EQ(s.RampCounter(), 2);
  // It still ends as any ramp ends, here on a writer that falls behind,
  // and hands over to the measured rate.
  f.sess->Progress->RADeltaRatio = 0.9;
  s.RefreshWith(Figures(1, 0.5, 0.5, true), 3, 0, Clock::now());
  EXPECT_EQ(f.SlowStartDone(), 1);
  EXPECT_FALSE(f.conn->Rtt()->Ramping());
  EXPECT_EQ(s.Rate(), 2.2e6);
}

TEST(Speedo, AfterSlowStart) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e9, 20);
  s.SetBPS(2e6);
  s.RefreshWith(Figures(1, 1, 0, true), 1, 0, Clock::now());  // ends slow start
  ASSERT_EQ(f.SlowStartDone(), 1);
  s.SetBPS(1e8);
  s.SetRate(8e7);
  s.RefreshWith(Figures(1, 0.5, 0.5, false), 2, 0, Clock::now());
  const double c = 100;
  const double alpha = (std::sqrt(std::log(1 + c) * 20 * c) - 20) * 0.5 * 1e6;
  EXPECT_EQ(s.Alpha(), alpha);
  EXPECT_NEAR(s.Alpha(), 3.8037e7, 1e3);
  EXPECT_EQ(s.Rate(), 0.5 * 1e8 + (0.5 * 8e7 + alpha) * 0.5);
  EXPECT_NEAR(s.Rate(), 8.9019e7, 1e3);
  EXPECT_EQ(s.Tick().WindowBytes, static_cast<int64_t>(0.125 * s.Rate() / 200));
  EXPECT_EQ(f.SlowStartDone(), 1);  // logged once
}

// Slow start ended on a lagging rebuild leaves the rate at the report,
// which trails what is sent by a round trip and its smoothing. While the
// path shows no queue and drops no more than its random share, the law
// may follow the rate it sends instead, up to 1.3 times the report; the
// first queue ends that for good.
TEST(Speedo, TheClimbLeadsTheReportUntilTheFirstQueue) {
  Fixture f;
  f.sess->Progress->RADeltaRatio = 0.9;
  Speedo s(f.sess, f.conn, 1e10, 20);
  s.SetBPS(4e8);
  s.RefreshWith(Figures(0.1, 0.99, 0.5, true), 1, 0, Clock::now());  // a lagging rebuild ends it
  ASSERT_EQ(f.SlowStartDone(), 1);
  ASSERT_EQ(s.Rate(), 4e8);
  const double B = 5e8;
  s.SetBPS(B);
  auto settle = [&](double ratio, int64_t& seq) {
    for (int i = 0; i < 200; ++i) s.RefreshWith(Figures(0.1, ratio, 0.5, false), seq++, 0, Clock::now());
    return s.Rate();
  };
  int64_t seq = 2;
  const double climbing = settle(0.99, seq);
  // The law's own fixed point at this report: r = B / 2 + (0.99 r + alpha) / 2.
  const double alpha = s.Alpha();
  const double law = (0.5 * B + 0.5 * alpha) / (1 - 0.5 * 0.99);
  EXPECT_GT(climbing, 1.2 * B);
  EXPECT_NEAR(climbing, (0.5 * 1.3 * B + 0.5 * alpha) / (1 - 0.5 * 0.99), 1e3);
  // A queue: the law follows the report again, and goes on doing so once
  // the queue has drained.
  s.RefreshWith(Figures(0.1, 0.96, 0.5, false), seq++, 0, Clock::now());
  EXPECT_NEAR(settle(0.99, seq), law, 1e3);
}

// A controller whose slow start the tunnel ended (a control gap) or that
// never passed through one follows the report as the law has it.
TEST(Speedo, OnlyAnEndedSlowStartClimbs) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e10, 20);
  s.SetBPS(5e8);
  s.SetRate(6e8);
  s.RefreshWith(Figures(0.1, 0.99, 0.5, false), 1, 0, Clock::now());
  EXPECT_EQ(s.Rate(), 0.5 * 5e8 + (0.99 * 6e8 + s.Alpha()) * 0.5);
}

// Drops over the link's random share end the climb as a queue does: a
// queue too shallow to lengthen the round trip shows itself only so.
TEST(Speedo, DropsOverTheRandomShareEndTheClimb) {
  struct Case {
    double last_window_loss;
    bool still_climbing;
    bool halves;  // the law's additive term, for the drops over the floor
  } cases[] = {{0.01, true, false}, {0.025, true, true}, {0.04, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_window_loss);
    Fixture f;
    f.sess->Progress->RADeltaRatio = 0.9;
    Speedo s(f.sess, f.conn, 1e10, 20);
    Clock::time_point now = Clock::now();
    int64_t sent = 0, lost = 0, seq = 1;
    s.NoteSent(sent);
    s.SetBPS(4e8);
    s.RefreshWith(Figures(0.1, 0.99, 0.5, true), seq++, lost, now);  // ends slow start
    ASSERT_EQ(f.SlowStartDone(), 1);
    s.SetBPS(5e8);
    // Six windows of 10,000 ids at 1 %, the last at the case's share.
    for (int w = 0; w < 6; ++w) {
      sent += 10'000;
      lost += static_cast<int64_t>(10'000 * (w == 5 ? c.last_window_loss : 0.01));
      now += milliseconds(300);
      s.NoteSent(sent);
      s.RefreshWith(Figures(0.1, 0.99, 0.5, false), seq++, lost, now);
    }
    // One more refresh inside the next window: its anchor tells.
    s.SetRate(6e8);
    s.RefreshWith(Figures(0.1, 0.99, 0.5, false), seq++, lost, now + milliseconds(1));
    const double floor = 0.01 / 1.01;  // a resend is lost again as often
    const double term = c.halves ? s.Alpha() / 2 : s.Alpha();
    const double law = 0.5 * 5e8 / (1 - floor) + (0.99 * 6e8 + term) * 0.5;
    if (c.still_climbing) {
      EXPECT_GT(s.Rate(), law + 1e7);
    } else {
      EXPECT_NEAR(s.Rate(), law, 1e3);
    }
  }
}

// After a dark spell the peer's reports measure the probe: the rate the
// path went dark with is kept against them until the peer reports 90 % of
// it or the hold runs out, whichever comes first; it never passes the
// limit, and a resume never lowers the rate.
TEST(Speedo, ResumeHoldsTheRateAgainstReportsOfTheProbe) {
  Fixture f(8e7);
  Speedo s(f.sess, f.conn, 1e9, 20);
  s.SetBPS(2e6);
  s.RefreshWith(Figures(1, 1, 0, true), 1, 0, Clock::now());  // ends slow start
  const Clock::time_point now = Clock::now();
  s.SetRate(3e6);
  s.Resume(1e8, now + milliseconds(600));
  EXPECT_EQ(s.Rate(), 8e7) << "at most the limit";
  EXPECT_EQ(s.Tick().WindowBytes, Speedo::TickBytes(8e7));
  // A small gain keeps the additive term at its floor: the rate law alone
  // would take each of these reports well under the held rate.
  struct Step {
    double bps;
    int at_ms;
    bool held;
  } steps[] = {
      {0, 0, true},        // nothing measured: no halving
      {3e5, 100, true},    // the probe's rate
      {7e7, 200, true},    // short of 90 %
      {7.2e7, 300, false}, // 90 %: the rate law again
      {3e5, 400, false},   // released for good
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at_ms);
    s.SetBPS(st.bps);
    s.RefreshWith(Figures(0.01, 1, 0.5, false), 2, 0, now + milliseconds(st.at_ms));
    if (st.held) {
      EXPECT_EQ(s.Rate(), 8e7);
    } else {
      EXPECT_LT(s.Rate(), 0.97 * 8e7);
    }
  }

  // Released by time: the reports never reach 90 %.
  s.SetRate(3e6);
  s.Resume(6e7, now + milliseconds(600));
  s.SetBPS(1e6);
  s.RefreshWith(Figures(0.01, 1, 0.5, false), 3, 0, now + milliseconds(599));
  EXPECT_EQ(s.Rate(), 6e7);
  s.RefreshWith(Figures(0.01, 1, 0.5, false), 4, 0, now + milliseconds(600));
  EXPECT_LT(s.Rate(), 0.6 * 6e7);

  const double before = s.Rate();
  s.Resume(1e6, now + milliseconds(600));
  EXPECT_EQ(s.Rate(), before);
}

TEST(Speedo, LimitTurnsCongestionAvoidanceOff) {
  Fixture f(5e7);  // the spec's maximum is lower than the peer's
  Speedo s(f.sess, f.conn, 1e9, 20);
  s.SetBPS(2e6);
  s.RefreshWith(Figures(1, 1, 0, true), 1, 0, Clock::now());
  const Clock::time_point t0 = Clock::now();
  s.SetBPS(1e8);
  s.RefreshWith(Figures(1, 0.5, 0.5, false), 2, 0, t0 + std::chrono::seconds(1));
  EXPECT_EQ(s.Rate(), 5e7);
  Speedo::Window w = s.Tick();
  EXPECT_EQ(w.WindowBytes, static_cast<int64_t>(0.125 * 5e7 / 200));
  EXPECT_EQ(w.TahoeCABytes, 0);
  EXPECT_EQ(w.TahoeCAWindowBytes, 0);
  EXPECT_EQ(w.TahoeCABytesCounter, 0);
}

// A controller whose first refresh is already past slow start grows its
// allowance only once one round trip (20 ms) passed since it was made:
// the boundary rows need the making's own instant, which only a clock the
// test holds gives.
TEST(Speedo, AllowanceWaitsARoundTripFromTheStart) {
  struct Case {
    const char* name;
    milliseconds since;  // from the making to the first refresh
    int64_t want;        // TahoeCABytes
  };
  const Case cases[] = {
      {"at once", milliseconds(0), 0},
      {"exactly one round trip", milliseconds(20), 0},
      {"just past it", milliseconds(21), 720},  // min(1, 10 / 20) of a packet
  };
  for (const Case& c : cases) {
    brimlet::testing::ManualClock clock;
    Fixture f;
    Speedo s(f.sess, f.conn, 1e9, 20, clock);
    s.SetBPS(1e7);
    clock.Advance(c.since);
    s.RefreshWith(Figures(1, 0.5, 0.5, false), 1, 0, clock.Now());
    EXPECT_EQ(s.Tick().TahoeCABytes, c.want) << c.name;
  }
}

TEST(Speedo, CongestionAvoidanceAllowance) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e9, 20);
  s.SetBPS(2e6);
  Clock::time_point t = Clock::now();
  s.RefreshWith(Figures(1, 1, 0, true), 1, 0, t);  // ends slow start, lastime = t
  s.SetBPS(1e7);
  Snapshot fig = Figures(1, 0.5, 0.5, false);
  // Not yet one Rtt (20 ms) since: nothing.
  s.RefreshWith(fig, 2, 0, t + milliseconds(10));
  EXPECT_EQ(s.Tick().TahoeCABytes, 0);
  // One Rtt later: k = min(1, 10 / 20) = 0.5 packet more.
  s.RefreshWith(fig, 3, 0, t + milliseconds(25));
  Speedo::Window w = s.Tick();
  EXPECT_EQ(w.TahoeCABytes, 720);
  EXPECT_EQ(w.TahoeCAWindowBytes, 180);  // ceil(5 * 720 / 20)
  EXPECT_EQ(w.TahoeCABytesCounter, 720);
  s.SpendTahoe(180);
  EXPECT_EQ(s.Tick().TahoeCABytesCounter, 540);
  s.RefreshWith(fig, 4, 0, t + milliseconds(50));
  EXPECT_EQ(s.Tick().TahoeCABytes, 1440);
  EXPECT_EQ(s.Tick().TahoeCABytesCounter, 1440);
  // New losses scale the allowance by Ratio.
  s.RefreshWith(fig, 5, 3, t + milliseconds(55));
  w = s.Tick();
  EXPECT_EQ(w.TahoeCABytes, 720);
  EXPECT_EQ(w.TahoeCABytesCounter, 720);
  // The same loss count again is no new loss; the timer restarted at 55 ms.
  s.RefreshWith(fig, 6, 3, t + milliseconds(70));
  EXPECT_EQ(s.Tick().TahoeCABytes, 720);
  s.RefreshWith(fig, 7, 3, t + milliseconds(80));
  EXPECT_EQ(s.Tick().TahoeCABytes, 1440);
}

// New losses scale the allowance by the share of the round trip that is
// the path's own, and never raise it: the smoothed round trip can be under
// the least one (a link under a millisecond, whose least is taken as 2 ms),
// and a ratio of 2 there once doubled the allowance at every loss.
TEST(Speedo, NewLossesNeverRaiseTheAllowance) {
  struct Case {
    const char* name;
    double ratio;
    int64_t want;  // TahoeCABytes after each of three losses
  };
  const Case cases[] = {
      {"half the round trip is queue", 0.5, 180},
      {"no queue", 1.0, 1440},
      {"smoothed round trip under the least", 2.0, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Speedo s(f.sess, f.conn, 1e9, 20);
    s.SetBPS(2e6);
    const Clock::time_point t = Clock::now();
    s.RefreshWith(Figures(1, 1, 0, true), 1, 0, t);  // ends slow start
    s.SetBPS(1e7);
    Snapshot fig = Figures(1, 1, 0.5, false);
    fig.Rtt = fig.MRtt = milliseconds(10);  // k = min(1, 10 / 10): a packet a round trip
    s.RefreshWith(fig, 2, 0, t + milliseconds(11));
    ASSERT_EQ(s.Tick().TahoeCABytes, 1440);
    fig.Ratio = c.ratio;
    for (int i = 1; i <= 3; ++i) {
      s.RefreshWith(fig, 2 + i, i, t + milliseconds(11 + i));
    }
    const Speedo::Window w = s.Tick();
    EXPECT_EQ(w.TahoeCABytes, c.want);
    EXPECT_LE(w.TahoeCABytesCounter, 1440);
  }
}

TEST(Speedo, MeasureWarmsUp) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e9, 20);
  // The starting rate is the first of ten warm-up samples.
  for (int i = 0; i < 9; ++i) {
    s.RecvdBytesCounter += 125000;  // 1 Mbit in 100 ms: 10^7 bits per second
    s.Measure(milliseconds(100));
    EXPECT_EQ(s.BPS(), 0) << i;
    EXPECT_EQ(s.RecvdBytesCounter.load(), 0);
  }
  s.RecvdBytesCounter += 125000;
  s.Measure(milliseconds(100));
  const double mean = (2.304e6 + 9 * 1e7) / 10;
  EXPECT_EQ(s.BPS(), mean * 0.875 + 1e7 * 0.125);
  s.RecvdBytesCounter += 10;
  s.Measure(std::chrono::nanoseconds(0));  // no time: the bytes wait
  EXPECT_EQ(s.RecvdBytesCounter.load(), 10);
}

TEST(Speedo, ReportBytes) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e9, 20);
  EXPECT_FALSE(s.ReportBytes(499999));
  EXPECT_TRUE(s.ReportBytes(1));
  EXPECT_TRUE(s.ReportBytes(1));
  EXPECT_FALSE(s.RCVReportBytes(100));
  EXPECT_TRUE(s.RCVReportBytes(500000));
}

// A bottleneck of a given capacity, base round-trip time and queue, run on
// a virtual clock in 1 ms steps: the sender spends its window every 5 ms,
// the queue drops what does not fit, the receiver measures every 20 ms and
// every control packet is acknowledged with that measurement.
struct Bottleneck {
  double capacity;    // bits per second
  milliseconds base;  // round-trip time without queueing
  int64_t queue;      // bytes
  double cap;         // the session's maximum rate
  double seconds = 20;
  double random_loss = 0;  // the share of what is sent that the link drops on its way in
  bool tell_sent = true;   // the sending end tells the controller the ids it sent
  // Each acknowledgement tells the bytes sent before its control and those
  // the receiving side had taken in when it answered.
  bool tell_delivered = true;
  // The receiving side reports a gap once it is this old (its
  // max(RTO, 200 ms)): the sending side learns of a drop a round trip and
  // this after it.
  milliseconds report_delay{0};
  // From then on for a while the receiving side's rebuilding lags
  // (repairs of the random loss hold blocks open), which ends slow start
  // early; 0: never.
  milliseconds repair_lag{0};
  // From then on for a while the sending side has nothing it may send
  // (it holds back for the receiving side's lag); 0: never.
  milliseconds pause_at{0}, pause_for{0};
  // Each tick's bytes go out spread over its 5 ms, as the sender paces
  // them, rather than at once: for a queue shallower than a tick.
  bool paced = false;

  struct Result {
    int slow_start_done = 0;
    double max_rate = 0;              // the largest rate after any refresh
    double late_rate = 0;             // mean rate over the last quarter
    double late_delivered = 0;        // delivered bits per second, last quarter
    double late_sent = 0;             // offered bits per second, last quarter
    int64_t lost = 0;                 // packets the queue dropped
    double lost_share = 0;            // all drops over the packets sent
    int64_t refreshes = 0;
    double delivered = 0;             // delivered bits per second, whole run
    int64_t first90_ms = -1;          // the first 100 ms that delivered 90 % of the capacity
    double after_pause = 0;           // delivered bits per second, 0.3 to 2.3 s after the pause
    int64_t lost_after_pause = 0;     // packets the queue dropped from the pause on
  };

  Result Run() const {
    Fixture snd(cap), rcv(cap);
    hznetwork::RTT& rtt = *snd.conn->Rtt();
    rtt.SetMRtt(base);
    brimlet::testing::ManualClock clock;
    Speedo tx(snd.sess, snd.conn, cap, 20, clock);
    Speedo rx(rcv.sess, rcv.conn, cap, 20);
    const Clock::time_point t0 = clock.Now();
    const auto half = base / 2;
    struct Arrival {
      milliseconds at;
      int64_t bytes;
      int64_t id;  // -1: data
    };
    std::deque<Arrival> to_rcv, acks;
    std::map<int64_t, double> sent_at;  // bytes offered before each control
    double offered = 0;
    double backlog = 0;
    double lost_ids = 0, sent_ids = 0;
    int64_t lost = 0, id = 0;
    milliseconds next_ctrl{0};
    Result r;
    const int64_t steps = static_cast<int64_t>(seconds * 1000);
    double late_rate_sum = 0, late_bytes = 0, late_sent = 0;
    int64_t late_n = 0;
    const double per_ms = capacity / 8 / 1000;
    std::deque<std::pair<milliseconds, double>> bps_at_rcv;
    double window = 0;  // bytes delivered in the current 100 ms
    // The running count of drops as the sending side learns it: a round
    // trip after the drop, when the peer's report of the gap comes back.
    std::deque<std::pair<milliseconds, int64_t>> drops;
    int64_t reported = 0;
    double pending = 0, dropped = 0;
    int64_t lost_at_pause = 0;
    for (int64_t ms = 0; ms < steps; ++ms) {
      const milliseconds t(ms);
      if (ms > 0) clock.Advance(milliseconds(1));
      if (t == pause_at) lost_at_pause = lost;
      const Clock::time_point now = t0 + t;
      // A paced sender's drops at the queue reach the receiving side's
      // rebuild too: the repairs hold its blocks open.
      const bool lagging =
          (repair_lag.count() > 0 && t >= repair_lag && t < repair_lag + milliseconds(500)) ||
          (paced && lost > 0);
      snd.sess->Progress->RADeltaRatio = lagging ? 0.9 : 1;
      if (ms % 5 == 0) {
        Speedo::Window w = tx.Tick();
        int64_t n = w.WindowBytes;
        if (w.TahoeCABytesCounter > 1440) {
          n += w.TahoeCAWindowBytes;
          tx.SpendTahoe(w.TahoeCAWindowBytes);
        }
        if (pause_for.count() > 0 && t >= pause_at && t < pause_at + pause_for) {
          n = 0;
          tx.NoteHeldBack();
        }
        pending = static_cast<double>(n);
      }
      {
        const double n = paced ? pending / static_cast<double>(5 - ms % 5) : pending;
        pending -= n;
        if (ms >= steps * 3 / 4) late_sent += n;
        sent_ids += n / 1440;
        offered += n;
        const double arriving = n * (1 - random_loss);
        lost_ids += n * random_loss / 1440;
        const double room = static_cast<double>(queue) - backlog;
        const double taken = std::min<double>(arriving, std::max(0.0, room));
        dropped += arriving - taken;
        lost = static_cast<int64_t>(std::ceil(dropped / 1440));
        backlog += taken;
        drops.emplace_back(t + base + report_delay, lost + static_cast<int64_t>(lost_ids));
      }
      while (!drops.empty() && drops.front().first <= t) {
        reported = drops.front().second;
        drops.pop_front();
      }
      if (t >= next_ctrl) {
        ++id;
        rtt.Insertrtt(id, now);
        sent_at[id] = offered;
        const auto wait = milliseconds(static_cast<int64_t>(backlog / per_ms));
        to_rcv.push_back({t + wait + half, 0, id});
        next_ctrl = t + std::chrono::duration_cast<milliseconds>(rtt.GetControlIntervalrtt());
        if (next_ctrl <= t) next_ctrl = t + milliseconds(1);
      }
      const double out = std::min(backlog, per_ms);
      backlog -= out;
      to_rcv.push_back({t + half, static_cast<int64_t>(out), -1});
      while (!to_rcv.empty() && to_rcv.front().at <= t) {
        // Control packets can overtake data here; only arrival times matter.
        Arrival a = to_rcv.front();
        to_rcv.pop_front();
        if (a.id < 0) {
          rx.RecvdBytesCounter += a.bytes;
          r.delivered += static_cast<double>(a.bytes);
          window += static_cast<double>(a.bytes);
          if (pause_for.count() > 0 && t >= pause_at + pause_for + milliseconds(300) &&
              t < pause_at + pause_for + milliseconds(2300)) {
            r.after_pause += static_cast<double>(a.bytes) * 8 / 2;
          }
          if (ms >= steps * 3 / 4) late_bytes += static_cast<double>(a.bytes);
        } else {
          acks.push_back({t + half, static_cast<int64_t>(r.delivered), a.id});
        }
      }
      if (ms % 20 == 0 && ms > 0) rx.Measure(milliseconds(20));
      if (ms % 100 == 99) {
        if (r.first90_ms < 0 && window * 8 / 0.1 >= 0.9 * capacity) r.first90_ms = ms + 1;
        window = 0;
      }
      while (!acks.empty() && acks.front().at <= t) {
        Arrival a = acks.front();
        acks.pop_front();
        if (!rtt.Calcrtt(a.id, rx.BPS(), now)) continue;
        tx.SetBPS(rx.BPS());
        tx.SetMAXBPS(rx.MAXBPS());
        if (tell_sent) tx.NoteSent(static_cast<int64_t>(sent_ids));
        if (tell_delivered) {
          tx.NoteDelivered(static_cast<int64_t>(sent_at[a.id]), a.bytes);
          sent_at.erase(sent_at.begin(), sent_at.upper_bound(a.id));
        }
        tx.Refresh(a.id, reported, now);
        ++r.refreshes;
        r.max_rate = std::max(r.max_rate, tx.Rate());
      }
      if (ms >= steps * 3 / 4) {
        late_rate_sum += tx.Rate();
        ++late_n;
      }
    }
    r.slow_start_done = snd.SlowStartDone();
    r.late_rate = late_rate_sum / static_cast<double>(late_n);
    r.late_delivered = late_bytes * 8 / (seconds / 4);
    r.late_sent = late_sent * 8 / (seconds / 4);
    r.delivered = r.delivered * 8 / seconds;
    r.lost = lost;
    if (pause_for.count() > 0) r.lost_after_pause = lost - lost_at_pause;
    r.lost_share = (static_cast<double>(lost) + lost_ids) / std::max(1.0, sent_ids);
    return r;
  }
};

TEST(Speedo, SettlesAtABottleneck) {
  struct Case {
    double capacity;
    int base_ms;
    int64_t queue;
  };
  const Case cases[] = {
      {1e8, 20, 1 << 20},
      {5e7, 50, 2 << 20},
      {2e8, 10, 1 << 20},
  };
  for (const Case& c : cases) {
    Bottleneck b{c.capacity, milliseconds(c.base_ms), c.queue, 1e10};
    Bottleneck::Result r = b.Run();
    SCOPED_TRACE(c.capacity);
    EXPECT_EQ(r.slow_start_done, 1);
    EXPECT_GT(r.refreshes, 100);
    // The rate stays a little under the capacity and the congestion-
    // avoidance allowance fills the rest: what is offered and delivered is
    // the capacity, with a bounded queue.
    EXPECT_GT(r.late_delivered, 0.9 * c.capacity);
    EXPECT_GT(r.late_sent, 0.9 * c.capacity);
    EXPECT_LT(r.late_sent, 1.2 * c.capacity);
    EXPECT_GT(r.late_rate, 0.5 * c.capacity);
    EXPECT_LT(r.late_rate, 1.1 * c.capacity);
    EXPECT_LT(r.lost, r.refreshes);
  }
}

TEST(Speedo, NeverExceedsTheCap) {
  Bottleneck b{1e8, milliseconds(20), 1 << 20, 4e7};
  Bottleneck::Result r = b.Run();
  EXPECT_EQ(r.slow_start_done, 1);
  EXPECT_LE(r.max_rate, 4e7);
  EXPECT_GT(r.late_rate, 0.95 * 4e7);
  EXPECT_LE(r.late_delivered, 1.01 * 4e7);
  EXPECT_GT(r.late_delivered, 0.9 * 4e7);
  EXPECT_LE(r.late_sent, 1.01 * 4e7);  // at the cap no allowance is added
  EXPECT_EQ(r.lost, 0);
}

// A capped session on a long, idle link: its average over the first 30 s,
// slow start included, is its cap. Ended by the cap, slow start fell back
// to a measured rate that trailed it, and the law then climbed for seconds
// (8 Mbit/s over 50 ms: 6.6 Mbit/s on average).
TEST(Speedo, ACappedSessionHoldsItsCapFromTheStart) {
  for (double cap : {1e6, 2e6, 8e6, 5e7}) {
    SCOPED_TRACE(cap);
    Bottleneck b{1e9, milliseconds(50), 6'250'000, cap};
    b.seconds = 30;
    Bottleneck::Result r = b.Run();
    EXPECT_LE(r.max_rate, cap);
    EXPECT_GE(r.delivered, 0.97 * cap);
    EXPECT_LE(r.delivered, cap);
    EXPECT_EQ(r.lost, 0);
  }
}

// A long link that drops a share of what is sent at random, with room to
// queue a round trip, and a rebuild that lags for a while with the repairs
// early on: the peer reports what arrives, a twentieth less than what was
// sent however idle the link. Slow start once ended on that lag at a
// fraction of the link, and a law that then followed what arrived alone
// climbed against that twentieth and sank back under the link (two thirds
// of it after 40 s, four fifths with the climb). Fast start fills the link
// before, told what was sent or not; told, the controller also takes the
// random share back out of the reports. It still backs off at the queue:
// nothing overflows, and fast start overshoots the link by less than its
// lead.
TEST(Speedo, RandomLossDoesNotHoldTheRateDown) {
  struct Case {
    double loss;
    bool tell_sent;
    double at_least, at_most;  // late delivered rate, share of the capacity
  } cases[] = {
      {0.05, true, 0.85, 1.0},
      {0.01, true, 0.85, 1.0},
      {0.05, false, 0.85, 1.0},  // what arrives alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loss) + (c.tell_sent ? " told" : " not told"));
    Bottleneck b{9e8, milliseconds(200), 25'000'000, 1e10};
    b.seconds = 40;
    b.repair_lag = milliseconds(1500);
    b.random_loss = c.loss;
    b.tell_sent = c.tell_sent;
    // As the sender paces: a tick's bytes sent at once hold each control
    // sent with them 3 ms behind them, which the law takes for a standing
    // queue, and with the reports alone a twentieth short it then sank to
    // 580-680 Mbit/s or not by the phase of the controls to the ticks.
    b.paced = true;
    Bottleneck::Result r = b.Run();
    EXPECT_EQ(r.slow_start_done, 1);
    EXPECT_GE(r.late_delivered, c.at_least * 9e8) << r.late_delivered;
    EXPECT_LE(r.late_delivered, c.at_most * 9e8) << r.late_delivered;
    EXPECT_LT(r.late_rate, 1.2 * 9e8) << r.late_rate;
    EXPECT_EQ(r.lost, 0) << "the queue overflowed";
    EXPECT_LT(r.max_rate, Speedo::kFastLead * 9e8);
    // The link is full 1.9-2.4 s in; slow start ended on the lag and the
    // climb after it took 4.1-4.3 s, following the reports alone 10 s.
    EXPECT_GT(r.first90_ms, 0);
    EXPECT_LE(r.first90_ms, 3000);
  }
}

// The sending side holding back new data for a while (the receiving side
// lagging with its repairs) empties what arrives, and the reports of it
// measure the hold, not the path: followed, they took a full link's rate
// to a few megabits, where the law then climbs for many seconds. Nor does
// the sending that resumes overflow the queue. Fast start's overshoot at
// the start may, through a queue of a round trip at 50 ms, a little.
TEST(Speedo, AHoldBackIsNotTakenForThePath) {
  for (int base_ms : {50, 200}) {
    SCOPED_TRACE(base_ms);
    Bottleneck b{9e8, milliseconds(base_ms), 9e8 / 8 * base_ms / 1000, 1e10};
    b.seconds = 14;
    b.random_loss = 0.01;
    b.pause_at = milliseconds(8000);
    b.pause_for = milliseconds(400);
    Bottleneck::Result r = b.Run();
    EXPECT_GE(r.after_pause, 0.85 * 9e8) << r.after_pause;
    EXPECT_EQ(r.lost_after_pause, 0) << "the queue overflowed";
    EXPECT_LE(r.lost_share, 0.01 + 0.003) << r.lost << " dropped at the queue";
  }
}

// A hold behind a queue (a fast start's overshoot) still drains the queue,
// from the rate the hold met: followed down, the hold's reports took the
// rate from 980 to 65 Mbit/s at 200 ms and 5 %, and the law then climbed
// for 15 s. Past the hold the law follows the reports again.
TEST(Speedo, AHoldBehindAQueueDrainsFromTheRateItMet) {
  Fixture f;
  Speedo s(f.sess, f.conn, 1e10, 20);
  s.SetBPS(9e8);
  s.RefreshWith(Figures(0.1, 1, 0, true), 1, 0, Clock::now());  // ends slow start
  ASSERT_EQ(s.Rate(), 9e8);
  s.NoteHeldBack();
  s.SetBPS(2e7);  // the reports of the hold
  const Clock::time_point held = Clock::now();
  s.RefreshWith(Figures(0.1, 0.7, 0.5, false), 2, 0, held);
  EXPECT_GE(s.Rate(), 0.7 * 9e8);
  EXPECT_LT(s.Rate(), 9e8);
  s.RefreshWith(Figures(0.1, 0.7, 0.5, false), 3, 0, held + milliseconds(50));
  EXPECT_GE(s.Rate(), 0.7 * 9e8) << "the hold's floor does not sink with the rate";
  s.RefreshWith(Figures(0.1, 0.7, 0.5, false), 4, 0, held + std::chrono::seconds(1));
  EXPECT_LT(s.Rate(), 0.5 * 9e8);
}

// A queue far shallower than the round trip (256 KiB, 2 ms at 1 Gbit/s)
// never lengthens the round trip enough to hold the law's additive term,
// so the queue's drops are what must hold the rate; they come in every
// window of the loss floor and must not pass for the link's own share.
TEST(Speedo, AShallowQueueDropsLittleOverTheRandomShare) {
  for (double loss : {0.0, 0.01}) {
    SCOPED_TRACE(loss);
    Bottleneck b{1e9, milliseconds(50), 256 << 10, 1e10};
    b.seconds = 30;
    b.paced = true;
    b.random_loss = loss;
    Bottleneck::Result r = b.Run();
    EXPECT_LE(r.lost_share, loss + 0.02) << r.lost_share;
    EXPECT_GE(r.late_delivered, 0.85 * 1e9) << r.late_delivered;
  }
}

// Behind a queue too shallow to lengthen the round trip, on a long path,
// every window that the rate stands over the path drops, and the floor
// took those drops for the link's: where the start's phase left no window
// under the path, the rate they came from stood, and 2-6 % over the
// random share was lost for the rest of the session. The floor's probes
// hold it at the link's share whatever the phase, which the round trip
// and the queue's size set here.
TEST(Speedo, AShallowQueuesDropsDoNotBecomeTheFloor) {
  for (int rtt : {150, 200, 250}) {
    for (int64_t queue : {192 << 10, 256 << 10, 320 << 10}) {
      for (double loss : {0.0, 0.01}) {
        SCOPED_TRACE(std::to_string(rtt) + " ms, " + std::to_string(queue) + " bytes, " +
                     std::to_string(loss));
        Bottleneck b{1e9, milliseconds(rtt), queue, 1e10};
        b.paced = true;
        b.random_loss = loss;
        Bottleneck::Result r = b.Run();
        EXPECT_LE(r.lost_share, loss + 0.02) << r.lost_share;
        EXPECT_GE(r.late_delivered, 0.97 * 1e9) << r.late_delivered;
      }
    }
  }
}

// Fast start on a long path overshoots the queue by up to twice the link
// for about a round trip before the queue shows: through the relay's
// 25 ms queue at 200 ms that is about half a percent of a 20 s transfer
// (the law alone: a tenth of one). Behind a 2 ms queue the law alone
// drops more than that already (4 % at 1 %); ending there, fast start
// must not add to it.
TEST(Speedo, FastStartOvershootsAShallowQueueBriefly) {
  struct Case {
    int64_t queue;
    double loss;
    double at_most;  // of what is sent
  } cases[] = {
      {3'125'000, 0, 0.01},
      {3'125'000, 0.01, 0.02},
      {3'125'000, 0.05, 0.06},
      {256 << 10, 0, 0.03},
      {256 << 10, 0.01, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.queue) + " " + std::to_string(c.loss));
    Bottleneck b{1e9, milliseconds(200), c.queue, 1e10};
    b.paced = true;
    b.random_loss = c.loss;
    Bottleneck::Result r = b.Run();
    EXPECT_LE(r.lost_share, c.at_most) << r.lost_share;
    EXPECT_GE(r.late_delivered, 0.95 * 1e9) << r.late_delivered;
    EXPECT_LE(r.first90_ms, 2500);
  }
}

// Fast start doubles from what the peer had assembled as it answered,
// where it is told: the rate the peer reports is an average, which at 50
// ms trails what arrives by more than the round trip, and doubling from it
// reached the link no sooner than the law's own term (1.3 s). It still
// stops at the first queue: what it drops there is a small share, and it
// overshoots the link by no more than its lead.
TEST(Speedo, FastStartDoublesFromWhatArrived) {
  for (double loss : {0.0, 0.01}) {
    SCOPED_TRACE(loss);
    auto run = [&](bool told) {
      Bottleneck b{9.5e8, milliseconds(50), 6'250'000, 1e10};
      b.seconds = 6;
      b.paced = true;
      b.random_loss = loss;
      b.report_delay = milliseconds(250);
      b.tell_delivered = told;
      return b.Run();
    };
    const Bottleneck::Result told = run(true), reports = run(false);
    ASSERT_GT(told.first90_ms, 0);
    ASSERT_GT(reports.first90_ms, 0);
    EXPECT_LE(told.first90_ms + 200, reports.first90_ms);
    EXPECT_LE(told.first90_ms, 1100);
    EXPECT_LE(told.lost_share, loss + 0.005) << told.lost_share;
    EXPECT_LE(told.max_rate, Speedo::kFastLead * 9.5e8 * 1.05) << told.max_rate;
    EXPECT_GE(told.late_delivered, 0.95 * 9.5e8) << told.late_delivered;
  }
}

// Behind a queue too shallow to lengthen the round trip, fast start ends
// once what arrives falls short of what was sent, a round trip after the
// send. The reports of the lost ids come max(RTO, 200 ms) later still: by
// them alone the doubling rate reached 2.3 Gbit/s into a 1 Gbit/s link and
// the queue dropped 6.6-8.3 % of all that was sent over the random share.
TEST(Speedo, FastStartEndsWhenLessArrivesThanWasSent) {
  for (double loss : {0.0, 0.01, 0.05}) {
    SCOPED_TRACE(loss);
    Bottleneck b{1e9, milliseconds(200), 256 << 10, 1e10};
    b.paced = true;
    b.random_loss = loss;
    b.report_delay = milliseconds(250);
    Bottleneck::Result r = b.Run();
    EXPECT_LE(r.lost_share, loss + 0.05) << r.lost_share;
    EXPECT_LE(r.max_rate, 2.1e9) << r.max_rate;
    EXPECT_GE(r.late_delivered, 0.95 * 1e9) << r.late_delivered;
    EXPECT_LE(r.first90_ms, 2500);
  }
}

}  // namespace
}  // namespace brimlet::xfer::speedo
