// The stream counters of both sides of one tunnel and, on the data
// receiver, the list of gaps: ranges of ids that have not arrived, each
// with the time it was last reported lost.
//
//   Reliable r(99, conn);
//   auto [advanced, dup] = r.Rely(packet);       // every data packet
//   std::span<const uint8_t> due = r.GetLost(now, rto);  // 16-byte ranges
//   int64_t contiguous = r.MCID;
//
// Rely and GetLost change the gap list and must not run at once: the
// tunnel calls both under its own lock. The counters are atomics that any
// task may read. A packet that arrives in order allocates nothing; a gap
// costs one list entry however many ids it spans.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "hznetwork/socketer.h"
#include "xfer/tunnels/reliable/packets.h"
#include "xfer/skiplist/skiplist.h"

namespace brimlet::xfer::tunnels::reliable {

using Clock = std::chrono::steady_clock;

class Reliable {
 public:
  static constexpr int kMaxRanges = 400;
  static constexpr Clock::duration kMinReportInterval = std::chrono::milliseconds(200);
  // The value of a gap: when it was last reported (at first: made), and
  // whether it was reported at all.
  struct Mark {
    Clock::time_point at;
    bool reported = false;
  };
  using GapList = skiplist::SkipList<Mark>;

  Reliable(uint8_t tunn, std::shared_ptr<hznetwork::Socketer> soc);
  Reliable(const Reliable&) = delete;
  Reliable& operator=(const Reliable&) = delete;

  // Records the arrival of one data packet (at least 12 bytes). advanced:
  // its id is at or above the highest received before it; dup: its length
  // when its id is below MCID, else 0.
  std::pair<bool, int64_t> Rely(std::span<const uint8_t> packet) {
    return Rely(packet, Clock::now());
  }
  std::pair<bool, int64_t> Rely(std::span<const uint8_t> packet, Clock::time_point now);

  // Every id below bound exists: the ids between the highest known and
  // bound become a gap (reported as any other) though none of them has
  // arrived. For a packet too far ahead to keep: it is not recorded, yet
  // the ids up to what may be kept are asked for.
  void Expect(int64_t bound) { Expect(bound, Clock::now()); }
  void Expect(int64_t bound, Clock::time_point now);

  // The gaps last reported more than max(rto, 200 ms) before now, lowest
  // first, at most 400, as 16-byte ranges; each is marked reported now.
  // The view is valid until the next call.
  std::span<const uint8_t> GetLost(Clock::time_point now, Nanos rto);
  // The same walk with an interval of its own for a gap never reported
  // (from when it was made) and for one reported before.
  std::span<const uint8_t> GetLost(Clock::time_point now, Nanos first, Nanos again);
  // The one range LSID to LSID + 1.
  std::span<const uint8_t> GetFowardLost();

  // The gaps themselves, for those who walk them (tests, logs).
  const GapList& Gaps() const { return *gaps_; }
  // The bytes of data packets that arrived again after they had arrived
  // once: what the peer sent again for nothing.
  int64_t RepeatBytes() const { return repeatBytes_.load(std::memory_order_relaxed); }
  uint8_t Tunn() const { return tunn_; }

  // See the stream counters of the tunnel base for each side's meaning.
  // MRID: the highest id received, or below Expect's bound when that is
  // higher (a gap then holds it).
  std::atomic<int64_t> ProcessDone{-1};
  std::atomic<int64_t> RMCID{-1};
  std::atomic<int64_t> MCID{-1};
  std::atomic<int64_t> MRID{-1};
  std::atomic<int64_t> RLID{-2};
  std::atomic<int64_t> LID{-2};
  std::atomic<int64_t> LSID{-1};

 private:
  void AddGap(int64_t low, int64_t high, Clock::time_point now, bool reported = false);
  void UpdateMCID();

  std::vector<uint8_t> backwardBuf_;
  std::vector<uint8_t> forwardBuf_;
  std::unique_ptr<GapList> gaps_;
  uint8_t tunn_;
  std::shared_ptr<hznetwork::Socketer> soc_;
  std::atomic<int64_t> repeatBytes_{0};
};

}  // namespace brimlet::xfer::tunnels::reliable
