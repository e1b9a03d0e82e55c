// Passwords: the salted hash kept in a user's secret record, the length
// rule of a new password, and authentication by a Basic credential
// ("Basic " and the Base64 of user id, ":" and password).
#pragma once

#include <string>
#include <string_view>

#include "db/user.h"
#include "structs/status.h"

namespace brimlet::db {

inline constexpr std::string_view kPasswordLengthError =
    "password length must be more than 4 bytes and less than 36 bytes";

// Standard Base64 (padded, 44 characters) of SHA-256 over the password's
// bytes immediately followed by the salt's.
std::string Passwordify(std::string_view password, std::string_view salt);

// The hash of a new password of 5 to 35 bytes; any other length is 400
// with kPasswordLengthError.
Result<std::string> ResetPassword(std::string_view password, std::string_view salt);

struct BasicCredential {
  std::string user_id;
  std::string password;  // may hold ":"
};

// "basic " in any letter case, then standard Base64 of "<id>:<password>".
// Errors (code 400): "token is malformed", "decode auth token: <cause>".
Result<BasicCredential> parseBasicAuth(std::string_view credential);

// The user named by the credential, read with its secret, when the
// password's hash under the stored salt equals the stored hash (compared in
// constant time): 200. A wrong password: the user, 401 "invalid password".
// A credential that does not parse: 400; the user read's failures pass
// unchanged (404 "no such user", 500 ...).
Result<User> AuthenBasic(std::string_view credential);
// The same, reading along in its one transaction the user's own record key
// and also_keys into *along (GetUserFromDB), so that a request reads its
// caller and what it asks for in one snapshot.
Result<User> AuthenBasic(std::string_view credential, const std::vector<std::string>& also_keys, ReadAlong* along);

}  // namespace brimlet::db
