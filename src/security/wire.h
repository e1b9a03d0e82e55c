// The SSH wire encoding (RFC 4251): big-endian uint32, length-prefixed
// strings and two's-complement mpints. Internal to the key code.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::security::wire {

// Reads from the front of the data: a successful read shortens d_, and strings handed out point
// into the caller's buffer, which must outlive them.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  bool Empty() const { return d_.empty(); }
  std::string_view Rest() const { return d_; }
  bool U32(uint32_t* v) {
    if (d_.size() < 4) return false;
    *v = uint32_t(uint8_t(d_[0])) << 24 | uint32_t(uint8_t(d_[1])) << 16 |
         uint32_t(uint8_t(d_[2])) << 8 | uint32_t(uint8_t(d_[3]));
    d_.remove_prefix(4);
    return true;
  }
  bool String(std::string_view* s) {
    uint32_t n = 0;
    // The length bytes are already consumed when the body proves too short, so the reader must not
    // be used further after a failure.
    if (!U32(&n) || d_.size() < n) return false;
    *s = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }
  // A non-negative mpint as its big-endian magnitude.
  bool MPInt(std::string_view* s) {
    if (!String(s)) return false;
    // A set top bit means a negative number in two's complement; a positive 0x80 has to arrive as
    // 00 80.
    if (!s->empty() && (uint8_t((*s)[0]) & 0x80)) return false;
    return true;
  }

 private:
  std::string_view d_;
};

inline void PutU32(std::string* out, uint32_t v) {
  out->push_back(char(v >> 24));
  out->push_back(char(v >> 16));
  out->push_back(char(v >> 8));
  out->push_back(char(v));
}
inline void PutString(std::string* out, std::string_view s) {
  PutU32(out, uint32_t(s.size()));
  out->append(s);
}
// A non-negative mpint from its big-endian magnitude.
inline void PutMPInt(std::string* out, std::string_view mag) {
  while (!mag.empty() && mag[0] == 0) mag.remove_prefix(1);
  // Magnitude 80 is written as 00 00 00 02 00 80, as it would read back as negative without the
  // zero byte.
  bool pad = !mag.empty() && (uint8_t(mag[0]) & 0x80);
  PutU32(out, uint32_t(mag.size() + (pad ? 1 : 0)));
  if (pad) out->push_back('\0');
  out->append(mag);
}
inline std::string BNBytes(const BIGNUM* bn) {
  // Zero has no bytes and gives an empty string, which PutMPInt writes as length 0.
  std::string s(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

}  // namespace brimlet::security::wire
