// The part every tunnel of a session shares: the exchange that tells the
// data sender how far the receiver got and what it lost, resending the
// same sealed bytes, mirroring the peer's progress counters, the end of
// stream and the two finalize loops, and the time-outs that end a tunnel
// when the peer falls silent.
//
// A concrete tunnel derives from ReliableTunnel and gives Process (one
// data packet in id order) and Send (its send loop); the main tunnel also
// replaces Rex and calls the steps below itself.
//
//   class ReportTunnel : public ReliableTunnel {
//    public:
//     explicit ReportTunnel(ReliableTunnel::Setup s) : ReliableTunnel(std::move(s)) {}
//     void Process(std::span<const uint8_t> p) override {
//       if (p[1] == kKindEOF) reliable().ProcessDone = 1; else ...;
//     }
//     SendResult Send() override {
//       for (...) { SendData(9, body); if (due) Control(); }
//       SendEOF();
//       return {0, FinilizeSend(true)};
//     }
//   };
//   auto setup = NewReliableTunnel(run, 99, conn);   // session, side, SocketTimeout
//   auto t = std::make_unique<ReportTunnel>(std::move(*setup));
//
// Tasks: the dispatcher calls Rex; the tunnel's send loop sends data and
// controls; a pipeline task runs a finalize loop. The counters, times and
// flags are atomics. One lock per tunnel covers Rely, the gap walk, the
// acknowledgement buffer and the answered-control check; the cache has
// its own. No lock is held across a socket write but the tunnel lock
// around an acknowledgement's own write.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "db/session.h"
#include "hznetwork/socketer.h"
#include "structs/clock.h"
#include "structs/status.h"
#include "xfer/run/run.h"
#include "xfer/tunnels/reliable/assembler.h"
#include "xfer/tunnels/reliable/cache.h"
#include "xfer/tunnels/reliable/gaps.h"
#include "xfer/tunnels/reliable/packets.h"
#include "xfer/tunnels/reliable/tunneli.h"

namespace brimlet::xfer::tunnels::reliable {

inline constexpr std::string_view kErrFinalizeSend = "finalize send premature exit";
inline constexpr std::string_view kErrFinalizeReceive = "finalize receive premature exit";
inline constexpr std::string_view kErrPeerTerminated = "Peer Terminated";
inline constexpr std::string_view kErrSocketTimeout = "Socket Timeout";
// What a session error that came from the peer begins with.
inline constexpr std::string_view kRemotePrefix = "remote: ";

class ReliableTunnel : public TunnelI {
 public:
  // What a tunnel is made of; NewReliableTunnel takes it from the run.
  struct Setup {
    std::shared_ptr<db::Session> sess;  // with its accounting record
    std::shared_ptr<hznetwork::Socketer> soc;
    uint8_t tunn = 0;
    bool recvside = false;
    Nanos socket_timeout = std::chrono::seconds(90);
    // What the silence, the finalize ticks and the last words are timed
    // by; a test hands in a clock it moves.
    const structs::Clock* clock = &structs::SteadyClock();
  };

  // What Control gives: the control id, the bytes written, the silence
  // measured before the send and the write's error.
  struct ControlResult {
    int64_t id = 0;
    int64_t n = 0;
    Nanos gap{0};
    Status status;
  };

  static constexpr Nanos kMaxTick = std::chrono::milliseconds(50);
  // The peer's control intervals of silence after which a finished
  // receiver takes it that its last answer arrived.
  static constexpr int kQuietIntervals = 4;
  // Once the peer has sent its last id, the least time a gap is given to
  // fill by reordering before it is reported.
  static constexpr Nanos kEndSettle = std::chrono::milliseconds(10);
  // The largest datagram Linger reads.
  static constexpr size_t kLingerRead = 65536;
  // Data packets further than this many ids beyond the next one to hand
  // over are dropped; the bound grows with the flight this receiver grants
  // up to what 1 GiB of slots holds.
  static constexpr int64_t kMinAhead = 24000;
  static constexpr int64_t kMaxAheadBytes = int64_t{1} << 30;

  explicit ReliableTunnel(Setup s);
  ~ReliableTunnel() override;
  ReliableTunnel(const ReliableTunnel&) = delete;
  ReliableTunnel& operator=(const ReliableTunnel&) = delete;

  // ---- TunnelI: the base's slots
  void Ack(Clock::time_point t, bool force) override;
  void AckFoward() override;
  uint8_t GetIndex() const override { return Tunn; }
  void Rex(std::span<uint8_t> packet) override;
  SendResult control() override { return {}; }

  // ---- the steps of Rex, also for tunnels with a Rex of their own
  // Builds and sends one control packet.
  ControlResult Control();
  // Data receiver: the peer's counters and status, then an acknowledgement
  // when one is due. rec is filled from the datagram (at least 220 bytes).
  void ProcessControl(ControlPacket& rec, std::span<const uint8_t> dgram);
  // Answers a control packet once: rec's Id (and BPS, MAXBPS) as the
  // caller set them, the rest filled here. An id not above the highest
  // answered sends nothing.
  Status AckControl(ControlAckPacket& rec);
  // Data sender: the receiver's counters (at least 212 bytes).
  void ProcessControlAck(ControlAckPacket& rec, std::span<const uint8_t> dgram);
  // Data sender: the receiver's contiguous id (it only rises here); the
  // lost ranges are views into dgram. (20, ack), or (0, {}) under 20 bytes.
  std::pair<int, AckPacket> ProcessAck(std::span<const uint8_t> dgram);
  // Puts the ranges MCID < Low <= LSID on the loss list, then Resend.
  void reportLoss(const AckPacket& ack);
  // Writes the cached sealed bytes of every range on the loss list whose
  // Low is above MCID; the bytes of the last write and its error.
  SendResult Resend(int64_t budget);

  // ---- the end of a stream
  // The sealed end of stream: the same bytes on every call; the first
  // builds the base form (kind 21, id Seq) and caches it.
  Status SendEOF();
  // Run by the data sender after its end of stream, until the receiver
  // has processed it or the tunnel ends; with record_premature, a
  // running session whose stream broke gets "finalize send premature
  // exit", which is also returned.
  Status FinilizeSend(bool record_premature);
  // Run by the data receiver: acknowledges until the peer ends, the
  // silence time-out, the session's exit, or the end of stream was
  // processed, answered and the peer has stopped. "finalize receive
  // premature exit" when the stream broke before its end.
  Status FinilizeReceive(bool flag);
  // The last words of a side whose session ended under it with an error
  // of its own, sent after the session's readers stopped: every datagram
  // of this tunnel the peer has not acknowledged is written again each
  // tick, and the peer's answers are read here, until the peer has them
  // all, the peer or the socket ends, or LingerTime passes. A peer takes
  // the copies as the repeats it already drops.
  void Linger();
  // How long the last words are repeated: ten retransmission time-outs,
  // at least a second, at most the socket time-out.
  Nanos LingerTime() const;
  // The session error for the tunnel's log line: the socket's error,
  // "Peer Terminated" or "Socket Timeout" when one of them ended it.
  Status Exception();

  // ---- for concrete tunnels
  // Seals and sends one data packet numbered Seq (then Seq + 1): LSID,
  // the cache and LastSentBytes follow; a kind 21 packet also becomes the
  // end of stream (LID and EOFBytes). The body goes behind the header and
  // must leave room for the tag within the packet size.
  SendResult SendData(uint8_t kind, std::span<const uint8_t> body);
  // False, and the drop counted and logged, for a data packet id too far
  // beyond the next id to hand over to record or store; the ids up to
  // the bound are then expected (Reliable::Expect).
  bool Admit(int64_t id);
  // Rely under the tunnel lock; now is the packet's arrival.
  std::pair<bool, int64_t> Rely(std::span<const uint8_t> packet, Clock::time_point now);
  std::pair<bool, int64_t> Rely(std::span<const uint8_t> packet) {
    return Rely(packet, clock_.Now());
  }
  // Recomputes the bound of Admit from the measured rate and the
  // estimator (on every control packet processed).
  void RefreshAheadLimit();
  int64_t AheadLimit() const { return aheadLimit_.load(std::memory_order_relaxed); }
  int64_t AheadDropped() const { return aheadDropped_.load(std::memory_order_relaxed); }

  Reliable& reliable() { return reliable_; }
  Cache& cache() { return cache_; }
  Assembler& assembler() { return *assembler_; }
  db::Session& session() const { return *sess_; }
  // The peer said why its session ended before it left.
  bool PeerToldItsEnd() const;
  db::AD& ad() const { return *sess_->AD; }
  hznetwork::Socketer& socket() const { return *soc_; }
  Scene EOFBytes() const { return eofBytes_.load(); }
  Scene LastSentBytes() const { return lastSentBytes_.load(); }
  void SetLastSentBytes(Scene s) { lastSentBytes_.store(std::move(s)); }
  // The finalize loops' tick: min(MRtt, 50 ms), 50 ms while unmeasured.
  Nanos Tick() const;
  // The clock of every time this tunnel takes or waits for.
  const structs::Clock& clock() const { return clock_; }

  const uint8_t Tunn;
  const bool Recvside;
  const Nanos SocketTimeout;
  std::atomic<Clock::time_point> LastControlTime;
  std::atomic<Clock::time_point> LastRexTime;
  std::atomic<int64_t> ControlIDSeq{0};
  std::atomic<int64_t> Seq{0};

 protected:
  // Each round of Linger, beside the copies of the cached datagrams: what
  // the tunnel keeps elsewhere and the peer reported lost (the main
  // tunnel's blocks), without which the peer cannot take what follows.
  virtual void RepeatLost() {}
  // The receive rate this side measures, bits per second; 0 where the
  // tunnel measures none (the bound of Admit is then its least).
  virtual double MeasuredRate() const { return 0; }
  // The data path of Rex: Admit, Rely, an acknowledgement at most once
  // per round trip, then the assembler.
  void RexData(std::span<uint8_t> packet, Clock::time_point now);
  // Seals room[0, len) in place and writes it; EINVAL without a cipher.
  hznetwork::IOResult SealWrite(std::span<uint8_t> room, size_t len);

 private:
  struct Figures {
    Nanos MRtt{0}, Rtt{0}, RTO{0};
  };
  Figures Estimator() const;
  // The gaps an acknowledgement at t reports (the tunnel lock held).
  std::span<const uint8_t> DueLost(Clock::time_point t);
  int64_t StatusNumber() const;
  void RaiseStatus(int64_t command);
  db::ProgressBar& progress() const { return *sess_->RunProgress(); }
  // Why a loop ends: the socket's error, the peer's terminate or the
  // time-out; "" while none holds.
  std::string_view EndReason(std::string& socket_error) const;
  void LogBreak(std::string_view message, std::string_view reason,
                const std::string& socket_error);
  void LogFinalized(std::string_view message);
  Status RecordPremature(std::string_view text);

  const structs::Clock& clock_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<hznetwork::Socketer> soc_;
  Reliable reliable_;
  Cache cache_;
  std::unique_ptr<Assembler> assembler_;
  size_t packetSize_;
  size_t ackSize_;  // the acknowledgement's bytes before sealing, at most

  std::mutex mu_;  // the tunnel lock
  std::vector<uint8_t> backwardBuf_;
  std::vector<uint8_t> forwardBuf_;
  int64_t ackIDSeq_ = 0;
  int64_t answered_ = -1;  // the highest control id answered

  std::atomic<Clock::time_point> lastAckTime_{};
  std::atomic<bool> doneAcked_{false};
  std::atomic<int64_t> aheadLimit_{kMinAhead};
  std::atomic<int64_t> arrivalAckGap_{0};  // nanoseconds
  std::atomic<int64_t> aheadDropped_{0};
  std::atomic<Clock::time_point> lastDropLog_{};
  std::atomic<Scene> eofBytes_;
  std::atomic<Scene> lastSentBytes_;
};

// The run's session (which must carry its accounting record), its side
// and its SocketTimeout; 500 when the run has no session.
Result<ReliableTunnel::Setup> NewReliableTunnel(const run::Run& r, uint8_t tunn,
                                                std::shared_ptr<hznetwork::Socketer> soc);

}  // namespace brimlet::xfer::tunnels::reliable
