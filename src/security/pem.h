// PEM blocks: decoding one block at a time as certificate and key files
// hold them, encoding, and the legacy ("Proc-Type: 4,ENCRYPTED") key
// encryption.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "structs/status.h"

namespace brimlet::security {

struct PemBlock {
  std::string Type;  // the word(s) after BEGIN: "CERTIFICATE", "PRIVATE KEY"
  std::vector<std::pair<std::string, std::string>> Headers;  // in order
  std::string Bytes;                                         // decoded body

  // The value of the first header of that name.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Finds the first well-formed block in `data`. Text before it, and blocks
// that are broken (no matching END line, a body that is not Base64), are
// passed over. `rest`, when given, receives the text after the block (the
// whole text when there is none).
std::optional<PemBlock> DecodePEM(std::string_view data,
                                  std::string_view* rest = nullptr);

// Every well-formed block of `data`, in order.
std::vector<PemBlock> DecodeAllPEM(std::string_view data);

std::string EncodePEM(const PemBlock& block);

// Whether the block uses the legacy encryption: a "Proc-Type" header that
// contains "ENCRYPTED", or a "DEK-Info" header.
bool IsEncryptedPEMBlock(const PemBlock& block);

// The text of a wrong passphrase, from legacy PEM and OpenSSH keys alike.
inline constexpr std::string_view kIncorrectPassword =
    "x509: decryption password incorrect";

// Decrypts a legacy-encrypted block with the cipher and IV of its
// "DEK-Info" header. A wrong password gives kIncorrectPassword (found by
// the padding check, so a wrong password can also, rarely, pass and yield
// garbage, which the key parser then refuses).
Result<std::string> DecryptPEMBlock(const PemBlock& block,
                                    std::string_view password);

}  // namespace brimlet::security
