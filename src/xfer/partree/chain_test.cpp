#include "xfer/partree/chain.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "testing/helpers.h"

namespace brimlet::xfer::partree {
namespace {

class TestChain : public BlockChain {
 public:
  using BlockChain::BlockChain;
  BlockPtr Add(int state) {
    auto b = std::make_shared<Block>();
    b->State = state;
    std::lock_guard lock(mu_);
    LinkLocked(last_ ? last_ : blocks_, b);
    last_ = b;
    WakeLocked();
    return b;
  }

 private:
  BlockPtr last_;
};

TEST(BlockChain, PopWaitByStateWaitsForEveryBit) {
  Partree t;
  TestChain c(t.Ranges(), 0);
  BlockPtr head = c.GetHead();
  EXPECT_EQ(head->Kind, kBlockHead);
  EXPECT_EQ(head->range, t.Ranges());
  EXPECT_EQ(c.PopByState(head, 0), nullptr);  // no successor: at once

  BlockPtr b = c.Add(0);
  std::atomic<bool> got{false};
  std::atomic<int> tid{0};
  std::thread waiter([&] {
    tid = testing::ThreadID();
    BlockPtr r = c.PopWaitByState(head, kStateRead | kStateSealed);
    EXPECT_EQ(r, b);
    got = true;
  });
  EXPECT_TRUE(testing::Eventually([&] { return testing::Sleeping(tid); }));
  c.SetState(*b, kStateRead);
  // An absence: one bit of two does not end the wait. A slow waiter can
  // only hide a wrong wake-up here, not make one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(c.PopByState(head, 6), nullptr);
  EXPECT_EQ(c.PopByState(head, kStateRead), b);
  c.SetState(*b, kStateSealed);
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(b->State.load(), 6);
}

// Each waiter is woken by the change that ends its own wait, whatever
// else happens to the chain meanwhile: blocks marked out of order, a
// block linked already carrying the bits, marks that end no wait.
TEST(BlockChain, EveryWaiterIsWokenByItsOwnBlock) {
  Partree t;
  TestChain c(t.Ranges(), 0);
  BlockPtr head = c.GetHead();
  BlockPtr b1 = c.Add(0), b2 = c.Add(0), b3 = c.Add(0);
  std::future<BlockPtr> w1, w2, w3, w4, w5, w6, w7, w8;
  // A wake that got lost fails the test rather than hanging it: the chain
  // is stopped before the futures are joined.
  struct StopFirst {
    TestChain& c;
    ~StopFirst() { c.Stop(); }
  } stop_first{c};
  auto wait = [&](const BlockPtr& after, int mask) {
    return std::async(std::launch::async, [&c, after, mask] { return c.PopWaitByState(after, mask); });
  };
  auto ready = [](std::future<BlockPtr>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  w1 = wait(head, kStateRead);
  w2 = wait(b1, kStateRead);
  w3 = wait(b2, kStateRead | kStateSealed);
  w4 = wait(b3, kStateRead);  // b3 has no successor yet
  c.SetState(*b3, kStateRead);     // ends no wait: w3 also needs sealed
  c.SetState(*b2, kStateSealed);   // neither: b2 is not read
  c.SetState(*b3, kStateSealed);
  ASSERT_TRUE(testing::Eventually([&] { return ready(w3); }));
  EXPECT_EQ(w3.get(), b3);
  c.SetState(*b2, kStateRead);
  ASSERT_TRUE(testing::Eventually([&] { return ready(w2); }));
  EXPECT_EQ(w2.get(), b2);
  BlockPtr b4 = c.Add(kStateRead);  // linked with the bits already set
  ASSERT_TRUE(testing::Eventually([&] { return ready(w4); }));
  EXPECT_EQ(w4.get(), b4);
  EXPECT_FALSE(ready(w1));  // b1 was never marked read
  EXPECT_EQ(c.PopByState(head, kStateRead), nullptr);
  c.SetState(*b1, kStateRead);
  ASSERT_TRUE(testing::Eventually([&] { return ready(w1); }));
  EXPECT_EQ(w1.get(), b1);
  // Two waiters on one block both go once it is ready.
  w5 = wait(b4, 0);
  w6 = wait(b4, kStateRead);
  BlockPtr b5 = c.Add(kStateRead);
  ASSERT_TRUE(testing::Eventually([&] { return ready(w5) && ready(w6); }));
  EXPECT_EQ(w5.get(), b5);
  EXPECT_EQ(w6.get(), b5);
  // A stop ends every wait still open.
  w7 = wait(b5, 0);
  w8 = wait(head, kStateWritten);
  c.Stop();
  ASSERT_TRUE(testing::Eventually([&] { return ready(w7) && ready(w8); }));
  EXPECT_EQ(w7.get(), nullptr);
  EXPECT_EQ(w8.get(), nullptr);
}

TEST(BlockChain, StopWakesWaiters) {
  Partree t;
  TestChain c(t.Ranges(), 0);
  BlockPtr head = c.GetHead();
  std::atomic<int> tid{0};
  std::thread waiter([&] {
    tid = testing::ThreadID();
    EXPECT_EQ(c.PopWaitByState(head, kStateRead), nullptr);
  });
  EXPECT_TRUE(testing::Eventually([&] { return testing::Sleeping(tid); }));
  c.Stop();
  waiter.join();
}

TEST(BlockChain, ErrorsKeepTheFirstAndLookUpTheTree) {
  Partree t;
  PathPair pp{.Path = "/a/b"};
  Range* r = t.WritePP(pp);
  TestChain c(t.Ranges(), 0);
  BlockPtr b = c.Add(0);
  b->range = r;
  EXPECT_EQ(b->GetErr(), nullptr);
  Error up = MakeError("folder gone");
  t.SetErr("/a", up);
  EXPECT_EQ(b->GetErr(), up);  // an ancestor's error
  Error re = MakeError("range");
  c.SetRangeErr(*b, re);
  c.SetRangeErr(*b, MakeError("later"));
  EXPECT_EQ(b->GetErr(), re);
  Error own = MakeError("own");
  b->Err.Store(own);
  EXPECT_EQ(b->GetErr(), own);
  Error ne = MakeError("node");
  EXPECT_EQ(c.SetNodeErr(*b, ne), ne);
  EXPECT_EQ(c.SetNodeErr(*b, MakeError("again")), ne);
}

TEST(BlockChain, ReleasesBlocksOnceEveryEarlierBlockIsDone) {
  Partree t;
  TestChain c(t.Ranges(), kStateWritten);
  BlockPtr b1 = c.Add(0), b2 = c.Add(0), b3 = c.Add(0);
  std::weak_ptr<Block> w1 = b1, w2 = b2;
  b1.reset();
  b2.reset();
  c.SetState(*w2.lock(), kStateWritten);  // out of order: b1 still pending
  EXPECT_FALSE(w1.expired());
  EXPECT_FALSE(w2.expired());
  c.SetState(*w1.lock(), kStateWritten);
  // The chain keeps the newest released block as its head; the older goes.
  EXPECT_TRUE(w1.expired());
  EXPECT_EQ(c.GetHead().get(), w2.lock().get());
  c.SetState(*b3, kStateWritten);
  EXPECT_TRUE(w2.expired());
}

TEST(BlockChain, LongChainIsFreedWithoutRecursion) {
  Partree t;
  auto c = std::make_unique<TestChain>(t.Ranges(), 0);
  for (int i = 0; i < 500000; ++i) c->Add(0);
  c.reset();  // would overflow the stack if each block freed the next
  SUCCEED();
}

TEST(BufferPool, NeverWaits) {
  BufferPool p(2);
  EXPECT_FALSE(p.TryGet().has_value());
  Bytes b(100, 1);
  b.reserve(4096);
  EXPECT_TRUE(p.TryPut(std::move(b)));
  EXPECT_TRUE(p.TryPut(Bytes(10)));
  EXPECT_FALSE(p.TryPut(Bytes(10)));  // full: dropped
  auto got = p.TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_GE(got->capacity(), 4096u);  // capacity kept for reuse
}

Bytes WithRoom(size_t n) {
  Bytes b;
  b.reserve(n);
  return b;
}

// A buffer too small for the block asked for is passed over and kept for
// a smaller one; a full pool keeps its largest buffers.
TEST(BufferPool, HandsOutBuffersThatFitAndKeepsTheLargest) {
  BufferPool p(2);
  EXPECT_TRUE(p.TryPut(WithRoom(16)));  // an entry's name, say
  EXPECT_TRUE(p.TryPut(WithRoom(4096)));
  auto got = p.TryGet(1024);
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->capacity(), 4096u);  // not the older, smaller one
  EXPECT_FALSE(p.TryGet(1024).has_value());
  EXPECT_EQ(p.Len(), 1u);  // the small one stays
  ASSERT_TRUE(p.TryGet(8).has_value());

  EXPECT_TRUE(p.TryPut(WithRoom(64)));
  EXPECT_TRUE(p.TryPut(WithRoom(128)));
  EXPECT_TRUE(p.TryPut(WithRoom(4096)));   // full: the 64 gives way
  EXPECT_FALSE(p.TryPut(WithRoom(128)));   // none smaller: dropped
  std::vector<size_t> held;
  while (auto b = p.TryGet()) held.push_back(b->capacity());
  ASSERT_EQ(held.size(), 2u);
  EXPECT_GE(held[0], 128u);
  EXPECT_LT(held[0], 4096u);
  EXPECT_GE(held[1], 4096u);
}

// A block buffer as a transfer leaves it: filled with its bytes.
Bytes Filled(size_t n, uint8_t with) {
  Bytes b(n);
  std::memset(b.data(), with, n);
  return b;
}

constexpr size_t kBlk = 2 * BlockReserve::kFrom;
constexpr auto kLong = std::chrono::hours(1);

// The blocks of a transfer that ended serve the next one's first blocks,
// the same memory and none of the bytes: resized before it is filled, a
// buffer from the reserve shows zeros, not what the transfer before held.
TEST(BlockReserve, HandsAnEndedTransfersBlocksOnWithoutTheirBytes) {
  BlockReserve reserve(4 * kBlk, kLong);
  std::vector<const uint8_t*> first;
  {
    BufferPool ended(8, &reserve);
    for (uint8_t i = 1; i <= 3; ++i) {
      Bytes b = Filled(kBlk, 0xA0 + i);
      first.push_back(b.data());
      ASSERT_TRUE(ended.TryPut(std::move(b)));
    }
    ASSERT_TRUE(ended.TryPut(Filled(64, 0xEE)));  // an entry's name: not a block
    EXPECT_EQ(reserve.HeldBytes(), 0u);  // the pool's own while it lives
  }
  EXPECT_EQ(reserve.HeldBytes(), 3 * kBlk);

  BufferPool next(8, &reserve);
  EXPECT_FALSE(next.TryGet(64).has_value());  // no block: nothing drawn
  for (int i = 0; i < 3; ++i) {
    std::optional<Bytes> b = next.TryGet(kBlk);
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->empty());
    EXPECT_NE(std::find(first.begin(), first.end(), b->data()), first.end());
    b->resize(b->capacity());  // makes no values: what was there shows
    EXPECT_EQ(std::count(b->begin(), b->end(), uint8_t{0}), std::ptrdiff_t(b->size()));
  }
  EXPECT_FALSE(next.TryGet(kBlk).has_value());  // spent: the caller allocates
  EXPECT_EQ(reserve.HeldBytes(), 0u);
}

// The reserve holds no more than its bound and hands out the smallest
// buffer that fits; a full pool's dropped block goes to it too.
TEST(BlockReserve, KeepsWithinItsBoundAndFitsTheAsk) {
  BlockReserve reserve(3 * kBlk, kLong);
  EXPECT_FALSE(reserve.Give(Filled(BlockReserve::kFrom - 1, 1)));
  EXPECT_TRUE(reserve.Give(Filled(2 * kBlk, 2)));
  EXPECT_TRUE(reserve.Give(Filled(kBlk, 3)));
  EXPECT_FALSE(reserve.Give(Filled(kBlk, 4)));  // over the bound: freed
  EXPECT_EQ(reserve.HeldBytes(), 3 * kBlk);
  EXPECT_FALSE(reserve.TryGet(3 * kBlk).has_value());
  std::optional<Bytes> small = reserve.TryGet(kBlk - 1);
  ASSERT_TRUE(small.has_value());
  EXPECT_LT(small->capacity(), 2 * kBlk);  // not the larger one

  BufferPool full(1, &reserve);
  ASSERT_TRUE(full.TryPut(Filled(kBlk, 5)));
  EXPECT_FALSE(full.TryPut(Filled(kBlk, 6)));  // no room in the pool
  EXPECT_EQ(reserve.HeldBytes(), 3 * kBlk);
  EXPECT_EQ(full.Len(), 1u);
}

// Nobody took from it or gave to it for its idle time: everything goes.
TEST(BlockReserve, LetsGoWhenIdle) {
  BlockReserve reserve(4 * kBlk, std::chrono::milliseconds(20));
  ASSERT_TRUE(reserve.Give(Filled(kBlk, 1)));
  ASSERT_TRUE(reserve.Give(Filled(kBlk, 2)));
  EXPECT_TRUE(testing::Eventually([&] { return reserve.HeldBytes() == 0; }));
  EXPECT_FALSE(reserve.TryGet(kBlk).has_value());
  ASSERT_TRUE(reserve.Give(Filled(kBlk, 3)));  // kept again, and let go again
  EXPECT_TRUE(testing::Eventually([&] { return reserve.HeldBytes() == 0; }));
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  std::atomic<int> tid{0};
  std::thread producer([&] {
    tid = testing::ThreadID();
    EXPECT_TRUE(q.Push(3));
  });
  EXPECT_TRUE(testing::Eventually([&] { return testing::Sleeping(tid); }));  // blocked: full
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(Bytes, LargeBuffersStartOnAPage) {
  for (size_t n : {size_t(64) << 10, size_t(1) << 20, size_t(16) << 20}) {
    Bytes b(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u) << n;
    b.resize(n * 2);  // a reallocation keeps it
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u) << n;
  }
  Bytes small(100, 7);
  small.resize(70000);  // from the plain allocation to the aligned one
  EXPECT_EQ(small[99], 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small.data()) % 4096, 0u);
}

// Blocks of 2 MiB and more are mapped on their own, on a huge page's
// boundary: each keeps every byte written to it while others come and go,
// and a freed one is gone from the address space, not kept by the process.
TEST(Bytes, BlockSizedBuffersAreMappedOnTheirOwn) {
  const size_t sizes[] = {size_t(2) << 20, (size_t(2) << 20) + 1, (size_t(5) << 20) + 123,
                          size_t(16) << 20, (size_t(16) << 20) + 4095};
  std::vector<Bytes> held;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    Bytes b(sizes[i]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % (size_t(2) << 20), 0u) << sizes[i];
    std::memset(b.data(), int(i + 1), b.size());
    held.push_back(std::move(b));
  }
  auto intact = [](const Bytes& b, int v) {
    for (size_t at = 0; at < b.size(); at += 4096) {
      if (b[at] != v || b[std::min(at + 4095, b.size() - 1)] != v) return false;
    }
    return b.back() == v;
  };
  uint8_t* gone = held[1].data();
  const size_t gone_len = held[1].size();
  held[1] = Bytes();
  unsigned char vec[1];
  EXPECT_EQ(::mincore(gone, 4096, vec), -1) << "a freed block's first page is still mapped";
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(::mincore(gone + (gone_len & ~size_t(4095)), 4096, vec), -1) << "nor its last";
  held[3] = Bytes();
  Bytes more((size_t(3) << 20) + 7, 0x5a);
  for (size_t i : {0, 2, 4}) EXPECT_TRUE(intact(held[i], int(i + 1))) << sizes[i];
  EXPECT_TRUE(intact(more, 0x5a));
  // Grown from the plain allocation into a mapping of its own, a buffer
  // keeps its bytes.
  Bytes grown(size_t(1) << 20, 9);
  grown.resize(size_t(4) << 20);
  EXPECT_EQ(grown[(size_t(1) << 20) - 1], 9);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(grown.data()) % (size_t(2) << 20), 0u);
}

}  // namespace
}  // namespace brimlet::xfer::partree
