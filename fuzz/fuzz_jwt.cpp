// Bearer tokens: the compact form as sent, and claims as signed (so that a
// token's time checks are reached with the fuzzer's own claims).
#include "authauth/jwt.h"
#include "db/token.h"
#include "fuzz/fuzz.h"
#include "security/key.h"

namespace {

using namespace brimlet;

const security::Key& SigningKey() {
  static const security::Key key = *security::GenerateEd25519Key();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const security::Key pub = SigningKey().Public();
  authauth::KeyFunc give = [&](authauth::ParsedToken&) -> Result<security::Key> { return pub; };

  (void)db::DecodeJWT(text);
  (void)db::JWTToken::Parse("Bearer " + std::string(text));
  fuzz::RequireClear(db::JWTToken::FromJSON(text).status(), "claims");
  auto parsed = authauth::ParseJWT(text, give);
  fuzz::RequireClear(parsed.status(), "parse token");

  auto signed_token = authauth::SignJWT(R"({"alg":"EdDSA"})", text, SigningKey(), "fuzz");
  fuzz::RequireClear(signed_token.status(), "sign token");
  if (signed_token.ok()) {
    authauth::ParseOptions o;
    o.IssuedAt = true;
    auto back = authauth::ParseJWT(*signed_token, give, o);
    fuzz::RequireClear(back.status(), "parse signed token");
    if (back.ok()) (void)authauth::ParsedTokenJSON(*back);
  }
  return 0;
}
