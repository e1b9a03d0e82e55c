// What the store benchmarks share: a meter of one benchmark's runs (count,
// failures, latency percentiles, wall-clock rate) and the raw store
// transaction, a Multiop through the client pool that creates a record the
// way the record operations do (a not-exist condition and three writes:
// record, index, event). Benchmarks of record operations register the raw
// one first and print their rate beside its rate of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "kv/kv.h"
#include "testing/etcd_fixture.h"

namespace brimlet::bench {

// One benchmark's runs. Setup and Teardown bracket every run (all threads);
// the rate of the last run per thread count is kept.
struct Meter {
  explicit Meter(const char* n) : name(n) {}
  const char* name;
  std::mutex mu;
  std::vector<double> latencies_us;
  std::atomic<int64_t> failures{0};
  // The earliest start and latest end of the threads' timed loops.
  std::chrono::steady_clock::time_point first, last;
  // Set by a run that times only some of its stretches (the phases of an
  // alternation): their wall-clock seconds, in place of first to last.
  double timed_secs = 0;
  std::map<int, double> rate;  // by thread count

  // One thread's latencies and the bounds of its timed loop.
  void Add(const std::vector<double>& mine, std::chrono::steady_clock::time_point from,
           std::chrono::steady_clock::time_point to) {
    std::lock_guard lk(mu);
    latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
    if (first == std::chrono::steady_clock::time_point{} || from < first) first = from;
    if (to > last) last = to;
  }
};

inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

template <Meter& M>
void MeterSetup(const benchmark::State&) {
  std::lock_guard lk(M.mu);
  M.latencies_us.clear();
  M.failures = 0;
  M.first = M.last = {};
  M.timed_secs = 0;
}

// Prints the run; `beside` (may be null) is the meter whose rate of the
// same thread count this one is compared with, and `also` (may be null)
// one more printed for reference.
inline void MeterReport(Meter& m, const benchmark::State& state, Meter* beside,
                        Meter* also = nullptr) {
  std::lock_guard lk(m.mu);
  const double secs = m.timed_secs > 0 ? m.timed_secs
                                       : std::chrono::duration<double>(m.last - m.first).count();
  auto v = m.latencies_us;
  const double rate = secs > 0 ? static_cast<double>(v.size()) / secs : 0;
  m.rate[state.threads()] = rate;
  std::printf("  %s threads=%d ops=%zu failures=%lld rate=%.0f/s p50=%.0fus p99=%.0fus",
              m.name, state.threads(), v.size(), static_cast<long long>(m.failures.load()), rate,
              Percentile(v, 0.50), Percentile(v, 0.99));
  if (beside != nullptr) {
    std::lock_guard lk2(beside->mu);
    auto it = beside->rate.find(state.threads());
    if (it != beside->rate.end() && it->second > 0) {
      std::printf(" raw=%.0f/s ratio=%.2f", it->second, rate / it->second);
    }
  }
  if (also != nullptr) {
    std::lock_guard lk2(also->mu);
    auto it = also->rate.find(state.threads());
    if (it != also->rate.end() && it->second > 0) {
      std::printf(" (%s=%.0f/s ratio=%.2f)", also->name, it->second, rate / it->second);
    }
  }
  std::printf("\n");
}

inline Meter g_raw{"multiop"};

// The store's process, for its CPU time.
inline pid_t g_store_pid = 0;

// CPU seconds (user and system) spent so far by this process, all its
// threads, and by the store's process.
inline double OwnCPUSecs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}
inline double StoreCPUSecs() {
  if (g_store_pid <= 0) return 0;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(g_store_pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields 14 and 15 (utime, stime), counted after the command's ")".
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline void RawTeardown(const benchmark::State& state) { MeterReport(g_raw, state, nullptr); }

// One raw transaction on a pooled client, its latency appended to `mine`;
// false when it failed. Every caller shares one sequence of ids, so the
// record each creates is new.
inline bool RawMultiopOnce(std::vector<double>& mine) {
  static std::atomic<int64_t> seq{0};
  std::string id = std::to_string(seq.fetch_add(1));
  auto t0 = std::chrono::steady_clock::now();
  auto c = kv::Store();
  if (!c.ok()) return false;
  auto r = (*c)->Multiop({.not_exist = {"korvel/bench/rec/" + id},
                          .then_puts = {{"korvel/bench/rec/" + id, "{\"id\":\"" + id + "\"}"},
                                        {"korvel/bench/idx/" + id, "1"},
                                        {"korvel/bench/evt/" + id, "{\"method\":\"post\"}"}}});
  (void)kv::PushKV(std::move(*c));
  auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0);
  mine.push_back(us.count());
  return r.ok() && r->succeeded;
}

inline void BM_MultiopThroughPool(benchmark::State& state) {
  std::vector<double> mine;
  mine.reserve(4096);
  std::chrono::steady_clock::time_point from;
  for (auto _ : state) {
    // After the start barrier that the first iteration passes.
    if (from == std::chrono::steady_clock::time_point{}) from = std::chrono::steady_clock::now();
    if (!RawMultiopOnce(mine)) ++g_raw.failures;
  }
  state.counters["txn/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  g_raw.Add(mine, from, std::chrono::steady_clock::now());
}

// Registers the raw transaction benchmark (1 and 16 threads) so that it
// runs before anything registered after it.
inline void RegisterRawMultiop() {
  benchmark::RegisterBenchmark("BM_MultiopThroughPool", BM_MultiopThroughPool)
      ->Setup(MeterSetup<g_raw>)
      ->Teardown(RawTeardown)
      ->Threads(1)
      ->Threads(16)
      ->UseRealTime()
      ->MinTime(3.0);
}

// The main of a store benchmark: a one-member etcd on free loopback ports
// that admits transactions of any size (as the embedded store does), the
// pool pointed at it, the raw benchmark, then the caller's, all run.
inline int RunStoreBenchmarks(const char* name, int argc, char** argv,
                              void (*register_more)() = nullptr) {
  testing::EtcdOptions o;
  o.extra_args = {"--max-txn-ops=1000000", "--max-request-bytes=268435456"};
  // More flags for the store, space-separated, for a look inside it while
  // a benchmark runs (--enable-pprof serves its profiles on the client port).
  if (const char* more = std::getenv("BRIMLET_BENCH_ETCD_FLAGS")) {
    std::istringstream words(more);
    for (std::string w; words >> w;) o.extra_args.push_back(w);
  }
  auto etcd = testing::EtcdCluster::Start(o);
  if (!etcd.ok()) {
    std::fprintf(stderr, "%s: cannot start etcd: %s\n", name, etcd.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: store at %s\n", name, (*etcd)->ClientURL().c_str());
  g_store_pid = (*etcd)->Pid();
  auto settings = (*etcd)->Settings(std::chrono::seconds(10));
  settings.connection_pool_size = 64;
  kv::SetConnectionSettingsSource([settings] { return settings; });
  RegisterRawMultiop();
  if (register_more != nullptr) register_more();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace brimlet::bench
