/*
 * Starts the loops the settings allow, one task each, and returns while they run. The reaper is
 * where the node takes its turn at the primary role; the retention and kick loops read the outcome
 * through works() and sit out a tick when it says no, while the queue watchers and the sweep of
 * partial files run without asking. In the ticking loops a failed database pass is logged and
 * tried again on a later tick.
 */
#include "restful/transfer_bg.h"

#include <chrono>
#include <string>

#include "confile/confile.h"
#include "db/event.h"
#include "db/filesjob.h"
#include "db/session.h"
#include "db/transfer_sweep.h"
#include "logger/logger.h"
#include "restful/jobwork.h"
#include "restful/leftovers.h"
#include "restful/session_runner.h"
#include "settings/settings.h"

namespace brimlet::restful {
namespace {

using Clock = std::chrono::steady_clock;
using Pass = std::function<Result<std::string>(const std::string& start, int64_t batch, std::stop_token stop)>;

// A ticker: the next tick a period after the last, never in the past.
class Ticker {
 public:
  // The floor of one clock unit keeps a zero or negative period from stalling next_ or moving it
  // back. The first tick comes one period after the start, not at once.
  explicit Ticker(std::chrono::nanoseconds period)
      : period_(std::max(std::chrono::duration_cast<Clock::duration>(period), Clock::duration(1))),
        next_(Clock::now() + period_) {}
  // Waits for the next tick; false once stopped.
  bool Wait(std::stop_token stop) {
    if (!SleepUntil(stop, next_)) return false;
    next_ += period_;
    // After slow work one late tick comes at once and the other missed ones are dropped. With a
    // period of 10 s and a tick at 100 whose work ends at 135, the tick due at 110 fires at 135,
    // 120 is already past, and the next is set to 145.
    if (next_ < Clock::now()) next_ = Clock::now() + period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// The names are kept as bare pointers for as long as the loop runs, so they have to be string
// literals or live as long.
struct Retention {
  const char* started;   // info, at the start
  const char* interval;  // knob of the period
  const char* batch;     // knob of the page size; none: 50
  const char* debug;     // debug message of a working tick; none: no record
  const char* failed;    // prefix of the error record
  Pass pass;
};

}  // namespace

TransferBG::TransferBG(TransferBGOptions o)
    : league_(settings::GetBool("League")), server_id_(confile::Current()->ServerID) {
  const auto timeout = settings::GetMinDuration("StatusTimeout").Chrono();
  role_ = std::make_unique<db::AlphaRole>(server_id_, timeout);
  auto job_work = o.job_work ? o.job_work : [](std::stop_token st) { return JobWork(st); };
  const bool allow_transfer = settings::GetBool("AllowTransfer");
  const bool allow_job = settings::GetBool("AllowFileJob");

  auto retention = [this](Retention r) {
    // The task keeps its own copy of r, because this lambda and its argument are gone once the
    // constructor returns while the loop runs on.
    loops_.Start([this, r](std::stop_token stop) {
      auto log = logger::Get();
      log->Info().Msg(r.started);
      // Interval and batch size are read once, when the loop starts, and hold until it ends.
      Ticker tick(settings::GetMinDuration(r.interval).Chrono());
      const int64_t batch = r.batch ? settings::GetMinInt64(r.batch) : 50;
      std::string start;
      while (tick.Wait(stop)) {
        // start is left alone on a skipped tick, so a node that regains the role goes on from its
        // own last position.
        if (!works()) continue;
        if (r.debug) log->Debug().Str("machine_id", server_id_).Str("op", "retention").Msg(r.debug);
        auto next = r.pass(start, batch, stop);
        // A failed pass still says where the next one starts.
        start = next.has_value() ? *next : std::string();
        if (!next.ok()) log->Error().Msg(std::string(r.failed) + next.error());
      }
    });
  };

  retention({"event retention started", "EventRetentionInterval", nullptr, nullptr, "runEventRetention: ",
             [](const std::string& start, int64_t batch, std::stop_token stop) {
               // This pass hands the stop token on. The two retention passes below do not, so a
               // stop has to wait for their current call to return.
               return db::BGCleanEvents(start, batch, stop);
             }});
  if (allow_transfer) {
    loops_.Start([this](std::stop_token st) {
      Status s = spinSession(league_, st);
      if (!s.ok()) logger::Get()->Error().Err(s.error).Msg("spin session");
    });
    retention({"transfer retention started", "TransferRetentionInterval", "TransferRetentionBatchSize", "transfer",
               "runTransferRetention: ", [](const std::string& start, int64_t batch, std::stop_token) {
                 return db::CleanCompletedTransfers(start, batch);
               }});
    // The partial files sit on the node that wrote them, which may have
    // been down when their transfer was removed: every node looks after
    // its own, primary or not.
    loops_.Start([](std::stop_token stop) {
      Ticker tick(settings::GetMinDuration("TransferRetentionInterval").Chrono());
      while (tick.Wait(stop)) {
        (void)SweepPartialLeftovers(settings::GetMinDuration("TransferRetentionPeriod").Chrono());
      }
    });
  }
  if (allow_job) {
    loops_.Start([job_work](std::stop_token st) {
      Status s = job_work(st);
      if (!s.ok()) logger::Get()->Error().Err(s.error).Msg("job spin");
    });
    retention({"job retention started", "JobRetentionInterval", "JobRetentionBatchSize", "job", "runJobRetention: ",
               [](const std::string& start, int64_t batch, std::stop_token) {
                 return db::CleanCompletedJobs(start, batch);
               }});
  }
  if (!allow_transfer && !allow_job) return;
  loops_.Start([this](std::stop_token st) { reapActiveJobs(st); });
  if (settings::GetBool("AllowSync") || settings::GetBool("AllowRepeatFileJob")) {
    loops_.Start([this](std::stop_token st) { kickRepeatJobs(st); });
  }
}

// Members go in reverse order, so loops_ stops and joins its tasks while role_ and server_id_
// still exist.
TransferBG::~TransferBG() = default;

bool TransferBG::IsAlpha() const { return league_ && role_->IsAlpha(); }

// Without league the node does the work on each tick, although IsAlpha() is false then; with
// league both give the same answer.
bool TransferBG::works() const { return !league_ || role_->IsAlpha(); }

void TransferBG::reapActiveJobs(std::stop_token stop) {
  auto log = logger::Get();
  log->Info().Msg("active job reap started");
  const auto timeout = settings::GetMinDuration("StatusTimeout").Chrono();
  Ticker tick(settings::GetMinDuration("StatusInterval").Chrono());
  const bool allow_job = settings::GetBool("AllowFileJob");
  const bool allow_transfer = settings::GetBool("AllowTransfer");
  while (tick.Wait(stop)) {
    if (league_) {
      // Turn comes first in the tick, as this is the one loop that calls it. If it fails, the tick
      // is given up even when the node held the role before.
      if (Status s = role_->Turn(); !s.ok()) {
        log->Error().Msg("reapActiveJobs: " + s.error);
        continue;
      }
      if (!role_->IsAlpha()) continue;
    }
    log->Debug().Str("machine_id", server_id_).Str("op", "reap").Msg("active jobs");
    if (allow_transfer) {
      // The passes do not depend on each other: a failure is logged and the next one still runs.
      if (Status s = db::ReapTimedoutSessions(timeout); !s.ok()) log->Error().Msg("reapActiveSessions: " + s.error);
      if (Status s = db::ReapTimedoutTransfers(timeout); !s.ok()) {
        log->Error().Msg("reapActiveTransfers: " + s.error);
      }
    }
    if (allow_job) {
      if (Status s = db::ReapTimedoutJobs(timeout); !s.ok()) log->Error().Msg("reapActiveFilesJobs: " + s.error);
    }
  }
}

void TransferBG::kickRepeatJobs(std::stop_token stop) {
  auto log = logger::Get();
  log->Info().Msg("repeat transfer/session/job spin started");
  Ticker tick(settings::GetMinDuration("StatusInterval").Chrono());
  const bool allow_parallel = settings::GetBool("AllowParallelSessions");
  const bool allow_sync = settings::GetBool("AllowSync");
  const bool allow_repeat = settings::GetBool("AllowRepeatFileJob");
  // The repeat pass walks its family a few pages per tick; where it stopped
  // moves on only on ticks that worked.
  std::string repeat_start;
  while (tick.Wait(stop)) {
    if (!works()) continue;
    if (allow_sync) {
      if (Status s = db::KickSyncSessions(allow_parallel); !s.ok()) log->Error().Err(s.error).Msg("kickSyncSessions");
      if (Status s = db::KickSyncTransfers(allow_parallel); !s.ok()) {
        log->Error().Err(s.error).Msg("kickSyncTransfers");
      }
    }
    if (allow_repeat) {
      auto next = db::KickRepeatJobs(repeat_start);
      // Taken over even from a failed pass, as long as it returned a position; without one the
      // position is cleared.
      repeat_start = next.has_value() ? *next : std::string();
      if (!next.ok()) log->Error().Err(next.error()).Msg("KickRepeatJobs");
    }
  }
}

std::unique_ptr<TransferBG> StartTransferBG(TransferBGOptions o) {
  return std::make_unique<TransferBG>(std::move(o));
}

}  // namespace brimlet::restful
