#include "xfer/tunnels/prime/sender.h"

#include <algorithm>
#include <cstring>

#include "db/progress.h"
#include "db/session.h"
#include "structs/byteorder.h"
#include "xfer/tunnels/prime/main_tunnel.h"

namespace brimlet::xfer::tunnels::prime {
namespace {

// Datagrams collected before one batched write.
constexpr size_t kBatch = 1024;
// The block a session without one is cut by, for the read-ahead bound.
constexpr int64_t kDefaultBlock = int64_t{1} << 20;
// The lag of the receiving side, in flights, beyond which loading pauses.
constexpr int64_t kLagFlights = 4;

int64_t IdOf(std::span<const uint8_t> p) { return reliable::PacketID(p); }

}  // namespace

Sender::Sender(MainTunnel& mt, std::shared_ptr<partree::Reloader> source, int instate,
               const run::Knobs& knobs)
    : EqualRADeltaRatioThreshold(knobs.EqualRADeltaRatioThreshold),
      EqualWRDeltaRatioThreshold(knobs.EqualWRDeltaRatioThreshold),
      MT(mt),
      conn_(mt.socket()),
      source_(std::move(source)),
      instate_(instate) {
  cur_ = source_->GetHead();
  batch_.reserve(kBatch);
}

int Sender::Flush() {
  if (batch_.empty()) return 0;
  const hznetwork::IOResult r = conn_.WriteMany(batch_);
  batch_.clear();
  return r.err;
}

void Sender::NoteHold(db::Session& s, const db::ProgressBar& p, const char* why) {
  MT.speedo().NoteHeldBack();
  if (holding_) return;
  holding_ = true;
  // One record a hold at trace level: what the receiving side reported
  // when the sending side stopped loading for it.
  s.Log.Trace()
      .Str("why", why)
      .Float("ra_ratio", RebuildRatio(p))
      .Float("wr_ratio", p.WRDeltaRatio.load())
      .Int("assembled", p.AssembledBytes.load())
      .Int("rebuilt", p.RebuiltBytes.load())
      .Int("written", p.WrittenBytes.load())
      .Int("flight", MT.Flight())
      .Msg("holding back");
}

double Sender::RebuildRatio(const db::ProgressBar& p) const {
  const double ratio = p.RADeltaRatio.load();
  const int64_t assembled = p.AssembledBytes.load();
  if (assembled <= 0) return ratio;
  // A block is rebuilt once its last lost packet has come again, so on a
  // lossy long path the repairs alone keep blocks open for several report
  // intervals: at 200 ms and 5 % a 16 MiB block waits about 1.3 s, which in
  // a session's first seconds holds more than the ratio's flight and a
  // block, and the hold that followed left the link to the repairs for
  // 1-1.4 s. What is not yet in order at the receiving side counts as on
  // its way; a rebuild slower than the arrivals still holds loading back.
  const int64_t block = MT.session().MaxBlockSize > 0 ? MT.session().MaxBlockSize : kDefaultBlock;
  const double open = static_cast<double>(p.RebuiltBytes.load() + MT.Unconfirmed() + block);
  return std::max(ratio, std::min(1.0, open / static_cast<double>(assembled)));
}

bool Sender::getTC() {
  if (cur_->IsEnd()) return true;
  if (partree::BlockPtr next = source_->PopByState(cur_, instate_)) {
    cur_ = std::move(next);
    packetAt_ = 0;
    packetEnd_ = cur_->Packets.size();
    // Content that could not be read goes as one error datagram: its
    // bytes are loaded but will never count as transferred, and left in
    // the read-ahead sum they would hold loading back for good.
    if (cur_->Kind >= kKindContent && packetEnd_ == 1 && cur_->Packets[0].size() > 1 &&
        cur_->Packets[0][1] == kKindContentError) {
      unsent_ += cur_->Size;
    }
  }
  db::Session& s = MT.session();
  db::ProgressBar* p = s.RunProgress();
  if (!p) return false;
  // The receiving side lags behind: load nothing more until it catches up.
  if (RebuildRatio(*p) < EqualRADeltaRatioThreshold ||
      p->WRDeltaRatio.load() < EqualWRDeltaRatioThreshold) {
    pausedRatio_.fetch_add(1, std::memory_order_relaxed);
    NoteHold(s, *p, "ratio");
    return false;
  }
  // The ratios alone let the lag grow with the bytes moved (a third of
  // them behind a slow writer), and the receiving side holds every lagging
  // byte in memory: a lag of more than four flights pauses loading too.
  // Blocks the repairs hold open are not the rebuild's lag (at 200 ms and
  // 5 % they are about four flights); what they hold is bounded by the
  // receiving side's reassembly bound.
  if (const int64_t flight = MT.Flight(); flight > 0) {
    const int64_t rebuilt = p->RebuiltBytes.load();
    if (p->AssembledBytes.load() - rebuilt - MT.Unconfirmed() > kLagFlights * flight ||
        rebuilt - p->WrittenBytes.load() > kLagFlights * flight) {
      pausedLag_.fetch_add(1, std::memory_order_relaxed);
      NoteHold(s, *p, "lag");
      return false;
    }
  }
  holding_ = false;
  const int64_t block = s.MaxBlockSize > 0 ? s.MaxBlockSize : kDefaultBlock;
  db::AD& ad = MT.ad();
  if (ad.Reloaded.load() - p->TransferredBytes.load() - unsent_ <= block) {
    const int64_t budget = block + static_cast<int64_t>(0.125 * MT.speedo().BPS() / 20);
    lastBudget_ = budget;
    ++reloads_;
    ad.Reloaded.store(source_->Reload(budget, 0));
  }
  return false;
}

Sender::Written Sender::Write(int64_t budget) {
  Written w;
  int err = 0;
  while (budget > 0 && !lastEOF_ && !cur_->IsEnd()) {
    if (packetAt_ >= packetEnd_) {
      lastEOF_ = getTC();
      if (packetAt_ >= packetEnd_) break;
      continue;
    }
    const std::span<const uint8_t> p = cur_->Packets[packetAt_++];
    MT.reliable().LSID.store(IdOf(p));
    batch_.push_back(p);
    const int64_t n = static_cast<int64_t>(p.size());
    budget -= n;
    w.n += n;
    if (batch_.size() >= kBatch) {
      if (int e = Flush()) err = e;
    }
  }
  if (int e = Flush()) err = e;
  if (db::ProgressBar* pr = MT.session().RunProgress()) pr->TransferredBytes.fetch_add(w.n);
  w.err = cur_->GetErr();
  w.eof = lastEOF_ || cur_->IsEnd();
  w.io = err;
  return w;
}

void Sender::ReleaseRewrite() {
  if (rewriteBlock_) {
    rewriteBlock_->Rewriters.fetch_sub(1, std::memory_order_seq_cst);
    rewriteBlock_.reset();
  }
  rewriteAt_ = rewriteEnd_ = 0;
}

bool Sender::getRTC() {
  reliable::Cache::LossList& lost = MT.cache().LostSKP();
  for (;;) {
    auto e = lost.RemoveFront();
    if (!e) return false;
    const int64_t low = e->Key().Low;
    const int64_t high = e->Key().High;
    partree::BlockPtr b = e->Value().block;
    if (!b || low <= MT.reliable().MCID.load() || high <= low) continue;
    // Pinned before the mark is read: the reloader then either sees the
    // pin and leaves the buffer, or marked it first and this keeps off.
    b->Rewriters.fetch_add(1, std::memory_order_seq_cst);
    const bool acked = b->State.load(std::memory_order_seq_cst) & partree::kStateAcked;
    const int64_t lo = b->LowID.load();
    const size_t size = b->Packets.size();
    if (acked || size == 0 || low < lo || static_cast<size_t>(low - lo) >= size) {
      b->Rewriters.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    rewriteBlock_ = std::move(b);
    rewriteAt_ = static_cast<size_t>(low - lo);
    rewriteEnd_ = std::min(size, rewriteAt_ + static_cast<size_t>(high - low));
    return true;
  }
}

reliable::SendResult Sender::Resend(int64_t budget, int64_t* twice) {
  int64_t sum = 0;
  int err = 0;
  // The runs of consecutive ids written again, for the resend log once
  // they are out.
  std::vector<std::pair<int64_t, int64_t>>& runs = runs_;
  runs.clear();
  while (sum < budget && err == 0) {
    if (rewriteAt_ >= rewriteEnd_) {
      // The views go out before the block they point into is unpinned.
      err = Flush();
      ReleaseRewrite();
      if (err != 0 || !getRTC()) break;
      continue;
    }
    const std::span<const uint8_t> p = rewriteBlock_->Packets[rewriteAt_++];
    const int64_t id = IdOf(p);
    if (id > MT.reliable().MCID.load()) {
      const auto size = static_cast<int64_t>(p.size());
      batch_.push_back(p);
      sum += size;
      if (twice && *twice >= size) {
        batch_.push_back(p);
        sum += size;
        *twice -= size;
      }
      if (!runs.empty() && runs.back().second == id) {
        ++runs.back().second;
      } else {
        runs.emplace_back(id, id + 1);
      }
      if (batch_.size() + 2 > kBatch) err = Flush();
    }
  }
  if (int e = Flush(); e && !err) err = e;
  if (!runs.empty()) {
    const auto now = MT.clock().Now();
    for (const auto& [low, high] : runs) MT.resent().Note(low, high, now);
  }
  if (rewriteAt_ >= rewriteEnd_) ReleaseRewrite();
  if (db::ProgressBar* pr = MT.session().RunProgress()) pr->RetransferredBytes.fetch_add(sum);
  reliable::SendResult r{sum, {}};
  if (err) r.status = Status{500, std::string(std::strerror(err))};
  return r;
}

bool Sender::More() const {
  if (cur_->IsEnd()) return true;
  if (source_->PopByState(cur_, instate_)) return true;
  return MT.cache().LostSKP().Len() > 0;
}

reliable::SendResult Sender::WriteEOF() {
  partree::BlockPtr eof = source_->GetEOF();
  if (!eof || (eof->State.load() & instate_) != instate_ || eof->Packets.empty()) return {};
  const hznetwork::IOResult r = conn_.Write(eof->Packets.front());
  reliable::SendResult out{r.n, {}};
  if (!r.ok()) out.status = Status{500, std::string(std::strerror(r.err))};
  return out;
}

}  // namespace brimlet::xfer::tunnels::prime
