#include "cli/cmd/cmd.h"

namespace brimlet::cli::cmd {

void AddListen(Command& root) {
  auto c = std::make_unique<Command>(
      "listen", "restful service command",
      EnvironmentHelp(22, {{"BRIMLET_HOME", "brimlet home directory which overwrites config file and json"},
                           {"BRIMLET_PASSPHRASE", "passphrase of the private key  "}}));
  auto rest = c->Flags().Bool("rest", 'r', true, "start restful service");
  auto xfer = c->Flags().Bool("xfer", 'x', true, "start transfer service");
  c->SetAction([rest, xfer](Command&, const std::vector<std::string>&) -> Status {
    return NotAvailable("the listen command (records store, REST and transfer services)");
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
