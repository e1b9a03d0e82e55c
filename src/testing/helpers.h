// Small helpers for tests: temporary folders, files, free loopback ports,
// running a command and test certificates. They need nothing above
// structs, so the tests of every component can use them (brimlet_testing_base).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace brimlet::testing {

struct CommandResult {
  int exit_code = -1;  // -1: could not run, or ended by a signal
  std::string output;  // standard output and error together
};

// Runs a command (argv[0] looked up in PATH), in `cwd` when one is given,
// with standard input from /dev/null, and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd = "");

// A whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Creates or replaces a file.
void WriteFile(const std::string& path, std::string_view content);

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

  // Files below the folder.
  void Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;

  // Runs a /bin/sh command line inside the folder.
  CommandResult Run(const std::string& script) const;
  // Run, with the output's trailing line breaks removed; a command that
  // fails throws std::runtime_error with its output, which fails the test
  // that called it.
  std::string Must(const std::string& script) const;

 private:
  std::string path_;
};

// Asks `done` again and again until it holds or `within` has passed, and
// says whether it held. The default deadline is long on purpose: it only
// ends a wait that would otherwise hang, it never times the code, so a
// loaded machine passes what a quiet one passes.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::seconds(60));

// The kernel's id of the calling thread, for Sleeping.
int ThreadID();

// Whether thread `tid` of this process sleeps in the kernel: blocked on a
// lock, a condition, a read. A test that must wake a thread only once it
// waits (a Close that ends a Pop, a stop that ends a read) waits on this
// rather than sleeping a while and hoping the thread got there.
//
//   std::atomic<int> tid{0};
//   std::thread t([&] { tid = testing::ThreadID(); list.Pop(true); });
//   ASSERT_TRUE(testing::Eventually([&] { return testing::Sleeping(tid); }));
bool Sleeping(int tid);

// A TCP port on 127.0.0.1 that was free when asked (another process may
// still take it: callers retry on a failed bind).
int FreePort();

// The datagrams the kernel dropped at the UDP sockets bound to the port
// of this local address, "ip:port" (their receive buffers full), as
// /proc/net/udp and udp6 count them; 0 when none is open.
int64_t UDPDrops(std::string_view address);

// A TCP port on 127.0.0.1 that nothing can serve while this object lives:
// it is bound but never listened on, so a connection to it is refused at
// once and no other process of a parallel test run can take it over.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A CA, a server certificate for 127.0.0.1 and localhost, and a client
// certificate, made with the openssl command in `dir`.
struct TestPKI {
  std::string ca_cert;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string client_key_encrypted;  // client_key under `passphrase`, PKCS #8
  std::string client_key_legacy;     // the same, legacy PEM encryption
  std::string passphrase;
  static Result<TestPKI> Make(const std::string& dir, std::string passphrase = "s3cret pass");
};

}  // namespace brimlet::testing
