#pragma once

#include <string>
#include <string_view>

namespace brimlet::cli::cmd {

// The version of the protocol and of the settings tree.
inline constexpr std::string_view kVersion = "1.1.0";

// The build date as eight digits, a dash and the seven-character revision,
// fixed when the executable is built.
std::string BuildText();

}  // namespace brimlet::cli::cmd
