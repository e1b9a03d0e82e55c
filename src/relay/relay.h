// A lossy UDP relay between two ports, for the tests and benchmarks of the
// transfer protocol on a kernel without netem, and the brimlet-relay
// program (cli/relay) around it: loss, burst loss,
// reordering, duplication, corruption, delay, jitter and a rate limit with
// a bounded queue, each direction on its own.
//
//   RelayOptions o;
//   o.target = server_address;            // where the first datagrams go
//   o.forward.loss = 0.05;                // client -> server
//   o.reverse.delay = 20ms;               // server -> client
//   o.seed = 7;
//   auto relay = UDPRelay::Start(o);      // clients send to (*relay)->Address()
//   ...
//   RelayCounts c = (*relay)->Forward();  // what it dropped, duplicated, delivered
//
// Every random decision about a datagram is drawn from the direction's own
// generator in the order the datagrams arrive, the same draws for every
// datagram whatever the outcome: one seed and one arrival order give the
// same drops, duplicates and corruptions. Timing (delay, jitter, the rate
// limit) follows the clock.
//
// Each client address gets a socket of its own towards the target, so the
// target sees one peer per client and answers reach the right client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "structs/status.h"

namespace brimlet::relay {

struct Impairment {
  double loss = 0;             // probability a datagram is dropped
  // Burst loss (Gilbert-Elliott): the chance to enter and to leave the bad
  // state per datagram, and the loss while in it.
  double burst_enter = 0;
  double burst_exit = 0.5;
  double burst_loss = 1;
  double reorder = 0;          // probability a datagram is held back
  std::chrono::microseconds reorder_delay{5000};
  double duplicate = 0;        // probability a datagram is sent twice
  double corrupt = 0;          // probability one byte of it is altered
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // a further delay in [0, jitter)
  int64_t rate_bps = 0;        // 0: no limit
  int64_t queue_bytes = 0;     // queue behind the limit; 0: 256 KiB
  int64_t drop_first = 0;      // the first n datagrams are dropped
  // The link's MTU: a datagram whose IPv4 packet (28 header bytes more)
  // exceeds it is dropped, as a link that does not fragment drops it.
  // 0: no limit (loopback's own 64 KiB).
  int64_t mtu = 0;
  // Keep when each datagram arrived and its size (RelayCounts::arrivals).
  bool record_arrivals = false;
};

// "loss=0.01,delay=20ms,jitter=5ms,rate=100m,queue=262144": the fields of
// an impairment by name (burst_enter, burst_exit, burst_loss, reorder,
// reorder_delay, duplicate, corrupt, drop_first, mtu as well); durations and
// rates in the system's text forms. 400 on an unknown name or a bad value.
Result<Impairment> ParseImpairment(std::string_view text);

struct RelayCounts {
  uint64_t received = 0;
  uint64_t dropped_first = 0;
  uint64_t dropped = 0;        // random loss
  uint64_t burst_dropped = 0;
  uint64_t queue_dropped = 0;  // over the rate limit's queue
  uint64_t too_big = 0;        // over the MTU
  uint64_t duplicated = 0;
  uint64_t corrupted = 0;
  uint64_t reordered = 0;
  uint64_t inspected = 0;      // dropped by the inspector
  // Lost in the kernel before the relay read them, its socket's buffer
  // full (a relay thread kept off the processor): no impairment, but
  // lost all the same.
  uint64_t overflowed = 0;
  uint64_t delivered = 0;      // datagrams sent on, duplicates included
  // With record_arrivals: every datagram received, when it arrived (the
  // kernel's stamp where it gave one) and its size.
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    uint32_t bytes = 0;
  };
  std::vector<Arrival> arrivals;

  uint64_t Dropped() const {
    return dropped_first + dropped + burst_dropped + queue_dropped + too_big + inspected;
  }
  // "received=.. dropped=.. ... delivered=.."
  std::string String() const;
};

struct RelayOptions {
  std::string listen = "127.0.0.1:0";  // where clients send
  std::string target;                  // where the relay sends them on
  Impairment forward;                  // client to target
  Impairment reverse;                  // target to client
  uint64_t seed = 1;
  size_t max_clients = 64;
  // Sees every datagram as it reaches the relay (forward: from a client),
  // on the relay's thread, before any impairment; returning false drops
  // it. For a test that keeps a copy of what crossed the path, or drops
  // one kind of datagram alone.
  std::function<bool(bool forward, std::span<const uint8_t> datagram)> inspect;
};

class UDPRelay {
 public:
  // Binds the front socket and starts the relay's thread.
  static Result<std::unique_ptr<UDPRelay>> Start(const RelayOptions& options);
  ~UDPRelay();  // stops and joins
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  // The front address, "ip:port".
  std::string Address() const;
  RelayCounts Forward() const;
  RelayCounts Reverse() const;
  // The datagrams received forward so far, without a copy of the arrivals
  // (a caller that polls while the relay runs holds up its thread less).
  uint64_t ForwardReceived() const;
  // Changes a direction's impairment from now on.
  void SetForward(const Impairment& i);
  void SetReverse(const Impairment& i);
  // Waits until nothing is held for later release (up to the limit).
  bool Drain(std::chrono::milliseconds limit);
  void Stop();

 private:
  struct Impl;
  explicit UDPRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimlet::relay
