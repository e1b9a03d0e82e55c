// The chain of blocks that a session's stages hand on by state bits: the
// reader marks a block read, the sealing stage sealed, the peer's
// acknowledgement acknowledged (sending side); the rebuilder marks it
// rebuilt, the writer written (receiving side). Each stage keeps the last
// block it handled and waits for its successor to reach the bits of the
// stage before it.
//
//   auto b = chain.GetHead();
//   while ((b = chain.PopWaitByState(b, kStateRead)) && !b->IsEnd()) {
//     ... seal b ...
//     chain.SetState(*b, kStateSealed);
//   }
//
// Blocks are shared: the chain releases its hold on a block once it and
// every block before it carry the chain's release bits (acknowledged or
// written), so memory holds only the blocks some stage still needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "xfer/partree/partree.h"

namespace brimlet::xfer::partree {

// Block kinds beyond the node kinds.
inline constexpr uint8_t kBlockHead = 0;
inline constexpr uint8_t kBlockErrSize = 17;
inline constexpr uint8_t kBlockContent = 18;
inline constexpr uint8_t kBlockErrText = 19;
inline constexpr uint8_t kBlockEnd = 21;

// Block state bits.
inline constexpr int kStateRead = 2;
inline constexpr int kStateSealed = 4;
inline constexpr int kStateRebuilt = 32;
inline constexpr int kStateWritten = 64;
inline constexpr int kStateAcked = 128;

// Room of at least bytes for a block, on a 2 MiB boundary and marked for
// the kernel's huge pages, and its release (the same bytes). A fresh
// 16 MiB block took 4,096 page faults to fill, each a trip through the
// host on a virtual machine; on huge pages it takes eight.
inline constexpr size_t kHugeFrom = size_t(2) << 20;
void* HugeAllocate(size_t bytes);
void HugeDeallocate(void* p, size_t bytes) noexcept;

// Makes elements without a value when none is given: a byte buffer that
// is resized gets room, not zeros. The engine's buffers are always filled
// before they are read (a read, a seal, a received datagram), and zeroing
// 16 MiB blocks again on every reuse cost the sender a tenth of its time.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  // Large buffers (blocks) start on a page, which their size makes free
  // and which a file's pages line up with, and from kHugeFrom on they are
  // mappings of their own on huge pages; small ones (datagrams) keep the
  // plain allocation. The same size decides in deallocate, as the vector
  // hands back its capacity.
  static constexpr size_t kPageAlign = 4096;
  static constexpr size_t kAlignFrom = size_t(64) << 10;

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kAlignFrom) return std::allocator<T>::allocate(n);
    if (n * sizeof(T) >= kHugeFrom) return static_cast<T*>(HugeAllocate(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kPageAlign}));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kAlignFrom) return std::allocator<T>::deallocate(p, n);
    if (n * sizeof(T) >= kHugeFrom) return HugeDeallocate(p, n * sizeof(T));
    ::operator delete(p, n * sizeof(T), std::align_val_t{kPageAlign});
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A buffer of the data path. Bytes(n) and resize(n) leave the new bytes
// unset; Bytes(n, 0) and assign(n, 0) zero them. Append with AppendBytes,
// which copies as one block.
using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Appends data to b in one copy.
inline void AppendBytes(Bytes& b, std::span<const uint8_t> data) {
  if (data.empty()) return;
  const size_t at = b.size();
  b.resize(at + data.size());
  std::memcpy(b.data() + at, data.data(), data.size());
}

struct Block {
  uint8_t Kind = kBlockHead;
  // Packet ids LowID up to and excluding HighID, set by the sealing stage.
  std::atomic<int64_t> LowID{0};
  std::atomic<int64_t> HighID{0};
  int64_t Offset = 0;
  int64_t Size = 0;
  Bytes Raw;
  // The sealed datagrams (header and sealed bytes), views into
  // PacketBuffer; filled by the sealing stage before it marks the block.
  std::vector<std::span<const uint8_t>> Packets;
  Bytes PacketBuffer;
  Range* range = nullptr;
  std::atomic<std::shared_ptr<Block>> Next;
  ErrorSlot Err;
  std::atomic<int> State{0};
  // Tasks reading Packets to write them again. The reloader gives the
  // packet buffer back for reuse only while none does; a rewriter first
  // pins the block, then checks that it is not acknowledged.
  std::atomic<int> Rewriters{0};

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // Unlinks the blocks behind it that nobody else holds one by one, so a
  // long chain is not freed by recursion.
  ~Block();

  // The block's own error, else its range's, else the first on the
  // range's node or its ancestors.
  Error GetErr() const;
  bool IsEnd() const { return IsEndOfData(Err.Load()); }
};
using BlockPtr = std::shared_ptr<Block>;

// The chain as the workers see it.
class Source {
 public:
  virtual ~Source() = default;
  virtual BlockPtr GetEOF() const = 0;
  virtual BlockPtr GetHead() const = 0;
  // The successor when it holds every bit of the mask; never waits.
  virtual BlockPtr PopByState(const BlockPtr& b, int mask) const = 0;
  // Waits until b has a successor holding every bit of the mask. nullptr
  // once the chain is stopped.
  virtual BlockPtr PopWaitByState(const BlockPtr& b, int mask) = 0;
  virtual Error SetNodeErr(Block& b, Error err) = 0;
  virtual void SetRangeErr(Block& b, Error err) = 0;
  // Adds the bits to the block's state and wakes the waiters whose wait
  // that ends.
  virtual void SetState(Block& b, int bits) = 0;
  // Wakes every waiter for good: the session is over.
  virtual void Stop() = 0;
};

// Every change of a link or a state bit is made under mu_, and each one
// wakes only the waiters whose wait it ends: a stage waits for the one
// block after its own, and many readers mark blocks in any order, so
// waking every waiter on every mark (the sealing stage, the dispatcher)
// cost more than the marks themselves.
class BlockChain : public Source {
 public:
  // A head block of kind 0 on the range. release_mask: the bits after
  // which the chain no longer holds a block.
  BlockChain(Range* first, int release_mask);

  BlockPtr GetEOF() const override;
  BlockPtr GetHead() const override;
  BlockPtr PopByState(const BlockPtr& b, int mask) const override;
  BlockPtr PopWaitByState(const BlockPtr& b, int mask) override;
  Error SetNodeErr(Block& b, Error err) override;
  void SetRangeErr(Block& b, Error err) override;
  void SetState(Block& b, int bits) override;
  void Stop() override;

 protected:
  // The caller holds mu_.
  void LinkLocked(const BlockPtr& after, BlockPtr b);
  void AddStateLocked(Block& b, int bits);
  void ReleaseLocked();
  // Wakes each waiter whose successor now holds its bits (or all once
  // stopped); after every change of links or states, before mu_ is let go.
  void WakeLocked();

  mutable std::mutex mu_;
  BlockPtr blocks_;  // the oldest block the chain still holds
  BlockPtr eof_;
  const int release_mask_;
  bool stopped_ = false;

 private:
  // One task in PopWaitByState: on its own stack, listed under mu_.
  struct Waiter {
    const BlockPtr* after;
    int mask;
    bool woken = false;
    std::condition_variable cv;
  };
  std::vector<Waiter*> waiters_;
};

// Block buffers kept between transfers. Each transfer's pools start
// empty and the allocator hands a freed 16 MiB block back to the system,
// so every transfer's first session faulted its blocks in afresh (six to
// nine of them, some 37,000 page faults a session, each a trip through
// the host on a virtual machine) where later sessions reused theirs. A
// pool made with a reserve takes from it what it lacks and gives it its
// buffers when it goes.
//
// Only block-sized buffers are kept, up to a bound in bytes; a reserve
// nobody took from or gave to for its idle time lets everything go, so
// an idle daemon holds nothing for long. A buffer is zeroed as it comes
// in: one transfer's bytes never reach another through the room of a
// block that is resized before it is filled (the engine's buffers make
// elements without a value).
class BlockReserve {
 public:
  // Buffers smaller than this are no block's and are not kept.
  static constexpr size_t kFrom = size_t(1) << 20;
  // The process's: 16 blocks of the default 16 MiB, what one session
  // holds at once (the peer's lead of some eight blocks, the block being
  // filled and those being written) with room to spare; let go after 30 s
  // without a transfer.
  static BlockReserve& Process();

  BlockReserve(size_t most_bytes, std::chrono::steady_clock::duration idle);
  ~BlockReserve();
  BlockReserve(const BlockReserve&) = delete;
  BlockReserve& operator=(const BlockReserve&) = delete;

  // The smallest kept buffer with room for at_least bytes, empty.
  std::optional<Bytes> TryGet(size_t at_least);
  // Keeps b, zeroed and emptied, while the bound allows; false: dropped.
  bool Give(Bytes b);
  size_t HeldBytes() const;

 private:
  void expire(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Bytes> items_;
  size_t held_ = 0;
  const size_t most_;
  const std::chrono::steady_clock::duration idle_;
  std::chrono::steady_clock::time_point used_;
  std::jthread expiry_;
};

// A bounded pool of byte buffers; neither side ever waits: a pool without
// a buffer that fits gives nothing, and a buffer that finds the pool full
// takes the place of a smaller one or is dropped. A buffer passed over
// stays for a smaller block: taken for a larger one it was grown into
// fresh memory, and a pool that the small buffers of entry names and small
// files had filled made every block of a large file after them fresh
// memory (a fault a page, each a trip through the host on a virtual
// machine), while the blocks' own buffers were dropped for want of room.
//
// With a reserve, a block-sized buffer the pool lacks comes from the
// reserve, one it would drop goes there, and so do all it holds when it
// goes.
class BufferPool {
 public:
  explicit BufferPool(size_t capacity, BlockReserve* reserve = nullptr)
      : capacity_(capacity), reserve_(reserve) {}
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // The longest-held buffer with room for at_least bytes.
  std::optional<Bytes> TryGet(size_t at_least = 0);
  bool TryPut(Bytes b);  // false: dropped (or given to the reserve)
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::deque<Bytes> items_;
  size_t capacity_;
  BlockReserve* reserve_;
};

// A bounded FIFO between tasks: Push waits for room, Pop for an element,
// both give up once the queue is closed (Pop after draining it).
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Every wake-up is given after the lock is let go: a task woken while
  // the waker still held it would only wake to wait for the lock, a second
  // sleep and wake-up on each hand-off.
  bool Push(T v) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }
  bool TryPush(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }
  // Waits at most d for room; false when it timed out or the queue is
  // closed (v is then left as it was).
  template <class D>
  bool PushFor(T& v, D d) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait_for(lock, d, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> Pop() {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      v = TakeLocked();
    }
    if (v) not_full_.notify_one();
    return v;
  }
  std::optional<T> TryPop() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      v = TakeLocked();
    }
    if (v) not_full_.notify_one();
    return v;
  }
  // Waits at most d for an element.
  template <class D>
  std::optional<T> PopFor(D d) {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
      v = TakeLocked();
    }
    if (v) not_full_.notify_one();
    return v;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace brimlet::xfer::partree
