/*
 * Makes X25519 key pairs and turns a private key and the peer's public bytes into an AEAD cipher.
 * Generate stores the OpenSSL handle together with a copy of its public half; GetAEAD needs only
 * the handle, derives the shared secret through it and passes those 32 bytes to structs::AEAD::New
 * as they are.
 */
#include "dtls/xkey.h"

#include <openssl/evp.h>

#include <algorithm>

#include "security/key.h"

namespace brimlet::dtls {

Result<XKey> XKey::Generate() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (p == nullptr) {
    return Status::Err("failed to create x25519 key: " + security::OpenSSLError());
  }
  XKey k;
  // Ownership moves to the shared_ptr before the public half is read, so the error return below
  // frees the key too.
  k.p_.reset(p, EVP_PKEY_free);
  size_t n = k.pub_.size();
  // n goes in as the buffer's capacity and comes back as the length written, hence both tests.
  if (EVP_PKEY_get_raw_public_key(p, k.pub_.data(), &n) != 1 || n != k.pub_.size()) {
    return Status::Err("failed to create x25519 key: " + security::OpenSSLError());
  }
  return k;
}

Result<std::shared_ptr<structs::AEAD>> GetAEAD(const XKey& priv,
                                               std::string_view peer_public) {
  if (!priv) return Status{400, "x25519: no private key"};
  std::array<uint8_t, kXKeySize> peer{};
  std::copy_n(peer_public.begin(), std::min(peer_public.size(), peer.size()),
              peer.begin());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()),
      EVP_PKEY_free);
  if (!pk) return Status{400, "x25519: " + security::OpenSSLError("bad public key")};
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  std::array<uint8_t, kXKeySize> secret{};
  size_t n = secret.size();
  // The calls must run in this order: init, peer, derive. Short-circuiting stops at the first
  // failure, so a null ctx reaches none of them.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size()) {
    security::OpenSSLError();
    return Status{400, "x25519: bad input point: low order point"};
  }
  // The library refuses such points already; the check stays so that no
  // build of it can hand out a key everyone knows.
  uint8_t acc = 0;
  // Visits all 32 bytes with no early exit, so the time taken does not depend on the secret.
  for (uint8_t b : secret) acc |= b;
  if (acc == 0) return Status{400, "x25519: bad input point: low order point"};
  return structs::AEAD::New(secret);
}

}  // namespace brimlet::dtls
