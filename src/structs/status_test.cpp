#include "structs/status.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

TEST(Status, WrapPrefixesOnlyFailures) {
  EXPECT_EQ(Status::OK().Wrap("post share"), Status::OK());
  Status s{409, "already exist"};
  EXPECT_EQ(s.Wrap("post share"), (Status{409, "post share: already exist"}));
  EXPECT_EQ(Status(304, "").Wrap("x").code, 304);
}

TEST(Status, PathErrorForms) {
  EXPECT_EQ(PathError("load config file", "/a/b.json", "no such file"),
            "load config file /a/b.json: no such file");
  EXPECT_EQ(PathError("db", "", "context deadline exceeded"),
            "db : context deadline exceeded");
}

TEST(Result, CarriesValueOrStatus) {
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad(Status{404, "no such user"});
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.code(), 404);
  EXPECT_FALSE(bad.has_value());
  // A success status without a value keeps its code, but an ok result
  // always holds its value: this one does not read as ok.
  Result<int> unchanged(Status{304, ""});
  EXPECT_FALSE(unchanged.ok());
  EXPECT_EQ(unchanged.code(), 304);
  EXPECT_FALSE(unchanged.has_value());
  Result<int> valued(7, Status{304, ""});
  EXPECT_TRUE(valued.ok());
  EXPECT_EQ(*valued, 7);
}

}  // namespace
}  // namespace brimlet
