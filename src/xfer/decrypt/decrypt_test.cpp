/*
 * Exercises Decrypter over loopback sockets: Process on hand-built batches, a repeated request
 * answered to a peer, the running task behind a real Receiver, and the errors of New. Fixture
 * wires session, cipher, keys and sockets together, while BatchOf and FlagOf share the record
 * layout: a two-byte count, then for each record a two-byte flag, a two-byte length and the
 * datagram. Flags are preset to 7, so a record left alone differs from one marked 0 or 1.
 */
#include "xfer/decrypt/decrypt.h"

#include <gtest/gtest.h>

#include "db/session.h"
#include "dtls/request.h"
#include "structs/byteorder.h"
#include "structs/uid.h"
#include "testing/stream_tunnel.h"
#include "xfer/receive/receive.h"

namespace brimlet::xfer::decrypt {
namespace {

using Bytes = std::vector<uint8_t>;

// A receive batch buffer of the given datagrams, every flag set to `flag`
// beforehand (as a recycled buffer may hold it).
receive::Batch BatchOf(const std::vector<Bytes>& dgrams, uint16_t flag = 7) {
  // The two zero bytes are the record count of an empty batch.
  receive::Batch b(2, 0);
  for (const Bytes& d : dgrams) receive::AppendRecord(b, flag, d);
  return b;
}

uint16_t FlagOf(const receive::Batch& batch, size_t index) {
  // Skips the count, then walks over head and datagram of each earlier record: behind a first
  // datagram of 128 bytes, record 1 starts at 2 + 4 + 128 = 134. Nothing checks the bounds, so the
  // record must exist.
  size_t at = 2;
  for (size_t i = 0; i < index; ++i) at += 4 + structs::GetU16(batch.data() + at + 2);
  return structs::GetU16(batch.data() + at);
}

struct Fixture {
  std::shared_ptr<hznetwork::Socketer> soc, peer;
  std::shared_ptr<db::Session> sess = testing::RunningSession();
  std::shared_ptr<structs::AEAD> aead;
  std::unique_ptr<xfer::run::Run> run;
  dtls::XKey listener = *dtls::XKey::Generate();
  dtls::XKey client = *dtls::XKey::Generate();
  dtls::XKey fresh = *dtls::XKey::Generate();
  std::shared_ptr<dtls::Requester> req;
  std::shared_ptr<speedo::Speedo> spdo;
  std::unique_ptr<Decrypter> dec;

  Fixture() {
    // The two sockets need each other's port, and the system picks both. So soc first dials a
    // placeholder, the peer dials soc, and soc is then pointed at the peer.
    soc = *hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
    peer = *hznetwork::Socketer::Dial("127.0.0.1:0", soc->LocalAddr().String());
    soc->Dial(peer->LocalAddr().String());
    (void)peer->SetTimeout(0, 200000);
    Bytes key(32, 3);
    aead = *structs::AEAD::New(key);
    soc->SetAEAD(aead);
    soc->PacketSize = 1440;
    sess->PMTU = 1440;
    run = testing::TunnelRun(sess, true);
    run->conn = soc;
    spdo = *speedo::NewSpeedo(run->session, run->conn, 1e9, 20);
    req = std::shared_ptr<dtls::Requester>(dtls::Requester::Server(soc, listener));
    run->speedo = spdo;
    run->requester = req;
    run->key = fresh;
    auto made = Decrypter::New(*run, aead, soc);
    dec = std::move(made.value());
  }

  Bytes Sealed(uint8_t tunnel, uint8_t kind, int64_t id, size_t body) const {
    // Room for header, body and tag: a body of 100 bytes makes a datagram of 128. The body counts
    // up from 0, so a test can recognise it after opening, and it is sealed over itself.
    Bytes d(12 + body + 16);
    structs::PacketHeader{tunnel, kind, 614, id}.Marshal(d);
    for (size_t i = 0; i < body; ++i) d[12 + i] = static_cast<uint8_t>(i);
    std::span<uint8_t> s(d);
    aead->Seal(s.subspan(12), s.first(12), s.subspan(12, body));
    return d;
  }
  // The session's request, accepted by the serving side.
  Bytes Request() {
    dtls::RequestMessage m;
    m.Version = "1.1.0";
    const structs::UID id = structs::NewUID();
    m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
    m.XPublicKey = std::string(client.PublicText());
    m.PMTU = 1440;
    m.Payload = "x";
    Bytes d = *m.Marshal(**dtls::GetAEAD(client, listener.PublicText()));
    dtls::RequestMessage got;
    // Validating the message here plays its first arrival; the same bytes given to Process later
    // are then a repeat.
    EXPECT_TRUE(req->Validate(d, got).ok());
    return d;
  }
};

TEST(Decrypter, OpensInPlaceAndFlagsEveryRecord) {
  Fixture f;
  Bytes good = f.Sealed(16, 18, 4, 100);
  Bytes bad = f.Sealed(16, 18, 5, 100);
  // One flipped bit in the sealed body is enough to fail authentication.
  bad[40] ^= 1;
  Bytes tiny(20, 0);
  tiny[0] = 16;
  // This datagram and the next are long enough to be opened, so only their first bytes, 9 and 0,
  // keep them from it.
  Bytes hello(60, 9);
  Bytes zero(60, 0);
  receive::Batch batch = BatchOf({good, bad, tiny, hello, zero, {}});
  f.dec->Process(batch);
  EXPECT_EQ(FlagOf(batch, 0), 1);
  EXPECT_EQ(FlagOf(batch, 1), 0);
  EXPECT_EQ(FlagOf(batch, 2), 0);  // under 28 bytes: never opened
  // The third datagram starts behind the count, two records of 4 + 128 bytes and its own head, at
  // 270; its bytes must be unchanged.
  EXPECT_TRUE(std::equal(tiny.begin(), tiny.end(), batch.begin() + 2 + 4 + 128 + 4 + 128 + 4));
  EXPECT_EQ(FlagOf(batch, 3), 7);  // tunnel bytes 0 and 9: left as they were
  EXPECT_EQ(FlagOf(batch, 4), 7);
  // Opened in place: the plain body right behind the clear header.
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(batch[2 + 4 + 12 + i], static_cast<uint8_t>(i));
  EXPECT_EQ(batch[2 + 4], 16);
  // Every record counts, whatever it holds.
  EXPECT_EQ(f.spdo->RecvdBytesCounter.load(), 128 + 128 + 20 + 60 + 60);
}

TEST(Decrypter, DamagedBatchesEndTheWalk) {
  Fixture f;
  Bytes good = f.Sealed(16, 18, 1, 40);
  receive::Batch batch = BatchOf({good});
  // The walk has to stop at the end of the buffer rather than trust the count, and the one real
  // record is still opened.
  structs::PutU16(batch.data(), 900);  // more records than there are
  f.dec->Process(batch);
  EXPECT_EQ(FlagOf(batch, 0), 1);
  receive::Batch cut = BatchOf({good});
  // The first record's head starts at 2, so its length field is at 4. The record is not entered,
  // and its flag stays 7.
  structs::PutU16(cut.data() + 4, 60000);  // a length past the end
  f.dec->Process(cut);
  EXPECT_EQ(FlagOf(cut, 0), 7);
  // A single byte is too short even for the record count.
  Bytes one(1, 1);
  f.dec->Process(one);
  receive::Batch empty = BatchOf({});
  f.dec->Process(empty);
  EXPECT_EQ(empty, BatchOf({}));
}

TEST(Decrypter, AnswersTheSessionsRepeatedRequestOnce) {
  Fixture f;
  Bytes request = f.Request();
  receive::Batch batch = BatchOf({request});
  f.dec->Process(batch);
  EXPECT_EQ(f.dec->Echoes(), 1u);
  EXPECT_EQ(FlagOf(batch, 0), 7);  // not written
  Bytes buf(2048);
  auto r = f.peer->Read(buf);
  ASSERT_TRUE(r.ok());
  dtls::RequestMessage a;
  // Opened with the client's key and the listener's public text, the same pair that sealed the
  // request.
  ASSERT_TRUE(a.Open(std::span<const uint8_t>(buf.data(), size_t(r.n)),
                     **dtls::GetAEAD(f.client, f.listener.PublicText()))
                  .ok());
  db::ResponseToken t;
  ASSERT_TRUE(t.Unmarshal(a.Payload).ok());
  EXPECT_EQ(t.State, 200);
  EXPECT_FALSE(t.Err.has_value());

  // An answer coming back (State 1) is never answered.
  Bytes answer(buf.begin(), buf.begin() + r.n);
  receive::Batch back = BatchOf({answer});
  f.dec->Process(back);
  EXPECT_EQ(f.dec->Echoes(), 1u);
  // The failed read shows that no second answer was sent, which the counter alone would not prove.
  EXPECT_FALSE(f.peer->Read(buf).ok());
}

TEST(Decrypter, PassesEmptyBatchesAndEndsWithItsInput) {
  Fixture f;
  auto rx = receive::Receiver::New(*f.run, f.soc);
  ASSERT_TRUE(rx.ok());
  auto free = std::make_shared<receive::BatchQueue>(receive::kQueueCapacity);
  auto filled = (*rx)->Recv(free);
  auto out = f.dec->Work(filled);
  // Nothing arrives for a second: an empty batch passes both stages.
  auto b = out->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(b.has_value());
  // An empty batch has a count of 0 but still the full buffer size.
  EXPECT_EQ(structs::GetU16(b->data()), 0);
  EXPECT_EQ(b->size(), receive::kBatchSize);
  // A datagram from the peer arrives opened.
  Bytes d = f.Sealed(16, 18, 0, 200);
  ASSERT_TRUE(f.peer->Write(d).ok());
  std::optional<receive::Batch> got;
  // Empty batches may come out ahead of the one that holds the datagram, so several pops are
  // allowed.
  for (int i = 0; i < 5 && !(got && structs::GetU16(got->data()) == 1); ++i) {
    got = out->PopFor(std::chrono::seconds(2));
  }
  ASSERT_TRUE(got && structs::GetU16(got->data()) == 1);
  EXPECT_EQ(FlagOf(*got, 0), 1);
  // The peer terminated: the receiver stops and both queues close.
  f.sess->AD->PeerTermed = true;
  (*rx)->Join();
  EXPECT_TRUE(filled->Closed());
  // Joined after the receiver, whose end closes the input queue; with that queue open and the
  // session still running, this Join would keep waiting.
  f.dec->Join();
  EXPECT_TRUE(out->Closed());
}

TEST(Decrypter, NewNamesWhatTheContextLacks) {
  auto run = std::make_unique<xfer::run::Run>();
  Bytes key(32, 3);
  auto aead = *structs::AEAD::New(key);
  // The socket is null as well, but the run's parts are checked before the arguments, so the
  // session is named.
  auto r = Decrypter::New(*run, aead, nullptr);
  EXPECT_EQ(r.status(), (Status{500, "decrypter: no session in the context"}));
  run->session = testing::RunningSession();
  EXPECT_EQ(Decrypter::New(*run, aead, nullptr).status().error,
            "decrypter: no speedo in the context");
}

}  // namespace
}  // namespace brimlet::xfer::decrypt
