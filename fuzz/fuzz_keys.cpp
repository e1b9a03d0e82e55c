// Private key files: PEM (PKCS #1, PKCS #8, SEC 1, legacy encryption) and
// OpenSSH, with and without a passphrase.
#include "fuzz/fuzz.h"
#include "security/pem.h"
#include "security/security.h"
#include "security/ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimlet;
  const std::string_view text = fuzz::Text(data, size);
  for (std::string_view passphrase : {"", "pw"}) {
    fuzz::RequireClear(security::ParseRawPrivateKey(text, passphrase).status(), "private key");
  }
  // The OpenSSH container on its own, as if taken out of its PEM block.
  fuzz::RequireClear(security::ParseOpenSSHPrivateKey(text, "pw").status(), "openssh key");
  return 0;
}
