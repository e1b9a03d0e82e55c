// PEM text and public keys as users send them: authorized-key lines, PEM
// public keys and certificates.
#include "fuzz/fuzz.h"
#include "security/pem.h"
#include "security/security.h"
#include "security/ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimlet;
  const std::string_view text = fuzz::Text(data, size);
  for (const auto& block : security::DecodeAllPEM(text)) {
    (void)security::EncodePEM(block);
    if (security::IsEncryptedPEMBlock(block)) (void)security::DecryptPEMBlock(block, "pw");
  }
  fuzz::RequireClear(security::ParseAuthorizedKey(text).status(), "authorized key");
  fuzz::RequireClear(security::LoadPublicKey(text).status(), "public key");
  fuzz::RequireClear(security::ParseAuthorizedKeyLine(text).status(), "authorized key line");
  return 0;
}
