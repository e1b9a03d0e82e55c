// Users, domains and passwords against a real store.
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/authkey.h"
#include "db/domain.h"
#include "db/event.h"
#include "db/password.h"
#include "db/user.h"
#include "testing/user_testing.h"
#include "structs/encoding.h"

namespace brimlet::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using UserStoreTest = storetest::StoreTest;

// An independent reckoning of the stored hash.
std::string Sha256Base64(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return structs::Base64StdEncode(std::string(reinterpret_cast<char*>(md), n));
}

// A regular user whose password is already hashed, because PostUser is handed the hash and not the
// clear text; login tests send the clear password given here. Salt and times are fixed so that
// expected hashes and JSON can be written out.
User MakeUser(std::string id, std::string domain, std::string password = "pass-word") {
  User u;
  u.ID = std::move(id);
  u.Domain = std::move(domain);
  u.Role = UserRole::kRegular;
  u.Salt = SecretToken("saltsaltsalt");
  u.Password = SecretToken(Passwordify(password, u.Salt.Value()));
  u.Createdby = "tester";
  // 1700000000 is 2023-11-14T22:13:20Z; the 5 nanoseconds must appear as ".000000005", so a codec
  // that rounds them away fails.
  u.Createdat = structs::Time::Unix(1700000000, 5);
  u.Lastupdatedby = "tester";
  u.Lastupdatedat = u.Createdat;
  return u;
}

// The id must hold no colon: parseBasicAuth splits at the first one, while later colons stay in
// the password.
std::string BasicOf(const std::string& id, const std::string& password) {
  return "Basic " + structs::Base64StdEncode(id + ":" + password);
}

// ---- JSON ------------------------------------------------------------------------

TEST(UserJSON, MemberOrderSecretsAndEmptyMembers) {
  User u = MakeUser("alice", "acme");
  u.Tags = "a,b";
  // The user holds a hash and a salt, yet both members are written as "": they show that a secret
  // is set without telling it.
  EXPECT_EQ(u.ToJSON(),
            R"({"id":"alice","password":"","salt":"","role":"regular","settings":{},)"
            R"("tags":"a,b","domain":"acme","created_by":"tester",)"
            R"("created_at":"2023-11-14T22:13:20.000000005Z","last_updated_by":"tester",)"
            R"("last_updated_at":"2023-11-14T22:13:20.000000005Z"})");
  User bare;
  // With nothing set, password, salt, role, tags, domain and last_updated_by are left out, while
  // id, settings, created_by and both times stay. A zero time is written as year 1.
  EXPECT_EQ(bare.ToJSON(),
            R"({"id":"","settings":{},"created_by":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("last_updated_at":"0001-01-01T00:00:00Z"})");

  User1 reply{"clear-pw", u};
  std::string j = reply.ToJSON();
  EXPECT_THAT(j, StartsWith(R"({"password":"clear-pw","id":"alice","salt":"","role")"));
  EXPECT_EQ(nlohmann::json::parse(j).count("password"), 1u);
}

TEST(UserJSON, DecodingReadsSecretsAnyCaseAndRefusesBadInput) {
  auto u = User::FromJSON(
      R"({"ID":"bob","Password":"clear","salt":"s","ROLE":"admin","settings":)"
      R"({"max_number_of_authorized_keys_per_user":3},"unknown":1,"created_at":)"
      R"("2024-01-02T03:04:05.5+01:00"})");
  ASSERT_EQ(u.code(), 200) << u.error();
  EXPECT_EQ(u->ID, "bob");
  EXPECT_EQ(u->Password.Value(), "clear");
  EXPECT_EQ(u->Salt.Value(), "s");
  EXPECT_EQ(u->Role, UserRole::kAdmin);
  EXPECT_EQ(u->Settings.MaxNumberofAuthorizedKeysPerUser, 3);
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC. That day's midnight is 1704153600; 2 h 4 min 5 s
  // add 7445 seconds, giving 1704161045 and half a second in nanoseconds.
  EXPECT_EQ(u->Createdat, structs::Time::Unix(1704161045, 500000000));

  // A role name in another case reads as invalid without an error.
  auto cap = User::FromJSON(R"({"id":"x","role":"Super"})");
  ASSERT_EQ(cap.code(), 200);
  EXPECT_EQ(cap->Role, UserRole::kInvalid);

  // Rows whose detail comes from the JSON library or the settings decoder pin just the shared
  // prefix, so they do not hang on its wording.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"id":"x","role":3})", "parse user: json: cannot unmarshal number into field role of type string"},
      {R"({"id":7})", "parse user: json: cannot unmarshal number into field id of type string"},
      {R"(not json)", "parse user: "},
      {R"([1,2])", "parse user: json: cannot unmarshal array into value of type User"},
      {R"({"settings":"x"})", "parse user: "},
      {R"({"created_at":"yesterday"})", "parse user: parsing time"},
      {"", "parse user: "},
  };
  for (const auto& c : cases) {
    auto r = GetUserFromRequestBody(c.body);
    EXPECT_EQ(r.code(), 400) << c.body;
    EXPECT_THAT(r.error(), StartsWith(c.want)) << c.body;
  }
  // Text after the body's value is refused, as for every request body.
  auto trailing = GetUserFromRequestBody(R"({"id":"one"} trailing)");
  EXPECT_EQ(trailing.code(), 400);
  EXPECT_THAT(trailing.error(), StartsWith("parse user: "));
  EXPECT_THAT(trailing.error(), HasSubstr("expected end of input"));
}

TEST(UserGranted, CandidatesAndWildcards) {
  using P = PermissionEnum;
  User u;
  // Each wanted permission must be found, but not in one entry: in the second row read comes from
  // "s" and write from "**". The first row fails for want of write. kAll covers delete and find,
  // and wanting nothing is granted even by an empty map.
  struct Case {
    PermissionMap map;
    std::vector<P> wanted;
    bool want;
  } cases[] = {
      {{{"s", {P::kRead}}}, {P::kRead, P::kWrite}, false},
      {{{"s", {P::kRead}}, {"**", {P::kWrite}}}, {P::kRead, P::kWrite}, true},
      {{{"*", {P::kAll}}}, {P::kDelete, P::kFind}, true},
      {{{"other", {P::kAll}}}, {P::kRead}, false},
      {{}, {}, true},
      {{{"***", {P::kStat}}}, {P::kStat}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(u.Granted(c.map, "s", c.wanted), c.want);
}

// ---- passwords -------------------------------------------------------------------

TEST(Password, HashAndLengthRule) {
  EXPECT_EQ(Passwordify("secret", "salt"), Sha256Base64("secretsalt"));
  EXPECT_EQ(Passwordify("secret", "salt").size(), 44u);
  EXPECT_NE(Passwordify("secret", "salt"), Passwordify("secret", "salu"));

  // Length is counted in bytes, and 5 to 35 are allowed, both ends included. Counted in
  // characters, the last row would pass, as 18 lies within the range.
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"1234", false},
      {"12345", true},
      {std::string(35, 'x'), true},
      {std::string(36, 'x'), false},
      {"", false},
      // Ten two-byte characters are twenty bytes.
      {"éééééééééé", true},
      // Eighteen two-byte characters are thirty-six bytes.
      {"éééééééééééééééééé", false},
  };
  for (const auto& c : cases) {
    auto h = ResetPassword(c.password, "salt");
    if (c.ok) {
      EXPECT_EQ(h.code(), 200) << c.password;
      EXPECT_EQ(*h, Passwordify(c.password, "salt"));
    } else {
      EXPECT_EQ(h.code(), 400) << c.password;
      EXPECT_EQ(h.error(), kPasswordLengthError);
    }
  }
}

TEST(Password, ParseBasicAuth) {
  auto ok = parseBasicAuth("BaSiC " + structs::Base64StdEncode("id:pa:ss"));
  ASSERT_EQ(ok.code(), 200) << ok.error();
  EXPECT_EQ(ok->user_id, "id");
  EXPECT_EQ(ok->password, "pa:ss");

  // A missing value, another scheme and a missing colon share one text. Bad Base64 is reported
  // apart, with the index of the offending byte: in "a$b=" the "$" is at 1.
  struct Case {
    std::string credential;
    std::string want;
  } cases[] = {
      {"Basic", "token is malformed"},
      {"Basic ", "token is malformed"},
      {"Bearer " + structs::Base64StdEncode("a:b"), "token is malformed"},
      {"Basic " + structs::Base64StdEncode("no-colon"), "token is malformed"},
      {"Basic a$b=", "decode auth token: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = parseBasicAuth(c.credential);
    EXPECT_EQ(r.code(), 400) << c.credential;
    EXPECT_EQ(r.error(), c.want) << c.credential;
  }
}

// ---- the store -------------------------------------------------------------------

TEST_F(UserStoreTest, PostWritesEverythingInOneRevision) {
  User u = MakeUser("alice", "ac\"me");
  ASSERT_EQ(PostUser(u), Status());

  const std::string main = UserKey("alice");
  EXPECT_EQ(main, "korvel/usrm/" + structs::Base64StdEncode("alice"));
  const std::string index = UserDomainKey("ac\"me", "alice");
  const std::string secret = UserSecretKey("alice");
  const std::string domain = DomainKey("ac\"me");

  // The secret is the hash, a dot and the salt in clear. Standard Base64 has no dot, so the first
  // one marks where the hash ends.
  EXPECT_EQ(Value(secret), Sha256Base64("pass-wordsaltsaltsalt") + ".saltsaltsalt");
  EXPECT_EQ(Value(domain), R"({"id": "ac\"me"})");
  // The record and its copy under the domain index are the same text, so a change has to write
  // both. The hash and the salt are in neither.
  EXPECT_EQ(Value(main), u.ToJSON());
  EXPECT_EQ(Value(index), u.ToJSON());
  EXPECT_THAT(Value(main), HasSubstr(R"("password":"","salt":"")"));

  auto events = Entries(kEventPrefix);
  ASSERT_EQ(events.size(), 1u);
  auto ev = Event::FromJSON(events[0].value);
  ASSERT_EQ(ev.code(), 200) << ev.error();
  EXPECT_EQ(ev->Resource, "user");
  EXPECT_EQ(ev->Method, "post");
  EXPECT_EQ(nlohmann::json::parse(ev->Subject), nlohmann::json::parse(u.ToJSON()));
  EXPECT_THAT(events[0].value, HasSubstr(R"("subject":)" + u.ToJSON()));

  // Writes made one after another would carry different revisions, so one number shared by these
  // five keys shows that a single transaction wrote them.
  const int64_t rev = Revision(main);
  EXPECT_GT(rev, 0);
  for (const auto& k : {index, secret, domain, events[0].key}) EXPECT_EQ(Revision(k), rev) << k;

  // A second creation of the id writes nothing, not even an event.
  User again = MakeUser("alice", "other");
  // A refused condition gives a code without text. The second user names another domain so that a
  // stray index key would show.
  EXPECT_EQ(PostUser(again).code, 409);
  EXPECT_EQ(PostUser(again).error, "");
  EXPECT_EQ(Count(kEventPrefix), 1);
  EXPECT_FALSE(Has(UserDomainKey("other", "alice")));
  EXPECT_EQ(Revision(main), rev);
}

TEST_F(UserStoreTest, ReadWithAndWithoutSecret) {
  ASSERT_EQ(PostUser(MakeUser("bob", "d")), Status());
  auto plain = GetUserFromDB("bob", false);
  ASSERT_EQ(plain.code(), 200) << plain.error();
  // Read without its secret, the user has both fields empty, and the JSON then leaves the members
  // out instead of writing "".
  EXPECT_TRUE(plain->Password.empty());
  EXPECT_TRUE(plain->Salt.empty());
  EXPECT_EQ(plain->ToJSON().find("password"), std::string::npos);
  EXPECT_EQ(plain->ToJSON().find("salt"), std::string::npos);

  auto full = GetUserFromDB("bob", true);
  ASSERT_EQ(full.code(), 200) << full.error();
  EXPECT_EQ(full->Password.Value(), Passwordify("pass-word", "saltsaltsalt"));
  EXPECT_EQ(full->Salt.Value(), "saltsaltsalt");

  // The empty id is asked for while bob is stored: reads of a key also return the keys beneath it,
  // and such an entry must not be taken for the user.
  for (const char* id : {"nobody", ""}) {
    auto none = GetUserFromDB(id, true);
    EXPECT_EQ(none.code(), 404);
    EXPECT_EQ(none.error(), "no such user");
  }

  // A stored record that is no user.
  ASSERT_TRUE(raw_->Put(UserKey("broken"), "{oops").ok());
  // Text that does not decode is 400 in a request body but 500 here, since it came from the store
  // and not from the caller.
  EXPECT_EQ(GetUserFromDB("broken", false).code(), 500);
}

TEST_F(UserStoreTest, AuthenBasic) {
  ASSERT_EQ(PostUser(MakeUser("carol", "d", "right:pass")), Status());

  auto ok = AuthenBasic(BasicOf("carol", "right:pass"));
  ASSERT_EQ(ok.code(), 200) << ok.error();
  EXPECT_EQ(ok->ID, "carol");

  auto wrong = AuthenBasic(BasicOf("carol", "wrong-pass"));
  EXPECT_EQ(wrong.code(), 401);
  EXPECT_EQ(wrong.error(), "invalid password");
  // A wrong password gives both an error and the user, so callers must look at the code: having a
  // value does not mean the login succeeded.
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->ID, "carol");

  auto unknown = AuthenBasic(BasicOf("dave", "whatever"));
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(unknown.error(), "no such user");

  EXPECT_EQ(AuthenBasic("Basic").code(), 400);

  // A secret without "." is unreadable; no secret at all never matches.
  ASSERT_TRUE(raw_->Put(UserSecretKey("carol"), "nodot").ok());
  auto bad = AuthenBasic(BasicOf("carol", "right:pass"));
  EXPECT_EQ(bad.code(), 500);
  EXPECT_EQ(bad.error(), "invalid salt");
  ASSERT_TRUE(raw_->Delete(UserSecretKey("carol")).ok());
  // The user's record is still there, so a missing secret is 401 and not 404.
  EXPECT_EQ(AuthenBasic(BasicOf("carol", "right:pass")).code(), 401);
}

// The caller and the records a request reads next come from one read;
// what is read along never holds the secret.
TEST_F(UserStoreTest, AuthenBasicReadsAlongInOneSnapshot) {
  ASSERT_EQ(PostUser(MakeUser("carol", "d", "right:pass")), Status());
  ASSERT_EQ(PostUser(MakeUser("dan", "d")), Status());
  ReadAlong along;
  // Two keys are asked for and the caller's own record comes along, which makes three entries. A
  // key that was not found has an entry without a value, so "absent" differs from "not asked for".
  auto ok = AuthenBasic(BasicOf("carol", "right:pass"), {UserKey("dan"), UserKey("ghost")}, &along);
  ASSERT_EQ(ok.code(), 200) << ok.error();
  EXPECT_EQ(ok->ID, "carol");
  ASSERT_EQ(along.size(), 3u);
  ASSERT_TRUE(along[UserKey("carol")].has_value());
  ASSERT_TRUE(along[UserKey("dan")].has_value());
  EXPECT_FALSE(along[UserKey("ghost")].has_value());
  EXPECT_EQ(along.count(UserSecretKey("carol")), 0u);
  auto dan = UserFromRecord(along[UserKey("dan")]);
  ASSERT_EQ(dan.code(), 200);
  EXPECT_EQ(dan->ID, "dan");
  EXPECT_TRUE(dan->Password.empty());
  EXPECT_EQ(dan->ToJSON(), GetUserFromDB("dan", false)->ToJSON());
  auto ghost = UserFromRecord(along[UserKey("ghost")]);
  EXPECT_EQ(ghost.status(), Status(404, "no such user"));
  // The refusals are those of the plain form.
  EXPECT_EQ(AuthenBasic(BasicOf("carol", "wrong-pass"), {UserKey("dan")}, &along).code(), 401);
  EXPECT_EQ(AuthenBasic(BasicOf("nobody", "x"), {UserKey("dan")}, &along).status(), Status(404, "no such user"));
  EXPECT_EQ(AuthenBasic("Basic", {}, nullptr).code(), 400);
}

TEST_F(UserStoreTest, PutMovesDomainAndKeepsSecret) {
  ASSERT_EQ(PostUser(MakeUser("erin", "a")), Status());
  // This copy holds neither hash nor salt, so writing it back must not blank the stored secret.
  auto stored = GetUserFromDB("erin", false);
  ASSERT_EQ(stored.code(), 200);
  User u = *stored;
  u.Tags = "new";
  u.Domain = "b";
  // The first argument is the domain the user was in, which leads to the old index key; the new
  // domain is taken from the record.
  ASSERT_EQ(PutUser("a", u), Status());

  EXPECT_FALSE(Has(UserDomainKey("a", "erin")));
  EXPECT_TRUE(Has(UserDomainKey("b", "erin")));
  EXPECT_EQ(Revision(UserDomainKey("b", "erin")), Revision(UserKey("erin")));
  // Read without secret, the change left the password as it was.
  EXPECT_EQ(AuthenBasic(BasicOf("erin", "pass-word")).code(), 200);
  EXPECT_EQ(GetUserFromDB("erin", false)->Tags, "new");
  EXPECT_EQ(Count(kEventPrefix), 2);

  // An old domain that is empty removes nothing: its index "key" would be
  // the folder of a domain named like the user.
  ASSERT_EQ(PostUser(MakeUser("x1", "erin")), Status());
  ASSERT_EQ(PutUser("", u), Status());
  EXPECT_TRUE(Has(UserDomainKey("erin", "x1")));

  User ghost = MakeUser("ghost", "a");
  EXPECT_EQ(PutUser("a", ghost).code, 404);
  EXPECT_FALSE(Has(UserKey("ghost")));
}

TEST_F(UserStoreTest, DeleteRemovesIndexKeysAndLastDomain) {
  // Three bytes need no padding, so "abc" encodes to "YWJj" and "abcd" to "YWJjZA==". One key is
  // thus the start of the other, and deleting by a prefix without its closing "/" would take
  // abcd's auth keys too.
  ASSERT_EQ(PostUser(MakeUser("abc", "d1")), Status());
  ASSERT_EQ(PostUser(MakeUser("abcd", "d1")), Status());
  for (const auto& [user, key] : {std::pair{"abc", "k1"}, {"abc", "k2"}, {"abcd", "k1"}}) {
    Authkey k;
    k.ID = key;
    k.UserID = user;
    ASSERT_EQ(PostAuthkey(k), Status());
  }

  auto abc = GetUserFromDB("abc", false);
  ASSERT_EQ(abc.code(), 200);
  ASSERT_EQ(DeleteUser(*abc), Status());
  EXPECT_FALSE(Has(UserKey("abc")));
  EXPECT_FALSE(Has(UserDomainKey("d1", "abc")));
  EXPECT_FALSE(Has(AuthkeyKey("abc", "k1")));
  EXPECT_FALSE(Has(AuthkeyKey("abc", "k2")));
  EXPECT_TRUE(Has(AuthkeyKey("abcd", "k1")));
  EXPECT_TRUE(Has(UserSecretKey("abc")));  // the secret stays
  EXPECT_TRUE(Has(DomainKey("d1")));        // abcd is still there
  EXPECT_EQ(DeleteUser(*abc).code, 404);

  auto abcd = GetUserFromDB("abcd", false);
  ASSERT_EQ(DeleteUser(*abcd), Status());
  EXPECT_FALSE(Has(DomainKey("d1")));

  // The delete events carry the moment of the deletion.
  int deletes = 0;
  for (const auto& e : Entries(kEventPrefix)) {
    auto ev = Event::FromJSON(e.value);
    ASSERT_EQ(ev.code(), 200);
    if (ev->Method != "delete") continue;
    ++deletes;
    auto subject = User::FromJSON(ev->Subject);
    ASSERT_EQ(subject.code(), 200);
    // Both users were created with the same fixed 2023 time, so abc's copy serves as the lower
    // bound for either event.
    EXPECT_GT(subject->Lastupdatedat, abc->Lastupdatedat);
  }
  // abc's two auth keys went with the user but added no delete events of their own.
  EXPECT_EQ(deletes, 2);
}

TEST_F(UserStoreTest, DeleteDomain) {
  ASSERT_EQ(PostUser(MakeUser("u1", "abcd")), Status());
  ASSERT_EQ(PostUser(MakeUser("u2", "abc")), Status());

  EXPECT_EQ(DeleteDomain("abcd"), Status(400, "users still exist in the domain"));
  EXPECT_TRUE(Has(DomainKey("abcd")));

  // abc's only user goes: abcd is neither in the way nor removed.
  ASSERT_TRUE(raw_->Delete(UserDomainKey("abc", "u2")).ok());
  EXPECT_EQ(DeleteDomain("abc"), Status());
  EXPECT_FALSE(Has(DomainKey("abc")));
  EXPECT_TRUE(Has(DomainKey("abcd")));

  // Deleting a domain that does not exist succeeds, and an empty name must not reach the domains
  // that are stored.
  EXPECT_EQ(DeleteDomain("never-was"), Status());
  EXPECT_EQ(DeleteDomain(""), Status());
  EXPECT_TRUE(Has(DomainKey("abcd")));
}

TEST_F(UserStoreTest, RefusesIdsThatFoldOntoFolders) {
  User no_id = MakeUser("", "d");
  // An empty id or domain would turn a key into the folder that holds others, so it is refused
  // with the operation named and nothing is written.
  EXPECT_EQ(PostUser(no_id), Status(400, "post user: invalid user id"));
  EXPECT_EQ(PutUser("d", no_id), Status(400, "put user: invalid user id"));
  EXPECT_EQ(DeleteUser(no_id), Status(400, "delete user: invalid user id"));
  User no_domain = MakeUser("someone", "");
  EXPECT_EQ(PostUser(no_domain), Status(400, "post user: invalid domain"));
  EXPECT_EQ(PutUser("d", no_domain), Status(400, "put user: invalid domain"));
  EXPECT_EQ(Count("korvel"), 0);
}

TEST_F(UserStoreTest, ListingsPageThroughUsersAndDomains) {
  // Ids whose Base64 holds "/" and ends the key with it.
  const std::vector<std::string> ids = {"ab?", "ab?cd", "zed", "alpha"};
  for (const auto& id : ids) ASSERT_EQ(PostUser(MakeUser(id, "dom")), Status());
  ASSERT_EQ(PostUser(MakeUser("other", "dom2")), Status());

  // Key order, two at a time, token by token.
  std::vector<std::string> seen;
  std::string start;
  // Four users make two full pages and an empty third, which ends the loop. The bound of five
  // keeps a token that does not advance from looping on.
  for (int page = 0; page < 5; ++page) {
    Page p = ListUsers(start, "dom", 2);
    ASSERT_EQ(p.status, Status()) << p.status.error;
    auto arr = nlohmann::json::parse(p.body);
    for (const auto& u : arr) seen.push_back(u["id"]);
    if (p.count == 0) {
      EXPECT_EQ(p.next_token, "");
      break;
    }
    // ListUsers takes the decoded key to go on from, whereas ListUsersWithSort is given the token
    // as text and refuses a malformed one.
    auto decoded = structs::Base64StdDecode(p.next_token);
    ASSERT_TRUE(decoded.ok());
    start = *decoded;
  }
  // The listing follows the keys, hence the Base64 text. That can differ from the order of the
  // ids: Base64 gives digits higher values than letters, but ASCII sorts them first.
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return UserKey(a) < UserKey(b); });
  EXPECT_EQ(seen, sorted);

  // An empty domain lists the users of both domains and a limit of 0 does not cut the list: four
  // in dom and one in dom2.
  Page all = ListUsers("", "", 0);
  EXPECT_EQ(all.count, 5);
  Page newest = ListUsersWithSort("", false, "dom2", 10);
  ASSERT_EQ(newest.count, 1);
  EXPECT_THAT(newest.body, HasSubstr(R"("id":"other")"));

  User tagged = MakeUser("tagged", "dom");
  tagged.Tags = "red,blue";
  ASSERT_EQ(PostUser(tagged), Status());
  Page red = ListUsersByTagFilterWithSort("", false, "blue,red", "dom", 10);
  ASSERT_EQ(red.status, Status());
  EXPECT_EQ(red.count, 1);
  EXPECT_EQ(red.total, -1);
  // Two kinds of bad token: this one is not Base64, while the next decodes to "abc" but is no
  // token the listing accepts.
  EXPECT_EQ(ListUsersWithSort("not base64!", false, "dom", 10).status.code, 400);
  EXPECT_THAT(ListUsersWithSort("YWJj", false, "dom", 10).status.error,
              StartsWith("list users: Brimlet-Next-Token format error"));

  Page domains = ListDomains("", 0);
  ASSERT_EQ(domains.status, Status());
  EXPECT_EQ(domains.body, R"([{"id": "dom"},{"id": "dom2"}])");
  auto last = structs::Base64StdDecode(ListDomains("", 1).next_token);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(ListDomains(*last, 10).body, R"([{"id": "dom2"}])");
}

}  // namespace
}  // namespace brimlet::db
