// Multiop transactions per second and their latency (p50, p99) through the
// client pool, with 1 and 16 threads, against a one-member etcd started on
// free loopback ports. Each transaction creates a record the way the record
// operations do: a not-exist condition and three writes (record, index,
// event).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "kv/kv.h"
#include "testing/etcd_fixture.h"

namespace {

using namespace brimlet;

std::mutex g_mu;
std::vector<double> g_latencies_us;
std::atomic<int64_t> g_failures{0};
std::atomic<int64_t> g_seq{0};

void Reset(const benchmark::State&) {
  std::lock_guard lk(g_mu);
  g_latencies_us.clear();
  g_failures = 0;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

void Report(const benchmark::State& state) {
  std::lock_guard lk(g_mu);
  auto v = g_latencies_us;
  std::printf("  multiop threads=%d transactions=%zu failures=%lld p50=%.0fus p99=%.0fus\n",
              state.threads(), v.size(), static_cast<long long>(g_failures.load()),
              Percentile(v, 0.50), Percentile(v, 0.99));
}

void BM_MultiopThroughPool(benchmark::State& state) {
  std::vector<double> mine;
  mine.reserve(4096);
  for (auto _ : state) {
    int64_t n = g_seq.fetch_add(1);
    std::string id = std::to_string(n);
    auto t0 = std::chrono::steady_clock::now();
    auto c = kv::Store();
    if (!c.ok()) {
      ++g_failures;
      continue;
    }
    auto r = (*c)->Multiop({.not_exist = {"korvel/bench/rec/" + id},
                            .then_puts = {{"korvel/bench/rec/" + id, "{\"id\":\"" + id + "\"}"},
                                          {"korvel/bench/idx/" + id, "1"},
                                          {"korvel/bench/evt/" + id, "{\"method\":\"post\"}"}}});
    kv::PushKV(std::move(*c));
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0);
    if (!r.ok() || !r->succeeded) ++g_failures;
    mine.push_back(us.count());
  }
  state.counters["txn/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  std::lock_guard lk(g_mu);
  g_latencies_us.insert(g_latencies_us.end(), mine.begin(), mine.end());
}

BENCHMARK(BM_MultiopThroughPool)
    ->Setup(Reset)
    ->Teardown(Report)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  auto etcd = testing::EtcdCluster::Start();
  if (!etcd.ok()) {
    std::fprintf(stderr, "bench_kv: cannot start etcd: %s\n", etcd.error().c_str());
    return 1;
  }
  auto settings = (*etcd)->Settings(std::chrono::seconds(10));
  settings.connection_pool_size = 64;
  kv::SetConnectionSettingsSource([settings] { return settings; });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
