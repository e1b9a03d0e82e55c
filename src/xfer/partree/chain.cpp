/*
 * Supplies the buffers of the data path and hands blocks from stage to stage. Buffers of 2 MiB and
 * more are aligned mappings of their own; a BufferPool recycles buffers up to its bound and, given
 * a reserve, passes on what it cannot keep to a BlockReserve, whose thread frees everything after
 * an idle time. The chain is a linked list: a stage holds one block and waits on its successor,
 * while SetState adds bits, moves the chain's own hold forward and signals waiters, all under one
 * mutex. Pool and reserve lock separately, and the pool calls the reserve only with its own mutex
 * let go.
 */
#include "xfer/partree/chain.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace brimlet::xfer::partree {

namespace {
size_t PageRounded(size_t bytes) {
  constexpr size_t kPage = DefaultInitAllocator<uint8_t>::kPageAlign;
  // Relies on the page being a power of two: 5000 + 4095 = 9095, and clearing the low 12 bits
  // gives 8192.
  return (bytes + kPage - 1) & ~(kPage - 1);
}
}  // namespace

void* HugeAllocate(size_t bytes) {
  // Rounded up and with a huge page to spare, a size this close to the
  // top would wrap to a small mapping.
  if (bytes > std::numeric_limits<size_t>::max() - 2 * kHugeFrom) throw std::bad_alloc();
  const size_t len = PageRounded(bytes);
  // Mapped with a huge page's room to spare, then trimmed to a boundary.
  void* m = ::mmap(nullptr, len + kHugeFrom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto a = reinterpret_cast<uintptr_t>(m);
  // mmap promises page alignment only. With m at 3 MiB, at is 4 MiB: 1 MiB is trimmed in front and
  // the other spare 1 MiB behind.
  const uintptr_t at = (a + kHugeFrom - 1) & ~(uintptr_t(kHugeFrom) - 1);
  if (at > a) ::munmap(m, at - a);
  const uintptr_t end = a + len + kHugeFrom;
  if (end > at + len) ::munmap(reinterpret_cast<void*>(at + len), end - (at + len));
  // Advice only: where the kernel has no huge page to give, small ones do.
  (void)::madvise(reinterpret_cast<void*>(at), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(at);
}

void HugeDeallocate(void* p, size_t bytes) noexcept { ::munmap(p, PageRounded(bytes)); }

Block::~Block() {
  // Each block's Next is emptied before the block goes, so its own destructor finds nothing to
  // follow.
  BlockPtr n = Next.exchange(nullptr);
  // Whoever else holds a successor frees it (and its tail) later.
  while (n && n.use_count() == 1) n = n->Next.exchange(nullptr);
}

Error Block::GetErr() const {
  if (Error e = Err.Load()) return e;
  if (!range) return nullptr;
  if (Error e = range->Err.Load()) return e;
  return range->GetErr();
}

BlockChain::BlockChain(Range* first, int release_mask) : release_mask_(release_mask) {
  // The head gives each stage a place to start, since the waits look only at the successor of the
  // block passed in.
  blocks_ = std::make_shared<Block>();
  blocks_->Kind = kBlockHead;
  blocks_->range = first;
}

BlockPtr BlockChain::GetEOF() const {
  std::lock_guard lock(mu_);
  return eof_;
}

BlockPtr BlockChain::GetHead() const {
  std::lock_guard lock(mu_);
  return blocks_;
}

BlockPtr BlockChain::PopByState(const BlockPtr& b, int mask) const {
  if (!b) return nullptr;
  BlockPtr next = b->Next.load(std::memory_order_acquire);
  // Every bit of the mask must be set: for mask 6 (read and sealed) a block in state 2 gives 2 & 6
  // = 2 and is held back.
  if (next && (next->State.load(std::memory_order_acquire) & mask) == mask) return next;
  return nullptr;
}

BlockPtr BlockChain::PopWaitByState(const BlockPtr& b, int mask) {
  if (!b) return nullptr;
  // Locked before the first look: links and bits change under mu_ too, so no change can slip in
  // between finding nothing and starting to wait.
  std::unique_lock lock(mu_);
  if (BlockPtr next = PopByState(b, mask)) return next;
  Waiter w{&b, mask};
  waiters_.push_back(&w);
  BlockPtr next;
  for (;;) {
    // The successor is tried before stopped_, so a block that is ready is still returned after
    // Stop.
    if ((next = PopByState(b, mask)) || stopped_) break;
    w.woken = false;
    w.cv.wait(lock);
  }
  // w lives on this stack; its pointer must leave the list before mu_ is let go.
  std::erase(waiters_, &w);
  return next;
}

void BlockChain::WakeLocked() {
  for (Waiter* w : waiters_) {
    if (w->woken) continue;
    if (stopped_ || PopByState(*w->after, w->mask)) {
      w->woken = true;
      // Under mu_: the waiter, on its own stack, cannot be gone yet.
      w->cv.notify_one();
    }
  }
}

Error BlockChain::SetNodeErr(Block& b, Error err) {
  std::lock_guard lock(mu_);
  if (!b.range || !b.range->node) return nullptr;
  return b.range->node->Err.StoreIfEmpty(std::move(err));
}

void BlockChain::SetRangeErr(Block& b, Error err) {
  std::lock_guard lock(mu_);
  if (b.range) b.range->Err.StoreIfEmpty(std::move(err));
}

void BlockChain::AddStateLocked(Block& b, int bits) {
  b.State.fetch_or(bits, std::memory_order_acq_rel);
}

void BlockChain::ReleaseLocked() {
  if (!release_mask_) return;
  for (;;) {
    // Tests the successor, never the held block itself, so the last block passed stays as the link
    // to the rest. With blocks 1 and 3 written the hold stops at 1; once 2 is written it moves on
    // to 3 in one call.
    BlockPtr next = blocks_->Next.load(std::memory_order_acquire);
    if (!next || (next->State.load(std::memory_order_acquire) & release_mask_) != release_mask_)
      return;
    blocks_ = std::move(next);
  }
}

void BlockChain::SetState(Block& b, int bits) {
  std::lock_guard lock(mu_);
  AddStateLocked(b, bits);
  if (bits & release_mask_) ReleaseLocked();
  WakeLocked();
}

void BlockChain::LinkLocked(const BlockPtr& after, BlockPtr b) {
  // The release store pairs with the acquire load in PopByState, which may run without mu_: a
  // reader that sees the link sees the block's fields filled.
  after->Next.store(std::move(b), std::memory_order_release);
}

void BlockChain::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  WakeLocked();
}

BlockReserve& BlockReserve::Process() {
  // Never destroyed: pools that outlive the process's statics still give
  // back to it.
  static BlockReserve* r = new BlockReserve(size_t(256) << 20, std::chrono::seconds(30));
  return *r;
}

BlockReserve::BlockReserve(size_t most_bytes, std::chrono::steady_clock::duration idle)
    : most_(most_bytes), idle_(idle), used_(std::chrono::steady_clock::now()) {
  expiry_ = std::jthread([this](std::stop_token s) { expire(s); });
}

BlockReserve::~BlockReserve() {
  expiry_.request_stop();
  // Assigning an empty jthread joins the old one, so expire has ended before the members it uses
  // are destroyed.
  expiry_ = std::jthread();
}

std::optional<Bytes> BlockReserve::TryGet(size_t at_least) {
  std::lock_guard lock(mu_);
  auto best = items_.end();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    // Best fit, so large buffers stay for large requests: of 4, 16 and 32 MiB, a request for 8
    // takes the 16.
    if (it->capacity() >= at_least && (best == items_.end() || it->capacity() < best->capacity()))
      best = it;
  }
  if (best == items_.end()) return std::nullopt;
  std::optional<Bytes> b(std::move(*best));
  items_.erase(best);
  held_ -= b->capacity();
  used_ = std::chrono::steady_clock::now();
  return b;
}

bool BlockReserve::Give(Bytes b) {
  const size_t room = b.capacity();
  if (room < kFrom) return false;
  {
    std::lock_guard lock(mu_);
    if (held_ + room > most_) return false;
  }
  // Zeroed outside the lock: 16 MiB takes milliseconds. The new elements
  // are made without a value, so the resize itself writes nothing.
  b.resize(room);
  std::memset(b.data(), 0, room);
  b.clear();
  std::lock_guard lock(mu_);
  // Checked again because others may give during the zeroing: with 240 of 256 MiB held, two 16 MiB
  // buffers can both pass the first check, but only one fits.
  if (held_ + room > most_) return false;
  held_ += room;
  used_ = std::chrono::steady_clock::now();
  items_.push_back(std::move(b));
  cv_.notify_all();
  return true;
}

size_t BlockReserve::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

void BlockReserve::expire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (items_.empty()) {
      cv_.wait(lock, stop, [&] { return !items_.empty(); });
      continue;
    }
    const auto until = used_ + idle_;
    if (std::chrono::steady_clock::now() < until) {
      // Notifications do not end this wait, only the deadline or a stop. If used_ moved meanwhile,
      // the loop works out a later deadline: last use at 20 s with 30 s idle means waking at 30
      // and sleeping on to 50.
      cv_.wait_until(lock, stop, until, [] { return false; });
      continue;
    }
    // Moved out under the lock but freed outside it, so unmapping many blocks does not hold up
    // TryGet and Give.
    std::vector<Bytes> gone = std::move(items_);
    items_.clear();
    held_ = 0;
    lock.unlock();
    gone.clear();
    lock.lock();
  }
}

BufferPool::~BufferPool() {
  if (!reserve_) return;
  // The reserve must outlive the pool. Buffers below kFrom are refused there and simply freed.
  for (Bytes& b : items_) (void)reserve_->Give(std::move(b));
}

std::optional<Bytes> BufferPool::TryGet(size_t at_least) {
  {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->capacity() < at_least) continue;
      std::optional<Bytes> b(std::move(*it));
      items_.erase(it);
      return b;
    }
  }
  if (reserve_ && at_least >= BlockReserve::kFrom) return reserve_->TryGet(at_least);
  return std::nullopt;
}

bool BufferPool::TryPut(Bytes b) {
  Bytes dropped;
  bool kept = true;
  {
    std::lock_guard lock(mu_);
    b.clear();
    if (items_.size() < capacity_) {
      items_.push_back(std::move(b));
      return true;
    }
    auto smallest = std::min_element(items_.begin(), items_.end(), [](const Bytes& x, const Bytes& y) {
      return x.capacity() < y.capacity();
    });
    // On equal room the newcomer is the one dropped; a pool of capacity 0 has no smallest and
    // lands here too.
    if (smallest == items_.end() || smallest->capacity() >= b.capacity()) {
      dropped = std::move(b);
      kept = false;
    } else {
      dropped = std::move(*smallest);
      items_.erase(smallest);
      items_.push_back(std::move(b));
    }
  }
  // Outside mu_, as Give may zero a whole block. The result speaks of b alone: true even when a
  // smaller buffer was pushed out for it.
  if (reserve_) (void)reserve_->Give(std::move(dropped));
  return kept;
}

size_t BufferPool::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace brimlet::xfer::partree
