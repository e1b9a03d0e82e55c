// Super users for the `admin` command: created, changed, read and deleted
// straight through the user records (so their index keys and audit events
// come with them), without the REST service and without a credential.
//
//   auto out = admin::PostSuperUser(user);        // user decoded from --data
//   if (!out.ok()) { std::cerr << admin::ErrorObject(out.error()); exit(1); }
//   std::cout << *out << "\n";
//
// None of the four checks the role or the domain of the user named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/user.h"
#include "structs/status.h"

namespace brimlet::admin {

// Every user created or changed here is put into this domain.
inline constexpr std::string_view kSuperDomain = "BRIMLET_SUPER_DOMAIN";

// What put and del print on success.
inline constexpr std::string_view kOKMessage = R"({"message":"OK"})";

// Creates a super user: a generated 8-character id and password where the
// record has none, a fresh 20-character salt, the role "super", the super
// domain, created now by the account running the process; other members
// (tags, settings, last updater) as given. The result is the JSON of the
// stored user with its clear password first (the only place it is shown).
// Errors: the password-length error (nothing stored), the account lookup's,
// "user already exist" for an existing id, the store's.
Result<std::string> PostSuperUser(db::User user);

// Moves the stored user of the given id into the super domain and, when
// the given record has a password, sets it with a fresh salt; its role,
// tags and settings stay. Errors: "no such user", the password-length
// error, "not found" when the user vanished meanwhile, the store's.
Status PutAdminUser(const db::User& user);

// The stored user's JSON with "password" always present as "". Errors:
// "no such user", the store's.
Result<std::string> GetAdminUser(std::string_view id);

// Deletes the user, its index, its auth keys and, when it was the last
// one, its domain record. Errors: "no such user", "user not found", the
// store's.
Status DeleteAdminUser(std::string_view id);

// The first page (at most limit) of the super domain's users, as the JSON
// array text.
Result<std::string> ListSuperUsers(int64_t limit);

// The object a failure prints: {"error":"<text>"}, the text escaped as a
// JSON string. No line break.
std::string ErrorObject(std::string_view text);

}  // namespace brimlet::admin
