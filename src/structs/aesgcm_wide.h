// AES-256-GCM (12-byte nonce, 16-byte tag) on the vector AES and
// carry-less multiply instructions, two blocks an instruction: the session
// cipher's fast path where the processor has them. OpenSSL 3.0 runs these
// processors' GCM 128 bits at a time and looks its parameters up by name on
// every call, which for a 1440-byte datagram costs as much again as the
// cipher itself. The output is the standard algorithm's, byte for byte;
// AEAD falls back to OpenSSL where Available() is false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimlet::structs::aesgcm {

// One key's schedule and the powers of its hash key. Holds key material:
// wipe it before letting it go.
struct alignas(32) Key {
  uint8_t rk[15][32];     // round keys, each in both halves
  uint8_t h1[16];         // the hash key, bytes reversed
  uint8_t hpairs[8][32];  // (H^16, H^15), (H^14, H^13) ... (H^2, H^1)
};

// Whether this processor (and the system's saving of its registers) has
// AVX2, VAES and VPCLMULQDQ.
bool Available();

// Only where Available().
void Expand(const uint8_t key[32], Key& k);

// Encrypts n bytes of `in` into `out` (which may be `in` itself, or not
// overlap it) and writes the tag.
void Seal(const Key& k, const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
          const uint8_t* in, size_t n, uint8_t* out, uint8_t tag[16]);

// Checks the tag over `in` first and decrypts into `out` (the same rules)
// only when it holds: false, and nothing written, when it does not.
bool Open(const Key& k, const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
          const uint8_t* in, size_t n, const uint8_t tag[16], uint8_t* out);

}  // namespace brimlet::structs::aesgcm
