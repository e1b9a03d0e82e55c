#include "listener/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "db/session.h"
#include "dtls/dialer.h"
#include "dtls/dtls_testing.h"
#include "dtls/request.h"
#include "settings/settings.h"
#include "structs/byteorder.h"
#include "structs/closed_connections.h"
#include "structs/uid.h"
#include "testing/helpers.h"
#include "testing/netns.h"
#include "relay/relay.h"

namespace brimlet::listener {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kToken = "Basic dXNlcjpwYXNz";

// A served side for the tests: checks the credential, answers with a fresh
// key, then sends every sealed datagram back (with a stream id of its own,
// so no nonce repeats) until "bye"; repeated requests are answered again.
class EchoServe : public interfaces::ServeI {
 public:
  static inline std::atomic<int> served{0};

  Status Serve(int64_t, std::shared_ptr<hznetwork::Socketer> conn, const dtls::XKey& xpriv,
               std::span<const uint8_t> dgram) override {
    ++served;
    const logger::Logger log;
    auto done = [&](Status s) {
      (void)conn->Complete(log);
      return s;
    };
    auto r = dtls::Requester::Server(conn, xpriv);
    dtls::RequestMessage m;
    if (Status s = r->Validate(dgram, m); !s.ok()) return done(s);
    std::vector<std::string> parts(m.SeqTotal);
    if (m.Seq < parts.size()) parts[m.Seq] = m.Payload;
    (void)conn->SetTimeout(0, 100000);
    std::vector<uint8_t> buf(listener::kReaderBuffer);
    const auto until = std::chrono::steady_clock::now() + 3s;
    auto missing = [&] {
      for (const auto& p : parts) if (p.empty()) return true;
      return false;
    };
    while (missing() && std::chrono::steady_clock::now() < until) {
      auto rd = conn->Read(buf);
      if (!rd.ok()) continue;
      dtls::RequestMessage f;
      if (!r->Unmarshal(std::span<const uint8_t>(buf.data(), rd.n), f).ok()) continue;
      if (f.Seq < parts.size()) parts[f.Seq] = f.Payload;
    }
    m.Payload.clear();
    for (const auto& p : parts) m.Payload += p;
    auto p = dtls::ParsePayload(m.Payload);
    db::ResponseToken answer;
    if (!p.ok() || p->Token.Token != kToken) {
      answer.State = 401;
      answer.Err = "unauthorized";
      m.Payload = answer.Marshal();
      (void)r->Echo(m, xpriv, *conn);
      return done(Status{401, "unauthorized"});
    }
    auto fresh = *dtls::XKey::Generate();
    answer.State = 200;
    m.Payload = answer.Marshal();
    auto e = r->Echo(m, fresh, *conn);
    if (!e.err.ok()) return done(e.err);
    conn->SetAEAD(e.aead);
    const auto stop = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < stop) {
      auto rd = conn->Read(buf);
      if (!rd.ok()) continue;
      std::span<uint8_t> d(buf.data(), rd.n);
      if (dtls::IsRequestDatagram(d)) {
        (void)r->Echo(m, fresh, *conn);
        continue;
      }
      if (d[0] == dtls::kRequestTunnel) continue;  // answers are never answered
      auto plain = conn->Decrypt(d);
      if (!plain.ok()) continue;
      const std::string body(reinterpret_cast<const char*>(plain->data() + 12), plain->size() - 12);
      if (body == "bye") break;
      std::vector<uint8_t> out(plain->begin(), plain->end());
      structs::PutU16(out.data() + 2, 0xffff);
      (void)conn->EncWrite(out);
    }
    structs::ClosedConnections().Store(conn->RemoteAddr().String(), e.aead);
    return done(Status::OK());
  }
};

struct Node {
  std::shared_ptr<const certificate::Certificate> cert = dtls::testing::SelfSigned();
  std::unique_ptr<config::ContextI> ctx = config::NewContext();
  std::unique_ptr<Server> srv;

  explicit Node(std::string endpoint = "127.0.0.1:0") {
    ctx->Set("endpoint", endpoint);
    srv = std::make_unique<Server>(*ctx, [] { return std::make_unique<EchoServe>(); }, cert);
  }
  Status Start() { return srv->Start(); }
};

// The initiating side of one session: dial, request, and then sealed
// datagrams over the session key.
struct Client {
  std::shared_ptr<const certificate::Certificate> cert = dtls::testing::SelfSigned();
  std::shared_ptr<db::Session> sess = std::make_shared<db::Session>();
  dtls::XKey xpriv = *dtls::XKey::Generate();
  std::unique_ptr<dtls::Hello> hello;
  std::unique_ptr<dtls::Requester> req;
  db::ResponseToken answer;
  std::vector<std::string> errors;
  dtls::Trust trust;

  Client() {
    sess->Status = db::TransferStatus::kRunning;
    sess->Spec = std::make_shared<db::Spec>();
  }
  Status Connect(const std::string& address, std::string_view token = kToken,
                 size_t payload_pad = 0) {
    dtls::Dialer d(sess, address, trust);
    auto r = d.Dial(logger::Logger(), cert, xpriv, 0, 5s);
    errors = r.errors;
    if (!r.hello) return Status::Err(errors.empty() ? "no hello" : errors[0]);
    hello = std::move(r.hello);
    req = dtls::Requester::Client(hello->Conn, hello.get(), xpriv, sess);
    db::Token t;
    (void)t.SetToken(token);
    const std::string json = R"({"id":"se.x.0","pad":")" + std::string(payload_pad, 'p') + "\"}";
    if (Status s = req->Reqest(dtls::MakePayload(t, json), dtls::Deadline::In(5s)); !s.ok()) {
      return s;
    }
    if (Status s = answer.Unmarshal(req->ServerRequestMessage.Payload); !s.ok()) return s;
    if (answer.State == 200) hello->Conn->SetAEAD(req->AEAD);
    return Status::OK();
  }
  // A sealed datagram of tunnel 16, the given kind and packet id.
  bool Send(std::string_view body, uint8_t kind = 0, uint64_t id = 1, uint8_t tunnel = 16) {
    std::vector<uint8_t> d(12 + body.size());
    d[0] = tunnel;
    d[1] = kind;
    structs::PutU16(d.data() + 2, 1);
    structs::PutU64(d.data() + 4, id);
    std::memcpy(d.data() + 12, body.data(), body.size());
    return hello->Conn->EncWrite(d).ok();
  }
  // The default wait only ends one that would otherwise hang.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds wait = 60s) {
    (void)hello->Conn->SetTimeout(0, std::chrono::microseconds(wait).count());
    std::vector<uint8_t> buf(16384);
    hznetwork::IOResult r;
    do {  // late hello answers may still be queued
      r = hello->Conn->Read(buf);
    } while (r.ok() && (buf[0] == dtls::kHelloTunnel || buf[0] == dtls::kRequestTunnel));
    if (!r.ok()) return std::nullopt;
    buf.resize(r.n);
    return buf;
  }
  std::string Open(std::vector<uint8_t> d) {
    auto p = hello->Conn->Decrypt(d);
    if (!p.ok()) return "<" + p.error() + ">";
    return std::string(reinterpret_cast<const char*>(p->data() + 12), p->size() - 12);
  }
};


// Two nodes with certificates of their own on loopback: hello, request,
// the accepting answer, sealed datagrams both ways, and after the end the
// terminate packet for a late datagram (and nothing for the others).
TEST(Listener, ServesASessionEndToEnd) {
  Node node;
  ASSERT_TRUE(node.Start().ok());
  Client c;
  Status s = c.Connect(node.srv->Address());
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_EQ(c.answer.State, 200);
  EXPECT_EQ(c.hello->PMTU, dtls::kHelloLoopback);
  // The session key is not the hello key.
  EXPECT_NE(c.req->AEAD.get(), c.hello->AEAD.get());
  ASSERT_TRUE(c.Send("ping"));
  auto back = c.Receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(c.Open(*back), "ping");
  ASSERT_TRUE(c.Send("bye", 0, 2));
  // Served and closed: a late datagram reaches the listening socket and
  // draws a terminate; until the served socket is gone it takes them.
  std::optional<std::vector<uint8_t>> term;
  ASSERT_TRUE(brimlet::testing::Eventually([&] {
    if (!structs::ClosedConnections().Load(c.hello->Conn->Getsockname()->String())) return false;
    if (!c.Send("late", 1, 3)) return false;
    term = c.Receive(100ms);
    return term.has_value();
  }));
  ASSERT_EQ(term->size(), kTerminateSize);
  EXPECT_EQ((*term)[0], 16);
  EXPECT_EQ((*term)[1], 127);
  EXPECT_EQ(structs::GetU16(term->data() + 2), 614);
  EXPECT_EQ(structs::GetU64(term->data() + 4), 1u);
  EXPECT_EQ(c.Open(*term), std::string("term message") + std::string(16, '\0'));
  // Kind 18 (content) and a 28-byte datagram get nothing: what comes back
  // before the terminate of a late datagram sent after them, on tunnels of
  // their own (terminates echo the tunnel), is at most more terminates of
  // the tunnel 16 datagrams above.
  ASSERT_TRUE(c.Send("content", 18, 4, 19));
  std::vector<uint8_t> tiny(28, 20);
  (void)c.hello->Conn->Write(tiny);
  ASSERT_TRUE(c.Send("late", 1, 5, 17));
  std::vector<int> answered;
  std::optional<std::vector<uint8_t>> next;
  ASSERT_TRUE(brimlet::testing::Eventually([&] {
    next = c.Receive(100ms);
    if (!next) return false;
    if ((*next)[0] == 17) return true;
    if ((*next)[0] != 16) answered.push_back((*next)[0]);
    return false;
  }));
  EXPECT_TRUE(answered.empty()) << answered.front();
  EXPECT_EQ((*next)[1], 127);
}

TEST(Listener, TerminatePacketRules) {
  auto key = *structs::AEAD::New(std::vector<uint8_t>(32, 3));
  std::vector<uint8_t> d(12 + 17 + 16, 0);
  d[0] = 19;
  d[1] = 2;
  std::vector<uint8_t> plain(17, 'x');
  ASSERT_TRUE(key->Seal(std::span<uint8_t>(d.data() + 12, 33), std::span<const uint8_t>(d.data(), 12), plain));
  auto t = Terminate(d, *key);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 56u);
  EXPECT_EQ((*t)[0], 19);
  std::vector<uint8_t> bad = d;
  bad[1] = 3;  // the kind is part of the nonce: it no longer opens either
  EXPECT_FALSE(Terminate(bad, *key));
  EXPECT_FALSE(Terminate(std::span<const uint8_t>(d.data(), 28), *key));
}

// A wrong credential is refused with the state and text the served side
// chose; a request longer than the PMTU arrives in fragments.
TEST(Listener, RefusalsAndFragmentedRequests) {
  Node node;
  ASSERT_TRUE(node.Start().ok());
  Client bad;
  ASSERT_TRUE(bad.Connect(node.srv->Address(), "Basic bm9wZQ==").ok());
  EXPECT_EQ(bad.answer.State, 401);
  EXPECT_EQ(bad.answer.Err.value_or(""), "unauthorized");
  Client big;
  Status s = big.Connect(node.srv->Address(), kToken, 40000);
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_GT(big.req->clientRequestMessages.size(), 2u);
  EXPECT_EQ(big.answer.State, 200);
  (void)big.Send("bye", 0, 2);
}

// The relay drops the first three answers of the listener: the next cycle
// of probes gets through.
TEST(Listener, SurvivesLostAnswers) {
  Node node;
  ASSERT_TRUE(node.Start().ok());
  brimlet::relay::RelayOptions o;
  o.target = node.srv->Address();
  o.reverse.drop_first = 3;
  auto relay = brimlet::relay::UDPRelay::Start(o);
  ASSERT_TRUE(relay.ok()) << relay.error();
  Client c;
  Status s = c.Connect((*relay)->Address());
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_EQ(c.answer.State, 200);
  EXPECT_GE((*relay)->Reverse().dropped_first, 3u);
  ASSERT_TRUE(c.Send("through the relay"));
  auto back = c.Receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(c.Open(*back), "through the relay");
  (void)c.Send("bye", 0, 2);
}

// Two initiators at once: each gets a connected socket of its own and its
// own session key.
TEST(Listener, ConcurrentInitiators) {
  Node node;
  ASSERT_TRUE(node.Start().ok());
  Client a, b;
  auto fa = std::async(std::launch::async, [&] { return a.Connect(node.srv->Address()); });
  auto fb = std::async(std::launch::async, [&] { return b.Connect(node.srv->Address()); });
  ASSERT_TRUE(fa.get().ok());
  ASSERT_TRUE(fb.get().ok());
  ASSERT_TRUE(a.Send("from a"));
  ASSERT_TRUE(b.Send("from b"));
  auto ra = a.Receive();
  auto rb = b.Receive();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(a.Open(*ra), "from a");
  EXPECT_EQ(b.Open(*rb), "from b");
  (void)a.Send("bye", 0, 2);
  (void)b.Send("bye", 0, 2);
}

// Requests by version: 1.0.0 has no served side, 2.0.0 is served as
// 1.1.0; a hello of 945 bytes is dropped, one of 946 answered in kind.
TEST(Listener, VersionsAndHelloSizes) {
  Node node;
  ASSERT_TRUE(node.Start().ok());
  auto ask = [&](std::string version) {
    Client c;
    dtls::Dialer d(c.sess, node.srv->Address());
    auto r = d.Dial(logger::Logger(), c.cert, c.xpriv, 0, 5s);
    if (!r.hello) return -1;
    dtls::RequestMessage m;
    m.Version = version;
    const structs::UID id = structs::NewUID();
    m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
    m.XPublicKey = std::string(c.xpriv.PublicText());
    db::Token t;
    (void)t.SetToken(kToken);
    m.Payload = dtls::MakePayload(t, "{}");
    auto dg = m.Marshal(*r.hello->AEAD);
    (void)r.hello->Conn->Write(*dg);
    (void)r.hello->Conn->SetTimeout(0, 500000);
    std::vector<uint8_t> buf(16384);
    hznetwork::IOResult rd;
    do {  // late hello answers may still be queued
      rd = r.hello->Conn->Read(buf);
    } while (rd.ok() && buf[0] != dtls::kRequestTunnel);
    if (!rd.ok()) return 0;
    dtls::RequestMessage a;
    if (!a.Open(std::span<const uint8_t>(buf.data(), rd.n), *r.hello->AEAD).ok()) return -2;
    db::ResponseToken tok;
    (void)tok.Unmarshal(a.Payload);
    return static_cast<int>(tok.State);
  };
  const int before = EchoServe::served.load();
  EXPECT_EQ(ask("1.0.0"), 0);
  EXPECT_EQ(EchoServe::served.load(), before);
  EXPECT_EQ(ask("2.0.0"), 200);
  EXPECT_EQ(EchoServe::served.load(), before + 1);

  auto conn = *hznetwork::Socketer::DialWithouRTT("", node.srv->Address());
  auto cert = dtls::testing::SelfSigned();
  auto signer = *security::NewSignerFromKey(cert->PrivateKey);
  dtls::HelloMessage probe;
  const structs::UID id = structs::NewUID();
  probe.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
  probe.ServerID = "x.y";
  probe.XPublicKey = std::string(dtls::XKey::Generate()->PublicText());
  probe.CertPemBlock = certificate::NodeCertPEM();
  auto d = dtls::PackHello(probe, dtls::kHelloSmall, signer, 64, 64);
  ASSERT_TRUE(d.ok());
  std::vector<uint8_t> short_one((*d)[0].begin(), (*d)[0].end() - 1);
  (void)conn->Write(short_one);
  (void)conn->SetTimeout(0, 300000);
  std::vector<uint8_t> buf(16384);
  EXPECT_FALSE(conn->Read(buf).ok());
  (void)conn->Write((*d)[0]);
  auto rd = conn->Read(buf);
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(rd.n, 946);
  EXPECT_EQ(buf[1], 1);
  // A probe claiming to be an answer gets nothing.
  std::vector<uint8_t> as_answer = (*d)[0];
  as_answer[1] = 1;
  (void)conn->Write(as_answer);
  EXPECT_FALSE(conn->Read(buf).ok());
}

TEST(Listener, RequestRegistryIsOneStepAndBounded) {
  RequestRegistry reg;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(reg.Claim("1.2.3.4:5", t0));
  EXPECT_FALSE(reg.Claim("1.2.3.4:5", t0));
  for (size_t i = 0; i < RequestRegistry::kMaxEntries + 10; ++i) {
    (void)reg.Claim("10.0.0.1:" + std::to_string(i), t0 + 1s);
  }
  EXPECT_EQ(reg.Len(), RequestRegistry::kMaxEntries);
  EXPECT_EQ(reg.Expire(2min, t0 + 3min), RequestRegistry::kMaxEntries);
  EXPECT_TRUE(reg.Claim("1.2.3.4:5", t0 + 3min));
}

TEST(Listener, RequestIDsAreOneStepAndBounded) {
  RequestIDs ids;
  auto id = [](size_t i) {
    std::string s(12, '\0');
    structs::PutU64(reinterpret_cast<uint8_t*>(s.data()), i);
    return s;
  };
  EXPECT_TRUE(ids.Claim(id(0)));
  EXPECT_FALSE(ids.Claim(id(0)));
  for (size_t i = 1; i <= RequestIDs::kMaxEntries; ++i) ASSERT_TRUE(ids.Claim(id(i)));
  // Full: the oldest id made room, the newest are still known.
  EXPECT_EQ(ids.Len(), RequestIDs::kMaxEntries);
  EXPECT_FALSE(ids.Claim(id(RequestIDs::kMaxEntries)));
  EXPECT_FALSE(ids.Claim(id(1)));
  EXPECT_TRUE(ids.Claim(id(0)));
  ids.Clear();
  EXPECT_EQ(ids.Len(), 0u);
  EXPECT_TRUE(ids.Claim(id(1)));
}

TEST(Listener, PeerSessionsHoldUpToTheLimitPerHostWhileOthersAreServed) {
  PeerSessions peers;
  peers.SetLimit(0);
  EXPECT_EQ(peers.Limit(), 1);  // one session per host at the least
  peers.SetLimit(2);
  // Served alone, a host goes past its share.
  std::vector<std::optional<PeerSessions::Place>> a;
  for (int i = 0; i < 3; ++i) a.emplace_back(peers.Take("10.0.0.1"));
  for (const auto& p : a) EXPECT_TRUE(*p);
  EXPECT_EQ(peers.Held("10.0.0.1"), 3);
  // Once another host is served, a host at its share gets no more, and the
  // other host only up to its own.
  std::optional<PeerSessions::Place> b(peers.Take("10.0.0.2"));
  ASSERT_TRUE(*b);
  EXPECT_FALSE(peers.Take("10.0.0.1"));
  std::optional<PeerSessions::Place> b2(peers.Take("10.0.0.2"));
  EXPECT_TRUE(*b2);
  EXPECT_FALSE(peers.Take("10.0.0.2"));
  EXPECT_EQ(peers.Held("10.0.0.2"), 2);
  // A place not kept is given back at once; a moved one once, by the place
  // that held it last.
  EXPECT_TRUE(peers.Take("10.0.0.3"));
  EXPECT_EQ(peers.Held("10.0.0.3"), 0);
  {
    PeerSessions::Place moved = std::move(*a[0]);
    EXPECT_FALSE(*a[0]);
    EXPECT_EQ(peers.Held("10.0.0.1"), 3);
  }
  EXPECT_EQ(peers.Held("10.0.0.1"), 2);
  a[1].reset();
  std::optional<PeerSessions::Place> c(peers.Take("10.0.0.1"));
  EXPECT_TRUE(*c);
  EXPECT_FALSE(peers.Take("10.0.0.1"));
  // The other host gone, the first is served alone again.
  b.reset();
  b2.reset();
  EXPECT_EQ(peers.Held("10.0.0.2"), 0);
  auto more = peers.Take("10.0.0.1");
  EXPECT_TRUE(more);
  EXPECT_EQ(peers.Held("10.0.0.1"), 3);
}

// A served side that accepts and then holds its reader until released.
class HoldServe : public interfaces::ServeI {
 public:
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool released = false;

  static void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  Status Serve(int64_t, std::shared_ptr<hznetwork::Socketer> conn, const dtls::XKey& xpriv,
               std::span<const uint8_t> dgram) override {
    auto r = dtls::Requester::Server(conn, xpriv);
    dtls::RequestMessage m;
    if (r->Validate(dgram, m).ok()) {
      db::ResponseToken ok{200, std::nullopt};
      m.Payload = ok.Marshal();
      (void)r->Echo(m, *dtls::XKey::Generate(), *conn);
      std::unique_lock lock(mu);
      cv.wait(lock, [] { return released; });
    }
    (void)conn->Complete(logger::Logger());
    return Status::OK();
  }
};

// A request as an initiator seals it for the listener's key, from a socket
// on `host`; the state of the answer (0: none within the wait).
struct RawRequest {
  std::shared_ptr<hznetwork::Socketer> conn;
  dtls::XKey xpriv = *dtls::XKey::Generate();
  std::shared_ptr<structs::AEAD> helloKey;
  std::vector<uint8_t> dgram;

  RawRequest(const std::string& host, const Server& srv) {
    auto c = hznetwork::Socketer::DialWithouRTT(host + ":0", srv.Address());
    EXPECT_TRUE(c.ok()) << c.error();
    conn = *c;
    helloKey = *dtls::GetAEAD(xpriv, srv.Key().PublicText());
    dtls::RequestMessage m;
    m.Version = "1.1.0";
    const structs::UID id = structs::NewUID();
    m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
    m.XPublicKey = std::string(xpriv.PublicText());
    m.PMTU = 1400;
    db::Token t;
    (void)t.SetToken(kToken);
    m.Payload = dtls::MakePayload(t, "{}");
    dgram = *m.Marshal(*helloKey);
  }
  db::ResponseToken Ask() {
    db::ResponseToken answer;
    (void)conn->Write(dgram);
    (void)conn->SetTimeout(5, 0);
    std::vector<uint8_t> buf(16384);
    auto rd = conn->Read(buf);
    if (!rd.ok()) return answer;
    dtls::RequestMessage a;
    EXPECT_TRUE(a.Open(std::span<const uint8_t>(buf.data(), rd.n), *helloKey).ok());
    (void)answer.Unmarshal(a.Payload);
    return answer;
  }
};

// A listener of `readers` readers whose served sessions hold their reader
// until the listener goes.
struct HoldingListener {
  std::unique_ptr<config::ContextI> ctx = config::NewContext();
  std::unique_ptr<Server> srv;

  explicit HoldingListener(int readers) {
    auto tree = settings::ParseGlobalSettings(R"({"transfer":{"number_of_services":)" +
                                              std::to_string(readers) + "}}");
    EXPECT_TRUE(tree.ok()) << tree.error();
    settings::SetConfigLayer(std::make_shared<settings::GlobalSettings>(std::move(*tree)));
    ctx->Set("endpoint", std::string("127.0.0.1:0"));
    HoldServe::released = false;
    srv = std::make_unique<Server>(*ctx, [] { return std::make_unique<HoldServe>(); },
                                   dtls::testing::SelfSigned());
    EXPECT_TRUE(srv->Start().ok());
    settings::SetConfigLayer(nullptr);
  }
  ~HoldingListener() {
    HoldServe::Release();
    srv->Stop();
  }
  std::vector<std::unique_ptr<RawRequest>> Requests(const std::string& host, int n) const {
    std::vector<std::unique_ptr<RawRequest>> r;
    for (int i = 0; i < n; ++i) r.push_back(std::make_unique<RawRequest>(host, *srv));
    return r;
  }
};

// While another host is served, one host holds at most three quarters of
// the readers: its next request is refused with a reason.
TEST(Listener, BoundsTheSessionsOfOnePeerWhileAnotherIsServed) {
  // Eight readers: a share of six, and one reader left to answer the refusal.
  HoldingListener l(8);
  auto b = l.Requests("127.0.0.2", 1);
  EXPECT_EQ(b[0]->Ask().State, 200);
  auto a = l.Requests("127.0.0.1", 7);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i]->Ask().State, 200) << i;
  const db::ResponseToken refused = a[6]->Ask();
  EXPECT_EQ(refused.State, 503);
  EXPECT_EQ(refused.Err.value_or(""), "too many sessions from this peer");
  // The initiator resends its request when the refusal was lost: the copy
  // is from a sender not served again, yet draws the same refusal.
  const db::ResponseToken again = a[6]->Ask();
  EXPECT_EQ(again.State, 503);
  EXPECT_EQ(again.Err.value_or(""), "too many sessions from this peer");
}

// Served alone, a host may take every reader: an initiator runs as many
// sessions at once as a listener has readers by default.
TEST(Listener, AHostServedAloneTakesEveryReader) {
  HoldingListener l(4);
  for (auto& r : l.Requests("127.0.0.1", 4)) EXPECT_EQ(r->Ask().State, 200);
}

// A log sink whose end is seen: the records it took, and whether it has
// gone (its logger let go of it), kept where the test can still read them.
struct SinkEnd {
  std::mutex mu;
  std::vector<std::string> lines;
  bool gone = false;
  bool written_after_gone = false;
};
class WatchedSink : public logger::Sink {
 public:
  explicit WatchedSink(std::shared_ptr<SinkEnd> end) : end_(std::move(end)) {}
  ~WatchedSink() override {
    std::lock_guard lock(end_->mu);
    end_->gone = true;
  }
  void Write(std::string_view line, logger::LogLevel) override {
    std::lock_guard lock(end_->mu);
    if (end_->gone) end_->written_after_gone = true;
    end_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<SinkEnd> end_;
};

// The process logger is swapped while a request is served (a settings
// change does that in a daemon): the reader serving it keeps writing to
// the logger it began with, which lives until the request is done, rather
// than to one the swap has already freed.
TEST(Listener, ALoggerSwappedDuringARequestOutlivesIt) {
  {
    std::lock_guard lock(HoldServe::mu);
    HoldServe::released = false;
  }
  const std::shared_ptr<const logger::Logger> previous = logger::Get();
  auto end = std::make_shared<SinkEnd>();
  logger::Set(logger::Logger(std::make_shared<WatchedSink>(end), logger::LogLevel::Trace, false));
  auto ctx = config::NewContext();
  ctx->Set("endpoint", std::string("127.0.0.1:0"));
  Server srv(*ctx, [] { return std::make_unique<HoldServe>(); }, dtls::testing::SelfSigned());
  ASSERT_TRUE(srv.Start().ok());
  RawRequest a("127.0.0.1", srv);
  EXPECT_EQ(a.Ask().State, 200);  // served, and held there

  logger::Set(*previous);
  {
    std::lock_guard lock(end->mu);
    EXPECT_FALSE(end->gone) << "the logger of a request in progress was freed under it";
  }
  HoldServe::Release();
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(end->mu);
    return end->gone;
  }, 30s)) << "the request's logger was never let go";
  srv.Stop();
  std::lock_guard lock(end->mu);
  EXPECT_FALSE(end->written_after_gone);
  EXPECT_TRUE(std::any_of(end->lines.begin(), end->lines.end(), [](const std::string& l) {
    return l.find("\"re-serving\"") != std::string::npos;
  })) << "the request's end was not logged where it began";
}

TEST(Listener, SetUpFailuresNameTheirStep) {
  auto ctx = config::NewContext();
  ctx->Set("endpoint", std::string("256.1.1.1:1"));
  Server srv(*ctx, [] { return std::make_unique<EchoServe>(); }, dtls::testing::SelfSigned());
  Status s = srv.Start();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error.rfind("ListenUDP: ", 0), 0u) << s.error;
  Server nocert(*ctx, nullptr, nullptr);
  ctx->Set("endpoint", std::string("127.0.0.1:0"));
  EXPECT_EQ(nocert.Start().error.rfind("new hello: ", 0), 0u);
}

// Two hosts joined by a veth link: the link's MTU decides the PMTU, the
// initiator checks the listener's certificate (refused until a trusted CA
// names it), the listener does not check the initiator's by default.
TEST(ListenerNetns, PathProbingAndCertificateChecks) {
  for (int mtu : {1500, 1200}) {
    auto ns = brimlet::testing::NetnsPair::Make(mtu);
    if (!ns.ok()) GTEST_SKIP() << "no network namespaces here: " << ns.error();
    const std::string server_ip = (*ns)->ip(0);
    auto node_cert = dtls::testing::SelfSigned({"udp://" + server_ip + ":55001"});
    const std::string node_pem = certificate::NodeCertPEM();
    auto ctx = config::NewContext();
    ctx->Set("endpoint", server_ip + ":0");
    Server srv(*ctx, [] { return std::make_unique<EchoServe>(); }, node_cert);
    ASSERT_TRUE((*ns)->RunIn(0, [&] { return srv.Start(); }).ok());
    const std::string addr = srv.Address();

    auto dial = [&](std::string ca) {
      return (*ns)->RunIn(1, [&] {
        Client c;
        c.trust.CAs = {ca};
        Status s = c.Connect(addr);
        return std::make_pair(s, c.hello ? c.hello->PMTU : 0);
      });
    };
    auto [refused, none] = dial("");
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.find("server x509: "), std::string::npos) << refused.error;
    auto [ok, pmtu] = dial(node_pem);
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(pmtu, mtu >= 1500 ? dtls::kHelloLarge : dtls::kHelloSmall) << "mtu " << mtu;
    srv.Stop();
  }
}

}  // namespace
}  // namespace brimlet::listener
