/*
 * Checks path cleaning and joining against exact expected texts.
 */
#include "structs/slashpath.h"

#include <gtest/gtest.h>

namespace brimlet::structs {
namespace {

TEST(PathClean, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},  {"a/b/../c", "a/c"},
      {"/../x", "/x"},     {"../../x", "../../x"}, {"a/../..", ".."},
      {"/a/b/../../..", "/"}, {"abc/..", "."},  {"/data/", "/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << c.in;
}

TEST(PathJoin, EmptyPartsDropOut) {
  EXPECT_EQ(PathJoin("/in", "a.csv"), "/in/a.csv");
  EXPECT_EQ(PathJoin("", "a/../b"), "b");
  EXPECT_EQ(PathJoin("/in/", ""), "/in");
  EXPECT_EQ(PathJoin("", ""), "");
  // The join gives "///data" before cleaning, and the run of slashes shrinks to one.
  EXPECT_EQ(PathJoin("/", "/data"), "/data");
  // In "/in/../../etc" the first ".." removes "in" and the second has nothing left to remove at
  // the root.
  EXPECT_EQ(PathJoin("/in", "../../etc"), "/etc");
}

}  // namespace
}  // namespace brimlet::structs
