#include "structs/aesgcm_wide.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>

// Each function carries the instruction sets it uses, so the rest of the
// program is built for any x86-64 and these run only where Available().
#define BRIMLET_WIDE __attribute__((target("avx2,aes,pclmul,vaes,vpclmulqdq,sse4.1,ssse3")))

namespace brimlet::structs::aesgcm {
namespace {

BRIMLET_WIDE inline __m128i Reverse(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

BRIMLET_WIDE inline __m256i Reverse2(__m256i x) {
  const __m256i m = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
                                     15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm256_shuffle_epi8(x, m);
}

// The XOR of three copies of x's 32-bit words, each shifted.
template <int A, int B, int C>
BRIMLET_WIDE inline __m128i ShiftsLeft(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(x, A), _mm_slli_epi32(x, B)),
                       _mm_slli_epi32(x, C));
}
template <int A, int B, int C>
BRIMLET_WIDE inline __m128i ShiftsRight(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(x, A), _mm_srli_epi32(x, B)),
                       _mm_srli_epi32(x, C));
}

// The 256-bit carry-less product [hi:lo] of two bit-reflected elements,
// shifted left by one and reduced modulo x^128 + x^7 + x^2 + x + 1: the
// field product, bit-reflected too.
BRIMLET_WIDE inline __m128i Reduce(__m128i lo, __m128i hi) {
  // Shift [hi:lo] left by one bit.
  __m128i c_lo = _mm_srli_epi32(lo, 31);
  __m128i c_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(c_lo, 12);
  c_hi = _mm_slli_si128(c_hi, 4);
  c_lo = _mm_slli_si128(c_lo, 4);
  lo = _mm_or_si128(lo, c_lo);
  hi = _mm_or_si128(hi, c_hi);
  hi = _mm_or_si128(hi, across);
  // First phase of the reduction: the terms x^127, x^126 and x^121 of the
  // reflected polynomial.
  __m128i a = ShiftsLeft<31, 30, 25>(lo);
  const __m128i carry = _mm_srli_si128(a, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
  // Second phase.
  const __m128i d = _mm_xor_si128(ShiftsRight<1, 2, 7>(lo), carry);
  return _mm_xor_si128(hi, _mm_xor_si128(lo, d));
}

// Folds the middle terms of a Karatsuba-free product into its halves.
BRIMLET_WIDE inline __m128i Finish(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  return Reduce(lo, hi);
}

BRIMLET_WIDE inline __m128i Mul(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return Finish(lo, mid, hi);
}

BRIMLET_WIDE inline void MulAdd2(__m256i a, __m256i b, __m256i& lo, __m256i& mid, __m256i& hi) {
  lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(a, b, 0x00));
  hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(a, b, 0x11));
  mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(a, b, 0x10));
  mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(a, b, 0x01));
}

BRIMLET_WIDE inline __m128i Fold(__m256i x) {
  return _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
}

BRIMLET_WIDE inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
BRIMLET_WIDE inline __m256i Load2(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
BRIMLET_WIDE inline void Store2(uint8_t* p, __m256i x) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
}

// Hashes W pairs of blocks into y with the W pairs of powers from `pairs`
// on (the highest first), with one reduction.
template <int W>
BRIMLET_WIDE inline __m128i Round(const uint8_t (*pairs)[32], __m128i y, const uint8_t* p) {
  // The pairs that do not wait on y first, so that only the last product
  // and the reduction stand between one round and the next.
  __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
#pragma GCC unroll 8
  for (int j = W - 1; j > 0; --j) MulAdd2(Reverse2(Load2(p + 32 * j)), Load2(pairs[j]), lo, mid, hi);
  const __m256i d0 =
      _mm256_xor_si256(Reverse2(Load2(p)), _mm256_inserti128_si256(_mm256_setzero_si256(), y, 0));
  MulAdd2(d0, Load2(pairs[0]), lo, mid, hi);
  return Finish(Fold(lo), Fold(mid), Fold(hi));
}

// Hashes n bytes into the bit-reflected state y, the last block padded
// with zeros.
BRIMLET_WIDE __m128i Hash(const Key& k, __m128i y, const uint8_t* p, size_t n) {
  const __m128i h1 = Load(k.h1);
  // Rounds of sixteen blocks, then one of eight: a reduction, which each
  // round waits on, for as many blocks as the powers held allow.
  for (; n >= 256; p += 256, n -= 256) y = Round<8>(&k.hpairs[0], y, p);
  if (n >= 128) {
    y = Round<4>(&k.hpairs[4], y, p);
    p += 128;
    n -= 128;
  }
  for (; n >= 16; p += 16, n -= 16) y = Mul(_mm_xor_si128(y, Reverse(Load(p))), h1);
  if (n > 0) {
    alignas(16) uint8_t last[16] = {};
    std::memcpy(last, p, n);
    y = Mul(_mm_xor_si128(y, Reverse(Load(last))), h1);
  }
  return y;
}

BRIMLET_WIDE inline __m128i Encrypt1(const Key& k, __m128i x) {
  x = _mm_xor_si128(x, Load(k.rk[0]));
  for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, Load(k.rk[r]));
  return _mm_aesenclast_si128(x, Load(k.rk[14]));
}

BRIMLET_WIDE inline __m128i Counter(__m128i base, uint32_t c) {
  return _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(c)), 3);
}

BRIMLET_WIDE inline __m256i Counter2(__m128i base, uint32_t c) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(Counter(base, c)), Counter(base, c + 1), 1);
}

// Encrypts W counter pairs from c on with the broadcast round keys and
// XORs them into W * 32 bytes. W independent chains keep the AES units
// busy through each instruction's latency.
template <int W>
BRIMLET_WIDE inline void StreamBlocks(const __m256i* rk, __m128i base, uint32_t c, const uint8_t* in,
                                      uint8_t* out) {
  // Unrolled whole, so that the chains stay in registers.
  __m256i b[W];
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) b[j] = _mm256_xor_si256(Counter2(base, c + 2 * j), rk[0]);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
    const __m256i key = rk[r];
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) b[j] = _mm256_aesenc_epi128(b[j], key);
  }
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) b[j] = _mm256_aesenclast_epi128(b[j], rk[14]);
  // Each pair is read before it is written: `out` may be `in`.
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) Store2(out + 32 * j, _mm256_xor_si256(b[j], Load2(in + 32 * j)));
}

// XORs n bytes of `in` with the key stream from counter 2 on into `out`.
BRIMLET_WIDE void Stream(const Key& k, __m128i base, const uint8_t* in, size_t n, uint8_t* out) {
  uint32_t c = 2;
  if (n >= 64) {
    __m256i rk[15];
    for (int r = 0; r < 15; ++r) rk[r] = Load2(k.rk[r]);
    for (; n >= 256; in += 256, out += 256, n -= 256, c += 16) StreamBlocks<8>(rk, base, c, in, out);
    if (n >= 128) {
      StreamBlocks<4>(rk, base, c, in, out);
      in += 128, out += 128, n -= 128, c += 8;
    }
    if (n >= 64) {
      StreamBlocks<2>(rk, base, c, in, out);
      in += 64, out += 64, n -= 64, c += 4;
    }
  }
  for (; n >= 16; in += 16, out += 16, n -= 16, ++c) {
    const __m128i s = Encrypt1(k, Counter(base, c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(s, Load(in)));
  }
  if (n > 0) {
    alignas(16) uint8_t s[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), Encrypt1(k, Counter(base, c)));
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ s[i]);
  }
}

BRIMLET_WIDE __m128i Base(const uint8_t nonce[12]) {
  alignas(16) uint8_t b[16] = {};
  std::memcpy(b, nonce, 12);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(b));
}

// The tag over aad and the cipher text.
BRIMLET_WIDE void Tag(const Key& k, __m128i base, const uint8_t* aad, size_t aad_len,
                      const uint8_t* ct, size_t n, uint8_t tag[16]) {
  __m128i y = _mm_setzero_si128();
  if (aad_len > 0) y = Hash(k, y, aad, aad_len);
  y = Hash(k, y, ct, n);
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(uint64_t{aad_len} * 8),
                                         static_cast<long long>(uint64_t{n} * 8));
  y = Mul(_mm_xor_si128(y, lengths), Load(k.h1));
  const __m128i t = _mm_xor_si128(Reverse(y), Encrypt1(k, Counter(base, 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), t);
}

// x XOR each of its 32-bit words moved up one, two and three places: one
// step of the key expansion.
BRIMLET_WIDE inline __m128i Spread(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

// The next even round key from the last two (t: the assist of the odd one).
BRIMLET_WIDE inline __m128i Assist1(__m128i a, __m128i t) {
  return _mm_xor_si128(Spread(a), _mm_shuffle_epi32(t, 0xff));
}

// The next odd round key.
BRIMLET_WIDE inline __m128i Assist2(__m128i a, __m128i b) {
  return _mm_xor_si128(Spread(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0x00), 0xaa));
}

BRIMLET_WIDE void ExpandWide(const uint8_t key[32], Key& k) {
  __m128i rk[15];
  __m128i a = Load(key), b = Load(key + 16);
  rk[0] = a;
  rk[1] = b;
  // The round constants of AES-256's seven rounds of expansion.
#define BRIMLET_ROUND(i, rcon)                                 \
  a = Assist1(a, _mm_aeskeygenassist_si128(b, rcon));          \
  rk[i] = a;                                                   \
  if ((i) + 1 < 15) {                                          \
    b = Assist2(a, b);                                         \
    rk[(i) + 1] = b;                                           \
  }
  BRIMLET_ROUND(2, 0x01)
  BRIMLET_ROUND(4, 0x02)
  BRIMLET_ROUND(6, 0x04)
  BRIMLET_ROUND(8, 0x08)
  BRIMLET_ROUND(10, 0x10)
  BRIMLET_ROUND(12, 0x20)
  BRIMLET_ROUND(14, 0x40)
#undef BRIMLET_ROUND
  for (int r = 0; r < 15; ++r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(k.rk[r]), _mm256_broadcastsi128_si256(rk[r]));
  }
  const __m128i h = Reverse(Encrypt1(k, _mm_setzero_si128()));
  __m128i pow[17];
  pow[1] = h;
  for (int i = 2; i <= 16; ++i) pow[i] = Mul(pow[i - 1], h);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(k.h1), h);
  for (int j = 0; j < 8; ++j) {
    const __m256i pair = _mm256_inserti128_si256(_mm256_castsi128_si256(pow[16 - 2 * j]),
                                                 pow[15 - 2 * j], 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(k.hpairs[j]), pair);
  }
  // The powers of the hash key are as secret as the round keys.
  OPENSSL_cleanse(rk, sizeof rk);
  OPENSSL_cleanse(pow, sizeof pow);
}

}  // namespace

bool Available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("aes") &&
           __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("vaes") &&
           __builtin_cpu_supports("vpclmulqdq");
  }();
  return has;
}

void Expand(const uint8_t key[32], Key& k) { ExpandWide(key, k); }

BRIMLET_WIDE void Seal(const Key& k, const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                       const uint8_t* in, size_t n, uint8_t* out, uint8_t tag[16]) {
  const __m128i base = Base(nonce);
  Stream(k, base, in, n, out);
  Tag(k, base, aad, aad_len, out, n, tag);
}

BRIMLET_WIDE bool Open(const Key& k, const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                       const uint8_t* in, size_t n, const uint8_t tag[16], uint8_t* out) {
  const __m128i base = Base(nonce);
  alignas(16) uint8_t want[16];
  Tag(k, base, aad, aad_len, in, n, want);
  const bool ok = CRYPTO_memcmp(want, tag, 16) == 0;
  OPENSSL_cleanse(want, sizeof want);
  if (!ok) return false;
  Stream(k, base, in, n, out);
  return true;
}

}  // namespace brimlet::structs::aesgcm
