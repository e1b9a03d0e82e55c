// bcrypt_pbkdf, the key derivation of encrypted OpenSSH private keys.
//
// OpenSSL offers no bcrypt and no access to a Blowfish state it did not set
// up itself, so the cipher is written out here. Blowfish's initial state is
// the fractional part of pi in hexadecimal (18 words of P-array, then four
// S-boxes of 256 words); it is computed once at first use with OpenSSL's
// big numbers (Machin's formula) rather than carried as a 4 KiB table.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "security/ssh.h"

namespace brimlet::security {

namespace {

constexpr int kPWords = 18;
constexpr int kSWords = 4 * 256;
constexpr int kStateWords = kPWords + kSWords;

struct Blowfish {
  uint32_t P[kPWords];
  uint32_t S[4][256];
};

using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BNPtr NewBN() { return BNPtr(BN_new(), &BN_free); }

// arctan(1/x) scaled by 2^bits, by its Taylor series.
bool ArctanInv(unsigned x, int bits, BIGNUM* sum, BN_CTX* ctx) {
  BNPtr term = NewBN(), t = NewBN();
  if (!term || !t) return false;
  BN_zero(sum);
  // The first term is 2^bits / x. BN_div_word divides in place and returns the remainder, with the
  // all-ones word as its error value, so a nonzero remainder is no failure.
  if (!BN_one(term.get()) || !BN_lshift(term.get(), term.get(), bits) ||
      BN_div_word(term.get(), x) == static_cast<BN_ULONG>(-1)) {
    return false;
  }
  const BN_ULONG x2 = static_cast<BN_ULONG>(x) * x;
  // `term` holds 2^bits / x^(2k+1) and shrinks by x squared per pass until it truncates to zero,
  // which ends the loop. The division by 2k + 1 works on the copy `t`, since dividing `term`
  // itself would spoil the later terms.
  for (BN_ULONG k = 0; !BN_is_zero(term.get()); ++k) {
    if (!BN_copy(t.get(), term.get()) ||
        BN_div_word(t.get(), 2 * k + 1) == static_cast<BN_ULONG>(-1)) {
      return false;
    }
    if ((k % 2 == 0 ? BN_add(sum, sum, t.get())
                    : BN_sub(sum, sum, t.get())) != 1) {
      return false;
    }
    if (BN_div_word(term.get(), x2) == static_cast<BN_ULONG>(-1)) return false;
  }
  (void)ctx;
  return true;
}

struct InitialState {
  Blowfish bf;
  bool ok = false;
};

// Concurrent first callers wait for one computation and then read the same constant state. A
// failed setup also counts as done for call_once, so it is not retried and `ok` stays false.
const InitialState& Initial() {
  static InitialState state;
  static std::once_flag once;
  std::call_once(once, [] {
    // 18 + 1024 = 1042 words, so 33344 bits or 4168 bytes of fraction.
    const int frac_bits = 32 * kStateWords;
    const int bits = frac_bits + 64;  // guard bits against truncation
    BN_CTX* ctx = BN_CTX_new();
    BNPtr a = NewBN(), b = NewBN(), pi = NewBN(), three = NewBN();
    if (ctx == nullptr || !a || !b || !pi || !three) return;
    // Machin: pi = 16 arctan(1/5) - 4 arctan(1/239). Truncation costs about a unit per division,
    // and the series for 1/5 has some 7200 terms, so even after the factor 16 the error stays far
    // below the 2^64 covered by the guard bits.
    bool ok = ArctanInv(5, bits, a.get(), ctx) &&
              ArctanInv(239, bits, b.get(), ctx) &&
              BN_mul_word(a.get(), 16) && BN_mul_word(b.get(), 4) &&
              BN_sub(pi.get(), a.get(), b.get()) &&
              // Drop the integer part 3 and the guard bits.
              BN_set_word(three.get(), 3) &&
              BN_lshift(three.get(), three.get(), bits) &&
              BN_sub(pi.get(), pi.get(), three.get()) &&
              BN_rshift(pi.get(), pi.get(), 64);
    if (ok) {
      std::string bytes(static_cast<size_t>(frac_bits / 8), '\0');
      ok = BN_bn2binpad(pi.get(), reinterpret_cast<unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size())) > 0;
      uint32_t words[kStateWords];
      for (int i = 0; i < kStateWords; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 4 * i;
        words[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                   uint32_t(p[2]) << 8 | uint32_t(p[3]);
      }
      std::memcpy(state.bf.P, words, sizeof(state.bf.P));
      std::memcpy(state.bf.S, words + kPWords, sizeof(state.bf.S));
      // The first P word of Blowfish is 0x243F6A88: a cheap self-check.
      state.ok = ok && state.bf.P[0] == 0x243F6A88u;
    }
    BN_CTX_free(ctx);
  });
  return state;
}

// Each byte of x, highest first, indexes its own S-box. The additions must wrap modulo 2^32, which
// uint32_t provides.
inline uint32_t F(const Blowfish& c, uint32_t x) {
  return ((c.S[0][x >> 24] + c.S[1][(x >> 16) & 0xff]) ^
          c.S[2][(x >> 8) & 0xff]) +
         c.S[3][x & 0xff];
}

void Encipher(const Blowfish& c, uint32_t* xl, uint32_t* xr) {
  uint32_t l = *xl, r = *xr;
  l ^= c.P[0];
  // Each pass does two of the 16 rounds with the roles of l and r exchanged, which saves the swap
  // between rounds. P[0] is used before the loop, P[1] to P[16] in it and P[17] after it, where
  // the halves are stored crossed over.
  for (int i = 1; i <= 16; i += 2) {
    r ^= F(c, l) ^ c.P[i];
    l ^= F(c, r) ^ c.P[i + 1];
  }
  *xl = r ^ c.P[17];
  *xr = l;
}

// Reads four bytes as a big-endian word, wrapping to the start of `data` at its end. `*j` carries
// the position between calls. `len` must not be zero, as the wrap would then still read data[0].
uint32_t StreamWord(const uint8_t* data, size_t len, size_t* j) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    if (*j >= len) *j = 0;
    w = (w << 8) | data[(*j)++];
  }
  return w;
}

// The salted key schedule of eksblowfish; an empty `data` is the plain one.
void Expand(Blowfish* c, const uint8_t* data, size_t data_len,
            const uint8_t* key, size_t key_len) {
  // A 64-byte key is shorter than the 72 bytes that 18 words take, so the last two words reuse key
  // bytes 0 to 7.
  size_t j = 0;
  for (int i = 0; i < kPWords; ++i) c->P[i] ^= StreamWord(key, key_len, &j);
  j = 0;
  uint32_t l = 0, r = 0;
  // l and r are not reset between calls: each block is the encryption of the previous one, mixed
  // with the next 8 bytes of `data` if there are any. The position in `data` runs on from the
  // P-array into the S-boxes.
  auto next = [&] {
    if (data_len > 0) {
      l ^= StreamWord(data, data_len, &j);
      r ^= StreamWord(data, data_len, &j);
    }
    Encipher(*c, &l, &r);
  };
  // The cipher already uses the entries replaced so far, so the order of these writes is part of
  // the algorithm: 9 encryptions fill P, then 512 fill the S-boxes.
  for (int i = 0; i < kPWords; i += 2) {
    next();
    c->P[i] = l;
    c->P[i + 1] = r;
  }
  for (auto& box : c->S) {
    for (int k = 0; k < 256; k += 2) {
      next();
      box[k] = l;
      box[k + 1] = r;
    }
  }
}

constexpr size_t kHashSize = 32;

// One bcrypt hash over 64-byte digests of password and salt, giving 32 bytes in `out`. It works on
// a copy because `init` is the state shared by all calls.
void BcryptHash(const Blowfish& init, const uint8_t* sha_pass,
                const uint8_t* sha_salt, uint8_t* out) {
  Blowfish c = init;
  Expand(&c, sha_salt, SHA512_DIGEST_LENGTH, sha_pass, SHA512_DIGEST_LENGTH);
  for (int i = 0; i < 64; ++i) {
    // Salt first, then password: swapping the two gives a different key.
    Expand(&c, nullptr, 0, sha_salt, SHA512_DIGEST_LENGTH);
    Expand(&c, nullptr, 0, sha_pass, SHA512_DIGEST_LENGTH);
  }
  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  uint32_t cdata[kHashSize / 4];
  size_t j = 0;
  for (auto& w : cdata) {
    // The text is exactly 32 bytes without its terminator, so it fills the 8 words once with no
    // wrap.
    w = StreamWord(reinterpret_cast<const uint8_t*>(kText), kHashSize, &j);
  }
  for (int i = 0; i < 64; ++i) {
    for (size_t k = 0; k < kHashSize / 4; k += 2) {
      Encipher(c, &cdata[k], &cdata[k + 1]);
    }
  }
  for (size_t i = 0; i < kHashSize / 4; ++i) {
    // Words were read big-endian but are written little-endian, as bcrypt_pbkdf defines it;
    // 0x11223344 comes out as 44 33 22 11.
    out[4 * i + 3] = uint8_t(cdata[i] >> 24);
    out[4 * i + 2] = uint8_t(cdata[i] >> 16);
    out[4 * i + 1] = uint8_t(cdata[i] >> 8);
    out[4 * i + 0] = uint8_t(cdata[i]);
  }
  OPENSSL_cleanse(&c, sizeof(c));
}

// Hashes a followed by b; b is left out when bn is 0.
void SHA512Of(const void* a, size_t an, const void* b, size_t bn,
              uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
  EVP_DigestUpdate(ctx, a, an);
  if (bn > 0) EVP_DigestUpdate(ctx, b, bn);
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

}  // namespace

Status BcryptPBKDF(std::string_view password, std::string_view salt,
                   unsigned rounds, unsigned char* key, size_t key_len) {
  const InitialState& init = Initial();
  if (!init.ok) return Status::Err("bcrypt: cannot set up blowfish");
  // The upper limit is 32 * 32 = 1024 bytes, which keeps the stride at 32 or less.
  if (rounds < 1 || password.empty() || salt.empty() || key_len == 0 ||
      key_len > kHashSize * kHashSize) {
    return Status{400, "bcrypt: invalid parameters"};
  }
  // The stride is the number of 32-byte blocks needed, and `amt` the bytes taken from each. For
  // key_len 48 the stride is 2 and amt 24: block 1 fills bytes 0, 2, ... 46 and block 2 fills 1,
  // 3, ... 47.
  const size_t stride = (key_len + kHashSize - 1) / kHashSize;
  size_t amt = (key_len + stride - 1) / stride;
  uint8_t sha_pass[SHA512_DIGEST_LENGTH];
  uint8_t sha_salt[SHA512_DIGEST_LENGTH];
  uint8_t out[kHashSize], tmp[kHashSize];
  SHA512Of(password.data(), password.size(), nullptr, 0, sha_pass);

  size_t remaining = key_len;
  for (uint32_t count = 1; remaining > 0; ++count) {
    uint8_t count_salt[4] = {uint8_t(count >> 24), uint8_t(count >> 16),
                             uint8_t(count >> 8), uint8_t(count)};
    SHA512Of(salt.data(), salt.size(), count_salt, 4, sha_salt);
    BcryptHash(init.bf, sha_pass, sha_salt, tmp);
    std::memcpy(out, tmp, sizeof(out));
    // Later rounds take the hash of the previous output as their salt, and all outputs are XORed
    // into `out`. With rounds = 1 the first hash is used as it is.
    for (unsigned i = 1; i < rounds; ++i) {
      SHA512Of(tmp, sizeof(tmp), nullptr, 0, sha_salt);
      BcryptHash(init.bf, sha_pass, sha_salt, tmp);
      for (size_t k = 0; k < sizeof(out); ++k) out[k] ^= tmp[k];
    }
    // Output bytes are spread over the key, one per stride.
    amt = std::min(amt, remaining);
    size_t i = 0;
    for (; i < amt; ++i) {
      size_t dest = i * stride + (count - 1);
      // Uneven lengths can run past the end: for key_len 97 the stride is 4 and amt 25, and block
      // 2 would put its last byte at 24 * 4 + 1 = 97. Hence `remaining` drops by the i bytes
      // really written, not by amt.
      if (dest >= key_len) break;
      key[dest] = out[i];
    }
    remaining -= i;
  }
  OPENSSL_cleanse(sha_pass, sizeof(sha_pass));
  OPENSSL_cleanse(out, sizeof(out));
  OPENSSL_cleanse(tmp, sizeof(tmp));
  return {};
}

}  // namespace brimlet::security
