// Keys of the cryptographic layer (OpenSSL EVP_PKEY) as the rest of the
// system passes them around, with the DER forms that keys arrive in and the
// raw sign and verify operations the SSH and JWS code build on.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "structs/status.h"

namespace brimlet::security {

// The key families the system signs and verifies with. ECDSA means the NIST
// curves P-224, P-256, P-384 and P-521; a key on any other curve, or of any
// other algorithm, is kUnknown.
enum class KeyType { kUnknown, kRSA, kECDSA, kEd25519, kDSA };

// A public or private key. Copies share one EVP_PKEY, which is never
// changed after construction, so a Key may be used from many threads.
class Key {
 public:
  Key() = default;
  // Takes ownership of `pkey`.
  static Key Adopt(EVP_PKEY* pkey, bool has_private);

  EVP_PKEY* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  KeyType Type() const;
  bool HasPrivate() const { return private_; }
  // For ECDSA keys the curve size in bits (224, 256, 384, 521), else 0.
  int CurveBits() const;
  // The SubjectPublicKeyInfo DER of the public half.
  Result<std::string> MarshalPKIX() const;
  // The public half alone (the same key when it has no private half).
  Key Public() const;
  // Whether both keys have the same public half.
  bool PublicEquals(const Key& other) const;

 private:
  std::shared_ptr<EVP_PKEY> p_;
  bool private_ = false;
};

// DER parsers. Trailing bytes after the structure are an error.
Result<Key> ParsePKIXPublicKey(std::string_view der);
Result<Key> ParsePKCS1PrivateKey(std::string_view der);
Result<Key> ParsePKCS8PrivateKey(std::string_view der);
Result<Key> ParseECPrivateKey(std::string_view der);

Result<Key> GenerateEd25519Key();

enum class Hash { kNone, kSHA1, kSHA256, kSHA384, kSHA512 };

// Signatures in the algorithm's native form: PKCS #1 v1.5 or PSS for RSA
// (PSS signs with a salt as long as the digest and verifies any salt
// length), DER for ECDSA and DSA, 64 raw bytes for Ed25519 (whose hash
// must be kNone).
Result<std::string> SignData(const Key& key, Hash hash, std::string_view data,
                             bool pss = false);
bool VerifyData(const Key& key, Hash hash, std::string_view data,
                std::string_view sig, bool pss = false);

// ECDSA and DSA signatures between DER and the two integers r and s, each
// big-endian and left-padded to `size` bytes.
Result<std::string> SigDERToRaw(std::string_view der, size_t size);
Result<std::string> SigRawToDER(std::string_view r, std::string_view s);

// Random bytes from the cryptographic source.
Status RandomBytes(void* out, size_t n);

// The text of the oldest queued OpenSSL error (or `fallback` when none),
// clearing the queue.
std::string OpenSSLError(std::string_view fallback = "unknown error");

}  // namespace brimlet::security
