/*
 * Adds the version command, which prints the version constant, a dot and the build text as one
 * line on standard output.
 */
#include <cstdio>
#include <string>

#include "cli/cmd/cmd.h"
#include "cli/cmd/version_info.h"
#include "v1/v1.h"

namespace brimlet::cli::cmd {

void AddVersion(Command& root) {
  auto c = std::make_unique<Command>("version", "Show the current version and build information.");
  c->SetAction([](Command&, const std::vector<std::string>&) -> Status {
    std::string text = std::string(v1::kVersion) + "." + BuildText() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return Status::OK();
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
