// The periodic passes over transfer and session records, each an instance
// of the sweep frame (db/sweep.h): the start-up re-run of this node's
// running sessions, the time-outs of idle sessions and transfers, the
// retention delete of completed transfers and the kicks of sync transfers.
// The REST service's background loops call them; they hold no lock, and
// concurrent passes on several nodes are kept apart by the conditions of
// their transactions alone.
//
//   SweepRunningSessions(server_id);                        // once, at start-up
//   ReapTimedoutSessions(status_timeout);                   // every status tick
//   ReapTimedoutTransfers(status_timeout);
//   KickSyncSessions(allow_parallel); KickSyncTransfers(allow_parallel);
//   auto next = CleanCompletedTransfers(start, batch_size); // keep *next
//
// Families that a pass reads whole are read in pages, and every candidate
// list goes out in transactions that a stock store admits, so a family of
// any size is swept. Each page is judged and written before the next is
// read; the writes only move records out of the family being read, or
// into one already read.
//
// Every answer is 200, or 500 with the step's name, ": " and the store's
// error (the pool's error unchanged when no client can be had). Records
// that do not decode, and records that lack the time a decision rests on,
// are logged with their key and value and skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/sweep.h"
#include "structs/status.h"

namespace brimlet::db {

// Puts back into the queue the running sessions whose machine id is this
// node's server id (sessions of other nodes sharing the store are theirs
// to finish); an empty server id re-queues nothing.
Status SweepRunningSessions(std::string_view server_id, const sweep::Clock& clock = {});

// Sessions idle at least `timeout`: retried while they may still succeed
// (initiator, runs below their retries, idle below transfer.retry_timeout),
// else completed with "<status> timeout". A transfer left with none of its
// sessions queued or running ends then, as its last completion would have
// ended it (CompleteReapedTransfer).
Status ReapTimedoutSessions(std::chrono::nanoseconds timeout, const sweep::Clock& clock = {});

// Transfers idle longer than timeout × (retries + 1) + 120 s completed with
// "<status> timeout"; a completed transfer's leftover queued and running
// keys removed.
Status ReapTimedoutTransfers(std::chrono::nanoseconds timeout, const sweep::Clock& clock = {});

// One page of at most `limit` completed transfers (all for limit <= 0)
// after start_key: those idle past transfer.retention_Period are deleted
// with everything of theirs. The value is the start of the next pass (""
// once the family ended or the read failed), also beside an error.
Result<std::string> CleanCompletedTransfers(std::string_view start_key, int64_t limit,
                                            const sweep::Clock& clock = {});

// Re-queue the completed sync records that are due, in pages of 50, until a
// page has none due: sessions of the level "session" (with their transfer),
// transfers of the level "transfer" (with fresh sessions).
Status KickSyncSessions(bool allow_parallel, const sweep::Clock& clock = {});
Status KickSyncTransfers(bool allow_parallel, const sweep::Clock& clock = {});

}  // namespace brimlet::db
