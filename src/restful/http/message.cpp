// The request and header records; no socket code here.
#include <cctype>

#include "restful/http/http.h"
#include "structs/ascii.h"

namespace brimlet::restful::http {

namespace {

// Gives the value of one hex digit in either case, so 'b' and 'B' are both 11, and -1 for any
// other character; Unescape relies on the sign to reject bad escapes.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first match in stored order wins. A missing field and one with an empty value both give an
// empty string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (structs::EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (structs::EqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (structs::EqualFold(k, name)) out.push_back(v);
  return out;
}

// Overwrites the first match where it stands, so the field keeps its position, and appends only
// when there is no match.
void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (structs::EqualFold(it->first, name)) {
      it->second = std::string(value);
      // Later values of the same name go.
      for (auto jt = it + 1; jt != fields_.end();) {
        if (structs::EqualFold(jt->first, name)) {
          // erase returns the element after the removed one, so advancing here as well would skip
          // a field.
          jt = fields_.erase(jt);
        } else {
          ++jt;
        }
      }
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return structs::EqualFold(f.first, name); });
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A cut-off or non-hex escape
// fails the whole string.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: "%4" stops here (2 >= 2), while "%41" goes on and
      // yields 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped '&' or '=' stays part of the data. Only the
    // first '=' splits: "a=b=c" gives "a" and "b=c".
    auto k = Unescape(pair.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A bad escape drops this pair alone; the rest of the query is still parsed.
    if (!k || !v) continue;
    q.pairs_.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

// Unlike header names, query names must match exactly, case included.
std::string Query::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_)
    if (k == name) return v;
  return {};
}

bool Query::Has(std::string_view name) const {
  for (const auto& p : pairs_)
    if (p.first == name) return true;
  return false;
}

Result<size_t> Request::ReadBody(char* buf, size_t n) {
  // A request with no body reads as one already at its end.
  if (!body_) return size_t{0};
  return body_->Read(buf, n);
}

Result<std::string> Request::ReadAll(size_t max) {
  // Refuses on the declared length before reading anything. The sign test comes first because a
  // negative length would turn huge in the cast.
  if (ContentLength > 0 && static_cast<uint64_t>(ContentLength) > max)
    return Status(413, "request body too large");
  std::string out;
  if (ContentLength > 0) out.reserve(static_cast<size_t>(ContentLength));
  char buf[16384];
  for (;;) {
    auto n = ReadBody(buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    // The bytes received are counted too, since the declared length may not be positive or may not
    // match them. Exactly max bytes still pass.
    if (out.size() + *n > max) return Status(413, "request body too large");
    out.append(buf, *n);
  }
  return out;
}

}  // namespace brimlet::restful::http
