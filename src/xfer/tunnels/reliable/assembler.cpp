/*
 * Turns packets arriving in any order into an in-order stream for the owner's Process. Write hands
 * the next expected packet straight over and copies a later one into a slot of its window; Flush
 * then hands over the held run up to the first gap. Windows form a list in id order, from head_,
 * where handover stands, to the furthest id seen, and drained ones are reused. mcid_ is the next
 * id due, and idx_ its slot in the head window.
 */
#include "xfer/tunnels/reliable/assembler.h"

#include <cstring>

#include "xfer/tunnels/reliable/packets.h"

namespace brimlet::xfer::tunnels::reliable {

Assembler::Assembler(std::shared_ptr<db::Session> sess, TunnelI* owner, uint8_t tunn)
    : sess_(std::move(sess)), owner_(owner), tunn_(tunn) {
  // A placeholder covering no id from 0 up: its high of 0 equals the low of the first real window,
  // so Flush steps onto that one. Its Buff is sized because it may be recycled later, and Make
  // does not resize a reused window.
  head_ = new order;
  head_->Buff.resize(kWindow);
  head_->low = -1;
  head_->high = 0;
  cur_ = head_;
  free_.reserve(kFreeWindows);
}

Assembler::~Assembler() {
  for (order* w = head_; w;) {
    order* n = w->nex;
    delete w;
    w = n;
  }
  for (order* w : free_) delete w;
}

Assembler::order* Assembler::Make(int64_t id) {
  order* w;
  if (!free_.empty()) {
    w = free_.back();
    free_.pop_back();
  } else {
    w = new order;
    w->Buff.resize(kWindow);
  }
  // Aligned bounds keep windows from overlapping: id kWindow + 3 gives kWindow up to, but not
  // including, 2 * kWindow.
  w->low = id - id % kWindow;
  w->high = w->low + kWindow;
  w->prev = w->nex = nullptr;
  ++linked_;
  return w;
}

void Assembler::Give(order* w) {
  --linked_;
  if (closed_ || free_.size() >= kFreeWindows) {
    delete w;
    return;
  }
  free_.push_back(w);
}

// Walks from the window last used, since ids mostly land near each other, and links a new window
// where the id falls in a gap.
Assembler::order* Assembler::seek(int64_t id) {
  order* c = cur_;
  if (Exited()) return c;
  for (;;) {
    if (id < c->low) {
      order* p = c->prev;
      // Only the head has no window before it, and nothing below the head
      // is written.
      if (!p) return nullptr;
      if (id >= p->high) {
        order* w = Make(id);
        w->prev = p;
        w->nex = c;
        p->nex = w;
        c->prev = w;
        return cur_ = w;
      }
      c = p;
      continue;
    }
    if (id < c->high) return cur_ = c;
    order* n = c->nex;
    if (!n || id < n->low) {
      order* w = Make(id);
      w->prev = c;
      w->nex = n;
      if (n) n->prev = w;
      c->nex = w;
      return cur_ = w;
    }
    c = n;
  }
}

void Assembler::Assembled(size_t n) {
  if (tunn_ != 16) return;
  if (db::ProgressBar* p = sess_->RunProgress()) {
    p->AssembledBytes.fetch_add(static_cast<int64_t>(n - structs::kPacketHeaderSize),
                                std::memory_order_relaxed);
  }
}

int64_t Assembler::Write(std::span<const uint8_t> packet) {
  if (packet.size() < structs::kPacketHeaderSize) return 0;
  const int64_t id = PacketID(packet);
  const int64_t mcid = mcid_.load(std::memory_order_relaxed);
  if (id < mcid || Exited()) return 0;
  if (id == mcid && id < head_->high && !head_->Buff[idx_].cell.data) {
    // The next one to hand over, as most are while nothing is missing:
    // handed over from where it lies, without a copy into its slot, and
    // the packets held right behind it follow.
    Assembled(packet.size());
    owner_->Process(packet);
    ++idx_;
    mcid_.store(id + 1, std::memory_order_release);
    Flush();
    return 0;
  }
  // A packet stored here waits for a later Flush, even when it is the next one due. Duplicates and
  // failed allocations leave the slot as it was.
  order* w = seek(id);
  if (!w || id < w->low || id >= w->high) return 0;
  Slot& slot = w->Buff[static_cast<size_t>(id - w->low)];
  if (slot.cell.data) return 0;
  slot.cell = cells_.Take(packet.size());
  if (!slot.cell.data) return 0;
  std::memcpy(slot.cell.data, packet.data(), packet.size());
  slot.len = static_cast<uint32_t>(packet.size());
  Assembled(packet.size());
  return 0;
}

void Assembler::Flush() {
  int64_t mcid = mcid_.load(std::memory_order_relaxed);
  while (!Exited()) {
    if (mcid < head_->high) {
      Slot& slot = head_->Buff[idx_];
      if (!slot.cell.data) break;
      owner_->Process({slot.cell.data, slot.len});
      cells_.Give(slot.cell);
      // Slots must be empty before the window is recycled, as Make does not clear them.
      slot = {};
      ++idx_;
      mcid_.store(++mcid, std::memory_order_release);
      continue;
    }
    order* n = head_->nex;
    // Across a missing window the drained head stays, so that seek can still link the window after
    // it.
    if (!n || n->low != head_->high) break;
    order* old = head_;
    head_ = n;
    n->prev = nullptr;
    idx_ = 0;
    // Give may delete or recycle the old head, so cur_ must not keep pointing to it.
    if (cur_ == old) cur_ = n;
    Give(old);
  }
}

Status Assembler::Close() {
  sess_->Log.Debug().Int("mcid", NextID()).Msg("assembler done");
  closed_ = true;
  for (order* w : free_) delete w;
  free_.clear();
  (void)cells_.Release();
  return {};
}

Result<std::unique_ptr<Assembler>> NewAssembler(const run::Run& r, TunnelI* owner,
                                                uint8_t tunn) {
  if (!r.session) return Status{500, "assembler: no session in the context"};
  return std::make_unique<Assembler>(r.session, owner, tunn);
}

}  // namespace brimlet::xfer::tunnels::reliable
