// The session's dispatcher of opened datagrams by tunnel byte. See prime.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>

#include "dtls/request.h"
#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "xfer/tunnels/prime/main_tunnel.h"
#include "xfer/tunnels/reliable/tunneli.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::tunnels::prime {

class Rexer {
 public:
  // Acknowledgements are sent more than this far apart.
  static constexpr std::chrono::milliseconds kReflect{10};
  static constexpr std::chrono::milliseconds kTicker{20};
  static constexpr std::chrono::milliseconds kReadTimeout{100};
  // How long the batch task waits for room in its output queue before it
  // looks at its input for controls to answer.
  static constexpr std::chrono::milliseconds kHandOffWait{5};

  Rexer(std::shared_ptr<db::Session> sess, std::shared_ptr<hznetwork::Socketer> soc,
        MainTunnel* main, std::shared_ptr<dtls::Requester> requester, dtls::XKey xpriv);
  // The run's session, requester and key ("xprivSession"); registers the
  // main tunnel under 16. 500 naming what is missing.
  static Result<std::unique_ptr<Rexer>> New(const run::Run& r,
                                            std::shared_ptr<hznetwork::Socketer> soc,
                                            MainTunnel* main);
  ~Rexer();
  Rexer(const Rexer&) = delete;
  Rexer& operator=(const Rexer&) = delete;

  // Registers a tunnel under its byte (GetIndex), replacing one.
  void Register(reliable::TunnelI* t);
  reliable::TunnelI* Tunnel(uint8_t b) const { return tunnelMap_[b].load(); }

  // Receiving side: starts the batch task over `in`; its output queue
  // (capacity 500) feeds the main tunnel's deposit task. While that queue
  // is full the task goes on answering the main tunnel's controls.
  std::shared_ptr<BatchQueue> Work(std::shared_ptr<BatchQueue> in);
  // Sending side: starts the single-datagram task (blocking reads, 100 ms
  // time-out).
  Status ReadWork();
  void Join();

  // Dispatches one batch buffer's opened datagrams, then the periodic
  // acknowledgement.
  void Rex(std::span<uint8_t> batch);
  // One datagram as the single-datagram task reads it (sealed).
  void RexOne(std::span<uint8_t> dgram);
  // The periodic acknowledgement, when more than 10 ms passed.
  void reflect(std::chrono::steady_clock::time_point now);

  MainTunnel* Maintunnel;
  std::chrono::steady_clock::time_point LastTime() const { return lastime_; }

  uint64_t Echoes() const { return echoes_.load(std::memory_order_relaxed); }

 private:
  void RunBatches(std::stop_token stop, std::shared_ptr<BatchQueue> in);
  // Answers the main tunnel's controls in a batch that is not dispatched
  // yet, and clears their entries.
  void RexControls(std::span<uint8_t> batch);
  void RunReads(std::stop_token stop);

  std::shared_ptr<hznetwork::Socketer> soc_;
  std::chrono::steady_clock::time_point lastime_;
  std::array<std::atomic<reliable::TunnelI*>, 256> tunnelMap_{};
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<dtls::Requester> requester_;
  dtls::XKey xprivSession_;
  std::shared_ptr<BatchQueue> out_;
  std::atomic<uint64_t> echoes_{0};
  // Batches dropped, but for their controls, behind a full hand-off.
  std::atomic<uint64_t> heldDropped_{0};
  std::jthread task_;
};

}  // namespace brimlet::xfer::tunnels::prime
