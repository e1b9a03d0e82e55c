// Test helper: a stand-in daemon that starts the embedded store and then
// either waits to be killed ("wait") or returns from main ("exit"). It
// prints the store's pid first.
//   brimlet_kv_holder wait|exit <home> <client port> <peer port>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kv/embedded.h"

namespace {

// The children of this process, read from every thread's list.
std::string ChildPids() {
  std::string out;
  std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/children");
    std::string pid;
    while (in >> pid) out += pid + " ";
  }
  closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  brimlet::kv::EmbeddedSettings s;
  s.home = argv[2];
  s.client_port = std::stoi(argv[3]);
  s.peer_port = std::stoi(argv[4]);
  s.endpoints = {"http://127.0.0.1:" + std::to_string(s.client_port)};
  s.timeout = std::chrono::seconds(20);
  s.on_output = [](std::string_view) {};
  brimlet::kv::StartDB(s);
  std::printf("pid %s\n", ChildPids().c_str());
  std::fflush(stdout);
  if (std::string(argv[1]) == "wait") {
    for (;;) pause();
  }
  return 0;
}
