// Knob resolution: the memoised boolean read of every request, a bounded
// integer over a storage and a share, and the Pop of a session's spec.
#include <benchmark/benchmark.h>

#include <memory>

#include "settings/settings.h"

namespace {

namespace s = brimlet::settings;

// Parses a fixed JSON document and installs it as the config layer through a shared pointer to
// const. Each benchmark calls it before its loop, so parsing stays out of the timings; in a
// threaded run every thread installs its own equal copy.
void InstallConfig() {
  auto tree = s::ParseGlobalSettings(
      R"({"transfer": {"number_of_finders": 8, "max_rate": "10g"}, "db": {"type": "alien"}})");
  s::SetConfigLayer(std::make_shared<const s::GlobalSettings>(std::move(*tree)));
}

s::TransferSettings Group(int64_t finders, int64_t max_rate) {
  s::TransferSettings t;
  // The two knobs sit at different depths: this one directly in the group, the rate in a nested
  // spec that emplace() must create before MaxRate can be assigned.
  t.NumberofFinders = finders;
  t.TransferSpecSettings.emplace().MaxRate = s::Rate(max_rate);
  return t;
}

void BM_GetBoolMemo(benchmark::State& state) {
  InstallConfig();
  for (auto _ : state) benchmark::DoNotOptimize(s::GetBool("AllowTransfer"));
}
BENCHMARK(BM_GetBoolMemo)->ThreadRange(1, 4);

void BM_GetMinInt64TwoLayers(benchmark::State& state) {
  InstallConfig();
  const s::TransferSettings storage = Group(4, 100'000'000);
  const s::TransferSettings share = Group(6, 50'000'000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s::GetMinInt64("NumberofFinders", {storage, share}));
  }
}
BENCHMARK(BM_GetMinInt64TwoLayers);

void BM_PopSpec(benchmark::State& state) {
  InstallConfig();
  const s::TransferSettings storage = Group(4, 100'000'000);
  const s::TransferSettings share = Group(6, 50'000'000);
  for (auto _ : state) {
    // Built anew each round so that no round starts from values an earlier Pop left behind; its
    // construction is therefore part of the measured time.
    s::TransferSpecSettings spec;
    spec.EqualBlockSize = 128 << 20;
    spec.Pop({storage, share});
    benchmark::DoNotOptimize(spec);
  }
}
BENCHMARK(BM_PopSpec);

}  // namespace

BENCHMARK_MAIN();
