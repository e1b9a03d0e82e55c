// Key helpers: public keys in the three forms users hand the system (an
// authorized-key line, a PEM public key, a PEM certificate), private keys
// for signing, the fingerprint that names a public key, and generated user
// names and passwords. Nothing here keeps state; every function may run on
// many threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "security/key.h"
#include "security/ssh.h"
#include "structs/status.h"

namespace brimlet::security {

// A public key in SSH form with its fingerprint.
struct FingerprintedKey {
  SSHPublicKey PublicKey;
  std::string Fingerprint;
};

// An authorized-key line, else the first PEM block as "PUBLIC KEY" or
// "CERTIFICATE". Text that is neither gives the line parser's error (also
// when such a PEM block is broken); a PEM block of another type gives "no
// public key or certificate found". When the key parses but has no
// fingerprint (an SSH certificate or a DSA key), the result holds the key
// and the fingerprint's error.
Result<FingerprintedKey> ParseAuthorizedKey(std::string_view text);

// The SSH form of a standard public key with its fingerprint.
Result<FingerprintedKey> GetX509PublicKeyFingerprint(const Key& key);

// 43 characters: unpadded URL-safe Base64 of SHA-256 over the key's PKIX
// DER. An empty key is "invalid public key"; a key without PKIX form (a DSA
// key, an SSH certificate) fails.
Result<std::string> PublicKeyFingerprint(const Key& key);
Result<std::string> PublicKeyFingerprint(const SSHPublicKey& key);

// Like ParseAuthorizedKey, but returns the PEM parser's error for a broken
// block and "not a public key or certificate" for another block type.
Result<SSHPublicKey> LoadPublicKey(std::string_view text);

// LoadPublicKey of a file's content, as a standard key. A read failure is
// "failed to read file: <cause>"; a key without standard form (an SSH
// certificate line) is refused.
Result<Key> LoadPublicKeyFromFile(const std::string& path);

// A private key loaded for signing.
struct PrivateKeyFile {
  Signer PrivateKey;
  Key PublicKey;      // the signer's public key, standard form
  std::string KeyID;  // its fingerprint
};

// Reads a PEM ("RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY", legacy
// encryption) or OpenSSH ("OPENSSH PRIVATE KEY", plain or encrypted)
// private key. A passphrase given for a key that has none is ignored; a
// protected key without one fails with kPassphraseMissing and a wrong one
// with kIncorrectPassword. A read failure is the read error itself.
Result<PrivateKeyFile> LoadPrivateKeyFromFile(const std::string& path,
                                              std::string_view passphrase);

// The raw private-key parser behind LoadPrivateKeyFromFile, on text.
Result<Key> ParseRawPrivateKey(std::string_view pem,
                               std::string_view passphrase);

// Random texts from the cryptographic source. A password holds at least one
// digit and one of "~=+%^*[]{}@#$?"; a name at least one digit and one
// letter or underscore; both are shuffled. A length below 2 gives that many
// digits (0 or 1).
std::string GenPass(size_t length);
std::string GenName(size_t length);

// The whole content of a file. Errors read "open <path>: <cause>" or "read
// <path>: <cause>" with the system's lower-case cause.
Result<std::string> ReadFile(const std::string& path);

}  // namespace brimlet::security
