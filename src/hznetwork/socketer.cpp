#include "hznetwork/socketer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "structs/byteorder.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace brimlet::hznetwork {
namespace {

// The largest UDP payload over IPv6 (and so over both families).
constexpr size_t kMaxPayload = 65535 - 8 - 40;
// The kernel sends at most this many segments in one GSO datagram.
constexpr size_t kMaxSegments = kMaxSegmentsPerMessage;
// Messages handed to the kernel in one recvmmsg or sendmmsg call, and the
// slots of one batch read.
constexpr size_t kMaxMessages = 256;
constexpr size_t kMaxIov = 256;
// The messages of one batch read whose datagrams may run beyond their
// slots, and the spill area each then has: a whole message.
constexpr size_t kSpillMessages = 128;
constexpr size_t kSpillRoom = 65536;

// A descriptor whose reads return at once and whose writes fail: a
// completed socket's number points at it until the socket object goes, so
// a thread racing with Complete can never touch a reused descriptor.
int DeadFd() {
  static const int fd = [] {
    int d = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d >= 0) shutdown(d, SHUT_RDWR);
    return d;
  }();
  return fd;
}

Status SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return {400, "address " + std::string(text) + ": missing ']' in address"};
    }
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return {400, "address " + std::string(text) + ": missing port in address"};
    }
    port = std::string(rest.substr(1));
    return Status::OK();
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return {400, "address " + std::string(text) + ": missing port in address"};
  }
  if (text.substr(0, colon).find(':') != std::string_view::npos) {
    return {400, "address " + std::string(text) + ": too many colons in address"};
  }
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return Status::OK();
}

std::string ErrnoCause(std::string_view op, int e) {
  return std::string(op) + ": " + ErrnoText(e);
}

}  // namespace

bool IsFatalErrno(int e) {
  return e == EBADF || e == ECONNABORTED || e == ECONNRESET || e == ECONNREFUSED;
}

std::string UDPAddr::String() const {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

Result<UDPAddr> ResolveUDPAddr(std::string_view text) {
  UDPAddr out;
  if (text.empty()) return out;
  std::string host, port;
  if (Status s = SplitHostPort(text, host, port); !s) return s;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) {
    return Status{400, "address " + std::string(text) + ": " + gai_strerror(rc)};
  }
  // IPv4 first, as a wildcard or a name that has both resolves.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  std::memcpy(&out.ss, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

namespace {

uint16_t PortOf(const UDPAddr& a) {
  if (a.empty()) return 0;
  if (a.ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_port);
  if (a.ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_port);
  return 0;
}

}  // namespace

Socketer::Socketer(int fd, UDPAddr local, UDPAddr remote)
    : fd_(fd), local_(local), remote_(remote) {}

Socketer::~Socketer() {
  if (fd_ >= 0) close(fd_);
}

Result<std::shared_ptr<Socketer>> Socketer::Dial(std::string_view local,
                                                 std::string_view remote) {
  auto r = Open(local, remote, false);
  if (r) (*r)->rtt_ = std::make_unique<RTT>();
  return r;
}

Result<std::shared_ptr<Socketer>> Socketer::DialWithouRTT(std::string_view local,
                                                          std::string_view remote) {
  return Open(local, remote, false);
}

Result<std::shared_ptr<Socketer>> Socketer::Listen(std::string_view address) {
  return Open(address, "", true);
}

Result<std::shared_ptr<Socketer>> Socketer::Open(std::string_view local,
                                                 std::string_view remote,
                                                 bool listen) {
  const std::string what = listen ? "listen udp " + std::string(local)
                                  : "dial udp " + std::string(remote);
  UDPAddr raddr, laddr;
  if (!listen) {
    auto r = ResolveUDPAddr(remote);
    if (!r) return r.status().Wrap(what);
    if (r->empty()) return Status{400, what + ": missing address"};
    raddr = *r;
  }
  auto l = ResolveUDPAddr(local);
  if (!l) return l.status().Wrap(what);
  laddr = *l;
  if (listen && laddr.empty()) {
    auto any = ResolveUDPAddr(":0");
    if (!any) return any.status().Wrap(what);
    laddr = *any;
  }
  const int family = listen ? laddr.ss.ss_family : raddr.ss.ss_family;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status{500, what + ": " + ErrnoCause("socket", errno)};
  auto fail = [&](std::string_view op) {
    const int e = errno;
    close(fd);
    return Status{500, what + ": " + ErrnoCause(op, e)};
  };
  // Port reuse before the bind, so that every accepted request can have a
  // socket of its own on the listener's address. A socket whose port the
  // kernel picks, a listener's as well as a dialled one's, goes without it
  // until it has one: the kernel would otherwise pick a port that another
  // socket of this user still holds (every socket has reuse once bound),
  // and the newcomer would take that socket's datagrams, all of one peer's
  // for as long as both live.
  const int one = 1;
  if (PortOf(laddr) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail("setsockopt");
  }
  if (!laddr.empty() &&
      bind(fd, reinterpret_cast<const sockaddr*>(&laddr.ss), laddr.len) != 0) {
    return fail("bind");
  }
  if (!listen &&
      connect(fd, reinterpret_cast<const sockaddr*>(&raddr.ss), raddr.len) != 0) {
    return fail("connect");
  }
  UDPAddr bound;
  bound.len = sizeof bound.ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len) != 0) {
    return fail("getsockname");
  }
  std::shared_ptr<Socketer> s(new Socketer(fd, bound, raddr));
  if (Status st = s->SetUp(); !st) {
    s->fd_ = -1;
    close(fd);
    return st.Wrap(what);
  }
  return s;
}

Status Socketer::SetUp() {
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);  // failure ignored
  flag_ = fcntl(fd_, F_GETFL);
  if (flag_ < 0) return {500, ErrnoCause("fcntl", errno)};
  nonblockFlag_ = nonblockFlag_ | flag_ | O_NONBLOCK;
  blockFlag_ = (blockFlag_ | flag_) & ~O_NONBLOCK;
  nonblocking_ = (flag_ & O_NONBLOCK) != 0;
  return Status::OK();
}

std::shared_ptr<structs::AEAD> Socketer::SharedAEAD() {
  std::lock_guard lock(aead_mu_);
  return aeads_.empty() ? nullptr : aeads_.back();
}

void Socketer::SetAEAD(std::shared_ptr<structs::AEAD> aead) {
  std::lock_guard lock(aead_mu_);
  aead_.store(aead.get(), std::memory_order_release);
  aeads_.push_back(std::move(aead));
}

Result<UDPAddr> Socketer::Getsockname() const {
  if (Closed()) return Status{500, ErrnoCause("getsockname", EBADF)};
  UDPAddr a;
  a.len = sizeof a.ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) {
    return Status{500, ErrnoCause("getsockname", errno)};
  }
  return a;
}

std::string Socketer::ErrText() const {
  const int e = Err();
  return e == 0 ? "" : ErrnoText(e);
}

IOResult Socketer::Fail(int e) {
  if (IsFatalErrno(e) && !done_.load(std::memory_order_acquire)) {
    err_.store(e, std::memory_order_release);
  }
  return {-1, e};
}

Status Socketer::SetTimeout(int64_t sec, int64_t usec) {
  timeval tv{};
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return {500, ErrnoCause("setsockopt", errno)};
  }
  tv_ = tv;
  return Status::OK();
}

Status Socketer::SetReuse(bool on) {
  const int v = on ? 1 : 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &v, sizeof v) != 0) {
    return {500, ErrnoCause("setsockopt", errno)};
  }
  return Status::OK();
}

Result<bool> Socketer::GetReuse() const {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &v, &len) != 0) {
    return Status{500, ErrnoCause("getsockopt", errno)};
  }
  return v != 0;
}

Status Socketer::SetNonblock(bool on) {
  if (fcntl(fd_, F_SETFL, on ? nonblockFlag_ : blockFlag_) != 0) {
    return {500, ErrnoCause("fcntl", errno)};
  }
  nonblocking_ = on;
  return Status::OK();
}

Result<int> Socketer::SizeBuffer(int opt, int n) {
  int64_t hi = n, lo = 0;
  int set = 0;
  while (hi > 0) {
    const int mid = static_cast<int>((hi + lo) / 2);
    if (setsockopt(fd_, SOL_SOCKET, opt, &mid, sizeof mid) != 0) {
      hi = mid;
      lo /= 2;
      continue;
    }
    set = mid;
    if (hi - lo > 16384) {
      lo = mid;
      continue;
    }
    break;
  }
  Result<int> got = GetBuffer(opt);
  // The kernel quietly caps the plain option at the system's limit (4 MiB
  // by default, 7 ms at 5 Gbit/s), and a receiver that pauses longer than
  // its buffer lasts loses what arrives meanwhile. A process allowed to
  // (CAP_NET_ADMIN) gets the size asked for; any other keeps the cap.
  if (got.ok() && set > 0 && static_cast<int64_t>(*got) < 2 * static_cast<int64_t>(set)) {
    const int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (setsockopt(fd_, SOL_SOCKET, force, &set, sizeof set) == 0) return GetBuffer(opt);
  }
  return got;
}

Result<int> Socketer::GetBuffer(int opt) const {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd_, SOL_SOCKET, opt, &v, &len) != 0) {
    return Status{500, ErrnoCause("getsockopt", errno)};
  }
  return v;
}

Result<int> Socketer::SetReadBuffer(int n) { return SizeBuffer(SO_RCVBUF, n); }
Result<int> Socketer::SetWriteBuffer(int n) { return SizeBuffer(SO_SNDBUF, n); }
Result<int> Socketer::GetReadBuffer() const { return GetBuffer(SO_RCVBUF); }
Result<int> Socketer::GetWriteBuffer() const { return GetBuffer(SO_SNDBUF); }

IOResult Socketer::Write(std::span<const uint8_t> dgram) {
  if (dgram.empty()) return {-1, EINVAL};
  if (Closed()) return Fail(EBADF);
  const ssize_t n = send(fd_, dgram.data(), dgram.size(), MSG_NOSIGNAL);
  if (n < 0) return Fail(errno);
  sentBytes_.fetch_add(n, std::memory_order_relaxed);
  return {n, 0};
}

IOResult Socketer::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {-1, EINVAL};
  if (gro_.load(std::memory_order_acquire)) return {-1, EOPNOTSUPP};
  if (Closed()) return Fail(EBADF);
  const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return Fail(errno);
  if (n == 0 && Closed()) return Fail(EBADF);
  return {n, 0};
}

IOResult Socketer::ReadFrom(std::span<uint8_t> buf, UDPAddr& from) {
  if (buf.empty()) return {-1, EINVAL};
  if (gro_.load(std::memory_order_acquire)) return {-1, EOPNOTSUPP};
  if (Closed()) return Fail(EBADF);
  from.len = sizeof from.ss;
  const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from.ss), &from.len);
  if (n < 0) return Fail(errno);
  if (n == 0 && Closed()) return Fail(EBADF);
  return {n, 0};
}

IOResult Socketer::WriteTo(std::span<const uint8_t> dgram, const UDPAddr& to) {
  if (dgram.empty()) return {-1, EINVAL};
  if (Closed()) return Fail(EBADF);
  const ssize_t n = sendto(fd_, dgram.data(), dgram.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  if (n < 0) return Fail(errno);
  sentBytes_.fetch_add(n, std::memory_order_relaxed);
  return {n, 0};
}

IOResult Socketer::EncWrite(std::span<uint8_t> room, size_t len) {
  const structs::AEAD* aead = Aead();
  if (len < 12 || len > room.size() || aead == nullptr ||
      room.size() - len < structs::AEAD::kTagSize) {
    return {-1, EINVAL};
  }
  if (!aead->Seal(room.subspan(12), room.first(12), room.subspan(12, len - 12))) {
    return {-1, EINVAL};
  }
  return Write(room.first(len + structs::AEAD::kTagSize));
}

IOResult Socketer::EncWrite(std::vector<uint8_t>& dgram) {
  const size_t len = dgram.size();
  if (len < 12) return {-1, EINVAL};
  dgram.resize(len + structs::AEAD::kTagSize);
  return EncWrite(std::span<uint8_t>(dgram), len);
}

Result<std::span<uint8_t>> Socketer::Decrypt(std::span<uint8_t> dgram) const {
  if (dgram.size() < 12) return Status{400, "decrypt: datagram too short"};
  const structs::AEAD* aead = Aead();
  if (aead == nullptr) return Status{400, "decrypt: no session cipher"};
  auto n = aead->Open(dgram.subspan(12), dgram.first(12), dgram.subspan(12));
  if (!n) return Status{400, std::string(structs::AEAD::kErrOpen)};
  return dgram.first(12 + *n);
}

IOResult Socketer::SendGSO(std::span<const std::span<const uint8_t>> dgrams) {
  iovec iov[kMaxSegments];
  size_t total = 0;
  for (size_t i = 0; i < dgrams.size(); ++i) {
    iov[i].iov_base = const_cast<uint8_t*>(dgrams[i].data());
    iov[i].iov_len = dgrams[i].size();
    total += dgrams[i].size();
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = dgrams.size();
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto seg = static_cast<uint16_t>(dgrams[0].size());
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
  if (n < 0) return {-1, errno};
  sentBytes_.fetch_add(n, std::memory_order_relaxed);
  return {static_cast<int64_t>(n == static_cast<ssize_t>(total) ? dgrams.size() : 0), 0};
}

IOResult Socketer::SendMM(std::span<const std::span<const uint8_t>> dgrams) {
  mmsghdr msgs[kMaxMessages];
  iovec iov[kMaxMessages];
  size_t sent = 0;
  while (sent < dgrams.size()) {
    const size_t k = std::min(kMaxMessages, dgrams.size() - sent);
    for (size_t i = 0; i < k; ++i) {
      iov[i].iov_base = const_cast<uint8_t*>(dgrams[sent + i].data());
      iov[i].iov_len = dgrams[sent + i].size();
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = sendmmsg(fd_, msgs, static_cast<unsigned>(k), MSG_NOSIGNAL);
    if (r < 0) {
      IOResult f = Fail(errno);
      return {static_cast<int64_t>(sent), f.err};
    }
    int64_t bytes = 0;
    for (int i = 0; i < r; ++i) bytes += msgs[i].msg_len;
    sentBytes_.fetch_add(bytes, std::memory_order_relaxed);
    sent += static_cast<size_t>(r);
  }
  return {static_cast<int64_t>(sent), 0};
}

IOResult Socketer::WriteMany(std::span<const std::span<const uint8_t>> dgrams) {
  if (Closed()) {
    IOResult f = Fail(EBADF);
    return {0, f.err};
  }
  size_t done = 0;
  size_t singles = 0;  // datagrams from `done` on waiting for sendmmsg
  auto flush = [&]() -> IOResult {
    if (singles == 0) return {0, 0};
    IOResult r = SendMM(dgrams.subspan(done, singles));
    done += static_cast<size_t>(r.n);
    singles = 0;
    return r;
  };
  size_t i = 0;
  while (i < dgrams.size()) {
    const size_t seg = dgrams[i].size();
    size_t j = i + 1;
    if (gso_.load(std::memory_order_relaxed) && seg > 0) {
      // A run of equal datagrams, the last of it may be shorter: one send.
      const size_t max = std::min(kMaxSegments, kMaxPayload / seg);
      while (j < dgrams.size() && j - i < max && dgrams[j].size() == seg) ++j;
      if (j < dgrams.size() && j - i < max && dgrams[j].size() < seg &&
          !dgrams[j].empty()) {
        ++j;
      }
    }
    if (j - i < 2) {
      ++singles;
      i = j;
      continue;
    }
    if (IOResult r = flush(); !r.ok()) return {static_cast<int64_t>(done), r.err};
    IOResult g = SendGSO(dgrams.subspan(i, j - i));
    if (g.ok()) {
      done += static_cast<size_t>(g.n);
    } else if (g.err == EIO || g.err == EINVAL || g.err == ENOPROTOOPT ||
               g.err == EOPNOTSUPP) {
      // This kernel or device cannot segment: datagram by datagram from now.
      gso_.store(false, std::memory_order_relaxed);
      singles = j - i;
      if (IOResult r = flush(); !r.ok()) return {static_cast<int64_t>(done), r.err};
    } else {
      IOResult f = Fail(g.err);
      return {static_cast<int64_t>(done), f.err};
    }
    i = j;
  }
  if (IOResult r = flush(); !r.ok()) return {static_cast<int64_t>(done), r.err};
  return {static_cast<int64_t>(done), 0};
}

IOResult Socketer::EncWriteMany(std::span<const SealSlot> slots) {
  const structs::AEAD* aead = Aead();
  if (aead == nullptr) return {0, EINVAL};
  std::span<const uint8_t> out[kMaxSegments];
  size_t sent = 0;
  while (sent < slots.size()) {
    const size_t k = std::min(kMaxSegments, slots.size() - sent);
    for (size_t i = 0; i < k; ++i) {
      const SealSlot& s = slots[sent + i];
      if (s.len < 12 || s.len > s.room.size() ||
          s.room.size() - s.len < structs::AEAD::kTagSize ||
          !aead->Seal(s.room.subspan(12), s.room.first(12),
                      s.room.subspan(12, s.len - 12))) {
        if (i > 0) {
          IOResult r = WriteMany(std::span(out, i));
          return {static_cast<int64_t>(sent) + r.n, r.ok() ? EINVAL : r.err};
        }
        return {static_cast<int64_t>(sent), EINVAL};
      }
      out[i] = s.room.first(s.len + structs::AEAD::kTagSize);
    }
    IOResult r = WriteMany(std::span(out, k));
    sent += static_cast<size_t>(r.n);
    if (!r.ok()) return {static_cast<int64_t>(sent), r.err};
  }
  return {static_cast<int64_t>(sent), 0};
}

Status Socketer::SetGRO(bool on) {
  const int v = on ? 1 : 0;
  if (setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &v, sizeof v) != 0) {
    return {500, ErrnoCause("setsockopt", errno)};
  }
  gro_.store(on, std::memory_order_release);
  return Status::OK();
}

int Socketer::ReadMany(std::span<uint8_t> batch) {
  if (batch.size() < kBatchHead + kRecordHead) return EINVAL;
  std::memset(batch.data(), 0, kBatchHead + kRecordHead);
  return Fill(batch, kBatchHead, 0, true);
}

int Socketer::ReadMore(std::span<uint8_t> batch) {
  if (batch.size() < kBatchHead) return EINVAL;
  // Behind the last whole record; a count or length that runs past the
  // buffer cuts the batch there, as every walk of it would.
  const size_t count = structs::GetU16(batch.data());
  size_t end = kBatchHead;
  size_t whole = 0;
  while (whole < count && end + kRecordHead <= batch.size()) {
    const size_t len = structs::GetU16(batch.data() + end + 2);
    if (end + kRecordHead + len > batch.size()) break;
    end += kRecordHead + len;
    ++whole;
  }
  return Fill(batch, end, whole, false);
}

int Socketer::Fill(std::span<uint8_t> batch, size_t start, size_t count, bool wait) {
  uint8_t* const base = batch.data();
  const size_t cap = batch.size();
  if (Closed()) return Fail(EBADF).err;

  const int64_t p = PacketSize.load(std::memory_order_relaxed);
  // The room a full datagram takes: its record head, header, data and tag.
  const size_t slot_data = p > 0 ? static_cast<size_t>(p) + kSealOverhead : kMaxPayload;
  const size_t need = kRecordHead + slot_data;
  const bool gro = gro_.load(std::memory_order_acquire);
  // With coalescing one message may carry up to 64 datagrams of up to
  // 64 KiB together.
  const size_t per_msg =
      gro ? std::min(kMaxIov, (kMaxPayload + kMaxSegments * kRecordHead + slot_data - 1) / slot_data)
          : 1;
  // A batch that cannot take one coalesced message would cut it.
  if (wait && gro && cap < kBatchHead + per_msg * need) return EINVAL;

  // What an earlier read could not fit goes first, and a batch that took
  // some of it does not wait for more.
  if (carried_.load(std::memory_order_acquire)) {
    const size_t before = count;
    TakeCarry(base, cap, start, count);
    if (count > before) wait = false;
    if (cap - start < need) {
      structs::PutU16(base, static_cast<uint16_t>(count));
      return 0;
    }
  }

  // A socket left non-blocking by SetNonblock still waits once here, up to
  // the receive time-out, as the batch read promises.
  if (wait && nonblocking_.load(std::memory_order_relaxed)) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ms = (tv_.tv_sec == 0 && tv_.tv_usec == 0)
                       ? -1
                       : static_cast<int>(tv_.tv_sec * 1000 + (tv_.tv_usec + 999) / 1000);
    const int pr = poll(&pfd, 1, ms);
    if (pr == 0) return EAGAIN;
    if (pr < 0 && errno != EINTR) return Fail(errno).err;
  }

  // Each message gets the slots of as many datagrams as messages lately
  // carried (one where the peer's datagrams come one by one, as through a
  // relay), so that one call takes many messages; a message that carries
  // more runs on into a spill area of its own, from which its datagrams
  // are laid out after the call. Slots for all 64 a message may carry, as
  // the first coalesced messages get, would leave room for only a few
  // messages per call.
  const size_t slots =
      gro ? std::clamp<size_t>(segments_.load(std::memory_order_relaxed), 1, per_msg) : 1;
  const bool spills = slots < per_msg;
  // Left unset: only the pages a spill lands on are ever touched.
  thread_local std::unique_ptr<uint8_t[]> spill_area;
  if (gro && !spill_area) spill_area.reset(new uint8_t[kSpillMessages * kSpillRoom]);

  mmsghdr msgs[kMaxMessages];
  iovec iov[kMaxIov];
  // Each message's room in the batch: the bytes of its slots, and those
  // with their record heads.
  size_t natural[kMaxMessages];
  size_t region[kMaxMessages];
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(int))];
  // Only the waiting read may take a first message into less room than a
  // full one needs: a batch being topped up stops where one would not fit.
  bool first = wait;
  int last = 0;
  while (true) {
    // Slots at the places full datagrams would take, so that a batch of
    // full datagrams needs no move; shorter ones are moved up below.
    size_t m = 0, k = 0;
    size_t pos = start;
    while (m < kMaxMessages && k + slots + 1 <= kMaxIov && (!gro || m < kSpillMessages) &&
           count + (m + 1) * (gro ? kMaxSegments : 1) < UINT16_MAX) {
      const size_t room = cap - pos;
      if (!(first && m == 0) && room < slots * need) break;
      if (room <= kRecordHead) break;
      msgs[m] = mmsghdr{};
      msgs[m].msg_hdr.msg_iov = &iov[k];
      natural[m] = region[m] = 0;
      for (size_t j = 0; j < slots && pos + kRecordHead < cap; ++j) {
        iov[k].iov_base = base + pos + kRecordHead;
        iov[k].iov_len = std::min(slot_data, cap - pos - kRecordHead);
        natural[m] += iov[k].iov_len;
        region[m] += kRecordHead + iov[k].iov_len;
        ++msgs[m].msg_hdr.msg_iovlen;
        pos += need;
        ++k;
      }
      if (spills) {
        // Right behind where the slots' bytes go once gathered.
        iov[k].iov_base = spill_area.get() + m * kSpillRoom + natural[m];
        iov[k].iov_len = kSpillRoom - natural[m];
        ++msgs[m].msg_hdr.msg_iovlen;
        ++k;
      }
      if (gro) {
        msgs[m].msg_hdr.msg_control = control[m];
        msgs[m].msg_hdr.msg_controllen = sizeof control[m];
      }
      ++m;
      if (pos >= cap) break;
    }
    if (m == 0) break;
    const int flags = first && !nonblocking_.load(std::memory_order_relaxed)
                          ? MSG_WAITFORONE
                          : MSG_DONTWAIT;
    const int r = recvmmsg(fd_, msgs, static_cast<unsigned>(m), flags, nullptr);
    if (r < 0) {
      const int e = errno;
      if (first && e == EINTR) {
        first = false;
        last = EINTR;
        continue;
      }
      last = Fail(e).err;
      break;
    }
    const size_t laid = count;
    size_t most = 0;         // the most datagrams one message of the call carried
    bool gathered = false;   // the rest of the call is laid from the spill areas
    bool held = false;       // some of it was left for the next read
    for (int i = 0; i < r; ++i) {
      const size_t len = msgs[i].msg_len;
      size_t seg = len;
      if (gro) {
        msghdr& h = msgs[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(c), sizeof g);
            if (g > 0) seg = static_cast<size_t>(g);
          }
        }
      }
      const size_t carried = len > 0 && seg > 0 ? (len + seg - 1) / seg : 0;
      most = std::max(most, carried);
      // Its records fit where its slots are: laid out in place.
      if (!gathered && len <= natural[i] && len + kRecordHead * carried <= region[i]) {
        count += Lay(base, start, msgs[i].msg_hdr.msg_iov, len, seg);
        continue;
      }
      if (!gathered) {
        // This message's records would run over the slots of the messages
        // behind it: every message from here on is first made whole in
        // its spill area.
        for (int j = i; j < r; ++j) {
          const size_t in_slots = std::min<size_t>(msgs[j].msg_len, natural[j]);
          uint8_t* dst = spill_area.get() + static_cast<size_t>(j) * kSpillRoom;
          size_t got = 0;
          for (size_t q = 0; got < in_slots; ++q) {
            const iovec& v = msgs[j].msg_hdr.msg_iov[q];
            const size_t part = std::min(v.iov_len, in_slots - got);
            std::memcpy(dst + got, v.iov_base, part);
            got += part;
          }
        }
        gathered = true;
      }
      const uint8_t* whole = spill_area.get() + static_cast<size_t>(i) * kSpillRoom;
      for (size_t off = 0; off < len && seg > 0; off += seg) {
        const size_t dl = std::min(seg, len - off);
        if (!held && cap - start >= kRecordHead + dl) {
          structs::PutU16(base + start, 0);
          structs::PutU16(base + start + 2, static_cast<uint16_t>(dl));
          std::memcpy(base + start + kRecordHead, whole + off, dl);
          start += kRecordHead + dl;
          ++count;
        } else {
          // Kept in order: once one datagram is held, so is all behind it.
          held = true;
          Carry(std::span<const uint8_t>(whole + off, dl));
        }
      }
    }
    if (r > 0) {
      // Up at once to what came, down one slot a call.
      segments_.store(std::max(most, slots > 1 ? slots - 1 : 1), std::memory_order_relaxed);
    }
    first = false;
    if (held) {
      last = 0;
      break;
    }
    if (static_cast<size_t>(r) < m) {
      last = EAGAIN;
      break;
    }
    last = 0;
    // A socket whose reads were stopped hands out empty messages without
    // end.
    if (count == laid && readsStopped_.load(std::memory_order_relaxed)) break;
  }
  structs::PutU16(base, static_cast<uint16_t>(count));
  if (Closed()) return Fail(EBADF).err;
  return last;
}

void Socketer::Carry(std::span<const uint8_t> dgram) {
  std::lock_guard lock(carryMu_);
  const size_t at = carry_.size();
  carry_.resize(at + kRecordHead + dgram.size());
  structs::PutU16(carry_.data() + at, 0);
  structs::PutU16(carry_.data() + at + 2, static_cast<uint16_t>(dgram.size()));
  std::memcpy(carry_.data() + at + kRecordHead, dgram.data(), dgram.size());
  carried_.store(true, std::memory_order_release);
}

void Socketer::TakeCarry(uint8_t* base, size_t cap, size_t& start, size_t& count) {
  std::lock_guard lock(carryMu_);
  size_t at = carryAt_;
  while (at + kRecordHead <= carry_.size() && count + 1 < UINT16_MAX) {
    const size_t rec = kRecordHead + structs::GetU16(carry_.data() + at + 2);
    if (cap - start < rec) break;
    std::memcpy(base + start, carry_.data() + at, rec);
    start += rec;
    at += rec;
    ++count;
  }
  if (at >= carry_.size()) {
    carry_.clear();
    carryAt_ = 0;
    carried_.store(false, std::memory_order_release);
  } else {
    carryAt_ = at;
  }
}

size_t Socketer::Lay(uint8_t* base, size_t& start, const iovec* iov, size_t len, size_t seg) {
  if (len == 0 || seg == 0) return 0;  // nothing to carry; the decrypter skips these anyway
  const size_t slot = iov[0].iov_len;
  size_t n = 0;
  if (seg <= slot && (seg == slot || seg >= len)) {
    // Each datagram sits at the start of a slot of its own.
    for (size_t off = 0, j = 0; off < len; off += seg, ++j) {
      const size_t dl = std::min(seg, len - off);
      uint8_t* dst = base + start + kRecordHead;
      if (static_cast<uint8_t*>(iov[j].iov_base) != dst) std::memmove(dst, iov[j].iov_base, dl);
      structs::PutU16(base + start, 0);
      structs::PutU16(base + start + 2, static_cast<uint16_t>(dl));
      start += kRecordHead + dl;
      ++n;
    }
    return n;
  }
  // Coalesced datagrams of another size run across the slots: gather them
  // first, then lay them out one record each.
  thread_local std::vector<uint8_t> scratch(kMaxPayload + 1);
  size_t got = 0;
  for (size_t j = 0; got < len; ++j) {
    const size_t part = std::min(iov[j].iov_len, len - got);
    std::memcpy(scratch.data() + got, iov[j].iov_base, part);
    got += part;
  }
  for (size_t off = 0; off < len; off += seg) {
    const size_t dl = std::min(seg, len - off);
    std::memcpy(base + start + kRecordHead, scratch.data() + off, dl);
    structs::PutU16(base + start, 0);
    structs::PutU16(base + start + 2, static_cast<uint16_t>(dl));
    start += kRecordHead + dl;
    ++n;
  }
  return n;
}

void Socketer::StopReads() {
  readsStopped_.store(true, std::memory_order_relaxed);
  if (!Closed()) shutdown(fd_, SHUT_RD);
}

Status Socketer::Complete(const logger::Logger& log) {
  done_.store(true, std::memory_order_release);
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return {500, "use of closed network connection"};
  }
  log.Debug()
      .Str("local", local_.String())
      .Str("remote", remote_.String())
      .Msg("socket closed");
  // Wakes every thread blocked on the socket, then lets the socket go at
  // once (its port too); the number stays valid, pointing at a dead socket,
  // until the object goes.
  shutdown(fd_, SHUT_RDWR);
  const int dead = DeadFd();
  if (dead < 0 || dup2(dead, fd_) < 0) {
    const int e = errno;
    const int old = fd_;
    fd_ = -1;
    if (close(old) != 0) return {500, ErrnoCause("close", e)};
  }
  return Status::OK();
}

void Socketer::Dial(std::string_view address) {
  auto a = ResolveUDPAddr(address);
  if (!a || a->ss.ss_family != AF_INET || Closed()) return;
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&a->ss), a->len) == 0) {
    remote_ = *a;
  }
}

}  // namespace brimlet::hznetwork
