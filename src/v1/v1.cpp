/*
 * Parses kVersion once, on the first call to Version, and gives later callers the same object; a
 * failed parse prints the error and exits the process.
 */
#include "v1/v1.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brimlet::v1 {

const structs::SemVer& Version() {
  static const structs::SemVer parsed = [] {
    auto v = structs::ParseSemVer(kVersion);
    if (!v.ok()) {
      std::fprintf(stderr, "version %s: %s\n", std::string(kVersion).c_str(), v.error().c_str());
      std::_Exit(1);
    }
    return *v;
  }();
  return parsed;
}

}  // namespace brimlet::v1
