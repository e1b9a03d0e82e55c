// The send-rate controller of one session. On the receiving end it turns
// the bytes that arrive into a measured rate; on the sending end it turns
// the rate the peer reports, with the estimator's round-trip figures, into
// the sending rate, the bytes the main tunnel may send per 5 ms tick and a
// congestion-avoidance allowance. Slow start first, then a delay-based
// regime that follows the measured rate.
//
//   auto sp = NewSpeedo(session, conn, max_rate_bps, unfairness);
//   // receiving end, every > 10 ms:
//   (*sp)->RecvdBytesCounter += n;  (*sp)->Measure(elapsed);
//   // sending end, on each accepted control acknowledgement:
//   (*sp)->SetBPS(ack_bps); (*sp)->SetMAXBPS(ack_max);
//   (*sp)->NoteSent(first_sent_ids);
//   (*sp)->Refresh(ack_id, lost_ids);
//   Speedo::Window w = (*sp)->Tick();    // per 5 ms tick
//
// Rates are bits per second, windows bytes. One lock keeps a refresh and
// the tick's reads consistent; a refresh allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "ewma/ewma.h"
#include "hznetwork/socketer.h"
#include "structs/clock.h"
#include "structs/status.h"
#include "xfer/speedo/lossfloor.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::speedo {

using Clock = std::chrono::steady_clock;

class Speedo {
 public:
  static constexpr int64_t kRampCounterMax = 500;
  static constexpr int64_t kReportBytes = 500000;
  // The climb after slow start: until the path first shows a queue (the
  // least round trip under this share of the smoothed one) or drops more
  // than its random share plus kClimbExcessLoss, the rate may lead the
  // rate the peer reports by up to kClimbLead of it. The drops are told
  // by the loss floor's latest window, some 250 ms of sending.
  static constexpr double kClimbLead = 1.3;
  static constexpr double kClimbQueueRatio = 0.97;
  static constexpr double kClimbExcessLoss = 0.02;
  // Reports that measured the sending side holding back new data (the
  // receiving side lagging) lower the rate no further while the path
  // shows no more queue than this share of the round trip over its least,
  // and with more, no further than that share of the rate the hold met.
  static constexpr double kHeldBackQueueRatio = 0.9;
  // A window of the loss floor that drops more than the least share of
  // the floor's steady windows (LossFloor::Least) by this, past chance,
  // and no more than by kExcessLossBurst, halves the law's additive term,
  // down to kExcessScaleMin of it; each window within it grows the term
  // back by kExcessScaleRegrowth, up to the whole. Against the floor
  // itself, which a shallow queue's drops raise, and by 1 %, the term grew
  // back whole while the rate stood 2-3 % over the path.
  static constexpr double kExcessLoss = 0.005;
  static constexpr double kExcessLossBurst = 0.1;
  static constexpr double kExcessScaleMin = 0.1;
  static constexpr double kExcessScaleRegrowth = 1.25;

  // A queue too shallow to lengthen the round trip drops in every window
  // while the rate stands over the path, and with no window under it the
  // floor took those drops for the link's (2-4 % at no loss behind a 256
  // KiB queue at 200 ms, by the phase of the start alone) and the rate
  // they came from stood. So once the floor stands and every kProbeEvery
  // after, the rate is held for kProbeWindows of the floor's windows and a
  // round trip under what arrives, by kProbeDip: under a full path no
  // queue drops, and those windows bound the floor at the link's share.
  // The first comes kProbeFirst after slow start, once the floor has
  // windows past the reports of its overshoot.
  static constexpr std::chrono::seconds kProbeFirst{2};
  static constexpr std::chrono::seconds kProbeEvery{8};
  static constexpr int kProbeWindows = 3;
  static constexpr double kProbeDip = 0.01;

  // After a fast start that met the path full the rate is at least the
  // round trip's share of what the path then carried, for kDrainLeast and
  // kDrainRtts least round trips (the queue's drain and its reports), or
  // until what was sent since drops more than the floor. The peer reports
  // a gap once it is max(RTO, kLossReportLeast) old, and the floor sets
  // the losses against the ids of a round trip before: the windows of the
  // ids sent that much after the end still hold the overshoot's drops.
  static constexpr std::chrono::seconds kDrainLeast{2};
  static constexpr int kDrainRtts = 4;
  static constexpr std::chrono::milliseconds kLossReportLeast{200};

  // Fast start, on a path of at least kFastLeastRtt: in slow start the
  // rate may also double every round trip, up to kFastLead times what the
  // peer reports or, more, what it assembled over the latest
  // kArrivalShare of the least round trip (at least kArrivalMin) as its
  // answers tell it, until the path first shows a queue (round trips over the
  // least by kFastQueueShare of it, at least kFastQueueMin, without a fall,
  // two or more over kFastQueueSpanShare of it, at least kFastQueueSpanMin)
  // or drops more than kFastExcessLoss over the floor of what was sent a
  // round trip before, which ends slow start. Meanwhile a lagging rebuild
  // does not end it: on a lossy long link the repairs alone hold more
  // than a flight open, and that end left the rate at a report a round
  // trip old, far under the path. The reported rate is an average that
  // trails what arrives by half a round trip at 200 ms and by more than
  // the round trip at 50 ms: doubling from it took 1.5 round trips at 200
  // ms, and at 50 ms reached the link no sooner than the law's own term
  // (1.3 s), only overshooting it. What the peer assembled trails the
  // sending by a round trip and half its span. Under 40 ms the law alone
  // reaches the link within a few round trips' time.
  static constexpr std::chrono::milliseconds kFastLeastRtt{40};
  static constexpr double kFastLead = 2;
  // The first round trip on such a path goes at this many datagrams a
  // tick (the law starts at one), never over the limit.
  static constexpr double kFastStartDatagrams = 10;
  static constexpr double kFastQueueShare = 1.0 / 32;
  static constexpr std::chrono::milliseconds kFastQueueMin{4};
  static constexpr double kFastQueueSpanShare = 1.0 / 8;
  static constexpr std::chrono::milliseconds kFastQueueSpanMin{25};
  static constexpr double kFastExcessLoss = 0.1;
  static constexpr int64_t kFastLossIds = 500;
  // Fast start also ends when of a window of at least kFastDeliveredBytes
  // sent, what the peer had assembled as it answered the controls around
  // it falls short of the random share by kFastExcessLoss: a queue too
  // shallow to lengthen the round trip drops the overshoot, and this shows
  // it a round trip after the send, where the reports of the lost ids come
  // max(RTO, 200 ms) later. The window holds many of the peer's batches, so
  // that one batch not yet assembled as it answered weighs little.
  static constexpr int64_t kFastDeliveredBytes = int64_t{8} << 20;
  // The arrival rate is read from the latest kArrivals answers; a span
  // they do not cover (answers more often than one in a thirty-second of
  // it) leaves the reported rate alone.
  static constexpr double kArrivalShare = 0.25;
  static constexpr std::chrono::milliseconds kArrivalMin{20};
  static constexpr size_t kArrivals = 32;

  // The bytes one 5 ms tick carries at a rate (bits per second), truncated.
  static int64_t TickBytes(double rate);

  // The window fields as the main tunnel reads them each tick.
  struct Window {
    int64_t WindowBytes = 0;
    int64_t TahoeCABytesCounter = 0;
    int64_t TahoeCABytes = 0;
    int64_t TahoeCAWindowBytes = 0;
  };

  // The session gives the packet size (its PMTU), the spec's maximum rate,
  // the progress ratios and the logger; the socket its estimator, which
  // must be there. The clock times the allowance's round trips where the
  // caller gives no time of its own.
  Speedo(std::shared_ptr<db::Session> sess, std::shared_ptr<hznetwork::Socketer> conn,
         double max_rate, double unfairness,
         const structs::Clock& clock = structs::SteadyClock());

  // Resets the controller for a packet size, maximum rate and unfairness.
  void InitSpeed(double max_rate, double unfairness);
  // Recomputes rate and windows after an accepted control acknowledgement
  // (seq: its id; loss: the running count of ids reported lost).
  void Refresh(int64_t seq, int64_t loss);
  void Refresh(int64_t seq, int64_t loss, Clock::time_point now);
  // The same with the estimator's figures given rather than read; a slow
  // start that ends still switches the estimator's ramping off.
  void RefreshWith(const hznetwork::RTT::Snapshot& r, int64_t seq, int64_t loss,
                   Clock::time_point now);
  // The ids the sending end has sent so far (first sends only), read by
  // the next refresh with its loss count. A sending end that never tells
  // follows what arrives as it is (LossFloor: what the share of random
  // loss changes).
  void NoteSent(int64_t ids);
  // The data bytes the sending end had sent (first sends and repairs)
  // when it sent the control that an acknowledgement answers, and the
  // data bytes the peer had assembled when it answered; read by the next
  // refresh while fast start lasts.
  void NoteDelivered(int64_t sent, int64_t assembled);
  // The sending side held back new data for the receiving side's lag;
  // cheap enough for every pass of the send loop.
  void NoteHeldBack();
  // The bytes received since the last call as a rate sample.
  void Measure(std::chrono::nanoseconds interval);
  // Add n to the running totals; true once a total reaches 500000.
  bool ReportBytes(int64_t n);
  bool RCVReportBytes(int64_t n);

  Window Tick() const;
  // The main tunnel spent n bytes of the congestion-avoidance allowance.
  void SpendTahoe(int64_t n);

  double Rate() const;
  double BPS() const;
  double MAXBPS() const;
  // The rate the session may never exceed: the smaller of MAXBPS and the
  // spec's maximum rate, as a refresh reads it.
  double Limit() const;
  void SetBPS(double bps);
  void SetMAXBPS(double bps);
  double Alpha() const;
  double AlphaMin() const;
  double AlphaMax() const;
  int64_t Seq() const;
  int64_t RampCounter() const;
  // Sets the current rate (a controller resumed from a known rate).
  void SetRate(double rate);
  // The path returned after a spell in which only a probe went out: the
  // rate goes back to `rate` (the one it had when the path went dark, at
  // most the limit), and until `until` no refresh takes it lower, unless
  // the peer already reports 90 % of it, as the peer's reports measure the
  // probe until the resumed sending has reached it and filled its average.
  void Resume(double rate, Clock::time_point until);

  // Datagram bytes received since the last Measure; the decrypter adds.
  std::atomic<int64_t> RecvdBytesCounter{0};

 private:
  double LimitLocked() const;
  // The rate the law follows after slow start: the reported one, which
  // the climb may lead.
  double ClimbAnchorLocked(const hznetwork::RTT::Snapshot& r, double bps);
  bool HeldBackLately(Clock::time_point now, hznetwork::Nanos rtt) const;
  // Holds the rate under what arrives while a probe of the floor lasts,
  // gives it back after, and starts one when it is due and may start.
  void ProbeFloorLocked(const hznetwork::RTT::Snapshot& r, Clock::time_point now,
                        bool may_start);
  // Whether fast start ends at this refresh; the rate it may reach if not.
  // Fast start's delivery window closed short of the random share.
  bool DeliveryFallsShortLocked();
  // Notes the assembled bytes of this refresh's answer; what the peer
  // assembled per second over the latest span (bits per second, data
  // bytes), 0 until the answers cover it.
  double ArrivalRateLocked(Clock::time_point now, hznetwork::Nanos mrtt);
  bool FastStartEndsLocked(const hznetwork::RTT::Snapshot& r, int64_t loss,
                           Clock::time_point now);
  double FastRateLocked(const hznetwork::RTT::Snapshot& r, double bps, Clock::time_point now) const;
  void ScaleForExcessLossLocked(Clock::time_point now);

  const structs::Clock& clock_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<hznetwork::Socketer> conn_;
  hznetwork::RTT* rtt_;
  int64_t maxPacketSize_;

  mutable std::mutex mu_;
  Window w_;
  std::unique_ptr<ewma::MovingAverage> ewmaRcvdSpeedBytes_;
  double rate_ = 0;
  double rateMin_ = 0;
  double alphaMin_ = 0;
  double alphaMax_ = 0;
  double alpha_ = 0;
  Clock::time_point lastime_{};
  double BPS_ = 0;
  double MAXBPS_ = 0;
  double Unfairness_ = 0;
  int64_t lossCounter_ = 0;
  int64_t sent_ = -1;  // -1: never told
  LossFloor lossFloor_;
  bool tahoe_ = false;
  int64_t rampCounter_ = 0;
  int64_t rampCounterMax_ = kRampCounterMax;
  int64_t seq_ = -1;
  double held_ = 0;
  Clock::time_point heldUntil_{};
  bool climbing_ = false;  // the climb after slow start
  double holdFrom_ = 0;     // the rate before the sending side last held back
  Clock::time_point fastAt_{};  // the refresh before
  int fastQueued_ = 0;     // round trips in a row that showed a queue
  hznetwork::Nanos fastSample_{0};  // the sample of the refresh before
  Clock::time_point fastQueuedAt_{};  // the first of them
  const char* fastEndBy_ = "";  // what ended fast start, for the trace
  int64_t fastLost_ = -1;  // loss count and ids sent at the window's start
  int64_t fastSent_ = 0;
  // The last sent and assembled bytes told, and those at the start of
  // fast start's delivery window (-1: none yet).
  int64_t delivSent_ = -1, delivAssembled_ = -1;
  int64_t fastDelivSent_ = -1, fastDelivAssembled_ = -1;
  // The assembled bytes each answer told, at its refresh: a ring.
  struct Arrival {
    Clock::time_point at{};
    int64_t assembled = -1;
  };
  std::array<Arrival, kArrivals> arrivals_{};
  size_t arrivalsNext_ = 0;
  double arrived_ = 0;      // the latest arrival rate read, for the trace
  double arrivedMost_ = 0;  // and the most of them in fast start
  Clock::time_point startedAt_{};
  // The floor's probe: the rate it holds, until when, and when the next
  // is due (the epoch: before slow start ends).
  double probeRate_ = 0;
  double probeFrom_ = 0;  // the rate it held down, until the law has it back
  Clock::time_point probeUntil_{}, probeDue_{};
  double drainRate_ = 0;  // what the path carried as fast start ended full
  Clock::time_point drainFrom_{}, drainUntil_{};
  double excessScale_ = 1;  // of the law's additive term
  Clock::time_point excessCutAt_{};
  int64_t windowsSeen_ = 0;  // of the loss floor
  // When the sending side last held back, in the clock's nanoseconds.
  std::atomic<int64_t> heldBackAt_{std::numeric_limits<int64_t>::min()};

  std::atomic<int64_t> rcvBytesReported_{0};
  std::atomic<int64_t> bytesReported_{0};
};

// The controller of a session run over conn, a socket with an estimator.
// Sets the session progress's ratios to 1. 500 when one of them is
// missing.
Result<std::shared_ptr<Speedo>> NewSpeedo(std::shared_ptr<db::Session> sess,
                                          std::shared_ptr<hznetwork::Socketer> conn,
                                          double max_rate, double unfairness);

}  // namespace brimlet::xfer::speedo
