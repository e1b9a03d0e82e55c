// The S3 client on loopback against the project's S3 test server: HEAD
// requests per second with kept connections and with a new connection
// each, PUT and ranged GET of 256 MiB in 16 MiB parts with 1 and 4 in
// flight, SigV4 signatures per second, and the connections the server
// accepted for each run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/s3_server.h"
#include "xfer/s3/client.h"
#include "xfer/s3/sigv4.h"

namespace {

using namespace brimlet;
namespace s3 = xfer::s3;

constexpr int64_t kPart = 16 << 20;
// An exact multiple of kPart, giving 16 parts. Parts divides without rounding up, and BM_RangedGet
// expects a full kPart from each range, so a total with a remainder would leave its tail unsent
// and unread.
constexpr int64_t kTotal = 256 << 20;

// Started on the first call and shared by all the benchmarks here, with the one-byte object that
// BM_Head asks for already in place. A failed start aborts the process.
testing::S3Server& Server() {
  static std::unique_ptr<testing::S3Server> srv = [] {
    auto s = testing::S3Server::Start();
    if (!s.ok()) std::abort();
    (*s)->CreateBucket("bench");
    (*s)->PutObject("bench", "small", "x");
    return std::move(s).value();
  }();
  return *srv;
}

// Each call builds a Transport of its own, so the reuse setting of one run does not carry over to
// the next.
s3::Client MakeClient(bool reuse) {
  s3::TransportOptions to;
  to.reuse_connections = reuse;
  s3::ClientConfig c;
  c.endpoint = Server().Endpoint();
  c.region = "custom-signing-region";
  c.credentials = s3::StaticCredentials(testing::kS3TestKey, testing::kS3TestSecret);
  c.transport = std::make_shared<s3::Transport>(to);
  return s3::Client(c);
}

void BM_Head(benchmark::State& state) {
  s3::Client c = MakeClient(state.range(0) != 0);
  int64_t before = Server().Connections();
  for (auto _ : state) {
    auto h = c.HeadObject("bench", "small");
    if (h.error) state.SkipWithError(h.error.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  // The count is the whole run's, not divided by iterations.
  state.counters["connections"] = static_cast<double>(Server().Connections() - before);
  Server().ClearLog();
}
BENCHMARK(BM_Head)->Arg(1)->Arg(0)->ArgName("reuse")->UseRealTime();

// Runs fn(thread, part index) for every part with `in_flight` threads.
template <class Fn>
void Parts(int in_flight, Fn fn) {
  // Declared before the threads that use it, so it outlives them: the jthreads join when the
  // vector is destroyed, and Parts returns only once each part's fn has returned.
  std::atomic<int64_t> next{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < in_flight; ++t)
    ts.emplace_back([&, t] {
      // The shared counter hands each index to one thread, so a quick thread takes more parts than
      // a slow one. Indexes run from 0 to 15.
      for (int64_t i = next++; i < kTotal / kPart; i = next++) fn(t, i);
    });
}

void BM_PutParts(benchmark::State& state) {
  s3::Client c = MakeClient(true);
  std::string part(kPart, 'p');
  int64_t before = Server().Connections();
  for (auto _ : state) {
    auto up = c.CreateMultipartUpload("bench", "big-put", {});
    Parts(static_cast<int>(state.range(0)), [&](int, int64_t i) {
      // S3 numbers parts from 1, so indexes 0 to 15 go up as parts 1 to 16.
      auto r = c.UploadPart("bench", "big-put", up.value, i + 1, part);
      if (r.error) state.SkipWithError(r.error.Text().c_str());
    });
    // The server keeps parts in memory: drop them before the next round.
    c.AbortMultipartUpload("bench", "big-put", up.value);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["connections"] = static_cast<double>(Server().Connections() - before);
  Server().ClearLog();
}
// Wall time, because the transfers run on the threads of Parts while the benchmark's own thread
// waits to join them.
BENCHMARK(BM_PutParts)->Arg(1)->Arg(4)->ArgName("in_flight")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RangedGet(benchmark::State& state) {
  // Stored once per process, straight into the server and ahead of the timed loop, for both
  // in_flight settings.
  static bool seeded = [] {
    Server().PutObject("bench", "big-get", std::string(kTotal, 'g'));
    return true;
  }();
  (void)seeded;
  s3::Client c = MakeClient(true);
  int in_flight = static_cast<int>(state.range(0));
  // One buffer per thread, picked by thread index, so concurrent reads never share one.
  std::vector<std::vector<char>> bufs(in_flight, std::vector<char>(kPart));
  int64_t before = Server().Connections();
  for (auto _ : state) {
    Parts(in_flight, [&](int t, int64_t i) {
      // HTTP ranges include their last byte, hence the minus one: part 1 is
      // bytes=16777216-33554431.
      std::string range = "bytes=" + std::to_string(i * kPart) + "-" + std::to_string((i + 1) * kPart - 1);
      auto r = c.GetObject("bench", "big-get", range, bufs[t]);
      if (r.error || r.value.Bytes != static_cast<size_t>(kPart)) state.SkipWithError("short read");
    });
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["connections"] = static_cast<double>(Server().Connections() - before);
  Server().ClearLog();
}
BENCHMARK(BM_RangedGet)->Arg(1)->Arg(4)->ArgName("in_flight")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Sign(benchmark::State& state) {
  s3::Signer signer;
  s3::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  s3::SignInput in{"PUT", "/bench/dir/object%20name", "partNumber=7&uploadId=abc",
                   {{"host", "127.0.0.1:9000"}, {"x-amz-content-sha256", std::string(s3::kEmptySHA256)}},
                   std::string(s3::kEmptySHA256)};
  // One timestamp and one Signer serve all iterations, keeping the clock read and the signer's
  // construction out of the figure.
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(in, creds, "custom-signing-region", "s3", now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign);

}  // namespace

BENCHMARK_MAIN();
