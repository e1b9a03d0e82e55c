#include "db/keys.h"

#include <gtest/gtest.h>

#include "structs/encoding.h"

namespace brimlet::db {
namespace {

// The subtree of a key: the key itself and every key below key + "/".
bool InSubtree(const std::string& key, const std::string& other) {
  return other == key || other.rfind(key + "/", 0) == 0;
}

TEST(Join, PathCleaningOfPlainParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"a", "", "b"}, "a/b"},
      {{"", ""}, "."},
      {{}, "."},
      {{"/x", "y"}, "/x/y"},
      {{"a", "..", "b"}, "b"},
      {{"", "korvel/usrm", "dXNlcg=="}, "korvel/usrm/dXNlcg=="},
      {{"korvel/usrm/", "dXNlcg=="}, "korvel/usrm/dXNlcg=="},
      {{"korvel//pol/./dom", "ZA==", "", "dQ==", "Kioq", "Kioq"},
       "korvel/pol/dom/ZA==/dQ==/Kioq/Kioq"},
      {{"/..", "x"}, "/x"},
      {{"..", "x"}, "../x"},
      {{"a/b", "..", ".."}, "."},
      {{"korvel/job/ZA==", "delete", "."}, "korvel/job/ZA==/delete"},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.parts.begin(), c.parts.end());
    EXPECT_EQ(JoinParts(views), c.want) << ::testing::PrintToString(c.parts);
  }
  EXPECT_EQ(Join("korvel/usrm", std::string("eA==")), "korvel/usrm/eA==");
}

// Standard Base64 can hold "/": such a segment stays as it is, so no record
// owns the subtree of another.
TEST(Join, EncodedSegmentsWithSlashStayWhole) {
  const std::string short_id = structs::Base64StdEncode("ab?");
  const std::string long_id = structs::Base64StdEncode("ab?cd");
  ASSERT_EQ(short_id, "YWI/");
  ASSERT_EQ(long_id, "YWI/Y2Q=");
  const std::string k1 = Join("korvel/usrm", short_id);
  const std::string k2 = Join("korvel/usrm", long_id);
  EXPECT_EQ(k1, "korvel/usrm/YWI/");
  EXPECT_EQ(k2, "korvel/usrm/YWI/Y2Q=");
  EXPECT_FALSE(InSubtree(k1, k2));
  EXPECT_FALSE(InSubtree(k2, k1));

  // The same in a key with more segments after the encoded one.
  const std::string d1 = Join("korvel/usr/dom", short_id, "dXNlcg==");
  const std::string d2 = Join("korvel/usr/dom", long_id, "dXNlcg==");
  EXPECT_EQ(d1, "korvel/usr/dom/YWI//dXNlcg==");
  EXPECT_EQ(d2, "korvel/usr/dom/YWI/Y2Q=/dXNlcg==");
  EXPECT_FALSE(InSubtree(Join("korvel/usr/dom", short_id), d2));
  EXPECT_TRUE(InSubtree(Join("korvel/usr/dom", short_id), d1));

  // A "//" inside a segment is kept too.
  EXPECT_EQ(Join("a", "p//q"), "a/p//q");
}

}  // namespace
}  // namespace brimlet::db
