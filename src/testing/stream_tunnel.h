// A tunnel over the reliable base for tests and benchmarks: its sender
// numbers fixed-size records through the base at a set pace, sends
// control packets while it does and ends with the base's end of stream
// and FinilizeSend; its receiver checks that every record arrives in
// order, whole, exactly once.
//
//   auto setup = reliable::NewReliableTunnel(*TunnelRun(sess, false), 99, link->a);
//   StreamTunnel sender(std::move(*setup));
//   sender.records = 100000;
//   SendResult r = sender.Send();            // blocks until finalized
//   EXPECT_EQ(receiver.received.load(), 100000);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "logger/logger.h"
#include "xfer/run/run.h"
#include "xfer/tunnels/reliable/tunnel.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::testing {

namespace reliable = xfer::tunnels::reliable;

// A session as a run holds it: status running, an accounting record, a
// logger writing to the sink (nothing when null).
std::shared_ptr<db::Session> RunningSession(std::shared_ptr<logger::Sink> sink = nullptr);
// A run of the session on the given side, its knobs resolved from the
// session as it is now.
std::unique_ptr<xfer::run::Run> TunnelRun(std::shared_ptr<db::Session> sess, bool recvside);

class StreamTunnel : public reliable::ReliableTunnel {
 public:
  static constexpr uint8_t kKindRecord = 9;

  explicit StreamTunnel(Setup s) : ReliableTunnel(std::move(s)) {}

  // ---- the sender's settings
  int64_t records = 0;
  size_t payload = 200;                     // bytes of a record behind its number
  int64_t per_ms = 50;                      // records sent each millisecond
  std::chrono::milliseconds control_every{20};
  // Makes Send return at once, sending nothing more (a sender that dies).
  std::atomic<bool> kill{false};

  // Fills a record's body (its number, then the payload pattern).
  static void Body(int64_t n, std::span<uint8_t> body);

  // Sends the records, then the end of stream, then FinilizeSend(true).
  reliable::SendResult Send() override;
  void Process(std::span<const uint8_t> packet) override;

  // ---- what the receiver saw
  std::atomic<int64_t> received{0};    // records in order
  std::atomic<int64_t> misordered{0};  // a record out of order, twice, or damaged
  std::atomic<int64_t> bytes{0};       // record bytes handed over
  std::atomic<bool> eof{false};
  std::atomic<int64_t> eof_id{-1};
};

}  // namespace brimlet::testing
