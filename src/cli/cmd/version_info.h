#pragma once

#include <string>

namespace brimlet::cli::cmd {

// The build date as eight digits, a dash and the seven-character revision,
// fixed when the executable is built.
std::string BuildText();

}  // namespace brimlet::cli::cmd
