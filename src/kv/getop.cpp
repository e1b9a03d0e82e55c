/*
 * Turns a get-op text into a GetOp. The text is split at its first "?"; the key part is checked
 * byte by byte and kept undecoded, and the rest is decoded into a map of words that then sets the
 * fields. Only a bad key fails the call: unknown or unreadable words leave the defaults.
 */
#include "kv/getop.h"

#include <charconv>
#include <map>
#include <optional>

namespace brimlet::kv {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping as a URL query has it: "+" is a blank, "%XX" a byte; a
// broken escape makes the pair unreadable.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// name -> first value; pairs that cannot be read (a bad escape, a ";") are
// dropped, the others kept.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> words;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                            : pair.substr(eq + 1));
    if (!name || !value) continue;
    // An empty first value wins too: "limit=&limit=5" leaves the limit at 0.
    words.emplace(std::move(*name), std::move(*value));  // first value wins
  }
  return words;
}

}  // namespace

Result<GetOp> ParseGetOp(std::string_view text) {
  GetOp op;
  size_t q = text.find('?');
  std::string_view key = text.substr(0, q);
  for (char c : key) {
    // Unsigned, because where char is signed, bytes from 0x80 up would be negative and pass for
    // control characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '#' || u < 0x20 || u == 0x7f) {
      return Status{500, PathError("db", "", "invalid get op \"" + std::string(text) + "\"")};
    }
  }
  op.key = std::string(key);
  if (q == std::string_view::npos) return op;
  auto words = ParseQuery(text.substr(q + 1));
  // A word is on when its value is non-empty, whatever it says, so "serializable=false" turns it
  // on.
  auto on = [&](const char* w) {
    auto it = words.find(w);
    return it != words.end() && !it->second.empty();
  };
  if (on("limit")) {
    std::string_view v = words["limit"];
    // from_chars takes no leading plus, so "+7" (sent as "%2B7") is cut to "7".
    if (v.size() > 1 && v[0] == '+') v.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) n = 0;
    op.limit = n;
  }
  op.serializable = on("serializable");
  op.count_only = on("countonly");
  op.keys_only = on("keyonly");
  // Comes after limit so that its 1 replaces a given limit; firstKey comes later still and wins
  // when both are on.
  if (on("lastKey")) {
    op.pick = GetOp::Pick::kLastKey;
    op.limit = 1;
  }
  if (on("firstKey")) {
    op.pick = GetOp::Pick::kFirstKey;
    op.limit = 1;
  }
  return op;
}

}  // namespace brimlet::kv
