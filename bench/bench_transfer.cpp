// Transfers posted and sessions claimed per second (1 and 16 threads)
// against a one-member etcd, each printed beside the raw Multiop rate of
// the same run. A post is one transaction of 12 writes (record, two index
// and two queued keys, tokens, the session's record and queued key, two
// events); a claim one transaction with five conditions, five deletes and
// eight writes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "db/session.h"
#include "db/transfer.h"
#include "db/transfer_ops.h"
#include "raw_multiop.h"

namespace {

using namespace brimlet;
using namespace brimlet::bench;

std::atomic<int64_t> g_seq{0};

db::Transfer NewTransfer() {
  db::Transfer t;
  t.ID = "tr.bench" + std::to_string(g_seq.fetch_add(1));
  t.Domain = "do.bench";
  t.Createdby = "us.bench";
  t.Lastupdatedby = t.Createdby;
  t.Initiator = true;
  t.Createdat = structs::Time::Now();
  t.Spec->Action = db::TransferAction::kUpload;
  t.Spec->Source.Share = "sh.src";
  t.Spec->Source.Token = db::SecretToken("Basic YmVuY2g6YmVuY2g=");
  t.Spec->Dest.Share = "sh.dst";
  t.Spec->Source.Paths = {"/data/set"};
  t.Spec->Parallel = 1;
  return t;
}

Meter g_post{"post-transfer"};
Meter g_claim{"run-session"};

void PostTeardown(const benchmark::State& state) { MeterReport(g_post, state, &g_raw); }
void ClaimTeardown(const benchmark::State& state) { MeterReport(g_claim, state, &g_raw); }

void BM_PostTransfer(benchmark::State& state) {
  std::vector<double> mine;
  std::chrono::steady_clock::time_point from;
  for (auto _ : state) {
    // After the start barrier that the first iteration passes.
    if (from == std::chrono::steady_clock::time_point{}) from = std::chrono::steady_clock::now();
    db::Transfer t = NewTransfer();
    auto t0 = std::chrono::steady_clock::now();
    Status s = db::PostTransfer(t);
    mine.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!s.ok()) ++g_post.failures;
  }
  state.counters["post/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  g_post.Add(mine, from, std::chrono::steady_clock::now());
}

// Queued sessions waiting to be claimed, posted before the timed loop.
struct Queued {
  db::Transfer t;
  db::Session s;
};

void BM_RunSession(benchmark::State& state) {
  // Each thread posts what it will claim; only the claims are timed.
  const int64_t n = state.max_iterations;
  std::vector<Queued> queue;
  queue.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    db::Transfer t = NewTransfer();
    if (!db::PostTransfer(t).ok()) {
      state.SkipWithError("post transfer failed");
      return;
    }
    db::Session s;
    s.ID = db::SessionID(t.ID, 0, 1);
    s.TransferID = t.ID;
    s.Domain = t.Domain;
    s.Spec = t.Spec;
    s.Createdby = t.Createdby;
    s.Initiator = true;
    s.Status = db::TransferStatus::kEnqueued;
    queue.push_back({std::move(t), std::move(s)});
  }
  std::vector<double> mine;
  size_t next = 0;
  std::chrono::steady_clock::time_point from;
  for (auto _ : state) {
    if (next == 0) from = std::chrono::steady_clock::now();  // after the start barrier
    Queued& q = queue[next++];
    auto t0 = std::chrono::steady_clock::now();
    Status s = db::RunSession(q.t, q.s);
    mine.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!s.ok()) ++g_claim.failures;
  }
  state.counters["claim/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  g_claim.Add(mine, from, std::chrono::steady_clock::now());
}

void RegisterTransferBenchmarks() {
  benchmark::RegisterBenchmark("BM_PostTransfer", BM_PostTransfer)
      ->Setup(MeterSetup<g_post>)
      ->Teardown(PostTeardown)
      ->Threads(1)
      ->Threads(16)
      ->UseRealTime()
      ->MinTime(3.0);
  // A fixed number of claims per thread: each thread posts its queue first.
  benchmark::RegisterBenchmark("BM_RunSession", BM_RunSession)
      ->Setup(MeterSetup<g_claim>)
      ->Teardown(ClaimTeardown)
      ->Threads(1)
      ->Threads(16)
      ->Iterations(1500)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  return RunStoreBenchmarks("bench_transfer", argc, argv, RegisterTransferBenchmarks);
}
