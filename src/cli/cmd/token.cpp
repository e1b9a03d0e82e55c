/*
 * Adds the token command, which signs a JWT from a header and payload, or verifies one and prints
 * its parsed form. For verification the argument step must run before the action, since it puts
 * the token text in a string the two share. The key file comes from the root's key path flag.
 * Signing wins when both flags are given; with neither, the action does nothing and succeeds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "authauth/jwt.h"
#include "cli/cmd/cmd.h"
#include "logger/logger.h"
#include "security/security.h"

namespace brimlet::cli::cmd {
namespace {

// The token text for verification: standard input when it is a pipe or a
// file (its lines joined without separators), else the first argument.
std::string ReadTokenText(const std::vector<std::string>& args) {
  struct stat st {};
  // A terminal is a character device, and so is /dev/null, so with either of them the argument is
  // used. With a pipe or a file the argument is ignored, even if the input turns out empty.
  if (fstat(STDIN_FILENO, &st) == 0 && !S_ISCHR(st.st_mode)) {
    std::string text, line;
    while (std::getline(std::cin, line)) {
      // The limit is for one line, not the whole text: a line of 65537 bytes or more ends the
      // reading and is left out, while earlier lines are kept.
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
  // Held by both closures, since they run after this function has returned.
  auto token_text = std::make_shared<std::string>();
  c->SetArgs([verify, token_text](Command&, const std::vector<std::string>& args) -> Status {
    // Leaves standard input alone, so signing does not wait for a pipe to close.
    if (!verify->boolean) return Status::OK();
    *token_text = ReadTokenText(args);
    if (token_text->empty()) return Status::Err("token json is required");
    return Status::OK();
  });
  c->SetAction([=](Command&, const std::vector<std::string>&) -> Status {
    if (sign->boolean) {
      if (header->str.empty()) logger::PlainFatal("header is required");
      if (payload->str.empty()) logger::PlainFatal("payload is required");
      if (KeyPath().empty()) logger::PlainFatal("key_path is required");
      // The environment itself, not the configuration key.
      const char* pass = std::getenv("BRIMLET_PASSPHRASE");
      auto key = security::LoadPrivateKeyFromFile(KeyPath(), pass ? pass : "");
      if (!key.ok()) logger::PlainFatal(key.error());
      auto token = authauth::SignJWT(header->str, payload->str, key->PrivateKey.PrivateKey(),
                                     key->KeyID);
      if (!token.ok()) logger::PlainFatal(token.error());
      std::string line = *token + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      return Status::OK();
    }
    if (verify->boolean) {
      auto key = security::LoadPublicKeyFromFile(KeyPath());
      if (!key.ok()) logger::PlainFatal(key.error());
      auto parsed = authauth::VerifyJWT(*token_text, *key);
      if (!parsed.ok()) logger::PlainFatal(parsed.error());
      auto text = authauth::ParsedTokenJSON(*parsed);
      if (!text.ok()) logger::PlainFatal(text.error());
      std::string line = *text + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return Status::OK();
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
