// Auth keys against a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/authkey.h"
#include "db/event.h"
#include "db/user.h"
#include "testing/user_testing.h"

namespace brimlet::db {
namespace {

using ::testing::StartsWith;
using AuthkeyStoreTest = storetest::StoreTest;

Authkey MakeKey(std::string user, std::string id) {
  Authkey k;
  k.ID = std::move(id);
  k.UserID = std::move(user);
  k.Key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOcKv7Xr2iK0yW2e6s2ub4Xb4z0bVq8n0Wc8wXyLx1xY";
  k.Domain = "d";
  k.Createdby = "u";
  k.Lastupdatedby = "u";
  return k;
}

// Keys are stored only for users that exist.
void AddUser(const std::string& id) {
  User u;
  u.ID = id;
  u.Domain = "d";
  ASSERT_EQ(PostUser(u), Status()) << id;
}

TEST(AuthkeyJSON, RoundTripAndBadInput) {
  Authkey k = MakeKey("alice", "key.abc");
  k.Key.clear();
  EXPECT_EQ(k.ToJSON(),
            R"({"id":"key.abc","user_id":"alice","domain":"d","created_by":"u",)"
            R"("created_at":"0001-01-01T00:00:00Z","last_updated_by":"u",)"
            R"("last_updated_at":"0001-01-01T00:00:00Z"})");
  auto back = GetAuthkeyFromRequestBody(R"({"Key":"pem","USER_ID":"bob","tags":"t"})");
  ASSERT_EQ(back.code(), 200) << back.error();
  EXPECT_EQ(back->Key, "pem");
  EXPECT_EQ(back->UserID, "bob");
  EXPECT_EQ(back->Tags, "t");

  auto bad = GetAuthkeyFromRequestBody(R"({"key":["x"]})");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.error(), "parse auth key: json: cannot unmarshal array into field key of type string");
  EXPECT_THAT(GetAuthkeyFromRequestBody("nope").error(), StartsWith("parse auth key: "));
}

TEST_F(AuthkeyStoreTest, PostGetDeleteAndConflicts) {
  AddUser("alice");
  AddUser("bob");
  Authkey k = MakeKey("alice", "key.abc");
  ASSERT_EQ(PostAuthkey(k), Status());
  const std::string key = AuthkeyKey("alice", "key.abc");
  EXPECT_EQ(Value(key), k.ToJSON());
  auto events = Entries(kEventPrefix);
  ASSERT_EQ(events.size(), 3u);  // the two users' and the key's
  EXPECT_EQ(Event::FromJSON(events[2].value)->Method, "put");
  EXPECT_EQ(events[2].value.find(R"("resource":"authkey")") != std::string::npos, true);
  EXPECT_EQ(Revision(events[2].key), Revision(key));

  // The same key again (same derived id): 409, nothing written.
  EXPECT_EQ(PostAuthkey(k), Status(409, ""));
  EXPECT_EQ(Count(kEventPrefix), 3);

  // The same key for another user is a record of its own.
  ASSERT_EQ(PostAuthkey(MakeKey("bob", "key.abc")), Status());

  auto got = GetAuthkeyFromDBByUsername("alice", "key.abc");
  ASSERT_EQ(got.code(), 200) << got.error();
  EXPECT_EQ(got->ToJSON(), k.ToJSON());
  EXPECT_EQ(GetAuthkeyFromDBByUsername("alice", "key.zzz").code(), 404);
  EXPECT_FALSE(GetAuthkeyFromDBByUsername("alice", "key.zzz").has_value());

  // A record under the key that names another id.
  ASSERT_TRUE(raw_->Put(AuthkeyKey("alice", "key.other"), k.ToJSON()).ok());
  EXPECT_EQ(GetAuthkeyFromDBByUsername("alice", "key.other").status(), Status(500, "id mismatch"));
  ASSERT_TRUE(raw_->Put(AuthkeyKey("alice", "key.junk"), "[").ok());
  EXPECT_THAT(GetAuthkeyFromDBByUsername("alice", "key.junk").error(), StartsWith("get auth key: "));

  // A key id that begins another's: only the one named goes.
  ASSERT_EQ(PostAuthkey(MakeKey("alice", "key.abcdef")), Status());
  ASSERT_EQ(AdminDeleteAuthkey(k), Status());
  EXPECT_FALSE(Has(key));
  EXPECT_TRUE(Has(AuthkeyKey("alice", "key.abcdef")));
  EXPECT_TRUE(Has(AuthkeyKey("bob", "key.abc")));
  const int64_t events_before = Count(kEventPrefix);
  EXPECT_EQ(AdminDeleteAuthkey(k), Status(404, ""));
  EXPECT_EQ(Count(kEventPrefix), events_before);

  EXPECT_EQ(PostAuthkey(MakeKey("", "key.x")).code, 400);
  EXPECT_EQ(PostAuthkey(MakeKey("alice", "")).code, 400);
}

TEST_F(AuthkeyStoreTest, KeyNeedsItsUserInTheSameTransaction) {
  const int64_t before = Count("korvel");
  EXPECT_EQ(PostAuthkey(MakeKey("ghost", "key.abc")), Status(404, "no such user"));
  EXPECT_EQ(Count("korvel"), before);

  // A key of a deleted user is not kept for the next user of that id.
  AddUser("carol");
  ASSERT_EQ(PostAuthkey(MakeKey("carol", "key.1")), Status());
  auto carol = GetUserFromDB("carol", false);
  ASSERT_EQ(carol.code(), 200);
  ASSERT_EQ(DeleteUser(*carol), Status());
  EXPECT_EQ(PostAuthkey(MakeKey("carol", "key.2")), Status(404, "no such user"));
  AddUser("carol");
  EXPECT_EQ(ListAuthkeysWithSort("", true, "carol", 10).body, "[]");

  // "ab?" is "YWI/" and "ab?cd" is "YWI/Y2Q=": the user of the first
  // is no user of the second's keys.
  AddUser("ab?cd");
  EXPECT_EQ(PostAuthkey(MakeKey("ab?", "key.x")), Status(404, "no such user"));
}

TEST_F(AuthkeyStoreTest, Listings) {
  AddUser("alice");
  AddUser("alicex");
  AddUser("ab?");
  AddUser("ab?cd");
  Page empty = ListAuthkeysWithSort("", false, "nobody", 10);
  EXPECT_EQ(empty.status, Status());
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.count, 0);

  for (const char* id : {"k1", "k2", "k3"}) {
    Authkey k = MakeKey("alice", id);
    if (std::string(id) == "k2") k.Tags = "x";
    ASSERT_EQ(PostAuthkey(k), Status());
  }
  ASSERT_EQ(PostAuthkey(MakeKey("alicex", "k9")), Status());

  Page p = ListAuthkeysWithSort("", true, "alice", 2);
  ASSERT_EQ(p.status, Status());
  EXPECT_EQ(p.total, 3);
  auto ids = nlohmann::json::parse(p.body);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]["id"], "k1");
  Page rest = ListAuthkeysWithSort(p.next_token, true, "alice", 2);
  ASSERT_EQ(rest.count, 1);
  EXPECT_EQ(nlohmann::json::parse(rest.body)[0]["id"], "k3");

  Page tagged = ListAuthkeysByTagFilterWithSort("", false, "x", "alice", 10);
  ASSERT_EQ(tagged.count, 1);
  EXPECT_EQ(nlohmann::json::parse(tagged.body)[0]["id"], "k2");

  // A user id whose encoded form ends in "/" sees its own keys only, in
  // either order and with the tag filter.
  for (const char* user : {"ab?", "ab?cd"}) {
    Authkey k = MakeKey(user, std::string("key.") + user);
    k.Tags = "t";
    ASSERT_EQ(PostAuthkey(k), Status());
  }
  for (bool ascending : {true, false}) {
    Page own = ListAuthkeysWithSort("", ascending, "ab?", 10);
    ASSERT_EQ(own.status, Status());
    EXPECT_EQ(own.total, 1);
    ASSERT_EQ(own.count, 1) << own.body;
    EXPECT_EQ(nlohmann::json::parse(own.body)[0]["id"], "key.ab?");
    Page own_tagged = ListAuthkeysByTagFilterWithSort("", ascending, "t", "ab?", 10);
    ASSERT_EQ(own_tagged.count, 1) << own_tagged.body;
    EXPECT_EQ(nlohmann::json::parse(own_tagged.body)[0]["id"], "key.ab?");
  }
}

}  // namespace
}  // namespace brimlet::db
