/*
 * Sends numbered, patterned records through the reliable base and checks them on the far side.
 * Send fills each record with Body and keeps the pace; Process recomputes the expected bytes from
 * the packet id, so the receiver needs no copy of what was sent. Both sides rely on one layout: an
 * 8-byte number, then the pattern.
 */
#include "testing/stream_tunnel.h"

#include <thread>
#include <vector>

#include "db/session.h"
#include "structs/byteorder.h"

namespace brimlet::testing {
namespace {

// The byte at position i of record n's payload.
uint8_t Pattern(int64_t n, size_t i) { return static_cast<uint8_t>(n * 31 + i); }

}  // namespace

std::shared_ptr<db::Session> RunningSession(std::shared_ptr<logger::Sink> sink) {
  auto s = std::make_shared<db::Session>();
  s->ID = "se.test.0";
  s->Status = db::TransferStatus::kRunning;
  s->AD = db::NewAD();
  if (sink) s->Log = logger::Logger(std::move(sink), logger::LogLevel::Trace, false);
  return s;
}

std::unique_ptr<xfer::run::Run> TunnelRun(std::shared_ptr<db::Session> sess, bool recvside) {
  auto r = std::make_unique<xfer::run::Run>();
  // Must come before the move below, which empties sess.
  if (sess) r->knobs = xfer::run::ResolveKnobs(*sess);
  r->session = std::move(sess);
  r->recv_side = recvside;
  return r;
}

void StreamTunnel::Body(int64_t n, std::span<uint8_t> body) {
  if (body.size() < 8) return;
  structs::PutI64(body.data(), n);
  for (size_t i = 8; i < body.size(); ++i) body[i] = Pattern(n, i - 8);
}

reliable::SendResult StreamTunnel::Send() {
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> body(8 + payload);
  int64_t sent = 0;
  Clock::time_point next = Clock::now();
  Clock::time_point last_control = next;
  for (int64_t n = 0; n < records; ++n) {
    if (kill.load()) return {sent, {}};
    Body(n, body);
    sent += SendData(kKindRecord, body).n;
    if ((n + 1) % per_ms == 0) {
      // Counted from the last deadline, not from now, so a late batch is caught up by shorter
      // sleeps. At 50 per millisecond, record 149 waits for start + 3 ms.
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    if (Clock::now() - last_control >= control_every) {
      Control();
      last_control = Clock::now();
    }
  }
  if (kill.load()) return {sent, {}};
  Status s = SendEOF();
  if (s.ok()) s = FinilizeSend(true);
  return {sent, s};
}

void StreamTunnel::Process(std::span<const uint8_t> packet) {
  const int64_t id = reliable::PacketID(packet);
  if (packet[1] == reliable::kKindEOF) {
    // Stored before the flag, so a thread that sees eof set also finds the id.
    eof_id = id;
    eof = true;
    reliable().ProcessDone = 1;
    return;
  }
  const int64_t want = received.load();
  // The header takes bytes 0 to 11, the number 12 to 19. A gap holds want still: with 5 missing, 6
  // and 7 count as misordered.
  bool whole = packet.size() >= 20 && id == want && structs::GetI64(packet.data() + 12) == id;
  for (size_t i = 20; whole && i < packet.size(); ++i) whole = packet[i] == Pattern(id, i - 20);
  if (!whole) {
    misordered.fetch_add(1);
    return;
  }
  received.fetch_add(1);
  bytes.fetch_add(static_cast<int64_t>(packet.size()) - 12);
}

}  // namespace brimlet::testing
