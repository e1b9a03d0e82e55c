// When each id of the main tunnel last went again, so that a report of a
// loss that crossed the resend on its way is not answered by one more.
//
// The receiving side asks for a gap again once max(RTO, 200 ms) has passed
// since it last asked, whether or not what was sent again could have come
// by then: on a link whose round trip is near that interval, or behind a
// queue that a busy receiver or a deep buffer builds, its second report
// leaves before the resend arrives, and answered it puts the same
// datagrams on the link twice. A report that comes back less than a round
// trip after the resend was made before the resend could arrive, so it
// says nothing about it; one that comes later is answered as any other.
//
//   Resent r;
//   r.Note(low, high, now);                 // ids low..high-1 went again
//   r.Fresh(low, high, now, rtt, [&](int64_t lo, int64_t hi) { ... });
//   r.Forget(mcid);                         // all ids up to mcid arrived
//
// Note runs on the sending task, Fresh and Forget on the task that reads
// acknowledgements: one lock guards the spans. It holds one entry per
// span resent within about a round trip, as spans that old no longer hold
// anything back and are dropped as they are met.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace brimlet::xfer::tunnels::prime {

class Resent {
 public:
  using Clock = std::chrono::steady_clock;

  // Ids low..high-1 went again at t.
  void Note(int64_t low, int64_t high, Clock::time_point t);
  // Calls fn for each part of low..high-1 that did not go again within
  // the round trip before now, in ascending order.
  void Fresh(int64_t low, int64_t high, Clock::time_point now, Clock::duration rtt,
             const std::function<void(int64_t, int64_t)>& fn);
  // Every id up to and including mcid has arrived: its spans go.
  void Forget(int64_t mcid);
  size_t Spans() const;

 private:
  struct Span {
    int64_t high;
    Clock::time_point at;
  };
  // Cuts the span that holds id (if any) so that one starts at id.
  void Split(int64_t id);

  mutable std::mutex mu_;
  std::map<int64_t, Span> spans_;  // by low; never overlapping
};

}  // namespace brimlet::xfer::tunnels::prime
