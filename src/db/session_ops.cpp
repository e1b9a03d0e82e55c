#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "db/event.h"
#include "db/keys.h"
#include "db/session.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "db/transfer_ops_support.h"
#include "logger/logger.h"
#include "settings/settings.h"

namespace brimlet::db {

// Presence conditions name single records (nothing is stored below a
// record's key), so they are exact-key conditions: one plain check each.
// So are the claim's absence conditions and deletes, which the store
// would otherwise answer with a range scan each.

namespace {

constexpr int64_t kMaxSessions = kMaxParallelSessions;

bool SingleSession(const Transfer& t) { return t.Spec->Parallel < 2; }

// "<key>?limit=1&keyonly=true": does anything lie at or below the group.
std::string AnyKey(const std::string& group) { return group + "?limit=1&keyonly=true"; }

bool Finished(TransferStatus s) {
  return s == TransferStatus::kAborted || s == TransferStatus::kCompleted;
}

// The served side of a session whose initiator is this very node: both
// ends write one store, where the initiator's transfer and session records
// lie under the keys the served side would write.
bool SharesInitiatorRecords(const Transfer& t) { return t.Localhost && t.Localdomain; }

// Whether the stored session is still the run that the object ends: a
// record queued again since (a re-post, a retry, a sweep), or claimed by
// a later run of the same id, belongs to that run, and a late completion
// of the earlier one must leave it.
bool SameRun(const Session& stored, const Session& mine) {
  if (stored.Status == TransferStatus::kEnqueued) return false;
  return stored.Runs == mine.Runs && stored.LastEnqueuedAt == mine.LastEnqueuedAt;
}

// Binds ops to the stored session as it is now (its version), unless the
// stored record is another run's (stale): a write of one run then never
// lands on a record a later run has taken meanwhile.
// The same, judging the stored session among entries already read (their
// fifth value the version).
void JudgeStored(const kv::KVIterator& seen, const Session& s, kv::Multiops& ops, bool& stale) {
  stale = false;
  const std::string key = metaKey(s);
  ops.versions.clear();
  for (const kv::KVEntry& e : seen.entries()) {
    if (e.key != key) continue;
    auto stored = GetSessionFromRequestBody(e.value);
    if (stored.ok() && !SameRun(*stored, s)) {
      stale = true;
      return;
    }
    ops.versions = {{key, e.fifth}};
  }
}

Status GuardOwnRun(std::string_view op, const Session& s, kv::Multiops& ops, bool& stale) {
  auto seen = tops::TxnRetrying(op, kv::Multiops{.reads = {metaKey(s)}}, true);
  if (!seen.ok()) return seen.status();
  JudgeStored(seen->iter, s, ops, stale);
  return {};
}

}  // namespace

// ---- posting and claiming ------------------------------------------------------------------

namespace {
// The fields a transfer and its sessions hold alike.
template <class From, class To>
void CopyOwnership(const From& from, To& to) {
  to.Domain = from.Domain;
  to.Createdby = from.Createdby;
  to.AuthorizedBy = from.AuthorizedBy;
  to.Lastupdatedby = from.Lastupdatedby;
  to.Createdat = from.Createdat;
}
}  // namespace

Session DeduceSession(const Transfer& t) {
  Session s;
  s.TransferID = t.ID;
  s.Spec = t.Spec;
  s.Status = static_cast<TransferStatus>(t.Status);
  CopyOwnership(t, s);
  s.Initiator = t.Initiator;
  s.Lastupdatedat = t.Createdat;
  return s;
}

Transfer TransferOfSession(const Session& s) {
  Transfer t;
  t.ID = s.TransferID;
  if (s.Spec) t.Spec = s.Spec;
  CopyOwnership(s, t);
  t.Tags = s.Tags;
  t.Lastupdatedat = s.Lastupdatedat;
  return t;
}

Result<std::vector<kv::Pair>> PostSessions(Transfer& t) {
  Session s = DeduceSession(t);
  s.LastEnqueuedAt = structs::Time::Now();
  if (t.Spec->Parallel <= 0) t.Spec->Parallel = 1;
  const int64_t parallel = t.Spec->Parallel;
  if (parallel > kMaxSessions) {
    return Status{400, "parallel " + std::to_string(parallel) + " is out of range (1 to " +
                           std::to_string(kMaxSessions) + ")"};
  }
  std::vector<kv::Pair> out;
  out.reserve(static_cast<size_t>(parallel) * 3);
  for (int64_t i = 0; i < parallel; ++i) {
    s.ID = SessionID(t.ID, i, parallel);
    s.ConcurrentIdx = i;
    auto json = rec::EncodeFor("post sessions", s, 500);
    if (!json.ok()) return json.status();
    tops::Append(out, putPairs(s, s.Status, *json));
    tops::Append(out, tops::EventOf(s, *json, "post"));
  }
  return out;
}

namespace {

// Whether the key holds exactly this value now: an attempt whose answer got
// lost, refused when tried again, may be the one that wrote it.
bool Holds(std::string_view op, const std::string& key, const std::string& value) {
  auto r = tops::Txn(op, {.reads = {key}}, true);
  if (!r.ok()) return false;
  const kv::KVEntry* e = rec::FindEntry(r->iter, key);
  return e && e->value == value;
}

}  // namespace

Status RunSession(Transfer& t, Session& s, bool force) {
  constexpr std::string_view kOp = "run session";
  // Only a queued session may be claimed: a caller that runs an unclaimed
  // session would run it beside its owner.
  if (!force && s.Status != TransferStatus::kEnqueued) return {409, ""};
  s.Status = TransferStatus::kRunning;
  s.Lastupdatedat = structs::Time::Now();
  auto sjson = tops::Encode(kOp, s);
  if (!sjson.ok()) return sjson.status();
  t.Status = TransferStatus::kRunning;
  t.Lastupdatedat = s.Lastupdatedat;
  if (SingleSession(t)) t.Progress = s.Progress;
  auto tjson = tops::Encode(kOp, t);
  if (!tjson.ok()) return tjson.status();

  kv::Multiops ops;
  if (!force) {
    ops.absent_keys = {IdxStatus(t, TransferStatus::kCompleted).front(),
                       IdxStatus(s, TransferStatus::kRunning),
                       IdxStatus(s, TransferStatus::kCompleted)};
    ops.exist_keys = {IdxStatus(s, TransferStatus::kEnqueued), metaKey(s)};
  }
  ops.then_delete_keys = IdxStatus(t, TransferStatus::kEnqueued);
  tops::Append(ops.then_delete_keys, IdxStatus(t, TransferStatus::kCompleted));
  ops.then_delete_keys.push_back(IdxStatus(s, TransferStatus::kEnqueued));
  ops.then_delete_keys.push_back(IdxStatus(s, TransferStatus::kCompleted));
  ops.then_puts = putPairs(s, TransferStatus::kRunning, *sjson);
  tops::Append(ops.then_puts, putPairs(t, TransferStatus::kRunning, *tjson));
  tops::Append(ops.then_puts, tops::EventOf(s, *sjson, "run"));
  // A claim that fails for an election would leave the record queued with
  // no node looking at it again until the reaper times it out unrun: it
  // is tried again. A refusal after a lost answer may be this very claim,
  // applied: the stored session is then this one.
  bool retried = false;
  s.OwnRevision = 0;
  auto r = tops::TxnRetrying(kOp, ops, true, &retried);
  if (!r.ok()) return r.status();
  if (r->succeeded) {
    s.OwnRevision = r->revision;
    return {};
  }
  if (retried && Holds(kOp, metaKey(s), *sjson)) return {};
  return {409, ""};
}

// ---- progress and rate ---------------------------------------------------------------------

Status UpdateSession(Transfer& t, Session& s) {
  constexpr std::string_view kOp = "update session";
  if (s.Status != TransferStatus::kRunning) return {};
  s.Lastupdatedat = structs::Time::Now();
  auto sjson = tops::Encode(kOp, s);
  if (!sjson.ok()) return sjson.status();
  t.Status = static_cast<TransferStatus>(s.Status);
  t.Lastupdatedat = s.Lastupdatedat;
  if (SingleSession(t)) t.Progress = s.Progress;
  auto tjson = tops::Encode(kOp, t);
  if (!tjson.ok()) return tjson.status();

  const std::string tkey = metaKey(t);
  const std::string rkey = rateKey(t);
  const std::string skey = metaKey(s);
  kv::Multiops ops;
  ops.not_exist = {IdxStatus(t, TransferStatus::kCompleted).front(),
                   IdxStatus(s, TransferStatus::kCompleted)};
  ops.exist_keys = {IdxStatus(s, TransferStatus::kRunning), skey};
  ops.reads = {tkey, rkey};
  // Sharing the initiator's records, the served side only reads them back.
  const bool writes = !SharesInitiatorRecords(t);
  if (writes) {
    ops.then_puts = putPairs(s, TransferStatus::kRunning, *sjson);
    tops::Append(ops.then_puts, putPairs(t, TransferStatus::kRunning, *tjson));
  }
  // The transfer aborted and queued again, and the session claimed anew
  // (by any node) before this tick: its record is running again, but the
  // later run's. Written over, it would be this run's once more, and this
  // run's late end would pass for the later run's. This run has ended.
  //
  // The write is bound to the record as this run last wrote it (its
  // revision): unchanged since, it is still this run's, with no read
  // first. Changed, or not known, the stored record is judged, and the
  // write bound to its version; a record moved on since that read fails
  // the version, and the next tick reads it again.
  const bool by_revision = writes && s.OwnRevision > 0;
  if (by_revision) {
    ops.mod_revisions = {{skey, s.OwnRevision}};
    ops.else_reads = {skey};
  }
  s.OwnRevision = 0;
  bool stale = false;
  if (writes && !by_revision) {
    if (Status g = GuardOwnRun(kOp, s, ops, stale); !g.ok()) return g;
  }
  Result<kv::MultiopResult> r = kv::MultiopResult{};
  if (!stale) r = tops::Txn(kOp, ops, true);
  if (!r.ok()) return r.status();
  if (by_revision && !r->succeeded) {
    // Written since (or refused by another guard): the record read in the
    // same transaction is judged as a read before it would have been.
    ops.mod_revisions.clear();
    ops.else_reads.clear();
    JudgeStored(r->iter, s, ops, stale);
    if (!stale) r = tops::Txn(kOp, ops, true);
    if (!r.ok()) return r.status();
  }
  if (stale) {
    s.Status = TransferStatus::kAborted;
    return {};
  }
  if (writes && r->succeeded) s.OwnRevision = r->revision;

  // The read-back: a stored abort or completion, times gathered from the
  // sessions, and a rate stored by another node.
  Status answer;
  std::optional<int64_t> rate;
  for (const kv::KVEntry& e : r->iter.entries()) {
    if (e.key == rkey) {
      int64_t v = 0;
      const char* end = e.value.data() + e.value.size();
      auto [p, ec] = std::from_chars(e.value.data(), end, v);
      if (ec == std::errc() && p == end) rate = v;
    } else if (e.key == tkey) {
      auto stored = GetTransferFromRequestBody(e.value);
      if (!stored.ok()) {
        answer = Status{200, stored.error()};
        continue;
      }
      const TransferStatus st = stored->Status;
      if (Finished(st)) {
        s.Status = st;
        t.Status = st;
      } else if (!r->succeeded && st == TransferStatus::kEnqueued &&
                 stored->LastEnqueuedAt > s.LastEnqueuedAt) {
        // Ended and queued anew since this run began (an abort, then a
        // re-queue before this update): the abort is this run's end.
        s.Status = TransferStatus::kAborted;
      }
      if (t.LastStartedAt.IsZero() || s.LastStartedAt > t.LastStartedAt) {
        t.LastStartedAt = s.LastStartedAt;
      }
      if (s.LastEnqueuedAt > t.LastEnqueuedAt) t.LastEnqueuedAt = s.LastEnqueuedAt;
    }
  }
  if (rate && s.Spec) {
    auto current = s.Spec->MaxRate();
    if (!current || current->bps != *rate) {
      settings::Rate next(*rate);
      // A cap of 0 is no cap: the run has not set one.
      if (s.MaxRate.bps > 0 && next > s.MaxRate) next = s.MaxRate;
      s.Spec->SetMaxRate(next);
      if (t.Spec && t.Spec != s.Spec) t.Spec->SetMaxRate(next);
    }
  }
  return answer;
}

Status UpdateTransferRate(Transfer& t) {
  constexpr std::string_view kOp = "update transfer max rate";
  auto rate = t.Spec->MaxRate();
  if (!rate || (t.Localhost && t.Localdomain)) return {};
  kv::Multiops ops;
  ops.exist_keys = {metaKey(t)};
  ops.then_puts = {{rateKey(t), std::to_string(rate->bps)}};
  return rec::RunChange(kOp, ops, 404, true);
}

// ---- completion and abort ---------------------------------------------------------------------

namespace {

// Runs a completion's transaction. With own_run, only while the stored
// session is still the run being completed, its version unchanged since
// it was judged; a later run's record is left as it is (stale). A write of the session between the read and
// the transaction (its own status task's last update) is read again.
//
// A store that fails transiently is waited out (an election, say): retried
// tells the caller that a refusal may be its own earlier attempt, applied
// with its answer lost.
Result<kv::MultiopResult> CompleteOwnRun(std::string_view op, const Session& s, kv::Multiops& ops,
                                         bool own_run, bool& stale, bool& retried) {
  stale = false;
  retried = false;
  if (!own_run) return tops::TxnRetrying(op, ops, true, &retried);
  constexpr int kTries = 3;
  for (int i = 1;; ++i) {
    if (Status g = GuardOwnRun(op, s, ops, stale); !g.ok()) return g;
    if (stale) return kv::MultiopResult{};
    bool again = false;
    auto r = tops::TxnRetrying(op, ops, true, &again);
    retried = retried || again;
    if (!r.ok() || r->succeeded || again || ops.versions.empty() || i == kTries) return r;
  }
}

}  // namespace

Status CompleteSession(Transfer& t, Session& s, bool force, bool only_queued) {
  constexpr std::string_view kOp = "complete session";
  s.Lastupdatedat = structs::Time::Now();
  auto sjson = tops::Encode(kOp, s);
  if (!sjson.ok()) return sjson.status();
  const bool single = SingleSession(t);
  std::string tjson;
  if (single) {
    t.Status = static_cast<TransferStatus>(s.Status);
    t.LastStartedAt = s.LastStartedAt;
    t.Lastupdatedat = s.Lastupdatedat;
    t.Progress = s.Progress;
    t.Err = s.Err;
    auto j = tops::Encode(kOp, t);
    if (!j.ok()) return j.status();
    tjson = std::move(*j);
  }

  // The initiator, writing the same records, completes them.
  if (SharesInitiatorRecords(t)) return {};

  kv::Multiops ops;
  ops.exist_keys = {metaKey(s)};
  if (!force) ops.not_exist = {IdxStatus(s, TransferStatus::kCompleted)};
  if (only_queued) {
    // Nobody claimed it meanwhile: another node's run is never overwritten.
    ops.exist_keys.push_back(IdxStatus(s, TransferStatus::kEnqueued));
    ops.not_exist.push_back(IdxStatus(s, TransferStatus::kRunning));
  }
  ops.then_deletes = {IdxStatus(s, TransferStatus::kEnqueued),
                      IdxStatus(s, TransferStatus::kRunning)};
  ops.then_puts = putPairs(s, TransferStatus::kCompleted, *sjson);
  tops::Append(ops.then_puts, tops::EventOf(s, *sjson, "complete"));
  if (single) {
    tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kEnqueued));
    tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kRunning));
    tops::Append(ops.then_puts, putPairs(t, TransferStatus::kCompleted, tjson));
  } else {
    ops.then_reads = {AnyKey(IdxSessionStatus(t, TransferStatus::kEnqueued)),
                      AnyKey(IdxSessionStatus(t, TransferStatus::kRunning))};
    ops.else_reads = ops.then_reads;
  }
  // A completion that fails here leaves a session whose files all arrived
  // to the reaper's time-out: an election is waited out instead.
  bool stale = false, retried = false;
  auto r = CompleteOwnRun(kOp, s, ops, !only_queued, stale, retried);
  if (!r.ok()) return r.status();
  if (stale) return {409, ""};
  if (!r->succeeded && retried && Holds(kOp, metaKey(s), *sjson)) r->succeeded = true;

  Status tail;
  if (!single && r->iter.size() == 0) {
    tail = AggTransferProgress(t);
    if (tail.ok() && Finished(t.Status)) tail = completeInactiveTransfer(t);
  }
  if (!r->succeeded) return {409, ""};
  return tail;
}

Status AbortSession(Transfer& t, Session& s) {
  s.Status = TransferStatus::kAborted;
  return CompleteSession(t, s);
}

namespace {
// The transfer stored completed, provided none of its sessions is queued
// or running.
kv::Multiops LastCompletion(const Transfer& t, const std::string& json) {
  kv::Multiops ops;
  ops.not_exist = {IdxSessionStatus(t, TransferStatus::kEnqueued),
                   IdxSessionStatus(t, TransferStatus::kRunning)};
  ops.then_deletes = IdxStatus(t, TransferStatus::kEnqueued);
  tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kRunning));
  ops.then_puts = putPairs(t, TransferStatus::kCompleted, json);
  tops::Append(ops.then_puts, tops::EventOf(t, json, "complete"));
  return ops;
}
}  // namespace

Status completeInactiveTransfer(Transfer& t) {
  constexpr std::string_view kOp = "complete inactive transfer";
  if (t.Localhost && t.Localdomain) return {};
  t.Lastupdatedat = structs::Time::Now();
  auto json = tops::Encode(kOp, t);
  if (!json.ok()) return json.status();
  kv::Multiops ops = LastCompletion(t, *json);
  // Tried again, its write stays right: its guard holds no key it writes.
  auto r = tops::TxnRetrying(kOp, ops, true);
  if (!r.ok()) return r.status();
  if (!r->succeeded) return {400, ""};
  return {};
}

Status CompleteReapedTransfer(std::string_view domain, std::string_view transfer_id,
                              const structs::Time& now) {
  constexpr std::string_view kOp = "complete reaped transfer";
  Transfer t;
  t.Domain = std::string(domain);
  t.ID = std::string(transfer_id);
  const std::string key = metaKey(t);
  // Read inside a transaction: a lagging member may not have applied the
  // time-outs that led here.
  auto read = tops::Txn(kOp, {.reads = {key}}, true);
  if (!read.ok()) return read.status();
  const kv::KVEntry* e = rec::FindEntry(read->iter, key);
  if (!e) return {};
  auto stored = GetTransferFromRequestBody(e->value);
  if (!stored.ok()) return {500, std::string(kOp) + ": " + stored.error()};
  t = std::move(*stored);
  if (Finished(t.Status) || !t.Spec) return {};
  if (Status s = AggTransferProgress(t); !s.ok()) return s;
  if (!Finished(t.Status)) return {};
  t.Lastupdatedat = now;
  auto json = tops::Encode(kOp, t);
  if (!json.ok()) return json.status();
  // Only while no session is back in the queue or running, and nobody
  // ended the transfer meanwhile (an abort keeps its own record).
  kv::Multiops ops = LastCompletion(t, *json);
  tops::Append(ops.not_exist, IdxStatus(t, TransferStatus::kCompleted));
  auto r = tops::TxnRetrying(kOp, ops, true);
  if (!r.ok()) return r.status();
  return {};
}

Status CompleteTransfer(Transfer& t, std::optional<SyncLevel> level) {
  constexpr std::string_view kOp = "complete transfer";
  if (t.Localhost && t.Localdomain) return {};
  t.Lastupdatedat = structs::Time::Now();
  auto json = tops::Encode(kOp, t);
  if (!json.ok()) return json.status();
  kv::Multiops ops;
  ops.not_exist = IdxStatus(t, TransferStatus::kCompleted, level);
  ops.then_deletes = IdxStatus(t, TransferStatus::kEnqueued);
  tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kRunning));
  ops.then_puts = putPairs(t, TransferStatus::kCompleted, *json);
  if (t.Spec->SecretUpdated) ops.then_puts.push_back(transferSecretPair(t));
  tops::Append(ops.then_puts, tops::EventOf(t, *json, "complete"));
  return rec::RunChange(kOp, ops, 409, true);
}

Status AbortTransfer(Transfer& t, std::optional<SyncLevel> level) {
  t.Status = TransferStatus::kAborted;
  return CompleteTransfer(t, level);
}

Status AbortSessions(Transfer& t, const std::vector<TransferStatus>& statuses) {
  kv::Multiops ops;
  for (TransferStatus st : statuses) {
    if (st == TransferStatus::kEnqueued || st == TransferStatus::kRunning) {
      ops.reads.push_back(IdxSessionStatus(t, st));
    }
  }
  std::vector<Session> sessions;
  if (!ops.reads.empty()) {
    auto r = tops::Txn("abort sessions", ops, false);
    if (!r.ok()) return r.status();
    std::set<std::string, std::less<>> seen;
    for (const kv::KVEntry& e : r->iter.entries()) {
      auto s = GetSessionFromRequestBody(e.value);
      // One session met twice (a store caught between two moves) is
      // aborted once: a transaction may not write one key twice.
      if (!s.ok() || !seen.insert(s->ID).second) continue;
      sessions.push_back(std::move(*s));
    }
  }
  return abortSessions(t, sessions);
}

Status abortSessions(Transfer& t, std::vector<Session>& sessions) {
  constexpr std::string_view kOp = "abort qued session";
  kv::Multiops ops;
  const structs::Time now = structs::Time::Now();
  for (Session& s : sessions) {
    if (!s.Spec) s.Spec = std::make_shared<Spec>();
    s.Spec->Sync = t.Spec->Sync;
    s.Status = TransferStatus::kAborted;
    s.Lastupdatedat = now;
    auto json = tops::Encode(kOp, s);
    if (!json.ok()) return json.status();
    ops.then_deletes.push_back(IdxStatus(s, TransferStatus::kEnqueued));
    ops.then_deletes.push_back(IdxStatus(s, TransferStatus::kRunning));
    tops::Append(ops.then_puts, putPairs(s, TransferStatus::kCompleted, *json));
    tops::Append(ops.then_puts, tops::EventOf(s, *json, "abort"));
  }
  return rec::RunChange(kOp, ops, 500, true);
}

namespace {

void Fold(ProgressBar& sum, const ProgressBar& p) {
  auto most = [](std::atomic<int64_t>& into, const std::atomic<int64_t>& v) {
    if (v.load() > into.load()) into.store(v.load());
  };
  auto add = [](std::atomic<int64_t>& into, const std::atomic<int64_t>& v) {
    into.fetch_add(v.load());
  };
  most(sum.FoundBytes, p.FoundBytes);
  most(sum.FoundFiles, p.FoundFiles);
  most(sum.FoundLinks, p.FoundLinks);
  most(sum.FoundFolders, p.FoundFolders);
  add(sum.ExpectedBytes, p.ExpectedBytes);
  add(sum.ExpectedFiles, p.ExpectedFiles);
  add(sum.ExpectedLinks, p.ExpectedLinks);
  add(sum.ExpectedFolders, p.ExpectedFolders);
  add(sum.ReloadedBytes, p.ReloadedBytes);
  add(sum.ReadBytes, p.ReadBytes);
  add(sum.TransferredBytes, p.TransferredBytes);
  add(sum.RetransferredBytes, p.RetransferredBytes);
  add(sum.WrittenBytes, p.WrittenBytes);
  add(sum.AssembledBytes, p.AssembledBytes);
  add(sum.RebuiltBytes, p.RebuiltBytes);
  add(sum.WrittenFiles, p.WrittenFiles);
  add(sum.WrittenLinks, p.WrittenLinks);
  add(sum.MadeFolders, p.MadeFolders);
  add(sum.DeletedFiles, p.DeletedFiles);
  sum.BPS.store(settings::Rate(sum.BPS.load().bps + p.BPS.load().bps));
}

}  // namespace

Status AggTransferProgress(Transfer& t) {
  // What decides the transfer's end: a read inside a transaction is
  // linearizable, where a folder read may come from a member that has not
  // yet applied the completion that led here.
  // A read that fails for an election would leave a transfer whose
  // sessions all ended running until the reaper's time-out.
  const std::string group = metaSessionKey(t);
  auto read = RetryTransient([&]() -> Result<kv::MultiopResult> {
    auto client = rec::StoreClient::Take();
    if (!client.ok()) return client.status();
    auto r = (*client)->Multiop({.reads = {group}});
    if (!r.ok()) return Status{500, r.error()};
    return std::move(*r);
  });
  if (!read.ok()) return read.status();

  TransferStatus smallest = TransferStatus::kCompleted;
  bool any = false;
  t.EnequeuedSessions = t.RunningSessions = t.AbortedSessions = t.CompletedSessions = 0;
  auto sum = std::make_shared<ProgressBar>();
  for (const kv::KVEntry& e : read->iter.entries()) {
    if (e.key.size() <= group.size()) continue;  // the group's own key holds no session
    auto s = GetSessionFromRequestBody(e.value);
    if (!s.ok()) {
      t.Err = s.error();
      continue;
    }
    const TransferStatus st = s->Status;
    if (!any || st < smallest) smallest = st;
    any = true;
    switch (st) {
      case TransferStatus::kEnqueued: ++t.EnequeuedSessions; break;
      case TransferStatus::kRunning: ++t.RunningSessions; break;
      case TransferStatus::kAborted: ++t.AbortedSessions; break;
      case TransferStatus::kCompleted: ++t.CompletedSessions; break;
      default: break;
    }
    if (s->Progress) Fold(*sum, *s->Progress);
    if (!s->Err.empty()) t.Err = s->ID + ": " + s->Err.str();
    if (s->Lastupdatedat > t.Lastupdatedat) t.Lastupdatedat = s->Lastupdatedat;
    if (t.LastStartedAt.IsZero() || s->LastStartedAt < t.LastStartedAt) {
      t.LastStartedAt = s->LastStartedAt;
    }
  }
  t.Status = smallest;
  sum->ComputeProgress();
  t.Progress = std::move(sum);
  return {};
}

// ---- retry, re-post and served sessions ------------------------------------------------------

namespace {

// One thread for every delayed retry of the process: a task per retry
// would cost a thread for each failed session waiting out its delay.
class DelayedTasks {
 public:
  using Task = std::function<void()>;

  void After(std::chrono::nanoseconds delay, Task task) {
    const auto at = std::chrono::steady_clock::now() + delay;
    {
      std::lock_guard lock(mu_);
      tasks_.emplace(at, std::move(task));
      if (!worker_.joinable()) {
        worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
      }
    }
    cv_.notify_all();
  }

  // Returns once no task is due by the moment of the call (and none runs).
  void Drain() {
    const auto until = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] {
      return !running_ && (tasks_.empty() || tasks_.begin()->first > until);
    });
  }

  ~DelayedTasks() {
    worker_.request_stop();
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (tasks_.empty()) {
        cv_.wait(lock, stop, [&] { return !tasks_.empty(); });
        continue;
      }
      const auto at = tasks_.begin()->first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, stop, at, [&] { return tasks_.begin()->first < at; });
        continue;
      }
      Task task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      running_ = true;
      lock.unlock();
      task();
      lock.lock();
      running_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  std::multimap<std::chrono::steady_clock::time_point, Task> tasks_;
  bool running_ = false;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

DelayedTasks& Retries() {
  static DelayedTasks tasks;
  return tasks;
}

}  // namespace

Status RetrySession(Transfer& t, Session& s) {
  constexpr std::string_view kOp = "retry session";
  const structs::Time now = structs::Time::Now();
  s.Status = TransferStatus::kEnqueued;
  s.Progress.reset();
  // The session goes on with the run it was enqueued with: its enqueue
  // time is shared with its siblings and marks the parts of the split
  // files they join, on both nodes.
  s.Lastupdatedat = now;
  auto json = tops::Encode(kOp, s);
  if (!json.ok()) return json.status();
  t.Status = TransferStatus::kEnqueued;
  t.Progress.reset();
  t.Lastupdatedat = s.Lastupdatedat;

  kv::Multiops ops;
  ops.exist_keys = {IdxStatus(s, TransferStatus::kRunning)};
  ops.then_deletes = {IdxStatus(s, TransferStatus::kRunning), IdxFile(s)};
  ops.then_puts = putPairs(s, TransferStatus::kEnqueued, *json);
  tops::Append(ops.then_puts, tops::EventOf(s, *json, "retry"));
  settings::TransferSpecSettings none;
  const settings::TransferSpecSettings& spec_knobs =
      s.Spec ? s.Spec->TransferSpecSettings : none;
  const auto delay = settings::GetEqualDuration("EqualSessionRetryDelay", {spec_knobs}).Chrono();
  Retries().After(delay, [ops = std::move(ops)] {
    // The outcome reaches no caller: a session that stopped running in
    // the meantime fails the guard and nothing is written.
    (void)rec::RunChange("retry session", ops, 409);
  });
  return {};
}

void DrainRetries() { Retries().Drain(); }

Status RePostSession(Transfer& t, Session& s) {
  constexpr std::string_view kOp = "repost session";
  const structs::Time now = structs::Time::Now();
  s.Status = TransferStatus::kEnqueued;
  s.Progress.reset();
  s.Err.clear();
  // Its enqueue time stays that of its run, as in a retry.
  s.Lastupdatedat = now;
  t.Status = TransferStatus::kEnqueued;
  t.Progress.reset();
  t.Err = s.Err;
  t.Lastupdatedat = s.Lastupdatedat;
  auto sjson = tops::Encode(kOp, s);
  if (!sjson.ok()) return sjson.status();
  auto tjson = tops::Encode(kOp, t);
  if (!tjson.ok()) return tjson.status();

  const std::string done = IdxStatus(s, TransferStatus::kCompleted);
  kv::Multiops ops;
  ops.exist_keys = {done};
  ops.then_deletes = IdxStatus(t, TransferStatus::kRunning);
  tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kCompleted));
  ops.then_deletes.push_back(done);
  ops.then_deletes.push_back(IdxFile(s));
  ops.then_puts = putPairs(s, TransferStatus::kEnqueued, *sjson);
  tops::Append(ops.then_puts, putPairs(t, TransferStatus::kEnqueued, *tjson));
  tops::Append(ops.then_puts, tops::EventOf(s, *sjson, "repost"));
  return rec::RunChange(kOp, ops, 404);
}

Result<std::shared_ptr<Session>> GetSessionFromDB(const Transfer& t,
                                                  std::string_view session_id) {
  Session keys;
  keys.Domain = t.Domain;
  keys.TransferID = t.ID;
  keys.ID = std::string(session_id);
  auto read = rec::ReadRecordAndSecret("get session", 500, metaKey(keys), "", false);
  if (!read.ok()) return read.status();
  if (!read->record) return Status{404, ""};
  auto s = GetSessionFromRequestBody(*read->record);
  if (!s.ok()) return Status{500, "get session: " + s.error()};
  auto out = std::make_shared<Session>(std::move(*s));
  if (out->Progress) out->Progress->ComputeProgress();
  return out;
}

Page ListTransferSessions(std::string_view start, std::string_view domain,
                          std::string_view transfer_id, TransferStatus status, int64_t limit) {
  Transfer keys;
  keys.Domain = std::string(domain);
  keys.ID = std::string(transfer_id);
  std::string group = status == TransferStatus::kEnqueued || status == TransferStatus::kRunning
                          ? IdxSessionStatus(keys, status)
                          : metaSessionKey(keys);
  Page p = listEntries(StartKeyFromToken(group, start), group, limit);
  p.more = false;
  if (!p.ok()) {
    Page failed;
    failed.status = p.Wrap("list sessions");
    return failed;
  }
  return p;
}

Result<RemotePostedRecords> RemotePostSession(Session& s) {
  constexpr std::string_view kOp = "post remote session";
  s.Initiator = false;
  s.Status = TransferStatus::kRunning;
  s.Lastupdatedat = structs::Time::Now();
  RemotePostedRecords out;
  auto sjson = tops::Encode(kOp, s);
  if (!sjson.ok()) return Result<RemotePostedRecords>(out, sjson.status());

  auto t = std::make_shared<Transfer>(TransferOfSession(s));
  t->Status = TransferStatus::kRunning;
  t->Spec = s.Spec ? std::make_shared<Spec>(*s.Spec) : std::make_shared<Spec>();
  t->Localhost = s.Localhost;
  t->Localdomain = s.LocalCluster;
  t->Initiator = false;
  // The run the record was made for: its sessions share this time.
  t->LastEnqueuedAt = s.LastEnqueuedAt;
  out.T = t;
  auto tjson = tops::Encode(kOp, *t);
  if (!tjson.ok()) return Result<RemotePostedRecords>(out, {400, tjson.error()});
  // The initiator's records, under the same keys, are the ones in force.
  if (SharesInitiatorRecords(*t)) return out;

  const std::string tkey = metaKey(*t);
  kv::Multiops ops;
  for (auto& k : IdxUserResource(*t)) ops.not_exist.push_back(std::move(k));
  // The main key too: in a store shared with the initiating node, the
  // initiator's record lies there (its index keys are not these), and
  // would be written over with the initiator flag off.
  ops.versions = {{tkey, 0}};
  ops.reads = {tkey};
  ops.then_deletes = {IdxStatus(s, TransferStatus::kEnqueued),
                      IdxStatus(s, TransferStatus::kCompleted)};
  tops::Append(ops.then_deletes, IdxStatus(*t, TransferStatus::kEnqueued));
  tops::Append(ops.then_deletes, IdxStatus(*t, TransferStatus::kCompleted));
  ops.then_puts = putPairs(s, TransferStatus::kRunning, *sjson);
  tops::Append(ops.then_puts, putPairs(*t, TransferStatus::kRunning, *tjson));
  tops::Append(ops.then_puts, tops::EventOf(s, *sjson, "post"));
  // A post whose answer got lost and that is refused when tried again
  // finds its own record, running, and leaves it so.
  auto r = tops::TxnRetrying(kOp, ops, false);
  if (!r.ok()) return Result<RemotePostedRecords>(out, r.status());
  out.New = r->succeeded;
  if (out.New) return out;

  // This node's record of the transfer, finished by an earlier run that
  // was queued before this session's (the transfer re-queued at its
  // initiator): left so, it would end the new run as it ended the last
  // one. The record begins again with this session, as a first one does;
  // the earlier run's served sessions go with it. A sibling of the same
  // run, or a record that is the initiator's (a shared store), is left.
  for (const kv::KVEntry& e : r->iter.entries()) {
    if (e.key != tkey) continue;
    auto stored = GetTransferFromRequestBody(e.value);
    if (stored.ok() && stored->Initiator) {
      // The initiator's records are the ones in force: this side writes
      // none of the transfer's, as when both ends are one node.
      t->Localhost = true;
      t->Localdomain = true;
      break;
    }
    if (!stored.ok() || !Finished(stored->Status) ||
        !(stored->LastEnqueuedAt < t->LastEnqueuedAt)) {
      break;
    }
    kv::Multiops again;
    again.versions = {{tkey, e.fifth}};
    again.then_deletes = ops.then_deletes;
    tops::Append(again.then_deletes, IdxStatus(*t, TransferStatus::kCompleted,
                                               LevelOf(stored->Spec.get())));
    again.then_deletes.push_back(IdxSessionStatus(*stored, TransferStatus::kCompleted));
    again.then_deletes.push_back(IdxSessionStatus(*t, TransferStatus::kCompleted));
    // The other sessions' records one by one: a group delete would cover
    // this session's own keys, written in the same transaction.
    std::set<std::string> others;
    for (int64_t parallel : {stored->Spec->Parallel, t->Spec->Parallel}) {
      for (int64_t i = 0; i < std::min(parallel, kMaxSessions); ++i) {
        others.insert(SessionID(s.TransferID, i, parallel));
      }
    }
    others.erase(s.ID);
    for (const std::string& id : others) {
      Session other;
      other.Domain = s.Domain;
      other.TransferID = s.TransferID;
      other.ID = id;
      again.then_deletes.push_back(metaKey(other));
      again.then_deletes.push_back(IdxStatus(other, TransferStatus::kEnqueued));
      again.then_deletes.push_back(IdxStatus(other, TransferStatus::kRunning));
    }
    std::sort(again.then_deletes.begin(), again.then_deletes.end());
    again.then_deletes.erase(std::unique(again.then_deletes.begin(), again.then_deletes.end()),
                             again.then_deletes.end());
    again.then_puts = ops.then_puts;
    auto reopened = tops::TxnRetrying(kOp, again, false);
    if (!reopened.ok()) return Result<RemotePostedRecords>(out, reopened.status());
    out.New = reopened->succeeded;
    break;
  }
  return out;
}

// ---- file reports and clean-ups --------------------------------------------------------------

Status ReportFileList(Session& s, const PutFilesFn& put) {
  constexpr size_t kBatch = 51;
  std::shared_ptr<FileListQueue> list;
  if (s.Progress) list = s.Progress->FileList;
  if (!list && s.AD) list = s.AD->ProgressBar.FileList;
  if (!list) return {};
  const bool report =
      s.Spec && s.Spec->TransferSpecSettings.ReportFile.value_or(false);
  Status first_failure;
  std::vector<TransferFile> batch;
  auto store = [&] {
    Status st = put(batch, s);
    batch.clear();
    if (st.ok() || !first_failure.ok()) return;
    // Logged once: a store that is down would otherwise log every batch.
    first_failure = st;
    s.Log.Error().Err(st.error).Msg("session file report");
  };
  while (auto f = list->Pop(true)) {
    if (!report) continue;
    batch.push_back(std::move(*f));
    if (batch.size() >= kBatch) store();
  }
  if (!batch.empty()) store();
  return first_failure;
}

namespace {

std::chrono::nanoseconds IdleAfter() { return settings::GetMinDuration("StatusTimeout").Chrono(); }

bool Idle(const Session& s, std::chrono::nanoseconds timeout, const structs::Time& now) {
  return now.Sub(s.Lastupdatedat) > timeout;
}

}  // namespace

Result<int64_t> CleanEnqueuedSession(int64_t revision) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return Result<int64_t>(0, c.status());
  const auto timeout = IdleAfter();
  const std::string prefix = "korvel/tra/ses/dom/tra/que";
  std::string start = prefix + "/";
  bool exclusive = false;
  int64_t count = 0;
  std::vector<std::string> doomed;
  // At most 50 keys a request: each is two deletes (the key and what lies
  // beneath it), and an external store's default bound is 128 operations.
  constexpr size_t kGroup = 50;
  auto flush = [&](size_t at_least) -> Status {
    while (!doomed.empty() && doomed.size() >= at_least) {
      const size_t n = std::min(doomed.size(), kGroup);
      std::vector<std::string> group(doomed.begin(), doomed.begin() + static_cast<long>(n));
      doomed.erase(doomed.begin(), doomed.begin() + static_cast<long>(n));
      auto d = (*c)->DeleteMany(group);
      if (!d.ok()) return {500, d.error()};
      count += d->deleted;
    }
    return {};
  };
  Status read_failure;
  for (bool more = true, ended = false; more && !ended;) {
    auto page = (*c)->GetPrefixFrom(start, prefix, exclusive, 50);
    if (!page.ok()) {
      read_failure = {500, page.error()};
      break;
    }
    const structs::Time now = structs::Time::Now();
    for (const kv::KVEntry& e : page->iter.entries()) {
      // Newer than the bound: skipped, and no page after this one is read.
      if (revision > 0 && e.fifth > revision) {
        ended = true;
        continue;
      }
      start = e.key;
      exclusive = true;
      auto s = GetSessionFromRequestBody(e.value);
      if (s.ok() && Idle(*s, timeout, now)) doomed.push_back(IdxStatus(*s, TransferStatus::kEnqueued));
    }
    more = page->more;
    if (Status st = flush(kGroup); !st.ok()) return Result<int64_t>(count, st);
  }
  if (Status st = flush(1); !st.ok()) return Result<int64_t>(count, st);
  if (!read_failure.ok()) return Result<int64_t>(count, read_failure);
  return count;
}

Result<int64_t> CleanRunningSessions(CleanKeyBatches& batches) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return Result<int64_t>(0, c.status());
  const auto timeout = IdleAfter();
  while (auto keys = batches.Pop(true)) {
    auto r = (*c)->GetMany(*keys);
    if (!r.ok()) return Result<int64_t>(0, {500, r.error()});
    const structs::Time now = structs::Time::Now();
    for (const kv::KVEntry& e : r->entries()) {
      auto s = GetSessionFromRequestBody(e.value);
      if (!s.ok() || !Idle(*s, timeout, now)) continue;
      s->Status = TransferStatus::kCompleted;
      s->Err = "running timeout";
      auto t = GetTransferFromDB(s->Domain, s->TransferID, false);
      if (!t.ok()) {
        logger::Get()->Error().Err(t.error()).Msg("clean timed out session");
        continue;
      }
      (void)CompleteSession(**t, *s);
    }
  }
  return int64_t{0};
}

Result<int64_t> CleanRunningTransfers(CleanKeyBatches& batches) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return Result<int64_t>(0, c.status());
  while (auto keys = batches.Pop(true)) {
    auto r = (*c)->GetMany(*keys);
    if (!r.ok()) return Result<int64_t>(0, {500, r.error()});
  }
  return int64_t{0};
}

}  // namespace brimlet::db
