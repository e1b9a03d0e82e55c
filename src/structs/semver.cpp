/*
 * Turns version text into a SemVer, writes it back and ranks two versions. ParseSemVer cuts the
 * text from the back, build part first, then pre-release, then the three numbers, and returns a
 * 400 status at the first check that fails. The leading-zero check made there is what lets Compare
 * rank digit identifiers by length, without converting them to integers.
 */
#include "structs/semver.h"

#include <charconv>
#include <tuple>

namespace brimlet::structs {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '-';
}
bool AllDigits(std::string_view s) {
  for (const char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Status Invalid(std::string_view reason) {
  return {400, "invalid semantic version: " + std::string(reason)};
}

// A numeric part: digits only, no leading zero, fits 64 bits.
bool ParseNumber(std::string_view s, uint64_t& v) {
  // AllDigits is true for an empty string, hence the separate empty check. A lone "0" passes, "01"
  // does not.
  if (s.empty() || !AllDigits(s) || (s.size() > 1 && s[0] == '0')) {
    return false;
  }
  // from_chars reports a value above 64 bits through ec, so a part of twenty nines fails here and
  // does not wrap.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits on '.', checking that every identifier is non-empty and made of
// [0-9A-Za-z-].
bool SplitIdentifiers(std::string_view s, std::vector<std::string>& out) {
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (const char c : id) {
      if (!IsIdentChar(c)) return false;
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Takes an int or the result of a three-way comparison, as both can be compared with a literal 0.
int Sign(auto c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int CompareIdentifier(const std::string& a, const std::string& b) {
  const bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return Sign(a.compare(b));
  }
  // A digit identifier ranks below one that holds a letter or hyphen: "1" < "beta".
  if (an != bn) return an ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

Result<SemVer> ParseSemVer(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  SemVer v;
  // The build part must go first because it may hold hyphens: in "1.2.3+a-b" the "-" does not
  // start a pre-release.
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    // The split serves as a check here; build_ keeps the text as it stood.
    std::vector<std::string> ids;
    if (!SplitIdentifiers(text.substr(plus + 1), ids)) {
      return Invalid("bad build metadata");
    }
    v.build_ = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!SplitIdentifiers(text.substr(dash + 1), v.pre_)) {
      return Invalid("bad pre-release");
    }
    for (const auto& id : v.pre_) {
      if (id.size() > 1 && id[0] == '0' && AllDigits(id)) {
        return Invalid("leading zero in pre-release");
      }
    }
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major_, &v.minor_, &v.patch_};
  static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      return Invalid("want major.minor.patch");
    }
    if (!ParseNumber(text.substr(0, dot), *parts[i])) {
      return Invalid(std::string(kNames[i]) + " part is not a number");
    }
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::string SemVer::String() const {
  std::string s = std::to_string(major_) + "." + std::to_string(minor_) +
                  "." + std::to_string(patch_);
  for (size_t i = 0; i < pre_.size(); ++i) {
    s += (i == 0 ? "-" : ".") + pre_[i];
  }
  if (!build_.empty()) s += "+" + build_;
  return s;
}

int SemVer::CompareMajor(const SemVer& o) const {
  return Sign(major_ <=> o.major_);
}

int SemVer::Compare(const SemVer& o) const {
  if (auto c = std::tie(major_, minor_, patch_) <=>
               std::tie(o.major_, o.minor_, o.patch_);
      c != 0) {
    return Sign(c);
  }
  if (pre_.empty() || o.pre_.empty()) {
    return pre_.empty() == o.pre_.empty() ? 0 : (pre_.empty() ? 1 : -1);
  }
  for (size_t i = 0; i < pre_.size() && i < o.pre_.size(); ++i) {
    if (int c = CompareIdentifier(pre_[i], o.pre_[i]); c != 0) return c;
  }
  // The shared identifiers are equal here, so the longer list wins: "alpha" < "alpha.1".
  return Sign(pre_.size() <=> o.pre_.size());
}

}  // namespace brimlet::structs
