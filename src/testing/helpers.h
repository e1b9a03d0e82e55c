// Small helpers for tests: temporary folders, free loopback ports, running
// a command and test certificates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace brimlet::testing {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "brimlet");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free when asked (another process may
// still take it: callers retry on a failed bind).
int FreePort();

struct CommandResult {
  int exit_code = -1;  // -1: could not run, or ended by a signal
  std::string output;  // standard output and error together
};
// Runs a command (argv[0] looked up in PATH) and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

// A CA, a server certificate for 127.0.0.1 and localhost, and a client
// certificate, made with the openssl command in `dir`.
struct TestPKI {
  std::string ca_cert;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string client_key_encrypted;  // client_key under `passphrase`
  std::string passphrase;
  static Result<TestPKI> Make(const std::string& dir, std::string passphrase = "s3cret pass");
};

}  // namespace brimlet::testing
