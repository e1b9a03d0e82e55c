/*
 * Turns a change into an audit event, and lists, follows and expires stored events. GetEventPairs
 * builds record and key together as one put for the caller's transaction. Listing and watching
 * share one prefix builder, so the same four filters select the same part of the key space. Each
 * opened watch runs a task that hands texts to Next through a shared one-slot state under a mutex,
 * and closes it at the end. Cleaning reads one page, collects the keys that are too old, deletes
 * them in batches and returns where the next pass starts.
 */
#include "db/event.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/token.h"
#include "logger/logger.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "structs/json.h"
#include "structs/uid.h"

namespace brimlet::db {

namespace {

using json = nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The prefix and the parts up to the last one given; empty parts before it
// keep their place as empty segments.
std::string PrefixWith(std::initializer_list<std::string> parts, bool keep_all) {
  std::string out(kEventPrefix);
  size_t n = parts.size();
  // The loop finds the position of the last non-empty part: {"", "dXNy", "", ""} gives n = 2, and
  // the result is the prefix, an empty segment and dXNy. With every part empty n stays 0 and the
  // bare prefix comes back.
  if (!keep_all) {
    n = 0;
    size_t i = 0;
    for (const auto& p : parts) {
      ++i;
      if (!p.empty()) n = i;
    }
  }
  size_t i = 0;
  for (const auto& p : parts) {
    if (i++ == n) break;
    out += '/';
    out += p;
  }
  return out;
}

}  // namespace

// ---- the record ---------------------------------------------------------------

std::string Event::ToJSON() const {
  std::string out = "{\"id\":";
  out += json(ID).dump();
  out += ",\"resource\":";
  out += json(Resource).dump();
  if (!Method.empty()) {
    out += ",\"method\":";
    out += json(Method).dump();
  }
  if (!Subject.empty()) {
    out += ",\"subject\":";
    // Subject goes in unquoted because it already is JSON text; anything else here would make the
    // whole record unreadable to FromJSON.
    out += Subject;
  }
  out += ",\"created_at\":\"";
  structs::AppendRFC3339Nano(out, CreatedAt);
  out += "\"}";
  return out;
}

Result<Event> Event::FromJSON(std::string_view text) {
  Event e;
  try {
    json j = structs::ParseJSONOrThrow<json>(text);
    if (!j.is_object()) return Status{400, "event: not a JSON object"};
    // The parsed object keeps its members sorted by name, so when a name comes in two spellings,
    // such as "ID" and "id", the lower-case one is read last and wins, unless it is null.
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string key = Lower(it.key());
      const json& v = it.value();
      if (v.is_null()) continue;
      if (key == "id") {
        e.ID = v.get<std::string>();
      } else if (key == "resource") {
        e.Resource = v.get<std::string>();
      } else if (key == "method") {
        e.Method = v.get<std::string>();
      } else if (key == "subject") {
        // Dumping sorts nested members too: a subject {"b":1,"a":2} comes back as {"a":2,"b":1},
        // equal in content but not byte for byte.
        e.Subject = v.dump();
      } else if (key == "created_at") {
        auto t = structs::ParseRFC3339(v.get<std::string>());
        if (!t.ok()) return t.status();
        e.CreatedAt = *t;
      }
    }
  } catch (const std::exception& ex) {
    return Status{400, JSONErrorText(ex)};
  }
  return e;
}

// ---- keys ---------------------------------------------------------------------

std::string EventListPrefix(std::string_view domain, std::string_view user,
                            std::string_view resource, std::string_view method) {
  // URL-safe Base64 has no "/", so a domain stays within one segment, while the standard form of a
  // user id may contain one: "ab?" becomes "YWI/". A key therefore cannot be split on "/" to get
  // its parts back.
  return PrefixWith({structs::Base64URLEncode(domain), structs::Base64StdEncode(user),
                     std::string(resource), std::string(method)},
                    false);
}

std::string EventKey(std::string_view domain, std::string_view user, std::string_view resource,
                     std::string_view method, std::string_view id) {
  return PrefixWith({structs::Base64URLEncode(domain), structs::Base64StdEncode(user),
                     std::string(resource), std::string(method), std::string(id)},
                    true);
}

// ---- building -------------------------------------------------------------------

std::vector<kv::Pair> GetEventPairs(const EventSubjectFields& subject, std::string_view method) {
  Event e;
  e.ID = "ev." + structs::NewUID().String();
  e.Resource = Lower(subject.resource);
  e.Method = std::string(method);
  e.Subject = subject.subject_json;
  e.CreatedAt = structs::Time::Now();
  return {kv::Pair{EventKey(subject.domain, subject.lastupdatedby, e.Resource, e.Method, e.ID),
                   e.ToJSON()}};
}

// ---- listing ----------------------------------------------------------------------

Page ListEventsWithSort(std::string_view next_token, bool ascending, std::string_view domain,
                        std::string_view user, std::string_view resource,
                        std::string_view method, int64_t limit) {
  Page p = listEntriesWithSort(next_token, ascending,
                               EventListPrefix(domain, user, resource, method), limit);
  p.status = p.Wrap("list events");
  return p;
}

// ---- following ----------------------------------------------------------------------

// The hand-over between the watch task and the one reader: one text at a
// time, taken before the next is offered.
struct EventWatch::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> slot;
  bool closed = false;
  std::stop_source stop;

  // Waits until the slot is free; false once the watch is stopping.
  bool Offer(std::string text) {
    std::unique_lock lock(mu);
    auto token = stop.get_token();
    // A stop request wakes this wait too. If the slot is still full then, the new text is dropped;
    // without the token, a task whose reader has gone would wait here for good.
    if (!cv.wait(lock, token, [&] { return !slot.has_value(); })) return false;
    slot = std::move(text);
    cv.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

EventWatch::EventWatch() : state_(std::make_shared<State>()) {}

EventWatch::~EventWatch() {
  // The jthread's own stop request would not reach the task, which watches state_->stop, so
  // without Stop the join could wait forever. A watch that failed to open has no thread to join.
  Stop();
  if (task_.joinable()) task_.join();
}

void EventWatch::Stop() {
  state_->stop.request_stop();
  std::lock_guard lock(state_->mu);
  state_->cv.notify_all();
}

EventWatch::Recv EventWatch::Next(std::string* out, std::chrono::nanoseconds wait) {
  std::unique_lock lock(state_->mu);
  // Ready means a text or the close, not the stop request: after Stop, Next still waits until the
  // task has closed the state.
  auto ready = [&] { return state_->slot.has_value() || state_->closed; };
  // wait_for adds the wait to the current time, which would overflow for the largest duration, so
  // that value takes the branch without a time limit.
  if (wait == std::chrono::nanoseconds::max()) {
    state_->cv.wait(lock, ready);
  } else if (!state_->cv.wait_for(lock, wait, ready)) {
    return Recv::kTimeout;
  }
  // The slot is looked at before the close, so a text offered just before the task ended is still
  // delivered and kClosed comes on a later call.
  if (!state_->slot.has_value()) return Recv::kClosed;
  *out = std::move(*state_->slot);
  state_->slot.reset();
  state_->cv.notify_all();
  return Recv::kText;
}

Result<std::unique_ptr<EventWatch>> WatchEvents(std::string_view /*next_token*/,
                                                std::string_view domain, std::string_view user,
                                                std::string_view resource,
                                                std::string_view method, std::stop_token stop) {
  std::unique_ptr<EventWatch> w(new EventWatch());
  auto c = kv::Store();
  if (!c.ok()) {
    w->state_->Close();
    return Result<std::unique_ptr<EventWatch>>(std::move(w), Status{500, c.error()});
  }
  std::shared_ptr<EventWatch::State> state = w->state_;
  // The caller's stop ends the watch; the callback lives with the task.
  auto forward = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([state] {
        state->stop.request_stop();
        std::lock_guard lock(state->mu);
        state->cv.notify_all();
      }));
  // Opened here, so every event stored after this call returns is seen.
  std::unique_ptr<kv::KVI> client = std::move(*c);
  std::unique_ptr<kv::WatchChannel> ch =
      client->Watch(EventListPrefix(domain, user, resource, method), true, false, false, 0,
                    state->stop.get_token());
  if (!ch) {
    w->state_->Close();
    // The refused watch is the failure; closing the client adds nothing.
    (void)client->Close();
    return Result<std::unique_ptr<EventWatch>>(std::move(w),
                                               Status{500, PathError("db", "", "watch refused")});
  }
  w->task_ = std::jthread([state, client = std::move(client), ch = std::move(ch),
                           forward = std::move(forward)]() mutable {
    kv::WatchMessage m;
    bool running = true;
    while (running && ch->Next(&m) == kv::WatchChannel::Recv::kMessage) {
      if (!m.error.empty()) {
        logger::Get()->Error().Err(m.error).Msg("watch events");
        break;
      }
      for (const auto& e : m.events) {
        // A deletion reaches the reader as kText with an empty string, distinct from kClosed.
        // Offer blocks while the previous text is unread, so a slow reader also holds up the
        // reading of the channel.
        if (!state->Offer(e.type == kv::EventType::Delete ? std::string() : e.value)) {
          running = false;
          break;
        }
      }
      if (m.canceled) break;
    }
    // Closing first releases a waiting reader before the teardown. The channel goes before the
    // client it was opened from, and resetting forward unhooks the caller's token, waiting for a
    // callback that is still running on another thread.
    state->Close();
    ch.reset();
    // The watch is over either way: nobody is left to tell.
    (void)client->Close();
    forward.reset();
  });
  return Result<std::unique_ptr<EventWatch>>(std::move(w));
}

// ---- retention --------------------------------------------------------------------

Result<std::string> CleanEventsOlderThan(std::string_view start_key, int64_t batch,
                                         std::chrono::nanoseconds period,
                                         const structs::Time& now, std::stop_token stop) {
  const std::string folder = std::string(kEventPrefix) + "/";
  std::string start(start_key);
  if (start < folder) start = folder;

  std::string last_key;
  bool more = false;
  std::vector<std::string> expired;
  {
    auto c = kv::Store();
    if (!c.ok()) return Result<std::string>(std::string(), Status{500, c.error()});
    (*c)->SetCTX(kv::Context{stop});
    // The client carries the stop token only for this read; the context is cleared before the
    // client goes back to the pool, so a later stop of this pass cannot touch its next user.
    auto r = (*c)->GetPrefixFrom(start, kEventPrefix, true, batch);
    (*c)->SetCTX(kv::Context{});
    (void)kv::PushKV(std::move(*c));
    if (!r.ok()) return Result<std::string>(std::string(), Status{500, "sweepEvents: " + r.error()});
    more = r->more;
    for (const auto& e : r->iter.entries()) {
      // Recorded before the checks below, so records that do not decode or are kept still move the
      // next start key forward.
      last_key = e.key;
      auto ev = Event::FromJSON(e.value);
      if (!ev.ok()) continue;
      // Without its own time an event is as old as its time-ordered id;
      // only an event with neither never expires.
      structs::Time created = ev->CreatedAt;
      if (created.IsZero() && ev->ID.starts_with("ev.")) {
        if (auto id = structs::ParseUID(std::string_view(ev->ID).substr(3)); id.ok()) {
          created = structs::Time::Unix(id->Time());
        }
      }
      if (created.IsZero()) continue;
      if (now.Sub(created) > period) expired.push_back(e.key);
    }
  }
  std::string next = more ? last_key : std::string();
  if (expired.empty()) return next;

  auto c = kv::Store();
  if (!c.ok()) return Result<std::string>(std::move(next), Status{500, c.error()});
  (*c)->SetCTX(kv::Context{stop});
  Status st;
  // The store bounds the operations of one transaction; a large pass is
  // deleted in several.
  constexpr size_t kDeletesPerTxn = 50;
  // With 120 expired keys the batches cover indexes 0-49, 50-99 and 100-119, each its own
  // transaction. The first failure ends the loop, and batches already done stay deleted.
  for (size_t i = 0; i < expired.size() && st.ok(); i += kDeletesPerTxn) {
    kv::Multiops ops;
    auto end = expired.begin() + static_cast<std::ptrdiff_t>(
                                     std::min(expired.size(), i + kDeletesPerTxn));
    ops.then_deletes.assign(expired.begin() + static_cast<std::ptrdiff_t>(i), end);
    auto r = (*c)->Multiop(ops);
    if (!r.ok()) st = Status{500, "delEvents: " + r.error()};
  }
  (*c)->SetCTX(kv::Context{});
  (void)kv::PushKV(std::move(*c));
  return Result<std::string>(std::move(next), st);
}

Result<std::string> BGCleanEvents(std::string_view start_key, int64_t batch,
                                  std::stop_token stop) {
  const settings::Duration period = settings::GetMinDuration("EventRetentionPeriod");
  return CleanEventsOlderThan(start_key, batch, period.Chrono(), structs::Time::Now(),
                              std::move(stop));
}

}  // namespace brimlet::db
