#include "structs/closed_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/helpers.h"

namespace brimlet::structs {
namespace {

using namespace std::chrono_literals;
using Clock = ClosedConnectionType::Clock;

std::shared_ptr<AEAD> Key(uint8_t fill) {
  return *AEAD::New(std::vector<uint8_t>(32, fill));
}

// A registry whose "now" the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point(1000h);
  ClosedConnectionType registry{[this] { return now; }};
};

TEST(ClosedConnections, StoreReplacesAndLoadFinds) {
  FakeClock c;
  EXPECT_FALSE(c.registry.Load("127.0.0.1:5000").has_value());
  const auto k1 = Key(1), k2 = Key(2);
  c.registry.Store("127.0.0.1:5000", k1);
  c.now += 10min;
  c.registry.Store("127.0.0.1:5000", k2);
  c.registry.Store("[::1]:5000", k1);
  auto e = c.registry.Load("127.0.0.1:5000");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Aead, k2);
  EXPECT_EQ(e->TS, c.now);
  EXPECT_EQ(c.registry.Len(), 2u);
  EXPECT_FALSE(c.registry.Load("127.0.0.1:5001").has_value());

  // The entry seals like its cipher: the peer can open the answer.
  const std::vector<uint8_t> nonce(e->NonceSize(), 9);
  const std::string term = "term message";
  std::vector<uint8_t> sealed(term.size() + e->Overhead()), plain(term.size());
  ASSERT_TRUE(e->Seal(sealed, nonce,
                      std::span(reinterpret_cast<const uint8_t*>(term.data()),
                                term.size())));
  ASSERT_TRUE(k2->Open(plain, nonce, sealed));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), term);
}

TEST(ClosedConnections, EntriesLiveOneToTwoPeriods) {
  FakeClock c;
  const auto period = 1h;
  const Clock::time_point tick0 = c.now;
  c.registry.Store("at-tick", Key(1));  // stored exactly at a tick
  c.now = tick0 - 1ms;
  c.registry.Store("before-tick", Key(2));  // just before it
  c.now = tick0 + 30min;
  c.registry.Store("mid", Key(3));
  c.registry.Store("restored", Key(4));

  EXPECT_EQ(c.registry.ExpireAt(period, tick0), 0u);
  // One period later: only the one stored just before the first tick.
  EXPECT_EQ(c.registry.ExpireAt(period, tick0 + period), 1u);
  EXPECT_FALSE(c.registry.Load("before-tick"));
  EXPECT_TRUE(c.registry.Load("at-tick"));
  // Storing again restarts the life.
  c.now = tick0 + period + 10min;
  c.registry.Store("restored", Key(5));
  EXPECT_EQ(c.registry.ExpireAt(period, tick0 + 2 * period), 2u);
  EXPECT_FALSE(c.registry.Load("at-tick"));
  EXPECT_FALSE(c.registry.Load("mid"));
  EXPECT_TRUE(c.registry.Load("restored"));
  EXPECT_EQ(c.registry.ExpireAt(period, tick0 + 3 * period), 1u);
  EXPECT_EQ(c.registry.Len(), 0u);
}

TEST(ClosedConnections, ExpireTicksAndStopsPromptly) {
  ClosedConnectionType registry;
  registry.Store("old", Key(1));
  std::jthread t([&](std::stop_token stop) { registry.Expire(20ms, stop); });
  // The entry is gone after at most two periods, however late a loaded
  // host runs them.
  EXPECT_TRUE(testing::Eventually([&] { return !registry.Load("old"); }));
  t.request_stop();
  const auto asked = Clock::now();
  t.join();
  // Liveness only: a loop that ignored the stop would never end.
  EXPECT_LT(Clock::now() - asked, 30s);
}

TEST(ClosedConnections, HourlyExpiryThreadStopsAtOnce) {
  ClosedConnections().Store("127.0.0.9:55001", Key(7));
  auto asked = Clock::now();
  {
    std::jthread expiry = StartClosedSessionExpiry();
    asked = Clock::now();
  }  // the jthread asks for the stop and joins here
  // Far short of the hour it would sleep if the stop did not wake it.
  EXPECT_LT(Clock::now() - asked, 30s);
  EXPECT_TRUE(ClosedConnections().Load("127.0.0.9:55001"));
}

TEST(ClosedConnections, ConcurrentStoreLoadAndExpire) {
  ClosedConnectionType registry;
  const auto key = Key(1);
  std::atomic<bool> bad{false};
  {
    std::jthread expiry([&](std::stop_token s) { registry.Expire(1ms, s); });
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          const std::string addr = "127.0.1." + std::to_string(t) + ":" +
                                   std::to_string(i % 50);
          registry.Store(addr, key);
          if (auto e = registry.Load(addr); e && e->Aead != key) bad = true;
        }
      });
    }
  }
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace brimlet::structs
