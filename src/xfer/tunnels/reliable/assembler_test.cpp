#include "xfer/tunnels/reliable/assembler.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "db/session.h"
#include "logger/test_util.h"
#include "testing/stream_tunnel.h"
#include "xfer/tunnels/reliable/packets.h"

namespace brimlet::xfer::tunnels::reliable {
namespace {

// Records what the assembler hands over.
class Sink : public TunnelI {
 public:
  std::vector<int64_t> ids;
  std::vector<size_t> lens;
  std::vector<const uint8_t*> at;  // where each packet lay when handed over
  std::vector<int> body;           // its first byte behind the header, or -1
  void Ack(Clock::time_point, bool) override {}
  void AckFoward() override {}
  uint8_t GetIndex() const override { return 99; }
  void Process(std::span<const uint8_t> p) override {
    ids.push_back(PacketID(p));
    lens.push_back(p.size());
    at.push_back(p.data());
    body.push_back(p.size() > structs::kPacketHeaderSize ? p[structs::kPacketHeaderSize] : -1);
  }
  void Rex(std::span<uint8_t>) override {}
  SendResult Send() override { return {}; }
  SendResult control() override { return {}; }
};

struct Fixture {
  std::shared_ptr<db::Session> sess = testing::RunningSession();
  Sink sink;
  Assembler as{sess, &sink, 99};

  void Put(int64_t id, size_t len = 40) {
    std::vector<uint8_t> p(len, 0xab);
    structs::PacketHeader{99, 9, kSid, id}.Marshal(p);
    as.Write(p);
  }
  void PutRange(int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) Put(i);
  }
};

std::vector<int64_t> Iota(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(Assembler, WindowsAheadWaitForTheHead) {
  Fixture f;
  f.Put(1500);
  f.Put(1501);
  f.as.Flush();
  EXPECT_TRUE(f.sink.ids.empty());
  EXPECT_EQ(f.as.Windows(), 2u);  // the start window and 1500-3000
  f.PutRange(0, 1500);
  f.as.Flush();
  std::vector<int64_t> want = Iota(0, 1500);
  want.push_back(1500);
  want.push_back(1501);
  EXPECT_EQ(f.sink.ids, want);
  EXPECT_EQ(f.as.NextID(), 1502);
  EXPECT_EQ(f.as.FreeWindows(), 2u);  // the start window and 0-1500
}

TEST(Assembler, DuplicatesReachProcessOnce) {
  Fixture f;
  f.Put(1);
  f.Put(1);
  f.Put(0);
  f.Put(0);
  f.as.Flush();
  f.Put(0);
  f.Put(1);
  f.as.Flush();
  EXPECT_EQ(f.sink.ids, (std::vector<int64_t>{0, 1}));
}

TEST(Assembler, PacketsInOrderGoOnFromTheCallersBuffer) {
  Fixture f;
  f.PutRange(0, 2);  // the first window is made by the first packet
  f.as.Flush();
  std::vector<std::vector<uint8_t>> kept;
  auto put = [&](int64_t id) {
    kept.emplace_back(40, 0xcd);
    structs::PacketHeader{99, 9, kSid, id}.Marshal(kept.back());
    f.as.Write(kept.back());
    return kept.back().data();
  };
  kept.reserve(16);
  const uint8_t* two = put(2);
  const uint8_t* three = put(3);
  // 5 comes before 4: held as a copy, handed over right behind 4.
  const uint8_t* five = put(5);
  EXPECT_EQ(f.sink.ids, (std::vector<int64_t>{0, 1, 2, 3}));
  const uint8_t* four = put(4);
  put(4);  // again: nothing
  put(5);
  f.as.Flush();
  EXPECT_EQ(f.sink.ids, Iota(0, 6));
  ASSERT_EQ(f.sink.at.size(), 6u);
  EXPECT_EQ(f.sink.at[2], two);
  EXPECT_EQ(f.sink.at[3], three);
  EXPECT_EQ(f.sink.at[4], four);
  EXPECT_NE(f.sink.at[5], five);
  EXPECT_EQ(f.sink.lens[5], 40u);
}

TEST(Assembler, AHoleBeforeAFarWindow) {
  Fixture f;
  f.PutRange(0, 10);
  f.Put(4000);
  f.as.Flush();
  EXPECT_EQ(f.sink.ids, Iota(0, 10));
  f.PutRange(10, 1500);
  f.as.Flush();
  // 3000-4500 exists but 1500-3000 does not: nothing past 1499.
  EXPECT_EQ(f.sink.ids.size(), 1500u);
  f.PutRange(1500, 4000);
  f.as.Flush();
  EXPECT_EQ(f.sink.ids, Iota(0, 4001));
}

TEST(Assembler, ReusedWindowsHoldNoStalePackets) {
  Fixture f;
  // Ids in reverse order within each window bring every window in
  // behind the others; recycled windows keep their old slot bytes.
  for (int64_t w = 0; w < 20; ++w) {
    for (int64_t i = 1499; i >= 0; --i) f.Put(w * 1500 + i, 20 + static_cast<size_t>(i % 7));
    f.as.Flush();
  }
  ASSERT_EQ(f.sink.ids, Iota(0, 30000));
  for (size_t i = 0; i < f.sink.lens.size(); ++i) {
    ASSERT_EQ(f.sink.lens[i], 20 + i % 1500 % 7) << i;
  }
  EXPECT_LE(f.as.FreeWindows(), Assembler::kFreeWindows);
  // A packet of a recycled window's old id is stale, not a duplicate.
  f.Put(30001);
  f.Put(30000);
  f.as.Flush();
  EXPECT_EQ(f.sink.ids.back(), 30001);
}

TEST(Assembler, PacketsThatWaitTakeTheStorageOfThoseHandedOver) {
  // Runs of 300 packets wait behind one missing packet, round after round
  // through many windows: the storage the first round's waiting packets
  // grew is what every later round's take, and each still carries its
  // own bytes.
  Fixture f;
  constexpr int64_t kRun = 300;
  auto put = [&](int64_t id) {
    std::vector<uint8_t> p(60, static_cast<uint8_t>(id % 251));
    structs::PacketHeader{99, 9, kSid, id}.Marshal(p);
    f.as.Write(p);
  };
  int64_t next = 0;
  size_t mapped = 0;
  for (int round = 0; round < 50; ++round, next += kRun + 1) {
    for (int64_t id = next + 1; id <= next + kRun; ++id) put(id);
    EXPECT_EQ(f.as.Waiting(), static_cast<size_t>(kRun)) << round;
    put(next);
    f.as.Flush();
    ASSERT_EQ(f.as.NextID(), next + kRun + 1) << round;
    EXPECT_EQ(f.as.Waiting(), 0u) << round;
    if (round == 0) mapped = f.as.StorageBytes();
    EXPECT_EQ(f.as.StorageBytes(), mapped) << round;
  }
  EXPECT_GT(mapped, 0u);
  ASSERT_EQ(f.sink.ids, Iota(0, next));
  std::set<const uint8_t*> held;
  for (size_t i = 0; i < f.sink.ids.size(); ++i) {
    ASSERT_EQ(f.sink.body[i], f.sink.ids[i] % 251) << f.sink.ids[i];
    if (f.sink.ids[i] % (kRun + 1) != 0) held.insert(f.sink.at[i]);
  }
  // The very first packet waits too: no window is made before it.
  EXPECT_LE(held.size(), static_cast<size_t>(kRun + 1))
      << "storage grown for " << f.sink.ids.size() - 50 << " waiting packets";
}

TEST(Assembler, HeaderOnlyPacketsFlow) {
  Fixture f;
  f.Put(0, 12);
  f.Put(1, 12);
  f.Put(2, 30);
  f.as.Flush();
  EXPECT_EQ(f.sink.ids, (std::vector<int64_t>{0, 1, 2}));
  f.Put(3, 11);  // carries no whole header: never stored
  f.as.Flush();
  EXPECT_EQ(f.sink.ids.size(), 3u);
}

TEST(Assembler, NothingOnceTheSessionExited) {
  Fixture f;
  f.Put(1);
  f.sess->Exit();
  f.Put(0);
  f.as.Flush();
  EXPECT_TRUE(f.sink.ids.empty());
}

TEST(Assembler, AssembledBytesOnTheMainTunnelOnly) {
  auto sess = testing::RunningSession();
  Sink sink;
  Assembler main(sess, &sink, 16);
  Assembler report(sess, &sink, 99);
  std::vector<uint8_t> p(112);
  structs::PacketHeader{16, 18, 12345, 0}.Marshal(p);
  main.Write(p);
  main.Write(p);  // a duplicate counts nothing
  report.Write(p);
  EXPECT_EQ(sess->AD->ProgressBar.AssembledBytes.load(), 100);
}

TEST(Assembler, CloseLogsAndNewNeedsASession) {
  auto sink = std::make_shared<logger::testing::CaptureSink>();
  auto sess = testing::RunningSession(sink);
  auto run = std::make_unique<xfer::run::Run>();
  Sink owner;
  EXPECT_FALSE(NewAssembler(*run, &owner, 16).ok());
  run->session = sess;
  auto as = NewAssembler(*run, &owner, 16);
  ASSERT_TRUE(as.ok()) << as.error();
  EXPECT_TRUE((*as)->Close().ok());
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"message\":\"assembler done\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"mcid\":0"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::reliable
