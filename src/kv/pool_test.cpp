// The client pool, Store/PushKV and the cluster id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kv/kv.h"
#include "structs/encoding.h"
#include "testing/etcd_fixture.h"

namespace brimlet::kv {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A client that only records whether it was closed.
class FakeKV final : public KVI {
 public:
  explicit FakeKV(std::atomic<int>* closed) : closed_(closed) {}
  Status Close() override {
    ++*closed_;
    return {500, "close failed"};
  }
  Result<std::string> ClusterID(std::string_view) override { return std::string(); }
  Result<int64_t> Count(std::string_view) override { return int64_t{0}; }
  Result<std::vector<int64_t>> Counts(const std::vector<std::string>&) override {
    return std::vector<int64_t>{};
  }
  Result<int64_t> Delete(std::string_view) override { return int64_t{0}; }
  Result<DeletedMany> DeleteMany(const std::vector<std::string>&) override { return DeletedMany{}; }
  Result<std::string> Get(std::string_view) override { return std::string(); }
  Result<KVIterator> GetMany(const std::vector<std::string>&) override { return KVIterator(); }
  Result<PrefixPage> GetPrefix(std::string_view, int64_t) override { return PrefixPage{}; }
  Result<PrefixPage> GetPrefixFrom(std::string_view, std::string_view, bool, int64_t) override {
    return PrefixPage{};
  }
  Result<PrefixPage> GetPrefixFromAt(std::string_view, std::string_view, bool, int64_t,
                                     int64_t) override {
    return PrefixPage{};
  }
  Result<PrefixPage> GetPrefixFrom1(std::string_view, std::string_view, bool, int64_t) override {
    return PrefixPage{};
  }
  Result<IfExistPage> GetPrefixFromIfExist(const std::vector<std::string>&, std::string_view,
                                           std::string_view, bool, int64_t) override {
    return IfExistPage{};
  }
  Result<PrefixPage> GetPrefixWithSort(int64_t, bool, std::string_view, bool, int64_t) override {
    return PrefixPage{};
  }
  Result<Versioned> GetVersion(std::string_view) override { return Versioned{}; }
  Result<MultiopResult> Multiop(const Multiops&) override { return MultiopResult{}; }
  Status Put(std::string_view, std::string_view) override { return {}; }
  Result<bool> PutMany(const std::vector<Pair>&) override { return true; }
  std::shared_ptr<grpc::Channel> RawCLI() override { return nullptr; }
  void SetCTX(Context) override {}
  std::unique_ptr<WatchChannel> Watch(std::string_view, bool, bool, bool, int64_t,
                                      std::stop_token) override {
    return nullptr;
  }

 private:
  std::atomic<int>* closed_;
};

TEST(ClientPoolTest, CapacityBoundsTheIdleClients) {
  std::atomic<int> closed{0};
  ClientPool zero(0);
  EXPECT_EQ(zero.Take(), nullptr);
  EXPECT_EQ(zero.Give(std::make_unique<FakeKV>(&closed)).error, "close failed");
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(zero.Give(nullptr).ok());

  ClientPool two(2);
  auto* first = new FakeKV(&closed);
  EXPECT_TRUE(two.Give(std::unique_ptr<KVI>(first)).ok());
  EXPECT_TRUE(two.Give(std::make_unique<FakeKV>(&closed)).ok());
  EXPECT_FALSE(two.Give(std::make_unique<FakeKV>(&closed)).ok());  // full: closed
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(two.idle(), 2u);
  auto taken = two.Take();
  EXPECT_EQ(taken.get(), first);  // the oldest idle client first
  EXPECT_NE(two.Take(), nullptr);
  EXPECT_EQ(two.Take(), nullptr);  // empty: never waits

  ClientPool negative(-5);
  EXPECT_EQ(negative.capacity(), 0);
}

// The process-wide pool and cluster id: the pool is made once per process,
// so everything that uses it is in this one test.
TEST(StoreTest, PoolAndClusterID) {
  auto etcd = brimlet::testing::EtcdCluster::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  std::atomic<int> made_settings{0};
  auto settings = (*etcd)->Settings(2s);
  settings.connection_pool_size = 1;
  SetConnectionSettingsSource([&] {
    ++made_settings;
    return settings;
  });

  // The candidate: Base64 of "kv.clu." and a 20-character unique id.
  std::string candidate = ClusterIDValue();
  EXPECT_EQ(candidate.size(), 36u);
  auto raw = structs::Base64StdDecode(candidate);
  ASSERT_TRUE(raw.ok());
  EXPECT_THAT(*raw, StartsWith("kv.clu."));
  EXPECT_EQ(raw->size(), 27u);

  // On an empty store the candidate is stored; later calls read it back.
  auto id = GetKVClusterID(kClusterIDKey);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, candidate);
  auto again = GetKVClusterID(kClusterIDKey);
  EXPECT_EQ(*again, candidate);
  auto check = EtcdClient::Open(settings, nullptr);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(*(*check)->Get(std::string(kClusterIDKey)), candidate);

  // A store that already holds an id (another daemon's) wins over ours and
  // is left as it is.
  ASSERT_TRUE((*check)->Put("korvel/clu/other", "b3RoZXIgY2x1c3Rlcg==").ok());
  auto theirs = GetKVClusterID("korvel/clu/other");
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(*theirs, "b3RoZXIgY2x1c3Rlcg==");
  EXPECT_EQ(ClusterIDValue(), "b3RoZXIgY2x1c3Rlcg==");
  EXPECT_EQ(*(*check)->Get("korvel/clu/other"), "b3RoZXIgY2x1c3Rlcg==");

  // Pool of one: a second client taken while one is out is made anew; of
  // the two given back one stays idle and the other is closed.
  int before = made_settings;
  auto a = Store();
  auto b = Store();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(made_settings - before, 1);  // one was idle from GetKVClusterID
  KVI* pa = a->get();
  EXPECT_TRUE(PushKV(std::move(*a)).ok());
  EXPECT_TRUE(PushKV(std::move(*b)).ok());  // closing a real client is no error
  auto c = Store();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->get(), pa);
  EXPECT_TRUE((*c)->Put("pooled", "1").ok());
  EXPECT_TRUE(PushKV(nullptr).ok());
  EXPECT_TRUE(PushKV(std::move(*c)).ok());

  // A store that cannot be reached: Store fails with the dial error and
  // nothing is pooled; the cluster id keeps its value.
  (*etcd)->Kill(0);
  settings.timeout = 300ms;
  auto pooled = Store();  // the idle client still comes out
  ASSERT_TRUE(pooled.ok());
  auto fresh = Store();
  ASSERT_FALSE(fresh.ok());
  EXPECT_THAT(fresh.error(), StartsWith("db : "));
  (void)PushKV(std::move(*pooled));
  auto broken = GetKVClusterID(kClusterIDKey);
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(ClusterIDValue(), "b3RoZXIgY2x1c3Rlcg==");
}

}  // namespace
}  // namespace brimlet::kv
