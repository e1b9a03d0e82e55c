// The sealed transfer request (first byte 10) and its answer.
//
// Initiating side, after a won dial:
//
//   dtls::Requester r = dtls::Requester::Client(hello->Conn, hello.get(), xpriv, session);
//   std::string payload = dtls::MakePayload(token, session->ToJSON());
//   if (Status s = r.Reqest(payload, dtls::Deadline::In(15s)); !s.ok()) ...
//   db::ResponseToken answer;  answer.Unmarshal(r.ServerRequestMessage.Payload);
//   conn->SetAEAD(r.AEAD);       // the session key
//
// Serving side, with the listener key:
//
//   dtls::Requester r = dtls::Requester::Server(conn, listener_key);
//   dtls::RequestMessage m;
//   if (!r.Validate(first_datagram, m).ok()) return;   // no answer
//   m.Payload = answer.Marshal();
//   auto e = r.Echo(m, fresh_key, *conn);              // e.aead: the session key
//
// The clear head (tunnel, state, version, Seq, SeqTotal) is the additional
// data of the seal. The nonce is the 12-byte request id with a counter
// xor-ed into its last four bytes: Seq for request fragments, 2^31 plus the
// answer's number for answers, so no two datagrams under one key share one.
// Every answer, the accepting one included, is sealed under the hello key;
// the accepting answer carries the serving side's fresh public key, and
// the session key is the agreement with it. Only the listener, whose key the
// signed hello vouched for, can so hand out a session key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/token.h"
#include "dtls/hello.h"
#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "structs/aead.h"
#include "structs/semver.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;
}

namespace brimlet::dtls {

inline constexpr size_t kRequestInner = 12;  // PMTU, MRTT, PayloadLen
inline constexpr uint32_t kAnswerCounter = 0x80000000u;

struct RequestMessage {
  uint8_t Tunnel = kRequestTunnel;
  uint8_t State = 0;  // 0 request, 1 answer
  std::string Version;
  uint32_t Seq = 0;
  uint32_t SeqTotal = 1;
  std::string ID;  // 12 raw bytes
  std::string XPublicKey;
  uint16_t PMTU = 0;
  int64_t MRTT = 0;  // nanoseconds
  std::string Payload;
  std::vector<uint8_t> Marshalled;

  // The nonce of this datagram under the nonce rule.
  std::array<uint8_t, structs::AEAD::kNonceSize> Nonce() const;
  // Head, sealed inner record and tag; kept in Marshalled and returned.
  Result<std::vector<uint8_t>> Marshal(const structs::AEAD& aead);
  // The clear head alone; returns where the sealed part begins.
  Result<size_t> ParseHead(std::span<const uint8_t> dgram);
  // Head, then the cipher of `priv` and the datagram's key, then the
  // inner record.
  Status Unmarshal(std::span<const uint8_t> dgram, const XKey& priv);
  // The same with a cipher already agreed.
  Status Open(std::span<const uint8_t> dgram, const structs::AEAD& aead);
};

// The version text of a request's head, parsed; no key needed.
Result<structs::SemVer> Ver(std::span<const uint8_t> dgram);

// Whether a datagram is a transfer request (not an answer): the only kind
// a serving side answers.
inline bool IsRequestDatagram(std::span<const uint8_t> d) {
  return d.size() >= 2 && d[0] == kRequestTunnel && d[1] == 0;
}

// The request payload: the credential (type and text), "/", the session
// record as JSON.
std::string MakePayload(const db::Token& token, std::string_view session_json);
struct RequestPayload {
  db::Token Token;
  std::string Session;  // the JSON text
};
// Split at the first "/{": a Basic credential's Base64 may itself hold "/",
// the session record always opens with "{". "invalid request format" when
// there is none or it leads; "invalid format" when the credential is
// shorter than its two type bytes and one character.
Result<RequestPayload> ParsePayload(std::string_view payload);

// The local addresses ("ip:port") this process sent transfer requests
// from. A node drops, unanswered, a request from a sender address it saw
// a request from in the last 2 to 4 minutes, so a session whose socket the
// kernel gives such an address again would never be answered there: the
// dialer takes another port for it. Bounded: when full, the oldest
// addresses make room.
class RequestSenders {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer than any peer keeps a sender.
  static constexpr Clock::duration kHeld = std::chrono::minutes(5);
  static constexpr size_t kMaxEntries = 65536;
  void Record(std::string_view local, Clock::time_point now = Clock::now());
  // Whether a request went from `local` within kHeld before now.
  bool Recent(std::string_view local, Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};
RequestSenders& SentRequests();

// The refusals this process sent, each under the request datagram it
// answered and the address that sent it. A node serves no second request
// from a sender for minutes, so a refusal lost on its way would leave the
// peer resending into silence until its deadline, its reason never known:
// an exact copy of a refused request from the same sender draws the very
// same answer datagram again (no new seal under the request's nonce).
// Bounded in entries and in repeats, so copies cannot make it a reflector.
class RequestRefusals {
 public:
  using Clock = std::chrono::steady_clock;
  // As long as a node keeps a sender it does not serve again.
  static constexpr Clock::duration kHeld = std::chrono::minutes(4);
  static constexpr size_t kMaxEntries = 4096;
  static constexpr int kMaxRepeats = 16;
  void Record(std::string_view sender, std::span<const uint8_t> request,
              std::vector<uint8_t> answer, Clock::time_point now = Clock::now());
  // The answer recorded for exactly `request` from `sender`, counted as a
  // repeat; empty when there is none, it is older than kHeld or its
  // repeats are spent.
  std::vector<uint8_t> Repeat(std::string_view sender, std::span<const uint8_t> request,
                              Clock::time_point now = Clock::now());
  size_t Len() const;

 private:
  struct Entry {
    Clock::time_point at;
    std::vector<uint8_t> answer;
    int repeats = 0;
  };
  static std::string Key(std::string_view sender, std::span<const uint8_t> request);
  void DropOld(Clock::time_point now);
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};
RequestRefusals& RefusedRequests();

class Requester {
 public:
  // The initiator's exchange after the hello `hello` won (it must outlive
  // the requester).
  static std::unique_ptr<Requester> Client(std::shared_ptr<hznetwork::Socketer> conn,
                                           const Hello* hello, XKey xpriv_session,
                                           std::shared_ptr<db::Session> sess);
  // The serving side's, opening with the listener key.
  static std::unique_ptr<Requester> Server(std::shared_ptr<hznetwork::Socketer> conn,
                                           XKey listener_key);

  // Sends the request (whole or in fragments of exactly the hello's PMTU)
  // and resends it until an answer with its id opens; nothing when one
  // was accepted ("request timeout/canceled", "connection refused", or the
  // last reading error when the session exited).
  brimlet::Status Reqest(std::string_view payload, const Deadline& limit);
  // Opens a datagram (into `out`, also when it fails part-way). The
  // initiator opens answers under the hello key; the serving side under
  // the agreement of the listener key with the datagram's key. On success
  // AEAD becomes the agreement of xpriv with the datagram's key.
  brimlet::Status Validate(std::span<const uint8_t> dgram, RequestMessage& out);
  // The same without storing anything: later fragments of a request.
  brimlet::Status Unmarshal(std::span<const uint8_t> dgram, RequestMessage& out) const;

  struct EchoResult {
    std::shared_ptr<structs::AEAD> aead;  // agreement of `priv` with the peer
    int64_t n = 0;
    brimlet::Status err;
  };
  // Answers `m` (its Payload already the answer): State 1, Seq the next
  // answer number, XPublicKey the public half of `priv`, sealed under the
  // hello key and written to `conn`. The returned cipher is the session key
  // when `priv` is the serving side's fresh key.
  EchoResult Echo(RequestMessage m, const XKey& priv, hznetwork::Socketer& conn);
  // Echo for a refusal of `request` (the datagram that validated): the
  // answer is also kept in RefusedRequests(), so a copy of the request
  // that reaches the listener once this socket closes draws it again.
  EchoResult Refuse(RequestMessage m, const XKey& priv, hznetwork::Socketer& conn,
                    std::span<const uint8_t> request);
  // The datagram Echo would write, sealed the same way and counted as an
  // answer, for a side that sends it from a socket not connected to the
  // peer.
  struct SealedAnswer {
    std::shared_ptr<structs::AEAD> aead;
    std::vector<uint8_t> dgram;
    brimlet::Status err;
  };
  SealedAnswer SealAnswer(RequestMessage m, const XKey& priv);

  // A serving side whose session runs answers its peer's request again
  // (the peer missed the answer) with the accepted answer, sealed with
  // `priv`. Only a request (State 0) that carries the id and the key of
  // the request this side accepted, and that opens, is answered: answers,
  // strangers' requests and a requester that never accepted one are
  // skipped with 400, so no answer is ever sealed for a datagram the
  // peer did not send as this session's request. 200 once answered.
  brimlet::Status AnswerRepeat(std::span<const uint8_t> dgram, const XKey& priv,
                               hznetwork::Socketer& conn);
  // Serving side: the id of the first request that validated, "" before.
  const std::string& RequestID() const { return requestID_; }

  std::shared_ptr<hznetwork::Socketer> conn;
  const Hello* hello = nullptr;
  XKey xpriv;
  std::vector<RequestMessage> clientRequestMessages;
  RequestMessage ServerRequestMessage;
  std::atomic<int> Status{0};
  std::shared_ptr<structs::AEAD> AEAD;
  std::shared_ptr<db::Session> sess;
  std::atomic<uint32_t> echoCount{0};

 private:
  Requester() = default;
  brimlet::Status Pack(std::string_view payload);
  // The serving side's hello key, agreed at Validate.
  std::shared_ptr<structs::AEAD> helloKey_;
  // Serving side: id and key of the first request that validated; set
  // before the session's stages start, read by them afterwards.
  std::string requestID_;
  std::string requestKey_;
};

}  // namespace brimlet::dtls
