// A text that several threads set and read, such as a session's error:
// every stage of a run may record one while status tasks encode it. Each
// read takes a copy under the lock, so a reader never sees a torn string.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace brimlet::structs {

class SyncText {
 public:
  SyncText() = default;
  explicit SyncText(std::string s) : s_(std::move(s)) {}
  SyncText(const SyncText& o) : s_(o.str()) {}
  SyncText& operator=(const SyncText& o) {
    if (this != &o) set(o.str());
    return *this;
  }
  SyncText& operator=(std::string_view v) {
    set(std::string(v));
    return *this;
  }

  void set(std::string v) {
    std::lock_guard lock(mu_);
    s_ = std::move(v);
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return s_;
  }
  operator std::string() const { return str(); }  // NOLINT: reads as the text it holds
  void clear() { set({}); }

  bool empty() const {
    std::lock_guard lock(mu_);
    return s_.empty();
  }
  size_t find(std::string_view what, size_t pos = 0) const {
    std::lock_guard lock(mu_);
    return s_.find(what, pos);
  }

  friend bool operator==(const SyncText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SyncText& a, const SyncText& b) { return a.str() == b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const SyncText& t) { return os << t.str(); }

 private:
  mutable std::mutex mu_;
  std::string s_;
};

}  // namespace brimlet::structs
