/*
 * Backs the tests with throwaway folders, child processes, kernel state read from /proc, loopback
 * ports and short-lived certificates. RunCommand is the base for the shell calls of TempDir and
 * the openssl steps of TestPKI, and it gathers a child's whole output before reaping it. The port
 * helpers let the kernel choose a number: FreePort gives it back before returning, while
 * ClosedPort holds it for its lifetime. Eventually is the polling loop, meant to be paired with
 * probes such as Sleeping, which takes an id that the watched thread got from ThreadID.
 */
#include "testing/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brimlet::testing {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // and that same string is then the path.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + std::string(prefix) +
                     ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();  // tests cannot go on
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(std::string_view name, std::string_view content) const {
  WriteFile(Join(name), content);
}

std::string TempDir::Read(std::string_view name) const { return ReadFile(Join(name)); }

CommandResult TempDir::Run(const std::string& script) const {
  return RunCommand({"/bin/sh", "-c", script}, path_);
}

std::string TempDir::Must(const std::string& script) const {
  CommandResult r = Run(script);
  if (r.exit_code != 0) throw std::runtime_error(script + ": " + r.output);
  // Only the end is trimmed: "a\nb\r\n" comes back as "a\nb".
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) {
    r.output.pop_back();
  }
  return r.output;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Asked before the clock is read, so the condition is tried at least once even with a zero
    // time-out, and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ThreadID() { return static_cast<int>(::gettid()); }

bool Sleeping(int tid) {
  // Covers a thread id still at its initial 0 because the thread has not stored it yet.
  if (tid <= 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;  // not started, or ended
  // "tid (name) S ...": the name may hold spaces and brackets itself.
  const size_t close = stat.rfind(')');
  // In "12 (a) b) S 1" the last bracket ends the name and the state sits two characters on. S is
  // an interruptible sleep; a running thread (R) or an uninterruptible wait (D) gives false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port at bind; getsockname then tells which one.
  a.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

int64_t UDPDrops(std::string_view address) {
  const int port = std::atoi(std::string(address.substr(address.rfind(':') + 1)).c_str());
  int64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> cols;
      for (std::string c; row >> c;) cols.push_back(c);
      // "sl local_address rem_address ... drops": the port is the hex after
      // the colon, the drops the last column.
      if (cols.size() < 13) continue;
      const size_t colon = cols[1].rfind(':');
      if (colon == std::string::npos) continue;
      // The table prints ports in hex: 1FBD is 8125.
      if (std::stoi(cols[1].substr(colon + 1), nullptr, 16) != port) continue;
      drops += std::stoll(cols.back());
    }
  }
  return drops;
}

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("ClosedPort: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("ClosedPort: bind failed");
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd) {
  CommandResult r;
  int p[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copies that dup2 makes as
  // descriptors 1 and 2, which do not inherit the flag.
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The pointers refer to the strings in argv, which outlive the spawn; the list must end with a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop would never see the end of the
  // output.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    r.output = "spawn " + argv[0] + " failed";
    return r;
  }
  char buf[4096];
  // Drained before waitpid, since a child blocked on a full pipe would never exit. The end comes
  // when the last holder of the write end closes it, so a background process that keeps the output
  // open delays the return.
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  return r;
}

Result<TestPKI> TestPKI::Make(const std::string& dir, std::string passphrase) {
  TestPKI k;
  k.passphrase = std::move(passphrase);
  k.ca_cert = dir + "/ca.pem";
  k.server_cert = dir + "/server.pem";
  k.server_key = dir + "/server.key";
  k.client_cert = dir + "/client.pem";
  k.client_key = dir + "/client.key";
  k.client_key_encrypted = dir + "/client.enc.key";
  k.client_key_legacy = dir + "/client.legacy.key";
  std::string ca_key = dir + "/ca.key";
  // The order matters: the CA must exist before it signs, and each request precedes its
  // certificate. Without -copy_extensions the server certificate would lose the address and host
  // name that its request carries.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", ca_key, "-out", k.ca_cert, "-days", "2", "-subj", "/CN=brimlet test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", k.server_key, "-out", dir + "/server.csr", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", k.ca_cert, "-CAkey", ca_key,
       "-CAcreateserial", "-out", k.server_cert, "-days", "2", "-copy_extensions", "copy"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", k.client_key, "-out", dir + "/client.csr", "-subj", "/CN=brimlet client"},
      {"openssl", "x509", "-req", "-in", dir + "/client.csr", "-CA", k.ca_cert, "-CAkey", ca_key,
       "-CAcreateserial", "-out", k.client_cert, "-days", "2"},
      {"openssl", "pkey", "-in", k.client_key, "-aes256", "-passout", "pass:" + k.passphrase,
       "-out", k.client_key_encrypted},
      {"openssl", "pkey", "-in", k.client_key, "-aes256", "-traditional", "-passout",
       "pass:" + k.passphrase, "-out", k.client_key_legacy},
  };
  // Stops at the first failure, because later steps read files made by earlier ones; the error
  // names the subcommand, such as "openssl req".
  for (const auto& s : steps) {
    auto r = RunCommand(s);
    if (r.exit_code != 0) return Status::Err("openssl " + s[1] + ": " + r.output);
  }
  return k;
}

}  // namespace brimlet::testing
