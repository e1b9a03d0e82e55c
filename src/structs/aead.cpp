#include "structs/aead.h"

#include "structs/aesgcm_wide.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace brimlet::structs {
namespace {

const EVP_CIPHER* Cipher() {
  // Fetched once: passing a fetched cipher avoids the provider look-up
  // (and its locks) that every init with EVP_aes_256_gcm() would do.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

std::atomic<uint64_t> next_id{1};

bool Overlaps(const uint8_t* out, size_t out_len, const uint8_t* in,
              size_t in_len) {
  if (out == in || in_len == 0 || out_len == 0) return false;
  return out < in + in_len && in < out + out_len;
}

constexpr size_t kMaxLen = INT_MAX - AEAD::kTagSize;

}  // namespace

// The contexts one thread keeps: a few slots, each holding an encrypting
// and a decrypting context set up with one key, replaced round-robin when a
// thread works with more keys than slots. Slots are matched by the AEAD's
// id, never by its address, so a new cipher at a freed one's address cannot
// pick up the old key.
struct AEADContexts {
  struct Slot {
    uint64_t id = 0;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
  };
  static constexpr size_t kSlots = 8;
  std::array<Slot, kSlots> slots;
  size_t next = 0;

  ~AEADContexts() {
    for (auto& s : slots) {
      EVP_CIPHER_CTX_free(s.enc);  // wipes the key schedule
      EVP_CIPHER_CTX_free(s.dec);
    }
  }

  Slot* Get(const AEAD& a) {
    for (auto& s : slots) {
      if (s.id == a.id_) return &s;
    }
    Slot& s = slots[next];
    next = (next + 1) % kSlots;
    s.id = 0;
    if (s.enc == nullptr) s.enc = EVP_CIPHER_CTX_new();
    if (s.dec == nullptr) s.dec = EVP_CIPHER_CTX_new();
    if (s.enc == nullptr || s.dec == nullptr || Cipher() == nullptr ||
        EVP_EncryptInit_ex2(s.enc, Cipher(), a.key_.data(), nullptr,
                            nullptr) != 1 ||
        EVP_DecryptInit_ex2(s.dec, Cipher(), a.key_.data(), nullptr,
                            nullptr) != 1) {
      return nullptr;
    }
    s.id = a.id_;
    return &s;
  }

  static AEADContexts& Mine() {
    thread_local AEADContexts contexts;
    return contexts;
  }
};

Result<std::shared_ptr<AEAD>> AEAD::New(std::span<const uint8_t> key) {
  return Make(key, aesgcm::Available());
}

Result<std::shared_ptr<AEAD>> AEAD::NewOnOpenSSL(std::span<const uint8_t> key) {
  return Make(key, false);
}

Result<std::shared_ptr<AEAD>> AEAD::Make(std::span<const uint8_t> key, bool wide) {
  if (key.size() != kKeySize) {
    return Status{400, "invalid AES-256 key size " + std::to_string(key.size())};
  }
  if (Cipher() == nullptr) return Status{500, "AES-256-GCM is not available"};
  return std::shared_ptr<AEAD>(new AEAD(key.first<kKeySize>(), wide));
}

AEAD::AEAD(std::span<const uint8_t, kKeySize> key, bool wide)
    : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {
  std::copy(key.begin(), key.end(), key_.begin());
  if (wide) {
    wide_ = new aesgcm::Key;
    aesgcm::Expand(key_.data(), *wide_);
  }
}

AEAD::~AEAD() {
  OPENSSL_cleanse(key_.data(), key_.size());
  if (wide_ != nullptr) {
    OPENSSL_cleanse(wide_, sizeof *wide_);
    delete wide_;
  }
}

std::optional<size_t> AEAD::Seal(std::span<uint8_t> out,
                                 std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> plaintext,
                                 std::span<const uint8_t> aad) const {
  const size_t n = plaintext.size();
  if (nonce.size() != kNonceSize || n > kMaxLen || aad.size() > INT_MAX ||
      out.size() < n + kTagSize ||
      Overlaps(out.data(), out.size(), plaintext.data(), n)) {
    return std::nullopt;
  }
  if (wide_ != nullptr) {
    aesgcm::Seal(*wide_, nonce.data(), aad.data(), aad.size(), plaintext.data(), n, out.data(),
                 out.data() + n);
    return n + kTagSize;
  }
  AEADContexts::Slot* s = AEADContexts::Mine().Get(*this);
  if (s == nullptr) return std::nullopt;
  int len = 0;
  if (EVP_EncryptInit_ex2(s->enc, nullptr, nullptr, nonce.data(), nullptr) !=
      1) {
    return std::nullopt;
  }
  if (!aad.empty() &&
      EVP_EncryptUpdate(s->enc, nullptr, &len, aad.data(),
                        static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  if (n > 0 && EVP_EncryptUpdate(s->enc, out.data(), &len, plaintext.data(),
                                 static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  if (EVP_EncryptFinal_ex(s->enc, out.data() + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(s->enc, EVP_CTRL_AEAD_GET_TAG, kTagSize,
                          out.data() + n) != 1) {
    return std::nullopt;
  }
  return n + kTagSize;
}

std::optional<size_t> AEAD::Open(std::span<uint8_t> out,
                                 std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> sealed,
                                 std::span<const uint8_t> aad) const {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize ||
      sealed.size() - kTagSize > kMaxLen || aad.size() > INT_MAX) {
    return std::nullopt;
  }
  const size_t n = sealed.size() - kTagSize;
  if (out.size() < n || Overlaps(out.data(), out.size(), sealed.data(), n)) {
    return std::nullopt;
  }
  if (wide_ != nullptr) {
    // Nothing is decrypted unless the tag holds; the bytes are wiped all
    // the same, as the other path leaves them.
    if (aesgcm::Open(*wide_, nonce.data(), aad.data(), aad.size(), sealed.data(), n,
                     sealed.data() + n, out.data())) {
      return n;
    }
    if (n > 0) OPENSSL_cleanse(out.data(), n);
    return std::nullopt;
  }
  AEADContexts::Slot* s = AEADContexts::Mine().Get(*this);
  if (s == nullptr) return std::nullopt;
  // Taken before decrypting: in place the tag sits right behind the bytes
  // being overwritten, and OpenSSL wants a writable pointer.
  uint8_t tag[kTagSize];
  std::copy_n(sealed.data() + n, kTagSize, tag);
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex2(s->dec, nullptr, nullptr, nonce.data(), nullptr) ==
          1 &&
      (aad.empty() || EVP_DecryptUpdate(s->dec, nullptr, &len, aad.data(),
                                        static_cast<int>(aad.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(s->dec, out.data(), &len, sealed.data(),
                                   static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(s->dec, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(s->dec, out.data() + n, &len) == 1;
  if (!ok) {
    if (n > 0) OPENSSL_cleanse(out.data(), n);
    return std::nullopt;
  }
  return n;
}

}  // namespace brimlet::structs
