/*
 * Answers reads of user records and secrets from memory while two watch threads keep that memory
 * in step with the store. The order for a reader is Lookup, then on a miss Ticket, the store read
 * and Fill, which keeps the values only if nothing was invalidated in between. Watch events and
 * InvalidateUser erase changed keys and move a shared sequence number on, which is what makes a
 * stale Fill fail. In the one State, mu guards the cached data and life_mu the threads and
 * channels.
 */
#include "db/user_cache.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "db/user.h"
#include "kv/kv.h"

namespace brimlet::db {

namespace {

using Clock = std::chrono::steady_clock;

// The index into this array also picks the slot in State's up and channels.
constexpr std::string_view kFamilies[2] = {kUserPrefix, kUserSecretPrefix};

struct Entry {
  // Empty when the store was found to hold no such key, so absence is cached too.
  std::optional<std::string> value;
  Clock::time_point expires;
};

struct State {
  std::shared_mutex mu;
  std::unordered_map<std::string, Entry> entries;
  // Bumped by every drop; a fill keeps its values only when it is the same
  // as when its read began. Odd values never occur: 0 means "not live".
  uint64_t seq = 2;
  bool up[2] = {false, false};
  bool running = false;
  UserCacheOptions options;
  std::atomic<uint64_t> hits{0}, fills{0}, drops{0};

  // The watch threads and their current channels (for a break).
  std::mutex life_mu;
  std::condition_variable_any life_cv;
  std::vector<std::jthread> threads;
  kv::WatchChannel* channels[2] = {nullptr, nullptr};

  bool LiveLocked() const { return running && up[0] && up[1]; }
  void DropLocked() {
    entries.clear();
    seq += 2;
    drops.fetch_add(1, std::memory_order_relaxed);
  }
};

State& S() {
  static auto* s = new State();  // watch threads may outlive static destruction order
  return *s;
}

// The slash after the family is required: korvel/usrm/ann belongs to korvel/usrm, while
// korvel/usrmx/ann and the bare family do not.
bool InFamily(std::string_view key, std::string_view family) {
  return key.size() > family.size() && key.compare(0, family.size(), family) == 0 && key[family.size()] == '/';
}

void SetUp(int idx, bool up) {
  State& s = S();
  std::unique_lock lk(s.mu);
  s.up[idx] = up;
  // Whatever was kept may have missed events while the watch was down.
  s.DropLocked();
}

void Invalidate(const std::string& key) {
  State& s = S();
  std::unique_lock lk(s.mu);
  s.entries.erase(key);
  // Moves even when the key was not held, as a read in flight may carry its old value. A ticket of
  // 8 is refused once this makes seq 10, whatever keys that fill holds.
  s.seq += 2;
}

void Watch(std::stop_token stop, int idx) {
  State& s = S();
  const std::string family(kFamilies[idx]);
  while (!stop.stop_requested()) {
    auto c = kv::Store();
    if (c.ok()) {
      auto w = (*c)->Watch(family, true, false, false, 0, stop);
      {
        // Published for BreakUserCacheWatches. The slot is emptied under the same lock before w is
        // destroyed, so no cancel reaches a dead channel.
        std::lock_guard lk(s.life_mu);
        s.channels[idx] = w.get();
      }
      SetUp(idx, true);
      for (;;) {
        kv::WatchMessage m;
        // The one second limit brings the loop back to the stop check when no events come.
        auto got = w->Next(&m, std::chrono::seconds(1));
        if (stop.stop_requested() || got == kv::WatchChannel::Recv::kClosed) break;
        if (got == kv::WatchChannel::Recv::kTimeout) continue;
        if (!m.error.empty() || m.canceled || m.compact_revision > 0) break;
        for (const auto& ev : m.events) Invalidate(ev.key);
      }
      SetUp(idx, false);
      {
        std::lock_guard lk(s.life_mu);
        s.channels[idx] = nullptr;
      }
      w->Cancel();
      w.reset();
      (void)kv::PushKV(std::move(*c));
    }
    // Watch again after a pause; the cache serves nothing meanwhile.
    std::unique_lock lk(s.life_mu);
    // The predicate is never true, so only the timeout or a stop request ends the wait.
    s.life_cv.wait_for(lk, stop, std::chrono::milliseconds(200), [] { return false; });
  }
}

}  // namespace

void StartUserCache(UserCacheOptions options) {
  State& s = S();
  std::lock_guard life(s.life_mu);
  if (!s.threads.empty()) return;
  {
    std::unique_lock lk(s.mu);
    s.options = options;
    s.running = true;
    s.DropLocked();
  }
  for (int i = 0; i < 2; ++i) s.threads.emplace_back([i](std::stop_token st) { Watch(st, i); });
}

void StopUserCache() {
  State& s = S();
  std::vector<std::jthread> threads;
  {
    std::lock_guard life(s.life_mu);
    threads.swap(s.threads);
    for (auto& t : threads) t.request_stop();
    s.life_cv.notify_all();
  }
  // Joined after life_mu is released, because a finishing Watch takes that lock to clear its
  // channel; joining under it would deadlock.
  threads.clear();  // joins
  std::unique_lock lk(s.mu);
  s.running = false;
  s.DropLocked();
}

UserCacheStats GetUserCacheStats() {
  State& s = S();
  std::shared_lock lk(s.mu);
  return {s.LiveLocked(), s.hits.load(), s.fills.load(), s.drops.load()};
}

void BreakUserCacheWatches() {
  State& s = S();
  std::lock_guard life(s.life_mu);
  for (auto* c : s.channels)
    if (c) c->Cancel();
}

namespace usercache {

bool Cacheable(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (!InFamily(k, kUserPrefix) && !InFamily(k, kUserSecretPrefix)) return false;
  }
  return !keys.empty();
}

// All or nothing: one missing or expired key fails the whole lookup. An empty inner value is a hit
// that says the key is absent, while the outer nullopt is a miss.
std::optional<std::vector<std::optional<std::string>>> Lookup(const std::vector<std::string>& keys) {
  State& s = S();
  const auto now = Clock::now();
  std::shared_lock lk(s.mu);
  if (!s.LiveLocked()) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto it = s.entries.find(k);
    if (it == s.entries.end() || it->second.expires <= now) return std::nullopt;
    out.push_back(it->second.value);
  }
  s.hits.fetch_add(1, std::memory_order_relaxed);
  return out;
}

uint64_t Ticket() {
  State& s = S();
  std::shared_lock lk(s.mu);
  return s.LiveLocked() ? s.seq : 0;
}

void Fill(uint64_t ticket, const std::vector<std::string>& keys,
          const std::vector<std::optional<std::string>>& values) {
  if (ticket == 0 || keys.size() != values.size()) return;
  State& s = S();
  std::unique_lock lk(s.mu);
  // A watch that ends or restarts also moves seq, so a ticket from before a break fails even when
  // the cache is live again.
  if (!s.LiveLocked() || s.seq != ticket) return;
  if (s.entries.size() + keys.size() > s.options.max_entries) s.DropLocked();
  const auto expires = Clock::now() + s.options.ttl;
  for (size_t i = 0; i < keys.size(); ++i) s.entries[keys[i]] = Entry{values[i], expires};
  // The drop above moved seq on: nothing else raced, so this fill stands.
  s.fills.fetch_add(1, std::memory_order_relaxed);
}

void InvalidateUser(const std::string& id) {
  State& s = S();
  const std::string record = UserKey(id), secret = UserSecretKey(id);
  std::unique_lock lk(s.mu);
  s.entries.erase(record);
  s.entries.erase(secret);
  s.seq += 2;
}

}  // namespace usercache

}  // namespace brimlet::db
