/*
 * Checks ParseGetOp through its results alone: a table of texts with the fields expected from
 * each, then keys that must be refused with a fixed start of the error text, and a Base64-like key
 * that must pass.
 */
#include "kv/getop.h"

#include <gtest/gtest.h>

namespace brimlet::kv {
namespace {

TEST(GetOpTest, Words) {
  using Pick = GetOp::Pick;
  struct Case {
    const char* text;
    std::string key;
    int64_t limit;
    bool serializable, count_only, keys_only;
    Pick pick;
  };
  // In the lastKey row the limit is first read as 10, then set to 1. In "k?a=1?b" only the first
  // "?" splits, so the second belongs to the value of a, a word that sets no field.
  const Case cases[] = {
      {"korvel/a", "korvel/a", 0, false, false, false, Pick::kAll},
      {"korvel/a?", "korvel/a", 0, false, false, false, Pick::kAll},
      {"k?limit=5", "k", 5, false, false, false, Pick::kAll},
      {"k?limit=+7", "k", 0, false, false, false, Pick::kAll},  // " 7"
      {"k?limit=%2B7", "k", 7, false, false, false, Pick::kAll},
      {"k?limit=five", "k", 0, false, false, false, Pick::kAll},
      {"k?limit=5x", "k", 0, false, false, false, Pick::kAll},
      {"k?limit=-3", "k", -3, false, false, false, Pick::kAll},
      {"k?limit=2&limit=9", "k", 2, false, false, false, Pick::kAll},
      {"k?serializable=false", "k", 0, true, false, false, Pick::kAll},
      {"k?serializable=", "k", 0, false, false, false, Pick::kAll},
      {"k?countonly=0&keyonly=0", "k", 0, false, true, true, Pick::kAll},
      {"k?lastKey=1&limit=10", "k", 1, false, false, false, Pick::kLastKey},
      {"k?firstKey=1&lastKey=1", "k", 1, false, false, false, Pick::kFirstKey},
      {"k?LIMIT=4&prefix=true", "k", 0, false, false, false, Pick::kAll},
      {"k?limit=%34%32", "k", 42, false, false, false, Pick::kAll},
      {"k?limit=%zz&keyonly=1", "k", 0, false, false, true, Pick::kAll},  // bad pair dropped
      {"k?keyonly=+", "k", 0, false, false, true, Pick::kAll},            // "+" is a blank
      {"k?a=1?b", "k", 0, false, false, false, Pick::kAll},
  };
  for (const auto& c : cases) {
    // Adds the row's text to a failure message, since all rows share the checks below.
    SCOPED_TRACE(c.text);
    auto op = ParseGetOp(c.text);
    // Has to end the test on failure, because the checks below read the value that op holds only
    // on success.
    ASSERT_TRUE(op.ok()) << op.error();
    EXPECT_EQ(op->key, c.key);
    EXPECT_EQ(op->limit, c.limit);
    EXPECT_EQ(op->serializable, c.serializable);
    EXPECT_EQ(op->count_only, c.count_only);
    EXPECT_EQ(op->keys_only, c.keys_only);
    EXPECT_EQ(op->pick, c.pick);
  }
}

TEST(GetOpTest, RefusesKeysNoStoreKeyHolds) {
  for (const char* bad : {"korvel/a%20b", "korvel/a#frag", "korvel/a\nb", "korvel/\x7f"}) {
    auto op = ParseGetOp(bad);
    EXPECT_FALSE(op.ok()) << bad;
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // quoted text after it unchecked.
    EXPECT_EQ(op.error().rfind("db : invalid get op", 0), 0u) << op.error();
  }
  // Base64 text of keys is fine, "+", "/" and "=" included.
  EXPECT_TRUE(ParseGetOp("korvel/usr/YW+/Yg==?limit=1").ok());
}

}  // namespace
}  // namespace brimlet::kv
