// AES-256-GCM with a 12-byte nonce and a 16-byte tag: the session cipher of
// the datagram transport and of the closed-session registry.
//
// Seal and Open write into the caller's buffer and allocate nothing. Where
// the processor has the vector AES and carry-less multiply instructions
// the cipher runs on them (aesgcm_wide.h) from a schedule made once per
// key; elsewhere each thread keeps a few initialised OpenSSL contexts per
// cipher and only sets the nonce on each call, so the key schedule runs
// once per thread and key. One AEAD may be used from any number of
// threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "structs/status.h"

namespace brimlet::structs {

namespace aesgcm {
struct Key;
}

class AEAD {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  // The error a failed Open stands for.
  static constexpr std::string_view kErrOpen =
      "cipher: message authentication failed";

  // A 32-byte key; any other size is 400 "invalid AES-256 key size N".
  static Result<std::shared_ptr<AEAD>> New(std::span<const uint8_t> key);
  // The same cipher on OpenSSL alone, whatever the processor has: for
  // checking one path against the other.
  static Result<std::shared_ptr<AEAD>> NewOnOpenSSL(std::span<const uint8_t> key);

  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  size_t NonceSize() const { return kNonceSize; }
  size_t Overhead() const { return kTagSize; }

  // Writes the cipher text of `plaintext` followed by the tag into `out`
  // and returns its length (plaintext.size() + 16). `out` may start at the
  // very byte `plaintext` starts at (sealing in place) but must not overlap
  // it otherwise. Nothing, and nothing written, when the nonce is not 12
  // bytes, `out` is too short or the buffers overlap badly.
  std::optional<size_t> Seal(std::span<uint8_t> out,
                             std::span<const uint8_t> nonce,
                             std::span<const uint8_t> plaintext,
                             std::span<const uint8_t> aad = {}) const;

  // Checks and decrypts cipher text with its trailing tag into `out` and
  // returns the plain length (sealed.size() - 16); the same rules for
  // `out`. Nothing when the text is shorter than a tag or does not
  // authenticate (kErrOpen); then the plain bytes already written are
  // wiped.
  std::optional<size_t> Open(std::span<uint8_t> out,
                             std::span<const uint8_t> nonce,
                             std::span<const uint8_t> sealed,
                             std::span<const uint8_t> aad = {}) const;

 private:
  friend struct AEADContexts;
  AEAD(std::span<const uint8_t, kKeySize> key, bool wide);
  static Result<std::shared_ptr<AEAD>> Make(std::span<const uint8_t> key, bool wide);

  uint64_t id_;  // names this key in the per-thread context caches
  std::array<uint8_t, kKeySize> key_;
  aesgcm::Key* wide_ = nullptr;  // the schedule for the wide instructions, where they run
};

}  // namespace brimlet::structs
