#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli/cmd/cmd.h"
#include "admin/admin.h"
#include "confile/confile.h"
#include "db/operator.h"
#include "db/user.h"
#include "logger/logger.h"

namespace brimlet::cli::cmd {

void AddAdmin(Command& root) {
  auto c = std::make_unique<Command>("admin",
                                     "tools for admin super user, default configurations and etc.");
  auto data = c->Flags().String("data", 'd', "", "json data");
  auto post = c->Flags().Bool("post", 'o', false, "post new user");
  auto put = c->Flags().Bool("put", 'u', false, "update user");
  auto del = c->Flags().Bool("del", 'e', false, "delete user");
  auto get = c->Flags().Bool("get", 'g', false, "get users");
  auto limit = c->Flags().Int("limit", 0, 1000, "number of per get response");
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
    db::User user;
    if (!data->str.empty()) {
      auto parsed = db::User::FromJSON(data->str);
      if (!parsed.ok()) logger::PlainFatal(parsed.error());
      user = std::move(*parsed);
    }
    auto need_data = [&] {
      if (data->str.empty()) {
        std::fputs("data is required\n", stderr);
        std::_Exit(1);
      }
    };
    // Record operations may answer 404 or 409 without a text: the code
    // decides.
    auto fail = [](const Status& s) {
      std::string text = admin::ErrorObject(s.error.empty() ? std::to_string(s.code) : s.error);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stdout);
      std::_Exit(1);
    };
    auto failed = [](const Status& s) { return !s.ok() || s.code >= 400; };
    auto print = [](std::string_view text) {
      std::string line = std::string(text) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    };
    // An action counts as chosen when it is on the command line, whatever
    // its value.
    if (post->Changed() || put->Changed() || del->Changed() || get->Changed())
      db::UseConfiguredStore();
    if (post->Changed()) {
      need_data();
      auto r = admin::PostSuperUser(user);
      if (failed(r.status())) fail(r.status());
      print(*r);
    } else if (put->Changed()) {
      need_data();
      if (user.ID.empty()) logger::PlainFatal("invalid user id");
      if (Status s = admin::PutAdminUser(user); failed(s)) fail(s);
      print(admin::kOKMessage);
    } else if (del->Changed()) {
      need_data();
      if (user.ID.empty()) logger::PlainFatal(R"({"error":"invalid user id"})");
      if (Status s = admin::DeleteAdminUser(user.ID); failed(s)) fail(s);
      print(admin::kOKMessage);
    } else if (get->Changed()) {
      auto r = user.ID.empty() ? admin::ListSuperUsers(limit->integer) : admin::GetAdminUser(user.ID);
      if (failed(r.status())) fail(r.status());
      print(*r);
    } else {
      self.PrintHelp(std::cout);
    }
    return Status::OK();
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
