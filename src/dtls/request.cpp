/*
 * Seals and opens transfer requests and answers, and drives the exchange over a socket. On the
 * initiating side Reqest has Pack seal the request into one or more datagrams, then writes them
 * and reads until Validate opens an answer with the same id. On the serving side Validate must
 * accept a request first: it keeps the id, the sender's key and the hello cipher that SealAnswer
 * and AnswerRepeat then depend on. Two process-wide tables, each under its own mutex, remember the
 * addresses requests left from and the refusals to repeat.
 */
#include "dtls/request.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/session.h"
#include "structs/byteorder.h"
#include "structs/uid.h"
#include "v1/v1.h"

namespace brimlet::dtls {
namespace {

Status Bad(std::string text) { return {400, std::move(text)}; }

// Reads the version field: its end, or the wire's error.
Result<size_t> VersionEnd(std::span<const uint8_t> d) {
  if (d.size() < 4) return Bad("invalid header");
  const size_t len = structs::GetU16(d.data() + 2);
  // For the five-byte version "1.1.0" the length field reads 5 and the result is 9, where Seq
  // begins. A zero length is refused, so a parsed Version is never empty.
  if (len == 0 || 4 + len > d.size()) return Bad("invalid VersionLen");
  return 4 + len;
}

}  // namespace

std::array<uint8_t, structs::AEAD::kNonceSize> RequestMessage::Nonce() const {
  std::array<uint8_t, structs::AEAD::kNonceSize> n{};
  std::memcpy(n.data(), ID.data(), std::min(ID.size(), n.size()));
  // Requests count up from 0 and answers from 2^31, so an answer with Seq 2 uses 0x80000002. The
  // two ranges stay apart only while Seq is below 2^31.
  const uint32_t counter = State == 0 ? Seq : kAnswerCounter + Seq;
  uint8_t c[4];
  structs::PutU32(c, counter);
  for (int i = 0; i < 4; ++i) n[8 + i] ^= c[i];
  return n;
}

Result<std::vector<uint8_t>> RequestMessage::Marshal(const structs::AEAD& aead) {
  // The three variable lengths travel as 16-bit fields, so a larger value would be cut by the
  // casts below. An empty version is refused because VersionEnd rejects it on arrival.
  if (Version.empty() || Version.size() > 0xffff || ID.size() != structs::UID::kSize ||
      XPublicKey.size() > 0xffff || Payload.size() > 0xffff) {
    return Bad("request: field out of range");
  }
  // The additional data ends after SeqTotal; the id and the key follow in clear outside it. With a
  // 5-byte version and a 32-byte key, aad is 17 and head is 63; a 7-byte payload makes inner 19,
  // and with a 16-byte tag the datagram has 98 bytes.
  const size_t aad = 4 + Version.size() + 8;
  const size_t head = aad + 2 + ID.size() + 2 + XPublicKey.size();
  const size_t inner = kRequestInner + Payload.size();
  std::vector<uint8_t> d(head + inner + structs::AEAD::kTagSize);
  uint8_t* p = d.data();
  p[0] = Tunnel;
  p[1] = State;
  structs::PutU16(p + 2, static_cast<uint16_t>(Version.size()));
  std::memcpy(p + 4, Version.data(), Version.size());
  p += 4 + Version.size();
  structs::PutU32(p, Seq);
  structs::PutU32(p + 4, SeqTotal);
  p += 8;
  structs::PutU16(p, static_cast<uint16_t>(ID.size()));
  std::memcpy(p + 2, ID.data(), ID.size());
  p += 2 + ID.size();
  structs::PutU16(p, static_cast<uint16_t>(XPublicKey.size()));
  std::memcpy(p + 2, XPublicKey.data(), XPublicKey.size());
  p += 2 + XPublicKey.size();
  // The inner record, then sealed in place.
  structs::PutU16(p, PMTU);
  structs::PutI64(p + 2, MRTT);
  structs::PutU16(p + 10, static_cast<uint16_t>(Payload.size()));
  std::memcpy(p + 12, Payload.data(), Payload.size());
  const auto nonce = Nonce();
  // Input and output start at the same address, and the additional data is read from d itself, so
  // the clear head and the whole inner record must be written before this call.
  auto n = aead.Seal(std::span<uint8_t>(p, inner + structs::AEAD::kTagSize), nonce,
                     std::span<const uint8_t>(p, inner),
                     std::span<const uint8_t>(d.data(), aad));
  if (!n) return Status::Err("request: seal failed");
  // The sender resends these stored bytes instead of sealing again, so a repeat puts no new seal
  // under the same nonce.
  Marshalled = d;
  return d;
}

// Fields are assigned as they are read, so a failure leaves the message partly overwritten.
// Nothing read here is authenticated until Open succeeds.
Result<size_t> RequestMessage::ParseHead(std::span<const uint8_t> d) {
  auto vend = VersionEnd(d);
  if (!vend.ok()) return vend.status();
  Tunnel = d[0];
  State = d[1];
  Version.assign(reinterpret_cast<const char*>(d.data() + 4), *vend - 4);
  size_t off = *vend;
  // Ten bytes cover Seq, SeqTotal and the id length, so a datagram cut inside the counters is also
  // reported as an IDLen error.
  if (off + 10 > d.size()) return Bad("invalid IDLen");
  Seq = structs::GetU32(d.data() + off);
  SeqTotal = structs::GetU32(d.data() + off + 4);
  off += 8;
  const size_t idlen = structs::GetU16(d.data() + off);
  // Ids are always 12 bytes: the nonce is made of them.
  if (idlen != structs::UID::kSize || off + 2 + idlen > d.size()) return Bad("invalid IDLen");
  ID.assign(reinterpret_cast<const char*>(d.data() + off + 2), idlen);
  off += 2 + idlen;
  if (off + 2 > d.size()) return Bad("invalid XPublicKeyLen");
  const size_t klen = structs::GetU16(d.data() + off);
  if (off + 2 + klen > d.size()) return Bad("invalid XPublicKeyLen");
  XPublicKey.assign(reinterpret_cast<const char*>(d.data() + off + 2), klen);
  off += 2 + klen;
  return off;
}

Status RequestMessage::Unmarshal(std::span<const uint8_t> d, const XKey& priv) {
  // The head is parsed here only to learn XPublicKey, which the cipher needs. Open parses it again
  // because it is also called directly when a cipher is already at hand.
  auto off = ParseHead(d);
  if (!off.ok()) return off.status();
  auto aead = dtls::GetAEAD(priv, XPublicKey);
  if (!aead.ok()) return aead.status();
  return Open(d, **aead);
}

Status RequestMessage::Open(std::span<const uint8_t> d, const structs::AEAD& aead) {
  auto off = ParseHead(d);
  if (!off.ok()) return off.status();
  const size_t aad = 4 + Version.size() + 8;
  const auto sealed = d.subspan(*off);
  // Without this check the subtraction that sizes the plaintext would wrap around for input
  // shorter than a tag.
  if (sealed.size() < structs::AEAD::kTagSize) {
    return Bad(std::string(structs::AEAD::kErrOpen));
  }
  std::vector<uint8_t> plain(sealed.size() - structs::AEAD::kTagSize);
  const auto nonce = Nonce();
  auto n = aead.Open(plain, nonce, sealed, d.first(aad));
  if (!n) return Bad(std::string(structs::AEAD::kErrOpen));
  // The fixed fields are read only once the opened record is known to hold all 12 bytes; PMTU,
  // MRTT and Payload keep their old values on any failure up to here.
  if (*n < kRequestInner) return Bad("invalid MRTT format");
  PMTU = structs::GetU16(plain.data());
  MRTT = structs::GetI64(plain.data() + 2);
  const size_t plen = structs::GetU16(plain.data() + 10);
  // An opened record of 19 bytes admits a payload length of at most 7. A smaller length is
  // accepted and the bytes after it are ignored.
  if (kRequestInner + plen > *n) return Bad("invalid AddressesLen: " + std::to_string(plen));
  Payload.assign(reinterpret_cast<const char*>(plain.data() + kRequestInner), plen);
  Marshalled.assign(d.begin(), d.end());
  return Status::OK();
}

Result<structs::SemVer> Ver(std::span<const uint8_t> d) {
  auto vend = VersionEnd(d);
  if (!vend.ok()) return vend.status();
  return structs::ParseSemVer(
      std::string_view(reinterpret_cast<const char*>(d.data() + 4), *vend - 4));
}

std::string MakePayload(const db::Token& token, std::string_view session_json) {
  std::string p = token.Marshal();
  // ParsePayload finds the border by looking for "/{", so session_json has to start with "{" and
  // the token text must not contain that pair.
  p += '/';
  p.append(session_json);
  return p;
}

Result<RequestPayload> ParsePayload(std::string_view payload) {
  const size_t slash = payload.find("/{");
  if (slash == std::string_view::npos || slash == 0) return Bad("invalid request format");
  // "/{}" puts the slash at 0 and fails above, while "ab/{}" puts it at 2 and fails here.
  if (slash < 4) return Bad("invalid format");
  RequestPayload out;
  if (Status s = out.Token.Unmarshal(payload.substr(0, slash)); !s.ok()) return s;
  out.Session = std::string(payload.substr(slash + 1));
  return out;
}

// ---- the senders of requests ----------------------------------------------------------

RequestSenders& SentRequests() {
  static RequestSenders r;
  return r;
}

// order_ holds one entry per call, last_ only the newest time per address. Both change together
// under the mutex.
void RequestSenders::Record(std::string_view local, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // An entry is dropped when the newest record of its address leaves.
  auto drop_front = [&] {
    auto it = last_.find(order_.front().second);
    // An address recorded at minutes 0 and 4 has two entries in order_. When the first leaves at
    // minute 6, last_ says 4, so the address stays known.
    if (it != last_.end() && it->second == order_.front().first) last_.erase(it);
    order_.pop_front();
  };
  // Stopping at the first young entry relies on records arriving in time order. The size test runs
  // before the insertion, so the bound also holds after it.
  while (!order_.empty() && (now - order_.front().first > kHeld || order_.size() >= kMaxEntries)) {
    drop_front();
  }
  std::string key(local);
  last_[key] = now;
  order_.emplace_back(now, std::move(key));
}

bool RequestSenders::Recent(std::string_view local, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(std::string(local));
  // Expired entries stay in the map until a later Record removes them, so the age is tested here
  // too. An age of exactly kHeld still counts, matching the strict comparison in Record.
  return it != last_.end() && now - it->second <= kHeld;
}

// ---- the refusals sent ----------------------------------------------------------------

RequestRefusals& RefusedRequests() {
  static RequestRefusals r;
  return r;
}

std::string RequestRefusals::Key(std::string_view sender, std::span<const uint8_t> request) {
  // The seal's tag stands for the whole datagram: a copy ends in the same
  // one, another request does not. Kept small, so the bound on entries is
  // one on memory too, whatever size the requests were.
  const size_t tag = std::min(request.size(), structs::AEAD::kTagSize);
  // A 5-byte request is shorter than a tag and goes in whole: the key is the sender, a zero byte,
  // "5", a zero byte and those five bytes. The separators keep the size digits from running into
  // the tag.
  std::string k(sender);
  k.push_back('\0');
  k += std::to_string(request.size());
  k.push_back('\0');
  k.append(reinterpret_cast<const char*>(request.data() + request.size() - tag), tag);
  return k;
}

// The caller must hold mu_, as this takes no lock of its own.
void RequestRefusals::DropOld(Clock::time_point now) {
  // An entry is dropped when its newest record leaves.
  while (!order_.empty() && (now - order_.front().first > kHeld || order_.size() >= kMaxEntries)) {
    auto it = m_.find(order_.front().second);
    if (it != m_.end() && it->second.at == order_.front().first) m_.erase(it);
    order_.pop_front();
  }
}

void RequestRefusals::Record(std::string_view sender, std::span<const uint8_t> request,
                             std::vector<uint8_t> answer, Clock::time_point now) {
  // Repeat returns an empty vector for "nothing to send", so an empty answer could not be told
  // apart from a missing one.
  if (answer.empty()) return;
  std::lock_guard lock(mu_);
  DropOld(now);
  std::string key = Key(sender, request);
  // Recording the same request again replaces its answer, restarts its time and gives it a full
  // set of repeats.
  m_[key] = Entry{now, std::move(answer), 0};
  order_.emplace_back(now, std::move(key));
}

std::vector<uint8_t> RequestRefusals::Repeat(std::string_view sender,
                                             std::span<const uint8_t> request,
                                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = m_.find(Key(sender, request));
  // The answer is handed out 16 times and the next call gets nothing. A repeat does not renew the
  // entry's time, so copies cannot prolong its life.
  if (it == m_.end() || now - it->second.at > kHeld || it->second.repeats >= kMaxRepeats) {
    return {};
  }
  ++it->second.repeats;
  return it->second.answer;
}

size_t RequestRefusals::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

// ---- the exchange ---------------------------------------------------------------------

std::unique_ptr<Requester> Requester::Client(std::shared_ptr<hznetwork::Socketer> conn,
                                             const Hello* hello, XKey xpriv_session,
                                             std::shared_ptr<db::Session> sess) {
  std::unique_ptr<Requester> r(new Requester());
  r->conn = std::move(conn);
  r->hello = hello;
  r->xpriv = std::move(xpriv_session);
  r->sess = std::move(sess);
  return r;
}

std::unique_ptr<Requester> Requester::Server(std::shared_ptr<hznetwork::Socketer> conn,
                                             XKey listener_key) {
  // hello stays null, and that is what makes Validate and AnswerRepeat take the serving side's
  // path.
  std::unique_ptr<Requester> r(new Requester());
  r->conn = std::move(conn);
  r->xpriv = std::move(listener_key);
  return r;
}

brimlet::Status Requester::Pack(std::string_view payload) {
  if (!hello || !hello->AEAD) return brimlet::Status::Err("request: no hello key");
  if (payload.size() > 0xffff) return Bad("request: payload too large");
  const structs::UID id = structs::NewUID();
  RequestMessage m;
  m.Version = std::string(v1::kVersion);
  m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size());
  m.XPublicKey = std::string(xpriv.PublicText());
  m.PMTU = static_cast<uint16_t>(std::min<size_t>(hello->PMTU, 0xffff));
  m.MRTT = hello->MRTT.count();
  m.Payload = std::string(payload);
  // This seal also measures the overhead. If the result is too long it is dropped and must never
  // be written, because fragment 0 is sealed under the same id and counter with a different
  // payload.
  auto whole = m.Marshal(*hello->AEAD);
  if (!whole.ok()) return whole.status();
  clientRequestMessages.clear();
  if (whole->size() <= hello->PMTU) {
    clientRequestMessages.push_back(std::move(m));
    return brimlet::Status::OK();
  }
  // The room is the PMTU less everything that is not payload. With a PMTU of 946 and 91 bytes of
  // overhead it is 855, so a payload of 856 becomes fragments of 855 and 1. Signed arithmetic lets
  // a PMTU below the overhead show as a negative value.
  const long long room = static_cast<long long>(hello->PMTU) +
                         static_cast<long long>(payload.size()) -
                         static_cast<long long>(whole->size());
  if (room <= 0) return Bad("request: the path's packet size leaves no room");
  const size_t per = static_cast<size_t>(room);
  const size_t count = (payload.size() + per - 1) / per;
  for (size_t i = 0; i < count; ++i) {
    // The fragments share the id, key and version, and Seq has a fixed width, so the measured
    // overhead holds for each of them.
    RequestMessage f = m;
    f.Seq = static_cast<uint32_t>(i);
    f.SeqTotal = static_cast<uint32_t>(count);
    f.Payload = std::string(payload.substr(i * per, per));
    auto fr = f.Marshal(*hello->AEAD);
    if (!fr.ok()) return fr.status();
    clientRequestMessages.push_back(std::move(f));
  }
  return brimlet::Status::OK();
}

brimlet::Status Requester::Reqest(std::string_view payload, const Deadline& limit) {
  if (brimlet::Status s = Pack(payload); !s.ok()) return s;
  const brimlet::Status refused = brimlet::Status::Err(ErrnoText(ECONNREFUSED));
  std::vector<uint8_t> buf(kHelloLoopback + 64);
  brimlet::Status last;
  // A successful Pack leaves at least one message, so front() is valid, and the list is not
  // changed while this reference is in use.
  const std::string& id = clientRequestMessages.front().ID;
  SentRequests().Record(conn->LocalAddr().String());
  while (!(sess && sess->Exited)) {
    if (limit.Done()) return brimlet::Status::Err("request timeout/canceled");
    // Each round sends all fragments again. Write errors other than a refused connection are
    // passed over, and the next round tries again.
    for (const RequestMessage& m : clientRequestMessages) {
      hznetwork::IOResult w = conn->Write(m.Marshalled);
      if (!w.ok() && w.err == ECONNREFUSED) return refused;
    }
    const int64_t mrtt_us = hello->MRTT.count() / 1000;
    // Waits 1.4 times the MRTT but at least 10 ms: 50 ms gives 70 ms, 5 ms gives 10 ms. The other
    // branch avoids overflow in the multiplication by 7.
    const int64_t wait_us = std::max<int64_t>(10000, mrtt_us > INT64_MAX / 7 ? INT64_MAX / 5
                                                                             : mrtt_us * 7 / 5);
    (void)conn->SetTimeout(wait_us / 1000000, wait_us % 1000000);
    // A second read lets one unrelated datagram pass without a resend. An answer that fails to
    // open, or has another id, ends the round at once.
    for (int i = 0; i < 2; ++i) {
      hznetwork::IOResult r = conn->Read(buf);
      if (!r.ok()) {
        if (r.err == ECONNREFUSED) return refused;
        break;
      }
      const auto d = std::span<const uint8_t>(buf.data(), static_cast<size_t>(r.n));
      if (d.size() < 2 || d[0] != kRequestTunnel || d[1] != 1) continue;
      RequestMessage m;
      brimlet::Status s = Validate(d, m);
      ServerRequestMessage = m;
      if (!s.ok()) {
        last = s;
        break;
      }
      // Validate returns OK for a foreign id without touching AEAD, so this comparison is what
      // keeps such an answer from being accepted.
      if (m.ID != id) {
        last = Bad("unknown response");
        break;
      }
      // The member Status hides the type of that name inside this class, hence the spelled-out
      // brimlet::Status.
      Status = 1;
      return brimlet::Status::OK();
    }
  }
  return last;
}

brimlet::Status Requester::Validate(std::span<const uint8_t> d, RequestMessage& out) {
  if (hello) {
    // An answer: only the holder of the listener key, which the signed
    // hello vouched for, can seal one under the hello key.
    if (!hello->AEAD) return brimlet::Status::Err("request: no hello key");
    if (brimlet::Status s = out.Open(d, *hello->AEAD); !s.ok()) return s;
    if (!clientRequestMessages.empty() && out.ID != clientRequestMessages.front().ID) {
      return brimlet::Status::OK();  // the caller tells "unknown response"
    }
  } else {
    if (brimlet::Status s = out.Unmarshal(d, xpriv); !s.ok()) return s;
  }
  // For the initiator this is a new agreement with the key carried in the answer, the session key.
  // For the serving side it yields the cipher that Unmarshal just used but does not hand back.
  auto aead = GetAEAD(xpriv, out.XPublicKey);
  if (!aead.ok()) return aead.status();
  AEAD = std::move(*aead);
  if (!hello) {
    helloKey_ = AEAD;
    // Only the first accepted request sets the identity that AnswerRepeat compares with; later
    // calls leave it alone.
    if (requestID_.empty()) {
      requestID_ = out.ID;
      requestKey_ = out.XPublicKey;
    }
  }
  return brimlet::Status::OK();
}

brimlet::Status Requester::Unmarshal(std::span<const uint8_t> d, RequestMessage& out) const {
  return out.Unmarshal(d, xpriv);
}

Requester::SealedAnswer Requester::SealAnswer(RequestMessage m, const XKey& priv) {
  SealedAnswer r;
  // This must run before XPublicKey is replaced below, while it still holds the peer's key.
  auto peer = GetAEAD(priv, m.XPublicKey);
  if (!peer.ok()) {
    r.err = peer.status();
    return r;
  }
  r.aead = *peer;
  // The returned cipher and the sealing cipher differ once Validate has run; before that, the
  // agreement with priv serves as both.
  const std::shared_ptr<structs::AEAD> seal = helloKey_ ? helloKey_ : *peer;
  m.State = 1;
  // The number is taken atomically and is spent even if sealing fails, so concurrent answers get
  // different nonces.
  m.Seq = echoCount.fetch_add(1);
  m.XPublicKey = std::string(priv.PublicText());
  auto d = m.Marshal(*seal);
  if (!d.ok()) {
    r.err = d.status();
    return r;
  }
  r.dgram = std::move(*d);
  return r;
}

namespace {

Requester::EchoResult WriteAnswer(const Requester::SealedAnswer& a, hznetwork::Socketer& c) {
  Requester::EchoResult r;
  // The cipher is passed on even when the write fails, so callers have to look at err and not at
  // aead.
  r.aead = a.aead;
  if (!a.err.ok()) {
    r.err = a.err;
    return r;
  }
  hznetwork::IOResult w = c.Write(a.dgram);
  r.n = w.n;
  if (!w.ok()) r.err = brimlet::Status::Err(ErrnoText(w.err));
  return r;
}

}  // namespace

Requester::EchoResult Requester::Echo(RequestMessage m, const XKey& priv,
                                      hznetwork::Socketer& c) {
  return WriteAnswer(SealAnswer(std::move(m), priv), c);
}

Requester::EchoResult Requester::Refuse(RequestMessage m, const XKey& priv,
                                        hznetwork::Socketer& c,
                                        std::span<const uint8_t> request) {
  SealedAnswer a = SealAnswer(std::move(m), priv);
  EchoResult r = WriteAnswer(a, c);
  // Kept also when this write failed: the copy the peer sends next gets it.
  if (a.err.ok()) RefusedRequests().Record(c.RemoteAddr().String(), request, std::move(a.dgram));
  return r;
}

brimlet::Status Requester::AnswerRepeat(std::span<const uint8_t> d, const XKey& priv,
                                        hznetwork::Socketer& c) {
  // The initiator has no request to answer; its peer's datagrams of byte
  // 10 are answers, and answering them would seal a second datagram the
  // peer may already have sealed under the same nonce.
  if (hello || requestID_.empty()) return Bad("request: not a serving side");
  if (!IsRequestDatagram(d)) return Bad("request: not a request");
  RequestMessage m;
  // The id and key are compared from the clear head first, so a datagram for another request costs
  // no key agreement. Unmarshal below then proves the seal.
  if (auto head = m.ParseHead(d); !head.ok()) return head.status();
  if (m.ID != requestID_ || m.XPublicKey != requestKey_) {
    return Bad("request: not this session's request");
  }
  // A fragmented request comes again whole; one answer per arrival.
  if (m.Seq != 0) return Bad("request: a later fragment");
  if (brimlet::Status s = m.Unmarshal(d, xpriv); !s.ok()) return s;
  db::ResponseToken ok;
  ok.State = 200;
  // Only the payload is replaced: Echo still needs the peer's key in XPublicKey, and the request's
  // id must go back for the initiator to recognise the answer.
  m.Payload = ok.Marshal();
  EchoResult e = Echo(std::move(m), priv, c);
  return e.err;
}

}  // namespace brimlet::dtls
