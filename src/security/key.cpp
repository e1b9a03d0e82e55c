// The PKCS #1 and SEC 1 parsers use the per-algorithm d2i functions: they
// are the only ones that report how many bytes they consumed, which the
// strict "no trailing data" rule needs.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "security/key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

namespace brimlet::security {

namespace {

// Frees the digest context and with it the EVP_PKEY_CTX that the sign and verify calls obtain from
// it, which must therefore not be freed separately.
struct PkeyCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, PkeyCtxFree>;

// Empty when the key has no readable group name, which NistCurveBits then maps to 0.
std::string GroupName(EVP_PKEY* p) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, name,
                                     sizeof(name), &len) != 1) {
    return {};
  }
  return std::string(name, len);
}

// One curve goes by several names, depending on whether the SECG, X9.62 or NIST name is reported.
// The result 0 doubles as "not an accepted curve", which Type() relies on.
int NistCurveBits(const std::string& group) {
  if (group == "prime256v1" || group == "P-256" || group == "secp256r1")
    return 256;
  if (group == "secp384r1" || group == "P-384") return 384;
  if (group == "secp521r1" || group == "P-521") return 521;
  if (group == "secp224r1" || group == "P-224") return 224;
  return 0;
}

// kNone gives a null digest, which is what EVP needs for Ed25519, where the hashing is part of the
// signature scheme.
const EVP_MD* Digest(Hash h) {
  switch (h) {
    case Hash::kSHA1:
      return EVP_sha1();
    case Hash::kSHA256:
      return EVP_sha256();
    case Hash::kSHA384:
      return EVP_sha384();
    case Hash::kSHA512:
      return EVP_sha512();
    case Hash::kNone:
      break;
  }
  return nullptr;
}

// Keys made from the per-algorithm structures are "legacy" keys, whose
// parameters the provider interface cannot always read; a PKCS #8 round
// trip turns them into ordinary provider keys.
EVP_PKEY* ToProviderKey(EVP_PKEY* legacy) {
  // The PKCS #8 structure holds its own encoding of the key, so `legacy` can be freed at once. It
  // is consumed on failure too, and the caller must use the returned pointer instead.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(legacy);
  EVP_PKEY_free(legacy);
  if (info == nullptr) return nullptr;
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return k;
}

// Common end of the DER parsers. It takes over `p` on every path: null is reported as a parse
// failure, trailing data frees it, and otherwise the Key owns it. `end_read` is where the d2i
// function stopped and must equal `end`.
Result<Key> Checked(EVP_PKEY* p, const unsigned char* end_read,
                    const unsigned char* end, bool priv,
                    std::string_view what) {
  if (p == nullptr) {
    ERR_clear_error();
    return Status{400, "x509: failed to parse " + std::string(what)};
  }
  if (end_read != end) {
    EVP_PKEY_free(p);
    return Status{400, "x509: trailing data after " + std::string(what)};
  }
  // From here `key` owns `p`, so the error return below frees it without a further call.
  Key key = Key::Adopt(p, priv);
  // A damaged private part (a flipped CRT exponent, say) must not load as
  // a key that signs wrongly.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr);
  // A private key is checked against its public half, a public key for valid values alone. The
  // result must be exactly 1, since OpenSSL may also return negative codes.
  bool valid = ctx != nullptr && (priv ? EVP_PKEY_pairwise_check(ctx)
                                       : EVP_PKEY_public_check(ctx)) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Leftover errors would otherwise be picked up as the reason of some later, unrelated failure by
  // OpenSSLError.
  ERR_clear_error();
  if (!valid) return Status{400, "x509: invalid " + std::string(what)};
  return key;
}

}  // namespace

Key Key::Adopt(EVP_PKEY* pkey, bool has_private) {
  Key k;
  // A shared_ptr given a deleter calls it even for a null pointer; EVP_PKEY_free ignores null, so
  // adopting nullptr simply yields an empty Key.
  k.p_.reset(pkey, &EVP_PKEY_free);
  k.private_ = has_private && pkey != nullptr;
  return k;
}

KeyType Key::Type() const {
  if (!p_) return KeyType::kUnknown;
  switch (EVP_PKEY_get_base_id(p_.get())) {
    case EVP_PKEY_RSA:
      return KeyType::kRSA;
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
    case EVP_PKEY_DSA:
      return KeyType::kDSA;
    case EVP_PKEY_EC:
      // Other EC curves load as keys but count as kUnknown here.
      return NistCurveBits(GroupName(p_.get())) ? KeyType::kECDSA
                                                : KeyType::kUnknown;
    default:
      return KeyType::kUnknown;
  }
}

int Key::CurveBits() const {
  if (!p_ || EVP_PKEY_get_base_id(p_.get()) != EVP_PKEY_EC) return 0;
  return NistCurveBits(GroupName(p_.get()));
}

Result<std::string> Key::MarshalPKIX() const {
  if (!p_) return Status{400, "invalid public key"};
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  int n = i2d_PUBKEY(p_.get(), &der);
  if (n <= 0) return Status{400, OpenSSLError("x509: cannot encode key")};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Encodes the public half and parses it again, so the result is a separate EVP_PKEY without the
// private part rather than the same one with a flag cleared. A failure on the way gives an empty
// Key, which callers can test as a bool.
Key Key::Public() const {
  if (!private_) return *this;
  auto der = MarshalPKIX();
  if (!der.ok()) return {};
  auto k = ParsePKIXPublicKey(*der);
  return k.ok() ? *k : Key{};
}

// Two empty keys are not equal. EVP_PKEY_eq returns negative values for keys of different types,
// hence the comparison with 1.
bool Key::PublicEquals(const Key& other) const {
  if (!p_ || !other.p_) return false;
  return EVP_PKEY_eq(p_.get(), other.p_.get()) == 1;
}


Result<Key> ParsePKIXPublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // d2i moves `p` past the bytes it consumed, which is why `end` is computed beforehand.
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  return Checked(k, p, end, false, "public key");
}

Result<Key> ParsePKCS1PrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = nullptr;
  if (rsa != nullptr) {
    k = EVP_PKEY_new();
    // Assigning hands `rsa` to `k` only on success; on failure both are still separate and are
    // freed one by one.
    if (k == nullptr || EVP_PKEY_assign_RSA(k, rsa) != 1) {
      RSA_free(rsa);
      EVP_PKEY_free(k);
      k = nullptr;
    }
  }
  // The conversion is skipped when bytes are left over, as Checked rejects and frees the key
  // anyway. A failed conversion leaves `k` null and is reported as a parse error.
  if (k != nullptr && p == end) k = ToProviderKey(k);
  return Checked(k, p, end, true, "PKCS#1 private key");
}

Result<Key> ParsePKCS8PrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // Two steps: the outer structure is decoded first, which settles how many bytes were consumed,
  // and the key inside it is then built. EVP_PKCS82PKEY already returns a provider key, so no
  // round trip is needed.
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = nullptr;
  if (info != nullptr) {
    k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  return Checked(k, p, end, true, "PKCS#8 private key");
}

Result<Key> ParseECPrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // The curve has to be named in the data itself: without an existing EC_KEY to fill there is no
  // group to fall back on.
  EC_KEY* ec = d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = nullptr;
  if (ec != nullptr) {
    k = EVP_PKEY_new();
    if (k == nullptr || EVP_PKEY_assign_EC_KEY(k, ec) != 1) {
      EC_KEY_free(ec);
      EVP_PKEY_free(k);
      k = nullptr;
    }
  }
  if (k != nullptr && p == end) k = ToProviderKey(k);
  auto r = Checked(k, p, end, true, "EC private key");
  // Checked accepts a sound key on any curve OpenSSL knows, such as secp256k1, so the limit to the
  // NIST curves is applied here.
  if (r.ok() && r->Type() != KeyType::kECDSA) {
    return Status{400, "x509: unknown elliptic curve"};
  }
  return r;
}

Result<Key> GenerateEd25519Key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) return Status::Err(OpenSSLError("key generation failed"));
  return Key::Adopt(k, true);
}

// Uses the one-shot EVP_DigestSign because Ed25519 needs the whole message at once and has no
// update step. Any failure comes back as a Status with the OpenSSL reason if there is one.
Result<std::string> SignData(const Key& key, Hash hash, std::string_view data,
                             bool pss) {
  if (!key || !key.HasPrivate()) return Status{400, "key is invalid"};
  MDCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, Digest(hash), nullptr,
                                 key.get()) != 1) {
    return Status::Err(OpenSSLError("signing failed"));
  }
  // These settings need the context that EVP_DigestSignInit created, and must come before the
  // signing call.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) !=
                  1)) {
    return Status::Err(OpenSSLError("signing failed"));
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // A call with no buffer gives the largest possible size. The real signature can be shorter: DER
  // for P-256 takes up to 72 bytes but often 70 or 71, so the string is cut to the final length
  // below.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return Status::Err(OpenSSLError("signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()),
                     &len, in, data.size()) != 1) {
    return Status::Err(OpenSSLError("signing failed"));
  }
  sig.resize(len);
  return sig;
}

// A bad signature, an unsuitable key and an OpenSSL failure all give false. The public half is
// enough. The error queue is emptied, because a mismatch is an ordinary outcome here.
bool VerifyData(const Key& key, Hash hash, std::string_view data,
                std::string_view sig, bool pss) {
  if (!key) return false;
  MDCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, Digest(hash),
                                        nullptr, key.get()) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  ok = ok && EVP_DigestVerify(
                 ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                 sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                 data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// `size` is the width of one integer in bytes: 32 for P-256, and 66 for P-521 as 521 bits are
// rounded up. The result is twice as long.
Result<std::string> SigDERToRaw(std::string_view der, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) {
    ERR_clear_error();
    return Status::Err("malformed signature");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from `sig`, so they must be written out before it is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(2 * size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Pads short integers with leading zeros and fails for one wider than `size`, so an oversized
  // value is refused rather than cut.
  bool ok = BN_bn2binpad(r, o, static_cast<int>(size)) > 0 &&
            BN_bn2binpad(s, o + size, static_cast<int>(size)) > 0;
  ECDSA_SIG_free(sig);
  if (!ok) return Status::Err("malformed signature");
  return out;
}

// Leading zeros of the raw integers vanish in the BIGNUMs, and DER adds a zero byte where the top
// bit is set: the raw byte 80 is encoded as 02 02 00 80.
Result<std::string> SigRawToDER(std::string_view r, std::string_view s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()),
                         static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()),
                         static_cast<int>(s.size()), nullptr);
  if (sig == nullptr || br == nullptr || bs == nullptr ||
      ECDSA_SIG_set0(sig, br, bs) != 1) {
    ECDSA_SIG_free(sig);
    BN_free(br);
    BN_free(bs);
    return Status::Err("malformed signature");
  }
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return Status::Err("malformed signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Status RandomBytes(void* out, size_t n) {
  // With nothing to fill, `out` is not touched and may be null.
  if (n == 0) return {};
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    return Status::Err(OpenSSLError("random source failed"));
  }
  return {};
}

std::string OpenSSLError(std::string_view fallback) {
  // Takes the oldest error of this thread's queue and drops the rest, so the next failure cannot
  // report a stale reason. Some codes have no text, which also leads to `fallback`.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace brimlet::security
