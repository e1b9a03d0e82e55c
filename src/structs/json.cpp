/*
 * Measures bracket depth in raw JSON text without building a value, and strips the library's tag
 * from exception texts.
 */
#include "structs/json.h"

namespace brimlet::structs {

bool JSONTooDeep(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 is ignored; decrementing would wrap the unsigned
        // count.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string JSONErrorText(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    const size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

}  // namespace brimlet::structs
