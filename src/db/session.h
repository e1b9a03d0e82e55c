// A running session: its stored record (db/session_record.h) and the
// run's live state, and the in-process registries of running sessions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/progress.h"
#include "db/session_record.h"
#include "db/transfer.h"
#include "logger/logger.h"
#include "settings/values.h"
#include "structs/status.h"

namespace brimlet::db {

struct Storage;  // the storage record (db/storage.h)
struct Share;    // the share record (db/share.h)

// A session as a run holds it: the stored record and the run's live state,
// which is never encoded and is filled when a run begins. Unless a member
// says otherwise, the side that starts the run (the runner, the served
// side's request handling, the xfer command) writes it before the first
// stage starts, and the stages only read it.
struct Session : SessionRecord {
  // Child logger with the field "session". Every thread of the run logs
  // through it; the logger writes each record whole under its own lock.
  logger::Logger Log;
  bool Localhost = false;    // served side: both ends write this store
  bool Loopback = false;     // the peer is reached over a loopback address
  bool LocalCluster = false; // served side: this node's id begins with its cluster id
  // The accounting record; its counters and flags are atomics that the
  // stages, the tunnels and the status task share.
  std::shared_ptr<db::AD> AD;
  std::shared_ptr<const db::Storage> Storage;
  std::shared_ptr<const db::Share> Share;
  settings::Rate MaxRate;    // ceiling of the send rate
  double Unfairness = 0;
  std::shared_ptr<Transfer> Tran;  // served side: the transfer it belongs to
  int64_t MaxBlockSize = 0;
  // The store revision of this run's last write of its session record (its
  // claim, then each progress update), 0 when not known. Written by the
  // claim before the status task starts, then by that task alone.
  int64_t OwnRevision = 0;
  // Atomic: set by any stage, the runner or the watchdog (once, to true);
  // polled by every stage and task of the run.
  CopyableAtomic<bool> Exited;
  // Atomic: the resume path tunnel's sending loop raises the first, the
  // dispatcher's task (the path answers) the second; the sending loop
  // reads both.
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

};

template <class J> void to_json(J& j, const Session& s);
template <class J> void from_json(const J& j, Session& s);

// One JSON value of a request body as a new session: 400 and the decoder's
// text when it is not a session.
Result<Session> GetSessionFromRequestBody(std::string_view body);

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
