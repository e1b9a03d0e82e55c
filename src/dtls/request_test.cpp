#include "dtls/request.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "db/session.h"
#include "dtls/dtls_testing.h"
#include "structs/uid.h"

namespace brimlet::dtls {
namespace {

using namespace std::chrono_literals;

RequestMessage Sample(const XKey& k, std::string payload = "payload") {
  RequestMessage m;
  m.Version = "1.1.0";
  const structs::UID id = structs::NewUID();
  m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
  m.XPublicKey = std::string(k.PublicText());
  m.PMTU = 1440;
  m.MRTT = 1234567;
  m.Payload = std::move(payload);
  return m;
}

TEST(RequestMessage, SealsOpensAndBindsItsHead) {
  auto client = *XKey::Generate();
  auto server = *XKey::Generate();
  auto key = *GetAEAD(client, server.PublicText());
  RequestMessage m = Sample(client);
  auto d = m.Marshal(*key);
  ASSERT_TRUE(d.ok());
  RequestMessage got;
  ASSERT_TRUE(got.Unmarshal(*d, server).ok());
  EXPECT_EQ(got.Payload, "payload");
  EXPECT_EQ(got.PMTU, 1440);
  EXPECT_EQ(got.MRTT, 1234567);
  EXPECT_EQ(got.ID, m.ID);
  // Any change of the clear head up to SeqTotal, of the id or of the
  // sealed part keeps it from opening.
  for (size_t i = 0; i < d->size(); ++i) {
    if (i == 2 || i == 3) continue;  // the version length: a parse error instead
    std::vector<uint8_t> bad = *d;
    bad[i] ^= 0x20;
    RequestMessage r;
    EXPECT_FALSE(r.Unmarshal(bad, server).ok()) << "byte " << i;
  }
  EXPECT_EQ(Ver(*d)->String(), "1.1.0");
}

TEST(RequestMessage, ParseErrors) {
  auto server = *XKey::Generate();
  auto client = *XKey::Generate();
  auto key = *GetAEAD(client, server.PublicText());
  RequestMessage m = Sample(client);
  const std::vector<uint8_t> good = *m.Marshal(*key);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  // An inner record of 10 bytes: sealed by the right key, too short.
  std::vector<uint8_t> short_inner = cut(4 + 5 + 8 + 2 + 12 + 2 + 32);
  {
    std::vector<uint8_t> inner(10, 0);
    std::vector<uint8_t> out(inner.size() + 16);
    (void)key->Seal(out, m.Nonce(), inner, std::span<const uint8_t>(good.data(), 4 + 5 + 8));
    short_inner.insert(short_inner.end(), out.begin(), out.end());
  }
  struct Case {
    std::vector<uint8_t> d;
    std::string error;
  } cases[] = {
      {cut(3), "invalid header"},
      {cut(4), "invalid VersionLen"},
      {cut(9 + 4), "invalid IDLen"},
      {cut(9 + 8 + 2 + 5), "invalid IDLen"},
      {cut(9 + 8 + 2 + 12 + 1), "invalid XPublicKeyLen"},
      {cut(9 + 8 + 2 + 12 + 2 + 10), "invalid XPublicKeyLen"},
      {cut(good.size() - 1), std::string(structs::AEAD::kErrOpen)},
      {short_inner, "invalid MRTT format"},
  };
  for (const Case& c : cases) {
    RequestMessage r;
    EXPECT_EQ(r.Unmarshal(c.d, server).error, c.error);
  }
  EXPECT_EQ(Ver(cut(3)).error(), "invalid header");
  std::vector<uint8_t> v = good;
  v[4] = 'x';
  EXPECT_FALSE(Ver(v).ok());
}

TEST(RequestPayload, SplitsAtTheSessionRecord) {
  db::Token t;
  ASSERT_TRUE(t.SetToken("Basic dXNlcjpwYS9zcw==/x").ok());  // Base64 holding "/"
  const std::string p = MakePayload(t, R"({"id":"se.1"})");
  auto r = ParsePayload(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Token.Token, t.Token);
  EXPECT_EQ(r->Token.Type, db::kTokenBasic);
  EXPECT_EQ(r->Session, R"({"id":"se.1"})");
  EXPECT_EQ(ParsePayload("no record").error(), "invalid request format");
  EXPECT_EQ(ParsePayload("/{}").error(), "invalid request format");
  EXPECT_EQ(ParsePayload("ab/{}").error(), "invalid format");
}

// The nonce rule: fragments share the id but not the nonce, and answers
// differ from every fragment and from each other.
TEST(RequestMessage, NoncesNeverRepeat) {
  auto k = *XKey::Generate();
  RequestMessage m = Sample(k);
  std::set<std::array<uint8_t, 12>> seen;
  for (uint32_t seq = 0; seq < 50; ++seq) {
    m.State = 0;
    m.Seq = seq;
    EXPECT_TRUE(seen.insert(m.Nonce()).second);
    m.State = 1;
    EXPECT_TRUE(seen.insert(m.Nonce()).second);
  }
}

struct Pair {
  std::shared_ptr<const certificate::Certificate> cert = testing::SelfSigned();
  testing::Responder responder{testing::SelfSigned()};
  std::shared_ptr<db::Session> sess = std::make_shared<db::Session>();
  std::shared_ptr<hznetwork::Socketer> conn;
  std::unique_ptr<Hello> hello;
  XKey xpriv = *XKey::Generate();

  Pair() {
    sess->Status = db::TransferStatus::kRunning;
    conn = *hznetwork::Socketer::DialWithouRTT("", responder.Address());
    hello = Hello::New(sess, "", conn, cert, xpriv, 0, "a.b").value();
  }
};

// A request exactly the PMTU long is one datagram; one byte more makes two
// fragments, the first exactly the PMTU.
// A refusal goes again only for an exact copy of its request from the
// same sender, for a while and a bounded number of times, and the oldest
// refusals make room when there are too many.
TEST(RequestRefusals, RepeatsOnlyAnExactCopyFromItsSender) {
  using Clock = RequestRefusals::Clock;
  const Clock::time_point t0 = Clock::now();
  RequestRefusals r;
  const std::vector<uint8_t> req{10, 0, 1, 2, 3}, answer{10, 1, 9, 9};
  r.Record("10.0.0.1:5000", req, answer, t0);
  std::vector<uint8_t> other = req;
  other.back() ^= 1;
  const std::vector<uint8_t> none;
  struct Case {
    const char* name;
    const char* sender;
    const std::vector<uint8_t>& request;
    Clock::duration after;
    const std::vector<uint8_t>& want;
  } cases[] = {
      {"the copy", "10.0.0.1:5000", req, 1s, answer},
      {"another sender", "10.0.0.1:5001", req, 1s, none},
      {"another request", "10.0.0.1:5000", other, 1s, none},
      {"too late", "10.0.0.1:5000", req, RequestRefusals::kHeld + 1s, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Repeat(c.sender, c.request, t0 + c.after), c.want);
  }
  for (int i = 1; i < RequestRefusals::kMaxRepeats; ++i) {
    EXPECT_EQ(r.Repeat("10.0.0.1:5000", req, t0 + 2s), answer) << i;
  }
  EXPECT_TRUE(r.Repeat("10.0.0.1:5000", req, t0 + 2s).empty());

  RequestRefusals full;
  for (size_t i = 0; i <= RequestRefusals::kMaxEntries; ++i) {
    full.Record("10.0.0.2:" + std::to_string(i), req, answer, t0);
  }
  EXPECT_EQ(full.Len(), RequestRefusals::kMaxEntries);
  EXPECT_TRUE(full.Repeat("10.0.0.2:0", req, t0).empty());
  EXPECT_EQ(full.Repeat("10.0.0.2:" + std::to_string(RequestRefusals::kMaxEntries), req, t0),
            answer);
}

TEST(Requester, FragmentsOfExactlyThePMTU) {
  Pair p;
  ASSERT_TRUE(p.hello->Say(Deadline::In(5s)).ok());
  p.hello->PMTU = 946;
  // Find the payload size whose whole datagram is exactly 946 bytes.
  RequestMessage probe = Sample(p.xpriv, "");
  const size_t overhead = probe.Marshal(*p.hello->AEAD)->size();
  auto r = Requester::Client(p.conn, p.hello.get(), p.xpriv, p.sess);
  (void)p.conn->SetTimeout(0, 1000);
  EXPECT_FALSE(r->Reqest(std::string(946 - overhead, 'a'), Deadline::In(30ms)).ok());
  ASSERT_EQ(r->clientRequestMessages.size(), 1u);
  EXPECT_EQ(r->clientRequestMessages[0].Marshalled.size(), 946u);
  EXPECT_EQ(r->clientRequestMessages[0].SeqTotal, 1u);
  EXPECT_FALSE(r->Reqest(std::string(947 - overhead, 'a'), Deadline::In(30ms)).ok());
  ASSERT_EQ(r->clientRequestMessages.size(), 2u);
  EXPECT_EQ(r->clientRequestMessages[0].Marshalled.size(), 946u);
  EXPECT_EQ(r->clientRequestMessages[0].SeqTotal, 2u);
  EXPECT_EQ(r->clientRequestMessages[1].Seq, 1u);
  EXPECT_EQ(r->clientRequestMessages[0].ID, r->clientRequestMessages[1].ID);
  // Big payloads: every fragment but the last is exactly the PMTU.
  EXPECT_FALSE(r->Reqest(std::string(20000, 'z'), Deadline::In(30ms)).ok());
  std::string joined;
  for (size_t i = 0; i < r->clientRequestMessages.size(); ++i) {
    const auto& f = r->clientRequestMessages[i];
    if (i + 1 < r->clientRequestMessages.size()) EXPECT_EQ(f.Marshalled.size(), 946u);
    EXPECT_LE(f.Marshalled.size(), 946u);
    RequestMessage o;
    ASSERT_TRUE(o.Unmarshal(f.Marshalled, p.responder.Key()).ok());
    joined += o.Payload;
  }
  EXPECT_EQ(joined, std::string(20000, 'z'));
}

// Someone who sees the request answers "200" from the listener's address
// with a key of its own, sealed the only way it can: under its own key.
// The initiator never takes it (the listener's own answers are taken in
// the listener's end-to-end tests).
TEST(Requester, RefusesAForgedAcceptingAnswer) {
  auto attacker = *XKey::Generate();
  auto forge = [&](std::span<const uint8_t> d, const hznetwork::UDPAddr& from,
                   hznetwork::Socketer& conn) {
    RequestMessage m;
    if (!m.ParseHead(d).ok()) return;
    auto key = *GetAEAD(attacker, m.XPublicKey);
    db::ResponseToken ok;
    ok.State = 200;
    m.State = 1;
    m.XPublicKey = std::string(attacker.PublicText());
    m.Payload = ok.Marshal();
    auto out = m.Marshal(*key);
    (void)conn.WriteTo(*out, from);
  };
  Pair p;
  p.responder.on_request = forge;  // set before any request arrives
  ASSERT_TRUE(p.hello->Say(Deadline::In(5s)).ok());
  auto r = Requester::Client(p.conn, p.hello.get(), p.xpriv, p.sess);
  Status s = r->Reqest("payload", Deadline::In(400ms));
  EXPECT_EQ(s.error, "request timeout/canceled");
  EXPECT_EQ(r->Status.load(), 0);
  EXPECT_FALSE(r->AEAD);

}

// The serving side answers its peer's repeated request while the session
// runs, and nothing else: not answers (the initiator's own), not another
// request, not a request under another key, not on the initiating side.
TEST(Requester, AnswersOnlyThisSessionsRepeatedRequest) {
  auto listener = *XKey::Generate();
  auto client = *XKey::Generate();
  auto fresh = *XKey::Generate();
  auto server_sock = *hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
  auto client_sock = *hznetwork::Socketer::Dial("127.0.0.1:0", server_sock->LocalAddr().String());
  server_sock->Dial(client_sock->LocalAddr().String());
  (void)client_sock->SetTimeout(0, 200000);
  auto hello_key = *GetAEAD(client, listener.PublicText());
  RequestMessage req = Sample(client);
  const std::vector<uint8_t> first = *req.Marshal(*hello_key);

  auto server = Requester::Server(server_sock, listener);
  // Nothing accepted yet: nothing to answer.
  EXPECT_EQ(server->AnswerRepeat(first, fresh, *server_sock).code, 400);
  RequestMessage got;
  ASSERT_TRUE(server->Validate(first, got).ok());
  EXPECT_EQ(server->RequestID(), req.ID);

  std::vector<uint8_t> buf(2048);
  for (uint32_t answer = 0; answer < 2; ++answer) {
    ASSERT_TRUE(server->AnswerRepeat(first, fresh, *server_sock).ok());
    auto r = client_sock->Read(buf);
    ASSERT_TRUE(r.ok());
    RequestMessage a;
    ASSERT_TRUE(a.Open(std::span<const uint8_t>(buf.data(), size_t(r.n)), *hello_key).ok());
    EXPECT_EQ(a.State, 1);
    EXPECT_EQ(a.Seq, answer) << "each answer its own nonce";
    EXPECT_EQ(a.ID, req.ID);
    EXPECT_EQ(a.XPublicKey, std::string(fresh.PublicText()));
    db::ResponseToken t;
    ASSERT_TRUE(t.Unmarshal(a.Payload).ok());
    EXPECT_EQ(t.State, 200);
  }

  // The answer itself, a stranger's request, one with the id under another
  // key: none is answered.
  RequestMessage ans = req;
  ans.State = 1;
  const std::vector<uint8_t> answer_dgram = *ans.Marshal(*hello_key);
  auto other = *XKey::Generate();
  RequestMessage stranger = Sample(other);
  const std::vector<uint8_t> stranger_dgram =
      *stranger.Marshal(**GetAEAD(other, listener.PublicText()));
  RequestMessage forged = Sample(other);
  forged.ID = req.ID;
  const std::vector<uint8_t> forged_dgram =
      *forged.Marshal(**GetAEAD(other, listener.PublicText()));
  std::vector<uint8_t> altered = first;
  altered.back() ^= 1;
  for (const std::vector<uint8_t>* d :
       std::vector<const std::vector<uint8_t>*>{&answer_dgram, &stranger_dgram, &forged_dgram, &altered}) {
    EXPECT_FALSE(server->AnswerRepeat(*d, fresh, *server_sock).ok());
  }
  EXPECT_FALSE(client_sock->Read(buf).ok()) << "nothing more was sent";
  EXPECT_EQ(server->echoCount.load(), 2u);

  // The initiating side answers nothing, its own request included.
  Hello* no_hello = nullptr;
  auto initiator = Requester::Client(client_sock, no_hello, client, nullptr);
  EXPECT_FALSE(initiator->AnswerRepeat(first, client, *client_sock).ok());
}

}  // namespace
}  // namespace brimlet::dtls
