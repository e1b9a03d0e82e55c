// The registry of recently ended served sessions: peer address ("ip:port",
// an IPv6 address in brackets) to the session's cipher and the time the
// entry was stored. The listener answers late datagrams from such a peer
// with a terminate packet sealed with that cipher.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "structs/aead.h"

namespace brimlet::structs {

struct ClosedConnectionEntry {
  std::shared_ptr<AEAD> Aead;
  std::chrono::steady_clock::time_point TS;

  // The cipher's own operations, passed on to it.
  size_t NonceSize() const { return Aead->NonceSize(); }
  size_t Overhead() const { return Aead->Overhead(); }
  std::optional<size_t> Seal(std::span<uint8_t> out,
                             std::span<const uint8_t> nonce,
                             std::span<const uint8_t> plaintext,
                             std::span<const uint8_t> aad = {}) const {
    return Aead->Seal(out, nonce, plaintext, aad);
  }
  std::optional<size_t> Open(std::span<uint8_t> out,
                             std::span<const uint8_t> nonce,
                             std::span<const uint8_t> sealed,
                             std::span<const uint8_t> aad = {}) const {
    return Aead->Open(out, nonce, sealed, aad);
  }
};

// Safe for any number of threads at once. Times come from the steady clock
// (or the clock given), so a change of the wall clock neither keeps nor
// drops entries early.
class ClosedConnectionType {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  ClosedConnectionType() : now_(&Clock::now) {}
  explicit ClosedConnectionType(NowFunc now) : now_(std::move(now)) {}

  // Stores the cipher with the current time, replacing an earlier entry.
  void Store(std::string_view address, std::shared_ptr<AEAD> aead);
  std::optional<ClosedConnectionEntry> Load(std::string_view address) const;
  size_t Len() const;

  // One walk: removes every entry stored more than `period` before `tick`.
  // Returns how many it removed.
  size_t ExpireAt(Clock::duration period, Clock::time_point tick);

  // Runs on the calling thread until `stop` is requested (it then returns
  // at once, not at the next tick): every `period`, a walk at the clock's
  // time of that tick. An entry thus lives more than one and at most two
  // periods after its last Store.
  void Expire(Clock::duration period, std::stop_token stop);

 private:
  NowFunc now_;
  mutable std::shared_mutex mux_;
  std::unordered_map<std::string, ClosedConnectionEntry> sm_;
};

// The process-wide registry, empty at start.
ClosedConnectionType& ClosedConnections();

inline constexpr std::chrono::hours kClosedSessionPeriod{1};

// Starts the hourly expiry of ClosedConnections() on a thread of its own;
// the caller owns it, and destroying (or request_stop on) the jthread stops
// it promptly.
std::jthread StartClosedSessionExpiry(
    ClosedConnectionType::Clock::duration period = kClosedSessionPeriod);

}  // namespace brimlet::structs
