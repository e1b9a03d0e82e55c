// What the HTTP benchmarks share: a keep-alive load client of their own
// (one thread per connection, one request at a time) and nginx on a
// loopback port as the static file server they are held against.
//
//   bench::Nginx nginx;
//   if (nginx.Start(dir, port)) { auto f = bench::Load(port, request, 16, 2s); }
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brimlet::bench {

using Clock = std::chrono::steady_clock;

struct Figures {
  double rate = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t errors = 0;
};

inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one reply's head into buf and gives back where its body starts,
// or npos when the peer went away first.
inline size_t ReadHead(int fd, std::string& buf) {
  for (;;) {
    auto e = buf.find("\r\n\r\n");
    if (e != std::string::npos) return e + 4;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return std::string::npos;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// The value of a header of a reply's head, or "".
inline std::string HeadValue(const std::string& buf, size_t head_end, const char* name) {
  const size_t len = std::char_traits<char>::length(name);
  for (size_t p = 0; p < head_end;) {
    size_t n = buf.find("\r\n", p);
    if (n == std::string::npos || n > head_end) n = head_end;
    if (n - p > len && strncasecmp(buf.data() + p, name, len) == 0 && buf[p + len] == ':') {
      size_t v = p + len + 1;
      while (v < n && buf[v] == ' ') ++v;
      return buf.substr(v, n - v);
    }
    p = n + 2;
  }
  return "";
}

// Reads one 200 reply with a Content-Length body; keeps bytes past it.
inline bool ReadReply(int fd, std::string& buf) {
  const size_t body = ReadHead(fd, buf);
  if (body == std::string::npos || buf.compare(9, 3, "200") != 0) return false;
  const size_t len = std::strtoul(HeadValue(buf, body, "content-length").c_str(), nullptr, 10);
  while (buf.size() < body + len) {
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, body + len);
  return true;
}

inline Figures Load(int port, const std::string& request, int conns, std::chrono::milliseconds dur) {
  std::vector<std::vector<uint32_t>> lat(conns);
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      int fd = Connect(port);
      if (fd < 0) {
        ++errors;
        return;
      }
      std::string buf;
      lat[i].reserve(1 << 20);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !ReadReply(fd, buf)) {
          ++errors;
          break;
        }
        if (measuring.load(std::memory_order_relaxed))
          lat[i].push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  measuring = true;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(dur);
  measuring = false;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : ts) t.join();
  std::vector<uint32_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.errors = errors;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rate = static_cast<double>(all.size()) / secs;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// nginx on a loopback port serving root/www; stopped with the object.
// server_lines go into its server block (a benchmark taking uploads adds
// "dav_methods PUT;").
class Nginx {
 public:
  bool Start(const std::string& root, int port, const std::string& server_lines = "") {
    if (access("/usr/sbin/nginx", X_OK) != 0) return false;
    dir_ = root;
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes 2;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
        << "  client_body_temp_path " << dir_ << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir_ << "/www;\n"
        << server_lines << "  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/nginx", "nginx", "-q", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // CPU seconds the master and its workers have used so far.
  double CpuSeconds() const {
    double ticks = 0;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      // Fields after the command's closing parenthesis: state ppid ... utime stime (12th and 13th).
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::vector<std::string> f;
      size_t p = close_paren + 2;
      while (p < line.size() && f.size() < 13) {
        size_t q = line.find(' ', p);
        if (q == std::string::npos) q = line.size();
        f.push_back(line.substr(p, q - p));
        p = q + 1;
      }
      if (f.size() < 13) continue;
      const long pid = std::atol(e->d_name), ppid = std::atol(f[1].c_str());
      if (pid == pid_ || ppid == pid_) ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    }
    closedir(d);
    return ticks / hz;
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      int st;
      waitpid(pid_, &st, 0);
    }
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace brimlet::bench
