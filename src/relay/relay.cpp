#include "relay/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "hznetwork/socketer.h"
#include "settings/values.h"

namespace brimlet::relay {
namespace {

using Clock = std::chrono::steady_clock;
using hznetwork::UDPAddr;

constexpr size_t kMaxDatagram = 65536;
constexpr size_t kReadBatch = 64;
constexpr int64_t kDefaultQueue = 256 << 10;
constexpr int64_t kIPv4UDPHead = 28;
#ifndef UDP_GRO
constexpr int UDP_GRO = 104;
#endif

struct Direction {
  Impairment imp;
  std::mt19937_64 rng;
  bool bad = false;
  int64_t seen = 0;
  RelayCounts counts;
  Clock::time_point link_free{};
  std::deque<std::pair<Clock::time_point, int64_t>> on_link;  // departure, bytes
  int64_t queued = 0;

  double U() { return std::uniform_real_distribution<double>(0, 1)(rng); }
};

struct Pending {
  Clock::time_point at;
  uint64_t order;
  bool forward;
  int fd;       // the socket it leaves by
  UDPAddr to;   // empty: the socket is connected
  std::vector<uint8_t> data;
  bool operator>(const Pending& o) const {
    return at != o.at ? at > o.at : order > o.order;
  }
};

// Large buffers, so that a late relay thread loses nothing in the kernel
// (past the system's limit where the relay may raise it), arrival stamps,
// and the count of what the kernel dropped all the same.
//
// Coalesced reads, too: a peer's segmented send then reaches the relay as
// one message, as it reaches a wire, and the relay splits it. Without them
// the kernel cuts each such send into datagrams for the relay's socket in
// the sending peer's own system call, and on loopback the peer's CPU time
// would carry a third again for the relay's reading. The kernel's overflow
// count is then one per message lost, which may have held many datagrams.
void SetUp(int fd) {
  const int big = 8 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) setsockopt(fd, SOL_SOCKET, opt, &big, sizeof big);
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    (void)setsockopt(fd, SOL_SOCKET, opt, &big, sizeof big);
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);  // older kernels: datagrams only
}

// The steady clock and the wall clock read at one instant. A thread
// preempted between two plain reads would shift every arrival of a batch
// by the time it was away, and held datagrams of one batch would pass
// later ones of the next: the pair read closest together is kept.
struct Clocks {
  Clock::time_point steady;
  timespec wall;
};
Clocks ReadClocks() {
  Clocks best{};
  Clock::duration best_gap = Clock::duration::max();
  for (int i = 0; i < 8 && best_gap > std::chrono::microseconds(20); ++i) {
    const Clock::time_point before = Clock::now();
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const Clock::time_point after = Clock::now();
    if (after - before < best_gap) {
      best_gap = after - before;
      best = {before + (after - before) / 2, wall};
    }
  }
  return best;
}

Status BadField(std::string_view field) {
  return {400, "invalid impairment \"" + std::string(field) + "\""};
}

}  // namespace

Result<Impairment> ParseImpairment(std::string_view text) {
  Impairment imp;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view field = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return BadField(field);
    const std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
    auto prob = [&](double& out) {
      double v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || !(v >= 0 && v <= 1)) {
        return false;
      }
      out = v;
      return true;
    };
    auto dur = [&](std::chrono::microseconds& out) {
      auto d = settings::ParseDuration(value);
      if (!d || d->ns < 0) return false;
      out = std::chrono::duration_cast<std::chrono::microseconds>(d->Chrono());
      return true;
    };
    auto count = [&](int64_t& out) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v < 0) return false;
      out = v;
      return true;
    };
    bool ok = false;
    if (name == "loss") ok = prob(imp.loss);
    else if (name == "burst_enter") ok = prob(imp.burst_enter);
    else if (name == "burst_exit") ok = prob(imp.burst_exit);
    else if (name == "burst_loss") ok = prob(imp.burst_loss);
    else if (name == "reorder") ok = prob(imp.reorder);
    else if (name == "duplicate") ok = prob(imp.duplicate);
    else if (name == "corrupt") ok = prob(imp.corrupt);
    else if (name == "reorder_delay") ok = dur(imp.reorder_delay);
    else if (name == "delay") ok = dur(imp.delay);
    else if (name == "jitter") ok = dur(imp.jitter);
    else if (name == "queue") ok = count(imp.queue_bytes);
    else if (name == "drop_first") ok = count(imp.drop_first);
    else if (name == "mtu") ok = count(imp.mtu);
    else if (name == "rate") {
      auto r = settings::ParseRate(value);
      ok = r.ok() && r->bps >= 0;
      if (ok) imp.rate_bps = r->bps;
    }
    if (!ok) return BadField(field);
  }
  return imp;
}

std::string RelayCounts::String() const {
  return "received=" + std::to_string(received) + " dropped_first=" + std::to_string(dropped_first) +
         " dropped=" + std::to_string(dropped) + " burst_dropped=" + std::to_string(burst_dropped) +
         " queue_dropped=" + std::to_string(queue_dropped) + " too_big=" + std::to_string(too_big) +
         " inspected=" + std::to_string(inspected) + " duplicated=" + std::to_string(duplicated) +
         " corrupted=" + std::to_string(corrupted) + " reordered=" + std::to_string(reordered) +
         " overflowed=" + std::to_string(overflowed) + " delivered=" + std::to_string(delivered);
}

struct UDPRelay::Impl {
  RelayOptions opt;
  UDPAddr target;
  int front = -1;
  int wake = -1;
  UDPAddr front_addr;
  std::map<std::string, int> back_of;    // client address -> its socket to the target
  std::map<int, uint32_t> overflow_seen;  // socket -> the kernel's drop count last read
  std::map<int, Clock::time_point> last_arrival;  // socket -> its latest datagram's
  std::map<int, UDPAddr> client_of;      // that socket -> the client
  mutable std::mutex mu;                 // directions, counts
  Direction fwd, rev;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  std::atomic<size_t> held{0};
  uint64_t order = 0;
  std::vector<std::vector<uint8_t>> free_bufs;
  std::jthread thread;

  ~Impl() {
    for (auto& [fd, _] : client_of) close(fd);
    if (front >= 0) close(front);
    if (wake >= 0) close(wake);
  }

  std::vector<uint8_t> Buffer(const uint8_t* p, size_t n) {
    std::vector<uint8_t> b;
    if (!free_bufs.empty()) {
      b = std::move(free_bufs.back());
      free_bufs.pop_back();
    }
    b.assign(p, p + n);
    return b;
  }

  // `now` is when the datagram reached the relay's socket, not when this
  // thread got to it: a thread late by a millisecond reads a millisecond
  // of datagrams at once, which would look like a burst to the queue.
  void Take(Direction& d, bool forward, const uint8_t* p, size_t n, int out_fd,
            const UDPAddr& to, Clock::time_point now) {
    const bool pass = !opt.inspect || opt.inspect(forward, std::span<const uint8_t>(p, n));
    std::lock_guard lock(mu);
    const Impairment& imp = d.imp;
    ++d.counts.received;
    if (imp.record_arrivals) d.counts.arrivals.push_back({now, static_cast<uint32_t>(n)});
    // Every draw is made for every datagram, so the outcome of one never
    // shifts the draws of the next.
    const double u_trans = d.U(), u_bloss = d.U(), u_loss = d.U(), u_corrupt = d.U();
    const uint64_t u_pos = d.rng();
    const double u_dup = d.U(), u_reorder = d.U(), u_jitter = d.U(), u_jitter2 = d.U();
    if (!pass) {
      ++d.counts.inspected;
      return;
    }
    if (d.seen++ < imp.drop_first) {
      ++d.counts.dropped_first;
      return;
    }
    if (imp.mtu > 0 && static_cast<int64_t>(n) + kIPv4UDPHead > imp.mtu) {
      ++d.counts.too_big;
      return;
    }
    if (!d.bad) {
      if (u_trans < imp.burst_enter) d.bad = true;
    } else if (u_trans < imp.burst_exit) {
      d.bad = false;
    }
    if (d.bad && u_bloss < imp.burst_loss) {
      ++d.counts.burst_dropped;
      return;
    }
    if (u_loss < imp.loss) {
      ++d.counts.dropped;
      return;
    }
    Clock::time_point depart = now;
    if (imp.rate_bps > 0) {
      while (!d.on_link.empty() && d.on_link.front().first <= now) {
        d.queued -= d.on_link.front().second;
        d.on_link.pop_front();
      }
      const int64_t limit = imp.queue_bytes > 0 ? imp.queue_bytes : kDefaultQueue;
      if (d.queued + static_cast<int64_t>(n) > limit) {
        ++d.counts.queue_dropped;
        return;
      }
      const auto wire = std::chrono::nanoseconds(static_cast<int64_t>(
          static_cast<double>(n) * 8 * 1e9 / static_cast<double>(imp.rate_bps)));
      depart = std::max(now, d.link_free) + wire;
      d.link_free = depart;
      d.queued += static_cast<int64_t>(n);
      d.on_link.emplace_back(depart, static_cast<int64_t>(n));
    }
    Pending pk{depart + imp.delay +
                   std::chrono::nanoseconds(static_cast<int64_t>(
                       u_jitter * static_cast<double>(
                                      std::chrono::nanoseconds(imp.jitter).count()))),
               order++, forward, out_fd, to, Buffer(p, n)};
    if (u_corrupt < imp.corrupt && n > 0) {
      pk.data[u_pos % n] ^= static_cast<uint8_t>(1u << ((u_pos >> 32) % 8));
      ++d.counts.corrupted;
    }
    if (u_reorder < imp.reorder) {
      pk.at += imp.reorder_delay;
      ++d.counts.reordered;
    }
    if (u_dup < imp.duplicate) {
      Pending copy{pk.at + std::chrono::nanoseconds(static_cast<int64_t>(
                               u_jitter2 * static_cast<double>(
                                               std::chrono::nanoseconds(imp.jitter).count()))),
                   order++, forward, out_fd, to, Buffer(pk.data.data(), n)};
      ++d.counts.duplicated;
      pending.push(std::move(copy));
      ++held;
    }
    pending.push(std::move(pk));
    ++held;
  }

  int BackFor(const UDPAddr& client) {
    const std::string key = client.String();
    auto it = back_of.find(key);
    if (it != back_of.end()) return it->second;
    if (back_of.size() >= opt.max_clients) return -1;
    int fd = socket(target.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target.ss), target.len) != 0) {
      close(fd);
      return -1;
    }
    SetUp(fd);
    back_of[key] = fd;
    client_of[fd] = client;
    return fd;
  }

  void Release(Clock::time_point now) {
    while (true) {
      Pending pk;
      {
        std::lock_guard lock(mu);
        if (pending.empty() || pending.top().at > now) return;
        pk = std::move(const_cast<Pending&>(pending.top()));
        pending.pop();
      }
      ssize_t r;
      if (pk.to.empty()) {
        r = send(pk.fd, pk.data.data(), pk.data.size(), MSG_NOSIGNAL);
      } else {
        r = sendto(pk.fd, pk.data.data(), pk.data.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&pk.to.ss), pk.to.len);
      }
      std::lock_guard lock(mu);
      if (r >= 0) ++(pk.forward ? fwd : rev).counts.delivered;
      free_bufs.push_back(std::move(pk.data));
      --held;
    }
  }

  // The kernel reports a socket's drops since it was made; each direction
  // counts what its sockets lost since the last report.
  void NoteOverflow(int fd, bool is_front, uint32_t total) {
    uint32_t& seen = overflow_seen[fd];
    if (total == seen) return;
    std::lock_guard lock(mu);
    (is_front ? fwd : rev).counts.overflowed += static_cast<uint32_t>(total - seen);
    seen = total;
  }

  // Drains one socket without waiting.
  void ReadFrom(int fd, bool is_front, std::vector<std::vector<uint8_t>>& bufs) {
    mmsghdr msgs[kReadBatch];
    iovec iov[kReadBatch];
    sockaddr_storage from[kReadBatch];
    alignas(cmsghdr) char ctl[kReadBatch][CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t)) +
                                          CMSG_SPACE(sizeof(int))];
    while (true) {
      for (size_t i = 0; i < kReadBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_control = ctl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
      }
      const int r = recvmmsg(fd, msgs, kReadBatch, MSG_DONTWAIT, nullptr);
      if (r <= 0) return;
      // The kernel stamps arrivals on the wall clock; the relay keeps time
      // on the steady one.
      const auto [now, wall] = ReadClocks();
      // One socket's datagrams arrived in the order it hands them over,
      // whatever error each read's reading of the two clocks made (on a
      // busy host tens of microseconds): a datagram never counts as
      // earlier than the one before it, or the relay would reorder them.
      Clock::time_point& latest = last_arrival[fd];
      for (int i = 0; i < r; ++i) {
        Clock::time_point at = now;
        const size_t len = msgs[i].msg_len;
        size_t seg = len;  // a coalesced message's datagram size; the last may be shorter
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(c), sizeof g);
            if (g > 0 && static_cast<size_t>(g) < len) seg = static_cast<size_t>(g);
            continue;
          }
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t total;
            std::memcpy(&total, CMSG_DATA(c), sizeof total);
            NoteOverflow(fd, is_front, total);
            continue;
          }
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          const int64_t ago = (int64_t{wall.tv_sec} - ts.tv_sec) * 1'000'000'000 +
                              (wall.tv_nsec - ts.tv_nsec);
          if (ago > 0) at = now - std::chrono::nanoseconds(ago);
        }
        at = std::max(at, latest);
        latest = at;
        int back = -1;
        if (is_front) {
          UDPAddr client;
          std::memcpy(&client.ss, &from[i], msgs[i].msg_hdr.msg_namelen);
          client.len = msgs[i].msg_hdr.msg_namelen;
          back = BackFor(client);
          if (back < 0) continue;
        }
        size_t off = 0;
        do {  // an empty datagram is one all the same
          const size_t n = std::min(seg, len - off);
          if (is_front) {
            Take(fwd, true, bufs[i].data() + off, n, back, UDPAddr{}, at);
          } else {
            Take(rev, false, bufs[i].data() + off, n, front, client_of[fd], at);
          }
          off += n;
        } while (off < len);
      }
      if (static_cast<size_t>(r) < kReadBatch) return;
    }
  }

  void Run(std::stop_token stop) {
    std::vector<std::vector<uint8_t>> bufs(kReadBatch, std::vector<uint8_t>(kMaxDatagram));
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      Release(Clock::now());
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({front, POLLIN, 0});
      for (auto& [fd, _] : client_of) fds.push_back({fd, POLLIN, 0});
      timespec ts{0, 50'000'000};
      {
        std::lock_guard lock(mu);
        if (!pending.empty()) {
          const auto wait = std::max(Clock::duration(0), pending.top().at - Clock::now());
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
          if (ns < 50'000'000) ts = {0, static_cast<long>(ns)};
        }
      }
      if (ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        if (read(wake, &v, sizeof v) < 0) {
          // nothing to do: the stop flag is what counts
        }
      }
      if (fds[1].revents & POLLIN) ReadFrom(front, true, bufs);
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) ReadFrom(fds[i].fd, false, bufs);
      }
    }
  }
};

UDPRelay::UDPRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UDPRelay::~UDPRelay() { Stop(); }

Result<std::unique_ptr<UDPRelay>> UDPRelay::Start(const RelayOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  auto target = hznetwork::ResolveUDPAddr(options.target);
  if (!target) return target.status().Wrap("relay target");
  if (target->empty()) return Status{400, "relay target: missing address"};
  impl->target = *target;
  auto listen = hznetwork::ResolveUDPAddr(options.listen);
  if (!listen) return listen.status().Wrap("relay listen");
  if (listen->empty()) return Status{400, "relay listen: missing address"};
  impl->front = socket(listen->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->front < 0 ||
      bind(impl->front, reinterpret_cast<const sockaddr*>(&listen->ss), listen->len) != 0) {
    return Status{500, "relay listen " + options.listen + ": " + ErrnoText(errno)};
  }
  SetUp(impl->front);
  impl->front_addr.len = sizeof impl->front_addr.ss;
  getsockname(impl->front, reinterpret_cast<sockaddr*>(&impl->front_addr.ss),
              &impl->front_addr.len);
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Status{500, "relay: " + ErrnoText(errno)};
  // Each direction draws from its own generator, both from the one seed.
  impl->fwd.imp = options.forward;
  impl->rev.imp = options.reverse;
  impl->fwd.rng.seed(options.seed);
  impl->rev.rng.seed(options.seed ^ 0x9e3779b97f4a7c15ULL);
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw](std::stop_token st) { raw->Run(st); });
  return std::unique_ptr<UDPRelay>(new UDPRelay(std::move(impl)));
}

std::string UDPRelay::Address() const { return impl_->front_addr.String(); }

RelayCounts UDPRelay::Forward() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fwd.counts;
}

uint64_t UDPRelay::ForwardReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fwd.counts.received;
}

RelayCounts UDPRelay::Reverse() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rev.counts;
}

void UDPRelay::SetForward(const Impairment& i) {
  std::lock_guard lock(impl_->mu);
  impl_->fwd.imp = i;
}

void UDPRelay::SetReverse(const Impairment& i) {
  std::lock_guard lock(impl_->mu);
  impl_->rev.imp = i;
}

bool UDPRelay::Drain(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (impl_->held.load() > 0) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void UDPRelay::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->thread.request_stop();
  const uint64_t one = 1;
  if (write(impl_->wake, &one, sizeof one) < 0) {
    // the thread still wakes within its poll interval
  }
  impl_->thread.join();
}

}  // namespace brimlet::relay
