// Files jobs: stored orders to delete or search files in one share, queued
// in the store, claimed by exactly one daemon, repeated on a schedule and
// swept when finished or abandoned.
//
//   auto job = GetFilesJobFromRequestBody(body);      // 400 "parse file jobs: ..."
//   job->ID = id; job->Domain = dom; job->Createdby = user; ...
//   job->Spec.Repeat.Until(claims);                    // repeating jobs only
//   Status s = job->Post();                            // 200 or 409
//
//   // a daemon's runner
//   auto j = GetFilesJobFromDB(dom, id, true);
//   j->Runs++; j->MachineID = server_id; j->Status = TransferStatus::kRunning;
//   if (j->Run().code == 200) { ... j->Update() every 2 s ...; j->Complete(); }
//
// A job lives under ten key families, all built from its domain, creator,
// storage, share, action, repeat mode and id; every state change is one
// conditional transaction that moves the job between its queue entries,
// running entries and completed entry and rewrites its record and list
// indexes together (no lock is held in the process). Keys are built from
// the job as the caller holds it, so callers pass the job as read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/files.h"
#include "db/listing.h"
#include "db/sweep.h"
#include "db/token.h"
#include "db/transfer.h"
#include "filters/filters.h"
#include "settings/settings.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

// ---- key families --------------------------------------------------------

inline constexpr std::string_view kJobPrefix = "korvel/jobm/dom";
inline constexpr std::string_view kJobUserIndexPrefix = "korvel/jobmidx/dom/user/sto/sha";
inline constexpr std::string_view kJobStorageIndexPrefix = "korvel/jobmidx/dom/sto/sha/usr";
inline constexpr std::string_view kJobUserQueuePrefix = "korvel/job/dom/usr/sto/sha/que";
inline constexpr std::string_view kJobStorageQueuePrefix = "korvel/job/dom/sto/sha/usr/que";
inline constexpr std::string_view kJobUserRunningPrefix = "korvel/job/dom/usr/sto/sha/rung";
inline constexpr std::string_view kJobStorageRunningPrefix = "korvel/job/dom/sto/sha/usr/rung";
inline constexpr std::string_view kJobCompletedPrefix = "korvel/job/dom/sto/sha/usr/comd";
inline constexpr std::string_view kJobSecretPrefix = "korvel/job/sec/dom";
inline constexpr std::string_view kJobSearchResultPrefix = "korvel/jobsr/dom/id";
// The repeat mode of jobs that repeat as a whole.
inline constexpr std::string_view kJobRepeatMode = "job";

// ---- records ---------------------------------------------------------------

enum class FilesJobAction : uint64_t { kInvalid = 0, kDelete = 1, kSearch = 2 };

std::string_view String(FilesJobAction a);
// Exact, case-sensitive; any other text is kInvalid.
FilesJobAction FilesJobActionFromString(std::string_view name);
// The permissions the action needs: delete: "delete"; search: "list", then
// "stat"; invalid: none.
std::vector<PermissionEnum> Perms(FilesJobAction a);

// The repeat part of a job's spec; its members double as the knob layer
// of BiggerJobRepeatInterval and JobRepeatUntil.
struct FilesJobRepeatSpec {
  std::string Level;                                           // "mode": "" or "job"
  std::optional<settings::Duration> BiggerJobRepeatInterval;  // "interval"
  std::optional<bool> JobRepeatIntervalSinceLastUpdatedat;    // "since_last_updated_at"
  std::optional<settings::Time> JobRepeatUntil;                // "until"

  // With a repeat mode, sets JobRepeatUntil by the knob JobRepeatDuration
  // (global layers only) and the caller's bearer claims (nullptr for
  // Basic credentials); without one, changes nothing.
  void Until(const JWTToken* claims);
};
const settings::RecordType& KnobTable(const FilesJobRepeatSpec*);

struct JobSpec {
  FilesJobAction Action = FilesJobAction::kInvalid;  // "action"
  FilesJobRepeatSpec Repeat;                         // "repeat", always
  std::string Share;                                 // "share"
  std::string Storage;                               // "storage"
  SecretToken Token;                                 // "token": "" when set
  std::string CD;                                    // "cd"
  std::string Name;                                  // "name"
  std::string Path;                                  // "path"
  SymlinkOps Symlink = SymlinkOps::kAsis;            // "symlink"
  std::optional<filters::FileFilters> Filters;       // "filters"
  bool IgnoreError = false;                          // "ignore_error"
  bool SummaryOnly = false;                          // "summary_only"
  int64_t Levels = 0;                                // "levels"
};

// Counted up by the storage back-ends while the job runs, so the record
// may be encoded while they change.
struct FilesJobProgress {
  CopyableAtomic<int64_t> FilesOperated;           // "found"
  CopyableAtomic<int64_t> FilesOperatedTotalSize;  // "found_total_size"
  CopyableAtomic<int64_t> Entries;                 // "entries"
  CopyableAtomic<int64_t> TotalSize;               // "total_size"
  CopyableAtomic<int64_t> Folders;                 // "folders"
  CopyableAtomic<int64_t> RegularFiles;            // "regulars"
  CopyableAtomic<int64_t> IrregularFiles;          // "irregulars"
  CopyableAtomic<int64_t> LinkFiles;               // "symlinks"
  CopyableAtomic<int64_t> FilesExcluded;           // "excluded", left out when 0
  CopyableAtomic<int64_t> FilesError;              // "errors", left out when 0

  void Reset();  // all ten to zero
};

struct FilesJob {
  static constexpr std::string_view kEventResource = "filesjob";

  std::string ID;                                      // "id"
  CopyableAtomic<TransferStatus> Status;               // "status", always
  JobSpec Spec;                                        // "spec", always
  std::string Err;                                     // "error", left out when empty
  int64_t ErrCount = 0;                                // "number_of_errors", left out when 0
  FilesJobProgress Progress;                           // "progress", always
  int64_t Runs = 0;                                    // "runs", left out when 0
  std::string MachineID;                               // "machine_id", left out when empty
  std::string Tags;                                    // "tags", left out when empty
  std::string Domain;                                  // "domain", always
  std::string AuthorizedBy;                            // "authorized_by", left out when empty
  std::string Createdby;                               // "created_by"
  structs::Time Createdat;                             // "created_at"
  structs::Time LastEnquequedAt;                       // "last_enqueued_at"
  std::string Lastupdatedby;                           // "last_updated_by"
  structs::Time Lastupdatedat;                         // "last_updated_at"

  // The record's JSON; the token is never in it ("" at most).
  std::string ToJSON() const;
  // One JSON value as a job: 400 with the decoder's text on failure.
  static Result<FilesJob> FromJSON(std::string_view json);

  // Keys of this job (parts: standard Base64; the action and the repeat
  // mode as plain text; empty parts left out).
  std::string Key() const;               // job record key
  std::string UserIndexKey() const;      // "korvel/jobmidx/dom/user/sto/sha"
  std::string StorageIndexKey() const;   // "korvel/jobmidx/dom/sto/sha/usr"
  std::string UserQueueKey() const;
  std::string StorageQueueKey() const;
  std::string UserRunningKey() const;
  std::string StorageRunningKey() const;
  std::string CompletedKey() const;      // repeat mode, domain, id
  std::string SecretKey() const;         // token key
  std::string SearchResultPrefix() const;
  // The token key and the token text.
  kv::Pair jobSecretPair() const;

  // The life cycle; each changes the job's fields first (they stay changed
  // whatever the outcome), then runs one transaction.
  // 200; 409 when the id exists in the domain; 400 "only 'job' repeat
  // level is supported" for another repeat mode.
  brimlet::Status Post();
  brimlet::Status Run();           // 200; 409, Status and MachineID then as stored
  brimlet::Status Update();        // 304 unless running; else 200, Status/MachineID refreshed
  brimlet::Status Complete();      // 200; 409 when already completed or gone
  brimlet::Status Abort();         // status aborted, then Complete
  brimlet::Status Repost();        // 200; 400 "repost job: still active"
  brimlet::Status PutCompleted();  // 200; 400 "put job: still active"
  brimlet::Status Delete();        // 200; 404 when not completed

  // Stores the results under fresh ids (written into each result's ID).
  brimlet::Status PostSearchResults(std::vector<FileInfoJSO>& results) const;
};

// One JSON value of a request body as a new job; 400 "parse file jobs: %v".
Result<FilesJob> GetFilesJobFromRequestBody(std::string_view body);

// The job and, when asked, its token, in one read. 404 "no such job".
Result<FilesJob> GetFilesJobFromDB(std::string_view domain, std::string_view id,
                                   bool with_token);

// ---- listings ------------------------------------------------------------

// Queued ("enqueued") or running ("running") jobs; any other status text is
// 400 "list active file jobs: invalid status". With a share: the jobs of
// that share (of one user, or all users when the user is empty); without:
// one user's jobs, narrowed to a storage when one is given.
Page ListActiveFilesJobsWithSort(std::string_view next_token, bool ascending,
                                 std::string_view domain, std::string_view user,
                                 std::string_view share, std::string_view storage,
                                 std::string_view status, int64_t limit);
Page ListActiveFilesJobsByTagFilterWithSort(std::string_view next_token, bool ascending,
                                            std::string_view tags, std::string_view domain,
                                            std::string_view user, std::string_view share,
                                            std::string_view storage, std::string_view status,
                                            int64_t limit);
// Every job, whatever its state, by the same prefixes over the list indexes.
Page ListFilesJobsWithSort(std::string_view next_token, bool ascending, std::string_view domain,
                           std::string_view user, std::string_view share,
                           std::string_view storage, int64_t limit);
Page ListFilesJobsByTagFilterWithSort(std::string_view next_token, bool ascending,
                                      std::string_view tags, std::string_view domain,
                                      std::string_view user, std::string_view share,
                                      std::string_view storage, int64_t limit);
// One job's search results in key order; `next` is the decoded next token
// of the page before ("" for the first page).
Page ListFilesJobsSearchResults(std::string_view next, std::string_view domain,
                                std::string_view job_id, int64_t limit);

// ---- sweeps --------------------------------------------------------------

// Pages of the repeat pass, and how many of them one pass reads at most.
inline constexpr int64_t kRepeatPageSize = 50;
inline constexpr int64_t kRepeatPagesPerPass = 20;
// Jobs per transaction in the time-out sweep.
inline constexpr size_t kJobSweepBatch = 50;

// One retention pass over one page of completed jobs after start_key: jobs
// idle past JobRetentionPeriod (repeating ones only once their until has
// passed) are deleted with all their keys. Returns the next start key: the
// page's last key while entries follow it, else "" (the walk restarts).
Result<std::string> CleanCompletedJobs(std::string_view start_key, int64_t batch_size,
                                       const sweep::Clock& clock = {});

// One repeat pass: from start_key, at most kRepeatPagesPerPass pages of
// completed repeating jobs; due jobs are enqueued again. Returns the key to
// start the next pass from ("" once the family's end was reached).
Result<std::string> KickRepeatJobs(std::string_view start_key, const sweep::Clock& clock = {});

// Ends every queued or running job idle strictly longer than the time-out:
// completed, with the error "<status> timeout".
Status ReapTimedoutJobs(std::chrono::nanoseconds timeout, const sweep::Clock& clock = {});

}  // namespace brimlet::db
