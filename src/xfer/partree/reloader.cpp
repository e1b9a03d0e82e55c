#include "xfer/partree/reloader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "db/progress.h"
#include "db/session.h"
#include "structs/byteorder.h"

namespace brimlet::xfer::partree {
namespace {

db::ProgressBar* ProgressOf(db::Session* s) { return s ? s->RunProgress() : nullptr; }

bool Exited(const db::Session* s) { return s && s->Exited.load(); }

// The block size a range is cut by; a range that came without one is cut
// as a whole rather than looping on empty blocks.
// The most room a rebuilt block takes before its data arrives.
constexpr int64_t kMostReserved = int64_t{64} << 20;

int64_t CutSize(const Range& r, int64_t left) {
  return r.Blocksize > 0 ? std::min(r.Blocksize, left) : left;
}

// One path component: "/" and a name without "/" or NUL, not "." or "..".
bool OneComponent(std::string_view part) {
  if (part.size() < 2 || part[0] != '/') return false;
  std::string_view name = part.substr(1);
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- Reloader ---------------------------------------------------------------

Reloader::Reloader(std::shared_ptr<db::Session> sess, Range* first,
                   std::shared_ptr<BufferPool> cache)
    : BlockChain(first, kStateAcked), sess_(std::move(sess)), cache_(std::move(cache)),
      cur_r_(first) {
  cur_ = reaping_ = blocks_;
}

Result<std::shared_ptr<Reloader>> Reloader::New(std::shared_ptr<db::Session> sess, Range* first,
                                                std::shared_ptr<BufferPool> cache) {
  if (!sess) return Status{500, "no session"};
  return std::make_shared<Reloader>(std::move(sess), first, std::move(cache));
}

int64_t Reloader::Reload(int64_t budget, int mask) {
  int64_t sum = 0;
  {
    std::lock_guard lock(mu_);
    while (sum < budget && !cur_->IsEnd()) {
      if (Exited(sess_.get())) return 0;
      if (range_size_counter_ < cur_r_->Size) {
        auto b = std::make_shared<Block>();
        const uint8_t nk = cur_r_->node ? cur_r_->node->Kind.load() : 0;
        b->Kind = (nk == kKindFile || nk == kKindLink) ? kBlockContent : kBlockHead;
        b->Offset = cur_->Offset + cur_->Size;
        b->range = cur_r_;
        if (b->GetErr()) {
          range_size_counter_ = cur_r_->Size;
          continue;
        }
        b->Size = CutSize(*cur_r_, cur_r_->Size - range_size_counter_);
        range_size_counter_ += b->Size;
        loaded_size_.fetch_add(b->Size, std::memory_order_relaxed);
        sum += b->Size;
        LinkLocked(cur_, b);
        cur_ = std::move(b);
        continue;
      }
      Range* next = cur_r_->Next.load(std::memory_order_acquire);
      if (!next || (next->State.load(std::memory_order_acquire) & mask) != mask) break;
      cur_r_ = next;
      range_size_counter_ = 0;
      auto b = std::make_shared<Block>();
      b->Kind = next->node ? next->node->Kind.load() : kBlockHead;
      b->range = next;
      b->Err.Store(next->Err.Load());
      if (b->GetErr()) range_size_counter_ = next->Size;
      if (IsEndOfData(next->Err.Load())) {
        if (auto closing = std::exchange(closing_, nullptr)) {
          if (Error e = closing(); e && !e->error.empty()) LinkErrorLocked(e->error);
        }
        b->Kind = kBlockEnd;
        b->Err.Store(EndOfData());
        b->Raw.assign(kEOF.begin(), kEOF.end());
        eof_ = b;
      } else if (next->node) {
        sum += static_cast<int64_t>(next->node->Part.size());
      }
      LinkLocked(cur_, b);
      cur_ = std::move(b);
    }
    WakeLocked();
  }
  const int64_t loaded = loaded_size_.load(std::memory_order_relaxed);
  if (auto* p = ProgressOf(sess_.get())) p->ReloadedBytes.store(loaded);
  return loaded;
}

void Reloader::Reap(int64_t id) {
  if (id < 0) return;
  {
    std::lock_guard lock(mu_);
    for (;;) {
      BlockPtr next = reaping_->Next.load(std::memory_order_acquire);
      if (!next) break;
      // A block is released only once sealed (the chain's own head has no
      // packets): an unsealed block's id span is still empty at 0 and
      // would pass any id, losing its packets before they are sent.
      const bool sealed = (reaping_->State.load() & kStateSealed) || head_pending_;
      if (!sealed || reaping_->HighID.load(std::memory_order_acquire) - 1 > id) break;
      // Acknowledged first, then the pins read (both sequentially
      // consistent): a rewriter that pinned before sees the mark and
      // keeps off, or this sees its pin and leaves the buffer to be freed
      // with the block.
      reaping_->State.fetch_or(kStateAcked, std::memory_order_seq_cst);
      if (reaping_->Rewriters.load(std::memory_order_seq_cst) == 0) {
        if (cache_ && !reaping_->PacketBuffer.empty()) cache_->TryPut(std::move(reaping_->PacketBuffer));
        reaping_->PacketBuffer = Bytes();
        reaping_->Packets.clear();
        reaping_->Packets.shrink_to_fit();
      }
      head_pending_ = false;
      reaping_ = std::move(next);
    }
    ReleaseLocked();
    WakeLocked();
  }
}

void Reloader::Append(BlockPtr b) {
  std::lock_guard lock(mu_);
  LinkLocked(cur_, b);
  cur_ = std::move(b);
  WakeLocked();
}

void Reloader::SetError(const Status& err) {
  std::lock_guard lock(mu_);
  LinkErrorLocked(err.error);
  WakeLocked();
}

void Reloader::SetClosingError(std::function<Error()> closing) {
  std::lock_guard lock(mu_);
  closing_ = std::move(closing);
}

void Reloader::LinkErrorLocked(const std::string& text) {
  PartINode& n = err_nodes_.emplace_back();
  Range* r = &err_ranges_.emplace_back();
  r->node = &n;
  r->Size = static_cast<int64_t>(text.size());
  auto size = std::make_shared<Block>();
  size->Kind = kBlockErrSize;
  size->range = r;
  size->State = kStateRead;
  LinkLocked(cur_, size);
  auto txt = std::make_shared<Block>();
  txt->Kind = kBlockErrText;
  txt->range = r;
  txt->Size = static_cast<int64_t>(text.size());
  txt->Raw.assign(text.begin(), text.end());
  txt->State = kStateRead;
  LinkLocked(size, txt);
  cur_ = std::move(txt);
}

BlockPtr Reloader::Seek(int64_t id) const {
  BlockPtr b;
  {
    std::lock_guard lock(mu_);
    b = reaping_;
  }
  while (b) {
    BlockPtr next = b->Next.load(std::memory_order_acquire);
    if (!next) return nullptr;
    if (b->LowID.load() <= id && id < b->HighID.load()) return b;
    b = std::move(next);
  }
  return nullptr;
}

BlockPtr Reloader::Reaping() const {
  std::lock_guard lock(mu_);
  return reaping_;
}

// ---- Rebuilder --------------------------------------------------------------

Rebuilder::Rebuilder(std::shared_ptr<db::Session> sess, std::shared_ptr<Partree> tree,
                     std::shared_ptr<BufferPool> cache)
    : BlockChain(tree->Ranges(), kStateWritten), sess_(std::move(sess)), tree_(std::move(tree)),
      cache_(std::move(cache)) {
  tree_->RefuseLinkWalk();
  cur_ = blocks_;
}

Result<std::shared_ptr<Rebuilder>> Rebuilder::New(std::shared_ptr<db::Session> sess,
                                                  std::shared_ptr<Partree> tree,
                                                  std::shared_ptr<BufferPool> cache) {
  if (!sess) return Status{500, "no session"};
  return std::make_shared<Rebuilder>(std::move(sess), std::move(tree), std::move(cache));
}

Result<int64_t> Rebuilder::Write(std::span<const uint8_t> packet) {
  if (packet.size() < 12) return int64_t{12};
  const uint8_t kind = packet[1];
  const auto body = packet.subspan(12);
  switch (kind) {
    case kKindUnclassified:
    case kKindFolder:
    case kKindFile:
    case kKindLink: {
      structs::AttributeHead ah;
      if (ah.UnMarshal(body) != 0) RebuildPath(kind, ah);
      return int64_t{12};
    }
    case kBlockContent:
      if (!drop_content_ && !cur_->range->Err) RebuildContent(body);
      return int64_t{12};
    case 23:
      if (packet.size() >= 28) ContentError(packet);
      return int64_t{28};
    default:
      return int64_t{12};
  }
}

void Rebuilder::Refuse(const structs::AttributeHead& ah, const Error& err) {
  refused_.insert(ah.ID);
  drop_content_ = true;
  if (sess_) sess_->SetErr(err->error, "rebuilder");
}

void Rebuilder::RebuildPath(uint8_t kind, const structs::AttributeHead& ah) {
  std::string path;
  if (auto it = idparts_.find(ah.PID); it != idparts_.end()) path = it->second;
  path = path.empty() ? std::string(ah.Part) : path + "/" + std::string(ah.Part);
  // Recorded even when refused: the children's errors then name them.
  idparts_[ah.ID] = path;
  if (refused_.count(ah.PID) != 0 || !OneComponent(ah.Part)) {
    Refuse(ah, MakeError(Status{400, PathError("scope", path, "out of scope")}));
    return;
  }

  PathPair pp;
  pp.SRC = pp.Path = path;
  pp.Offset = ah.Offset;
  pp.Size = ah.Size;
  pp.Blocksize = ah.Blocksize;
  pp.TotalSize = ah.TotalSize;
  pp.Mtime = ah.MTime;
  pp.RFID = ah.ID;
  if (!ah.Err.empty()) {
    std::string text = "remote: " + std::string(ah.Err);
    pp.Err = MakeError(text);
    if (sess_) sess_->SetErr(text, "rebuilder");
  }
  Range* r = tree_->WritePP(pp);
  if (!r && pp.Err && pp.Err->code == 400) {
    Refuse(ah, pp.Err);
    return;
  }
  if (!r) {
    drop_content_ = true;
    return;
  }
  drop_content_ = false;
  {
    std::lock_guard lock(mu_);
    AddStateLocked(*cur_, kStateRebuilt);
    r->node->Kind = kind;
    auto b = std::make_shared<Block>();
    b->Kind = kind;
    b->range = r;
    b->Raw.assign(r->node->Part.begin(), r->node->Part.end());
    b->State = kStateRebuilt;
    if (auto* p = ProgressOf(sess_.get())) p->RebuiltBytes.fetch_add(int64_t(b->Raw.size()));
    LinkLocked(cur_, b);
    cur_ = std::move(b);
    WakeLocked();
  }
}

void Rebuilder::RebuildContent(std::span<const uint8_t> body) {
  // cur_ is this task's alone, and so is the data of a block that is not
  // rebuilt yet: no stage reads it before the mark. Only the mark and the
  // link of the next block are made under the chain's lock; copying every
  // packet under it kept the writers, which mark and release blocks under
  // the same lock, waiting on the copies.
  if (static_cast<int64_t>(cur_->Raw.size()) >= cur_->Size) {
    Range* r = cur_->range;
    const int64_t end = cur_->Offset + cur_->Size;
    BlockPtr b;
    if (end < r->Size) {
      b = std::make_shared<Block>();
      b->Kind = kBlockContent;
      b->Offset = end;
      b->Size = CutSize(*r, r->Size - end);
      b->range = r;
      // The block's room at once, rather than growing it packet by
      // packet through a row of copies; the sizes come from the peer,
      // so what is taken ahead is bounded.
      const size_t want = static_cast<size_t>(std::min(b->Size, kMostReserved));
      if (cache_) {
        if (auto buf = cache_->TryGet(want)) b->Raw = std::move(*buf);
      }
      b->Raw.clear();
      if (b->Raw.capacity() < want) b->Raw.reserve(want);
    }
    std::lock_guard lock(mu_);
    AddStateLocked(*cur_, kStateRebuilt);
    if (b) {
      LinkLocked(cur_, b);
      cur_ = std::move(b);
    }
    WakeLocked();
  }
  const int64_t room = cur_->Size - static_cast<int64_t>(cur_->Raw.size());
  if (room > 0) {
    // Honest packets fill a block exactly; a longer one is cut so that a
    // peer cannot push data past the range it announced.
    const size_t n = std::min<size_t>(body.size(), static_cast<size_t>(room));
    AppendBytes(cur_->Raw, body.first(n));
    if (auto* p = ProgressOf(sess_.get())) p->RebuiltBytes.fetch_add(int64_t(n));
  }
}

void Rebuilder::ContentError(std::span<const uint8_t> packet) {
  const uint64_t off = structs::GetU64(packet.data() + 12);
  const uint64_t size = structs::GetU64(packet.data() + 20);
  std::string text = "remote: ";
  text.append(reinterpret_cast<const char*>(packet.data() + 28), packet.size() - 28);
  if (sess_) {
    sess_->SetErr(text, "rebuilder offset:" + std::to_string(off) +
                            ", size:" + std::to_string(size));
  }
  {
    std::lock_guard lock(mu_);
    cur_->range->Err.Store(MakeError(text));
    AddStateLocked(*cur_, kStateRebuilt);
    WakeLocked();
  }
}

Status Rebuilder::Close() {
  {
    std::lock_guard lock(mu_);
    if (cur_->IsEnd()) return Status::OK();
    Range* r = tree_->AppendEndRange("EOF");
    AddStateLocked(*cur_, kStateRebuilt);
    auto b = std::make_shared<Block>();
    b->Kind = kBlockHead;
    b->Err.Store(EndOfData());
    b->range = r;
    b->State = kStateRebuilt;
    LinkLocked(cur_, b);
    cur_ = b;
    eof_ = std::move(b);
    WakeLocked();
    if (sess_) sess_->Log.Debug().Msg("rebuilder done");
  }
  return Status::OK();
}

std::string Rebuilder::RebuiltPath(int64_t id) const {
  auto it = idparts_.find(id);
  return it == idparts_.end() ? std::string() : it->second;
}

}  // namespace brimlet::xfer::partree
