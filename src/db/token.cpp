/*
 * Converts access tokens between their text, JSON and binary forms and the structs the program
 * works with. DecodeJWT splits a compact token, decodes its header, passes the middle segment to
 * JWTToken::FromJSON and returns the claims with the signing input and signature bytes; it checks
 * neither the signature nor the dates. The claim readers throw DecodeError from any depth, and the
 * public entry points turn it into a Status or a JSON library exception. Encoding runs through one
 * template, so ordered and sorted JSON trees share the same rules.
 */
#include "db/token.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "structs/encoding.h"
#include "structs/json.h"

namespace brimlet::db {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Only s is folded, so word must be given in lower case: "BEARER x" matches "bearer", but nothing
// with letters matches "Bearer".
bool StartsWithFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  }
  return true;
}

// Equal sizes turn the prefix test into a whole match. As above, b must be lower case, which holds
// for the claim names used here.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithFold(a, b);
}

// A decoding failure inside the claims: carries the text out of the
// nested readers, caught at the public boundary.
struct DecodeError {
  std::string text;
};

std::string_view JsonType(const json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// The field is the nearest claim name, for example: json: cannot unmarshal number into claim "dom"
// of type string. It does not return, so callers may use the value as the wanted type on the next
// line.
[[noreturn]] void Mismatch(const json& j, std::string_view field,
                           std::string_view want) {
  throw DecodeError{"json: cannot unmarshal " + std::string(JsonType(j)) +
                    " into claim \"" + std::string(field) + "\" of type " +
                    std::string(want)};
}

// The member of `obj` named `key`: an exact match first, else one that
// matches in any case.
const json* Member(const json& obj, std::string_view key) {
  // With both "DOM" and "dom" present, "dom" wins whatever their order. Callers must have checked
  // that obj is an object, because the loop below asks for member keys.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // The json type keeps its keys sorted, so among several inexact spellings the first in byte
  // order is taken: "DOM" before "Dom".
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

// Present and not null.
const json* Field(const json& obj, std::string_view key) {
  // A null leaves the target field as it was, just like a missing member. A null under the exact
  // name also hides another spelling: {"dom":null,"DOM":"x"} sets nothing.
  const json* v = Member(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

void ReadText(const json& obj, std::string_view key, std::string* out) {
  if (const json* v = Field(obj, key)) {
    if (!v->is_string()) Mismatch(*v, key, "string");
    *out = v->get<std::string>();
  }
}

void ReadTexts(const json& obj, std::string_view key,
               std::vector<std::string>* out) {
  if (const json* v = Field(obj, key)) {
    if (!v->is_array()) Mismatch(*v, key, "[]string");
    // The list replaces what was there. A null element is refused by the check below, unlike a
    // null for the whole list, and elements read before a bad one stay in place.
    out->clear();
    for (const auto& e : *v) {
      if (!e.is_string()) Mismatch(e, key, "string");
      out->push_back(e.get<std::string>());
    }
  }
}

void ReadDate(const json& obj, std::string_view key,
              std::optional<int64_t>* out) {
  if (const json* v = Field(obj, key)) {
    if (!v->is_number()) Mismatch(*v, key, "NumericDate");
    const DecodeError out_of_range{"json: claim \"" + std::string(key) + "\" is out of range"};
    // This also holds for unsigned numbers, so values above the int64 range arrive here and are
    // refused when the conversion yields nothing. Whole seconds never pass through double, which
    // would round large ones.
    if (v->is_number_integer()) {
      auto n = structs::JSONInt64(*v);
      if (!n) throw out_of_range;
      *out = *n;
      return;
    }
    // A numeric date may carry a fraction of a second.
    double f = v->get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below cannot overflow, which
    // would be undefined. Flooring rounds towards the past: 1.9 becomes 1 and -1.5 becomes -2.
    if (!std::isfinite(f) || std::fabs(f) > 9.2e18) throw out_of_range;
    *out = static_cast<int64_t>(std::floor(f));
  }
}

// An unknown name fails the whole decode, where an unknown role name is merely turned into
// kInvalid.
PermissionEnum PermissionOf(const json& j, std::string_view field) {
  if (!j.is_string()) Mismatch(j, field, "PermissionEnum");
  std::string name = j.get<std::string>();
  PermissionEnum p = PermissionFromString(name);
  if (p == PermissionEnum::kNone) throw DecodeError{"invalid permission " + name};
  return p;
}

// Fills t claim by claim and throws at the first one of the wrong type, so claims read before it
// remain set. Unknown members are ignored, and null in place of the object leaves t untouched.
void DecodeClaims(const json& j, JWTToken* t) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw DecodeError{"json: cannot unmarshal " + std::string(JsonType(j)) +
                      " into claims"};
  }
  if (const json* v = Field(j, "sbr")) {
    if (!v->is_string()) Mismatch(*v, "sbr", "string");
    t->SubjectRole = UserRoleFromString(v->get<std::string>());
  }
  ReadText(j, "dom", &t->DomainID);
  ReadTexts(j, "grs", &t->GroupIDs);
  if (const json* v = Field(j, "pls")) {
    if (!v->is_object()) Mismatch(*v, "pls", "map[string][]PermissionEnum");
    t->Policies.clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
      std::vector<PermissionEnum> perms;
      // A null list still records the share, with no permissions. Share names are kept exactly as
      // written; only claim names are matched in any case.
      if (!it->is_null()) {
        if (!it->is_array()) Mismatch(*it, "pls", "[]PermissionEnum");
        for (const auto& e : *it) perms.push_back(PermissionOf(e, "pls"));
      }
      t->Policies[it.key()] = std::move(perms);
    }
  }
  ReadText(j, "act", &t->Action);
  if (const json* v = Field(j, "src")) {
    if (!v->is_object()) Mismatch(*v, "src", "object");
    ReadText(*v, "share", &t->Source.Share);
    ReadText(*v, "cd", &t->Source.CD);
    ReadTexts(*v, "paths", &t->Source.Paths);
    if (const json* pp = Field(*v, "path_pairs")) {
      if (!pp->is_array()) Mismatch(*pp, "path_pairs", "[]PathPair");
      t->Source.PathPairs.clear();
      for (const auto& e : *pp) {
        PathPair pair;
        // A null element becomes an empty pair and keeps its place: [null, {"src":"a"}] gives two
        // pairs, the second with only Src set.
        if (!e.is_null()) {
          if (!e.is_object()) Mismatch(e, "path_pairs", "PathPair");
          ReadText(e, "src", &pair.Src);
          ReadText(e, "dst", &pair.Dst);
        }
        t->Source.PathPairs.push_back(std::move(pair));
      }
    }
  }
  if (const json* v = Field(j, "dst")) {
    if (!v->is_object()) Mismatch(*v, "dst", "object");
    ReadText(*v, "share", &t->Dest.Share);
    ReadText(*v, "path", &t->Dest.Path);
  }
  ReadText(j, "iss", &t->Issuer);
  ReadText(j, "sub", &t->Subject);
  // The audience may be one string or a list of strings; "a" and ["a"] both give a list of one.
  if (const json* v = Field(j, "aud")) {
    if (v->is_string()) {
      t->Audience = {v->get<std::string>()};
    } else if (v->is_array()) {
      t->Audience.clear();
      for (const auto& e : *v) {
        if (!e.is_string()) throw DecodeError{"invalid type for claim"};
        t->Audience.push_back(e.get<std::string>());
      }
    } else {
      throw DecodeError{"invalid type for claim"};
    }
  }
  ReadDate(j, "exp", &t->ExpiresAt);
  ReadDate(j, "nbf", &t->NotBefore);
  ReadDate(j, "iat", &t->IssuedAt);
  ReadText(j, "jti", &t->ID);
}

// Leaves out empty fields, but writes src and dst even when they hold nothing, so a default token
// still carries both as empty objects. The order of the assignments is the order of the output for
// ojson; the plain json type sorts its keys instead.
template <class J>
J EncodeClaims(const JWTToken& t) {
  J j = J::object();
  if (t.SubjectRole != UserRole::kInvalid) j["sbr"] = String(t.SubjectRole);
  if (!t.DomainID.empty()) j["dom"] = t.DomainID;
  if (!t.GroupIDs.empty()) j["grs"] = t.GroupIDs;
  if (!t.Policies.empty()) {
    J pls = J::object();
    for (const auto& [share, perms] : t.Policies) {
      J list = J::array();
      for (auto p : perms) list.push_back(String(p));
      pls[share] = std::move(list);
    }
    j["pls"] = std::move(pls);
  }
  if (!t.Action.empty()) j["act"] = t.Action;
  J src = J::object();
  if (!t.Source.Share.empty()) src["share"] = t.Source.Share;
  if (!t.Source.CD.empty()) src["cd"] = t.Source.CD;
  if (!t.Source.Paths.empty()) src["paths"] = t.Source.Paths;
  if (!t.Source.PathPairs.empty()) {
    J pairs = J::array();
    for (const auto& p : t.Source.PathPairs) {
      J pair = J::object();
      pair["src"] = p.Src;
      pair["dst"] = p.Dst;
      pairs.push_back(std::move(pair));
    }
    src["path_pairs"] = std::move(pairs);
  }
  j["src"] = std::move(src);
  J dst = J::object();
  if (!t.Dest.Share.empty()) dst["share"] = t.Dest.Share;
  if (!t.Dest.Path.empty()) dst["path"] = t.Dest.Path;
  j["dst"] = std::move(dst);
  if (!t.Issuer.empty()) j["iss"] = t.Issuer;
  if (!t.Subject.empty()) j["sub"] = t.Subject;
  // A single audience is written as a bare string and several as an array; DecodeClaims accepts
  // both forms.
  if (t.Audience.size() == 1) {
    j["aud"] = t.Audience[0];
  } else if (!t.Audience.empty()) {
    j["aud"] = t.Audience;
  }
  // The dates are optionals, so a date of 0 is written and only an unset one is left out.
  if (t.ExpiresAt) j["exp"] = *t.ExpiresAt;
  if (t.NotBefore) j["nbf"] = *t.NotBefore;
  if (t.IssuedAt) j["iat"] = *t.IssuedAt;
  if (!t.ID.empty()) j["jti"] = t.ID;
  return j;
}

// The JSON text of a decoded value; invalid UTF-8 cannot arise from parsed
// JSON, but the replacement keeps dump from ever throwing.
template <class J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";

// Joins the parts with colons, as in "token is malformed: could not base64 decode header:
// <cause>", and drops the last part when there is no cause.
Status TokenError(std::string_view kind, std::string_view detail,
                  std::string_view cause = {}) {
  std::string s = std::string(kind) + ": " + std::string(detail);
  if (!cause.empty()) s += ": " + std::string(cause);
  return Status{401, std::move(s)};
}

}  // namespace

std::string JSONErrorText(const std::exception& e) { return structs::JSONErrorText(e); }

// ---- Token / ResponseToken ---------------------------------------------------

Status Token::SetToken(std::string_view text) {
  // The whole text is kept, scheme word included. It is stored before the check, so a refused text
  // replaces Token while Type keeps its earlier value.
  Token = std::string(text);
  if (StartsWithFold(text, "basic")) {
    Type = kTokenBasic;
  } else if (StartsWithFold(text, "bearer")) {
    Type = kTokenBearer;
  } else {
    return Status{400, "invalid token"};
  }
  return {};
}

// The type goes first as two bytes, low byte first, whatever the machine's byte order: 0x0102 is
// written as 02 01. The token text follows without a length, so it runs to the end of the message.
std::string Token::Marshal() const {
  std::string out;
  out.reserve(2 + Token.size());
  out.push_back(static_cast<char>(Type & 0xff));
  out.push_back(static_cast<char>(Type >> 8));
  out += Token;
  return out;
}

Status Token::Unmarshal(std::string_view bytes) {
  // Two bytes of type and at least two of text are required; a shorter message leaves the object
  // unchanged.
  if (bytes.size() < 4) return Status{400, "invalid format"};
  // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise widen
  // to a negative number and set the bits of the other byte.
  Type = static_cast<TokenType>(static_cast<uint8_t>(bytes[0]) |
                                static_cast<uint8_t>(bytes[1]) << 8);
  Token = std::string(bytes.substr(2));
  return {};
}

// State takes eight bytes, low byte first, so 1 is 01 followed by seven zeros and -1 is eight ff
// bytes. An error text follows directly; one that is set but empty adds no bytes and cannot be
// told from an unset one.
std::string ResponseToken::Marshal() const {
  std::string out(8, '\0');
  uint64_t v = static_cast<uint64_t>(State);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  if (Err) out += *Err;
  return out;
}

Status ResponseToken::Unmarshal(std::string_view bytes) {
  if (bytes.size() < 8) return Status{400, "invalid format"};
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= uint64_t(static_cast<uint8_t>(bytes[i])) << (8 * i);
  }
  State = static_cast<int64_t>(v);
  // Exactly eight bytes leave Err untouched, so decode into a fresh object when an absent error
  // has to read as unset.
  if (bytes.size() > 8) Err = std::string(bytes.substr(8));
  return {};
}

// ---- enumerations --------------------------------------------------------------

std::string_view String(UserRole r) {
  switch (r) {
    case UserRole::kRegular:
      return "regular";
    case UserRole::kAdmin:
      return "admin";
    case UserRole::kSuper:
      return "super";
    case UserRole::kInvalid:
      break;
  }
  return "invalid";
}

// Names must match in exact case: "Admin" gives kInvalid.
UserRole UserRoleFromString(std::string_view name) {
  if (name == "regular") return UserRole::kRegular;
  if (name == "admin") return UserRole::kAdmin;
  if (name == "super") return UserRole::kSuper;
  return UserRole::kInvalid;
}

namespace {
// The index is the numeric value of the PermissionEnum member, and both conversions below rely on
// that. A new permission must go at the matching position, and the bound 8 must grow in both
// functions.
constexpr std::string_view kPermissionNames[] = {
    "", "stat", "read", "write", "list", "delete", "find", "status", "*"};
}

std::string_view String(PermissionEnum p) {
  int i = static_cast<int>(p);
  if (i < 0 || i > 8) return "";
  return kPermissionNames[i];
}

PermissionEnum PermissionFromString(std::string_view name) {
  // Starts at 1 because index 0 is not a permission name that may be looked up.
  for (int i = 1; i <= 8; ++i) {
    if (kPermissionNames[i] == name) return static_cast<PermissionEnum>(i);
  }
  return PermissionEnum::kNone;
}

template <class J>
void to_json(J& j, const UserRole& r) {
  j = std::string(String(r));
}
template <class J>
void from_json(const J& j, UserRole& r) {
  // Raises the library's own type error, as a failed get would, so code that catches JSON
  // exceptions needs no special case. A string that names no role passes and becomes kInvalid.
  if (!j.is_string()) {
    throw nlohmann::detail::type_error::create(
        302, "type must be string, but is " + std::string(j.type_name()), &j);
  }
  r = UserRoleFromString(j.template get<std::string>());
}
template <class J>
void to_json(J& j, const PermissionEnum& p) {
  j = std::string(String(p));
}
template <class J>
void from_json(const J& j, PermissionEnum& p) {
  if (!j.is_string()) {
    throw nlohmann::detail::type_error::create(
        302, "type must be string, but is " + std::string(j.type_name()), &j);
  }
  std::string name = j.template get<std::string>();
  PermissionEnum v = PermissionFromString(name);
  // Unlike roles, an unknown permission is an error here, and p keeps its old value.
  if (v == PermissionEnum::kNone) {
    throw nlohmann::detail::other_error::create(
        501, "invalid permission " + name, &j);
  }
  p = v;
}

// ---- JWTToken ----------------------------------------------------------------------

std::string JWTToken::ToJSON() const { return Dump(EncodeClaims<ojson>(*this)); }

// A failure returns status 400 together with the token as far as it was filled. DecodeError does
// not derive from std::exception and so needs its own catch; the second one takes the parser's
// errors.
Result<JWTToken> JWTToken::FromJSON(std::string_view text) {
  JWTToken t;
  try {
    json j = structs::ParseJSONOrThrow<json>(text);
    DecodeClaims(j, &t);
  } catch (const DecodeError& e) {
    return Result<JWTToken>(std::move(t), Status{400, e.text});
  } catch (const std::exception& e) {
    return Result<JWTToken>(std::move(t), Status{400, JSONErrorText(e)});
  }
  return t;
}

template <class J>
void to_json(J& j, const JWTToken& t) {
  j = EncodeClaims<J>(t);
}
template <class J>
void from_json(const J& j, JWTToken& t) {
  try {
    // DecodeClaims takes only the plain json type, so the tree goes through text once, whichever
    // type J is. A DecodeError is rethrown as a library exception, since callers of from_json do
    // not know the private type.
    DecodeClaims(json::parse(j.dump()), &t);
  } catch (const DecodeError& e) {
    throw nlohmann::detail::other_error::create(501, e.text, &j);
  }
}

// There are three outcomes: 400 when the text is not a bearer token, 200 without a value when it
// is one but does not decode, and 200 with the claims. Callers must therefore test the optional as
// well as the status.
Result<std::optional<JWTToken>> JWTToken::Parse(std::string_view text) {
  // The word and its blank take seven characters, so at least one more must follow.
  if (text.size() <= 7 || !StartsWithFold(text, "bearer ")) {
    return Result<std::optional<JWTToken>>(std::nullopt, Status{400, ""});
  }
  auto decoded = DecodeJWT(text.substr(7));
  if (!decoded.ok()) {
    return Result<std::optional<JWTToken>>(std::nullopt, Status{200, ""});
  }
  return Result<std::optional<JWTToken>>(std::move(decoded->Claims),
                                         Status{200, ""});
}

// Compares in exact case. A listed name only lets DecodeJWT carry on; it says nothing about the
// signature, and "none" is among the names.
bool IsKnownJWTAlgorithm(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {
      "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384",
      "ES512", "EdDSA", "HS256", "HS384", "HS512", "none"};
  for (auto k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

// The first failure in the order segments, header, claims, algorithm, signature decides the error,
// so bad claims are reported even when the algorithm is unknown too.
Result<DecodedJWT> DecodeJWT(std::string_view text) {
  DecodedJWT out;
  // Moves the partly filled result out, so it may only be used in a return.
  auto fail = [&](Status st) { return Result<DecodedJWT>(std::move(out), std::move(st)); };
  size_t d1 = text.find('.');
  // A missing first dot is passed on as npos, so the test below covers both dots. Exactly two are
  // required: in "a.b.c" they stand at 1 and 3, and the signing input is "a.b".
  size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos ||
      text.find('.', d2 + 1) != std::string_view::npos) {
    return fail(TokenError(kMalformed, "token contains an invalid number of segments"));
  }
  out.SigningInput = std::string(text.substr(0, d2));

  auto header_bytes = structs::Base64RawURLDecode(text.substr(0, d1));
  if (!header_bytes.ok()) {
    return fail(TokenError(kMalformed, "could not base64 decode header",
                           header_bytes.error()));
  }
  json header;
  try {
    header = structs::ParseJSONOrThrow<json>(*header_bytes);
  } catch (const std::exception& e) {
    return fail(TokenError(kMalformed, "could not JSON decode header", JSONErrorText(e)));
  }
  if (!header.is_object()) {
    return fail(TokenError(kMalformed, "could not JSON decode header",
                           "json: cannot unmarshal " + std::string(JsonType(header)) +
                               " into header"));
  }
  // This is the parsed header written anew with sorted keys, not the bytes received. A signature
  // check has to use SigningInput, which is cut from the original text.
  out.HeaderJSON = Dump(header);
  // Only string members are copied; others can be found in HeaderJSON alone.
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it->is_string()) out.HeaderTexts[it.key()] = it->get<std::string>();
  }

  auto claim_bytes = structs::Base64RawURLDecode(text.substr(d1 + 1, d2 - d1 - 1));
  if (!claim_bytes.ok()) {
    return fail(TokenError(kMalformed, "could not base64 decode claim",
                           claim_bytes.error()));
  }
  auto claims = JWTToken::FromJSON(*claim_bytes);
  // Taken over before the status is looked at, so a failed result still carries the claims that
  // were read.
  out.Claims = std::move(claims.value());
  if (!claims.ok()) {
    return fail(TokenError(kMalformed, "could not JSON decode claim", claims.error()));
  }

  // The header name must be exactly "alg"; the any-case matching of claim names does not apply
  // here.
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) {
    return fail(TokenError(kUnverifiable, "signing method (alg) is unspecified"));
  }
  out.Alg = alg->get<std::string>();
  if (!IsKnownJWTAlgorithm(out.Alg)) {
    return fail(TokenError(kUnverifiable, "signing method (alg) is unavailable"));
  }

  auto sig = structs::Base64RawURLDecode(text.substr(d2 + 1));
  if (!sig.ok()) {
    return fail(TokenError(kMalformed, "could not base64 decode signature", sig.error()));
  }
  out.Signature = std::move(*sig);
  return out;
}

// ---- SecretToken -------------------------------------------------------------------

bool SecretEqual(std::string_view a, std::string_view b) {
  // Differing lengths are answered at once. For equal lengths CRYPTO_memcmp takes the same time
  // wherever the first difference lies, so timing does not tell how much of a guess was right.
  // Empty views never reach it.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SecretToken::Equal(std::string_view other) const {
  return SecretEqual(value_, other);
}

// Stricter than Token::SetToken: a blank must follow the word, and only the all-lower and
// capitalised spellings count, so "BEARER x" is refused.
Result<db::Token> SecretToken::Parse() const {
  size_t blank = value_.find(' ');
  if (blank == std::string::npos) return Status{400, "token is malformed"};
  std::string_view word = std::string_view(value_).substr(0, blank);
  db::Token t;
  if (word == "Basic" || word == "basic") {
    t.Type = kTokenBasic;
  } else if (word == "Bearer" || word == "bearer") {
    t.Type = kTokenBearer;
  } else {
    return Status{400, "token is malformed"};
  }
  // Keeps the scheme word in the text, as SetToken does.
  t.Token = value_;
  return t;
}

// The value is not read at all, so a secret does not leak through JSON output, and encoding
// followed by decoding does not restore it.
template <class J>
void to_json(J& j, const SecretToken&) {
  j = "";
}
template <class J>
void from_json(const J& j, SecretToken& s) {
  // A value that is not a string makes get throw the library's type error.
  s = SecretToken(j.template get<std::string>());
}

// The JSON conversions exist for both tree types.
#define BRIMLET_DB_JSON(T)                                   \
  template void to_json<json>(json&, const T&);              \
  template void from_json<json>(const json&, T&);            \
  template void to_json<ojson>(ojson&, const T&);            \
  template void from_json<ojson>(const ojson&, T&);
// The templates are defined in this source file, so other sources can link only to the
// instantiations made here. A further type with such conversions needs its own line.
BRIMLET_DB_JSON(UserRole)
BRIMLET_DB_JSON(PermissionEnum)
BRIMLET_DB_JSON(JWTToken)
BRIMLET_DB_JSON(SecretToken)
#undef BRIMLET_DB_JSON

}  // namespace brimlet::db
