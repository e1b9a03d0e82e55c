/*
 * Probes a datagram path with signed hellos and learns from the answers the round-trip time, the
 * largest datagram that passed and the session's AEAD. Say sends hellos padded to several exact
 * sizes and reads until enough validated bytes have arrived; Reply answers a hello at the size it
 * came in. Both build datagrams through PackHello and Marshal and take them in through
 * UnmarshalMulti, which parses, joins fragments and verifies. Certificate chains too long for one
 * datagram are split, and the pieces meet in a process-wide, bounded registry. Hello::New measures
 * the signature length on which all padding rests.
 */
#include "dtls/hello.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "confile/confile.h"
#include "db/session.h"
#include "security/key.h"
#include "security/pem.h"
#include "settings/settings.h"
#include "structs/byteorder.h"
#include "structs/uid.h"

namespace brimlet::dtls {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kIDSize = structs::UID::kSize;
constexpr int kReadsPerCycle = 30;
constexpr auto kReadWait = std::chrono::milliseconds(150);

Status Bad(std::string text) { return {400, std::move(text)}; }

std::string Num(size_t v) { return std::to_string(v); }

// PackHello recognises this failure by its text and answers it by splitting the certificate, so
// the wording here and the comparison there must change together.
Status OutOfRange() { return Bad("out of range due to certificate size"); }

// Writes a 2-byte length and the bytes, and moves p past them. The length is cut to 16 bits, so
// Marshal rejects longer fields before it gets here.
void PutField(uint8_t*& p, std::string_view v) {
  structs::PutU16(p, static_cast<uint16_t>(v.size()));
  p += 2;
  std::memcpy(p, v.data(), v.size());
  p += v.size();
}

// Keeps the order of the chain. Verify on the other side takes the first certificate as the leaf,
// so the node's own certificate has to lead.
std::string ChainPEM(const certificate::Certificate& c) {
  std::string out;
  for (const std::string& der : c.Chain) {
    security::PemBlock b;
    b.Type = "CERTIFICATE";
    b.Bytes = der;
    out += security::EncodePEM(b);
  }
  return out;
}

// Longest SSH signature blob a key can make: ECDSA blobs are two mpints
// whose length depends on the leading bits of r and s.
size_t MaxSigLen(const security::Key& k, size_t measured) {
  if (k.Type() != security::KeyType::kECDSA) return measured;
  // An mpint is a 4-byte length, the number, and a zero byte in front when its top bit is set. For
  // a 256-bit curve coord is 32 and the bound is 2 * (4 + 32 + 1) = 74; for 521 bits coord rounds
  // up to 66 and the bound is 142.
  const size_t coord = (static_cast<size_t>(k.CurveBits()) + 7) / 8;
  return std::max(measured, 2 * (4 + coord + 1));
}

// The trust's CA texts as extra trust anchors.
Result<certificate::CertList> TrustedCAs(const Trust& trust) {
  certificate::CertList out;
  for (std::string_view t : trust.CAs) {
    // An empty text adds no anchor and is no error, while one text that fails to load fails the
    // whole list.
    if (t.empty()) continue;
    auto certs = certificate::LoadCertsFromBytes(t);
    if (!certs.ok()) return certs.status();
    out.insert(out.end(), certs->begin(), certs->end());
  }
  return out;
}

}  // namespace

// ---- addresses ------------------------------------------------------------------

bool IsLoopback(const hznetwork::UDPAddr& a) {
  if (a.ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The address without its port, used to compare hosts and to count fragments per host. Any family
// other than IPv4 and IPv6 gives an empty string.
std::string HostText(const hznetwork::UDPAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr, buf, sizeof buf);
  } else if (a.ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr, buf,
              sizeof buf);
  }
  return buf;
}

Status SetDontFragment(hznetwork::Socketer& conn) {
  const int fd = conn.Fd();
  // PROBE sets the don't-fragment bit but ignores the path MTU the kernel has cached, so a large
  // hello is really sent and can show whether its size passes.
  int v4 = IP_PMTUDISC_PROBE;
  int v6 = IPV6_PMTUDISC_PROBE;
  const bool ok4 = setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4) == 0;
  const bool ok6 = setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6) == 0;
  // Either option may fail depending on the socket's family, so one success is enough. With both
  // failed, errno is the one left by the IPv6 call.
  if (!ok4 && !ok6) return Status::Err("set dont fragment: " + ErrnoText(errno));
  return Status::OK();
}

// ---- the datagram -----------------------------------------------------------------

size_t HelloMessage::HeadSize() const {
  // Everything except the certificate, padding and signature. kHelloFixed has to equal the 8
  // header bytes plus six 2-byte lengths, 20 in all, or Marshal would not fill its buffer exactly.
  return kHelloFixed + ID.size() + ServerID.size() + XPublicKey.size() + Err.size();
}

// Fills buf to its last byte: header, length-prefixed fields, random padding, then the signature
// over all that precedes it. The signature carries no length of its own; Parse takes whatever
// follows the padding. Returns the head size, not the number of bytes written.
Result<size_t> HelloMessage::Marshal(std::span<uint8_t> buf, const security::Signer& signer,
                                     size_t sig_len) const {
  for (std::string_view f : {std::string_view(ID), std::string_view(ServerID),
                             std::string_view(XPublicKey), std::string_view(Err),
                             std::string_view(CertPemBlock)}) {
    if (f.size() > 0xffff) return OutOfRange();
  }
  const size_t head = HeadSize();
  // ECDSA blobs are one of a few lengths: new padding gives a new
  // signature, and one of the length the padding was sized for soon comes.
  for (int attempt = 0; attempt < 96; ++attempt) {
    // The padding takes up the slack. With a 1000-byte buffer, a head of 150, a certificate of 700
    // and a signature of 74, it is 76 bytes. A negative result means the certificate does not fit.
    const long long random_len = static_cast<long long>(buf.size()) -
                                 static_cast<long long>(head + CertPemBlock.size() + sig_len);
    if (random_len < 0 || random_len > 0xffff) return OutOfRange();
    uint8_t* p = buf.data();
    p[0] = Tunnel;
    p[1] = State;
    structs::PutU32(p + 2, Version);
    p[6] = Seq;
    p[7] = SeqTotal;
    p += 8;
    PutField(p, ID);
    PutField(p, ServerID);
    PutField(p, XPublicKey);
    PutField(p, Err);
    PutField(p, CertPemBlock);
    structs::PutU16(p, static_cast<uint16_t>(random_len));
    p += 2;
    if (Status s = security::RandomBytes(p, static_cast<size_t>(random_len)); !s.ok()) return s;
    p += random_len;
    const size_t signed_len = static_cast<size_t>(p - buf.data());
    auto sig = signer.Sign({reinterpret_cast<const char*>(buf.data()), signed_len});
    if (!sig.ok()) return sig.status();
    // The padding length is already under the signature, so a blob of another length cannot be
    // made to fit afterwards and the whole datagram is built again.
    if (sig->Blob.size() == sig_len) {
      std::memcpy(p, sig->Blob.data(), sig_len);
      return head;
    }
  }
  return Status::Err("hello: signature length keeps changing");
}

// Splits a datagram into fields without checking the signature; that is left to Verify. Raw and
// SignedLen are kept for it, because the signature covers the bytes as received.
Status HelloMessage::Parse(std::span<const uint8_t> d) {
  const size_t n = d.size();
  // Eight header bytes and the first 2-byte length must be there before anything is read.
  if (n < 10) return Bad("invalid header");
  Tunnel = d[0];
  State = d[1];
  Version = structs::GetU32(d.data() + 2);
  Seq = d[6];
  SeqTotal = d[7];
  size_t off = 8;
  // Reads one length-prefixed field; `len` is what the length said (0 when
  // the length itself runs past the end).
  auto field = [&](std::string& out, size_t& len, bool nonempty) {
    len = 0;
    if (off + 2 > n) return false;
    len = structs::GetU16(d.data() + off);
    // The bounds are checked before the copy, and off moves on success alone, so a bad length
    // never leads to a read past the end.
    if ((nonempty && len == 0) || off + 2 + len > n) return false;
    out.assign(reinterpret_cast<const char*>(d.data() + off + 2), len);
    off += 2 + len;
    return true;
  };
  size_t len = 0;
  if (!field(ID, len, true)) return Bad("invalid IDLen");
  if (!field(ServerID, len, true)) return Bad("invalid ClusterIDLen");
  if (!field(XPublicKey, len, false)) return Bad("invalid XPublicKeyLen " + Num(len));
  if (!field(Err, len, false)) return Bad("invalid ErrLen: " + Num(len));
  if (!field(CertPemBlock, len, true)) return Bad("invalid CertLen: " + Num(len));
  std::string random;
  if (!field(random, len, false)) return Bad("invalid RandomLen");
  // At least one byte must be left for the signature, which runs to the end of the datagram.
  if (off >= n) {
    return Bad("invalid SignatureLen: 0, sofar: " + Num(off) + ", max: " + Num(n));
  }
  SignedLen = off;
  Size = n;
  Signature.assign(reinterpret_cast<const char*>(d.data() + off), n - off);
  Raw.assign(reinterpret_cast<const char*>(d.data()), n);
  return Status::OK();
}

// Proves that the sender holds the key of the leaf certificate and that the leaf has not expired.
// Whether the chain leads to an accepted CA is a separate question that ClientValidate and Reply
// put to VerifyCertificate. Certs and Leaf are set on success only.
Status HelloMessage::Verify() {
  auto certs = certificate::LoadCertsFromBytes(CertPemBlock);
  if (!certs.ok()) return certs.status();
  if (certs->empty()) return Bad("no certificate");
  const certificate::X509Ptr& leaf = certs->front();
  if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) < 0) {
    return Bad("certificate expired");
  }
  EVP_PKEY* pk = X509_get_pubkey(leaf.get());
  if (pk == nullptr) return Bad("x509: " + security::OpenSSLError("no public key"));
  auto ssh = security::NewSSHPublicKey(security::Key::Adopt(pk, false));
  if (!ssh.ok()) return ssh.status();
  // substr would clamp a shorter Raw silently, so the lengths are compared first.
  if (SignedLen > Raw.size()) return Bad("invalid SignatureLen");
  if (Status s = ssh->VerifyBlob(std::string_view(Raw).substr(0, SignedLen), Signature);
      !s.ok()) {
    return s;
  }
  Certs = std::move(*certs);
  Leaf = Certs.front();
  return Status::OK();
}

// Tries one datagram with the full chain, marked 0 of 0, and falls back to fragments when the
// chain does not fit. Each fragment is a complete hello with the same ID, its own signature and
// its own slice of the PEM text.
Result<std::vector<std::vector<uint8_t>>> PackHello(const HelloMessage& m, size_t size,
                                                    const security::Signer& signer,
                                                    size_t sig_len, size_t max_sig_len) {
  std::vector<std::vector<uint8_t>> out;
  HelloMessage whole = m;
  whole.Seq = 0;
  whole.SeqTotal = 0;
  std::vector<uint8_t> buf(size);
  auto r = whole.Marshal(buf, signer, sig_len);
  if (r.ok()) {
    out.push_back(std::move(buf));
    return out;
  }
  if (r.error() != "out of range due to certificate size") return r.status();
  // Room is reckoned with the longest possible signature, so the slices still fit when sig_len is
  // the shorter, usual length; the padding absorbs the difference.
  const long long room = static_cast<long long>(size) -
                         static_cast<long long>(m.HeadSize() + max_sig_len);
  if (room <= 0) return OutOfRange();
  const size_t pem = m.CertPemBlock.size();
  // Rounded up: 2500 bytes of PEM with room for 1000 give (2500 + 999) / 1000 = 3 fragments, the
  // last with 500 bytes and more padding. Seq and SeqTotal are single bytes, hence the limit of
  // 255.
  const size_t count = (pem + static_cast<size_t>(room) - 1) / static_cast<size_t>(room);
  if (count > 255) return OutOfRange();
  Status last;
  for (size_t i = 0; i < count; ++i) {
    HelloMessage f = m;
    f.Seq = static_cast<uint8_t>(i);
    f.SeqTotal = static_cast<uint8_t>(count);
    f.CertPemBlock = m.CertPemBlock.substr(i * static_cast<size_t>(room),
                                           static_cast<size_t>(room));
    std::vector<uint8_t> fb(size);
    auto fr = f.Marshal(fb, signer, sig_len);
    if (!fr.ok()) {
      last = fr.status();
      continue;
    }
    last = Status::OK();
    out.push_back(std::move(fb));
  }
  if (!last.ok()) return last;
  return out;
}

// ---- the fragment registry ---------------------------------------------------------

HelloFragments& MultiHelloMsgs() {
  // One registry for the process, so fragments read by different Hello objects end up in the same
  // place and under the same limits.
  static HelloFragments r;
  return r;
}

// Drops the entry with the lowest order number and takes its bytes and host count off the totals.
// An empty host_only matches every host; the entry named by keep is spared. Returns false when
// nothing qualifies, which ends the callers' loops. The caller holds mu_.
bool HelloFragments::EvictOldestLocked(std::string_view host_only, std::string_view keep) {
  auto oldest = m_.end();
  for (auto it = m_.begin(); it != m_.end(); ++it) {
    if (!host_only.empty() && it->second.host != host_only) continue;
    if (it->first == keep) continue;
    if (oldest == m_.end() || it->second.order < oldest->second.order) oldest = it;
  }
  if (oldest == m_.end()) return false;
  bytes_ -= oldest->second.bytes;
  if (auto h = per_host_.find(oldest->second.host); h != per_host_.end() && --h->second == 0) {
    per_host_.erase(h);
  }
  m_.erase(oldest);
  return true;
}

// Stores one fragment and returns the joined message once the last slot fills; until then the
// result is the error "incomplete". Fragments may come in any order. The joined message takes its
// other fields, Raw and Signature from the fragment that came last.
Result<HelloMessage> HelloFragments::Add(const HelloMessage& frag, std::string_view peer,
                                         std::string_view host) {
  if (frag.SeqTotal < 2 || frag.Seq >= frag.SeqTotal) return Bad("invalid hello message");
  const size_t fbytes = frag.Raw.size() + frag.CertPemBlock.size();
  // The peer address is part of the key, so equal IDs from two peers do not mix.
  std::string key = frag.ID;
  key.append(peer);
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) {
    while ((m_.size() >= kMaxEntries || bytes_ + fbytes > kMaxBytes) &&
           EvictOldestLocked("", "")) {
    }
    // A host at its limit loses its own oldest entry, not another host's. The iterator h is not
    // used after the call, since eviction may erase it.
    if (auto h = per_host_.find(host); h != per_host_.end() && h->second >= kMaxPerHost) {
      EvictOldestLocked(host, "");
    }
    Entry e;
    e.slots.resize(frag.SeqTotal);
    e.created = Clock::now();
    e.order = next_++;
    e.host = std::string(host);
    it = m_.emplace(std::move(key), std::move(e)).first;
    ++per_host_[std::string(host)];
  }
  Entry& e = it->second;
  // The first fragment fixed the number of slots; a later one that claims another total is refused
  // and the entry stays.
  if (e.slots.size() != frag.SeqTotal) return Bad("invalid hello message");
  auto& slot = e.slots[frag.Seq];
  if (slot) {
    // A repeated fragment replaces the earlier copy, so the old size comes off both counts before
    // the new one goes on.
    const size_t old = slot->Raw.size() + slot->CertPemBlock.size();
    e.bytes -= old;
    bytes_ -= old;
  }
  // Checked again because an existing entry grows too. The current entry is kept out of the
  // eviction, as e and slot still refer into it.
  while (bytes_ + fbytes > kMaxBytes && EvictOldestLocked("", it->first)) {
  }
  slot = frag;
  e.bytes += fbytes;
  bytes_ += fbytes;
  for (const auto& s : e.slots) {
    if (!s) return Bad("incomplete");
  }
  HelloMessage whole = frag;
  whole.CertPemBlock.clear();
  for (const auto& s : e.slots) whole.CertPemBlock += s->CertPemBlock;
  // Every fragment's signature must verify under the certificate they
  // make up together: remember the others' signed bytes.
  std::vector<HelloMessage> parts;
  parts.reserve(e.slots.size());
  // The parts are moved out because the entry is erased next. A set that then fails verification
  // is gone, and the sender has to start over.
  for (auto& s : e.slots) parts.push_back(std::move(*s));
  bytes_ -= e.bytes;
  if (auto h = per_host_.find(e.host); h != per_host_.end() && --h->second == 0) {
    per_host_.erase(h);
  }
  m_.erase(it);
  for (HelloMessage& p : parts) {
    // The last fragment is not verified here: its signature travels in the returned message, which
    // UnmarshalMulti verifies.
    if (p.Seq == frag.Seq) continue;
    p.CertPemBlock = whole.CertPemBlock;
    if (Status s = p.Verify(); !s.ok()) return s;
  }
  return whole;
}

// Removes entries strictly older than age, counted from their first fragment; later fragments do
// not extend the time.
size_t HelloFragments::Expire(Clock::duration age, Clock::time_point now) {
  std::lock_guard lock(mu_);
  size_t removed = 0;
  for (auto it = m_.begin(); it != m_.end();) {
    if (now - it->second.created > age) {
      bytes_ -= it->second.bytes;
      if (auto h = per_host_.find(it->second.host); h != per_host_.end() && --h->second == 0) {
        per_host_.erase(h);
      }
      it = m_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t HelloFragments::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

size_t HelloFragments::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::jthread StartHelloFragmentExpiry(Clock::duration period) {
  // The age limit equals the sweep period, so an unfinished entry lasts up to about two periods:
  // with 10 s, one created just after a sweep is not yet 10 s old at the next and goes at the one
  // after.
  return std::jthread([period](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // Nothing notifies this variable; the wait ends by time-out or by the stop request, so
      // joining the thread does not have to sit out a period.
      if (cv.wait_for(lock, stop, period, [] { return false; })) break;
      if (stop.stop_requested()) break;
      MultiHelloMsgs().Expire(period);
    }
  });
}

// ---- the probe state -----------------------------------------------------------------

Result<std::unique_ptr<Hello>> Hello::New(std::shared_ptr<db::Session> sess,
                                          std::string hostname,
                                          std::shared_ptr<hznetwork::Socketer> conn,
                                          std::shared_ptr<const certificate::Certificate> cert,
                                          XKey xpriv, uint32_t version,
                                          std::string server_id) {
  if (!cert) return Status::Err("new hello: no node certificate");
  auto signer = security::NewSignerFromKey(cert->PrivateKey);
  if (!signer.ok()) return signer.status();
  // A trial signature gives the blob length, which the padding needs before the real signing.
  auto probe = signer->Sign("1");
  if (!probe.ok()) return probe.status();
  std::unique_ptr<Hello> h(new Hello());
  h->SignatureLen = probe->Blob.size();
  if (cert->PrivateKey.Type() == security::KeyType::kECDSA) {
    // Size the padding by the length ECDSA blobs have most often.
    std::map<size_t, int> seen;
    // ECDSA lengths vary from one signature to the next, so sixteen samples pick the usual one and
    // Marshal seldom has to repeat. On a tie the shorter length stays, as the map runs upwards and
    // the comparison is strict.
    for (int i = 0; i < 16; ++i) {
      auto s = signer->Sign("1");
      if (s.ok()) ++seen[s->Blob.size()];
    }
    int best = 0;
    for (auto [len, count] : seen) {
      if (count > best) best = count, h->SignatureLen = len;
    }
  }
  h->signer_ = std::move(*signer);
  // Has to come before cert is moved into the object, which leaves the parameter null.
  h->MaxSignatureLen = MaxSigLen(cert->PrivateKey, h->SignatureLen);
  h->cert_ = std::move(cert);
  h->cert_pem_ = ChainPEM(*h->cert_);
  h->sess = std::move(sess);
  h->hostname = std::move(hostname);
  h->Conn = std::move(conn);
  h->xpriv = std::move(xpriv);
  h->Version = version;
  h->ServerID = std::move(server_id);
  // The server ID comes from the argument, then the current configuration, then getServerID.
  if (h->ServerID.empty()) {
    if (auto c = confile::Current(); c && !c->ServerID.empty()) h->ServerID = c->ServerID;
  }
  if (h->ServerID.empty()) h->ServerID = confile::getServerID();
  if (h->Conn && !h->Conn->RemoteAddr().empty()) {
    const hznetwork::UDPAddr& remote = h->Conn->RemoteAddr();
    auto local = h->Conn->Getsockname();
    // A peer reached through one of this machine's own addresses counts as loopback too, which the
    // address range alone would not show.
    h->Loopback = IsLoopback(remote) || (local.ok() && HostText(*local) == HostText(remote));
  }
  if (h->Loopback) {
    // Largest size first. maxrdbytes is the total of validated answer bytes at which Say is
    // satisfied, and it may be reached by several smaller answers together.
    h->sizes = {kHelloLoopback, kHelloLarge, kHelloSmall};
    h->maxrdbytes = 2 * kHelloLarge;
  } else {
    h->sizes = {kHelloLarge, kHelloSmall};
    h->maxrdbytes = kHelloLarge;
  }
  return h;
}

// The fields common to hellos and answers. State, ID and Err are left to the caller, and PackHello
// sets Seq and SeqTotal.
HelloMessage Hello::Template() const {
  HelloMessage m;
  m.Version = Version;
  m.ServerID = ServerID;
  m.XPublicKey = std::string(xpriv.PublicText());
  m.CertPemBlock = cert_pem_;
  return m;
}

bool Hello::Exited() const { return sess && sess->Exited; }

// Shared by both sides. State 1 marks an answer, which must carry an ID that Say recorded; a hello
// with State 0 skips that lookup. Every successful result has passed Verify, so Certs holds at
// least the leaf.
Result<HelloMessage> Hello::UnmarshalMulti(std::span<const uint8_t> dgram,
                                           const hznetwork::UDPAddr& peer) {
  HelloMessage m;
  if (Status s = m.Parse(dgram); !s.ok()) return s;
  if (m.State == 1) {
    if (m.ID.size() != kIDSize) return Bad("xid: invalid ID");
    structs::UID::Bytes b;
    std::memcpy(b.data(), m.ID.data(), kIDSize);
    const std::string text = structs::UID(b).String();
    Clock::time_point sent;
    {
      std::lock_guard lock(tss_mu_);
      auto it = tss_.find(text);
      if (it == tss_.end()) return Bad("unkown hello messsage id");
      sent = it->second;
    }
    // Keeps the smallest round trip seen, so a delayed answer does not raise the estimate.
    MRTT = std::min(MRTT, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent));
  }
  if (m.SeqTotal > 1) {
    auto whole = MultiHelloMsgs().Add(m, peer.String(), HostText(peer));
    if (!whole.ok()) return whole.status();
    m = std::move(*whole);
  }
  if (Status s = m.Verify(); !s.ok()) return s;
  return m;
}

// Takes in one answer datagram. The AEAD, PMTU and byte count change only after the signature,
// certificate and Err checks have passed, so a rejected answer leaves them as they were.
Status Hello::ClientValidate(std::span<const uint8_t> dgram) {
  auto m = UnmarshalMulti(dgram, Conn->RemoteAddr());
  if (!m.ok()) return m.status();
  if (!Loopback && !trust.InsecureServer) {
    auto extra = TrustedCAs(trust);
    if (!extra.ok()) return extra.status();
    // Everything after the leaf serves as intermediates. begin() + 1 is valid because Verify
    // refuses an empty list.
    certificate::CertList presented(m->Certs.begin() + 1, m->Certs.end());
    const std::string host = trust.VerifyHostname ? hostname : "";
    auto v = certificate::VerifyCertificate(host, m->Leaf, *extra, presented);
    if (!v.ok()) return CertError("server " + v.error());
  }
  // The other side reports here why it refused this node's certificate. It is a certificate error,
  // so Say gives up instead of trying again.
  if (!m->Err.empty()) return CertError("client " + m->Err);
  auto aead = m->GetAEAD(xpriv);
  if (!aead.ok()) return aead.status();
  AEAD = std::move(*aead);
  PMTU = std::max(PMTU, dgram.size());
  rdbytes += dgram.size();
  ServerHelloMessage = std::move(*m);
  return Status::OK();
}

// Works in cycles: send one hello per size, then read answers, until maxrdbytes is reached, the
// limit passes, the session leaves the running state or an error ends it. Other failures are
// remembered in last and the next cycle sends again.
Status Hello::Say(const Deadline& limit) {
  if (!Conn) return Status::Err("hello: no socket");
  (void)Conn->SetNonblock(false);
  std::vector<uint8_t> buf(kHelloLoopback);
  Status last;
  const Status refused = Status::Err(ErrnoText(ECONNREFUSED));
  while (!Exited()) {
    if (limit.Done()) return Status::Err("hello timeout/canceled");
    if (sess && sess->Status.load() != db::TransferStatus::kRunning) {
      return Status::Err("transfer " + std::string(db::String(sess->Status.load())));
    }
    for (size_t size : sizes) {
      HelloMessage m = Template();
      // A new ID per size and cycle ties an answer to the send time of its own hello. Earlier IDs
      // stay recorded, so an answer that arrives a cycle late is still matched.
      const structs::UID id = structs::NewUID();
      m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), kIDSize);
      auto dgrams = PackHello(m, size, signer_, SignatureLen, MaxSignatureLen);
      // A size that cannot hold the message even in fragments is passed over; the others are still
      // tried.
      if (!dgrams.ok()) continue;
      // Read before the writes: a prober put off the processor after them
      // would measure a round trip shorter than the path's.
      const Clock::time_point sent = Clock::now();
      bool stop = false;
      for (const auto& d : *dgrams) {
        hznetwork::IOResult w = Conn->Write(d);
        if (!w.ok()) {
          // A connected UDP socket reports an ICMP port unreachable this way, on a write or a
          // read. Nobody is listening, so waiting out the limit would gain nothing.
          if (w.err == ECONNREFUSED) return refused;
          // Too large for the local link with fragmentation off: this size
          // does not pass, the smaller ones still may.
          if (w.err == EMSGSIZE) break;
          stop = true;
          break;
        }
      }
      if (stop) break;
      std::lock_guard lock(tss_mu_);
      tss_[id.String()] = sent;
    }
    (void)Conn->SetTimeout(0, std::chrono::microseconds(kReadWait).count());
    Status cycle;
    // The read count is bounded so that a stream of unrelated datagrams cannot hold off the next
    // send and the checks at the top of the loop.
    for (int i = 0; i < kReadsPerCycle; ++i) {
      hznetwork::IOResult r = Conn->Read(buf);
      if (!r.ok()) {
        if (r.err == ECONNREFUSED) return refused;
        break;
      }
      const size_t n = static_cast<size_t>(r.n);
      if (n < kHelloSmall || buf[0] != kHelloTunnel || buf[1] != 1) continue;
      cycle = ClientValidate(std::span<const uint8_t>(buf.data(), n));
      if (!cycle.ok()) {
        last = cycle;
        // A fragment that leaves its set incomplete ends the reading as well; it stays in the
        // registry, and what is still queued on the socket is read in the next cycle.
        break;
      }
      if (rdbytes >= maxrdbytes) break;
    }
    if (rdbytes >= maxrdbytes) return Status::OK();
    if (IsCertError(cycle)) return cycle;
  }
  return last;
}

// Answers one hello. For a fragmented hello the calls before the last fragment return "incomplete"
// and send nothing.
Status Hello::Reply(std::span<const uint8_t> dgram, const hznetwork::UDPAddr& from) {
  if (dgram.size() < 2 || dgram[1] != 0) return Bad("unknown message");
  if (!Conn) return Status::Err("hello: no socket");
  auto m = UnmarshalMulti(dgram, from);
  if (!m.ok()) return m.status();
  std::string err;
  // Loopback peers and the TransferInsecureClient setting skip the chain check. A failed check
  // still gets an answer, so the client learns the reason from Err.
  if (!IsLoopback(from) && !settings::GetBool("TransferInsecureClient")) {
    certificate::CertList presented(m->Certs.begin() + 1, m->Certs.end());
    auto v = certificate::VerifyCertificate("", m->Leaf, {}, presented);
    if (!v.ok()) err = v.error();
  }
  HelloMessage a = Template();
  a.State = 1;
  a.Version = m->Version;
  a.ID = m->ID;
  a.Err = err;
  // A refused client gets its own public key back instead of this node's. ClientValidate stops at
  // Err before it would use the key.
  if (!err.empty()) a.XPublicKey = m->XPublicKey;
  // Answering at the size received lets the client see that the size passes in both directions,
  // which is what its PMTU records.
  const size_t size = std::min(dgram.size(), kHelloLoopback);
  auto dgrams = PackHello(a, size, signer_, SignatureLen, MaxSignatureLen);
  if (!dgrams.ok()) return dgrams.status();
  for (const auto& d : *dgrams) {
    hznetwork::IOResult w = Conn->WriteTo(d, from);
    if (!w.ok()) return Status::Err(ErrnoText(w.err));
  }
  return Status::OK();
}

}  // namespace brimlet::dtls
