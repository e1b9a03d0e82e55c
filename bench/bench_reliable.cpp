// The reliability core: packets per second through gap tracking and
// reassembly (in order, and with 1 % of packets arriving late), skip list
// sets and removes per second, and whole streams over loopback through the
// tunnel base, without loss on a direct socket pair and through the relay
// at 1 % loss, with process CPU seconds per GiB of records (through the
// relay that CPU includes the relay's and the recorders' threads).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <future>
#include <random>
#include <vector>

#include "testing/stream_tunnel.h"
#include "db/session.h"
#include "testing/tunnel_link.h"
#include "xfer/tunnels/reliable/reliable.h"

namespace {

using namespace brimlet;
namespace rel = xfer::tunnels::reliable;

class Null : public rel::TunnelI {
 public:
  int64_t n = 0;
  void Ack(rel::Clock::time_point, bool) override {}
  void AckFoward() override {}
  uint8_t GetIndex() const override { return 16; }
  void Process(std::span<const uint8_t>) override { ++n; }
  void Rex(std::span<uint8_t>) override {}
  rel::SendResult Send() override { return {}; }
  rel::SendResult control() override { return {}; }
};

// Ids in order, or with one in a hundred held back by 20 places.
std::vector<int64_t> Order(int64_t n, bool late) {
  std::vector<int64_t> ids(n);
  for (int64_t i = 0; i < n; ++i) ids[i] = i;
  if (late) {
    std::mt19937_64 rng(1);
    for (int64_t i = 0; i + 20 < n; ++i) {
      if (rng() % 100 == 0) std::rotate(ids.begin() + i, ids.begin() + i + 1, ids.begin() + i + 21);
    }
  }
  return ids;
}

void BM_RelyAndAssemble(benchmark::State& state) {
  const bool late = state.range(0) != 0;
  constexpr int64_t kBatch = 1 << 20;
  const std::vector<int64_t> ids = Order(kBatch, late);
  std::vector<uint8_t> pkt(1424, 0x5a);
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sess = testing::RunningSession();
    Null sink;
    rel::Reliable r(16, nullptr);
    rel::Assembler as(sess, &sink, 16);
    state.ResumeTiming();
    for (int64_t id : ids) {
      structs::PutI64(pkt.data() + 4, id);
      r.Rely(pkt);
      as.Write(pkt);
      as.Flush();
    }
    benchmark::DoNotOptimize(sink.n);
    total += kBatch;
  }
  state.SetItemsProcessed(total);
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelyAndAssemble)->Arg(0)->Arg(1)->ArgNames({"late"})->Unit(benchmark::kMillisecond);

void BM_SkipListSetRemove(benchmark::State& state) {
  auto list = rel::NewList<xfer::skiplist::SkipList<int64_t>>();
  int64_t i = 0;
  for (auto _ : state) {
    // A window of 1000 ranges in flight: set the newest, remove the oldest.
    list->Set({2 * i, 2 * i + 1, {}}, i);
    if (i >= 1000) list->Remove({2 * (i - 1000), 2 * (i - 1000) + 1, {}});
    ++i;
  }
  state.counters["set+remove/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SkipListSetRemove);

double ProcessCPU() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Two sockets connected to each other, sharing a key.
bool DirectPair(std::shared_ptr<hznetwork::Socketer>& a, std::shared_ptr<hznetwork::Socketer>& b) {
  auto x = hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
  if (!x.ok()) return false;
  auto y = hznetwork::Socketer::Dial("127.0.0.1:0", (*x)->LocalAddr().String());
  if (!y.ok()) return false;
  (*x)->Dial((*y)->LocalAddr().String());
  auto key = structs::AEAD::New(std::vector<uint8_t>(32, 7));
  for (auto& s : {*x, *y}) {
    s->SetAEAD(*key);
    s->PacketSize = 1440;
    s->Rtt()->SetMRtt(std::chrono::milliseconds(2));
    s->SetReadBuffer(8 << 20);
    s->SetWriteBuffer(8 << 20);
  }
  a = *x;
  b = *y;
  return true;
}

void BM_Stream(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  constexpr int64_t kRecords = 100000;
  int64_t records = 0;
  double bytes = 0, cpu = 0, wall = 0;
  for (auto _ : state) {
    std::unique_ptr<testing::TunnelLink> link;
    std::shared_ptr<hznetwork::Socketer> a, b;
    if (loss > 0) {
      testing::TunnelLink::Options o;
      o.forward.loss = loss;
      o.reverse.loss = loss;
      auto l = testing::TunnelLink::Start(o);
      if (!l.ok()) {
        state.SkipWithError(l.error().c_str());
        return;
      }
      link = std::move(*l);
      a = link->a;
      b = link->b;
    } else if (!DirectPair(a, b)) {
      state.SkipWithError("no loopback sockets");
      return;
    }
    auto ss = testing::RunningSession();
    auto rs = testing::RunningSession();
    auto srun = testing::TunnelRun(ss, false);
    auto rrun = testing::TunnelRun(rs, true);
    testing::StreamTunnel sender(std::move(*rel::NewReliableTunnel(*srun, 99, a)));
    testing::StreamTunnel receiver(std::move(*rel::NewReliableTunnel(*rrun, 99, b)));
    sender.records = kRecords;
    sender.payload = 1392;  // 1428 sealed bytes: a full datagram
    sender.per_ms = loss > 0 ? 60 : 200;
    testing::Pump pa(a, [&](std::span<uint8_t> p) { sender.Rex(p); });
    testing::Pump pb(b, [&](std::span<uint8_t> p) { receiver.Rex(p); });
    const double c0 = ProcessCPU();
    const auto t0 = std::chrono::steady_clock::now();
    auto fin = std::async(std::launch::async, [&] { return receiver.FinilizeReceive(false); });
    sender.Send();
    fin.wait();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCPU() - c0;
    records += receiver.received.load();
    bytes += static_cast<double>(receiver.bytes.load());
  }
  state.counters["packets/s"] = static_cast<double>(records) / wall;
  state.counters["cpu_s/GiB"] = cpu / (bytes / (1 << 30));
}
BENCHMARK(BM_Stream)->Arg(0)->Arg(1)->ArgNames({"loss%"})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
