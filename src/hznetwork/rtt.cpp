/*
 * Turns send times and acknowledgements into the figures a sender paces itself by. Insertrtt
 * stores a send time in a ring, and Calcrtt looks it up and runs the sample through the minimum,
 * the moving average, the delay figures and the control interval, in that order, since each step
 * reads what the one before left in s_. SetRtt takes the same path without the ring or the
 * predicting filter. The helpers ending in Locked expect mu_ to be held; the mutex is not
 * recursive, so they must not call the public methods.
 */
#include "hznetwork/rtt.h"

#include <algorithm>

namespace brimlet::hznetwork {
namespace {

using std::chrono::milliseconds;

constexpr Nanos kFloor = milliseconds(1);
constexpr Nanos kRaised = milliseconds(2);
constexpr Nanos kRampInterval = milliseconds(13);
constexpr Nanos kSteadyInterval = milliseconds(50);

Nanos Trunc(double ns) { return Nanos(static_cast<int64_t>(ns)); }

}  // namespace

double Seconds(Nanos d) {
  const int64_t sec = d.count() / 1'000'000'000;
  const int64_t nsec = d.count() % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

RTT::RTT()
    : filter_(smoother::NewAB()),
      timeMap_(new TS[kRingSize]),
      movingRTT_(ewma::NewMovingAverage(15)) {}

void RTT::SetMRtt(Nanos d) {
  if (d <= Nanos(0)) return;
  std::lock_guard lock(mu_);
  s_.ControlIntervalrtt = kRampInterval;
  d = std::max(d, kFloor);
  s_.MRtt = s_.Rtt = d;
  s_.RTO = 4 * d;
  filter_.Init(static_cast<double>(d.count()));
  // Enough samples to bring the average out of its warm-up; until then its value is not the seed,
  // and SmoothLocked would replace Rtt with kRaised.
  const int n = static_cast<int>(2 * movingRTT_->Age());
  for (int i = 0; i < n; ++i) movingRTT_->Add(static_cast<double>(d.count()));
}

int RTT::Insertrtt(int64_t seq, TimePoint t) {
  if (seq < 0) return 0;
  std::lock_guard lock(mu_);
  TS& slot = timeMap_[seq % kRingSize];
  slot.seq = seq;
  slot.ts = t;
  return 0;
}

// Without a seed MRtt is 0, which wins the minimum against a 30 ms sample and is then raised to 2
// ms.
void RTT::MinRttLocked(Nanos d) {
  s_.MRtt = std::min(s_.MRtt, d);
  if (s_.MRtt < kFloor) s_.MRtt = kRaised;
}

void RTT::SmoothLocked(Nanos sample) {
  movingRTT_->Add(static_cast<double>(sample.count()));
  s_.Rtt = Trunc(movingRTT_->Value());
  if (s_.Rtt < kFloor) s_.Rtt = kRaised;
  s_.RTO = 5 * Trunc(movingRTT_->Delta()) + s_.Rtt;
}

void RTT::DelayLocked() {
  s_.QD = std::max(s_.Rtt - s_.MRtt, Nanos(0));
  // With Rtt 12 ms and MRtt 10 ms the ratio is (50 - 2) / 50 = 0.96; it turns negative once QD
  // exceeds the target.
  s_.OffDelayRatio = static_cast<double>((s_.TargetDelay - s_.QD).count()) /
                     static_cast<double>(s_.TargetDelay.count());
}

void RTT::IntervalLocked(Nanos bound) {
  s_.ControlIntervalrtt = s_.Ramping ? kRampInterval : kSteadyInterval;
  if (bound < s_.ControlIntervalrtt) s_.ControlIntervalrtt = bound;
}

void RTT::SetRtt(Nanos d) {
  if (d <= Nanos(0)) return;
  std::lock_guard lock(mu_);
  d = std::max(d, kFloor);
  s_.Sample = d;
  MinRttLocked(d);
  SmoothLocked(d);
  DelayLocked();
  s_.Ratio = Seconds(s_.MRtt) / Seconds(s_.Rtt);
  IntervalLocked(s_.MRtt);
}

bool RTT::Calcrtt(int64_t seq, double rate) {
  return Calcrtt(seq, rate, std::chrono::steady_clock::now());
}

bool RTT::Calcrtt(int64_t seq, double rate, TimePoint now) {
  if (seq < 0) return false;
  std::lock_guard lock(mu_);
  const TS& slot = timeMap_[seq % kRingSize];
  // The ring reuses a slot every kRingSize ids, so the stored id must match or the time belongs to
  // another packet.
  if (slot.seq != seq) return false;
  const Nanos f = std::chrono::duration_cast<Nanos>(now - slot.ts);
  s_.Sample = f;
  MinRttLocked(f);
  SmoothLocked(f);
  s_.PRtt = Trunc(filter_.Filter1(movingRTT_->Value()));
  if (s_.PRtt < kFloor) s_.PRtt = kFloor;
  DelayLocked();
  s_.qdt = milliseconds(5);
  if (rate > 1e7) s_.qdt = milliseconds(10);
  if (rate > 1e8) {
    // At 6e8 this adds 1.2 x 5 ms to the 10 ms, giving 16 ms; an MRtt of 10 ms then yields a Gamma
    // of 0.625, capped below.
    s_.qdt += Trunc(rate / 5e8 * static_cast<double>(Nanos(milliseconds(5)).count()));
  }
  s_.Q = Seconds(s_.qdt);
  s_.Gain = 2 * s_.Q / Seconds(s_.Rtt);
  s_.Ratio = Seconds(s_.MRtt) / Seconds(s_.Rtt);
  s_.Gamma = static_cast<double>(s_.MRtt.count()) / static_cast<double>(s_.qdt.count());
  if (s_.Gamma > 0.5) s_.Gamma = 0.5;
  // Comes after the delay, Gain and Ratio steps, which need the smoothed Rtt; only the interval
  // bound uses the prediction.
  if (!s_.Ramping) s_.Rtt = s_.PRtt;
  IntervalLocked(s_.Rtt);
  return true;
}

RTT::Snapshot RTT::Snap() const {
  std::lock_guard lock(mu_);
  return s_;
}

Nanos RTT::GetMRtt() const {
  std::lock_guard lock(mu_);
  return s_.MRtt;
}

Nanos RTT::GetRtt() const {
  std::lock_guard lock(mu_);
  return s_.Rtt;
}

Nanos RTT::GetRTO() const {
  std::lock_guard lock(mu_);
  return s_.RTO;
}

Nanos RTT::GetControlIntervalrtt() const {
  std::lock_guard lock(mu_);
  return s_.ControlIntervalrtt;
}

bool RTT::Ramping() const {
  std::lock_guard lock(mu_);
  return s_.Ramping;
}

void RTT::SetRamping(bool on) {
  std::lock_guard lock(mu_);
  s_.Ramping = on;
}

// Stored as given, with no floor; the next sample overwrites both from the moving average, which
// this leaves untouched.
void RTT::SetRttRTO(Nanos rtt, Nanos rto) {
  std::lock_guard lock(mu_);
  s_.Rtt = rtt;
  s_.RTO = rto;
}

uint32_t RTT::Filter(double sample) {
  std::lock_guard lock(mu_);
  return filter_.Filter(sample);
}

double RTT::Filter1(double sample) {
  std::lock_guard lock(mu_);
  return filter_.Filter1(sample);
}

void RTT::Init(double value) {
  std::lock_guard lock(mu_);
  filter_.Init(value);
}

void RTT::UpdateAlphaBeta(double a) {
  std::lock_guard lock(mu_);
  filter_.UpdateAlphaBeta(a);
}

smoother::AB RTT::GetFilter() const {
  std::lock_guard lock(mu_);
  return filter_;
}

double RTT::MovingValue() const {
  std::lock_guard lock(mu_);
  return movingRTT_->Value();
}

double RTT::MovingDelta() const {
  std::lock_guard lock(mu_);
  return movingRTT_->Delta();
}

}  // namespace brimlet::hznetwork
