// Requests per second and latency of the REST service under keep-alive
// load (1, 16 and 64 connections), and, in the same run, of nginx serving
// a static file of a record's size on loopback: the yardstick the API's
// one-record reads are held to (at least half its rate).
//
// A load client of its own: one thread per connection, each sending one
// request at a time and waiting for its reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "confile/confile.h"
#include "db/password.h"
#include "db/user.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/restful.h"
#include "structs/encoding.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double rate = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t errors = 0;
};

int Connect(int port) {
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

// Reads one reply with a Content-Length body; keeps bytes past it.
bool ReadReply(int fd, std::string& buf) {
  for (;;) {
    auto e = buf.find("\r\n\r\n");
    if (e != std::string::npos) {
      size_t len = 0;
      for (size_t p = 0; p < e;) {
        size_t n = buf.find("\r\n", p);
        if (n == std::string::npos || n > e) n = e;
        if (n - p > 15 && strncasecmp(buf.data() + p, "content-length:", 15) == 0)
          len = std::strtoul(buf.c_str() + p + 15, nullptr, 10);
        p = n + 2;
      }
      if (buf.compare(9, 3, "200") != 0) return false;
      while (buf.size() < e + 4 + len) {
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
      }
      buf.erase(0, e + 4 + len);
      return true;
    }
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

Figures Load(int port, const std::string& request, int conns, std::chrono::milliseconds dur) {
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

// nginx on a loopback port serving one folder; stopped with the object.
class Nginx {
 public:
  bool Start(const std::string& root, int port) {
    if (access("/usr/sbin/nginx", X_OK) != 0) return false;
    dir_ = root;
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes 2;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
        << "  client_body_temp_path " << dir_ << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir_ << "/www;\n  }\n}\n";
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

void Row(const std::string& name, int conns, const Figures& f) {
  std::printf("%-34s %5d %10.0f %9.0f %9.0f%s\n", name.c_str(), conns, f.rate, f.p50_us, f.p99_us,
              f.errors ? "  (errors)" : "");
}

}  // namespace

int main() {
  using namespace brimlet;
  logger::Set(logger::New("NUL", logger::LogLevel::Disabled));
  restful::Init();
  int rest_port = testing::FreePort();
  auto conf = std::make_shared<confile::Confile>(*confile::Current());
  conf->HttpEndpoint = "127.0.0.1:" + std::to_string(rest_port);
  confile::SetCurrent(conf);
  restful::Router router;
  auto srv = router.Start();
  if (!srv.ok()) {
    std::fprintf(stderr, "REST service: %s\n", srv.error().c_str());
    return 1;
  }
  std::thread serving([&] { (void)(*srv)->Serve(); });

  // The records store of the one-record read: a one-member etcd on free
  // loopback ports, holding the caller and the user it reads.
  auto etcd = testing::EtcdCluster::Start();
  std::string user_get;
  if (etcd.ok()) {
    kv::ConnectionSettings cs = (*etcd)->Settings();
    kv::SetConnectionSettingsSource([cs] { return cs; });
    for (const char* id : {"bench-admin", "bench-user-0001"}) {
      db::User u;
      u.ID = id;
      u.Domain = "bench";
      u.Role = std::string(id) == "bench-admin" ? db::UserRole::kAdmin : db::UserRole::kRegular;
      u.Tags = "a,b";
      u.Salt = db::SecretToken(std::string("salt-") + id);
      u.Password = db::SecretToken(db::Passwordify("bench-pw", u.Salt.Value()));
      u.Createdby = u.Lastupdatedby = "root";
      u.Createdat = u.Lastupdatedat = structs::Time::Now();
      if (Status st = db::PostUser(u); !st.ok()) std::fprintf(stderr, "post user: %s\n", st.error.c_str());
    }
    user_get = "GET /users/bench-user-0001 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
               structs::Base64StdEncode("bench-admin:bench-pw") + "\r\n\r\n";
  } else {
    std::fprintf(stderr, "etcd: %s: no GET /users/<id> figures\n", etcd.error().c_str());
  }

  // A static file the size of a user record as the API answers it.
  std::string record =
      R"({"id":"bench-user-0001","role":"regular","settings":{},"tags":"a,b","domain":"bench",)"
      R"("created_by":"root","created_at":"2026-12-15T08:00:00.123456789Z","last_updated_by":"root",)"
      R"("last_updated_at":"2026-12-15T08:00:00.123456789Z"})"
      "\n";
  testing::TempDir tmp("brimlet-bench-nginx");
  chmod(tmp.path().c_str(), 0755);
  mkdir((tmp.path() + "/www").c_str(), 0755);
  mkdir((tmp.path() + "/tmp").c_str(), 0755);
  tmp.Write("www/record.json", record);
  chmod((tmp.path() + "/www/record.json").c_str(), 0644);
  int nginx_port = testing::FreePort();
  Nginx nginx;
  bool have_nginx = nginx.Start(tmp.path(), nginx_port);

  auto dur = std::chrono::milliseconds(2000);
  if (!user_get.empty()) {
    // The store's own ceiling for the route, without HTTP: the caller with
    // its secret, then the record, in two reads, or read along in one (as
    // the route does).
    const std::string cred = "Basic " + structs::Base64StdEncode("bench-admin:bench-pw");
    const std::vector<std::string> along_keys{db::UserKey("bench-user-0001")};
    for (bool one_read : {false, true})
    for (int threads : {1, 16}) {
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> done{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < threads; ++i) {
        ts.emplace_back([&] {
          while (!stop.load(std::memory_order_relaxed)) {
            if (one_read) {
              db::ReadAlong along;
              if (!db::AuthenBasic(cred, along_keys, &along).ok()) break;
            } else if (!db::AuthenBasic(cred).ok() || !db::GetUserFromDB("bench-user-0001", false).ok()) {
              break;
            }
            done.fetch_add(1, std::memory_order_relaxed);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const uint64_t before = done.load();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(dur);
      const double rate = static_cast<double>(done.load() - before) /
                          std::chrono::duration<double>(Clock::now() - t0).count();
      stop = true;
      for (auto& t : ts) t.join();
      std::printf("store: caller and record %s, %2d threads: %8.0f pairs/s\n",
                  one_read ? "in one read " : "in two reads", threads, rate);
    }
  }
  std::printf("%-34s %5s %10s %9s %9s\n", "target", "conns", "req/s", "p50 us", "p99 us");
  std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string file = "GET /record.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct RowSet {
    Figures ping, user, file;
  };
  std::vector<RowSet> rows;
  const int kConns[] = {1, 16, 64};
  for (int conns : kConns) {
    RowSet row;
    row.ping = Load(rest_port, ping, conns, dur);
    Row("brimlet GET /ping", conns, row.ping);
    if (!user_get.empty()) {
      row.user = Load(rest_port, user_get, conns, dur);
      Row("brimlet GET /users/<id>", conns, row.user);
    }
    if (have_nginx) {
      row.file = Load(nginx_port, file, conns, dur);
      Row("nginx GET " + std::to_string(record.size()) + "-byte static file", conns, row.file);
    }
    rows.push_back(row);
  }
  if (have_nginx) {
    std::printf("\nratio brimlet /ping : nginx static file:");
    for (size_t i = 0; i < rows.size(); ++i) std::printf("  %.2f (%d conns)", rows[i].ping.rate / rows[i].file.rate, kConns[i]);
    std::printf("\n");
    if (!user_get.empty()) {
      std::printf("ratio brimlet GET /users/<id> : nginx static file (goal >= 0.5):");
      for (size_t i = 0; i < rows.size(); ++i) std::printf("  %.2f (%d conns)", rows[i].user.rate / rows[i].file.rate, kConns[i]);
      std::printf("\n");
    }
  } else {
    std::printf("\nnginx is not installed (scripts/install-deps bench): no static figures\n");
  }
  (*srv)->Stop();
  serving.join();
  return 0;
}
