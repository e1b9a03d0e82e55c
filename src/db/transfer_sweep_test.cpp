// The transfer and session sweeps over a real etcd, with records aged by
// an injected clock instead of by sleeping.
#include "db/transfer_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/session.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "testing/log_capture.h"
#include "testing/transfer_testing.h"
#include "logger/logger.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using xfertest::Events;
using xfertest::KeysOfDomain;
using xfertest::Stored;
using xfertest::Value;

// The one domain the helpers build records in; KeysOfDomain and Events are asked for it, so a
// record given another domain, as "e" in the retention test, falls outside those counts.
constexpr std::string_view kDomain = "d";

using testing::CapturedLog;

// Writes in batches of 100, so 250 pairs go out as 100, 100 and 50, and an empty list writes
// nothing. The batches are separate transactions, so a longer list is not stored atomically.
// ASSERT_TRUE needs a void function and leaves only this helper: after a failed write the calling
// test is marked failed but runs on.
void PutAll(const std::vector<kv::Pair>& pairs) {
  xfertest::Client c;
  // Within a stock store's bound on operations per transaction.
  for (size_t i = 0; i < pairs.size(); i += 100) {
    std::vector<kv::Pair> part(pairs.begin() + static_cast<long>(i),
                               pairs.begin() + static_cast<long>(std::min(pairs.size(), i + 100)));
    auto r = c->PutMany(part);
    ASSERT_TRUE(r.ok()) << r.error();
  }
}

void Put(const std::string& key, const std::string& value) { PutAll({{key, value}}); }

class TransferSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    xfertest::Client c;
    // The tests assert exact totals of events and keys, so records left in the store by an earlier
    // test would break them.
    auto r = c->Delete("korvel");
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // A clock that stands still: however often a pass reads it, it gets the same time. That is what
  // lets the tests compare the times a pass writes for equality, and put an idle time one
  // nanosecond to either side of a limit.
  sweep::Clock At(structs::Time t) const {
    return [t] { return t; };
  }

  // An initiator's transfer of `parallel` sessions, as its status left it.
  Transfer MakeT(const std::string& id, int64_t parallel = 1) const {
    Transfer t = xfertest::MakeTransfer(std::string(kDomain), id, parallel);
    // With sync off, a record is no candidate for the kick passes until Syncing gives it a level
    // and a window.
    t.Spec->Sync.SyncMode = SyncLevel::kNone;
    // The record starts with an idle time of zero against now_. A test that wants it old moves
    // Lastupdatedat back before storing it.
    t.Lastupdatedat = t.LastEnqueuedAt = now_;
    return t;
  }
  Session MakeS(const Transfer& t, int64_t i, TransferStatus status) const {
    // The session takes over what DeduceSession reads from the transfer at this moment, so a test
    // sets things like Initiator on the transfer before it calls MakeS.
    Session s = DeduceSession(t);
    // The id depends on the index and on the parallel count as well as on the transfer; session 0
    // of the three of "t1" is "se.t1.0". Changing Parallel after this call leaves the id as it
    // was.
    s.ID = SessionID(t.ID, i, t.Spec->Parallel);
    s.ConcurrentIdx = i;
    s.Status = status;
    s.Lastupdatedat = s.LastEnqueuedAt = now_;
    return s;
  }

  // Stores a record under its keys for its status, as the record
  // operations leave it.
  static void Store(const Transfer& t) {
    // Status decides both the keys and the JSON under them, so it must be set before the call.
    // Storing a record again under another status adds the new keys but does not remove those of
    // the old one; a test that moves a record by hand has to delete them itself.
    PutAll(putPairs(t, t.Status, t.ToJSON()));
  }
  static void Store(const Session& s) { PutAll(putPairs(s, s.Status, s.ToJSON())); }

  // Reads the main record, not a status entry, so the argument may carry an outdated status. On a
  // record that does not decode, the test is marked failed and a default Session comes back, which
  // lets the remaining checks run.
  static Session Read(const Session& s) {
    auto r = GetSessionFromRequestBody(Value(metaKey(s)));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : Session{};
  }
  static Transfer Read(const Transfer& t) {
    auto r = GetTransferFromRequestBody(Value(metaKey(t)));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : Transfer{};
  }

  // Taken once for each test, as the framework builds a new fixture for each. Ages are offsets
  // from this value, so the time a test takes to run has no influence on what is due.
  const structs::Time now_ = structs::Time::Now();
};

// ---- start-up re-run -----------------------------------------------------------------

TEST_F(TransferSweep, RerunRequeuesOnlyThisNodesRunningSessions) {
  EXPECT_EQ(SweepRunningSessions("clu.a", At(now_)), Status());  // nothing stored

  Transfer t = MakeT("t1", 3);
  t.Status = TransferStatus::kCompleted;  // a re-run leaves the transfer alone
  Store(t);
  std::vector<Session> s;
  for (int i = 0; i < 3; ++i) {
    s.push_back(MakeS(t, i, TransferStatus::kRunning));
    // Sessions 0 and 1 belong to the node that sweeps, session 2 to another one. All three are
    // stored as running, so the machine id alone separates them.
    s[i].MachineID = i < 2 ? "clu.a" : "clu.b";
    s[i].Runs = 2;
    s[i].Err = "peer went away";
    s[i].Progress = std::make_shared<ProgressBar>();
    s[i].Progress->WrittenBytes = 7;
    Store(s[i]);
    Put(IdxFile(s[i]) + "/f.txt", "{}");
  }
  const std::string junk = std::string(kSessionRunningFamily) + "/junk";
  // An entry in the running family itself, so the pass meets it among the real sessions and has to
  // get past it.
  Put(junk, "{not json");
  const std::string theirs = Value(IdxStatus(s[2], TransferStatus::kRunning));
  const std::string transfer_before = Value(metaKey(t));

  // An hour apart from now_, so that the update time, which the pass writes, can be told from the
  // enqueue time, which it must leave alone.
  const structs::Time later = now_.Add(1h);
  // Created after the setup, so the check for exactly one line counts what is logged from here on.
  CapturedLog log;
  ASSERT_EQ(SweepRunningSessions("clu.a", At(later)), Status());

  for (int i = 0; i < 2; ++i) {
    const Session got = Read(s[i]);
    EXPECT_EQ(got.Status, TransferStatus::kEnqueued);
    EXPECT_EQ(got.Err, "");
    EXPECT_EQ(got.Progress, nullptr);
    EXPECT_EQ(got.Runs, 2);
    EXPECT_EQ(got.MachineID, "clu.a");
    EXPECT_EQ(got.LastEnqueuedAt, now_);  // still of its run
    EXPECT_EQ(got.Lastupdatedat, later);
    EXPECT_FALSE(Stored(IdxStatus(s[i], TransferStatus::kRunning)));
    // The queued entry and the main record must hold the same text. A pass that wrote one of them
    // without the other would leave two versions of the session.
    EXPECT_EQ(Value(IdxStatus(s[i], TransferStatus::kEnqueued)), Value(metaKey(s[i])));
    EXPECT_FALSE(Stored(IdxFile(s[i]) + "/f.txt"));
  }
  // The other node's session runs on, as it was.
  EXPECT_EQ(Value(IdxStatus(s[2], TransferStatus::kRunning)), theirs);
  EXPECT_FALSE(Stored(IdxStatus(s[2], TransferStatus::kEnqueued)));
  EXPECT_TRUE(Stored(IdxFile(s[2]) + "/f.txt"));
  EXPECT_EQ(Value(metaKey(t)), transfer_before);
  EXPECT_EQ(Events(kDomain, "session", "rerun"), 2);
  // One log line for the entry that does not decode, with its key and text.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("\"SweepRunningSessions\""));
  EXPECT_THAT(log.lines()[0], HasSubstr(junk));
  EXPECT_THAT(log.lines()[0], HasSubstr("{not json"));
  // An entry that cannot be decoded is reported but stays in the store; the pass does not clean it
  // up.
  EXPECT_TRUE(Stored(junk));
}

TEST_F(TransferSweep, RerunSkipsASessionMovedBetweenReadAndWrite) {
  Transfer t = MakeT("t1", 3);
  std::vector<Session> s;
  for (int i = 0; i < 3; ++i) {
    s.push_back(MakeS(t, i, TransferStatus::kRunning));
    s[i].MachineID = "clu.a";
    Store(s[i]);
  }
  std::vector<std::string> keys;
  for (const auto& x : s) keys.push_back(IdxStatus(x, TransferStatus::kRunning));
  // Pages come in key order, so the lowest key is the first session read. Taking that one for the
  // conflict shows that a session lost to another hand does not keep the two behind it from being
  // re-queued.
  const size_t first = std::min_element(keys.begin(), keys.end()) - keys.begin();
  // The pass asks the time once it has read its page and before it
  // writes: that is when the first session of the read goes back to the
  // queue by another hand.
  Session moved = s[first];
  moved.Status = TransferStatus::kEnqueued;
  moved.Err = "moved by another node";
  bool once = false;
  // The lambda captures locals by reference, which is fine as the pass is done before they go out
  // of scope. The flag makes the move happen on the first reading of the clock only; repeating it
  // would write over what the pass has stored since.
  auto clock = [&] {
    if (!once) {
      once = true;
      xfertest::Client c;
      kv::Multiops ops;
      // The running key goes and the queued record comes in one transaction, so the pass can find
      // the session before or after the move but not halfway.
      ops.then_deletes = {keys[first]};
      ops.then_puts = putPairs(moved, TransferStatus::kEnqueued, moved.ToJSON());
      EXPECT_TRUE(c->Multiop(ops).ok());
    }
    // The moved session was written with now_ and the pass writes now_ plus an hour, so the update
    // time shows which of the two wrote a record last.
    return now_.Add(1h);
  };
  ASSERT_EQ(SweepRunningSessions("clu.a", clock), Status());
  // Without this check the test could pass with no race at all, should the sweep never ask for the
  // time.
  EXPECT_TRUE(once);
  for (size_t i = 0; i < 3; ++i) {
    const Session got = Read(s[i]);
    EXPECT_EQ(got.Status, TransferStatus::kEnqueued) << i;
    EXPECT_EQ(got.Err, i == first ? "moved by another node" : "") << i;
    EXPECT_EQ(got.Lastupdatedat, i == first ? now_ : now_.Add(1h)) << i;
  }
  // The session that was moved away counts no rerun: three candidates, two events. The event is
  // thus tied to the write having taken effect.
  EXPECT_EQ(Events(kDomain, "session", "rerun"), 2);
}

// ---- session time-out ------------------------------------------------------------------

TEST_F(TransferSweep, SessionTimeoutDecisions) {
  constexpr auto kTimeout = 120s;
  struct Case {
    const char* name;
    TransferStatus status;
    bool initiator;
    // A session may be retried while runs is below retries: 1 of 3 leaves room, 3 of 3 does not,
    // and 0 of 0 never does.
    int64_t runs, retries;
    std::chrono::nanoseconds idle;
    bool completed_meanwhile;  // a completed key stands already
    // What is stored after the pass: status and error.
    TransferStatus want_status;
    const char* want_err;
  };
  // Two limits are at work. Idle for 120 s is timed out, 1 ns less is not. With retries left, a
  // running initiator's session idle for 5 min goes back to the queue, while a queued one idle for
  // 30 min is past the retry time-out and is completed. A queued session idle for 5 min with
  // retries left is already where a retry would put it, and stays unchanged.
  const std::vector<Case> cases = {
      {"exactly the time-out", TransferStatus::kRunning, true, 0, 0, kTimeout, false,
       TransferStatus::kCompleted, "running timeout"},
      {"just short of it", TransferStatus::kRunning, true, 0, 0, kTimeout - 1ns, false,
       TransferStatus::kRunning, "was running"},
      {"retries left", TransferStatus::kRunning, true, 1, 3, 5min, false,
       TransferStatus::kEnqueued, ""},
      {"served side", TransferStatus::kRunning, false, 1, 3, 5min, false,
       TransferStatus::kCompleted, "running timeout"},
      {"queued with retries left", TransferStatus::kEnqueued, true, 0, 3, 5min, false,
       TransferStatus::kEnqueued, "was enqueued"},
      {"queued past the retry time-out", TransferStatus::kEnqueued, true, 0, 3, 30min, false,
       TransferStatus::kCompleted, "enqueued timeout"},
      {"out of retries", TransferStatus::kRunning, true, 3, 3, 5min, false,
       TransferStatus::kCompleted, "running timeout"},
      {"completed meanwhile", TransferStatus::kRunning, true, 0, 0, 1h, true,
       TransferStatus::kRunning, "was running"},
      {"queued, defaults", TransferStatus::kEnqueued, true, 0, 0, 1h, false,
       TransferStatus::kCompleted, "enqueued timeout"},
  };
  std::vector<Session> stored;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Transfer t = MakeT("t" + std::to_string(i));
    t.Initiator = c.initiator;
    // A case with 0 retries leaves the field of the spec unset, so it runs on the default instead
    // of an explicit zero.
    if (c.retries > 0) t.Spec->TransferSpecSettings.EqualSessionRetries = c.retries;
    Session s = MakeS(t, 0, c.status);
    s.Runs = c.runs;
    // A marker text: a time-out replaces it and a retry clears it, so finding it again means that
    // the pass did not write the session.
    s.Err = std::string("was ") + std::string(String(c.status));
    s.Progress = std::make_shared<ProgressBar>();
    s.Lastupdatedat = now_.Add(-c.idle);
    Store(s);
    Put(IdxFile(s) + "/f", "{}");
    // Only the completed key is added; the main record still says running. The session would be
    // due after an hour idle, so it is the presence of this key that must hold the pass back.
    if (c.completed_meanwhile) Put(IdxStatus(s, TransferStatus::kCompleted), "{}");
    stored.push_back(s);
  }
  // One pass judges all the cases together, so a case that is skipped must not affect its
  // neighbours. Only sessions are stored here, no transfers, so the step that ends a transfer has
  // no record to work on.
  ASSERT_EQ(ReapTimedoutSessions(kTimeout, At(now_)), Status());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Session got = Read(stored[i]);
    EXPECT_EQ(got.Status, c.want_status);
    EXPECT_EQ(got.Err, c.want_err);
    EXPECT_EQ(got.Runs, c.runs);
    const bool untouched = got.Lastupdatedat == stored[i].Lastupdatedat;
    // Unwritten means the same status and the marker error still there. The second half matters
    // for a queued session: a retry would leave its status as it was, but with an empty error.
    EXPECT_EQ(untouched, c.want_status == c.status && std::string(c.want_err) != "");
    if (c.want_status == TransferStatus::kCompleted) {
      EXPECT_EQ(Value(IdxStatus(got, TransferStatus::kCompleted)), Value(metaKey(got)));
      EXPECT_FALSE(Stored(IdxStatus(got, TransferStatus::kRunning)));
      EXPECT_FALSE(Stored(IdxStatus(got, TransferStatus::kEnqueued)));
      EXPECT_NE(got.Progress, nullptr);  // kept
    } else if (!untouched) {  // retried
      EXPECT_EQ(got.Progress, nullptr);
      EXPECT_EQ(got.LastEnqueuedAt, stored[i].LastEnqueuedAt);
      EXPECT_EQ(Value(IdxStatus(got, TransferStatus::kEnqueued)), Value(metaKey(got)));
      EXPECT_FALSE(Stored(IdxStatus(got, TransferStatus::kRunning)));
      EXPECT_FALSE(Stored(IdxFile(got) + "/f"));
    } else {
      EXPECT_TRUE(Stored(IdxStatus(got, c.status)));
      EXPECT_TRUE(Stored(IdxFile(got) + "/f"));
    }
  }
  // Five cases end completed: the exact time-out, the served side, the queued one past the retry
  // time-out, the one out of retries and the queued one on defaults. The session with a run left
  // is the single retry, and the three unchanged cases count nothing.
  EXPECT_EQ(Events(kDomain, "session", "timeout"), 5);
  EXPECT_EQ(Events(kDomain, "session", "retry"), 1);
  // No transfer record was written.
  EXPECT_EQ(Events(kDomain, "transfer", "timeout"), 0);
}

// A session whose node died ends by the reaper alone; the transfer whose
// last session it was ends with it, aggregated from its sessions, and no
// other transfer is touched.
TEST_F(TransferSweep, ReapedLastSessionsEndTheirTransfer) {
  constexpr auto kTimeout = 120s;
  struct Case {
    const char* name;
    int64_t parallel;
    // The other sessions, beside session 0 that sits idle in the running
    // family: their statuses; an idle one is timed out too.
    std::vector<TransferStatus> others;
    bool others_idle;
    int64_t retries;               // of the spec: session 0 may be retried
    TransferStatus transfer;       // as stored before the pass
    TransferStatus want;           // as stored after it
    const char* want_err;          // a part of the stored error ("" none)
    int64_t want_completed;        // its completed_sessions count after
  };
  // A transfer ends when no session of it is queued or running any more. In "the last of three"
  // the siblings are completed and aborted: the reaped session makes the completed count 2, and
  // the aborted one makes the whole transfer aborted. One queued or running sibling, or a retry of
  // session 0, keeps the transfer running, and one that was aborted before the pass is not written
  // again.
  const std::vector<Case> cases = {
      {"its one session", 1, {}, false, 0, TransferStatus::kRunning, TransferStatus::kCompleted,
       "running timeout", 1},
      {"the last of three", 3, {TransferStatus::kCompleted, TransferStatus::kAborted}, false, 0,
       TransferStatus::kRunning, TransferStatus::kAborted, "running timeout", 2},
      {"all of two at once", 2, {TransferStatus::kRunning}, true, 0, TransferStatus::kRunning,
       TransferStatus::kCompleted, "running timeout", 2},
      {"a sibling still running", 2, {TransferStatus::kRunning}, false, 0, TransferStatus::kRunning,
       TransferStatus::kRunning, "", 0},
      {"a sibling still queued", 2, {TransferStatus::kEnqueued}, false, 0, TransferStatus::kRunning,
       TransferStatus::kRunning, "", 0},
      {"retried, not ended", 1, {}, false, 3, TransferStatus::kRunning, TransferStatus::kRunning, "", 0},
      {"aborted already", 1, {}, false, 0, TransferStatus::kAborted, TransferStatus::kAborted, "", 0},
  };
  std::vector<Transfer> stored;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Transfer t = MakeT("t" + std::to_string(i), c.parallel);
    t.Initiator = true;
    t.Status = c.transfer;
    if (c.retries > 0) t.Spec->TransferSpecSettings.EqualSessionRetries = c.retries;
    Store(t);
    for (int64_t k = 0; k < c.parallel; ++k) {
      const TransferStatus st = k == 0 ? TransferStatus::kRunning : c.others[k - 1];
      Session s = MakeS(t, k, st);
      s.Initiator = true;
      // Five minutes is well over the 120 s limit. Siblings that are not idle keep now_, so the
      // pass leaves the queued and running ones among them in place.
      if (k == 0 || c.others_idle) s.Lastupdatedat = now_.Add(-5min);
      Store(s);
    }
    // Kept as read back from the store, not as built. Its ToJSON is compared with the stored text
    // below, and so both sides have been through the same decoding and encoding.
    stored.push_back(Read(t));
  }
  ASSERT_EQ(ReapTimedoutSessions(kTimeout, At(now_)), Status());

  int ended = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Transfer got = Read(stored[i]);
    EXPECT_EQ(got.Status, c.want);
    const bool changed = Value(metaKey(stored[i])) != stored[i].ToJSON();
    // Compares the whole text and not just the status, so even a rewrite that changed nothing but
    // the update time of a running transfer would be noticed.
    EXPECT_EQ(changed, c.want != c.transfer);
    if (!changed) continue;
    ++ended;
    EXPECT_EQ(got.Lastupdatedat, now_);  // the pass's time
    EXPECT_THAT(got.Err, HasSubstr(c.want_err));
    // The last session in key order with an error names it.
    EXPECT_THAT(got.Err, HasSubstr(SessionID(got.ID, c.others_idle ? c.parallel - 1 : 0, c.parallel)));
    EXPECT_EQ(got.CompletedSessions, c.want_completed);
    EXPECT_EQ(got.RunningSessions, 0);
    // This holds for the aborted transfer too: it is filed under the completed keys, with its true
    // status in the record.
    EXPECT_EQ(Value(IdxStatus(got, TransferStatus::kCompleted).front()), Value(metaKey(got)));
    for (const std::string& k : IdxStatus(got, TransferStatus::kRunning)) EXPECT_FALSE(Stored(k)) << k;
  }
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(Events(kDomain, "transfer", "complete"), 3);
}

// ---- transfer time-out --------------------------------------------------------------------

TEST_F(TransferSweep, TransferTimeoutThresholdAndLeftoverKeys) {
  constexpr auto kTimeout = 120s;
  // retries 2: idle longer than 120 s × 3 + 120 s = 480 s.
  Transfer at = MakeT("at");
  at.Status = TransferStatus::kRunning;
  at.Spec->TransferSpecSettings.EqualSessionRetries = 2;
  // Exactly at the limit. The rule is longer than, not at least, so this transfer stays, unlike a
  // session, which is timed out at exactly its limit.
  at.Lastupdatedat = now_.Add(-480s);
  Transfer past = at;
  past.ID = "past";
  past.Lastupdatedat = now_.Add(-480s - 1ns);
  Transfer queued = MakeT("queued");  // defaults, retries 0: 240 s
  queued.Status = TransferStatus::kEnqueued;
  // With no retries the limit is 120 s × 1 + 120 s = 240 s, and this one is a millisecond past it.
  // The transfer "fresh" sits at 240 s exactly and must stay queued.
  queued.Lastupdatedat = now_.Add(-240s - 1ms);
  Transfer fresh = MakeT("fresh");
  fresh.Status = TransferStatus::kEnqueued;
  fresh.Lastupdatedat = now_.Add(-240s);
  for (const auto* t : {&at, &past, &queued, &fresh}) Store(*t);
  // Completed, with running keys left behind by an interrupted move.
  Transfer done = MakeT("done");
  done.Status = TransferStatus::kCompleted;
  done.Lastupdatedat = now_.Add(-1h);
  Store(done);
  // The entries under the running keys hold the completed record. An hour idle is past the limit
  // of 240 s, so without a look at the status the pass would time out a transfer that has already
  // ended.
  for (auto& k : IdxStatus(done, TransferStatus::kRunning)) Put(k, done.ToJSON());
  const std::string done_record = Value(metaKey(done));
  // Under both the queued and the running family: judged once, as queued.
  Transfer both = MakeT("both");
  both.Status = TransferStatus::kEnqueued;
  both.Lastupdatedat = now_.Add(-1h);
  Store(both);
  Transfer both_running = both;
  // The copy under the running keys says running, so the error text shows which copy was judged:
  // "enqueued timeout" for the queued one, "running timeout" for this one.
  both_running.Status = TransferStatus::kRunning;
  for (auto& k : IdxStatus(both, TransferStatus::kRunning)) Put(k, both_running.ToJSON());

  ASSERT_EQ(ReapTimedoutTransfers(kTimeout, At(now_)), Status());

  EXPECT_EQ(Read(at).Status, TransferStatus::kRunning);
  EXPECT_TRUE(Stored(IdxStatus(at, TransferStatus::kRunning).front()));
  EXPECT_EQ(Read(fresh).Status, TransferStatus::kEnqueued);
  for (const auto* t : {&past, &queued, &both}) {
    SCOPED_TRACE(t->ID);
    const Transfer got = Read(*t);
    EXPECT_EQ(got.Status, TransferStatus::kCompleted);
    EXPECT_EQ(got.Lastupdatedat, now_);
    // A transfer's record is also stored under its user and resource keys, and these copies have
    // to follow each change of the main record.
    for (auto& k : IdxUserResource(got)) EXPECT_EQ(Value(k), Value(metaKey(got)));
    EXPECT_EQ(Value(IdxStatus(got, TransferStatus::kCompleted).front()), Value(metaKey(got)));
    for (auto st : {TransferStatus::kEnqueued, TransferStatus::kRunning}) {
      for (auto& k : IdxStatus(got, st)) EXPECT_FALSE(Stored(k)) << k;
    }
  }
  EXPECT_EQ(Read(past).Err, "running timeout");
  EXPECT_EQ(Read(queued).Err, "enqueued timeout");
  EXPECT_EQ(Read(both).Err, "enqueued timeout");
  for (auto& k : IdxStatus(done, TransferStatus::kRunning)) EXPECT_FALSE(Stored(k)) << k;
  // Cleaning up the leftover keys must not touch the record itself, not even its update time, from
  // which the retention period is counted.
  EXPECT_EQ(Value(metaKey(done)), done_record);
  // Counts "past", "queued" and "both" once each. A second event for "both" would mean that it was
  // judged again from the running family.
  EXPECT_EQ(Events(kDomain, "transfer", "timeout"), 3);
}

// ---- retention -----------------------------------------------------------------------------

TEST_F(TransferSweep, RetentionPagesThroughTheFamilyAndRoundAgain) {
  // An empty family is no error, and it gives the same empty start key as the end of a round.
  EXPECT_EQ(CleanCompletedTransfers("", 50, At(now_)).value(), "");
  std::vector<std::string> keys;
  std::vector<kv::Pair> pairs;
  for (int i = 0; i < 120; ++i) {
    Transfer t = MakeT("t" + std::to_string(i));
    t.Status = TransferStatus::kCompleted;
    t.Lastupdatedat = now_.Add(-29 * 24h);  // kept under the default 720 h
    for (auto& p : putPairs(t, t.Status, t.ToJSON())) pairs.push_back(std::move(p));
    keys.push_back(IdxStatus(t, TransferStatus::kCompleted).front());
  }
  PutAll(pairs);
  // The store pages in key order, which need not be the order of the loop's numbers, so the
  // expected page ends are looked up in the sorted list.
  std::sort(keys.begin(), keys.end());

  const auto pass = [](const std::string& start, const sweep::Clock& clock) {
    auto r = CleanCompletedTransfers(start, 50, clock);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value();
  };
  std::string next = pass("", At(now_));
  // The returned key is the last one the page read, and the next pass starts after it. Fifty read
  // from the front end at index 49.
  EXPECT_EQ(next, keys[49]);
  next = pass(next, At(now_));
  EXPECT_EQ(next, keys[99]);
  next = pass(next, At(now_));
  // The third page finds the 20 keys that are left, fewer than the 50 asked for, so the family has
  // ended and the next round starts from the front.
  EXPECT_EQ(next, "");
  // Each transfer has four keys. The exact total also shows that passing over a transfer writes
  // nothing, as an event would be a key of the domain too.
  EXPECT_EQ(static_cast<int>(KeysOfDomain(kDomain).size()), 120 * 4);

  // Two days on, every one is past the period: the next round deletes them
  // page by page.
  const auto later = At(now_.Add(48h));
  next = pass("", later);
  EXPECT_EQ(next, keys[49]);
  EXPECT_FALSE(Stored(keys[0]));
  EXPECT_TRUE(Stored(keys[50]));
  // The start key was itself deleted by the pass before. It works as a position in the key order
  // and need not exist any more.
  next = pass(next, later);
  EXPECT_EQ(next, keys[99]);
  next = pass(next, later);
  EXPECT_EQ(next, "");
  EXPECT_EQ(Events(kDomain, "transfer", "delete"), 120);
  for (const auto& [k, v] : KeysOfDomain(kDomain)) {
    // What is left of the domain are the event counters, which outlive the transfers they count;
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(k.rfind("korvel/evt/", 0), 0u) << k;
  }
}

TEST_F(TransferSweep, RetentionDeletesATransferWithEverythingOfIt) {
  Transfer old = MakeT("old", 2);
  old.Status = TransferStatus::kCompleted;
  old.Lastupdatedat = now_.Add(-31 * 24h);
  Store(old);
  // One entry of each further kind a transfer can own: its secret, its rate, an uploaded file and
  // a session error. None of them is in the completed family, so the delete has to find them from
  // the transfer itself.
  PutAll({transferSecretPair(old), {rateKey(old), "1000"}, {IdxFile(old) + "/up", "id"},
          {IdxSessionErr(old) + "/c2U=/e1", "{}"}});
  for (int i = 0; i < 2; ++i) {
    Session s = MakeS(old, i, TransferStatus::kCompleted);
    Store(s);
    Put(IdxFile(s) + "/a.txt", "{}");
  }
  Transfer kept = MakeT("kept");
  kept.Status = TransferStatus::kCompleted;
  kept.Lastupdatedat = now_.Add(-29 * 24h);
  Store(kept);
  // After both in key order: an entry that does not decode, then one of
  // another domain.
  const std::string junk = std::string(kTransferCompletedFamily) + "/" +
                           structs::Base64StdEncode(kDomain) + "/~junk";
  Put(junk, "[1,");
  Transfer other = kept;
  other.Domain = "e";
  Store(other);

  CapturedLog log;
  // The page of three takes "old", "kept" and the undecodable entry and stops short of the other
  // domain's transfer. Were the undecodable entry not counted, that transfer would be the third
  // and its key the answer.
  auto next = CleanCompletedTransfers("", 3, At(now_));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.value(), junk);  // an undecodable entry still counts as read

  std::vector<std::string> left;
  for (const auto& [k, v] : KeysOfDomain(kDomain)) {
    if (k.rfind("korvel/evt/", 0) != 0 && k != junk) left.push_back(k);
  }
  std::vector<std::string> want;
  for (auto& p : putPairs(kept, kept.Status, "")) want.push_back(p.Key);
  std::sort(want.begin(), want.end());
  // Compares the complete list of keys, so both a leftover of the deleted transfer and a missing
  // key of the kept one would show.
  EXPECT_EQ(left, want);
  EXPECT_EQ(Events(kDomain, "transfer", "delete"), 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("\"sweepCompletedTransfers\""));
  EXPECT_THAT(log.lines()[0], HasSubstr(junk));

  // A page size of 0 judges the whole family at once.
  ASSERT_TRUE(CleanCompletedTransfers("", 0, At(now_.Add(48h))).ok());
  EXPECT_FALSE(Stored(metaKey(kept)));
  EXPECT_FALSE(Stored(metaKey(other)));
}

// ---- sync kicks ----------------------------------------------------------------------------

// A completed sync record, initiator, window open for a day, last enqueued
// and updated `ago`.
template <class R>
void Syncing(R& r, SyncLevel level, std::chrono::nanoseconds interval, structs::Time now,
             std::chrono::nanoseconds ago) {
  r.Spec->Sync.SyncMode = level;
  r.Spec->Sync.SyncUntil = now.Add(24h);
  // An interval of zero leaves the setting as it was instead of storing a zero.
  if (interval > 0ns) r.Spec->Sync.BiggerSyncInterval = settings::Duration(interval);
  r.Status = TransferStatus::kCompleted;
  // Both times are set alike. A case that must tell the enqueue time from the update time changes
  // one of them afterwards.
  r.LastEnqueuedAt = r.Lastupdatedat = now.Add(-ago);
}

TEST_F(TransferSweep, SessionKickDecisions) {
  struct Case {
    const char* name;
    std::function<void(Transfer&, Session&)> shape;
    // The pass runs twice over the same records, first with parallel off and then on, so a session
    // kicked the first time must also be expected the second time.
    bool kicked;                // with transfer.allow_parallel off
    bool kicked_with_parallel;  // and then on
  };
  const structs::Time now = now_;
  // The base is an interval of 10 min and a session of 11 min ago, so it is due by a minute, and
  // each shape changes one circumstance. Nine minutes is too soon. When the interval counts from
  // the last update, an enqueue 9 min ago does not matter if the update is 11 min old, but an
  // update 9 min ago does.
  const std::vector<Case> cases = {
      {"interval passed", [](Transfer&, Session&) {}, true, true},
      {"interval not passed",
       [&](Transfer&, Session& s) { s.LastEnqueuedAt = s.Lastupdatedat = now.Add(-9min); }, false,
       false},
      {"counted from the last update",
       [&](Transfer& t, Session& s) {
         t.Spec->Sync.SyncIntervalSinceLastUpdatedat = true;
         s.LastEnqueuedAt = now.Add(-9min);
       },
       true, true},
      {"updated too recently",
       [&](Transfer& t, Session& s) {
         t.Spec->Sync.SyncIntervalSinceLastUpdatedat = true;
         s.Lastupdatedat = now.Add(-9min);
       },
       false, false},
      {"no interval",
       [&](Transfer& t, Session& s) {
         t.Spec->Sync.BiggerSyncInterval.reset();
         s.LastEnqueuedAt = s.Lastupdatedat = now.Add(-1s);
       },
       true, true},
      {"window closed", [&](Transfer& t, Session&) { t.Spec->Sync.SyncUntil = now.Add(-1s); },
       false, false},
      {"no window", [](Transfer& t, Session&) { t.Spec->Sync.SyncUntil.reset(); }, false, false},
      {"expired token", [](Transfer&, Session& s) { s.Err = "token is expired"; }, false, false},
      {"served side", [](Transfer&, Session& s) { s.Initiator = false; }, false, false},
      {"parallel", [](Transfer& t, Session&) { t.Spec->Parallel = 4; }, false, true},
  };
  std::vector<Session> stored;
  for (size_t i = 0; i < cases.size(); ++i) {
    Transfer t = MakeT("t" + std::to_string(i));
    Session s = MakeS(t, 0, TransferStatus::kCompleted);
    Syncing(s, SyncLevel::kSession, 10min, now_, 11min);
    s.Err = "one file failed";
    s.Runs = 2;
    // The shape has to run after Syncing, which would overwrite its changes, and before both
    // records are stored.
    cases[i].shape(t, s);
    Store(s);
    Put(IdxFile(s) + "/f", "{}");
    t.Status = TransferStatus::kCompleted;
    t.CompletedSessions = 1;
    Store(t);
    stored.push_back(s);
  }

  const auto check = [&](bool parallel_on) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + (parallel_on ? ", parallel on" : ""));
      const bool want = parallel_on ? c.kicked_with_parallel : c.kicked;
      const Session got = Read(stored[i]);
      EXPECT_EQ(got.Status, want ? TransferStatus::kEnqueued : TransferStatus::kCompleted);
      EXPECT_EQ(Stored(IdxStatus(got, TransferStatus::kEnqueued)), want);
      EXPECT_EQ(Stored(IdxFile(got) + "/f"), !want);
      // Built for its keys alone; the domain and the id are enough to find the stored transfer.
      Transfer keys = MakeT(got.TransferID);
      const Transfer t = Read(keys);
      EXPECT_EQ(t.Status, want ? TransferStatus::kEnqueued : TransferStatus::kCompleted);
      if (!want) continue;
      // A kick keeps the error and the run count of the last round, whereas a re-run after a
      // restart clears the error.
      EXPECT_EQ(got.Err, stored[i].Err);  // kept
      EXPECT_EQ(got.Runs, 2);
      EXPECT_EQ(got.LastEnqueuedAt, now_);
      EXPECT_EQ(t.CompletedSessions, 0);
      EXPECT_EQ(t.Progress, nullptr);
      EXPECT_TRUE(t.Initiator);
      EXPECT_EQ(t.LastEnqueuedAt, now_);
      for (auto& k : IdxStatus(t, TransferStatus::kEnqueued)) EXPECT_EQ(Value(k), Value(metaKey(t)));
      EXPECT_FALSE(Stored(IdxStatus(t, TransferStatus::kCompleted).front()));
    }
  };
  ASSERT_EQ(KickSyncSessions(false, At(now_)), Status());
  check(false);
  // The three cases due without parallel: the interval passed, the interval counted from the last
  // update, and no interval.
  EXPECT_EQ(Events(kDomain, "session", "repeat"), 3);
  ASSERT_EQ(KickSyncSessions(true, At(now_)), Status());
  check(true);
  // Only the parallel session is added. The three kicked before are queued by now and no longer in
  // the completed family, so the second pass does not repeat them.
  EXPECT_EQ(Events(kDomain, "session", "repeat"), 4);
}

TEST_F(TransferSweep, TransferKickWaitsForAllSessionsThenMakesFreshOnes) {
  Transfer t = MakeT("t1", 3);
  // With no interval and an open window the transfer is due at once, so only its unfinished
  // session can hold it back.
  Syncing(t, SyncLevel::kTransfer, 0ns, now_, 1h);
  t.CompletedSessions = 2;
  t.Err = "one file failed";
  Store(t);
  Put(IdxFile(t) + "/up", "id");
  std::vector<Session> s;
  for (int i = 0; i < 3; ++i) {
    s.push_back(MakeS(t, i, i == 2 ? TransferStatus::kRunning : TransferStatus::kCompleted));
    s[i].Runs = 1;
    s[i].MachineID = "clu.a";
    Store(s[i]);
    Put(IdxFile(s[i]) + "/f", "{}");
  }
  ASSERT_EQ(KickSyncTransfers(true, At(now_)), Status());
  EXPECT_EQ(Read(t).Status, TransferStatus::kCompleted);
  // The check on the sessions comes before any write: a refused kick leaves the finished sessions
  // in place too.
  EXPECT_TRUE(Stored(IdxStatus(s[0], TransferStatus::kCompleted)));

  s[2].Status = TransferStatus::kCompleted;
  Store(s[2]);
  {
    xfertest::Client c;
    // Store has added the completed key but left the running one. While that key exists the
    // session would still be found among the running ones.
    ASSERT_TRUE(c->Delete(IdxStatus(s[2], TransferStatus::kRunning)).ok());
  }
  ASSERT_EQ(KickSyncTransfers(true, At(now_)), Status());
  const Transfer got = Read(t);
  EXPECT_EQ(got.Status, TransferStatus::kEnqueued);
  EXPECT_EQ(got.Err, "one file failed");
  // A transfer kick carries the count over from the last round, while a session kick sets its
  // transfer's count to 0.
  EXPECT_EQ(got.CompletedSessions, 2);
  EXPECT_EQ(got.LastEnqueuedAt, now_);
  for (auto& k : IdxStatus(got, TransferStatus::kEnqueued)) EXPECT_EQ(Value(k), Value(metaKey(got)));
  EXPECT_FALSE(Stored(IdxStatus(got, TransferStatus::kCompleted).front()));
  EXPECT_FALSE(Stored(IdxFile(t) + "/up"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Session fresh = Read(s[i]);
    EXPECT_EQ(fresh.ID, "se.t1." + std::to_string(i));
    EXPECT_EQ(fresh.ConcurrentIdx, i);
    EXPECT_EQ(fresh.Status, TransferStatus::kEnqueued);
    // The stored sessions had one run and a machine id. Zero and an empty id show that they were
    // built anew from the transfer and not just moved back to the queue, though under the same
    // ids.
    EXPECT_EQ(fresh.Runs, 0);
    EXPECT_EQ(fresh.MachineID, "");
    EXPECT_TRUE(fresh.Initiator);
    EXPECT_EQ(fresh.LastEnqueuedAt, now_);
    EXPECT_EQ(Value(IdxStatus(fresh, TransferStatus::kEnqueued)), Value(metaKey(fresh)));
    EXPECT_FALSE(Stored(IdxStatus(s[i], TransferStatus::kCompleted)));
    EXPECT_FALSE(Stored(IdxFile(s[i]) + "/f"));
  }
  EXPECT_EQ(Events(kDomain, "session", "repeat"), 3);
  EXPECT_EQ(Events(kDomain, "transfer", "repeat"), 1);
}

TEST_F(TransferSweep, KicksPageOnUntilAPageHasNothingDue) {
  std::vector<Session> all;
  for (int i = 0; i < 120; ++i) {
    Transfer t = MakeT("t" + std::to_string(i));
    Session s = MakeS(t, 0, TransferStatus::kCompleted);
    Syncing(s, SyncLevel::kSession, 1min, now_, 1h);
    all.push_back(s);
  }
  std::sort(all.begin(), all.end(), [](const Session& a, const Session& b) {
    return IdxStatus(a, TransferStatus::kCompleted) < IdxStatus(b, TransferStatus::kCompleted);
  });
  // The first fifty in key order are not due yet.
  for (int i = 0; i < 50; ++i) all[i].LastEnqueuedAt = all[i].Lastupdatedat = now_;
  for (const auto& s : all) Store(s);
  const auto queued = [] {
    xfertest::Client c;
    auto n = c->Count(kSessionQueuedFamily);
    EXPECT_TRUE(n.ok()) << n.error();
    // A failed count gives -1, which equals none of the expected numbers.
    return n.ok() ? *n : -1;
  };
  ASSERT_EQ(KickSyncSessions(true, At(now_)), Status());
  // The 70 due sessions behind that page wait: a page with nothing due ends the call, so a kick
  // can come later than its interval.
  EXPECT_EQ(queued(), 0);  // the call ended after the first page

  // Two minutes on, all are due: pages of 50, 50 and 20, then an empty one.
  ASSERT_EQ(KickSyncSessions(true, At(now_.Add(2min))), Status());
  // No transfer records are stored in this test, so it also shows that a session is re-queued when
  // its transfer is absent.
  EXPECT_EQ(queued(), 120);
}

// ---- a large family -----------------------------------------------------------------------

TEST_F(TransferSweep, TimeoutSweepsTwentyThousandSessions) {
  // Far more sessions than one page or one transaction holds, and all of one transfer, so the pass
  // must go on over many pages while its own writes empty the family it reads.
  constexpr int kSessions = 20000;
  Transfer t = MakeT("big", kSessions);
  std::vector<kv::Pair> pairs;
  for (int i = 0; i < kSessions; ++i) {
    Session s = MakeS(t, i, TransferStatus::kRunning);
    s.Lastupdatedat = now_.Add(-1h);
    for (auto& p : putPairs(s, s.Status, s.ToJSON())) pairs.push_back(std::move(p));
  }
  PutAll(pairs);
  ASSERT_EQ(ReapTimedoutSessions(120s, At(now_)), Status());
  xfertest::Client c;
  auto running = c->Count(kSessionRunningFamily);
  auto completed = c->Count(kSessionCompletedFamily);
  ASSERT_TRUE(running.ok() && completed.ok());
  EXPECT_EQ(*running, 0);
  // Together with the empty running family this shows that no session was dropped or left behind
  // at the border of two pages.
  EXPECT_EQ(*completed, kSessions);
}

}  // namespace
}  // namespace brimlet::db
