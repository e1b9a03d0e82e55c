// Filter matching as the storage finders run it: once per found entry.
// Figures are matches (paths) per second; nothing is asserted.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "filters/filters.h"

namespace {

using brimlet::filters::FileFilters;
using brimlet::filters::Glob;
using brimlet::filters::PathFilter;
using brimlet::filters::ShellMatch;

// Paths shaped like a source tree and a data export: 1 to 8 folders deep,
// with a sprinkling of .git, node_modules and tmp folders.
std::vector<std::string> MakePaths(size_t n) {
  static const char* kDirs[] = {"src",  "lib",         "docs", "data",  "2024",
                                "logs", "node_modules", ".git", "tmp",   "build",
                                "assets", "module", "vendor", "reports", "x"};
  static const char* kExts[] = {".txt", ".log", ".cpp", ".h",  ".json",
                                ".tmp", ".png", ".c",   ".md", ""};
  // The fixed seed gives the same paths on each run with the same standard library, so figures can
  // be compared between builds.
  std::mt19937 rng(7);
  std::vector<std::string> paths;
  paths.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string p;
    // With depth 0 the path is a bare name such as "file_42.txt"; at most seven folders come
    // before it.
    const int depth = std::uniform_int_distribution<int>(0, 7)(rng);
    for (int d = 0; d < depth; ++d) {
      p += kDirs[std::uniform_int_distribution<size_t>(0, std::size(kDirs) - 1)(rng)];
      // About a third of the folders get a number, such as "tmp42", which resembles an excluded
      // folder without being one, so matchers also meet near misses.
      if (rng() % 3 == 0) p += std::to_string(rng() % 100);
      p += '/';
    }
    p += "file_" + std::to_string(rng() % 10000);
    p += kExts[std::uniform_int_distribution<size_t>(0, std::size(kExts) - 1)(rng)];
    paths.push_back(std::move(p));
  }
  return paths;
}

// The count is a power of two, so the loops wrap with "& 4095" instead of a division: index 4096
// reads path 0 again. Callers fetch the list before their loop, which keeps building it out of the
// timing.
const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = MakePaths(4096);
  return paths;
}

// One iteration matches one path, so items per second are matches per second.
void SetItems(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A typical transfer source filter: four includes, four excludes.
void BM_PathFilterTypical(benchmark::State& state) {
  PathFilter f;
  f.FileIncludes = {"**.txt", "**.log", "docs/**", "**.{c,h,cpp}"};
  f.FileExcludes = {"**/.git/**", "**/node_modules/**", "**.tmp", "**/tmp/**"};
  // Patterns are compiled once before the loop, so only matching is timed. After SkipWithError the
  // loop does not run.
  if (!f.CompileFilters().ok()) state.SkipWithError("compile");
  const auto& paths = Paths();
  size_t i = 0;
  int selected = 0;
  for (auto _ : state) {
    selected += f.Filter(paths[i++ & 4095]).selected;
  }
  benchmark::DoNotOptimize(selected);
  SetItems(state);
}
BENCHMARK(BM_PathFilterTypical);

// A files-job filter with patterns and size and age bands.
void BM_FileFiltersTypical(benchmark::State& state) {
  FileFilters f;
  f.FileIncludes = {"data/**", "reports/**.{json,txt}"};
  f.FileExcludes = {"**/tmp/**", "**.tmp"};
  f.Larger = 1024;
  // The sizes passed below cycle from 0 to 99,999: they fall on both sides of Larger, and all stay
  // under this bound.
  f.Smaller = 1 << 30;
  f.Older = 3600;
  if (!f.CompileFilters().ok()) state.SkipWithError("compile");
  const auto& paths = Paths();
  // The time is read once, so the clock call is not part of the measured work and every entry has
  // the same age of five hours.
  const auto now = std::chrono::system_clock::now();
  const brimlet::filters::EntryTime t = now - std::chrono::hours(5);
  size_t i = 0;
  int selected = 0;
  for (auto _ : state) {
    // Paths repeat every 4,096 steps and sizes every 100,000, so a path meets different sizes over
    // a long run. i is used twice here, which is why it is advanced separately.
    selected += f.Filter(paths[i & 4095], false, t, int64_t(i % 100000), now).selected;
    ++i;
  }
  benchmark::DoNotOptimize(selected);
  SetItems(state);
}
BENCHMARK(BM_FileFiltersTypical);

// One glob of each common shape over the same paths.
void BM_Glob(benchmark::State& state, const char* pattern) {
  // Compiling is outside the timing, and the return below is needed because a failed result holds
  // no glob to match with.
  brimlet::Result<Glob> g = Glob::Compile(pattern);
  if (!g.ok()) {
    state.SkipWithError(g.error().c_str());
    return;
  }
  const auto& paths = Paths();
  size_t i = 0;
  int hits = 0;
  // Adding up the hits and handing the sum to DoNotOptimize keeps the compiler from dropping the
  // matches as unused.
  for (auto _ : state) hits += g->Match(paths[i++ & 4095]);
  benchmark::DoNotOptimize(hits);
  SetItems(state);
}
// Every generated name starts with "file_", so this pattern never matches and the figure is the
// cost of rejecting a path.
BENCHMARK_CAPTURE(BM_Glob, literal, "docs/readme.md");
BENCHMARK_CAPTURE(BM_Glob, star_suffix, "*.txt");
BENCHMARK_CAPTURE(BM_Glob, doublestar_suffix, "**.txt");
BENCHMARK_CAPTURE(BM_Glob, prefix_doublestar, "src/**");
BENCHMARK_CAPTURE(BM_Glob, folder_anywhere, "**/node_modules/**");
BENCHMARK_CAPTURE(BM_Glob, braces, "{src,lib}/**/*.{c,h,cpp}");
// "file_12.txt" fits: 1 is in the range, 2 is any character, and the dot is not a 9.
BENCHMARK_CAPTURE(BM_Glob, class_and_question, "**/file_[0-4]?[!9]*");
// Repeated wildcards can be split over a path in many ways, which is the costly case for a matcher
// that backtracks.
BENCHMARK_CAPTURE(BM_Glob, many_doublestars, "**/**/**/**/**/**/x/**");
// More than 64 items: the multi-word automaton.
BENCHMARK_CAPTURE(BM_Glob, long_alternatives,
                  "{src,lib,docs,data,logs,build,assets,module,vendor,reports,"
                  "tmp,node_modules}/**/file_{1,2,3,4,5,6,7,8,9}*");

void BM_ShellMatch(benchmark::State& state) {
  static const std::string kValues[] = {"text/plain", "image/png",
                                        "application/json", "text/html"};
  size_t i = 0;
  int hits = 0;
  // "& 3" cycles through the four values, two of which start with "text/", so matches and misses
  // are even.
  for (auto _ : state) hits += ShellMatch("text/*", kValues[i++ & 3]);
  benchmark::DoNotOptimize(hits);
  SetItems(state);
}
BENCHMARK(BM_ShellMatch);

}  // namespace

BENCHMARK_MAIN();
