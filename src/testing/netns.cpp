/*
 * Builds two network namespaces with the ip command, joins them by a veth pair with an address at
 * each end, and removes them when the pair is destroyed. Make runs its commands in order and stops
 * at the first failure. Enter moves the calling thread alone into one side, which is why RunIn
 * gives its function a thread of its own.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "testing/helpers.h"

namespace brimlet::testing {
namespace {

Status Run(const std::vector<std::string>& argv) {
  CommandResult r = RunCommand(argv);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return Status::Err(cmd + ": " + r.output);
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<NetnsPair>> NetnsPair::Make(int mtu) {
  if (geteuid() != 0) return Status::Err("network namespaces need root");
  static std::atomic<int> seq{0};
  const int n = seq.fetch_add(1);
  std::unique_ptr<NetnsPair> p(new NetnsPair());
  // Linux allows 15 characters in an interface name, hence the shortened process ID: process
  // 1234567 with n 0 gives the tag 34567x0 and the interface v34567x0a, 9 characters.
  const std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(n);
  p->name_[0] = "brl" + tag + "a";
  p->name_[1] = "brl" + tag + "b";
  // A link-local /30 per pair, so no two pairs of one run collide.
  const int net = (getpid() * 7 + n * 4) % 250;
  p->ip_[0] = "169.254." + std::to_string(net) + ".1";
  p->ip_[1] = "169.254." + std::to_string(net) + ".2";
  const std::string va = "v" + tag + "a", vb = "v" + tag + "b";
  const std::string m = std::to_string(mtu);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", p->name_[0]},
           {"ip", "netns", "add", p->name_[1]},
           {"ip", "link", "add", va, "netns", p->name_[0], "type", "veth", "peer", "name", vb,
            "netns", p->name_[1]},
           {"ip", "-n", p->name_[0], "addr", "add", p->ip_[0] + "/30", "dev", va},
           {"ip", "-n", p->name_[1], "addr", "add", p->ip_[1] + "/30", "dev", vb},
           {"ip", "-n", p->name_[0], "link", "set", va, "mtu", m, "up"},
           {"ip", "-n", p->name_[1], "link", "set", vb, "mtu", m, "up"},
           {"ip", "-n", p->name_[0], "link", "set", "lo", "up"},
           {"ip", "-n", p->name_[1], "link", "set", "lo", "up"},
       }) {
    if (Status s = Run(argv); !s.ok()) return s;  // the destructor removes what was made
  }
  return p;
}

NetnsPair::~NetnsPair() {
  for (const auto& n : name_) {
    // The veth pair goes with its namespace. Failure is ignored, since Make may have stopped
    // before this one was added.
    if (!n.empty()) (void)RunCommand({"ip", "netns", "del", n});
  }
}

void NetnsPair::Enter(int side) const {
  const std::string path = "/var/run/netns/" + name_[side];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::perror(("setns " + path).c_str());
    // Going on would run the caller's function in the host's own namespace, so a failure here ends
    // the process.
    std::abort();
  }
  close(fd);
}

}  // namespace brimlet::testing
