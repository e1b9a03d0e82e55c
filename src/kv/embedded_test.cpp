// The embedded store as a child process: flags, readiness, early exits,
// time-outs, and a child that never outlives its daemon.
#include "kv/embedded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kv/kv.h"
#include "logger/logger.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"

namespace brimlet::kv {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Looks for the "--name=value" form and returns what follows the equals sign of the first match.
// The "=" is part of the compared prefix, so a longer flag that merely begins with `name` is
// passed over. "<absent>" keeps a missing flag apart from one given with an empty value.
std::string Flag(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a.rfind(std::string(name) + "=", 0) == 0) return a.substr(name.size() + 1);
  }
  return "<absent>";
}

bool Alive(pid_t pid) {
  // A reaped or never-started pid: gone. A zombie counts as gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or a ")", so the search runs from the right. In "12 (etcd) S 1" the last ")" is at
  // index 8 and the letter at index 10.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The store is a grandchild of the test, which cannot waitpid for it, so its end is watched
// through /proc.
bool Gone(pid_t pid) {
  return brimlet::testing::Eventually([&] { return !Alive(pid); });
}

TEST(EtcdArgsTest, FlagsOfTheEmbeddedServer) {
  EmbeddedSettings s;
  s.home = "/srv";
  s.dir = "/abs";
  s.log_level = "warn";
  // Without endpoints the child still gets an http listener, and localhost is expected twice in
  // the advertised list.
  s.endpoints = {};
  auto a = EtcdArgs(s);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(Flag(*a, "--data-dir"), "/srv/abs");
  EXPECT_EQ(Flag(*a, "--log-level"), "warn");
  EXPECT_EQ(Flag(*a, "--advertise-client-urls"), "http://localhost:2379,http://localhost:2379");
  EXPECT_EQ(Flag(*a, "--listen-client-urls"), "http://127.0.0.1:2379");
  EXPECT_EQ(Flag(*a, "--listen-peer-urls"), "http://127.0.0.1:2380");
  EXPECT_EQ(Flag(*a, "--max-txn-ops"), "2147483647");
  EXPECT_EQ(Flag(*a, "--max-request-bytes"), "2147483647");
  EXPECT_EQ(Flag(*a, "--quota-backend-bytes"), "1099511627776");
  EXPECT_EQ(Flag(*a, "--auto-compaction-mode"), "periodic");
  EXPECT_EQ(Flag(*a, "--auto-compaction-retention"), "72");
  EXPECT_EQ(Flag(*a, "--heartbeat-interval"), "500");
  EXPECT_EQ(Flag(*a, "--election-timeout"), "2500");
  EXPECT_EQ(Flag(*a, "--snapshot-count"), "5000");
  // Both durations equal the default time-out of 30 seconds, written in nanoseconds.
  EXPECT_EQ(Flag(*a, "--grpc-keepalive-timeout"), "30000000000ns");
  EXPECT_EQ(Flag(*a, "--experimental-warning-apply-duration"), "30000000000ns");
  EXPECT_EQ(Flag(*a, "--cert-file"), "<absent>");

  // The joined path is also normalised: "/srv/db/../data" must come out as "/srv/data".
  s.dir = "db/../data";
  s.endpoints = {"https://node1:2379", "http://10.0.0.1:2379"};
  s.cert_path = "/c.pem";
  s.key_path = "/k.pem";
  s.ca_path = "/ca.pem";
  s.client_port = 12379;
  a = EtcdArgs(s);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Flag(*a, "--data-dir"), "/srv/data");
  // With an https endpoint first and an http one second, the local listener is expected on https,
  // at the changed client port.
  EXPECT_EQ(Flag(*a, "--listen-client-urls"), "https://127.0.0.1:12379");
  EXPECT_EQ(Flag(*a, "--advertise-client-urls"),
            "https://localhost:12379,https://node1:2379,http://10.0.0.1:2379");
  EXPECT_EQ(Flag(*a, "--cert-file"), "/c.pem");
  EXPECT_EQ(Flag(*a, "--key-file"), "/k.pem");
  // Client certificates are not required: no CA for the server to ask with.
  EXPECT_EQ(Flag(*a, "--trusted-ca-file"), "<absent>");
  EXPECT_THAT(*a, ::testing::Not(Contains("--client-cert-auth")));
}

TEST(EtcdArgsTest, EndpointsThatAreNotURLs) {
  for (const char* bad : {"127.0.0.1:2379", "http://a b:1", "http://host:port", ":2379",
                          "http://x\n", "http://%zz"}) {
    EmbeddedSettings s;
    // The bad endpoint stands second, behind a good one, so this fails if only the first is
    // parsed.
    s.endpoints = {"http://127.0.0.1:2379", bad};
    auto a = EtcdArgs(s);
    EXPECT_FALSE(a.ok()) << bad;
    EXPECT_THAT(a.error(), StartsWith("parse \"")) << bad;
    auto out = StartEmbedded(s);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.message, "etcd server parsing endpoints");
  }
  EmbeddedSettings good;
  // A bracketed IPv6 address and a unix socket count as URLs too.
  good.endpoints = {"http://localhost:2379", "https://[::1]:2379", "unix://tmp/sock"};
  EXPECT_TRUE(EtcdArgs(good).ok());
}

// Gives each test its own home folder and free ports, so stores of different tests do not share
// data or listeners.
class EmbeddedTest : public ::testing::Test {
 protected:
  EmbeddedSettings Settings() {
    EmbeddedSettings s;
    s.home = home_.path();
    s.client_port = brimlet::testing::FreePort();
    s.peer_port = brimlet::testing::FreePort();
    s.endpoints = {"http://127.0.0.1:" + std::to_string(s.client_port)};
    s.timeout = 20s;
    // The callback runs on the process's own thread, hence the lock. It captures the fixture,
    // which outlives the StartOutcome that each test body holds.
    s.on_output = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
    return s;
  }
  brimlet::testing::TempDir home_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(EmbeddedTest, StartsServesAndStops) {
  auto s = Settings();
  // At the default level "error" a healthy server may write nothing, and the check on lines_ below
  // needs output.
  s.log_level = "info";
  auto out = StartEmbedded(s);
  ASSERT_TRUE(out.ok()) << out.message << ": " << out.error;
  EXPECT_TRUE(std::filesystem::is_directory(home_.Join("brimlet.db/member")));

  ConnectionSettings cs;
  cs.endpoints = s.endpoints;
  auto c = EtcdClient::Open(cs, nullptr);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE((*c)->Put("k", "v").ok());
  EXPECT_EQ(*(*c)->Get("k"), "v");
  // A transaction far beyond the store's default operation limit.
  Multiops big;
  for (int i = 0; i < 600; ++i) big.then_puts.push_back({"big/" + std::to_string(i), "x"});
  auto r = (*c)->Multiop(big);
  EXPECT_TRUE(r.ok()) << r.error();

  {
    // The server is still running and may be adding lines at this moment.
    std::lock_guard lk(mu_);
    EXPECT_FALSE(lines_.empty());  // the server's log reached the callback
  }
  pid_t pid = out.process->pid();
  out.process->Stop();
  EXPECT_TRUE(out.process->Exited());
  // Stop waits for the child, so one look is enough here, with no polling.
  EXPECT_FALSE(Alive(pid));
}

// Keeps each record in memory, whatever its level. Records can come from the child's output thread
// while the test reads them, so both sides take `mu`.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line, logger::LogLevel) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(EmbeddedTest, OutputGoesToTheDaemonLog) {
  auto sink = std::make_shared<CaptureSink>();
  // The daemon logs errors only; the server's lines pass at its own level.
  logger::Set(logger::Logger(sink, logger::LogLevel::Error, false));
  auto s = Settings();
  // Without a callback the lines take the default way into the process logger set above.
  s.on_output = nullptr;
  s.log_level = "info";
  auto out = StartEmbedded(s);
  ASSERT_TRUE(out.ok()) << out.message << ": " << out.error;
  out.process->Stop();
  std::lock_guard lk(sink->mu);
  bool found = false;
  for (const auto& l : sink->lines) {
    // Both marks must be in one record: the server's own level, and the "etcd" object that holds
    // its fields.
    if (l.find("\"level\":\"info\"") != std::string::npos && l.find("\"etcd\":{") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << sink->lines.size() << " records";
  // The logger is global to the process, so later tests would otherwise go on writing into this
  // sink.
  logger::Set(logger::Logger());
}

TEST_F(EmbeddedTest, ServesTLSWhenTheEndpointsAskForIt) {
  auto pki = brimlet::testing::TestPKI::Make(home_.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto s = Settings();
  s.endpoints = {"https://127.0.0.1:" + std::to_string(s.client_port)};
  s.cert_path = pki->server_cert;
  s.key_path = pki->server_key;
  s.ca_path = pki->ca_cert;
  auto out = StartEmbedded(s);
  ASSERT_TRUE(out.ok()) << out.message << ": " << out.error;
  ConnectionSettings cs;
  cs.endpoints = s.endpoints;
  cs.ca_path = pki->ca_cert;
  // The client verifies the server against the test CA, so a wrong certificate would fail the
  // connection.
  cs.insecure = false;
  auto tls = MakeTLSConfig(cs);
  ASSERT_TRUE(tls.ok()) << tls.error();
  auto c = EtcdClient::Open(cs, *tls);  // no client certificate needed
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE((*c)->Put("tls", "1").ok());
}

TEST_F(EmbeddedTest, EarlyExitIsReportedAtOnce) {
  auto s = Settings();
  // The server rejects this mode while it reads its flags, so it ends before it ever listens.
  s.auto_compaction_mode = "bogus";
  s.log_level = "warn";  // the server words a flag error as a warning
  // A start that missed the exit would wait out this long time-out; the
  // limit below is half of it, far more than a loaded machine needs.
  s.timeout = 120s;
  auto t0 = std::chrono::steady_clock::now();
  auto out = StartEmbedded(s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message, "etcd server error");
  EXPECT_THAT(out.error, StartsWith("exit status "));
  // The error carries the child's last output lines after the exit status, which is how the
  // rejected value gets into it.
  EXPECT_THAT(out.error, HasSubstr("bogus"));

  // This program starts properly and exits with 1 at once, so the outcome is a server error and
  // not a failed start.
  s.etcd_binary = "false";
  out = StartEmbedded(s);
  EXPECT_EQ(out.message, "etcd server error");
  EXPECT_THAT(out.error, StartsWith("exit status 1"));

  // Here no child comes into being at all, which is why the message differs from the two cases
  // above.
  s.etcd_binary = home_.Join("no-such-etcd");
  out = StartEmbedded(s);
  EXPECT_EQ(out.message, "etcd server starting");
  EXPECT_THAT(out.error, HasSubstr("no-such-etcd"));
}

// A test store whose client port another store already serves cannot
// listen there and ends; the other store's answers never pass for it
// being ready, or its clients would be served by a stranger that goes
// away with its owner.
TEST(EtcdFixture, APortAnotherStoreServesIsNotReady) {
  auto other = brimlet::testing::EtcdCluster::Start();
  ASSERT_TRUE(other.ok()) << other.error();
  brimlet::testing::EtcdOptions o;
  // Forces the second store onto the port the first one is serving.
  o.client_port = (*other)->ClientPort();
  auto late = brimlet::testing::EtcdCluster::Start(o);
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error(), HasSubstr("etcd member m0: "));
}

TEST_F(EmbeddedTest, NotReadyInTimeIsStopped) {
  std::string script = home_.Join("slow-etcd");
  std::string pidfile = home_.Join("slow.pid");
  {
    std::ofstream f(script);
    // The shell writes its own pid and then `exec` turns that same process into sleep. The file
    // thus names the direct child; without `exec`, the sleep would be a separate process that
    // killing the shell leaves behind.
    f << "#!/bin/sh\necho $$ > " << pidfile << "\nexec sleep 60\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto s = Settings();
  s.etcd_binary = script;
  s.timeout = 1s;
  auto t0 = std::chrono::steady_clock::now();
  auto out = StartEmbedded(s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.message, "etcd server took too long to start");
  EXPECT_GE(took, 1s);
  // Liveness only: the script would stay a minute if nothing stopped it.
  EXPECT_LT(took, 30s);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  // Without this check an unwritten file would leave pid at 0, which has no /proc entry, and the
  // test would pass without proving anything.
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Alive(pid));
}

// The holder stands in for the daemon; returns the store's pid.
pid_t StartHolder(const char* mode, const std::string& home, pid_t* holder) {
  // The helper's standard output comes back through this pipe. It prints its line only after
  // StartDB has returned, so a pid from here belongs to a store that is already serving. The
  // result is -1 when no such line arrives.
  int p[2];
  if (pipe(p) != 0) return -1;
  std::string cport = std::to_string(brimlet::testing::FreePort());
  std::string pport = std::to_string(brimlet::testing::FreePort());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    execl(BRIMLET_KV_HOLDER, BRIMLET_KV_HOLDER, mode, home.c_str(), cport.c_str(), pport.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit keeps the forked copy from running the test program's
    // exit handlers.
    _exit(127);
  }
  // The parent must drop its write end, or the read below would not see the end of the pipe when
  // the helper dies before printing.
  close(p[1]);
  *holder = pid;
  std::string out;
  char buf[256];
  ssize_t n;
  // A pipe may deliver the line in pieces, so reading goes on until the newline or the end.
  while (out.find('\n') == std::string::npos && (n = read(p[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int etcd = 0;
  if (std::sscanf(out.c_str(), "pid %d", &etcd) != 1) return -1;
  return etcd;
}

TEST_F(EmbeddedTest, ChildEndsWhenTheDaemonIsKilled) {
  pid_t holder = 0;
  pid_t etcd = StartHolder("wait", home_.path(), &holder);
  ASSERT_GT(etcd, 0);
  EXPECT_TRUE(Alive(etcd));
  // SIGKILL leaves the daemon no chance to run any cleanup, so the store's end must come from the
  // kernel's parent-death signal.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The waitpid above reaps only the holder; the store dies on its own time, hence the polling.
  EXPECT_TRUE(Gone(etcd));
}

TEST_F(EmbeddedTest, ChildIsStoppedAtNormalExit) {
  pid_t holder = 0;
  pid_t etcd = StartHolder("exit", home_.path(), &holder);
  ASSERT_GT(etcd, 0);
  int st = 0;
  waitpid(holder, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // No polling: the daemon must have stopped its store before its own exit could be collected.
  EXPECT_FALSE(Alive(etcd));
}

TEST_F(EmbeddedTest, StartDBFailureIsFatal) {
  // The "threadsafe" style runs the test program anew for the death test instead of going on in a
  // bare fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto s = Settings();
  // The scheme is missing, so the start fails at parsing, before a store is launched.
  s.endpoints = {"127.0.0.1:2379"};
  EXPECT_EXIT(StartDB(s), ::testing::ExitedWithCode(1), "etcd server parsing endpoints");
}

}  // namespace
}  // namespace brimlet::kv
