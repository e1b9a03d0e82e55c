// The session runner of a node: the watcher of the session queue, one
// runner task per queued record that refuses, claims, prepares, runs and
// completes its session through the transfer initiator, and per running
// session a status task that stores its progress every second and reads an
// abort or a new rate back. Every node with the transfer service watches;
// the store's claim admits one node per record.
//
//   std::jthread watcher([](std::stop_token st) { (void)spinSession(league, st); });
//
// Runs go through the engine's initiator (Hello of client::Client); tests
// put one of their own in its place with SetInitiator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "client/client.h"
#include "db/transfer.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::restful {

// The initiating side of one session: runs the session of the records
// until its transfer has ended,
// updating the session's progress counters, and stops early once the
// session's status leaves running or its exit flag is set. The run's error.
using Initiator = std::function<Status(const client::Records& records)>;

// Puts an initiator in the engine's place; an empty one brings the
// engine's back. Safe at any time; a run uses the one it found.
void SetInitiator(Initiator initiator);

// Runs until stopped: re-queues this node's running sessions (unless
// league), replays the queue from its oldest record and starts one runner
// per queued record, throttled by transfer.session_spin_delay and
// transfer.max_concurrent_sessions. A watch the store ends is opened again
// after a short pause, with a fresh catch-up. Stopping it ends the runs it
// started (their exit flags are set) and waits for them. The error of a
// failed start-up read; none once stopped.
Status spinSession(bool league, std::stop_token stop = {});

// The creation revision of the oldest record of the queue family; 0 when
// the family is empty.
Result<int64_t> catchEnqueued();

// One queued record, run to its end on the calling thread: 409 "already
// running" for a session this node runs or serves, the failed transfer
// read, 200 and no error for a finished transfer; otherwise the claim's
// status with the run's error. A stop request sets the session's exit flag.
Status RunSession(std::shared_ptr<db::Session> session, std::stop_token stop = {});

// The status task of a running session: every second, while the session
// runs and no stop is requested, stores its progress and reads back an
// abort or a new rate.
void reportProgress(db::Transfer& transfer, db::Session& session, std::stop_token stop = {});

}  // namespace brimlet::restful
