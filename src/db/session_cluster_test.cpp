// Sessions over a store of three members, one of which falls behind or
// goes away: what decides a transfer's end must not be a member's stale
// view, and a write the store could not take for a moment is not a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/files.h"
#include "db/session.h"
#include "db/transfer.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "db/transfer_sweep.h"
#include "kv/kv.h"
#include "structs/encoding.h"
#include "structs/uid.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"
#include "testing/transfer_testing.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Three members; the process's pool reaches the members it is told to,
// and holds at most two idle clients, so a test can line them up.
class ThreeMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EtcdOptions o;
    o.members = 3;
    auto etcd = testing::EtcdCluster::Start(o);
    ASSERT_TRUE(etcd.ok()) << etcd.error();
    etcd_ = std::move(*etcd);
    UseMembers({0, 1});
    kv::SetConnectionSettingsSource([this] {
      std::lock_guard lock(mu_);
      return settings_;
    });
    DrainPool();
  }
  void TearDown() override {
    if (!etcd_) return;
    for (size_t i = 0; i < etcd_->size(); ++i) etcd_->Resume(i);
    DrainPool();
  }

  void UseMembers(std::vector<size_t> members) {
    kv::ConnectionSettings s;
    s.connection_pool_size = 2;
    s.timeout = 5s;
    s.endpoints.clear();
    for (size_t m : members) s.endpoints.push_back(etcd_->ClientURL(m));
    std::lock_guard lock(mu_);
    settings_ = s;
  }

  // The pool holds at most two idle clients: two taken and closed leave it
  // empty.
  static void DrainPool() {
    for (int i = 0; i < 2; ++i) {
      auto c = kv::Store();
      if (c.ok()) (void)(*c)->Close();
    }
  }

  // A client of one member alone.
  std::unique_ptr<kv::KVI> MemberClient(size_t member) {
    kv::ConnectionSettings s;
    s.endpoints = {etcd_->ClientURL(member)};
    s.timeout = 5s;
    auto c = kv::EtcdClient::Open(s, nullptr);
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) return nullptr;
    return std::unique_ptr<kv::KVI>(std::move(*c));
  }

  // What the member answers from its own state (also without a quorum).
  static std::string Raw(kv::KVI& c, const std::string& key) {
    auto v = c.Get(key);
    return v.ok() ? *v : "";
  }
  // A linearizable read: a member's own state may not yet hold what the
  // test has just written through another member.
  static std::string Fresh(kv::KVI& c, const std::string& key) {
    auto r = c.Multiop({.reads = {key}});
    if (!r.ok()) return "";
    for (const kv::KVEntry& e : r->iter.entries()) {
      if (e.key == key) return e.value;
    }
    return "";
  }
  static std::string StatusAt(kv::KVI& c, const std::string& key) {
    auto j = json::parse(Raw(c, key), nullptr, false);
    return j.is_object() ? j.value("status", "") : "";
  }

  Transfer Posted(int64_t parallel) {
    Transfer t = xfertest::UploadTransfer("do." + structs::NewUID().String(), "t1", parallel);
    EXPECT_EQ(PostTransfer(t), Status());
    return t;
  }

  // Session i of the transfer as stored, claimed for a run.
  Session Claimed(Transfer& t, int64_t i) {
    Session keys;
    keys.Domain = t.Domain;
    keys.TransferID = t.ID;
    keys.ID = SessionID(t.ID, i, t.Spec->Parallel);
    auto c = MemberClient(0);
    auto s = GetSessionFromRequestBody(Fresh(*c, metaKey(keys)));
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return keys;
    s->Spec = t.Spec;
    EXPECT_EQ(RunSession(t, *s), Status());
    return std::move(*s);
  }

  // op on a thread of its own while members 1 and 2 are down, the process
  // reaching member 0 alone; they come back once op has met the outage
  // (it waits the store out) or returned.
  void DuringLostQuorum(const std::function<void()>& op) {
    UseMembers({0});
    DrainPool();
    testing::CapturedLog log;
    etcd_->Kill(1);
    etcd_->Kill(2);
    std::atomic<bool> returned{false};
    std::jthread during([&] {
      op();
      returned = true;
    });
    EXPECT_TRUE(testing::Eventually([&] { return returned || log.Has("store write retried"); }, 60s));
    ASSERT_TRUE(etcd_->Restart(1).ok());
    ASSERT_TRUE(etcd_->Restart(2).ok());
  }

  std::mutex mu_;
  kv::ConnectionSettings settings_;
  std::unique_ptr<testing::EtcdCluster> etcd_;
};

// A client of two members: what the store answers from one member's own
// state (every read marked serializable) comes from `lagging`, everything
// else (writes, transactions and the reads inside them, watches) from
// `current`. In the pool, it makes a member that has fallen behind the one
// every serializable read of the process reaches.
class LaggingReads final : public kv::KVI {
 public:
  LaggingReads(std::unique_ptr<kv::KVI> current, std::unique_ptr<kv::KVI> lagging)
      : current_(std::move(current)), lagging_(std::move(lagging)) {}

  Status Close() override {
    Status a = current_->Close();
    Status b = lagging_->Close();
    return a.ok() ? b : a;
  }
  Result<std::string> ClusterID(std::string_view key) override { return current_->ClusterID(key); }
  Result<int64_t> Count(std::string_view f) override { return lagging_->Count(f); }
  Result<std::vector<int64_t>> Counts(const std::vector<std::string>& f) override {
    return lagging_->Counts(f);
  }
  Result<int64_t> Delete(std::string_view key) override { return current_->Delete(key); }
  Result<kv::DeletedMany> DeleteMany(const std::vector<std::string>& keys) override {
    return current_->DeleteMany(keys);
  }
  Result<std::string> Get(std::string_view key) override { return lagging_->Get(key); }
  Result<kv::KVIterator> GetMany(const std::vector<std::string>& keys) override {
    return lagging_->GetMany(keys);
  }
  Result<kv::PrefixPage> GetPrefix(std::string_view f, int64_t limit) override {
    return lagging_->GetPrefix(f, limit);
  }
  Result<kv::PrefixPage> GetPrefixFrom(std::string_view start, std::string_view f, bool ex,
                                       int64_t limit) override {
    return lagging_->GetPrefixFrom(start, f, ex, limit);
  }
  Result<kv::PrefixPage> GetPrefixFromAt(std::string_view start, std::string_view f, bool ex,
                                         int64_t limit, int64_t rev) override {
    return lagging_->GetPrefixFromAt(start, f, ex, limit, rev);
  }
  Result<kv::PrefixPage> GetPrefixFrom1(std::string_view start, std::string_view f, bool ex,
                                        int64_t limit) override {
    return lagging_->GetPrefixFrom1(start, f, ex, limit);
  }
  Result<kv::IfExistPage> GetPrefixFromIfExist(const std::vector<std::string>& keys,
                                               std::string_view start, std::string_view f,
                                               bool ex, int64_t limit) override {
    return lagging_->GetPrefixFromIfExist(keys, start, f, ex, limit);
  }
  Result<kv::PrefixPage> GetPrefixWithSort(int64_t cursor, bool asc, std::string_view f, bool ex,
                                           int64_t limit) override {
    return lagging_->GetPrefixWithSort(cursor, asc, f, ex, limit);
  }
  Result<kv::Versioned> GetVersion(std::string_view key) override {
    return lagging_->GetVersion(key);
  }
  Result<kv::MultiopResult> Multiop(const kv::Multiops& ops) override {
    return current_->Multiop(ops);
  }
  Status Put(std::string_view key, std::string_view value) override {
    return current_->Put(key, value);
  }
  Result<bool> PutMany(const std::vector<kv::Pair>& pairs) override {
    return current_->PutMany(pairs);
  }
  std::shared_ptr<grpc::Channel> RawCLI() override { return current_->RawCLI(); }
  void SetCTX(kv::Context ctx) override {
    current_->SetCTX(ctx);
    lagging_->SetCTX(ctx);
  }
  std::unique_ptr<kv::WatchChannel> Watch(std::string_view key, bool folder, bool skip_writes,
                                          bool skip_deletes, int64_t start_revision,
                                          std::stop_token stop) override {
    return current_->Watch(key, folder, skip_writes, skip_deletes, start_revision, stop);
  }

 private:
  std::unique_ptr<kv::KVI> current_, lagging_;
};

// The completion that finds no session left queued or running aggregates
// the sessions; read from a member that has not yet applied the completions,
// they still look running and the transfer would stay running for ever.
// Every client the pool hands out sends its serializable reads to member 2,
// paused since before the last completion: a read of what decides the end
// that such a member may answer never comes back fresh.
TEST_F(ThreeMembers, LastCompletionEndsTheTransferThoughAMemberLags) {
  Transfer t = Posted(2);
  Session s0 = Claimed(t, 0);
  Session s1 = Claimed(t, 1);
  s0.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(t, s0), Status());

  // The pool holds at most two idle clients and the completion takes one at
  // a time: with these two in it, it never makes one of its own.
  DrainPool();
  UseMembers({0});
  for (int i = 0; i < 2; ++i) {
    auto current = MemberClient(0);
    auto lagging = MemberClient(2);
    ASSERT_TRUE(current && lagging);
    ASSERT_TRUE(kv::PushKV(std::make_unique<LaggingReads>(std::move(current), std::move(lagging)))
                    .ok());
  }
  etcd_->Pause(2);

  s1.Status = TransferStatus::kCompleted;
  const Status done = CompleteSession(t, s1);
  EXPECT_EQ(done, Status()) << done.code << " " << done.error;
  EXPECT_EQ(t.CompletedSessions, 2);
  EXPECT_EQ(t.Status, TransferStatus::kCompleted);
  auto watcher = MemberClient(0);
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(testing::Eventually([&] { return StatusAt(*watcher, metaKey(t)) == "completed"; }, 20s))
      << "the transfer stayed " << StatusAt(*watcher, metaKey(t));
}

// A completion written while the store has lost its quorum is tried again
// until the store is back, rather than failing a session whose files all
// arrived.
TEST_F(ThreeMembers, CompletionWaitsOutALostQuorum) {
  Transfer t = Posted(1);
  Session s = Claimed(t, 0);
  s.Status = TransferStatus::kCompleted;
  Status done;
  DuringLostQuorum([&] { done = CompleteSession(t, s); });
  EXPECT_EQ(done, Status()) << done.code << " " << done.error;
  auto c = MemberClient(0);
  ASSERT_TRUE(c);
  EXPECT_TRUE(testing::Eventually([&] { return StatusAt(*c, metaKey(t)) == "completed"; }, 20s));
  EXPECT_EQ(StatusAt(*c, IdxStatus(s, TransferStatus::kCompleted)), "completed");
}

// A claim made while the store has lost its quorum is tried again until
// the store is back: refused at once, the queued record would wait for the
// reaper, which times it out with no run.
TEST_F(ThreeMembers, ClaimWaitsOutALostQuorum) {
  Transfer t = Posted(1);
  Session s;
  s.Domain = t.Domain;
  s.TransferID = t.ID;
  s.ID = SessionID(t.ID, 0, t.Spec->Parallel);
  {
    auto c = MemberClient(0);
    ASSERT_TRUE(c);
    auto stored = GetSessionFromRequestBody(Fresh(*c, metaKey(s)));
    ASSERT_TRUE(stored.ok()) << stored.error();
    s = std::move(*stored);
    s.Spec = t.Spec;
  }
  Status claimed;
  DuringLostQuorum([&] { claimed = RunSession(t, s); });
  EXPECT_EQ(claimed, Status()) << claimed.code << " " << claimed.error;
  auto c = MemberClient(0);
  ASSERT_TRUE(c);
  EXPECT_TRUE(testing::Eventually([&] { return StatusAt(*c, metaKey(s)) == "running"; }, 20s));
  EXPECT_EQ(Raw(*c, IdxStatus(s, TransferStatus::kEnqueued)), "");
}

// While the store has no quorum no session can refresh its record: the
// reaper judges none then, and none by the gap the outage left, only by
// what a session failed to refresh once the store was back.
TEST_F(ThreeMembers, ReaperGivesSessionsAFullTimeOutAfterTheStoreIsBack) {
  constexpr auto kTimeout = 3s;
  Transfer t = Posted(1);
  Session s = Claimed(t, 0);
  UseMembers({0});
  DrainPool();
  auto c = MemberClient(0);
  ASSERT_TRUE(c);
  const std::string key = metaKey(s);
  etcd_->Kill(1);
  etcd_->Kill(2);
  EXPECT_FALSE(UpdateSession(t, s).ok());  // the session's refresh, refused
  (void)ReapTimedoutSessions(kTimeout);    // a tick of the reaper meanwhile
  EXPECT_EQ(StatusAt(*c, key), "running");

  ASSERT_TRUE(etcd_->Restart(1).ok());
  ASSERT_TRUE(etcd_->Restart(2).ok());
  ASSERT_TRUE(testing::Eventually([&] { return c->Put("brimlet-test/back", "1").ok(); }, 30s));
  auto idle = GetSessionFromRequestBody(Raw(*c, key));
  ASSERT_TRUE(idle.ok()) << idle.error();
  ASSERT_GT(structs::Time::Now().Sub(idle->Lastupdatedat), kTimeout);  // idle by its record alone
  Status reaped = ReapTimedoutSessions(kTimeout);
  EXPECT_EQ(reaped, Status()) << reaped.error;
  EXPECT_EQ(StatusAt(*c, key), "running");

  // A session that does not refresh once the store is back is timed out.
  EXPECT_TRUE(testing::Eventually(
      [&] { return ReapTimedoutSessions(kTimeout).ok() && StatusAt(*c, key) == "completed"; }, 30s));
  auto done = GetSessionFromRequestBody(Raw(*c, key));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->Err.str(), "running timeout");
}


// The records an S3 upload keeps while its files are written (the shared
// upload id, the finished-file list) wait out a store that lost its quorum
// as the claim and the completion do: failed at once, the file fails, with
// its multipart upload open and nobody's. Each row: what is stored before
// the outage, the operation made during it, and what must be stored once
// the store is back.
TEST_F(ThreeMembers, UploadRecordsWaitOutALostQuorum) {
  struct Case {
    std::string name;
    std::string before;  // the upload id stored first ("" none)
    std::function<Status(TransferFile&)> op;
    std::string after;   // the upload id stored at the end ("" none)
  };
  auto ok_if = [](Result<bool> r, bool want) {
    if (!r.ok()) return r.status();
    return *r == want ? Status() : Status{500, "answered " + std::to_string(*r)};
  };
  const std::vector<Case> cases = {
      {"post", "", [&](TransferFile& f) { f.UploadID = "u-post"; return ok_if(PostUploadID(f), true); },
       "u-post"},
      {"swap", "u-dead",
       [&](TransferFile& f) {
         f.UploadID = "u-new";
         return ok_if(SwapUploadID(f, "u-dead"), true);
       },
       "u-new"},
      {"get", "u-got",
       [](TransferFile& f) {
         Status s = GetUploadID(f);
         if (s.ok() && f.UploadID != "u-got") return Status{500, "read " + f.UploadID};
         return s;
       },
       "u-got"},
      {"delete", "u-gone", [](TransferFile& f) { return DelUploadID(f); }, ""},
      {"put files", "",
       [](TransferFile& f) {
         Session s;
         s.Domain = f.Domain;
         s.TransferID = f.TransferID;
         s.ID = SessionID(f.TransferID, 0, 1);
         return PutFiles({f}, s);
       },
       ""},
  };
  auto c = MemberClient(0);
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TransferFile f;
    f.Domain = "do." + structs::NewUID().String();
    f.TransferID = structs::NewUID().String();
    f.Path = "/s3dst/" + k.name;
    const std::string key = UploadIDKey(f.Domain, f.TransferID, f.Path);
    if (!k.before.empty()) {
      TransferFile first = f;
      first.UploadID = k.before;
      ASSERT_TRUE(PostUploadID(first).ok());
    }
    Status done;
    DuringLostQuorum([&] { done = k.op(f); });
    EXPECT_EQ(done, Status()) << done.code << " " << done.error;
    ASSERT_TRUE(testing::Eventually([&] { return c->Put("brimlet-test/back", "1").ok(); }, 30s));
    auto stored = json::parse(Raw(*c, key), nullptr, false);
    EXPECT_EQ(stored.is_object() ? stored.value("upload_id", "") : "", k.after) << Raw(*c, key);
    if (k.name == "put files") {
      const std::string listed = SessionFilesPrefix(f.Domain, f.TransferID, SessionID(f.TransferID, 0, 1)) +
                                 "/" + structs::Base64StdEncode(f.Path);
      EXPECT_NE(Raw(*c, listed), "") << listed;
    }
    UseMembers({0, 1});
    DrainPool();
  }
}

}  // namespace
}  // namespace brimlet::db
