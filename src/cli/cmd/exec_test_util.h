// Runs the executable as a child process, as a user would, in a temporary
// home folder.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimlet::testing_exec {

namespace fs = std::filesystem;

// Runs one command to completion and hands back what it left behind: Exec forks, feeds standard
// input through a pipe, waits for the child, then reads both output streams with Slurp. Home gives
// each test a fresh folder to pass as cwd, and FatalRecord searches the captured standard error.
struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

// Runs the executable in cwd with a clean environment (PATH and the given
// variables only).
inline Outcome Exec(const std::vector<std::string>& args, const fs::path& cwd,
         const std::map<std::string, std::string>& env = {}, const std::string& stdin_text = "") {
  char out_tmpl[] = "/tmp/brimlet-out-XXXXXX", err_tmpl[] = "/tmp/brimlet-err-XXXXXX";
  int out_fd = mkstemp(out_tmpl), err_fd = mkstemp(err_tmpl);
  // The names go at once; the open descriptors keep the files alive until closed. Files, unlike
  // pipes, cannot fill up and block the child while the parent sits in waitpid.
  unlink(out_tmpl);
  unlink(err_tmpl);
  int in_pipe[2];
  EXPECT_EQ(pipe(in_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    // If the child kept this write end, it would never see end of input on its own standard input.
    close(in_pipe[1]);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "HOME=" + cwd.string(), "TZ=UTC"};
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(BRIMLET_EXE)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only once envs is complete, as a push_back may move its strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(BRIMLET_EXE, argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  if (!stdin_text.empty()) (void)!write(in_pipe[1], stdin_text.data(), stdin_text.size());
  close(in_pipe[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  Outcome r;
  // Exit status 1 stays 1; death by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The child's descriptors share this file offset, so its writes left it at the end.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = Slurp(out_fd);
  r.err = Slurp(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimlet-home-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  fs::path dir_;
};

// The first JSON record on standard error whose level is fatal.
inline nlohmann::json FatalRecord(const std::string& err) {
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is not JSON yields a discarded value, which is_object
    // rejects.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("level", "") == "fatal") return j;
  }
  return nullptr;
}

}  // namespace brimlet::testing_exec
