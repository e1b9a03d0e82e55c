// The transfer record, its Spec and the enumerations shared with
// sessions and files jobs. The same JSON is stored under the transfer keys,
// answered over REST and read by the `xfer` command from its spec flag.
//
// JSON rules of these records: a member marked "omitted" is left out when
// it is the empty text, 0, false, absent or an empty list; nested objects
// ("spec", "sync", "source", "dest", "settings") and every time are always
// written, an unset time as the zero time (0001-01-01T00:00:00Z). Decoding
// matches member names in any case and ignores unknown members.
//
// One Spec object is shared by a transfer and all its sessions in this
// process (Transfer::Spec and Session::Spec point at it), so a new maximum
// rate set on it reaches every running session. Fields that run-time
// threads share are atomic: the statuses, the session's exit flag and the
// spec's maximum rate (MaxRate / SetMaxRate).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/progress.h"
#include "db/token.h"
#include "filters/filters.h"
#include "settings/settings.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

// An atomic value that records can copy (each copy reads it once).
template <class T>
class CopyableAtomic {
 public:
  CopyableAtomic() = default;
  CopyableAtomic(T v) : v_(v) {}  // NOLINT: implicit by design
  CopyableAtomic(const CopyableAtomic& o) : v_(o.load()) {}
  CopyableAtomic& operator=(const CopyableAtomic& o) {
    store(o.load());
    return *this;
  }
  CopyableAtomic& operator=(T v) {
    store(v);
    return *this;
  }
  operator T() const { return load(); }  // NOLINT
  T load() const { return v_.load(std::memory_order_acquire); }
  void store(T v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<T> v_{};
};

// ---- enumerations ------------------------------------------------------------------
//
// Each has String (its name), <Type>FromString (exact, case-sensitive; an
// unknown name is 0) and JSON as its name; decoding needs a JSON string
// (else the decoder's type error) and reads an unknown name as 0.

enum class TransferStatus : uint8_t {
  kInvalid = 0,
  kEnqueued = 1,
  kRunning = 2,
  kAborted = 3,
  kCompleted = 4,
};
enum class TransferAction : int64_t { kInvalid = 0, kUpload = 1, kDownload = 2 };
enum class SyncLevel : int64_t { kNone = 0, kTransfer = 1, kSession = 2 };  // "", ...
enum class SymlinkOps : int64_t { kAsis = 0, kFollow = 1, kSkip = 2 };

std::string_view String(TransferStatus v);
std::string_view String(TransferAction v);
std::string_view String(SyncLevel v);
std::string_view String(SymlinkOps v);
TransferStatus TransferStatusFromString(std::string_view name);
TransferAction TransferActionFromString(std::string_view name);
SyncLevel SyncLevelFromString(std::string_view name);
SymlinkOps SymlinkOpsFromString(std::string_view name);

template <class J> void to_json(J& j, const TransferStatus& v);
template <class J> void from_json(const J& j, TransferStatus& v);
template <class J> void to_json(J& j, const TransferAction& v);
template <class J> void from_json(const J& j, TransferAction& v);
template <class J> void to_json(J& j, const SyncLevel& v);
template <class J> void from_json(const J& j, SyncLevel& v);
template <class J> void to_json(J& j, const SymlinkOps& v);
template <class J> void from_json(const J& j, SymlinkOps& v);

// ---- the spec -------------------------------------------------------------------------

// The spec path pair is the one of the bearer claims (db/token.h):
// "src" and "dst", both always written.

struct SyncSpec {
  std::optional<SyncLevel> SyncMode;                 // "mode"; "" present: no sync
  std::optional<settings::Duration> BiggerSyncInterval;  // "interval"
  std::optional<bool> SyncIntervalSinceLastUpdatedat;    // "since_last_updated_at"
  std::optional<structs::Time> SyncUntil;                // "until"

  // With a mode other than "", sets SyncUntil by `until` over the knob
  // EqualSyncDuration (bounded by MaxEqualSyncDuration) and the claims of
  // the caller's bearer token (nullptr for Basic credentials).
  void Until(const JWTToken* claims);
};

struct SpecSource {
  std::string Share;                          // "share"
  SecretToken Token;                          // "token": "" when set
  std::string CD;                             // "cd"
  std::vector<std::string> Paths;             // "paths"
  std::vector<PathPair> PathPairs;            // "path_pairs"
  std::string AuthorizedBy;                   // "authorized_by"
  SymlinkOps SymlinkOp = SymlinkOps::kAsis;   // "symlink", omitted when "asis"
  std::optional<filters::FileFilters> Filters;  // "filters"
  bool RemoveAfter = false;                   // "remove_after"
};

struct SpecDest {
  std::string Share;         // "share"
  SecretToken Token;         // "token": "" when set
  std::string Path;          // "path"
  std::string AuthorizedBy;  // "authorized_by"
};

// The spec's two tokens in clear, kept apart from the record.
struct SpecTokens {
  std::string Source;  // "source", omitted when empty
  std::string Dest;    // "dest", omitted when empty

  std::string ToJSON() const;
  static Result<SpecTokens> FromJSON(std::string_view text);
};

struct Spec {
  TransferAction Action = TransferAction::kInvalid;            // "action"
  SyncSpec Sync;                                               // "sync"
  settings::ResumeLevel ResumeLevel = settings::ResumeLevel::None;  // "resume"
  SpecSource Source;                                           // "source"
  SpecDest Dest;                                               // "dest"
  std::string Storage;                                         // "storage"
  std::string RemoteAddress;                                   // "remote_address"
  int64_t Parallel = 0;                                        // "parallel"
  settings::TransferSpecSettings TransferSpecSettings;         // "settings"
  bool SecretUpdated = false;                                  // never encoded

  Spec() = default;
  Spec(const Spec& o);
  Spec& operator=(const Spec& o);

  // Seen from the initiating node: an upload's local side is the source.
  const std::string& LocalShare() const;
  const std::string& RemoteShare() const;
  const SecretToken& LocalToken() const;
  const SecretToken& RemoteToken() const;
  void SetLocalToken(std::string token);   // also sets SecretUpdated
  void SetRemoteToken(std::string token);  // also sets SecretUpdated
  void SetLocalShare(std::string share);
  // Upload: read, stat / write, stat; otherwise the other way round. The
  // source side also needs delete when its files are removed afterwards.
  std::vector<PermissionEnum> LocalPermissions() const;
  std::vector<PermissionEnum> RemotePermissions() const;

  // The maximum rate in force: the last SetMaxRate, else the settings'
  // "max_rate". Safe from any thread while the spec is shared.
  std::optional<settings::Rate> MaxRate() const;
  void SetMaxRate(settings::Rate rate);

  // Pop and String of the embedded settings. Pop first folds a rate set
  // with SetMaxRate into the settings, so it stays one of their layers.
  void Pop(settings::Layers layers = {});
  std::string String() const;

  std::string ToJSON() const;

 private:
  // -1: no rate set at run time.
  CopyableAtomic<int64_t> max_rate_{-1};
};

// ---- the transfer -------------------------------------------------------------------

struct Transfer {
  static constexpr std::string_view kEventResource = "transfer";

  std::string ID;                                   // "id", omitted
  CopyableAtomic<TransferStatus> Status;            // "status", omitted when "invalid"
  std::shared_ptr<db::Spec> Spec = std::make_shared<db::Spec>();  // "spec", always
  int64_t EnequeuedSessions = 0;                    // "enqueued_sessions", omitted
  int64_t RunningSessions = 0;                      // "running_sessions", omitted
  int64_t CompletedSessions = 0;                    // "completed_sessions", omitted
  int64_t AbortedSessions = 0;                      // "aborted_sessions", omitted
  std::shared_ptr<ProgressBar> Progress;            // "progress", omitted when absent
  int64_t Retries = 0;                              // "retries", omitted
  std::string Err;                                  // "error", omitted
  int64_t ErrCount = 0;                             // "number_of_errors", omitted
  bool Initiator = false;                           // "initiator", omitted
  std::string Tags;                                 // "tags", omitted
  std::string Domain;                               // "domain", omitted
  std::string AuthorizedBy;                         // "authorized_by", omitted
  std::string Createdby;                            // "created_by", omitted
  structs::Time Createdat;                          // "created_at", always
  structs::Time LastEnqueuedAt;                     // "last_enqueued_at", always
  structs::Time LastStartedAt;                      // "last_started_at", always
  std::string Lastupdatedby;                        // "last_updated_by", omitted
  structs::Time Lastupdatedat;                      // "last_updated_at", always
  // Never encoded: set on the record the served side derives.
  bool Localhost = false;
  bool Localdomain = false;

  // This node's share: the initiator's local side, the served side's other.
  const std::string& WhichShare() const;
  // "source" when this node holds the source, else "dest".
  std::string_view Side() const;

  std::string ToJSON() const;
};

// JSON of the records; decoding failures throw (the Status forms catch).
template <class J> void to_json(J& j, const SyncSpec& s);
template <class J> void from_json(const J& j, SyncSpec& s);
template <class J> void to_json(J& j, const SpecSource& s);
template <class J> void from_json(const J& j, SpecSource& s);
template <class J> void to_json(J& j, const SpecDest& s);
template <class J> void from_json(const J& j, SpecDest& s);
template <class J> void to_json(J& j, const Spec& s);
template <class J> void from_json(const J& j, Spec& s);
template <class J> void to_json(J& j, const Transfer& t);
template <class J> void from_json(const J& j, Transfer& t);

// One JSON value of a request body (or the xfer command's spec flag) as a
// new transfer: 400 and the decoder's text when it is not a transfer.
Result<Transfer> GetTransferFromRequestBody(std::string_view body);

// A window end. Without a current end: now + d. With one: lowered to now
// + d when it lies later, unless from_defaults (the duration is only the
// built-in default, so a user's longer window stands). Then never past
// the expiry of the given claims. A given end is changed in place and
// returned.
structs::Time until(const JWTToken* claims, std::chrono::nanoseconds d, bool from_defaults,
                    std::optional<structs::Time>* current);

}  // namespace brimlet::db
