#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "cli/cmd/cmd.h"

namespace brimlet::cli::cmd {
namespace {

// The token text for verification: standard input when it is a pipe or a
// file (its lines joined without separators), else the first argument.
std::string ReadTokenText(const std::vector<std::string>& args) {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && !S_ISCHR(st.st_mode)) {
    std::string text, line;
    while (std::getline(std::cin, line)) {
      if (line.size() > 64 * 1024) break;
      text += line;
    }
    return text;
  }
  return args.empty() ? "" : args[0];
}

}  // namespace

void AddToken(Command& root) {
  auto c = std::make_unique<Command>("token",
                                     "command line tools for token generation, sign and verify.");
  auto header = c->Flags().String("header", 'd', "", "jwt token header");
  auto payload = c->Flags().String("payload", 'p', "", "jwt token payload");
  auto sign = c->Flags().Bool("sign", 's', false, "sign bearer token");
  auto verify = c->Flags().Bool("verify", 'v', false, "verify bearer token");
  auto token_text = std::make_shared<std::string>();
  c->SetArgs([verify, token_text](Command&, const std::vector<std::string>& args) -> Status {
    if (!verify->boolean) return Status::OK();
    *token_text = ReadTokenText(args);
    if (token_text->empty()) return Status::Err("token json is required");
    return Status::OK();
  });
  c->SetAction([=](Command&, const std::vector<std::string>&) -> Status {
    if (!sign->boolean && !verify->boolean) return Status::OK();
    (void)header;
    (void)payload;
    return NotAvailable("bearer token signing and verification");
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
