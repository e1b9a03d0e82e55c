// The periodic passes over files jobs: retention, repeat kicks and the
// time-out of abandoned jobs, each an instance of the sweep frame.
#include <set>
#include <utility>

#include "db/event.h"
#include "db/filesjob.h"
#include "db/keys.h"

namespace brimlet::db {

namespace {

Result<FilesJob> Decode(std::string_view text) { return FilesJob::FromJSON(text); }

using Jobs = std::span<const FilesJob>;

// ---- retention ---------------------------------------------------------------

void BuildDeletes(Jobs jobs, kv::Multiops& ops) {
  for (const auto& j : jobs) {
    ops.exist_keys.push_back(j.CompletedKey());
    for (auto&& k : {j.UserQueueKey(), j.StorageQueueKey(), j.UserRunningKey(),
                     j.StorageRunningKey(), j.CompletedKey(), j.UserIndexKey(),
                     j.StorageIndexKey(), j.Key(), j.SecretKey(), j.SearchResultPrefix()}) {
      ops.then_deletes.push_back(k);
    }
  }
}

bool DueForRetention(const FilesJob& j, std::chrono::nanoseconds period,
                     const structs::Time& now) {
  if (!j.Spec.Repeat.Level.empty()) {
    // No settings layer carries this knob: it is the job's own until.
    const settings::Time until = settings::GetMinTime("JobRepeatUntil", {j.Spec.Repeat});
    if (until > now.TimePoint()) return false;
  }
  return j.Lastupdatedat.Add(period) < now;
}

// ---- repeat --------------------------------------------------------------------

bool DueForRepeat(const FilesJob& j, const structs::Time& now) {
  const auto& r = j.Spec.Repeat;
  // A repeating job always carries its until; one written without it is
  // outside its window (and so left to retention).
  if (!r.JobRepeatUntil || *r.JobRepeatUntil < now.TimePoint()) return false;
  if (j.Err.find("expire") != std::string::npos) return false;
  const bool since_update = r.JobRepeatIntervalSinceLastUpdatedat.value_or(false);
  const structs::Time& ref = since_update ? j.Lastupdatedat : j.LastEnquequedAt;
  const settings::Duration interval = settings::GetMaxDuration("BiggerJobRepeatInterval", {r});
  return now.Sub(ref) > interval.Chrono();
}

void BuildKicks(Jobs jobs, kv::Multiops& ops) {
  for (const auto& j : jobs) {
    const std::string json = j.ToJSON();
    ops.not_exist.push_back(j.UserQueueKey());
    ops.exist_keys.push_back(j.CompletedKey());
    ops.then_deletes.push_back(j.CompletedKey());
    ops.then_deletes.push_back(j.SearchResultPrefix());
    for (auto&& k : {j.UserIndexKey(), j.StorageIndexKey(), j.UserQueueKey(),
                     j.StorageQueueKey(), j.Key()}) {
      ops.then_puts.push_back({k, json});
    }
  }
}

// ---- time-out ------------------------------------------------------------------

void BuildTimeouts(Jobs jobs, kv::Multiops& ops) {
  for (const auto& j : jobs) {
    const std::string json = j.ToJSON();
    ops.not_exist.push_back(j.CompletedKey());
    for (auto&& k : {j.UserQueueKey(), j.UserRunningKey(), j.StorageQueueKey(),
                     j.StorageRunningKey()}) {
      ops.then_deletes.push_back(k);
    }
    for (auto&& k : {j.UserIndexKey(), j.StorageIndexKey(), j.Key(), j.CompletedKey()}) {
      ops.then_puts.push_back({k, json});
    }
    for (auto& e : GetEventPairs(j, "timeout")) ops.then_puts.push_back(std::move(e));
  }
}

}  // namespace

Result<std::string> CleanCompletedJobs(std::string_view start_key, int64_t batch_size,
                                       const sweep::Clock& clock) {
  auto page = sweep::ReadPage("sweepCompletedJobs", kJobCompletedPrefix, start_key, batch_size);
  if (!page.ok()) return Result<std::string>(std::string(), page.status());
  const std::chrono::nanoseconds period =
      settings::GetMinDuration("JobRetentionPeriod").Chrono();
  const structs::Time now = sweep::Now(clock);
  std::vector<FilesJob> due;
  sweep::Walk<FilesJob>("sweepCompletedJobs", page->entries, Decode,
                        [&](FilesJob& j, const kv::KVEntry&) {
                          if (DueForRetention(j, period, now)) due.push_back(std::move(j));
                        });
  // The walk goes on after this page while the family holds more, so jobs
  // behind a page with nothing due are reached on later passes.
  std::string next = page->more ? page->last_key : std::string();
  Status s = sweep::Apply<FilesJob>("delCompletedJobs", due, BuildDeletes, kJobSweepBatch);
  return Result<std::string>(std::move(next), std::move(s));
}

Result<std::string> KickRepeatJobs(std::string_view start_key, const sweep::Clock& clock) {
  const std::string family = Join(kJobCompletedPrefix, kJobRepeatMode);
  return sweep::WalkPages(
      "sweepRepeatJobs", family, start_key, kRepeatPageSize, kRepeatPagesPerPass,
      [&](const sweep::PageRead& page) {
        const structs::Time now = sweep::Now(clock);
        std::vector<FilesJob> due;
        sweep::Walk<FilesJob>("sweepRepeatJobs", page.entries, Decode,
                              [&](FilesJob& j, const kv::KVEntry&) {
                                if (DueForRepeat(j, now)) due.push_back(std::move(j));
                              });
        for (auto& j : due) {
          j.Status = TransferStatus::kEnqueued;
          j.Progress.Reset();
          j.LastEnquequedAt = j.Lastupdatedat = now;
        }
        // A page with nothing due does not end the pass: due jobs may
        // follow it.
        return sweep::PageVerdict{
            sweep::Apply<FilesJob>("kickRepeatJobs", due, BuildKicks, kJobSweepBatch), true};
      });
}

Status ReapTimedoutJobs(std::chrono::nanoseconds timeout, const sweep::Clock& clock) {
  auto read = sweep::ReadFamilies(
      "sweepTimedoutJobs",
      {std::string(kJobUserQueuePrefix), std::string(kJobUserRunningPrefix)});
  if (!read.ok()) return read.status();
  const structs::Time now = sweep::Now(clock);
  std::vector<FilesJob> idle;
  // A job found in both families (left over by an interrupted move) is
  // ended once, as first read.
  std::set<std::pair<std::string, std::string>> seen;
  sweep::Walk<FilesJob>("sweepTimedoutJobs", *read, Decode, [&](FilesJob& j, const kv::KVEntry&) {
    if (j.Lastupdatedat.Add(timeout) >= now) return;
    if (!seen.insert({j.Domain, j.ID}).second) return;
    idle.push_back(std::move(j));
  });
  for (auto& j : idle) {
    j.Err = std::string(String(static_cast<TransferStatus>(j.Status))) + " timeout";
    j.Status = TransferStatus::kCompleted;
    j.Lastupdatedat = now;
  }
  return sweep::Apply<FilesJob>("timeoutJobs", idle, BuildTimeouts, kJobSweepBatch);
}

}  // namespace brimlet::db
