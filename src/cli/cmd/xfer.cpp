#include "cli/cmd/cmd.h"
#include "config/config.h"

namespace brimlet::cli::cmd {

void AddXfer(Command& root) {
  auto c = std::make_unique<Command>(
      "xfer", "command line tool for transfer upload/download",
      EnvironmentHelp(27, {
          {"BRIMLET_HOME", "brimlet home directory which overwrites config file and json"},
          {"BRIMLET_PASSPHRASE", "passphrase of the private key"},
          {"BRIMLET_SOURCE_USER", "id of the local login user"},
          {"BRIMLET_SOURCE_PASSWORD", "password of the local login user"},
          {"BRIMLET_DEST_USER", "id of the remote login user"},
          {"BRIMLET_DEST_PASSWORD", "password of the remote login user"},
          {"BRIMLET_SOURCE_TOKEN", "basic/bearer token of the local login"},
          {"BRIMLET_DEST_TOKEN", "basic/bearer token of the remote login"},
      }));
  auto spec = c->Flags().String("spec", 's', "", "transfer spec json");
  c->MarkRequired("spec");
  config::Process().BindFlag("spec", spec);
  c->SetAction([](Command&, const std::vector<std::string>&) -> Status {
    return NotAvailable("the xfer command (transfer engine)");
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
