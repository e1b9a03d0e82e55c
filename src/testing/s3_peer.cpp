/*
 * Runs a Node.js S3 server as a child process for as long as an S3Peer object lives. Start checks
 * that the package and node are there, launches the script and waits on a pipe until its output
 * holds "ready". The destructor ends the process and reaps it.
 */
#include "testing/s3_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace brimlet::testing {

namespace {

std::string SourceRoot() {
#ifdef BRIMLET_TESTING_SOURCE_DIR
  return BRIMLET_TESTING_SOURCE_DIR;
#else
  return ".";
#endif
}

}  // namespace

Result<std::unique_ptr<S3Peer>> S3Peer::Start(const std::vector<std::string>& buckets) {
  const std::string root = SourceRoot();
  const std::string modules = root + "/.peer/node_modules";
  const std::string script = root + "/src/testing/s3rver_peer.js";
  if (!std::filesystem::exists(modules + "/@20minutes/s3rver/package.json"))
    return Status::Err("the S3 peer @20minutes/s3rver is not installed in " + modules +
                       ": run scripts/install-deps");
  // The node that scripts/install-deps keeps beside the peer when the
  // system's is older than the peer asks for; else the system's.
  std::string node = modules + "/.bin/node";
  if (access(node.c_str(), X_OK) != 0) node = "node";
  if (RunCommand({node, "--version"}).exit_code != 0)
    return Status::Err("node is not installed: run scripts/install-deps");
  std::string last_error;
  // Another process may take the chosen port before the peer binds it, so each attempt picks a new
  // port and folder.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<S3Peer> p(new S3Peer());
    p->dir_ = std::make_unique<TempDir>("brimlet-s3peer");
    p->port_ = FreePort();
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return Status::Err("pipe failed");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return Status::Err("fork failed");
    if (pid == 0) {
      // The kernel kills the peer when the thread that forked it ends, so that thread must outlive
      // the object. A parent gone before this call would send no signal, hence the getppid check.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> args = {node, script, p->dir_->path(), std::to_string(p->port_)};
      args.insert(args.end(), buckets.begin(), buckets.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      setenv("NODE_PATH", modules.c_str(), 1);
      // Its continuation tokens use a cipher OpenSSL 3 keeps in the legacy
      // provider.
      setenv("NODE_OPTIONS", "--openssl-legacy-provider --no-deprecation", 1);
      execvp(node.c_str(), argv.data());
      _exit(127);
    }
    // With the parent's copies closed, a child that exits or fails to exec closes the last writer,
    // and the read below returns 0 instead of waiting out the 20 seconds.
    close(out[1]);
    close(in[0]);
    p->pid_ = pid;
    p->stdin_fd_ = in[1];
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pf{out[0], POLLIN, 0};
      if (poll(&pf, 1, 200) > 0) {
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find("ready") != std::string::npos) {
          ready = true;
          break;
        }
      }
    }
    close(out[0]);
    if (ready) return p;
    // p is destroyed at the end of the attempt, which stops this child before the next one starts.
    last_error = "the S3 peer did not start (port " + std::to_string(p->port_) + "): " + got;
  }
  return Status::Err(last_error);
}

S3Peer::~S3Peer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    // 50 looks 100 ms apart give SIGTERM about 5 seconds; SIGKILL cannot be ignored, so the
    // blocking waitpid then returns. dir_ is destroyed after this body, when the child is gone.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
}

}  // namespace brimlet::testing
