/*
 * Checks signing, verification and the printed form of tokens end to end, with real keys that the
 * openssl tool generates into a temporary directory. Make yields a matching key pair and Claims
 * the claims text, while Parts and Decode take a finished token apart, so a test can look inside
 * it or splice segments of different tokens. Round trips run on the system clock; the time rules
 * are tested through ParseJWT with a fixed present. Errors are compared as text, so their wording
 * is part of what is pinned.
 */
#include "authauth/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "security/security.h"
#include "structs/encoding.h"
#include "testing/helpers.h"

namespace brimlet::authauth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using brimlet::testing::TempDir;
using json = nlohmann::json;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `extra` is pasted in right after the number, so it must be empty or start with a comma:
// Claims(1, R"(,"jti":"mine")") gives {"iss":"alice","iat":1,"jti":"mine"}. Nothing is escaped.
std::string Claims(int64_t iat, const std::string& extra = "") {
  return R"({"iss":"alice","iat":)" + std::to_string(iat) + extra + "}";
}

// Splits a compact token.
std::vector<std::string> Parts(const std::string& token) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t dot = token.find('.', from);
    // At the last segment `dot` is npos, and npos - from is at least the length of the rest, so
    // substr takes the whole tail. Empty segments are kept: "a.b." gives "a", "b" and "".
    out.push_back(token.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return out;
}

// A part that does not decode comes back as the empty string, so it looks the same as an empty
// part.
std::string Decode(const std::string& part) {
  auto r = structs::Base64RawURLDecode(part);
  return r.ok() ? *r : "";
}

struct Keys {
  security::PrivateKeyFile priv;
  security::Key pub;
};

// `genpkey` goes into the command unquoted, so it can hold several options. The public file is
// derived from the private one, which makes the two halves match. Within one directory each pair
// needs its own `name`, or the later pair overwrites the earlier files.
Keys Make(const TempDir& dir, const std::string& name, const std::string& genpkey) {
  dir.Must("openssl genpkey " + genpkey + " -out " + name + ".key && openssl pkey -in " +
           name + ".key -pubout -out " + name + ".pub");
  auto priv = security::LoadPrivateKeyFromFile(dir.Join(name + ".key"), "");
  auto pub = security::LoadPublicKeyFromFile(dir.Join(name + ".pub"));
  // Throws because ASSERT works only in functions returning void, and going on would dereference a
  // failed result. Either load may be the one that failed, hence both texts.
  if (!priv.ok() || !pub.ok()) throw std::runtime_error(priv.error() + pub.error());
  return {*priv, *pub};
}

struct AlgCase {
  const char* alg;
  const char* genpkey;
};

class RoundTrip : public ::testing::TestWithParam<AlgCase> {};

TEST_P(RoundTrip, SignVerifyAndTamper) {
  TempDir dir;
  Keys k = Make(dir, "k", GetParam().genpkey);
  const std::string alg = GetParam().alg;
  // The wrong "typ" and the stray "extra" must not reach the token: the comparison of the whole
  // header below shows that only "alg" is taken over. "iat" lies five seconds back since VerifyJWT
  // refuses one in the future.
  auto token = SignJWT(R"({"alg":")" + alg + R"(","typ":"x","extra":1})",
                       Claims(Now() - 5, R"(,"dom":"d","pls":{"s":["read"]})"),
                       k.priv.PrivateKey.PrivateKey(), k.priv.KeyID);
  ASSERT_TRUE(token.ok()) << token.error();
  auto parts = Parts(*token);
  ASSERT_EQ(parts.size(), 3u);
  json header = json::parse(Decode(parts[0]));
  EXPECT_EQ(header, json({{"typ", "JWT"}, {"alg", alg}, {"kid", "key." + k.priv.KeyID}}));
  json claims = json::parse(Decode(parts[1]));
  EXPECT_THAT(claims["jti"].get<std::string>(), StartsWith("jwt."));
  // The claims came without a "jti", so one was made: 4 characters of "jwt." and 20 of the unique
  // id.
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 24u);

  auto v = VerifyJWT(*token, k.pub);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_TRUE(v->Valid);
  EXPECT_EQ(v->Claims.Issuer, "alice");
  EXPECT_EQ(v->Method->Name(), alg);

  // A flipped signature byte, and a changed claim, fail the signature.
  std::string sig = Decode(parts[2]);
  // Flipped in the decoded bytes and encoded again, so the text stays valid Base64 and the
  // signature check itself has to refuse it. Changing the last character of the text could go
  // unnoticed: for 64 bytes, 86 characters carry 516 bits, and the last 4 belong to no byte.
  sig[sig.size() / 2] ^= 0x01;
  auto flipped = VerifyJWT(parts[0] + "." + parts[1] + "." +
                               structs::Base64RawURLEncode(sig),
                           k.pub);
  EXPECT_THAT(flipped.error(), StartsWith("token signature is invalid: "));
  // Reading the value of a failed result is allowed here, as ParseJWT fills it with what it
  // decoded.
  EXPECT_FALSE(flipped->Valid);
  std::string other_claims = structs::Base64RawURLEncode(Claims(Now() - 5, R"(,"dom":"e")"));
  EXPECT_THAT(VerifyJWT(parts[0] + "." + other_claims + "." + parts[2], k.pub).error(),
              StartsWith("token signature is invalid: "));

  // The openssl tool accepts the signatures it can check directly.
  dir.Write("input", parts[0] + "." + parts[1]);
  // The tool wants the signature as raw bytes, but the input as the encoded segments with their
  // dot, since that text is what was signed.
  dir.Write("sig", Decode(parts[2]));
  std::string cli;
  // ES* is left out because the tool reads ECDSA signatures in DER, while a token carries r || s.
  if (alg == "RS256") cli = "openssl dgst -sha256 -verify k.pub -signature sig input";
  if (alg == "PS256") {
    cli = "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt "
          "rsa_pss_saltlen:32 -verify k.pub -signature sig input";
  }
  if (alg == "EdDSA") {
    // Ed25519 signs the message and not a digest made beforehand, hence pkeyutl with -rawin in
    // place of dgst.
    cli = "openssl pkeyutl -verify -pubin -inkey k.pub -rawin -in input -sigfile sig";
  }
  if (!cli.empty()) {
    auto r = dir.Run(cli);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
}

// The lambda names each case after its algorithm, as in SignVerifyAndTamper/ES256. Such names must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, RoundTrip,
    ::testing::Values(
        AlgCase{"RS256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        AlgCase{"RS512", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        AlgCase{"PS256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        AlgCase{"PS384", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        AlgCase{"ES256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        AlgCase{"ES384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
        AlgCase{"ES512", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521"},
        AlgCase{"EdDSA", "-algorithm ed25519"}),
    [](const auto& info) { return std::string(info.param.alg); });

TEST(Sign, ErrorTexts) {
  TempDir dir;
  Keys rsa = Make(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  Keys p384 = Make(dir, "p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  const security::Key& key = rsa.priv.PrivateKey.PrivateKey();
  // `key` points into the pairs above, which must outlive the loop. The last two rows use a key of
  // the right family, on the wrong curve or without its private half, and so expect "key is
  // invalid" where another family gives "key is of invalid type".
  struct Case {
    std::string header, claims;
    const security::Key* key;
    std::string err;
  } cases[] = {
      {"{", Claims(1), &key, "parse error"},
      {"[1]", Claims(1), &key, "json: cannot unmarshal array into header"},
      {R"({"alg":"RS256"})", "nope", &key, "parse error"},
      {R"({"alg":"RS256"})", R"({"iat":1})", &key, "invalid issuer"},
      {R"({"alg":"RS256"})", R"({"iss":"a"})", &key, "invalid issued at"},
      {R"({"alg":"RS256"})", R"({"iss":"a","iat":1,"pls":{"s":["x"]}})", &key,
       "invalid permission x"},
      {R"({"alg":"XY256"})", Claims(1), &key, "invalid alg"},
      {R"({"alg":256})", Claims(1), &key, "invalid alg"},
      {R"({})", Claims(1), &key, "invalid alg"},
      {R"({"alg":"HS256"})", Claims(1), &key, "key is of invalid type"},
      {R"({"alg":"none"})", Claims(1), &key, "'none' signature type is not allowed"},
      {R"({"alg":"EdDSA"})", Claims(1), &key, "key is of invalid type"},
      {R"({"alg":"ES256"})", Claims(1), &p384.priv.PrivateKey.PrivateKey(), "key is invalid"},
      {R"({"alg":"RS256"})", Claims(1), &rsa.pub, "key is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " " + c.claims);
    auto r = SignJWT(c.header, c.claims, *c.key, "id");
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.err));
  }
  // A given "jti" is kept.
  auto kept = SignJWT(R"({"alg":"RS256"})", Claims(1, R"(,"jti":"mine")"), key, "id");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(json::parse(Decode(Parts(*kept)[1]))["jti"], "mine");
}

// Verification is bound to the key's family: "none", HMAC against a public
// key, or an algorithm of another family or curve never verify.
TEST(Verify, AlgorithmBoundToKey) {
  TempDir dir;
  Keys rsa = Make(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  Keys p256 = Make(dir, "p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  Keys p384 = Make(dir, "p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  Keys ed = Make(dir, "ed", "-algorithm ed25519");
  const std::string claims = structs::Base64RawURLEncode(Claims(Now() - 5));
  // Leaves out "kid", which VerifyJWT does not need because it is handed the key.
  auto header = [](const std::string& alg) {
    return structs::Base64RawURLEncode(R"({"alg":")" + alg + R"(","typ":"JWT"})");
  };

  // "none" with an empty signature.
  EXPECT_EQ(VerifyJWT(header("none") + "." + claims + ".", rsa.pub).error(),
            "token signature is invalid: 'none' signature type is not allowed");

  // HS256 keyed with the public key's PEM text, the classic confusion.
  const std::string pem = dir.Read("rsa.pub");
  const std::string input = header("HS256") + "." + claims;
  unsigned char mac[32];
  unsigned mac_len = 0;
  // This is a correct HS256 MAC over the input, so a verifier that took the key text as a shared
  // secret would accept it. The refusal has to come from the key's family.
  HMAC(EVP_sha256(), pem.data(), static_cast<int>(pem.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
  const std::string hs = input + "." +
      structs::Base64RawURLEncode(std::string(reinterpret_cast<char*>(mac), mac_len));
  EXPECT_EQ(VerifyJWT(hs, rsa.pub).error(),
            "token signature is invalid: key is of invalid type");

  // Signs with the key that belongs to the algorithm, so the refusals below come from pairing a
  // good token with another key.
  auto sign = [&](const Keys& k, const std::string& alg) {
    auto t = SignJWT(R"({"alg":")" + alg + R"("})", Claims(Now() - 5),
                     k.priv.PrivateKey.PrivateKey(), k.priv.KeyID);
    EXPECT_TRUE(t.ok()) << t.error();
    return t.ok() ? *t : "";
  };
  const std::string rs = sign(rsa, "RS256"), es = sign(p256, "ES256"),
                    es384 = sign(p384, "ES384"), eddsa = sign(ed, "EdDSA");
  EXPECT_EQ(VerifyJWT(rs, p256.pub).error(),
            "token signature is invalid: key is of invalid type");
  EXPECT_EQ(VerifyJWT(es, rsa.pub).error(),
            "token signature is invalid: key is of invalid type");
  EXPECT_EQ(VerifyJWT(eddsa, p256.pub).error(),
            "token signature is invalid: key is of invalid type");
  // Both keys are ECDSA, so the family fits and the curve decides: ES256 requires 256 bits and
  // meets 384, then the reverse.
  EXPECT_EQ(VerifyJWT(es, p384.pub).error(), "token signature is invalid: key is invalid");
  EXPECT_EQ(VerifyJWT(es384, p256.pub).error(), "token signature is invalid: key is invalid");

  // The header's algorithm swapped for another of the same family.
  auto parts = Parts(rs);
  // PS256 accepts the same RSA key, so the key check passes; the signature fails because it was
  // made with PKCS #1 v1.5 padding and over another header.
  EXPECT_THAT(VerifyJWT(header("PS256") + "." + parts[1] + "." + parts[2], rsa.pub).error(),
              StartsWith("token signature is invalid: "));
  parts = Parts(es384);
  // Two things are wrong here, the curve and the length: the signature has 96 bytes where P-521
  // takes 132. Only the common start of the error is compared.
  EXPECT_THAT(VerifyJWT(header("ES512") + "." + parts[1] + "." + parts[2], p384.pub).error(),
              StartsWith("token signature is invalid: "));
}

TEST(Verify, TimesCallbackAndIssuer) {
  TempDir dir;
  Keys ed = Make(dir, "ed", "-algorithm ed25519");
  const security::Key& key = ed.priv.PrivateKey.PrivateKey();
  const int64_t t0 = 1'700'000'000;
  auto at = [](int64_t s) {
    // `s` is captured by value, because the returned function is called after `at` has ended.
    return [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  };
  // Signs expired and future claims too. The signature is checked before the times, so only a
  // properly signed token gets as far as the time errors.
  auto token = [&](const std::string& claims) {
    auto t = SignJWT(R"({"alg":"EdDSA"})", claims, key, ed.priv.KeyID);
    EXPECT_TRUE(t.ok()) << t.error();
    return t.ok() ? *t : "";
  };
  KeyFunc give = [&](ParsedToken&) -> Result<security::Key> { return ed.pub; };
  // The first rows fix the edges to the second. "exp" is exclusive: t0 + 1 still passes at t0,
  // while t0 itself is expired. "nbf" is inclusive: t0 passes and t0 + 1 does not.
  struct Case {
    // A signed 64-bit count of nanoseconds ends just past 9223372036 seconds, so that value passes
    // and 9223372037 is out of range. Without the range check, an "exp" of -16446744073 would wrap
    // to about 2000000000, later than t0, and look valid; an "nbf" of 18446744074 would wrap to a
    // moment in 1970 and pass.
    std::string claims;
    // Turns only the check for a future "iat" on or off. The last row has it off and still expects
    // the range error.
    bool iat_check;
    // Time errors are collected, not cut off at the first: the row that breaks all three lists
    // them in the order "exp", "nbf", "iat".
    std::string err;  // empty: valid
  } cases[] = {
      {Claims(t0, ",\"exp\":" + std::to_string(t0 + 1)), true, ""},
      {Claims(t0, ",\"exp\":" + std::to_string(t0)), true,
       "token has invalid claims: token is expired"},
      {Claims(t0, ",\"nbf\":" + std::to_string(t0 + 1)), true,
       "token has invalid claims: token is not valid yet"},
      {Claims(t0, ",\"nbf\":" + std::to_string(t0)), true, ""},
      {Claims(t0 + 60), true, "token has invalid claims: token used before issued"},
      {Claims(t0 + 60), false, ""},
      {Claims(t0 + 60, ",\"exp\":1,\"nbf\":" + std::to_string(t0 + 9)), true,
       "token has invalid claims: token is expired: token is not valid yet: "
       "token used before issued"},
      // Times whose nanoseconds wrap around: long expired, and not yet valid.
      {Claims(t0, ",\"exp\":-16446744073"), true,
       "token has invalid claims: claim \"exp\" is out of range"},
      {Claims(t0, ",\"exp\":-1"), true, "token has invalid claims: token is expired"},
      {Claims(t0, ",\"nbf\":18446744074"), true,
       "token has invalid claims: claim \"nbf\" is out of range"},
      {Claims(t0, ",\"exp\":9223372037"), true,
       "token has invalid claims: claim \"exp\" is out of range"},
      {Claims(t0, ",\"exp\":9223372036"), true, ""},
      {Claims(t0, ",\"nbf\":9223372036"), true,
       "token has invalid claims: token is not valid yet"},
      {Claims(9223372037), false, "token has invalid claims: claim \"iat\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    ParseOptions o;
    o.IssuedAt = c.iat_check;
    o.Now = at(t0);
    auto r = ParseJWT(token(c.claims), give, o);
    EXPECT_EQ(r.error(), c.err);
    EXPECT_EQ(r->Valid, c.err.empty());
  }

  // The callback sees header and claims, and its refusal is wrapped.
  ParseOptions o;
  o.Now = at(t0);
  auto refused = ParseJWT(token(Claims(t0)),
                          [](ParsedToken& t) -> Result<security::Key> {
                            // The header handed to `token` held only "alg"; the "kid" was added by
                            // SignJWT.
                            EXPECT_EQ(t.HeaderTexts.count("kid"), 1u);
                            EXPECT_EQ(t.Claims.Issuer, "alice");
                            return Status{401, "invalid kid"};
                          },
                          o);
  EXPECT_EQ(refused.error(),
            "token is unverifiable: error while executing keyfunc: invalid kid");

  // VerifyJWT checks "iat" and needs an issuer.
  EXPECT_EQ(VerifyJWT(token(Claims(Now() + 120)), ed.pub).error(),
            "token has invalid claims: token used before issued");
  // SignJWT refuses claims without "iss", so this token is put together by hand: sign the two
  // encoded segments, then append the encoded signature.
  const SigningMethod* m = GetSigningMethod("EdDSA");
  const std::string input = structs::Base64RawURLEncode(R"({"alg":"EdDSA"})") + "." +
                            structs::Base64RawURLEncode(R"({"sub":"x"})");
  auto sig = m->Sign(input, key);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(VerifyJWT(input + "." + structs::Base64RawURLEncode(*sig), ed.pub).error(),
            "missing issuer");
  EXPECT_EQ(VerifyJWT("not a token", ed.pub).error(),
            "token is malformed: token contains an invalid number of segments");
}

TEST(Verify, PrintedJSON) {
  TempDir dir;
  Keys ec = Make(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  auto token = SignJWT(R"({"alg":"ES256"})", Claims(Now() - 1),
                       ec.priv.PrivateKey.PrivateKey(), ec.priv.KeyID);
  ASSERT_TRUE(token.ok());
  auto v = VerifyJWT(*token, ec.pub);
  ASSERT_TRUE(v.ok()) << v.error();
  auto text = ParsedTokenJSON(*v);
  ASSERT_TRUE(text.ok());
  // Plain json would sort the members by name and hide the order under test; ordered_json keeps
  // them as printed.
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("Raw", "Method", "Header", "Claims",
                                           "Signature", "Valid"));
  EXPECT_EQ(j["Raw"], *token);
  EXPECT_EQ(j["Method"].dump(), R"({"Name":"ES256","Hash":5,"KeySize":32,"CurveBits":256})");
  EXPECT_EQ(j["Header"].dump(),
            R"({"alg":"ES256","kid":"key.)" + ec.priv.KeyID + R"(","typ":"JWT"})");
  EXPECT_EQ(j["Claims"]["iss"], "alice");
  // The claims named no "src", yet it is printed, as an empty object.
  EXPECT_EQ(j["Claims"]["src"], nlohmann::ordered_json::object());
  auto sig = structs::Base64StdDecode(j["Signature"].get<std::string>());
  ASSERT_TRUE(sig.ok());
  // r and s take 32 bytes each on P-256.
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_EQ(j["Valid"], true);
  EXPECT_EQ(GetSigningMethod("EdDSA")->JSON(), "{}");
  EXPECT_THAT(GetSigningMethod("PS256")->JSON(), HasSubstr(R"("Options":{"SaltLength":-1)"));
}

// Ties two lookups together: an algorithm added to one has to be added to the other. HS* and
// "none" must be found as well, since they are refused with errors of their own and not as
// "invalid alg".
TEST(Methods, KnownNamesMatchTheDecoder) {
  for (const char* name : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256",
                           "ES384", "ES512", "EdDSA", "HS256", "HS384", "HS512", "none"}) {
    EXPECT_TRUE(db::IsKnownJWTAlgorithm(name)) << name;
    ASSERT_NE(GetSigningMethod(name), nullptr) << name;
  }
  // Starts with a known name, so a lookup that compared only prefixes would wrongly find it.
  EXPECT_EQ(GetSigningMethod("ES256K"), nullptr);
  EXPECT_FALSE(db::IsKnownJWTAlgorithm("ES256K"));
}

}  // namespace
}  // namespace brimlet::authauth
