// A cache of the user records and secrets that Basic authentication reads
// (the caller, and the records a route reads along with it), so that a
// request whose caller and record are known needs no store round trip.
//
//   db::StartUserCache();            // the daemon, once the store is set
//   auto u = db::AuthenBasic(cred);  // served from the cache when it can
//   db::StopUserCache();
//
// Coherence: a write of a user through this process's operations drops
// the user's keys before it returns, so a read after it never sees the old
// value; a write by another node is seen once the store's watch delivers
// it. The cache serves only while both watches (records and secrets) run:
// a watch that ends (compaction, a lost store) drops every entry until it
// runs again. A fill that raced with any drop is not kept. Entries also
// age out, a bound for a watch that stalls without ending.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::db {

struct UserCacheOptions {
  std::chrono::milliseconds ttl = std::chrono::seconds(5);
  size_t max_entries = 100000;  // beyond: everything is dropped, then refilled
};

// Starts the two watches on their own threads; a second call does nothing.
void StartUserCache(UserCacheOptions options = {});
// Stops the watches, joins them and drops every entry.
void StopUserCache();

struct UserCacheStats {
  bool live = false;  // both watches run: entries are served
  uint64_t hits = 0, fills = 0, drops = 0;
};
UserCacheStats GetUserCacheStats();

// Ends the current watches as the store would (tests): the cache drops its
// entries and serves nothing until the watches run again.
void BreakUserCacheWatches();

namespace usercache {

// Whether every key is a user record or secret key the cache keeps.
bool Cacheable(const std::vector<std::string>& keys);
// The values of all keys when every one is held and fresh.
std::optional<std::vector<std::optional<std::string>>> Lookup(const std::vector<std::string>& keys);
// Taken before a store read that may fill the cache; 0 when it is not live.
uint64_t Ticket();
// Keeps what a read found, unless a drop came after the ticket.
void Fill(uint64_t ticket, const std::vector<std::string>& keys,
          const std::vector<std::optional<std::string>>& values);
// A user written through this process: its record and secret are dropped.
void InvalidateUser(const std::string& id);

}  // namespace usercache

}  // namespace brimlet::db
