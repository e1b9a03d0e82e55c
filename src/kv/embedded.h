// The embedded store: the daemon runs the real etcd binary as a child
// process it owns. The child is tied to the daemon's life (it gets SIGKILL
// when the thread that started it, which lives as long as the child, goes
// away, so also when the daemon dies by a signal or a crash) and is stopped
// at normal exit. Its output goes line by line to a callback, by default
// into the daemon's log.
//
// EtcdProcess is the bare child (the test fixture uses it too); StartDB is
// what the record operator's StartDB calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace brimlet::kv {

struct ProcessOptions {
  std::string binary = "etcd";  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  // Each line the child writes (standard output and error), called on the
  // process's own thread. Empty: lines are only kept for ExitText.
  std::function<void(std::string_view)> on_line;
  // host:port of a client listener, asked until the server answers.
  std::string probe_address;
  bool probe_tls = false;
  // The client key pair the probe presents (PEM), for a server that asks.
  std::string probe_cert_pem;
  std::string probe_key_pem;
};

class EtcdProcess {
 public:
  enum class Wait { kReady, kExited, kTimeout };

  // Starts the child; fails when it cannot be started (no such binary).
  static Result<std::unique_ptr<EtcdProcess>> Spawn(ProcessOptions o);
  ~EtcdProcess();  // Stop

  // Waits until the server answers on the probe address, the child ends,
  // or the time-out passes, whichever comes first.
  Wait WaitReady(std::chrono::nanoseconds timeout);
  bool Exited() const;
  // Blocks until the child has ended.
  void WaitExited() const;
  // How the child ended ("exit status 1", "signal 9") and its last lines.
  std::string ExitText() const;
  // SIGTERM, then SIGKILL after `grace`; waits for the child.
  void Stop(std::chrono::nanoseconds grace = std::chrono::seconds(10));
  // SIGKILL at once; waits for the child.
  void Kill();
  // Later output lines are no longer passed to on_line.
  void MuteOutput();
  pid_t pid() const;

  struct State;

 private:
  explicit EtcdProcess(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// The embedded store's configuration, filled by the lead from the
// configuration file and the "db" knobs (knob in brackets).
struct EmbeddedSettings {
  std::string home;                                           // Confile home
  std::string dir = "brimlet.db";                             // DBDir
  std::string log_level = "error";                            // DBLogLevel
  std::vector<std::string> endpoints{"http://127.0.0.1:2379"};  // DBEndpoints
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // DBTimeout
  std::string auto_compaction_mode = "periodic";              // DBAutoCompactionMode
  std::string auto_compaction_retention = "72";               // DBAutoCompactionRetention
  std::string cert_path;                                      // DBCertPath
  std::string key_path;                                       // DBKeyPath
  std::string ca_path;                                        // DBCAPath
  // Not knobs: where the binary is and the local ports (tests use others).
  std::string etcd_binary = "etcd";
  int client_port = 2379;
  int peer_port = 2380;
  // The child's output lines; empty: into the daemon's log.
  std::function<void(std::string_view)> on_output;
};

// The data folder: home joined with dir, dir taken relative to home even
// when absolute ("/srv" and "/abs" give "/srv/abs").
std::string DataDir(const EmbeddedSettings& s);

// The command-line flags of the child. Fails with the URL parse error of
// the first endpoint that is not a URL.
Result<std::vector<std::string>> EtcdArgs(const EmbeddedSettings& s);

// How a start ended: a running process, or the fatal message and its error
// ("etcd server parsing endpoints", "etcd server starting", "etcd server
// error", "etcd server took too long to start").
struct StartOutcome {
  std::unique_ptr<EtcdProcess> process;
  std::string message;
  std::string error;
  bool ok() const { return process != nullptr; }
};

// Starts the server and waits for it within s.timeout; a server that is not
// ready by then is stopped. Logs nothing.
StartOutcome StartEmbedded(const EmbeddedSettings& s);

// The daemon's start of the embedded store: logs "starting db", starts the
// server, logs "etcd server is ready" and returns; any failure is a fatal
// record of the process logger (the process ends). The server runs until
// the process ends: one that ends before (killed, crashed) is logged at
// error and started again, a few tries each logged at error, and when none
// serves the process ends with the fatal record "etcd server could not be
// restarted".
void StartDB(const EmbeddedSettings& s);

}  // namespace brimlet::kv
