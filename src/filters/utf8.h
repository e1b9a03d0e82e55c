// Character decoding shared by the glob and shell-pattern matchers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brimlet::filters::internal {

// A byte that does not start a valid UTF-8 sequence decodes as one character
// of its own, kInvalidBase plus the byte, so it equals only the same byte and
// never a real code point.
inline constexpr uint32_t kInvalidBase = 0x110000;

// Decodes the character at s[i] and moves i past it. i < s.size().
inline uint32_t NextChar(std::string_view s, size_t& i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) {
      uint32_t cp = (uint32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
      return cp;
    }
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      const unsigned char c1 = p[i + 1];
      // Overlong forms and UTF-16 surrogates are not valid.
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F)) {
        uint32_t cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(c1 & 0x3F) << 6) |
                      (p[i + 2] & 0x3F);
        i += 3;
        return cp;
      }
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const unsigned char c1 = p[i + 1];
      if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F)) {
        uint32_t cp = (uint32_t(c & 0x07) << 18) | (uint32_t(c1 & 0x3F) << 12) |
                      (uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
        i += 4;
        return cp;
      }
    }
  }
  ++i;
  return kInvalidBase + c;
}

}  // namespace brimlet::filters::internal
