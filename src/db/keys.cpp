/*
 * Builds a store key by pushing parts onto a list of elements and joining them with "/". Only the
 * first non-empty part is split at slashes; later parts go in whole, so "a/b", "..", ".." ends as
 * ".".
 */
#include "db/keys.h"

#include <vector>

namespace brimlet::db {

namespace {

// Path elements with file-path cleaning; opaque elements (encoded segments
// that hold "/") take part as whole elements.
class Elements {
 public:
  void Push(std::string_view e) {
    if (e.empty() || e == ".") return;
    if (e == "..") {
      // At the root ".." has nothing to remove and vanishes ("/..", "x" gives "/x"); without a
      // root it stays ("../x").
      if (!list_.empty() && list_.back() != "..") {
        list_.pop_back();
      } else if (!rooted_) {
        list_.emplace_back("..");
      }
      return;
    }
    list_.emplace_back(e);
  }
  void PushOpaque(std::string_view e) { list_.emplace_back(e); }
  void SetRooted() { rooted_ = true; }

  std::string String() const {
    std::string out = rooted_ ? "/" : "";
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i > 0) out += '/';
      out += list_[i];
    }
    return out.empty() ? "." : out;
  }

 private:
  std::vector<std::string> list_;
  bool rooted_ = false;
};

}  // namespace

std::string JoinParts(std::span<const std::string_view> parts) {
  size_t i = 0;
  while (i < parts.size() && parts[i].empty()) ++i;
  if (i == parts.size()) return ".";
  Elements e;
  std::string_view prefix = parts[i++];
  // The skip above guarantees that prefix is not empty, which front() needs.
  if (prefix.front() == '/') e.SetRooted();
  while (!prefix.empty()) {
    size_t slash = prefix.find('/');
    // Without a slash, find gives npos and substr takes the whole rest.
    e.Push(prefix.substr(0, slash));
    if (slash == std::string_view::npos) break;
    prefix.remove_prefix(slash + 1);
  }
  for (; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.empty()) continue;
    if (p.find('/') != std::string_view::npos) {
      e.PushOpaque(p);
    } else {
      e.Push(p);
    }
  }
  return e.String();
}

}  // namespace brimlet::db
