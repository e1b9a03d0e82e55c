/*
 * Checks ShellMatch against a table of answers, then its handling of malformed patterns together
 * with ShellPatternCheck, and last its running time on many stars. The two functions must agree: a
 * pattern that the check rejects may not match any of the texts tried. Several rows differ on
 * purpose from the Glob rules, such as "**" stopping at "/" and "^" negating a class.
 */
#include <gtest/gtest.h>

#include "filters/filters.h"

namespace brimlet::filters {
namespace {

TEST(ShellMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // The escaped "-" in "[x\-z]" is a plain member, so the class holds "x", "-" and "z" and refuses
  // "y".
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*", "a/b", false},
      {"**", "a/b", false},  // no double star here
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"a*/b", "abc/b", true},
      {"a*b*c*d", "axbxcxd", true},
      {"a*b*c*d", "axbxcx/d", false},
      {"*x", "xxx", true},
      {"*a*b", "aab", true},
      {"*.jpg", "photo.jpg", true},
      {"*.jpg", "photo.jpeg", false},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "é", true},
      {"??", "é", false},
      {"a?c", "abc", true},
      {"[abc]", "b", true},
      {"[a-c]x", "cx", true},
      {"[a-c]", "d", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[!a]", "!", true},  // "!" is an ordinary class member here
      {"[!a]", "b", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-z]", "y", false},
      {"[é-ë]", "ê", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"[*]", "*", true},
      {"[*]x*", "*xyz", true},
      {"text/*", "text/plain", true},
      {"{a,b}", "{a,b}", true},  // no braces here
      {"-", "-", true},
      {"]", "]", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellMatch(c.pattern, c.text), c.want)
        << "pattern " << c.pattern << " text " << c.text;
  }
}

// Unescaped "-" and "]" are not accepted as class members, so "[-a]", "[a-]" and "[]a]" are errors
// here.
TEST(ShellMatch, MalformedPatternsMatchNothing) {
  const char* bad[] = {
      "[",     "[a",   "[]",   "[^]",  "[]a]", "[-a]",  "[a-]", "[a-b-c]",
      "\\",    "ab\\", "[a\\", "[\\",  "*[",   "x*[a-", "[\xFF]",
  };
  for (const char* p : bad) {
    EXPECT_EQ(ShellPatternCheck(p), (Status{400, "syntax error in pattern"})) << p;
    for (const char* text : {"", "a", "[", "]", "-", "x", "ab\\", "*["}) {
      EXPECT_FALSE(ShellMatch(p, text)) << "pattern " << p << " text " << text;
    }
  }
  // A fault after the point where a mismatch is already certain still
  // makes the whole pattern match nothing.
  EXPECT_FALSE(ShellMatch("b[", "a"));
  // The star could already take "bc", yet the open class makes the whole pattern fail.
  EXPECT_FALSE(ShellMatch("a*[", "abc"));
  // ...and the same patterns without the fault do match.
  EXPECT_TRUE(ShellMatch("a*", "abc"));
  for (const char* p : {"", "*", "a?c", "[a-c]*", "\\[x]", "[^a]"}) {
    EXPECT_TRUE(ShellPatternCheck(p).ok()) << p;
  }
}

TEST(ShellMatch, NoExponentialBacktracking) {
  const std::string text(300, 'a');
  std::string p;
  // The first 39 stars take nothing and the last one walks to the final letter. With "b" added,
  // the last chunk is "ab", which is sought once through the remaining 261 letters.
  for (int i = 0; i < 40; ++i) p += "*a";
  EXPECT_TRUE(ShellMatch(p, text));
  EXPECT_FALSE(ShellMatch(p + "b", text));
}

}  // namespace
}  // namespace brimlet::filters
