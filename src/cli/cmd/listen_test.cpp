// The daemon's start-up against its embedded store, run as a child process.
// These use the store's fixed local ports, so they run one at a time.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "cli/cmd/exec_test_util.h"
#include "structs/encoding.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"

namespace {

using namespace brimlet::testing_exec;
namespace fs = std::filesystem;

// Splits daemon output into its JSON records, one per line. The false argument makes parse return
// a discarded value where it would throw, and that value is not an object, so plain text and a
// last line still being written are skipped. This lets callers read a log while the daemon is
// still appending to it.
std::vector<nlohmann::json> Records(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

// Returns the first match as a pointer into recs, or null. The vector has to outlive the pointer:
// callers that read fields from the result keep the records in a named variable, while those that
// pass a temporary just test for null.
const nlohmann::json* ByMessage(const std::vector<nlohmann::json>& recs, const std::string& m) {
  for (const auto& r : recs)
    if (r.value("message", "") == m) return &r;
  return nullptr;
}

// Probes by making a real TCP connection on loopback, so true means something is listening there
// at this moment.
bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

// Sends the daemon's log to standard error, where Exec hands it back as Outcome::err for Records
// and FatalRecord to parse.
const std::map<std::string, std::string> kStderr = {{"BRIMLET_LOG_PATH", "stderr"}};

TEST_F(Home, SetUpOnlyKeepsTheClusterID) {
  // With both services switched off the daemon brings up its store, logs its configuration and
  // ends by itself with status 0, which is why Exec can simply wait for it.
  Outcome first = Exec({"listen", "-r=false", "-x=false"}, dir_, kStderr);
  ASSERT_EQ(first.status, 0) << first.err;
  auto recs = Records(first.err);
  ASSERT_TRUE(ByMessage(recs, "starting db")) << first.err;
  ASSERT_TRUE(ByMessage(recs, "etcd server is ready")) << first.err;
  const nlohmann::json* listen = ByMessage(recs, "listen");
  ASSERT_TRUE(listen) << first.err;
  ASSERT_TRUE(listen->contains("config")) << listen->dump();
  const auto& config = listen->at("config");
  EXPECT_EQ(config["role"], "daemon");
  std::string server_id = config["server_id"];
  auto dot = server_id.find('.');
  ASSERT_NE(dot, std::string::npos);
  // Something has to follow the dot: for "ab." the dot is at 2 and the size is 3, so 3 > 3 fails,
  // while "ab.c" gives 4 > 3.
  EXPECT_GT(server_id.size(), dot + 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "brimlet.db"));
  EXPECT_FALSE(PortOpen(2379));  // the store ended with the daemon

  // Same home folder, so this run finds the brimlet.db the first one left. An equal server_id
  // shows that the id is kept with the store and not made anew at each start.
  Outcome second = Exec({"listen", "-r=false", "-x=false"}, dir_, kStderr);
  ASSERT_EQ(second.status, 0) << second.err;
  auto recs2 = Records(second.err);
  const nlohmann::json* again = ByMessage(recs2, "listen");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("config").value("server_id", ""), server_id);
}

// The store's own records go where the daemon's go, the log file in the
// home folder by default, at the store's log level; none reaches the
// daemon's standard error.
TEST_F(Home, StoreLogGoesToTheLogPath) {
  // No kStderr here: the log path has to stay at its default for the store's records to land in
  // brimlet.log.
  Outcome r = Exec({"listen", "-r=false", "-x=false", "-C", R"({"settings":{"db":{"log_level":"info"}}})"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir_ / "brimlet.log");
  const std::string log(std::istreambuf_iterator<char>(in), {});
  int from_store = 0;
  // Adds 1 for a record whose "etcd" member is an object, otherwise 0. The contains check must
  // come first, because operator[] on a const JSON object requires the key to exist.
  for (const auto& rec : Records(log)) from_store += rec.contains("etcd") && rec["etcd"].is_object();
  EXPECT_GT(from_store, 0) << log;
  EXPECT_EQ(r.err.find("etcd"), std::string::npos) << r.err;
}

// Starts `listen` as a child with its output in out.log.
pid_t Spawn(const fs::path& dir, const std::vector<std::string>& env_extra,
            const std::vector<std::string>& args) {
  // The parent gets the pid at once and has to wait for it itself. The child must leave through
  // execve or _exit; if it returned, a second copy of the test program would go on running the
  // tests.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both streams share one open file and so one offset, which keeps standard output and standard
    // error from overwriting each other in out.log.
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    // This list is the child's whole environment; nothing is inherited from the test run, so
    // settings in the developer's shell cannot change the outcome.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "BRIMLET_LOG_PATH=stderr"};
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp, argv{const_cast<char*>(BRIMLET_EXE)};
    // The pointers refer into the strings of env, so env must be complete before this loop:
    // growing it later could move the strings and leave envp dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(BRIMLET_EXE, argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Reads the file afresh on every call, which suits polling. A log that does not exist yet reads as
// an empty string.
std::string ReadLog(const fs::path& dir) {
  std::ifstream in(dir / "out.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What `curl -s -i` would see from a plain request.
std::string Fetch(int port, const std::string& request) {
  // Returns the raw reply, headers included, or "" when the connection or the send fails; the
  // polling loops take "" as "not up yet". The reply ends when the server closes, so requests
  // should carry "Connection: close", or the last read waits for the timeout.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Five seconds is the limit for a single recv, not for the whole reply. When it expires the
    // loop stops and what has arrived so far is returned.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  }
  close(fd);
  return out;
}

// Whether a UDP port on the loopback address is taken.
bool UDPPortTaken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // UDP has no handshake to probe with, so the test is whether we can bind the port ourselves.
  // Closing the socket right after gives the port back.
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

TEST_F(Home, TransferServiceServesUntilASignal) {
  const int port = brimlet::testing::FreePort();
  pid_t pid = Spawn(dir_, {"BRIMLET_ENDPOINT=127.0.0.1:" + std::to_string(port)},
                    {"listen", "-r=false"});
  std::string log;
  (void)brimlet::testing::Eventually([&] {
    log = ReadLog(dir_);
    return log.find("transfer serving") != std::string::npos;
  });
  // The result of Eventually is dropped because this line repeats its condition on the last log
  // read and prints that log on failure.
  ASSERT_NE(log.find("transfer serving"), std::string::npos) << log;
  EXPECT_TRUE(ByMessage(Records(log), "listen")) << log;
  EXPECT_TRUE(UDPPortTaken(port));
  kill(pid, SIGTERM);
  int st = 0;
  // Blocks until the daemon has ended, so the log read below is final and the port check cannot
  // race with the shutdown. WIFEXITED then tells a handled SIGTERM from a process that the signal
  // killed.
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(ByMessage(Records(ReadLog(dir_)), "Ctrl+C pressed in Terminal"));
  EXPECT_FALSE(UDPPortTaken(port));
}

TEST_F(Home, RestServiceServesUntilASignal) {
  int port = brimlet::testing::FreePort();
  pid_t pid = Spawn(dir_, {"BRIMLET_HTTP_ENDPOINT=127.0.0.1:" + std::to_string(port)}, {"listen", "-x=false"});
  std::string ping;
  (void)brimlet::testing::Eventually([&] {
    ping = Fetch(port, "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return !ping.empty();
  });
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 means the
  // reply begins with that status line.
  EXPECT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ping << ReadLog(dir_);
  EXPECT_EQ(ping.find("Content-Type"), std::string::npos) << ping;
  std::string users = Fetch(port, "GET /users HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // The route is reached without credentials, so the reply must be a refusal that names the Basic
  // scheme. The reason phrase after the code is left open.
  EXPECT_EQ(users.rfind("HTTP/1.1 401 ", 0), 0u) << users;
  EXPECT_NE(users.find("WWW-Authenticate: Basic realm=Restricted\r\n"), std::string::npos) << users;
  auto recs = Records(ReadLog(dir_));
  EXPECT_TRUE(ByMessage(recs, "restful service listening http at 127.0.0.1:" + std::to_string(port)))
      << ReadLog(dir_);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << ReadLog(dir_);
  EXPECT_TRUE(ByMessage(Records(ReadLog(dir_)), "Ctrl+C pressed in Terminal"));
}

// The body of a reply read whole (Connection: close, no chunking asked).
std::string BodyOf(const std::string& reply) {
  // The first blank line ends the headers. With the separator at index 21 the body starts at 25. A
  // reply without one gives "", which the JSON parser then rejects without throwing.
  auto e = reply.find("\r\n\r\n");
  return e == std::string::npos ? "" : reply.substr(e + 4);
}

TEST_F(Home, WholeDaemonRunsPostedSessions) {
  // A store of its own on free ports, so that this daemon needs none of the
  // fixed ones.
  auto etcd = brimlet::testing::EtcdCluster::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  // The daemon and the admin command below both get this configuration, so the user that admin
  // creates is in the store the daemon checks logins against.
  const std::string conf = R"({"settings":{"db":{"type":"alien","endpoints":[")" + (*etcd)->ClientURL() + R"("]}}})";
  int port = brimlet::testing::FreePort();
  pid_t pid = Spawn(dir_, {"BRIMLET_HTTP_ENDPOINT=127.0.0.1:" + std::to_string(port)}, {"listen", "-C", conf});
  // A failed assertion must not leave the daemon (and its store's fixed
  // ports) behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      // A pid of 0 marks the daemon as already reaped. The check matters because kill with 0 would
      // signal the test's own process group. As reap is declared after etcd, it is destroyed
      // first, and the daemon goes before its store.
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  std::string ping;
  (void)brimlet::testing::Eventually([&] {
    ping = Fetch(port, "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return !ping.empty();
  });
  ASSERT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ReadLog(dir_);
  Outcome made =
      Exec({"admin", "-C", conf, "-o", "-d", R"({"id":"root","password":"secret-pw","role":"super"})"}, dir_);
  ASSERT_EQ(made.status, 0) << made.err;

  // A super user's upload without a local share, to a port nobody serves.
  const std::string auth = "Authorization: Basic " + brimlet::structs::Base64StdEncode("root:secret-pw") + "\r\n";
  // Nothing needs to listen at the remote address: the test wants a run that fails, and the dial
  // timeout of 2s makes it fail soon enough for the polling below.
  const std::string body =
      R"({"spec":{"action":"upload","source":{"paths":["a"]},"dest":{"token":"Basic eDp5"},)"
      R"("remote_address":"127.0.0.1:1","settings":{"dial_timeout":"2s"}}})";
  std::string posted = Fetch(port, "POST /transfers HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + auth +
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(posted.rfind("HTTP/1.1 200 ", 0), 0u) << posted;
  auto t = nlohmann::json::parse(BodyOf(posted), nullptr, false);
  ASSERT_TRUE(t.is_object()) << posted;
  const std::string id = t.value("id", "");
  EXPECT_EQ(id.size(), 20u);
  // The POST answers before the transfer has run; the daemon's session runner takes it up later,
  // hence the polling of its sessions.
  EXPECT_EQ(t.value("status", ""), "enqueued");

  auto logged = Records(ReadLog(dir_));
  auto listen = ByMessage(logged, "listen");
  ASSERT_TRUE(listen && listen->contains("config")) << ReadLog(dir_);
  const std::string server_id = listen->at("config").value("server_id", "");
  nlohmann::json session;
  (void)brimlet::testing::Eventually([&] {
    auto list = nlohmann::json::parse(
        BodyOf(Fetch(port, "GET /transfers/" + id + "/sessions HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                               auth + "\r\n")),
        nullptr, false);
    // An unparsable reply, a list not of length one or an unfinished session all mean "try again".
    // session is assigned only on success, so it is still null after a timeout and the is_object
    // check catches that.
    if (!list.is_array() || list.size() != 1 || list[0].value("status", "") != "completed") return false;
    session = list[0];
    return true;
  });
  ASSERT_TRUE(session.is_object()) << ReadLog(dir_);
  EXPECT_EQ(session.value("runs", 0), 1);
  // Ties the run to this daemon: the session carries the same id that the "listen" record logged.
  EXPECT_EQ(session.value("machine_id", ""), server_id);
  // The run failed (nothing answers there); it is never reported as done.
  EXPECT_FALSE(session.value("error", "").empty()) << session.dump();

  auto recs = Records(ReadLog(dir_));
  for (const char* m : {"session spin started", "active job reap started", "transfer retention started",
                        "job retention started", "event retention started"}) {
    EXPECT_TRUE(ByMessage(recs, m)) << m;
  }
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  // waitpid has released the pid, which the system may give to another process, so the guard must
  // be disarmed before the assertions below can return.
  reap.pid = 0;
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << ReadLog(dir_);
}

TEST_F(Home, RestEndpointInUseIsFatal) {
  // Hold the port with a listening socket of our own.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one; getsockname reads it back in network byte order,
  // hence ntohs. The socket must stay open until Exec returns, or the daemon could take the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string ep = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Outcome r = Exec({"listen", "-x=false"}, dir_, {{"BRIMLET_LOG_PATH", "stderr"}, {"BRIMLET_HTTP_ENDPOINT", ep}});
  close(fd);
  EXPECT_EQ(r.status, 1);
  auto rec = FatalRecord(r.err);
  EXPECT_EQ(rec.value("error", ""), "listen tcp " + ep + ": address already in use") << r.err;
}

TEST_F(Home, SignalDuringStartEndsWithStatusZero) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(dir_.c_str()) != 0) _exit(127);
    std::string home = "HOME=" + dir_.string();
    // execve wants mutable char pointers and a null at the end of both arrays; home is a named
    // string so that its buffer is still there at the call.
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), home.data(),
                    const_cast<char*>("BRIMLET_LOG_PATH=stderr"), nullptr};
    char* argv[] = {const_cast<char*>(BRIMLET_EXE), const_cast<char*>("listen"),
                    const_cast<char*>("-r=false"), const_cast<char*>("-x=false"), nullptr};
    execve(BRIMLET_EXE, argv, envp);
    _exit(127);
  }
  // Wait until the store is being started, then interrupt.
  std::string log;
  (void)brimlet::testing::Eventually([&] {
    std::ifstream in(dir_ / "out.log");
    log.assign(std::istreambuf_iterator<char>(in), {});
    return log.find("starting db") != std::string::npos;
  });
  ASSERT_NE(log.find("starting db"), std::string::npos) << log;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::ifstream in(dir_ / "out.log");
  log.assign(std::istreambuf_iterator<char>(in), {});
  auto recs = Records(log);
  // Points into recs, which therefore has to be a named variable here.
  auto* warn = ByMessage(recs, "Ctrl+C pressed in Terminal");
  ASSERT_TRUE(warn) << log;
  EXPECT_EQ(warn->value("level", ""), "warn");
  // The child store dies with its daemon.
  (void)brimlet::testing::Eventually([&] { return !PortOpen(2379); });
  EXPECT_FALSE(PortOpen(2379));
}

// The children of a process, read from every thread's list.
std::vector<pid_t> Children(pid_t pid) {
  // Linux lists children per thread, under the thread that started them, so looking at the main
  // thread alone could miss the store. A process that is gone gives an empty list.
  std::vector<pid_t> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// The records of a daemon log that carry a message, in order.
std::vector<nlohmann::json> WithMessage(const std::string& log, const std::string& m) {
  // Copies the records, so unlike the pointer from ByMessage the result stays valid on its own and
  // can be counted.
  std::vector<nlohmann::json> out;
  for (auto& r : Records(log))
    if (r.value("message", "") == m) out.push_back(r);
  return out;
}

// A daemon on its embedded store with a super user, and what a lost store
// is checked by.
class LostStore : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    port_ = brimlet::testing::FreePort();
    pid_ = Spawn(dir_, {"BRIMLET_HTTP_ENDPOINT=127.0.0.1:" + std::to_string(port_)}, {"listen", "-x=false"});
    // A ping answer shows the daemon is serving, which the admin command and the look at its
    // children below rely on.
    ASSERT_TRUE(brimlet::testing::Eventually([&] { return !Ping().empty(); })) << ReadLog(dir_);
    Outcome made = Exec({"admin", "-o", "-d", R"({"id":"root","password":"secret-pw","role":"super"})"}, dir_);
    ASSERT_EQ(made.status, 0) << made.err;
    // The size is asserted before the list is indexed, and exactly one child means it must be the
    // store. Its pid is kept to kill it later and to tell a restarted store from this one.
    ASSERT_EQ(Children(pid_).size(), 1u) << ReadLog(dir_);
    store_ = Children(pid_)[0];
  }
  void TearDown() override {
    // Ended sets pid_ to -1 once it has reaped the daemon, so a pid that is no longer ours is not
    // signalled.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The store goes with its daemon before its folder does.
    brimlet::testing::Eventually([] { return !PortOpen(2379); });
    Home::TearDown();
  }
  std::string Ping() { return Fetch(port_, "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"); }
  // A listing read from the store.
  std::string Transfers() {
    return Fetch(port_, "GET /transfers HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Basic " +
                            brimlet::structs::Base64StdEncode("root:secret-pw") + "\r\n\r\n");
  }
  // The daemon's exit status once it ended, or -1.
  int Ended() {
    int st = 0;
    // With WNOHANG a running daemon gives 0, reported as -1. The status is handed out once: after
    // that pid_ is -1, which waitpid would read as "any child".
    if (waitpid(pid_, &st, WNOHANG) != pid_) return -1;
    pid_ = -1;
    // Follows the shell's convention: a daemon killed by signal 9 gives 137, which cannot be
    // mistaken for its own status 0 or 1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  int port_ = 0;
  pid_t pid_ = -1, store_ = -1;
};

// A store killed under a running daemon is started again: the loss and the
// restart are logged at error, and store-backed requests are served again.
TEST_F(LostStore, KilledStoreIsRestarted) {
  ASSERT_EQ(Transfers().rfind("HTTP/1.1 200 ", 0), 0u) << ReadLog(dir_);
  ASSERT_EQ(kill(store_, SIGKILL), 0);
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return !WithMessage(ReadLog(dir_), "etcd server ended").empty(); }))
      << ReadLog(dir_);
  auto ended = WithMessage(ReadLog(dir_), "etcd server ended");
  EXPECT_EQ(ended[0].value("level", ""), "error");
  EXPECT_NE(ended[0].value("error", "").find("signal 9"), std::string::npos) << ended[0].dump();
  ASSERT_TRUE(brimlet::testing::Eventually([&] {
    // Two ready records are expected, one from the first start and one from the restart. The
    // listing is polled along with them, since it needs the store to answer.
    return WithMessage(ReadLog(dir_), "etcd server is ready").size() == 2 &&
           Transfers().rfind("HTTP/1.1 200 ", 0) == 0;
  })) << ReadLog(dir_);
  const std::string log = ReadLog(dir_);
  auto tries = WithMessage(log, "etcd server restarting");
  ASSERT_EQ(tries.size(), 1u) << log;
  EXPECT_EQ(tries[0].value("level", ""), "error");
  auto now = Children(pid_);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], store_);
  // -1 means still running: the daemon that lost its store is the one that recovered, not a new
  // process.
  EXPECT_EQ(Ended(), -1) << log;
}

// A store that cannot be started again ends the daemon after a bounded
// number of tries, each logged at error, with a fatal record and status 1.
TEST_F(LostStore, StoreThatCannotRestartIsFatal) {
  // The running store keeps its open files; a new one finds a file where
  // its data folder was.
  fs::rename(dir_ / "brimlet.db", dir_ / "brimlet.db.away");
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // store is killed. With the kill first, the daemon could restart the store on its intact folder.
  std::ofstream(dir_ / "brimlet.db") << "not a folder";
  ASSERT_EQ(kill(store_, SIGKILL), 0);
  int status = -1;
  // Keeps the status inside the poll because Ended gives it once. The limit is long since the
  // daemon goes through all its restart tries before it gives up.
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return (status = Ended()) != -1; }, std::chrono::minutes(5)))
      << ReadLog(dir_);
  EXPECT_EQ(status, 1);
  const std::string log = ReadLog(dir_);
  auto tries = WithMessage(log, "etcd server restarting");
  EXPECT_GE(tries.size(), 2u) << log;
  for (const auto& t : tries) EXPECT_EQ(t.value("level", ""), "error") << t.dump();
  auto fatal = FatalRecord(log);
  ASSERT_TRUE(fatal.is_object()) << log;
  EXPECT_EQ(fatal.value("message", ""), "etcd server could not be restarted");
  EXPECT_FALSE(fatal.value("error", "").empty()) << fatal.dump();
}

TEST_F(Home, UnreachableAlienStoreIsFatal) {
  brimlet::testing::ClosedPort closed;
  // The timeout of 2s bounds how long the daemon tries a store that does not answer.
  std::string conf = R"({"settings":{"db":{"type":"alien","timeout":"2s","endpoints":["http://127.0.0.1:)" +
                     std::to_string(closed.port()) + R"("]}}})";
  Outcome r = Exec({"listen", "-r=false", "-x=false", "-C", conf}, dir_, kStderr);
  EXPECT_EQ(r.status, 1) << r.err;
  auto rec = FatalRecord(r.err);
  ASSERT_TRUE(rec.is_object()) << r.err;
  EXPECT_EQ(rec.value("error", "").rfind("GetKVClusterID : ", 0), 0u) << r.err;
  // With an alien store the daemon must not fall back to an embedded one, whose folder would show
  // up here.
  EXPECT_FALSE(fs::exists(dir_ / "brimlet.db"));
}

}  // namespace
