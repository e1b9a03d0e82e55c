#include "xfer/tunnels/prime/sender.h"

#include <gtest/gtest.h>

#include "xfer/partree/test_info.h"
#include "testing/prime_testing.h"

namespace brimlet::xfer::tunnels::prime {
namespace {

using ptest::Bytes;

struct Fixture {
  ptest::Pair link;
  std::shared_ptr<db::Session> sess = testing::RunningSession();
  std::shared_ptr<partree::Partree> tree = std::make_shared<partree::Partree>();
  std::shared_ptr<partree::BufferPool> pool = std::make_shared<partree::BufferPool>(4);
  std::shared_ptr<partree::Reloader> rl;
  std::unique_ptr<ptest::Side> side;

  explicit Fixture(int64_t file = 10 << 20) {
    partree::PathPair pp{.Path = "/f", .FI = partree::testinfo::File(file), .Size = -1,
                         .Blocksize = 1 << 20};
    tree->WritePP(pp);
    (void)tree->Close();
    rl = std::make_shared<partree::Reloader>(sess, tree->Ranges(), pool);
    side = std::make_unique<ptest::Side>(link.a, false, rl, nullptr, sess);
  }
  Sender& S() { return *side->mt->sender(); }
  db::ProgressBar& P() { return sess->AD->ProgressBar; }
  // Seals every loaded block that is not sealed yet, n packets each.
  int64_t SealAll(int64_t next, int64_t n = 4) {
    for (partree::BlockPtr b = rl->GetHead()->Next.load(); b; b = b->Next.load()) {
      if (b->State.load() & partree::kStateSealed) continue;
      next = ptest::SealBlock(*rl, b, next, b->IsEnd() ? 0 : n, link.aead);
    }
    return next;
  }
  int Arrived() {
    int n = 0;
    (void)link.b->SetTimeout(0, 50000);
    Bytes buf(4096);
    while (link.b->Read(buf).ok()) ++n;
    return n;
  }
};

TEST(Sender, ReloadsOneBlockPlus50msWhileLittleIsUnsent) {
  Fixture f;
  f.side->spdo->SetBPS(80000000);
  f.S().Write(1);
  EXPECT_EQ(f.S().Reloads(), 1);
  EXPECT_EQ(f.S().LastReloadBudget(), 1048576 + 500000);
  // The reloader cut two blocks of the budget: 2 MiB are loaded.
  EXPECT_EQ(f.sess->AD->Reloaded.load(), 2 << 20);
  // More than one block loaded and unsent: nothing more is asked for.
  f.S().Write(1);
  EXPECT_EQ(f.S().Reloads(), 1);
  f.P().TransferredBytes = (2 << 20) - 1048576;
  f.S().Write(1);
  EXPECT_EQ(f.S().Reloads(), 2);
}

TEST(Sender, LaggingReceiverStopsLoadingButNotSending) {
  Fixture f;
  f.S().Write(1);  // loads the first blocks
  ASSERT_EQ(f.S().Reloads(), 1);
  f.SealAll(0);
  f.P().RADeltaRatio = 0.69;
  const partree::BlockPtr first = f.rl->GetHead()->Next.load();
  // A budget smaller than one packet writes one packet.
  Sender::Written w = f.S().Write(1);
  EXPECT_EQ(f.S().Cur(), first);
  EXPECT_EQ(w.n, 128);
  EXPECT_EQ(f.S().Reloads(), 1) << "nothing loaded while the receiver lags";
  EXPECT_EQ(f.side->mt->reliable().LSID.load(), 0);
  EXPECT_EQ(f.Arrived(), 1);
  f.P().RADeltaRatio = 1;
  f.P().WRDeltaRatio = 0.5;
  w = f.S().Write(1 << 20);
  EXPECT_EQ(f.S().Reloads(), 1);
  f.P().WRDeltaRatio = 1;
  // The rest goes out, back to back, until no ready block is left.
  EXPECT_EQ(f.P().TransferredBytes.load(), 128 + w.n);
  EXPECT_FALSE(w.eof);
}

// Figures of a session's third second at 200 ms and 5 % loss: 75 MiB
// assembled, 13 MiB rebuilt, the ratio under 0.7 and the lag many
// flights; what holds the rest open is either repairs not yet come (ids
// sent that the receiving side has not had in order) or a rebuild that
// lags the arrivals.
TEST(Sender, RepairsUnderWayDoNotHoldLoadingBackButASlowRebuildDoes) {
  struct Case {
    const char* name;
    int64_t unconfirmed_ids;  // sent above the receiving side's contiguous id
    bool loads;
  } cases[] = {
      {"the repairs hold the blocks open", 45000, true},
      {"every id arrived, the rebuild lags", 0, false},
      {"a few repairs, the rebuild lags", 2000, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.S().Write(1);
    ASSERT_EQ(f.S().Reloads(), 1);
    f.SealAll(0);
    f.sess->MaxBlockSize = 1 << 20;
    f.P().AssembledBytes = 75 << 20;
    f.P().RebuiltBytes = 13 << 20;
    f.P().WrittenBytes = 13 << 20;
    // A flight of 200 ms at 8 Mbit/s and a block, 1.25 MB: the lag is
    // fifty of them.
    f.link.a->Rtt()->SetRttRTO(std::chrono::milliseconds(200), std::chrono::milliseconds(300));
    f.side->spdo->SetBPS(8e6);
    f.side->mt->PaceRatios();
    ASSERT_LT(f.P().RADeltaRatio.load(), 0.7);
    reliable::Reliable& r = f.side->mt->reliable();
    r.LSID = 50000;
    r.MCID = 50000 - c.unconfirmed_ids;
    f.P().TransferredBytes = f.sess->AD->Reloaded.load();  // nothing loaded is unsent
    (void)f.S().Write(1);
    EXPECT_EQ(f.S().Reloads() > 1, c.loads) << c.name;
    EXPECT_EQ(f.S().PausedByRatio() + f.S().PausedByLag() == 0, c.loads) << c.name;
  }
}

TEST(Sender, WritesToTheEndAndReportsIt) {
  Fixture f(1000);
  int64_t next = 0;
  Sender::Written w;
  for (int i = 0; i < 10 && !w.eof; ++i) {
    w = f.S().Write(1 << 20);
    next = f.SealAll(next, 2);
  }
  EXPECT_TRUE(w.eof);
  EXPECT_TRUE(f.S().Cur()->IsEnd());
  EXPECT_TRUE(partree::IsEndOfData(w.err));
  // The head and the content: 2 packets each; the end block writes none.
  EXPECT_EQ(f.Arrived(), 4);
  EXPECT_TRUE(f.S().More());
  EXPECT_EQ(f.S().WriteEOF().n, 0);
}

// Up to the bytes allowed, each repair goes twice, back to back.
TEST(Sender, ResendsLostRangesFromTheSameBytes) {
  struct Case {
    int64_t twice;   // bytes that may go twice
    int doubled;     // of the three repairs
  };
  for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{2 * 128 + 100, 2}, Case{1 << 20, 3}}) {
    SCOPED_TRACE(c.twice);
    Fixture f;
    f.S().Write(1);
    f.SealAll(0, 10);
    f.S().Write(1 << 20);
    ASSERT_GT(f.Arrived(), 10);
    auto blocks = std::vector<partree::BlockPtr>();
    for (auto b = f.rl->GetHead()->Next.load(); b; b = b->Next.load()) blocks.push_back(b);
    ASSERT_GE(blocks.size(), 3u);
    MainTunnel& mt = *f.side->mt;
    auto& lost = mt.cache().LostSKP();
    mt.reliable().MCID = 4;
    lost.Set({2, 4, {}}, reliable::Lost{nullptr, blocks[0]});   // at or below MCID: dropped
    lost.Set({5, 8, {}}, reliable::Lost{nullptr, blocks[0]});   // rewritten: 5, 6, 7
    lost.Set({10, 12, {}}, reliable::Lost{nullptr, blocks[1]}); // its block acknowledged
    // Block 1 acknowledged: its range is dropped unwritten.
    blocks[1]->State.fetch_or(partree::kStateAcked);
    EXPECT_TRUE(f.S().More());
    int64_t twice = c.twice;
    reliable::SendResult r = f.S().Resend(1 << 20, c.twice < 0 ? nullptr : &twice);
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.n, (3 + c.doubled) * 128);
    EXPECT_EQ(f.P().RetransferredBytes.load(), (3 + c.doubled) * 128);
    if (c.twice >= 0) EXPECT_EQ(twice, c.twice - c.doubled * 128);
    (void)f.link.b->SetTimeout(0, 50000);
    for (int64_t id = 5; id < 8; ++id) {
      for (int k = 0; k < (id - 5 < c.doubled ? 2 : 1); ++k) {
        Bytes buf(4096);
        auto got = f.link.b->Read(buf);
        ASSERT_TRUE(got.ok());
        buf.resize(size_t(got.n));
        const auto want = blocks[0]->Packets[size_t(id)];
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin(), buf.end())) << id;
      }
    }
    Bytes extra(4096);
    EXPECT_FALSE(f.link.b->Read(extra).ok()) << "nothing beyond the copies";
    EXPECT_EQ(lost.Len(), 0);
  }
}

TEST(Sender, BufferOfABlockBeingRewrittenIsNotRecycled) {
  Fixture f;
  f.S().Write(1);
  f.SealAll(0, 10);
  f.S().Write(1 << 20);
  partree::BlockPtr b0 = f.rl->GetHead()->Next.load();
  MainTunnel& mt = *f.side->mt;
  mt.cache().LostSKP().Set({1, 10, {}}, reliable::Lost{nullptr, b0});
  // One packet rewritten; the rest of the range stays in hand, pinned.
  EXPECT_EQ(f.S().Resend(1).n, 128);
  ASSERT_EQ(b0->Rewriters.load(), 1);
  const size_t before = f.pool->Len();
  f.rl->Reap(b0->HighID.load() - 1);
  EXPECT_EQ(f.pool->Len(), before) << "a pinned buffer is not given out for reuse";
  EXPECT_FALSE(b0->Packets.empty());
  // The rest is then skipped as acknowledged (ids at or below MCID).
  mt.reliable().MCID = b0->HighID.load() - 1;
  EXPECT_EQ(f.S().Resend(1 << 20).n, 0);
  EXPECT_EQ(b0->Rewriters.load(), 0);
  // An unpinned block's buffer does go back.
  partree::BlockPtr b1 = b0->Next.load();
  f.rl->Reap(b1->HighID.load() - 1);
  EXPECT_EQ(f.pool->Len(), before + 1);
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::prime
