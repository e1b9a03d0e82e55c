// The user cache against a real store: what this process writes is seen by
// the next read; what another node writes (a raw client here) arrives by
// the watch, long before the entries would age out; a watch that ends
// drops everything and the cache comes back with the watch.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "db/password.h"
#include "db/user.h"
#include "db/user_cache.h"
#include "testing/helpers.h"
#include "testing/user_testing.h"
#include "structs/encoding.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;

std::string BasicOf(const std::string& id, const std::string& password) {
  return "Basic " + structs::Base64StdEncode(id + ":" + password);
}

using brimlet::testing::Eventually;

class UserCache : public storetest::StoreTest {
 protected:
  void SetUp() override {
    storetest::StoreTest::SetUp();
    // Entries would outlive every test: what a test sees fresh came from a
    // write of this process or from the watch.
    StartUserCache({.ttl = std::chrono::minutes(10)});
    ASSERT_TRUE(Eventually([] { return GetUserCacheStats().live; }));
  }
  void TearDown() override {
    StopUserCache();
    storetest::StoreTest::TearDown();
  }

  // Authenticates until the answer comes from the cache (a fill that a
  // watch event overtook, such as the echo of the test's own write, is
  // not kept, so the first reads may go to the store).
  Result<User> AuthTwice(const std::string& cred) {
    std::optional<Result<User>> served;
    if (Eventually([&] {
          const uint64_t hits = GetUserCacheStats().hits;
          auto u = AuthenBasic(cred);
          if (GetUserCacheStats().hits <= hits) return false;
          served.emplace(std::move(u));
          return true;
        })) {
      return std::move(*served);
    }
    ADD_FAILURE() << "never served from the cache";
    return AuthenBasic(cred);
  }
};

TEST_F(UserCache, WritesOfThisProcessAreSeenByTheNextRead) {
  ASSERT_TRUE(storetest::PostTestUser("ann", "d1", UserRole::kRegular, "old-pass").ok());
  ASSERT_TRUE(AuthTwice(BasicOf("ann", "old-pass")).ok());

  // A new password: the old one fails at once, the new one works.
  auto stored = GetUserFromDB("ann", false);
  ASSERT_TRUE(stored.ok());
  User u = *stored;
  u.Salt = SecretToken("salt-2");
  u.Password = SecretToken(Passwordify("new-pass", "salt-2"));
  ASSERT_TRUE(PutUser("d1", u).ok());
  EXPECT_EQ(AuthenBasic(BasicOf("ann", "old-pass")).status().code, 401);
  EXPECT_TRUE(AuthTwice(BasicOf("ann", "new-pass")).ok());

  // A role change without a new password.
  u.Password = SecretToken("");
  u.Role = UserRole::kAdmin;
  ASSERT_TRUE(PutUser("d1", u).ok());
  auto got = AuthenBasic(BasicOf("ann", "new-pass"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->Role, UserRole::kAdmin);

  // Deleted: no such user, also for the record read along by another.
  ASSERT_TRUE(storetest::PostTestUser("bob", "d1", UserRole::kAdmin, "bob-pass").ok());
  ReadAlong along;
  ASSERT_TRUE(AuthenBasic(BasicOf("bob", "bob-pass"), {UserKey("ann")}, &along).ok());
  ASSERT_TRUE(along[UserKey("ann")].has_value());
  ASSERT_TRUE(DeleteUser(*got).ok());
  EXPECT_EQ(AuthenBasic(BasicOf("ann", "new-pass")).status().code, 404);
  along.clear();
  ASSERT_TRUE(AuthenBasic(BasicOf("bob", "bob-pass"), {UserKey("ann")}, &along).ok());
  EXPECT_FALSE(along[UserKey("ann")].has_value());

  // Created again (an absent user was held as absent).
  ASSERT_TRUE(storetest::PostTestUser("ann", "d1", UserRole::kRegular, "third").ok());
  EXPECT_TRUE(AuthenBasic(BasicOf("ann", "third")).ok());
}

TEST_F(UserCache, WritesOfAnotherNodeArriveByTheWatch) {
  ASSERT_TRUE(storetest::PostTestUser("cy", "d1", UserRole::kRegular, "cy-pass").ok());
  ASSERT_TRUE(AuthTwice(BasicOf("cy", "cy-pass")).ok());

  // Another node changes the password: the stored secret is
  // "<hash>.<salt>".
  ASSERT_TRUE(raw_->Put(UserSecretKey("cy"), Passwordify("other", "s9") + ".s9").ok());
  EXPECT_TRUE(Eventually([] { return AuthenBasic(BasicOf("cy", "cy-pass")).status().code == 401; }));
  EXPECT_TRUE(AuthenBasic(BasicOf("cy", "other")).ok());

  // ... and removes the user.
  ASSERT_TRUE(AuthTwice(BasicOf("cy", "other")).ok());
  ASSERT_TRUE(raw_->Delete(UserKey("cy")).ok());
  EXPECT_TRUE(Eventually([] { return AuthenBasic(BasicOf("cy", "other")).status().code == 404; }));
}

TEST_F(UserCache, AnEndedWatchDropsEverythingUntilItRunsAgain) {
  ASSERT_TRUE(storetest::PostTestUser("dee", "d1", UserRole::kRegular, "dee-pass").ok());
  ASSERT_TRUE(AuthTwice(BasicOf("dee", "dee-pass")).ok());
  const uint64_t drops = GetUserCacheStats().drops;

  BreakUserCacheWatches();
  ASSERT_TRUE(Eventually([&] { return GetUserCacheStats().drops > drops; }));
  // What changed while the watch was away is read from the store.
  ASSERT_TRUE(raw_->Put(UserSecretKey("dee"), Passwordify("moved", "s1") + ".s1").ok());
  EXPECT_EQ(AuthenBasic(BasicOf("dee", "dee-pass")).status().code, 401);
  ASSERT_TRUE(Eventually([] { return GetUserCacheStats().live; }));
  EXPECT_TRUE(AuthTwice(BasicOf("dee", "moved")).ok());

  // The new watch delivers changes again.
  ASSERT_TRUE(raw_->Put(UserSecretKey("dee"), Passwordify("again", "s2") + ".s2").ok());
  EXPECT_TRUE(Eventually([] { return AuthenBasic(BasicOf("dee", "again")).ok(); }));
  EXPECT_EQ(AuthenBasic(BasicOf("dee", "moved")).status().code, 401);
}

TEST_F(UserCache, StoppedServesNothing) {
  ASSERT_TRUE(storetest::PostTestUser("eve", "d1", UserRole::kRegular, "eve-pass").ok());
  ASSERT_TRUE(AuthTwice(BasicOf("eve", "eve-pass")).ok());
  StopUserCache();
  EXPECT_FALSE(GetUserCacheStats().live);
  ASSERT_TRUE(raw_->Put(UserSecretKey("eve"), Passwordify("x1", "s1") + ".s1").ok());
  EXPECT_EQ(AuthenBasic(BasicOf("eve", "eve-pass")).status().code, 401);
}

}  // namespace
}  // namespace brimlet::db
