// The small credential formats several subsystems exchange: the typed
// credential of a transfer request (`Token`) and its answer
// (`ResponseToken`), the claims of bearer tokens (`JWTToken`) with the
// unverified decoding of a compact token, and `SecretToken`, the text type
// of every secret field, which never shows its value in JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace brimlet::db {

// ---- transfer-request credential -------------------------------------------

// 1 Basic, 2 bearer, 0 unset.
using TokenType = uint16_t;
inline constexpr TokenType kTokenUnset = 0;
inline constexpr TokenType kTokenBasic = 1;
inline constexpr TokenType kTokenBearer = 2;

struct Token {
  TokenType Type = kTokenUnset;
  // The whole credential as given, scheme word included ("Basic ...").
  std::string Token;

  // Keeps the text; the type follows its first word ("basic" or "bearer",
  // any case, no blank needed). Another word: 400 "invalid token", type
  // unchanged.
  Status SetToken(std::string_view text);
  // The type as 2 bytes little-endian, then the text.
  std::string Marshal() const;
  // Fewer than 4 bytes: "invalid format", nothing changed.
  Status Unmarshal(std::string_view bytes);
};

struct ResponseToken {
  int64_t State = 0;               // 200 accepted, else a web status code
  std::optional<std::string> Err;  // absent on success

  // State as 8 bytes little-endian, then the error text when set.
  std::string Marshal() const;
  // Fewer than 8 bytes: "invalid format", nothing changed. With exactly 8
  // bytes Err is left as it was.
  Status Unmarshal(std::string_view bytes);
};

// ---- enumerations carried in claims ------------------------------------------
//
// UserRole and PermissionEnum belong with the user and policy records; they
// live here until those records arrive, as the bearer claims need them.

enum class UserRole : uint8_t { kInvalid = 0, kRegular = 1, kAdmin = 2, kSuper = 3 };
std::string_view String(UserRole r);
// An unknown name is kInvalid, without error.
UserRole UserRoleFromString(std::string_view name);

enum class PermissionEnum : int {
  kNone = 0,
  kStat = 1,
  kRead = 2,
  kWrite = 3,
  kList = 4,
  kDelete = 5,
  kFind = 6,
  kStatus = 7,
  kAll = 8,  // "*"
};
std::string_view String(PermissionEnum p);
// 0 for an unknown name (the empty name included).
PermissionEnum PermissionFromString(std::string_view name);

// JSON forms: names as JSON strings. Decoding a role accepts only a string;
// a permission must name a value from 1 to 8, else "invalid permission "
// and the text. Defined for nlohmann::json and nlohmann::ordered_json.
template <class J> void to_json(J& j, const UserRole& r);
template <class J> void from_json(const J& j, UserRole& r);
template <class J> void to_json(J& j, const PermissionEnum& p);
template <class J> void from_json(const J& j, PermissionEnum& p);

// ---- bearer claims -----------------------------------------------------------

// A path pair of a transfer source ("src" and "dst"), both always written.
struct PathPair {
  std::string Src;  // "src"
  std::string Dst;  // "dst"
};

struct JWTSource {
  std::string Share;                // "share"
  std::string CD;                   // "cd"
  std::vector<std::string> Paths;   // "paths"
  std::vector<PathPair> PathPairs;  // "path_pairs"
};

struct JWTDest {
  std::string Share;  // "share"
  std::string Path;   // "path"
};

struct JWTToken {
  std::string PublickKeyID;  // the header's key id; never encoded
  UserRole SubjectRole = UserRole::kInvalid;                     // "sbr"
  std::string DomainID;                                          // "dom"
  std::vector<std::string> GroupIDs;                             // "grs"
  std::map<std::string, std::vector<PermissionEnum>> Policies;  // "pls"
  std::string Action;                                            // "act"
  JWTSource Source;                                              // "src"
  JWTDest Dest;                                                  // "dst"
  // Registered claims; times in seconds since 1970.
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud": one text, or a list
  std::optional<int64_t> ExpiresAt;   // "exp"
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string ID;                     // "jti"
  std::string Err;                    // noted by users of the claims; never encoded

  // The claims' JSON, members in the order above, empty ones left out
  // ("src" and "dst" always written).
  std::string ToJSON() const;
  // Decodes claims JSON: member names in any case, unknown members ignored,
  // null members left unset.
  static Result<JWTToken> FromJSON(std::string_view json);

  // The claims of a "bearer " credential (the word in any case, one blank)
  // without checking the signature. Not a bearer credential: no claims and
  // 400; a malformed token: no claims and 200; else the claims and 200.
  // The error is always empty.
  static Result<std::optional<JWTToken>> Parse(std::string_view text);
};

template <class J> void to_json(J& j, const JWTToken& t);
template <class J> void from_json(const J& j, JWTToken& t);

// The parts of a compact signed token, decoded without any signature
// check. Errors are in the token library's words: "token is malformed: ..."
// for the form, "token is unverifiable: ..." for a missing or unknown
// algorithm. On failure the value holds what was decoded before it.
struct DecodedJWT {
  std::string HeaderJSON;  // the header object, members sorted
  std::map<std::string, std::string> HeaderTexts;  // its text members
  std::string Alg;
  JWTToken Claims;
  std::string Signature;     // decoded bytes
  std::string SigningInput;  // the text up to the second dot
};
Result<DecodedJWT> DecodeJWT(std::string_view text);

// The JWS algorithm names the token library knows: RS256/384/512,
// PS256/384/512, ES256/384/512, EdDSA, HS256/384/512 and "none".
bool IsKnownJWTAlgorithm(std::string_view alg);

// ---- secrets -------------------------------------------------------------------

class SecretToken {
 public:
  SecretToken() = default;
  SecretToken(std::string value) : value_(std::move(value)) {}  // NOLINT

  const std::string& Value() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Compares without leaking, through timing, where the texts differ.
  bool Equal(std::string_view other) const;

  // "Basic <credential>" / "basic ..." gives type 1, "Bearer ..." /
  // "bearer ..." type 2, with the whole text; anything else (no blank,
  // another word, "BASIC") fails with "token is malformed".
  Result<db::Token> Parse() const;

 private:
  std::string value_;
};

// Always the empty JSON string; decoding takes the string as it stands.
template <class J> void to_json(J& j, const SecretToken& s);
template <class J> void from_json(const J& j, SecretToken& s);

// The text of a JSON decoding exception without the decoder's bracketed
// prefix ("parse error at line 1, column 2: ...").
std::string JSONErrorText(const std::exception& e);

// Constant-time equality of two secrets (their lengths are not hidden).
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace brimlet::db
