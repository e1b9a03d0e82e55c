#include "xfer/speedo/speedo.h"

#include "db/session.h"

#include <algorithm>
#include <cmath>

namespace brimlet::xfer::speedo {
namespace {

int64_t WholeMillis(hznetwork::Nanos d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Speedo::Speedo(std::shared_ptr<db::Session> sess, std::shared_ptr<hznetwork::Socketer> conn,
               double max_rate, double unfairness, const structs::Clock& clock)
    : clock_(clock),
      sess_(std::move(sess)), conn_(std::move(conn)), rtt_(conn_->Rtt()) {
  maxPacketSize_ = sess_->PMTU > 0 ? sess_->PMTU : conn_->PacketSize.load();
  InitSpeed(max_rate, unfairness);
}

void Speedo::InitSpeed(double max_rate, double unfairness) {
  std::lock_guard lock(mu_);
  const double p = static_cast<double>(maxPacketSize_);
  Unfairness_ = unfairness;
  alphaMin_ = rateMin_ = rate_ = p * 8 * 200;
  alphaMax_ = 1.5e8 + 1e6 * unfairness;
  alpha_ = 0;
  w_ = Window{};
  w_.WindowBytes = maxPacketSize_;
  ewmaRcvdSpeedBytes_ = ewma::NewMovingAverage(15);
  ewmaRcvdSpeedBytes_->Add(rate_);
  BPS_ = 0;
  lossCounter_ = 0;
  lossFloor_ = LossFloor{};
  rampCounter_ = 0;
  lastime_ = clock_.Now();
  tahoe_ = true;
  seq_ = -1;
  rampCounterMax_ = kRampCounterMax;
  MAXBPS_ = max_rate;
  held_ = 0;
  holdFrom_ = 0;
  climbing_ = false;
  fastAt_ = Clock::time_point{};
  fastQueued_ = 0;
  fastSample_ = hznetwork::Nanos(0);
  fastQueuedAt_ = Clock::time_point{};
  fastLost_ = -1;
  fastSent_ = 0;
  delivSent_ = delivAssembled_ = -1;
  fastDelivSent_ = fastDelivAssembled_ = -1;
  arrivals_.fill(Arrival{});
  arrivalsNext_ = 0;
  arrived_ = arrivedMost_ = 0;
  startedAt_ = lastime_;
  probeRate_ = probeFrom_ = 0;
  probeUntil_ = probeDue_ = Clock::time_point{};
  drainRate_ = 0;
  drainFrom_ = drainUntil_ = Clock::time_point{};
  excessScale_ = 1;
  excessCutAt_ = Clock::time_point{};
  windowsSeen_ = 0;
  // A long path's first reports come a round trip late, and until twice
  // what arrived passes the rate the law's additive term alone raises it:
  // from one datagram a tick, 0.45 s at 200 ms to some 40 Mbit/s before
  // the first doubling.
  if (rtt_ && rtt_->GetMRtt() >= kFastLeastRtt) {
    const double start = std::min(kFastStartDatagrams * rate_, LimitLocked());
    if (start > rate_) {
      rate_ = start;
      w_.WindowBytes = TickBytes(rate_);
    }
  }
}

double Speedo::LimitLocked() const {
  double limit = MAXBPS_;
  if (sess_->Spec) {
    if (auto m = sess_->Spec->MaxRate()) limit = std::min(limit, static_cast<double>(m->bps));
  }
  return limit;
}

int64_t Speedo::TickBytes(double rate) { return static_cast<int64_t>(0.125 * rate / 200); }

double Speedo::Limit() const {
  std::lock_guard lock(mu_);
  return LimitLocked();
}

void Speedo::Refresh(int64_t seq, int64_t loss) { Refresh(seq, loss, clock_.Now()); }

void Speedo::Refresh(int64_t seq, int64_t loss, Clock::time_point now) {
  RefreshWith(rtt_->Snap(), seq, loss, now);
}

void Speedo::RefreshWith(const hznetwork::RTT::Snapshot& r, int64_t seq, int64_t loss,
                         Clock::time_point now) {
  const double p = static_cast<double>(maxPacketSize_);
  const db::ProgressBar* progress = sess_->RunProgress();
  const double ra_ratio = progress ? progress->RADeltaRatio.load() : 1.0;

  std::lock_guard lock(mu_);
  const double limit = LimitLocked();
  const double U = Unfairness_;
  const double before = rate_;
  bool ramping = r.Ramping;
  const bool heldBack = HeldBackLately(now, r.Rtt);
  if (sent_ >= 0) {
    // While new data is held back only repairs go out, each counted lost
    // again as often as the path drops it while the first sends stand
    // still: a window of the hold measured 77 % at 5 %, the next 1.5 %,
    // and the floor and the drops over it followed them.
    if (heldBack) {
      lossFloor_.Skip(loss, sent_, rate_, r.Rtt, now);
    } else {
      lossFloor_.Note(loss, sent_, rate_, r.Rtt, now);
    }
  }
  if (lossFloor_.Closed() != windowsSeen_) {
    windowsSeen_ = lossFloor_.Closed();
    if (!ramping && lossFloor_.Ready()) ScaleForExcessLossLocked(now);
  }
  // What was sent, as far as the link's random loss alone took it from
  // what arrived (a floor never noted is 0).
  const double bps = BPS_ / (1 - lossFloor_.Floor());
  if (BPS_ <= 0) {
    rate_ = rate_ / 2;
  } else {
    const double c = bps / 1e6;
    alpha_ = (std::sqrt(std::log(1 + c) * U * c) - 20) * r.Gain * r.Ratio * 1e6;
    if (alpha_ < alphaMin_) {
      alpha_ = alphaMin_;
    } else if (alpha_ > alphaMax_) {
      alpha_ = alphaMax_;
    }
    // Past the path, a doubling rate only fills the queue: the first
    // queue or drops end slow start as a step that raises nothing does.
    const bool fast = ramping && r.MRtt >= kFastLeastRtt;
    const bool full = fast && FastStartEndsLocked(r, loss, now);
    if (full) {
      sess_->Log.Trace()
          .Float("rate", rate_)
          .Float("bps", bps)
          .Int("sample_us",
               std::chrono::duration_cast<std::chrono::microseconds>(r.Sample).count())
          .Str("by", fastEndBy_)
          .Msg("fast start done");
    }
    const double f = (r.Ratio * rate_ + alpha_ * excessScale_) * r.Gamma;
    if (ramping) {
      double g = (1 - r.Gamma) * rate_ + f;
      if (fast) {
        arrived_ = ArrivalRateLocked(now, r.MRtt);
        arrivedMost_ = std::max(arrivedMost_, arrived_);
        g = std::max(g, FastRateLocked(r, std::max(bps, arrived_), now));
      }
      if (!full && g > rate_ && (fast || ra_ratio >= 1) && rampCounter_ <= rampCounterMax_) {
        // The limit bounds the ramp rather than ending it: ended there,
        // the rate would fall back to the measured rate, which trails the
        // ramp, and a capped session would stay seconds under its cap.
        ++rampCounter_;
        rate_ = std::min(g, limit);
      } else {
        alphaMin_ = 2 * p;
        alphaMax_ = 1e8 + U * 1e6;
        lastime_ = now;
        rampCounter_ = 0;
        rtt_->SetRamping(false);
        ramping = false;
        sess_->Log.Trace()
            .Float("rate", rate_)
            .Int("mrtt", WholeMillis(r.MRtt))
            .Int("rtt", WholeMillis(r.Rtt))
            .Msg("slow start done");
        // Ended full, the path carries the most the peer assembled in a
        // span; the report, an average, trails it by over a round trip
        // (806 against 950 Mbit/s at 200 ms), and the law then took 4 s to
        // climb the difference. The latest span alone swings by a tenth
        // from answer to answer.
        rate_ = bps;
        if (full) {
          rate_ = std::max(bps, std::min(before, arrivedMost_ / (1 - lossFloor_.Floor())));
          drainRate_ = rate_;
          // The overshoot's own drops are reported up to this late.
          drainFrom_ = now + std::max<hznetwork::Nanos>(r.RTO, kLossReportLeast);
          drainUntil_ = now + kDrainLeast + kDrainRtts * r.MRtt;
        }
        // A path that showed itself full has nothing to climb to: behind
        // a 2 ms queue at 200 ms the climb's drops became the loss floor
        // (6 % at 1 %), which then held them.
        climbing_ = !full;
      }
    } else {
      rate_ = (1 - r.Gamma) * ClimbAnchorLocked(r, bps) + f;
      // A report that measured the sending side holding back measured the
      // hold, not the path: followed, a pause for the receiving side's
      // repairs took the rate from 900 to 24 Mbit/s at 200 ms, and the law
      // then took 20 s to climb back. A queue still lowers it.
      if (rate_ < before && heldBack) {
        if (r.Ratio >= kHeldBackQueueRatio) {
          rate_ = before;
        } else {
          // A queue drains from the rate the hold met, not from the
          // hold's reports: followed down, a hold behind the queue of a
          // fast start's overshoot took the rate from 980 to 65 Mbit/s at
          // 200 ms and 5 %, and the law then climbed for 15 s.
          rate_ = std::max(rate_, r.Ratio * holdFrom_);
        }
      }
      // The queue a fast start leaves drains from the rate the path
      // carried, not from the reports of the drain, which come a round
      // trip and their smoothing later: followed down, they took the rate
      // from 950 to 800 Mbit/s at 200 ms, and the law then climbed for 2 s.
      if (now < drainUntil_) rate_ = std::max(rate_, r.Ratio * drainRate_);
    }
  }
  fastAt_ = now;
  // A climb, a hold, a drain or a rate at the limit is not the path's to
  // probe.
  if (!ramping) {
    ProbeFloorLocked(r, now,
                     !climbing_ && !heldBack && held_ <= 0 && rate_ < limit && now >= drainUntil_);
  }
  if (held_ > 0) {
    if (now >= heldUntil_ || bps >= 0.9 * held_) {
      held_ = 0;
    } else if (rate_ < held_) {
      rate_ = held_;
    }
  }
  if (rate_ > limit) rate_ = limit;
  if (!heldBack) holdFrom_ = rate_;
  w_.WindowBytes = TickBytes(rate_);

  if (now < probeUntil_) {
    // A probe sends under what arrives, the allowance included.
    w_.TahoeCAWindowBytes = w_.TahoeCABytesCounter = 0;
  } else if (tahoe_ && !ramping && limit > rate_) {
    if (loss - lossCounter_ > 0) {
      lastime_ = now;
      // New losses scale the allowance down by the share of the round trip
      // that is the path's own. The smoothed round trip can dip under the
      // least one (a sub-millisecond link, whose least is raised to 2 ms,
      // or a filter that undershoots), and a ratio above 1 would grow the
      // allowance at every loss: on a short lossy link it doubled report
      // by report to megabytes a tick, which the bottleneck's queue then
      // dropped and the session sent again.
      const double down = std::min(r.Ratio, 1.0);
      w_.TahoeCABytes = static_cast<int64_t>(static_cast<double>(w_.TahoeCABytes) * down);
      w_.TahoeCABytesCounter =
          static_cast<int64_t>(static_cast<double>(w_.TahoeCABytesCounter) * down);
    } else if (now - lastime_ > r.Rtt) {
      lastime_ = now;
      // An estimator that never measured has no Rtt; a whole millisecond
      // keeps the division defined.
      const int64_t ms = std::max<int64_t>(1, WholeMillis(r.Rtt));
      const double k = std::min(1.0, (BPS_ / 1e6) / static_cast<double>(ms));
      w_.TahoeCABytes += static_cast<int64_t>(k * p);
      w_.TahoeCAWindowBytes = std::min<int64_t>(
          static_cast<int64_t>(std::ceil(5.0 * static_cast<double>(w_.TahoeCABytes) /
                                         static_cast<double>(ms))),
          w_.TahoeCABytes);
      w_.TahoeCABytesCounter = w_.TahoeCABytes;
    }
    lossCounter_ = loss;
  } else {
    w_.TahoeCABytes = w_.TahoeCAWindowBytes = w_.TahoeCABytesCounter = 0;
  }
  seq_ = seq;
  // One record a refresh at trace level, for reading the controller's
  // course off a real link.
  sess_->Log.Trace()
      .Float("rate", rate_)
      .Float("bps", BPS_)
      .Float("arrived", arrived_)
      .Int("at_us", std::chrono::duration_cast<std::chrono::microseconds>(now - startedAt_).count())
      .Float("floor", lossFloor_.Floor())
      .Float("alpha", alpha_)
      .Float("ratio", r.Ratio)
      .Int("rtt_us", std::chrono::duration_cast<std::chrono::microseconds>(r.Rtt).count())
      .Int("mrtt_us", std::chrono::duration_cast<std::chrono::microseconds>(r.MRtt).count())
      .Int("sample_us", std::chrono::duration_cast<std::chrono::microseconds>(r.Sample).count())
      .Bool("ramping", ramping)
      .Bool("climbing", climbing_)
      .Float("latest", lossFloor_.Latest())
      .Float("scale", excessScale_)
      .Int("loss", loss)
      .Int("ca", w_.TahoeCABytes)
      .Int("caw", w_.TahoeCAWindowBytes)
      .Msg("rate refreshed");
}

double Speedo::ClimbAnchorLocked(const hznetwork::RTT::Snapshot& r, double bps) {
  // Slow start ends where the rebuild first lags the assembled bytes,
  // which on a lossy long link is the repairs holding blocks open, not a
  // full path; the law then follows a report of what arrived a round trip
  // and its smoothing ago, and at 200 ms climbed 60-80 Mbit/s a second
  // with the queue empty. Leading the report by a bounded share lets it
  // climb at its own pace; the first queue or excess drop ends that for
  // good, and the law follows what arrives again. Before the floor stands
  // (its first windows) a window's random share would pass for drops.
  if (climbing_ && (r.Ratio < kClimbQueueRatio ||
                    (lossFloor_.Ready() &&
                     lossFloor_.Latest() > lossFloor_.Floor() + kClimbExcessLoss))) {
    climbing_ = false;
  }
  if (!climbing_) return bps;
  return std::max(bps, std::min(rate_, kClimbLead * bps));
}

bool Speedo::FastStartEndsLocked(const hznetwork::RTT::Snapshot& r, int64_t loss,
                                 Clock::time_point now) {
  // A doubling rate overshoots the path by up to twice within the round
  // trip its first queue takes to be seen: the raw sample shows it a
  // smoothing sooner than the smoothed round trip. A queue that fills
  // holds each sample over the one before, give or take the tick's burst,
  // and lasts; a host that stalled answers the controls it kept waiting at
  // once, each later one sooner after its send, and its backlog is gone in
  // a few of them. Taken for a queue whenever two came in a row, such
  // samples (7-9 ms over the least for 15 ms at 200 ms) ended fast start
  // at 148 and at 665 Mbit/s on a 1 Gbit/s line, and the law then took
  // 15 s to climb to it.
  const hznetwork::Nanos over = std::max<hznetwork::Nanos>(
      kFastQueueMin, std::chrono::duration_cast<hznetwork::Nanos>(r.MRtt * kFastQueueShare));
  if (r.MRtt <= hznetwork::Nanos(0) || r.Sample <= r.MRtt + over) {
    fastQueued_ = 0;
  } else if (fastQueued_ == 0 || r.Sample < fastSample_ - over / 2) {
    fastQueued_ = 1;
    fastQueuedAt_ = now;
  } else {
    ++fastQueued_;
  }
  fastSample_ = r.Sample;
  const Clock::duration span = std::max<Clock::duration>(
      kFastQueueSpanMin, std::chrono::duration_cast<Clock::duration>(r.MRtt * kFastQueueSpanShare));
  if (fastQueued_ >= 2 && now - fastQueuedAt_ >= span) {
    fastEndBy_ = "queue";
    return true;
  }
  // A queue too shallow to lengthen the round trip shows only in drops.
  if (DeliveryFallsShortLocked()) {
    fastEndBy_ = "delivery";
    return true;
  }
  if (sent_ < 0) return false;
  const int64_t sent = lossFloor_.SentBy(now - r.Rtt);
  if (fastLost_ < 0 || sent < fastSent_ || loss < fastLost_) {
    fastLost_ = loss;
    fastSent_ = sent;
    return false;
  }
  const int64_t ids = sent - fastSent_;
  if (ids < kFastLossIds) return false;
  const double x = static_cast<double>(loss - fastLost_) / static_cast<double>(ids);
  fastLost_ = loss;
  fastSent_ = sent;
  fastEndBy_ = "loss";
  return x / (1 + x) > lossFloor_.Floor() + kFastExcessLoss;
}

bool Speedo::DeliveryFallsShortLocked() {
  // A peer that counts nothing assembled tells nothing of the path.
  if (delivSent_ < 0 || delivAssembled_ <= 0) return false;
  if (fastDelivSent_ < 0 || delivSent_ < fastDelivSent_ || delivAssembled_ < fastDelivAssembled_) {
    fastDelivSent_ = delivSent_;
    fastDelivAssembled_ = delivAssembled_;
    return false;
  }
  const int64_t sent = delivSent_ - fastDelivSent_;
  if (sent < kFastDeliveredBytes) return false;
  const double share =
      static_cast<double>(delivAssembled_ - fastDelivAssembled_) / static_cast<double>(sent);
  fastDelivSent_ = delivSent_;
  fastDelivAssembled_ = delivAssembled_;
  return share < 1 - lossFloor_.Floor() - kFastExcessLoss;
}

double Speedo::ArrivalRateLocked(Clock::time_point now, hznetwork::Nanos mrtt) {
  if (delivAssembled_ <= 0) return 0;
  const Arrival latest{now, delivAssembled_};
  arrivals_[arrivalsNext_] = latest;
  arrivalsNext_ = (arrivalsNext_ + 1) % kArrivals;
  const Clock::duration span = std::max<Clock::duration>(
      kArrivalMin, std::chrono::duration_cast<Clock::duration>(mrtt * kArrivalShare));
  // From the newest answer at least a span old. A peer whose count went
  // back (another stream's, or none) tells nothing, and neither does a
  // ring whose answers came too often to cover the span.
  for (size_t i = 2; i <= kArrivals; ++i) {
    const Arrival& a = arrivals_[(arrivalsNext_ + kArrivals - i) % kArrivals];
    if (a.assembled < 0 || a.assembled > latest.assembled) return 0;
    if (now - a.at >= span) {
      return static_cast<double>(latest.assembled - a.assembled) * 8 /
             hznetwork::Seconds(now - a.at);
    }
  }
  return 0;
}

double Speedo::FastRateLocked(const hznetwork::RTT::Snapshot& r, double bps,
                              Clock::time_point now) const {
  if (fastAt_ == Clock::time_point{} || now <= fastAt_) return rate_;
  const double doubling = hznetwork::Seconds(r.MRtt);
  const double dt = std::min(hznetwork::Seconds(now - fastAt_), doubling);
  // The report trails what is sent by a round trip and its smoothing,
  // more than a doubling: held to twice the report, a path that stopped
  // carrying more is sent at most twice what it carries before its queue
  // shows (at three times, 2.9 Gbit/s went into a 1 Gbit/s line).
  return std::min(rate_ * std::exp2(dt / doubling), std::max(rate_, kFastLead * bps));
}

void Speedo::ScaleForExcessLossLocked(Clock::time_point now) {
  // A queue far shallower than the round trip never lengthens it enough
  // for the law's additive term to settle: through a 2 ms queue at 50 ms
  // the rate stood 8 % over the path, every window dropping that much. A
  // window that loses more than the floor, past what chance gives its
  // ids, halves the term; the windows after it see the cut only once the
  // ids sent after it are reported, and until then cut nothing more. A
  // burst over kExcessLossBurst (a deep queue overflowing at the end of
  // the climb) is answered by the reports themselves, what arrives and
  // the law with it falling; cut as well, the term took seconds to grow
  // back and the rate stayed a third under the link.
  const double floor = lossFloor_.Least();
  const double ids = static_cast<double>(std::max<int64_t>(1, lossFloor_.LatestIds()));
  const double p = std::max(floor, 0.001);
  const double chance = 3 * std::sqrt(p * (1 - p) / ids);
  const double excess = lossFloor_.Latest() - floor;
  const bool over = excess > kExcessLoss + chance;
  if (over && now < drainUntil_ && lossFloor_.LatestSentFrom() >= drainFrom_) {
    // What was sent since fast start ended drops more than the floor: the
    // path no longer carries what it did, and the drain's reports are the
    // path's again.
    drainUntil_ = now;
    sess_->Log.Trace().Float("rate", rate_).Msg("drain ended by drops");
  }
  if (over) {
    if (excess <= kExcessLossBurst && lossFloor_.LatestSentFrom() >= excessCutAt_) {
      excessScale_ = std::max(kExcessScaleMin, excessScale_ / 2);
      excessCutAt_ = now;
    }
  } else {
    excessScale_ = std::min(1.0, excessScale_ * kExcessScaleRegrowth);
  }
}

void Speedo::ProbeFloorLocked(const hznetwork::RTT::Snapshot& r, Clock::time_point now,
                              bool may_start) {
  if (now < probeUntil_) {
    rate_ = std::min(rate_, probeRate_);
    return;
  }
  if (probeFrom_ > 0) {
    // Past it the rate goes on from where it stood: followed up from the
    // probe by the law's term, the rate took 2 s to climb back at 200 ms.
    // Where the probe moved the floor down, the law's anchor takes the
    // rate down from there within a few refreshes.
    rate_ = std::max(rate_, probeFrom_);
    probeFrom_ = 0;
  }
  if (probeDue_ == Clock::time_point{}) probeDue_ = now + kProbeFirst;
  if (!may_start || now < probeDue_ || !lossFloor_.Ready() || BPS_ <= 0) return;
  probeDue_ = now + kProbeEvery;
  probeFrom_ = rate_;
  // The losses of a window are those of the ids sent a round trip before
  // it, and its bounds fall where they fall: kProbeWindows of them hold
  // two whole windows of the probe's sending.
  probeUntil_ = now + r.Rtt + kProbeWindows * LossFloor::kWindowTime;
  probeRate_ = BPS_ * (1 - kProbeDip);
  rate_ = std::min(rate_, probeRate_);
  sess_->Log.Trace().Float("rate", rate_).Msg("floor probe");
}

void Speedo::NoteHeldBack() {
  heldBackAt_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool Speedo::HeldBackLately(Clock::time_point now, hznetwork::Nanos rtt) const {
  const int64_t at = heldBackAt_.load(std::memory_order_relaxed);
  if (at == std::numeric_limits<int64_t>::min()) return false;
  // The reports of a hold arrive a round trip after it and stay in the
  // peer's average a while longer.
  const Clock::duration span = std::max<Clock::duration>(2 * rtt, std::chrono::milliseconds(200));
  const Clock::duration since = now - Clock::time_point(Clock::duration(at));
  return since <= span;
}

void Speedo::NoteSent(int64_t ids) {
  std::lock_guard lock(mu_);
  sent_ = ids;
}

void Speedo::NoteDelivered(int64_t sent, int64_t assembled) {
  std::lock_guard lock(mu_);
  delivSent_ = sent;
  delivAssembled_ = assembled;
}

void Speedo::Measure(std::chrono::nanoseconds interval) {
  // No time, no rate: the bytes wait for the next measurement.
  if (interval <= std::chrono::nanoseconds(0)) return;
  const int64_t bytes = RecvdBytesCounter.exchange(0);
  const double sample = static_cast<double>(bytes) * 8 / hznetwork::Seconds(interval);
  std::lock_guard lock(mu_);
  ewmaRcvdSpeedBytes_->Add(sample);
  BPS_ = ewmaRcvdSpeedBytes_->Value();
}

bool Speedo::ReportBytes(int64_t n) { return bytesReported_.fetch_add(n) + n >= kReportBytes; }

bool Speedo::RCVReportBytes(int64_t n) {
  return rcvBytesReported_.fetch_add(n) + n >= kReportBytes;
}

Speedo::Window Speedo::Tick() const {
  std::lock_guard lock(mu_);
  return w_;
}

void Speedo::SpendTahoe(int64_t n) {
  std::lock_guard lock(mu_);
  w_.TahoeCABytesCounter -= n;
}

double Speedo::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

double Speedo::BPS() const {
  std::lock_guard lock(mu_);
  return BPS_;
}

double Speedo::MAXBPS() const {
  std::lock_guard lock(mu_);
  return MAXBPS_;
}

void Speedo::SetBPS(double bps) {
  std::lock_guard lock(mu_);
  BPS_ = bps;
}

void Speedo::SetMAXBPS(double bps) {
  std::lock_guard lock(mu_);
  MAXBPS_ = bps;
}

double Speedo::Alpha() const {
  std::lock_guard lock(mu_);
  return alpha_;
}

double Speedo::AlphaMin() const {
  std::lock_guard lock(mu_);
  return alphaMin_;
}

double Speedo::AlphaMax() const {
  std::lock_guard lock(mu_);
  return alphaMax_;
}

int64_t Speedo::Seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

int64_t Speedo::RampCounter() const {
  std::lock_guard lock(mu_);
  return rampCounter_;
}

void Speedo::SetRate(double rate) {
  std::lock_guard lock(mu_);
  rate_ = rate;
}

void Speedo::Resume(double rate, Clock::time_point until) {
  std::lock_guard lock(mu_);
  const double limit = LimitLocked();
  held_ = std::min(rate, limit);
  heldUntil_ = until;
  // The hold stands in for the climb: past it the reports of the path as
  // it came back are what the law follows.
  climbing_ = false;
  if (rate_ < held_) {
    rate_ = held_;
    w_.WindowBytes = TickBytes(rate_);
  }
}

Result<std::shared_ptr<Speedo>> NewSpeedo(std::shared_ptr<db::Session> sess,
                                          std::shared_ptr<hznetwork::Socketer> conn,
                                          double max_rate, double unfairness) {
  if (!sess) return Status{500, "speedo: no session in the context"};
  if (!conn || conn->Rtt() == nullptr) {
    return Status{500, "speedo: no socket with an estimator in the context"};
  }
  auto sp = std::make_shared<Speedo>(sess, conn, max_rate, unfairness);
  if (db::ProgressBar* p = sess->RunProgress()) {
    p->RADeltaRatio = 1;
    p->WRDeltaRatio = 1;
  }
  return sp;
}

}  // namespace brimlet::xfer::speedo
