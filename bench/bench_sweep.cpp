// Records per second that the session time-out sweep moves when a whole
// running family of 20,000 sessions has gone idle, against a one-member
// etcd started on free loopback ports with its stock transaction limits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/session.h"
#include "db/transfer.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "db/transfer_sweep.h"
#include "kv/kv.h"
#include "testing/etcd_fixture.h"

namespace {

using namespace brimlet;

testing::EtcdCluster& Etcd() {
  static std::unique_ptr<testing::EtcdCluster> cluster = [] {
    auto c = testing::EtcdCluster::Start();
    if (!c.ok()) {
      std::fprintf(stderr, "etcd: %s\n", c.error().c_str());
      std::exit(1);
    }
    kv::ConnectionSettings s = (*c)->Settings();
    kv::SetConnectionSettingsSource([s] { return s; });
    return std::move(*c);
  }();
  return *cluster;
}

// n running sessions of one transfer, last updated an hour before now.
void Seed(int64_t n, const structs::Time& now) {
  auto c = kv::Store();
  if (!c.ok()) std::exit(1);
  (void)(*c)->Delete("korvel");
  db::Transfer t;
  t.ID = "big";
  t.Domain = "d";
  t.Createdby = "u";
  t.Initiator = true;
  t.Spec->Parallel = n;
  std::vector<kv::Pair> batch;
  for (int64_t i = 0; i < n; ++i) {
    db::Session s = db::DeduceSession(t);
    s.ID = db::SessionID(t.ID, i, n);
    s.ConcurrentIdx = i;
    s.Status = db::TransferStatus::kRunning;
    s.Lastupdatedat = now.Add(-std::chrono::hours(1));
    for (auto& p : db::putPairs(s, s.Status, s.ToJSON())) batch.push_back(std::move(p));
    if (batch.size() >= 100 || i + 1 == n) {
      if (!(*c)->PutMany(batch).ok()) std::exit(1);
      batch.clear();
    }
  }
  (void)kv::PushKV(std::move(*c));
}

void BM_TimeoutSweep(benchmark::State& state) {
  Etcd();
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    const structs::Time now = structs::Time::Now();
    Seed(n, now);
    state.ResumeTiming();
    Status s = db::ReapTimedoutSessions(std::chrono::seconds(120), [now] { return now; });
    if (!s.ok()) state.SkipWithError(s.error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimeoutSweep)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
