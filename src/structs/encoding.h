// Text forms of byte strings: Base64 in its standard, URL-safe and unpadded
// URL-safe forms, and unpadded base32 over a given alphabet (z-base-32 for
// UUIDs, lower-case base32hex for the 12-byte unique ids).
//
// Decoders never throw: bad text gives a Status with code 400 naming the
// first offending input byte ("illegal base64 data at input byte 5").
// Line breaks (CR, LF) anywhere in the text are skipped, and the unused low
// bits of the last character are not checked, so text from other encoders
// that wrap lines or leave those bits set still decodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "structs/status.h"

namespace brimlet::structs {

// The two base32 alphabets in use.
inline constexpr std::string_view kZBase32Alphabet =
    "ybndrfg8ejkmcpqxot1uwisza345h769";
inline constexpr std::string_view kBase32HexAlphabet =
    "0123456789abcdefghijklmnopqrstuv";

// Standard alphabet (+/), padded with '='.
std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);
// URL-safe alphabet (-_), padded with '='.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);
// URL-safe alphabet, no padding; a '=' in the text is an error.
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

// Unpadded base32, most significant bit first, over a 32-character
// alphabet. A text whose length leaves 1, 3 or 6 characters in its last
// group of 8 cannot come from any byte string and is an error.
std::string Base32Encode(std::string_view data, std::string_view alphabet);
Result<std::string> Base32Decode(std::string_view text,
                                 std::string_view alphabet);

inline std::string ZBase32Encode(std::string_view data) {
  return Base32Encode(data, kZBase32Alphabet);
}
inline Result<std::string> ZBase32Decode(std::string_view text) {
  return Base32Decode(text, kZBase32Alphabet);
}

// Appends the UTF-8 form of a code point (below 0x110000).
inline void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace brimlet::structs
