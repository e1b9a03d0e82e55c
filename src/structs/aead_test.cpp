#include "structs/aead.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brimlet::structs {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)),
                                                 nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each test runs on the cipher as the processor runs it and on OpenSSL
// alone, which is all a processor without the wide instructions has.
class AEADOn : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<AEAD> Make(const std::vector<uint8_t>& key) const {
    auto a = GetParam() ? AEAD::NewOnOpenSSL(key) : AEAD::New(key);
    EXPECT_TRUE(a.ok()) << a.error();
    return *a;
  }
};
INSTANTIATE_TEST_SUITE_P(Paths, AEADOn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "OpenSSL" : "AsRun";
                         });

std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

TEST_P(AEADOn, MatchesKnownAnswers) {
  struct Case {
    std::vector<uint8_t> key, nonce, plain, aad;
    std::string sealed_hex;
  };
  const Case cases[] = {
      // AES-256-GCM test cases 13 and 14 of the GCM submission.
      {std::vector<uint8_t>(32), std::vector<uint8_t>(12), {}, {},
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::vector<uint8_t>(32), std::vector<uint8_t>(12),
       std::vector<uint8_t>(16), {},
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      // With additional data; reference from an independent implementation.
      {Seq(32), Seq(12), Bytes("term message"), Bytes("hdr"),
       "3367a476e588a768fe20f0ee13bca549d5b409e7a3ed5e900c862f38"},
  };
  for (const auto& c : cases) {
    auto a = Make(c.key);
    EXPECT_EQ(a->NonceSize(), 12u);
    EXPECT_EQ(a->Overhead(), 16u);
    std::vector<uint8_t> out(c.plain.size() + 16);
    auto n = a->Seal(out, c.nonce, c.plain, c.aad);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, out.size());
    EXPECT_EQ(out, Hex(c.sealed_hex));
    std::vector<uint8_t> plain(c.plain.size());
    auto m = a->Open(plain, c.nonce, out, c.aad);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, c.plain.size());
    EXPECT_EQ(plain, c.plain);
  }
}

TEST_P(AEADOn, RejectsTamperingAndWipesOutput) {
  auto a = Make(Seq(32, 7));
  const auto nonce = Seq(12, 1);
  const auto plain = Bytes("a datagram of some length");
  std::vector<uint8_t> sealed(plain.size() + 16);
  ASSERT_TRUE(a->Seal(sealed, nonce, plain, Bytes("ad")));

  std::vector<uint8_t> out(plain.size(), 0xAA);
  // Every single-bit change of cipher text or tag fails.
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(a->Open(out, nonce, bad, Bytes("ad"))) << i;
  }
  EXPECT_EQ(out, std::vector<uint8_t>(plain.size(), 0));  // wiped
  EXPECT_FALSE(a->Open(out, nonce, sealed, Bytes("ax")));  // other aad
  EXPECT_FALSE(a->Open(out, Seq(12, 2), sealed, Bytes("ad")));  // other nonce
  EXPECT_FALSE(Make(Seq(32, 8))->Open(out, nonce, sealed, Bytes("ad")));
  EXPECT_TRUE(a->Open(out, nonce, sealed, Bytes("ad")));
  EXPECT_EQ(out, plain);
}

TEST_P(AEADOn, RefusesBadSizesAndOverlaps) {
  EXPECT_EQ(AEAD::New(Seq(16)).error(), "invalid AES-256 key size 16");
  EXPECT_EQ(AEAD::New(Seq(16)).code(), 400);
  EXPECT_FALSE(AEAD::New({}).ok());
  auto a = Make(Seq(32));
  std::vector<uint8_t> buf(64);
  const auto plain = Seq(20);
  EXPECT_FALSE(a->Seal(buf, Seq(11), plain));                 // short nonce
  EXPECT_FALSE(a->Seal(std::span(buf).first(35), Seq(12), plain));  // no room
  EXPECT_FALSE(a->Open(buf, Seq(12), Seq(15)));               // under a tag
  // Overlapping but not at the same start.
  std::copy(plain.begin(), plain.end(), buf.begin());
  EXPECT_FALSE(a->Seal(std::span(buf).subspan(1), Seq(12),
                       std::span<const uint8_t>(buf).first(20)));
}

TEST_P(AEADOn, SealsAndOpensInPlaceBehindAHeader) {
  // The datagram layout: a 12-byte header that is the nonce, then the body
  // sealed where it lies.
  auto a = Make(Seq(32, 3));
  std::vector<uint8_t> dgram = Seq(12, 100);
  const auto body = Seq(1400, 9);
  dgram.insert(dgram.end(), body.begin(), body.end());
  dgram.resize(dgram.size() + 16);
  std::span<uint8_t> s(dgram);
  auto n = a->Seal(s.subspan(12), s.first(12), s.subspan(12, body.size()));
  ASSERT_EQ(n, body.size() + 16);
  EXPECT_NE(std::vector<uint8_t>(dgram.begin() + 12, dgram.end() - 16), body);
  auto m = a->Open(s.subspan(12), s.first(12), s.subspan(12));
  ASSERT_EQ(m, body.size());
  EXPECT_EQ(std::vector<uint8_t>(dgram.begin() + 12, dgram.end() - 16), body);
}

TEST_P(AEADOn, ManyKeysOnManyThreads) {
  // More keys than a thread caches, used from several threads at once, and
  // keys freed and made again (a new one may land at a freed address).
  constexpr int kKeys = 20;
  std::vector<std::shared_ptr<AEAD>> keys;
  std::vector<std::vector<uint8_t>> expected;
  const auto nonce = Seq(12);
  const auto plain = Seq(100);
  for (int k = 0; k < kKeys; ++k) {
    keys.push_back(Make(Seq(32, static_cast<uint8_t>(k))));
    expected.emplace_back(plain.size() + 16);
    ASSERT_TRUE(keys[k]->Seal(expected[k], nonce, plain));
  }
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint8_t> out(plain.size() + 16), back(plain.size());
        for (int round = 0; round < 200; ++round) {
          const int k = (round * 7 + t) % kKeys;
          if (!keys[k]->Seal(out, nonce, plain) || out != expected[k] ||
              !keys[k]->Open(back, nonce, out) || back != plain) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (int k = 0; k < kKeys; ++k) {
    keys[k].reset();
    keys[k] = Make(Seq(32, static_cast<uint8_t>(k + 1)));
    std::vector<uint8_t> out(plain.size() + 16);
    ASSERT_TRUE(keys[k]->Seal(out, nonce, plain));
    if (k + 1 < kKeys) {
      EXPECT_EQ(out, expected[k + 1]) << k;
    }
  }
}

// What one path seals the other opens, at the sizes where the wide path
// changes step and those datagrams take.
TEST(AEAD, BothPathsAgree) {
  const auto key = Seq(32, 11);
  auto as_run = AEAD::New(key), openssl = AEAD::NewOnOpenSSL(key);
  ASSERT_TRUE(as_run.ok() && openssl.ok());
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 127, 128, 129, 255, 256, 257, 1424, 16356}) {
    SCOPED_TRACE(n);
    const auto nonce = Seq(12, static_cast<uint8_t>(n)), plain = Seq(n, 3), aad = Seq(n % 40);
    std::vector<uint8_t> a(n + 16), b(n + 16), back(n);
    ASSERT_TRUE((*as_run)->Seal(a, nonce, plain, aad));
    ASSERT_TRUE((*openssl)->Seal(b, nonce, plain, aad));
    EXPECT_EQ(a, b);
    ASSERT_TRUE((*openssl)->Open(back, nonce, a, aad));
    EXPECT_EQ(back, plain);
    ASSERT_TRUE((*as_run)->Open(back, nonce, b, aad));
    EXPECT_EQ(back, plain);
  }
}

}  // namespace
}  // namespace brimlet::structs
