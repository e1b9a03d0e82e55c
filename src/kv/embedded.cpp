#include "kv/embedded.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kv/conn.h"
#include "logger/logger.h"

extern char** environ;

namespace brimlet::kv {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kKeptLines = 20;

// The executable for a name as execvp would find it, looked up before the
// fork (the child may only make async-signal-safe calls).
std::string FindBinary(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
  }
  return name;
}

}  // namespace

struct EtcdProcess::State {
  ProcessOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool exited = false;
  int wait_status = 0;
  bool muted = false;
  std::deque<std::string> last_lines;
  std::thread owner;
  std::mutex join_mu;  // Stop may be called from two threads at once

  void Line(std::string line) {
    std::function<void(std::string_view)> cb;
    {
      std::lock_guard lk(mu);
      last_lines.push_back(line);
      if (last_lines.size() > kKeptLines) last_lines.pop_front();
      if (!muted) cb = opts.on_line;
    }
    if (cb) cb(line);
  }
};

namespace {

// The owner thread: forks the child, reads its output until it closes,
// reaps it. The child's death signal is bound to this thread, which lives
// exactly as long as the child.
void Own(std::shared_ptr<EtcdProcess::State> s, std::promise<std::string> started) {
  std::string path = FindBinary(s->opts.binary);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), s->opts.args.begin(), s->opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's configuration comes from its flags alone: ETCD_* variables
  // of the daemon's environment would change it behind the flags' back.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "ETCD_", 5) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int out[2], status[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    started.set_value(std::string("pipe: ") + std::strerror(errno));
    return;
  }
  if (pipe2(status, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    started.set_value(std::string("pipe: ") + std::strerror(errno));
    return;
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    setpgid(0, 0);  // terminal signals are the daemon's to handle
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Nothing else of the daemon's open files reaches the store.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    execve(path.c_str(), argv.data(), envp.data());
    int err = errno;
    (void)!write(status[1], &err, sizeof err);
    _exit(127);
  }
  int fork_errno = errno;
  if (devnull >= 0) close(devnull);
  close(out[1]);
  close(status[1]);
  if (pid < 0) {
    close(out[0]);
    close(status[0]);
    started.set_value(std::string("fork: ") + std::strerror(fork_errno));
    return;
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  {
    std::lock_guard lk(s->mu);
    s->pid = pid;
  }
  if (n == sizeof exec_errno) {
    int st;
    waitpid(pid, &st, 0);
    close(out[0]);
    {
      std::lock_guard lk(s->mu);
      s->exited = true;
      s->wait_status = st;
    }
    started.set_value("fork/exec " + path + ": " + std::strerror(exec_errno));
    return;
  }
  started.set_value("");

  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t r = read(out[0], chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(chunk, static_cast<size_t>(r));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      s->Line(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  if (!buf.empty()) s->Line(buf);
  close(out[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lk(s->mu);
  s->exited = true;
  s->wait_status = st;
  s->cv.notify_all();
}

}  // namespace

EtcdProcess::EtcdProcess(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::unique_ptr<EtcdProcess>> EtcdProcess::Spawn(ProcessOptions o) {
  try {
    auto s = std::make_shared<State>();
    s->opts = std::move(o);
    std::promise<std::string> started;
    auto fut = started.get_future();
    s->owner = std::thread(Own, s, std::move(started));
    std::string err = fut.get();
    if (!err.empty()) {
      s->owner.join();
      return Status::Err(err);
    }
    return std::unique_ptr<EtcdProcess>(new EtcdProcess(std::move(s)));
  } catch (const std::exception& e) {
    return Status::Err(e.what());
  }
}

EtcdProcess::~EtcdProcess() {
  if (s_) Stop();
}

bool EtcdProcess::Exited() const {
  std::lock_guard lk(s_->mu);
  return s_->exited;
}

void EtcdProcess::WaitExited() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [this] { return s_->exited; });
}

pid_t EtcdProcess::pid() const {
  std::lock_guard lk(s_->mu);
  return s_->pid;
}

void EtcdProcess::MuteOutput() {
  std::lock_guard lk(s_->mu);
  s_->muted = true;
}

std::string EtcdProcess::ExitText() const {
  std::lock_guard lk(s_->mu);
  std::string t;
  if (!s_->exited) {
    t = "running";
  } else if (WIFEXITED(s_->wait_status)) {
    t = "exit status " + std::to_string(WEXITSTATUS(s_->wait_status));
  } else if (WIFSIGNALED(s_->wait_status)) {
    t = "signal " + std::to_string(WTERMSIG(s_->wait_status));
  }
  for (const auto& l : s_->last_lines) t += "\n" + l;
  return t;
}

EtcdProcess::Wait EtcdProcess::WaitReady(std::chrono::nanoseconds timeout) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  auto creds = s_->opts.probe_tls
                   ? NoVerifyCredentials(s_->opts.probe_cert_pem, s_->opts.probe_key_pem)
                   : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateCustomChannel(s_->opts.probe_address, creds, args);
  auto stub = etcdserverpb::KV::NewStub(channel);
  for (;;) {
    if (Exited()) return Wait::kExited;
    auto now = Clock::now();
    if (now >= deadline) return Wait::kTimeout;
    // Until the server is ready it holds connections without answering,
    // then answers every request; any answer, even a refusal, means ready.
    etcdserverpb::RangeRequest req;
    req.set_key("korvel/clu/id");
    req.set_count_only(true);
    req.set_serializable(true);
    etcdserverpb::RangeResponse resp;
    grpc::ClientContext ctx;
    auto step = std::min(deadline - now, std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(300)));
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(step));
    ctx.set_wait_for_ready(true);
    auto st = stub->Range(&ctx, req, &resp);
    if (st.error_code() != grpc::StatusCode::UNAVAILABLE &&
        st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
      return Exited() ? Wait::kExited : Wait::kReady;
    }
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, std::chrono::milliseconds(20), [this] { return s_->exited; });
  }
}

void EtcdProcess::Stop(std::chrono::nanoseconds grace) {
  pid_t pid;
  {
    std::unique_lock lk(s_->mu);
    pid = s_->pid;
    if (!s_->exited && pid > 0) {
      kill(pid, SIGTERM);
      if (!s_->cv.wait_for(lk, grace, [this] { return s_->exited; })) {
        kill(pid, SIGKILL);
        s_->cv.wait(lk, [this] { return s_->exited; });
      }
    }
  }
  std::lock_guard j(s_->join_mu);
  if (s_->owner.joinable()) s_->owner.join();
}

void EtcdProcess::Kill() { Stop(std::chrono::nanoseconds(0)); }

// ---- the daemon's embedded store --------------------------------------------

namespace {

std::string GoDuration(std::chrono::nanoseconds d) { return std::to_string(d.count()) + "ns"; }

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The URL checks a standard URL parser makes of an address: no control
// characters, a well-formed scheme, no colon in a first path segment
// without a scheme, valid percent escapes.
Status ParseURL(std::string_view u) {
  auto fail = [&](std::string_view why) {
    return Status::Err("parse \"" + std::string(u) + "\": " + std::string(why));
  };
  for (char c : u) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] == '%') {
      auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
      if (i + 2 >= u.size()) return fail("invalid URL escape \"" + std::string(u.substr(i)) + "\"");
      if (!hex(u[i + 1]) || !hex(u[i + 2])) {
        return fail("invalid URL escape \"" + std::string(u.substr(i, 3)) + "\"");
      }
    }
  }
  size_t colon = u.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    if (!IsSchemeChar(u[i], i == 0)) has_scheme = false;
  }
  if (colon == 0) return fail("missing protocol scheme");
  if (!has_scheme) {
    size_t slash = u.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
    return {};
  }
  std::string_view rest = u.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    std::string_view host = rest.substr(2);
    host = host.substr(0, host.find_first_of("/?#"));
    size_t at = host.rfind('@');
    if (at != std::string_view::npos) host = host.substr(at + 1);
    size_t pc = host.rfind(':');
    size_t br = host.rfind(']');
    if (pc != std::string_view::npos && (br == std::string_view::npos || pc > br)) {
      for (char c : host.substr(pc + 1)) {
        if (c < '0' || c > '9') return fail("invalid port \"" + std::string(host.substr(pc)) + "\" after host");
      }
    }
    if (host.find(' ') != std::string_view::npos) return fail("invalid character \" \" in host name");
  }
  return {};
}

void LogEtcdLine(std::string_view line) {
  // The current process logger (it may have been swapped since the start);
  // the server's own level already filtered its lines.
  auto child = logger::Get()->With().Logger();
  child.SetLevel(logger::LogLevel::Trace);
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object()) {
    auto level = logger::LogLevel::Info;
    if (auto it = j.find("level"); it != j.end() && it->is_string()) {
      level = logger::LogLevelFromString(it->get<std::string>());
      if (level == logger::LogLevel::NoLevel) level = logger::LogLevel::Info;
    }
    std::string msg;
    if (auto it = j.find("msg"); it != j.end() && it->is_string()) msg = it->get<std::string>();
    // Fatal and panic lines of the server must not end the daemon here.
    if (level > logger::LogLevel::Error) level = logger::LogLevel::Error;
    child.WithLevel(level).RawJSON("etcd", line).Msg(msg);
  } else if (!line.empty()) {
    child.Error().Str("etcd", line).Msg("");
  }
}

// A store that ended under the running daemon is started again this many
// times, the pause between two tries doubling from the first, before the
// daemon gives up: without its store it can only answer 500 to everything.
constexpr int kRestartTries = 3;
constexpr std::chrono::seconds kFirstRestartPause{1};

struct Embedded {
  std::mutex mu;
  std::condition_variable cv;  // stopping
  std::shared_ptr<EtcdProcess> process;
  bool stopping = false;
  std::thread supervisor;
};

Embedded& TheEmbedded() {
  static Embedded* e = new Embedded;  // outlives every static destructor
  return *e;
}

bool Stopping() {
  std::lock_guard lk(TheEmbedded().mu);
  return TheEmbedded().stopping;
}

// Makes p the running store, unless the daemon is ending.
bool Publish(std::shared_ptr<EtcdProcess> p) {
  std::lock_guard lk(TheEmbedded().mu);
  if (TheEmbedded().stopping) return false;
  TheEmbedded().process = std::move(p);
  return true;
}

void StopEmbeddedAtExit() {
  Embedded& e = TheEmbedded();
  std::shared_ptr<EtcdProcess> p;
  {
    std::lock_guard lk(e.mu);
    e.stopping = true;
    p = std::move(e.process);
  }
  e.cv.notify_all();
  if (p) {
    p->MuteOutput();
    p->Stop();
  }
  if (e.supervisor.joinable()) e.supervisor.join();
}

}  // namespace

std::string DataDir(const EmbeddedSettings& s) {
  // Joined and cleaned as a file path: the knob stays below home even when
  // it is written as an absolute path.
  std::string joined = s.home + "/" + s.dir;
  return std::filesystem::path(joined).lexically_normal().string();
}

Result<std::vector<std::string>> EtcdArgs(const EmbeddedSettings& s) {
  std::vector<std::string> endpoints = s.endpoints;
  if (endpoints.empty()) endpoints = {"http://localhost:2379"};
  for (const auto& e : endpoints) {
    auto st = ParseURL(e);
    if (!st.ok()) return st;
  }
  bool tls = WantsTLS(s.endpoints);
  // With TLS the client listener speaks TLS too: a plain listener beside
  // clients that dial with TLS would serve none of them.
  std::string scheme = tls ? "https://" : "http://";
  std::string cport = std::to_string(s.client_port);
  std::string pport = std::to_string(s.peer_port);
  std::string dir = DataDir(s);
  std::string advertise = scheme + "localhost:" + cport;
  for (const auto& e : endpoints) advertise += "," + e;
  std::string dir_arg = dir.empty() ? "." : dir;
  std::vector<std::string> a{
      "--name=default",
      "--data-dir=" + dir_arg,
      "--listen-client-urls=" + scheme + "127.0.0.1:" + cport,
      "--advertise-client-urls=" + advertise,
      "--listen-peer-urls=http://127.0.0.1:" + pport,
      "--initial-advertise-peer-urls=http://localhost:" + pport,
      "--initial-cluster=default=http://localhost:" + pport,
      "--initial-cluster-state=new",
      "--max-txn-ops=2147483647",
      "--max-request-bytes=2147483647",
      "--quota-backend-bytes=1099511627776",
      "--auto-compaction-mode=" + s.auto_compaction_mode,
      "--auto-compaction-retention=" + s.auto_compaction_retention,
      "--heartbeat-interval=500",
      "--election-timeout=2500",
      "--snapshot-count=5000",
      "--grpc-keepalive-timeout=" + GoDuration(s.timeout),
      "--experimental-warning-apply-duration=" + GoDuration(s.timeout),
      "--logger=zap",
      // Its standard error is the pipe the daemon reads: each line goes
      // into the daemon's log, so to log_path whatever that names, and
      // through the daemon's rotation of that file.
      "--log-outputs=stderr",
      "--log-level=" + s.log_level,
  };
  if (tls) {
    // No --trusted-ca-file: given a CA the server requires a certificate of
    // every client, and the embedded store's clients need none.
    a.push_back("--cert-file=" + s.cert_path);
    a.push_back("--key-file=" + s.key_path);
  }
  return a;
}

namespace {

// The child of one start, not yet waited for; nullptr with out's message
// and error when it cannot be started.
std::unique_ptr<EtcdProcess> Spawned(const EmbeddedSettings& s, StartOutcome& out) {
  auto args = EtcdArgs(s);
  if (!args.ok()) {
    out.message = "etcd server parsing endpoints";
    out.error = args.error();
    return nullptr;
  }
  ProcessOptions o;
  o.binary = s.etcd_binary;
  o.args = std::move(*args);
  o.on_line = s.on_output ? s.on_output : std::function<void(std::string_view)>(LogEtcdLine);
  o.probe_address = "127.0.0.1:" + std::to_string(s.client_port);
  o.probe_tls = WantsTLS(s.endpoints);
  auto p = EtcdProcess::Spawn(std::move(o));
  if (!p.ok()) {
    out.message = "etcd server starting";
    out.error = p.error();
    return nullptr;
  }
  return std::move(*p);
}

// Whether a spawned child serves within s.timeout; otherwise out's message
// and error say why, and a child that is late has been stopped.
bool Ready(const EmbeddedSettings& s, EtcdProcess& p, StartOutcome& out) {
  switch (p.WaitReady(s.timeout)) {
    case EtcdProcess::Wait::kReady:
      return true;
    case EtcdProcess::Wait::kExited:
      out.message = "etcd server error";
      out.error = p.ExitText();
      return false;
    case EtcdProcess::Wait::kTimeout:
      p.Stop();
      out.message = "etcd server took too long to start";
      return false;
  }
  return false;
}

// One try to start the store again: the serving child, or nullptr with
// out's message and error.
std::shared_ptr<EtcdProcess> Restart(const EmbeddedSettings& s, StartOutcome& out) {
  std::shared_ptr<EtcdProcess> p = Spawned(s, out);
  // Published before it serves, so that the daemon's exit stops it
  // rather than waits for it.
  if (!p || !Publish(p)) return nullptr;
  return Ready(s, *p, out) ? p : nullptr;
}

// Watches the running store for the daemon's life. A store that ends while
// the daemon does not is logged and started again; when no try brings it
// back, the daemon ends with a fatal record.
void Supervise(EmbeddedSettings s, std::shared_ptr<EtcdProcess> p) {
  Embedded& e = TheEmbedded();
  for (;;) {
    p->WaitExited();
    if (Stopping()) return;
    logger::Get()->Error().Int("pid", p->pid()).Err(p->ExitText()).Msg("etcd server ended");
    StartOutcome out;
    std::shared_ptr<EtcdProcess> next;
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRestartPause);
    for (int i = 1; i <= kRestartTries; ++i) {
      logger::Get()->Error().Int("try", i).Int("tries", kRestartTries).Msg("etcd server restarting");
      out = StartOutcome{};
      next = Restart(s, out);
      if (Stopping()) return;
      if (next) break;
      logger::Get()->Error().Int("try", i).Err(out.error).Msg(out.message);
      if (i == kRestartTries) break;
      std::unique_lock lk(e.mu);
      if (e.cv.wait_for(lk, pause, [&e] { return e.stopping; })) return;
      pause *= 2;
    }
    if (!next) logger::Fatal(out.error.empty() ? out.message : out.error, "etcd server could not be restarted");
    logger::Get()->Info().Int("pid", next->pid()).Msg("etcd server is ready");
    p = std::move(next);
  }
}

}  // namespace

StartOutcome StartEmbedded(const EmbeddedSettings& s) {
  StartOutcome out;
  std::unique_ptr<EtcdProcess> p = Spawned(s, out);
  if (p && Ready(s, *p, out)) out.process = std::move(p);
  return out;
}

void StartDB(const EmbeddedSettings& s) {
  logger::Get()->Info().Msg("starting db");
  auto out = StartEmbedded(s);
  if (!out.ok()) {
    logger::Get()->Fatal().Err(out.error).Msg(out.message);
    logger::Fatal(out.error, out.message);  // in case the record returned
  }
  std::shared_ptr<EtcdProcess> p = std::move(out.process);
  (void)Publish(p);
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(StopEmbeddedAtExit); });
  logger::Get()->Info().Msg("etcd server is ready");
  std::lock_guard lk(TheEmbedded().mu);
  if (!TheEmbedded().supervisor.joinable()) TheEmbedded().supervisor = std::thread(Supervise, s, std::move(p));
}

}  // namespace brimlet::kv
