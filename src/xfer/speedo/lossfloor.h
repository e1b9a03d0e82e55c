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
//   LossFloor f;
//   f.Note(lost_ids, sent_ids, now);   // running totals, at each refresh
//   double p = f.Floor();              // 0 until the windows are full
//
// Not thread-safe: the rate controller calls it under its own lock.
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

  // lost: ids reported lost so far (a resend lost again counts again);
  // sent: ids sent so far, first sends only.
  void Note(int64_t lost, int64_t sent, Clock::time_point now);
  // The least loss share of the last kWindows windows; 0 before there
  // are that many, or when the least is over kMax.
  double Floor() const;
  // The loss share of the window closed last; 0 before the first.
  double Latest() const;

 private:
  bool started_ = false;
  int64_t lost0_ = 0, sent0_ = 0;
  Clock::time_point t0_{};
  std::array<double, kWindows> shares_{};
  int64_t closed_ = 0;
};

}  // namespace brimlet::xfer::speedo
