// The signed hello: both ends prove they hold the key of their certificate,
// the initiator measures the path's largest datagram (PMTU) and smallest
// round trip (MRTT), and learns the listener's X25519 key, from which the
// hello key that seals the transfer request is agreed.
//
// Initiating side, on a socket dialled towards one endpoint:
//
//   auto h = dtls::Hello::New(session, "node-b", conn, node_cert, xpriv, 0);
//   if (Status s = (*h)->Say(dtls::Deadline::In(10s)); !s.ok())
//     if (dtls::IsCertError(s)) ...               // that endpoint is refused
//   (*h)->PMTU; (*h)->MRTT; (*h)->AEAD;            // the hello key
//
// Listener side, one Hello shared by every reader:
//
//   (*h)->Reply(datagram, sender);                 // answers on the socket
//
// A hello datagram (first byte 9) always has exactly the size of its probe
// (946, 1440, and 16356 bytes between two ends on one host); random bytes
// pad it, and the sender's SSH signature blob over everything before the
// signature ends it. A certificate too large for one datagram travels in
// fragments reassembled by the receiver.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "certificate/certificate.h"
#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "security/ssh.h"
#include "structs/aead.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;
}

namespace brimlet::dtls {

inline constexpr uint8_t kHelloTunnel = 9;
inline constexpr uint8_t kRequestTunnel = 10;
inline constexpr size_t kHelloSmall = 946;
inline constexpr size_t kHelloLarge = 1440;
inline constexpr size_t kHelloLoopback = 16356;
inline constexpr size_t kHelloFixed = 20;  // the head and six lengths

// A certificate refusal: it ends the dialling of that endpoint. Its code
// tells it from every other failure; its text is the wrapped text.
inline constexpr int kCertErrorCode = 495;
inline Status CertError(std::string text) { return {kCertErrorCode, std::move(text)}; }
inline bool IsCertError(const Status& s) { return s.code == kCertErrorCode; }

// How an initiator judges the listener's certificate beyond the trust
// pool: resolved by the caller from the session's storage, share and spec
// as the run begins, so the handshake reads no records.
struct Trust {
  // Extra trust anchors: the TransferCA texts of the storage, the share
  // and the spec, in that order (empty ones are skipped).
  std::vector<std::string> CAs;
  // The spec's TransferInsecureServer: no check of the listener at all.
  bool InsecureServer = false;
  // The spec's TransferVerifyHostname: the certificate must name the host.
  bool VerifyHostname = false;
};

// The time limit of a dial, a hello or a request exchange, and its
// cancellation.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  static Deadline In(std::chrono::steady_clock::duration d, std::stop_token stop = {}) {
    return {std::chrono::steady_clock::now() + d, std::move(stop)};
  }
  bool Done() const {
    return stop.stop_requested() || std::chrono::steady_clock::now() >= at;
  }
};

struct HelloMessage {
  uint8_t Tunnel = kHelloTunnel;
  uint8_t State = 0;  // 0 probe, 1 answer
  uint32_t Version = 0;
  uint8_t Seq = 0;
  uint8_t SeqTotal = 0;  // 0 or 1: whole
  std::string ID;         // 12 raw bytes of a unique id
  std::string ServerID;
  std::string XPublicKey;
  std::string Err;
  std::string CertPemBlock;
  std::string Signature;

  // Parsed only.
  size_t Size = 0;           // the datagram's length
  size_t SignedLen = 0;      // bytes covered by the signature
  std::string Raw;           // the datagram, kept for the signature check
  certificate::CertList Certs;  // after Verify: every certificate sent
  certificate::X509Ptr Leaf;    // after Verify: the first

  // The bytes of everything but certificate, padding and signature.
  size_t HeadSize() const;

  // Fills all of `buf` (the probe size): the fields, random padding and the
  // signature. `sig_len` is the signature length the padding is sized by;
  // a signature of another length (ECDSA blobs vary by a byte or two) is
  // made again with the padding resized. Returns HeadSize(), or "out of
  // range due to certificate size" when there is no room, or the signer's
  // error.
  Result<size_t> Marshal(std::span<uint8_t> buf, const security::Signer& signer,
                         size_t sig_len) const;
  // The layout alone, with the texts of the wire's rules.
  Status Parse(std::span<const uint8_t> dgram);
  // The certificate and the signature over the signed bytes.
  Status Verify();
  Status Unmarshal(std::span<const uint8_t> dgram) {
    if (Status s = Parse(dgram); !s.ok()) return s;
    return Verify();
  }
  Result<std::shared_ptr<structs::AEAD>> GetAEAD(const XKey& priv) const {
    return dtls::GetAEAD(priv, XPublicKey);
  }
};

// The datagrams of one hello at one probe size: one whole datagram, or
// fragments each carrying a run of the certificate. More than 255
// fragments, or no room for any certificate byte: "out of range due to
// certificate size".
Result<std::vector<std::vector<uint8_t>>> PackHello(const HelloMessage& m, size_t size,
                                                    const security::Signer& signer,
                                                    size_t sig_len, size_t max_sig_len);

// The process-wide registry of hello fragments: probe id and peer address
// to the fragments seen. Bounded in entries, in entries per peer host and
// in bytes; when a bound is reached the oldest entries make room, so a
// flood of forged fragments can only delay, never block, a real set.
class HelloFragments {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxPerHost = 64;
  static constexpr size_t kMaxBytes = 32u << 20;

  // Adds a parsed fragment. Returns the reassembled hello when the set is
  // complete; "invalid hello message" for a Seq beyond the set or a set
  // whose size disagrees with the entry; "incomplete" while slots are empty.
  Result<HelloMessage> Add(const HelloMessage& frag, std::string_view peer,
                           std::string_view host);
  // Removes entries made more than `age` before `now`; how many.
  size_t Expire(std::chrono::steady_clock::duration age,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  size_t Len() const;
  size_t Bytes() const;

 private:
  struct Entry {
    std::vector<std::optional<HelloMessage>> slots;
    std::chrono::steady_clock::time_point created;
    uint64_t order = 0;
    size_t bytes = 0;
    std::string host;
  };
  // Drops the oldest entry (of one host when given), never `keep`.
  bool EvictOldestLocked(std::string_view host_only, std::string_view keep);
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> m_;
  std::map<std::string, size_t, std::less<>> per_host_;
  uint64_t next_ = 0;
  size_t bytes_ = 0;
};
HelloFragments& MultiHelloMsgs();

// Starts the hourly clean-up of MultiHelloMsgs() on a thread of its own;
// destroying the jthread stops it promptly.
std::jthread StartHelloFragmentExpiry(
    std::chrono::steady_clock::duration period = std::chrono::hours(1));

class Hello {
 public:
  // The signer of the certificate's key, the signature length measured by
  // signing one byte, the probe sizes and the loopback mark of a connected
  // socket. `server_id` empty: the current configuration's server id.
  static Result<std::unique_ptr<Hello>> New(std::shared_ptr<db::Session> sess,
                                            std::string hostname,
                                            std::shared_ptr<hznetwork::Socketer> conn,
                                            std::shared_ptr<const certificate::Certificate> cert,
                                            XKey xpriv, uint32_t version,
                                            std::string server_id = "");

  // The initiator's probe loop; see the header comment.
  Status Say(const Deadline& limit);
  // The listener's handling of one probe datagram; sends the answer itself
  // from the listening socket.
  Status Reply(std::span<const uint8_t> dgram, const hznetwork::UDPAddr& from);

  std::vector<size_t> sizes;
  std::shared_ptr<hznetwork::Socketer> Conn;
  bool Loopback = false;
  size_t maxrdbytes = kHelloLarge;
  size_t rdbytes = 0;
  size_t PMTU = 0;
  std::chrono::nanoseconds MRTT = std::chrono::nanoseconds::max();
  size_t SignatureLen = 0;
  size_t MaxSignatureLen = 0;
  uint32_t Version = 0;
  XKey xpriv;
  std::shared_ptr<structs::AEAD> AEAD;
  HelloMessage ServerHelloMessage;
  std::string hostname;
  std::shared_ptr<db::Session> sess;
  // What ClientValidate checks the answer's certificate against.
  Trust trust;
  std::string ServerID;

 private:
  Hello() = default;
  HelloMessage Template() const;
  // Parses, measures the round trip of an answer and reassembles.
  Result<HelloMessage> UnmarshalMulti(std::span<const uint8_t> dgram,
                                      const hznetwork::UDPAddr& peer);
  Status ClientValidate(std::span<const uint8_t> dgram);
  bool Exited() const;

  security::Signer signer_;
  std::shared_ptr<const certificate::Certificate> cert_;
  std::string cert_pem_;
  std::mutex tss_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> tss_;
};

// Datagrams of the socket are never fragmented on the way (the don't-
// fragment bit, whatever the route's cached MTU says), so a probe that is
// too large for the path is lost instead of passing in fragments; one too
// large for the local link fails to send (EMSGSIZE).
Status SetDontFragment(hznetwork::Socketer& conn);

// Whether the text is a loopback address (127.0.0.0/8, ::1, a mapped
// 127 address).
bool IsLoopback(const hznetwork::UDPAddr& a);
// The address without its port ("10.0.0.1", "::1").
std::string HostText(const hznetwork::UDPAddr& a);

}  // namespace brimlet::dtls
