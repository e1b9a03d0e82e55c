// The share of a session's datagrams that its link loses whatever the
// rate: the least loss of the last few windows of sending.
//
// The peer reports the rate at which datagrams arrive. On a link that
// drops a share p of them at random, that rate is (1 - p) times the rate
// sent however idle the link is, and a rate law that follows what arrives
// is held at the point where its growth matches p times the rate: at
// 5 % loss and a 200 ms round trip, a third of a 1 Gbit/s link. The floor
// lets the sending side take the arrival rate back to the rate that was
// sent, for the random share only. Loss from a full queue comes in bursts
// while the rate is over what the path carries; the least of several
// windows leaves such bursts out, so that share is still answered by
// backing off.
//
// A queue too shallow to lengthen the round trip drops in every window
// while the rate is over the path, and taken for the random share those
// drops raised the rate that made them: window by window the floor rose
// to a fifth at 1 % loss. So the floor never passes a share that two
// windows sent at a steady rate of no more than today's (and at least
// half of it) measured in the last kMemory: loss that grows with the rate
// is the queue's, not the link's.
//
//   LossFloor f;
//   f.Note(lost_ids, sent_ids, rate, rtt, now);   // at each refresh
//   double p = f.Floor();              // 0 until the windows are full
//
// Not thread-safe: the rate controller calls it under its own lock; it
// allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace brimlet::xfer::speedo {

class LossFloor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWindows = 4;
  // A window closes once both have passed: enough datagrams for a loss
  // share to mean something, and long enough for the reports of a round
  // trip to land in it.
  static constexpr int64_t kWindowIds = 500;
  static constexpr std::chrono::milliseconds kWindowTime{250};
  // Past this the link is not one to fill: what arrives is taken as it is.
  static constexpr double kMax = 0.2;
  // How long a window at a lower rate bounds the floor.
  static constexpr std::chrono::seconds kMemory{10};
  // Only a window whose rate held (its least at least this share of its
  // most) bounds it: while the rate climbs, the reports lag the round
  // trip a little, and slow start's windows measured 4 % at 5 %.
  static constexpr double kSteady = 0.85;

  // lost: ids reported lost so far (a resend lost again counts again);
  // sent: ids sent so far, first sends only; rate: the rate they go out
  // at now; rtt: the round trip after which a loss is reported, so that
  // the losses of a window are set against the ids sent a round trip
  // before it.
  void Note(int64_t lost, int64_t sent, double rate, std::chrono::nanoseconds rtt,
            Clock::time_point now);
  // A refresh whose reports measured something other than the path (the
  // sending side holding back new data while its repairs went on): the
  // open window starts again from here, and nothing it saw counts.
  void Skip(int64_t lost, int64_t sent, double rate, std::chrono::nanoseconds rtt,
            Clock::time_point now);
  // The same without a round trip or rate: losses against the ids sent
  // meanwhile, every window at one rate.
  void Note(int64_t lost, int64_t sent, Clock::time_point now) { Note(lost, sent, 0, {}, now); }
  // The least loss share of the last kWindows windows, bounded by the
  // windows at lower rates; 0 before there are kWindows, or when it is
  // over kMax.
  double Floor() const;
  // The second least loss share of the steady windows of the last
  // kMemory, whatever their rate (the floor when fewer).
  double Least() const;
  // The window closed last: its loss share (0 before the first), the ids
  // it measured and when the first of them went out.
  double Latest() const;
  int64_t LatestIds() const;
  Clock::time_point LatestSentFrom() const;
  // The ids sent by t, as the refreshes noted them (0 before any).
  int64_t SentBy(Clock::time_point t) const { return noted_ > 0 ? SampleAt(t).sent : 0; }
  // Windows closed so far; the floor stands once there are kWindows.
  int64_t Closed() const { return closed_; }
  bool Ready() const { return closed_ >= kWindows; }

 private:
  struct Sample {
    Clock::time_point at{};
    int64_t sent = 0;
    double rate = 0;
  };
  struct Window {
    double share = 0;
    double rate = 0;
    int64_t ids = 0;
    Clock::time_point closed{};
    Clock::time_point sentFrom{};
    bool steady = false;  // its rate held within kSteady
  };
  // Note and Skip; count: the window may close.
  void Take(int64_t lost, int64_t sent, double rate, std::chrono::nanoseconds rtt,
            Clock::time_point now, bool count);
  // The ids sent by t, between the samples around it; the oldest sample
  // kept if none is as old.
  Sample SampleAt(Clock::time_point t) const;
  const Window& Back(int64_t k) const;  // k = 0: the window closed last

  bool started_ = false;
  bool waiting_ = false;  // for the first sample to be a round trip old
  int64_t lost0_ = 0;
  Sample from_{};  // where the open window's ids begin
  Clock::time_point t0_{};
  // The sent ids at each refresh, to look a round trip back.
  std::array<Sample, 256> samples_{};
  int64_t noted_ = 0;
  // Enough windows for kMemory at kWindowTime each.
  std::array<Window, 48> windows_{};
  int64_t closed_ = 0;
  double rate_ = 0;
};

}  // namespace brimlet::xfer::speedo
