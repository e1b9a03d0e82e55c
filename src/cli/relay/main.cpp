// brimlet-relay: the lossy UDP relay (src/relay) as a program, for benchmarks and for
// trying a transfer over a bad link by hand. It prints what it dropped,
// duplicated and delivered every --report seconds and when it ends
// (SIGINT or SIGTERM).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "cli/command.h"
#include "relay/relay.h"

namespace {

std::atomic<bool> stop{false};

// Only stores the flag. Printing and stopping the relay are left to the loop in the action,
// because stream output is not allowed in a signal handler.
void OnSignal(int) { stop = true; }

// The closing std::endl flushes, so a report shows at once even when the output is a pipe.
void Print(const brimlet::relay::UDPRelay& r) {
  std::cout << "forward " << r.Forward().String() << "\n"
            << "reverse " << r.Reverse().String() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using brimlet::Status;
  brimlet::cli::Command root(
      "brimlet-relay", "lossy UDP relay between two ports",
      "Forwards datagrams from clients at --listen to --target and the answers back,\n"
      "each direction impaired as --forward and --reverse say, for example\n"
      "  --forward loss=0.01,burst_enter=0.001,burst_exit=0.3,reorder=0.01,\n"
      "            duplicate=0.001,corrupt=0.001,delay=20ms,jitter=2ms,rate=100m,queue=262144");
  // Port 0 lets the system choose a free port, which is why the start line prints the relay's own
  // address and not this flag.
  auto listen = root.Flags().String("listen", 'l', "127.0.0.1:0", "address the clients send to");
  auto target = root.Flags().String("target", 't', "", "address datagrams are relayed to");
  auto fwd = root.Flags().String("forward", 'f', "", "impairment from the clients to the target");
  auto rev = root.Flags().String("reverse", 'r', "", "impairment from the target to the clients");
  auto seed = root.Flags().Int("seed", 's', 1, "seed of the random decisions");
  auto report = root.Flags().Int("report", 'p', 0, "seconds between printed counts (0: at the end only)");
  auto clients = root.Flags().Int("max-clients", 'c', 64, "client addresses relayed at most (each holds a socket)");
  root.MarkRequired("target");
  // Captures main's locals by reference, which holds because Execute runs the action before main
  // returns.
  root.SetAction([&](brimlet::cli::Command&, const std::vector<std::string>&) -> Status {
    brimlet::relay::RelayOptions o;
    o.listen = listen->str;
    o.target = target->str;
    // A negative seed wraps instead of failing: -1 becomes 2^64 - 1.
    o.seed = static_cast<uint64_t>(seed->integer);
    // Has to come before the cast, which would turn -1 into a huge size_t and so lift the limit.
    if (clients->integer <= 0) return Status(400, "max-clients: must be positive");
    o.max_clients = static_cast<size_t>(clients->integer);
    // Both directions are parsed before Start, so a bad description ends the command with no relay
    // started; Wrap tells which flag was at fault.
    auto f = brimlet::relay::ParseImpairment(fwd->str);
    if (!f) return f.status().Wrap("forward");
    auto r = brimlet::relay::ParseImpairment(rev->str);
    if (!r) return r.status().Wrap("reverse");
    o.forward = *f;
    o.reverse = *r;
    auto relay = brimlet::relay::UDPRelay::Start(o);
    if (!relay) return relay.status();
    std::cout << "relaying " << (*relay)->Address() << " -> " << o.target << std::endl;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(report->integer);
    while (!stop) {
      // Bounds how long a signal goes unnoticed to about 50 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (report->integer > 0 && std::chrono::steady_clock::now() >= next) {
        Print(**relay);
        // Steps from the due time, not from now, so polling delay does not add up: with --report
        // 10, a print at 10.04 s is still followed by one due at 20 s.
        next += std::chrono::seconds(report->integer);
      }
    }
    (*relay)->Stop();
    // Printed whatever --report says, so a value of 0 still gives one report.
    Print(**relay);
    return Status::OK();
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  return root.Execute(args, std::cout, std::cerr);
}
