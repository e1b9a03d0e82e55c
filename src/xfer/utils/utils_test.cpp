/*
 * Checks path joining against a table and the scope test, then feeds one spec through PopPaths and
 * drains list 0 to compare order and contents. The spec is shared by the PopPaths cases and
 * emptied step by step, so their order matters.
 */
#include "xfer/utils/utils.h"

#include <gtest/gtest.h>

#include "db/session.h"

namespace brimlet::xfer::utils {
namespace {

TEST(JoinPath, Table) {
  struct {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"/srv", "~/a/../b", "/srv/b"}, {"/srv", "a", "/srv/a"},   {"/srv", "/a", "/srv/a"},
      {"/srv", "../x", "/x"},         {"/srv", "~/../../etc", "/etc"}, {"/srv", "", "/srv"},
      {"", "a/b", "a/b"},             {"/srv/", "a//b/", "/srv/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.base, c.path), c.want) << c.base << " " << c.path;
  // What JoinPath puts outside the current folder, the scope test refuses.
  EXPECT_TRUE(storage::OutofScope(JoinPath("/srv", "../x"), "/srv"));
  EXPECT_TRUE(storage::OutofScope(JoinPath("/srv", "~/../../etc"), "/srv"));
  // The "~" is replaced even without a slash after it, giving "/srvx", which begins with the text
  // "/srv" but is not inside that folder.
  EXPECT_TRUE(storage::OutofScope(JoinPath("/srv", "~x"), "/srv"));
  EXPECT_FALSE(storage::OutofScope(JoinPath("/srv", "~/ok"), "/srv"));
}

// Pops until list 0 yields nothing, so call it after PopPaths has closed the list.
std::vector<std::pair<std::string, std::string>> Drain(storage::PathList& l) {
  std::vector<std::pair<std::string, std::string>> out;
  while (auto pp = l.Pop(0)) {
    EXPECT_EQ(pp->Size, -1);
    out.emplace_back(pp->SRC, pp->Path);
  }
  return out;
}

TEST(PopPaths, FolderAndSingleFileShares) {
  db::Session s;
  s.Spec = std::make_shared<db::Spec>();
  // The trailing slash stays in SRC, yet the destination still ends in "b".
  s.Spec->Source.Paths = {"/data/a", "/data/b/"};
  s.Spec->Source.PathPairs = {{"/x/y", "/dst/y2"}, {"/x/z", "/dst/z2"}};
  s.Spec->Dest.Path = "/in";
  using V = std::vector<std::pair<std::string, std::string>>;
  {
    storage::PathList l(2, 1);
    PopPaths(l, s, true, "/share");
    EXPECT_EQ(Drain(l), (V{{"/data/a", "/in/a"}, {"/data/b/", "/in/b"}, {"/x/y", "/dst/y2"},
                           {"/x/z", "/dst/z2"}}));
    l.Idle(0);
    EXPECT_TRUE(l.Done());  // closed
  }
  {
    storage::PathList l(2, 1);
    PopPaths(l, s, false, "/share/file.bin");
    EXPECT_EQ(Drain(l), (V{{"", "/dst/y2"}}));  // the first pair only
  }
  // With no pairs left, the destination comes from Dest.Path and the last component of cd: "/in"
  // and "file.bin".
  s.Spec->Source.PathPairs.clear();
  {
    storage::PathList l(2, 1);
    PopPaths(l, s, false, "/share/file.bin");
    EXPECT_EQ(Drain(l), (V{{"", "/in/file.bin"}}));
  }
  // With both sources empty nothing is pushed, but the list must still reach Done.
  s.Spec->Source.Paths.clear();
  {
    storage::PathList l(2, 1);
    PopPaths(l, s, false, "/share/file.bin");
    EXPECT_TRUE(Drain(l).empty());
    l.Idle(0);
    EXPECT_TRUE(l.Done());
  }
}

}  // namespace
}  // namespace brimlet::xfer::utils
