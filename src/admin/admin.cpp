/*
 * Creates, changes, reads, deletes and lists administrators by calling the db layer directly, and
 * turns its status codes into texts for the command. The calls that change, read or delete one
 * user load the stored record first, so a missing id ends with the lookup's error. Both writers
 * hash a new password before they touch the store, so a refused password leaves the records as
 * they were. Nothing is kept in memory between calls.
 */
#include "admin/admin.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/password.h"
#include "security/security.h"
#include "structs/timefmt.h"
#include "structs/uid.h"

namespace brimlet::admin {

namespace {

// The account that runs the process: the creator of the users made here.
Result<std::string> CurrentAccount() {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes is then the first try.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. From 16384
  // bytes six doublings reach 1 MiB, where a further ERANGE ends the loop and becomes the error
  // below.
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Status{500, "user: lookup userid " + std::to_string(uid) + ": " + ErrnoText(rc)};
  // An id without an entry gives rc 0 and a null result, so it needs a test of its own.
  if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return Status{500, "user: unknown userid " + std::to_string(uid)};
  }
  return std::string(found->pw_name);
}

// A status that is no success, as an error with a text.
Status Failure(const Status& s) {
  // Callers print only the text, so an empty one is replaced: code 503 without a text becomes
  // "status 503".
  if (!s.error.empty()) return s;
  return {s.code, "status " + std::to_string(s.code)};
}

}  // namespace

Result<std::string> PostSuperUser(db::User user) {
  if (user.ID.empty()) user.ID = security::GenName(8);
  if (user.Password.empty()) user.Password = db::SecretToken(security::GenPass(8));
  // Kept aside because the field is overwritten by the hash, while the reply must show the
  // password itself.
  const std::string clear = user.Password.Value();
  const std::string salt = structs::NewUID().String();
  auto hash = db::ResetPassword(clear, salt);
  if (!hash.ok()) return hash.status();
  user.Password = db::SecretToken(*hash);
  user.Salt = db::SecretToken(salt);
  user.Role = db::UserRole::kSuper;
  user.Createdat = structs::Time::Now();
  user.Domain = std::string(kSuperDomain);
  auto account = CurrentAccount();
  if (!account.ok()) return account.status();
  user.Createdby = *account;
  user.Lastupdatedat = user.Createdat;
  Status s = db::PostUser(user);
  if (s.code == 409) return Status{409, "user already exist"};
  if (s.code != 200) return Failure(s);
  // The record holds the hash by now, so the clear password travels beside it.
  return db::User1{clear, std::move(user)}.ToJSON();
}

Status PutAdminUser(const db::User& given) {
  auto stored = db::GetUserFromDB(given.ID, false);
  if (stored.code() != 200 || !stored.has_value()) return Failure(stored.status());
  db::User user = std::move(*stored);
  if (!given.Password.empty()) {
    const std::string salt = structs::NewUID().String();
    auto hash = db::ResetPassword(given.Password.Value(), salt);
    if (!hash.ok()) return hash.status();
    user.Password = db::SecretToken(*hash);
    user.Salt = db::SecretToken(salt);
  }
  // The index to move is the one the user is stored under now, whatever
  // domain (or none) the given record names.
  const std::string old_domain = user.Domain;
  user.Domain = std::string(kSuperDomain);
  user.Lastupdatedat = structs::Time::Now();
  Status s = db::PutUser(old_domain, user);
  if (s.code == 200) return {};
  if (s.code == 404) return {404, "not found"};
  return Failure(s);
}

Result<std::string> GetAdminUser(std::string_view id) {
  auto user = db::GetUserFromDB(id, false);
  if (user.code() != 200 || !user.has_value()) return Failure(user.status());
  // Any value makes the member appear; secrets always encode as "".
  user->Password = db::SecretToken("-");
  return user->ToJSON();
}

Status DeleteAdminUser(std::string_view id) {
  auto user = db::GetUserFromDB(id, false);
  if (user.code() != 200 || !user.has_value()) return Failure(user.status());
  Status s = db::DeleteUser(*user);
  if (s.code == 404) return {404, "user not found"};
  if (s.code != 200) return Failure(s);
  return {};
}

Result<std::string> ListSuperUsers(int64_t limit) {
  db::Page p = db::ListUsers("", kSuperDomain, limit);
  if (p.status.code != 200) return Failure(p.status);
  return p.body;
}

std::string ErrorObject(std::string_view text) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw while an error is being reported.
  return "{\"error\":" +
         nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace) +
         "}";
}

}  // namespace brimlet::admin
