#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/cmd/cmd.h"
#include "confile/confile.h"
#include "logger/logger.h"

namespace brimlet::cli::cmd {

void AddAdmin(Command& root) {
  auto c = std::make_unique<Command>("admin",
                                     "tools for admin super user, default configurations and etc.");
  [[maybe_unused]] auto data = c->Flags().String("data", 'd', "", "json data");
  auto post = c->Flags().Bool("post", 'o', false, "post new user");
  auto put = c->Flags().Bool("put", 'u', false, "update user");
  auto del = c->Flags().Bool("del", 'e', false, "delete user");
  auto get = c->Flags().Bool("get", 'g', false, "get users");
  [[maybe_unused]] auto limit = c->Flags().Int("limit", 0, 1000, "number of per get response");
  auto def = c->Flags().Bool("default", 'f', false, "show default configurations");
  c->MarkMutuallyExclusive({"post", "put", "del", "get"});
  c->SetAction([=](Command& self, const std::vector<std::string>&) -> Status {
    if (def->boolean) {
      auto conf = confile::DefaultConfile();
      if (!conf.ok()) logger::PlainFatal(conf.error());
      conf->Log.LogPath = (std::filesystem::path(conf->KorvelHome) / "brimlet.log").string();
      std::string text = conf->String() + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      return Status::OK();
    }
    // An action counts as chosen when it is on the command line, whatever
    // its value.
    if (post->Changed() || put->Changed() || del->Changed() || get->Changed())
      return NotAvailable("super-user administration");
    self.PrintHelp(std::cout);
    return Status::OK();
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
