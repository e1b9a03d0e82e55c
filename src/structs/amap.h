// A locked map from text to value shared between threads; Pop reads an
// entry without removing it. The finders collect the folders they find in
// one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace brimlet::structs {

template <class V>
class AMap {
 public:
  // Stores the value under the key, replacing an earlier one.
  void Push(std::string key, V value) {
    std::lock_guard lock(mux_);
    li_.insert_or_assign(std::move(key), std::move(value));
    count_.store(static_cast<int64_t>(li_.size()), std::memory_order_release);
  }

  // A copy of the value under the key; the entry stays.
  std::optional<V> Pop(const std::string& key) const {
    std::lock_guard lock(mux_);
    const auto it = li_.find(key);
    if (it == li_.end()) return std::nullopt;
    return it->second;
  }

  // The key count as of the latest completed Push.
  int64_t Len() const { return count_.load(std::memory_order_acquire); }

  void Close() { closed_.store(true, std::memory_order_release); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mux_;
  std::unordered_map<std::string, V> li_;
  std::atomic<int64_t> count_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace brimlet::structs
