// The daemon's UDP transfer endpoint: one socket on `endpoint`, a pool of
// readers on it. Hellos are answered at once; the first datagram of a
// transfer request gets a socket of its own connected to the peer and goes
// to the served side of the request's protocol version, which runs the
// session on that reader's thread; a datagram from the peer of a recently
// closed session is answered with a sealed terminate packet. A request is
// judged before it gets a socket: a copy of one already seen under the
// listener key is dropped, and one peer host holds at most three quarters of the
// readers (the next of its requests is refused with 503).
//
//   listener::Server srv(ctx, xfer_server_new);   // the "1.1.0" served side
//   srv.Listen();                                  // for the life of the process
//
// Tests start and stop one in-process:
//
//   if (Status s = srv.Start(); !s.ok()) ...       // the set-up message and error
//   srv.Address();  srv.Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "certificate/certificate.h"
#include "config/config.h"
#include "dtls/hello.h"
#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "interfaces/interfaces.h"
#include "structs/semver.h"
#include "structs/status.h"

namespace brimlet::listener {

inline constexpr size_t kReaderBuffer = dtls::kHelloLoopback;
inline constexpr size_t kMinSessionDatagram = 29;
inline constexpr size_t kTerminateSize = 56;
inline constexpr int64_t kDefaultServices = 100;

// The 56-byte terminate packet answering a stray datagram of a closed
// session: the datagram's tunnel byte, kind 127, stream 614, packet 1, then
// "term message" and 16 zero bytes sealed under the session's cipher. None
// when the datagram does not open under it or its kind is above 2.
std::optional<std::vector<uint8_t>> Terminate(std::span<const uint8_t> dgram,
                                              const structs::AEAD& aead);

// The first request time of each sender ("ip:port"). Bounded: when full,
// the oldest senders make room.
class RequestRegistry {
 public:
  static constexpr size_t kMaxEntries = 65536;
  using Clock = std::chrono::steady_clock;
  // Records the sender unless it is there; whether it was new. One step,
  // so two readers never both accept one sender's first request.
  bool Claim(std::string_view sender, Clock::time_point now = Clock::now());
  size_t Expire(Clock::duration age, Clock::time_point now = Clock::now());
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> m_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};
RequestRegistry& MultiRequestMsgs();
std::jthread StartRequestExpiry(std::chrono::steady_clock::duration period =
                                    std::chrono::minutes(2));

// The ids of the requests that opened under one listener key. A request
// datagram captured on the path opens again from any source address; its
// id is what gives it away. An honest peer never sends one id from two
// addresses: its resends come from the address of the first, which the
// sender registry already holds. Bounded: when full, the oldest ids make
// room.
class RequestIDs {
 public:
  static constexpr size_t kMaxEntries = 1 << 17;
  // Records the id unless it is there; whether it was new. One step, as
  // for senders.
  bool Claim(std::string_view id);
  size_t Len() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

// The sessions being served per peer host. While another host is served,
// no host holds more than its share of the readers, so the others still get
// their hellos and requests answered whatever one host sends. A host served
// alone may take every reader: an initiator runs as many sessions at once
// as there are readers by default, and refusing its last quarter would fail
// transfers that nobody else was waiting for.
class PeerSessions {
 public:
  // A served session of one host; the place is given back when it goes.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : owner_(o.owner_), host_(std::move(o.host_)) { o.owner_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PeerSessions;
    Place(PeerSessions* owner, std::string host) : owner_(owner), host_(std::move(host)) {}
    PeerSessions* owner_ = nullptr;
    std::string host_;
  };

  void SetLimit(int64_t limit);
  int64_t Limit() const;
  // A place for one more session of `host`, or an empty one when the host
  // already holds the limit and another host holds a place.
  Place Take(const std::string& host);
  int64_t Held(const std::string& host) const;

 private:
  mutable std::mutex mu_;
  int64_t limit_ = 1;
  std::unordered_map<std::string, int64_t> held_;
};

class Server {
 public:
  // `own` serves requests of the own version, "1.1.0" (and newer majors).
  Server(config::ContextI& ctx, interfaces::NewServer own,
         std::shared_ptr<const certificate::Certificate> cert = certificate::NodeCertificate());
  ~Server();

  // Start, then waits for the readers; a set-up failure ends the process
  // with its message.
  void Listen();
  // Opens the endpoint now and holds it for Listen, so that nothing the
  // daemon starts before (its store, sockets whose port the kernel picks)
  // can take its port; a failure ends the process as Listen's set-up does.
  void Hold();
  // The socket part of Start: the endpoint opened with its options
  // ("ListenUDP" ... "SetWriteBuffer"); nothing when already open.
  Status Open();
  // Opens the endpoint and starts the readers; the set-up message
  // ("ListenUDP", "SetReuse", ...) and the cause on failure.
  Status Start();
  // Stops and joins the readers (a reader serving a request first finishes
  // it) and closes the socket.
  void Stop();
  std::string Address() const;
  const dtls::XKey& Key() const { return key_; }

 private:
  void Reader(int64_t i, std::stop_token stop);
  void OnRequest(int64_t i, std::span<const uint8_t> dgram, const hznetwork::UDPAddr& from);
  void OnStray(std::span<const uint8_t> dgram, const hznetwork::UDPAddr& from);
  // Answers a request refused before it got a socket, from the listening
  // socket.
  void Refuse(std::span<const uint8_t> dgram, const hznetwork::UDPAddr& from, int64_t state,
              std::string error);

  config::ContextI& ctx_;
  std::map<std::string, interfaces::NewServer, std::less<>> newServers_;
  structs::SemVer own_;
  std::shared_ptr<const certificate::Certificate> cert_;
  std::string endpoint_;
  std::shared_ptr<hznetwork::Socketer> conn_;
  dtls::XKey key_;
  std::unique_ptr<dtls::Hello> hello_;
  RequestIDs requestIDs_;
  PeerSessions peers_;
  std::vector<std::jthread> readers_;
  // The clean-ups of the two process-wide registries the readers fill.
  std::jthread helloExpiry_, requestExpiry_;
};

}  // namespace brimlet::listener
