#include <cerrno>
#include "xfer/tunnels/reliable/tunnel.h"

#include <algorithm>
#include <cstring>

namespace brimlet::xfer::tunnels::reliable {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The smallest packet that carries a sealed control packet; a socket
// whose path was never probed is sized as if it were this.
constexpr size_t kMinPacketSize = ControlPacket::kSize + structs::kSealTagSize;
// The estimator never reports a measured round trip below this.
constexpr Nanos kMinArrivalAckGap = milliseconds(2);

Status IOStatus(const hznetwork::IOResult& r) {
  if (r.ok()) return {};
  return Status{500, std::string(std::strerror(r.err))};
}

void SetIfPositive(std::atomic<int64_t>& dst, int64_t v) {
  if (v > 0) dst.store(v, std::memory_order_relaxed);
}

void Set(std::atomic<int64_t>& dst, int64_t v) { dst.store(v, std::memory_order_relaxed); }

void RaiseTo(std::atomic<int64_t>& dst, int64_t v) {
  int64_t cur = dst.load(std::memory_order_relaxed);
  while (v > cur && !dst.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
  }
}

double Secs(Nanos d) { return hznetwork::Seconds(d); }

const structs::Clock& ClockOf(const ReliableTunnel::Setup& s) {
  return s.clock ? *s.clock : structs::SteadyClock();
}

}  // namespace

ReliableTunnel::ReliableTunnel(Setup s)
    : Tunn(s.tunn),
      Recvside(s.recvside),
      SocketTimeout(s.socket_timeout),
      LastControlTime(ClockOf(s).Now()),
      LastRexTime(LastControlTime.load()),
      clock_(ClockOf(s)),
      sess_(std::move(s.sess)),
      soc_(std::move(s.soc)),
      reliable_(s.tunn, soc_),
      assembler_(std::make_unique<Assembler>(sess_, this, s.tunn)) {
  packetSize_ = std::max<size_t>(static_cast<size_t>(std::max<int64_t>(soc_->PacketSize, 0)),
                                 kMinPacketSize);
  // 20 header bytes and one range fewer than would fit, so that the
  // sealed acknowledgement with its tag stays within the packet size.
  ackSize_ = kRangeSize * ((packetSize_ - AckPacket::kHeadSize) / kRangeSize) + 4;
  backwardBuf_.resize(ackSize_ + structs::kSealTagSize);
  forwardBuf_.resize(ackSize_ + structs::kSealTagSize);
  RefreshAheadLimit();
}

ReliableTunnel::~ReliableTunnel() = default;

ReliableTunnel::Figures ReliableTunnel::Estimator() const {
  Figures f;
  if (hznetwork::RTT* r = soc_->Rtt()) {
    const auto s = r->Snap();
    f.MRtt = s.MRtt;
    f.Rtt = s.Rtt;
    f.RTO = s.RTO;
  }
  return f;
}

Nanos ReliableTunnel::Tick() const {
  hznetwork::RTT* r = soc_->Rtt();
  const Nanos m = r ? r->GetMRtt() : Nanos(0);
  if (m <= Nanos(0)) return kMaxTick;
  return std::min(m, kMaxTick);
}

int64_t ReliableTunnel::StatusNumber() const {
  return static_cast<int64_t>(sess_->Status.load());
}

void ReliableTunnel::RaiseStatus(int64_t command) {
  // Only the statuses there are; a status only rises, so an abort or a
  // completion of the peer reaches this side and nothing undoes it.
  if (command > static_cast<int64_t>(db::TransferStatus::kCompleted)) return;
  if (StatusNumber() < command) sess_->Status = static_cast<db::TransferStatus>(command);
}

hznetwork::IOResult ReliableTunnel::SealWrite(std::span<uint8_t> room, size_t len) {
  const structs::AEAD* aead = soc_->Aead();
  if (aead == nullptr || len < structs::kPacketHeaderSize ||
      room.size() < len + structs::kSealTagSize) {
    return {-1, EINVAL};
  }
  if (!aead->Seal(room.subspan(12), room.first(12), room.subspan(12, len - 12))) {
    return {-1, EINVAL};
  }
  return soc_->Write(room.first(len + structs::kSealTagSize));
}

// ---- arrival

void ReliableTunnel::Rex(std::span<uint8_t> packet) {
  if (packet.size() < structs::kPacketHeaderSize) return;
  const Clock::time_point now = clock_.Now();
  LastRexTime.store(now, std::memory_order_relaxed);
  switch (packet[1]) {
    case kKindControl: {
      if (packet.size() < ControlPacket::kSize) return;
      ControlPacket c;
      ProcessControl(c, packet);
      ControlAckPacket a;
      a.Header.Id = c.Header.Id;
      // A lost answer is asked for again by the peer's next control.
      (void)AckControl(a);
      return;
    }
    case kKindControlAck: {
      if (packet.size() < ControlAckPacket::kSize) return;
      ControlAckPacket a;
      ProcessControlAck(a, packet);
      cache_.Reap(reliable_.MCID.load());
      return;
    }
    case kKindAck: {
      if (packet.size() < AckPacket::kHeadSize) return;
      auto [n, ack] = ProcessAck(packet);
      cache_.Reap(reliable_.MCID.load());
      reportLoss(ack);
      return;
    }
    case kKindTerminate:
      if (!ad().PeerTermed.load()) ad().PeerTermed.store(true);
      return;
    default:
      RexData(packet, now);
  }
}

bool ReliableTunnel::Admit(int64_t id) {
  const int64_t next = assembler_->NextID();
  const int64_t limit = AheadLimit();
  if (id <= next || id - next <= limit) return true;
  const Clock::time_point now = clock_.Now();
  {
    // When nothing nearer comes (a sender that only repeats its last
    // packet), the ids up to the bound are still asked for, and so the
    // dropped packet returns later inside a gap.
    std::lock_guard lock(mu_);
    reliable_.Expect(next + limit + 1, now);
  }
  const int64_t dropped = aheadDropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now - lastDropLog_.load(std::memory_order_relaxed) >= seconds(1)) {
    lastDropLog_.store(now, std::memory_order_relaxed);
    sess_->Log.Warn()
        .Int("tunnel", Tunn)
        .Int("id", id)
        .Int("next", next)
        .Int("limit", limit)
        .Int("dropped", dropped)
        .Msg("data packet beyond the reassembly bound dropped");
  }
  return false;
}

std::pair<bool, int64_t> ReliableTunnel::Rely(std::span<const uint8_t> packet,
                                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  return reliable_.Rely(packet, now);
}

void ReliableTunnel::RexData(std::span<uint8_t> packet, Clock::time_point now) {
  if (!Admit(PacketID(packet))) return;
  Rely(packet, now);
  const Nanos gap(arrivalAckGap_.load(std::memory_order_relaxed));
  if (now - lastAckTime_.load(std::memory_order_relaxed) > gap) {
    Ack(now, false);
    lastAckTime_.store(now, std::memory_order_relaxed);
  }
  assembler_->Write(packet);
  assembler_->Flush();
}

void ReliableTunnel::RefreshAheadLimit() {
  const Figures f = Estimator();
  arrivalAckGap_.store(std::max(f.Rtt, kMinArrivalAckGap).count(), std::memory_order_relaxed);
  const double flight_s =
      Secs(2 * std::max<Nanos>(f.RTO, Reliable::kMinReportInterval) + f.Rtt);
  const double packet = static_cast<double>(packetSize_);
  const double ids = 4.0 * MeasuredRate() / 8.0 * flight_s / packet;
  const int64_t most = kMaxAheadBytes / static_cast<int64_t>(packetSize_);
  int64_t limit = ids >= static_cast<double>(most) ? most : static_cast<int64_t>(ids);
  aheadLimit_.store(std::max(limit, kMinAhead), std::memory_order_relaxed);
}

// ---- control packets

ReliableTunnel::ControlResult ReliableTunnel::Control() {
  ControlPacket c;
  c.Header = {Tunn, kKindControl, kSid, ControlIDSeq.fetch_add(1)};
  c.MCID = reliable_.MCID.load();
  c.LSID = reliable_.LSID.load();
  c.LID = reliable_.LID.load();
  c.RLID = reliable_.RLID.load();
  c.Command = StatusNumber();
  const Figures f = Estimator();
  c.RTT = f.Rtt;
  c.RTO = f.RTO;
  progress().RTT = settings::Duration(f.Rtt);
  c.Progress = Counters::Of(progress());
  std::array<uint8_t, ControlPacket::kSize + structs::kSealTagSize> room;
  const size_t len = c.Marshal(room);
  // The send time is read before the write: read after it, a sender put
  // off the processor in between (a busy host) stamps the packet late, its
  // acknowledgement gives a round trip shorter than the path's, and the
  // smallest round trip, which never grows again, makes every later one
  // look like queueing to the rate controller, which then backs off for
  // the rest of the session.
  const Clock::time_point now = clock_.Now();
  const hznetwork::IOResult io = SealWrite(room, len);

  const Nanos gap = LastControlTime.load() - LastRexTime.load();
  if (gap > SocketTimeout) ad().TimeoutTermed.store(true);
  LastControlTime.store(now);
  return {c.Header.Id, io.n, gap, IOStatus(io)};
}

void ReliableTunnel::ProcessControl(ControlPacket& rec, std::span<const uint8_t> dgram) {
  if (!rec.Unmarshal(dgram)) return;
  Set(reliable_.RMCID, rec.MCID);
  Set(reliable_.LID, rec.LID);
  Set(reliable_.LSID, rec.LSID);
  Set(reliable_.RLID, rec.RLID);
  RaiseStatus(rec.Command);
  db::ProgressBar& p = progress();
  const Counters& c = rec.Progress;
  if (Recvside) {
    SetIfPositive(p.FoundFiles, c.FoundFiles);
    SetIfPositive(p.ExpectedFiles, c.ExpectedFiles);
    SetIfPositive(p.FoundFolders, c.FoundFolders);
    SetIfPositive(p.ExpectedFolders, c.ExpectedFolders);
    SetIfPositive(p.FoundLinks, c.FoundLinks);
    SetIfPositive(p.ExpectedLinks, c.ExpectedLinks);
    SetIfPositive(p.FoundBytes, c.FoundBytes);
    SetIfPositive(p.ExpectedBytes, c.ExpectedBytes);
    SetIfPositive(p.ReloadedBytes, c.ReloadedBytes);
    SetIfPositive(p.ReadBytes, c.ReadBytes);
    SetIfPositive(p.DeletedFiles, c.DeletedFiles);
    SetIfPositive(p.RetransferredBytes, c.RetransferredBytes);
    Set(p.TransferredBytes, c.TransferredBytes);
    p.RTT = settings::Duration(rec.RTT);
  } else {
    SetIfPositive(p.WrittenBytes, c.WrittenBytes);
    SetIfPositive(p.WrittenLinks, c.WrittenLinks);
    SetIfPositive(p.WrittenFiles, c.WrittenFiles);
    SetIfPositive(p.MadeFolders, c.MadeFolders);
  }
  RefreshAheadLimit();
  Ack(clock_.Now(), false);
}

Status ReliableTunnel::AckControl(ControlAckPacket& rec) {
  {
    // Each control id is answered once: a second answer would seal other
    // counters under the same header.
    std::lock_guard lock(mu_);
    if (rec.Header.Id <= answered_) return {};
    answered_ = rec.Header.Id;
  }
  rec.Progress = Counters::Of(progress());
  rec.Header.Tunnel = Tunn;
  rec.Header.Kind = kKindControlAck;
  rec.Header.Sid = kSid;
  rec.ProcessDone = reliable_.ProcessDone.load();
  rec.MCID = reliable_.MCID.load();
  rec.RMCID = reliable_.RMCID.load();
  rec.LID = reliable_.LID.load();
  rec.Command = StatusNumber();
  std::array<uint8_t, ControlAckPacket::kSize + structs::kSealTagSize> room;
  const size_t len = rec.Marshal(room);
  const hznetwork::IOResult io = SealWrite(room, len);
  if (io.ok() && rec.ProcessDone > 0) doneAcked_.store(true);
  return IOStatus(io);
}

void ReliableTunnel::ProcessControlAck(ControlAckPacket& rec, std::span<const uint8_t> dgram) {
  if (!rec.Unmarshal(dgram)) return;
  Set(reliable_.ProcessDone, rec.ProcessDone);
  Set(reliable_.MCID, rec.MCID);
  Set(reliable_.RMCID, rec.RMCID);
  Set(reliable_.RLID, rec.LID);
  db::ProgressBar& p = progress();
  const Counters& c = rec.Progress;
  if (Recvside) {
    Set(p.FoundFiles, c.FoundFiles);
    Set(p.FoundFolders, c.FoundFolders);
    Set(p.FoundLinks, c.FoundLinks);
    Set(p.ExpectedFiles, c.ExpectedFiles);
    Set(p.ExpectedFolders, c.ExpectedFolders);
    Set(p.ExpectedLinks, c.ExpectedLinks);
    Set(p.FoundBytes, c.FoundBytes);
    Set(p.IdenticalFiles, c.IdenticalFiles);
    Set(p.IdenticalBytes, c.IdenticalBytes);
    Set(p.ReadBytes, c.ReadBytes);
    Set(p.TransferredBytes, c.TransferredBytes);
    Set(p.RetransferredBytes, c.RetransferredBytes);
  } else {
    SetIfPositive(p.RebuiltBytes, c.RebuiltBytes);
    SetIfPositive(p.AssembledBytes, c.AssembledBytes);
  }
  RaiseStatus(rec.Command);
}

// ---- acknowledgements

void ReliableTunnel::Ack(Clock::time_point t, bool force) {
  std::lock_guard lock(mu_);
  if (!force && reliable_.Gaps().Len() == 0) return;
  AckPacket a;
  a.LostIDRs = DueLost(t);
  if (a.LostIDRs.empty() && !force) return;
  a.MCID = reliable_.MCID.load();
  // Every due range goes, in as many acknowledgements as it takes. Those
  // that did not fit one used to wait for the re-report interval, and at
  // 5 % loss on a gigabit link more than half do: some 200 gaps are due
  // at each of the peer's 50 ms controls, 87 fit a 1440-byte datagram.
  do {
    a.Header = {Tunn, kKindAck, kSid, ackIDSeq_++};
    const size_t len = a.Marshal(std::span<uint8_t>(backwardBuf_.data(), ackSize_));
    // A lost acknowledgement is made good by a later one with the same gaps.
    (void)SealWrite(backwardBuf_, len);
  } while (!a.LostIDRs.empty());
}

std::span<const uint8_t> ReliableTunnel::DueLost(Clock::time_point t) {
  const Figures f = Estimator();
  // While the peer still sends new ids, a gap waits the report interval:
  // what is only late fills it meanwhile, and the repairs follow the
  // loss at the rate's pace anyway. Once its last id went out (its
  // controls carry it), nothing but the repair can fill a gap, and the
  // interval is the whole end of the session: at 50 ms a gap made in the
  // last flight was reported 200 ms late, and one repair lost again took
  // another 200 ms, each time with the link idle. Then a gap is reported
  // once reordering had its time, and again once the repair had a time-out
  // to come; a sender that repeats what it sent less than a round trip ago
  // only wastes the copy.
  if (reliable_.LID.load() < 0 || f.Rtt <= Nanos(0)) return reliable_.GetLost(t, f.RTO);
  const Nanos settle =
      std::clamp<Nanos>(f.RTO - f.Rtt, kEndSettle, Reliable::kMinReportInterval);
  return reliable_.GetLost(t, settle, std::max(f.RTO, f.Rtt + settle));
}

void ReliableTunnel::AckFoward() {
  std::lock_guard lock(mu_);
  AckPacket a;
  a.Header = {Tunn, kKindAck, kSid, ackIDSeq_++};
  a.MCID = 0;
  a.LostIDRs = reliable_.GetFowardLost();
  const size_t len = a.Marshal(std::span<uint8_t>(forwardBuf_.data(), ackSize_));
  // A lost acknowledgement is made good by a later one with the same gaps.
  (void)SealWrite(forwardBuf_, len);
}

std::pair<int, AckPacket> ReliableTunnel::ProcessAck(std::span<const uint8_t> dgram) {
  AckPacket a;
  if (!a.Unmarshal(dgram)) return {0, AckPacket{}};
  RaiseTo(reliable_.MCID, a.MCID);
  return {static_cast<int>(AckPacket::kHeadSize), a};
}

void ReliableTunnel::reportLoss(const AckPacket& ack) {
  const int64_t mcid = reliable_.MCID.load();
  const int64_t lsid = reliable_.LSID.load();
  ForEachRange(ack.LostIDRs, [&](int64_t low, int64_t high) {
    if (mcid < low && low <= lsid) cache_.Report(low, high);
  });
  Resend(0);
}

SendResult ReliableTunnel::Resend(int64_t /*budget*/) {
  hznetwork::IOResult last;
  while (!sess_->Exited.load()) {
    auto e = cache_.LostSKP().RemoveFront();
    if (!e) break;
    const Scene& scene = e->Value().scene;
    if (e->Key().Low > reliable_.MCID.load() && scene) last = soc_->Write(*scene);
  }
  return {last.n, IOStatus(last)};
}

// ---- sending data and the end of stream

SendResult ReliableTunnel::SendData(uint8_t kind, std::span<const uint8_t> body) {
  const int64_t id = Seq.fetch_add(1);
  const size_t len = structs::kPacketHeaderSize + body.size();
  auto buf = std::make_shared<std::vector<uint8_t>>(len + structs::kSealTagSize);
  structs::PacketHeader{Tunn, kind, kSid, id}.Marshal(*buf);
  if (!body.empty()) std::memcpy(buf->data() + structs::kPacketHeaderSize, body.data(), body.size());
  reliable_.LSID.store(id);
  if (kind == kKindEOF) reliable_.LID.store(id);
  const structs::AEAD* aead = soc_->Aead();
  if (aead == nullptr || !aead->Seal(std::span<uint8_t>(*buf).subspan(12),
                                     std::span<const uint8_t>(*buf).first(12),
                                     std::span<const uint8_t>(*buf).subspan(12, len - 12))) {
    return {-1, Status{500, "seal: no session cipher"}};
  }
  // Cached before the write, so that a write that fails is resent as
  // these very bytes when the receiver reports it lost.
  Scene sealed = std::move(buf);
  cache_.Append(id, id + 1, sealed);
  lastSentBytes_.store(sealed);
  if (kind == kKindEOF) eofBytes_.store(sealed);
  const hznetwork::IOResult io = soc_->Write(*sealed);
  return {io.n, IOStatus(io)};
}

Status ReliableTunnel::SendEOF() {
  if (Scene b = eofBytes_.load()) return IOStatus(soc_->Write(*b));
  ControlPacket c;
  const db::ProgressBar& p = progress();
  c.Progress.ExpectedBytes = p.ExpectedBytes;
  c.Progress.ExpectedFiles = p.ExpectedFiles;
  c.Progress.ExpectedLinks = p.ExpectedLinks;
  c.Progress.ExpectedFolders = p.ExpectedFolders;
  c.Progress.WrittenBytes = p.WrittenBytes;
  c.Progress.WrittenFiles = p.WrittenFiles;
  c.Progress.WrittenLinks = p.WrittenLinks;
  c.Progress.MadeFolders = p.MadeFolders;
  c.Command = StatusNumber();
  std::array<uint8_t, ControlPacket::kSize> plain;
  c.Marshal(plain);
  return SendData(kKindEOF, std::span<const uint8_t>(plain).subspan(12)).status;
}

// ---- the finalize loops

std::string_view ReliableTunnel::EndReason(std::string& socket_error) const {
  if (soc_->Failed()) {
    socket_error = soc_->ErrText();
    return "error";
  }
  if (ad().PeerTermed.load()) return "PeerTermed";
  if (ad().TimeoutTermed.load()) return "TimeoutTermed";
  return {};
}

void ReliableTunnel::LogBreak(std::string_view message, std::string_view reason,
                              const std::string& socket_error) {
  auto r = sess_->Log.Debug();
  if (reason == "error") {
    r.Err(socket_error);
  } else {
    r.Bool(reason, true);
  }
  r.Int("tunnel", Tunn).Msg(message);
}

void ReliableTunnel::LogFinalized(std::string_view message) {
  auto r = sess_->Log.Debug();
  r.Int("tunnel", Tunn)
      .Int("rmcid", reliable_.RMCID.load())
      .Int("rlid", reliable_.RLID.load())
      .Int("ahead_dropped", AheadDropped());
  if (soc_->Failed()) r.Err(soc_->ErrText());
  r.Bool("peer_termed", ad().PeerTermed.load())
      .Bool("TimeoutTermed", ad().TimeoutTermed.load())
      .Str("Status", db::String(sess_->Status.load()))
      .Msg(message);
}

// What the peer's leaving then causes here (a refusal, a terminate, a
// stream cut short) is not the cause and does not replace it.
bool ReliableTunnel::PeerToldItsEnd() const {
  return sess_->Err.str().starts_with(kRemotePrefix);
}

Status ReliableTunnel::RecordPremature(std::string_view text) {
  if (PeerToldItsEnd()) return Status{500, sess_->Err.str()};
  sess_->Err = std::string(text);
  sess_->Log.Error().Int("tunnel", Tunn).Msg(text);
  return Status{500, std::string(text)};
}

Status ReliableTunnel::FinilizeSend(bool record_premature) {
  Status last;
  Status recorded;
  std::string socket_error;
  for (;;) {
    (void)clock_.WaitUntil(clock_.Now() + Tick(), {});
    if (sess_->Exited.load()) break;
    const int64_t done = reliable_.ProcessDone.load();
    if (done > 0) {
      sess_->Log.Debug().Int("ProcessDone", done).Int("tunnel", Tunn).Msg("FinilizeSend break");
      break;
    }
    if (std::string_view reason = EndReason(socket_error); !reason.empty()) {
      if (record_premature && sess_->Status.load() == db::TransferStatus::kRunning) {
        recorded = RecordPremature(kErrFinalizeSend);
      }
      LogBreak("FinilizeSend break", reason, socket_error);
      break;
    }
    last = Control().status;
    if (reliable_.MCID.load() < reliable_.LSID.load()) {
      if (Scene b = lastSentBytes_.load()) {
        const Status s = IOStatus(soc_->Write(*b));
        if (!s.ok()) last = s;
      }
    }
    if (Status s = Resend(0).status; !s.ok()) last = s;
  }
  LogFinalized("send finalized");
  return recorded.ok() ? last : recorded;
}

Status ReliableTunnel::FinilizeReceive(bool /*flag*/) {
  Status recorded;
  std::string socket_error;
  for (;;) {
    const Nanos tick = Tick();
    (void)clock_.WaitUntil(clock_.Now() + tick, {});
    if (sess_->Exited.load()) break;
    const bool done = reliable_.ProcessDone.load() > 0;
    if (std::string_view reason = EndReason(socket_error); !reason.empty()) {
      if (!done && sess_->Status.load() == db::TransferStatus::kRunning) {
        recorded = RecordPremature(kErrFinalizeReceive);
      }
      LogBreak("FinilizeReceive break", reason, socket_error);
      break;
    }
    const Clock::time_point now = clock_.Now();
    const Nanos since = now - LastRexTime.load();
    const Figures f = Estimator();
    // The peer sends a control packet at least every 50 ms (its
    // FinilizeSend, the main tunnel's last repairs) until it sees the end
    // of stream processed; once that answer went out, silence means it
    // stopped, and no terminate from its listener needs to be waited for.
    // Four of its intervals and the round trip's jitter tell that as well
    // as two time-outs, which on a long path hold the session a round trip
    // longer (at 200 ms a quarter of a second at the end of every run).
    const Nanos quiet = std::min(std::max<Nanos>(2 * f.RTO, Reliable::kMinReportInterval),
                                 kQuietIntervals * kMaxTick + (f.RTO - f.Rtt));
    if (done && doneAcked_.load() && since > quiet) {
      sess_->Log.Debug().Int("ProcessDone", 1).Int("tunnel", Tunn).Msg("FinilizeReceive break");
      break;
    }
    const Nanos timeout = 10 * f.RTO + seconds(10);
    if (since > timeout) {
      ad().TimeoutTermed.store(true);
      sess_->Log.Error()
          .Bool("TimeoutTermed", true)
          .Float("since", Secs(since))
          .Float("timeout", Secs(timeout))
          .Int("tunnel", Tunn)
          .Msg("receive timeout");
      continue;
    }
    if (since > tick) Ack(now, true);
  }
  LogFinalized("receive finalized");
  return recorded;
}

Nanos ReliableTunnel::LingerTime() const {
  const Nanos rto = Estimator().RTO;
  return std::min<Nanos>(std::max<Nanos>(10 * rto, seconds(1)), std::max<Nanos>(SocketTimeout, seconds(1)));
}

void ReliableTunnel::Linger() {
  const Clock::time_point end = clock_.Now() + LingerTime();
  // Short reads: the answers are looked for between two rounds of copies.
  (void)soc_->SetTimeout(0, std::chrono::duration_cast<std::chrono::microseconds>(Tick()).count());
  std::vector<uint8_t> buf(kLingerRead);
  int64_t rounds = 0;
  // A peer that is gone answers every read at once with an error that
  // ends the session: looking again until the tick ends would spin.
  bool gone = false;
  while (!gone && reliable_.MCID.load() < reliable_.LSID.load() && clock_.Now() < end &&
         !soc_->Failed() && !ad().PeerTermed.load()) {
    RepeatLost();
    for (const Scene& s : cache_.Unacknowledged(reliable_.MCID.load())) (void)soc_->Write(*s);
    ++rounds;
    const Clock::time_point next = std::min(end, clock_.Now() + Tick());
    while (clock_.Now() < next && !soc_->Failed()) {
      const hznetwork::IOResult r = soc_->Read(buf);
      if (!r.ok() && hznetwork::IsFatalErrno(r.err)) {
        gone = true;
        break;
      }
      if (!r.ok() || r.n <= static_cast<int64_t>(structs::kMinSealedSize)) continue;
      auto open = soc_->Decrypt(std::span<uint8_t>(buf.data(), static_cast<size_t>(r.n)));
      // The other tunnels' traffic is of no use to a session that ended.
      if (open.ok() && !open->empty() && (*open)[0] == Tunn) Rex(*open);
    }
  }
  sess_->Log.Debug()
      .Int("tunnel", Tunn)
      .Int("rounds", rounds)
      .Bool("acknowledged", reliable_.MCID.load() >= reliable_.LSID.load())
      .Msg("last words");
}

Status ReliableTunnel::Exception() {
  if (PeerToldItsEnd()) return Status{500, sess_->Err.str()};
  // The side that finishes first closes its socket; a datagram this side
  // still sends then draws a refusal. Once this tunnel's exchange was
  // processed to its end, that refusal is the peer leaving, not a failure.
  const bool peer_left = soc_->Err() == ECONNREFUSED && reliable_.ProcessDone.load() > 0;
  if (soc_->Failed() && !peer_left) {
    sess_->Err = soc_->ErrText();
  } else if (ad().PeerTermed.load()) {
    sess_->Err = std::string(kErrPeerTerminated);
  } else if (ad().TimeoutTermed.load()) {
    sess_->Err = std::string(kErrSocketTimeout);
  }
  if (sess_->Err.empty()) return {};
  return Status{500, sess_->Err};
}

// ---- construction from the run

Result<ReliableTunnel::Setup> NewReliableTunnel(const run::Run& r, uint8_t tunn,
                                                std::shared_ptr<hznetwork::Socketer> soc) {
  if (!r.session) return Status{500, "reliable tunnel: no session in the context"};
  if (!r.session->AD) return Status{500, "reliable tunnel: the session has no accounting record"};
  if (!soc) return Status{500, "reliable tunnel: no socket"};
  ReliableTunnel::Setup s;
  s.sess = r.session;
  s.soc = std::move(soc);
  s.tunn = tunn;
  s.recvside = r.recv_side;
  s.socket_timeout = r.knobs.SocketTimeout;
  return s;
}

}  // namespace brimlet::xfer::tunnels::reliable
