// One session's whole data path over loopback sockets and through the
// lossy relay: what the source generated arrives byte for byte.
#include <gtest/gtest.h>

#include "xfer/tunnels/prime/loopback.h"

namespace brimlet::xfer::tunnels::prime {
namespace {

loopback::Options Files() {
  loopback::Options o;
  o.files = {{"/big", 24 << 20}, {"/d/small", 3000}, {"/d/empty", 0}, {"/odd", 1440 * 7 + 1}};
  o.block = 1 << 20;
  o.max_rate = 2e9;
  o.limit = std::chrono::seconds(90);
  return o;
}

void ExpectArrived(const loopback::Outcome& r) {
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.send_err, "");
  EXPECT_EQ(r.recv_err, "");
  EXPECT_TRUE(r.send_status.ok()) << r.send_status.error;
  // Empty files carry no content block and so no hash.
  std::map<std::string, std::string> want = r.want;
  for (auto it = want.begin(); it != want.end();) {
    it = r.got.count(it->first) || it->first != "/d/empty" ? std::next(it) : want.erase(it);
  }
  EXPECT_EQ(r.got, want);
  EXPECT_TRUE(r.reused.empty()) << r.reused.front();
}

TEST(MainTunnel, LoopbackSessionArrivesWhole) {
  loopback::Outcome r = loopback::Run(Files());
  ExpectArrived(r);
  EXPECT_EQ(r.content_bytes, (24 << 20) + 3000 + 1440 * 7 + 1);
}

TEST(MainTunnel, ThroughRelayWithLossAndReorderingArrivesWhole) {
  loopback::Options o = Files();
  o.relay = true;
  o.forward.loss = 0.02;
  o.forward.reorder = 0.02;
  o.reverse.loss = 0.02;
  o.seed = 7;
  o.max_rate = 400e6;
  loopback::Outcome r = loopback::Run(o);
  ExpectArrived(r);
  EXPECT_GT(r.retransferred, 0);
  EXPECT_GT(r.loss_ids, 0);
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::prime
