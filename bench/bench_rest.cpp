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

#include "http_load.h"
#include "rest_service.h"
#include "db/password.h"
#include "db/user.h"
#include "db/user_cache.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/restful.h"
#include "structs/encoding.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"

namespace {

using brimlet::bench::Clock;
using brimlet::bench::Figures;
using brimlet::bench::Load;
using brimlet::bench::Nginx;

void Row(const std::string& name, int conns, const Figures& f) {
  std::printf("%-34s %5d %10.0f %9.0f %9.0f%s\n", name.c_str(), conns, f.rate, f.p50_us, f.p99_us,
              f.errors ? "  (errors)" : "");
}

}  // namespace

int main() {
  using namespace brimlet;
  logger::Set(logger::New("NUL", logger::LogLevel::Disabled));
  restful::Init();
  bench::RestService rest;
  if (!rest.Start()) return 1;
  const int rest_port = rest.port();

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
    // As the daemon does: callers and users they read from memory.
    if (std::getenv("BENCH_NO_USER_CACHE") == nullptr) db::StartUserCache();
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
  rest.Stop();
  db::StopUserCache();
  return 0;
}
