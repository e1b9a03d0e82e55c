// Audit events: one small record per record written, stored in the same
// transaction as the change it describes, so an event exists exactly when
// its change was stored.
//
//   user.Lastupdatedby = caller; user.Lastupdatedat = structs::Time::Now();
//   auto events = GetEventPairs(user, "post");          // after the audit fields
//   ops.then_puts.insert(ops.then_puts.end(), events.begin(), events.end());
//   auto r = client->Multiop(ops);
//
// A record type becomes an event subject by giving
//   static constexpr std::string_view kEventResource = "user";
//   std::string ToJSON() const;        // its own JSON form, secrets as ""
// and, when it has them, the text members Domain and Lastupdatedby (read by
// name; a record without one files its event under the empty text).
//
// Event keys: "korvel/evt/dom/res/usr/met" / URL-safe Base64 of the domain
// / standard Base64 of the last updater / resource / method / event id.
// Every part keeps its place: an empty domain or updater is an empty
// segment ("korvel/evt/dom/res/usr/met//dXNy/user/post/ev...."), so events
// of records without a domain never file under another domain's folder.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/listing.h"
#include "kv/kv.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

inline constexpr std::string_view kEventPrefix = "korvel/evt/dom/res/usr/met";

struct Event {
  std::string ID;        // "id": "ev." and a fresh 20-character unique id
  std::string Resource;  // "resource": "user", "authkey", "policy", ...
  std::string Method;    // "method": the verb; left out when empty
  // "subject": the record's JSON text as it stood; left out when empty.
  std::string Subject;
  structs::Time CreatedAt;  // "created_at": always written

  // {"id":..,"resource":..,"method":..,"subject":..,"created_at":..}
  std::string ToJSON() const;
  // Member names in any case; unknown members ignored; "subject" kept as
  // its JSON text. 400 with the decoder's error for anything else.
  static Result<Event> FromJSON(std::string_view json);
};

// The listing prefix: the family prefix, then the domain (URL-safe Base64),
// the user (standard Base64), the resource and the method. Trailing empty
// parts are left off, so the listing widens to everything above them; an
// empty part before a given one stays an empty segment.
std::string EventListPrefix(std::string_view domain, std::string_view user,
                            std::string_view resource, std::string_view method);
// The key of one event: the listing prefix of all four parts (each kept,
// empty or not) and the id.
std::string EventKey(std::string_view domain, std::string_view user,
                     std::string_view resource, std::string_view method,
                     std::string_view id);

// What an event needs of its subject, already taken out of the record.
struct EventSubjectFields {
  std::string_view resource;
  std::string subject_json;
  std::string_view domain;
  std::string_view lastupdatedby;
};
// The one key/value pair of a fresh event. Cannot fail.
std::vector<kv::Pair> GetEventPairs(const EventSubjectFields& subject,
                                    std::string_view method);

template <class T>
concept EventSubject = requires(const T& r) {
  { T::kEventResource } -> std::convertible_to<std::string_view>;
  { r.ToJSON() } -> std::convertible_to<std::string>;
};

// The event of a record about to be written (by reference, pointer or
// shared pointer); the caller adds it to the puts of the change's Multiop.
template <EventSubject T>
std::vector<kv::Pair> GetEventPairs(const T& subject, std::string_view method) {
  EventSubjectFields f;
  f.resource = T::kEventResource;
  f.subject_json = subject.ToJSON();
  if constexpr (requires { std::string_view(subject.Domain); }) f.domain = subject.Domain;
  if constexpr (requires { std::string_view(subject.Lastupdatedby); })
    f.lastupdatedby = subject.Lastupdatedby;
  return GetEventPairs(f, method);
}
template <EventSubject T>
std::vector<kv::Pair> GetEventPairs(const T* subject, std::string_view method) {
  return GetEventPairs(*subject, method);
}
template <EventSubject T>
std::vector<kv::Pair> GetEventPairs(const std::shared_ptr<T>& subject,
                                    std::string_view method) {
  return GetEventPairs(*subject, method);
}

// One page of events in creation order under the listing prefix. Errors are
// "list events: " and the paging error, with its status.
Page ListEventsWithSort(std::string_view next_token, bool ascending,
                        std::string_view domain, std::string_view user,
                        std::string_view resource, std::string_view method,
                        int64_t limit);

// The stream of WatchEvents: the JSON text of each event stored under the
// prefix from the moment of the call, one at a time in store order; a
// deletion under the prefix arrives as "". The watch owns its own store
// client and thread; it ends when the caller's stop token is requested,
// Stop is called, the object goes, or the store ends the watch, and then
// Next reports kClosed once the texts already taken over are read.
class EventWatch {
 public:
  enum class Recv { kText, kClosed, kTimeout };

  ~EventWatch();
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  // Waits for the next text at most `wait`.
  Recv Next(std::string* out,
            std::chrono::nanoseconds wait = std::chrono::nanoseconds::max());
  // Ends the watch; safe from any thread, also while Next waits.
  void Stop();

  struct State;

 private:
  friend Result<std::unique_ptr<EventWatch>> WatchEvents(
      std::string_view, std::string_view, std::string_view, std::string_view,
      std::string_view, std::stop_token);
  EventWatch();
  std::shared_ptr<State> state_;
  std::jthread task_;
};

// Starts following the events under the listing prefix. The next token is
// accepted and not used. With no store client: 500 and the pool's error,
// and a watch that is closed from the start.
Result<std::unique_ptr<EventWatch>> WatchEvents(std::string_view next_token,
                                                std::string_view domain,
                                                std::string_view user,
                                                std::string_view resource,
                                                std::string_view method,
                                                std::stop_token stop = {});

// One retention pass: reads at most batch events (<= 0: all) in key order
// strictly after start_key ("" for the family's first), and deletes, in one
// transaction, those older than the knob EventRetentionPeriod; events of
// exactly that age and values that are not events stay. Returns the next
// start key: the last key read when the store has more, else "". A stop
// request cancels the pass's store calls in flight. Errors (all 500): the
// pool's error; "sweepEvents: <store error>" (next key ""); "delEvents:
// <store error>" (the next key still moves on).
Result<std::string> BGCleanEvents(std::string_view start_key, int64_t batch,
                                  std::stop_token stop = {});

// The same pass with the period and the clock given.
Result<std::string> CleanEventsOlderThan(std::string_view start_key,
                                         int64_t batch,
                                         std::chrono::nanoseconds period,
                                         const structs::Time& now,
                                         std::stop_token stop = {});

}  // namespace brimlet::db
