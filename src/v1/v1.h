// The version of the transfer protocol and of the settings tree.
#pragma once

#include <string_view>

#include "structs/semver.h"

namespace brimlet::v1 {

inline constexpr std::string_view kVersion = "1.1.0";

// kVersion parsed; the process stops at start when it does not parse.
const structs::SemVer& Version();

}  // namespace brimlet::v1
