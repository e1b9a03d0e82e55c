// Transfers posted and sessions claimed per second (1 and 16 threads)
// against a one-member etcd, each printed beside the raw Multiop rate: posts
// beside the raw benchmark run first on the fresh store, claims beside raw
// transactions run in alternation with them on the same store. A post is
// one transaction of 12 writes (record, two index and two queued keys,
// tokens, the session's record and queued key, two events); a claim one
// transaction with five conditions, five deletes and eight writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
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

// The claims' yardstick is the raw transaction on the same store: the
// claims run after tens of thousands of posts, on a store that holds far
// more keys than the fresh one the raw benchmark starts on, and a raw
// transaction there is slower. So a run alternates phases of claims and of
// raw transactions, all threads in the same phase at once, in the order
// raw, claims, claims, raw, raw, claims, ... (each kind as often first as
// second), and each kind's rate is its count over the wall time of its own
// phases.
constexpr int64_t kClaimsPerPhase = 250;

struct Alternation {
  // Phase p holds claims when (p + 1) / 2 is odd.
  static bool Claims(int64_t p) { return ((p + 1) / 2) % 2 == 1; }

  // Called by the barrier once every thread has reached it: the phase that
  // ran ends, the next one begins.
  struct Turn {
    Alternation* a;
    void operator()() noexcept {
      auto now = std::chrono::steady_clock::now();
      const double own = OwnCPUSecs(), store = StoreCPUSecs();
      if (a->phase >= 0) {
        Spent& k = Claims(a->phase) ? a->claims : a->raw;
        k.wall += std::chrono::duration<double>(now - a->mark).count();
        k.own_cpu += own - a->own_mark;
        k.store_cpu += store - a->store_mark;
      }
      a->mark = now;
      a->own_mark = own;
      a->store_mark = store;
      ++a->phase;
    }
  };

  explicit Alternation(int threads) : barrier(threads, Turn{this}) {}

  // Seconds of one kind's phases: wall clock, CPU of this process (every
  // thread) and of the store.
  struct Spent {
    double wall = 0, own_cpu = 0, store_cpu = 0;
  };

  std::barrier<Turn> barrier;
  std::chrono::steady_clock::time_point mark;
  double own_mark = 0, store_mark = 0;
  int64_t phase = -1;
  Spent claims, raw;
};

std::unique_ptr<Alternation> g_alternation;
Meter g_raw_beside{"multiop-beside-claims"};

void ClaimSetup(const benchmark::State& state) {
  MeterSetup<g_claim>(state);
  MeterSetup<g_raw_beside>(state);
  g_alternation = std::make_unique<Alternation>(state.threads());
}

void ClaimTeardown(const benchmark::State& state) {
  const Alternation& a = *g_alternation;
  g_claim.timed_secs = a.claims.wall;
  g_raw_beside.timed_secs = a.raw.wall;
  MeterReport(g_raw_beside, state, nullptr);
  MeterReport(g_claim, state, &g_raw_beside, &g_raw);
  // CPU per operation, on this side and the store's: less swayed by the
  // machine's load than the rates.
  auto per_op = [](double secs, const Meter& m) {
    return m.latencies_us.empty() ? 0.0 : 1e6 * secs / static_cast<double>(m.latencies_us.size());
  };
  std::printf("  cpu per op threads=%d: claim client=%.0fus store=%.0fus, raw client=%.0fus "
              "store=%.0fus\n",
              state.threads(), per_op(a.claims.own_cpu, g_claim),
              per_op(a.claims.store_cpu, g_claim), per_op(a.raw.own_cpu, g_raw_beside),
              per_op(a.raw.store_cpu, g_raw_beside));
  g_alternation.reset();
}

void BM_RunSession(benchmark::State& state) {
  // Each thread posts what it will claim; only the phases are timed.
  const int64_t n = state.max_iterations;
  std::vector<Queued> queue;
  queue.reserve(static_cast<size_t>(n));
  bool posted = true;
  for (int64_t i = 0; i < n && posted; ++i) {
    db::Transfer t = NewTransfer();
    if (!db::PostTransfer(t).ok()) {
      posted = false;
      break;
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
  std::vector<double> claims, raws;
  claims.reserve(queue.size());
  raws.reserve(queue.size());
  size_t next = 0;
  int64_t phase = 0;
  Alternation& alt = *g_alternation;
  // Every thread passes the same barriers, whether its posts failed or not.
  auto run_phase = [&](int64_t count) {
    alt.barrier.arrive_and_wait();
    if (Alternation::Claims(phase++)) {
      for (int64_t i = 0; i < count && next < queue.size(); ++i) {
        Queued& q = queue[next++];
        auto t0 = std::chrono::steady_clock::now();
        Status s = db::RunSession(q.t, q.s);
        claims.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - t0).count());
        if (!s.ok()) ++g_claim.failures;
      }
    } else {
      for (int64_t i = 0; i < count; ++i) {
        if (!RawMultiopOnce(raws)) ++g_raw_beside.failures;
      }
    }
  };
  int64_t done = 0;
  for (auto _ : state) {
    // One claim per iteration: each claim phase is kClaimsPerPhase of them,
    // and a raw phase of as many transactions lies before or after it.
    if (done % kClaimsPerPhase == 0) {
      const int64_t count = std::min(kClaimsPerPhase, n - done);
      // The phase that pairs with this claim phase comes first when the
      // order says so; then the claim phase, then the other of the pair.
      if (!Alternation::Claims(phase)) run_phase(count);
      run_phase(count);
      if (!Alternation::Claims(phase)) run_phase(count);
    }
    ++done;
  }
  alt.barrier.arrive_and_wait();  // the last phase ends
  if (!posted) state.SkipWithError("post transfer failed");
  state.counters["claims"] = static_cast<double>(claims.size());
  g_claim.Add(claims, {}, {});
  g_raw_beside.Add(raws, {}, {});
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
      ->Setup(ClaimSetup)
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
