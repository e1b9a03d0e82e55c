/*
 * Joins two loopback endpoints through the relay and watches what each one seals. A datagram from
 * a passes a's near socket, a's far socket, the relay, b's far socket and b's near socket before
 * it reaches b; replies take the same way back. One SealRecorder thread per side does the
 * forwarding and fingerprints outgoing datagrams before the relay can touch them. Start builds the
 * chain from b towards a, because each hop needs the address of the next. Pump is the reading end
 * that a test puts on an endpoint.
 */
#include "testing/tunnel_link.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "structs/aead.h"
#include "structs/packet.h"

namespace brimlet::testing {

using hznetwork::Socketer;

// Forwards between an endpoint (near, connected to it) and the way to the
// relay (far), and keeps a fingerprint of every sealed datagram the
// endpoint sends under its header.
class SealRecorder {
 public:
  SealRecorder(std::shared_ptr<Socketer> near, std::shared_ptr<Socketer> far, bool far_connected)
      : near_(std::move(near)), far_(std::move(far)), far_connected_(far_connected) {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // The thread uses the members, so it is joined before they go.
  ~SealRecorder() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> Reused() const {
    std::lock_guard lock(mu_);
    return reused_;
  }
  uint64_t Recorded() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  // Every datagram the endpoint sent before the call, once this recorder
  // has taken all of them from its socket; none while some still wait.
  std::optional<uint64_t> Taken() const {
    // Holding the lock shuts out the moment when a datagram has left the queue but is not yet in
    // taken_.
    std::lock_guard lock(take_mu_);
    int queued = 0;
    if (ioctl(near_->Fd(), FIONREAD, &queued) != 0 || queued > 0) return std::nullopt;
    return taken_;
  }

 private:
  // Stands in for the whole datagram, so the map does not grow with payload sizes.
  struct Print {
    size_t hash;
    size_t size;
  };

  void Record(std::span<const uint8_t> d) {
    // Too short to be a sealed datagram; it is still forwarded, just not counted in recorded_.
    if (d.size() < structs::kMinSealedSize) return;
    std::string key(reinterpret_cast<const char*>(d.data()), structs::kPacketHeaderSize);
    const Print p{std::hash<std::string_view>{}(
                      std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
                  d.size()};
    std::lock_guard lock(mu_);
    ++recorded_;
    auto [it, fresh] = seen_.emplace(std::move(key), p);
    // The same bytes sent again are no reuse. The first print stays in the map, so a header sealed
    // over three different texts is listed twice.
    if (fresh || (it->second.hash == p.hash && it->second.size == p.size)) return;
    std::string hex;
    char b[3];
    for (unsigned char c : it->first) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    reused_.push_back(hex);
  }

  void Run(std::stop_token st) {
    std::vector<uint8_t> buf(65536);
    pollfd fds[2] = {{near_->Fd(), POLLIN, 0}, {far_->Fd(), POLLIN, 0}};
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    while (!st.stop_requested()) {
      // The 20 ms limit lets an idle thread notice a stop request; under traffic it is checked
      // once both queues are drained.
      if (poll(fds, 2, 20) <= 0) continue;
      for (;;) {
        // Taking and counting are one step for Taken: a datagram is either
        // still queued or counted.
        std::unique_lock take(take_mu_);
        const ssize_t n = recv(near_->Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        ++taken_;
        // Released before hashing and sending, so Taken does not wait for them and the two mutexes
        // are never held together.
        take.unlock();
        if (n == 0) continue;
        Record(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        if (far_connected_) {
          send(far_->Fd(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        } else if (peer_len > 0) {
          // Until the relay has sent something there is no address to answer to, so earlier
          // datagrams are recorded but dropped here.
          sendto(far_->Fd(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), peer_len);
        }
      }
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(far_->Fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        if (!far_connected_) {
          // The far socket on b's side only listens, so the latest sender becomes the destination
          // for b's datagrams.
          peer = from;
          peer_len = from_len;
        }
        if (n > 0) send(near_->Fd(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  std::shared_ptr<Socketer> near_;
  std::shared_ptr<Socketer> far_;
  bool far_connected_;
  // Guards taken_ alone; mu_ guards seen_, reused_ and recorded_.
  mutable std::mutex take_mu_;
  uint64_t taken_ = 0;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Print> seen_;
  std::vector<std::string> reused_;
  uint64_t recorded_ = 0;
  std::jthread thread_;
};

namespace {

// 8 MiB. A full socket queue would drop datagrams on its own, on top of the loss the relay is told
// to cause.
constexpr int kBuffer = 8 << 20;

// An endpoint socket connected to its recorder's near socket, and the
// near socket connected back to it.
Status Pair(std::shared_ptr<Socketer>& endpoint, std::shared_ptr<Socketer>& near) {
  auto n = Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
  if (!n.ok()) return n.status();
  near = *n;
  auto e = Socketer::Dial("127.0.0.1:0", near->LocalAddr().String());
  if (!e.ok()) return e.status();
  endpoint = *e;
  near->Dial(endpoint->LocalAddr().String());
  for (Socketer* s : {near.get(), endpoint.get()}) {
    if (auto r = s->SetReadBuffer(kBuffer); !r.ok()) return r.status();
    if (auto r = s->SetWriteBuffer(kBuffer); !r.ok()) return r.status();
  }
  return {};
}

}  // namespace

// On an early return the half-built link is destroyed; its recorders are still null then, and so
// is the relay if it did not start.
Result<std::unique_ptr<TunnelLink>> TunnelLink::Start(const Options& o) {
  std::unique_ptr<TunnelLink> l(new TunnelLink);
  std::shared_ptr<Socketer> a_near, b_near;
  if (Status s = Pair(l->b, b_near); !s.ok()) return s;
  auto b_far = Socketer::Listen("127.0.0.1:0");
  if (!b_far.ok()) return b_far.status();
  (void)(*b_far)->SetReadBuffer(kBuffer);

  relay::RelayOptions ro;
  ro.target = (*b_far)->LocalAddr().String();
  ro.forward = o.forward;
  ro.reverse = o.reverse;
  ro.seed = o.seed;
  auto relay = relay::UDPRelay::Start(ro);
  if (!relay.ok()) return relay.status();
  l->relay_ = std::move(*relay);

  if (Status s = Pair(l->a, a_near); !s.ok()) return s;
  auto a_far = Socketer::Dial("127.0.0.1:0", l->relay_->Address());
  if (!a_far.ok()) return a_far.status();
  (void)(*a_far)->SetReadBuffer(kBuffer);

  uint8_t key[structs::AEAD::kKeySize];
  // Repeatable per seed, cut to one byte: seed 1 gives 131, 138, 145 and so on.
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(o.seed * 131 + i * 7);
  auto aead = structs::AEAD::New(key);
  if (!aead.ok()) return aead.status();
  for (Socketer* s : {l->a.get(), l->b.get()}) {
    // One key for both, so each endpoint opens what the other seals.
    s->SetAEAD(*aead);
    s->PacketSize = o.packet_size;
    s->Rtt()->SetMRtt(o.min_rtt);
  }
  // Recorders start last, when all sockets are set up; false marks the far socket that has to
  // learn its peer.
  l->rb_ = std::make_unique<SealRecorder>(b_near, *b_far, false);
  l->ra_ = std::make_unique<SealRecorder>(a_near, *a_far, true);
  return l;
}

TunnelLink::~TunnelLink() {
  // Both forwarding threads end before the relay is destroyed.
  ra_.reset();
  rb_.reset();
  relay_.reset();
}

std::vector<std::string> TunnelLink::Reused() const {
  std::vector<std::string> out = ra_->Reused();
  for (auto& h : rb_->Reused()) out.push_back(h);
  return out;
}

// The sides are read one after the other, so under traffic the sum is not a single snapshot.
uint64_t TunnelLink::Recorded() const { return ra_->Recorded() + rb_->Recorded(); }

std::optional<uint64_t> TunnelLink::SentByA() const { return ra_->Taken(); }

Pump::Pump(std::shared_ptr<Socketer> s, std::function<void(std::span<uint8_t>)> fn,
           size_t read_size)
    : s_(std::move(s)), fn_(std::move(fn)) {
  (void)s_->SetTimeout(0, 20000);
  thread_ = std::jthread([this, read_size](std::stop_token st) {
    std::vector<uint8_t> buf(read_size);
    while (!st.stop_requested()) {
      const hznetwork::IOResult r = s_->Read(buf);
      // A time-out lands here too; it only leads back to the stop check unless the socket is done.
      if (r.n <= 0) {
        if (s_->Done()) return;
        continue;
      }
      auto opened = s_->Decrypt(std::span<uint8_t>(buf.data(), static_cast<size_t>(r.n)));
      if (!opened.ok()) {
        unopened_.fetch_add(1);
        continue;
      }
      // Runs on the pump's thread, so a slow fn delays the next read.
      fn_(*opened);
    }
  });
}

// May be called again, as the destructor does, but not from fn: the thread would then join itself.
void Pump::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Pump::~Pump() { Stop(); }

}  // namespace brimlet::testing
