/*
 * Checks a basic credential against the stored user and derives the salted hashes that check
 * relies on. AuthenBasic parses the credential, loads the user, hashes the given password with
 * that user's salt and compares; ResetPassword yields its hash through the same Passwordify, so
 * the two must stay in step.
 */
#include "db/password.h"

#include <openssl/evp.h>

#include <cctype>

#include "structs/encoding.h"

namespace brimlet::db {

// Base64 of SHA-256 over password, then salt; changing that order would invalidate every stored
// hash.
std::string Passwordify(std::string_view password, std::string_view salt) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // These calls fail only when memory runs out; the hash of nothing then
  // matches no stored hash.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &size) != 1) {
    size = 0;
  }
  EVP_MD_CTX_free(ctx);
  return structs::Base64StdEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<std::string> ResetPassword(std::string_view password, std::string_view salt) {
  // Accepts 5 to 35 bytes: 4 and 36 are both refused.
  if (password.size() <= 4 || password.size() >= 36) {
    return Status{400, std::string(kPasswordLengthError)};
  }
  return Passwordify(password, salt);
}

// "Basic YTpi" decodes to "a:b", giving user "a" and password "b".
Result<BasicCredential> parseBasicAuth(std::string_view credential) {
  constexpr std::string_view kWord = "basic ";
  const Status malformed{400, "token is malformed"};
  if (credential.size() <= kWord.size()) return malformed;
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(credential[i])) != kWord[i]) return malformed;
  }
  auto decoded = structs::Base64StdDecode(credential.substr(kWord.size()));
  if (!decoded.ok()) return Status{400, "decode auth token: " + decoded.error()};
  const std::string& text = *decoded;
  // Splits at the first colon, so a password may contain colons but a user id cannot.
  size_t colon = text.find(':');
  if (colon == std::string::npos) return malformed;
  return BasicCredential{text.substr(0, colon), text.substr(colon + 1)};
}

Result<User> AuthenBasic(std::string_view credential) { return AuthenBasic(credential, {}, nullptr); }

Result<User> AuthenBasic(std::string_view credential, const std::vector<std::string>& also_keys, ReadAlong* along) {
  auto cred = parseBasicAuth(credential);
  if (!cred.ok()) return cred.status();
  auto user = GetUserFromDB(cred->user_id, also_keys, along);
  if (!user.ok() || !user.has_value()) return user;
  const std::string hash = Passwordify(cred->password, user->Salt.Value());
  // A user without a stored password is refused whatever was sent.
  if (user->Password.empty() || !user->Password.Equal(hash)) {
    // The user accompanies the 401, so callers must check the status, not just the value.
    return Result<User>(std::move(*user), Status{401, "invalid password"});
  }
  return user;
}

}  // namespace brimlet::db
