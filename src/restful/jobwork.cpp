#include "restful/jobwork.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include "authauth/access.h"
#include "authauth/authorize.h"
#include "confile/confile.h"
#include "db/share.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/file_common.h"
#include "restful/storage_system.h"
#include "restful/tasks.h"
#include "xfer/partree/partree.h"
#include "xfer/storage/paths.h"

namespace brimlet::restful {
namespace {

using db::FilesJob;
using db::TransferStatus;

constexpr int64_t kCatchupPage = 10;
constexpr auto kUpdateEvery = std::chrono::seconds(2);
constexpr auto kRewatchPause = std::chrono::milliseconds(200);

// Waits `d` unless stopped first; false when stopped.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Stores the progress every two seconds and reads an abort back; ends at
// the first tick after the job left running.
void UpdateJob(std::shared_ptr<FilesJob> job, std::stop_token stop) {
  while (pause(stop, kUpdateEvery)) {
    if (TransferStatus(job->Status) != TransferStatus::kRunning) return;
    (void)job->Update();
  }
}

// The joined path keeps the trailing "/" the spec's path was given with.
std::string KeepSlash(std::string p, std::string_view path) {
  if (!path.empty() && path.back() == '/' && (p.empty() || p.back() != '/')) p += "/";
  return p;
}

std::string JoinKeepSlash(std::string_view a, std::string_view path) {
  return KeepSlash(xfer::storage::Join(a, path), path);
}

// What a worker holds once the job is read and its storage opened.
struct Run {
  std::shared_ptr<FilesJob> job;
  std::shared_ptr<const logger::Logger> log;
  std::optional<db::JWTToken> claims;
  Backend be;
  int last_status = 200;
  bool claimed = false;
};

void completeJob(Run& run) {
  FilesJob& job = *run.job;
  run.log->Info().Msg("job done");
  const std::string me = confile::Current()->ServerID;
  if (run.last_status == 409 || (!job.MachineID.empty() && job.MachineID != me)) return;
  // A job that failed before it was ours is completed only while it still
  // waits in the queue: another node may have claimed it meanwhile.
  if (!run.claimed) {
    auto fresh = db::GetFilesJobFromDB(job.Domain, job.ID, false);
    if (!fresh.ok() || TransferStatus(fresh->Status) != TransferStatus::kEnqueued) return;
  }
  if (TransferStatus(job.Status) != TransferStatus::kAborted) job.Status = TransferStatus::kCompleted;
  Status s = job.Complete();
  if (s.code >= 500) {
    run.log->Error().Str("error", s.error).Msg("");
  } else if (s.code != 200) {
    run.log->Warn().Int("status", s.code).Msg("");
  }
}

// The start both workers share: the job read again from the store (the
// queued copy may be stale), its run counted and marked running on this
// node. openStorage then authorises its token and opens the storage.
Result<std::unique_ptr<Run>> prepare(const FilesJob& queued) {
  auto fresh = db::GetFilesJobFromDB(queued.Domain, queued.ID, true);
  if (!fresh.ok()) return fresh.status();
  auto run = std::make_unique<Run>();
  run->job = std::make_shared<FilesJob>(std::move(*fresh));
  FilesJob& job = *run->job;
  run->log = std::make_shared<const logger::Logger>(
      logger::Get()->With().Str("id", job.ID).Str("action", db::String(job.Spec.Action)).Logger());
  job.Runs++;
  job.Status = TransferStatus::kRunning;
  job.MachineID = confile::Current()->ServerID;
  return run;
}

Status openStorage(Run& run, const std::vector<db::PermissionEnum>& perms) {
  FilesJob& job = *run.job;
  db::Token token;
  Status s = token.SetToken(job.Spec.Token.Value());
  if (!s.ok()) return s;
  auto aa = authauth::AA(job.Spec.Storage, job.Spec.Share, perms, token, job.Domain);
  if (!aa.ok()) return aa.status();
  run.claims = aa->claims;
  if (run.claims && !run.claims->Source.Share.empty() && run.claims->Source.Share != job.Spec.Share) {
    return Status(403, "share access is not authorized");
  }
  std::shared_ptr<db::Storage> storage;
  std::shared_ptr<db::Share> share;
  if (aa->share) share = std::make_shared<db::Share>(*aa->share);
  if (aa->storage) {
    storage = std::make_shared<db::Storage>(*aa->storage);
  } else {
    if (aa->user.Role != db::UserRole::kSuper) return Status(403, "not super user");
    auto [root_share, root_storage] = db::GetLocalRootShareStorage();
    storage = std::make_shared<db::Storage>(root_storage);
    share = std::make_shared<db::Share>(root_share);
  }
  auto be = getStorageSystem(storage, share);
  if (!be.ok()) return be.status();
  run.be = std::move(*be);
  return Status::OK();
}

Status checkPath(Run& run, const std::string& path, std::string* resolved) {
  auto& fs = *run.be.fs;
  if (run.claims) {
    db::JWTToken c = *run.claims;
    Status s = authauth::JWTPathsAccessPath(&c, path);
    if (!s.ok()) return s;
  }
  if (fs.OutofScope(path)) return Status(400, "path out of scope");
  auto res = fs.EvalSymlink(path);
  if (!res.ok()) return res.status();
  const std::string p = res->FI ? res->FI->Path() : res->Path;
  if (fs.OutofScope(p)) return Status(400, "evaled path out of scope ");
  *resolved = p;
  return Status::OK();
}

// Claims the job; with the claim, the status task runs until the end.
bool claim(Run& run, std::jthread& updater, Status* failed) {
  Status s = run.job->Run();
  run.last_status = s.code;
  if (s.code == 409) {
    run.log->Warn().Str("id", run.job->ID).Msg("job run conflict");
    return false;
  }
  if (!s.ok()) {
    *failed = s;
    return false;
  }
  run.claimed = true;
  updater = std::jthread([job = run.job](std::stop_token st) { UpdateJob(job, st); });
  run.log->Info().Msg("job started");
  return true;
}

template <class Body>
Status work(const FilesJob& queued, std::vector<db::PermissionEnum> perms, Body body) {
  auto run = prepare(queued);
  if (!run.ok()) return run.status();
  Run& r = **run;
  std::jthread updater;
  Status failed = openStorage(r, perms);
  if (failed.ok()) failed = body(r, updater);
  if (!failed.ok()) r.job->Err = failed.error;
  updater.request_stop();
  if (updater.joinable()) updater.join();
  completeJob(r);
  return failed;
}

bool filterAsksSomething(const FilesJob& job) {
  if (!job.Spec.Filters) return false;
  return job.Spec.Filters->Valid();
}

// A worker's failure is stored in its job record; nobody waits on the
// status it returns.
void startWorker(const FilesJob& job, const JobWorkHooks& hooks, Tasks& workers) {
  switch (job.Spec.Action) {
    case db::FilesJobAction::kDelete:
      if (hooks.start) return hooks.start(job);
      workers.Start([job](std::stop_token) { (void)deleteFiles(job); });
      break;
    case db::FilesJobAction::kSearch:
      if (hooks.start) return hooks.start(job);
      workers.Start([job](std::stop_token) { (void)searchFiles(job); });
      break;
    default:
      break;
  }
}

// The start-up walk: the queued and then the running jobs, every page read
// at the revision of the first, so that a job queued meanwhile is either in
// the walk or after the returned revision, whichever side of the cursor it
// lands on. Entries changed before `since` were started already (a walk
// again after the watch lost its history) and are skipped.
Result<int64_t> jobCatchup(kv::KVI& c, int64_t since, const JobWorkHooks& hooks, Tasks& workers) {
  int64_t at = 0;
  for (std::string_view family : {db::kJobUserQueuePrefix, db::kJobUserRunningPrefix}) {
    std::string start(family);
    for (;;) {
      auto page = c.GetPrefixFromAt(start, family, true, kCatchupPage, at);
      if (!page.ok()) return page.status();
      if (at == 0) at = page->revision;
      for (const auto& e : page->iter.entries()) {
        start = e.key;
        if (e.fifth < since) continue;
        auto job = FilesJob::FromJSON(e.value);
        if (!job.ok()) {
          logger::Get()->Error().Str("error", job.error()).Msg("job unmarshal");
          continue;
        }
        startWorker(*job, hooks, workers);
      }
      if (hooks.after_page) hooks.after_page();
      if (!page->more || page->iter.size() == 0) break;
    }
  }
  return at;
}

}  // namespace

Status deleteFiles(const FilesJob& queued) {
  return work(queued, {db::PermissionEnum::kDelete, db::PermissionEnum::kList, db::PermissionEnum::kStat},
              [](Run& r, std::jthread& updater) -> Status {
                Status failed;
                if (!claim(r, updater, &failed)) return failed;
                FilesJob& job = *r.job;
                auto& fs = *r.be.fs;
                if (job.Spec.Filters) {
                  Status s = job.Spec.Filters->CompileFilters();
                  if (!s.ok()) return s;
                }
                if (!job.Spec.CD.empty()) {
                  Status s = fs.SetCD(job.Spec.CD);
                  if (!s.ok()) return s;
                }
                // As the file routes do: below an S3 bucket's root, keys
                // carry no leading "/".
                std::string path = FullPath(fs, job.Spec.Path);
                if (!path.empty()) path = KeepSlash(std::move(path), job.Spec.Path);
                std::string resolved;
                Status s = checkPath(r, path, &resolved);
                if (!s.ok()) return s;
                return fs.RemoveAll(resolved, r.job, nullptr);
              });
}

Status searchFiles(const FilesJob& queued) {
  return work(queued, {db::PermissionEnum::kList, db::PermissionEnum::kStat},
              [](Run& r, std::jthread& updater) -> Status {
                FilesJob& job = *r.job;
                auto& fs = *r.be.fs;
                Status s = fs.SetCD(JoinKeepSlash(job.Spec.CD, job.Spec.Path));
                if (!s.ok()) return s;
                std::string resolved;
                s = checkPath(r, fs.GetCD(), &resolved);
                if (!s.ok()) return s;
                Status failed;
                if (!claim(r, updater, &failed)) return failed;
                if (job.Spec.Filters) {
                  s = job.Spec.Filters->CompileFilters();
                  if (!s.ok()) return s;
                }
                if (!filterAsksSomething(job)) return Status(400, "filter is invalid");
                return fs.Search(r.job);
              });
}

Status JobWork(std::stop_token stop, const JobWorkHooks& hooks) {
  logger::Get()->Info().Msg("job spin started");
  // The workers run a job to its end once they claimed it, so that no job
  // is left running without its worker: the watcher's end waits for them.
  Tasks workers;
  auto client = kv::Store();
  if (!client.ok()) return client.status();
  std::unique_ptr<kv::KVI> c = std::move(*client);
  auto caught = jobCatchup(*c, 0, hooks, workers);
  if (!caught.ok()) {
    (void)kv::PushKV(std::move(c));
    return caught.status();
  }
  // Everything up to `next` - 1 has been handed to a worker, by the walk or
  // by the watch; a watch started again resumes there.
  int64_t next = *caught + 1;
  auto watch = c->Watch(db::kJobUserQueuePrefix, true, false, true, next, stop);
  bool compacted = false;
  for (;;) {
    kv::WatchMessage m;
    auto got = watch->Next(&m, std::chrono::milliseconds(500));
    if (stop.stop_requested()) break;
    if (got == kv::WatchChannel::Recv::kTimeout) continue;
    if (got == kv::WatchChannel::Recv::kClosed) {
      // The store ended the watch (a lost member, a compaction): go on from
      // where it stopped; when that history is gone, walk again what was
      // changed since.
      while (compacted && !stop.stop_requested()) {
        auto again = jobCatchup(*c, next, hooks, workers);
        if (again.ok()) {
          next = std::max(next, *again + 1);
          compacted = false;
        } else {
          logger::Get()->Error().Str("error", again.error()).Msg("job catchup");
          pause(stop, kRewatchPause);
        }
      }
      if (!pause(stop, kRewatchPause)) break;
      watch = c->Watch(db::kJobUserQueuePrefix, true, false, true, next, stop);
      continue;
    }
    if (m.compact_revision > 0) compacted = true;
    if (m.IsProgressNotify()) next = std::max(next, m.revision + 1);
    for (const auto& ev : m.events) {
      next = std::max(next, ev.mod_revision + 1);
      if (ev.type != kv::EventType::Put) continue;
      auto job = FilesJob::FromJSON(ev.value);
      if (job.ok()) startWorker(*job, hooks, workers);
    }
  }
  watch->Cancel();
  (void)kv::PushKV(std::move(c));
  return Status::OK();
}

}  // namespace brimlet::restful
