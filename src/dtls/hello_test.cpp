/*
 * Builds hello messages, packs them into signed datagrams and checks what the receiving side makes
 * of them, first in memory and then over real loopback sockets. In the memory tests PackHello's
 * output goes either straight to Unmarshal or, for a certificate in fragments, through Parse and
 * HelloFragments::Add, followed by Verify on the reassembled message. The socket tests drive Say
 * through success, timeout, an aborted session and a closed port. Two fragment tests share the
 * process-wide registry and keep apart by unique ids and their own peer addresses. The last test
 * feeds mutated bytes to the hello and request decoders.
 */
#include "dtls/hello.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <random>

#include "db/session.h"
#include "dtls/dtls_testing.h"
#include "dtls/request.h"
#include "dtls/xkey.h"
#include "structs/uid.h"
#include "testing/helpers.h"

namespace brimlet::dtls {
namespace {

using namespace std::chrono_literals;

// Gives a message that is complete except for its certificate. State, Seq and SeqTotal keep their
// zero defaults, so it is a whole probe until PackHello splits it.
HelloMessage Probe(const std::shared_ptr<const certificate::Certificate>& cert,
                   const XKey& key) {
  HelloMessage m;
  const structs::UID id = structs::NewUID();
  // The length is passed explicitly because the id is raw bytes and may contain a zero, which
  // would end a C string early. A fresh id per message also keeps the fragment sets of different
  // tests apart.
  m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
  m.ServerID = "cluster.node";
  m.XPublicKey = std::string(key.PublicText());
  return m;
}

// Supplies each test with two identities of different key types, a self-signed Ed25519 one and an
// ECDSA one read from generated files, plus one X25519 key for the hello's public key field.
class HelloMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = brimlet::testing::TestPKI::Make(dir_.path());
    ASSERT_TRUE(pki.ok()) << pki.error();
    pki_ = *pki;
    ed_ = testing::SelfSigned();
    ASSERT_TRUE(ed_);
    // The PEM is taken right after SelfSigned and kept as a copy, so a test that makes another
    // self-signed certificate later still has the text that belongs to ed_.
    ed_pem_ = certificate::NodeCertPEM();
    ec_ = testing::FromPEM(brimlet::testing::ReadFile(pki_.server_cert),
                           brimlet::testing::ReadFile(pki_.server_key));
    ASSERT_TRUE(ec_);
    ec_pem_ = brimlet::testing::ReadFile(pki_.server_cert);
    key_ = *XKey::Generate();
  }

  HelloMessage Make(const std::string& pem) {
    HelloMessage m = Probe(ed_, key_);
    m.CertPemBlock = pem;
    return m;
  }

  // The certificate files live in this directory and several tests read them again after SetUp, so
  // it has to last as long as the fixture.
  brimlet::testing::TempDir dir_;
  brimlet::testing::TestPKI pki_;
  std::shared_ptr<const certificate::Certificate> ed_, ec_;
  std::string ed_pem_, ec_pem_;
  XKey key_;
};

// Every datagram has exactly its probe size, also with ECDSA, whose
// signature blobs vary in length, and verifies on the other side.
TEST_F(HelloMessageTest, ExactProbeSizesForEveryKeyType) {
  struct Case {
    const char* name;
    std::shared_ptr<const certificate::Certificate> cert;
    std::string pem;
  };
  for (const Case& c : {Case{"ed25519", ed_, ed_pem_}, Case{"ecdsa", ec_, ec_pem_}}) {
    auto signer = security::NewSignerFromKey(c.cert->PrivateKey);
    ASSERT_TRUE(signer.ok());
    // Sized as the hello sizes it, by the length seen most often: one
    // sample may be one of ECDSA's rare short blobs, which the padding
    // then waits for in vain.
    std::map<size_t, int> seen;
    // Tallies the blob lengths of 16 signatures over one byte. If lengths 72, 73 and 74 came up 3,
    // 8 and 5 times, 73 would be chosen; on a tie the map's ascending order makes max_element
    // return the shorter one.
    for (int i = 0; i < 16; ++i) ++seen[signer->Sign("1")->Blob.size()];
    const size_t sig = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->first;
    // Each ECDSA signature is made with fresh randomness, so its length can change from one round
    // to the next. The repeats make it likely that Marshal's path of signing again with resized
    // padding is taken.
    for (int round = 0; round < 40; ++round) {
      for (size_t size : {kHelloSmall, kHelloLarge, kHelloLoopback}) {
        HelloMessage m = Make(c.pem);
        auto d = PackHello(m, size, *signer, sig, sig + 4);
        ASSERT_TRUE(d.ok()) << c.name << " " << d.error();
        // One datagram means the certificate fitted whole even at the smallest size. There the
        // head takes 20 + 12 + 12 + 32 = 76 bytes, so with a 64-byte signature 946 - 76 - 64 = 806
        // bytes are left for the PEM.
        ASSERT_EQ(d->size(), 1u) << c.name;
        ASSERT_EQ((*d)[0].size(), size) << c.name;
        HelloMessage got;
        ASSERT_TRUE(got.Unmarshal((*d)[0]).ok()) << c.name << " size " << size;
        EXPECT_EQ(got.ServerID, "cluster.node");
        EXPECT_EQ(got.XPublicKey, m.XPublicKey);
        EXPECT_EQ(got.CertPemBlock, c.pem);
        EXPECT_EQ(got.Seq, 0);
        // SeqTotal stays 0 for a whole hello; a value above 1 is what marks a fragment.
        EXPECT_EQ(got.SeqTotal, 0);
      }
    }
  }
}

// A certificate too large for one datagram goes in fragments of the probe
// size, reassembled in any order; the set verifies only once complete.
TEST_F(HelloMessageTest, FragmentsReassembleInAnyOrder) {
  // The node certificate has to come first: Verify takes the first one as the leaf, and the
  // fragments are signed with that certificate's key.
  std::string big = ed_pem_;
  big += ec_pem_;
  big += brimlet::testing::ReadFile(pki_.ca_cert);
  big += brimlet::testing::ReadFile(pki_.client_cert);
  ASSERT_GT(big.size(), kHelloSmall);
  HelloMessage m = Make(big);
  auto signer = security::NewSignerFromKey(ed_->PrivateKey);
  auto d = PackHello(m, kHelloSmall, *signer, 64, 64);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_GE(d->size(), 2u);
  for (const auto& f : *d) EXPECT_EQ(f.size(), kHelloSmall);
  std::vector<size_t> order(d->size());
  // Reverses the order, so three fragments would arrive as 2, 1, 0. The entry is then created by
  // the last fragment, not by the one with Seq 0.
  for (size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  for (size_t k = 0; k < order.size(); ++k) {
    HelloMessage f;
    // Parse and not Unmarshal, because a single fragment holds only a run of the certificate text;
    // the check of certificate and signature has to wait for the full set.
    ASSERT_TRUE(f.Parse((*d)[order[k]]).ok());
    auto r = MultiHelloMsgs().Add(f, "127.0.0.9:4000", "127.0.0.9");
    if (k + 1 < order.size()) {
      EXPECT_EQ(r.error(), "incomplete");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->CertPemBlock, big);
      EXPECT_TRUE(r->Verify().ok());
      // One certificate from each of the four PEM files, which shows that the runs were joined in
      // Seq order and not in order of arrival.
      EXPECT_EQ(r->Certs.size(), 4u);
    }
  }
  // A set of a different size under the same id, or a Seq past the set.
  HelloMessage f;
  ASSERT_TRUE(f.Parse((*d)[0]).ok());
  // Valid Seq values run from 0 to SeqTotal - 1, so SeqTotal itself is the first one out of range:
  // with three fragments, Seq 3.
  f.Seq = f.SeqTotal;
  EXPECT_EQ(MultiHelloMsgs().Add(f, "127.0.0.9:4000", "127.0.0.9").error(),
            "invalid hello message");
}

// A fragment swapped for one signed by another key breaks the set.
TEST_F(HelloMessageTest, ForeignFragmentBreaksTheSet) {
  std::string big = ed_pem_ + ec_pem_ + brimlet::testing::ReadFile(pki_.ca_cert);
  HelloMessage m = Make(big);
  auto mine = security::NewSignerFromKey(ed_->PrivateKey);
  auto other_cert = testing::SelfSigned();
  auto theirs = security::NewSignerFromKey(other_cert->PrivateKey);
  auto good = PackHello(m, kHelloSmall, *mine, 64, 64);
  // Packs the same message, with the same id and certificate, under another key. Both signatures
  // are 64 bytes long, so the fragments line up one to one and the foreign one fits its slot by
  // id, Seq and size; only its signature differs.
  auto bad = PackHello(m, kHelloSmall, *theirs, 64, 64);
  ASSERT_TRUE(good.ok() && bad.ok());
  ASSERT_EQ(good->size(), bad->size());
  Status last;
  for (size_t i = 0; i < good->size(); ++i) {
    HelloMessage f;
    ASSERT_TRUE(f.Parse(i == 0 ? (*bad)[0] : (*good)[i]).ok());
    auto r = MultiHelloMsgs().Add(f, "127.0.0.8:4000", "127.0.0.8");
    last = r.status();
  }
  EXPECT_FALSE(last.ok());
  // "incomplete" would mean that the foreign fragment had merely been left out. Any other error
  // shows that the set was filled and then refused.
  EXPECT_NE(last.error, "incomplete");
}

// Forged fragments from many addresses never grow the registry past its
// bounds, and a real set still completes afterwards.
TEST_F(HelloMessageTest, FragmentRegistryIsBounded) {
  HelloFragments reg;
  std::string big = ed_pem_ + ec_pem_ + brimlet::testing::ReadFile(pki_.ca_cert);
  HelloMessage m = Make(big);
  auto signer = security::NewSignerFromKey(ed_->PrivateKey);
  auto d = PackHello(m, kHelloSmall, *signer, 64, 64);
  ASSERT_TRUE(d.ok());
  HelloMessage f;
  ASSERT_TRUE(f.Parse((*d)[0]).ok());
  // Spread over 200 hosts, 4596 entries give at most 23 per host, well under the per-host bound of
  // 64, so it is the bound on all entries that has to hold here.
  for (size_t i = 0; i < HelloFragments::kMaxEntries + 500; ++i) {
    HelloMessage forged = f;
    // The two low bytes of the counter make every id distinct, so each forged fragment opens an
    // entry of its own and none completes a set. Changing the id also spoils the signature, yet
    // the answer is "incomplete", since the fragment is stored before any full check.
    forged.ID[0] = static_cast<char>(i);
    forged.ID[1] = static_cast<char>(i >> 8);
    const std::string host = "10.0." + std::to_string(i % 200) + ".1";
    EXPECT_EQ(reg.Add(forged, host + ":1", host).error(), "incomplete");
    ASSERT_LE(reg.Len(), HelloFragments::kMaxEntries);
    ASSERT_LE(reg.Bytes(), HelloFragments::kMaxBytes);
  }
  // One host alone keeps at most its share.
  HelloFragments one;
  // Adds 192 entries from one host, each from another port. The bound counts by host and not by
  // peer address, so changing ports gains no extra room.
  for (size_t i = 0; i < 3 * HelloFragments::kMaxPerHost; ++i) {
    HelloMessage forged = f;
    forged.ID[0] = static_cast<char>(i);
    forged.ID[1] = static_cast<char>(i >> 8);
    (void)one.Add(forged, "10.9.9.9:" + std::to_string(i), "10.9.9.9");
  }
  EXPECT_LE(one.Len(), HelloFragments::kMaxPerHost);
  Result<HelloMessage> r = Status::Err("none");
  for (const auto& dg : *d) {
    HelloMessage p;
    ASSERT_TRUE(p.Parse(dg).ok());
    // The registry is already full, so the first real fragment pushes out an old entry. The others
    // join the entry it made, which is the newest and so the last in line for eviction.
    r = reg.Add(p, "127.0.0.1:5", "127.0.0.1");
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->CertPemBlock, big);
  EXPECT_EQ(reg.Expire(std::chrono::hours(1), std::chrono::steady_clock::now() + 2h),
            reg.Len() == 0 ? 0u : reg.Len());
  // The time handed to Expire lies two hours ahead, so entries made moments ago count as older
  // than one hour and the test needs no waiting.
  EXPECT_EQ(reg.Len(), 0u);
}

// Hostile datagrams: each is refused with the wire's own words.
TEST_F(HelloMessageTest, HostileDatagrams) {
  auto signer = security::NewSignerFromKey(ed_->PrivateKey);
  HelloMessage m = Make(ed_pem_);
  auto d = PackHello(m, kHelloSmall, *signer, 64, 64);
  ASSERT_TRUE(d.ok());
  const std::vector<uint8_t> good = (*d)[0];
  // Overwrites bytes in a copy of the valid datagram without changing its length or signing it
  // again. The layout cases still get their own error texts because Unmarshal runs Parse before
  // Verify.
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> v = good;
    std::copy(bytes.begin(), bytes.end(), v.begin() + at);
    return v;
  };
  // Offset of the key's length field: 8 head bytes and the id length make 10, then come the
  // 12-byte id, the 2-byte server id length and the 12 bytes of "cluster.node", giving 36. The
  // error length then sits at 70 and the certificate length at 72.
  const size_t key_at = 10 + 12 + 2 + m.ServerID.size();
  const size_t err_at = key_at + 2 + 32;
  const size_t cert_at = err_at + 2;
  struct Case {
    const char* name;
    std::vector<uint8_t> dgram;
    std::string error;  // prefix
  };
  // The last three cases leave the layout intact and must fail in Verify; their empty text means
  // that any non-empty error will do. The padding case flips a byte 70 from the end, ahead of the
  // 64-byte signature, to show that padding is signed too.
  const std::vector<Case> cases = {
      {"empty", {}, "invalid header"},
      {"nine bytes", std::vector<uint8_t>(good.begin(), good.begin() + 9), "invalid header"},
      {"id length zero", with(8, {0, 0}), "invalid IDLen"},
      {"id past the end", with(8, {0xff, 0xff}), "invalid IDLen"},
      {"ten bytes", std::vector<uint8_t>(good.begin(), good.begin() + 10), "invalid IDLen"},
      {"server id zero", with(22, {0, 0}), "invalid ClusterIDLen"},
      {"cut in server id", std::vector<uint8_t>(good.begin(), good.begin() + 23),
       "invalid ClusterIDLen"},
      {"key past the end", with(key_at, {0xff, 0xff}), "invalid XPublicKeyLen 65535"},
      {"error past the end", with(err_at, {0xff, 0xff}), "invalid ErrLen: 65535"},
      {"cert length zero", with(cert_at, {0, 0}), "invalid CertLen: 0"},
      {"cert past the end", with(cert_at, {0xff, 0xff}), "invalid CertLen: 65535"},
      {"no signature", std::vector<uint8_t>(good.begin(), good.end() - 64),
       "invalid SignatureLen: 0"},
      {"bad signature", with(good.size() - 1, {static_cast<uint8_t>(good.back() ^ 1)}), ""},
      {"padding changed", with(good.size() - 70, {static_cast<uint8_t>(good[good.size() - 70] ^ 1)}), ""},
      {"certificate changed", with(cert_at + 40, {'A'}), ""},
  };
  for (const Case& c : cases) {
    HelloMessage got;
    Status s = got.Unmarshal(c.dgram);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_FALSE(s.error.empty()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the texts may go on with details such as the length found.
    if (!c.error.empty()) EXPECT_EQ(s.error.rfind(c.error, 0), 0u) << c.name << ": " << s.error;
  }
  // Every truncation fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    HelloMessage got;
    EXPECT_FALSE(got.Unmarshal(std::span<const uint8_t>(good.data(), n)).ok()) << n;
  }
}

TEST_F(HelloMessageTest, ExpiredCertificateIsRefused) {
  auto old = testing::SelfSigned({"udp://127.0.0.1:1"},
                                 std::chrono::system_clock::now() - std::chrono::hours(24 * 400));
  ASSERT_TRUE(old);
  // The PEM is read again here, after the old certificate was made, because ed_pem_ belongs to a
  // current one. Signing with the old key keeps the signature genuine, leaving the date as the
  // reason for refusal.
  HelloMessage m = Make(certificate::NodeCertPEM());
  auto signer = security::NewSignerFromKey(old->PrivateKey);
  auto d = PackHello(m, kHelloSmall, *signer, 64, 64);
  ASSERT_TRUE(d.ok());
  HelloMessage got;
  EXPECT_EQ(got.Unmarshal((*d)[0]).error, "certificate expired");
}

TEST_F(HelloMessageTest, NoRoomForTheCertificate) {
  // 270000 bytes cannot fit: 255 fragments of 946 bytes come to 241230 even if nothing but
  // certificate were sent. PackHello does not read the text as PEM, so filler is enough.
  HelloMessage m = Make(std::string(300 * 900, 'x'));
  auto signer = security::NewSignerFromKey(ed_->PrivateKey);
  EXPECT_EQ(PackHello(m, kHelloSmall, *signer, 64, 64).error(),
            "out of range due to certificate size");
  // The opposite limit: a server id of 946 bytes fills the datagram by itself, so not even a
  // one-byte certificate has room.
  m.ServerID = std::string(kHelloSmall, 's');
  m.CertPemBlock = "x";
  EXPECT_EQ(PackHello(m, kHelloSmall, *signer, 64, 64).error(),
            "out of range due to certificate size");
}

TEST(GetAEAD, AgreesAndRefusesLowOrderPoints) {
  auto a = *XKey::Generate();
  auto b = *XKey::Generate();
  auto ab = GetAEAD(a, b.PublicText());
  auto ba = GetAEAD(b, a.PublicText());
  ASSERT_TRUE(ab.ok() && ba.ok());
  // 16 bytes of text plus the 16-byte tag.
  uint8_t sealed[32];
  const uint8_t nonce[12] = {1};
  const uint8_t text[16] = {'h', 'i'};
  ASSERT_TRUE((*ab)->Seal(sealed, nonce, text));
  uint8_t plain[16];
  // Opening with the key derived on the other side proves that both agreements gave the same key,
  // without comparing key bytes.
  EXPECT_TRUE((*ba)->Open(plain, nonce, sealed));
  // The zero point and the point of order 8 give an all-zero agreement.
  const std::string zero(32, '\0');
  std::string one(32, '\0');
  one[0] = 1;
  EXPECT_FALSE(GetAEAD(a, zero).ok());
  EXPECT_FALSE(GetAEAD(a, one).ok());
  EXPECT_FALSE(GetAEAD(a, "").ok());  // zero-filled
}

// On loopback: probes of 16356, 1440 and 946 bytes, success at 2880 bytes
// of answers, the largest answer as the PMTU and a hello key both sides
// agree on.
TEST(Hello, SayOnLoopback) {
  auto server_cert = testing::SelfSigned();
  auto client_cert = testing::SelfSigned();
  testing::Responder responder(server_cert);
  auto conn = hznetwork::Socketer::DialWithouRTT("", responder.Address());
  ASSERT_TRUE(conn.ok());
  auto xpriv = *XKey::Generate();
  auto sess = std::make_shared<db::Session>();
  // Say gives up with "transfer aborted" once the session is aborted, so the state is set before
  // the hello starts.
  sess->Status = db::TransferStatus::kRunning;
  auto h = Hello::New(sess, "127.0.0.1", *conn, client_cert, xpriv, 0, "a.b");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE((*h)->Loopback);
  // The 16356-byte size is listed because both ends are on one host; the order is largest first.
  EXPECT_EQ((*h)->sizes, (std::vector<size_t>{kHelloLoopback, kHelloLarge, kHelloSmall}));
  Status s = (*h)->Say(Deadline::In(5s));
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_EQ((*h)->PMTU, kHelloLoopback);
  EXPECT_GE((*h)->rdbytes, 2 * kHelloLarge);
  // MRTT starts at the largest nanosecond count, so a value under a second shows that an answer
  // was really timed.
  EXPECT_LT((*h)->MRTT, 1s);
  ASSERT_TRUE((*h)->AEAD);
  // Derives the key from the listener's end, with its private key and the initiator's public one;
  // it must open what the key learned by Say has sealed.
  auto other = GetAEAD(responder.Key(), xpriv.PublicText());
  uint8_t sealed[28];
  const uint8_t nonce[12] = {7};
  const uint8_t text[12] = {'x'};
  ASSERT_TRUE((*h)->AEAD->Seal(sealed, nonce, text));
  uint8_t plain[12];
  EXPECT_TRUE((*other)->Open(plain, nonce, sealed));
}

TEST(Hello, SayEndsOnTimeoutAndOnAStoppedSession) {
  auto cert = testing::SelfSigned();
  // A socket that never answers.
  auto quiet = *hznetwork::Socketer::Listen("127.0.0.1:0");
  auto conn = *hznetwork::Socketer::DialWithouRTT("", quiet->Getsockname()->String());
  auto sess = std::make_shared<db::Session>();
  sess->Status = db::TransferStatus::kRunning;
  auto h = Hello::New(sess, "", conn, cert, *XKey::Generate(), 0, "a.b").value();
  EXPECT_EQ(h->Say(Deadline::In(400ms)).error, "hello timeout/canceled");
  // The same Hello is used again after its timeout; the new limit is long enough that the
  // session's state, not the clock, should end the call.
  sess->Status = db::TransferStatus::kAborted;
  EXPECT_EQ(h->Say(Deadline::In(5s)).error, "transfer aborted");
  // A closed port: the kernel's refusal ends it at once.
  auto gone = *hznetwork::Socketer::Listen("127.0.0.1:0");
  // The address is read while the socket is still open, because the port was picked by the kernel
  // and is needed after the close.
  const std::string addr = gone->Getsockname()->String();
  (void)gone->Complete(logger::Logger());
  auto c2 = *hznetwork::Socketer::DialWithouRTT("", addr);
  // The session is shared with the first half of the test and is still aborted; left so, Say would
  // report that and not the refused connection.
  sess->Status = db::TransferStatus::kRunning;
  auto h2 = Hello::New(sess, "", c2, cert, *XKey::Generate(), 0, "a.b").value();
  EXPECT_EQ(h2->Say(Deadline::In(5s)).error, "connection refused");
}

}  // namespace
}  // namespace brimlet::dtls

namespace brimlet::dtls {
namespace {

// The decoders of outside datagrams, fed seeded random mutations of valid
// hellos and requests (flipped bytes, overwritten lengths, cuts, growth):
// never a crash, and every refusal has a text.
TEST(HandshakeDecoders, SurviveMutatedDatagrams) {
  auto cert = testing::SelfSigned();
  auto signer = *security::NewSignerFromKey(cert->PrivateKey);
  auto key = *XKey::Generate();
  HelloMessage h;
  const structs::UID id = structs::NewUID();
  h.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
  h.ServerID = "c.n";
  h.XPublicKey = std::string(key.PublicText());
  h.CertPemBlock = certificate::NodeCertPEM();
  std::vector<std::vector<uint8_t>> seeds;
  for (size_t size : {kHelloSmall, kHelloLarge}) seeds.push_back((*PackHello(h, size, signer, 64, 64))[0]);
  HelloMessage big = h;
  // Three copies of the certificate, so that it is split and fragments join the seeds beside whole
  // hellos.
  big.CertPemBlock += big.CertPemBlock + big.CertPemBlock;
  auto frags = PackHello(big, kHelloSmall, signer, 64, 64);
  ASSERT_TRUE(frags.ok());
  for (auto& f : *frags) seeds.push_back(f);
  RequestMessage r;
  r.Version = "1.1.0";
  r.ID = h.ID;
  r.XPublicKey = h.XPublicKey;
  r.Payload = "payload";
  auto peer = *XKey::Generate();
  seeds.push_back(*r.Marshal(**GetAEAD(peer, key.PublicText())));

  // A fixed seed makes every run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(20261215);
  HelloFragments reg;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> d = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The loop stops once a cut has emptied the datagram, because the other edits take a remainder
    // by its size and zero would be undefined.
    for (int e = 0; e < edits && !d.empty(); ++e) {
      switch (rng() % 4) {
        // The mask is between 1 and 255 and never 0, so this edit always changes the byte.
        case 0: d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
        case 1: {  // a length field somewhere in the head
          const size_t at = rng() % std::min<size_t>(d.size(), 64);
          d[at] = static_cast<uint8_t>(rng());
          // The second byte becomes 0xff one time in three and 0 otherwise, which favours the
          // extreme lengths where bounds checks matter.
          if (at + 1 < d.size()) d[at + 1] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : 0);
          break;
        }
        case 2: d.resize(rng() % (d.size() + 1)); break;
        default: d.insert(d.end(), rng() % 40, static_cast<uint8_t>(rng())); break;
      }
    }
    HelloMessage m;
    Status s = m.Unmarshal(d);
    if (!s.ok()) {
      ++refused;
      ASSERT_FALSE(s.error.empty());
    }
    HelloMessage f;
    // Parsed again on its own, since Unmarshal may refuse a fragment in Verify although its layout
    // is good. Only a SeqTotal above 1 belongs in the registry, which stays in use across rounds
    // and so also meets conflicting sets.
    if (f.Parse(d).ok() && f.SeqTotal > 1) {
      auto a = reg.Add(f, "127.0.0.1:1", "127.0.0.1");
      if (!a.ok()) ASSERT_FALSE(a.error().empty());
    }
    // The same bytes go to the request decoders whichever seed they came from, so each decoder
    // also sees the other kind of datagram.
    RequestMessage q;
    Status rs = q.Unmarshal(d, key);
    if (!rs.ok()) ASSERT_FALSE(rs.error.empty());
    auto v = Ver(d);
    if (!v.ok()) ASSERT_FALSE(v.error().empty());
    (void)ParsePayload(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  // Not all 20000 need be refused, since some edits change nothing, such as growth by 0 bytes or a
  // cut at full length. The floor catches a decoder that starts to accept altered datagrams.
  EXPECT_GT(refused, 15000);
  EXPECT_LE(reg.Len(), HelloFragments::kMaxEntries);
}

}  // namespace
}  // namespace brimlet::dtls
