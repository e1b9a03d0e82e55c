// Whole transfers as a user runs them across a link: two daemons, each in
// a network namespace of its own with its embedded store, joined by a
// veth pair. The lossy relay sits on B's side of the link (this kernel has
// no netem), so every datagram crosses the veth and is delayed and thinned
// on the way. `brimlet xfer` runs in A against A's store (the local share)
// and B's listener (the far share). Slow: label "e2e".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/helpers.h"
#include "testing/netns.h"

namespace {

namespace fs = std::filesystem;
using brimlet::testing::NetnsPair;
using brimlet::testing::TempDir;
using json = nlohmann::json;

constexpr char kPassA[] = "pw-of-a";
constexpr char kPassB[] = "pw-of-b";
constexpr int64_t kBlock = 5 << 20;  // the smallest block size a spec may ask for

std::string Q(const std::string& s) {  // one shell word
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every regular file and link below root (a link's target, a file's
// SHA-256), and every folder, by relative path; the hidden folder apart.
std::map<std::string, std::string> Tree(const TempDir& sh, const std::string& root) {
  std::map<std::string, std::string> out;
  const std::string listing = sh.Must(
      "cd " + Q(root) + " && find . -mindepth 1 -path ./.brimlet -prune -o -print | sort");
  std::istringstream in(listing);
  for (std::string p; std::getline(in, p);) {
    if (p.empty() || p == "./.brimlet") continue;
    const std::string rel = p.substr(2), full = root + "/" + rel;
    struct stat st{};
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "-> " + fs::read_symlink(full).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "folder";
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = sh.Must("sha256sum < " + Q(full) + " | cut -c1-64");
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// Sums of the counters of every "final progress" record of an xfer run.
std::map<std::string, int64_t> FinalProgress(const std::string& out, int* records = nullptr) {
  std::map<std::string, int64_t> sum;
  int n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("final progress")) continue;
    ++n;
    for (const auto& [k, v] : j["final progress"].items()) {
      if (v.is_number_integer()) sum[k] += v.get<int64_t>();
    }
  }
  if (records) *records = n;
  return sum;
}

// The two nodes, made once for the suite.
struct Nodes {
  std::unique_ptr<NetnsPair> ns;
  TempDir work{"brimlet-e2e"};
  std::string exe = BRIMLET_EXE, relay = BRIMLET_RELAY;
  pid_t daemon[2] = {-1, -1};
  pid_t relay_pid = -1;
  std::string relay_addr;  // where A dials B: B's relay on the veth address

  std::string Home(int side) const { return work.Join(side == 0 ? "a" : "b"); }
  std::string Store(int side) const { return Home(side) + "/store"; }
  std::string InNs(int side, const std::string& cmd) const {
    return "ip netns exec " + ns->name(side) + " " + cmd;
  }

  // A child inside a namespace, its output in log; the pid is the
  // program's own (ip netns exec execs it).
  pid_t Spawn(int side, const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& log, const std::vector<std::string>& env = {}) const {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<std::string> all = {"ip", "netns", "exec", ns->name(side)};
      all.insert(all.end(), argv.begin(), argv.end());
      std::vector<std::string> envs = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + cwd, "TZ=UTC"};
      envs.insert(envs.end(), env.begin(), env.end());
      std::vector<char*> a, e;
      for (auto& s : all) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      execvpe("ip", a.data(), e.data());
      _exit(127);
    }
    return pid;
  }

  std::string Curl(int side, const std::string& route, const std::string& body) const {
    const std::string pass = side == 0 ? kPassA : kPassB;
    return work.Must(InNs(side, "curl -sS -f -u root:" + pass +
                                    " -H 'Brimlet-Mkdir: yes' -d " + Q(body) +
                                    " http://127.0.0.1:55000/" + route));
  }

  void StartDaemon(int side) {
    daemon[side] = Spawn(side, {exe, "listen"}, Home(side), Home(side) + "/out.log");
  }
  bool WaitReady(int side) const {
    for (int i = 0; i < 300; ++i) {
      if (work.Run(InNs(side, "curl -sf http://127.0.0.1:55000/ping")).exit_code == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Kill(pid_t& pid, int sig = SIGKILL) {
    if (pid <= 0) return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  std::string Setup() {
    for (int side : {0, 1}) {
      const std::string home = Home(side);
      fs::create_directories(Store(side));
      // B keeps one certificate, made as a user makes it, that A can be
      // given to trust; A makes a new one at every start.
      json conf = {{"home", home},
                   {"log_path", home + "/daemon.log"},
                   {"log_level", "info"},
                   {"endpoint", ns->ip(side) + ":55001"},
                   {"http_endpoint", "127.0.0.1:55000"},
                   // A peer that is gone is given up after 15 s of silence.
                   {"settings", {{"transfer", {{"socket_timeout", "15s"}}}}}};
      if (side == 1) {
        auto made = work.Run(std::string(BRIMLET_SOURCE_DIR) + "/scripts/node-key-pair " + Q(home));
        if (made.exit_code != 0) return "node-key-pair: " + made.output;
        conf["private_key_path"] = home + "/private.pem";
        conf["cert_path"] = home + "/cert.pem";
      }
      std::ofstream(home + "/brimlet.json") << conf.dump();
      StartDaemon(side);
    }
    for (int side : {0, 1}) {
      if (!WaitReady(side)) return "daemon " + std::to_string(side) + " not ready: " +
                                    brimlet::testing::ReadFile(Home(side) + "/out.log");
      const std::string pass = side == 0 ? kPassA : kPassB;
      auto made = work.Run("cd " + Q(Home(side)) + " && " +
                           InNs(side, exe + " admin -o -d " +
                                          Q(json{{"id", "root"}, {"password", pass}}.dump())));
      if (made.exit_code != 0) return "admin: " + made.output;
      Curl(side, "storages",
           json{{"id", "disk"}, {"type", "block"}, {"domain", "lab"}, {"store", {{"path", Store(side)}}}}
               .dump());
    }
    for (const auto& [side, share] : std::vector<std::pair<int, std::string>>{
             {0, "loc"}, {0, "got"}, {1, "dst"}, {1, "src"}, {1, "bare"}}) {
      Curl(side, "shares",
           json{{"id", share},
                {"storage", "disk"},
                {"path", share},
                {"domain", "lab"},
                {"permissions", {"stat", "read", "write", "list", "delete"}}}
               .dump());
    }
    fs::remove_all(Store(1) + "/bare/.brimlet");
    // The tree: folders, an empty one, empty files, two files over 16 MiB,
    // small ones, links and a named pipe.
    work.Must(
        "cd " + Q(Store(0) + "/loc") + " && mkdir -p t/d1/d2 t/empty && : > t/zero && : > t/d1/zero2 &&"
        " head -c 17000001 /dev/urandom > t/d1/big1 && head -c 21000000 /dev/urandom > t/d1/d2/big2 &&"
        " for i in $(seq 1 30); do head -c $((i * 997)) /dev/urandom > t/d1/f$i; done &&"
        " ln -s d1/f1 t/lnk && ln -s ../zero t/d1/uplink && ln -s nowhere t/dangling && mkfifo t/d1/pipe &&"
        " cp -a t " + Q(Store(1) + "/src/"));
    // 20 ms round trip, 1 % loss each way.
    relay_addr = ns->ip(1) + ":56001";
    relay_pid = Spawn(1, {relay, "--listen", relay_addr, "--target", ns->ip(1) + ":55001", "--forward",
                          "loss=0.01,delay=10ms", "--reverse", "loss=0.01,delay=10ms", "--seed", "5"},
                      work.path(), work.Join("relay.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return "";
  }
  ~Nodes() {
    Kill(relay_pid);
    Kill(daemon[0]);
    Kill(daemon[1]);
    // Let the embedded stores go with their daemons before the folders.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

class XferNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ns = NetnsPair::Make(1500);
    if (!ns.ok()) {
      skip_ = "no network namespaces here: " + ns.error();
      return;
    }
    nodes_ = new Nodes;
    nodes_->ns = std::move(*ns);
    setup_error_ = nodes_->Setup();
  }
  static void TearDownTestSuite() {
    delete nodes_;
    nodes_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  Nodes& n() { return *nodes_; }

  // A spec between A's share and B's; local is A's share, remote B's.
  json Spec(const std::string& action, const std::string& local, const std::string& remote,
            const json& paths, const std::string& dest_path, int parallel = 1) {
    json spec = {{"action", action},
                 {"remote_address", n().relay_addr},
                 {"parallel", parallel},
                 {"settings", {{"insecure_server", true}, {"block_size", kBlock}}}};
    const bool up = action == "upload";
    spec["source"] = {{"share", up ? local : remote}, {"paths", paths}};
    spec["dest"] = {{"share", up ? remote : local}, {"path", dest_path}};
    return json{{"domain", "lab"}, {"spec", spec}};
  }
  std::vector<std::string> Env(const std::string& action) const {
    const bool up = action == "upload";
    return {"BRIMLET_SOURCE_USER=root", std::string("BRIMLET_SOURCE_PASSWORD=") + (up ? kPassA : kPassB),
            "BRIMLET_DEST_USER=root", std::string("BRIMLET_DEST_PASSWORD=") + (up ? kPassB : kPassA)};
  }

  struct Outcome {
    int status = -1;
    std::string out;
  };
  // xfer in A, waited for (bounded).
  Outcome Xfer(const json& spec, int seconds = 120) {
    pid_t pid = Start(spec);
    Outcome r;
    r.status = Wait(pid, seconds);
    r.out = brimlet::testing::ReadFile(log_);
    return r;
  }
  pid_t Start(const json& spec) {
    log_ = n().work.Join("xfer" + std::to_string(++runs_) + ".log");
    std::vector<std::string> env = Env(spec["spec"]["action"]);
    return n().Spawn(0, {n().exe, "xfer", "-s", spec.dump()}, n().Home(0), log_, env);
  }
  int Wait(pid_t pid, int seconds) {
    int st = 0;
    for (int i = 0; i < seconds * 10; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;  // did not end in time
  }

  // A request to A's REST API as root in the domain of the shares: the
  // status code and the body.
  std::pair<int, std::string> Rest(const std::string& method, const std::string& route,
                                   const std::string& body = "") {
    auto r = n().work.Run(n().InNs(
        0, "curl -sS -X " + method + " -u root:" + std::string(kPassA) + " -H 'Brimlet-Domain: lab'" +
               (body.empty() ? std::string() : " -d " + Q(body)) +
               " -w '\\n%{http_code}' http://127.0.0.1:55000/" + route));
    const size_t cut = r.output.rfind('\n');
    if (r.exit_code != 0 || cut == std::string::npos) return {-1, r.output};
    return {std::atoi(r.output.c_str() + cut + 1), r.output.substr(0, cut)};
  }
  // A transfer POSTed to A's REST API under id, the far side's login as
  // its remote token; the transfer record once it ended (bounded).
  json PostAndWait(json transfer, const std::string& id, const std::string& far_password,
                   int seconds = 180) {
    transfer["id"] = id;
    const bool up = transfer["spec"]["action"] == "upload";
    transfer["spec"][up ? "dest" : "source"]["token"] =
        "Basic " + n().work.Must("printf %s " + Q(std::string("root:") + far_password) + " | base64 -w0");
    auto [code, body] = Rest("POST", "transfers", transfer.dump());
    if (code != 200) return json{{"posted", code}, {"body", body}};
    json got;
    for (int i = 0; i < seconds * 5; ++i) {
      auto [c, b] = Rest("GET", "transfers/" + id);
      got = json::parse(b, nullptr, false);
      if (c == 200 && got.is_object() &&
          (got.value("status", "") == "completed" || got.value("status", "") == "aborted")) {
        return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return json{{"timed out", got}};
  }

  // The transfer record once it is aborted or completed; the last one read
  // when it does not end.
  json WaitEnded(const std::string& id, std::chrono::seconds within = std::chrono::seconds(300)) {
    json got;
    (void)brimlet::testing::Eventually(
        [&] {
          auto [code, body] = Rest("GET", "transfers/" + id);
          got = json::parse(body, nullptr, false);
          const std::string status = got.is_object() ? got.value("status", "") : "";
          return code == 200 && (status == "completed" || status == "aborted");
        },
        within);
    return got;
  }

  // Every one of the transfer's sessions is stored completed, without error.
  void ExpectSessionsCompleted(const std::string& id, int parallel) {
    auto [code, listed] = Rest("GET", "transfers/" + id + "/sessions");
    ASSERT_EQ(code, 200) << listed;
    const json sessions = json::parse(listed, nullptr, false);
    ASSERT_TRUE(sessions.is_array()) << listed;
    EXPECT_EQ(sessions.size(), size_t(parallel));
    for (const auto& one : sessions) {
      EXPECT_EQ(one.value("status", ""), "completed") << one.dump();
      EXPECT_EQ(one.value("error", ""), "") << one.dump();
    }
  }

  std::string Loc(const std::string& p) { return n().Store(0) + "/" + p; }
  std::string Far(const std::string& p) { return n().Store(1) + "/" + p; }

  // The tree as sent: the named pipe is not a file to move.
  std::map<std::string, std::string> Want() {
    auto w = Tree(n().work, Loc("loc/t"));
    w.erase("d1/pipe");
    return w;
  }

  static inline Nodes* nodes_ = nullptr;
  static inline std::string skip_, setup_error_;
  static inline int runs_ = 0;  // one log per run of the suite
  std::string log_;
};

// Upload and download of the whole tree, one and four sessions: every
// file, link and folder arrives equal, the named pipe is passed over.
TEST_F(XferNetns, TreesCrossTheLinkBothWays) {
  const auto want = Want();
  ASSERT_EQ(want.size(), 40u);
  for (int parallel : {1, 4}) {
    SCOPED_TRACE("parallel " + std::to_string(parallel));
    const std::string p = "p" + std::to_string(parallel);
    // Four sessions split the big files between them.
    json up = Spec("upload", "loc", "dst", {"t"}, p, parallel);
    if (parallel > 1) up["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    auto r = Xfer(up);
    ASSERT_EQ(r.status, 0) << r.out;
    int records = 0;
    FinalProgress(r.out, &records);
    EXPECT_EQ(records, parallel);
    EXPECT_EQ(Tree(n().work, Far("dst/" + p + "/t")), want) << r.out.substr(0, 3000);

    json down = Spec("download", "got", "src", {"t"}, p, parallel);
    if (parallel > 1) down["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    auto d = Xfer(down);
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(Tree(n().work, Loc("got/" + p + "/t")), want);
  }
  // No partial files are left behind in the receiving shares.
  EXPECT_EQ(n().work.Must("find " + Q(Far("dst/.brimlet")) + " " + Q(Loc("got/.brimlet")) +
                          " -type f | wc -l"),
            "0")
      << n().work.Must("find " + Q(Far("dst/.brimlet")) + " " + Q(Loc("got/.brimlet")) + " -type f -printf '%p %s\\n'");
}

// A second run at each resume level sends nothing of what is there, or
// only the rest of what was cut short; remove-after empties the source.
TEST_F(XferNetns, ResumeSendsOnlyTheRestAndRemoveAfterEmpties) {
  const auto want = Want();
  auto r = Xfer(Spec("upload", "loc", "dst", {"t"}, "res"));
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* level : {"size", "attr"}) {
    SCOPED_TRACE(level);
    json again = Spec("upload", "loc", "dst", {"t"}, "res");
    again["spec"]["resume"] = level;
    auto a = Xfer(again);
    ASSERT_EQ(a.status, 0) << a.out;
    const auto fp = FinalProgress(a.out);
    EXPECT_EQ(fp.count("read_bytes") ? fp.at("read_bytes") : 0, 0) << a.out;
    EXPECT_EQ(Tree(n().work, Far("dst/res/t")), want);
  }
  // Cut one big file short and lose a small one: only those bytes go.
  n().work.Must("truncate -s 5000000 " + Q(Far("dst/res/t/d1/big1")) + " && rm " +
                Q(Far("dst/res/t/d1/f7")));
  json partial = Spec("upload", "loc", "dst", {"t"}, "res");
  partial["spec"]["resume"] = "partial";
  auto p = Xfer(partial);
  ASSERT_EQ(p.status, 0) << p.out;
  const auto fp = FinalProgress(p.out);
  EXPECT_EQ(fp.count("read_bytes") ? fp.at("read_bytes") : 0, 17000001 - 5000000 + 7 * 997) << p.out;
  EXPECT_EQ(Tree(n().work, Far("dst/res/t")), want);

  // Remove-after: a copy of the tree goes, and leaves nothing behind.
  n().work.Must("cp -a " + Q(Loc("loc/t")) + " " + Q(Loc("loc/gone")) + " && rm " +
                Q(Loc("loc/gone/d1/pipe")));
  json rm = Spec("upload", "loc", "dst", {"gone"}, "rm");
  rm["spec"]["source"]["remove_after"] = true;
  auto g = Xfer(rm);
  ASSERT_EQ(g.status, 0) << g.out;
  EXPECT_EQ(Tree(n().work, Far("dst/rm/gone")), want);
  EXPECT_FALSE(fs::exists(Loc("loc/gone"))) << n().work.Must("find " + Q(Loc("loc/gone")));
  EXPECT_TRUE(fs::is_directory(Loc("loc/.brimlet/loc/trash")));
}

// A resumed upload of a tree the far side does not hold yet, 500 small
// files and empty ones in 50 folders: the far side checks each folder
// while its files are checked, and must answer every one of them as
// absent. The tree arrives whole at "partial" and at "size", and the far
// daemon lives on.
TEST_F(XferNetns, ResumedUploadOfATreeAbsentThere) {
  n().work.Must("cd " + Q(Loc("loc")) + " && mkdir fresh && for d in $(seq 1 50); do"
                " mkdir fresh/d$d && : > fresh/d$d/zero && for f in $(seq 1 10); do"
                " head -c $((d * f)) /dev/urandom > fresh/d$d/f$f; done; done");
  const auto want = Tree(n().work, Loc("loc/fresh"));
  ASSERT_EQ(want.size(), 50u * 12);
  for (const std::string level : {"partial", "size"}) {
    SCOPED_TRACE(level);
    json spec = Spec("upload", "loc", "dst", {"fresh"}, "fresh-" + level);
    spec["spec"]["resume"] = level;
    auto r = Xfer(spec);
    const bool far_alive = waitpid(n().daemon[1], nullptr, WNOHANG) == 0;
    if (!far_alive) {
      n().daemon[1] = -1;
      n().StartDaemon(1);
      ASSERT_TRUE(n().WaitReady(1)) << brimlet::testing::ReadFile(n().Home(1) + "/out.log");
    }
    EXPECT_TRUE(far_alive) << brimlet::testing::ReadFile(n().Home(1) + "/out.log");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
    EXPECT_EQ(Tree(n().work, Far("dst/fresh-" + level + "/fresh")), want);
  }
}

// The share's root as the source: what travels is the share's content,
// never the system's own hidden folder.
TEST_F(XferNetns, ShareRootLeavesTheHiddenFolderHome) {
  auto r = Xfer(Spec("download", "got", "src", {"/"}, "root"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(Loc("got/root/t/d1/big1")));
  EXPECT_FALSE(fs::exists(Loc("got/root/.brimlet"))) << n().work.Must("find " + Q(Loc("got/root")) + " -maxdepth 3");
}

// kill -9 of either side halfway, then a rerun with resume "partial": the
// tree completes, and what goes again is at most one block per file.
TEST_F(XferNetns, KilledHalfwayThenRerunCompletes) {
  const auto want = Want();
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(Loc("loc/t"))) {
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  }
  const int64_t files = 34;
  for (int victim : {0, 1}) {
    SCOPED_TRACE(victim == 0 ? "initiator killed" : "served side killed");
    const std::string dest = victim == 0 ? "kill-a" : "kill-b";
    json spec = Spec("upload", "loc", "dst", {"t"}, dest);
    spec["spec"]["settings"]["max_rate"] = "40m";  // about 8 s for the tree
    spec["spec"]["resume"] = "partial";
    pid_t x = Start(spec);
    auto arrived = [&] {
      const auto r = n().work.Run("du -sb --apparent-size " + Q(Far("dst/" + dest)) + " | cut -f1");
      return r.exit_code == 0 ? std::atoll(r.output.c_str()) : 0;
    };
    for (int i = 0; i < 600 && arrived() < total / 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(arrived(), total / 2) << brimlet::testing::ReadFile(log_);
    if (victim == 0) {
      kill(x, SIGKILL);
      waitpid(x, nullptr, 0);
    } else {
      n().Kill(n().daemon[1]);
      // The initiator notices its peer is gone and fails.
      const int st = Wait(x, 60);
      EXPECT_EQ(st, 1) << brimlet::testing::ReadFile(log_);
      n().StartDaemon(1);
      ASSERT_TRUE(n().WaitReady(1)) << brimlet::testing::ReadFile(n().Home(1) + "/out.log");
    }
    int64_t present = 0;
    for (const auto& e : fs::recursive_directory_iterator(Far("dst/" + dest))) {
      if (e.is_regular_file() && !e.is_symlink()) present += e.file_size();
    }
    ASSERT_LT(present, total);
    spec["spec"]["settings"].erase("max_rate");
    auto again = Xfer(spec);
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(Tree(n().work, Far("dst/" + dest + "/t")), want);
    const auto fp = FinalProgress(again.out);
    const int64_t sent = fp.count("read_bytes") ? fp.at("read_bytes") : 0;
    EXPECT_LE(sent, total - present + files * kBlock) << "present " << present << " of " << total;
    EXPECT_GT(sent, 0);
  }
}

// Transfers POSTed to A's REST API run on A's session runner against B:
// the record ends completed, every byte equal, the split files joined; a
// run that fails is stored completed with its reason. Remove-after of a
// download empties B's source and leaves its share's hidden folder.
TEST_F(XferNetns, RestTransfersCompleteWithTheirOutcome) {
  const auto want = Want();
  struct Case {
    const char* action;
    int parallel;
    std::string local, remote, dest;
  } cases[] = {{"upload", 1, "loc", "dst", "rest-up1"}, {"download", 4, "got", "src", "rest-down4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    json t = Spec(c.action, c.local, c.remote, {"t"}, c.dest, c.parallel);
    if (c.parallel > 1) t["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    const json got = PostAndWait(t, c.dest, kPassB);
    ASSERT_EQ(got.value("status", ""), "completed") << got.dump();
    EXPECT_EQ(got.value("error", ""), "") << got.dump();
    // Each session ended on its own, cleanly.
    ExpectSessionsCompleted(c.dest, c.parallel);
    const std::string root = std::string(c.action) == "upload" ? Far("dst/" + c.dest + "/t") : Loc("got/" + c.dest + "/t");
    EXPECT_EQ(Tree(n().work, root), want);
  }
  EXPECT_EQ(n().work.Must("find " + Q(Loc("got/.brimlet")) + " -type f | wc -l"), "0");

  // Wrong far password: refused there, stored here with the reason.
  const json refused = PostAndWait(Spec("upload", "loc", "dst", {"t/zero"}, "rest-refused"), "rest-refused", "nope", 60);
  EXPECT_EQ(refused.value("status", ""), "completed") << refused.dump();
  EXPECT_NE(refused.value("error", "").find("request remote: "), std::string::npos) << refused.dump();
  EXPECT_FALSE(fs::exists(Far("dst/rest-refused")));

  // Remove-after across the link: the copy on B goes, B's hidden folder stays.
  n().work.Must("cp -a " + Q(Far("src/t")) + " " + Q(Far("src/away")) + " && rm " + Q(Far("src/away/d1/pipe")));
  json away = Spec("download", "got", "src", {"away"}, "rest-away");
  away["spec"]["source"]["remove_after"] = true;
  const json moved = PostAndWait(away, "rest-away", kPassB);
  ASSERT_EQ(moved.value("status", ""), "completed") << moved.dump();
  EXPECT_EQ(moved.value("error", ""), "") << moved.dump();
  EXPECT_EQ(Tree(n().work, Loc("got/rest-away/away")), want);
  EXPECT_FALSE(fs::exists(Far("src/away"))) << n().work.Must("find " + Q(Far("src/away")));
  EXPECT_TRUE(fs::is_directory(Far("src/.brimlet/src/trash")));
  EXPECT_TRUE(fs::exists(Far("src/t/d1/big1")));
}

// An aborted transfer queued again at once runs again, to its end: across
// the link, where the far node's own store holds its record of the
// transfer as the abort left it, and to this very node, where both ends
// write one store and the record stays the initiator's throughout.
TEST_F(XferNetns, AbortedRestTransfersRunAgainWhenQueued) {
  const auto want = Want();
  struct Case {
    const char* name;
    const char* action;
    int parallel;
    std::string local, remote, dest;
    bool self;
  } cases[] = {{"upload across", "upload", 1, "loc", "dst", "rq-up", false},
               {"download across, two sessions", "download", 2, "got", "src", "rq-down", false},
               {"upload to this node", "upload", 1, "loc", "got", "rq-self", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json t = Spec(c.action, c.local, c.remote, {"t"}, c.dest, c.parallel);
    t["spec"]["settings"]["max_rate"] = "40m";  // about 8 s for the tree
    if (c.parallel > 1) t["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    if (c.self) t["spec"]["remote_address"] = n().ns->ip(0) + ":55001";
    t["id"] = c.dest;
    const bool up = std::string(c.action) == "upload";
    t["spec"][up ? "dest" : "source"]["token"] =
        "Basic " + n().work.Must("printf %s " + Q(std::string("root:") + (c.self ? kPassA : kPassB)) +
                                 " | base64 -w0");
    auto [posted, body] = Rest("POST", "transfers", t.dump());
    ASSERT_EQ(posted, 200) << body;
    const std::string route = "transfers/" + c.dest;
    const std::string root = up && !c.self ? Far("dst/" + c.dest) : Loc("got/" + c.dest);
    auto arrived = [&] {
      const auto r = n().work.Run("du -sb --apparent-size " + Q(root) + " 2>/dev/null | cut -f1");
      return r.exit_code == 0 ? std::atoll(r.output.c_str()) : 0;
    };
    // Under way, the record is the initiator's on every read.
    int not_initiator = 0;
    ASSERT_TRUE(brimlet::testing::Eventually(
        [&] {
          auto [code, got] = Rest("GET", route);
          const json j = json::parse(got, nullptr, false);
          if (code == 200 && j.is_object() && !j.value("initiator", false)) ++not_initiator;
          return arrived() >= (2 << 20);
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(not_initiator, 0);
    auto [aborted, abort_body] = Rest("PUT", route, R"({"status":"aborted"})");
    ASSERT_EQ(aborted, 204) << abort_body;
    auto [requeued, requeue_body] = Rest("PUT", route, R"({"status":"enqueued"})");
    ASSERT_EQ(requeued, 200) << requeue_body;

    const json got = WaitEnded(c.dest);
    ASSERT_EQ(got.value("status", ""), "completed") << got.dump();
    EXPECT_EQ(got.value("error", ""), "") << got.dump();
    EXPECT_EQ(got.value("retries", 0), 1) << got.dump();
    EXPECT_TRUE(got.value("initiator", false)) << got.dump();
    ExpectSessionsCompleted(c.dest, c.parallel);
    EXPECT_EQ(Tree(n().work, root + "/t"), want);
  }
}

// Many small sessions in a row, from a node whose kernel has few ports to
// give its sockets: every one is answered and completes. The far node
// drops a request from a sender address it took a request from in the
// last minutes, so a port given again to a later session, or to two at
// once, leaves that session without an answer.
TEST_F(XferNetns, ManySmallSessionsAreAllAnswered) {
  // A's ports as they were, put back when the test ends.
  const std::string range = "net.ipv4.ip_local_port_range";
  const std::string before = n().work.Must(n().InNs(0, "sysctl -n " + range));
  struct Restore {
    Nodes& n;
    std::string cmd;
    ~Restore() { (void)n.work.Run(cmd); }
  } restore{n(), n().InNs(0, "sysctl -qw " + Q(range + "=" + before))};
  n().work.Must(n().InNs(0, "sysctl -qw " + Q(range + "=40000 41023")));

  n().work.Must("cd " + Q(Loc("loc")) + " && mkdir -p many && for i in $(seq 1 8); do"
                " head -c $((10000 + i * 23750)) /dev/urandom > many/f$i; done");
  const auto want = Tree(n().work, Loc("loc/many"));
  const std::string token =
      "Basic " + n().work.Must("printf %s " + Q(std::string("root:") + kPassB) + " | base64 -w0");
  constexpr int kBatches = 5, kPerBatch = 6, kParallel = 4;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> ids;
    for (int i = 0; i < kPerBatch; ++i) {
      const std::string id = "many-" + std::to_string(b) + "-" + std::to_string(i);
      json t = Spec("upload", "loc", "dst", {"many"}, id, kParallel);
      // Straight to B's listener: the relay takes no more than 64 senders.
      t["spec"]["remote_address"] = n().ns->ip(1) + ":55001";
      t["id"] = id;
      t["spec"]["dest"]["token"] = token;
      auto [code, body] = Rest("POST", "transfers", t.dump());
      ASSERT_EQ(code, 200) << body;
      ids.push_back(id);
    }
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const json got = WaitEnded(id);
      ASSERT_EQ(got.value("status", ""), "completed") << got.dump();
      EXPECT_EQ(got.value("error", ""), "") << got.dump();
      ExpectSessionsCompleted(id, kParallel);
      EXPECT_EQ(Tree(n().work, Far("dst/" + id + "/many")), want);
    }
  }
}

// What a refused transfer shows its user: the far side's reason behind
// "request remote: ", and exit status 1.
TEST_F(XferNetns, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    std::function<void(json&, std::vector<std::string>&)> edit;
    std::string text;
  } cases[] = {
      {"wrong password", [](json&, std::vector<std::string>& env) { env[3] = "BRIMLET_DEST_PASSWORD=nope"; },
       "request remote: "},
      {"share without its hidden folder",
       [](json& j, std::vector<std::string>&) { j["spec"]["dest"]["share"] = "bare"; },
       "request remote: Lstat .brimlet: no such file or directory"},
      {"path outside the share",
       [](json& j, std::vector<std::string>&) {
         j["spec"]["action"] = "download";
         j["spec"]["source"] = {{"share", "src"}, {"paths", {"../dst"}}};
         j["spec"]["dest"] = {{"share", "got"}, {"path", "out"}};
       },
       "scope ../dst: out of scope"},  // refused here, before dialling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json spec = Spec("upload", "loc", "dst", {"t/zero"}, "refused");
    std::vector<std::string> env = Env("upload");
    c.edit(spec, env);
    if (spec["spec"]["action"] == "download") env = Env("download");
    env.push_back("BRIMLET_LOG_PATH=stderr");  // a fatal record before the spec's log
    log_ = n().work.Join("refused.log");
    fs::remove(log_);
    pid_t pid = n().Spawn(0, {n().exe, "xfer", "-s", spec.dump()}, n().Home(0), log_, env);
    EXPECT_EQ(Wait(pid, 60), 1);
    const std::string out = brimlet::testing::ReadFile(log_);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(Far("dst/refused")));
  EXPECT_FALSE(fs::exists(Loc("got/out")));
}

// A far node whose certificate A does not hold is refused, and the log
// says what to do; given that certificate as the spec's "ca" (the text a
// user copies from the far node's cert_path), the same transfer goes.
TEST_F(XferNetns, UntrustedFarNodeIsRefusedWithItsRemedy) {
  json spec = Spec("upload", "loc", "dst", {"t/d1/f3"}, "trust");
  spec["spec"]["settings"].erase("insecure_server");
  auto r = Xfer(spec, 90);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("server x509: self-signed certificate"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("add the far node's certificate to transfer.ca_path"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(Far("dst/trust/f3")));

  spec["spec"]["settings"]["ca"] = brimlet::testing::ReadFile(n().Home(1) + "/cert.pem");
  auto t = Xfer(spec, 90);
  ASSERT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(n().work.Must("cmp " + Q(Loc("loc/t/d1/f3")) + " " + Q(Far("dst/trust/f3")) + " && echo same"),
            "same");
  EXPECT_EQ(t.out.find("transfer.ca_path"), std::string::npos) << t.out;
}

}  // namespace
