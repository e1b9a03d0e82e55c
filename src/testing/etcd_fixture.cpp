#include "testing/etcd_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace brimlet::testing {

namespace {

// Whether the process holds a listening TCP socket on the port. A probe
// answered on a member's client port may come from another store that
// held the port first (another test's, picked free a moment apart): the
// member then cannot listen there and ends, and until it does the answer
// looks like its own.
bool ListensOn(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream f(proc + table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    if (!link_ec && sockets.count(target.string())) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<EtcdCluster>> EtcdCluster::Start(EtcdOptions o) {
  std::unique_ptr<EtcdCluster> c(new EtcdCluster);
  c->opts_ = std::move(o);
  // Ports are free when asked but may be taken before etcd binds them: try
  // again with fresh ports a few times.
  Status last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = c->StartMembers();
    if (last.ok()) return c;
    c->members_.clear();
  }
  return last;
}

EtcdCluster::~EtcdCluster() {
  for (auto& m : members_) {
    if (m.process) m.process->Kill();
  }
  members_.clear();
}

std::string EtcdCluster::ClientURL(size_t i) const {
  std::string scheme = opts_.cert_file.empty() ? "http://" : "https://";
  return scheme + opts_.host + ":" + std::to_string(members_[i].client_port);
}

std::vector<std::string> EtcdCluster::ClientURLs() const {
  std::vector<std::string> v;
  for (size_t i = 0; i < members_.size(); ++i) v.push_back(ClientURL(i));
  return v;
}

kv::ConnectionSettings EtcdCluster::Settings(std::chrono::nanoseconds timeout) const {
  kv::ConnectionSettings s;
  s.endpoints = ClientURLs();
  s.timeout = timeout;
  return s;
}

Status EtcdCluster::StartMembers() {
  dir_ = std::make_unique<TempDir>("brimlet-etcd");
  std::string token = "brimlet-test-" + std::to_string(getpid()) + "-" +
                      std::to_string(reinterpret_cast<uintptr_t>(this));
  std::string initial;
  for (int i = 0; i < opts_.members; ++i) {
    Member m;
    m.name = "m" + std::to_string(i);
    m.client_port = i == 0 && opts_.client_port > 0 ? opts_.client_port : FreePort();
    m.peer_port = FreePort();
    m.data_dir = dir_->Join(m.name);
    if (!initial.empty()) initial += ",";
    initial += m.name + "=http://" + opts_.host + ":" + std::to_string(m.peer_port);
    members_.push_back(std::move(m));
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    auto& m = members_[i];
    std::string url = ClientURL(i);
    std::string peer = "http://" + opts_.host + ":" + std::to_string(m.peer_port);
    m.args = {"--name=" + m.name,
              "--data-dir=" + m.data_dir,
              "--listen-client-urls=" + url,
              "--advertise-client-urls=" + url,
              "--listen-peer-urls=" + peer,
              "--initial-advertise-peer-urls=" + peer,
              "--initial-cluster=" + initial,
              "--initial-cluster-token=" + token,
              "--initial-cluster-state=new",
              // Short ticks: a test cluster elects its leader at once.
              "--heartbeat-interval=50",
              "--election-timeout=500",
              "--logger=zap",
              "--log-outputs=stderr",
              "--log-level=warn"};
    if (!opts_.cert_file.empty()) {
      m.args.push_back("--cert-file=" + opts_.cert_file);
      m.args.push_back("--key-file=" + opts_.key_file);
      // The store requires client certificates as soon as it has a CA.
      if (opts_.client_cert_auth) {
        m.args.push_back("--trusted-ca-file=" + opts_.ca_file);
        m.args.push_back("--client-cert-auth");
      }
    }
    m.args.insert(m.args.end(), opts_.extra_args.begin(), opts_.extra_args.end());
    auto st = SpawnMember(m);
    if (!st.ok()) return st;
  }
  // Members of a cluster become ready together, once they have a leader.
  auto until = std::chrono::steady_clock::now() + opts_.start_timeout;
  for (auto& m : members_) {
    auto left = until - std::chrono::steady_clock::now();
    auto w = m.process->WaitReady(left);
    if (w != kv::EtcdProcess::Wait::kReady) {
      std::string why = w == kv::EtcdProcess::Wait::kExited ? m.process->ExitText()
                                                             : "not ready in time";
      return Status::Err("etcd member " + m.name + ": " + why);
    }
    if (!ListensOn(m.process->pid(), m.client_port)) {
      return Status::Err("etcd member " + m.name + ": another server answers on port " +
                         std::to_string(m.client_port));
    }
  }
  return {};
}

Status EtcdCluster::SpawnMember(Member& m) {
  kv::ProcessOptions o;
  o.binary = "etcd";
  o.args = m.args;
  o.probe_address = opts_.host + ":" + std::to_string(m.client_port);
  if (!opts_.cert_file.empty()) {
    o.probe_tls = true;
    if (opts_.client_cert_auth) {
      // The probe presents the server's own pair, which the CA signed.
      o.probe_cert_pem = ReadFile(opts_.cert_file);
      o.probe_key_pem = ReadFile(opts_.key_file);
    }
  }
  auto p = kv::EtcdProcess::Spawn(std::move(o));
  if (!p.ok()) return p.status();
  m.process = std::move(*p);
  return {};
}

void EtcdCluster::Kill(size_t i) {
  if (members_[i].process) members_[i].process->Kill();
}

void EtcdCluster::Stop(size_t i) {
  if (members_[i].process) members_[i].process->Stop();
}

void EtcdCluster::Pause(size_t i) {
  if (Running(i)) ::kill(members_[i].process->pid(), SIGSTOP);
}

void EtcdCluster::Resume(size_t i) {
  if (Running(i)) ::kill(members_[i].process->pid(), SIGCONT);
}

bool EtcdCluster::Running(size_t i) const {
  return members_[i].process && !members_[i].process->Exited();
}

pid_t EtcdCluster::Pid(size_t i) const { return Running(i) ? members_[i].process->pid() : 0; }

Status EtcdCluster::Restart(size_t i) {
  auto& m = members_[i];
  if (m.process) m.process->Kill();
  m.process.reset();
  // The member comes back on its own ports, which another test on this
  // host may hold for a moment while it probes for a free one: a member
  // that ends at once is started again a few times.
  Status last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m.process.reset();
    auto st = SpawnMember(m);
    if (!st.ok()) return st;
    // A lone member of a larger cluster is not ready until it has a quorum
    // again; the caller knows whether it has.
    if (members_.size() != 1) return {};
    auto w = m.process->WaitReady(opts_.start_timeout);
    if (w == kv::EtcdProcess::Wait::kReady && ListensOn(m.process->pid(), m.client_port)) {
      return {};
    }
    last = Status::Err("etcd restart: " + m.process->ExitText());
    if (w != kv::EtcdProcess::Wait::kExited) break;
  }
  return last;
}

Status EtcdCluster::Etcdctl(const std::vector<std::string>& args, std::string* out,
                            const std::string& user) const {
  std::vector<std::string> argv{"etcdctl", "--endpoints=" + ClientURL(0), "--dial-timeout=5s"};
  if (!opts_.cert_file.empty()) {
    argv.push_back("--cacert=" + opts_.ca_file);
    if (opts_.client_cert_auth) {
      argv.push_back("--cert=" + opts_.cert_file);
      argv.push_back("--key=" + opts_.key_file);
    }
  }
  if (!user.empty()) argv.push_back("--user=" + user);
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  if (out) *out = r.output;
  if (r.exit_code != 0) return Status::Err("etcdctl: " + r.output);
  return {};
}

Status EtcdCluster::EnableAuth(const std::string& root_password) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"user", "add", "root", "--new-user-password=" + root_password},
           {"role", "add", "root"},
           {"user", "grant-role", "root", "root"},
           {"auth", "enable"}}) {
    auto st = Etcdctl(args);
    if (!st.ok()) return st;
  }
  return {};
}

}  // namespace brimlet::testing
