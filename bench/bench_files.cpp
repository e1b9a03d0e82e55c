// The file routes on loopback without a rate: a 1 GiB download and upload
// (MB/s, CPU seconds per GiB on the serving side, the process's peak
// resident memory while it runs) beside nginx serving and taking the same
// file; pages per second of a listing of a folder of 100,000 entries; and
// the rate the bandwidth limiter achieves at 1 MB/s and 100 MB/s.
//
// Figures are printed, never asserted: the machine is shared, so run it
// pinned (taskset -c 2-5 build/bench/bench_files) and more than once.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bwlimit/bwlimit.h"
#include "db/password.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/user.h"
#include "http_load.h"
#include "rest_service.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/restful.h"
#include "structs/encoding.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"

namespace {

using namespace brimlet;
using bench::Clock;

// Both the size of the test file and the byte count a transfer must reach to be accepted.
constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int kRepeats = 3;
constexpr int kEntries = 100000;

// User and system time of every thread in the process, so it includes the client thread; Measure
// subtracts that share.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Counts the calling thread only, so both readings of a difference must be taken on the same
// thread.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// The process's resident peak in MiB since the last ResetPeak.
double PeakMiB() {
  // The kernel gives VmHWM in kB: the 6 skips the label and the division turns 204800 into 200
  // MiB. A missing line gives 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}
// Writing 5 makes the kernel lower the peak to the current resident size. Memory still resident
// from earlier work therefore counts towards the next peak.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A run that stops early leaves ok false and the times at zero, so the other fields mean something
// only when ok is true.
struct Transfer {
  bool ok = false;
  double secs = 0, client_cpu = 0;
  int64_t bytes = 0;
};

// One request; an upload's body goes from the file by sendfile, a
// download's body is read into one buffer and dropped.
Transfer Run(int port, const std::string& head, int body_fd) {
  Transfer t;
  // The client gets a thread of its own so that its CPU clock holds nothing but client work. The
  // join below makes t complete before it is returned.
  std::thread client([&] {
    const double c0 = ThreadCpu();
    int fd = bench::Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect to %d failed\n", port);
      return;
    }
    // A server that stops answering ends the run after 60 s without data, as a failed transfer
    // rather than a hang.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Timing starts after the connection is made, so the rate leaves connecting out, while the
    // client's CPU time includes it.
    const auto t0 = Clock::now();
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // would end the whole benchmark.
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      close(fd);
      return;
    }
    if (body_fd >= 0) {
      off_t off = 0;
      while (off < kFileSize) {
        // One call may send less than asked, hence the loop. With an explicit offset sendfile
        // advances off and leaves the descriptor's own position alone, so the same body_fd serves
        // every run from byte 0.
        ssize_t n = sendfile(fd, body_fd, &off, static_cast<size_t>(kFileSize - off));
        if (n <= 0) break;
      }
      t.bytes = off;
    }
    std::string buf;
    const size_t body = bench::ReadHead(fd, buf);
    // In "HTTP/1.1 200 OK" index 9 is the first digit of the status, so any 2xx reply passes, such
    // as a 201 for an upload.
    if (body == std::string::npos || buf[9] != '2') {
      if (body == std::string::npos) std::fprintf(stderr, "no reply head: %s\n", std::strerror(errno));
      if (body != std::string::npos) std::fprintf(stderr, "reply: %s\n", buf.c_str());
      close(fd);
      return;
    }
    const int64_t len = std::atoll(bench::HeadValue(buf, body, "content-length").c_str());
    // Reading the head may already have brought in part of the body. With a 200-byte head and 4096
    // bytes in buf, 3896 body bytes count as received.
    int64_t got = static_cast<int64_t>(buf.size() - body);
    std::vector<char> sink(1 << 20);
    while (got < len) {
      ssize_t n = recv(fd, sink.data(), sink.size(), 0);
      if (n <= 0) break;
      got += n;
    }
    // For a download this is the arrival of the last byte; for an upload it includes waiting for
    // the server's reply.
    t.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (body_fd < 0) t.bytes = got;
    // Two conditions: the reply body arrived whole, and the payload, sent or received, is the full
    // 1 GiB. For an upload got and len concern only the short reply.
    t.ok = got == len && t.bytes == kFileSize;
    if (!t.ok) std::fprintf(stderr, "short reply: %lld of %lld bytes: %s\n", static_cast<long long>(got),
                            static_cast<long long>(len), buf.substr(0, body).c_str());
    close(fd);
    t.client_cpu = ThreadCpu() - c0;
  });
  client.join();
  return t;
}

// The vectors hold one value per successful run, so they can be shorter than kRepeats. peak_mib
// stays empty for nginx, whose memory is not in this process.
struct Row {
  std::string name;
  std::vector<double> mbps, cpu_per_gib, peak_mib;
};

// Sorts its own copy, so the row keeps its run order for printing. Values 3, 1, 2 give 2; after a
// failed run two values give the larger one, and none give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Print(const Row& r) {
  std::printf("%-34s MB/s:", r.name.c_str());
  for (double v : r.mbps) std::printf(" %7.0f", v);
  std::printf("   CPU s/GiB:");
  for (double v : r.cpu_per_gib) std::printf(" %5.2f", v);
  if (!r.peak_mib.empty()) {
    std::printf("   peak RSS MiB:");
    for (double v : r.peak_mib) std::printf(" %5.0f", v);
  }
  std::printf("\n");
}

// kRepeats transfers; server CPU is the process's (less the client's) for
// brimlet, nginx's own processes for nginx.
// verify, when given, checks what a run left behind, outside the timing.
Row Measure(const std::string& name, int port, const std::function<std::string(int)>& head, int body_fd,
            const bench::Nginx* nginx, const std::function<bool()>& verify = {}) {
  Row row{name, {}, {}, {}};
  for (int i = 0; i < kRepeats; ++i) {
    if (!nginx) ResetPeak();
    const double p0 = nginx ? nginx->CpuSeconds() : ProcessCpu();
    Transfer t = Run(port, head(i), body_fd);
    const double p1 = nginx ? nginx->CpuSeconds() : ProcessCpu();
    // A failed run is printed and adds no figures, so the row may end up empty; main checks for
    // that before it computes ratios.
    if (!t.ok || (verify && !verify())) {
      std::printf("%-34s run %d failed\n", name.c_str(), i);
      continue;
    }
    // Client and server share this process for brimlet: 1.5 s of process time with 0.4 s in the
    // client leaves 1.1 s for serving. nginx's figure comes from its own processes and needs no
    // correction.
    const double server_cpu = nginx ? p1 - p0 : p1 - p0 - t.client_cpu;
    row.mbps.push_back(static_cast<double>(t.bytes) / t.secs / 1e6);
    row.cpu_per_gib.push_back(server_cpu * static_cast<double>(kFileSize) / static_cast<double>(t.bytes));
    if (!nginx) row.peak_mib.push_back(PeakMiB());
  }
  Print(row);
  return row;
}

// Whether two files hold the same bytes.
bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    // The counts are compared first, so memcmp covers only bytes both reads delivered. The short
    // last block ends the loop, and files of different length differ in gcount there.
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0)
      return false;
  }
  return !x && !y;
}

void Limiter() {
  for (int64_t rate : {int64_t{1000000}, int64_t{100000000}}) {
    // The source claims a full buffer at once and does no work, so the limiter alone sets the
    // pace.
    bwlimit::Reader r([](std::span<uint8_t> b) -> Result<int64_t> { return static_cast<int64_t>(b.size()); },
                      rate);
    std::vector<uint8_t> buf(256 * 1024);
    const auto t0 = Clock::now();
    int64_t total = 0;
    // The deadline is tested between reads, and a read may wait beyond it: 256 KiB at 1 MB/s is
    // worth about 0.26 s. The rate therefore uses the time measured afterwards, not 3 s.
    while (Clock::now() - t0 < std::chrono::seconds(3)) {
      auto n = r.Read(buf);
      if (!n.ok()) break;
      total += *n;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("limiter at %9lld B/s: achieved %12.0f B/s (%.4f of the limit) over %.2f s\n",
                static_cast<long long>(rate), static_cast<double>(total) / secs,
                static_cast<double>(total) / secs / static_cast<double>(rate), secs);
  }
}

}  // namespace

int main() {
  // Line buffering shows each figure as it is ready, even when the output goes to a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  logger::Set(logger::New("NUL", logger::LogLevel::Disabled));
  // Needs neither the store nor a server, so its figures appear even when etcd cannot start.
  Limiter();

  restful::Init();
  auto etcd = testing::EtcdCluster::Start();
  if (!etcd.ok()) {
    std::fprintf(stderr, "etcd: %s: no file route figures\n", etcd.error().c_str());
    return 0;
  }
  kv::ConnectionSettings cs = (*etcd)->Settings();
  kv::SetConnectionSettingsSource([cs] { return cs; });

  // nginx's root is the share's folder, so both serve the same file.
  testing::TempDir tmp("brimlet-bench-files");
  // nginx's unprivileged workers must be able to pass through this folder to reach www and tmp.
  chmod(tmp.path().c_str(), 0755);
  const std::string www = tmp.Join("www");
  for (const std::string& d : {www, tmp.Join("tmp"), www + "/up", www + "/many"}) mkdir(d.c_str(), 0755);
  // nginx's workers drop to an unprivileged user and write uploads here.
  chmod(tmp.Join("tmp").c_str(), 0777);
  chmod((www + "/up").c_str(), 0777);
  {
    // Data that does not compress or repeat within a page.
    std::vector<uint64_t> chunk((8 << 20) / 8);
    // The start value must not be zero, because shifts and xors of zero stay zero and would fill
    // the file with zeros.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    int fd = open((www + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 128 writes of 8 MiB make the 1 GiB. x carries over from chunk to chunk, so the chunks differ
    // from each other.
    for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(chunk.size() * 8)) {
      for (auto& v : chunk) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v = x;
      }
      if (write(fd, chunk.data(), chunk.size() * 8) != static_cast<ssize_t>(chunk.size() * 8)) {
        std::fprintf(stderr, "writing the test file failed\n");
        return 1;
      }
    }
    close(fd);
    for (int i = 0; i < kEntries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/many/f%06d", i);
      // The entries are empty files, so a listing costs names and metadata but no file contents.
      close(open((www + name).c_str(), O_WRONLY | O_CREAT, 0644));
    }
  }

  db::User u;
  u.ID = "bench-admin";
  u.Domain = "bench";
  u.Role = db::UserRole::kAdmin;
  u.Salt = db::SecretToken("salt-bench-admin");
  // The hash uses the same salt the record stores, and the plain password is the one sent in the
  // Basic header below.
  u.Password = db::SecretToken(db::Passwordify("bench-pw", u.Salt.Value()));
  u.Createdby = u.Lastupdatedby = "root";
  u.Createdat = u.Lastupdatedat = structs::Time::Now();
  db::Storage st;
  st.ID = "st";
  st.Domain = "bench";
  st.StoreType = settings::StorageTypeEnum::Block;
  db::LocalStorage local;
  local.Path = tmp.path();
  st.Store = local;
  st.Createdby = st.Lastupdatedby = "bench-admin";
  db::Share sh;
  sh.ID = "sh";
  sh.Storage = "st";
  sh.Domain = "bench";
  // The path is relative to the storage's folder: the temporary folder plus "www" gives the folder
  // that holds big.bin, up and many.
  sh.Path = "www";
  sh.Createdby = sh.Lastupdatedby = "bench-admin";
  // The list is evaluated left to right, so user, storage and share are posted in that order, all
  // three before the first status is checked.
  for (const Status& s : {db::PostUser(u), db::PostStorage(st), db::PostShare(sh)}) {
    if (!s.ok()) {
      std::fprintf(stderr, "records: %s\n", s.error.c_str());
      return 1;
    }
  }

  bench::RestService rest;
  if (!rest.Start()) return 1;
  const int rest_port = rest.port();

  int nginx_port = testing::FreePort();
  bench::Nginx nginx;
  // PUT must be switched on for nginx, and size 0 lifts its body limit, whose default of 1 MiB
  // would refuse the upload.
  const bool have_nginx =
      nginx.Start(tmp.path(), nginx_port, "    dav_methods PUT;\n    client_max_body_size 0;\n");

  // Each header line ends in CRLF but the blank line is left out, so every request adds further
  // headers or the closing CRLF itself.
  const std::string auth = "Authorization: Basic " + structs::Base64StdEncode("bench-admin:bench-pw") +
                           "\r\nBrimlet-Share: sh\r\n";
  const std::string size = std::to_string(kFileSize);
  int body_fd = open((www + "/big.bin").c_str(), O_RDONLY);

  std::printf("1 GiB over loopback, no rate, %d runs each (noisy: shared machine)\n", kRepeats);
  Row dl = Measure("brimlet GET /files/big.bin", rest_port, [&](int) {
    return "GET /files/big.bin?accept=application/octet-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  }, -1, nullptr);
  Row ng_dl;
  if (have_nginx)
    ng_dl = Measure("nginx GET /big.bin", nginx_port, [](int) {
      return std::string("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }, -1, &nginx);
  Row ul = Measure("brimlet PUT /files/up/n", rest_port, [&](int) {
    // One name, replaced each time: the disk holds at most one more copy.
    return "PUT /files/up/b HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Brimlet-Overwrite: true\r\n" +
           "Content-Length: " + size + "\r\n\r\n";
  }, body_fd, nullptr, [&] { return SameFiles(www + "/big.bin", www + "/up/b"); });
  // Frees the 1 GiB copy before nginx writes its own.
  unlink((www + "/up/b").c_str());
  Row ng_ul;
  if (have_nginx) {
    ng_ul = Measure("nginx PUT /up/n (dav)", nginx_port, [&](int) {
      return "PUT /up/n HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + size + "\r\n\r\n";
    }, body_fd, &nginx, [&] { return SameFiles(www + "/big.bin", www + "/up/n"); });
    unlink((www + "/up/n").c_str());
  }
  close(body_fd);
  // All four rows need at least one good run, since the median of an empty row is 0 and the ratio
  // would say nothing.
  if (have_nginx && !dl.mbps.empty() && !ng_dl.mbps.empty() && !ul.mbps.empty() && !ng_ul.mbps.empty()) {
    std::printf("ratio brimlet : nginx, median MB/s: download %.2f (aim >= 0.75), upload %.2f (aim >= 0.8)\n",
                Median(dl.mbps) / std::max(Median(ng_dl.mbps), 1e-9),
                Median(ul.mbps) / std::max(Median(ng_ul.mbps), 1e-9));
  } else if (!have_nginx) {
    std::printf("nginx is not installed (scripts/install-deps bench): no static figures\n");
  }

  // The whole folder walked page by page, each page's token handed back.
  for (int limit : {50, 1000}) {
    // One connection carries all pages of a walk, so the figure does not include a connect per
    // page.
    int fd = bench::Connect(rest_port);
    std::string next, buf;
    int pages = 0;
    int64_t entries = 0;
    bool failed = false;
    const auto t0 = Clock::now();
    for (;;) {
      // The first request has no token and starts at the beginning; later ones send back the token
      // of the page before.
      std::string req = "GET /files/many/?limit=" + std::to_string(limit) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        auth + (next.empty() ? "" : "Brimlet-Next-Token: " + next + "\r\n") + "\r\n";
      buf.clear();
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        failed = true;
        break;
      }
      const size_t body = bench::ReadHead(fd, buf);
      if (body == std::string::npos || buf.compare(9, 3, "200") != 0) {
        failed = true;
        break;
      }
      const size_t len = std::strtoul(bench::HeadValue(buf, body, "content-length").c_str(), nullptr, 10);
      const int count = std::atoi(bench::HeadValue(buf, body, "x-count").c_str());
      next = bench::HeadValue(buf, body, "brimlet-next-token");
      // The body must be read to its end, or its remainder would be taken for the head of the next
      // reply on this connection.
      while (buf.size() < body + len) {
        char t[65536];
        ssize_t n = recv(fd, t, sizeof t, 0);
        if (n <= 0) break;
        buf.append(t, static_cast<size_t>(n));
      }
      ++pages;
      entries += count;
      // The walk ends at an empty page, at a reply without a token, or after 20 s. A full walk
      // needs at least 2,000 pages at limit 50 and 100 at limit 1000.
      if (count == 0 || next.empty() || Clock::now() - t0 > std::chrono::seconds(20)) break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    std::printf("listing of %d entries, limit %4d: %6.0f pages/s, %8.0f entries/s (%lld entries in %d pages, "
                "%.2f s)%s\n",
                kEntries, limit, pages / secs, static_cast<double>(entries) / secs,
                static_cast<long long>(entries), pages, secs, failed ? "  (failed)" : "");
  }

  // The server stops while etcd and the temporary folder still exist; both go away when main
  // returns.
  rest.Stop();
  return 0;
}
