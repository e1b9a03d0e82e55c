// Two sealed session sockets on loopback joined through the lossy relay,
// for tests and benchmarks of tunnels. Each endpoint sits behind a
// recorder that sees every datagram it sends before the relay can lose,
// reorder, repeat or alter it, and that fails the run when one 12-byte
// header is ever sealed over two different texts.
//
//   TunnelLink::Options o;
//   o.forward.loss = 0.1;                 // a -> b
//   auto link = TunnelLink::Start(o);
//   Pump pa((*link)->a, [&](std::span<uint8_t> p) { sender.Rex(p); });
//   Pump pb((*link)->b, [&](std::span<uint8_t> p) { receiver.Rex(p); });
//   ...
//   EXPECT_TRUE((*link)->Reused().empty());
//
// Both sockets share one session key and carry an estimator seeded with
// the given minimum round trip.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hznetwork/socketer.h"
#include "structs/status.h"
#include "relay/relay.h"

namespace brimlet::testing {

class SealRecorder;

class TunnelLink {
 public:
  struct Options {
    relay::Impairment forward;  // a to b
    relay::Impairment reverse;  // b to a
    uint64_t seed = 1;
    int64_t packet_size = 1440;
    std::chrono::nanoseconds min_rtt = std::chrono::milliseconds(2);
  };

  static Result<std::unique_ptr<TunnelLink>> Start(const Options& o);
  ~TunnelLink();
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;

  std::shared_ptr<hznetwork::Socketer> a;
  std::shared_ptr<hznetwork::Socketer> b;
  relay::UDPRelay& Relay() { return *relay_; }

  // Headers sealed over two different texts, as hexadecimal, from either
  // side; and how many sealed datagrams the recorders saw.
  std::vector<std::string> Reused() const;
  uint64_t Recorded() const;
  // How many datagrams a has sent, counting every one it wrote before the
  // call; none while some of them have not yet left a's side of the link.
  // On a loss-free link b receives exactly these.
  std::optional<uint64_t> SentByA() const;

 private:
  TunnelLink() = default;
  std::unique_ptr<relay::UDPRelay> relay_;
  std::unique_ptr<SealRecorder> ra_;
  std::unique_ptr<SealRecorder> rb_;
};

// Reads one socket (20 ms receive time-out) until stopped and hands each
// datagram that opens under the socket's key to fn, as the dispatcher of
// a session does; datagrams that do not open are counted and skipped.
// read_size: the bytes one read takes; a longer datagram arrives cut and
// does not open.
class Pump {
 public:
  Pump(std::shared_ptr<hznetwork::Socketer> s, std::function<void(std::span<uint8_t>)> fn,
       size_t read_size = 65536);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  void Stop();
  uint64_t Unopened() const { return unopened_.load(); }

 private:
  std::shared_ptr<hznetwork::Socketer> s_;
  std::function<void(std::span<uint8_t>)> fn_;
  std::atomic<uint64_t> unopened_{0};
  std::jthread thread_;
};

}  // namespace brimlet::testing
