/*
 * Stores delete and search jobs in a key-value store and moves them from queued to running to
 * completed. The JSON of a job is copied under its own key, two index keys (user-first and
 * storage-first) and the keys of its present state, while the token has a key of its own. Each
 * change of state is one conditional transaction that tests those state keys, so of two racing
 * callers only one gets through. Post comes first, then Run, Update and Complete or Abort; Repost,
 * PutCompleted and Delete need a completed job. The listings walk prefixes built from the same key
 * parts.
 */
#include "db/filesjob.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include "db/event.h"
#include "db/keys.h"
#include "db/transfer_json.h"
#include "db/user_support.h"
#include "structs/json.h"
#include "structs/uid.h"

namespace brimlet::db {

using jsonf::ojson;
using rec::B64;

// ---- the action ------------------------------------------------------------

namespace {

// Each name stands at the index equal to its enumerator's value, because the two functions below
// cast between index and enumerator. Reordering one side alone would make a stored "delete" read
// back as another action.
constexpr std::array<std::string_view, 3> kActionNames = {"invalid", "delete", "search"};
constexpr std::string_view kInvalidAction = "invalid action";

}  // namespace

std::string_view String(FilesJobAction a) {
  return jsonf::NameOf(kActionNames, static_cast<size_t>(a));
}

FilesJobAction FilesJobActionFromString(std::string_view name) {
  return static_cast<FilesJobAction>(jsonf::IndexOf(kActionNames, name));
}

// A search needs both list and stat permission, a delete only its own. For the invalid action the
// list is empty, which names no permission at all.
std::vector<PermissionEnum> Perms(FilesJobAction a) {
  switch (a) {
    case FilesJobAction::kDelete: return {PermissionEnum::kDelete};
    case FilesJobAction::kSearch: return {PermissionEnum::kList, PermissionEnum::kStat};
    default: return {};
  }
}

// ---- JSON ------------------------------------------------------------------

namespace {

using rec::OJson;

// Only a whole number in range: 1.5 or 1e30 is refused, never truncated.
int64_t IntOf(const OJson& v, std::string_view key) {
  auto n = structs::JSONInt64(v);
  // TypeError has to leave by throwing, since the next line dereferences n without another check.
  if (!n) rec::TypeError(v, key, "int64");
  return *n;
}
// Null keeps the value already in out, and a failed conversion throws before the assignment, so
// out changes only when a whole number was read.
void ReadInt(const OJson& v, std::string_view key, int64_t* out) {
  if (!v.is_null()) *out = IntOf(v, key);
}
void ReadCounter(const OJson& v, std::string_view key, CopyableAtomic<int64_t>* out) {
  if (!v.is_null()) out->store(IntOf(v, key));
}
void ReadBool(const OJson& v, std::string_view key, bool* out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) rec::TypeError(v, key, "bool");
  *out = v.get<bool>();
}
// Only the JSON type is checked here. What an unknown name becomes is up to the function passed as
// from, so a caller that must refuse one has to test the result, as ActionOf does.
template <class E>
void ReadEnum(const OJson& v, std::string_view key, std::string_view type, E (*from)(std::string_view),
              E* out) {
  if (v.is_null()) return;
  if (!v.is_string()) rec::TypeError(v, key, type);
  *out = from(v.get_ref<const std::string&>());
}

// Stricter than the other enumerations: null, an unknown name and the literal "invalid" all end in
// the same failure, because a job without an action cannot be run. A value that is not a string
// gets the type error instead.
FilesJobAction ActionOf(const OJson& v) {
  if (v.is_null()) throw rec::DecodeFailure(std::string(kInvalidAction));
  if (!v.is_string()) rec::TypeError(v, "action", "FilesJobAction");
  const FilesJobAction a = FilesJobActionFromString(v.get_ref<const std::string&>());
  if (a == FilesJobAction::kInvalid) throw rec::DecodeFailure(std::string(kInvalidAction));
  return a;
}

// The optional members are tested for presence, not for their value: an interval of zero or a
// since_last_updated_at of false is written, so it stays distinct from one never given. With
// nothing set the result is an empty object.
ojson EncodeRepeat(const FilesJobRepeatSpec& r) {
  ojson j = ojson::object();
  if (!r.Level.empty()) j["mode"] = r.Level;
  if (r.BiggerJobRepeatInterval) j["interval"] = *r.BiggerJobRepeatInterval;
  if (r.JobRepeatIntervalSinceLastUpdatedat) {
    j["since_last_updated_at"] = *r.JobRepeatIntervalSinceLastUpdatedat;
  }
  if (r.JobRepeatUntil) {
    j["until"] = jsonf::TimeText(structs::Time::FromTimePoint(*r.JobRepeatUntil).Local());
  }
  return j;
}

ojson EncodeSpec(const JobSpec& s) {
  ojson j = ojson::object();
  // An invalid action is left out rather than written as "invalid", which
  // would make the stored record unreadable.
  if (s.Action != FilesJobAction::kInvalid) j["action"] = std::string(String(s.Action));
  j["repeat"] = EncodeRepeat(s.Repeat);
  j["share"] = s.Share;
  if (!s.Storage.empty()) j["storage"] = s.Storage;
  if (!s.Token.empty()) j["token"] = s.Token;
  if (!s.CD.empty()) j["cd"] = s.CD;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Path.empty()) j["path"] = s.Path;
  // Left out for kAsis only, so a record without the member has to be decoded over a spec whose
  // Symlink is already kAsis to get the same value back.
  if (s.Symlink != SymlinkOps::kAsis) j["symlink"] = s.Symlink;
  if (s.Filters) j["filters"] = *s.Filters;
  if (s.IgnoreError) j["ignore_error"] = true;
  if (s.SummaryOnly) j["summary_only"] = true;
  if (s.Levels != 0) j["levels"] = s.Levels;
  return j;
}

// Each counter is loaded on its own, so a record written while the job is counting may combine
// values from slightly different moments.
ojson EncodeProgress(const FilesJobProgress& p) {
  ojson j = ojson::object();
  j["found"] = p.FilesOperated.load();
  j["found_total_size"] = p.FilesOperatedTotalSize.load();
  j["entries"] = p.Entries.load();
  j["total_size"] = p.TotalSize.load();
  j["folders"] = p.Folders.load();
  j["regulars"] = p.RegularFiles.load();
  j["irregulars"] = p.IrregularFiles.load();
  j["symlinks"] = p.LinkFiles.load();
  // One load serves both the test and the output. Loading twice could pass the test with one value
  // and write another.
  if (const int64_t n = p.FilesExcluded.load(); n != 0) j["excluded"] = n;
  if (const int64_t n = p.FilesError.load(); n != 0) j["errors"] = n;
  return j;
}

// This one encoding serves the stored copies under every key as well as ToJSON. Members that are
// left out when empty must be those whose absence decodes to the same empty value.
ojson EncodeJob(const FilesJob& f) {
  ojson j = ojson::object();
  j["id"] = f.ID;
  j["status"] = static_cast<TransferStatus>(f.Status);
  j["spec"] = EncodeSpec(f.Spec);
  if (!f.Err.empty()) j["error"] = f.Err;
  if (f.ErrCount != 0) j["number_of_errors"] = f.ErrCount;
  j["progress"] = EncodeProgress(f.Progress);
  if (f.Runs != 0) j["runs"] = f.Runs;
  if (!f.MachineID.empty()) j["machine_id"] = f.MachineID;
  if (!f.Tags.empty()) j["tags"] = f.Tags;
  j["domain"] = f.Domain;
  if (!f.AuthorizedBy.empty()) j["authorized_by"] = f.AuthorizedBy;
  j["created_by"] = f.Createdby;
  j["created_at"] = jsonf::TimeText(f.Createdat);
  j["last_enqueued_at"] = jsonf::TimeText(f.LastEnquequedAt);
  j["last_updated_by"] = f.Lastupdatedby;
  j["last_updated_at"] = jsonf::TimeText(f.Lastupdatedat);
  return j;
}

// Members in any case, unknown ones ignored; null leaves a member as it
// is, except for the action, where null is no action at all.
void DecodeRepeat(const OJson& j, FilesJobRepeatSpec& r) {
  rec::Walk(j, "FilesJobRepeatSpec", {"mode", "interval", "since_last_updated_at", "until"},
            [&](size_t i, const OJson& v) {
              if (v.is_null()) return;
              switch (i) {
                case 0: rec::ReadText(v, "mode", &r.Level); break;
                case 1: r.BiggerJobRepeatInterval = v.get<settings::Duration>(); break;
                // Goes through a plain bool so that the optional becomes set even for false; a
                // null member has already returned above and leaves it unset.
                case 2: {
                  bool b = false;
                  ReadBool(v, "since_last_updated_at", &b);
                  r.JobRepeatIntervalSinceLastUpdatedat = b;
                  break;
                }
                case 3: {
                  structs::Time t;
                  rec::ReadTime(v, "until", &t);
                  r.JobRepeatUntil = t.TimePoint();
                  break;
                }
              }
            });
}

// The names and the counters are parallel lists joined by index: position 8, "excluded", fills
// FilesExcluded. A new counter has to go into both at the same place, into the list handed to
// Walk, and into EncodeProgress and Reset.
void DecodeProgress(const OJson& j, FilesJobProgress& p) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "found", "found_total_size", "entries", "total_size", "folders",
      "regulars", "irregulars", "symlinks", "excluded", "errors"};
  CopyableAtomic<int64_t>* const counters[] = {
      &p.FilesOperated, &p.FilesOperatedTotalSize, &p.Entries,   &p.TotalSize,
      &p.Folders,       &p.RegularFiles,           &p.IrregularFiles, &p.LinkFiles,
      &p.FilesExcluded, &p.FilesError};
  rec::Walk(j, "FilesJobProgress",
            {kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4], kKeys[5], kKeys[6], kKeys[7],
             kKeys[8], kKeys[9]},
            [&](size_t i, const OJson& v) { ReadCounter(v, kKeys[i], counters[i]); });
}

void DecodeSpec(const OJson& j, JobSpec& s) {
  rec::Walk(j, "JobSpec",
            {"action", "repeat", "share", "storage", "token", "cd", "name", "path", "symlink",
             "filters", "ignore_error", "summary_only", "levels"},
            [&](size_t i, const OJson& v) {
              // The case numbers are positions in the name list above, so inserting a name
              // anywhere but at the end shifts the cases after it.
              switch (i) {
                case 0: s.Action = ActionOf(v); break;
                case 1: DecodeRepeat(v, s.Repeat); break;
                case 2: rec::ReadText(v, "share", &s.Share); break;
                case 3: rec::ReadText(v, "storage", &s.Storage); break;
                case 4: rec::ReadSecret(v, "token", &s.Token); break;
                case 5: rec::ReadText(v, "cd", &s.CD); break;
                case 6: rec::ReadText(v, "name", &s.Name); break;
                case 7: rec::ReadText(v, "path", &s.Path); break;
                case 8: ReadEnum(v, "symlink", "SymlinkOps", SymlinkOpsFromString, &s.Symlink); break;
                case 9:
                  // The filters are decoded into a fresh object and then moved in, so a new value
                  // replaces the old filters instead of merging with them, and a failure midway
                  // leaves the old ones in place.
                  if (!v.is_null()) {
                    filters::FileFilters f;
                    from_json(v, f);
                    s.Filters = std::move(f);
                  }
                  break;
                case 10: ReadBool(v, "ignore_error", &s.IgnoreError); break;
                case 11: ReadBool(v, "summary_only", &s.SummaryOnly); break;
                case 12: ReadInt(v, "levels", &s.Levels); break;
              }
            });
}

void DecodeJob(const OJson& j, FilesJob& f) {
  rec::Walk(j, "FilesJob",
            {"id", "status", "spec", "error", "number_of_errors", "progress", "runs",
             "machine_id", "tags", "domain", "authorized_by", "created_by", "created_at",
             "last_enqueued_at", "last_updated_by", "last_updated_at"},
            [&](size_t i, const OJson& v) {
              switch (i) {
                case 0: rec::ReadText(v, "id", &f.ID); break;
                case 1:
                  // The status is read into a local copy and assigned back once it has decoded,
                  // since ReadEnum writes through a pointer to a plain TransferStatus.
                  if (!v.is_null()) {
                    TransferStatus st = f.Status;
                    ReadEnum(v, "status", "TransferStatus", TransferStatusFromString, &st);
                    f.Status = st;
                  }
                  break;
                case 2: DecodeSpec(v, f.Spec); break;
                case 3: rec::ReadText(v, "error", &f.Err); break;
                case 4: ReadInt(v, "number_of_errors", &f.ErrCount); break;
                case 5: DecodeProgress(v, f.Progress); break;
                case 6: ReadInt(v, "runs", &f.Runs); break;
                case 7: rec::ReadText(v, "machine_id", &f.MachineID); break;
                case 8: rec::ReadText(v, "tags", &f.Tags); break;
                case 9: rec::ReadText(v, "domain", &f.Domain); break;
                case 10: rec::ReadText(v, "authorized_by", &f.AuthorizedBy); break;
                case 11: rec::ReadText(v, "created_by", &f.Createdby); break;
                case 12: rec::ReadTime(v, "created_at", &f.Createdat); break;
                case 13: rec::ReadTime(v, "last_enqueued_at", &f.LastEnquequedAt); break;
                case 14: rec::ReadText(v, "last_updated_by", &f.Lastupdatedby); break;
                case 15: rec::ReadTime(v, "last_updated_at", &f.Lastupdatedat); break;
              }
            });
}

}  // namespace

// Used by Repost so that the next run counts from zero. The counters are cleared one after
// another, so a concurrent reader can see some already at zero and others not yet.
void FilesJobProgress::Reset() {
  for (auto* c : {&FilesOperated, &FilesOperatedTotalSize, &Entries, &TotalSize, &Folders,
                  &RegularFiles, &IrregularFiles, &LinkFiles, &FilesExcluded, &FilesError}) {
    c->store(0);
  }
}

std::string FilesJob::ToJSON() const { return rec::Dump(EncodeJob(*this)); }

Result<FilesJob> FilesJob::FromJSON(std::string_view text) {
  return rec::FromText(text, DecodeJob);
}

// The body goes through the decoder of the stored record, so it can set any of its members. Post
// later overwrites only the status and two of the times; the id, domain and creator stay as the
// caller leaves them. A decoding failure becomes 400 because here the text comes from the request.
Result<FilesJob> GetFilesJobFromRequestBody(std::string_view body) {
  auto f = FilesJob::FromJSON(body);
  if (!f.ok()) return Status{400, "parse file jobs: " + f.error()};
  return f;
}

// ---- repeat horizon ----------------------------------------------------------

const settings::RecordType& KnobTable(const FilesJobRepeatSpec*) {
  using T = FilesJobRepeatSpec;
  // Built once, on the first call; the pointer argument only selects the overload by its type and
  // is not read. The names must match the ones EncodeRepeat and DecodeRepeat use.
  static const settings::RecordType t("FilesJobRepeatSpec", {
      BRIMLET_KNOB(T, Level, "mode"),
      BRIMLET_KNOB(T, BiggerJobRepeatInterval, "interval"),
      BRIMLET_KNOB(T, JobRepeatIntervalSinceLastUpdatedat, "since_last_updated_at"),
      BRIMLET_KNOB(T, JobRepeatUntil, "until"),
  });
  return t;
}

// Sets the time until which the job repeats, from the claims, the configured JobRepeatDuration and
// the time asked for, if there is one. A job without a repeat level is left untouched.
void FilesJobRepeatSpec::Until(const JWTToken* claims) {
  if (Level.empty()) return;
  const auto [d, from_defaults] = settings::GetMinDurationWithDef("JobRepeatDuration");
  // Stays empty when no end time was asked for, which lets the helper tell that case from a
  // requested time.
  std::optional<structs::Time> current;
  if (JobRepeatUntil) current = structs::Time::FromTimePoint(*JobRepeatUntil).Local();
  JobRepeatUntil = until(claims, d.Chrono(), from_defaults, &current).TimePoint();
}

// ---- keys --------------------------------------------------------------------

std::string FilesJob::Key() const { return Join(kJobPrefix, B64(Domain), B64(ID)); }
// The user-first and storage-first index keys hold the same parts in a different order, so that
// each kind of listing can walk one contiguous prefix. They depend on the creator, storage and
// share: changing one of these on a stored job would write new keys and leave the old ones behind.
std::string FilesJob::UserIndexKey() const {
  return Join(kJobUserIndexPrefix, B64(Domain), B64(Createdby), B64(Spec.Storage),
              B64(Spec.Share), B64(ID));
}
std::string FilesJob::StorageIndexKey() const {
  return Join(kJobStorageIndexPrefix, B64(Domain), B64(Spec.Storage), B64(Spec.Share),
              B64(Createdby), B64(ID));
}
namespace {
// Queue and running keys also carry the action, as plain text right before the id. A prefix of
// domain, user, storage and share therefore covers the jobs of both actions.
std::string UserFirst(std::string_view prefix, const FilesJob& f) {
  return Join(prefix, B64(f.Domain), B64(f.Createdby), B64(f.Spec.Storage), B64(f.Spec.Share),
              String(f.Spec.Action), B64(f.ID));
}
std::string StorageFirst(std::string_view prefix, const FilesJob& f) {
  return Join(prefix, B64(f.Domain), B64(f.Spec.Storage), B64(f.Spec.Share), B64(f.Createdby),
              String(f.Spec.Action), B64(f.ID));
}
}  // namespace
std::string FilesJob::UserQueueKey() const { return UserFirst(kJobUserQueuePrefix, *this); }
std::string FilesJob::StorageQueueKey() const { return StorageFirst(kJobStorageQueuePrefix, *this); }
std::string FilesJob::UserRunningKey() const { return UserFirst(kJobUserRunningPrefix, *this); }
std::string FilesJob::StorageRunningKey() const {
  return StorageFirst(kJobStorageRunningPrefix, *this);
}
// The repeat level is the first part, so completed jobs of one level lie together. It also means
// that Complete, Repost, PutCompleted and Delete find the completed record only while the job
// holds the level it was filed with.
std::string FilesJob::CompletedKey() const {
  return Join(kJobCompletedPrefix, Spec.Repeat.Level, B64(Domain), B64(ID));
}
// The token lies apart from the job record, so a job can be read without it, and a rewrite of the
// record need not touch it.
std::string FilesJob::SecretKey() const { return Join(kJobSecretPrefix, B64(Domain), B64(ID)); }
std::string FilesJob::SearchResultPrefix() const {
  return Join(kJobSearchResultPrefix, B64(Domain), B64(ID));
}
kv::Pair FilesJob::jobSecretPair() const { return {SecretKey(), Spec.Token.Value()}; }

// ---- life cycle ------------------------------------------------------------------

namespace {

// Without an id or a domain a job's keys would name a whole family folder,
// and a delete would take every job in it.
Status Refusal(std::string_view op, const FilesJob& f) {
  if (f.ID.empty()) return {400, std::string(op) + ": invalid job id"};
  if (f.Domain.empty()) return {400, std::string(op) + ": invalid domain"};
  return {};
}

std::string OpText(std::string_view op, std::string_view cause) {
  return std::string(op) + ": " + std::string(cause);
}

// Encoding may throw; turning that into a 500 here means that the change is given up before the
// store is touched.
Result<std::string> Encode(std::string_view op, const FilesJob& f) {
  try {
    return f.ToJSON();
  } catch (const std::exception& e) {
    return Status{500, OpText(op, e.what())};
  }
}

// Puts the same JSON under every key given. The copies are independent, so a change has to name
// all the keys the job has in its new state, or a listing over a forgotten one shows the old
// record.
void PutAll(kv::Multiops& ops, const std::string& json, std::initializer_list<std::string> keys) {
  for (const auto& k : keys) ops.then_puts.push_back({k, json});
}

// The event pairs join the puts that run when the conditions hold, so an event is recorded
// together with its change and not for a change that was refused.
void AddEvent(kv::Multiops& ops, const FilesJob& f, std::string_view method) {
  for (auto& e : GetEventPairs(f, method)) ops.then_puts.push_back(std::move(e));
}

// A rewrite keeps the stored token when the caller's job holds none (it was
// read without it), rather than wiping it.
void KeepToken(kv::Multiops& ops, const FilesJob& f) {
  if (!f.Spec.Token.empty()) ops.then_puts.push_back(f.jobSecretPair());
}

// Takes the stored status and machine id from a read of the job's key.
void Refresh(FilesJob& f, const kv::KVIterator& it) {
  if (const kv::KVEntry* e = rec::FindEntry(it, f.Key())) {
    auto stored = FilesJob::FromJSON(e->value);
    if (stored.ok()) {
      f.Status = static_cast<TransferStatus>(stored->Status);
      f.MachineID = stored->MachineID;
    }
  }
}

// Runs one change: no client is the pool's error (wrapped when wrap_pool),
// a failed transaction 500 "<op>: <cause>".
Result<kv::MultiopResult> Change(std::string_view op, const kv::Multiops& ops, bool wrap_pool) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return wrap_pool ? c.status().Wrap(op) : c.status();
  auto r = (*c)->Multiop(ops);
  if (!r.ok()) return Status{500, OpText(op, r.error())};
  return std::move(*r);
}

constexpr std::string_view kPostOp = "post file job";
constexpr std::string_view kRunOp = "run file job";
constexpr std::string_view kUpdateOp = "update file job";
constexpr std::string_view kCompleteOp = "complete file job";
constexpr std::string_view kRepostOp = "repost job";
constexpr std::string_view kPutOp = "put job";
constexpr std::string_view kDeleteOp = "delete file job";

}  // namespace

// Files a new job: index keys, queue keys, own key and token, all in one transaction. Inside these
// methods the name Status means the member, so the return type has to be written brimlet::Status.
// Createdat is stored as the caller set it; only the status and the other two times are set here.
brimlet::Status FilesJob::Post() {
  if (brimlet::Status r = Refusal(kPostOp, *this); !r.ok()) return r;
  // Any other mode would file the finished job where no pass looks.
  if (!Spec.Repeat.Level.empty() && Spec.Repeat.Level != kJobRepeatMode) {
    return {400, "only '" + std::string(kJobRepeatMode) + "' repeat level is supported"};
  }
  Status = TransferStatus::kEnqueued;
  LastEnquequedAt = Lastupdatedat = structs::Time::Now();
  auto json = Encode(kPostOp, *this);
  if (!json.ok()) return json.status();
  // The job's own key exists from Post until Delete, so an id in use is refused in whatever state
  // its job is.
  kv::Multiops ops{.not_exist = {Key()}};
  PutAll(ops, *json, {UserIndexKey(), StorageIndexKey(), UserQueueKey(), StorageQueueKey(), Key()});
  // Written even when the token is empty, unlike in KeepToken: a new job has no stored token that
  // could be lost.
  ops.then_puts.push_back(jobSecretPair());
  AddEvent(ops, *this, "post");
  auto r = Change(kPostOp, ops, false);
  if (!r.ok()) return r.status();
  if (r->succeeded) return {};
  return {409, ""};
}

// Claims a queued job for the calling worker. The machine id must be set beforehand, since it is
// written with the record and is what a losing worker reads back.
brimlet::Status FilesJob::Run() {
  if (brimlet::Status r = Refusal(kRunOp, *this); !r.ok()) return r;
  Status = TransferStatus::kRunning;
  Lastupdatedat = structs::Time::Now();
  auto json = Encode(kRunOp, *this);
  if (!json.ok()) return json.status();
  // The transaction deletes the queue key it requires, so if two workers run the same job, the
  // second finds the key gone, gets 409 and takes the stored status and machine id through
  // Refresh. Testing the user-first key is enough because both queue keys are written and deleted
  // together.
  kv::Multiops ops{.not_exist = {UserRunningKey(), CompletedKey()},
                   .exist = {UserQueueKey()},
                   .then_deletes = {UserQueueKey(), StorageQueueKey()},
                   .else_reads = {Key()}};
  PutAll(ops, *json,
         {UserRunningKey(), StorageRunningKey(), UserIndexKey(), StorageIndexKey(), Key()});
  AddEvent(ops, *this, "run");
  auto r = Change(kRunOp, ops, true);
  if (!r.ok()) return r.status();
  if (r->succeeded) return {};
  Refresh(*this, r->iter);
  return {409, ""};
}

// Saves the progress of a running job. A job that is not running in memory gets 304 without a call
// to the store. No event is added and the token key is not written.
brimlet::Status FilesJob::Update() {
  if (brimlet::Status r = Refusal(kUpdateOp, *this); !r.ok()) return r;
  if (Status != TransferStatus::kRunning) return {304, ""};
  Lastupdatedat = structs::Time::Now();
  auto json = Encode(kUpdateOp, *this);
  if (!json.ok()) return json.status();
  kv::Multiops ops{.not_exist = {CompletedKey()}, .exist = {UserRunningKey()}, .reads = {Key()}};
  PutAll(ops, *json,
         {UserRunningKey(), StorageRunningKey(), UserIndexKey(), StorageIndexKey(), Key()});
  auto r = Change(kUpdateOp, ops, true);
  if (!r.ok()) return r.status();
  // Refresh runs whether or not the conditions held, and a refused write is no error. This is how
  // a worker learns of an abort: the completed key blocks the write, the job's key yields
  // kAborted, and the next Update returns 304.
  Refresh(*this, r->iter);
  return {};
}

// Files the job as completed with whatever final status the caller has set. Queue and running keys
// are both deleted, so this works from either state; a job aborted before it ever ran leaves no
// queue entry behind.
brimlet::Status FilesJob::Complete() {
  if (brimlet::Status r = Refusal(kCompleteOp, *this); !r.ok()) return r;
  Lastupdatedat = structs::Time::Now();
  auto json = Encode(kCompleteOp, *this);
  if (!json.ok()) return json.status();
  // The job's own key must still be there: a completion racing a delete
  // must not bring the deleted job back.
  kv::Multiops ops{.not_exist = {CompletedKey()},
                   .exist = {Key()},
                   .then_deletes = {UserQueueKey(), StorageQueueKey(), UserRunningKey(),
                                    StorageRunningKey()},
                   .else_reads = {Key()}};
  PutAll(ops, *json, {UserIndexKey(), StorageIndexKey(), Key(), CompletedKey()});
  KeepToken(ops, *this);
  AddEvent(ops, *this, "complete");
  auto r = Change(kCompleteOp, ops, false);
  if (!r.ok()) return r.status();
  if (r->succeeded) return {};
  // Gone (deleted meanwhile) is told apart from finished.
  if (!rec::FindEntry(r->iter, Key())) return {404, ""};
  return {409, ""};
}

// Needs no running job: Complete asks only that the job exists and is not yet completed. The
// status is set before the call and stays kAborted in memory even when Complete returns an error.
brimlet::Status FilesJob::Abort() {
  Status = TransferStatus::kAborted;
  return Complete();
}

// Puts a completed job back into the queue for another run, under the same id. The progress is
// cleared, while Err, ErrCount, Runs and MachineID are written as the caller left them.
brimlet::Status FilesJob::Repost() {
  if (brimlet::Status r = Refusal(kRepostOp, *this); !r.ok()) return r;
  Status = TransferStatus::kEnqueued;
  Progress.Reset();
  LastEnquequedAt = Lastupdatedat = structs::Time::Now();
  auto json = Encode(kRepostOp, *this);
  if (!json.ok()) return json.status();
  // Deleting the completed key lets Run claim the job again, as Run requires that key to be
  // absent. The search results of the last run go in the same transaction, so they cannot mix with
  // those of the next.
  kv::Multiops ops{.not_exist = {UserQueueKey(), UserRunningKey()},
                   .exist = {CompletedKey()},
                   .then_deletes = {CompletedKey(), SearchResultPrefix()}};
  PutAll(ops, *json, {UserIndexKey(), StorageIndexKey(), UserQueueKey(), StorageQueueKey(), Key()});
  KeepToken(ops, *this);
  AddEvent(ops, *this, "repost");
  auto r = Change(kRepostOp, ops, false);
  if (!r.ok()) return r.status();
  if (r->succeeded) return {};
  return {400, OpText(kRepostOp, "still active")};
}

// Rewrites a completed job in place, with neither its state nor its status changed. The condition
// on the completed key keeps a stale copy from overwriting a job that has been reposted meanwhile.
brimlet::Status FilesJob::PutCompleted() {
  if (brimlet::Status r = Refusal(kPutOp, *this); !r.ok()) return r;
  Lastupdatedat = structs::Time::Now();
  auto json = Encode(kPutOp, *this);
  if (!json.ok()) return json.status();
  kv::Multiops ops{.exist = {CompletedKey()}};
  PutAll(ops, *json, {UserIndexKey(), StorageIndexKey(), Key(), CompletedKey()});
  KeepToken(ops, *this);
  AddEvent(ops, *this, "put");
  auto r = Change(kPutOp, ops, false);
  if (!r.ok()) return r.status();
  if (r->succeeded) return {};
  return {400, OpText(kPutOp, "still active")};
}

// Removes a completed job with its token and search results; a queued or running one has no
// completed key and gets 404, so it must be aborted first. The keys come from the fields in
// memory, so the creator, storage, share, action and repeat level must be the stored ones.
brimlet::Status FilesJob::Delete() {
  if (brimlet::Status r = Refusal(kDeleteOp, *this); !r.ok()) return r;
  kv::Multiops ops{.exist = {CompletedKey()},
                   .then_deletes = {UserQueueKey(), StorageQueueKey(), UserRunningKey(),
                                    StorageRunningKey(), CompletedKey(), UserIndexKey(),
                                    StorageIndexKey(), Key(), SecretKey(), SearchResultPrefix()}};
  // The event is built from the job in memory and put by the same transaction that deletes the
  // records, so the deletion itself stays on record.
  AddEvent(ops, *this, "delete");
  auto r = Change(kDeleteOp, ops, false);
  if (!r.ok()) return r.status();
  if (r->succeeded) return {};
  return {404, ""};
}

// ---- reading -------------------------------------------------------------------

Result<FilesJob> GetFilesJobFromDB(std::string_view domain, std::string_view id, bool with_token) {
  const Status absent{404, "no such job"};
  // Answered as a missing job before any key is built, since a key without its id or domain would
  // name a whole folder.
  if (domain.empty() || id.empty()) return absent;
  // Only a carrier for the key functions: Key and SecretKey use nothing but the domain and the id.
  FilesJob key_of;
  key_of.Domain = std::string(domain);
  key_of.ID = std::string(id);
  auto read = rec::ReadRecordAndSecret("get job", 500, key_of.Key(), key_of.SecretKey(),
                                       with_token);
  if (!read.ok()) return read.status();
  if (!read->record) return absent;
  auto f = FilesJob::FromJSON(*read->record);
  // The record comes from the store, not from the caller, so one that does not decode is a 500
  // here and not the 400 given for a request body.
  if (!f.ok()) return Status{500, f.error()};
  // Without a stored or requested secret the token is left alone. A job read that way can still be
  // completed or reposted, since KeepToken then leaves the stored token as it is.
  if (read->secret) f->Spec.Token = SecretToken(*read->secret);
  return f;
}

// ---- listings --------------------------------------------------------------------

namespace {

// The parts of a listing prefix, each in its place: the prefix stops at
// the first part not given, since a later part cannot stand in its slot.
template <class... P>
std::string Prefix(std::string_view family, const P&... parts) {
  // Given a domain, an empty user and a storage, the result holds the family and the domain only.
  // Appending the storage would put it in the user's slot and match the wrong jobs.
  std::string out(family);
  bool open = true;
  for (std::string_view p : {std::string_view(parts)...}) {
    if (!open || p.empty()) {
      open = false;
      continue;
    }
    out = Join(out, B64(p));
  }
  return out;
}

// Which family and prefix a listing walks: with a share the storage-first
// order; without one the user-first order, or the storage-first order when
// only a storage is given (no user to stand before it).
std::string ListPrefix(std::string_view user_family, std::string_view storage_family,
                       std::string_view domain, std::string_view user, std::string_view share,
                       std::string_view storage) {
  if (!share.empty()) {
    // A job without a storage is filed with its share in the storage slot.
    if (storage.empty()) return Prefix(storage_family, domain, share, user);
    return Prefix(storage_family, domain, storage, share, user);
  }
  // With both a user and a storage the user-first order below serves, as domain, user, storage;
  // with a user alone it stops after the user, and with neither after the domain.
  if (user.empty() && !storage.empty()) return Prefix(storage_family, domain, storage);
  return Prefix(user_family, domain, user, storage);
}

// Only enqueued and running jobs have key families of their own, so any other status is refused
// with 400. Completed jobs are reached through the index listings instead.
Result<std::string> ActivePrefix(std::string_view domain, std::string_view user,
                                 std::string_view share, std::string_view storage,
                                 std::string_view status) {
  switch (TransferStatusFromString(status)) {
    case TransferStatus::kEnqueued:
      return ListPrefix(kJobUserQueuePrefix, kJobStorageQueuePrefix, domain, user, share, storage);
    case TransferStatus::kRunning:
      return ListPrefix(kJobUserRunningPrefix, kJobStorageRunningPrefix, domain, user, share,
                        storage);
    default:
      return Status{400, "list active file jobs: invalid status"};
  }
}

// The body is an empty JSON list, so a caller that sends the body on has valid JSON even when the
// listing was refused.
Page Refused(Status s) {
  Page p;
  p.body = "[]";
  p.status = std::move(s);
  return p;
}

}  // namespace

Page ListActiveFilesJobsWithSort(std::string_view next_token, bool ascending,
                                 std::string_view domain, std::string_view user,
                                 std::string_view share, std::string_view storage,
                                 std::string_view status, int64_t limit) {
  auto prefix = ActivePrefix(domain, user, share, storage, status);
  if (!prefix.ok()) return Refused(prefix.status());
  Page p = listEntriesWithSort(next_token, ascending, *prefix, limit);
  p.status = p.Wrap("list active file jobs");
  return p;
}

Page ListActiveFilesJobsByTagFilterWithSort(std::string_view next_token, bool ascending,
                                            std::string_view tags, std::string_view domain,
                                            std::string_view user, std::string_view share,
                                            std::string_view storage, std::string_view status,
                                            int64_t limit) {
  auto prefix = ActivePrefix(domain, user, share, storage, status);
  if (!prefix.ok()) return Refused(prefix.status());
  Page p = listEntriesByTagFilterWithSort(next_token, ascending, tags, *prefix, limit);
  p.status = p.Wrap("list active file jobs by tag");
  return p;
}

// Lists jobs in every state: Post creates the index entries, Run, Update, Complete, Repost and
// PutCompleted rewrite them with the current record, and only Delete removes them.
Page ListFilesJobsWithSort(std::string_view next_token, bool ascending, std::string_view domain,
                           std::string_view user, std::string_view share,
                           std::string_view storage, int64_t limit) {
  return listEntriesWithSort(
      next_token, ascending,
      ListPrefix(kJobUserIndexPrefix, kJobStorageIndexPrefix, domain, user, share, storage),
      limit);
}

Page ListFilesJobsByTagFilterWithSort(std::string_view next_token, bool ascending,
                                      std::string_view tags, std::string_view domain,
                                      std::string_view user, std::string_view share,
                                      std::string_view storage, int64_t limit) {
  // Walks the same index prefix as the listing without tags, so the two differ in the filter and
  // in the text put before an error.
  Page p = listEntriesByTagFilterWithSort(
      next_token, ascending, tags,
      ListPrefix(kJobUserIndexPrefix, kJobStorageIndexPrefix, domain, user, share, storage),
      limit);
  p.status = p.Wrap("list jobs by tag");
  return p;
}

// ---- search results ---------------------------------------------------------------

brimlet::Status FilesJob::PostSearchResults(std::vector<FileInfoJSO>& results) const {
  if (results.empty()) return {};
  std::vector<kv::Pair> pairs;
  pairs.reserve(results.size());
  const std::string prefix = SearchResultPrefix();
  for (auto& r : results) {
    // The id is set before encoding because it has to appear both in the record and in its key. A
    // fresh id per result also keeps later batches from overwriting earlier ones.
    r.ID = structs::NewUID().String();
    std::string value;
    try {
      value = r.ToJSON();
    } catch (const std::exception& e) {
      logger::Get()->Error().Err(e.what()).Str("job", ID).Msg("PostSearchResults");
    }
    pairs.push_back({Join(prefix, B64(r.ID)), std::move(value)});
  }
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  auto w = (*c)->PutMany(pairs);
  if (!w.ok()) return {500, "post search result: " + w.error()};
  return {};
}

Page ListFilesJobsSearchResults(std::string_view next, std::string_view domain,
                                std::string_view job_id, int64_t limit) {
  // The prefix depends only on domain and job id, so the job itself is not read; a job without
  // results, or one that does not exist, is not told apart here.
  FilesJob key_of;
  key_of.Domain = std::string(domain);
  key_of.ID = std::string(job_id);
  const std::string prefix = key_of.SearchResultPrefix();
  // The token is relative to the job's result prefix, so it is turned into a full start key before
  // the walk.
  Page p = listEntries(StartKeyFromToken(prefix, next), prefix, limit);
  p.status = p.Wrap("list search result");
  return p;
}

}  // namespace brimlet::db
