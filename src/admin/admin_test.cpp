// Super-user administration against a real store.
#include "admin/admin.h"

#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/domain.h"
#include "db/password.h"
#include "db/user.h"
#include "testing/user_testing.h"
#include "structs/encoding.h"

namespace brimlet::admin {
namespace {

using ::testing::StartsWith;
using AdminTest = db::storetest::StoreTest;
using ojson = nlohmann::ordered_json;

// Looks up the effective user id, as PostSuperUser does, so both name the same account.
std::string Account() { return getpwuid(geteuid())->pw_name; }

// Builds an HTTP Basic credential, the base64 form of id, colon and password, to prove a login
// through db::AuthenBasic.
std::string Basic(const std::string& id, const std::string& pw) {
  return "Basic " + structs::Base64StdEncode(id + ":" + pw);
}

// A decoding failure is recorded without ending the test, and an empty user is returned in place
// of a missing value.
db::User FromData(std::string_view data) {
  auto u = db::User::FromJSON(data);
  EXPECT_EQ(u.code(), 200) << u.error();
  return u.has_value() ? *u : db::User{};
}

// A user hashed under a known salt, so a test can tell a kept salt from a fresh one. The fixed
// tags and role serve the same purpose.
db::User Regular(std::string id, std::string domain) {
  db::User u;
  u.ID = std::move(id);
  u.Domain = std::move(domain);
  u.Role = db::UserRole::kRegular;
  u.Salt = db::SecretToken("oldsalt");
  u.Password = db::SecretToken(db::Passwordify("old-password", "oldsalt"));
  u.Tags = "keep";
  return u;
}

// Covers the reply first, then the stored keys, since the two differ: the reply carries the clear
// password, the store only its hash.
TEST_F(AdminTest, PostWithOnlyAPassword) {
  auto out = PostSuperUser(FromData(R"({"password":"given-pw","tags":"t1","last_updated_by":"ops",)"
                                    R"("settings":{"max_number_of_authorized_keys_per_user":2}})"));
  ASSERT_TRUE(out.ok()) << out.error();
  // The ordered variant keeps members in text order; plain nlohmann::json sorts them by key, and
  // begin() would not be the first one printed.
  ojson reply = ojson::parse(*out);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.begin().key(), "password");
  EXPECT_EQ(reply["password"], "given-pw");
  EXPECT_EQ(reply["salt"], "");
  EXPECT_EQ(reply["role"], "super");
  EXPECT_EQ(reply["domain"], kSuperDomain);
  EXPECT_EQ(reply["created_by"], Account());
  // Both times come from a single clock reading, so they match exactly.
  EXPECT_EQ(reply["created_at"], reply["last_updated_at"]);
  EXPECT_EQ(reply["tags"], "t1");
  EXPECT_EQ(reply["last_updated_by"], "ops");
  const std::string id = reply["id"];
  EXPECT_EQ(id.size(), 8u);

  // Passing true makes the salt available, which the hash comparison below needs.
  auto stored = db::GetUserFromDB(id, true);
  ASSERT_EQ(stored.code(), 200) << stored.error();
  EXPECT_EQ(stored->Role, db::UserRole::kSuper);
  EXPECT_EQ(stored->Settings.MaxNumberofAuthorizedKeysPerUser, 2);
  EXPECT_EQ(stored->Salt.Value().size(), 20u);
  // The secret key's value is the hash, a dot and the salt, so the expected text is rebuilt from
  // the salt just read.
  EXPECT_EQ(Value(db::UserSecretKey(id)),
            db::Passwordify("given-pw", stored->Salt.Value()) + "." + stored->Salt.Value());
  EXPECT_EQ(db::AuthenBasic(Basic(id, "given-pw")).code(), 200);
  EXPECT_TRUE(Has(db::UserDomainKey(kSuperDomain, id)));
  EXPECT_EQ(Value(db::DomainKey(kSuperDomain)), R"({"id": "BRIMLET_SUPER_DOMAIN"})");
}

// Creation from an empty object must yield a usable login, and neither a duplicate id nor a short
// password may change the store.
TEST_F(AdminTest, PostGeneratesBothAndRefusesBadInput) {
  auto out = PostSuperUser(FromData("{}"));
  ASSERT_TRUE(out.ok()) << out.error();
  ojson reply = ojson::parse(*out);
  const std::string id = reply["id"], pw = reply["password"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(pw.size(), 8u);
  EXPECT_EQ(db::AuthenBasic(Basic(id, pw)).code(), 200);
  // Nowhere else is the clear password shown.
  auto got = GetAdminUser(id);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->find(pw), std::string::npos);

  // A second creation under the same id must fail without replacing the first password, which is
  // why the old login is tried again afterwards.
  auto twice = PostSuperUser(FromData(R"({"id":")" + id + R"(","password":"other-pw"})"));
  EXPECT_EQ(twice.error(), "user already exist");
  EXPECT_EQ(db::AuthenBasic(Basic(id, pw)).code(), 200);

  // Counted before the refused call: an equal count afterwards shows that no stray index or domain
  // key was left, beyond the user key checked by name.
  const int64_t keys = Count("korvel");
  auto short_pw = PostSuperUser(FromData(R"({"id":"shorty","password":"ab"})"));
  EXPECT_EQ(short_pw.error(), db::kPasswordLengthError);
  EXPECT_EQ(Count("korvel"), keys);
  EXPECT_FALSE(Has(db::UserKey("shorty")));
}

// The stored domain decides which index entry is removed. The user x in a domain called bob would
// expose a mix-up of user id and domain.
TEST_F(AdminTest, PutMovesIntoSuperDomainFromTheStoredDomain) {
  ASSERT_EQ(db::PostUser(Regular("bob", "reg")), Status());
  // A domain named like the user, with a user of its own.
  ASSERT_EQ(db::PostUser(Regular("x", "bob")), Status());

  // The data names no domain.
  ASSERT_EQ(PutAdminUser(FromData(R"({"id":"bob","role":"super","tags":"ignored"})")), Status());
  auto bob = db::GetUserFromDB("bob", true);
  ASSERT_EQ(bob.code(), 200);
  EXPECT_EQ(bob->Domain, kSuperDomain);
  // The data asked for role super and other tags, but PutAdminUser takes only the id and the
  // password from it.
  EXPECT_EQ(bob->Role, db::UserRole::kRegular);
  EXPECT_EQ(bob->Tags, "keep");
  EXPECT_EQ(bob->Salt.Value(), "oldsalt");
  // Regular sets no update time, so a time that is not zero was stamped by the change.
  EXPECT_FALSE(bob->Lastupdatedat.IsZero());
  EXPECT_FALSE(Has(db::UserDomainKey("reg", "bob")));
  EXPECT_TRUE(Has(db::UserDomainKey(kSuperDomain, "bob")));
  // The other user's entry has the same two words in play and must survive the move.
  EXPECT_TRUE(Has(db::UserDomainKey("bob", "x")));
  // A change without a password writes the stored hash and salt back, so the old login still
  // works.
  EXPECT_EQ(db::AuthenBasic(Basic("bob", "old-password")).code(), 200);

  // With a password: a fresh salt and the new hash.
  ASSERT_EQ(PutAdminUser(FromData(R"({"id":"bob","password":"brand-new"})")), Status());
  auto again = db::GetUserFromDB("bob", true);
  ASSERT_EQ(again.code(), 200);
  EXPECT_NE(again->Salt.Value(), "oldsalt");
  EXPECT_EQ(again->Salt.Value().size(), 20u);
  EXPECT_EQ(db::AuthenBasic(Basic("bob", "brand-new")).code(), 200);
  // The new hash replaces the old one, so only the latest password is accepted.
  EXPECT_EQ(db::AuthenBasic(Basic("bob", "old-password")).code(), 401);

  // Three characters are refused by the hashing step, before the record is written; the login
  // below shows the previous password still in force.
  EXPECT_EQ(PutAdminUser(FromData(R"({"id":"bob","password":"abc"})")).error,
            db::kPasswordLengthError);
  EXPECT_EQ(db::AuthenBasic(Basic("bob", "brand-new")).code(), 200);
  EXPECT_EQ(PutAdminUser(FromData(R"({"id":"nobody"})")).error, "no such user");
}

// Follows two users from creation to an empty domain; the missing id comes first, while the store
// holds no super users.
TEST_F(AdminTest, GetDeleteAndList) {
  EXPECT_EQ(GetAdminUser("nobody").error(), "no such user");
  EXPECT_EQ(DeleteAdminUser("nobody").error, "no such user");

  ASSERT_TRUE(PostSuperUser(FromData(R"({"id":"root1","password":"pw-root-1"})")).ok());
  ASSERT_TRUE(PostSuperUser(FromData(R"({"id":"root2","password":"pw-root-2"})")).ok());
  auto got = GetAdminUser("root1");
  ASSERT_TRUE(got.ok()) << got.error();
  ojson j = ojson::parse(*got);
  EXPECT_EQ(j["password"], "");
  // GetAdminUser fills in a placeholder for the password alone, so the salt is absent here, though
  // the creation reply shows it as an empty string.
  EXPECT_FALSE(j.contains("salt"));
  EXPECT_EQ(j["id"], "root1");

  auto list = ListSuperUsers(1000);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(ojson::parse(*list).size(), 2u);
  // Two users exist, so a limit of 1 must cut the list to one entry.
  EXPECT_EQ(ojson::parse(*ListSuperUsers(1)).size(), 1u);

  EXPECT_EQ(DeleteAdminUser("root1"), Status());
  EXPECT_FALSE(Has(db::UserKey("root1")));
  EXPECT_EQ(ojson::parse(*ListSuperUsers(1000)).size(), 1u);
  EXPECT_EQ(DeleteAdminUser("root2"), Status());
  // With root2 the last member is gone, and the domain record goes with it; listing the domain
  // then gives an empty array, not an error.
  EXPECT_FALSE(Has(db::DomainKey(kSuperDomain)));
  EXPECT_EQ(*ListSuperUsers(1000), "[]");
}

// The text holds quotes, a backslash and a line break, the characters that would break the object
// if copied in unescaped.
TEST(AdminErrorObject, EscapesTheText) {
  const std::string text = "put user: db : \"quoted\" back\\slash\nline";
  const std::string obj = ErrorObject(text);
  EXPECT_THAT(obj, StartsWith(R"({"error":")"));
  auto j = nlohmann::json::parse(obj);
  EXPECT_EQ(j["error"], text);
  // One member in all: the quoted part of the text did not end the string early and start another.
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(ErrorObject("invalid user id"), R"({"error":"invalid user id"})");
  EXPECT_EQ(kOKMessage, R"({"message":"OK"})");
}

}  // namespace
}  // namespace brimlet::admin
