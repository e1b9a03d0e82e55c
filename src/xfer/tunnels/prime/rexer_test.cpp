#include "xfer/tunnels/prime/rexer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "db/session.h"
#include "structs/uid.h"
#include "xfer/receive/receive.h"
#include "testing/helpers.h"
#include "testing/prime_testing.h"

namespace brimlet::xfer::tunnels::prime {
namespace {

using namespace std::chrono_literals;
using ptest::Bytes;

// A tunnel that records what the dispatcher hands it.
class Recorder : public reliable::TunnelI {
 public:
  explicit Recorder(uint8_t index) : index_(index) {}
  void Ack(std::chrono::steady_clock::time_point, bool) override {}
  void AckFoward() override {}
  uint8_t GetIndex() const override { return index_; }
  void Process(std::span<const uint8_t>) override {}
  void Rex(std::span<uint8_t> p) override {
    std::lock_guard lock(mu);
    got.emplace_back(p.begin(), p.end());
  }
  reliable::SendResult Send() override { return {}; }
  reliable::SendResult control() override { return {}; }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<Bytes> got;

 private:
  uint8_t index_;
};

Bytes Sealed(const std::shared_ptr<structs::AEAD>& aead, uint8_t tunnel, uint8_t kind, size_t total) {
  Bytes d(total);
  structs::PacketHeader{tunnel, kind, 614, 1}.Marshal(d);
  std::span<uint8_t> s(d);
  aead->Seal(s.subspan(12), s.first(12), s.subspan(12, total - 28));
  return d;
}

partree::Bytes BatchOf(const std::vector<std::pair<uint16_t, Bytes>>& recs) {
  partree::Bytes b(2, 0);
  for (const auto& [flag, d] : recs) receive::AppendRecord(b, flag, d);
  return b;
}

struct Fixture {
  ptest::Pair link;
  std::unique_ptr<ptest::Side> side;
  dtls::XKey listener = *dtls::XKey::Generate();
  dtls::XKey fresh = *dtls::XKey::Generate();
  std::shared_ptr<dtls::Requester> req;
  std::unique_ptr<Rexer> rx;
  Recorder report{99};

  explicit Fixture(bool recv) {
    auto s = recv ? link.b : link.a;
    side = std::make_unique<ptest::Side>(
        s, recv, recv ? nullptr : std::make_shared<partree::Reloader>(testing::RunningSession(), nullptr, nullptr));
    req = std::shared_ptr<dtls::Requester>(dtls::Requester::Server(s, listener));
    side->run->requester = req;
    side->run->key = fresh;
    auto r = Rexer::New(*side->run, s, side->mt.get());
    EXPECT_TRUE(r.ok()) << r.status().error;
    rx = std::move(r.value());
    rx->Register(&report);
  }
};

TEST(Rexer, DispatchesOpenedEntriesThenAcknowledges) {
  Fixture f(true);
  EXPECT_EQ(f.rx->Tunnel(16), f.side->mt.get());
  Bytes good(40, 0);
  good[0] = 99;
  Bytes no_tunnel(40, 0);
  no_tunnel[0] = 77;
  partree::Bytes batch = BatchOf({{1, good}, {0, good}, {1, no_tunnel}, {1, Bytes(20, 99)}});
  f.side->spdo->RecvdBytesCounter = 1000;
  // A batch measures once more than 10 ms have passed since the last look.
  ASSERT_TRUE(testing::Eventually(
      [&] { return std::chrono::steady_clock::now() - f.rx->LastTime() > 10ms; }));
  f.rx->Rex(batch);
  ASSERT_EQ(f.report.Count(), 1u);
  EXPECT_EQ(f.report.got[0].size(), 24u) << "the opened packet, without its tag";
  EXPECT_EQ(f.side->spdo->RecvdBytesCounter.load(), 0) << "measured after the batch";

  // 4 ms after an acknowledgement none is sent; more than 10 ms after, one is.
  const auto t = f.rx->LastTime();
  f.side->spdo->RecvdBytesCounter = 500;
  f.rx->reflect(t + 4ms);
  EXPECT_EQ(f.side->spdo->RecvdBytesCounter.load(), 500);
  EXPECT_EQ(f.rx->LastTime(), t);
  f.rx->reflect(t + 11ms);
  EXPECT_EQ(f.side->spdo->RecvdBytesCounter.load(), 0);
  EXPECT_EQ(f.rx->LastTime(), t + 11ms);
}

TEST(Rexer, BatchTaskPassesBatchesOnAndEndsWithItsInput) {
  Fixture f(true);
  auto in = std::make_shared<BatchQueue>(8);
  auto out = f.rx->Work(in);
  Bytes good(40, 0);
  good[0] = 99;
  in->Push(BatchOf({{1, good}}));
  auto b = out->PopFor(2s);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(f.report.Count(), 1u);
  // Without batches the 20 ms ticker still measures.
  f.side->spdo->RecvdBytesCounter = 77;
  EXPECT_TRUE(testing::Eventually([&] { return f.side->spdo->RecvdBytesCounter.load() == 0; }));
  in->Close();
  f.rx->Join();
  EXPECT_TRUE(out->Closed());
}

// A receiving side whose hand-off to the deposit task is full (a writer or
// a host slower than the link) still answers the sender's controls: to the
// sender a receiver that says nothing is a path gone dark, which it then
// only probes. What waits behind the full hand-off keeps its order, and
// every packet is handed on once when room comes.
TEST(Rexer, AnswersControlsWhileItsHandOffIsFull) {
  Fixture f(true);
  auto in = std::make_shared<BatchQueue>(8);
  auto out = f.rx->Work(in);
  // Whatever happens below, the dispatcher is let go before it is joined,
  // as the deposit task lets it go when it ends.
  struct Release {
    std::shared_ptr<BatchQueue> in, out;
    ~Release() {
      out->Close();
      in->Close();
    }
  } release{in, out};
  Bytes report(40, 0);
  report[0] = 99;
  // Nobody takes from the hand-off: 500 batches fill it, one more waits.
  constexpr size_t kFull = 500;
  for (size_t i = 0; i <= kFull; ++i) ASSERT_TRUE(in->Push(BatchOf({{1, report}})));
  ASSERT_TRUE(testing::Eventually([&] { return out->Len() == kFull && f.report.Count() == kFull + 1; }));

  reliable::ControlPacket c;
  c.Header = {kTunnel, reliable::kKindControl, 614, 7};
  Bytes control(reliable::ControlPacket::kSize + structs::kSealTagSize);
  ASSERT_EQ(c.Marshal(control), reliable::ControlPacket::kSize);
  ASSERT_TRUE(in->Push(BatchOf({{1, report}, {1, control}})));
  reliable::ControlAckPacket answer;
  ASSERT_TRUE(testing::Eventually([&] {
    const Bytes got = f.link.ReadOpen(*f.link.a);
    return got.size() > 1 && got[1] == reliable::kKindControlAck && answer.Unmarshal(got);
  })) << "the control behind the full hand-off went unanswered";
  EXPECT_EQ(answer.Header.Id, 7);
  EXPECT_EQ(f.report.Count(), kFull + 1) << "the report packet beside the control waits its turn";

  for (size_t i = 0; i < kFull + 2; ++i) ASSERT_TRUE(out->PopFor(2s).has_value()) << "batch " << i;
  EXPECT_EQ(f.report.Count(), kFull + 2);
  in->Close();
  f.rx->Join();
  EXPECT_TRUE(out->Closed());
  EXPECT_EQ(f.report.Count(), kFull + 2);
}

TEST(Rexer, ReadWorkTakesWholeDatagramsOfAnySessionSize) {
  Fixture f(false);
  ASSERT_TRUE(f.rx->ReadWork().ok());
  // A report of PacketSize + 16 bytes and a content datagram of
  // PacketSize + 28: both open whole.
  ASSERT_TRUE(f.link.b->Write(Sealed(f.link.aead, 99, 9, 1440 + 16)).ok());
  ASSERT_TRUE(f.link.b->Write(Sealed(f.link.aead, 99, 18, 1440 + 28)).ok());
  Bytes tampered = Sealed(f.link.aead, 99, 9, 200);
  tampered[100] ^= 1;
  ASSERT_TRUE(f.link.b->Write(tampered).ok());
  ASSERT_TRUE(f.link.b->Write(Bytes(28, 99)).ok());
  // One reader takes the datagrams in order: once the last one is handed
  // on, the two before it were judged.
  ASSERT_TRUE(f.link.b->Write(Sealed(f.link.aead, 99, 9, 100)).ok());
  ASSERT_TRUE(testing::Eventually([&] { return f.report.Count() >= 3; }));
  ASSERT_EQ(f.report.Count(), 3u);
  EXPECT_EQ(f.report.got[0].size(), 1440u);
  EXPECT_EQ(f.report.got[1].size(), 1452u);
  EXPECT_EQ(f.report.got[2].size(), 84u);
  f.side->sess->Exit();
  f.rx->Join();
}

TEST(Rexer, ReadWorkAnswersTheRepeatedRequestEachTime) {
  Fixture f(false);
  auto client = *dtls::XKey::Generate();
  auto hello_key = *dtls::GetAEAD(client, f.listener.PublicText());
  dtls::RequestMessage m;
  m.Version = "1.1.0";
  const structs::UID id = structs::NewUID();
  m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
  m.XPublicKey = std::string(client.PublicText());
  m.Payload = "p";
  const Bytes request = *m.Marshal(*hello_key);
  dtls::RequestMessage seen;
  ASSERT_TRUE(f.req->Validate(request, seen).ok());
  ASSERT_TRUE(f.rx->ReadWork().ok());
  Bytes buf(2048);
  std::vector<Bytes> answers;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.link.b->Write(request).ok());
    auto r = f.link.b->Read(buf);
    ASSERT_TRUE(r.ok()) << "answer " << i;
    answers.emplace_back(buf.begin(), buf.begin() + r.n);
  }
  EXPECT_NE(answers[0], answers[1]);
  // The peer's own answers coming back are not answered.
  ASSERT_TRUE(f.link.b->Write(answers[0]).ok());
  EXPECT_FALSE(f.link.b->Read(buf).ok());
  EXPECT_EQ(f.rx->Echoes(), 2u);
  f.side->sess->Exit();
  f.rx->Join();
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::prime
