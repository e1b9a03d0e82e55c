// Shell file-name patterns for metadata keys and values.
//
// The pattern is cut into chunks, each a run of stars followed by the text
// up to the next star. A chunk after a star is tried at each offset that the
// star can reach (never across "/"), and the first offset that fits is kept:
// a later offset would leave the following stars less to work with, so the
// match needs no backtracking into earlier chunks. The pattern is checked
// for well-formedness first, so a malformed one matches nothing even where a
// mismatch would end the scan before the fault.
#include <string_view>

#include "filters/filters.h"
#include "filters/utf8.h"

namespace brimlet::filters {

namespace {

using internal::kInvalidBase;
using internal::NextChar;

// One class character at p[i]: not "-" or "]" unescaped, "\" escapes, valid
// UTF-8, and something must follow it (the class is still open).
bool ClassCharOK(std::string_view p, size_t& i, uint32_t& cp) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  cp = NextChar(p, i);
  return cp < kInvalidBase && i < p.size();
}

// Moves i past the class that starts after "[" (and "^"); false when
// malformed.
bool SkipClass(std::string_view p, size_t& i) {
  if (i < p.size() && p[i] == '^') ++i;
  int n = 0;
  while (true) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      ++i;
      return true;
    }
    uint32_t lo = 0;
    if (!ClassCharOK(p, i, lo)) return false;
    if (p[i] == '-') {
      ++i;
      uint32_t hi = 0;
      if (!ClassCharOK(p, i, hi)) return false;
    }
    ++n;
  }
}

bool WellFormed(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
      NextChar(p, i);
    } else if (p[i] == '[') {
      ++i;
      if (!SkipClass(p, i)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Splits off the leading stars and the chunk after them.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Reads one (well-formed) class character.
uint32_t ClassChar(std::string_view p, size_t& i) {
  if (p[i] == '\\') ++i;
  return NextChar(p, i);
}

// Whether the chunk matches a prefix of s; rest is what follows it.
bool MatchChunk(std::string_view chunk, std::string_view s,
                std::string_view& rest) {
  size_t ci = 0;
  size_t si = 0;
  while (ci < chunk.size()) {
    if (si >= s.size()) return false;
    switch (chunk[ci]) {
      case '[': {
        const uint32_t r = NextChar(s, si);
        ++ci;
        bool negated = false;
        if (chunk[ci] == '^') {
          negated = true;
          ++ci;
        }
        bool in = false;
        int n = 0;
        while (true) {
          if (chunk[ci] == ']' && n > 0) {
            ++ci;
            break;
          }
          const uint32_t lo = ClassChar(chunk, ci);
          uint32_t hi = lo;
          if (chunk[ci] == '-') {
            ++ci;
            hi = ClassChar(chunk, ci);
          }
          if (lo <= r && r <= hi) in = true;
          ++n;
        }
        if (in == negated) return false;
        break;
      }
      case '?':
        if (s[si] == '/') return false;
        NextChar(s, si);
        ++ci;
        break;
      case '\\':
        ++ci;
        [[fallthrough]];
      default:
        if (chunk[ci] != s[si]) return false;
        ++ci;
        ++si;
        break;
    }
  }
  rest = s.substr(si);
  return true;
}

}  // namespace

Status ShellPatternCheck(std::string_view pattern) {
  if (WellFormed(pattern)) return {};
  return {400, std::string(kBadPattern)};
}

bool ShellMatch(std::string_view pattern, std::string_view name) noexcept {
  if (!WellFormed(pattern)) return false;
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // Trailing stars take the rest unless it crosses "/".
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    if (MatchChunk(chunk, name, rest) && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool found = false;
    if (star) {
      // The star takes whole characters, one more each turn.
      for (size_t i = 0; i < name.size() && name[i] != '/';) {
        NextChar(name, i);
        if (MatchChunk(chunk, name.substr(i), rest)) {
          // The last chunk must take the name to its end.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace brimlet::filters
