// The S3 session workers on loopback against the project's S3 test
// server: the reader (finder and ranged reads) and the writer (one
// multipart upload in 16 MiB parts, with 1 and 3 big-file writers, its
// block buffers warm or fresh) over one object of 2 GiB
// (BRIMLET_BENCH_S3_MIB to change it), the writer's objects per second for
// 10,000 small files, and beside them the client's own PUT and GET rates
// of the same object in the same parts. A real etcd holds the upload ids,
// as in a transfer. Beside each figure: the process's peak RSS (the test
// server's objects and the pattern are in it), its page faults, CPU
// seconds (every thread's) and the connections opened, per run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/local_testenv.h"
#include "db/files.h"
#include "db/session.h"
#include "xfer/partree/reloader.h"
#include "xfer/transfer/transfer.h"
#include "xfer/s3/s3.h"
#include "testing/s3_testenv.h"
#include "xfer/utils/utils.h"

namespace {

using namespace brimlet;
namespace s3 = xfer::s3;
namespace partree = xfer::partree;
using xfer::local::testenv::Header;
using xfer::local::testenv::NewSession;

constexpr int64_t kBlock = 16 << 20;
constexpr int kSmallFiles = 10000;

// The process's peak, the test server's objects and the pattern included.
double PeakRSSMiB() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_maxrss) / 1024.0;
}

// The process's page faults so far, the test server's among them: on a
// virtual machine each one is a trip through the host, and fresh memory
// costs more than the bytes' copies (a fresh 256 MiB well over a second).
double Faults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_minflt + r.ru_majflt);
}

// The process's CPU seconds so far, every thread's (the test server's
// among them, the same for writer and yardstick): on a loaded machine the
// work a run took varies far less than its time.
double CPUSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

int64_t TotalBytes() {
  const char* m = std::getenv("BRIMLET_BENCH_S3_MIB");
  const int64_t mib = m ? std::atoll(m) : 2048;
  return (mib > 0 ? mib : 2048) << 20;
}

const std::string& Data() {
  static const std::string d = s3::testenv::Pattern(size_t(TotalBytes()), 'b');
  return d;
}

s3::testenv::Bucket& Bkt() {
  static s3::testenv::Bucket b;
  return b;
}

void WarmServer();

// The process's first request to the records store opens its connection,
// a cost of the process rather than of a run (the upload-id records of
// each run stay timed): one read of a record nobody writes comes first.
void WarmRecords() {
  static const bool warm = [] {
    db::TransferFile f;
    f.TransferID = "bench-warm";
    f.Domain = "dom";
    f.Path = "/warm";
    (void)db::GetUploadID(f);
    return true;
  }();
  (void)warm;
}

struct Side {
  std::shared_ptr<db::Session> session;
  std::shared_ptr<xfer::storage::ReportQueue> reports =
      std::make_shared<xfer::storage::ReportQueue>();
  std::shared_ptr<s3::S3Storage> st;

  Side(std::shared_ptr<db::Storage> storage, std::string tid)
      : session(NewSession(std::move(tid))) {
    session->Domain = "dom";
    session->Spec->TransferSpecSettings.EqualBlockSize = kBlock;
    auto r = s3::NewStorage({storage, Bkt().share, session, reports});
    if (!r.ok()) std::abort();
    st = *r;
  }
};

// A storage record whose transfer settings run `big` big-file writers.
std::shared_ptr<db::Storage> WithWriters(int64_t big) {
  auto s = std::make_shared<db::Storage>(*Bkt().storage);
  s->Settings.Transfer = settings::TransferSettings{};
  s->Settings.Transfer->NumberofBigFileWriters = big;
  return s;
}

// Feeds one file into a receiving chain as the peer's packets, never more
// than `ahead` bytes before what the writer has written. One datagram
// buffer serves every packet, as a receiving tunnel's does: a fresh vector
// per packet was the simulated peer's cost, timed as the writer's.
void Feed(partree::Rebuilder& rb, const db::Session& s, int64_t& id, std::string_view part,
          std::string_view content, int64_t ahead) {
  structs::AttributeHead ah{.ID = id, .Size = int64_t(content.size()), .Blocksize = kBlock,
                            .TotalSize = int64_t(content.size()), .MTime = 1700000000000000000,
                            .Part = part};
  std::vector<uint8_t> p = Header(partree::kKindFile, id++);
  ah.MarshalTo(p);
  (void)rb.Write(p);
  // A peer seals each block into its own datagrams: none runs across a
  // block's end (the rebuilder cuts one that would, and the file then
  // never reaches its size).
  std::vector<uint8_t> c;
  c.reserve(12 + 1440);
  for (size_t at = 0; at < content.size();) {
    while (int64_t(at) - s.AD->ProgressBar.WrittenBytes.load() > ahead)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const size_t block_end = (at / size_t(kBlock) + 1) * size_t(kBlock);
    const std::vector<uint8_t> h = Header(partree::kBlockContent, id++);
    const std::string_view chunk = content.substr(at, std::min<size_t>(1440, block_end - at));
    c.assign(h.begin(), h.end());
    c.insert(c.end(), chunk.begin(), chunk.end());
    (void)rb.Write(c);
    at += chunk.size();
  }
}

// How far the simulated peer runs ahead of the writer.
constexpr int64_t kAhead = 8 * kBlock;

// The rebuild cache of a transfer whose earlier session has run: as many
// block buffers as a session holds at once (the peer's lead, the block
// being filled and those being written), touched before any clock starts,
// as the yardstick's pattern is. With a cache made fresh for every run the
// writer alone faulted in six or seven blocks a run (25,000 faults, a
// quarter to half a second), where the yardstick sends from memory made
// before the clock; the runs with a fresh cache, a transfer's first
// session, are kept beside.
std::shared_ptr<partree::BufferPool> WarmRebuildCache() {
  static const std::shared_ptr<partree::BufferPool> cache = [] {
    auto c = std::make_shared<partree::BufferPool>(xfer::transfer::kRebuildPool);
    for (int64_t i = 0; i < kAhead / kBlock + 8; ++i) {
      partree::Bytes b(size_t(kBlock), 0);
      (void)c->TryPut(std::move(b));
    }
    return c;
  }();
  return cache;
}

// The rebuilder and the writer share one pool of block buffers, as in a
// session (the transfer's rebuild cache): a written block's buffer is the
// next one filled.
template <class F>
void RunWriter(Side& side, std::shared_ptr<partree::BufferPool> cache, F feed) {
  auto rb = std::make_shared<partree::Rebuilder>(side.session, std::make_shared<partree::Partree>(),
                                                 cache);
  auto w = side.st->GetWriter();
  w->Work(rb, partree::kStateRebuilt, cache);
  feed(*rb);
  (void)rb->Close();
  w->Finish();
}

// How the rebuild cache of a writer's run starts. kWarm: the pool of a
// transfer whose earlier session has run; kFresh: a transfer's first
// session, its pool fresh and drawing on the blocks that the process keeps
// between transfers (those of the run before); kCold: the same with
// nothing kept, as the process's first transfer has. As bench arguments
// 1, 0 and -1.
enum class Cache { kWarm, kFresh, kCold };
Cache CacheOf(int64_t arg) { return arg > 0 ? Cache::kWarm : arg < 0 ? Cache::kCold : Cache::kFresh; }

// One timed run: its seconds, its CPU seconds (every thread's) and its
// error, "" when none.
struct Timed {
  double seconds = 0;
  double cpu = 0;
  std::string err;
};

template <class F>
Timed Time(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = CPUSeconds();
  Timed t;
  t.err = f();
  t.cpu = CPUSeconds() - cpu0;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return t;
}

// The writer's run of the object with `big` big-file writers. The
// session's back-end is made before the clock, as the yardstick's is: what
// is timed is the writer's run, its upload-id records in the store
// included. Checked, the object goes: the next completion then replaces
// nothing inside the clock, and the store holds one object at a time.
Timed WriteOnce(int64_t big, Cache c, const std::string& tid) {
  auto side = std::make_unique<Side>(WithWriters(big), tid);
  // Taken and freed, the kept blocks go back to the allocator, which
  // hands them to the system.
  if (c == Cache::kCold)
    while (partree::BlockReserve::Process().TryGet(partree::BlockReserve::kFrom)) {
    }
  // As a transfer makes its rebuild cache.
  auto cache = c == Cache::kWarm ? WarmRebuildCache()
                                 : std::make_shared<partree::BufferPool>(
                                       xfer::transfer::kRebuildPool, &partree::BlockReserve::Process());
  Timed t = Time([&] {
    RunWriter(*side, std::move(cache), [&](partree::Rebuilder& rb) {
      int64_t id = 1;
      Feed(rb, *side->session, id, "/written", Data(), kAhead);
    });
    return std::string(side->session->Err);
  });
  if (t.err.empty() && !Bkt().srv->Holds("bkt", "data/share/written", Data()))
    t.err = "object not written whole";
  Bkt().srv->PutObject("bkt", "data/share/written", "");
  return t;
}

// What every writer benchmark has before its clock starts. The pattern is
// made first: made in the first round, it was timed as the writer's
// (seconds at 2 GiB), and only in the run that happened to come first.
void BeforeWriting(Cache c) {
  (void)Data();
  WarmServer();
  WarmRecords();
  if (c == Cache::kWarm) (void)WarmRebuildCache();
  // A transfer's first session comes after another transfer's: one run
  // leaves the process its blocks before any clock (with the warm pool
  // before it, nothing had).
  if (c == Cache::kFresh && partree::BlockReserve::Process().HeldBytes() == 0)
    (void)WriteOnce(1, Cache::kFresh, "bw.before");
}

void BM_Writer(benchmark::State& state) {
  const Cache c = CacheOf(state.range(1));
  BeforeWriting(c);
  int round = 0;
  double cpu = 0;
  const double faults = Faults();
  const int64_t connections = Bkt().srv->Connections();
  for (auto _ : state) {
    const Timed t = WriteOnce(state.range(0), c,
                              "bw." + std::to_string(state.range(0)) + "." +
                                  std::to_string(state.range(1)) + "." + std::to_string(round++));
    if (!t.err.empty()) {
      state.SkipWithError(t.err.c_str());
      break;
    }
    state.SetIterationTime(t.seconds);
    cpu += t.cpu;
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.counters["page_faults"] = (Faults() - faults) / double(state.iterations());
  state.counters["connections"] =
      double(Bkt().srv->Connections() - connections) / double(state.iterations());
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["reserve_MiB"] = double(partree::BlockReserve::Process().HeldBytes()) / double(1 << 20);
  Bkt().srv->ClearLog();
}
BENCHMARK(BM_Writer)->ArgsProduct({{1, 3}, {1, 0, -1}})->ArgNames({"big_writers", "warm_cache"})
    ->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_WriterSmallFiles(benchmark::State& state) {
  const std::string body(1024, 's');
  int round = 0;
  for (auto _ : state) {
    Side side(Bkt().storage, "bs." + std::to_string(round++));
    RunWriter(side, std::make_shared<partree::BufferPool>(xfer::transfer::kRebuildPool),
              [&](partree::Rebuilder& rb) {
      int64_t id = 1;
      for (int i = 0; i < kSmallFiles; ++i) {
        Feed(rb, *side.session, id, "/small" + std::to_string(i), body, int64_t(1) << 40);
      }
    });
    if (std::string(side.session->Err) != "") state.SkipWithError(std::string(side.session->Err).c_str());
    if (side.session->AD->ProgressBar.WrittenFiles.load() != kSmallFiles ||
        !Bkt().srv->Holds("bkt", "data/share/small" + std::to_string(kSmallFiles - 1), body))
      state.SkipWithError("small files not all written");
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  Bkt().srv->ClearLog();
}
BENCHMARK(BM_WriterSmallFiles)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Reader(benchmark::State& state) {
  static bool seeded = [] {
    Bkt().srv->PutObject("bkt", "data/share/source", Data());
    return true;
  }();
  (void)seeded;
  int64_t read = 0;
  const double faults = Faults();
  const double cpu = CPUSeconds();
  for (auto _ : state) {
    Side side(Bkt().storage, "br");
    side.session->Spec->Source.Paths = {"source"};
    side.session->Spec->Dest.Path = "/";
    auto tree = std::make_shared<partree::Partree>();
    auto list = std::make_shared<xfer::storage::PathList>(2, 1);
    xfer::utils::PopPaths(*list, *side.session, true, side.st->GetCD());
    auto finder = side.st->GetFinder();
    finder->Work(list, tree);
    auto rl = std::make_shared<partree::Reloader>(side.session, tree->Ranges(),
                                                  std::make_shared<partree::BufferPool>(16));
    auto reader = side.st->GetReader();
    reader->Work(rl, 0, std::make_shared<partree::BufferPool>(16));
    // What the sealing stage would do: take each read block and let it go.
    partree::BlockPtr cur = rl->GetHead();
    int64_t id = 0;
    for (;;) {
      rl->Reload(8 * kBlock, 0);
      partree::BlockPtr b = rl->PopByState(cur, partree::kStateRead);
      if (!b) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      b->LowID = id;
      b->HighID = ++id;
      rl->SetState(*b, partree::kStateSealed);
      rl->Reap(id - 1);
      cur = b;
      if (b->IsEnd()) break;
    }
    read = side.session->AD->ProgressBar.ReadBytes.load();
    if (std::string(side.session->Err) != "") state.SkipWithError(std::string(side.session->Err).c_str());
  }
  if (read != TotalBytes()) state.SkipWithError("short read");
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["cpu_s"] = (CPUSeconds() - cpu) / double(state.iterations());
  state.counters["page_faults"] = (Faults() - faults) / double(state.iterations());
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  Bkt().srv->ClearLog();
}
BENCHMARK(BM_Reader)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The client alone: the same object in the same parts, `in_flight` at once.
template <class Fn>
void Parts(int in_flight, Fn fn) {
  std::atomic<int64_t> next{0};
  const int64_t parts = (TotalBytes() + kBlock - 1) / kBlock;
  std::vector<std::jthread> ts;
  for (int t = 0; t < in_flight; ++t)
    ts.emplace_back([&, t] {
      for (int64_t i = next++; i < parts; i = next++) fn(t, i);
    });
}

// The client alone: the parts of one upload, `in_flight` at once, and
// (complete) the completion that makes them the object, as the writer
// must; without it the parts alone, the upload then aborted. The error's
// text, "" when none.
std::string PutInParts(s3::Client& c, const std::string& key, int in_flight, bool complete) {
  auto up = c.CreateMultipartUpload("bkt", key, {});
  if (up.error) return up.error.Text();
  std::vector<s3::Part> done(size_t((TotalBytes() + kBlock - 1) / kBlock));
  std::mutex mu;
  std::string failed;
  Parts(in_flight, [&](int, int64_t i) {
    const std::string_view body =
        std::string_view(Data()).substr(size_t(i * kBlock), size_t(kBlock));
    auto r = c.UploadPart("bkt", key, up.value, i + 1, body);
    if (r.error) {
      std::lock_guard lock(mu);
      failed = r.error.Text();
    }
    done[size_t(i)] = s3::Part{i + 1, r.value, int64_t(body.size())};
  });
  if (!failed.empty() || !complete) {
    (void)c.AbortMultipartUpload("bkt", key, up.value);
    return failed;
  }
  auto r = c.CompleteMultipartUpload("bkt", key, up.value, done);
  return r.error ? r.error.Text() : "";
}

// The test server's memory for parts is fresh the first time it holds a
// whole object's worth of them, and its answers then cost a second and
// more per 256 MiB in page faults: a cost of whichever benchmark happened
// to come first (the writer's, in the order they are declared). Before any
// clock starts, the object goes up once as each benchmark sends it, three
// parts at once and one at a time, and is dropped as each run's is.
void WarmServer() {
  static const bool warm = [] {
    Side side(Bkt().storage, "bwarm");
    for (int in_flight : {3, 1}) {
      if (std::string err = PutInParts(side.st->client(), "data/share/warm", in_flight, true);
          !err.empty()) {
        std::fprintf(stderr, "warming the test server: %s\n", err.c_str());
        std::abort();
      }
      Bkt().srv->PutObject("bkt", "data/share/warm", "");
    }
    return true;
  }();
  (void)warm;
}

void BM_ClientPut(benchmark::State& state) {
  (void)Data();
  WarmServer();
  Side side(Bkt().storage, "bp");
  s3::Client& c = side.st->client();
  const bool complete = state.range(1) != 0;
  double cpu = 0;
  const double faults = Faults();
  const int64_t connections = Bkt().srv->Connections();
  for (auto _ : state) {
    const double cpu0 = CPUSeconds();
    const std::string err = PutInParts(c, "data/share/raw", int(state.range(0)), complete);
    cpu += CPUSeconds() - cpu0;
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    if (!complete) continue;
    state.PauseTiming();
    if (!Bkt().srv->Holds("bkt", "data/share/raw", Data())) state.SkipWithError("object not put whole");
    // Checked, the object goes, as the writer's does.
    Bkt().srv->PutObject("bkt", "data/share/raw", "");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.counters["page_faults"] = (Faults() - faults) / double(state.iterations());
  state.counters["connections"] =
      double(Bkt().srv->Connections() - connections) / double(state.iterations());
  Bkt().srv->ClearLog();
}
BENCHMARK(BM_ClientPut)->ArgsProduct({{1, 3}, {0, 1}})->ArgNames({"in_flight", "complete"})
    ->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Writer and yardstick in turns, each round one run of each, the order
// changed every round: on a loaded machine the yardstick's own runs
// differ by a third from one process to the next, and the ratio of runs
// made a minute apart told more of the load than of the writer. The
// rounds' writer time is the figure; `ratio` is the yardstick's time over
// the writer's across the rounds, `worst_ratio` that of the worst round.
void BM_WriterVsClient(benchmark::State& state) {
  const Cache c = CacheOf(state.range(1));
  BeforeWriting(c);
  Side yardstick(Bkt().storage, "bv");
  double writer = 0, client = 0, worst = 1e9;
  int round = 0;
  for (auto _ : state) {
    Timed w, r;
    auto write = [&] {
      w = WriteOnce(state.range(0), c,
                    "bv." + std::to_string(state.range(0)) + "." + std::to_string(state.range(1)) +
                        "." + std::to_string(round));
    };
    auto put = [&] {
      r = Time([&] { return PutInParts(yardstick.st->client(), "data/share/raw", int(state.range(0)), true); });
      if (r.err.empty() && !Bkt().srv->Holds("bkt", "data/share/raw", Data())) r.err = "object not put whole";
      Bkt().srv->PutObject("bkt", "data/share/raw", "");
    };
    if (round++ % 2 == 0) {
      write();
      put();
    } else {
      put();
      write();
    }
    if (!w.err.empty() || !r.err.empty()) {
      state.SkipWithError((w.err.empty() ? r.err : w.err).c_str());
      break;
    }
    state.SetIterationTime(w.seconds);
    writer += w.seconds;
    client += r.seconds;
    worst = std::min(worst, r.seconds / w.seconds);
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["client_ms"] = 1000 * client / double(state.iterations());
  state.counters["ratio"] = writer > 0 ? client / writer : 0;
  state.counters["worst_ratio"] = worst;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  Bkt().srv->ClearLog();
}
BENCHMARK(BM_WriterVsClient)->ArgsProduct({{1, 3}, {1, 0, -1}})->ArgNames({"big_writers", "warm_cache"})
    ->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_ClientGet(benchmark::State& state) {
  Bkt().srv->PutObject("bkt", "data/share/source", Data());
  Side side(Bkt().storage, "bg");
  s3::Client& c = side.st->client();
  const int in_flight = int(state.range(0));
  std::vector<std::vector<char>> bufs(static_cast<size_t>(in_flight), std::vector<char>(static_cast<size_t>(kBlock)));
  const double faults = Faults();
  const double cpu = CPUSeconds();
  for (auto _ : state) {
    Parts(in_flight, [&](int t, int64_t i) {
      const int64_t from = i * kBlock, to = std::min(TotalBytes(), from + kBlock) - 1;
      auto r = c.GetObject("bkt", "data/share/source",
                           "bytes=" + std::to_string(from) + "-" + std::to_string(to), bufs[size_t(t)]);
      if (r.error) state.SkipWithError(r.error.Text().c_str());
    });
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["cpu_s"] = (CPUSeconds() - cpu) / double(state.iterations());
  state.counters["page_faults"] = (Faults() - faults) / double(state.iterations());
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  Bkt().srv->ClearLog();
}
BENCHMARK(BM_ClientGet)->Arg(1)->Arg(3)->ArgName("in_flight")->UseRealTime()->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
