/*
 * Checks the credential formats declared in the header at three levels: the byte layouts of the
 * transfer-request credential and its answer, the text rules of secrets, and the JSON and compact
 * forms of bearer claims. Tables of cases pin exact results and error texts, while two seeded
 * random tests look for crashes and for errors outside the expected kinds. The claims tests build
 * their compact tokens with two small helpers, B64 and Compact, and use signatures that are plain
 * text, since decoding here involves no signature check. The tests share no state, so they can run
 * in any order.
 */
#include "db/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "structs/encoding.h"

namespace brimlet::db {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;

TEST(TokenWire, MarshalAndUnmarshal) {
  Token t;
  ASSERT_TRUE(t.SetToken("Bearer 0123456789abc").ok());
  ASSERT_EQ(t.Token.size(), 20u);
  // Two type bytes and the 20 bytes of text make the 22 expected below; the low type byte comes
  // first, so type 2 is written as 2, 0.
  std::string b = t.Marshal();
  ASSERT_EQ(b.size(), 22u);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 0);

  // Starts with recognisable values, so that a failed Unmarshal which had already written one of
  // the fields would show.
  Token u;
  u.Type = 9;
  u.Token = "keep";
  // The zero byte ends the literal when it turns into a string_view, so only one byte arrives,
  // still under the minimum of 4. The accepted inputs below pass an explicit length for this
  // reason.
  EXPECT_EQ(u.Unmarshal("\x01\x00x").error, "invalid format");
  EXPECT_EQ(u.Type, 9);
  EXPECT_EQ(u.Token, "keep");
  ASSERT_TRUE(u.Unmarshal(std::string("\x01\x00xy", 4)).ok());
  EXPECT_EQ(u.Type, 1);
  EXPECT_EQ(u.Token, "xy");
  ASSERT_TRUE(u.Unmarshal(b).ok());
  EXPECT_EQ(u.Type, 2);
  EXPECT_EQ(u.Token, t.Token);
  // The literal is split because "a" and "b" are hex digits and would otherwise be read as part of
  // the escape. Bytes 02 01 give 0x0102, a type without a name, which Unmarshal accepts all the
  // same.
  ASSERT_TRUE(u.Unmarshal(std::string("\x02\x01" "ab", 4)).ok());
  EXPECT_EQ(u.Type, 0x0102);
}

TEST(TokenWire, ResponseToken) {
  ResponseToken r{200, std::nullopt};
  std::string b = r.Marshal();
  ASSERT_EQ(b.size(), 8u);
  // Where char is signed, the byte 200 would compare as -56, hence the cast.
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 200);
  EXPECT_EQ(b[1], 0);
  r.Err = "denied";
  // 8 bytes of state and the 6 of "denied".
  EXPECT_EQ(r.Marshal().size(), 14u);

  ResponseToken u{7, std::string("old")};
  EXPECT_EQ(u.Unmarshal("1234567").error, "invalid format");
  EXPECT_EQ(u.State, 7);
  ASSERT_TRUE(u.Unmarshal(b).ok());
  EXPECT_EQ(u.State, 200);
  EXPECT_EQ(u.Err, "old");  // exactly 8 bytes leave the error alone
  ASSERT_TRUE(u.Unmarshal(r.Marshal()).ok());
  EXPECT_EQ(u.Err, "denied");
  // A negative state must survive the trip through 8 unsigned bytes with its sign.
  ResponseToken neg{-403, std::string("x")};
  ASSERT_TRUE(u.Unmarshal(neg.Marshal()).ok());
  EXPECT_EQ(u.State, -403);
}

// Random byte strings: never a crash, and every accepted input encodes back
// to itself.
TEST(TokenWire, FuzzRoundTrip) {
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 39, which covers both sides of the two minimum sizes, 4 and 8.
    std::string b(rng() % 40, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    Token t;
    Status st = t.Unmarshal(b);
    EXPECT_EQ(st.ok(), b.size() >= 4);
    if (st.ok()) {
      EXPECT_EQ(t.Marshal(), b);
    }
    // Must be a new object in each round: an input of exactly 8 bytes leaves Err alone, so an
    // error kept from an earlier round would be encoded again and break the comparison.
    ResponseToken r;
    st = r.Unmarshal(b);
    EXPECT_EQ(st.ok(), b.size() >= 8);
    if (st.ok()) {
      EXPECT_EQ(r.Marshal(), b);
    }
  }
}

// Type starts at 7, a value SetToken does not assign, which shows that a refused text leaves the
// type as it was. The text itself is stored even then, as the last check expects for all rows.
TEST(TokenWire, SetToken) {
  struct Case {
    std::string text;
    int code;
    TokenType type;
  } cases[] = {
      {"BASIC dXNlcjpwdw==", 200, kTokenBasic},
      {"bearerabc.def.ghi", 200, kTokenBearer},
      {"Basic", 200, kTokenBasic},
      {"Digest abc", 400, 7},
      {"", 400, 7},
  };
  for (const auto& c : cases) {
    Token t;
    t.Type = 7;
    Status st = t.SetToken(c.text);
    EXPECT_EQ(st.code, c.code) << c.text;
    EXPECT_EQ(st.error, c.code == 400 ? "invalid token" : "") << c.text;
    EXPECT_EQ(t.Type, c.type) << c.text;
    EXPECT_EQ(t.Token, c.text);
  }
}

// Parse is stricter than SetToken: "BASIC x" and a bare "Bearer" fail here, while SetToken takes
// any case and needs no blank. "Basic " passes, since the blank is enough and the credential after
// it may be empty.
TEST(Secret, ParseEncodeCompare) {
  struct Case {
    std::string text;
    TokenType type;  // 0: fails
  } cases[] = {
      {"Basic dXNlcg==", kTokenBasic}, {"basic x", kTokenBasic},
      {"Basic ", kTokenBasic},         {"Bearer a.b.c", kTokenBearer},
      {"bearer t", kTokenBearer},      {"BASIC x", 0},
      {"Bearer", 0},                   {"Token x", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto r = SecretToken(c.text).Parse();
    if (c.type == 0) {
      EXPECT_EQ(r.error(), "token is malformed") << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->Type, c.type);
      EXPECT_EQ(r->Token, c.text);
    }
  }

  // Encoding hides the value but decoding keeps it, so a secret does not survive a round trip
  // through JSON.
  nlohmann::ordered_json j;
  j["password"] = SecretToken("hunter2");
  EXPECT_EQ(j.dump(), R"({"password":""})");
  nlohmann::json in = nlohmann::json::parse(R"({"password":"clear"})");
  SecretToken s = in["password"].get<SecretToken>();
  EXPECT_EQ(s.Value(), "clear");

  // Covers equal texts, a difference in the last letter and a difference in length only.
  EXPECT_TRUE(s.Equal("clear"));
  EXPECT_FALSE(s.Equal("clean"));
  EXPECT_FALSE(s.Equal("clear!"));
  EXPECT_TRUE(SecretEqual("", ""));
  EXPECT_FALSE(SecretEqual("", "a"));
}

// Compares whole texts, so a change in member order, in the omission of empty members or in the
// spelling of a name fails here.
TEST(Claims, EncodeExactJSON) {
  JWTToken empty;
  EXPECT_EQ(empty.ToJSON(), R"({"src":{},"dst":{}})");

  JWTToken t;
  t.PublickKeyID = "key.never";
  t.SubjectRole = UserRole::kAdmin;
  t.DomainID = "d";
  t.GroupIDs = {"g1", "g2"};
  // Inserted before "alpha" but expected after it, because the map sorts its keys.
  t.Policies["zeta"] = {PermissionEnum::kRead, PermissionEnum::kAll};
  t.Policies["alpha"] = {PermissionEnum::kStat};
  t.Action = "upload";
  // The pair's empty Dst is still written, unlike the empty Dest.Share below, which is left out.
  t.Source = {"s", "/cd", {"p1"}, {{"a", ""}}};
  t.Dest = {"", "/to"};
  t.Issuer = "iss";
  t.Subject = "sub";
  t.Audience = {"aud"};
  t.ExpiresAt = 2000;
  t.NotBefore = 1000;
  t.IssuedAt = 1500;
  t.ID = "jwt.x";
  t.Err = "never";
  EXPECT_EQ(t.ToJSON(),
            R"({"sbr":"admin","dom":"d","grs":["g1","g2"],)"
            R"("pls":{"alpha":["stat"],"zeta":["read","*"]},"act":"upload",)"
            R"("src":{"share":"s","cd":"/cd","paths":["p1"],"path_pairs":[{"src":"a","dst":""}]},)"
            R"("dst":{"path":"/to"},"iss":"iss","sub":"sub","aud":"aud",)"
            R"("exp":2000,"nbf":1000,"iat":1500,"jti":"jwt.x"})");
  // One audience is written as a plain text, two as a list.
  t.Audience = {"a", "b"};
  EXPECT_THAT(t.ToJSON(), ::testing::HasSubstr(R"("aud":["a","b"])"));

  // Comparing the encoded texts covers all encoded claims at once; the key id is not among them
  // and so comes back empty.
  auto back = JWTToken::FromJSON(t.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->ToJSON(), t.ToJSON());
  EXPECT_EQ(back->PublickKeyID, "");
}

TEST(Claims, DecodeRulesAndErrors) {
  // Mixed-case names match at both levels, 12.9 seconds is cut to 12, and a single audience text
  // becomes a list of one.
  auto t = JWTToken::FromJSON(
      R"({"ISS":"me","Sbr":"boss","exp":12.9,"aud":"one","unknown":[1],)"
      R"("dom":null,"SRC":{"Path_Pairs":[{"SRC":"x"}]}})");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->Issuer, "me");
  EXPECT_EQ(t->SubjectRole, UserRole::kInvalid);  // unknown name, no error
  EXPECT_EQ(t->ExpiresAt, 12);
  EXPECT_EQ(t->Audience, std::vector<std::string>{"one"});
  ASSERT_EQ(t->Source.PathPairs.size(), 1u);
  EXPECT_EQ(t->Source.PathPairs[0].Src, "x");

  // The full error text is compared, including the claim name and the expected type. An unknown
  // permission is an error although an unknown role is not, and 1e300 lies far beyond the range of
  // int64_t.
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {R"({"pls":{"s":["read","fly"]}})", "invalid permission fly"},
      {R"({"pls":{"s":[""]}})", "invalid permission "},
      {R"({"pls":{"s":[3]}})", "json: cannot unmarshal number into claim \"pls\" of type PermissionEnum"},
      {R"({"sbr":2})", "json: cannot unmarshal number into claim \"sbr\" of type string"},
      {R"({"dom":5})", "json: cannot unmarshal number into claim \"dom\" of type string"},
      {R"({"exp":"soon"})", "json: cannot unmarshal string into claim \"exp\" of type NumericDate"},
      {R"({"aud":[1]})", "invalid type for claim"},
      {R"({"grs":"g"})", "json: cannot unmarshal string into claim \"grs\" of type []string"},
      {R"([1,2])", "json: cannot unmarshal array into claims"},
      {R"({"exp":1e300})", "json: claim \"exp\" is out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JWTToken::FromJSON(c.json).error(), c.err) << c.json;
  }
  // Only the start is fixed, as the rest of the message is the JSON parser's own wording.
  EXPECT_THAT(JWTToken::FromJSON("{").error(), StartsWith("parse error"));
}

std::string B64(std::string_view s) { return structs::Base64RawURLEncode(s); }

// Joins three encoded parts with dots. The default signature is just a word, so a test that reads
// claims from such a token also shows that the signature is not checked.
std::string Compact(std::string_view header, std::string_view claims,
                    std::string_view sig = "forged") {
  return B64(header) + "." + B64(claims) + "." + B64(sig);
}

TEST(Claims, ParseWithoutVerifying) {
  const std::string token =
      Compact(R"({"alg":"ES256","typ":"JWT"})", R"({"iss":"u","exp":1})");
  auto r = JWTToken::Parse("Bearer " + token);
  EXPECT_EQ(r.code(), 200);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Issuer, "u");  // expired, forged: still read
  EXPECT_TRUE(JWTToken::Parse("BEARER " + token)->has_value());

  // Code and value must be read together: 400 means the text was no bearer credential, 200 without
  // claims means it was one but its token could not be decoded.
  auto none = JWTToken::Parse("bearer");
  EXPECT_EQ(none.code(), 400);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(JWTToken::Parse("Basic " + token).code(), 400);
  auto bad = JWTToken::Parse("Bearer a.b");
  EXPECT_EQ(bad.code(), 200);
  EXPECT_FALSE(bad->has_value());
  EXPECT_TRUE(bad.error().empty());
}

TEST(Claims, DecodeJWTErrorTable) {
  // Well-formed header and claims, which the rows combine with a broken part so that the error can
  // be traced to that part.
  const std::string h = B64(R"({"alg":"RS256"})");
  const std::string c = B64(R"({"iss":"u"})");
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "token is malformed: token contains an invalid number of segments"},
      {"a.b", "token is malformed: token contains an invalid number of segments"},
      {"a.b.c.d", "token is malformed: token contains an invalid number of segments"},
      {"!!." + c + ".", "token is malformed: could not base64 decode header: "
                        "illegal base64 data at input byte 0"},
      {B64("nope") + "." + c + ".", "token is malformed: could not JSON decode header: "},
      {B64("[1]") + "." + c + ".", "token is malformed: could not JSON decode header: "
                                  "json: cannot unmarshal array into header"},
      {h + ".$$.", "token is malformed: could not base64 decode claim: "},
      {h + "." + B64("{") + ".", "token is malformed: could not JSON decode claim: "},
      {h + "." + B64(R"({"pls":{"a":["x"]}})") + ".",
       "token is malformed: could not JSON decode claim: invalid permission x"},
      {B64("{}") + "." + c + ".", "token is unverifiable: signing method (alg) is unspecified"},
      {B64(R"({"alg":7})") + "." + c + ".",
       "token is unverifiable: signing method (alg) is unspecified"},
      {B64(R"({"alg":"XX1"})") + "." + c + ".",
       "token is unverifiable: signing method (alg) is unavailable"},
      {h + "." + c + ".YQ==", "token is malformed: could not base64 decode signature: "},
  };
  // Matches the start only, since several rows end where the base64 or JSON decoder's own message
  // begins.
  for (const auto& k : cases) {
    auto r = DecodeJWT(k.text);
    EXPECT_FALSE(r.ok()) << k.text;
    EXPECT_THAT(r.error(), StartsWith(k.err)) << k.text;
  }
  auto ok = DecodeJWT(h + "." + c + "." + B64("sig"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->Alg, "RS256");
  EXPECT_EQ(ok->Signature, "sig");
  // The second dot is not part of the signing input.
  EXPECT_EQ(ok->SigningInput, h + "." + c);
  EXPECT_EQ(ok->HeaderTexts.at("alg"), "RS256");
}

// Random edits of a good token never crash the decoder, and every failure
// names one of the library's kinds.
TEST(Claims, DecodeJWTFuzz) {
  const std::string good = Compact(R"({"alg":"EdDSA","kid":"k"})",
                                   R"({"iss":"u","pls":{"s":["read"]}})");
  std::mt19937 rng(99);
  // Besides the base64url letters it holds the dot, which changes the number of segments, and
  // characters that unpadded base64url does not use.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=+/ \n";
  for (int i = 0; i < 5000; ++i) {
    std::string t = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The added 1 allows a position just past the end and keeps the divisor above zero once a
      // cut has emptied the text. At that position an insert appends, while the replacement is
      // skipped.
      size_t at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < t.size()) t[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          t = t.substr(0, at);
      }
    }
    auto r = DecodeJWT(t);
    // Success is allowed, because an edit may leave a token that still decodes, for example one
    // that changes only a signature letter.
    if (!r.ok()) {
      EXPECT_THAT(r.error(), AnyOf(StartsWith("token is malformed: "),
                                   StartsWith("token is unverifiable: ")))
          << t;
    }
  }
}

}  // namespace
}  // namespace brimlet::db
