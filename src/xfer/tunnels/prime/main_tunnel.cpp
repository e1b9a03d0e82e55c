#include <cerrno>
#include "xfer/tunnels/prime/main_tunnel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "db/session.h"
#include "structs/byteorder.h"
#include "structs/packet.h"
#include "xfer/receive/receive.h"
#include "xfer/tunnels/prime/sender.h"

namespace brimlet::xfer::tunnels::prime {
namespace {

using Clock = std::chrono::steady_clock;


// The shortest silence of the peer that counts as a path gone dark: a
// round trip shorter than this is no sign, as a receiver's acknowledgements
// can be late by that much on a busy host.
constexpr std::chrono::milliseconds kMinDark{200};
// How long the receiving side's average of what arrives (an eighth a
// sample, a sample each 10 to 20 ms) takes to reach 90 % of a rate that
// resumed at once: 17 samples, up to 350 ms; with a margin.
constexpr std::chrono::milliseconds kResumeHold{500};

bool IsData(uint8_t kind) { return kind >= 9 && kind <= 23; }

// How much sooner than its re-report interval the receiving side's asking
// again may reach this side than the resend it asks about left it.
constexpr std::chrono::milliseconds kAskedAgainSlack{10};

// The most slices a tick's window is spread over (0.5 ms apart), and the
// fewest packets worth a slice of its own: below that a slow session
// would wake more often than its bursts could hurt a queue.
constexpr int kMaxSlices = 10;
constexpr int64_t kSlicePackets = 16;

int Slices(int64_t window, int64_t pmtu) {
  const int64_t per = kSlicePackets * std::max<int64_t>(pmtu, 512);
  return static_cast<int>(std::clamp<int64_t>(window / per, 1, kMaxSlices));
}

// The byte offset of an attribute head's Size in a kind-17 packet.
constexpr size_t kErrSizeAt = 36;
// The most remote error text collected: a peer cannot make this side hold
// more.
constexpr int64_t kMaxRemoteError = 1 << 20;

}  // namespace

std::string EscapeCommand(std::span<const uint8_t> text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (uint8_t c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

MainTunnel::MainTunnel(reliable::ReliableTunnel::Setup s, std::shared_ptr<speedo::Speedo> spdo,
                       std::shared_ptr<partree::Reloader> reloader,
                       std::shared_ptr<partree::Rebuilder> rebuilder, int instate,
                       const run::Knobs& knobs)
    : ReliableTunnel(std::move(s)),
      spdo_(std::move(spdo)),
      reloader_(std::move(reloader)),
      rebuilder_(std::move(rebuilder)) {
  const int64_t p = std::max<int64_t>(socket().PacketSize.load(), 64);
  commandBuf_.resize(static_cast<size_t>(p) + structs::kSealTagSize);
  if (reloader_) sender_ = std::make_unique<Sender>(*this, reloader_, instate, knobs);
}

MainTunnel::~MainTunnel() { JoinDeposit(); }

Result<std::unique_ptr<MainTunnel>> MainTunnel::New(const run::Run& r,
                                                    std::shared_ptr<partree::Reloader> reloader,
                                                    std::shared_ptr<partree::Rebuilder> rebuilder,
                                                    std::shared_ptr<hznetwork::Socketer> soc,
                                                    int instate) {
  if (soc && soc->Rtt() == nullptr) return Status{500, "main tunnel: the socket has no estimator"};
  auto setup = reliable::NewReliableTunnel(r, kTunnel, std::move(soc));
  if (!setup.ok()) return setup.status();
  if (!r.speedo) return Status{500, "main tunnel: no speedo in the context"};
  if (!reloader && !rebuilder) return Status{500, "main tunnel: neither reloader nor rebuilder"};
  return std::make_unique<MainTunnel>(std::move(*setup), r.speedo, std::move(reloader),
                                      std::move(rebuilder), instate, r.knobs);
}

// ---- the sending side's loop

bool MainTunnel::Ended() const {
  const db::AD& a = ad();
  return socket().Failed() || a.PeerTermed.load() || a.TimeoutTermed.load() ||
         session().Exited.load();
}

bool MainTunnel::Running() const {
  return !Ended() && session().Status.load() == db::TransferStatus::kRunning;
}

reliable::SendResult MainTunnel::Send() {
  reliable::SendResult sum;
  if (!sender_) return {0, Status{500, "main tunnel: no reloader to send from"}};
  const Clock::time_point start = clock().Now();
  LastControlTime.store(start);
  LastRexTime.store(start);
  const int64_t pmtu = session().PMTU;
  Status last;
  auto keep = [&](const Status& s) { last = s; };
  auto keepWrite = [&](const Sender::Written& w) {
    if (w.err && !w.eof && !partree::IsEndOfData(w.err)) {
      last = *w.err;
    } else if (w.io != 0) {
      last = Status{500, std::string(std::strerror(w.io))};
    } else {
      last = {};
    }
  };
  bool eof = false;
  Clock::time_point tick = start;
  // Waits for the next 5 ms mark; marks missed while busy are skipped, as
  // a ticker drops the ticks nobody took.
  auto wait = [&] {
    tick += kTick;
    const Clock::time_point now = clock().Now();
    if (tick < now) tick = now;
    (void)clock().WaitUntil(tick, {});
  };
  auto lossy = [&] { return cache().LostSKP().Len() > 0; };
  // A path gone dark is not fed: once nothing has come back from the peer
  // for a round trip (never less than 200 ms), a tick sends at most one
  // datagram, which with the control packets probes the path, until the
  // peer is heard again. The round trip is the one known when the peer
  // was last heard, as the silence is later taken for a round trip itself.
  //
  // The path returns at the rate it went dark with: the peer's first
  // reports measured the probe, not the path, and the rate law, which
  // follows them, would take the rate down to a fraction and climb back
  // for seconds. The rate is held against them until the peer reports
  // most of it again, or for two round trips and the time its average of
  // what arrives takes to follow (kResumeHold), after which the rate law
  // has reports of the resumed sending to go by.
  Clock::time_point heard{};
  Clock::duration darkAfter = kMinDark;
  bool wasDark = false;
  double darkRate = 0;
  Clock::time_point darkSince{};
  auto dark = [&] {
    const Clock::time_point last = LastRexTime.load(std::memory_order_relaxed);
    if (last != heard) {
      heard = last;
      darkAfter = std::max<Clock::duration>(rtt().GetRtt(), kMinDark);
    }
    const Clock::time_point now = clock().Now();
    const bool isDark = now - last > darkAfter;
    if (isDark && !wasDark) {
      darkSpells_.fetch_add(1, std::memory_order_relaxed);
      darkRate = spdo_->Rate();
      darkSince = now;
    } else if (!isDark && wasDark) {
      darkNanos_.fetch_add(std::chrono::nanoseconds(now - darkSince).count(),
                           std::memory_order_relaxed);
      spdo_->Resume(darkRate, now + 2 * darkAfter + kResumeHold);
    }
    wasDark = isDark;
    return isDark;
  };
  auto probe = [&](speedo::Speedo::Window w) {
    w.WindowBytes = std::min<int64_t>(w.WindowBytes, pmtu);
    w.TahoeCABytesCounter = w.TahoeCAWindowBytes = 0;
    return w;
  };

  // A datagram goes out whole, so a share of a window smaller than one
  // still sends one: a window under a datagram sends one every tick. What
  // went out beyond the session's maximum rate, whatever the windows said
  // (a window under a datagram, the first ticks before any refresh, the
  // allowance), is owed and paid from the next ticks, so a low cap holds.
  // What went out beyond the controller's window alone is not: that
  // datagram a tick is the floor that lets a session whose rate fell on a
  // lossy link rise again, as the receiver reports only what arrived.
  // The cap is the session's: the socket's other datagrams (controls, the
  // other tunnels' words) count against it too, a twentieth of a 1 Mbit/s
  // session.
  int64_t overLimit = 0;
  int64_t socketMark = socket().SentBytes();
  auto settle = [&](int64_t cap, int64_t sent) {
    const int64_t onSocket = socket().SentBytes();
    sent = std::max(sent, onSocket - socketMark);
    socketMark = onSocket;
    overLimit = std::max<int64_t>(0, overLimit + sent - cap);
  };

  // Each tick's window goes out in even slices across the tick rather
  // than in one burst: a burst of a whole tick at the link's rate is 5 ms
  // of queue at the bottleneck, more than a shallow router buffer holds,
  // and what overflows comes back as resends.
  while (Running()) {
    const bool probing = probing_ = dark();
    const speedo::Speedo::Window w = probing ? probe(spdo_->Tick()) : spdo_->Tick();
    const int64_t cap = speedo::Speedo::TickBytes(spdo_->Limit());
    const Clock::time_point begin = tick;
    const int slices = Slices(w.WindowBytes + w.TahoeCAWindowBytes, pmtu);
    const Clock::duration slice = Clock::duration(kTick) / slices;
    // spent: of the window; sent: all of this tick.
    int64_t spent = 0, sent = 0, tahoeResent = 0, tahoeWritten = 0;
    for (int i = 1; i <= slices && !eof; ++i) {
      if (i > 1) {
        // A slice woken late (a busy host) sends what fell due meanwhile:
        // a burst no longer than the delay, and the tick keeps its length,
        // so the rate does not sag below the controller's.
        (void)clock().WaitUntil(begin + slice * (i - 1), {});
        if (!Running()) break;
      }
      // The share of the window due by the end of this slice, less what
      // went out before: a slice that overshot by a packet is evened out
      // by the next one. No slice takes more than the maximum rate's share.
      const auto limited = [&](int64_t share) {
        return std::min(share, (cap - overLimit) * i / slices - sent);
      };
      const int64_t allow = limited(w.WindowBytes * i / slices - spent);
      int64_t r = 0;
      if (allow > 0 && lossy()) {
        const reliable::SendResult rs = sender_->Resend(allow);
        r = rs.n;
        sum.n += rs.n;
        keep(rs.status);
      }
      // Called even with nothing left to spend, as it tells the end of data.
      const Sender::Written wr = sender_->Write(allow - r);
      sum.n += wr.n;
      keepWrite(wr);
      spent += r + wr.n;
      sent += r + wr.n;
      if (wr.eof) {
        eof = true;
        break;
      }
      const speedo::Speedo::Window t = probing ? probe(spdo_->Tick()) : spdo_->Tick();
      const int64_t resendAllow = limited(t.TahoeCAWindowBytes * i / slices - tahoeResent);
      if (t.TahoeCABytesCounter > pmtu && resendAllow > 0 && lossy()) {
        const reliable::SendResult rs = sender_->Resend(resendAllow);
        sum.n += rs.n;
        sent += rs.n;
        tahoeResent += rs.n;
        keep(rs.status);
        spdo_->SpendTahoe(rs.n);
      }
      const speedo::Speedo::Window u = probing ? probe(spdo_->Tick()) : spdo_->Tick();
      const int64_t writeAllow = limited(u.TahoeCAWindowBytes * i / slices - tahoeWritten);
      if (u.TahoeCABytesCounter > pmtu && writeAllow > 0) {
        const Sender::Written tw = sender_->Write(writeAllow);
        sum.n += tw.n;
        sent += tw.n;
        tahoeWritten += tw.n;
        keepWrite(tw);
        spdo_->SpendTahoe(tw.n);
        if (tw.eof) {
          eof = true;
          break;
        }
      }
    }
    settle(cap, sent);
    if (eof) break;
    if (clock().Now() - LastControlTime.load() >= rtt().GetControlIntervalrtt()) {
      keep(SendControl().status);
    }
    wait();
  }
  (void)eof;

  // The end of data: numbered right after the last data packet sent.
  Seq.store(reliable().LSID.load() + 1);
  if (Status s = SendEOF(); !s.ok()) last = s;
  // The peer learns the last id from a control, and from then on asks for
  // what is missing without waiting out the report interval.
  keep(SendControl().status);
  {
    auto rec = session().Log.Debug();
    rec.Int("lid", reliable().LID.load());
    if (Status e = Exception(); !e.ok()) rec.Err(e.error);
    rec.Msg("main sent");
  }

  while (!session().Exited.load() && reliable().ProcessDone.load() <= 0 && !Ended()) {
    // Only repairs are left, and the peer's reports measure them, not the
    // path: followed, they took the rate from 290 to 1 Mbit/s within a
    // second at 200 ms, and the last 2,300 repairs of a session of small
    // files, the ones its fast start had overshot, then took that second
    // to go out. The controller takes them as a hold's.
    spdo_->NoteHeldBack();
    probing_ = dark();
    const speedo::Speedo::Window w = probing_ ? probe(spdo_->Tick()) : spdo_->Tick();
    const int64_t cap = speedo::Speedo::TickBytes(spdo_->Limit());
    const int64_t allow = std::min(w.WindowBytes, cap - overLimit);
    int64_t r = 0;
    if (allow > 0 && lossy()) {
      // After the last id only repairs are left, and each one lost again
      // costs the session a round trip and a time-out with the link idle
      // (at 1 % loss one of a last flight's 150 or so repairs mostly is):
      // they go twice, up to a fiftieth of what went again before. That
      // covers a long session's last flight (at 200 ms a hundredth of a 2
      // GiB session's repairs) and bounds the copies of a short one, most
      // of whose repairs come after its last id.
      const db::ProgressBar* prog = session().RunProgress();
      const int64_t again = prog ? prog->RetransferredBytes.load() : 0;
      int64_t twice = std::max<int64_t>(0, (again - tailCopies_) / kTailCopyShare - tailCopies_);
      const int64_t offered = twice;
      const reliable::SendResult rs = sender_->Resend(allow, &twice);
      tailCopies_ += offered - twice;
      r = rs.n;
      sum.n += rs.n;
      keep(rs.status);
    }
    settle(cap, r);
    wait();
    if (clock().Now() - LastControlTime.load() >= rtt().GetControlIntervalrtt()) {
      keep(SendControl().status);
      if (reliable().MCID.load() < reliable().LSID.load()) {
        if (Status s = SendEOF(); !s.ok()) last = s;
      }
    }
  }
  {
    auto rec = session().Log.Debug();
    if (socket().Failed()) rec.Err(socket().ErrText());
    rec.Bool("peer_termed", ad().PeerTermed.load())
        .Bool("timeout", ad().TimeoutTermed.load())
        .Str("status", db::String(session().Status.load()))
        .Int("rmcid", reliable().RMCID.load())
        .Int("rlid", reliable().RLID.load())
        .Msg("main send finalized");
  }
  // The far side closes its socket as soon as it has processed the end of
  // data; a control or resend of this side's last tick then draws a
  // refusal that says only that the peer has gone after finishing.
  if (reliable().ProcessDone.load() > 0 && socket().Err() == ECONNREFUSED) last = {};
  sum.status = last;
  return sum;
}

void MainTunnel::RepeatLost() {
  if (cache().LostSKP().Len() > 0) (void)sender_->Resend(spdo_->Tick().WindowBytes);
}

void MainTunnel::SendClosingError() {
  const std::string err = session().Err.str();
  if (err.empty() || err.starts_with(reliable::kRemotePrefix)) return;
  // One datagram of text: a receiver takes the error once all of the
  // announced bytes have come, so the size announced is what is sent.
  const size_t packet = commandBuf_.size() - structs::kSealTagSize;
  const size_t room = packet > structs::kPacketHeaderSize ? packet - structs::kPacketHeaderSize : 0;
  const size_t n = std::min(err.size(), room);
  if (n == 0) return;
  // Numbered after everything this tunnel sent, the end of data too: a
  // receiver processes data in order for as long as its session runs.
  std::array<uint8_t, kErrSizeAt + 8 - structs::kPacketHeaderSize> size{};
  structs::PutI64(size.data() + kErrSizeAt - structs::kPacketHeaderSize, static_cast<int64_t>(n));
  (void)SendData(kKindErrSize, size);
  (void)SendData(kKindErrText,
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(err.data()), n));
  // The session's readers and this tunnel's draining have ended with it:
  // without repeats, one lost datagram of the pair would leave the peer
  // taking the end of data for a whole session.
  Linger();
}

reliable::ReliableTunnel::ControlResult MainTunnel::SendControl() {
  ad().LID.store(reliable().LID.load());
  ControlResult c = Control();
  const hznetwork::RTT::Snapshot s = rtt().Snap();
  // A long silence of the peer is a loss event: the round trip jumps to
  // the silence and the rate controller backs off. Not while the path is
  // taken for dark: the probe has cut the sending already, and a silence
  // that grows with every control would leave the estimator's round trip
  // at seconds when the path returns, so that the rate climbs back for
  // many seconds after it.
  if (!probing_ && c.gap > 5 * s.ControlIntervalrtt + 2 * s.RTO) {
    rtt().SetRamping(false);
    rtt().SetRtt(c.gap);
    spdo_->Refresh(c.id, 1);
  }
  rtt().Insertrtt(c.id, LastControlTime.load());
  {
    std::lock_guard lock(sentAtMu_);
    sentAt_[static_cast<size_t>(c.id) % kSentAtRing] = {c.id, SentData()};
  }
  return c;
}

// ---- arrival

void MainTunnel::Rex(std::span<uint8_t> packet) {
  if (packet.size() < structs::kPacketHeaderSize) return;
  LastRexTime.store(clock().Now(), std::memory_order_relaxed);
  const uint8_t kind = packet[1];
  switch (kind) {
    case reliable::kKindControl: {
      if (packet.size() < reliable::ControlPacket::kSize) return;
      reliable::ControlPacket c;
      ProcessControl(c, packet);
      ad().MCID.store(reliable().MCID.load());
      ad().LID.store(reliable().LID.load());
      rtt().SetRttRTO(c.RTT, c.RTO);
      const double bps = spdo_->BPS();
      reliable::ControlAckPacket a;
      a.Header.Id = c.Header.Id;
      a.BPS = static_cast<int64_t>(bps);
      a.MAXBPS = session().MaxRate.bps;
      // A lost answer is asked for again by the peer's next control.
      (void)AckControl(a);
      if (db::ProgressBar* p = session().RunProgress()) {
        p->BPS.store(settings::Rate(static_cast<int64_t>(bps)));
      }
      ad().GarbageBytes.store(0);
      return;
    }
    case reliable::kKindControlAck: {
      if (packet.size() < reliable::ControlAckPacket::kSize) return;
      reliable::ControlAckPacket a;
      ProcessControlAck(a, packet);
      ad().MCID.store(reliable().MCID.load());
      spdo_->SetBPS(static_cast<double>(a.BPS));
      spdo_->SetMAXBPS(static_cast<double>(a.MAXBPS));
      if (db::ProgressBar* p = session().RunProgress()) p->BPS.store(settings::Rate(a.BPS));
      if (rtt().Calcrtt(a.Header.Id, static_cast<double>(a.BPS))) {
        spdo_->NoteSent(reliable().LSID.load());
        SentAt at;
        {
          std::lock_guard lock(sentAtMu_);
          at = sentAt_[static_cast<size_t>(a.Header.Id) % kSentAtRing];
        }
        if (at.id == a.Header.Id) spdo_->NoteDelivered(at.bytes, a.Progress.AssembledBytes);
        spdo_->Refresh(a.Header.Id, LossCounter());
        ad().ReplayExpireControlAck.store(0);
      } else {
        ad().ReplayExpireControlAck.fetch_add(1);
      }
      if (reloader_) reloader_->Reap(reliable().MCID.load());
      resent_.Forget(reliable().MCID.load());
      PaceRatios();
      return;
    }
    case reliable::kKindAck: {
      auto [n, ack] = ProcessAck(packet);
      if (n == 0) return;
      const int64_t mcid = reliable().MCID.load();
      const int64_t lsid = reliable().LSID.load();
      resent_.Forget(mcid);
      reliable::ForEachRange(ack.LostIDRs, [&](int64_t low, int64_t high) {
        if (low > mcid && low <= lsid) RecordLoss(low, high);
      });
      return;
    }
    case kKindCommand:
      Command(packet);
      return;
    case kKindCommandAck:
      // Nothing in the system sends commands, so none waits for one.
      return;
    case reliable::kKindTerminate:
      if (!ad().PeerTermed.load()) ad().PeerTermed.store(true);
      return;
    default:
      break;
  }
  if (!IsData(kind)) return;
  // Ids far beyond what reassembly may hold are dropped before they are
  // recorded, so they are asked for again once there is room.
  if (!Admit(reliable::PacketID(packet))) {
    // The deposit task stores what was admitted here and nothing else: had
    // it its own look at the bound, which moves with the measured rate, a
    // packet recorded as received could be dropped there and never be
    // asked for again.
    packet[0] = 0;
    return;
  }
  const auto [advanced, dup] = Rely(packet);
  if (dup > 0) ad().DupBytes.fetch_add(dup);
  if (advanced) ad().DupBytes.store(0);
}

void MainTunnel::Command(std::span<uint8_t> packet) {
  constexpr size_t kHead = structs::kPacketHeaderSize + 8;
  if (packet.size() < kHead) return;
  const int64_t id = reliable::PacketID(packet);
  // Each command is answered once: a second answer would seal other
  // bytes under the same header.
  if (id <= commandLCID_) return;
  commandLCID_ = id;
  const int64_t number = structs::GetI64(packet.data() + structs::kPacketHeaderSize);
  const std::span<const uint8_t> value = packet.subspan(kHead);
  // The text comes from the peer: escaped, it cannot steer a terminal.
  const std::string line = "processCommand " + std::to_string(id) + " " + std::to_string(number) +
                           " " + EscapeCommand(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  const size_t room = commandBuf_.size() - structs::kSealTagSize;
  const size_t keep = std::min(value.size(), room > kHead ? room - kHead : 0);
  structs::PacketHeader{kTunnel, kKindCommandAck, 0, id}.Marshal(commandBuf_);
  structs::PutI64(commandBuf_.data() + structs::kPacketHeaderSize, number);
  if (keep) std::memcpy(commandBuf_.data() + kHead, value.data(), keep);
  // Answered once, as above: an answer the socket refuses is lost as one the
  // link drops, and a fatal socket error is the socket's own.
  (void)socket().EncWrite(commandBuf_, kHead + keep);
}

void MainTunnel::RecordLoss(int64_t low, int64_t high) {
  if (!reloader_ || low >= high) return;
  const Clock::time_point now = clock().Now();
  // The round trip a resend needs to be seen: the time-out, which holds
  // the round trip's jitter (a busy receiver's queue), but short of the
  // interval after which the receiving side asks again, so that asking
  // again for a resend that was lost is answered at once.
  const hznetwork::RTT::Snapshot est = rtt().Snap();
  const Clock::duration again =
      std::max<Clock::duration>(est.RTO, reliable::Reliable::kMinReportInterval);
  const Clock::duration trip =
      std::max<Clock::duration>(est.Rtt, std::min<Clock::duration>(est.RTO, again - kAskedAgainSlack));
  partree::BlockPtr b = reloader_->Seek(low);
  while (low < high && b) {
    partree::BlockPtr next = b->Next.load(std::memory_order_acquire);
    // The last block of the chain is never taken: its span may still grow.
    if (!next) break;
    const int64_t hi = b->HighID.load(std::memory_order_acquire);
    if (hi > low) {
      const int64_t end = std::min(high, hi);
      // What went again less than a round trip ago is on its way: the
      // receiving side asks again if it does not come.
      resent_.Fresh(low, end, now, trip, [&](int64_t lo, int64_t up) {
        cache().LostSKP().Set({lo, up, {}}, reliable::Lost{nullptr, b});
        lossCounter_.fetch_add(up - lo, std::memory_order_relaxed);
      });
      low = end;
    }
    b = std::move(next);
  }
}

int64_t MainTunnel::Unconfirmed() {
  const int64_t ids = reliable().LSID.load() - reliable().MCID.load();
  const int64_t data = session().PMTU;
  return ids > 0 && data > 0 ? ids * data : 0;
}

int64_t MainTunnel::SentData() const {
  const db::ProgressBar* p = session().RunProgress();
  const int64_t data = session().PMTU;
  if (!p || data <= 0) return 0;
  const double wire = static_cast<double>(p->TransferredBytes.load() + p->RetransferredBytes.load());
  constexpr auto kAround = static_cast<int64_t>(structs::kPacketHeaderSize + structs::kSealTagSize);
  return static_cast<int64_t>(wire * static_cast<double>(data) / static_cast<double>(data + kAround));
}

void MainTunnel::PaceRatios() {
  db::ProgressBar* p = session().RunProgress();
  if (!p) return;
  const hznetwork::Nanos t = rtt().GetRtt();
  p->UpdateDeltaRatios(t, spdo_->BPS(), session().MaxBlockSize);
  const double secs = std::max(0.1, std::chrono::duration<double>(t).count());
  flight_.store(static_cast<int64_t>(secs * spdo_->BPS() / 8) + session().MaxBlockSize,
                std::memory_order_relaxed);
}

// ---- the receiving side

void MainTunnel::Process(std::span<const uint8_t> packet) {
  if (packet.size() < structs::kPacketHeaderSize) return;
  const uint8_t kind = packet[1];
  switch (kind) {
    case partree::kKindUnclassified:
    case partree::kKindFolder:
    case partree::kKindFile:
    case partree::kKindLink:
    case kKindContent:
    case kKindContentError:
      if (rebuilder_) (void)rebuilder_->Write(packet);
      return;
    case kKindErrSize: {
      if (packet.size() < kErrSizeAt + 8) return;
      const int64_t n = structs::GetI64(packet.data() + kErrSizeAt);
      errSize_ = (n > 0 && n <= kMaxRemoteError) ? n : 0;
      errCounter_ = 0;
      errBuf_.clear();
      return;
    }
    case kKindErrText: {
      if (errSize_ <= 0) return;
      const auto body = packet.subspan(structs::kPacketHeaderSize);
      const size_t take =
          std::min(body.size(), static_cast<size_t>(errSize_ - errCounter_));
      errBuf_.append(reinterpret_cast<const char*>(body.data()), take);
      errCounter_ += static_cast<int64_t>(take);
      if (errCounter_ == errSize_) {
        session().SetErr(std::string(reliable::kRemotePrefix) + errBuf_, "");
        errSize_ = errCounter_ = 0;
        errBuf_.clear();
      }
      return;
    }
    case reliable::kKindEOF: {
      reliable().ProcessDone.store(1);
      reliable::ControlPacket c;
      const bool whole = c.Unmarshal(packet);
      if (whole) {
        if (db::ProgressBar* p = session().RunProgress()) {
          p->ExpectedBytes.store(c.Progress.ExpectedBytes);
          p->ExpectedFiles.store(c.Progress.ExpectedFiles);
          p->ExpectedLinks.store(c.Progress.ExpectedLinks);
          p->ExpectedFolders.store(c.Progress.ExpectedFolders);
        }
      }
      if (rebuilder_) (void)rebuilder_->Close();
      // A cut packet carries no status to take over.
      if (whole && c.Command != static_cast<int64_t>(db::TransferStatus::kRunning) &&
          c.Command >= 0 &&
          c.Command <= static_cast<int64_t>(db::TransferStatus::kCompleted)) {
        session().Status = static_cast<db::TransferStatus>(c.Command);
      }
      return;
    }
    default:
      return;
  }
}

void MainTunnel::DepositWork(std::shared_ptr<BatchQueue> in, std::shared_ptr<BatchQueue> ret) {
  if (deposit_.joinable()) return;
  deposit_ = std::jthread([this, in = std::move(in), ret = std::move(ret)](std::stop_token st) {
    Deposit(st, in, ret);
  });
}

void MainTunnel::JoinDeposit() {
  if (deposit_.joinable()) deposit_.join();
}

void MainTunnel::Deposit(std::stop_token stop, std::shared_ptr<BatchQueue> in,
                         std::shared_ptr<BatchQueue> ret) {
  bool closed = false;
  for (;;) {
    if (session().Exited.load() || stop.stop_requested()) break;
    std::optional<partree::Bytes> got = in->PopFor(std::chrono::milliseconds(100));
    if (!got) {
      if (in->Closed() && in->Len() == 0) {
        closed = true;
        break;
      }
      continue;
    }
    partree::Bytes& batch = *got;
    receive::ForEachRecord(batch, [&](uint8_t* rec, size_t len) {
      uint8_t* d = rec + hznetwork::kRecordHead;
      // Rex has seen every record first and cleared the tunnel of the
      // data it refused.
      if (structs::GetU16(rec) != 0 && len >= structs::kMinSealedSize && d[0] == kTunnel &&
          IsData(d[1])) {
        assembler().Write(std::span<const uint8_t>(d, len - structs::kSealTagSize));
      }
      structs::PutU16(rec, 0);
      structs::PutU16(rec + 2, 0);
    });
    assembler().Flush();
    (void)ret->TryPush(std::move(batch));
  }
  if (closed) session().Log.Debug().Msg("main deposit done");
  // A dispatcher waiting for room in this queue is let go.
  in->Close();
  assembler().Flush();
  if (rebuilder_) (void)rebuilder_->Close();
  (void)assembler().Close();
}

}  // namespace brimlet::xfer::tunnels::prime
