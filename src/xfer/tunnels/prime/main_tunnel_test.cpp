/*
 * Runs a MainTunnel at one end of a linked socket pair and checks what single packets and steps
 * leave in the session, the rate controller, the loss list and the assembler. Sending-side cases
 * build the side over a Reloader and feed it acknowledgements through Rex, or have it send a
 * control. Receiving-side cases use Rex for arrival, and Process or the deposit task for handling
 * in id order. Many packets are written byte by byte, so the offsets and sizes of the wire format
 * are under test too.
 */
#include <gtest/gtest.h>

#include "xfer/encrypter/encrypter.h"
#include "db/session.h"
#include "xfer/receive/receive.h"
#include "xfer/partree/test_info.h"
#include "testing/prime_testing.h"

namespace brimlet::xfer::tunnels::prime {
namespace {

using namespace std::chrono_literals;
using ptest::Bytes;
using ptest::Packet;

// Builds the peer's answer to control `id`. The rate it carries becomes the sender's own, and the
// assembled and rebuilt byte counts feed the pace ratios.
Bytes ControlAck(int64_t id, int64_t bps, int64_t assembled, int64_t rebuilt) {
  reliable::ControlAckPacket a;
  a.Header = {16, reliable::kKindControlAck, 614, id};
  a.BPS = bps;
  a.MAXBPS = 1000000000;
  a.Progress.AssembledBytes = assembled;
  a.Progress.RebuiltBytes = rebuilt;
  Bytes b(reliable::ControlAckPacket::kSize);
  a.Marshal(b);
  return b;
}

// The first case by hand: 8,000,000 bits/s for 200 ms is 200,000 bytes, and one block of 1,048,576
// makes a flight of 1,248,576. Over 5,000,000 rebuilt bytes that gives 0.2497152; added to them
// and divided by 10,000,000 assembled it gives 0.6248576. At 20 ms the 100 ms floor applies, so
// the flight is 1,148,576.
TEST(MainTunnel, PaceRatiosFromTheControlAcknowledgement) {
  struct Case {
    const char* name;
    std::chrono::milliseconds rtt;
    int64_t assembled, rebuilt;
    double ra, wr;  // < 0: left as it was (0.5)
  } cases[] = {
      {"flight of 200 ms", 200ms, 10000000, 5000000, 0.6248576, 0.2497152},
      {"round trips under 100 ms count as 100 ms", 20ms, 10000000, 5000000, 0.6148576,
       0.2297152},
      {"nothing assembled", 200ms, 0, 0, -1, -1},
      {"capped at 1", 200ms, 1000, 1000, 1, 1},
  };
  for (const Case& c : cases) {
    ptest::Pair link;
    ptest::Side s(link.a, false,
                  std::make_shared<partree::Reloader>(testing::RunningSession(), nullptr, nullptr));
    db::ProgressBar& p = s.sess->AD->ProgressBar;
    // Both start at 0.5, a value no case computes, so a ratio that was left alone can be told from
    // one that was written.
    p.RADeltaRatio = 0.5;
    p.WRDeltaRatio = 0.5;
    link.a->Rtt()->SetRttRTO(c.rtt, 300ms);
    Bytes a = ControlAck(3, 8000000, c.assembled, c.rebuilt);
    // Rex takes a span of mutable bytes, which a temporary cannot supply, hence the named buffer;
    // Process reads constant bytes and is handed temporaries elsewhere.
    s.mt->Rex(a);
    EXPECT_NEAR(p.RADeltaRatio.load(), c.ra < 0 ? 0.5 : c.ra, 1e-12) << c.name;
    EXPECT_NEAR(p.WRDeltaRatio.load(), c.wr < 0 ? 0.5 : c.wr, 1e-12) << c.name;
    EXPECT_DOUBLE_EQ(s.spdo->BPS(), 8e6) << c.name;
    // No control packet 3 went out: no sample, counted as a replay.
    EXPECT_EQ(s.sess->AD->ReplayExpireControlAck.load(), 1) << c.name;
  }
}

TEST(MainTunnel, SilenceBeyondTheBoundIsALoss) {
  for (int64_t extra : {0, 1}) {
    ptest::Pair link;
    ptest::Side s(link.a, false,
                  std::make_shared<partree::Reloader>(testing::RunningSession(), nullptr, nullptr));
    hznetwork::RTT& rtt = *link.a->Rtt();
    rtt.SetRttRTO(10ms, 40ms);
    // Taken before SendControl, because a detected loss changes the estimator from which the bound
    // is derived.
    const auto snap = rtt.Snap();
    const auto bound = 5 * snap.ControlIntervalrtt + 2 * snap.RTO;
    const auto t = std::chrono::steady_clock::now() - 10s;
    s.mt->LastRexTime = t;
    // The two stamps alone set the length of the silence. They lie exactly the bound apart in the
    // first run and one nanosecond more in the second, which pins the comparison as strictly
    // greater.
    s.mt->LastControlTime = t + bound + std::chrono::nanoseconds(extra);
    const auto c = s.mt->SendControl();
    EXPECT_TRUE(c.status.ok());
    if (extra == 0) {
      EXPECT_TRUE(rtt.Ramping()) << "a silence equal to the bound changes nothing";
      EXPECT_EQ(rtt.GetRtt(), 10ms);
    } else {
      EXPECT_FALSE(rtt.Ramping());
      EXPECT_NE(rtt.GetRtt(), 10ms) << "the silence went to the estimator";
      // On a loss the rate controller is also moved on to the id of the control just sent.
      EXPECT_EQ(s.spdo->Seq(), c.id);
    }
    // The control packet reached the peer.
    Bytes got = link.ReadOpen(*link.b);
    ASSERT_GE(got.size(), 12u);
    EXPECT_EQ(got[1], reliable::kKindControl);
  }
}

TEST(MainTunnel, LostRangesAreRecordedPerBlock) {
  ptest::Pair link;
  auto sess = testing::RunningSession();
  partree::Partree tree;
  auto rl = std::make_shared<partree::Reloader>(sess, tree.Ranges(), nullptr);
  std::vector<partree::BlockPtr> blocks;
  int64_t next = 0;
  for (int i = 0; i < 4; ++i) {
    auto b = std::make_shared<partree::Block>();
    b->Kind = partree::kBlockContent;
    rl->Append(b);
    blocks.push_back(b);
    // Each block takes ten ids, following on from the one before: 0-9, 10-19, 20-29 and 30-39.
    next = ptest::SealBlock(*rl, b, next, 10, link.aead);
  }
  ptest::Side s(link.a, false, rl);
  // Nothing went through Send here, so the last sent id is set by hand; without it the check
  // against reports beyond it would have no meaning.
  s.mt->reliable().LSID = 35;
  // Acknowledged up to 5; lost 3-8 (at or below the contiguous id), 8-28
  // (three blocks), 36-38 (beyond the last sent), 31-33 (the last block).
  reliable::AckPacket ack;
  ack.Header = {16, reliable::kKindAck, 614, 0};
  ack.MCID = 5;
  Bytes ranges(16 * 4);
  // Ranges are half-open. This one is dropped whole because it starts at or below the contiguous
  // id 5, although 6 and 7 lie above it.
  reliable::PutRange(ranges.data(), 3, 8);
  reliable::PutRange(ranges.data() + 16, 8, 28);
  reliable::PutRange(ranges.data() + 32, 36, 38);
  reliable::PutRange(ranges.data() + 48, 31, 33);
  ack.LostIDRs = ranges;
  // An acknowledgement is 20 fixed bytes and 16 for each range, 84 bytes here.
  Bytes wire(20 + ranges.size());
  ack.Marshal(wire);
  s.mt->Rex(wire);
  EXPECT_EQ(s.mt->reliable().MCID.load(), 5);
  auto& lost = s.mt->cache().LostSKP();
  // Must stop the test on a mismatch, since the loop below indexes want and blocks by position in
  // the list.
  ASSERT_EQ(lost.Len(), 3);
  const int64_t want[3][2] = {{8, 10}, {10, 20}, {20, 28}};
  int i = 0;
  for (auto* e = lost.Front(); e; e = e->Next(), ++i) {
    EXPECT_EQ(e->Key().Low, want[i][0]);
    EXPECT_EQ(e->Key().High, want[i][1]);
    EXPECT_EQ(e->Value().block, blocks[size_t(i)]);
  }
  // Counts lost ids, not entries: 2 + 10 + 8 from the one accepted range. The three ranges that
  // were turned away add nothing.
  EXPECT_EQ(s.mt->LossCounter(), 20);
}

TEST(MainTunnel, RemoteErrorCollectsIntoOneSessionError) {
  ptest::Pair link;
  ptest::Side s(link.b, true);
  Bytes head(44 - 12, 0);
  structs::PutI64(head.data() + 24, 10);  // bytes 36 to 43 of the packet
  // One byte short, so the announced size at the packet's end would be cut; it must be ignored
  // rather than read past the end.
  s.mt->Process(Packet(17, 0, Bytes(head.begin(), head.begin() + 31)));  // 43 bytes: dropped
  s.mt->Process(Bytes{16, 19});                                          // under 12: dropped
  s.mt->Process(Packet(17, 0, head));
  s.mt->Process(Packet(19, 1, Bytes{'d', 'i', 's', 'k', ' ', 'f'}));
  // Six of the ten announced bytes are in, and the session error is set only once the text is
  // complete.
  EXPECT_EQ(s.sess->Err, "");
  // Four of these five bytes fill the announced ten; the question mark is the eleventh and is cut
  // off.
  s.mt->Process(Packet(19, 2, Bytes{'u', 'l', 'l', '!', '?'}));  // one byte more than announced
  EXPECT_EQ(s.sess->Err, "remote: disk full!");
  // Text without an announced size is not collected.
  s.sess->Err.clear();
  // The finished message used up its announcement, so a new error needs a new size packet first.
  s.mt->Process(Packet(19, 3, Bytes(100, 'x')));
  EXPECT_EQ(s.sess->Err, "");
}

TEST(MainTunnel, EndOfDataCarriesTheSendersStatus) {
  // Command 3 in the end packet turns the receiving session to aborted, while command 2 leaves it
  // running; the expected totals are taken over in both cases.
  for (int64_t command : {2, 3}) {
    ptest::Pair link;
    ptest::Side s(link.b, true);
    reliable::ControlPacket c;
    c.Header = {16, reliable::kKindEOF, 614, 9};
    c.Command = command;
    c.Progress.ExpectedBytes = 1234;
    c.Progress.ExpectedFiles = 2;
    Bytes eof(reliable::ControlPacket::kSize);
    c.Marshal(eof);
    s.mt->Process(eof);
    EXPECT_EQ(s.mt->reliable().ProcessDone.load(), 1);
    EXPECT_EQ(s.sess->AD->ProgressBar.ExpectedBytes.load(), 1234);
    EXPECT_EQ(s.sess->AD->ProgressBar.ExpectedFiles.load(), 2);
    EXPECT_EQ(s.sess->Status.load(),
              command == 2 ? db::TransferStatus::kRunning : db::TransferStatus::kAborted);
    EXPECT_TRUE(s.mt->rebuilder()->GetEOF()) << "the rebuilder is closed";
  }
  // A cut end of data still ends the stream but changes no status.
  ptest::Pair link;
  ptest::Side s(link.b, true);
  // Only 52 bytes with the header. The end must still count as processed, since the sender's loop
  // runs until it is.
  s.mt->Process(Packet(reliable::kKindEOF, 9, Bytes(40, 0)));
  EXPECT_EQ(s.mt->reliable().ProcessDone.load(), 1);
  EXPECT_EQ(s.sess->Status.load(), db::TransferStatus::kRunning);
}

TEST(MainTunnel, DuplicateBytesCountOnlyRepeatsBelowTheContiguousId) {
  ptest::Pair link;
  ptest::Side s(link.b, true);
  db::AD& ad = *s.sess->AD;
  for (int64_t id = 0; id < 3; ++id) {
    Bytes p = Packet(18, id, Bytes(50, 1));
    s.mt->Rex(p);
  }
  EXPECT_EQ(s.mt->reliable().MCID.load(), 2);
  Bytes again = Packet(18, 2, Bytes(50, 1));
  s.mt->Rex(again);
  EXPECT_EQ(ad.DupBytes.load(), 0) << "the newest contiguous packet repeated counts nothing";
  Bytes older = Packet(18, 1, Bytes(50, 1));
  s.mt->Rex(older);
  // The whole packet is counted, 12 header bytes and 50 of data.
  EXPECT_EQ(ad.DupBytes.load(), 62);
  Bytes newer = Packet(18, 3, Bytes(50, 1));
  s.mt->Rex(newer);
  // A packet that is new puts the count back to 0, so it covers only repeats since the last
  // progress.
  EXPECT_EQ(ad.DupBytes.load(), 0);
  // A terminate marks the peer.
  Bytes term = Packet(127, 1, Bytes{'t'});
  s.mt->Rex(term);
  EXPECT_TRUE(ad.PeerTermed.load());
}

// The reassembly bound follows the measured rate, so it can shrink between
// the arrival (Rex) and the deposit of one batch. The deposit must store
// what Rex recorded as received, and only that: a recorded packet that is
// not stored is never sent again, and the session waits for it for good.
TEST(MainTunnel, DepositStoresExactlyWhatArrivalAdmitted) {
  struct Case {
    const char* name;
    double bps_at_arrival, bps_at_deposit;
    bool stored;
  } cases[] = {
      {"admitted, then the bound shrinks", 10e9, 0, true},
      {"refused, then the bound grows", 0, 10e9, false},
  };
  for (const Case& c : cases) {
    ptest::Pair link;
    ptest::Side s(link.b, true);
    link.b->Rtt()->SetRttRTO(200ms, 600ms);
    // Lies past the least distance that is always admitted, so the measured rate alone decides
    // whether it is taken.
    const int64_t id = reliable::ReliableTunnel::kMinAhead + 5000;
    s.spdo->SetBPS(c.bps_at_arrival);
    s.mt->RefreshAheadLimit();

    Bytes d = Packet(18, id, Bytes(50, 1));
    // Room for the seal's tag, which is stripped again before Rex; without it the cut would take
    // bytes of the data.
    d.resize(d.size() + structs::kSealTagSize);
    partree::Bytes batch(2, 0);
    receive::AppendRecord(batch, 1, d);
    // As the dispatcher does: Rex sees the record in the batch, without its tag.
    receive::ForEachRecord(batch, [&](uint8_t* rec, size_t len) {
      s.mt->Rex(std::span<uint8_t>(rec + hznetwork::kRecordHead, len - structs::kSealTagSize));
    });
    EXPECT_EQ(s.mt->reliable().MRID.load() == id, c.stored) << c.name << ": recorded as received";

    s.spdo->SetBPS(c.bps_at_deposit);
    s.mt->RefreshAheadLimit();
    auto in = std::make_shared<BatchQueue>(4);
    auto ret = std::make_shared<BatchQueue>(4);
    s.mt->DepositWork(in, ret);
    ASSERT_TRUE(in->Push(std::move(batch)));
    // Closing after the push lets the task drain the one batch and end. The join must come before
    // the window count is read, as the task fills the assembler.
    in->Close();
    s.mt->JoinDeposit();
    // A stored packet far ahead links a window of its own.
    EXPECT_EQ(s.mt->assembler().Windows(), c.stored ? 2u : 1u) << c.name;
  }
}

TEST(MainTunnel, CommandAnsweredOnceAndPrintedEscaped) {
  ptest::Pair link;
  ptest::Side s(link.b, true);
  Bytes body(8);
  structs::PutI64(body.data(), 7);
  // Holds an escape byte, a newline and a backslash: the printed line must show them escaped,
  // while the answer returns them untouched.
  const std::string value = "hi\x1b[2J\n\\";
  body.insert(body.end(), value.begin(), value.end());
  Bytes cmd = Packet(3, 5, body);
  ::testing::internal::CaptureStdout();
  s.mt->Rex(cmd);
  Bytes again = Packet(3, 5, body);
  s.mt->Rex(again);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "processCommand 5 7 hi\\x1b[2J\\x0a\\\\\n");
  Bytes ans = link.ReadOpen(*link.a);
  // The answer is a 12-byte header with the command's id, the 8-byte number 7 and then the value.
  ASSERT_EQ(ans.size(), 20 + value.size());
  EXPECT_EQ(ans[1], 4);
  EXPECT_EQ(structs::GetU16(ans.data() + 2), 0);
  EXPECT_EQ(structs::GetI64(ans.data() + 4), 5);
  EXPECT_EQ(structs::GetI64(ans.data() + 12), 7);
  EXPECT_EQ(std::string(ans.begin() + 20, ans.end()), value);
  EXPECT_TRUE(link.ReadOpen(*link.a).empty()) << "answered once";
  EXPECT_EQ(s.mt->CommandLCID(), 5);

  // A long value is cut to the packet size less 20 bytes.
  Bytes long_body(8 + 3000, 'v');
  // Needs an id above 5, as the last handled command id would make a lower one a repeat.
  Bytes big = Packet(3, 6, long_body);
  ::testing::internal::CaptureStdout();
  s.mt->Rex(big);
  (void)::testing::internal::GetCapturedStdout();
  // 1,420 of the 3,000 value bytes remain after the 20 in front.
  EXPECT_EQ(link.ReadOpen(*link.a).size(), 1440u);
}

// What the sealing stage makes of a failed read and of a sender's error,
// opened and processed in order on the receiving side.
TEST(MainTunnel, ContentAndSenderErrorsArriveAsRemote) {
  ptest::Pair link;
  ptest::Side s(link.b, true);
  auto snd = testing::RunningSession();
  snd->PMTU = 1440;
  encrypter::Encrypter enc(snd, link.aead, nullptr, nullptr);
  partree::Partree tree;
  partree::PathPair pp{.Path = "/f", .FI = partree::testinfo::File(100), .Size = -1,
                       .Blocksize = 100};
  tree.WritePP(pp);
  (void)tree.Close();
  partree::Reloader rl(snd, tree.Ranges(), nullptr);
  rl.Reload(1 << 20, 0);
  partree::BlockPtr head = rl.GetHead()->Next.load();
  partree::BlockPtr content = head->Next.load();
  ASSERT_EQ(content->Kind, partree::kBlockContent);
  // Stored before the block is sealed, because sealing is what turns the failed read into error
  // packets in place of content.
  content->Err.Store(partree::MakeError("read /f: I/O error"));
  rl.SetError(Status{500, "walk: permission denied"});
  auto deliver = [&](const partree::BlockPtr& b) {
    enc.Encrypt(*b);
    for (auto p : b->Packets) {
      // A copy is opened, so the block's own sealed bytes stay as they are.
      Bytes d(p.begin(), p.end());
      auto o = link.b->Decrypt(d);
      ASSERT_TRUE(o.ok());
      s.mt->Process(*o);
    }
  };
  deliver(head);
  deliver(content);
  EXPECT_EQ(s.sess->Err, "remote: read /f: I/O error");
  s.sess->Err.clear();
  partree::BlockPtr b = content->Next.load();
  while (b && b->Kind != partree::kBlockErrSize) b = b->Next.load();
  ASSERT_TRUE(b);
  // The size block goes first: the text in the block after it would be ignored without an
  // announced size.
  deliver(b);
  deliver(b->Next.load());
  EXPECT_EQ(s.sess->Err, "remote: walk: permission denied");
}

TEST(MainTunnel, NewNeedsSpeedoAndAProducer) {
  ptest::Pair link;
  auto sess = testing::RunningSession();
  auto run = testing::TunnelRun(sess, true);
  auto rb = std::make_shared<partree::Rebuilder>(sess, std::make_shared<partree::Partree>(), nullptr);
  EXPECT_EQ(MainTunnel::New(*run, nullptr, rb, link.a).status().error,
            "main tunnel: no speedo in the context");
  run->conn = link.a;
  run->speedo = *speedo::NewSpeedo(run->session, run->conn, 1e9, 1);
  // With the rate controller now present, what fails is that neither a reloader nor a rebuilder is
  // given; one of them is enough.
  EXPECT_EQ(MainTunnel::New(*run, nullptr, nullptr, link.a).code(), 500);
  EXPECT_TRUE(MainTunnel::New(*run, nullptr, rb, link.a).ok());
  EXPECT_EQ(EscapeCommand(Bytes{'a', 0, 0x7f, 0xc3}), "a\\x00\\x7f\\xc3");
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::prime
