// Two daemons as a user runs them across a link, for the whole-transfer
// tests: each in a network namespace of its own, joined by a veth pair,
// with the lossy relay on B's side of the link (this kernel has no netem),
// so every datagram crosses the veth and is delayed and thinned on the way.
// `brimlet xfer` runs in A against A's store and B's listener.
//
// The store is either one embedded store per daemon, or one external
// three-member cluster both daemons share (so both runners take queued
// sessions), started inside A's namespace on its link address; the
// project's S3 test server may sit there too. The bed offers the faults a
// test injects while a transfer runs: a store member killed or paused, the
// S3 server killed, a daemon killed, a source file changed; a share on a
// small disk of its own fills up. Heal brings back whatever is down.
//
//   class MyTest : public NetnsBed {
//     static void SetUpTestSuite() { StartBed({.shared_store = true, .s3 = true}); }
//     static void TearDownTestSuite() { StopBed(); }
//   };
#pragma once

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/etcd_fixture.h"
#include "testing/helpers.h"
#include "testing/netns.h"
#include "testing/s3_server.h"

namespace brimlet::netns_bed {

namespace fs = std::filesystem;
using brimlet::testing::NetnsPair;
using brimlet::testing::TempDir;
using json = nlohmann::json;

inline constexpr char kPassA[] = "pw-of-a";
inline constexpr char kPassB[] = "pw-of-b";
inline constexpr int64_t kBlock = 5 << 20;  // the smallest block size a spec may ask for
inline constexpr char kBucket[] = "bkt";

inline std::string Q(const std::string& s) {  // one shell word
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Lower-case hex.
inline std::string Sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += std::string{kHex[c >> 4], kHex[c & 15]};
  return out;
}

// A file of n bytes that do not repeat, made in place.
inline void RandomFile(const std::string& path, size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string data(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(data.data() + i, &v, std::min<size_t>(8, n - i));
  }
  brimlet::testing::WriteFile(path, data);
}

// What one path is: a link's target, a regular file's SHA-256, "folder",
// "other"; "" where nothing is.
inline std::string Entry(const std::string& full) {
  struct stat st{};
  if (lstat(full.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "-> " + fs::read_symlink(full).string();
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISREG(st.st_mode)) return Sha256(brimlet::testing::ReadFile(full));
  return "other";
}

// Every regular file and link below root (a link's target, a file's
// SHA-256), and every folder, by relative path; the hidden folder apart.
inline std::map<std::string, std::string> Tree(const TempDir& sh, const std::string& root) {
  std::map<std::string, std::string> out;
  const std::string listing = sh.Must(
      "cd " + Q(root) + " && find . -mindepth 1 -path ./.brimlet -prune -o -print | sort");
  std::istringstream in(listing);
  for (std::string p; std::getline(in, p);) {
    if (p.empty() || p == "./.brimlet") continue;
    const std::string rel = p.substr(2);
    if (std::string e = Entry(root + "/" + rel); !e.empty()) out[rel] = e;
  }
  return out;
}

// The bytes of the regular files below root (0 when it is not there).
inline int64_t TreeBytes(const std::string& root) {
  int64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) n += static_cast<int64_t>(it->file_size(ec));
  }
  return n;
}

// Sums of the counters of every "final progress" record of an xfer run.
inline std::map<std::string, int64_t> FinalProgress(const std::string& out, int* records = nullptr) {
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

struct BedOptions {
  // One three-member cluster both daemons share, in place of a store each.
  bool shared_store = false;
  // The S3 test server, its bucket as the storage "s3" with the share "s3dst".
  bool s3 = false;
  // More of the daemons' transfer settings.
  json transfer;
  // B's share "full" and A's share "lfull" each on a file system of its
  // own of this many bytes (a tmpfs, mounted before the daemons start: a
  // daemon's namespace takes the mounts there are then), for a destination
  // that runs out of room.
  int64_t small_disk = 0;
};

// The two nodes, made once for a suite.
struct Nodes {
  BedOptions opts;
  std::unique_ptr<NetnsPair> ns;
  TempDir work{"brimlet-e2e"};
  std::string exe = BRIMLET_EXE, relay = BRIMLET_RELAY;
  pid_t daemon[2] = {-1, -1};
  pid_t relay_pid = -1;
  std::string relay_addr;  // where A dials B: B's relay on the veth address
  std::unique_ptr<brimlet::testing::EtcdCluster> etcd;
  std::unique_ptr<brimlet::testing::S3Server> s3;
  int s3_port = 0;
  std::map<std::string, std::string> s3_folders;  // the shares' hidden folders on S3, kept by KillS3
  bool paused[3] = {false, false, false};

  std::string Home(int side) const { return work.Join(side == 0 ? "a" : "b"); }
  std::string Store(int side) const { return Home(side) + "/store"; }
  std::string Log(int side) const { return Home(side) + "/daemon.log"; }
  // Where the small disks are mounted: B's share "full", A's "lfull".
  std::vector<std::string> SmallDisks() const { return {Store(1) + "/full", Store(0) + "/lfull"}; }
  // The root user's password on a side: one user where the store is one.
  std::string Pass(int side) const { return side == 0 || opts.shared_store ? kPassA : kPassB; }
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

  // A POST to a side's REST API as its root; with a shared store every
  // record is made through A.
  std::string Curl(int side, const std::string& route, const std::string& body) const {
    if (opts.shared_store) side = 0;
    return work.Must(InNs(side, "curl -sS -f -u root:" + Pass(side) + " -H 'Brimlet-Mkdir: yes' -d " +
                                    Q(body) + " http://127.0.0.1:55000/" + route));
  }

  // A share of the lab domain at the folder of its own name, every right
  // granted.
  void PostShare(int side, const std::string& id, const std::string& storage) const {
    Curl(side, "shares",
         json{{"id", id},
              {"storage", storage},
              {"path", id},
              {"domain", "lab"},
              {"permissions", {"stat", "read", "write", "list", "delete"}}}
             .dump());
  }

  void StartDaemon(int side) {
    daemon[side] = Spawn(side, {exe, "listen"}, Home(side), Home(side) + "/out.log");
  }
  bool WaitReady(int side) const {
    return brimlet::testing::Eventually(
        [&] { return work.Run(InNs(side, "curl -sf http://127.0.0.1:55000/ping")).exit_code == 0; },
        std::chrono::seconds(120));
  }
  bool Alive(int side) const { return daemon[side] > 0 && waitpid(daemon[side], nullptr, WNOHANG) == 0; }
  void Kill(pid_t& pid, int sig = SIGKILL) {
    if (pid <= 0) return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Faults. The store member that leads now (-1: none answers).
  int StoreLeader() const {
    std::string urls;
    for (const auto& u : etcd->ClientURLs()) urls += (urls.empty() ? "" : ",") + u;
    auto r = work.Run(InNs(0, "etcdctl --dial-timeout=2s --command-timeout=3s --endpoints=" + urls +
                                  " endpoint status -w json"));
    auto j = json::parse(r.output, nullptr, false);
    if (!j.is_array()) return -1;
    for (const auto& e : j) {
      const json& st = e.value("Status", json::object());
      const json& hdr = st.value("header", json::object());
      if (!hdr.contains("member_id") || !st.contains("leader") || hdr["member_id"] != st["leader"]) continue;
      const auto urls_all = etcd->ClientURLs();
      for (size_t i = 0; i < urls_all.size(); ++i) {
        if (urls_all[i] == e.value("Endpoint", "")) return static_cast<int>(i);
      }
    }
    return -1;
  }
  void KillStoreMember(int i) { etcd->Kill(i); }
  void PauseStoreMember(int i) {
    etcd->Pause(i);
    paused[i] = true;
  }
  // The server's objects go with it; the shares' hidden folders, which
  // their creation made, are kept to be made again (Heal).
  void KillS3() {
    s3_folders.clear();
    for (const auto& key : s3->Keys(kBucket)) {
      if (key.find("/.brimlet/") == std::string::npos) continue;
      if (auto o = s3->GetObject(kBucket, key)) s3_folders[key] = o->data;
    }
    s3.reset();
  }
  void KillDaemon(int side) { Kill(daemon[side]); }
  // A source file changed while it is read: its first bytes rewritten in
  // place, its size kept.
  void ChangeFile(const std::string& path) {
    work.Must("printf changed | dd of=" + Q(path) + " conv=notrunc status=none");
  }

  // Whatever a fault left down comes back: paused members go on, killed
  // members, daemons and the S3 server start again where they were. The
  // first failure, or "".
  std::string Heal() {
    if (etcd) {
      for (size_t i = 0; i < etcd->size(); ++i) {
        if (paused[i]) etcd->Resume(i);
        paused[i] = false;
        if (etcd->Running(i)) continue;
        // A member is started inside the namespace it serves.
        Status st = ns->RunIn(0, [&] { return etcd->Restart(i); });
        if (!st.ok()) return "store member " + std::to_string(i) + ": " + st.error;
      }
      if (!brimlet::testing::Eventually([&] { return StoreLeader() >= 0; })) return "the store has no leader";
    }
    if (opts.s3 && !s3) {
      if (std::string e = StartS3(); !e.empty()) return e;
      for (const auto& [key, data] : s3_folders) s3->PutObject(kBucket, key, data);
    }
    for (int side : {0, 1}) {
      if (Alive(side)) continue;
      daemon[side] = -1;
      StartDaemon(side);
      if (!WaitReady(side)) return "daemon " + std::to_string(side) + " not ready again: " +
                                   brimlet::testing::ReadFile(Home(side) + "/out.log");
    }
    return "";
  }

  std::string StartS3() {
    auto made = ns->RunIn(0, [&] {
      brimlet::testing::S3ServerOptions so;
      so.host = ns->ip(0);
      so.port = s3_port;
      return brimlet::testing::S3Server::Start(so);
    });
    if (!made.ok()) return "s3 server: " + made.error();
    s3 = std::move(*made);
    s3_port = s3->Port();
    s3->CreateBucket(kBucket);
    return "";
  }

  std::string Setup(BedOptions o) {
    opts = o;
    json db;
    // The daemons' fixed ports lie inside the range the kernel picks
    // source ports from. A daemon takes its own before it starts or
    // connects to its store, but what the bed runs in the namespace before
    // a daemon (the shared store cluster and its connections, the ping
    // probes of a restart, which with 55000 as their source port and no
    // listener yet connect to themselves) could still hold 55000, and the
    // daemon would then fail to listen there ("address already in use").
    // Each namespace keeps them out of that range.
    for (int side : {0, 1}) {
      const auto r = work.Run(InNs(side, "sh -c 'echo 55000-55001 >/proc/sys/net/ipv4/ip_local_reserved_ports'"));
      if (r.exit_code != 0) return "reserving the daemon ports: " + r.output;
    }
    if (opts.shared_store) {
      // Each node needs an outbound address of its own (its server id
      // holds it): a route through the link gives it one.
      for (int side : {0, 1}) {
        work.Must("ip -n " + ns->name(side) + " route add default via " + ns->ip(1 - side));
      }
      brimlet::testing::EtcdOptions eo;
      eo.members = 3;
      eo.host = ns->ip(0);
      auto made = ns->RunIn(0, [&] { return brimlet::testing::EtcdCluster::Start(eo); });
      if (!made.ok()) return "store: " + made.error();
      etcd = std::move(*made);
      db = {{"type", "alien"}, {"endpoints", etcd->ClientURLs()}};
    }
    if (opts.s3) {
      if (std::string e = StartS3(); !e.empty()) return e;
    }
    if (opts.small_disk > 0) {
      for (const std::string& at : SmallDisks()) {
        fs::create_directories(at);
        work.Must("mount -t tmpfs -o size=" + std::to_string(opts.small_disk) + " tmpfs " + Q(at));
      }
    }
    for (int side : {0, 1}) {
      const std::string home = Home(side);
      fs::create_directories(Store(side));
      // B keeps one certificate, made as a user makes it, that A can be
      // given to trust; A makes a new one at every start.
      json conf = {{"home", home},
                   {"log_path", Log(side)},
                   {"log_level", "info"},
                   {"endpoint", ns->ip(side) + ":55001"},
                   {"http_endpoint", "127.0.0.1:55000"},
                   // A peer that is gone is given up after 15 s of silence.
                   {"settings", {{"transfer", {{"socket_timeout", "15s"}}}}}};
      if (!db.is_null()) conf["settings"]["db"] = db;
      if (opts.transfer.is_object()) conf["settings"]["transfer"].update(opts.transfer);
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
      if (side == 0 || !opts.shared_store) {
        auto made = work.Run("cd " + Q(Home(side)) + " && " +
                             InNs(side, exe + " admin -o -d " +
                                            Q(json{{"id", "root"}, {"password", Pass(side)}}.dump())));
        if (made.exit_code != 0) return "admin: " + made.output;
      }
      Curl(side, "storages",
           json{{"id", side == 0 ? "disk-a" : "disk-b"},
                {"type", "block"},
                {"domain", "lab"},
                {"store", {{"path", Store(side)}}}}
               .dump());
    }
    for (const auto& [side, share] : std::vector<std::pair<int, std::string>>{
             {0, "loc"}, {0, "got"}, {1, "dst"}, {1, "src"}, {1, "bare"}}) {
      PostShare(side, share, side == 0 ? "disk-a" : "disk-b");
    }
    if (opts.small_disk > 0) {
      PostShare(1, "full", "disk-b");
      PostShare(0, "lfull", "disk-a");
      // The daemons made the shares' hidden folders on the disks this
      // process sees.
      for (const std::string& at : SmallDisks()) {
        const std::string df = work.Run("df --output=fstype " + Q(at + "/.brimlet")).output;
        if (df.find("tmpfs") == std::string::npos) return "the small disk " + at + " is not the daemon's: " + df;
      }
    }
    if (opts.s3) {
      Curl(1, "storages",
           json{{"id", "s3"},
                {"type", "s3"},
                {"domain", "lab"},
                {"store",
                 {{"endpoint", s3->Endpoint()},
                  {"bucket", kBucket},
                  {"access_key", brimlet::testing::kS3TestKey},
                  {"access_key_secret", brimlet::testing::kS3TestSecret}}}}
               .dump());
      PostShare(1, "s3dst", "s3");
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
                          "loss=0.01,delay=10ms", "--reverse", "loss=0.01,delay=10ms", "--seed", "5",
                          // Every session is a client of its own: room for a few hundred.
                          "--max-clients", "400"},
                      work.path(), work.Join("relay.log"));
    // The relay takes datagrams once its socket is bound.
    if (!brimlet::testing::Eventually([&] {
          return !work.Run(InNs(1, "ss -Hlun 'sport = :56001'")).output.empty();
        }))
      return "relay did not start: " + brimlet::testing::ReadFile(work.Join("relay.log"));
    return "";
  }
  ~Nodes() {
    Kill(relay_pid);
    Kill(daemon[0]);
    Kill(daemon[1]);
    if (opts.small_disk > 0) {
      for (const std::string& at : SmallDisks()) work.Run("umount " + Q(at));
    }
    if (etcd) {
      for (size_t i = 0; i < etcd->size(); ++i) etcd->Resume(i);
    }
    // Let the embedded stores go with their daemons before the folders.
    for (int side : {0, 1}) {
      (void)brimlet::testing::Eventually(
          [&] { return work.Run(InNs(side, "ss -Htln 'sport = :2379'")).output.empty(); });
    }
  }
};

// The suite's nodes and what a test asks of them: specs between A's shares
// and B's, xfer runs in A, requests to A's REST API.
class NetnsBed : public ::testing::Test {
 protected:
  static void StartBed(BedOptions o) {
    auto ns = NetnsPair::Make(1500);
    if (!ns.ok()) {
      skip_ = "no network namespaces here: " + ns.error();
      return;
    }
    nodes_ = new Nodes;
    nodes_->ns = std::move(*ns);
    setup_error_ = nodes_->Setup(o);
  }
  static void StopBed() {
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
    return {"BRIMLET_SOURCE_USER=root", "BRIMLET_SOURCE_PASSWORD=" + nodes_->Pass(up ? 0 : 1),
            "BRIMLET_DEST_USER=root", "BRIMLET_DEST_PASSWORD=" + nodes_->Pass(up ? 1 : 0)};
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
  // its remote token: the status code and the body.
  std::pair<int, std::string> PostTransfer(json transfer, const std::string& id,
                                           const std::string& far_password) {
    transfer["id"] = id;
    const bool up = transfer["spec"]["action"] == "upload";
    transfer["spec"][up ? "dest" : "source"]["token"] =
        "Basic " + n().work.Must("printf %s " + Q(std::string("root:") + far_password) + " | base64 -w0");
    return Rest("POST", "transfers", transfer.dump());
  }
  // The transfer record once it is aborted or completed; the last one read
  // when it does not end.
  json WaitEnded(const std::string& id, int seconds = 300) {
    json got;
    const bool ended = brimlet::testing::Eventually(
        [&] {
          auto [c, b] = Rest("GET", "transfers/" + id);
          got = json::parse(b, nullptr, false);
          const std::string status = got.is_object() ? got.value("status", "") : "";
          return c == 200 && (status == "completed" || status == "aborted");
        },
        std::chrono::seconds(seconds));
    return ended ? got : json{{"timed out", got}};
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
  json PostAndWait(json transfer, const std::string& id, const std::string& far_password,
                   int seconds = 180) {
    auto [code, body] = PostTransfer(std::move(transfer), id, far_password);
    if (code != 200) return json{{"posted", code}, {"body", body}};
    return WaitEnded(id, seconds);
  }

  std::string Loc(const std::string& p) { return n().Store(0) + "/" + p; }
  std::string Far(const std::string& p) { return n().Store(1) + "/" + p; }

  static inline Nodes* nodes_ = nullptr;
  static inline std::string skip_, setup_error_;
  static inline int runs_ = 0;  // one log per run of the suite
  std::string log_;
};

}  // namespace brimlet::netns_bed
