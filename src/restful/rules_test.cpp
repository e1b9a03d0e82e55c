/*
 * Checks creatorRank, isShareAdmin and popPolicies against a test store holding users of three
 * roles. Callers are built in memory and need not be stored: only a record's creator is looked up,
 * and policies are found by their subject's name. Grant therefore can give permissions to users
 * and groups that exist nowhere else.
 */
#include "restful/rules.h"

#include <gtest/gtest.h>

#include "db/policy.h"
#include "testing/user_testing.h"

namespace brimlet::restful {
namespace {

using db::PermissionEnum;
using db::UserRole;

class Rules : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here.
    if (HasFatalFailure()) return;
    for (auto [id, role] : std::vector<std::pair<std::string, UserRole>>{
             {"boss", UserRole::kSuper}, {"adm", UserRole::kAdmin}, {"reg", UserRole::kRegular}}) {
      ASSERT_TRUE(db::storetest::PostTestUser(id, "d", role, "pw").ok()) << id;
    }
    share_.ID = "sh";
    share_.Storage = "st";
    share_.Domain = "d";
  }

  void Grant(const std::string& subject, const std::string& share, std::vector<PermissionEnum> perms) {
    db::Policy p;
    p.ID = "p-" + subject + "-" + share;
    p.Subject = subject;
    p.Sharename = share;
    p.Permissions = std::move(perms);
    p.Domain = "d";
    p.Createdby = "adm";
    p.Lastupdatedby = "adm";
    // "sh" lies in storage "st"; a wildcard policy is posted with "*" as its storage too.
    ASSERT_TRUE(db::PostPolicy(share == "sh" ? "st" : share, p).ok()) << p.ID;
  }

  static db::User Caller(const std::string& id, UserRole role) {
    db::User u;
    u.ID = id;
    u.Role = role;
    u.Domain = "d";
    return u;
  }

  db::Share share_;
};

TEST_F(Rules, CreatorRankRefusesLowerRoles) {
  EXPECT_EQ(creatorRank(Caller("adm", UserRole::kAdmin), "boss"), Status(403, "created by higher rank user"));
  // Equal rank passes, as only a strictly lower role is refused.
  EXPECT_TRUE(creatorRank(Caller("adm", UserRole::kAdmin), "adm").ok());
  EXPECT_TRUE(creatorRank(Caller("adm", UserRole::kAdmin), "reg").ok());
  // The creator is read before roles are compared, so even the highest caller gets the 404.
  EXPECT_EQ(creatorRank(Caller("boss", UserRole::kSuper), "gone"), Status(404, "no such user"));
}

TEST_F(Rules, ShareAdminByRoleOrByStarPolicies) {
  Grant("u-share", "sh", {PermissionEnum::kAll});
  Grant("u-any", "*", {PermissionEnum::kAll});
  Grant("u-mixed", "sh", {PermissionEnum::kRead});
  Grant("u-mixed", "*", {PermissionEnum::kAll});
  Grant("u-read", "sh", {PermissionEnum::kRead, PermissionEnum::kList});
  Grant("g1", "sh", {PermissionEnum::kAll});
  struct Case {
    std::string id;
    UserRole role;
    std::vector<std::string> groups;
    bool admin;
    // Groups count only when the issuer is an admin or above, hence this default; the last case
    // lowers it.
    UserRole issuer_role = UserRole::kAdmin;  // who signed the token with the groups
  };
  const Case cases[] = {
      {"adm", UserRole::kAdmin, {}, true},
      {"u-share", UserRole::kRegular, {}, true},
      {"u-any", UserRole::kRegular, {}, true},
      // An entry for the share decides; "*" is looked at only without one.
      {"u-mixed", UserRole::kRegular, {}, false},
      {"u-read", UserRole::kRegular, {}, false},
      {"nobody", UserRole::kRegular, {}, false},
      {"member", UserRole::kRegular, {"g1"}, true},
      {"member", UserRole::kInvalid, {"g2"}, false},
      // Groups named by a token the user signed itself count for nothing.
      {"member", UserRole::kRegular, {"g1"}, false, UserRole::kRegular},
  };
  for (const auto& c : cases) {
    // A fresh user for each case, because popPolicies appends to the user's map and permissions
    // would carry over.
    db::User u = Caller(c.id, c.role);
    if (!c.groups.empty()) {
      u.JWT.emplace();
      u.JWT->GroupIDs = c.groups;
    }
    const db::User issuer = Caller("issuer", c.issuer_role);
    auto r = isShareAdmin(u, issuer, share_);
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error();
    EXPECT_EQ(*r, c.admin) << c.id;
  }
  // No token here, so the user can stand as its own authorizer. The read on "sh" and the "*"
  // permission on "*" stay under separate keys, which is why u-mixed is no admin of "sh" above.
  db::User mixed = Caller("u-mixed", UserRole::kRegular);
  ASSERT_TRUE(popPolicies(mixed, mixed, share_).ok());
  EXPECT_EQ(mixed.Policies["sh"], std::vector<PermissionEnum>{PermissionEnum::kRead});
  EXPECT_EQ(mixed.Policies["*"], std::vector<PermissionEnum>{PermissionEnum::kAll});
}

}  // namespace
}  // namespace brimlet::restful
