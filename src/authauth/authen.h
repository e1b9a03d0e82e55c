// Bearer authentication against the store: a token's key id names an auth
// key of its issuer, the issuer's record and marker policies settle its
// role, and the token may name another user of a domain (the subject) to
// act as, never with a role above the issuer's.
//
//   auto a = authauth::AuthenJWT(request_authorization_value);
//   if (!a.ok()) return a.status();          // 400 or 401 with the text
//   db::User& who = a->subject;              // who.JWT holds the claims
#pragma once

#include <string_view>

#include "db/authkey.h"
#include "db/token.h"
#include "db/user.h"
#include "structs/status.h"

namespace brimlet::authauth {

inline constexpr std::string_view kNoSuchPublicKey = "no such public key";
inline constexpr std::string_view kNoSuchIssuer = "no such issuer";
inline constexpr std::string_view kRoleBelowSubjectRole =
    "insufficient issuer role for subject role";
inline constexpr std::string_view kRoleCannotAssume = "insufficient issuer role to assume";

// What a verified bearer token stands for.
struct BearerAuth {
  db::User subject;  // the acting user; its JWT holds the verified claims
  db::User issuer;   // the user whose key signed the token
  db::JWTToken claims;
};

// Verifies a "bearer " credential (the word in any case, one blank) with
// the issuer's registered key and settles the subject. Not such a
// credential: 400 "token is malformed"; every other failure 401 with the
// token library's text ("token is unverifiable: error while executing
// keyfunc: no such public key", "token has invalid claims: token is
// expired", ...). On failure nothing in the result is to be used.
Result<BearerAuth> AuthenJWT(std::string_view credential);

// The store part of a bearer authentication, run before the signature is
// checked: the issuer, its auth key (claims.PublickKeyID) and the marker
// policies, read in one transaction; then the role rules. Store failures
// are 500, refusals 401, each with its text.
struct BearerStore {
  db::User subject;
  db::User issuer;
  db::Authkey key;
};
Result<BearerStore> authenJWT(const db::JWTToken& claims);

}  // namespace brimlet::authauth
