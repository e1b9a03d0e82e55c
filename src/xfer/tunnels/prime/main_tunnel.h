// Tunnel 16, the main data tunnel of a session. See prime.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hznetwork/socketer.h"
#include "xfer/partree/chain.h"
#include "xfer/partree/reloader.h"
#include "xfer/speedo/speedo.h"
#include "xfer/tunnels/prime/resent.h"
#include "xfer/tunnels/reliable/tunnel.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::tunnels::prime {

class Sender;

// Kinds of tunnel 16 beyond those every tunnel shares.
inline constexpr uint8_t kTunnel = 16;
inline constexpr uint8_t kKindCommand = 3;
inline constexpr uint8_t kKindCommandAck = 4;
inline constexpr uint8_t kKindErrSize = 17;
inline constexpr uint8_t kKindContent = 18;
inline constexpr uint8_t kKindErrText = 19;
inline constexpr uint8_t kKindContentError = 23;
// The pacing tick of Send.
inline constexpr std::chrono::milliseconds kTick{5};

using BatchQueue = partree::BoundedQueue<partree::Bytes>;

// The command text for a log line or a terminal: bytes below 0x20, 0x7f
// and above it as \xNN, a backslash as "\\"; others as they are.
std::string EscapeCommand(std::span<const uint8_t> text);

class MainTunnel : public reliable::ReliableTunnel {
 public:
  // The state bits a block must hold before the sender writes it: read
  // and sealed.
  static constexpr int kReady = partree::kStateRead | partree::kStateSealed;

  MainTunnel(reliable::ReliableTunnel::Setup s, std::shared_ptr<speedo::Speedo> spdo,
             std::shared_ptr<partree::Reloader> reloader,
             std::shared_ptr<partree::Rebuilder> rebuilder, int instate,
             const run::Knobs& knobs);
  // The base for tunnel 16 from the run (its session, side and knobs), the
  // run's rate controller; the reloader on the sending side or the
  // rebuilder on the receiving side. 500 when one of them is missing.
  static Result<std::unique_ptr<MainTunnel>> New(const run::Run& r,
                                                 std::shared_ptr<partree::Reloader> reloader,
                                                 std::shared_ptr<partree::Rebuilder> rebuilder,
                                                 std::shared_ptr<hznetwork::Socketer> soc,
                                                 int instate = kReady);
  ~MainTunnel() override;

  // ---- TunnelI
  // One opened datagram of tunnel 16, handled at once by its kind.
  void Rex(std::span<uint8_t> packet) override;
  // One data packet in id order (the deposit task, through the assembler).
  void Process(std::span<const uint8_t> packet) override;
  // The sending side's paced loop: until the end of data was processed by
  // the peer or the session ends; the bytes written and the last error.
  reliable::SendResult Send() override;

  // Starts the receiving side's deposit task over the dispatcher's output;
  // the batch buffers go back to `ret` (dropped when it is full). The
  // task's end flushes the assembler and closes the rebuilder and the
  // assembler.
  void DepositWork(std::shared_ptr<BatchQueue> in, std::shared_ptr<BatchQueue> ret);
  void JoinDeposit();

  // ---- steps, for the sender, the dispatcher and the tests
  // Sends one control packet and applies the silence rule.
  ControlResult SendControl();
  // The sending side's last words when it ended its session with an error
  // of its own (its watchdog, a stage that failed): the error pair, after
  // whatever this tunnel sent, so that the receiving side fails with that
  // error rather than with the refusal or the silence that follows. None
  // for an error that came from the peer. The pair is repeated until the
  // peer has it (Linger).
  void SendClosingError();
  // Puts the lost ids [low, high) on the loss list, one entry per block,
  // but for those sent again less than a round trip ago: the report left
  // the receiving side before they could arrive there.
  void RecordLoss(int64_t low, int64_t high);
  // Recomputes the pace ratios from the receiving side's counters, and
  // the flight: the bytes one round trip carries at the measured rate
  // (at least 100 ms of it) plus one block.
  void PaceRatios();
  int64_t Flight() const { return flight_.load(std::memory_order_relaxed); }
  // The data bytes sent that the receiving side has not yet had in order:
  // the ids above its contiguous one, at a full packet's data each.
  int64_t Unconfirmed();
  // The data bytes sent so far, first sends and repairs, without the
  // datagrams' header and seal.
  int64_t SentData() const;

  Sender* sender() { return sender_.get(); }
  Resent& resent() { return resent_; }
  speedo::Speedo& speedo() { return *spdo_; }
  const std::shared_ptr<partree::Reloader>& reloader() const { return reloader_; }
  const std::shared_ptr<partree::Rebuilder>& rebuilder() const { return rebuilder_; }
  int64_t LossCounter() const { return lossCounter_.load(std::memory_order_relaxed); }
  // The times the sending loop took the path for dark and only probed it,
  // and how long those spells lasted, the last one once it ended.
  int64_t DarkSpells() const { return darkSpells_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds DarkTime() const {
    return std::chrono::nanoseconds(darkNanos_.load(std::memory_order_relaxed));
  }
  int64_t CommandLCID() const { return commandLCID_; }

 protected:
  double MeasuredRate() const override { return spdo_ ? spdo_->BPS() : 0; }
  // The blocks the peer reported lost, one window of them.
  void RepeatLost() override;

 private:
  bool Running() const;
  bool Ended() const;
  void Command(std::span<uint8_t> packet);
  void Deposit(std::stop_token stop, std::shared_ptr<BatchQueue> in,
               std::shared_ptr<BatchQueue> ret);
  hznetwork::RTT& rtt() const { return *socket().Rtt(); }

  std::shared_ptr<speedo::Speedo> spdo_;
  std::shared_ptr<partree::Reloader> reloader_;
  std::shared_ptr<partree::Rebuilder> rebuilder_;
  std::unique_ptr<Sender> sender_;

  // The remote error being collected (deposit task).
  int64_t errSize_ = 0;
  int64_t errCounter_ = 0;
  std::string errBuf_;

  // Commands: the dispatcher's task alone.
  int64_t commandLCID_ = -1;
  std::vector<uint8_t> commandBuf_;

  // The sending task's own: the path is taken for dark and only probed.
  bool probing_ = false;
  // The bytes of second copies of repairs after the last id, at most the
  // share 1 / kTailCopyShare of what went again without them.
  static constexpr int64_t kTailCopyShare = 50;
  int64_t tailCopies_ = 0;

  Resent resent_;
  std::atomic<int64_t> lossCounter_{0};
  std::atomic<int64_t> darkSpells_{0};
  std::atomic<int64_t> darkNanos_{0};
  std::atomic<int64_t> flight_{0};
  // The data bytes sent when each of the last controls went out, by
  // control id (the sending task writes, the dispatcher reads).
  struct SentAt {
    int64_t id = -1;
    int64_t bytes = 0;
  };
  static constexpr size_t kSentAtRing = 256;
  std::mutex sentAtMu_;
  std::array<SentAt, kSentAtRing> sentAt_{};
  std::jthread deposit_;
};

}  // namespace brimlet::xfer::tunnels::prime
