// Sessions in the store over a real etcd: claims, progress and rate,
// completion and abort, retry, re-post, the served side, file reports and
// clean-ups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <barrier>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/event.h"
#include "db/session.h"
#include "db/transfer_ops.h"
#include "testing/transfer_testing.h"
#include "logger/logger.h"
#include "settings/settings.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;
using xfertest::Events;
using xfertest::FreshDomain;
using xfertest::KeysOfDomain;
using xfertest::MakeTransfer;
using xfertest::Stored;
using xfertest::StoredSession;
using xfertest::Value;

Transfer Posted(const std::string& d, const std::string& id, int64_t parallel) {
  Transfer t = MakeTransfer(d, id, parallel);
  EXPECT_EQ(PostTransfer(t), Status());
  return t;
}

TEST(RunSession, EightConcurrentClaimsOneWinner) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 1);
  constexpr int kNodes = 8;
  std::vector<Status> got(kNodes);
  std::barrier start(kNodes);
  {
    std::vector<std::jthread> nodes;
    for (int i = 0; i < kNodes; ++i) {
      nodes.emplace_back([&, i] {
        auto t = GetTransferFromDB(d, "t1", true);
        Session s = StoredSession(posted, 0);
        start.arrive_and_wait();
        got[i] = RunSession(**t, s);
      });
    }
  }
  int winners = 0;
  for (const auto& s : got) {
    if (s.code == 200) {
      ++winners;
    } else {
      EXPECT_EQ(s, Status(409, ""));
    }
  }
  EXPECT_EQ(winners, 1);
  Session s = StoredSession(posted, 0);
  EXPECT_FALSE(Stored(IdxStatus(s, TransferStatus::kEnqueued)));
  EXPECT_EQ(json::parse(Value(IdxStatus(s, TransferStatus::kRunning)))["status"], "running");
  EXPECT_EQ(json::parse(Value(metaKey(posted)))["status"], "running");
  for (const auto& k : IdxStatus(posted, TransferStatus::kEnqueued)) EXPECT_FALSE(Stored(k));
  for (const auto& k : IdxStatus(posted, TransferStatus::kRunning)) EXPECT_TRUE(Stored(k));
  EXPECT_EQ(Events(d, "session", "run"), 1);
}

TEST(RunSession, RefusalsAndForce) {
  const std::string d = FreshDomain();
  Transfer t = Posted(d, "t1", 2);
  Session s0 = StoredSession(t, 0);

  // An object that is not queued is never run unclaimed.
  Session running = s0;
  running.Status = TransferStatus::kRunning;
  auto before = KeysOfDomain(d);
  EXPECT_EQ(RunSession(t, running), Status(409, ""));
  EXPECT_EQ(KeysOfDomain(d), before);

  ASSERT_EQ(RunSession(t, s0), Status());
  // Claimed already: force claims it again and clears its queued key.
  Session again = StoredSession(t, 0);
  again.Status = TransferStatus::kEnqueued;
  EXPECT_EQ(RunSession(t, again), Status(409, ""));
  EXPECT_EQ(RunSession(t, again, true), Status());
  EXPECT_TRUE(Stored(IdxStatus(again, TransferStatus::kRunning)));

  // An aborted transfer refuses every claim of its sessions.
  Transfer other = MakeTransfer(d, "t1", 2);
  ASSERT_EQ(AbortTransfer(other), Status());
  Session s1 = StoredSession(t, 1);
  EXPECT_EQ(RunSession(t, s1), Status(409, ""));
  EXPECT_TRUE(Stored(IdxStatus(s1, TransferStatus::kEnqueued)));
  // The caller's objects say running whatever the outcome.
  EXPECT_EQ(s1.Status, TransferStatus::kRunning);
  EXPECT_EQ(t.Status, TransferStatus::kRunning);

  // Forced, the claim takes the aborted session and clears the completed
  // keys that refused it.
  const std::string t_done = IdxStatus(t, TransferStatus::kCompleted).front();
  const std::string s1_done = IdxStatus(s1, TransferStatus::kCompleted);
  {
    // A completed key of the session, as a finished run leaves it.
    xfertest::Client c;
    ASSERT_TRUE(c->Put(s1_done, Value(metaKey(s1))).ok());
  }
  ASSERT_TRUE(Stored(t_done));
  ASSERT_TRUE(Stored(s1_done));
  EXPECT_EQ(RunSession(t, s1, true), Status());
  EXPECT_FALSE(Stored(t_done));
  EXPECT_FALSE(Stored(s1_done));
  EXPECT_FALSE(Stored(IdxStatus(s1, TransferStatus::kEnqueued)));
  EXPECT_TRUE(Stored(IdxStatus(s1, TransferStatus::kRunning)));
}

// Each key of the claim's guard, out of place on its own, refuses the claim
// and leaves every key of the domain as it was. With all in place, the
// claim removes the queued keys and nothing else.
TEST(RunSession, EachGuardKeyRefusesAlone) {
  struct Case {
    const char* name;
    bool put;  // true: the key is written, false: it is removed
    std::function<std::string(const Transfer&, const Session&)> key;
  };
  const std::vector<Case> cases = {
      {"transfer completed", true,
       [](const Transfer& t, const Session&) {
         return IdxStatus(t, TransferStatus::kCompleted).front();
       }},
      {"session running", true,
       [](const Transfer&, const Session& s) { return IdxStatus(s, TransferStatus::kRunning); }},
      {"session completed", true,
       [](const Transfer&, const Session& s) { return IdxStatus(s, TransferStatus::kCompleted); }},
      {"session queued gone", false,
       [](const Transfer&, const Session& s) { return IdxStatus(s, TransferStatus::kEnqueued); }},
      {"session record gone", false,
       [](const Transfer&, const Session& s) { return metaKey(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = FreshDomain();
    Transfer t = Posted(d, "t1", 1);
    Session s = StoredSession(t, 0);
    const std::string key = c.key(t, s);
    {
      xfertest::Client client;
      if (c.put) {
        ASSERT_TRUE(client->Put(key, Value(metaKey(s))).ok());
      } else {
        ASSERT_TRUE(client->Delete(key).ok());
      }
    }
    const auto before = KeysOfDomain(d);
    EXPECT_EQ(RunSession(t, s), Status(409, ""));
    EXPECT_EQ(KeysOfDomain(d), before);
  }

  const std::string d = FreshDomain();
  Transfer t = Posted(d, "t1", 1);
  Session s = StoredSession(t, 0);
  auto expected = KeysOfDomain(d);
  for (const auto& k : IdxStatus(t, TransferStatus::kEnqueued)) ASSERT_EQ(expected.erase(k), 1u);
  ASSERT_EQ(expected.erase(IdxStatus(s, TransferStatus::kEnqueued)), 1u);
  ASSERT_EQ(RunSession(t, s), Status());
  auto after = KeysOfDomain(d);
  EXPECT_EQ(after.count(IdxStatus(s, TransferStatus::kRunning)), 1u);
  for (const auto& k : IdxStatus(t, TransferStatus::kRunning)) EXPECT_EQ(after.count(k), 1u);
  EXPECT_EQ(Events(d, "session", "run"), 1);
  std::vector<std::string> gone, added;
  for (const auto& [k, v] : expected) {
    if (!after.count(k)) gone.push_back(k);
  }
  for (const auto& [k, v] : after) {
    if (!expected.count(k)) added.push_back(k);
  }
  EXPECT_THAT(gone, IsEmpty());
  // Added: the session's and the transfer's running keys and the event.
  EXPECT_EQ(added.size(), 4u);
}

// A claimed session with the rate cap a run sets.
struct Running {
  Transfer t;
  Session s;
};
Running Claimed(Transfer& posted, int64_t i, int64_t cap_bps) {
  auto t = GetTransferFromDB(posted.Domain, posted.ID, true);
  EXPECT_TRUE(t.ok());
  Running r{**t, StoredSession(**t, i)};
  r.s.Spec = r.t.Spec;
  r.s.MaxRate = settings::Rate(cap_bps);
  r.t.Spec->SetMaxRate(settings::Rate(cap_bps));
  EXPECT_EQ(RunSession(r.t, r.s), Status());
  return r;
}

TEST(UpdateSession, StoresProgressAndReadsBackAnAbortOnEveryNode) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 2);
  Running a = Claimed(posted, 0, 1'000'000);
  Running b = Claimed(posted, 1, 1'000'000);
  a.s.Progress = std::make_shared<ProgressBar>();
  a.s.Progress->WrittenBytes = 77;
  a.s.LastStartedAt = structs::Time::Now();
  ASSERT_EQ(UpdateSession(a.t, a.s), Status());
  EXPECT_EQ(json::parse(Value(metaKey(a.s)))["progress"]["written_bytes"], 77);
  // Times gathered from the session into the transfer.
  EXPECT_EQ(a.t.LastStartedAt, a.s.LastStartedAt);

  // Aborted through another client (the REST API of another node).
  auto other = GetTransferFromDB(d, "t1", false);
  ASSERT_EQ(AbortTransfer(**other), Status());
  ASSERT_EQ(UpdateSession(a.t, a.s), Status());
  ASSERT_EQ(UpdateSession(b.t, b.s), Status());
  for (Running* r : {&a, &b}) {
    EXPECT_EQ(r->s.Status, TransferStatus::kAborted);
    EXPECT_EQ(r->t.Status, TransferStatus::kAborted);
  }
  // Nothing more is stored for either; a session not running does nothing.
  auto after = KeysOfDomain(d);
  a.s.Status = TransferStatus::kRunning;
  a.s.Progress->WrittenBytes = 99;
  ASSERT_EQ(UpdateSession(a.t, a.s), Status());
  EXPECT_EQ(KeysOfDomain(d), after);
  EXPECT_EQ(UpdateSession(b.t, b.s), Status());
  EXPECT_EQ(KeysOfDomain(d), after);
}

TEST(UpdateSession, StoredRateIsCappedAndBadRatesIgnored) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 1);
  Running r = Claimed(posted, 0, 1'000'000);
  r.s.Spec = std::make_shared<Spec>(*r.t.Spec);  // a session holding its own copy
  r.s.Spec->SetMaxRate(settings::Rate(500'000));
  r.t.Spec->SetMaxRate(settings::Rate(500'000));
  xfertest::Client c;
  const struct {
    const char* stored;  // nullptr: no rate key
    int64_t want;
  } cases[] = {
      {nullptr, 500'000},   {"abc", 500'000}, {"12x", 500'000},
      {"800000", 800'000},  {"2500000", 1'000'000}, {"2500000", 1'000'000},
  };
  for (const auto& k : cases) {
    if (k.stored != nullptr) ASSERT_TRUE(c->Put(rateKey(r.t), k.stored).ok());
    ASSERT_EQ(UpdateSession(r.t, r.s), Status()) << (k.stored ? k.stored : "none");
    EXPECT_EQ(r.s.Spec->MaxRate()->bps, k.want) << (k.stored ? k.stored : "none");
    EXPECT_EQ(r.t.Spec->MaxRate()->bps, k.want) << (k.stored ? k.stored : "none");
  }
  // A stored record that does not decode: 200 with the decoder's error.
  ASSERT_TRUE(c->Put(metaKey(r.t), "{\"status\":7}").ok());
  Status s = UpdateSession(r.t, r.s);
  EXPECT_EQ(s.code, 200);
  EXPECT_FALSE(s.error.empty());
}

TEST(UpdateTransferRate, StoresTheRateOfAStoredTransfer) {
  const std::string d = FreshDomain();
  Transfer t = Posted(d, "t1", 1);
  t.Spec->SetMaxRate(settings::Rate(2'000'000));
  ASSERT_EQ(UpdateTransferRate(t), Status());
  EXPECT_EQ(Value(rateKey(t)), "2000000");

  Transfer missing = MakeTransfer(d, "none", 1);
  missing.Spec->SetMaxRate(settings::Rate(1));
  EXPECT_EQ(UpdateTransferRate(missing), Status(404, ""));
  EXPECT_FALSE(Stored(rateKey(missing)));
  Transfer no_rate = MakeTransfer(d, "none", 1);
  EXPECT_EQ(UpdateTransferRate(no_rate), Status());
}

TEST(CompleteSession, OneSessionEndsItsTransfer) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 1);
  Running r = Claimed(posted, 0, 0);
  r.s.Progress = std::make_shared<ProgressBar>();
  r.s.Progress->ExpectedFiles = 2;
  r.s.Progress->WrittenFiles = 2;
  r.s.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(r.t, r.s), Status());
  auto t = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Status, TransferStatus::kCompleted);
  EXPECT_EQ((*t)->Progress->WrittenFiles, 2);
  EXPECT_TRUE(Stored(IdxStatus(r.t, TransferStatus::kCompleted).front()));
  for (const auto& k : IdxStatus(r.t, TransferStatus::kRunning)) EXPECT_FALSE(Stored(k));
  EXPECT_EQ(Events(d, "session", "complete"), 1);
  EXPECT_EQ(Events(d, "transfer", "complete"), 0);

  // Twice: refused; forced: rewritten.
  EXPECT_EQ(CompleteSession(r.t, r.s), Status(409, ""));
  r.s.Err = "forced";
  EXPECT_EQ(CompleteSession(r.t, r.s, true), Status());
  EXPECT_EQ(json::parse(Value(metaKey(r.s)))["error"], "forced");
  // Its record gone: 409 even with force.
  xfertest::Client c;
  ASSERT_TRUE(c->Delete(metaKey(r.s)).ok());
  EXPECT_EQ(CompleteSession(r.t, r.s, true), Status(409, ""));
}

TEST(CompleteSession, TheLastOfThreeAggregatesAndCompletesOnce) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 3);
  std::vector<Running> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(Claimed(posted, i, 0));
  for (int i = 0; i < 3; ++i) {
    auto& r = runs[i];
    r.s.Progress = std::make_shared<ProgressBar>();
    r.s.Progress->ExpectedBytes = 100;
    r.s.Progress->WrittenBytes = 100;
    r.s.Progress->FoundFiles = 10 + i;
    r.s.Status = i == 1 ? TransferStatus::kAborted : TransferStatus::kCompleted;
    if (i > 0) r.s.Err = "e" + std::to_string(i);
    ASSERT_EQ(CompleteSession(r.t, r.s), Status()) << i;
    auto stored = GetTransferFromDB(d, "t1", false);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ((*stored)->Status, i < 2 ? TransferStatus::kRunning : TransferStatus::kAborted) << i;
  }
  const Transfer& last = runs[2].t;
  EXPECT_EQ(last.AbortedSessions, 1);
  EXPECT_EQ(last.CompletedSessions, 2);
  auto stored = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->Progress->WrittenBytes, 300);
  EXPECT_EQ((*stored)->Progress->ExpectedBytes, 300);
  EXPECT_EQ((*stored)->Progress->FoundFiles, 12);
  EXPECT_DOUBLE_EQ((*stored)->Progress->Progress.load(), 100.0);
  EXPECT_EQ((*stored)->Err, "se.t1.2: e2");
  EXPECT_EQ((*stored)->AbortedSessions, 1);
  EXPECT_TRUE(Stored(IdxStatus(last, TransferStatus::kCompleted).front()));
  EXPECT_EQ(Events(d, "transfer", "complete"), 1);
}

TEST(AggTransferProgress, WithoutSessions) {
  const std::string d = FreshDomain();
  Transfer t = MakeTransfer(d, "nothing", 2);
  t.Status = TransferStatus::kRunning;
  t.RunningSessions = 5;
  ASSERT_EQ(AggTransferProgress(t), Status());
  EXPECT_EQ(t.Status, TransferStatus::kCompleted);
  EXPECT_EQ(t.RunningSessions, 0);
  ASSERT_TRUE(t.Progress);
  EXPECT_EQ(t.Progress->Progress.load(), 0.0);
}

TEST(AbortTransfer, RefusedWhenFinishedThenSessionsAborted) {
  const std::string d = FreshDomain();
  Transfer t = Posted(d, "t1", 3);
  Running r = Claimed(t, 0, 0);
  Transfer stored = **GetTransferFromDB(d, "t1", false);
  ASSERT_EQ(AbortTransfer(stored), Status());
  EXPECT_TRUE(Stored(IdxStatus(stored, TransferStatus::kCompleted).front()));
  auto before = KeysOfDomain(d);
  EXPECT_EQ(AbortTransfer(stored), Status(409, ""));
  EXPECT_EQ(KeysOfDomain(d), before);

  ASSERT_EQ(AbortSessions(stored, {TransferStatus::kEnqueued, TransferStatus::kRunning}), Status());
  for (int i = 0; i < 3; ++i) {
    Session s = StoredSession(t, i);
    EXPECT_EQ(s.Status, TransferStatus::kAborted) << i;
    EXPECT_TRUE(Stored(IdxStatus(s, TransferStatus::kCompleted))) << i;
    EXPECT_FALSE(Stored(IdxStatus(s, TransferStatus::kEnqueued))) << i;
    EXPECT_FALSE(Stored(IdxStatus(s, TransferStatus::kRunning))) << i;
  }
  EXPECT_EQ(Events(d, "session", "abort"), 3);
  // None left: the abort has nothing to write.
  EXPECT_EQ(AbortSessions(stored, {TransferStatus::kEnqueued, TransferStatus::kRunning}), Status());
  EXPECT_EQ(Events(d, "session", "abort"), 3);
}

class RetrySessionTest : public ::testing::Test {
 protected:
  static Running RunningWithDelay(const std::string& d, std::chrono::milliseconds delay) {
    Transfer t = MakeTransfer(d, "t1", 1);
    t.Spec->TransferSpecSettings.EqualSessionRetryDelay = settings::Duration(delay);
    EXPECT_EQ(PostTransfer(t), Status());
    return Claimed(t, 0, 0);
  }
};

TEST_F(RetrySessionTest, BackToTheQueueAfterTheDelay) {
  const std::string d = FreshDomain();
  // Long enough that the store calls before the first checks fit inside it
  // on a loaded machine.
  Running r = RunningWithDelay(d, 2s);
  xfertest::Client c;
  const std::string report = IdxFile(r.s) + "/cA==";
  ASSERT_TRUE(c->Put(report, "{}").ok());
  const structs::Time enqueued = r.s.LastEnqueuedAt;
  ASSERT_EQ(RetrySession(r.t, r.s), Status());
  // The delay runs from a moment inside the call, so it has passed once
  // this much time went by after the call.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.s.Status, TransferStatus::kEnqueued);
  // Still running in the store until the delay has passed.
  EXPECT_TRUE(Stored(IdxStatus(r.s, TransferStatus::kRunning)));
  EXPECT_FALSE(Stored(IdxStatus(r.s, TransferStatus::kEnqueued)));
  // The retry delay is real time: let it pass (a busy machine only makes
  // it pass by more), then wait for the task that came due.
  std::this_thread::sleep_until(start + 2s);
  DrainRetries();
  EXPECT_FALSE(Stored(IdxStatus(r.s, TransferStatus::kRunning)));
  EXPECT_TRUE(Stored(IdxStatus(r.s, TransferStatus::kEnqueued)));
  EXPECT_FALSE(Stored(report));
  EXPECT_EQ(Events(d, "session", "retry"), 1);
  // The session watchers claim it again.
  Session again = StoredSession(r.t, 0);
  // Still of its run: the parts it writes join its siblings'.
  EXPECT_EQ(again.LastEnqueuedAt, enqueued);
  EXPECT_FALSE(enqueued.IsZero());
  EXPECT_EQ(RunSession(r.t, again), Status());
}

TEST_F(RetrySessionTest, NothingWrittenWhenCompletedDuringTheDelay) {
  const std::string d = FreshDomain();
  Running r = RunningWithDelay(d, 300ms);
  Session copy = r.s;
  ASSERT_EQ(RetrySession(r.t, copy), Status());
  r.s.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(r.t, r.s), Status());
  auto before = KeysOfDomain(d);
  // A real time-out, then an absence: past the real retry delay, begun
  // inside RetrySession above, the task that came due has run and wrote
  // nothing.
  std::this_thread::sleep_for(350ms);
  DrainRetries();
  EXPECT_EQ(KeysOfDomain(d), before);
}

TEST(RePostSession, OnlyACompletedSession) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 2);
  Running a = Claimed(posted, 0, 0);
  EXPECT_EQ(RePostSession(a.t, a.s), Status(404, ""));

  a.s.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(a.t, a.s), Status());
  Running b = Claimed(posted, 1, 0);
  b.s.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(b.t, b.s), Status());
  ASSERT_EQ(GetTransferFromDB(d, "t1", false).value()->Status, TransferStatus::kCompleted);

  // Stored under another level: not found there.
  Session elsewhere = a.s;
  elsewhere.Spec = std::make_shared<Spec>(*a.s.Spec);
  elsewhere.Spec->Sync.SyncMode = SyncLevel::kSession;
  EXPECT_EQ(RePostSession(a.t, elsewhere), Status(404, ""));

  a.s.Err = "old";
  ASSERT_EQ(RePostSession(a.t, a.s), Status());
  Session back = StoredSession(posted, 0);
  EXPECT_EQ(back.Status, TransferStatus::kEnqueued);
  // Enqueued with its run, beside the session that stayed completed.
  EXPECT_EQ(back.LastEnqueuedAt, StoredSession(posted, 1).LastEnqueuedAt);
  EXPECT_FALSE(back.LastEnqueuedAt.IsZero());
  EXPECT_TRUE(back.Err.empty());
  EXPECT_TRUE(Stored(IdxStatus(back, TransferStatus::kEnqueued)));
  // The other session stays completed; the transfer is queued again.
  EXPECT_EQ(StoredSession(posted, 1).Status, TransferStatus::kCompleted);
  EXPECT_FALSE(Stored(IdxStatus(a.t, TransferStatus::kCompleted).front()));
  for (const auto& k : IdxStatus(a.t, TransferStatus::kEnqueued)) EXPECT_TRUE(Stored(k));
  EXPECT_EQ(GetTransferFromDB(d, "t1", false).value()->Status, TransferStatus::kEnqueued);
}

TEST(GetSessionFromDB, ReadsOneSession) {
  const std::string d = FreshDomain();
  Transfer t = Posted(d, "t1", 2);
  EXPECT_EQ(GetSessionFromDB(t, "se.t1.7").status(), Status(404, ""));
  Running r = Claimed(t, 1, 0);
  r.s.Progress = std::make_shared<ProgressBar>();
  r.s.Progress->ExpectedFiles = 4;
  r.s.Progress->WrittenFiles = 1;
  ASSERT_EQ(UpdateSession(r.t, r.s), Status());
  auto s = GetSessionFromDB(t, "se.t1.1");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ((*s)->Status, TransferStatus::kRunning);
  EXPECT_DOUBLE_EQ((*s)->Progress->Progress.load(), 25.0);
}

TEST(ListTransferSessions, ByStatusGroup) {
  const std::string d = FreshDomain();
  Transfer t = Posted(d, "t1", 3);
  for (int i = 0; i < 3; ++i) Claimed(t, i, 0);
  EXPECT_EQ(ListTransferSessions("", d, "t1", TransferStatus::kEnqueued, 10).count, 0);
  Page running = ListTransferSessions("", d, "t1", TransferStatus::kRunning, 2);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running.count, 2);
  EXPECT_FALSE(running.more);
  auto start = structs::Base64StdDecode(running.next_token);
  ASSERT_TRUE(start.ok());
  Page rest = ListTransferSessions(*start, d, "t1", TransferStatus::kRunning, 2);
  EXPECT_EQ(rest.count, 1);
  EXPECT_THAT(rest.body, HasSubstr("se.t1.2"));
  EXPECT_EQ(ListTransferSessions("", d, "t1", TransferStatus::kCompleted, 0).count, 3);
}

TEST(RemotePostSession, FirstSessionOfATransferWritesBoth) {
  const std::string d = FreshDomain();
  Transfer initiator = MakeTransfer(d, "t1", 2);
  std::vector<bool> fresh;
  for (int i = 0; i < 2; ++i) {
    Session s = DeduceSession(initiator);
    s.ID = SessionID("t1", i, 2);
    s.Tags = "x";
    auto r = RemotePostSession(s);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->T);
    EXPECT_FALSE(r->T->Initiator);
    EXPECT_EQ(r->T->Status, TransferStatus::kRunning);
    EXPECT_EQ(r->T->Tags, "x");
    fresh.push_back(r->New);
    if (i == 0) {
      // The served side's keys: destination share, initiator flag 0.
      Transfer served = *r->T;
      for (const auto& k : IdxStatus(served, TransferStatus::kRunning)) {
        EXPECT_THAT(k, HasSubstr("/czI=/")) << k;
        EXPECT_THAT(k, HasSubstr("/AA==/")) << k;
        EXPECT_TRUE(Stored(k));
      }
      EXPECT_TRUE(Stored(IdxStatus(s, TransferStatus::kRunning)));
    } else {
      EXPECT_FALSE(Stored(IdxStatus(s, TransferStatus::kRunning)));
    }
  }
  EXPECT_THAT(fresh, ElementsAre(true, false));
}

// This node's record of a transfer that an earlier run finished: a session
// of a run queued later begins it again, with itself as its only session;
// a later sibling of that run, and one of the finished run, leave it.
TEST(RemotePostSession, ARunQueuedAfterTheLastOneEndedBeginsTheRecordAgain) {
  const std::string d = FreshDomain();
  Transfer initiator = MakeTransfer(d, "t1", 2);
  auto served = [&](int i, const structs::Time& queued) {
    Session s = DeduceSession(initiator);
    s.ID = SessionID("t1", i, 2);
    s.ConcurrentIdx = i;
    s.LastEnqueuedAt = queued;
    return s;
  };
  const structs::Time first = structs::Time::Now();
  Session one = served(1, first);
  auto r1 = RemotePostSession(one);
  ASSERT_TRUE(r1.ok()) << r1.error();
  ASSERT_TRUE(r1->New);
  // The run ends aborted here.
  one.Status = TransferStatus::kAborted;
  ASSERT_EQ(CompleteSession(*r1->T, one), Status());
  auto done = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(done.ok());
  ASSERT_EQ((*done)->Status, TransferStatus::kAborted);

  // A sibling of the finished run: nothing changes.
  const auto before = KeysOfDomain(d);
  Session late = served(0, first);
  auto r2 = RemotePostSession(late);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_FALSE(r2->New);
  EXPECT_EQ(KeysOfDomain(d), before);

  // The transfer queued again: its first session here begins the record.
  const structs::Time second = first.Add(std::chrono::seconds(5));
  Session again = served(0, second);
  auto r3 = RemotePostSession(again);
  ASSERT_TRUE(r3.ok()) << r3.error();
  EXPECT_TRUE(r3->New);
  auto t = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Status, TransferStatus::kRunning);
  EXPECT_FALSE((*t)->Initiator);
  EXPECT_EQ((*t)->LastEnqueuedAt, second);
  EXPECT_FALSE(Stored(IdxStatus(*r3->T, TransferStatus::kCompleted).front()));
  EXPECT_TRUE(Stored(IdxStatus(again, TransferStatus::kRunning)));
  EXPECT_FALSE(Stored(metaKey(one))) << "the finished run's served session is gone with it";
  EXPECT_FALSE(Stored(IdxStatus(one, TransferStatus::kCompleted)));
  // Its updates are stored and read back no abort; its end ends the record.
  again.Progress = std::make_shared<ProgressBar>();
  ASSERT_EQ(UpdateSession(*r3->T, again), Status());
  EXPECT_EQ(again.Status, TransferStatus::kRunning);
  again.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(*r3->T, again), Status());
  t = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Status, TransferStatus::kCompleted);
  // A sibling of that run arriving now leaves it finished.
  const auto after = KeysOfDomain(d);
  Session sibling = served(1, second);
  auto r4 = RemotePostSession(sibling);
  ASSERT_TRUE(r4.ok()) << r4.error();
  EXPECT_FALSE(r4->New);
  EXPECT_EQ(KeysOfDomain(d), after);
}

// The served side of a session whose initiator is this node writes none
// of the records it shares with it: the initiator's stay as they are.
TEST(RemotePostSession, ServedByItsOwnInitiatorLeavesTheSharedRecords) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 1);
  auto t = GetTransferFromDB(d, "t1", true);
  ASSERT_TRUE(t.ok());
  Session mine = StoredSession(posted, 0);
  mine.MachineID = "clu.me";
  ASSERT_EQ(RunSession(**t, mine), Status());
  const auto claimed = KeysOfDomain(d);

  Session peer = StoredSession(posted, 0);
  peer.Status = TransferStatus::kRunning;
  peer.MachineID = "clu.me";
  peer.Localhost = true;
  peer.LocalCluster = true;
  auto r = RemotePostSession(peer);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->T);
  EXPECT_EQ(KeysOfDomain(d), claimed);
  peer.Progress = std::make_shared<ProgressBar>();
  ASSERT_EQ(UpdateSession(*r->T, peer), Status());
  EXPECT_EQ(KeysOfDomain(d), claimed);
  peer.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(*r->T, peer), Status());
  EXPECT_EQ(KeysOfDomain(d), claimed);
  auto stored = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE((*stored)->Initiator);
  EXPECT_EQ((*stored)->Status, TransferStatus::kRunning);
  // An abort stored by the initiator still reaches the served session.
  ASSERT_EQ(AbortTransfer(**stored), Status());
  peer.Status = TransferStatus::kRunning;
  ASSERT_EQ(UpdateSession(*r->T, peer), Status());
  EXPECT_EQ(peer.Status, TransferStatus::kAborted);
}

// The first run of session 0 claimed, then its transfer aborted and
// queued again while that run still winds down: the transfer as the run
// read it, and the run's session.
struct EarlierRun {
  Result<std::shared_ptr<Transfer>> t;
  Session s;
};
EarlierRun AbortedAndRequeued(const Transfer& posted) {
  EarlierRun r{GetTransferFromDB(posted.Domain, posted.ID, true), StoredSession(posted, 0)};
  EXPECT_TRUE(r.t.ok());
  r.s.Runs = 1;
  EXPECT_EQ(RunSession(**r.t, r.s), Status());
  EXPECT_EQ(AbortTransfer(**r.t), Status());
  EXPECT_EQ(AbortSessions(**r.t, {TransferStatus::kEnqueued, TransferStatus::kRunning}), Status());
  auto finished = GetTransferFromDB(posted.Domain, posted.ID, true);
  EXPECT_TRUE(finished.ok());
  EXPECT_EQ(RePostTransfer(**finished), Status());
  return r;
}

// A completion that comes after its session was queued again (the
// transfer aborted and re-queued while the run wound down) leaves the new
// queueing, and the run that claims it, as they are.
TEST(CompleteSession, ALateEndOfAnEarlierRunLeavesTheNextOne) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 1);
  auto [t, old_run] = AbortedAndRequeued(posted);
  const auto queued = KeysOfDomain(d);

  // The update of the earlier run reads back that its transfer was queued
  // anew: that is its end.
  old_run.Progress = std::make_shared<ProgressBar>();
  ASSERT_EQ(UpdateSession(**t, old_run), Status());
  EXPECT_EQ(old_run.Status, TransferStatus::kAborted);
  EXPECT_EQ(KeysOfDomain(d), queued);
  EXPECT_EQ(CompleteSession(**t, old_run, true), Status(409, ""));
  EXPECT_EQ(KeysOfDomain(d), queued) << "the queued run is left";

  auto t2 = GetTransferFromDB(d, "t1", true);
  ASSERT_TRUE(t2.ok());
  Session next = StoredSession(posted, 0);
  next.Runs = 1;
  ASSERT_EQ(RunSession(**t2, next), Status());
  EXPECT_EQ(CompleteSession(**t, old_run, true), Status(409, ""));
  json s = json::parse(Value(metaKey(next)));
  EXPECT_EQ(s["status"], "running");
  // The run in force completes as ever.
  next.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(**t2, next, true), Status());
  auto end = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ((*end)->Status, TransferStatus::kCompleted);
}

// The same race one step further: another node claims the re-queued
// session before the earlier run's next progress update, which then finds
// the session running again (the new run's) and its transfer active. The
// update must not take the record for the earlier run, or that run's late
// end ("Peer Terminated" from its torn-down tunnel) passes the run check
// and completes the new run's session while it still runs.
TEST(UpdateSession, AnEarlierRunLeavesTheSessionALaterRunClaimed) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 2);
  auto [t, old_run] = AbortedAndRequeued(posted);

  auto t2 = GetTransferFromDB(d, "t1", true);
  ASSERT_TRUE(t2.ok());
  Session next = StoredSession(posted, 0);
  next.Runs = 1;
  ASSERT_EQ(RunSession(**t2, next), Status());
  const std::string claimed = Value(metaKey(next));

  old_run.Progress = std::make_shared<ProgressBar>();
  old_run.Progress->WrittenBytes = 5;
  ASSERT_EQ(UpdateSession(**t, old_run), Status());
  EXPECT_EQ(old_run.Status, TransferStatus::kAborted) << "a later run holds its session";
  EXPECT_EQ(Value(metaKey(next)), claimed) << "the later run's record is left";

  // The earlier run's end, however it ended, leaves the later run too.
  for (TransferStatus end : {TransferStatus::kAborted, TransferStatus::kCompleted}) {
    old_run.Status = end;
    old_run.Err = "Peer Terminated";
    EXPECT_EQ(CompleteSession(**t, old_run, true), Status(409, ""));
    json s = json::parse(Value(metaKey(next)));
    EXPECT_EQ(s["status"], "running");
    EXPECT_EQ(s.value("error", ""), "");
  }
  // A progress update of the run in force is still stored.
  next.Progress = std::make_shared<ProgressBar>();
  next.Progress->WrittenBytes = 42;
  ASSERT_EQ(UpdateSession(**t2, next), Status());
  EXPECT_EQ(next.Status, TransferStatus::kRunning);
  EXPECT_EQ(json::parse(Value(metaKey(next)))["progress"]["written_bytes"], 42);
}

// A progress write lands while the stored session is this run's, whoever
// wrote it last, and never once another run holds it: bound to the
// revision of the run's own last write, to the version of a record it read
// when that revision is not known or another wrote since.
TEST(UpdateSession, AWriteLandsOnlyOnTheRunsOwnRecord) {
  // What happens to the stored session between the claim and the update.
  using Meddle = std::function<void(Session&)>;
  auto rewrite = [](Session& s, const std::function<void(json&)>& change) {
    json stored = json::parse(Value(metaKey(s)));
    change(stored);
    ASSERT_TRUE(GetSessionFromRequestBody(stored.dump()).ok()) << stored.dump();
    xfertest::Client c;
    ASSERT_TRUE(c->Put(metaKey(s), stored.dump()).ok());
  };
  struct Case {
    const char* name;
    Meddle meddle;
    bool lands;
  };
  const std::vector<Case> cases = {
      {"nobody", [](Session&) {}, true},
      {"the revision not known", [](Session& s) { s.OwnRevision = 0; }, true},
      {"rewritten as it was", [&](Session& s) { rewrite(s, [](json&) {}); }, true},
      {"claimed by a later run", [&](Session& s) { rewrite(s, [&](json& j) { j["runs"] = s.Runs + 1; }); },
       false},
      {"claimed by a later run, the revision not known",
       [&](Session& s) {
         s.OwnRevision = 0;
         rewrite(s, [&](json& j) { j["runs"] = s.Runs + 1; });
       },
       false},
      {"queued again", [&](Session& s) { rewrite(s, [](json& j) { j["status"] = "enqueued"; }); },
       false},
      {"queued anew by a later enqueue",
       [&](Session& s) {
         rewrite(s, [](json& j) { j["last_enqueued_at"] = "2031-01-02T03:04:05Z"; });
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string d = FreshDomain();
    Transfer posted = Posted(d, "t1", 2);
    Running r = Claimed(posted, 0, 1'000'000);
    ASSERT_GT(r.s.OwnRevision, 0) << "the claim is the run's first write";
    r.s.Progress = std::make_shared<ProgressBar>();
    ASSERT_EQ(UpdateSession(r.t, r.s), Status());

    tc.meddle(r.s);
    const std::string before = Value(metaKey(r.s));
    r.s.Progress->WrittenBytes = 11;
    ASSERT_EQ(UpdateSession(r.t, r.s), Status());
    if (!tc.lands) {
      EXPECT_EQ(r.s.Status, TransferStatus::kAborted) << "another run holds the session";
      EXPECT_EQ(Value(metaKey(r.s)), before) << "its record is left";
      continue;
    }
    EXPECT_EQ(r.s.Status, TransferStatus::kRunning);
    EXPECT_EQ(json::parse(Value(metaKey(r.s)))["progress"]["written_bytes"], 11);
    // And the next tick, bound to this one's write, lands as well.
    r.s.Progress->WrittenBytes = 12;
    ASSERT_EQ(UpdateSession(r.t, r.s), Status());
    EXPECT_EQ(json::parse(Value(metaKey(r.s)))["progress"]["written_bytes"], 12);
    EXPECT_EQ(json::parse(Value(IdxStatus(r.s, TransferStatus::kRunning)))["progress"]["written_bytes"], 12);
  }
}

// ---- file reports --------------------------------------------------------------------

struct Recorder {
  std::vector<size_t> batches;
  int fail_on = -1;  // the batch number that fails
  Status Put(const std::vector<TransferFile>& files, Session&) {
    batches.push_back(files.size());
    if (static_cast<int>(batches.size()) - 1 == fail_on) return {500, "put files: down"};
    return {};
  }
};

Session Reporting(bool report_file, int files) {
  Session s;
  s.ID = "se.t.0";
  s.Spec = std::make_shared<Spec>();
  if (report_file) s.Spec->TransferSpecSettings.ReportFile = true;
  s.Progress = std::make_shared<ProgressBar>();
  s.Progress->FileList = std::make_shared<FileListQueue>();
  for (int i = 0; i < files; ++i) s.Progress->FileList->Push(TransferFile{.Path = std::to_string(i)});
  s.Progress->FileList->Close();
  return s;
}

TEST(ReportFileList, BatchesOf51) {
  Recorder rec;
  Session s = Reporting(true, 120);
  ASSERT_EQ(ReportFileList(s, [&](auto& f, auto& of) { return rec.Put(f, of); }), Status());
  EXPECT_THAT(rec.batches, ElementsAre(51, 51, 18));

  Recorder none;
  Session broadcast = Reporting(false, 30);
  ASSERT_EQ(ReportFileList(broadcast, [&](auto& f, auto& of) { return none.Put(f, of); }), Status());
  EXPECT_THAT(none.batches, IsEmpty());
  EXPECT_EQ(broadcast.Progress->FileList->Len(), 0);
}

TEST(ReportFileList, AFailedBatchIsReportedOnceAndDrainingGoesOn) {
  struct Capture : logger::Sink {
    void Write(std::string_view line, logger::LogLevel) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<Capture>();
  Recorder rec;
  rec.fail_on = 1;
  Session s = Reporting(true, 200);
  s.Log = logger::Logger(sink, logger::LogLevel::Info, false);
  Status got = ReportFileList(s, [&](auto& f, auto& of) { return rec.Put(f, of); });
  EXPECT_EQ(got, Status(500, "put files: down"));
  EXPECT_THAT(rec.batches, ElementsAre(51, 51, 51, 47));
  EXPECT_EQ(s.Progress->FileList->Len(), 0);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0], HasSubstr("session file report"));
}

TEST(ReportFileList, StoresUnderTheSessionsFileGroup) {
  const std::string d = FreshDomain();
  Transfer t = Posted(d, "t1", 1);
  Session s = StoredSession(t, 0);
  s.Spec->TransferSpecSettings.ReportFile = true;
  s.Progress = std::make_shared<ProgressBar>();
  s.Progress->FileList = std::make_shared<FileListQueue>();
  for (int i = 0; i < 60; ++i) s.Progress->FileList->Push(TransferFile{.Path = "f" + std::to_string(i)});
  s.Progress->FileList->Close();
  ASSERT_EQ(ReportFileList(s, [](const std::vector<TransferFile>& f, Session& of) {
              return PutFiles(f, of);
            }),
            Status());
  Page p = ListTransferSessionFiles("", d, "t1", s.ID, 0);
  EXPECT_EQ(p.count, 60);
}

// ---- clean-ups ------------------------------------------------------------------------------

TEST(CleanEnqueuedSession, RemovesIdleQueuedKeysOnly) {
  const std::string d = FreshDomain();
  // 120 queued sessions idle for 10 minutes (their update time is their
  // transfer's creation), in 30 transfers of 4, and 3 fresh ones.
  for (int i = 0; i < 30; ++i) {
    Transfer old = MakeTransfer(d, "old" + std::to_string(i), 4);
    old.Createdat = structs::Time::Now().Add(-10min);
    ASSERT_EQ(PostTransfer(old), Status());
  }
  Transfer recent = Posted(d, "recent", 3);
  auto r = CleanEnqueuedSession(0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(*r, 120);
  for (int i = 0; i < 30; ++i) {
    const std::string id = "old" + std::to_string(i);
    EXPECT_EQ(ListTransferSessions("", d, id, TransferStatus::kEnqueued, 0).count, 0) << id;
    // The records stay, listed but no longer claimable.
    EXPECT_EQ(ListTransferSessions("", d, id, TransferStatus::kInvalid, 0).count, 4) << id;
  }
  EXPECT_EQ(ListTransferSessions("", d, "recent", TransferStatus::kEnqueued, 0).count, 3);
}

TEST(CleanEnqueuedSession, SkipsRecordsNewerThanTheRevision) {
  const std::string d = FreshDomain();
  auto idle = [&](const std::string& id) {
    Transfer t = MakeTransfer(d, id, 1);
    t.Createdat = structs::Time::Now().Add(-10min);
    EXPECT_EQ(PostTransfer(t), Status());
    return t;
  };
  // In key order (by Base64 of the id) "0b" comes before "a", "b" after.
  Transfer a = idle("a");
  xfertest::Client c;
  auto v = c->GetVersion(IdxStatus(StoredSession(a, 0), TransferStatus::kEnqueued));
  ASSERT_TRUE(v.ok());
  Transfer b0 = idle("0b");
  Transfer b = idle("b");
  auto r = CleanEnqueuedSession(v->mod_revision);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ListTransferSessions("", d, "a", TransferStatus::kEnqueued, 0).count, 0);
  EXPECT_EQ(ListTransferSessions("", d, "0b", TransferStatus::kEnqueued, 0).count, 1);
  EXPECT_EQ(ListTransferSessions("", d, "b", TransferStatus::kEnqueued, 0).count, 1);
}

TEST(CleanRunningSessions, CompletesIdleSessionsOnly) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 2);
  Running idle = Claimed(posted, 0, 0);
  Running fresh = Claimed(posted, 1, 0);
  // Make one look idle: its record's update time 10 minutes back.
  Session stale = StoredSession(posted, 0);
  stale.Lastupdatedat = structs::Time::Now().Add(-10min);
  xfertest::Client c;
  ASSERT_TRUE(c->Put(IdxStatus(stale, TransferStatus::kRunning), stale.ToJSON()).ok());

  CleanKeyBatches batches;
  batches.Push({IdxStatus(stale, TransferStatus::kRunning),
                IdxStatus(fresh.s, TransferStatus::kRunning)});
  batches.Close();
  auto r = CleanRunningSessions(batches);
  ASSERT_TRUE(r.ok()) << r.error();
  Session done = StoredSession(posted, 0);
  EXPECT_EQ(done.Status, TransferStatus::kCompleted);
  EXPECT_EQ(done.Err, "running timeout");
  EXPECT_EQ(StoredSession(posted, 1).Status, TransferStatus::kRunning);

  CleanKeyBatches reads;
  reads.Push({metaKey(posted)});
  reads.Close();
  auto before = KeysOfDomain(d);
  EXPECT_TRUE(CleanRunningTransfers(reads).ok());
  EXPECT_EQ(KeysOfDomain(d), before);
}

}  // namespace
}  // namespace brimlet::db

namespace brimlet::db {
namespace {

TEST(CompleteSession, ConcurrentCompletionsEndTheTransfer) {
  const std::string d = FreshDomain();
  Transfer posted = Posted(d, "t1", 3);
  std::vector<Running> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(Claimed(posted, i, 0));
  std::barrier start(3);
  std::vector<Status> got(3);
  {
    std::vector<std::jthread> nodes;
    for (int i = 0; i < 3; ++i) {
      nodes.emplace_back([&, i] {
        runs[i].s.Status = TransferStatus::kCompleted;
        start.arrive_and_wait();
        got[i] = CompleteSession(runs[i].t, runs[i].s);
      });
    }
  }
  for (const auto& s : got) EXPECT_EQ(s, Status());
  auto t = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Status, TransferStatus::kCompleted);
  EXPECT_EQ((*t)->CompletedSessions, 3);
  EXPECT_TRUE(Stored(IdxStatus(**t, TransferStatus::kCompleted).front()));
  for (const auto& k : IdxStatus(**t, TransferStatus::kRunning)) EXPECT_FALSE(Stored(k));
  EXPECT_GE(Events(d, "transfer", "complete"), 1);
}

TEST(TransferTokens, NeverInARecordAReplyOrTheLog) {
  struct Capture : logger::Sink {
    void Write(std::string_view line, logger::LogLevel) override {
      std::lock_guard lk(mu);
      text += line;
    }
    std::mutex mu;
    std::string text;
  };
  auto sink = std::make_shared<Capture>();
  const auto previous = logger::Get();
  logger::Set(logger::Logger(sink, logger::LogLevel::Trace, false));

  const std::string d = FreshDomain();
  const std::string secret = "c2VjcmV0LXRva2Vu";
  Transfer t = MakeTransfer(d, "t1", 1);
  t.Spec->Source.Token = SecretToken("Basic " + secret);
  t.Spec->Dest.Token = SecretToken("Bearer " + secret);
  ASSERT_EQ(PostTransfer(t), Status());
  Running r = Claimed(t, 0, 0);
  r.s.Log = *logger::Get();
  ASSERT_EQ(UpdateSession(r.t, r.s), Status());
  r.s.Status = TransferStatus::kCompleted;
  r.s.Err = "failed once";
  ASSERT_EQ(CompleteSession(r.t, r.s), Status());
  ASSERT_EQ(RePostTransfer(r.t), Status());
  Page p = ListAllTransfers("", "", d, "", "", "", "", 0);
  Page sessions = ListTransferSessions("", d, "t1", TransferStatus::kInvalid, 0);
  auto read = GetTransferFromDB(d, "t1", true);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ((*read)->Spec->Source.Token.Value(), "Basic " + secret);
  logger::Set(*previous);

  EXPECT_EQ(p.body.find(secret), std::string::npos);
  EXPECT_EQ(sessions.body.find(secret), std::string::npos);
  EXPECT_EQ((*read)->ToJSON().find(secret), std::string::npos);
  EXPECT_EQ(sink->text.find(secret), std::string::npos);
  for (const auto& [k, v] : KeysOfDomain(d)) {
    if (k != secretKey(t)) EXPECT_EQ(v.find(secret), std::string::npos) << k;
  }
}

}  // namespace
}  // namespace brimlet::db
