#include "xfer/tunnels/reliable/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "logger/test_util.h"
#include "testing/helpers.h"
#include "testing/manual_clock.h"
#include "testing/stream_tunnel.h"
#include "testing/tunnel_link.h"

namespace brimlet::xfer::tunnels::reliable {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;
using Range = std::pair<int64_t, int64_t>;
using testing::StreamTunnel;

// A tunnel on one end of a loss-free link; the test plays the peer on the
// other end, reading what the tunnel sends and handing it datagrams.
struct Fixture {
  std::shared_ptr<logger::testing::CaptureSink> log =
      std::make_shared<logger::testing::CaptureSink>();
  std::shared_ptr<db::Session> sess = testing::RunningSession(log);
  std::unique_ptr<testing::TunnelLink> link;
  std::unique_ptr<StreamTunnel> t;

  // clock: the tunnel's, real time when null.
  explicit Fixture(bool recvside = false, int64_t packet_size = 1440,
                   const structs::Clock* clock = nullptr) {
    testing::TunnelLink::Options o;
    o.packet_size = packet_size;
    auto l = testing::TunnelLink::Start(o);
    EXPECT_TRUE(l.ok()) << l.error();
    link = std::move(*l);
    (void)link->b->SetTimeout(0, 200000);
    auto run = testing::TunnelRun(sess, recvside);
    auto setup = NewReliableTunnel(*run, 99, link->a);
    EXPECT_TRUE(setup.ok()) << setup.error();
    if (clock != nullptr) setup->clock = clock;
    t = std::make_unique<StreamTunnel>(std::move(*setup));
  }

  struct Got {
    Bytes sealed;
    Bytes plain;
  };
  // One read of the peer's socket (it waits 200 ms at most): the datagram,
  // sealed and opened, if one came and opened.
  std::optional<Got> ReadOne() {
    Bytes buf(65536);
    const auto r = link->b->Read(buf);
    if (r.n <= 0) return std::nullopt;
    ++arrived;
    Got g;
    g.sealed.assign(buf.begin(), buf.begin() + r.n);
    auto opened = link->b->Decrypt(std::span<uint8_t>(buf.data(), static_cast<size_t>(r.n)));
    if (!opened.ok()) return std::nullopt;
    g.plain.assign(opened->begin(), opened->end());
    return g;
  }
  // The next datagram the tunnel sent, sealed and opened.
  std::optional<Got> Next() {
    std::optional<Got> g;
    EXPECT_TRUE(testing::Eventually([&] { return (g = ReadOne()).has_value(); }))
        << "no datagram came";
    return g;
  }
  // Every datagram the tunnel sent so far and the peer has not read: the
  // tunnel sends from the calling thread, so this is all it sent in
  // answer to what the test did before.
  std::vector<Got> Drain() {
    std::vector<Got> out;
    EXPECT_TRUE(testing::Eventually([&] {
      const auto sent = link->SentByA();
      if (sent && arrived >= *sent) return true;
      if (auto g = ReadOne()) out.push_back(std::move(*g));
      return false;
    })) << "datagrams sent were not all seen";
    return out;
  }
  uint64_t arrived = 0;  // datagrams the peer's socket delivered

  // A datagram as the peer would send it, opened.
  static Bytes Control(int64_t id, const std::function<void(ControlPacket&)>& fill = {}) {
    ControlPacket c;
    c.Header = {99, kKindControl, kSid, id};
    c.Command = 2;
    if (fill) fill(c);
    Bytes b(ControlPacket::kSize);
    c.Marshal(b);
    return b;
  }
  static Bytes ControlAck(int64_t id, const std::function<void(ControlAckPacket&)>& fill = {}) {
    ControlAckPacket c;
    c.Header = {99, kKindControlAck, kSid, id};
    c.Command = 2;
    if (fill) fill(c);
    Bytes b(ControlAckPacket::kSize);
    c.Marshal(b);
    return b;
  }
  static Bytes Ack(int64_t mcid, const std::vector<Range>& ranges, size_t trailing = 0) {
    Bytes b(20 + ranges.size() * 16 + trailing, 0xee);
    structs::PacketHeader{99, kKindAck, kSid, 0}.Marshal(b);
    structs::PutI64(b.data() + 12, mcid);
    for (size_t i = 0; i < ranges.size(); ++i) {
      PutRange(b.data() + 20 + 16 * i, ranges[i].first, ranges[i].second);
    }
    return b;
  }
  static Bytes Data(int64_t id, size_t len = 40) {
    Bytes b(len, 1);
    structs::PacketHeader{99, StreamTunnel::kKindRecord, kSid, id}.Marshal(b);
    StreamTunnel::Body(id, std::span<uint8_t>(b).subspan(12));
    return b;
  }
  void Rex(Bytes b) { t->Rex(b); }

  bool Logged(std::string_view message) {
    for (const auto& l : log->Lines()) {
      if (l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) return true;
    }
    return false;
  }
  std::string Line(std::string_view message) {
    for (const auto& l : log->Lines()) {
      if (l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) return l;
    }
    return "";
  }
};

std::vector<Range> RangesOf(const Bytes& ack) {
  std::vector<Range> out;
  ForEachRange(std::span<const uint8_t>(ack).subspan(20),
               [&](int64_t l, int64_t h) { out.emplace_back(l, h); });
  return out;
}

TEST(ReliableTunnel, NewTakesTheRun) {
  auto link = testing::TunnelLink::Start({});
  ASSERT_TRUE(link.ok()) << link.error();
  auto empty = std::make_unique<xfer::run::Run>();
  EXPECT_FALSE(NewReliableTunnel(*empty, 99, (*link)->a).ok());

  auto sess = testing::RunningSession();
  auto run = testing::TunnelRun(sess, true);
  auto s = NewReliableTunnel(*run, 98, (*link)->a);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->socket_timeout, seconds(90));
  EXPECT_TRUE(s->recvside);
  EXPECT_EQ(s->tunn, 98);

  // The run's SocketTimeout, resolved as it begins: the least over the
  // storage's and the share's settings, within 15 s to 900 s.
  struct Case {
    std::optional<int64_t> storage_s, share_s;
    int64_t want_s;
  };
  for (const Case& c : {Case{30, std::nullopt, 30}, Case{60, 40, 40}, Case{std::nullopt, 5, 15},
                        Case{2000, std::nullopt, 900}, Case{600, 3000, 600}}) {
    auto st = std::make_shared<db::Storage>();
    auto sh = std::make_shared<db::Share>();
    if (c.storage_s) {
      st->Settings.Transfer.emplace().SocketTimeout = settings::Duration(seconds(*c.storage_s));
    }
    if (c.share_s) {
      sh->Settings.Transfer.emplace().SocketTimeout = settings::Duration(seconds(*c.share_s));
    }
    sess->Storage = st;
    sess->Share = sh;
    run->knobs = xfer::run::ResolveKnobs(*sess);
    auto r = NewReliableTunnel(*run, 99, (*link)->a);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->socket_timeout, seconds(c.want_s)) << c.want_s;
  }
}

TEST(ReliableTunnel, ControlPacketCarriesTheCounters) {
  Fixture f;
  f.sess->AD->ProgressBar.FoundFiles = 12;
  f.sess->AD->ProgressBar.TransferredBytes = 4096;
  f.t->reliable().LSID = 9;
  f.t->reliable().LID = 10;
  f.link->a->Rtt()->SetRttRTO(milliseconds(30), milliseconds(120));
  auto c1 = f.t->Control();
  auto c2 = f.t->Control();
  EXPECT_EQ(c1.id, 0);
  EXPECT_EQ(c2.id, 1);
  EXPECT_EQ(c1.n, 236);
  EXPECT_TRUE(c1.status.ok());
  auto g = f.Next();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->plain.size(), 220u);
  ControlPacket p;
  ASSERT_TRUE(p.Unmarshal(g->plain));
  EXPECT_EQ(p.Header.Tunnel, 99);
  EXPECT_EQ(p.Header.Kind, kKindControl);
  EXPECT_EQ(p.Header.Sid, kSid);
  EXPECT_EQ(p.LSID, 9);
  EXPECT_EQ(p.LID, 10);
  EXPECT_EQ(p.MCID, -1);
  EXPECT_EQ(p.RLID, -2);
  EXPECT_EQ(p.Progress.FoundFiles, 12);
  EXPECT_EQ(p.Progress.TransferredBytes, 4096);
  EXPECT_EQ(p.RTT, milliseconds(30));
  EXPECT_EQ(p.RTO, milliseconds(120));
  EXPECT_EQ(p.Command, 2);
  EXPECT_EQ(f.sess->AD->ProgressBar.RTT.load(), settings::Duration(milliseconds(30)));
}

TEST(ReliableTunnel, ControlTimesOutAfterSocketTimeoutOfSilence) {
  Fixture f;
  const auto now = Clock::now();
  f.t->LastRexTime = now - f.t->SocketTimeout;
  f.t->LastControlTime = now;
  auto c = f.t->Control();
  EXPECT_FALSE(f.sess->AD->TimeoutTermed);  // equal is not above
  EXPECT_GE(c.gap, f.t->SocketTimeout);
  f.t->LastRexTime = now - f.t->SocketTimeout - milliseconds(1);
  f.t->LastControlTime = now;
  c = f.t->Control();
  EXPECT_TRUE(f.sess->AD->TimeoutTermed);
  EXPECT_GT(c.gap, f.t->SocketTimeout);
}

TEST(ReliableTunnel, StatusOnlyRises) {
  struct Case {
    db::TransferStatus local;
    int64_t command;
    db::TransferStatus want;
  };
  const Case cases[] = {
      {db::TransferStatus::kRunning, 3, db::TransferStatus::kAborted},
      {db::TransferStatus::kCompleted, 2, db::TransferStatus::kCompleted},
      {db::TransferStatus::kRunning, 4, db::TransferStatus::kCompleted},
      {db::TransferStatus::kRunning, 200, db::TransferStatus::kRunning},  // no such status
      {db::TransferStatus::kRunning, -3, db::TransferStatus::kRunning},
  };
  for (const Case& c : cases) {
    Fixture f(true);
    f.sess->Status = c.local;
    f.Rex(Fixture::Control(0, [&](ControlPacket& p) { p.Command = c.command; }));
    EXPECT_EQ(f.sess->Status.load(), c.want) << c.command;
    Fixture g(false);
    g.sess->Status = c.local;
    g.Rex(Fixture::ControlAck(0, [&](ControlAckPacket& p) { p.Command = c.command; }));
    EXPECT_EQ(g.sess->Status.load(), c.want) << c.command;
  }
}

TEST(ReliableTunnel, ControlMirrorsBySide) {
  Fixture recv(true);
  auto& p = recv.sess->AD->ProgressBar;
  p.FoundFiles = 7;
  p.TransferredBytes = 99;
  p.WrittenBytes = 5;
  recv.Rex(Fixture::Control(0, [](ControlPacket& c) {
    c.Progress.FoundFiles = 0;          // 0 leaves the local count
    c.Progress.TransferredBytes = 0;    // always taken
    c.Progress.ExpectedBytes = 1000;
    c.Progress.DeletedFiles = 3;
    c.Progress.WrittenBytes = 77;       // the sender's, not taken here
    c.MCID = 4;
    c.LSID = 20;
    c.LID = 30;
    c.RLID = 31;
    c.RTT = milliseconds(15);
  }));
  EXPECT_EQ(p.FoundFiles, 7);
  EXPECT_EQ(p.TransferredBytes, 0);
  EXPECT_EQ(p.ExpectedBytes, 1000);
  EXPECT_EQ(p.DeletedFiles, 3);
  EXPECT_EQ(p.WrittenBytes, 5);
  EXPECT_EQ(p.RTT.load(), settings::Duration(milliseconds(15)));
  EXPECT_EQ(recv.t->reliable().RMCID, 4);
  EXPECT_EQ(recv.t->reliable().LSID, 20);
  EXPECT_EQ(recv.t->reliable().LID, 30);
  EXPECT_EQ(recv.t->reliable().RLID, 31);

  Fixture send(false);
  auto& q = send.sess->AD->ProgressBar;
  q.FoundFiles = 7;
  q.WrittenFiles = 2;
  send.Rex(Fixture::Control(0, [](ControlPacket& c) {
    c.Progress.FoundFiles = 100;  // only the receiving side takes these
    c.Progress.WrittenFiles = 0;
    c.Progress.WrittenBytes = 4000;
    c.Progress.MadeFolders = 6;
  }));
  EXPECT_EQ(q.FoundFiles, 7);
  EXPECT_EQ(q.WrittenFiles, 2);
  EXPECT_EQ(q.WrittenBytes, 4000);
  EXPECT_EQ(q.MadeFolders, 6);
}

TEST(ReliableTunnel, ControlAckMirrorsBySideAndSetsTheCounters) {
  Fixture send(false);
  auto& p = send.sess->AD->ProgressBar;
  p.RebuiltBytes = 50;
  send.Rex(Fixture::ControlAck(3, [](ControlAckPacket& c) {
    c.ProcessDone = 1;
    c.MCID = 17;
    c.RMCID = 16;
    c.LID = 40;
    c.Progress.RebuiltBytes = 0;
    c.Progress.AssembledBytes = 900;
    c.Progress.FoundFiles = 5;  // the receiving side's only
  }));
  EXPECT_EQ(send.t->reliable().ProcessDone, 1);
  EXPECT_EQ(send.t->reliable().MCID, 17);
  EXPECT_EQ(send.t->reliable().RMCID, 16);
  EXPECT_EQ(send.t->reliable().RLID, 40);
  EXPECT_EQ(p.RebuiltBytes, 50);
  EXPECT_EQ(p.AssembledBytes, 900);
  EXPECT_EQ(p.FoundFiles, 0);

  Fixture recv(true);
  auto& q = recv.sess->AD->ProgressBar;
  q.FoundFiles = 9;
  q.IdenticalBytes = 9;
  recv.Rex(Fixture::ControlAck(0, [](ControlAckPacket& c) {
    c.Progress.FoundFiles = 0;  // taken as it is, 0 too
    c.Progress.IdenticalBytes = 12;
    c.Progress.AssembledBytes = 900;
  }));
  EXPECT_EQ(q.FoundFiles, 0);
  EXPECT_EQ(q.IdenticalBytes, 12);
  EXPECT_EQ(q.AssembledBytes, 0);
}

TEST(ReliableTunnel, EachControlIsAnsweredOnce) {
  Fixture f(true);
  auto& p = f.sess->AD->ProgressBar;
  f.Rex(Fixture::Control(0, [](ControlPacket& c) { c.Progress.ExpectedFiles = 3; }));
  p.ExpectedFiles = 1;
  // The same control again: processed again, not answered again.
  f.Rex(Fixture::Control(0, [](ControlPacket& c) { c.Progress.ExpectedFiles = 3; }));
  EXPECT_EQ(p.ExpectedFiles, 3);
  f.Rex(Fixture::Control(2));
  f.Rex(Fixture::Control(1));  // late: below the highest answered
  auto got = f.Drain();
  std::vector<int64_t> answered;
  for (const auto& g : got) {
    ASSERT_EQ(g.plain.size(), 212u);
    ASSERT_EQ(g.plain[1], kKindControlAck);
    answered.push_back(PacketID(g.plain));
  }
  EXPECT_EQ(answered, (std::vector<int64_t>{0, 2}));
}

TEST(ReliableTunnel, ControlAckCarriesTheReceiversCounters) {
  Fixture f(true);
  f.sess->AD->ProgressBar.WrittenBytes = 321;
  f.sess->AD->ProgressBar.AssembledBytes = 654;
  f.sess->Status = db::TransferStatus::kAborted;
  f.Rex(Fixture::Data(0));
  f.Rex(Fixture::Data(1));
  f.t->reliable().ProcessDone = 1;
  ControlAckPacket a;
  a.Header.Id = 5;
  a.BPS = 1234;
  a.MAXBPS = 5678;
  ASSERT_TRUE(f.t->AckControl(a).ok());
  auto g = f.Next();
  ASSERT_TRUE(g);
  ControlAckPacket q;
  ASSERT_TRUE(q.Unmarshal(g->plain));
  EXPECT_EQ(q.Header.Id, 5);
  EXPECT_EQ(q.Header.Tunnel, 99);
  EXPECT_EQ(q.Header.Sid, kSid);
  EXPECT_EQ(q.ProcessDone, 1);
  EXPECT_EQ(q.MCID, 1);
  EXPECT_EQ(q.BPS, 1234);
  EXPECT_EQ(q.MAXBPS, 5678);
  EXPECT_EQ(q.Progress.WrittenBytes, 321);
  EXPECT_EQ(q.Progress.AssembledBytes, 654);
  EXPECT_EQ(q.Command, 3);
}

// How many ranges an acknowledgement carries at each packet size, and
// that ranges left out come again only after the re-report interval.
TEST(ReliableTunnel, AckCarriesWhatFitsThePacket) {
  struct Case {
    int64_t packet_size;
    size_t ranges;  // in one datagram
  };
  for (const Case c : {Case{1440, 87}, Case{946, 56}}) {
    SCOPED_TRACE(c.packet_size);
    Fixture f(true, c.packet_size);
    const auto t0 = Clock::now();
    f.Rex(Fixture::Data(0));
    for (int64_t i = 1; i <= 120; ++i) f.t->Rely(Fixture::Data(2 * i));
    f.Drain();
    // The 120 due ranges go in as many datagrams as they take, lowest
    // first, each full but the last.
    const auto acks = [&](Clock::time_point at) {
      f.t->Ack(at, false);
      std::vector<Range> all;
      const auto got = f.Drain();
      for (size_t i = 0; i < got.size(); ++i) {
        const Fixture::Got& g = got[i];
        EXPECT_EQ(g.plain[1], kKindAck);
        EXPECT_LE(g.sealed.size(), static_cast<size_t>(c.packet_size));
        EXPECT_EQ(structs::GetI64(g.plain.data() + 12), 0);  // MCID
        const auto r = RangesOf(g.plain);
        if (i + 1 < got.size()) EXPECT_EQ(g.sealed.size(), 20 + 16 * c.ranges + 16);
        all.insert(all.end(), r.begin(), r.end());
      }
      return std::make_pair(got.size(), all);
    };
    std::vector<Range> want;
    for (int64_t i = 1; i <= 120; ++i) want.emplace_back(2 * i - 1, 2 * i);
    const size_t datagrams = (120 + c.ranges - 1) / c.ranges;
    EXPECT_EQ(acks(t0 + milliseconds(250)), std::make_pair(datagrams, want));
    // Everything was reported: nothing is due at once.
    EXPECT_EQ(acks(t0 + milliseconds(260)).first, 0u);
    EXPECT_EQ(acks(t0 + milliseconds(460)), std::make_pair(datagrams, want));
  }
}

// While the peer may still send new ids a gap waits the report interval;
// once its controls carry its last id, only a repair can fill one, and it
// is asked for as soon as reordering had its time, and again once the
// repair had a time-out to come.
TEST(ReliableTunnel, GapsAreReportedSoonOnceThePeerSentItsLastId) {
  struct Case {
    const char* name;
    bool last_known;
    milliseconds rtt, rto;
    milliseconds first;  // the age at which the gap is first due
    milliseconds again;  // the time from its report to the next
  };
  const Case cases[] = {
      {"more may come", false, milliseconds(50), milliseconds(90), milliseconds(200),
       milliseconds(200)},
      {"last id known: the jitter, then a time-out", true, milliseconds(50), milliseconds(90),
       milliseconds(40), milliseconds(90)},
      {"last id known on a steady path: 10 ms, then the round trip and 10 ms", true,
       milliseconds(200), milliseconds(202), milliseconds(10), milliseconds(210)},
      {"last id known, no round trip measured", true, milliseconds(0), milliseconds(0),
       milliseconds(200), milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    Fixture f(true, 1440, &clock);
    f.link->a->Rtt()->SetRttRTO(c.rtt, c.rto);
    f.Rex(Fixture::Control(0, [&](ControlPacket& p) {
      p.LSID = 20;
      p.LID = c.last_known ? 20 : -2;
    }));
    const auto t0 = clock.Now();
    f.Rex(Fixture::Data(0));
    f.Rex(Fixture::Data(5));
    f.Drain();
    const auto due = [&](Clock::time_point at) {
      f.t->Ack(at, false);
      std::vector<Range> r;
      for (const auto& g : f.Drain()) {
        if (g.plain[1] == kKindAck) r = RangesOf(g.plain);
      }
      return r;
    };
    EXPECT_TRUE(due(t0 + c.first).empty());
    const auto reported = t0 + c.first + milliseconds(1);
    EXPECT_EQ(due(reported), (std::vector<Range>{{1, 5}}));
    // A repair of part of the gap leaves the rest asked for as before.
    clock.Advance(c.first + milliseconds(1));
    f.Rex(Fixture::Data(2));
    EXPECT_TRUE(due(reported + c.again).empty());
    EXPECT_EQ(due(reported + c.again + milliseconds(1)), (std::vector<Range>{{1, 2}, {3, 5}}));
  }
}

TEST(ReliableTunnel, PlainAckOnlyWhenForced) {
  Fixture f(true);
  f.Rex(Fixture::Data(0));
  f.Rex(Fixture::Data(1));
  f.t->Ack(Clock::now(), false);
  EXPECT_TRUE(f.Drain().empty());
  f.t->Ack(Clock::now(), true);
  f.t->Ack(Clock::now(), true);
  auto got = f.Drain();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].plain.size(), 20u);
    EXPECT_EQ(PacketID(got[i].plain), static_cast<int64_t>(i));
    EXPECT_EQ(structs::GetI64(got[i].plain.data() + 12), 1);
  }
}

TEST(ReliableTunnel, AckFowardAsksForTheLastSent) {
  Fixture f(true);
  f.t->reliable().LSID = 33;
  f.t->AckFoward();
  auto g = f.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->plain[1], kKindAck);
  EXPECT_EQ(structs::GetI64(g->plain.data() + 12), 0);
  EXPECT_EQ(RangesOf(g->plain), (std::vector<Range>{{33, 34}}));
}

// A lost range is resent as the very bytes first sent, and only when it
// starts above the receiver's contiguous id and at or below the last id
// sent.
TEST(ReliableTunnel, AcknowledgedLossIsResentAsTheSameBytes) {
  Fixture f(false);
  Bytes body(30, 7);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.t->SendData(StreamTunnel::kKindRecord, body).status.ok());
  auto first = f.Drain();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(f.t->reliable().LSID, 9);
  EXPECT_EQ(f.t->cache().Len(), 11u);

  f.Rex(Fixture::Ack(2, {{1, 3},     // starts at or below MCID
                         {4, 6},     // resent: 4 and 5
                         {12, 14},   // above LSID
                         {9, 20}},   // resent: 9
                     9));            // and bytes that form no range
  auto again = f.Drain();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].sealed, first[4].sealed);
  EXPECT_EQ(again[1].sealed, first[5].sealed);
  EXPECT_EQ(again[2].sealed, first[9].sealed);
  EXPECT_EQ(f.t->reliable().MCID, 2);
  EXPECT_EQ(f.t->cache().First().Low, 2);  // reaped up to the acknowledged id
  EXPECT_EQ(f.t->cache().LostSKP().Len(), 0);

  // The contiguous id only rises through acknowledgements.
  f.Rex(Fixture::Ack(1, {}));
  EXPECT_EQ(f.t->reliable().MCID, 2);
}

TEST(ReliableTunnel, SendEOFSendsTheSameBytesEveryTime) {
  Fixture f(false);
  f.sess->AD->ProgressBar.ExpectedFiles = 4;
  f.sess->AD->ProgressBar.WrittenBytes = 11;
  f.sess->AD->ProgressBar.FoundFiles = 9;  // not in the end of stream
  f.t->Seq = 5;
  ASSERT_TRUE(f.t->SendEOF().ok());
  ASSERT_TRUE(f.t->SendEOF().ok());
  auto got = f.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sealed, got[1].sealed);
  ControlPacket e;
  ASSERT_TRUE(e.Unmarshal(got[0].plain));
  EXPECT_EQ(e.Header.Kind, kKindEOF);
  EXPECT_EQ(e.Header.Id, 5);
  EXPECT_EQ(e.Progress.ExpectedFiles, 4);
  EXPECT_EQ(e.Progress.WrittenBytes, 11);
  EXPECT_EQ(e.Progress.FoundFiles, 0);
  EXPECT_EQ(e.Command, 2);
  EXPECT_EQ(f.t->reliable().LSID, 5);
  EXPECT_EQ(f.t->reliable().LID, 5);
  EXPECT_EQ(f.t->cache().Len(), 2u);  // the start item and 5-6
  EXPECT_EQ(f.t->cache().Last().Low, 5);
  EXPECT_EQ(*f.t->EOFBytes(), got[0].sealed);
  EXPECT_EQ(*f.t->LastSentBytes(), got[0].sealed);
}

TEST(ReliableTunnel, TerminateMarksThePeerOnce) {
  Fixture f;
  Bytes term(12 + 12);
  structs::PacketHeader{99, kKindTerminate, kSid, 1}.Marshal(term);
  f.Rex(term);
  EXPECT_TRUE(f.sess->AD->PeerTermed);
  f.Rex(term);
  EXPECT_TRUE(f.sess->AD->PeerTermed);
  EXPECT_FALSE(f.sess->AD->TimeoutTermed);
}

// Datagrams too short for their kind change nothing and get no answer.
TEST(ReliableTunnel, ShortDatagramsAreDropped) {
  struct Case {
    uint8_t kind;
    size_t len;
  };
  for (const Case c : {Case{kKindControl, 219}, Case{kKindControlAck, 211}, Case{kKindAck, 19},
                       Case{StreamTunnel::kKindRecord, 11}, Case{kKindTerminate, 11}}) {
    for (bool recvside : {true, false}) {
      Fixture f(recvside);
      f.t->SendData(StreamTunnel::kKindRecord, Bytes(10));
      f.Drain();
      Bytes b(c.len, 0x55);
      b[0] = 99;
      if (b.size() > 1) b[1] = c.kind;
      f.Rex(b);
      EXPECT_TRUE(f.Drain().empty()) << int(c.kind);
      EXPECT_EQ(f.t->reliable().MCID, -1) << int(c.kind);
      EXPECT_EQ(f.t->reliable().MRID, -1) << int(c.kind);
      EXPECT_EQ(f.t->reliable().ProcessDone, -1) << int(c.kind);
      EXPECT_EQ(f.t->reliable().RMCID, -1) << int(c.kind);
      EXPECT_EQ(f.t->cache().Len(), 2u) << int(c.kind);
      EXPECT_FALSE(f.sess->AD->PeerTermed) << int(c.kind);
      EXPECT_EQ(f.sess->Status.load(), db::TransferStatus::kRunning);
      EXPECT_EQ(f.t->received.load(), 0);
    }
  }
}

// Packets too far ahead of what is handed over are neither recorded nor
// stored, so the windows do not grow with the ids a peer names.
TEST(ReliableTunnel, IdsFarAheadLeaveMemoryFlat) {
  Fixture f(true);
  for (int64_t i = 0; i < 10; ++i) f.Rex(Fixture::Data(i));
  ASSERT_EQ(f.t->received.load(), 10);
  const size_t windows = f.t->assembler().Windows();
  const int64_t next = f.t->assembler().NextID();
  for (int64_t id : {next + ReliableTunnel::kMinAhead + 1, int64_t{1} << 40, int64_t{1} << 62,
                     std::numeric_limits<int64_t>::max() - 1,
                     std::numeric_limits<int64_t>::max()}) {
    f.Rex(Fixture::Data(id));
  }
  for (int64_t i = 0; i < 100000; ++i) f.Rex(Fixture::Data(next + 30000 + i * 1500));
  EXPECT_EQ(f.t->assembler().Windows(), windows);
  EXPECT_EQ(f.t->AheadDropped(), 100005);
  EXPECT_TRUE(f.Logged("data packet beyond the reassembly bound dropped"));
  // Only the ids up to the bound are expected.
  const int64_t bound = next + ReliableTunnel::kMinAhead;
  EXPECT_EQ(f.t->reliable().MRID, bound);
  ASSERT_EQ(f.t->reliable().Gaps().Len(), 1);
  EXPECT_EQ(f.t->reliable().Gaps().Front()->Key().High, bound + 1);
  // At the bound it is taken.
  f.Rex(Fixture::Data(bound));
  EXPECT_EQ(f.t->reliable().Gaps().Front()->Key().High, bound);
  EXPECT_EQ(f.t->assembler().Windows(), windows + 1);
  // The stream goes on.
  for (int64_t i = 10; i < 20; ++i) f.Rex(Fixture::Data(i));
  EXPECT_EQ(f.t->received.load(), 20);
}

// A sender that only repeats its last packet, beyond the bound: the ids
// up to the bound are asked for all the same, so the stream goes on.
TEST(ReliableTunnel, APacketBeyondTheBoundStillAsksForTheIdsBefore) {
  Fixture f(true);
  for (int64_t i = 0; i < 10; ++i) f.Rex(Fixture::Data(i));
  const size_t windows = f.t->assembler().Windows();
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) f.Rex(Fixture::Data(50000));
  EXPECT_EQ(f.t->AheadDropped(), 3);
  f.Drain();
  f.t->Ack(t0 + milliseconds(250), false);
  auto g = f.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(RangesOf(g->plain), (std::vector<Range>{{10, 10 + ReliableTunnel::kMinAhead + 1}}));
  EXPECT_EQ(f.t->assembler().Windows(), windows);  // nothing stored for them
  for (int64_t i = 10; i <= 10 + ReliableTunnel::kMinAhead; ++i) f.Rex(Fixture::Data(i));
  EXPECT_EQ(f.t->received.load(), 10 + ReliableTunnel::kMinAhead + 1);
  f.Rex(Fixture::Data(40000));  // now within the bound
  EXPECT_EQ(f.t->reliable().MRID, 40000);
  EXPECT_EQ(f.t->AheadDropped(), 3);
}

class RatedTunnel : public StreamTunnel {
 public:
  using StreamTunnel::StreamTunnel;
  double rate = 0;
  double MeasuredRate() const override { return rate; }
};

TEST(ReliableTunnel, AheadBoundFollowsTheGrantedFlight) {
  auto link = testing::TunnelLink::Start({});
  ASSERT_TRUE(link.ok());
  auto run = testing::TunnelRun(testing::RunningSession(), true);
  auto setup = NewReliableTunnel(*run, 16, (*link)->a);
  ASSERT_TRUE(setup.ok());
  RatedTunnel t(std::move(*setup));
  // RTO 100 ms counts as 200 ms: a flight of 2 x 0.2 s + 50 ms.
  (*link)->a->Rtt()->SetRttRTO(milliseconds(50), milliseconds(100));
  struct Case {
    double bps;
    int64_t want;
  };
  for (const Case c : {Case{0, 24000}, Case{1e8, 24000}, Case{1e9, 156250},
                       Case{8e9, (int64_t{1} << 30) / 1440}}) {
    t.rate = c.bps;
    t.RefreshAheadLimit();
    EXPECT_NEAR(t.AheadLimit(), c.want, 1) << c.bps;
  }
}

TEST(ReliableTunnel, TickFollowsTheMinimumRoundTrip) {
  struct Case {
    Nanos mrtt;
    Nanos want;
  };
  for (const Case c : {Case{milliseconds(20), milliseconds(20)},
                       Case{milliseconds(80), milliseconds(50)}, Case{Nanos(0), milliseconds(50)}}) {
    testing::TunnelLink::Options o;
    o.min_rtt = c.mrtt;
    auto link = testing::TunnelLink::Start(o);
    ASSERT_TRUE(link.ok());
    auto run = testing::TunnelRun(testing::RunningSession(), false);
    auto setup = NewReliableTunnel(*run, 99, (*link)->a);
    ASSERT_TRUE(setup.ok());
    StreamTunnel t(std::move(*setup));
    EXPECT_EQ(t.Tick(), c.want);
  }
}

TEST(ReliableTunnel, FinilizeSendEndsOnProcessDone) {
  Fixture f(false);
  f.t->SendData(StreamTunnel::kKindRecord, Bytes(10));
  ASSERT_TRUE(f.t->SendEOF().ok());
  // The peer answers once the sender has sent a control packet and the
  // end of stream again while it waited.
  int controls = 0, eofs = 0;
  bool repeated = false;
  std::thread peer([&] {
    repeated = testing::Eventually([&] {
      if (auto g = f.ReadOne()) {
        if (g->plain[1] == kKindControl) ++controls;
        if (g->plain[1] == kKindEOF) ++eofs;
      }
      return controls >= 1 && eofs >= 2;
    });
    f.Rex(Fixture::ControlAck(0, [](ControlAckPacket& c) {
      c.ProcessDone = 1;
      c.MCID = 1;
    }));
  });
  Status s = f.t->FinilizeSend(true);
  peer.join();
  EXPECT_TRUE(repeated) << controls << " controls, " << eofs << " ends of stream";
  EXPECT_TRUE(s.ok()) << s.error;
  // It ended on the answer, not on a time-out.
  EXPECT_NE(f.Line("FinilizeSend break").find("\"ProcessDone\":1"), std::string::npos)
      << f.Line("FinilizeSend break");
  // A failure after the end changes nothing.
  f.sess->AD->PeerTermed = true;
  EXPECT_TRUE(f.sess->Err.empty());
  EXPECT_NE(f.Line("send finalized").find("\"Status\":\"running\""), std::string::npos)
      << f.Line("send finalized");
}

TEST(ReliableTunnel, FinilizeSendOnAFailedStream) {
  struct Case {
    const char* name;
    bool record;
    db::TransferStatus status;
    bool want_err;
  };
  const Case cases[] = {
      {"recorded", true, db::TransferStatus::kRunning, true},
      {"not asked to record", false, db::TransferStatus::kRunning, false},
      {"session no longer running", true, db::TransferStatus::kAborted, false},
  };
  for (const Case& c : cases) {
    Fixture f(false);
    f.sess->Status = c.status;
    f.sess->AD->TimeoutTermed = true;
    Status s = f.t->FinilizeSend(c.record);
    EXPECT_EQ(!s.ok(), c.want_err) << c.name;
    if (c.want_err) {
      EXPECT_EQ(s.error, kErrFinalizeSend) << c.name;
      EXPECT_EQ(f.sess->Err, kErrFinalizeSend) << c.name;
      EXPECT_TRUE(f.Logged(kErrFinalizeSend)) << c.name;
    } else {
      EXPECT_TRUE(f.sess->Err.empty()) << c.name;
    }
    EXPECT_NE(f.Line("FinilizeSend break").find("\"TimeoutTermed\":true"), std::string::npos)
        << c.name;
  }
}

TEST(ReliableTunnel, FinilizeReceiveEnds) {
  struct Case {
    const char* name;
    bool done;
    std::function<void(Fixture&)> end;
    std::string_view want;
  };
  const Case cases[] = {
      {"peer terminated mid-stream", false, [](Fixture& f) { f.sess->AD->PeerTermed = true; },
       kErrFinalizeReceive},
      {"peer terminated after the end", true, [](Fixture& f) { f.sess->AD->PeerTermed = true; },
       ""},
      {"session exited", false, [](Fixture& f) { f.sess->Exit(); }, ""},
      {"timed out mid-stream", false, [](Fixture& f) { f.sess->AD->TimeoutTermed = true; },
       kErrFinalizeReceive},
  };
  for (const Case& c : cases) {
    Fixture f(true);
    if (c.done) f.t->reliable().ProcessDone = 1;
    // The end comes once it acknowledged, forced, while it waited.
    bool acked = false;
    std::thread end([&] {
      acked = testing::Eventually([&] {
        auto g = f.ReadOne();
        return g && g->plain[1] == kKindAck;
      });
      c.end(f);
    });
    Status s = f.t->FinilizeReceive(false);
    end.join();
    EXPECT_TRUE(acked) << c.name;
    EXPECT_EQ(s.error, c.want) << c.name;
    EXPECT_EQ(f.sess->Err, c.want) << c.name;
    EXPECT_TRUE(f.Logged("receive finalized")) << c.name;
  }
}

// A receiver that answered the end of its stream leaves once the peer has
// been silent for four of its 50 ms control intervals and the round trip's
// jitter, or two time-outs (at least 200 ms) when that is sooner; before,
// it was always the latter, at 200 ms half a second. The time is moved by
// hand a tick at a time.
TEST(ReliableTunnel, FinilizeReceiveLeavesAfterTheQuietOfTheFinishedPeer) {
  struct Case {
    const char* name;
    milliseconds rtt, rto;
    milliseconds want;  // the silence at which it leaves, to the tick
  };
  const Case cases[] = {
      {"200 ms: four intervals and the jitter", milliseconds(200), milliseconds(220),
       milliseconds(250)},
      {"50 ms: two time-outs, at least 200 ms", milliseconds(50), milliseconds(60),
       milliseconds(250)},
      {"a short path: 200 ms", milliseconds(2), milliseconds(10), milliseconds(202)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    Fixture f(true, 1440, &clock);
    f.link->a->Rtt()->SetMRtt(c.rtt);
    f.link->a->Rtt()->SetRttRTO(c.rtt, c.rto);
    const milliseconds tick = std::min(c.rtt, milliseconds(50));
    ASSERT_EQ(f.t->Tick(), tick);
    f.t->reliable().ProcessDone = 1;
    ControlAckPacket a;
    ASSERT_TRUE(f.t->AckControl(a).ok());
    f.t->LastRexTime = clock.Now();
    const auto start = clock.Now();

    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    Status s;
    std::thread fin([&] {
      tid = testing::ThreadID();
      s = f.t->FinilizeReceive(false);
      done = true;
    });
    while (!done) {
      ASSERT_TRUE(testing::Eventually([&] { return done || testing::Sleeping(tid); }));
      if (done) break;
      ASSERT_LT(clock.Now() - start, seconds(2)) << "still waiting";
      clock.Advance(tick);
    }
    fin.join();
    EXPECT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(clock.Now() - start, c.want);
    EXPECT_NE(f.Line("FinilizeReceive break").find("\"ProcessDone\":1"), std::string::npos);
  }
}

TEST(ReliableTunnel, FinilizeReceiveTimesOutAfterTenRTOsAndTenSeconds) {
  Fixture f(true);
  f.link->a->Rtt()->SetRttRTO(milliseconds(2), milliseconds(200));
  f.t->LastRexTime = Clock::now() - milliseconds(12100);
  Status s = f.t->FinilizeReceive(false);
  EXPECT_EQ(s.error, kErrFinalizeReceive);
  EXPECT_TRUE(f.sess->AD->TimeoutTermed);
  const std::string line = f.Line("receive timeout");
  EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"timeout\":12"), std::string::npos) << line;
  EXPECT_NE(line.find("\"TimeoutTermed\":true"), std::string::npos) << line;
  EXPECT_NE(line.find("\"tunnel\":99"), std::string::npos) << line;
  EXPECT_EQ(f.t->Exception().error, kErrSocketTimeout);
}

// The last words: every datagram the peer has not acknowledged is written
// again each tick, for ten retransmission time-outs unless the peer takes
// them all before. The tunnel's time is moved by hand a tick at a time,
// once the copies of a round arrived and the tunnel waits in its read for
// answers: no round is lost or added by a busy machine, and the end is
// checked to the tick.
TEST(ReliableTunnel, LingerRepeatsTheUnacknowledgedUntilTakenOrItsTime) {
  struct Case {
    const char* name;
    int ack_after;  // the round after which the peer acknowledges all; 0: never
    int want_rounds;
  };
  // Ten time-outs of 120 ms in ticks of 50 ms.
  const Case cases[] = {{"never acknowledged", 0, 24}, {"acknowledged after two rounds", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    Fixture f(false, 1440, &clock);
    f.link->a->Rtt()->SetMRtt(milliseconds(50));
    f.link->a->Rtt()->SetRttRTO(milliseconds(30), milliseconds(120));
    ASSERT_EQ(f.t->LingerTime(), milliseconds(1200));
    ASSERT_EQ(f.t->Tick(), milliseconds(50));
    constexpr int kSent = 3;
    for (int i = 0; i < kSent; ++i) f.t->SendData(StreamTunnel::kKindRecord, Bytes(10));
    ASSERT_EQ(f.Drain().size(), static_cast<size_t>(kSent));

    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    std::thread linger([&] {
      tid = testing::ThreadID();
      f.t->Linger();
      done = true;
    });
    const auto start = clock.Now();
    int rounds = 0;
    while (!done) {
      // A round: a copy of each datagram sent, then the read for answers.
      size_t copies = 0;
      ASSERT_TRUE(testing::Eventually([&] {
        if (copies < kSent) {
          if (auto g = f.ReadOne()) {
            EXPECT_EQ(g->plain[1], StreamTunnel::kKindRecord);
            ++copies;
          }
        }
        return done || (copies == kSent && testing::Sleeping(tid));
      }));
      if (done) break;
      ++rounds;
      if (rounds == c.ack_after) {
        Bytes ack = Fixture::Ack(kSent - 1, {});
        ASSERT_TRUE(f.link->b->EncWrite(ack).ok());
        ASSERT_TRUE(testing::Eventually([&] { return f.t->reliable().MCID.load() == kSent - 1; }));
      }
      ASSERT_LT(clock.Now() - start, milliseconds(1200)) << "still repeating after its time";
      clock.Advance(milliseconds(50));
    }
    linger.join();
    EXPECT_EQ(rounds, c.want_rounds);
    const std::string line = f.Line("last words");
    EXPECT_NE(line.find("\"rounds\":" + std::to_string(c.want_rounds)), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("\"acknowledged\":") + (c.ack_after ? "true" : "false")),
              std::string::npos)
        << line;
    if (!c.ack_after) EXPECT_EQ(clock.Now() - start, milliseconds(1200));
  }
}

TEST(ReliableTunnel, ExceptionTexts) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", [](Fixture&) {}, ""},
      {"peer", [](Fixture& f) { f.sess->AD->PeerTermed = true; }, "Peer Terminated"},
      {"timeout", [](Fixture& f) { f.sess->AD->TimeoutTermed = true; }, "Socket Timeout"},
      {"both flags: the peer first",
       [](Fixture& f) {
         f.sess->AD->TimeoutTermed = true;
         f.sess->AD->PeerTermed = true;
       },
       "Peer Terminated"},
      {"earlier error kept", [](Fixture& f) { f.sess->Err = "remote: disk full"; },
       "remote: disk full"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.set(f);
    Status s = f.t->Exception();
    EXPECT_EQ(s.error, c.want) << c.name;
    EXPECT_EQ(s.ok(), c.want.empty()) << c.name;
  }
}

TEST(ReliableTunnel, ExceptionTakesTheSocketsError) {
  // A socket connected to a port nobody listens on fails its next read
  // with ECONNREFUSED, which marks it.
  auto dead = hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
  ASSERT_TRUE(dead.ok());
  auto sess = testing::RunningSession();
  auto run = testing::TunnelRun(sess, false);
  auto setup = NewReliableTunnel(*run, 99, *dead);
  ASSERT_TRUE(setup.ok());
  StreamTunnel t(std::move(*setup));
  (void)(*dead)->Write(Bytes(30, 1));
  (void)(*dead)->SetTimeout(0, 200000);
  Bytes buf(100);
  (void)(*dead)->Read(buf);
  ASSERT_TRUE((*dead)->Failed());
  sess->AD->PeerTermed = true;
  EXPECT_EQ(t.Exception().error, (*dead)->ErrText());
  EXPECT_EQ(t.FinilizeSend(true).error, kErrFinalizeSend);
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::reliable
