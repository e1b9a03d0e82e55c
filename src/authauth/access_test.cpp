// The restrictions of bearer claims against specs and single paths.
#include "authauth/access.h"

#include "db/session.h"

#include <gtest/gtest.h>

#include <memory>

namespace brimlet::authauth {
namespace {

using db::TransferAction;

db::Session SessionOf(TransferAction action) {
  db::Session s;
  s.Spec = std::make_shared<db::Spec>();
  s.Spec->Action = action;
  s.Spec->Source.Share = "src-share";
  s.Spec->Dest.Share = "dst-share";
  return s;
}

TEST(JWTShareAccess, EachSideAgainstItsShare) {
  struct Case {
    TransferAction action;
    const char* src;  // the token's "src" "share"
    const char* dst;  // the token's "dst" "share"
    const char* local;
    const char* remote;
  } cases[] = {
      {TransferAction::kUpload, "", "", "", ""},
      {TransferAction::kUpload, "src-share", "dst-share", "", ""},
      {TransferAction::kUpload, "other", "", "source share access is not authorized", ""},
      {TransferAction::kUpload, "", "other", "", "dest share access is not authorized"},
      {TransferAction::kDownload, "other", "", "", "source share access is not authorized"},
      {TransferAction::kDownload, "", "other", "dest share access is not authorized", ""},
      {TransferAction::kDownload, "src-share", "dst-share", "", ""},
  };
  for (const auto& c : cases) {
    db::Session s = SessionOf(c.action);
    db::JWTToken t;
    t.Source.Share = c.src;
    t.Dest.Share = c.dst;
    Status local = jwtLocalShareAccess(&t, s);
    Status remote = JWTRemoteShareAccess(&t, s);
    EXPECT_EQ(local.error, c.local) << db::String(c.action) << " " << c.src << "/" << c.dst;
    EXPECT_EQ(remote.error, c.remote) << db::String(c.action) << " " << c.src << "/" << c.dst;
    if (!local.ok()) {
      EXPECT_EQ(local.code, 403);
    }
    if (!remote.ok()) {
      EXPECT_EQ(remote.code, 403);
    }
  }
  // No claims (a Basic credential): nothing is restricted.
  db::Session s = SessionOf(TransferAction::kUpload);
  EXPECT_TRUE(jwtLocalShareAccess(nullptr, s).ok());
  EXPECT_TRUE(JWTRemotePathsAccess(nullptr, s).ok());
}

TEST(JWTPathsAccess, ActionMustMatchTheSpec) {
  db::Session s = SessionOf(TransferAction::kUpload);
  db::JWTToken t;
  t.Action = "download";
  EXPECT_EQ(jwtLocalPathsAccess(&t, s).error, "action is not authorized");
  EXPECT_EQ(JWTRemotePathsAccess(&t, s).error, "action is not authorized");
  t.Action = "upload";
  EXPECT_TRUE(jwtLocalPathsAccess(&t, s).ok());
  t.Action = "";
  EXPECT_TRUE(JWTRemotePathsAccess(&t, s).ok());
}

TEST(JWTPathsAccess, EveryRequestedSourcePathMustMatch) {
  struct Case {
    const char* token_cd;
    std::vector<std::string> patterns;
    const char* spec_cd;
    std::vector<std::string> paths;
    bool pass;
  } cases[] = {
      // Every requested path must be allowed: b.txt is not.
      {"", {"/in/*.csv"}, "/in", {"a.csv", "b.txt"}, false},
      {"", {"/in/*.csv"}, "/in", {"a.csv", "c.csv"}, true},
      // Token patterns are relative to the token's cd.
      {"/in", {"*.csv"}, "/in", {"a.csv"}, true},
      {"/in", {"*.csv"}, "/", {"in/a.csv"}, true},
      // "*" stops at "/".
      {"/in", {"*.csv"}, "/in", {"sub/a.csv"}, false},
      // ".." cannot climb out of what is allowed.
      {"/in", {"*"}, "/in", {"../etc/passwd"}, false},
      // No token patterns, or no requested paths: nothing to refuse.
      {"/in", {}, "/", {"anything"}, true},
      {"/in", {"*.csv"}, "/in", {}, true},
      // Empty entries are skipped on both sides.
      {"", {"", "/x/*"}, "/x", {"", "a"}, true},
      // A malformed pattern matches nothing.
      {"", {"/in/[a"}, "/in", {"a"}, false},
  };
  for (const auto& c : cases) {
    db::Session s = SessionOf(TransferAction::kUpload);
    s.Spec->Source.CD = c.spec_cd;
    s.Spec->Source.Paths = c.paths;
    db::JWTToken t;
    t.Source.CD = c.token_cd;
    t.Source.Paths = c.patterns;
    Status st = jwtLocalPathsAccess(&t, s);
    EXPECT_EQ(st.ok(), c.pass) << c.token_cd << " " << c.spec_cd << " " << st.error;
    if (!c.pass) {
      EXPECT_EQ(st.error, "source path access is not authorized");
    }
    // The served end of a download tests the same source paths.
    s.Spec->Action = TransferAction::kDownload;
    EXPECT_EQ(JWTRemotePathsAccess(&t, s).ok(), c.pass);
  }
}

TEST(JWTPathsAccess, PathPairsOnBothSides) {
  db::Session s = SessionOf(TransferAction::kUpload);
  s.Spec->Source.CD = "/in";
  s.Spec->Source.PathPairs = {{"a.csv", "/out/a.csv"}};
  db::JWTToken t;
  t.Source.PathPairs = {{"/in/*.csv", "/out/*"}};
  // Local side of an upload: the sources; served side: the destinations.
  EXPECT_TRUE(jwtLocalPathsAccess(&t, s).ok());
  EXPECT_TRUE(JWTRemotePathsAccess(&t, s).ok());
  s.Spec->Source.PathPairs = {{"a.csv", "/elsewhere/a.csv"}};
  EXPECT_TRUE(jwtLocalPathsAccess(&t, s).ok());
  EXPECT_EQ(JWTRemotePathsAccess(&t, s).error, "dest path access is not authorized");
  // The destination path itself, cleaned, no folder joined.
  s.Spec->Source.PathPairs.clear();
  t.Source.PathPairs.clear();
  t.Dest.Path = "/out/*";
  s.Spec->Dest.Path = "/out//x/../y";
  EXPECT_TRUE(JWTRemotePathsAccess(&t, s).ok());
  s.Spec->Dest.Path = "/out/x/y";
  EXPECT_EQ(JWTRemotePathsAccess(&t, s).error, "dest path access is not authorized");
  // The local side of a download is the destination.
  s.Spec->Action = TransferAction::kDownload;
  EXPECT_EQ(jwtLocalPathsAccess(&t, s).error, "dest path access is not authorized");
}

TEST(JWTPathsAccessPath, PatternJoinedToTheRootedCD) {
  db::JWTToken t;
  t.Source.Paths = {"data/*.csv"};
  EXPECT_TRUE(JWTPathsAccessPath(&t, "/data/a.csv").ok());
  EXPECT_EQ(t.Source.CD, "/");  // the empty cd is kept as the root
  Status st = JWTPathsAccessPath(&t, "/data/sub/a.csv");
  EXPECT_EQ(st.error, "path access is not authorized");
  EXPECT_EQ(st.code, 403);
  EXPECT_EQ(JWTPathsAccessPath(&t, "/data/x/../../data/b.csv").error, "");
  EXPECT_TRUE(JWTPathsAccessPath(nullptr, "/anything").ok());
  db::JWTToken open;
  EXPECT_TRUE(JWTPathsAccessPath(&open, "/anything").ok());
}

TEST(JWTPathsAccessPathForBrowse, WholePathElementsOnly) {
  struct Case {
    const char* cd;
    const char* pattern;
    const char* path;
    bool pass;
  } cases[] = {
      {"", "data", "/data", true},
      {"", "data", "/data/x", true},
      {"", "data", "/data/", true},
      {"", "data", "/database", false},  // a plain text prefix would admit it
      {"", "data", "/dat", false},
      {"", "data", "/other", false},
      {"", "data", "/data/../other", false},
      {"/home", "u1", "/home/u1/f", true},
      {"/home", "u1", "/home/u10", false},
      {"", "/", "/anything/below", true},
  };
  for (const auto& c : cases) {
    db::JWTToken t;
    t.Source.CD = c.cd;
    t.Source.Paths = {c.pattern};
    Status st = JWTPathsAccessPathForBrowse(&t, c.path);
    EXPECT_EQ(st.ok(), c.pass) << c.cd << " " << c.pattern << " " << c.path;
    if (!c.pass) {
      EXPECT_EQ(st.error, "path access is not authorized");
    }
  }
}

}  // namespace
}  // namespace brimlet::authauth
