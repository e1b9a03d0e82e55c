#include "restful/session_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <thread>

#include "authauth/authorize.h"
#include "client/client.h"
#include "confile/confile.h"
#include "db/operator.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "db/transfer_sweep.h"
#include "db/user_support.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/tasks.h"
#include "settings/settings.h"

namespace brimlet::restful {
namespace {

using db::TransferStatus;

// A watch the store ended is opened again after this pause.
constexpr auto kRewatchPause = std::chrono::seconds(1);
constexpr auto kProgressEvery = std::chrono::seconds(1);

std::atomic<std::shared_ptr<const Initiator>>& currentInitiator() {
  static std::atomic<std::shared_ptr<const Initiator>> current;
  return current;
}

// The engine's initiator, unless a test installed another.
Status runInitiator(client::Records records) {
  auto i = currentInitiator().load();
  if (i && *i) return (*i)(records);
  client::Client c(std::move(records));
  return c.Hello().status();
}

bool finished(TransferStatus s) { return s == TransferStatus::kAborted || s == TransferStatus::kCompleted; }

// The check of step "already running" and the registration belong
// together: two replays of one record must not both register, nor the
// loser unregister the winner.
std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}

// How often a queued record looks whether the earlier run of its session
// has left the registry.
constexpr auto kEndingRunPoll = std::chrono::milliseconds(20);

// Whether a queued record is a new queueing of a session whose earlier run
// this node still holds: queued for another run (a re-queued transfer), or
// the earlier run is already ending (aborted or completed, not yet out).
// A replay of the record that the run itself came from is neither.
bool QueuedAfter(const db::Session& queued, const db::Session& registered) {
  return queued.LastEnqueuedAt != registered.LastEnqueuedAt || finished(registered.Status);
}

// Whether a session served here is the far side of an earlier run of the
// queued one, initiated by this very node: that run's initiator is gone,
// and its served side only waits for a peer that will not come back.
bool ServesEarlierRun(const db::Session& served, const db::Session& queued) {
  return served.Localhost && served.TransferID == queued.TransferID &&
         served.LastEnqueuedAt < queued.LastEnqueuedAt;
}

// The session's entry in the initiated registry, from the check to the end
// of the run (before its completion).
class Registration {
 public:
  // Nullptr while the session runs or is served here; a new queueing of it
  // waits for the earlier run to leave instead, which would otherwise be
  // the last run, and its end the end of the new one. The served side of
  // an earlier run that this node sent to itself is ended first.
  static std::unique_ptr<Registration> Take(const std::shared_ptr<db::Session>& s, std::stop_token stop) {
    for (;;) {
      {
        std::lock_guard lock(registryMutex());
        auto earlier = db::InitiatedSessions().Get(s->ID);
        auto served = db::ServedSessions().Get(s->ID);
        if (!earlier && !served) {
          db::InitiatedSessions().Set(s->ID, s);
          return std::unique_ptr<Registration>(new Registration(s));
        }
        if (earlier) {
          if (!QueuedAfter(*s, *earlier)) return nullptr;
        } else if (ServesEarlierRun(*served, *s)) {
          served->Status = TransferStatus::kAborted;
          served->Exit();
        } else {
          return nullptr;
        }
      }
      if (!SleepFor(stop, kEndingRunPoll)) return nullptr;
    }
  }
  ~Registration() {
    std::lock_guard lock(registryMutex());
    if (db::InitiatedSessions().Get(s_->ID) == s_) db::InitiatedSessions().Set(s_->ID, nullptr);
  }

 private:
  explicit Registration(std::shared_ptr<db::Session> s) : s_(std::move(s)) {}
  std::shared_ptr<db::Session> s_;
};

// What the run tells its completion step.
struct Outcome {
  int last_status = 200;  // of the transfer read or of the claim
  bool claimed = false;   // the claim held
  bool forced = false;    // and the run went on past its checks
};

void completeRun(db::Transfer& t, db::Session& s, const Outcome& o) {
  const std::string me = confile::Current()->ServerID;
  if (o.last_status == 409 || (!s.MachineID.empty() && s.MachineID != me)) return;
  if (TransferStatus(s.Status) != TransferStatus::kAborted) s.Status = TransferStatus::kCompleted;
  // A record that was never ours is completed only while it still waits
  // in the queue, so that a node that claimed it meanwhile keeps its run.
  Status c = db::Operator().CompleteSession(t, s, {o.forced, !o.claimed});
  if (c.code == 200 && c.error.empty()) return;
  if (!c.error.empty()) {
    s.Log.Error().Err(c.error).Msg("");
  } else {
    s.Log.Warn().Int("status", c.code).Msg("CompleteSession");
  }
}

// Steps from the registration to the end of the engine's run.
Status runRegistered(std::shared_ptr<db::Transfer> t, std::shared_ptr<db::Session> s, Outcome& o) {
  const std::string me = confile::Current()->ServerID;
  // The session runs on the transfer's spec, tokens included; sharing it
  // lets a rate read back for one reach the other.
  s->Spec = t->Spec;
  // Store reads: an election fails them for a moment, not the session.
  auto target = db::RetryTransient([&] { return authauth::AASession(*s, *t); });
  if (!target.ok()) {
    s->Err = target.error();
    s->Status = TransferStatus::kCompleted;
    return Status(200, target.error());
  }
  if (s->Spec->Parallel >= 2 && !settings::GetBool("AllowParallelSessions")) {
    s->Err = "parallel is not allowed";
    s->Status = TransferStatus::kCompleted;
    return Status::OK();
  }
  s->Runs++;
  s->Err.clear();
  s->Storage = target->storage;
  s->Share = target->share;
  const db::StorageSettings* st = s->Storage ? &s->Storage->Settings : nullptr;
  const db::ShareSettings* sh = s->Share ? &s->Share->Settings : nullptr;
  s->Log.SetLevel(settings::GetEqualLogLevel("EqualTransferLogLevel", {st, sh, s->Spec->TransferSpecSettings}));
  s->AD = db::NewAD();
  s->Progress = std::shared_ptr<db::ProgressBar>(s->AD, &s->AD->ProgressBar);
  s->MachineID = me;

  Status claim = db::Operator().RunSession(*t, *s);
  o.last_status = claim.code;
  if (!claim.error.empty()) {
    s->Err = claim.error;
    s->Log.Error().Err(claim.error).Msg("run session");
    return claim;
  }
  if (claim.code != 200) {
    s->Log.Warn().Msg("run session conflict");
    return Status(claim.code, "");
  }
  o.claimed = true;
  if (finished(t->Status) || TransferStatus(s->Status) != TransferStatus::kRunning || s->MachineID != me) {
    return Status::OK();
  }
  o.forced = true;

  const auto& knobs = s->Spec->TransferSpecSettings;
  std::jthread reporter;
  if (settings::GetBool("ReportFile", {knobs}) || knobs.BroadcatFile.value_or(false)) {
    reporter = std::jthread([s] { (void)db::Operator().ReportFileList(*s); });
  }
  std::jthread status([t, s](std::stop_token st) { reportProgress(*t, *s, st); });
  // "started" is the engine's record: its Hello logs it with the start
  // time it sets, once per run; a second one here would double it.
  Status run = runInitiator({t, s, target->storage, target->share});
  if (!run.error.empty()) {
    s->Err = run.error;
    s->Log.Error().Msg(run.error);
  }
  // The finished-file list ends with the run, whether or not the engine's
  // report stream got to close it.
  s->AD->ProgressBar.FileList->Close();
  status.request_stop();
  status.join();
  if (reporter.joinable()) reporter.join();
  s->Progress->ComputeProgress();
  s->Log.Info().RawJSON("final progress", s->Progress->String()).Msg("");
  s->Log.Info().Msg("complete");
  return Status(claim.code, run.error);
}

}  // namespace

void SetInitiator(Initiator initiator) {
  if (!initiator) {
    currentInitiator().store(nullptr);
    return;
  }
  currentInitiator().store(std::make_shared<const Initiator>(std::move(initiator)));
}

Result<int64_t> catchEnqueued() {
  auto c = db::rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  // Read in a transaction, which is linearizable: a member that lags would
  // not know the latest queued records, and a replay from its answer could
  // start past one that no node then ever runs.
  const std::string family(db::kSessionQueuedFamily);
  auto read = (*c)->Multiop({.reads = {family + "?keyonly=1"}});
  if (!read.ok()) return read.status();
  int64_t oldest = 0;
  for (const auto& e : read->iter.entries()) {
    if (e.key.size() <= family.size()) continue;  // the family's own key queues nothing
    if (oldest == 0 || e.create_revision < oldest) oldest = e.create_revision;
  }
  return oldest;
}

Status RunSession(std::shared_ptr<db::Session> s, std::stop_token stop) {
  if (!s) return Status(400, "no session");
  s->Log = logger::Get()->With().Str("session", s->ID).Logger();
  auto reg = Registration::Take(s, stop);
  if (!reg) return Status(409, "already running");
  std::stop_callback exit_on_stop(stop, [s] { s->Exit(); });
  auto got = db::Operator().GetTransferFromDB(s->Domain, s->TransferID, true);
  // The store may be electing a leader just as the queued record arrives:
  // the read is tried again rather than leaving the record queued for the
  // reaper to time out unrun.
  for (auto pause = std::chrono::milliseconds(200);
       !got.ok() && db::TransientStoreError(got.error()) && pause <= std::chrono::seconds(4); pause *= 2) {
    s->Log.Warn().Err(got.error()).Msg("run session");
    if (!SleepFor(stop, pause)) return got.status();
    got = db::Operator().GetTransferFromDB(s->Domain, s->TransferID, true);
  }
  if (!got.ok()) return got.status();
  if (!*got) return Status(404, "no such transfer");
  std::shared_ptr<db::Transfer> t = *got;
  if (finished(t->Status)) {
    s->Log.Warn().Msg("transfer not active");
    return Status::OK();
  }
  Outcome o;
  Status result;
  try {
    result = runRegistered(t, s, o);
  } catch (const std::exception& e) {
    // Whatever broke, the session is not left claimed and running here.
    s->Err = e.what();
    s->Log.Error().Err(e.what()).Msg("run session");
    result = Status(500, e.what());
  }
  reg.reset();
  completeRun(*t, *s, o);
  return result;
}

void reportProgress(db::Transfer& t, db::Session& s, std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kProgressEvery;
    if (!SleepUntil(stop, next)) return;
    if (TransferStatus(s.Status) != TransferStatus::kRunning) return;
    if (s.Progress) s.Progress->ComputeProgress();
    Status u = db::Operator().UpdateSession(t, s);
    if (!u.error.empty()) s.Log.Error().Err(u.error).Msg("");
    if (s.Progress) s.Log.Info().RawJSON("progress", s.Progress->String()).Msg("");
  }
}

namespace {

// Starts the run of one queued value, or logs why it cannot.
void startRun(Tasks& runs, const std::string& value) {
  auto s = db::GetSessionFromRequestBody(value);
  if (!s.ok()) {
    logger::Get()->Error().Err(s.error()).Str("value", value).Msg("spin session");
    return;
  }
  auto session = std::make_shared<db::Session>(std::move(*s));
  runs.Start([session](std::stop_token st) { (void)RunSession(session, st); });
}

// Pauses after a start, and while this node runs and serves as many
// sessions as it may. False once stopped.
bool throttle(std::stop_token stop, std::chrono::nanoseconds delay, int64_t max) {
  if (!SleepFor(stop, delay)) return false;
  while (static_cast<int64_t>(db::InitiatedSessions().Len() + db::ServedSessions().Len()) >= max) {
    if (!SleepFor(stop, delay)) return false;
  }
  return true;
}

using Seen = std::set<std::pair<std::string, std::string>>;

// The queue family as it stands, each record a run; what it started.
Result<Seen> runQueueAsItStands(kv::KVI& client, Tasks& runs, std::stop_token stop,
                                std::chrono::nanoseconds delay, int64_t max) {
  // Linearizable, as the replay's start is: see catchEnqueued.
  const std::string family(db::kSessionQueuedFamily);
  auto page = client.Multiop({.reads = {family}});
  if (!page.ok()) return page.status();
  Seen seen;
  for (const auto& e : page->iter.entries()) {
    if (e.key.size() <= family.size()) continue;
    seen.emplace(e.key, e.value);
    startRun(runs, e.value);
    if (!throttle(stop, delay, max)) break;
  }
  return seen;
}

}  // namespace

Status spinSession(bool league, std::stop_token stop) {
  auto log = logger::Get();
  log->Info().Msg("session spin started");
  if (!league) (void)db::SweepRunningSessions(confile::Current()->ServerID);
  auto from = catchEnqueued();
  if (!from.ok()) return from.status();
  auto client = db::rec::StoreClient::Take();
  if (!client.ok()) return client.status();
  kv::KVI& kvc = *(*client).operator->();
  const std::chrono::nanoseconds delay = settings::GetMinDuration("SessionSpinDelay").Chrono();
  const int64_t max = std::max<int64_t>(1, settings::GetMinInt64("MaxConcurrentSessions"));
  // Declared after the client: the runs end before it goes back.
  Tasks runs;
  int64_t start = *from;
  for (;;) {
    auto watch = kvc.Watch(db::kSessionQueuedFamily, true, false, true, start, stop);
    Seen seen;
    if (start == 0) {
      // A watch from the present misses what was queued between the read
      // that found nothing to replay and the watch's start: the queue is
      // read once more now that the watch stands, and a record that both
      // deliver in the same form runs once.
      for (;;) {
        auto read = runQueueAsItStands(kvc, runs, stop, delay, max);
        if (read.ok()) {
          seen = std::move(*read);
          break;
        }
        log->Error().Err(read.error()).Msg("spin session");
        if (!SleepFor(stop, kRewatchPause)) break;
      }
    }
    int64_t compacted_at = 0;
    for (;;) {
      kv::WatchMessage m;
      auto got = watch->Next(&m, std::chrono::milliseconds(500));
      if (stop.stop_requested()) {
        watch->Cancel();
        return Status::OK();
      }
      if (got == kv::WatchChannel::Recv::kTimeout) continue;
      if (got == kv::WatchChannel::Recv::kClosed) break;
      if (m.compact_revision > 0) compacted_at = m.compact_revision;
      for (const auto& ev : m.events) {
        if (ev.type != kv::EventType::Put) continue;
        if (seen.erase({ev.key, ev.value}) > 0) continue;
        startRun(runs, ev.value);
        if (!throttle(stop, delay, max)) {
          watch->Cancel();
          return Status::OK();
        }
      }
    }
    watch->Cancel();
    // A node whose watch ended would otherwise run no queued session again.
    log->Warn().Int("compacted", compacted_at).Msg("session watch ended");
    if (!SleepFor(stop, kRewatchPause)) return Status::OK();
    if (compacted_at > 0) {
      // The replay is gone: the queue as it stands stands for it, read
      // once the new watch from the present stands.
      start = 0;
      continue;
    }
    for (;;) {
      auto next = catchEnqueued();
      if (next.ok()) {
        start = *next;
        break;
      }
      log->Error().Err(next.error()).Msg("spin session");
      if (!SleepFor(stop, kRewatchPause)) return Status::OK();
    }
  }
}

}  // namespace brimlet::restful
