#include "security/security.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "security/pem.h"
#include "structs/encoding.h"

namespace brimlet::security {

namespace {

// The public key of a DER certificate.
Result<Key> CertificatePublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr ||
      p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    OpenSSLError();
    return Status{400, "x509: malformed certificate"};
  }
  EVP_PKEY* pk = X509_get_pubkey(cert);
  X509_free(cert);
  if (pk == nullptr) {
    OpenSSLError();
    return Status{400, "x509: unsupported public key algorithm"};
  }
  return Key::Adopt(pk, false);
}

// The standard key of a "PUBLIC KEY" or "CERTIFICATE" block; nullopt for
// other block types.
std::optional<Result<Key>> KeyOfBlock(const PemBlock& block) {
  if (block.Type == "PUBLIC KEY") return ParsePKIXPublicKey(block.Bytes);
  if (block.Type == "CERTIFICATE") return CertificatePublicKey(block.Bytes);
  return std::nullopt;
}

// Uniform index below n (n <= 256) from the cryptographic source.
size_t RandomIndex(size_t n) {
  const unsigned limit = 256 - 256 % static_cast<unsigned>(n);
  while (true) {
    unsigned char b = 0;
    if (!RandomBytes(&b, 1).ok()) continue;
    if (b < limit) return b % n;
  }
}

// Uniform index below n (any size) for the shuffle.
size_t RandomBelow(size_t n) {
  if (n <= 256) return RandomIndex(n);
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    uint64_t v = 0;
    if (!RandomBytes(&v, sizeof(v)).ok()) continue;
    if (v < limit) return static_cast<size_t>(v % n);
  }
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "~=+%^*[]{}@#$?";
constexpr std::string_view kNameStart =
    "_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kNameChars =
    "_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kPassChars =
    "_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "~=+%^*[]{}@#$?";

std::string Generate(size_t length, std::string_view second,
                     std::string_view rest) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    std::string_view set = i == 0 ? kDigits : i == 1 ? second : rest;
    out.push_back(set[RandomIndex(set.size())]);
  }
  // Fisher-Yates: every permutation equally likely.
  for (size_t i = out.size(); i > 1; --i) {
    std::swap(out[i - 1], out[RandomBelow(i)]);
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Err(PathError("open", path, ErrnoText(errno)));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Status::Err(PathError("read", path, ErrnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> PublicKeyFingerprint(const Key& key) {
  if (!key) return Status{400, "invalid public key"};
  if (key.Type() == KeyType::kDSA) {
    return Status{400, "x509: unsupported public key type: DSA"};
  }
  auto der = key.MarshalPKIX();
  if (!der.ok()) return der.status();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(der->data(), der->size(), digest, &len, EVP_sha256(),
                 nullptr) != 1) {
    return Status::Err(OpenSSLError("sha256 failed"));
  }
  return structs::Base64RawURLEncode(
      std::string_view(reinterpret_cast<char*>(digest), len));
}

Result<std::string> PublicKeyFingerprint(const SSHPublicKey& key) {
  if (key.Marshal().empty()) return Status{400, "invalid public key"};
  if (!key.CryptoPublicKey()) {
    return Status{400, "x509: unsupported public key type: " + key.Type()};
  }
  return PublicKeyFingerprint(key.CryptoPublicKey());
}

Result<FingerprintedKey> GetX509PublicKeyFingerprint(const Key& key) {
  auto ssh = NewSSHPublicKey(key);
  if (!ssh.ok()) return ssh.status();
  auto fp = PublicKeyFingerprint(*ssh);
  FingerprintedKey out{std::move(*ssh), fp.ok() ? *fp : std::string()};
  return Result<FingerprintedKey>(std::move(out), fp.status());
}

Result<FingerprintedKey> ParseAuthorizedKey(std::string_view text) {
  auto line = ParseAuthorizedKeyLine(text);
  if (line.ok()) {
    auto fp = PublicKeyFingerprint(line->PublicKey);
    FingerprintedKey out{std::move(line->PublicKey),
                         fp.ok() ? *fp : std::string()};
    return Result<FingerprintedKey>(std::move(out), fp.status());
  }
  auto block = DecodePEM(text);
  if (!block) return line.status();
  auto key = KeyOfBlock(*block);
  if (!key) return Status{400, "no public key or certificate found"};
  if (!key->ok()) return line.status();
  return GetX509PublicKeyFingerprint(**key);
}

Result<SSHPublicKey> LoadPublicKey(std::string_view text) {
  auto line = ParseAuthorizedKeyLine(text);
  if (line.ok()) return std::move(line->PublicKey);
  auto block = DecodePEM(text);
  if (!block) return line.status();
  auto key = KeyOfBlock(*block);
  if (!key) return Status{400, "not a public key or certificate"};
  if (!key->ok()) return key->status();
  return NewSSHPublicKey(**key);
}

Result<Key> LoadPublicKeyFromFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return Status{400, "failed to read file: " + text.error()};
  auto key = LoadPublicKey(*text);
  if (!key.ok()) return key.status();
  if (!key->CryptoPublicKey()) {
    return Status{400, "ssh: " + key->Type() + " has no plain public key"};
  }
  return key->CryptoPublicKey();
}

Result<Key> ParseRawPrivateKey(std::string_view pem,
                               std::string_view passphrase) {
  auto block = DecodePEM(pem);
  if (!block) return Status{400, "ssh: no key found"};
  if (block->Type == "OPENSSH PRIVATE KEY") {
    return ParseOpenSSHPrivateKey(block->Bytes, passphrase);
  }
  std::string der = block->Bytes;
  if (passphrase.empty()) {
    if (IsEncryptedPEMBlock(*block)) {
      return Status{400, std::string(kPassphraseMissing)};
    }
  } else {
    if (!IsEncryptedPEMBlock(*block)) {
      return Status{400, "ssh: not an encrypted key"};
    }
    auto plain = DecryptPEMBlock(*block, passphrase);
    if (!plain.ok()) {
      if (plain.error() == kIncorrectPassword) return plain.status();
      return Status{400,
                    "ssh: cannot decode encrypted private keys: " + plain.error()};
    }
    der = std::move(*plain);
  }
  Result<Key> key = Status{400, "ssh: unsupported key type \"" + block->Type + "\""};
  if (block->Type == "RSA PRIVATE KEY") {
    key = ParsePKCS1PrivateKey(der);
  } else if (block->Type == "PRIVATE KEY") {
    key = ParsePKCS8PrivateKey(der);
  } else if (block->Type == "EC PRIVATE KEY") {
    key = ParseECPrivateKey(der);
  }
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

Result<PrivateKeyFile> LoadPrivateKeyFromFile(const std::string& path,
                                              std::string_view passphrase) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.status();
  Result<Key> key = Status{};
  if (!passphrase.empty()) {
    key = ParseRawPrivateKey(*text, passphrase);
    // A key that is not protected reads fine without the passphrase.
    if (!key.ok() && key.error().find("not") != std::string::npos) {
      key = ParseRawPrivateKey(*text, "");
    }
  } else {
    key = ParseRawPrivateKey(*text, "");
  }
  OPENSSL_cleanse(text->data(), text->size());
  if (!key.ok()) return key.status();
  auto signer = NewSignerFromKey(*key);
  if (!signer.ok()) return signer.status();
  Key pub = signer->PublicKey().CryptoPublicKey();
  auto fp = PublicKeyFingerprint(pub);
  PrivateKeyFile out{std::move(*signer), std::move(pub),
                     fp.ok() ? *fp : std::string()};
  return Result<PrivateKeyFile>(std::move(out), fp.status());
}

std::string GenPass(size_t length) {
  return Generate(length, kSymbols, kPassChars);
}

std::string GenName(size_t length) {
  return Generate(length, kNameStart, kNameChars);
}

}  // namespace brimlet::security
