/*
 * Takes one election turn as a single store transaction and keeps the outcome as a flag that runs
 * out by itself. CompeteAlpha does the store work and judges the first key; AlphaRole::Turn hands
 * it the stale key found a turn earlier and turns the answer into a deadline, which IsAlpha
 * compares with the steady clock. Heartbeats of others are judged by wall-clock time, but the own
 * role is bounded by the steady clock, so setting the system time back does not prolong it.
 */
#include "db/alpha.h"

#include <charconv>
#include <climits>
#include <optional>
#include <utility>

#include "db/keys.h"
#include "kv/kv.h"
#include "logger/logger.h"

namespace brimlet::db {

namespace {

Status Failed(std::string_view cause) {
  return {500, "primary compete: " + std::string(cause)};
}

// A decimal number of Unix milliseconds, or nothing.
std::optional<int64_t> Millis(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "12x" gives nothing instead of 12.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string AlphaKey(std::string_view cluster_id, std::string_view server_id) {
  return Join(kAlphaPrefix, cluster_id, server_id);
}

Result<AlphaTurn> CompeteAlpha(std::string_view server_id, std::string_view stale_key,
                               int64_t stale_version, std::chrono::nanoseconds status_timeout,
                               const sweep::Clock& clock) {
  const int64_t now_ms = sweep::Now(clock).UnixMilli();
  const std::string own = AlphaKey(kv::ClusterIDValue(), server_id);
  const std::string first = std::string(kAlphaPrefix) + "?firstKey=yes";

  kv::Multiops ops;
  const kv::Pair beat{own, std::to_string(now_ms)};
  // Both branches write the heartbeat and read the first key. Only the delete hangs on the
  // unchanged version, so a daemon that finds the stale key rewritten still gets its own heartbeat
  // out.
  if (!stale_key.empty()) {
    ops.versions.push_back({std::string(stale_key), stale_version});
    ops.then_deletes.push_back(std::string(stale_key));
  }
  ops.then_puts = {beat};
  ops.then_reads = {first};
  ops.else_puts = {beat};
  ops.else_reads = {first};

  Result<kv::MultiopResult> r = Status{};
  {
    auto c = kv::Store();
    if (!c.ok()) return Failed(c.error());
    // The client is handed back before r is examined, so a failed transaction returns it too.
    r = (*c)->Multiop(ops);
    (void)kv::PushKV(std::move(*c));
  }
  if (!r.ok()) return Failed(r.error());

  AlphaTurn turn;
  const auto& entries = r->iter.entries();
  if (entries.empty()) return turn;
  const kv::KVEntry& head = entries.front();
  if (head.key == own) {
    turn.primary = true;
    logger::Get()->Debug().Str("id", own).Msg("I am alpha");
    return turn;
  }
  if (auto ms = Millis(head.value)) {
    // With now at 200000 and a heartbeat of 50000 the age is 150 s, which is stale for a time-out
    // of 2 minutes. A heartbeat ahead of this clock has a negative age and is not stale.
    const auto beat_age = std::chrono::milliseconds(now_ms - *ms);
    if (beat_age > status_timeout) {
      turn.stale_key = head.key;
      turn.stale_version = head.fifth;
    }
  }
  return turn;
}

AlphaRole::AlphaRole(std::string server_id, std::chrono::nanoseconds status_timeout)
    : server_id_(std::move(server_id)), timeout_(status_timeout) {}

Status AlphaRole::Turn() {
  std::lock_guard lock(mu_);
  // The lease counts from before the heartbeat's time is taken, so it ends
  // no later than the others may judge that heartbeat stale.
  const auto started = Steady::now();
  auto turn = CompeteAlpha(server_id_, stale_key_, stale_version_, timeout_);
  if (!turn.ok()) {
    // A failed turn gives up the role at once and forgets the stale key, so the next turn has to
    // judge the heartbeat afresh before it may delete it.
    until_.store(INT64_MIN);
    stale_key_.clear();
    stale_version_ = 0;
    return turn.status();
  }
  stale_key_ = turn->stale_key;
  stale_version_ = turn->stale_version;
  until_.store(turn->primary ? (started + timeout_).time_since_epoch().count() : INT64_MIN);
  return {};
}

bool AlphaRole::IsAlpha() const {
  // INT64_MIN lies below any clock reading, so one atomic value serves as both flag and deadline.
  return Steady::now().time_since_epoch().count() < until_.load();
}

}  // namespace brimlet::db
