/*
 * Checks the wide AES-256-GCM functions against OpenSSL's EVP interface on pseudo-random input.
 * One test seals each input with both and compares the bytes, then opens the result again; the
 * other feeds Open altered input and expects refusal. Each test asks Available() before it expands
 * a key, since Expand, Seal and Open execute instructions that other processors lack. Buffers hold
 * the cipher text with the tag right behind it, so a single comparison covers both.
 */
#include "structs/aesgcm_wide.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <vector>

namespace brimlet::structs::aesgcm {
namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's AES-256-GCM of the same input: cipher text, then tag.
Bytes Reference(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  Bytes out(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // No nonce length is set because 12 bytes is OpenSSL's default for GCM.
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  // A null output pointer makes OpenSSL take the input as additional data, which has to go in
  // before any plain text.
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty()) {
    EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  }
  // Adds no bytes in GCM, but it completes the tag, so it must come before the tag is fetched.
  EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

Bytes Random(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::unique_ptr<Key> Expanded(const Bytes& key) {
  auto k = std::make_unique<Key>();
  Expand(key.data(), *k);
  return k;
}

// Every length across the wide paths' steps (two, four and eight block
// pairs, single blocks, a partial last block), the sizes datagrams take,
// and additional data of several lengths: sealed as OpenSSL seals, in
// place and into another buffer, and opened back.
TEST(AESGCMWide, MatchesOpenSSL) {
  if (!Available()) GTEST_SKIP() << "no VAES and VPCLMULQDQ on this processor";
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(35);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 600; ++n) sizes.push_back(n);
  for (size_t n : {1023, 1024, 1025, 1424, 1452, 4096, 16356, 65507}) sizes.push_back(n);
  const size_t aads[] = {0, 1, 12, 15, 16, 17, 130, 300};
  size_t round = 0;
  for (size_t n : sizes) {
    // The additional length advances with each size and wraps after eight: size 4 gets 16 bytes,
    // size 8 gets 0 again.
    const size_t al = aads[round++ % std::size(aads)];
    SCOPED_TRACE(::testing::Message() << n << " bytes, " << al << " of additional data");
    const Bytes key = Random(rng, 32), nonce = Random(rng, 12), aad = Random(rng, al);
    const Bytes plain = Random(rng, n);
    const Bytes want = Reference(key, nonce, aad, plain);
    auto k = Expanded(key);

    Bytes apart(n + 16);
    Seal(*k, nonce.data(), aad.data(), al, plain.data(), n, apart.data(), apart.data() + n);
    ASSERT_EQ(apart, want);
    Bytes in_place = plain;
    in_place.resize(n + 16);
    Seal(*k, nonce.data(), aad.data(), al, in_place.data(), n, in_place.data(), in_place.data() + n);
    ASSERT_EQ(in_place, want);

    Bytes back(n);
    ASSERT_TRUE(Open(*k, nonce.data(), aad.data(), al, want.data(), n, want.data() + n, back.data()));
    ASSERT_EQ(back, plain);
    // Here in_place still holds the sealed bytes, and the decryption overwrites them; the tag
    // behind them stays, so only the first n bytes are compared.
    ASSERT_TRUE(Open(*k, nonce.data(), aad.data(), al, in_place.data(), n, in_place.data() + n,
                     in_place.data()));
    ASSERT_EQ(Bytes(in_place.begin(), in_place.begin() + static_cast<ptrdiff_t>(n)), plain);
  }
}

// A change anywhere (cipher text, tag, additional data, nonce, key) fails
// the check, and nothing is written.
TEST(AESGCMWide, OpenRefusesAnyChangeAndWritesNothing) {
  if (!Available()) GTEST_SKIP() << "no VAES and VPCLMULQDQ on this processor";
  std::mt19937_64 rng(7);
  const Bytes key = Random(rng, 32), nonce = Random(rng, 12), aad = Random(rng, 20);
  // 300 bytes pass through one 256-byte step, two single blocks and a partial block of 12.
  const Bytes plain = Random(rng, 300);
  const Bytes sealed = Reference(key, nonce, aad, plain);
  auto k = Expanded(key);
  const size_t n = plain.size();
  Bytes out(n, 0xAA);
  const Bytes untouched = out;
  // Indexes 0 to 299 alter the cipher text, 300 to 315 the tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes bad = sealed;
      bad[i] ^= bit;
      EXPECT_FALSE(Open(*k, nonce.data(), aad.data(), aad.size(), bad.data(), n, bad.data() + n,
                        out.data()))
          << i;
    }
  }
  Bytes other = aad;
  other[19] ^= 1;
  EXPECT_FALSE(Open(*k, nonce.data(), other.data(), other.size(), sealed.data(), n,
                    sealed.data() + n, out.data()));
  EXPECT_FALSE(Open(*k, nonce.data(), aad.data(), aad.size() - 1, sealed.data(), n,
                    sealed.data() + n, out.data()));
  Bytes nonce2 = nonce;
  nonce2[11] ^= 1;
  EXPECT_FALSE(Open(*k, nonce2.data(), aad.data(), aad.size(), sealed.data(), n, sealed.data() + n,
                    out.data()));
  Bytes key2 = key;
  key2[31] ^= 1;
  EXPECT_FALSE(Open(*Expanded(key2), nonce.data(), aad.data(), aad.size(), sealed.data(), n,
                    sealed.data() + n, out.data()));
  // The refused calls all shared this buffer, so one comparison shows that none of them wrote a
  // differing byte.
  EXPECT_EQ(out, untouched);
}

}  // namespace
}  // namespace brimlet::structs::aesgcm
