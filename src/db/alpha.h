// The election of the one primary daemon among those that share a store
// (clustering on): every daemon writes a heartbeat key with its clock at
// each turn, and the daemon whose key is the smallest of the family is the
// primary. A heartbeat older than the status time-out is judged stale in
// one turn and deleted in the next, unless its owner wrote again meanwhile.
//
//   AlphaRole role(server_id, status_timeout);
//   // the reaper loop, every StatusInterval:
//   if (Status s = role.Turn(); !s.ok()) log.Error().Err(s.error).Msg("reapActiveJobs");
//   // any loop, any thread:
//   if (league && !role.IsAlpha()) continue;   // skip this tick
//
// Between turns a daemon acts on its last turn, but never longer than the
// status time-out after the heartbeat that made it primary: by then the
// others may judge that heartbeat stale and take over, so a daemon that
// can no longer reach the store (its turns fail or hang) stops acting as
// primary before another can start. This holds while the daemons' clocks
// agree to well within the status interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "db/sweep.h"
#include "structs/status.h"

namespace brimlet::db {

inline constexpr std::string_view kAlphaPrefix = "korvel/clu/alp";

// The heartbeat key of a daemon: the prefix, the cluster id and the server
// id, as plain text.
std::string AlphaKey(std::string_view cluster_id, std::string_view server_id);

struct AlphaTurn {
  bool primary = false;
  // The smallest heartbeat when it is another daemon's and stale, with the
  // version read; hand both to the next turn.
  std::string stale_key;
  int64_t stale_version = 0;
};

// One turn: deletes the stale key if its version is unchanged, writes this
// daemon's heartbeat (the clock's Unix milliseconds), reads the family's
// first key and judges it. 500 "primary compete: %v" on any failure (the
// flag false, no stale key). The cluster id is kv::ClusterIDValue().
Result<AlphaTurn> CompeteAlpha(std::string_view server_id, std::string_view stale_key,
                               int64_t stale_version, std::chrono::nanoseconds status_timeout,
                               const sweep::Clock& clock = {});

// The primary flag of this daemon and the state carried between turns.
// Turn is called by one loop; IsAlpha from any thread.
class AlphaRole {
 public:
  AlphaRole(std::string server_id, std::chrono::nanoseconds status_timeout);

  // One turn; the flag follows its result (false after a failed turn).
  Status Turn();
  // The last turn said primary, and its heartbeat is younger than the
  // status time-out.
  bool IsAlpha() const;

 private:
  using Steady = std::chrono::steady_clock;
  const std::string server_id_;
  const std::chrono::nanoseconds timeout_;
  std::mutex mu_;  // the stale key and version, used by Turn alone
  std::string stale_key_;
  int64_t stale_version_ = 0;
  // Steady-clock nanoseconds until which the role holds; the minimum when
  // this daemon is not the primary.
  std::atomic<int64_t> until_{INT64_MIN};
};

}  // namespace brimlet::db
