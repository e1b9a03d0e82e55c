// One session's whole data path over loopback sockets and through the
// lossy relay: what the source generated arrives byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "testing/prime_loopback.h"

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

// The most bytes that reached the relay within half a millisecond, tick
// (5 ms) by tick: the median over the ticks that carried any.
double MedianTickPeak(const std::vector<relay::RelayCounts::Arrival>& arrivals) {
  constexpr auto kBin = std::chrono::microseconds(500);
  constexpr int64_t kBinsPerTick = 10;
  if (arrivals.empty()) return 0;
  auto first = arrivals.front().at;
  for (const auto& a : arrivals) first = std::min(first, a.at);
  std::map<int64_t, int64_t> bins;
  for (const auto& a : arrivals) bins[(a.at - first) / kBin] += a.bytes;
  std::map<int64_t, int64_t> peaks;
  for (const auto& [bin, bytes] : bins) {
    int64_t& peak = peaks[bin / kBinsPerTick];
    peak = std::max(peak, bytes);
  }
  std::vector<int64_t> v;
  for (const auto& [tick, peak] : peaks) v.push_back(peak);
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return static_cast<double>(v[v.size() / 2]);
}

// What goes again is what was lost, and no more: a corrupted datagram is one
// datagram lost, an acknowledgement lost on its way back costs nothing
// that a later one does not make good, and a gap asked for again while
// what was sent again is still on its way is not answered twice: on a
// round trip longer than the receiving side's re-report interval
// (200 ms), a twentieth to an eighth of the lost bytes arrived twice, as
// the second report left before the first resend arrived.
//
// Nor, behind a bottleneck on a short link, does the session's own excess
// fill the bottleneck's queue until it drops what then goes again: the
// congestion-avoidance allowance, scaled at every loss by the share of the
// round trip that is the path's own, grew instead wherever the smoothed
// round trip lay under the least one (under a millisecond the least is
// taken as 2 ms), doubling report by report to megabytes a tick; at 2 %
// corruption or loss up to a fifth of the data went again, most of it
// dropped at the queue.
//
// Each row's bound on what went again is its own run's data-path losses
// (dropped at random or corrupted at the relay, or dropped by the kernel
// at the relay's or the receiving side's full socket when a busy host kept
// their threads away, counted as datagrams of the largest size; not the
// bottleneck queue's drops) plus one percent of what was sent, the share
// that local drops of a busy host may add; what arrived twice is held to
// a thirtieth of what was lost, plus the small end-of-data packets that
// the draining phase repeats until the tail has arrived (one per control
// interval).
TEST(MainTunnel, ResendsNoMoreThanWasLost) {
  struct Case {
    const char* name;
    int owd_ms;
    double corrupt, loss, ack_loss;
    int64_t link_bps = 0;  // a bottleneck with a 25 ms queue, the session uncapped
  } cases[] = {
      {"2 % of the data corrupted", 25, 0.02, 0, 0},
      {"5 % of the acknowledgement path lost", 25, 0, 0, 0.05},
      {"2 % of the data lost, 300 ms round trip", 150, 0, 0.02, 0},
      {"2 % of the data corrupted, 300 ms round trip", 150, 0.02, 0, 0},
      {"2 % of the data corrupted, short link, bottleneck", 0, 0.02, 0, 0, 400'000'000},
      {"2 % of the data lost, short link, bottleneck", 0, 0, 0.02, 0, 400'000'000},
      {"5 % of the acknowledgement path lost, short link, bottleneck", 0, 0, 0, 0.05,
       400'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Options o;
    o.files = {{"/big", (c.link_bps ? 64 : 40) << 20}};
    o.relay = true;
    o.max_rate = 200e6;
    if (c.link_bps) {
      o.max_rate = 1e9;
      o.forward.rate_bps = o.reverse.rate_bps = c.link_bps;
      o.forward.queue_bytes = c.link_bps / 8 / 40;
    }
    o.forward.delay = o.reverse.delay = std::chrono::milliseconds(c.owd_ms);
    // On the short link none: the first round trip under a millisecond
    // then makes the least 2 ms while the smoothed one stays at 1 ms.
    o.min_rtt = 2 * o.forward.delay;
    o.forward.corrupt = c.corrupt;
    o.forward.loss = c.loss;
    o.reverse.loss = c.ack_loss;
    o.seed = 5;
    o.limit = std::chrono::seconds(120);
    loopback::Outcome r = loopback::Run(o);
    ExpectArrived(r);
    const relay::RelayCounts& f = r.forward;
    const double lostDatagrams =
        double(f.Dropped() - f.queue_dropped + f.corrupted + f.overflowed) +
        double(r.kernel_dropped_recv);
    const double lost = lostDatagrams * double(o.packet_size + 28);
    const double bound = lost + 0.01 * double(r.transferred);
    const std::string figures =
        "resent " + std::to_string(100.0 * double(r.retransferred) / double(r.transferred)) +
        " % of " + std::to_string(r.transferred) + " bytes, lost at most " +
        std::to_string(100.0 * lost / double(r.transferred)) + " %; arrived twice " +
        std::to_string(r.repeat_bytes) + " bytes; " + std::to_string(r.seconds) + " s; forward " +
        f.String() + "; reverse " + r.reverse.String() + "; local batch drops " +
        std::to_string(r.dropped_batches) + "; kernel drops at the sender " +
        std::to_string(r.kernel_dropped_send) + ", at the receiver " +
        std::to_string(r.kernel_dropped_recv);
    EXPECT_LE(double(r.retransferred), bound) << figures;
    EXPECT_LE(double(r.repeat_bytes), lost / 30 + 64 * 220) << figures;
  }
}

// Once the last id is out only repairs are left, and the peer's reports
// measure them, not the path. Followed, they took the rate from 290 to
// 1 Mbit/s within a second at 200 ms, and a session whose overshoot had
// left 2,300 repairs for its end sent them at that rate; the rate now
// holds through the end, as through any hold.
TEST(MainTunnel, TheRepairsAfterTheLastIdGoAtTheSessionsRate) {
  loopback::Options o;
  o.files = {{"/big", 24 << 20}};
  o.relay = true;
  // Uncapped behind a 100 Mbit/s bottleneck with a 25 ms queue, so that
  // slow start ends and the rate law follows the reports.
  o.max_rate = 1e9;
  o.forward.rate_bps = o.reverse.rate_bps = 100'000'000;
  o.forward.queue_bytes = 100'000'000 / 8 / 40;
  o.forward.delay = o.reverse.delay = std::chrono::milliseconds(100);
  o.min_rtt = 2 * o.forward.delay;
  o.forward.loss = 0.02;
  o.seed = 11;
  o.limit = std::chrono::seconds(120);
  loopback::Outcome r = loopback::Run(o);
  ExpectArrived(r);
  ASSERT_GT(r.rate_at_last_id, 0);
  EXPECT_GE(r.min_rate_after_last_id, 0.5 * r.rate_at_last_id)
      << "rate " << r.rate_at_last_id << " as the last id went, " << r.min_rate_after_last_id
      << " at its least after";
}

// A link a third faster than the session's cap, behind a queue of under
// 2 ms: sent in one burst per tick, a tick's window (5 ms at the cap)
// would overflow the queue every tick; spread across the tick it fits.
// The bursts are what overflows: paced, no half millisecond of the
// typical tick carries more than two slices of 16 datagrams (46 KB), where
// a burst carries the tick's whole window (50 KB and more here, even once
// the drops have slowed the session). A busy host wakes a slice late now
// and then, and what fell due goes out at once: a few ticks burst, and may
// drop at the queue, but not the typical one, so the drops themselves are
// not what is held.
TEST(MainTunnel, PacedSendingFitsAShallowQueue) {
  loopback::Options o;
  o.files = {{"/big", 48 << 20}};
  o.relay = true;
  o.max_rate = 200e6;
  o.forward.rate_bps = 300'000'000;
  o.forward.queue_bytes = 64 << 10;
  o.forward.record_arrivals = true;
  o.limit = std::chrono::seconds(90);
  loopback::Outcome r = loopback::Run(o);
  ExpectArrived(r);
  ASSERT_GT(r.forward.arrivals.size(), 1000u);
  const double peak = MedianTickPeak(r.forward.arrivals);
  EXPECT_LE(peak, 2 * 16 * 1440) << "median half-millisecond peak " << peak << " bytes; "
                                     << r.forward.String();
}

// The bytes that reached the relay in [from, to), as bits per second.
double RateOver(const std::vector<relay::RelayCounts::Arrival>& arrivals,
                std::chrono::steady_clock::time_point from,
                std::chrono::steady_clock::time_point to) {
  int64_t bytes = 0;
  for (const auto& a : arrivals) {
    if (a.at >= from && a.at < to) bytes += a.bytes;
  }
  return double(bytes) * 8 / std::chrono::duration<double>(to - from).count();
}

// A path that goes dark both ways (a route lost for a while): once nothing
// has come back for a round trip (at least 200 ms), the sender stops
// feeding the hole and only probes it, and the run completes when the
// path returns. Before, it went on at about half its rate until the path
// came back: a 10 s hole swallowed hundreds of megabytes. Nor is the
// silence taken for the path's round trip, and once the path returns the
// rate is back within two round trips and a second: the peer's first
// reports after the hole measured the probe, not the path, and followed
// as they were they took the rate down to a fraction that then climbed
// back for one to three seconds. On round trips of 50 and 200 ms.
TEST(MainTunnel, ABlackholeIsProbedNotFed) {
  using namespace std::chrono;
  struct Case {
    int owd_ms;
    milliseconds hole;
  } cases[] = {{25, milliseconds(1500)}, {100, milliseconds(3000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE("one way " + std::to_string(c.owd_ms) + " ms");
    loopback::Options o;
    o.files = {{"/big", 64 << 20}};
    o.relay = true;
    // A rate a loaded host still reaches: the climb back is measured
    // against the rate the session had, so it must have one first.
    o.max_rate = 50e6;
    o.forward.delay = o.reverse.delay = milliseconds(c.owd_ms);
    o.forward.record_arrivals = true;
    o.min_rtt = 2 * o.forward.delay;
    o.limit = seconds(120);
    enum { kBefore, kDarkNow, kAfter } phase = kBefore;
    steady_clock::time_point darkAt{}, lightAt{};
    uint64_t atDark = 0, atLight = 0;
    const steady_clock::time_point startAt = steady_clock::now();
    relay::Impairment open = o.forward, dark = o.forward;
    dark.loss = 1;
    relay::Impairment openBack = o.reverse, darkBack = o.reverse;
    darkBack.loss = 1;
    hznetwork::Nanos rttAtDark{0}, rttAtLight{0};
    int64_t hashedAtDark = 0;
    // The hole opens once the session runs at its rate (a busy host may
    // take longer to get there), so that the climb back has a rate to
    // regain; at 48 MiB it opens anyway, and the check of the former rate
    // below says why it was not reached. The rate is the relay's, as the
    // check's: the receiver hashes whole blocks, so its count leaps.
    std::deque<std::pair<steady_clock::time_point, uint64_t>> progress;
    auto atRate = [&](const relay::UDPRelay& relay) {
      const steady_clock::time_point now = steady_clock::now();
      const uint64_t received = relay.ForwardReceived();
      if (progress.empty() || now - progress.back().first >= milliseconds(20)) {
        progress.emplace_back(now, received);
      }
      while (progress.size() > 1 && now - progress[1].first >= milliseconds(500)) {
        progress.pop_front();
      }
      const duration<double> span = now - progress.front().first;
      if (span < milliseconds(400)) return false;
      const double bits = double(received - progress.front().second) * double(o.packet_size) * 8;
      return bits / span.count() >= 0.6 * o.max_rate;
    };
    o.watch = [&](int64_t hashed, relay::UDPRelay& relay, const hznetwork::RTT& rtt) {
      const bool fast = phase == kBefore && atRate(relay);
      if (phase == kBefore && hashed >= (16 << 20) && (fast || hashed >= (48 << 20))) {
        hashedAtDark = hashed;
        relay.SetReverse(darkBack);
        relay.SetForward(dark);
        darkAt = steady_clock::now();
        atDark = relay.Forward().received;
        rttAtDark = rtt.GetRtt();
        phase = kDarkNow;
      } else if (phase == kDarkNow && steady_clock::now() - darkAt >= c.hole) {
        atLight = relay.Forward().received;
        lightAt = steady_clock::now();
        rttAtLight = rtt.GetRtt();
        relay.SetForward(open);
        relay.SetReverse(openBack);
        phase = kAfter;
      }
    };
    loopback::Outcome r = loopback::Run(o);
    ExpectArrived(r);
    ASSERT_EQ(phase, kAfter) << "the run ended before the hole opened";
    EXPECT_GT(r.dark_spells, 0);
    // What went into the hole: at most the session's rate for a round trip
    // as the sender knew it (200 ms at least) once feedback stopped, then a
    // probe of a few hundred datagrams a second, controls included, and a
    // margin for the datagrams in flight as the hole opened. Feedback stops
    // a one-way delay after the hole opens: what was on its way back
    // still arrives.
    const double secs = duration<double>(lightAt - darkAt).count();
    const double trip = std::max(0.2, duration<double>(rttAtDark).count());
    const double owd = duration<double>(o.reverse.delay).count();
    const double oneTrip = o.max_rate / 8 * (trip + owd) / double(o.packet_size);
    const double bound = oneTrip + 400 * secs + 200;
    const double fed = double(atLight - atDark);
    EXPECT_LE(fed, bound) << "datagrams sent into a " << secs
                          << " s hole; one round trip and the way back are about " << oneTrip
                          << "; run " << r.seconds << " s, " << r.forward.String()
                          << ", before the hole " << atDark << " datagrams in "
                          << duration<double>(darkAt - startAt).count() << " s";
    // Nothing comes back from a dark path to change the round trip, so the
    // path returns with the one it went dark with (twice that: a busy host).
    EXPECT_LE(rttAtLight, 2 * rttAtDark)
        << "round trip when the path returned " << duration<double>(rttAtLight).count()
        << " s, when it went dark " << duration<double>(rttAtDark).count() << " s";

    // The climb back, from what reached the relay: the rate of the half
    // second before the hole against that of a quarter second sliding on
    // from the moment the path returned; the climb is over when such a
    // quarter second, counted whole to its end, carries 90 % of the former.
    const std::vector<relay::RelayCounts::Arrival>& at = r.forward.arrivals;
    const double former = RateOver(at, darkAt - milliseconds(500), darkAt);
    ASSERT_GT(former, 0.5 * o.max_rate)
        << "the hole opened before the session had its rate, after " << hashedAtDark
        << " bytes in " << duration<double>(darkAt - startAt).count() << " s";
    const auto lastAt = at.empty() ? lightAt : at.back().at;
    constexpr auto kSpan = milliseconds(250);
    const auto goal = 2 * o.min_rtt + seconds(1);
    std::optional<duration<double>> climb;
    for (auto end = lightAt + kSpan; end <= lastAt && !climb; end += milliseconds(5)) {
      if (RateOver(at, end - kSpan, end) >= 0.9 * former) climb = end - lightAt;
    }
    ASSERT_TRUE(climb.has_value()) << "never back to 90 % of " << former / 1e6
                                   << " Mbit/s; the run ended "
                                   << duration<double>(lastAt - lightAt).count()
                                   << " s after the path returned";
    EXPECT_LE(*climb, goal) << "back to 90 % of " << former / 1e6 << " Mbit/s "
                            << climb->count() << " s after the path returned";
  }
}

// A cap below the link's speed holds from the first tick, slow start
// included, whatever the datagram's size: a window smaller than one
// datagram (1440 bytes at 1 Mbit/s is a datagram every 11.5 ms, loopback's
// 16 KB one every 26 ms at 5 Mbit/s) must not send one every 5 ms tick. A
// busy host only makes the sender slower, so the bound is an upper one: no
// more than the cap over the span measured, plus a few percent and the two
// datagrams the span's ends may cut.
TEST(MainTunnel, RateCapHoldsForSmallWindows) {
  struct Case {
    int64_t packet;
    double cap;
  } cases[] = {{1440, 1e6}, {1440, 2e6}, {1440, 8e6}, {16356, 2e6}, {16356, 8e6}};
  for (const Case& c : cases) {
    SCOPED_TRACE("packet " + std::to_string(c.packet) + " cap " + std::to_string(c.cap));
    loopback::Options o;
    o.packet_size = c.packet;
    o.max_rate = c.cap;
    // About three seconds at the cap.
    o.files = {{"/a", static_cast<int64_t>(c.cap / 8 * 3)}, {"/d/b", 5000}};
    o.limit = std::chrono::seconds(60);
    loopback::Outcome r = loopback::Run(o);
    ExpectArrived(r);
    ASSERT_GT(r.sent_seconds, 1.0);
    // Every datagram of the session counts, the controls too: at 1 Mbit/s
    // they alone were a tenth of the cap while slow start lasted.
    const double bits = r.socket_rate * r.sent_seconds;
    EXPECT_GE(r.socket_rate, r.sent_rate);
    EXPECT_LE(bits, 1.05 * c.cap * r.sent_seconds + 2.0 * 8 * static_cast<double>(c.packet))
        << "sent " << r.socket_rate / 1e6 << " Mbit/s over " << r.sent_seconds << " s ("
        << r.sent_rate / 1e6 << " Mbit/s of data)";
  }
}

// An unlimited session on a long link that loses 30 % of its data: the
// receiver reports only what arrives, so each refresh lowers the rate, and
// once the window is under one datagram the datagram a tick that goes out
// whole is all that keeps the session moving. Paid back from the next
// ticks as a capped session pays its cap, it starves the session to a few
// datagrams a second (0.3 Mbit/s: 8 MB not there after four minutes); at a
// datagram a tick they arrive in well under a minute (17 s).
TEST(MainTunnel, UnlimitedSessionOnALossyLongLinkKeepsADatagramATick) {
  loopback::Options o;
  o.files = {{"/a", 8 << 20}};
  o.relay = true;
  o.forward.loss = 0.3;
  o.forward.delay = std::chrono::milliseconds(50);
  o.reverse.delay = std::chrono::milliseconds(50);
  o.min_rtt = std::chrono::milliseconds(100);
  o.seed = 11;
  o.max_rate = 1e12;
  o.limit = std::chrono::seconds(180);
  loopback::Outcome r = loopback::Run(o);
  ExpectArrived(r);
  EXPECT_GT(r.retransferred, 0) << "sent " << r.sent_rate / 1e6 << " Mbit/s; " << r.forward.String();
}

// A writer slower than the link: the receiving side's written-to-rebuilt
// ratio falls under its threshold and the sender stops loading; over a
// longer run the lag stays within a few flights rather than growing with
// the bytes moved, so neither side's memory grows.
//
// The ratio counts a flight (the round trip at the rate, a tenth of a
// second at least) as written already, and a busy host stretches the round
// trip: at the default threshold a long flight keeps the ratio up until the
// lag of four flights pauses loading first. At the highest threshold the
// ratio falls under it as soon as more than a flight waits unwritten,
// before any lag of four, however long the round trip.
TEST(MainTunnel, SlowWriterPausesLoadingAndKeepsMemoryFlat) {
  loopback::Options o;
  o.files = {{"/big", 32 << 20}};
  o.max_rate = 400e6;
  o.write_delay = std::chrono::milliseconds(100);  // about 10 MB/s, a fifth of the cap
  o.wr_ratio_threshold = 1.0;
  loopback::Outcome r = loopback::Run(o);
  ExpectArrived(r);
  EXPECT_LT(r.min_wr_ratio, 1.0);
  EXPECT_GT(r.paused_by_ratio, 0) << "loading paused on the ratio; ra " << r.min_ra_ratio
                                  << " wr " << r.min_wr_ratio << " lag pauses "
                                  << r.paused_by_lag << " flight " << r.max_flight
                                  << " unwritten " << r.max_unwritten << " s " << r.seconds;
  // One block unsent, a block plus 50 ms at the measured rate loaded (the
  // last block cut whole), and that rate measured over short spans may
  // run to twice the cap.
  EXPECT_LT(r.max_ahead, (3 << 20) + 2 * 400e6 / 8 / 20);

  // At the default threshold the ratio alone lets the lag grow to a flight
  // and three tenths of what was rebuilt (48 MiB here by the end); the lag
  // rule holds it to four flights at each load, and what was in flight and
  // loaded ahead then still arrives. Both sides of the bound are this run's
  // own figures, so a longer round trip widens it with the flight.
  o.files = {{"/big", 160 << 20}};
  o.write_delay = std::chrono::milliseconds(50);  // about 20 MB/s, two fifths of the cap
  o.wr_ratio_threshold.reset();
  r = loopback::Run(o);
  ExpectArrived(r);
  EXPECT_LT(r.max_ahead, (3 << 20) + 2 * 400e6 / 8 / 20);
  EXPECT_GT(r.paused_by_lag, 0);
  EXPECT_LE(r.max_unwritten, 5 * r.max_flight + r.max_ahead)
      << "flight " << r.max_flight << " ahead " << r.max_ahead;
}

// A deposit task that stops for three seconds now and then (kept off the
// processor on a busy host), across the relay: the receiving dispatcher's
// hand-off to it fills, and the receiver goes on answering the sender's
// controls, so the sender, which takes a peer that says nothing for a
// round trip for a path gone dark, does not take this busy one for dark,
// and the session arrives whole. A dispatcher that waited for room in the
// hand-off fell silent for as long as it stayed full: the sender only
// probed a receiver that was merely busy for a quarter to a half of the
// time the deposit stood still. A loaded host still silences a receiver
// now and then for longer than the 200 ms the sender waits, and the
// harness starts the receiving side after the sender, so the sender may
// take the path for dark for a moment: held to a tenth of the stalls.
// The stall is long enough for the hand-off to fill with the receiver's
// batches however many datagrams each gathers (a fast stream's batch
// waits for more, so 2 s of 400 Mbit/s came to fewer than 500), and the
// file outlasts the first stall: once fast start doubled from what
// arrived, 96 MiB left 499 batches for it on a loaded host.
TEST(MainTunnel, AReceiverBehindAFullHandOffIsNotTakenForDark) {
  loopback::Options o;
  o.files = {{"/big", 160 << 20}};
  o.relay = true;
  o.max_rate = 400e6;
  o.forward.delay = o.reverse.delay = std::chrono::milliseconds(20);
  o.min_rtt = std::chrono::milliseconds(40);
  o.deposit_stall = std::chrono::milliseconds(3000);
  loopback::Outcome r = loopback::Run(o);
  ExpectArrived(r);
  ASSERT_GT(r.deposit_stalls, 0);
  EXPECT_GE(r.max_handoff, 500) << "the hand-off never filled; " << r.seconds << " s";
  const double stalled =
      std::chrono::duration<double>(o.deposit_stall).count() * double(r.deposit_stalls);
  EXPECT_LE(r.dark_seconds, 0.1 * stalled)
      << r.dark_spells << " dark spells, " << r.dark_seconds << " s in all, behind "
      << r.deposit_stalls << " stalls of the deposit; hand-off at most " << r.max_handoff
      << " batches; " << r.seconds << " s; forward " << r.forward.String() << "; reverse "
      << r.reverse.String();
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::prime
