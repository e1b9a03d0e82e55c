// The session record: one parallel session of a transfer, sharing the
// transfer's Spec, as the store keeps it and as the request carries it to
// the served side. JSON rules are those of db/transfer.h, except that
// "status" is always written (also "invalid").
//
//   db::SessionRecord r;
//   r.ID = db::SessionID(transfer.ID, 0, 1);   // "se.<tid>." for one session
//   std::string text = r.ToJSON();
//
// What a run adds while it goes on (its logger, accounting record, records
// and flags) is db::Session (db/session.h), which derives from this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/progress.h"
#include "db/transfer.h"
#include "structs/status.h"
#include "structs/synctext.h"
#include "structs/timefmt.h"

namespace brimlet::db {

// Members that a run's threads share state their rule; the others are
// written before the run starts, or by one thread, and read after it.
struct SessionRecord {
  static constexpr std::string_view kEventResource = "session";

  std::string ID;                          // "id", always: "se.<tid>.<InToSTR>"
  std::string TransferID;                  // "tid", always
  // "status", always. Atomic: the runner, the status task (an abort read
  // back), a peer's status command and the end of the run write it; every
  // stage reads it.
  CopyableAtomic<TransferStatus> Status;
  std::shared_ptr<db::Spec> Spec;          // "spec", omitted when absent
  int64_t ConcurrentIdx = 0;               // "parallel_idx", always
  // "progress", omitted when absent; while it runs, AD's ProgressBar. The
  // pointer is set before the run starts; the bar's counters are atomics
  // that the stages add to and the status task reads.
  std::shared_ptr<ProgressBar> Progress;
  int64_t PMTU = 0;                        // "pmtu", omitted
  int64_t Runs = 0;                        // "runs", omitted
  std::string MachineID;                   // "machine_id", omitted
  // "error", omitted. Any stage sets it; SyncText locks each read and
  // write.
  structs::SyncText Err;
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
  // "last_updated_at", always. While the run goes on, only the status
  // task's store updates write it.
  structs::Time Lastupdatedat;

  // "source" when this node holds the source, else "dest".
  std::string_view Side() const;

  std::string ToJSON() const;
};

// The index in decimal, zero-padded to the digit count of count (none for
// a count of 0): (3, 10) "03", (7, 100) "007", (12, 5) "12".
std::string InToSTR(int64_t index, int64_t count);
// "se.", the transfer id, "." and InToSTR(index, parallel).
std::string SessionID(std::string_view transfer_id, int64_t index, int64_t parallel);

}  // namespace brimlet::db
