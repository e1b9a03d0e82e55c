// X25519 keys of the handshake and the AES-256-GCM cipher agreed from them.
//
//   auto mine = dtls::XKey::Generate();
//   auto aead = dtls::GetAEAD(*mine, peer_public_bytes);   // 400 on a bad peer key
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "structs/aead.h"
#include "structs/status.h"

namespace brimlet::dtls {

inline constexpr size_t kXKeySize = 32;

// An X25519 private key with its public half. Copies share one key, which
// never changes, so an XKey may be used from many threads.
class XKey {
 public:
  XKey() = default;
  // A fresh key from the cryptographic source; "failed to create x25519
  // key" and the library's reason when it cannot be made.
  static Result<XKey> Generate();

  explicit operator bool() const { return p_ != nullptr; }
  EVP_PKEY* get() const { return p_.get(); }
  const std::array<uint8_t, kXKeySize>& Public() const { return pub_; }
  std::string_view PublicText() const {
    return {reinterpret_cast<const char*>(pub_.data()), pub_.size()};
  }

 private:
  std::shared_ptr<EVP_PKEY> p_;
  std::array<uint8_t, kXKeySize> pub_{};
};

// The X25519 agreement of `priv` with the peer's public key (copied into 32
// bytes: a shorter key is zero-filled, a longer one cut) as the key of an
// AES-256-GCM cipher. A peer key of small order, whose agreement is all
// zero bytes, is refused: with it anyone could compute the key.
Result<std::shared_ptr<structs::AEAD>> GetAEAD(const XKey& priv,
                                               std::string_view peer_public);

}  // namespace brimlet::dtls
