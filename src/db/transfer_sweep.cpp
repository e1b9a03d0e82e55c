#include "db/transfer_sweep.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "db/keys.h"
#include "db/session.h"
#include "db/transfer.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "db/transfer_ops_support.h"
#include "settings/settings.h"

namespace brimlet::db {

namespace {

using std::chrono::nanoseconds;
using Entries = std::vector<kv::KVEntry>;

// Families read whole are read this many entries at a time.
constexpr int64_t kPage = 500;
// The kicks page through their families in pages of this size.
constexpr int64_t kSyncPage = 50;

Result<Session> DecodeSession(std::string_view text) { return GetSessionFromRequestBody(text); }
Result<Transfer> DecodeTransfer(std::string_view text) { return GetTransferFromRequestBody(text); }

// A record as a pass changed it, with the JSON it is written as: encoded
// once, whatever the splits of its list.
template <class R>
struct Changed {
  R rec;
  std::string json;
};
using Sessions = std::span<const Changed<Session>>;
using Transfers = std::span<const Changed<Transfer>>;

template <class R>
void Keep(std::vector<Changed<R>>& to, R&& r) {
  std::string json = r.ToJSON();
  to.push_back({std::move(r), std::move(json)});
}

// A decision that rests on a time the record lacks would act on the zero
// time (year 1): such a record is logged like one that does not decode.
bool Timed(std::string_view step, const structs::Time& t, std::string_view member,
           const kv::KVEntry& e) {
  if (!t.IsZero()) return true;
  sweep::LogUndecodable(step, e, "no \"" + std::string(member) + "\"");
  return false;
}

int64_t Retries(const Spec* spec) {
  if (spec == nullptr) return settings::GetEqualInt64("EqualSessionRetries");
  return settings::GetEqualInt64("EqualSessionRetries", {spec->TransferSpecSettings});
}

// Every family in turn, page by page: each page is judged and written
// before the next is read. The first failure ends the walk.
Status EachPage(std::string_view step, std::initializer_list<std::string_view> families,
                const std::function<Status(const Entries&)>& on_page) {
  for (std::string_view family : families) {
    auto r = sweep::WalkPages(step, family, "", kPage, 0, [&](const sweep::PageRead& p) {
      return sweep::PageVerdict{on_page(p.entries), true};
    });
    if (!r.ok()) return r.status();
  }
  return {};
}

// A session run again within its run (a re-run after a restart, a retry)
// keeps the enqueue time it shares with its siblings, which marks the
// parts of the split files they join; a kick starts a run of its own.
void Requeue(Session& s, const structs::Time& now, bool clear_error, bool new_run) {
  s.Status = TransferStatus::kEnqueued;
  s.Progress.reset();
  if (clear_error) s.Err.clear();
  if (new_run) s.LastEnqueuedAt = now;
  s.Lastupdatedat = now;
}

// The status named is the one the record had when read, whatever the
// splits of its list later.
template <class R>
void TimeOut(R& r, const structs::Time& now) {
  r.Err = std::string(String(static_cast<TransferStatus>(r.Status))) + " timeout";
  r.Status = TransferStatus::kCompleted;
  r.Lastupdatedat = now;
}

// ---- start-up re-run ---------------------------------------------------------

void BuildReruns(Sessions list, kv::Multiops& ops) {
  for (const auto& [s, json] : list) {
    std::string running = IdxStatus(s, TransferStatus::kRunning);
    ops.exist_keys.push_back(running);
    ops.then_deletes.push_back(std::move(running));
    ops.then_deletes.push_back(IdxStatus(s, TransferStatus::kCompleted));
    ops.then_deletes.push_back(IdxFile(s));
    tops::Append(ops.then_puts, putPairs(s, TransferStatus::kEnqueued, json));
    tops::Append(ops.then_puts, tops::EventOf(s, json, "rerun"));
  }
}

// ---- session time-out --------------------------------------------------------

void BuildRetries(Sessions list, kv::Multiops& ops) {
  for (const auto& [s, json] : list) {
    std::string done = IdxStatus(s, TransferStatus::kCompleted);
    ops.not_exist.push_back(IdxStatus(s, TransferStatus::kEnqueued));
    ops.not_exist.push_back(done);
    ops.then_deletes.push_back(IdxStatus(s, TransferStatus::kRunning));
    ops.then_deletes.push_back(std::move(done));
    ops.then_deletes.push_back(IdxFile(s));
    tops::Append(ops.then_puts, putPairs(s, TransferStatus::kEnqueued, json));
    tops::Append(ops.then_puts, tops::EventOf(s, json, "retry"));
  }
}

// ---- transfer time-out -------------------------------------------------------

// A record's keys of one status, a session's and a transfer's alike.
std::vector<std::string> StatusKeys(const Session& s, TransferStatus st) {
  return {IdxStatus(s, st)};
}
std::vector<std::string> StatusKeys(const Transfer& t, TransferStatus st) {
  return IdxStatus(t, st);
}

template <class R>
void BuildTimeouts(std::span<const Changed<R>> list, kv::Multiops& ops) {
  for (const auto& [r, json] : list) {
    tops::Append(ops.not_exist, StatusKeys(r, TransferStatus::kCompleted));
    tops::Append(ops.then_deletes, StatusKeys(r, TransferStatus::kEnqueued));
    tops::Append(ops.then_deletes, StatusKeys(r, TransferStatus::kRunning));
    tops::Append(ops.then_puts, putPairs(r, TransferStatus::kCompleted, json));
    tops::Append(ops.then_puts, tops::EventOf(r, json, "timeout"));
  }
}

void BuildStatusCleanups(Transfers list, kv::Multiops& ops) {
  for (const auto& [t, json] : list) {
    ops.exist_keys.push_back(IdxStatus(t, TransferStatus::kCompleted).front());
    tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kEnqueued));
    tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kRunning));
  }
}

// ---- retention -----------------------------------------------------------------

void BuildRetentionDeletes(Transfers list, kv::Multiops& ops) {
  for (const auto& [t, json] : list) {
    ops.exist_keys.push_back(IdxStatus(t, TransferStatus::kCompleted).front());
    tops::Append(ops.then_deletes, EverythingOf(t));
    tops::Append(ops.then_puts, tops::EventOf(t, json, "delete"));
  }
}

// ---- sync kicks ------------------------------------------------------------------

template <class R>
bool DueForKick(std::string_view step, const R& r, bool allow_parallel, const structs::Time& now,
                const kv::KVEntry& e) {
  if (!r.Initiator || !r.Spec) return false;
  const SyncSpec& sync = r.Spec->Sync;
  // The REST layer sets the window's end with every sync mode; a record
  // written without one is taken as outside its window.
  if (!sync.SyncUntil || *sync.SyncUntil < now) return false;
  if (r.Err.find("expire") != std::string::npos) return false;
  const bool since_update = sync.SyncIntervalSinceLastUpdatedat.value_or(false);
  const structs::Time& ref = since_update ? r.Lastupdatedat : r.LastEnqueuedAt;
  if (!Timed(step, ref, since_update ? "last_updated_at" : "last_enqueued_at", e)) return false;
  // No settings layer defines the interval: it is the spec's own, and
  // none is zero.
  const nanoseconds interval =
      sync.BiggerSyncInterval ? sync.BiggerSyncInterval->Chrono() : nanoseconds(0);
  if (!(interval < now.Sub(ref))) return false;
  return r.Spec->Parallel < 2 || allow_parallel;
}

// The transfer record a session-level kick queues again with its session:
// what the session knows of it, counts, progress and errors left empty.
Transfer FreshTransferOf(const Session& s) {
  Transfer t = TransferOfSession(s);
  t.Status = TransferStatus::kEnqueued;
  t.Initiator = s.Initiator;
  t.LastEnqueuedAt = s.LastEnqueuedAt;
  return t;
}

// A session back from its completed key at the level into the queue, its
// finished-file records gone.
void AddSessionKick(const Session& s, const std::string& json, SyncLevel level,
                    kv::Multiops& ops) {
  std::string done = IdxStatus(s, TransferStatus::kCompleted, level);
  ops.not_exist.push_back(IdxStatus(s, TransferStatus::kEnqueued));
  ops.exist_keys.push_back(done);
  ops.then_deletes.push_back(std::move(done));
  ops.then_deletes.push_back(IdxFile(s));
  tops::Append(ops.then_puts, putPairs(s, TransferStatus::kEnqueued, json));
  tops::Append(ops.then_puts, tops::EventOf(s, json, "repeat"));
}

void BuildSessionKicks(Sessions list, kv::Multiops& ops) {
  // Per transfer, the last of its sessions in the list, in the order the
  // transfers first appear.
  std::map<std::pair<std::string, std::string>, size_t> last;
  std::vector<std::pair<std::string, std::string>> order;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& [s, json] = list[i];
    AddSessionKick(s, json, SyncLevel::kSession, ops);
    auto id = std::make_pair(s.Domain, s.TransferID);
    if (last.insert_or_assign(id, i).second) order.push_back(std::move(id));
  }
  for (const auto& id : order) {
    const Transfer t = FreshTransferOf(list[last[id]].rec);
    tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kCompleted));
    tops::Append(ops.then_deletes, IdxStatus(t, TransferStatus::kRunning));
    tops::Append(ops.then_puts, putPairs(t, TransferStatus::kEnqueued, t.ToJSON()));
  }
}

// The fresh sessions of a kicked transfer, each guarded by its own
// completed key: a transfer is kicked only when all its sessions ended.
void kickSyncTransferSessions(const Transfer& t, kv::Multiops& ops) {
  const int64_t parallel = std::max<int64_t>(t.Spec->Parallel, 1);
  Session s = DeduceSession(t);
  s.LastEnqueuedAt = t.LastEnqueuedAt;
  s.Lastupdatedat = t.Lastupdatedat;
  for (int64_t i = 0; i < parallel; ++i) {
    s.ID = SessionID(t.ID, i, parallel);
    s.ConcurrentIdx = i;
    AddSessionKick(s, s.ToJSON(), SyncLevel::kTransfer, ops);
  }
}

void BuildTransferKicks(Transfers list, kv::Multiops& ops) {
  for (const auto& [t, json] : list) {
    std::string done = IdxStatus(t, TransferStatus::kCompleted, SyncLevel::kTransfer).front();
    ops.exist_keys.push_back(done);
    ops.then_deletes.push_back(std::move(done));
    ops.then_deletes.push_back(IdxFile(t));
    ops.then_deletes.push_back(IdxSessionFile(t));
    tops::Append(ops.then_puts, putPairs(t, TransferStatus::kEnqueued, json));
    kickSyncTransferSessions(t, ops);
    tops::Append(ops.then_puts, tops::EventOf(t, json, "repeat"));
  }
}

// Pages of the completed family of one level until a page has nothing due.
template <class R>
Status Kick(std::string_view step, std::string_view batch_step, SyncLevel level,
            const std::function<Result<R>(std::string_view)>& decode,
            const std::function<bool(R&, const structs::Time&, const kv::KVEntry&)>& choose,
            const std::function<void(std::span<const Changed<R>>, kv::Multiops&)>& build,
            const sweep::Clock& clock, std::string_view family) {
  const std::string folder = Join(family, String(level));
  auto r = sweep::WalkPages(step, folder, "", kSyncPage, 0, [&](const sweep::PageRead& p) {
    const structs::Time now = sweep::Now(clock);
    std::vector<Changed<R>> due;
    sweep::Walk<R>(step, p.entries, decode, [&](R& rec, const kv::KVEntry& e) {
      if (choose(rec, now, e)) Keep(due, std::move(rec));
    });
    if (due.empty()) return sweep::PageVerdict{{}, false};
    return sweep::PageVerdict{sweep::ApplyBounded<Changed<R>>(batch_step, due, build), true};
  });
  return r.status();
}

}  // namespace

Status SweepRunningSessions(std::string_view server_id, const sweep::Clock& clock) {
  constexpr std::string_view kStep = "SweepRunningSessions";
  return EachPage(kStep, {kSessionRunningFamily}, [&](const Entries& entries) {
    const structs::Time now = sweep::Now(clock);
    std::vector<Changed<Session>> own;
    sweep::Walk<Session>(kStep, entries, DecodeSession, [&](Session& s, const kv::KVEntry&) {
      if (server_id.empty() || s.MachineID != server_id) return;
      Requeue(s, now, true, false);
      Keep(own, std::move(s));
    });
    return sweep::ApplyBounded<Changed<Session>>("rerunSessions", own, BuildReruns);
  });
}

Status ReapTimedoutSessions(nanoseconds timeout, const sweep::Clock& clock) {
  constexpr std::string_view kStep = "sweepTimedoutSessions";
  const nanoseconds retry_timeout = settings::GetMinDuration("SessionRetryTimeout").Chrono();
  // A store that cannot take writes cannot take refreshes either: while it
  // has no quorum nothing is judged, and once it is back every session has a
  // full time-out to refresh again before it counts as idle.
  if (auto probe = tops::Txn(kStep, {.reads = {std::string(kSessionQueuedFamily) + "?limit=1&keyonly=true"}}, false);
      !probe.ok()) {
    return probe.status();
  }
  const structs::Time trouble = tops::LastTrouble();
  return EachPage(kStep, {kSessionQueuedFamily, kSessionRunningFamily}, [&](const Entries& entries) {
    const structs::Time now = sweep::Now(clock);
    std::vector<Changed<Session>> retries, timeouts;
    sweep::Walk<Session>(kStep, entries, DecodeSession, [&](Session& s, const kv::KVEntry& e) {
      if (!Timed(kStep, s.Lastupdatedat, "last_updated_at", e)) return;
      if (now.Sub(trouble) < timeout) return;
      const nanoseconds idle = now.Sub(s.Lastupdatedat);
      if (idle < timeout) return;
      if (s.Initiator && s.Runs < Retries(s.Spec.get()) && idle < retry_timeout) {
        // Read from its own queued key, the session is queued already: its
        // retry could only fail, or, had a node claimed it meanwhile, pull
        // it from under that node.
        if (e.key == IdxStatus(s, TransferStatus::kEnqueued)) return;
        Requeue(s, now, true, false);
        Keep(retries, std::move(s));
        return;
      }
      TimeOut(s, now);
      Keep(timeouts, std::move(s));
    });
    Status r;
    if (!retries.empty()) r = sweep::ApplyBounded<Changed<Session>>("retrySessions", retries, BuildRetries);
    if (!timeouts.empty()) {
      r = sweep::ApplyBounded<Changed<Session>>("timeoutSessions", timeouts, BuildTimeouts<Session>);
      // A session timed out here has no completion of its own, and the last
      // one of a transfer was the one that would have ended it (its node
      // died, say): the transfer ends once none of its sessions is left.
      std::set<std::pair<std::string, std::string>> transfers;
      for (const auto& c : timeouts) transfers.insert({c.rec.Domain, c.rec.TransferID});
      for (const auto& [domain, id] : transfers) {
        Status ended = CompleteReapedTransfer(domain, id, now);
        if (r.ok() && !ended.ok()) r = ended;
      }
    }
    return r;
  });
}

Status ReapTimedoutTransfers(nanoseconds timeout, const sweep::Clock& clock) {
  constexpr std::string_view kStep = "sweepTimedoutTransfers";
  // A transfer under both families (an interrupted move) is judged once,
  // as first read.
  std::set<std::pair<std::string, std::string>> seen;
  return EachPage(
      kStep, {kTransferUserQueuedFamily, kTransferUserRunningFamily}, [&](const Entries& entries) {
        const structs::Time now = sweep::Now(clock);
        std::vector<Changed<Transfer>> idle;
        sweep::Walk<Transfer>(kStep, entries, DecodeTransfer, [&](Transfer& t, const kv::KVEntry& e) {
          if (!seen.insert({t.Domain, t.ID}).second) return;
          if (!Timed(kStep, t.Lastupdatedat, "last_updated_at", e)) return;
          const nanoseconds limit =
              timeout * (Retries(t.Spec.get()) + 1) + std::chrono::seconds(120);
          if (now.Sub(t.Lastupdatedat) <= limit) return;
          TimeOut(t, now);
          Keep(idle, std::move(t));
        });
        if (idle.empty()) return Status{};
        Status s = sweep::ApplyBounded<Changed<Transfer>>("timeoutTransfers", idle,
                                                          BuildTimeouts<Transfer>);
        if (!s.ok()) return s;
        return sweep::ApplyBounded<Changed<Transfer>>("cleanTransferStatusDiscrepency", idle,
                                                      BuildStatusCleanups);
      });
}

Result<std::string> CleanCompletedTransfers(std::string_view start_key, int64_t limit,
                                            const sweep::Clock& clock) {
  constexpr std::string_view kStep = "sweepCompletedTransfers";
  auto page = sweep::ReadPage(kStep, kTransferCompletedFamily, start_key, limit);
  if (!page.ok()) return Result<std::string>(std::string(), page.status());
  const nanoseconds period = settings::GetMinDuration("TransferRetentionPeriod").Chrono();
  const structs::Time now = sweep::Now(clock);
  std::vector<Changed<Transfer>> due;
  sweep::Walk<Transfer>(kStep, page->entries, DecodeTransfer,
                        [&](Transfer& t, const kv::KVEntry& e) {
                          if (!Timed(kStep, t.Lastupdatedat, "last_updated_at", e)) return;
                          if (now.Sub(t.Lastupdatedat) > period) Keep(due, std::move(t));
                        });
  std::string next = page->more ? page->last_key : std::string();
  // The upload ids go with the transfers: read them while they are there.
  auto gone = TransferGone();
  std::vector<std::vector<TransferFile>> uploads(gone ? due.size() : 0);
  for (size_t i = 0; i < uploads.size(); ++i) {
    if (auto listed = ListUploadIDs(due[i].rec.Domain, due[i].rec.ID); listed.ok()) {
      uploads[i] = std::move(*listed);
    }
  }
  Status s =
      sweep::ApplyBounded<Changed<Transfer>>("delCompletedTransfers", due, BuildRetentionDeletes);
  // A transfer whose condition failed (kicked again meanwhile) is still
  // there, and keeps what it left.
  for (size_t i = 0; i < uploads.size(); ++i) {
    auto still = GetTransferFromDB(due[i].rec.Domain, due[i].rec.ID, false);
    if (still.ok() || still.code() != 404) continue;
    (*gone)(due[i].rec, uploads[i]);
  }
  return Result<std::string>(std::move(next), std::move(s));
}

Status KickSyncSessions(bool allow_parallel, const sweep::Clock& clock) {
  constexpr std::string_view kStep = "sweepSyncSessions";
  return Kick<Session>(
      kStep, "kickSyncSessions", SyncLevel::kSession, DecodeSession,
      [&](Session& s, const structs::Time& now, const kv::KVEntry& e) {
        if (!DueForKick(kStep, s, allow_parallel, now, e)) return false;
        Requeue(s, now, false, true);
        return true;
      },
      BuildSessionKicks, clock, kSessionCompletedFamily);
}

Status KickSyncTransfers(bool allow_parallel, const sweep::Clock& clock) {
  constexpr std::string_view kStep = "sweepSyncTransfers";
  return Kick<Transfer>(
      kStep, "kickSyncTransfers", SyncLevel::kTransfer, DecodeTransfer,
      [&](Transfer& t, const structs::Time& now, const kv::KVEntry& e) {
        if (!DueForKick(kStep, t, allow_parallel, now, e)) return false;
        if (t.Spec->Parallel > kMaxParallelSessions) {
          sweep::LogUndecodable(kStep, e,
                                "parallel " + std::to_string(t.Spec->Parallel) + " is out of range");
          return false;
        }
        t.Status = TransferStatus::kEnqueued;
        t.LastEnqueuedAt = now;
        t.Lastupdatedat = now;
        return true;
      },
      BuildTransferKicks, clock, kTransferCompletedFamily);
}

}  // namespace brimlet::db
