// The main data path: AES-256-GCM on full datagrams with the session
// cipher (the baseline of the run), the sealing and opening stages in
// datagrams per second per core beside it, one whole session on loopback
// (generated source, hashing sink) with the cores each side used, the
// send-rate cap held over 10 s, and what 2 % loss through the relay costs
// in bytes written again. Figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "datagram_bench.h"
#include "db/session.h"
#include "structs/aead.h"
#include "structs/packet.h"
#include "testing/stream_tunnel.h"
#include "xfer/decrypt/decrypt.h"
#include "xfer/encrypter/encrypter.h"
#include "xfer/receive/receive.h"
#include "testing/prime_loopback.h"

namespace {

using brimlet::structs::AEAD;
namespace partree = brimlet::xfer::partree;
namespace loopback = brimlet::xfer::tunnels::prime::loopback;

constexpr size_t kData = 1440;

using brimlet::bench::Key;
using brimlet::bench::ThreadCPU;

// Datagrams per CPU second of the raw runs, for the stages' ratios.
std::atomic<double> raw_seal{0}, raw_open{0};

void Report(benchmark::State& state, double cpu, int64_t datagrams, const std::atomic<double>& raw,
            std::atomic<double>* keep = nullptr) {
  const double rate = cpu > 0 ? static_cast<double>(datagrams) / cpu : 0;
  state.counters["datagrams_per_core_s"] = rate;
  state.counters["gbit_per_core_s"] = rate * kData * 8 / 1e9;
  if (keep) keep->store(rate);
  if (!keep && raw.load() > 0) state.counters["vs_raw"] = rate / raw.load();
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(datagrams * static_cast<int64_t>(kData));
}

void BM_RawSeal(benchmark::State& state) {
  std::vector<uint8_t> d(12 + kData + 16, 1);
  const AEAD& aead = *Key();
  int64_t n = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    std::span<uint8_t> s(d);
    brimlet::structs::PutI64(d.data() + 4, n);
    benchmark::DoNotOptimize(aead.Seal(s.subspan(12), s.first(12), s.subspan(12, kData)));
    ++n;
  }
  Report(state, ThreadCPU() - c0, n, raw_seal, &raw_seal);
}
BENCHMARK(BM_RawSeal);

void BM_RawOpen(benchmark::State& state) {
  std::vector<uint8_t> sealed(12 + kData + 16, 1);
  const AEAD& aead = *Key();
  std::span<uint8_t> s(sealed);
  aead.Seal(s.subspan(12), s.first(12), s.subspan(12, kData));
  std::vector<uint8_t> out(kData);
  int64_t n = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead.Open(out, s.first(12), s.subspan(12)));
    ++n;
  }
  Report(state, ThreadCPU() - c0, n, raw_open, &raw_open);
}
BENCHMARK(BM_RawOpen);

// 1 MiB content blocks through the sealing stage, buffers recycled as in
// a session.
void BM_EncrypterStage(benchmark::State& state) {
  auto sess = brimlet::testing::RunningSession();
  sess->PMTU = static_cast<int64_t>(kData);
  auto packets = std::make_shared<partree::BufferPool>(4);
  auto data = std::make_shared<partree::BufferPool>(4);
  brimlet::xfer::encrypter::Encrypter enc(sess, Key(), packets, data);
  partree::PartINode node;
  node.Part = "/f";
  partree::Range range;
  range.node = &node;
  int64_t n = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    partree::Block b;
    b.Kind = partree::kBlockContent;
    b.range = &range;
    if (auto buf = data->TryGet()) b.Raw = std::move(*buf);
    b.Raw.resize(1 << 20);
    enc.Encrypt(b);
    n += static_cast<int64_t>(b.Packets.size());
    packets->TryPut(std::move(b.PacketBuffer));
  }
  Report(state, ThreadCPU() - c0, n, raw_seal);
}
BENCHMARK(BM_EncrypterStage);

// 256 KiB receive batches of full sealed datagrams through the opening
// stage; each round restores the sealed bytes first (a copy of the batch,
// about 5 % of the work).
void BM_DecrypterStage(benchmark::State& state) {
  auto sess = brimlet::testing::RunningSession();
  brimlet::xfer::decrypt::Decrypter::Parts p;
  p.sess = sess;
  p.aead = Key();
  brimlet::xfer::decrypt::Decrypter dec(std::move(p));
  partree::Bytes sealed(2, 0);
  std::vector<uint8_t> d(12 + kData + 16, 3);
  int64_t per = 0;
  while (sealed.size() + 4 + d.size() <= brimlet::xfer::receive::kBatchSize) {
    brimlet::structs::PacketHeader{16, 18, 12345, per}.Marshal(d);
    std::span<uint8_t> s(d);
    Key()->Seal(s.subspan(12), s.first(12), s.subspan(12, kData));
    brimlet::xfer::receive::AppendRecord(sealed, 0, d);
    ++per;
  }
  partree::Bytes batch = sealed;
  int64_t n = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    std::memcpy(batch.data(), sealed.data(), sealed.size());
    dec.Process(batch);
    n += per;
  }
  Report(state, ThreadCPU() - c0, n, raw_open);
}
BENCHMARK(BM_DecrypterStage);

void Session(benchmark::State& state, loopback::Options o) {
  double bytes = 0, secs = 0, cs = 0, cr = 0, retr = 0, sent = 0, ctl = 0, steady = 0;
  int ok = 0;
  for (auto _ : state) {
    loopback::Outcome r = loopback::Run(o);
    ok += r.finished && r.got == r.want;
    bytes += static_cast<double>(r.content_bytes);
    secs += r.seconds;
    cs += r.cpu_send;
    cr += r.cpu_recv;
    retr += static_cast<double>(r.retransferred);
    sent += static_cast<double>(r.transferred);
    ctl = std::max(ctl, r.max_ctl_rate);
    steady += r.steady_rate;
    state.SetIterationTime(r.seconds);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["gbit_per_s"] = secs > 0 ? bytes * 8 / secs / 1e9 : 0;
  state.counters["cores_send"] = secs > 0 ? cs / secs : 0;
  state.counters["cores_recv"] = secs > 0 ? cr / secs : 0;
  state.counters["retransferred_pct"] = sent > 0 ? 100 * retr / sent : 0;
  state.counters["whole_runs"] = ok / runs;
  state.counters["ctl_gbit_max"] = ctl / 1e9;
  state.counters["steady_gbit_per_s"] = steady / runs / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// One session on loopback at the packet size of arg 0 (1440 across a
// network, 16356 between two ends on one host).
void BM_LoopbackSession(benchmark::State& state) {
  loopback::Options o;
  o.packet_size = state.range(0);
  o.files = {{"/a", int64_t{1536} << 20}, {"/b", int64_t{512} << 20}};
  o.block = 1 << 20;
  o.max_rate = 40e9;
  Session(state, o);
}
BENCHMARK(BM_LoopbackSession)->Arg(1440)->Arg(16356)->Iterations(1)->Repetitions(3)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// max_rate 200 Mbit/s held for about 10 s: the error of the achieved rate
// in percent (the start, slow start included).
void BM_RateCap(benchmark::State& state) {
  loopback::Options o;
  o.files = {{"/a", 250000000}};
  o.max_rate = 200e6;
  double err = 0, secs = 0;
  for (auto _ : state) {
    loopback::Outcome r = loopback::Run(o);
    const double rate = r.seconds > 0 ? static_cast<double>(r.content_bytes) * 8 / r.seconds : 0;
    err = 100 * (rate - o.max_rate) / o.max_rate;
    secs = r.seconds;
    state.SetIterationTime(r.seconds);
  }
  state.counters["error_pct"] = err;
  state.counters["seconds"] = secs;
}
BENCHMARK(BM_RateCap)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 2 % loss (and 1 % reordering) through the relay at 400 Mbit/s: bytes
// written again over bytes sent, in percent (goal: loss + 1).
void BM_RelayLoss(benchmark::State& state) {
  loopback::Options o;
  o.files = {{"/a", 200 << 20}};
  o.relay = true;
  o.forward.loss = 0.02;
  o.forward.reorder = 0.01;
  o.max_rate = 400e6;
  Session(state, o);
}
BENCHMARK(BM_RelayLoss)->Iterations(1)->Repetitions(2)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
