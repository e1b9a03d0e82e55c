// The round-trip-time estimator of one session socket: minimum, smoothed
// and predicted round-trip time, the retransmission time-out, the queueing
// allowance and the control ratios the send-rate controller works from.
//
//   RTT rtt;                          // in slow start, nothing measured
//   rtt.SetMRtt(hello_min_rtt);       // seeded once the handshake is done
//   rtt.Insertrtt(id, now);           // a control packet goes out
//   if (rtt.Calcrtt(id, rate)) {...}  // its acknowledgement came back
//   RTT::Snapshot s = rtt.Snap();     // several fields read at one moment
//
// Every operation takes the estimator's own lock, so the control sender and
// the acknowledgement handler may use one estimator at once. The ring of
// send times is allocated once, with the estimator.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ewma/ewma.h"
#include "smoother/smoother.h"

namespace brimlet::hznetwork {

using Nanos = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Whole seconds plus the remaining nanoseconds over 1e9.
double Seconds(Nanos d);

class RTT {
 public:
  static constexpr int64_t kRingSize = 104800;
  static constexpr Nanos kTargetDelay = std::chrono::milliseconds(50);

  // The estimator's fields at one moment.
  struct Snapshot {
    Nanos MRtt{0};
    Nanos Rtt{0};
    Nanos RTO{0};
    Nanos PRtt{0};
    Nanos QD{0};
    Nanos qdt{0};
    Nanos ControlIntervalrtt{0};
    double Gamma = 0;
    double Ratio = 0;
    double Q = 0;
    double Gain = 0;
    bool Ramping = true;
    Nanos TargetDelay = kTargetDelay;
    double OffDelayRatio = 0;
    // The last round trip measured, before any smoothing: a queue shows in
    // it a smoothing's lag sooner.
    Nanos Sample{0};
  };

  RTT();
  RTT(const RTT&) = delete;
  RTT& operator=(const RTT&) = delete;

  // Seeds the estimator with a measured minimum; d <= 0 is ignored.
  void SetMRtt(Nanos d);
  // Records that control packet seq went out at t; a negative id is never
  // recorded. Returns 0.
  int Insertrtt(int64_t seq, TimePoint t);
  // One round-trip time measured outside the ring; d <= 0 is ignored.
  void SetRtt(Nanos d);
  // A sample for the acknowledgement of control packet seq carrying the
  // peer's receive rate (bits per second); true when a sample was taken.
  bool Calcrtt(int64_t seq, double rate);
  bool Calcrtt(int64_t seq, double rate, TimePoint now);

  Snapshot Snap() const;
  Nanos GetMRtt() const;
  Nanos GetRtt() const;
  Nanos GetRTO() const;
  Nanos GetControlIntervalrtt() const;
  bool Ramping() const;
  void SetRamping(bool on);
  // The receiving end follows the sending end's figures.
  void SetRttRTO(Nanos rtt, Nanos rto);

  // The filter's own operations, under the estimator's lock.
  uint32_t Filter(double sample);
  double Filter1(double sample);
  void Init(double value);
  void UpdateAlphaBeta(double a);
  smoother::AB GetFilter() const;

  // The smoothing average's figures (for tests and logs).
  double MovingValue() const;
  double MovingDelta() const;

 private:
  struct TS {
    int64_t seq = -1;  // no id recorded
    TimePoint ts{};
  };

  void MinRttLocked(Nanos d);
  void SmoothLocked(Nanos sample);
  void DelayLocked();
  void IntervalLocked(Nanos bound);

  mutable std::mutex mu_;
  smoother::AB filter_;
  std::unique_ptr<TS[]> timeMap_;
  std::unique_ptr<ewma::MovingAverage> movingRTT_;
  Snapshot s_;
};

}  // namespace brimlet::hznetwork
