#include "relay/relay.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "hznetwork/socketer.h"
#include "structs/byteorder.h"
#include "structs/packet.h"
#include "testing/helpers.h"

namespace brimlet::relay {
namespace {

using testing::CommandResult;
using testing::Eventually;
using testing::RunCommand;

using hznetwork::Socketer;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

struct Link {
  std::shared_ptr<Socketer> server;  // the relay's target
  std::unique_ptr<UDPRelay> relay;
  std::shared_ptr<Socketer> client;  // sends through the relay
  // Reads the server's socket from the start, so that no burst overflows it.
  std::thread reader;
  std::atomic<bool> stop{false};
  std::atomic<size_t> count{0};
  std::mutex mu;
  std::vector<Bytes> got;

  explicit Link(RelayOptions o, bool read = true) {
    auto s = Socketer::Listen("127.0.0.1:0");
    EXPECT_TRUE(s.ok()) << s.error();
    server = *s;
    server->PacketSize = 1440;
    EXPECT_TRUE(server->SetTimeout(0, 50000).ok());
    EXPECT_TRUE(server->SetReadBuffer(8 << 20).ok());
    o.target = server->LocalAddr().String();
    auto r = UDPRelay::Start(o);
    EXPECT_TRUE(r.ok()) << r.error();
    relay = std::move(*r);
    auto c = Socketer::Dial("127.0.0.1:0", relay->Address());
    EXPECT_TRUE(c.ok()) << c.error();
    client = *c;
    EXPECT_TRUE(client->SetTimeout(0, 200000).ok());
    if (read) reader = std::thread([this] { Read(); });
  }
  ~Link() {
    stop = true;
    if (reader.joinable()) reader.join();
  }

  void Read() {
    Bytes batch(262144);
    while (!stop) {
      server->ReadMany(batch);
      const uint16_t n = structs::GetU16(batch.data());
      size_t at = 2;
      std::lock_guard lock(mu);
      for (uint16_t i = 0; i < n; ++i) {
        const size_t len = structs::GetU16(batch.data() + at + 2);
        got.emplace_back(batch.begin() + at + 4, batch.begin() + at + 4 + len);
        at += 4 + len;
      }
      count = got.size();
    }
  }

  // Datagram i: a session header with id i and a body derived from i.
  static Bytes Datagram(int64_t i, size_t size = 200) {
    Bytes d(size);
    structs::PacketHeader{.Tunnel = 16, .Kind = 18, .Sid = 12345, .Id = i}.Marshal(d);
    for (size_t k = 12; k < size; ++k) d[k] = static_cast<uint8_t>(i * 7 + k);
    return d;
  }

  // Keeps the relay's socket from overflowing: at most kAhead datagrams
  // sent and not yet taken by the relay, however late its thread runs.
  static constexpr uint64_t kAhead = 400;
  void Pace(uint64_t sent) {
    if (sent % 200 != 0) return;
    EXPECT_TRUE(Eventually([&] { return relay->Forward().received + kAhead >= sent; }));
  }

  void Send(int64_t n, size_t size = 200, int64_t first = 0) {
    for (int64_t i = first; i < first + n; ++i) {
      ASSERT_TRUE(client->Write(Datagram(i, size)).ok());
      Pace(static_cast<uint64_t>(i - first + 1));
    }
  }

  // What the server got once the relay has taken all `sent` datagrams,
  // holds none of them back and the server has read every one it passed
  // on.
  std::vector<Bytes> Receive(uint64_t sent) {
    EXPECT_TRUE(Eventually([&] {
      // Nothing is taken once all were received: with none held after
      // that, the counts read last include every delivery.
      if (relay->Forward().received < sent || !relay->Drain(milliseconds(0))) return false;
      return count.load() == relay->Forward().delivered;
    })) << "sent " << sent << ", " << relay->Forward().String() << ", server read " << count.load();
    stop = true;
    reader.join();
    return got;
  }
};

int64_t IdOf(const Bytes& d) {
  structs::PacketHeader h;
  h.Unmarshal(d);
  return h.Id;
}

TEST(UDPRelay, ABurstArrivesWholeInBatches) {
  Link l(RelayOptions{});
  auto key = *structs::AEAD::New(Bytes(32, 3));
  l.client->SetAEAD(key);
  l.server->SetAEAD(key);
  std::vector<Bytes> rooms;
  std::vector<hznetwork::SealSlot> slots;
  for (int64_t i = 0; i < 500; ++i) rooms.push_back(Link::Datagram(i, 1452 + 16));
  std::vector<Bytes> plain;
  for (auto& r : rooms) {
    plain.emplace_back(r.begin(), r.begin() + 1452);
    slots.push_back({r, 1452});
  }
  ASSERT_TRUE(l.client->EncWriteMany(slots).ok());
  std::vector<Bytes> got = l.Receive(500);
  ASSERT_EQ(got.size(), 500u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 1468u);
    auto o = l.server->Decrypt(got[i]);
    ASSERT_TRUE(o.ok()) << i;
    EXPECT_EQ(Bytes(o->begin(), o->end()), plain[i]);
  }
  RelayCounts c = l.relay->Forward();
  EXPECT_EQ(c.received, 500u);
  EXPECT_EQ(c.delivered, 500u);
  EXPECT_EQ(c.Dropped(), 0u);
}

// The inspector sees every datagram in arrival order and drops what it
// refuses; the rest goes on unchanged.
TEST(UDPRelay, InspectorSeesAndDrops) {
  std::mutex mu;
  std::vector<int64_t> seen;
  RelayOptions o;
  o.inspect = [&](bool forward, std::span<const uint8_t> d) {
    if (!forward) return true;
    const int64_t id = IdOf(Bytes(d.begin(), d.end()));
    std::lock_guard lock(mu);
    seen.push_back(id);
    return id % 2 == 0;
  };
  Link l(o);
  l.Send(100);
  std::vector<Bytes> got = l.Receive(100);
  ASSERT_EQ(got.size(), 50u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Link::Datagram(2 * i));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 100u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i));
  RelayCounts c = l.relay->Forward();
  EXPECT_EQ(c.inspected, 50u);
  EXPECT_EQ(c.Dropped(), 50u);
  EXPECT_EQ(c.delivered, 50u);
}

// A relay thread kept away while a burst arrives loses what overflows its
// socket in the kernel; it counts that loss apart from its impairments, so
// a test across it can tell a busy host's loss from a fault.
TEST(UDPRelay, CountsWhatTheKernelDroppedBeforeItRead) {
  std::atomic<bool> hold{true};
  RelayOptions o;
  o.inspect = [&](bool forward, std::span<const uint8_t>) {
    while (forward && hold.load()) std::this_thread::yield();
    return true;
  };
  Link l(o);
  const std::string front = l.relay->Address();
  const int64_t n = 40000;  // 56 MB: more than the relay's buffer holds
  for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(l.client->Write(Link::Datagram(i, 1400)).ok());
  hold = false;
  // The kernel stamps each datagram with the socket's drops before it, so
  // the last of the burst does not carry the drops after it: one more, sent
  // once the burst is read, carries them all. A busy host may take a while
  // to read the burst (and may lose some of it before the socket, where
  // neither count sees it): one more goes at each look.
  int64_t next = n;
  ASSERT_TRUE(Eventually([&] {
    if (!l.client->Write(Link::Datagram(next++, 1400)).ok()) return false;
    const int64_t kernel = testing::UDPDrops(front);
    return kernel > 0 && int64_t(l.relay->Forward().overflowed) == kernel;
  })) << l.relay->Forward().String() << ", kernel " << testing::UDPDrops(front);
  RelayCounts c = l.relay->Forward();
  EXPECT_EQ(int64_t(c.overflowed), testing::UDPDrops(front)) << c.String();
  EXPECT_LE(int64_t(c.received + c.overflowed), next) << c.String();
  EXPECT_EQ(c.Dropped(), 0u) << c.String();
}

TEST(UDPRelay, LossIsSeededAndNearItsRate) {
  auto run = [](uint64_t seed) {
    RelayOptions o;
    o.forward.loss = 0.1;
    o.seed = seed;
    Link l(o);
    l.Send(5000);
    std::vector<Bytes> got = l.Receive(5000);
    std::set<int64_t> ids;
    for (const Bytes& d : got) ids.insert(IdOf(d));
    RelayCounts c = l.relay->Forward();
    EXPECT_EQ(c.received, 5000u);
    EXPECT_EQ(c.delivered, got.size());
    EXPECT_EQ(c.delivered + c.dropped, 5000u);
    // 500 expected; five standard deviations either side.
    EXPECT_GT(c.dropped, 390u);
    EXPECT_LT(c.dropped, 610u);
    return ids;
  };
  const auto a = run(42), b = run(42), c = run(43);
  EXPECT_EQ(a, b);  // the same seed drops the same datagrams
  EXPECT_NE(a, c);
}

TEST(UDPRelay, DuplicatesAndCorruption) {
  RelayOptions o;
  o.forward.duplicate = 0.05;
  o.forward.corrupt = 0.05;
  o.seed = 9;
  Link l(o);
  auto key = *structs::AEAD::New(Bytes(32, 4));
  l.client->SetAEAD(key);
  l.server->SetAEAD(key);
  for (int64_t i = 0; i < 3000; ++i) {
    Bytes d = Link::Datagram(i, 300);
    ASSERT_TRUE(l.client->EncWrite(d).ok());
    l.Pace(static_cast<uint64_t>(i + 1));
  }
  std::vector<Bytes> got = l.Receive(3000);
  RelayCounts c = l.relay->Forward();
  EXPECT_EQ(c.received, 3000u);
  EXPECT_EQ(c.delivered, 3000u + c.duplicated);
  EXPECT_EQ(got.size(), c.delivered);
  EXPECT_GT(c.duplicated, 100u);  // 150 expected
  EXPECT_LT(c.duplicated, 200u);
  EXPECT_GT(c.corrupted, 100u);
  EXPECT_LT(c.corrupted, 200u);
  size_t failed = 0;
  std::map<int64_t, int> seen;
  for (Bytes& d : got) {
    auto opened = l.server->Decrypt(d);
    if (!opened.ok()) {
      ++failed;
      continue;
    }
    ++seen[IdOf(d)];
  }
  // A corrupted datagram never opens; a duplicate of one is corrupted too.
  EXPECT_GE(failed, c.corrupted);
  EXPECT_LE(failed, c.corrupted + c.duplicated);
  size_t twice = 0;
  for (auto& [id, n] : seen) twice += n == 2;
  EXPECT_GT(twice, c.duplicated * 8 / 10);
  EXPECT_EQ(seen.size(), 3000u - c.corrupted);
}

TEST(UDPRelay, ReorderingHoldsDatagramsBack) {
  RelayOptions o;
  o.forward.reorder = 0.1;
  o.forward.reorder_delay = std::chrono::microseconds(20000);
  o.seed = 5;
  Link l(o);
  l.Send(2000);
  std::vector<Bytes> got = l.Receive(2000);
  RelayCounts c = l.relay->Forward();
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_GT(c.reordered, 140u);  // 200 expected
  EXPECT_LT(c.reordered, 260u);
  // Every held datagram arrives after some later one.
  int64_t highest = -1;
  uint64_t late = 0;
  for (const Bytes& d : got) {
    const int64_t id = IdOf(d);
    if (id < highest) ++late;
    highest = std::max(highest, id);
  }
  EXPECT_GE(late, c.reordered * 9 / 10);
  EXPECT_LE(late, c.reordered);
}

TEST(UDPRelay, BurstLossComesInRuns) {
  RelayOptions o;
  o.forward.burst_enter = 0.01;
  o.forward.burst_exit = 0.2;  // bursts of 5 on average
  o.seed = 11;
  Link l(o);
  l.Send(10000);
  std::vector<Bytes> got = l.Receive(10000);
  RelayCounts c = l.relay->Forward();
  EXPECT_EQ(c.burst_dropped + c.delivered, 10000u);
  // In the bad state 1/(1 + 0.2/0.01) of the time: about 476 drops.
  EXPECT_GT(c.burst_dropped, 250u);
  EXPECT_LT(c.burst_dropped, 750u);
  std::vector<bool> present(10000);
  for (const Bytes& d : got) present[IdOf(d)] = true;
  size_t runs = 0, missing = 0;
  for (size_t i = 0; i < present.size(); ++i) {
    if (present[i]) continue;
    ++missing;
    if (i == 0 || present[i - 1]) ++runs;
  }
  EXPECT_EQ(missing, c.burst_dropped);
  EXPECT_GT(static_cast<double>(missing) / static_cast<double>(runs), 3.0);
}

TEST(UDPRelay, RateLimitQueueDropsTheExcess) {
  RelayOptions o;
  o.forward.rate_bps = 8'000'000;  // 1000 bytes per ms
  o.forward.queue_bytes = 50'000;
  Link l(o);
  // 1000 datagrams of 1000 bytes in a burst: the queue takes 50 of them,
  // and the link drains about one per millisecond meanwhile.
  for (int64_t i = 0; i < 1000; ++i) ASSERT_TRUE(l.client->Write(Link::Datagram(i, 1000)).ok());
  std::vector<Bytes> got = l.Receive(1000);
  RelayCounts c = l.relay->Forward();
  EXPECT_EQ(c.received, 1000u);
  EXPECT_EQ(c.delivered + c.queue_dropped, 1000u);
  EXPECT_EQ(got.size(), c.delivered);
  EXPECT_GE(c.delivered, 50u);
  EXPECT_GT(c.queue_dropped, 500u);
}

// A link of MTU 1500 passes a datagram of 1472 bytes and drops one of
// 1473, whatever else it is set to.
TEST(UDPRelay, DropsWhatExceedsTheMTU) {
  RelayOptions o;
  o.forward.mtu = 1500;
  Link l(o, true);
  for (int64_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(l.client->Write(Link::Datagram(i, i % 2 == 0 ? 1472 : 1473)).ok());
  }
  std::vector<Bytes> got = l.Receive(10);
  RelayCounts c = l.relay->Forward();
  EXPECT_EQ(c.too_big, 5u);
  EXPECT_EQ(c.delivered, 5u);
  EXPECT_EQ(got.size(), 5u);
}

// A segmented send reaches the relay as one message; each datagram in it
// is relayed, impaired and counted on its own.
TEST(UDPRelay, SplitsASegmentedSendIntoItsDatagrams) {
  struct Case {
    // Datagrams of `size`, then one of `last` (0: none); the server reads
    // whole only those of up to 1468 bytes.
    size_t size, count, last;
    int64_t mtu;
    uint64_t delivered, too_big;
  };
  for (const Case& k : {Case{1400, 30, 700, 1500, 31, 0}, Case{1473, 8, 0, 1500, 0, 8},
                        Case{1468, 8, 0, 0, 8, 0}, Case{1200, 5, 1468, 1500, 6, 0}}) {
    SCOPED_TRACE(::testing::Message() << k.count << " of " << k.size << " and " << k.last);
    RelayOptions o;
    o.forward.mtu = k.mtu;
    Link l(o);
    std::vector<Bytes> sent;
    for (size_t i = 0; i < k.count; ++i) sent.push_back(Link::Datagram(int64_t(i), k.size));
    if (k.last > 0) sent.push_back(Link::Datagram(int64_t(k.count), k.last));
    std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
    auto w = l.client->WriteMany(spans);
    ASSERT_EQ(w.err, 0);
    ASSERT_EQ(w.n, sent.size());
    std::vector<Bytes> got = l.Receive(sent.size());
    RelayCounts c = l.relay->Forward();
    EXPECT_EQ(c.received, sent.size()) << c.String();
    EXPECT_EQ(c.delivered, k.delivered) << c.String();
    EXPECT_EQ(c.too_big, k.too_big) << c.String();
    std::vector<Bytes> want;
    for (const Bytes& d : sent) {
      if (k.mtu == 0 || int64_t(d.size()) + 28 <= k.mtu) want.push_back(d);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "datagram " << i;
  }
}

TEST(UDPRelay, DelayAndTheWayBack) {
  RelayOptions o;
  o.reverse.delay = std::chrono::microseconds(30000);
  o.reverse.drop_first = 3;
  Link l(o, false);
  // The server learns the relay's address for this client from its first
  // datagram and answers there four times: the first three answers are
  // dropped, the fourth comes back late.
  l.Send(1);
  hznetwork::UDPAddr from;
  Bytes buf(2000);
  ASSERT_TRUE(l.server->SetTimeout(0, 50000).ok());
  int64_t n = 0;
  ASSERT_TRUE(Eventually([&] { return (n = l.server->ReadFrom(buf, from).n) > 0; }));
  ASSERT_EQ(n, 200);
  // Taken before the answers leave: each reaches the relay after it.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(l.server->WriteTo(Link::Datagram(100 + i), from).ok());
  ASSERT_TRUE(l.client->SetTimeout(0, 50000).ok());
  ASSERT_TRUE(Eventually([&] { return (n = l.client->Read(buf).n) > 0; }));
  ASSERT_EQ(n, 200);
  EXPECT_EQ(IdOf(buf), 103);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(25));
  // Its count is taken after the send.
  ASSERT_TRUE(Eventually([&] { return l.relay->Drain(milliseconds(0)); }));
  RelayCounts rc = l.relay->Reverse();
  EXPECT_EQ(rc.dropped_first, 3u);
  EXPECT_EQ(rc.delivered, 1u);
}

TEST(ParseImpairment, Fields) {
  auto i = ParseImpairment(
      "loss=0.01,burst_enter=0.001,burst_exit=0.3,burst_loss=0.9,reorder=0.02,"
      "reorder_delay=3ms,duplicate=0.001,corrupt=0.002,delay=20ms,jitter=1ms,rate=100m,"
      "queue=262144,drop_first=3,mtu=1500");
  ASSERT_TRUE(i.ok()) << i.error();
  EXPECT_EQ(i->loss, 0.01);
  EXPECT_EQ(i->burst_enter, 0.001);
  EXPECT_EQ(i->burst_exit, 0.3);
  EXPECT_EQ(i->burst_loss, 0.9);
  EXPECT_EQ(i->reorder, 0.02);
  EXPECT_EQ(i->reorder_delay, milliseconds(3));
  EXPECT_EQ(i->duplicate, 0.001);
  EXPECT_EQ(i->corrupt, 0.002);
  EXPECT_EQ(i->delay, milliseconds(20));
  EXPECT_EQ(i->jitter, milliseconds(1));
  EXPECT_EQ(i->rate_bps, 100'000'000);
  EXPECT_EQ(i->queue_bytes, 262144);
  EXPECT_EQ(i->drop_first, 3);
  EXPECT_EQ(i->mtu, 1500);
  EXPECT_TRUE(ParseImpairment("").ok());
  for (const char* bad : {"loss", "loss=2", "loss=-0.1", "loss=x", "delay=soon", "rate=fast",
                          "queue=-1", "speed=1", "jitter=-1s", "mtu=-1"}) {
    auto r = ParseImpairment(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.code(), 400);
  }
}

TEST(UDPRelay, Program) {
  auto server = Socketer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  // A free UDP port for the relay's front.
  std::string front;
  {
    auto probe = Socketer::Listen("127.0.0.1:0");
    front = (*probe)->LocalAddr().String();
  }
  std::atomic<bool> done{false};
  std::thread sender([&] {
    auto c = Socketer::Dial("127.0.0.1:0", front);
    for (int i = 0; i < 300 && !done; ++i) {
      (void)(*c)->Write(Link::Datagram(i));
      std::this_thread::sleep_for(milliseconds(2));  // pacing: traffic for the run to count
    }
  });
  CommandResult r = RunCommand({"timeout", "--preserve-status", "-s", "TERM", "1", BRIMLET_BINARY_DIR "/brimlet-relay",
                                "--listen", front, "--target", (*server)->LocalAddr().String(),
                                "--forward", "loss=0.5", "--seed", "3"});
  done = true;
  sender.join();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("relaying " + front), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("forward received="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" dropped="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" delivered="), std::string::npos) << r.output;
  CommandResult bad = RunCommand({BRIMLET_BINARY_DIR "/brimlet-relay", "--target",
                                  "127.0.0.1:9", "--forward", "loss=7"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.output.find("invalid impairment \"loss=7\""), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace brimlet::relay
