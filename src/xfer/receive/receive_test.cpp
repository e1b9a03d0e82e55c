#include "xfer/receive/receive.h"

#include <gtest/gtest.h>

#include "db/session.h"
#include "structs/byteorder.h"
#include "testing/helpers.h"
#include "testing/stream_tunnel.h"

namespace brimlet::xfer::receive {
namespace {

// A session's socket with a peer connected to it, and the run around it.
struct Link {
  std::shared_ptr<hznetwork::Socketer> soc =
      *hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
  std::shared_ptr<hznetwork::Socketer> peer =
      *hznetwork::Socketer::Dial("127.0.0.1:0", soc->LocalAddr().String());
  std::shared_ptr<db::Session> sess = testing::RunningSession();
  std::unique_ptr<run::Run> run = testing::TunnelRun(sess, true);
  Link() {
    soc->Dial(peer->LocalAddr().String());
    soc->PacketSize = 1440;
    (void)soc->SetReadBuffer(4 << 20);
  }
};

TEST(Receiver, ReadsDatagramsInBatchesAndStopsWithTheSession) {
  Link l;
  auto& [soc, peer, sess, run] = l;
  EXPECT_EQ(Receiver::New(*run, nullptr).code(), 500);
  auto rx = Receiver::New(*run, soc);
  ASSERT_TRUE(rx.ok());
  // A recycled buffer comes back from the free queue and is used again.
  auto free = std::make_shared<BatchQueue>(kQueueCapacity);
  Batch recycled(kBatchSize, 0xee);
  const uint8_t* mark = recycled.data();
  free->TryPush(std::move(recycled));
  std::vector<uint8_t> d(1468, 5);
  for (int i = 0; i < 50; ++i) {
    d[0] = 16;
    structs::PutI64(d.data() + 4, i);
    ASSERT_TRUE(peer->Write(d).ok());
  }
  auto out = (*rx)->Recv(free);
  int got = 0;
  bool reused = false;
  while (got < 50) {
    auto b = out->PopFor(std::chrono::seconds(3));
    ASSERT_TRUE(b.has_value()) << got;
    if (b->data() == mark) reused = true;
    size_t n = 0;
    ForEachRecord(*b, [&](uint8_t* rec, size_t len) {
      EXPECT_EQ(len, 1468u);
      EXPECT_EQ(structs::GetI64(rec + 4 + 4), got + int64_t(n));
      ++n;
    });
    got += int(n);
  }
  EXPECT_TRUE(reused);
  EXPECT_EQ(got, 50);
  sess->Exit();
  (*rx)->Join();
  EXPECT_TRUE(out->Closed());
}

TEST(Receiver, FastStreamsWaitForFullerBatchesAndLoseNothing) {
  // Bursts of datagrams close together: once their rate is known, a batch
  // that emptied the socket waits a little for more before it goes on,
  // and every datagram still comes once and in order.
  Link l;
  auto& [soc, peer, sess, run] = l;
  auto rx = Receiver::New(*run, soc);
  ASSERT_TRUE(rx.ok());
  auto out = (*rx)->Recv(std::make_shared<BatchQueue>(kQueueCapacity));
  std::vector<uint8_t> d(1468, 5);
  d[0] = 16;
  int64_t sent = 0, got = 0;
  auto take = [&] {
    while (auto b = out->TryPop()) {
      ForEachRecord(*b, [&](uint8_t* rec, size_t len) {
        EXPECT_EQ(len, 1468u);
        EXPECT_EQ(structs::GetI64(rec + 4 + 4), got);
        ++got;
      });
    }
  };
  // The next burst once the last has come, so the socket never overflows
  // however slow the machine.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        take();
        if (got < sent) return false;
        if ((*rx)->Lingered() > 0) return true;
        for (int i = 0; i < 200; ++i) {
          structs::PutI64(d.data() + 4, sent++);
          EXPECT_TRUE(peer->Write(d).ok());
        }
        return false;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(got, sent);
  EXPECT_EQ((*rx)->Dropped(), 0u);
  sess->Exit();
  (*rx)->Join();
}

TEST(Receiver, ForEachRecordStopsAtDamage) {
  Batch b = {3, 0, 1, 0, 2, 0, 7, 7, 0, 0, 200, 0};
  int seen = 0;
  ForEachRecord(b, [&](uint8_t*, size_t len) {
    EXPECT_EQ(len, 2u);
    ++seen;
  });
  EXPECT_EQ(seen, 1);  // the second record claims 200 bytes that are not there
}

}  // namespace
}  // namespace brimlet::xfer::receive
