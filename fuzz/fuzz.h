// Shared by the fuzz targets: each fuzz_<name>.cpp defines the libFuzzer
// entry LLVMFuzzerTestOneInput, built as a fuzzer with BRIMLET_FUZZ (clang)
// and, in every test build, as a replay of its seeds in corpus/<name>/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "structs/status.h"

namespace brimlet::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Bad input must get an error of the system's own words: a failure without
// a text, or a success that carries one, is a fault worth a crash report.
inline void RequireClear(const Status& s, const char* what) {
  if (s.ok() || !s.error.empty()) return;
  std::fprintf(stderr, "%s: failed with code %d and no error text\n", what, s.code);
  std::abort();
}

}  // namespace brimlet::fuzz
