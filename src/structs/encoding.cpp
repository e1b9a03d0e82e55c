/*
 * Turns bytes into base64 and base32 text and back. The decoders share one bit-accumulating loop,
 * steered by a BitReader that holds the reverse table, the digit width and the padding rule; the
 * base64 encoders share Encode64, while base32 encodes with its own loop. Decoding skips CR and LF
 * anywhere in the text and reports the position of the input it refuses.
 */
#include "structs/encoding.h"

#include <array>

namespace brimlet::structs {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a digit's value, which is at most 63.
constexpr uint8_t kInvalid = 0xFF;

using Reverse = std::array<uint8_t, 256>;

// Maps each character's byte value to its place in the alphabet and the rest to kInvalid. The cast
// to unsigned keeps bytes above 127 from becoming negative indexes.
Reverse MakeReverse(std::string_view alphabet) {
  Reverse r;
  r.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    r[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return r;
}

const Reverse& StdReverse() {
  static const Reverse r = MakeReverse(kStd);
  return r;
}
const Reverse& URLReverse() {
  static const Reverse r = MakeReverse(kURL);
  return r;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

Status Corrupt(std::string_view kind, size_t at) {
  return {400, "illegal " + std::string(kind) + " data at input byte " +
                   std::to_string(at)};
}

// How to read one text form: digit width, digits per padded group, and
// whether '=' closes the text.
struct BitReader {
  // Only a reference, so the table must live until Decode returns.
  const Reverse& rev;
  int bits;         // 6 for base64, 5 for base32
  int group_chars;  // 4 for base64, 8 for base32
  bool padded;
  std::string_view kind;
};

// Characters of a final short group that carry at least one whole byte.
bool ValidTail(int bits, int n) {
  // One base64 digit has just 6 bits. In base32, 1 digit has 5 bits, while 3 and 6 digits carry no
  // more whole bytes than 2 and 5 do, so those counts are refused.
  if (n == 0) return true;
  if (bits == 6) return n == 2 || n == 3;
  return n == 2 || n == 4 || n == 5 || n == 7;
}

Result<std::string> Decode(std::string_view text, const BitReader& r) {
  std::string out;
  out.reserve(text.size() * r.bits / 8 + 1);
  uint32_t acc = 0;
  int acc_bits = 0;
  int in_group = 0;  // digits read in the current group
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsLineBreak(c)) continue;
    // Without padding, '=' is looked up like any other character, and the URL alphabet does not
    // have it.
    if (r.padded && c == '=') break;
    const uint8_t v = r.rev[static_cast<uint8_t>(c)];
    if (v == kInvalid) return Corrupt(r.kind, i);
    // Used bits are never cleared: they shift out of the top or are masked off below. At most 7
    // bits are pending before a digit is added, so 32 are plenty.
    acc = (acc << r.bits) | v;
    acc_bits += r.bits;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<char>((acc >> acc_bits) & 0xFF));
    }
    in_group = (in_group + 1) % r.group_chars;
  }
  // The position is that of the first '=' or, if there is none, the end of the text.
  if (!ValidTail(r.bits, in_group)) return Corrupt(r.kind, i);
  if (r.padded) {
    // Exactly enough '=' to fill the last group, then only line breaks.
    int need = in_group == 0 ? 0 : r.group_chars - in_group;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (IsLineBreak(c)) continue;
      // "QQ==" has two digits and needs two '='. A third '=' or a further digit is refused here,
      // and "QQ=" after the loop.
      if (c != '=' || need == 0) return Corrupt(r.kind, i);
      --need;
    }
    if (need != 0) return Corrupt(r.kind, text.size());
  }
  return out;
}

std::string Encode64(std::string_view data, std::string_view alphabet,
                     bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (n - i == 1) {
    // The missing bytes count as zero bits: "f" (0x66) gives the digits 25 and 32, "Zg", and then
    // "==" when padded.
    const uint32_t v = p[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) {
  return Encode64(data, kStd, true);
}
Result<std::string> Base64StdDecode(std::string_view text) {
  return Decode(text, {StdReverse(), 6, 4, true, "base64"});
}
std::string Base64URLEncode(std::string_view data) {
  return Encode64(data, kURL, true);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, {URLReverse(), 6, 4, true, "base64"});
}
std::string Base64RawURLEncode(std::string_view data) {
  return Encode64(data, kURL, false);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Decode(text, {URLReverse(), 6, 4, false, "base64"});
}

// Writes no padding. An alphabet that is not 32 characters long gives an empty text, where
// Base32Decode returns a 500 status.
std::string Base32Encode(std::string_view data, std::string_view alphabet) {
  std::string out;
  if (alphabet.size() != 32) return out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int acc_bits = 0;
  for (const char c : data) {
    acc = (acc << 8) | static_cast<uint8_t>(c);
    acc_bits += 8;
    // Up to 4 bits wait from the byte before, so one byte completes one or two digits.
    while (acc_bits >= 5) {
      acc_bits -= 5;
      out.push_back(alphabet[(acc >> acc_bits) & 31]);
    }
  }
  // The last bits move to the top of a digit: "f" leaves 110 after its first digit, which becomes
  // 11000, or 24.
  if (acc_bits > 0) out.push_back(alphabet[(acc << (5 - acc_bits)) & 31]);
  return out;
}

Result<std::string> Base32Decode(std::string_view text,
                                 std::string_view alphabet) {
  if (alphabet.size() != 32) return Status{500, "invalid base32 alphabet"};
  // Built anew on each call because the alphabet is the caller's; as a local it outlives the
  // Decode call that refers to it.
  const Reverse rev = MakeReverse(alphabet);
  return Decode(text, {rev, 5, 8, false, "base32"});
}

}  // namespace brimlet::structs
