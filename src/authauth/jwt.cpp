/*
 * Signs and verifies JSON Web Tokens with a fixed table of methods. ParseJWT decodes the text,
 * finds the method, asks the key function for a key, checks the signature and then the times, and
 * returns the partly filled token beside the status when a step fails. VerifyJWT runs it with one
 * given key and also demands an issuer. SignJWT goes the other way, and both directions pass
 * through CheckKey, which ties the method a token names to the kind of key at hand.
 */
#include "authauth/jwt.h"

#include <nlohmann/json.hpp>

#include "structs/encoding.h"
#include "structs/json.h"
#include "structs/uid.h"

namespace brimlet::authauth {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Family = SigningMethod::Family;
using security::Hash;
using security::KeyType;

// The last two columns matter for ECDSA: the bytes of each signature half and the bits of the
// curve. ES512 has 66 because 521 bits need 65.125 bytes, rounded up. The HMAC methods and "none"
// are listed so that their names are found; CheckKey then refuses them with a text of its own.
// GetSigningMethod hands out pointers into this table.
constexpr SigningMethod kMethods[] = {
    {"RS256", Family::kRSA, Hash::kSHA256, 0, 0},
    {"RS384", Family::kRSA, Hash::kSHA384, 0, 0},
    {"RS512", Family::kRSA, Hash::kSHA512, 0, 0},
    {"PS256", Family::kRSAPSS, Hash::kSHA256, 0, 0},
    {"PS384", Family::kRSAPSS, Hash::kSHA384, 0, 0},
    {"PS512", Family::kRSAPSS, Hash::kSHA512, 0, 0},
    {"ES256", Family::kECDSA, Hash::kSHA256, 32, 256},
    {"ES384", Family::kECDSA, Hash::kSHA384, 48, 384},
    {"ES512", Family::kECDSA, Hash::kSHA512, 66, 521},
    {"EdDSA", Family::kEdDSA, Hash::kNone, 0, 0},
    {"HS256", Family::kHMAC, Hash::kSHA256, 0, 0},
    {"HS384", Family::kHMAC, Hash::kSHA384, 0, 0},
    {"HS512", Family::kHMAC, Hash::kSHA512, 0, 0},
    {"none", Family::kNone, Hash::kNone, 0, 0},
};

constexpr std::string_view kInvalidKeyType = "key is of invalid type";
constexpr std::string_view kInvalidKey = "key is invalid";
constexpr std::string_view kNoneRefused = "'none' signature type is not allowed";

// The numbers by which the method record names its hash.
int HashNumber(Hash h) {
  switch (h) {
    case Hash::kSHA256:
      return 5;
    case Hash::kSHA384:
      return 6;
    case Hash::kSHA512:
      return 7;
    default:
      return 0;
  }
}

// Whether `key` is of the family the method needs; the status says why not.
Status CheckKey(Family f, int curve_bits, const security::Key& key) {
  // An empty key is refused before its type is asked, whatever the method.
  if (!key) return Status{401, std::string(kInvalidKeyType)};
  switch (f) {
    case Family::kRSA:
    case Family::kRSAPSS:
      if (key.Type() != KeyType::kRSA) return Status{401, std::string(kInvalidKeyType)};
      return {};
    case Family::kECDSA:
      if (key.Type() != KeyType::kECDSA) return Status{401, std::string(kInvalidKeyType)};
      // The type alone is not enough: ES256 with a 384-bit curve key gives "key is invalid".
      if (key.CurveBits() != curve_bits) return Status{401, std::string(kInvalidKey)};
      return {};
    case Family::kEdDSA:
      if (key.Type() != KeyType::kEd25519) return Status{401, std::string(kInvalidKeyType)};
      return {};
    case Family::kHMAC:
      // HMAC needs a shared secret; a public or private key never is one.
      return Status{401, std::string(kInvalidKeyType)};
    case Family::kNone:
      // No key makes "none" acceptable, so an unsigned token cannot pass Verify.
      return Status{401, std::string(kNoneRefused)};
  }
  return Status{401, std::string(kInvalidKeyType)};
}

// Writes compact JSON and replaces bytes that are not valid UTF-8; the library's default handler
// would throw on them.
template <class J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Status Invalid(std::string_view kind, std::string_view cause) {
  return Status{401, std::string(kind) + ": " + std::string(cause)};
}

}  // namespace

std::string SigningMethod::JSON() const {
  // The ordered type keeps the members in the order they are added. EdDSA and "none" add nothing
  // and give {}.
  ojson j = ojson::object();
  switch (family_) {
    case Family::kRSA:
    case Family::kHMAC:
      j["Name"] = name_;
      j["Hash"] = HashNumber(hash_);
      break;
    case Family::kRSAPSS:
      j["Name"] = name_;
      j["Hash"] = HashNumber(hash_);
      // Signing uses a salt as long as the hash (-1), verifying takes any
      // salt length (0).
      j["Options"] = {{"SaltLength", -1}, {"Hash", 0}};
      j["VerifyOptions"] = {{"SaltLength", 0}, {"Hash", 0}};
      break;
    case Family::kECDSA:
      j["Name"] = name_;
      j["Hash"] = HashNumber(hash_);
      j["KeySize"] = key_size_;
      j["CurveBits"] = curve_bits_;
      break;
    case Family::kEdDSA:
    case Family::kNone:
      break;
  }
  return Dump(j);
}

Result<std::string> SigningMethod::Sign(std::string_view input,
                                        const security::Key& key) const {
  if (Status st = CheckKey(family_, curve_bits_, key); !st.ok()) return st;
  if (!key.HasPrivate()) return Status{401, std::string(kInvalidKey)};
  auto sig = security::SignData(key, hash_, input, family_ == Family::kRSAPSS);
  if (!sig.ok()) return sig.status();
  // The library signs ECDSA in DER form, while a token carries the two numbers side by side at
  // fixed width, 2 * 32 = 64 bytes for ES256.
  if (family_ == Family::kECDSA) {
    return security::SigDERToRaw(*sig, static_cast<size_t>(key_size_));
  }
  return sig;
}

Status SigningMethod::Verify(std::string_view input, std::string_view sig,
                             const security::Key& key) const {
  if (Status st = CheckKey(family_, curve_bits_, key); !st.ok()) return st;
  std::string native(sig);
  std::string_view what = "rsa: verification error";
  if (family_ == Family::kECDSA) {
    what = "ecdsa: verification error";
    const size_t n = static_cast<size_t>(key_size_);
    // Checked before the split, as substr(n) throws on a signature shorter than n. ES512 needs
    // exactly 132 bytes.
    if (sig.size() != 2 * n) return Status{401, std::string(what)};
    auto der = security::SigRawToDER(sig.substr(0, n), sig.substr(n));
    if (!der.ok()) return Status{401, std::string(what)};
    native = std::move(*der);
  } else if (family_ == Family::kEdDSA) {
    what = "ed25519: verification error";
    // An Ed25519 signature has a fixed length of 64 bytes.
    if (sig.size() != 64) return Status{401, std::string(what)};
  }
  if (!security::VerifyData(key, hash_, input, native,
                            family_ == Family::kRSAPSS)) {
    return Status{401, std::string(what)};
  }
  return {};
}

const SigningMethod* GetSigningMethod(std::string_view alg) {
  for (const auto& m : kMethods) {
    if (m.Name() == alg) return &m;
  }
  return nullptr;
}

Result<ParsedToken> ParseJWT(std::string_view text, const KeyFunc& key_func,
                             const ParseOptions& options) {
  ParsedToken t;
  t.Raw = std::string(text);
  // The fields are copied before the status is looked at, so that the caller of a failed parse
  // sees what could be decoded. This needs DecodeJWT to hold a value on failure too.
  auto decoded = db::DecodeJWT(text);
  t.HeaderJSON = decoded->HeaderJSON;
  t.HeaderTexts = decoded->HeaderTexts;
  t.Claims = decoded->Claims;
  t.Signature = decoded->Signature;
  t.Method = GetSigningMethod(decoded->Alg);
  if (!decoded.ok()) return Result<ParsedToken>(std::move(t), decoded.status());
  if (t.Method == nullptr) {
    return Result<ParsedToken>(
        std::move(t), Invalid("token is unverifiable", "signing method (alg) is unavailable"));
  }

  if (!key_func) {
    return Result<ParsedToken>(std::move(t),
                               Invalid("token is unverifiable", "no keyfunc was provided"));
  }
  Result<security::Key> key = Status{};
  // An exception from the key function becomes an ordinary refusal with its text.
  try {
    // The claims handed over are not verified yet: they may serve to find the key, but must not
    // grant anything.
    key = key_func(t);
  } catch (const std::exception& e) {
    key = Status{401, e.what()};
  }
  // A success without a key is refused as well, since *key is read below.
  if (!key.ok() || !key.has_value()) {
    return Result<ParsedToken>(
        std::move(t),
        Invalid("token is unverifiable",
                "error while executing keyfunc: " +
                    (key.ok() ? std::string("no key") : key.error())));
  }

  // Comes before the times, so a token that is both forged and expired is reported by its
  // signature.
  if (Status st = t.Method->Verify(decoded->SigningInput, t.Signature, *key);
      !st.ok()) {
    return Result<ParsedToken>(std::move(t),
                               Invalid("token signature is invalid", st.error));
  }

  // Times in whole seconds against the present moment, no leeway. They are
  // compared as seconds: a claim turned into the clock's nanoseconds would
  // wrap around. A time the clock cannot hold at all is refused, so that no
  // later reader of the claims meets it.
  const auto now = options.Now ? options.Now() : std::chrono::system_clock::now();
  // Floor rounds towards the past, for moments before 1970 too, where a plain cast would round up.
  const int64_t now_s =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // About 9.2 billion seconds, what 64-bit nanoseconds can hold; an exp of 10,000,000,000 is thus
  // out of range.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  std::vector<std::string> problems;
  const std::pair<const char*, const std::optional<int64_t>*> times[] = {
      {"exp", &t.Claims.ExpiresAt}, {"nbf", &t.Claims.NotBefore}, {"iat", &t.Claims.IssuedAt}};
  for (const auto& [name, v] : times) {
    if (*v && (**v > kLimit || **v < -kLimit)) {
      problems.push_back("claim \"" + std::string(name) + "\" is out of range");
    }
  }
  // With a time out of range the comparisons are skipped, and only the range problems are
  // reported.
  if (problems.empty()) {
    // The token ends at exp itself: with exp 1000 it passes at 999 and is expired at 1000. For
    // "nbf" and "iat" the equal second passes.
    if (t.Claims.ExpiresAt && !(now_s < *t.Claims.ExpiresAt)) {
      problems.emplace_back("token is expired");
    }
    if (t.Claims.NotBefore && now_s < *t.Claims.NotBefore) {
      problems.emplace_back("token is not valid yet");
    }
    if (options.IssuedAt && t.Claims.IssuedAt && now_s < *t.Claims.IssuedAt) {
      problems.emplace_back("token used before issued");
    }
  }
  // All problems found are reported together, as in "token has invalid claims: token is expired:
  // token used before issued".
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) {
      if (!joined.empty()) joined += ": ";
      joined += p;
    }
    return Result<ParsedToken>(std::move(t), Invalid("token has invalid claims", joined));
  }
  t.Valid = true;
  return t;
}

Result<std::string> SignJWT(std::string_view header_json,
                            std::string_view claims_json,
                            const security::Key& private_key,
                            std::string_view key_id) {
  json header;
  try {
    header = structs::ParseJSONOrThrow<json>(header_json);
  } catch (const std::exception& e) {
    return Status{400, db::JSONErrorText(e)};
  }
  // Valid JSON of another kind ends here: [] gives "json: cannot unmarshal array into header".
  if (!header.is_object()) {
    return Status{400, "json: cannot unmarshal " + std::string(header.type_name()) +
                           " into header"};
  }
  auto claims = db::JWTToken::FromJSON(claims_json);
  if (!claims.ok()) return claims.status();
  if (claims->Issuer.empty()) return Status{400, "invalid issuer"};
  if (!claims->IssuedAt) return Status{400, "invalid issued at"};
  if (claims->ID.empty()) claims->ID = "jwt." + structs::NewUID().String();

  auto alg = header.find("alg");
  // A missing alg and one that is not a string both give null, and so "invalid alg".
  const SigningMethod* method =
      alg != header.end() && alg->is_string()
          ? GetSigningMethod(alg->get<std::string>())
          : nullptr;
  if (method == nullptr) return Status{400, "invalid alg"};

  // The header is built anew: from header_json only the algorithm survives, and a "kid" given
  // there is replaced by key_id behind the prefix "key.".
  json signed_header = {{"typ", "JWT"},
                        {"alg", std::string(method->Name())},
                        {"kid", "key." + std::string(key_id)}};
  // The same text is signed and sent; serialising the claims a second time could yield other bytes
  // and break the signature.
  std::string input = structs::Base64RawURLEncode(Dump(signed_header)) + "." +
                      structs::Base64RawURLEncode(claims->ToJSON());
  auto sig = method->Sign(input, private_key);
  // Sign reports an unsuitable key as 401; here it becomes 400 like the other refusals of this
  // function.
  if (!sig.ok()) return Status{400, sig.error()};
  return input + "." + structs::Base64RawURLEncode(*sig);
}

Result<ParsedToken> VerifyJWT(std::string_view token,
                              const security::Key& public_key) {
  ParseOptions options;
  options.IssuedAt = true;
  // The given key is returned whatever "kid" the token names, so choosing the right one is up to
  // the caller.
  auto parsed = ParseJWT(
      token, [&](ParsedToken&) -> Result<security::Key> { return public_key; },
      options);
  if (!parsed.ok()) return parsed;
  // Asked after the signature has been verified; the token is still returned beside the refusal.
  if (parsed->Claims.Issuer.empty()) {
    return Result<ParsedToken>(std::move(parsed.value()), Status{401, "missing issuer"});
  }
  if (!parsed->Valid) {
    return Result<ParsedToken>(std::move(parsed.value()), Status{401, "invalid"});
  }
  return parsed;
}

Result<std::string> ParsedTokenJSON(const ParsedToken& token) {
  try {
    ojson j = ojson::object();
    j["Raw"] = token.Raw;
    // Method and header are parsed back so that they nest as objects instead of quoted text; an
    // absent one becomes null.
    j["Method"] = token.Method ? ojson::parse(token.Method->JSON()) : ojson();
    j["Header"] = token.HeaderJSON.empty() ? ojson() : ojson::parse(token.HeaderJSON);
    j["Claims"] = ojson::parse(token.Claims.ToJSON());
    // The signature is raw bytes, which JSON text cannot hold, hence base64.
    j["Signature"] = structs::Base64StdEncode(token.Signature);
    j["Valid"] = token.Valid;
    return Dump(j);
  } catch (const std::exception& e) {
    return Status::Err(db::JSONErrorText(e));
  }
}

}  // namespace brimlet::authauth
