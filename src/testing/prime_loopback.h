// One session's whole data path on this host, for tests and benchmarks:
// a generated in-memory source (the storage double's reader) on one
// socket, a sink that hashes every path's content with SHA-256 on the
// other, and between them the sealing stage, the main tunnel with its
// sender and dispatchers, the receiver, the opening stage, the assembler
// and the rebuilder, over loopback or through the lossy relay.
//
//   loopback::Options o;
//   o.files = {{"/a", 5 << 20}, {"/b", 1234}};
//   o.relay = true; o.forward.loss = 0.02; o.forward.reorder = 0.01;
//   loopback::Outcome r = loopback::Run(o);
//   EXPECT_EQ(r.got, r.want);
//
// The sink stands in for the storage writer and, since no report tunnel
// runs here, also carries the written byte count to the sending side, as
// that tunnel's control packets do in a full session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "structs/status.h"
#include "hznetwork/rtt.h"
#include "relay/relay.h"

namespace brimlet::xfer::tunnels::prime::loopback {

struct File {
  std::string path;  // "/a", or "/d/b" under a folder made for it
  int64_t size = 0;
};

struct Options {
  std::vector<File> files;
  int64_t block = int64_t{1} << 20;
  int64_t packet_size = 1440;
  double max_rate = 10e9;  // bits per second
  // Through the relay (with its impairments) rather than socket to socket.
  bool relay = false;
  relay::Impairment forward;  // data direction
  relay::Impairment reverse;
  uint64_t seed = 1;
  std::chrono::nanoseconds min_rtt = std::chrono::milliseconds(1);
  // The sink sleeps this long per content block (a slow writer).
  std::chrono::microseconds write_delay{0};
  // The deposit task stops taking batches for this long after each second
  // in which it took them (a deposit kept off the processor): the
  // dispatcher's hand-off to it fills meanwhile.
  std::chrono::milliseconds deposit_stall{0};
  // The sending side's written-to-rebuilt ratio threshold, when set (its
  // transfer settings' "written_rebuilt_ratio_threshold").
  std::optional<double> wr_ratio_threshold;
  // The run is given up after this long.
  std::chrono::seconds limit{120};
  // Called from the watching loop every few milliseconds with the content
  // bytes hashed so far and the sending side's estimator (relay only): a
  // test changes the path mid-run.
  std::function<void(int64_t hashed, relay::UDPRelay& relay, const hznetwork::RTT& send_rtt)>
      watch;
};

struct Outcome {
  bool finished = false;  // the sender finished and the sink saw the end
  std::map<std::string, std::string> want;  // path: SHA-256 (hex) sent
  std::map<std::string, std::string> got;   // path: SHA-256 (hex) received
  double seconds = 0;                       // first block to the end
  int64_t content_bytes = 0;                // bytes the sink hashed
  int64_t transferred = 0;                  // datagram bytes written once
  int64_t retransferred = 0;                // datagram bytes written again
  double cpu_send = 0, cpu_recv = 0;        // CPU seconds of each side's tasks
  Status send_status;
  std::string send_err, recv_err;           // the sessions' errors
  std::vector<std::string> reused;          // headers sealed twice (relay only)
  // The most content the sender had loaded but not yet sent, and the
  // ratios seen at the sending side's slowest.
  int64_t max_ahead = 0;
  // The most content the receiving side had rebuilt but not yet written.
  int64_t max_unwritten = 0;
  // The most batches waiting in the receiving dispatcher's hand-off to the
  // deposit task (it holds 500).
  int64_t max_handoff = 0;
  int64_t max_flight = 0;
  double max_ctl_rate = 0;
  // The sending controller's rate as the watch first saw the last id
  // sent (-1: never), and the least it sampled from then on.
  double rate_at_last_id = -1;
  double min_rate_after_last_id = -1;
  // Content bits per second between 10 % and 90 % of the bytes hashed:
  // the rate once slow start is over and before the end.
  double steady_rate = 0;
  // Datagram bits per second the sender wrote (first writes and resends),
  // from the first look that saw any written to the last that saw more.
  // A busy host only lowers it: the span never leaves out time in which
  // the bytes it counts went out.
  double sent_rate = 0;
  // Every datagram byte of the sending side's socket over that span
  // (controls too), bits per second.
  double socket_rate = 0;
  double sent_seconds = 0;  // that span
  int64_t paused_by_ratio = 0, paused_by_lag = 0;
  double min_ra_ratio = 1, min_wr_ratio = 1;
  int64_t loss_ids = 0;
  // The times the sender took the path for dark and only probed it, and
  // how long it did in all.
  int64_t dark_spells = 0;
  double dark_seconds = 0;
  // The times the deposit stalled (deposit_stall).
  int64_t deposit_stalls = 0;
  // Bytes of data packets the receiving side got again after it had them.
  int64_t repeat_bytes = 0;
  uint64_t dropped_batches = 0;
  // Datagrams the kernel dropped at each side's socket, its buffer full
  // (a busy host's loss, counted as the link's).
  int64_t kernel_dropped_send = 0, kernel_dropped_recv = 0;
  // What the relay did to each direction (relay only).
  relay::RelayCounts forward, reverse;
};

Outcome Run(const Options& o);

}  // namespace brimlet::xfer::tunnels::prime::loopback
