// Records per second of the process logger's paths: a record that its level
// suppresses, a disabled logger, and records written to a rotating file
// (one and several threads; the file rotates every 100 MB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "logger/logger.h"

namespace {

using brimlet::logger::ConfigureFileLogger;
using brimlet::logger::Logger;
using brimlet::logger::LogLevel;
using brimlet::logger::New;

void Record(const Logger& l, int64_t i) {
  l.Info().Str("path", "/data/share/file.bin").Int("size", i).Err("").Msg("sent");
}

void Suppressed(benchmark::State& state, const Logger& l) {
  int64_t i = 0;
  for (auto _ : state) Record(l, i++);
  state.SetItemsProcessed(state.iterations());
}

// "/dev/null" gives the logger that writes nothing.
void BM_Disabled(benchmark::State& state) {
  Suppressed(state, New("/dev/null", LogLevel::Debug));
}
BENCHMARK(BM_Disabled);

void BM_BelowLevel(benchmark::State& state) {
  Suppressed(state, New("stderr", LogLevel::Warn));
}
BENCHMARK(BM_BelowLevel);

struct FileFixture {
  FileFixture() {
    char tmpl[] = "/tmp/brimlet-bench-logger-XXXXXX";
    dir = mkdtemp(tmpl);
    logger = std::make_unique<Logger>(
        ConfigureFileLogger((dir / "bench.log").string(), 100, 3, 0, false,
                            LogLevel::Info));
  }
  ~FileFixture() {
    logger.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<Logger> logger;
};

FileFixture* file_fixture = nullptr;

void BM_ToFile(benchmark::State& state) {
  if (state.thread_index() == 0) file_fixture = new FileFixture();
  // Threads start their loops together, after thread 0's set-up.
  int64_t i = 0;
  for (auto _ : state) {
    Record(*file_fixture->logger, i++);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 150);  // about one record
  if (state.thread_index() == 0) {
    delete file_fixture;
    file_fixture = nullptr;
  }
}
BENCHMARK(BM_ToFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_ChildToFile(benchmark::State& state) {
  FileFixture f;
  Logger child = f.logger->With().Str("session", "se.cg1m3h7k2d5q8r0t.0").Logger();
  int64_t i = 0;
  for (auto _ : state) {
    child.Info().RawJSON("progress", R"({"bytes":1048576,"files":3})").Int("i", i++).Msg("");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChildToFile);

}  // namespace

BENCHMARK_MAIN();
