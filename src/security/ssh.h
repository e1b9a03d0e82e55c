// The SSH forms of keys: the wire blob of a public key, authorized-key
// lines, SSH signatures (sign with a private key, verify with a public one)
// and the OpenSSH private-key container. libssh 0.10 cannot hand its keys
// to OpenSSL nor sign through its public interface, so these forms are
// read and written here over OpenSSL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "security/key.h"
#include "structs/status.h"

namespace brimlet::security {

// An SSH signature: its format name ("ssh-ed25519", "rsa-sha2-256", ...)
// and the signature blob of that format.
struct SSHSignature {
  std::string Format;
  std::string Blob;
};

// A public key in SSH form. Keys of the four plain types (ssh-rsa, ssh-dss,
// ecdsa-sha2-nistp256/384/521, ssh-ed25519) carry their standard key;
// OpenSSH certificates and security-key types carry only their blob.
class SSHPublicKey {
 public:
  SSHPublicKey() = default;

  // The key type name as the blob states it.
  const std::string& Type() const { return type_; }
  // The wire blob.
  const std::string& Marshal() const { return blob_; }
  // The standard key; empty for certificates and security-key types.
  const Key& CryptoPublicKey() const { return key_; }
  // "type base64-blob\n", the authorized-key line of the key.
  std::string AuthorizedKey() const;

  // Verifies `sig` over `data`. The format must be one this key type
  // signs with (an RSA key accepts ssh-rsa, rsa-sha2-256 and rsa-sha2-512).
  Status Verify(std::string_view data, const SSHSignature& sig) const;
  // Verifies a bare blob in the key type's own format (DefaultFormat).
  Status VerifyBlob(std::string_view data, std::string_view blob) const;

 private:
  friend Result<SSHPublicKey> ParseSSHPublicKey(std::string_view);
  friend Result<SSHPublicKey> NewSSHPublicKey(const Key&);
  std::string type_;
  std::string blob_;
  Key key_;
};

// Reads a public-key wire blob.
Result<SSHPublicKey> ParseSSHPublicKey(std::string_view blob);
// The SSH form of a standard public (or private) key: RSA, DSA, ECDSA on
// P-256, P-384 or P-521, or Ed25519.
Result<SSHPublicKey> NewSSHPublicKey(const Key& key);

// The signature format a key type signs with by default: the key's own
// type name (so SHA-1 for ssh-rsa, as SSH defines it).
std::string DefaultFormat(const SSHPublicKey& key);

// A private key that makes SSH signatures.
class Signer {
 public:
  Signer() = default;
  const SSHPublicKey& PublicKey() const { return pub_; }
  const Key& PrivateKey() const { return key_; }
  // Signs in the key's default format.
  Result<SSHSignature> Sign(std::string_view data) const;
  // Signs in a named format the key supports.
  Result<SSHSignature> SignWithAlgorithm(std::string_view data,
                                         std::string_view format) const;

 private:
  friend Result<Signer> NewSignerFromKey(const Key&);
  Key key_;
  SSHPublicKey pub_;
};

// A signer from a private RSA, ECDSA (P-256, P-384, P-521) or Ed25519 key.
// DSA keys are refused: the system never signs with them.
Result<Signer> NewSignerFromKey(const Key& key);

// The first key line of authorized-keys text: optional options, the key
// type, the Base64 blob and an optional comment. Blank and "#" lines are
// passed over. Error: "ssh: no key found".
struct AuthorizedKeyLine {
  SSHPublicKey PublicKey;
  std::string Comment;
  std::vector<std::string> Options;
};
Result<AuthorizedKeyLine> ParseAuthorizedKeyLine(std::string_view text);

// The private key of an "OPENSSH PRIVATE KEY" block's bytes. With an empty
// passphrase an encrypted key fails with kPassphraseMissing; with one, an
// unencrypted key fails with kNotPasswordProtected and a wrong one with
// kIncorrectPassword. A key encrypted with more than kMaxBcryptRounds
// rounds is refused before any is run.
inline constexpr uint32_t kMaxBcryptRounds = 10000;
inline constexpr std::string_view kPassphraseMissing =
    "ssh: this private key is passphrase protected";
inline constexpr std::string_view kNotPasswordProtected =
    "ssh: key is not password protected";
Result<Key> ParseOpenSSHPrivateKey(std::string_view bytes,
                                   std::string_view passphrase);

// bcrypt_pbkdf as the OpenSSH key encryption uses it (exposed for tests).
Status BcryptPBKDF(std::string_view password, std::string_view salt,
                   unsigned rounds, unsigned char* out, size_t out_len);

}  // namespace brimlet::security
