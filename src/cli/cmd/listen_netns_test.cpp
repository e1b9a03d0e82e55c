// The daemon's own ports against the connections its start-up makes, in a
// network namespace of the test's own whose kernel has only a few source
// ports to give: the embedded store's connections to itself (and any
// other made before the daemon listens) may then be handed the daemon's
// HTTP port, and a listen after them fails. The store's binary is a
// wrapper that notes, as the store starts, what the namespace already
// listens on, and then runs the real one.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/helpers.h"
#include "testing/netns.h"

namespace {

using brimlet::testing::Eventually;
using brimlet::testing::NetnsPair;
using brimlet::testing::TempDir;

constexpr int kHTTP = 55000;
constexpr int kUDP = 55001;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A /ping through the namespace's loopback: the reply's status line, or "".
// From a source port of its own outside the namespace's range: one the
// kernel picked could be the daemon's port itself (a connection to a port
// nobody listens on yet, from that very port, connects to itself).
std::string Ping(NetnsPair& ns, int port) {
  static int next = 0;
  const int from = 40000 + next++ % 1000;
  return ns.RunIn(0, [port, from] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(from);
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
      close(fd);
      return std::string();
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    const std::string req = "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[512];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out.substr(0, out.find("\r\n"));
  });
}

// Whether something in the namespace holds the UDP port, as `ss` sees it
// (a probe that bound the port itself could take it from the daemon).
bool UDPHeld(const TempDir& dir, NetnsPair& ns, int port) {
  return !dir.Run("ip netns exec " + ns.name(0) + " ss -Huln 'sport = :" + std::to_string(port) + "'")
              .output.empty();
}

// The children of a process, read before it is killed: its store, forked
// by a thread of its own.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadAll(t.path().string() + "/children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// Ended (a zombie not yet reaped by its new parent counts).
bool Gone(pid_t pid) {
  return kill(pid, 0) != 0 ||
         ReadAll("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
}

class ListenNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto made = NetnsPair::Make(1500);
    if (!made.ok()) GTEST_SKIP() << made.error();
    ns_ = std::move(*made);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // `brimlet listen` in the namespace with its home in dir, its output
  // appended to dir/out.log.
  pid_t Start(const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((dir + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> args = {"ip", "netns", "exec", ns_->name(0), BRIMLET_EXE, "listen"};
      std::vector<std::string> env = {"PATH=" + dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir,
                                      "BRIMLET_LOG_PATH=stderr",
                                      "BRIMLET_HTTP_ENDPOINT=127.0.0.1:" + std::to_string(kHTTP),
                                      "BRIMLET_ENDPOINT=0.0.0.0:" + std::to_string(kUDP)};
      std::vector<char*> a, e;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      execve("/usr/sbin/ip", a.data(), e.data());
      execve("/sbin/ip", a.data(), e.data());
      _exit(127);
    }
    return pid;
  }

  bool Exited(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
    pid_ = -1;
    return true;
  }

  std::unique_ptr<NetnsPair> ns_;
  pid_t pid_ = -1;
};

// A daemon started, killed -9 and started again, as a user's supervisor
// does, in a namespace whose every source port is one of a few around the
// daemon's own: each start holds its HTTP and UDP ports before its store
// starts (so none of the store's connections can take them), then serves.
TEST_F(ListenNetns, HoldsItsPortsBeforeItsStoreStarts) {
  TempDir home("brimlet-listen-ns");
  home.Must("ip netns exec " + ns_->name(0) + " sysctl -qw net.ipv4.ip_local_port_range='" +
            std::to_string(kHTTP) + " " + std::to_string(kHTTP + 7) + "'");
  const std::string etcd = home.Must("command -v etcd");
  home.Must("mkdir bin && printf '%s\\n' '#!/bin/sh'"
            " 'echo start >>" + home.Join("at-store") + "'"
            " 'ss -Htln \"sport = :" + std::to_string(kHTTP) + "\" >>" + home.Join("at-store") + "'"
            " 'ss -Huln \"sport = :" + std::to_string(kUDP) + "\" >>" + home.Join("at-store") + "'"
            " 'exec " + etcd + " \"$@\"' >bin/etcd && chmod +x bin/etcd");
  constexpr int kStarts = 3;
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    home.Must("rm -f at-store");
    pid_ = Start(home.path());
    bool exited = false;
    std::string ping;
    ASSERT_TRUE(Eventually([&] {
      exited = Exited(pid_);
      if (exited) return true;
      ping = Ping(*ns_, kHTTP);
      return !ping.empty();
    })) << ReadAll(home.Join("out.log"));
    ASSERT_FALSE(exited) << ReadAll(home.Join("out.log"));
    EXPECT_EQ(ping, "HTTP/1.1 200 OK");
    EXPECT_TRUE(UDPHeld(home, *ns_, kUDP)) << ReadAll(home.Join("out.log"));
    // What the namespace held as the store started: both ports.
    const std::string at_store = ReadAll(home.Join("at-store"));
    EXPECT_EQ(at_store.rfind("start\n", 0), 0u) << at_store;
    EXPECT_NE(at_store.find("LISTEN"), std::string::npos) << at_store;
    EXPECT_NE(at_store.find("UNCONN"), std::string::npos) << at_store;
    // The store goes with the daemon; the next start waits for that, as
    // its store needs the same ports.
    const std::vector<pid_t> store = Children(pid_);
    ASSERT_FALSE(store.empty());
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (pid_t c : store) EXPECT_TRUE(Eventually([c] { return Gone(c); })) << c;
  }
}

// A port that is truly taken ends the daemon at once with the listener's
// own words, and before it starts its store: nothing is left listening on
// the store's port.
TEST_F(ListenNetns, ATakenPortIsAFatalStartError) {
  struct Case {
    const char* name;
    int type;
    int port;
    std::string record;  // the fatal record's text
  };
  const std::vector<Case> cases = {
      {"http", SOCK_STREAM, kHTTP, "listen tcp 127.0.0.1:55000: address already in use"},
      {"udp", SOCK_DGRAM, kUDP, "listen udp 0.0.0.0:55001: bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("brimlet-listen-ns");
    // The port held by a plain socket of another program.
    const int holder = ns_->RunIn(0, [&c] {
      int fd = socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(c.port);
      a.sin_addr.s_addr = htonl(c.type == SOCK_STREAM ? INADDR_LOOPBACK : INADDR_ANY);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
      if (c.type == SOCK_STREAM) listen(fd, 1);
      return fd;
    });
    ASSERT_GE(holder, 0);
    pid_ = Start(home.path());
    int st = 0;
    ASSERT_TRUE(Eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }))
        << ReadAll(home.Join("out.log"));
    pid_ = -1;
    close(holder);
    const std::string log = ReadAll(home.Join("out.log"));
    ASSERT_TRUE(WIFEXITED(st)) << log;
    EXPECT_EQ(WEXITSTATUS(st), 1) << log;
    EXPECT_NE(log.find(c.record), std::string::npos) << log;
    EXPECT_NE(log.find(R"("level":"fatal")"), std::string::npos) << log;
    EXPECT_EQ(log.find("starting db"), std::string::npos) << log;
  }
}

}  // namespace
