// The session record: one parallel session of a transfer, sharing the
// transfer's Spec, and the in-process registries of running sessions.
// JSON rules are those of db/transfer.h, except that "status" is always
// written (also "invalid").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/progress.h"
#include "db/transfer.h"
#include "logger/logger.h"
#include "settings/values.h"
#include "structs/status.h"
#include "structs/synctext.h"
#include "structs/timefmt.h"

namespace brimlet::hznetwork {
class Socketer;  // the session's socket (datagram transport)
}

namespace brimlet::db {

struct Storage;  // the storage record (db/storage.h)
struct Share;    // the share record (db/share.h)

struct Session {
  static constexpr std::string_view kEventResource = "session";

  std::string ID;                          // "id", always: "se.<tid>.<InToSTR>"
  std::string TransferID;                  // "tid", always
  CopyableAtomic<TransferStatus> Status;   // "status", always
  std::shared_ptr<db::Spec> Spec;          // "spec", omitted when absent
  int64_t ConcurrentIdx = 0;               // "parallel_idx", always
  // "progress", omitted when absent; while it runs, AD's ProgressBar.
  std::shared_ptr<ProgressBar> Progress;
  int64_t PMTU = 0;                        // "pmtu", omitted
  int64_t Runs = 0;                        // "runs", omitted
  std::string MachineID;                   // "machine_id", omitted
  structs::SyncText Err;                   // "error", omitted; set from any stage
  int64_t ErrCount = 0;                    // "number_of_errors", omitted
  bool Initiator = false;                  // "initiator", omitted
  std::string Tags;                        // "tags", omitted
  std::string Domain;                      // "domain", omitted
  std::string Createdby;                   // "created_by", always
  std::string AuthorizedBy;                // "authorized_by", omitted
  structs::Time Createdat;                 // "created_at", always
  structs::Time LastEnqueuedAt;            // "last_enqueued_at", always
  structs::Time LastStartedAt;             // "last_started_at", always
  std::string Lastupdatedby;               // "last_updated_by", omitted
  structs::Time Lastupdatedat;             // "last_updated_at", always

  // Run-time members, never encoded; filled when a run begins.
  logger::Logger Log;        // child logger with the field "session"
  bool Localhost = false;    // served side: both ends write this store
  bool Loopback = false;     // the peer is reached over a loopback address
  bool LocalCluster = false; // served side: this node's id begins with its cluster id
  std::shared_ptr<db::AD> AD;
  std::shared_ptr<const db::Storage> Storage;
  std::shared_ptr<const db::Share> Share;
  settings::Rate MaxRate;    // ceiling of the send rate
  double Unfairness = 0;
  std::shared_ptr<Transfer> Tran;  // served side: the transfer it belongs to
  std::shared_ptr<hznetwork::Socketer> Conn;
  int64_t MaxBlockSize = 0;
  CopyableAtomic<bool> Exited;
  CopyableAtomic<int64_t> NumberOfFilesSentForCheck;
  CopyableAtomic<int64_t> NumberOfFilesChecked;

  // Sets the exit flag; every stage of the run polls it.
  void Exit() { Exited = true; }

  // The progress the stages of a run count into: the accounting record's
  // while it runs, else the record's own; nullptr when there is neither.
  ProgressBar* RunProgress() const {
    if (AD) return &AD->ProgressBar;
    return Progress.get();
  }

  // With an error, Err becomes its text and an error record with the
  // error and the message goes to Log; without one nothing changes.
  // ErrCount is left alone.
  void SetErr(std::string_view error, std::string_view message);
  void SetErr(const brimlet::Status& status, std::string_view message) {
    SetErr(std::string_view(status.error), message);
  }

  // Resolves the spec's transfer knobs over the settings bundles of the
  // session's Storage and then its Share (both set; their records' member
  // `Settings`). A template only so that it is compiled where those
  // records are complete.
  template <class St = db::Storage, class Sh = db::Share>
  void PopSettings() {
    const St& st = *Storage;
    const Sh& sh = *Share;
    Spec->Pop({st.Settings, sh.Settings});
  }

  // "source" when this node holds the source, else "dest".
  std::string_view Side() const;

  std::string ToJSON() const;
};

template <class J> void to_json(J& j, const Session& s);
template <class J> void from_json(const J& j, Session& s);

// One JSON value of a request body as a new session: 400 and the decoder's
// text when it is not a session.
Result<Session> GetSessionFromRequestBody(std::string_view body);

// The index in decimal, zero-padded to the digit count of count (none for
// a count of 0): (3, 10) "03", (7, 100) "007", (12, 5) "12".
std::string InToSTR(int64_t index, int64_t count);
// "se.", the transfer id, "." and InToSTR(index, parallel).
std::string SessionID(std::string_view transfer_id, int64_t index, int64_t parallel);

// Session id to running session under a read/write lock. The process keeps
// two: the sessions it initiates and the sessions it serves.
class SessionRWMap {
 public:
  // The registered session, or nullptr.
  std::shared_ptr<Session> Get(std::string_view id) const;
  // Registers the session under the id (replacing one); nullptr removes it.
  void Set(std::string_view id, std::shared_ptr<Session> s);
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> m_;
};

// The two registries of the process.
SessionRWMap& InitiatedSessions();
SessionRWMap& ServedSessions();

}  // namespace brimlet::db
