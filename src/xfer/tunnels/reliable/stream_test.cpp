// Whole streams over the tunnel base between two loopback endpoints, through
// the lossy relay.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "logger/test_util.h"
#include "db/session.h"
#include "testing/helpers.h"
#include "testing/manual_clock.h"
#include "testing/stream_tunnel.h"
#include "testing/tunnel_link.h"
#include "xfer/tunnels/reliable/tunnel.h"

namespace brimlet::xfer::tunnels::reliable {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::StreamTunnel;

// How long a receive loop is given to end: a liveness bound, far above
// its own ten seconds and more of silence on a loaded machine.
constexpr auto kEnds = seconds(120);

struct Ends {
  std::shared_ptr<logger::testing::CaptureSink> send_log =
      std::make_shared<logger::testing::CaptureSink>();
  std::shared_ptr<logger::testing::CaptureSink> recv_log =
      std::make_shared<logger::testing::CaptureSink>();
  std::shared_ptr<db::Session> send_sess = testing::RunningSession(send_log);
  std::shared_ptr<db::Session> recv_sess = testing::RunningSession(recv_log);
  std::unique_ptr<testing::TunnelLink> link;
  std::unique_ptr<StreamTunnel> sender;
  std::unique_ptr<StreamTunnel> receiver;
  std::unique_ptr<testing::Pump> send_pump;
  std::unique_ptr<testing::Pump> recv_pump;

  // recv_clock: what the receiver's silence and ticks are timed by, real
  // time when null.
  explicit Ends(const testing::TunnelLink::Options& o, const structs::Clock* recv_clock = nullptr) {
    auto l = testing::TunnelLink::Start(o);
    EXPECT_TRUE(l.ok()) << l.error();
    link = std::move(*l);
    auto srun = testing::TunnelRun(send_sess, false);
    auto rrun = testing::TunnelRun(recv_sess, true);
    auto s = NewReliableTunnel(*srun, 99, link->a);
    auto r = NewReliableTunnel(*rrun, 99, link->b);
    EXPECT_TRUE(s.ok() && r.ok());
    if (recv_clock != nullptr) r->clock = recv_clock;
    sender = std::make_unique<StreamTunnel>(std::move(*s));
    receiver = std::make_unique<StreamTunnel>(std::move(*r));
    send_pump = std::make_unique<testing::Pump>(link->a, [this](std::span<uint8_t> p) {
      if (p[0] == 99) sender->Rex(p);
    });
    recv_pump = std::make_unique<testing::Pump>(link->b, [this](std::span<uint8_t> p) {
      if (p[0] == 99) receiver->Rex(p);
    });
  }
  ~Ends() {
    send_pump.reset();
    recv_pump.reset();
  }

  static bool Has(logger::testing::CaptureSink& sink, std::string_view message,
                  std::string_view field = "") {
    for (const auto& l : sink.Lines()) {
      if (l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos &&
          l.find(field) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// 100,000 records through 10 % loss both ways with reordering, repeats
// and damage: every record arrives once, in order; the sender's loop ends
// on the receiver's ProcessDone, the receiver's once the sender went
// quiet; no header is ever sealed over two texts.
TEST(ReliableTunnel, StreamArrivesWholeThroughALossyRelay) {
  testing::TunnelLink::Options o;
  o.seed = 20260;
  o.forward = {.loss = 0.10, .reorder = 0.05, .duplicate = 0.03, .corrupt = 0.01};
  o.reverse = {.loss = 0.10, .reorder = 0.05, .duplicate = 0.03, .corrupt = 0.01};
  Ends e(o);
  constexpr int64_t kRecords = 100000;
  e.sender->records = kRecords;
  e.sender->per_ms = 40;
  auto receiving = std::async(std::launch::async, [&] { return e.receiver->FinilizeReceive(false); });
  const SendResult sent = e.sender->Send();
  EXPECT_TRUE(sent.status.ok()) << sent.status.error;
  ASSERT_EQ(receiving.wait_for(kEnds), std::future_status::ready);
  const Status received = receiving.get();
  EXPECT_TRUE(received.ok()) << received.error;
  // Ended by the quiet sender, not by the receive time-out.
  EXPECT_FALSE(e.recv_sess->AD->TimeoutTermed);
  EXPECT_FALSE(Ends::Has(*e.recv_log, "receive timeout", "\"level\":\"error\""));

  EXPECT_EQ(e.receiver->received.load(), kRecords);
  EXPECT_EQ(e.receiver->misordered.load(), 0);
  EXPECT_TRUE(e.receiver->eof);
  EXPECT_EQ(e.receiver->eof_id.load(), kRecords);
  EXPECT_TRUE(Ends::Has(*e.send_log, "FinilizeSend break", "\"ProcessDone\":1"));
  EXPECT_TRUE(Ends::Has(*e.recv_log, "FinilizeReceive break", "\"ProcessDone\":1"));
  EXPECT_TRUE(e.send_sess->Err.empty()) << e.send_sess->Err;
  EXPECT_TRUE(e.recv_sess->Err.empty()) << e.recv_sess->Err;
  // Unpaced at this loss the sender may run more than the least bound
  // ahead of the oldest gap; what was dropped there came back in gaps.

  // The relay did what was asked of it, and the loss was recovered by
  // resending.
  const auto f = e.link->Relay().Forward();
  EXPECT_GT(f.dropped, 5000u);
  EXPECT_GT(f.duplicated, 1000u);
  EXPECT_GT(f.corrupted, 300u);
  EXPECT_GT(e.recv_pump->Unopened(), 0u);
  EXPECT_TRUE(e.link->Reused().empty()) << e.link->Reused().front();
  EXPECT_GT(e.link->Recorded(), static_cast<uint64_t>(kRecords));
}

// The sender's socket closes once its loop ends; no terminate and no ICMP
// error reach the receiver, which still ends by the quiet sender's rule
// (silence after its end was acknowledged), not by the receive time-out
// of ten seconds and more.
TEST(ReliableTunnel, ReceiverEndsSoonAfterAQuietPeer) {
  testing::TunnelLink::Options o;
  o.forward = {.loss = 0.05};
  o.reverse = {.loss = 0.05};
  Ends e(o);
  e.sender->records = 3000;
  auto receiving = std::async(std::launch::async, [&] { return e.receiver->FinilizeReceive(false); });
  const SendResult sent = e.sender->Send();
  e.send_pump->Stop();
  (void)e.link->a->Complete(logger::Logger());
  ASSERT_TRUE(sent.status.ok()) << sent.status.error;
  ASSERT_EQ(receiving.wait_for(kEnds), std::future_status::ready);
  EXPECT_TRUE(receiving.get().ok());
  EXPECT_TRUE(Ends::Has(*e.recv_log, "FinilizeReceive break", "\"ProcessDone\":1"));
  EXPECT_FALSE(Ends::Has(*e.recv_log, "receive timeout", "\"level\":\"error\""));
  EXPECT_FALSE(e.recv_sess->AD->TimeoutTermed);
  EXPECT_FALSE(e.recv_sess->AD->PeerTermed);
  EXPECT_FALSE(e.link->b->Failed());
  EXPECT_EQ(e.receiver->received.load(), 3000);
}

// A sender that dies mid-stream: after 10 x RTO + 10 s of silence the
// receiver logs "receive timeout", records and returns its premature exit.
// The silence is the receiver's clock moved by hand, half a second a step,
// each step once the loop slept again: never shorter than the time-out,
// whatever the machine's load.
TEST(ReliableTunnel, SenderDiesMidStream) {
  testing::ManualClock clock;
  Ends e({}, &clock);
  e.sender->records = 10000000;
  // Dies once records are flowing: mid-stream, however slow the start.
  std::thread killer([&] {
    (void)brimlet::testing::Eventually([&] { return e.receiver->received.load() >= 100; });
    e.sender->kill = true;
  });
  auto receiving = std::async(std::launch::async, [&] { return e.receiver->FinilizeReceive(false); });
  e.sender->Send();
  killer.join();
  e.send_pump->Stop();
  (void)e.link->a->Complete(logger::Logger());
  auto ended = [&] { return receiving.wait_for(seconds(0)) == std::future_status::ready; };
  const auto died = clock.Now();
  // Far beyond any time-out the estimator can give: a loop that never ends
  // fails here rather than hanging.
  while (!ended() && clock.Now() - died < seconds(600)) {
    const int64_t slept = clock.Sleeps();
    clock.Advance(milliseconds(500));
    ASSERT_TRUE(brimlet::testing::Eventually([&] { return ended() || clock.Sleeps() > slept; }));
  }
  ASSERT_EQ(receiving.wait_for(kEnds), std::future_status::ready);
  const Status s = receiving.get();
  EXPECT_GE(clock.Now() - died, seconds(10));
  EXPECT_EQ(s.error, kErrFinalizeReceive);
  EXPECT_EQ(e.recv_sess->Err, kErrFinalizeReceive);
  EXPECT_TRUE(Ends::Has(*e.recv_log, "receive timeout", "\"level\":\"error\""));
  EXPECT_TRUE(Ends::Has(*e.recv_log, std::string(kErrFinalizeReceive), "\"tunnel\":99"));
  EXPECT_EQ(e.receiver->Exception().error, kErrSocketTimeout);
  EXPECT_GT(e.receiver->received.load(), 0);
  EXPECT_FALSE(e.receiver->eof);
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::reliable
