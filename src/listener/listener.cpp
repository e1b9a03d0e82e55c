#include "listener/listener.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "dtls/request.h"
#include "logger/logger.h"
#include "settings/settings.h"
#include "structs/byteorder.h"
#include "structs/closed_connections.h"
#include "v1/v1.h"

namespace brimlet::listener {
namespace {

constexpr uint8_t kKindTerminate = 127;
constexpr uint16_t kTerminateSid = 614;
constexpr std::string_view kTermText = "term message";
constexpr size_t kHead = 12;

}  // namespace

std::optional<std::vector<uint8_t>> Terminate(std::span<const uint8_t> d,
                                              const structs::AEAD& aead) {
  if (d.size() < kMinSessionDatagram) return std::nullopt;
  std::vector<uint8_t> plain(d.size() - kHead - structs::AEAD::kTagSize);
  if (!aead.Open(plain, d.first(kHead), d.subspan(kHead))) return std::nullopt;
  if (d[1] > 2) return std::nullopt;
  std::vector<uint8_t> out(kTerminateSize, 0);
  out[0] = d[0];
  out[1] = kKindTerminate;
  structs::PutU16(out.data() + 2, kTerminateSid);
  structs::PutU64(out.data() + 4, 1);
  uint8_t body[28] = {0};
  std::memcpy(body, kTermText.data(), kTermText.size());
  if (!aead.Seal(std::span<uint8_t>(out.data() + kHead, sizeof body + structs::AEAD::kTagSize),
                 std::span<const uint8_t>(out.data(), kHead), body)) {
    return std::nullopt;
  }
  return out;
}

// ---- the request registry ------------------------------------------------------------

RequestRegistry& MultiRequestMsgs() {
  static RequestRegistry r;
  return r;
}

bool RequestRegistry::Claim(std::string_view sender, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::string key(sender);
  if (m_.count(key) != 0) return false;
  while (m_.size() >= kMaxEntries && !order_.empty()) {
    m_.erase(order_.front().second);
    order_.pop_front();
  }
  m_.emplace(key, now);
  order_.emplace_back(now, std::move(key));
  return true;
}

size_t RequestRegistry::Expire(Clock::duration age, Clock::time_point now) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  while (!order_.empty() && now - order_.front().first > age) {
    m_.erase(order_.front().second);
    order_.pop_front();
    ++n;
  }
  return n;
}

size_t RequestRegistry::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

std::jthread StartRequestExpiry(std::chrono::steady_clock::duration period) {
  return std::jthread([period](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
      MultiRequestMsgs().Expire(period);
    }
  });
}

// ---- the request ids and the sessions per host ----------------------------------------

bool RequestIDs::Claim(std::string_view id) {
  std::lock_guard lock(mu_);
  std::string key(id);
  if (seen_.count(key) != 0) return false;
  while (seen_.size() >= kMaxEntries && !order_.empty()) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.insert(key);
  order_.push_back(std::move(key));
  return true;
}

size_t RequestIDs::Len() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void RequestIDs::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
  order_.clear();
}

PeerSessions::Place::~Place() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->held_.find(host_);
  if (it != owner_->held_.end() && --it->second <= 0) owner_->held_.erase(it);
}

void PeerSessions::SetLimit(int64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = std::max<int64_t>(1, limit);
}

int64_t PeerSessions::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

PeerSessions::Place PeerSessions::Take(const std::string& host) {
  std::lock_guard lock(mu_);
  int64_t& n = held_[host];
  // Entries leave at zero, so a second entry is another host being served.
  if (n >= limit_ && held_.size() > 1) return Place();
  ++n;
  return Place(this, host);
}

int64_t PeerSessions::Held(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(host);
  return it == held_.end() ? 0 : it->second;
}

// ---- the listener ---------------------------------------------------------------------

Server::Server(config::ContextI& ctx, interfaces::NewServer own,
               std::shared_ptr<const certificate::Certificate> cert)
    : ctx_(ctx), own_(v1::Version()), cert_(std::move(cert)) {
  newServers_.emplace(std::string(v1::kVersion), std::move(own));
}

Server::~Server() { Stop(); }

namespace {

Status SetUpFailed(std::string_view msg, const Status& s) {
  return Status{s.code, std::string(msg) + ": " + s.error};
}

// A set-up failure as the process's fatal record: the cause, and the step
// as its message.
[[noreturn]] void FatalSetUp(const Status& s) {
  const size_t colon = s.error.find(": ");
  logger::Fatal(s.error.substr(colon + 2), s.error.substr(0, colon));
}

}  // namespace

Status Server::Open() {
  // A socket that Stop completed is not held any more: a new start opens
  // the endpoint again.
  if (conn_ && !conn_->Done()) return Status::OK();
  endpoint_ = ctx_.GetString("endpoint");
  if (endpoint_.empty()) endpoint_ = "0.0.0.0:55001";
  const auto fail = SetUpFailed;
  auto conn = hznetwork::Socketer::Listen(endpoint_);
  if (!conn.ok()) return fail("ListenUDP", conn.status());
  conn_ = *conn;
  // Per-peer sockets bind the very address the listener got (a port 0 in
  // the configuration means one the kernel chose).
  if (auto bound = conn_->Getsockname(); bound.ok()) endpoint_ = bound->String();
  if (Status s = conn_->SetNonblock(false); !s.ok()) return fail("SetNonblock", s);
  if (Status s = conn_->SetTimeout(1000, 0); !s.ok()) return fail("SetTimeout", s);
  if (Status s = conn_->SetReuse(true); !s.ok()) return fail("SetReuse", s);
  (void)dtls::SetDontFragment(*conn_);
  if (auto r = conn_->SetReadBuffer(8 << 20); !r.ok()) return fail("SetReadBuffer", r.status());
  if (auto r = conn_->SetWriteBuffer(8 << 20); !r.ok()) return fail("SetWriteBuffer", r.status());
  return Status::OK();
}

void Server::Hold() {
  if (Status s = Open(); !s.ok()) FatalSetUp(s);
}

Status Server::Start() {
  const auto fail = SetUpFailed;
  if (Status s = Open(); !s.ok()) return s;
  auto key = dtls::XKey::Generate();
  if (!key.ok()) return fail("failed to create x25519 key", key.status());
  key_ = *key;
  // The ids seen belong to the key: a new key opens none of them.
  requestIDs_.Clear();
  auto hello = dtls::Hello::New(nullptr, "", conn_, cert_, key_, 0);
  if (!hello.ok()) return fail("new hello", hello.status());
  hello_ = std::move(*hello);
  helloExpiry_ = dtls::StartHelloFragmentExpiry();
  requestExpiry_ = StartRequestExpiry();
  int64_t n = settings::GetEqualInt64("NumberofServices");
  if (n <= 0) n = kDefaultServices;
  // A quarter of the readers stays for other hosts while they are served:
  // one busy initiator may still run most of its parallel sessions here.
  peers_.SetLimit(std::max<int64_t>(1, n - n / 4));
  readers_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    readers_.emplace_back([this, i](std::stop_token stop) { Reader(i, stop); });
  }
  return Status::OK();
}

void Server::Listen() {
  if (Status s = Start(); !s.ok()) FatalSetUp(s);
  for (auto& r : readers_) r.join();
  if (conn_) (void)conn_->Complete(*logger::Get());
}

void Server::Stop() {
  for (auto& r : readers_) r.request_stop();
  if (conn_) (void)conn_->Complete(*logger::Get());
  readers_.clear();  // joins
  helloExpiry_ = {};
  requestExpiry_ = {};
}

std::string Server::Address() const {
  if (!conn_) return "";
  auto a = conn_->Getsockname();
  return a.ok() ? a->String() : "";
}

void Server::Reader(int64_t i, std::stop_token stop) {
  logger::Get()->Info().Int("i", i).Msg("transfer serving");
  std::vector<uint8_t> buf(kReaderBuffer);
  while (!stop.stop_requested()) {
    hznetwork::UDPAddr from;
    hznetwork::IOResult r = conn_->ReadFrom(buf, from);
    if (!r.ok() || r.n <= 0) {
      if (conn_->Done()) return;
      continue;
    }
    const auto d = std::span<const uint8_t>(buf.data(), static_cast<size_t>(r.n));
    switch (d[0]) {
      case dtls::kHelloTunnel:
        if (d.size() >= dtls::kHelloSmall) (void)hello_->Reply(d, from);
        break;
      case dtls::kRequestTunnel:
        OnRequest(i, d, from);
        break;
      default:
        OnStray(d, from);
        break;
    }
  }
}

void Server::OnRequest(int64_t i, std::span<const uint8_t> d, const hznetwork::UDPAddr& from) {
  const std::string sender = from.String();
  if (!MultiRequestMsgs().Claim(sender)) {
    // The sender is not served again; a copy of a request refused lately
    // gets the same refusal, which may have been lost.
    if (dtls::IsRequestDatagram(d)) {
      std::vector<uint8_t> again = dtls::RefusedRequests().Repeat(sender, d);
      if (!again.empty()) (void)conn_->WriteTo(again, from);
    }
    return;
  }
  // A snapshot held for the whole request: the process logger may be
  // swapped meanwhile (a settings change), and the old one then lives only
  // as long as someone holds it.
  const std::shared_ptr<const logger::Logger> logp = logger::Get();
  const logger::Logger& log = *logp;
  // Everything that decides whether the request is served comes before its
  // socket: what is dropped costs no descriptor, no thread, no session.
  auto ver = dtls::Ver(d);
  if (!ver.ok()) return;
  const structs::SemVer use = ver->Major() > own_.Major() ? own_ : *ver;
  auto it = newServers_.find(use.String());
  if (it == newServers_.end() || !it->second) {
    log.Info().Int("i", i).Msg("re-serving");
    return;
  }
  // A datagram that does not open is none of a peer's; one that does, with
  // an id already seen, is a copy of a request sent again from elsewhere.
  // Neither is answered: an answer would go to whoever sent the copy.
  dtls::RequestMessage m;
  if (!m.Unmarshal(d, key_).ok()) return;
  if (!requestIDs_.Claim(m.ID)) {
    log.Debug().Str("remote", sender).Msg("replayed request");
    return;
  }
  PeerSessions::Place place = peers_.Take(dtls::HostText(from));
  if (!place) {
    log.Debug().Str("remote", sender).Int("limit", peers_.Limit()).Msg("too many sessions");
    Refuse(d, from, 503, "too many sessions from this peer");
    return;
  }
  auto peer = hznetwork::Socketer::Dial(endpoint_, sender);
  if (peer.ok()) {
    std::shared_ptr<hznetwork::Socketer> conn = *peer;
    (void)dtls::SetDontFragment(*conn);
    std::unique_ptr<interfaces::ServeI> served = it->second();
    if (served) {
      (void)served->Serve(i, conn, key_, d);
    } else {
      (void)conn->Complete(log);
    }
  }
  log.Info().Int("i", i).Msg("re-serving");
}

void Server::Refuse(std::span<const uint8_t> d, const hznetwork::UDPAddr& from, int64_t state,
                    std::string error) {
  auto r = dtls::Requester::Server(nullptr, key_);
  dtls::RequestMessage m;
  if (!r->Validate(d, m).ok()) return;
  db::ResponseToken answer{state, std::move(error)};
  m.Payload = answer.Marshal();
  auto a = r->SealAnswer(std::move(m), key_);
  if (!a.err.ok()) return;
  (void)conn_->WriteTo(a.dgram, from);
  dtls::RefusedRequests().Record(from.String(), d, std::move(a.dgram));
}

void Server::OnStray(std::span<const uint8_t> d, const hznetwork::UDPAddr& from) {
  if (d.size() < kMinSessionDatagram) return;
  auto closed = structs::ClosedConnections().Load(from.String());
  if (!closed || !closed->Aead) return;
  auto t = Terminate(d, *closed->Aead);
  if (t) (void)conn_->WriteTo(*t, from);
}

}  // namespace brimlet::listener
