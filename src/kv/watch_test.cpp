// Watch against a real etcd: replay, progress, filters, stopping, and a
// store that goes away and comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kv/kv.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"

namespace brimlet::kv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Seen {
  std::vector<std::string> events;  // "put k=v" / "del k"
  int progress = 0;
  std::string error;
};

// Reads messages until `want` events arrived (or the time is up).
Seen Collect(WatchChannel& w, size_t want, std::chrono::milliseconds within = 5s,
             bool until_progress = false) {
  // Polls in slices of 100 ms, so the overall limit is checked even when nothing arrives. A closed
  // channel ends the loop early, with whatever was gathered before.
  Seen s;
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    WatchMessage m;
    auto r = w.Next(&m, 100ms);
    if (r == WatchChannel::Recv::kClosed) break;
    if (r == WatchChannel::Recv::kTimeout) continue;
    if (!m.error.empty()) s.error = m.error;
    if (m.IsProgressNotify()) ++s.progress;
    for (const auto& e : m.events) {
      s.events.push_back(e.type == EventType::Put ? "put " + e.key + "=" + e.value : "del " + e.key);
    }
    // Checked after a whole message, so a response that carries several events can bring in more
    // than were wanted, and the exact matchers in the tests would show it.
    if (s.events.size() >= want && (!until_progress || s.progress > 0)) break;
  }
  return s;
}

class WatchTest : public ::testing::Test {
 protected:
  // Runs before each test, so each has a store of its own and its revisions are not disturbed by
  // the others.
  void SetUp() override {
    brimlet::testing::EtcdOptions o;
    // Progress notifications every so often instead of every 10 minutes.
    o.extra_args = {"--experimental-watch-progress-notify-interval=300ms"};
    auto etcd = brimlet::testing::EtcdCluster::Start(o);
    ASSERT_TRUE(etcd.ok()) << etcd.error();
    etcd_ = std::move(*etcd);
    auto c = EtcdClient::Open(etcd_->Settings(), nullptr);
    ASSERT_TRUE(c.ok()) << c.error();
    c_ = std::move(*c);
  }
  // Revision of the key's latest write. A watch started there includes that write, as the start
  // revision is inclusive.
  int64_t Rev(const std::string& key) { return c_->GetVersion(key)->mod_revision; }

  std::unique_ptr<brimlet::testing::EtcdCluster> etcd_;
  std::unique_ptr<EtcdClient> c_;
};

TEST_F(WatchTest, ReplaysFromAnOldRevision) {
  ASSERT_TRUE(c_->Put("q/a", "1").ok());
  int64_t first = Rev("q/a");
  ASSERT_TRUE(c_->Put("q/b", "2").ok());
  ASSERT_TRUE(c_->Delete("q/a").ok());
  ASSERT_TRUE(c_->Put("qq", "not in the folder").ok());
  ASSERT_TRUE(c_->Put("q", "the folder key itself").ok());

  // After the key the flags are folder, skip writes and skip deletes. If first is 2, revisions 2
  // to 4 are the three events expected, while "qq" at 5 and "q" at 6 lie outside the folder.
  auto w = c_->Watch("q", true, false, false, first);
  auto s = Collect(*w, 3);
  EXPECT_THAT(s.events, ElementsAre("put q/a=1", "put q/b=2", "del q/a"));
  // Later writes follow the replayed ones.
  ASSERT_TRUE(c_->Put("q/c", "3").ok());
  EXPECT_THAT(Collect(*w, 1).events, ElementsAre("put q/c=3"));

  // Without the folder flag only the key itself.
  auto one = c_->Watch("q", false, false, false, first);
  EXPECT_THAT(Collect(*one, 1).events, ElementsAre("put q=the folder key itself"));
}

TEST_F(WatchTest, FromNowAndProgressNotifications) {
  ASSERT_TRUE(c_->Put("n/old", "x").ok());
  // Watch returns once the store has accepted it, so n/old lies before the starting point and
  // n/new after it.
  auto w = c_->Watch("n", true, false, false, 0);
  ASSERT_TRUE(c_->Put("n/new", "y").ok());
  // The last argument keeps Collect reading past the event until a progress message has come too,
  // which the 300 ms interval brings well within the 5 seconds.
  auto s = Collect(*w, 1, 5s, true);
  EXPECT_THAT(s.events, ElementsAre("put n/new=y"));
  EXPECT_GT(s.progress, 0);
}

TEST_F(WatchTest, Filters) {
  int64_t start = 0;
  ASSERT_TRUE(c_->Put("f/a", "1").ok());
  start = Rev("f/a");
  ASSERT_TRUE(c_->Delete("f/a").ok());
  ASSERT_TRUE(c_->Put("f/b", "2").ok());
  ASSERT_TRUE(c_->Delete("f/b").ok());
  // Both watches replay the same four changes from start, so each filter is seen to drop two of
  // them and keep the order of the rest.
  auto no_writes = c_->Watch("f", true, true, false, start);
  EXPECT_THAT(Collect(*no_writes, 2).events, ElementsAre("del f/a", "del f/b"));
  auto no_deletes = c_->Watch("f", true, false, true, start);
  EXPECT_THAT(Collect(*no_deletes, 2).events, ElementsAre("put f/a=1", "put f/b=2"));
}

TEST_F(WatchTest, StopTokenCancelAndCloseEndTheWatch) {
  {
    std::stop_source src;
    auto w = c_->Watch("s", true, false, false, 0, src.get_token());
    // The stop comes while this thread waits for the next message.
    const int me = brimlet::testing::ThreadID();
    // Stops the watch once the main thread is seen sleeping, so that the stop has to wake a
    // waiting Next and is not merely found set on entry.
    std::thread stopper([&] {
      (void)brimlet::testing::Eventually([&] { return brimlet::testing::Sleeping(me); });
      src.request_stop();
    });
    WatchMessage m;
    auto t0 = std::chrono::steady_clock::now();
    WatchChannel::Recv r;
    do {
      r = w->Next(&m, 120s);  // only the stop ends it within the limit below
    } while (r == WatchChannel::Recv::kMessage);  // progress messages
    stopper.join();
    EXPECT_EQ(r, WatchChannel::Recv::kClosed);
    // Tells a wake-up by the stop from a wait that ran its full 120 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  }
  {
    auto w = c_->Watch("s", true, false, false, 0);
    w->Cancel();
    WatchMessage m;
    // No loop is needed here: Cancel clears the queue, so not even a progress message can come
    // first.
    EXPECT_EQ(w->Next(&m, 2s), WatchChannel::Recv::kClosed);
  }
  {
    auto w = c_->Watch("s", true, false, false, 0);
    ASSERT_TRUE(c_->Close().ok());
    WatchMessage m;
    WatchChannel::Recv r;
    do {
      r = w->Next(&m, 2s);
    } while (r == WatchChannel::Recv::kMessage);
    EXPECT_EQ(r, WatchChannel::Recv::kClosed);
  }
  {
    // A token stopped before the watch starts ends it at once.
    std::stop_source src;
    src.request_stop();
    // The block above closed c_, so this one opens a client of its own.
    auto w = EtcdClient::Open(etcd_->Settings(), nullptr);
    ASSERT_TRUE(w.ok());
    auto ch = (*w)->Watch("s", true, false, false, 0, src.get_token());
    WatchMessage m;
    EXPECT_EQ(ch->Next(&m, 2s), WatchChannel::Recv::kClosed);
  }
}

TEST_F(WatchTest, ResumesAfterTheStoreComesBackWithoutLossOrRepeats) {
  // The same watch object lives through the restart. With r/1 at revision 2 it asks for 3 onwards
  // when it reconnects, so r/1 is not sent again and the later writes are.
  auto w = c_->Watch("r", true, false, false, 0);
  ASSERT_TRUE(c_->Put("r/1", "a").ok());
  EXPECT_THAT(Collect(*w, 1).events, ElementsAre("put r/1=a"));
  etcd_->Kill(0);
  Status back = etcd_->Restart(0);
  ASSERT_TRUE(back.ok()) << back.error;
  // The new writes go through a second client, which leaves the watch to recover its connection by
  // itself.
  auto c2 = EtcdClient::Open(etcd_->Settings(), nullptr);
  ASSERT_TRUE(c2.ok()) << c2.error();
  ASSERT_TRUE((*c2)->Put("r/2", "b").ok());
  ASSERT_TRUE((*c2)->Put("r/3", "c").ok());
  // Ten seconds leave room for the watch's pauses between attempts, which grow to 2 seconds.
  EXPECT_THAT(Collect(*w, 2, 10s).events, ElementsAre("put r/2=b", "put r/3=c"));
}

TEST_F(WatchTest, CompactedStartRevisionEndsWithAnError) {
  ASSERT_TRUE(c_->Put("c/a", "1").ok());
  int64_t old = Rev("c/a");
  ASSERT_TRUE(c_->Put("c/a", "2").ok());
  ASSERT_TRUE(c_->Put("c/a", "3").ok());
  // Compacts at the newest revision. With the three writes at 2, 3 and 4, history before 4 is gone
  // and a watch from 2 cannot be served.
  ASSERT_TRUE(etcd_->Etcdctl({"compact", std::to_string(Rev("c/a"))}).ok());
  auto w = c_->Watch("c", true, false, false, old);
  // The one event asked for does not come; Collect returns early because the channel closes right
  // after the error message.
  auto s = Collect(*w, 1, 3s);
  EXPECT_TRUE(s.events.empty());
  EXPECT_THAT(s.error, HasSubstr("db : etcdserver: mvcc: required revision has been compacted"));
  WatchMessage m;
  // Asking again after the close gives the same answer, not a second error.
  EXPECT_EQ(w->Next(&m, 1s), WatchChannel::Recv::kClosed);
}

}  // namespace
}  // namespace brimlet::kv
