// Signed bearer tokens in JWS compact form: the signing algorithms, parsing
// with a key callback and the standard time checks, and the `token`
// command's sign and verify.
//
// Errors read as the token library's: a kind first, then details, joined
// by ": " ("token is malformed: ...", "token is unverifiable: error while
// executing keyfunc: ...", "token signature is invalid: ...", "token has
// invalid claims: token is expired").
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "db/token.h"
#include "security/key.h"
#include "structs/status.h"

namespace brimlet::authauth {

// One JWS algorithm. Each is bound to its key family: RS* and PS* take an
// RSA key, ES256/384/512 an ECDSA key on P-256/P-384/P-521, EdDSA an
// Ed25519 key. HS* and "none" are known, but never sign or verify with the
// keys the system holds.
class SigningMethod {
 public:
  enum class Family { kRSA, kRSAPSS, kECDSA, kEdDSA, kHMAC, kNone };

  constexpr SigningMethod(std::string_view name, Family family,
                          security::Hash hash, int key_size, int curve_bits)
      : name_(name), family_(family), hash_(hash), key_size_(key_size),
        curve_bits_(curve_bits) {}

  std::string_view Name() const { return name_; }
  Family family() const { return family_; }
  // The method's own record as JSON (printed by `token -v` as "Method").
  std::string JSON() const;

  // Signatures: PKCS #1 v1.5 or PSS for RSA, r || s for ECDSA, raw Ed25519.
  // Errors: "key is of invalid type" (another key family), "key is invalid"
  // (an ECDSA key on another curve), "'none' signature type is not allowed".
  Result<std::string> Sign(std::string_view signing_input,
                           const security::Key& key) const;
  Status Verify(std::string_view signing_input, std::string_view sig,
                const security::Key& key) const;

 private:
  std::string_view name_;
  Family family_;
  security::Hash hash_;
  int key_size_;    // ECDSA: bytes of r and of s
  int curve_bits_;  // ECDSA: the curve the method requires
};

// The method of an algorithm name, or null when the name is unknown.
const SigningMethod* GetSigningMethod(std::string_view alg);

// A parsed token.
struct ParsedToken {
  std::string Raw;
  const SigningMethod* Method = nullptr;
  std::string HeaderJSON;                          // members sorted
  std::map<std::string, std::string> HeaderTexts;  // text members of the header
  db::JWTToken Claims;
  std::string Signature;  // decoded bytes
  bool Valid = false;
};

// Hands over the key to verify with, after header and claims are decoded
// and before the signature is checked. It may note things on the token
// (the key id in its claims, say).
using KeyFunc = std::function<Result<security::Key>(ParsedToken& token)>;

struct ParseOptions {
  // Also refuse an "iat" in the future ("exp" and "nbf" are always checked).
  bool IssuedAt = false;
  // The present moment; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// Parses and checks a compact token: form, key callback, signature, then
// the times ("exp", "nbf", "iat" when asked), without leeway. On failure
// the value holds what was decoded and the status is 401 with the error.
Result<ParsedToken> ParseJWT(std::string_view text, const KeyFunc& key_func,
                             const ParseOptions& options = {});

// Signs claims JSON. The header must be a JSON object whose "alg" names a
// known algorithm ("invalid alg"); the claims need "iss" ("invalid
// issuer") and "iat" ("invalid issued at"); an empty "jti" becomes "jwt."
// and a new unique id. The signed header holds exactly "typ" "JWT", "alg"
// and "kid" "key." + `key_id`.
Result<std::string> SignJWT(std::string_view header_json,
                            std::string_view claims_json,
                            const security::Key& private_key,
                            std::string_view key_id);

// Parses a token with `public_key`, the "iat" check on. An empty "iss" is
// "missing issuer", a token not marked valid "invalid".
Result<ParsedToken> VerifyJWT(std::string_view token,
                              const security::Key& public_key);

// The parsed token as the `token` command prints it: one JSON object with
// "Raw", "Method", "Header", "Claims", "Signature" (padded standard Base64)
// and "Valid".
Result<std::string> ParsedTokenJSON(const ParsedToken& token);

}  // namespace brimlet::authauth
