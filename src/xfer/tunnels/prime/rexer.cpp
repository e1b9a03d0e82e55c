#include "xfer/tunnels/prime/rexer.h"

#include <deque>


#include "db/session.h"
#include "structs/byteorder.h"
#include "structs/packet.h"
#include "xfer/receive/receive.h"

namespace brimlet::xfer::tunnels::prime {
namespace {

using Clock = std::chrono::steady_clock;

// Any datagram of a session fits: content datagrams are PacketSize + 28
// bytes and reports PacketSize + 16, so a buffer of PacketSize alone would
// cut them and they would never open.
constexpr size_t kReadBuffer = 65536;

}  // namespace

Rexer::Rexer(std::shared_ptr<db::Session> sess, std::shared_ptr<hznetwork::Socketer> soc,
             MainTunnel* main, std::shared_ptr<dtls::Requester> requester, dtls::XKey xpriv)
    : Maintunnel(main),
      soc_(std::move(soc)),
      lastime_(Clock::now()),
      sess_(std::move(sess)),
      requester_(std::move(requester)),
      xprivSession_(std::move(xpriv)) {
  if (main) Register(main);
}

Result<std::unique_ptr<Rexer>> Rexer::New(const run::Run& r,
                                          std::shared_ptr<hznetwork::Socketer> soc,
                                          MainTunnel* main) {
  if (!r.session || !r.session->AD) return Status{500, "rexer: no session in the context"};
  if (!r.requester) return Status{500, "rexer: no requester in the context"};
  if (!r.key) return Status{500, "rexer: no xprivSession in the context"};
  if (!soc) return Status{500, "rexer: no socket"};
  if (!main) return Status{500, "rexer: no main tunnel"};
  return std::make_unique<Rexer>(r.session, std::move(soc), main, r.requester, r.key);
}

Rexer::~Rexer() { Join(); }

void Rexer::Join() {
  if (task_.joinable()) task_.join();
}

void Rexer::Register(reliable::TunnelI* t) {
  if (t) tunnelMap_[t->GetIndex()].store(t);
}

void Rexer::Rex(std::span<uint8_t> batch) {
  receive::ForEachRecord(batch, [&](uint8_t* rec, size_t len) {
    // Only opened datagrams carry a flag of 1, and they are at least a
    // header and a tag long.
    if (structs::GetU16(rec) == 0 || len < structs::kMinSealedSize) return;
    uint8_t* d = rec + hznetwork::kRecordHead;
    if (reliable::TunnelI* t = tunnelMap_[d[0]].load()) {
      t->Rex(std::span<uint8_t>(d, len - structs::kSealTagSize));
    }
  });
  reflect(Clock::now());
}

void Rexer::reflect(Clock::time_point now) {
  if (now - lastime_ <= kReflect) return;
  if (Maintunnel) {
    Maintunnel->speedo().Measure(now - lastime_);
    Maintunnel->Ack(now, false);
  }
  lastime_ = now;
}

std::shared_ptr<BatchQueue> Rexer::Work(std::shared_ptr<BatchQueue> in) {
  if (task_.joinable()) return out_;
  out_ = std::make_shared<BatchQueue>(500);
  task_ = std::jthread([this, in = std::move(in)](std::stop_token st) { RunBatches(st, in); });
  return out_;
}

void Rexer::RexControls(std::span<uint8_t> batch) {
  receive::ForEachRecord(batch, [&](uint8_t* rec, size_t len) {
    if (structs::GetU16(rec) == 0 || len < structs::kMinSealedSize) return;
    uint8_t* d = rec + hznetwork::kRecordHead;
    if (d[0] != kTunnel || d[1] != reliable::kKindControl || !Maintunnel) return;
    Maintunnel->Rex(std::span<uint8_t>(d, len - structs::kSealTagSize));
    // Answered: the batch's own turn passes it over.
    structs::PutU16(rec, 0);
  });
}

void Rexer::RunBatches(std::stop_token stop, std::shared_ptr<BatchQueue> in) {
  Clock::time_point tick = Clock::now() + kTicker;
  // The dispatched batch that waits for room in the output queue, and the
  // batches taken in behind it meanwhile, their controls answered and the
  // rest not yet dispatched. A full hand-off (a writer or a host slower
  // than the link) must not silence the controls: their answers are all
  // the sender hears, and a sender that hears nothing takes the path for
  // dark. The data still waits its turn, so the hand-off pushes back as
  // it did; once as many batches are held as the input queue holds, those
  // taken in beyond are dropped but for their controls, as the opening
  // stage drops what finds that queue full.
  std::optional<partree::Bytes> waiting;
  std::deque<partree::Bytes> held;
  while (!sess_->Exited.load() && !stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    if (now >= tick) {
      reflect(now);
      tick = now + kTicker;
      continue;
    }
    if (!waiting) {
      if (!held.empty()) {
        waiting = std::move(held.front());
        held.pop_front();
      } else {
        waiting = in->PopFor(tick - now);
        if (!waiting) {
          if (in->Closed() && in->Len() == 0) break;
          continue;
        }
      }
      Rex(*waiting);
    }
    if (out_->PushFor(*waiting, std::min<Clock::duration>(tick - now, kHandOffWait))) {
      waiting.reset();
      continue;
    }
    // Closed: the deposit task has ended.
    if (out_->Closed()) break;
    while (std::optional<partree::Bytes> b = in->TryPop()) {
      RexControls(*b);
      if (held.size() < receive::kQueueCapacity) {
        held.push_back(std::move(*b));
      } else {
        heldDropped_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  sess_->Log.Debug().Int("dropped", int64_t(heldDropped_.load())).Msg("rexer done");
  out_->Close();
}

Status Rexer::ReadWork() {
  if (task_.joinable()) return {};
  (void)soc_->SetNonblock(false);
  (void)soc_->SetTimeout(0, std::chrono::microseconds(kReadTimeout).count());
  task_ = std::jthread([this](std::stop_token st) { RunReads(st); });
  return {};
}

void Rexer::RunReads(std::stop_token stop) {
  std::vector<uint8_t> buf(kReadBuffer);
  const db::AD& ad = *sess_->AD;
  while (!soc_->Failed() && !ad.PeerTermed.load() && !ad.TimeoutTermed.load() &&
         !sess_->Exited.load() && !stop.stop_requested()) {
    const hznetwork::IOResult r = soc_->Read(buf);
    if (!r.ok() || r.n <= static_cast<int64_t>(structs::kMinSealedSize)) continue;
    RexOne(std::span<uint8_t>(buf.data(), static_cast<size_t>(r.n)));
  }
  sess_->Log.Debug().Msg("rexer read done");
}

void Rexer::RexOne(std::span<uint8_t> d) {
  if (d.size() <= structs::kMinSealedSize) return;
  const uint8_t b = d[0];
  if (b == 0 || b == 9) return;
  if (b == dtls::kRequestTunnel) {
    if (requester_ && requester_->AnswerRepeat(d, xprivSession_, *soc_).ok()) {
      echoes_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  reliable::TunnelI* t = tunnelMap_[b].load();
  if (!t) return;
  auto opened = soc_->Decrypt(d);
  if (!opened.ok()) return;
  t->Rex(*opened);
}

}  // namespace brimlet::xfer::tunnels::prime
