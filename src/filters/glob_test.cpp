/*
 * Checks Glob::Compile and Match in two ways: against tables with the answers written out, and
 * against a second, simpler matcher on random patterns. A table row goes through RunCases, which
 * compiles the pattern and then matches it. In the random test RandomPattern builds a pattern,
 * Expand turns its braces into plain strings, and SlowMatch tries these in turn until one fits;
 * both rely on ClassEnd to agree on where a class closes. These helpers do not validate their
 * input, so a pattern must have passed Compile before it reaches Reference.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.h"

namespace brimlet::filters {
namespace {

struct Case {
  const char* pattern;
  const char* path;
  bool want;
};

// A failed ASSERT leaves this function, not the test that called it, so the rows after a pattern
// that does not compile are skipped. It has to come before g is dereferenced.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result<Glob> g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern << ": " << g.error();
    EXPECT_EQ(g->Match(c.path), c.want)
        << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(Glob, StarsAndQuestionMarks) {
  RunCases({
      {"*.txt", "b.txt", true},
      {"*.txt", "a/b.txt", false},
      {"**.txt", "b.txt", true},
      {"**.txt", "a/b.txt", true},
      {"**.txt", "a/b.txt/c", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/*", "a/", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a/", true},
      {"a/**", "a", false},
      {"*", "", true},
      {"**", "", true},
      {"*", "/", false},
      {"**", "/", true},
      {"", "", true},
      {"", "a", false},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"???", "ab", false},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"*a*b*", "xaxbx", true},
      {"*a*b*", "xbxax", false},
      {"*a*", "x/a", false},
      {"***", "a/b", true},  // more than two stars cross "/" too
      {"a**b", "a/x/b", true},
      {"a*b", "a/b", false},
  });
}

TEST(Glob, DoubleStarBetweenSeparators) {
  // "**" is a plain run; it does not also stand for "nothing and its slash".
  RunCases({
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a//b", true},
      {"a/**/b", "a/b", false},
      {"**/*.go", "main.go", false},
      {"**/*.go", "x/main.go", true},
      {"**/*.go", "x/y/main.go", true},
      {"**/.git/**", "src/.git/HEAD", true},
      {"**/.git/**", ".git/HEAD", false},
      {"**/**/**", "a/b", false},
      {"**/**/**", "a/b/c", true},
      {"**/**/**", "//", true},
  });
}

// Range bounds compare as code points, not bytes: "ê" is U+00EA, between U+00E9 and U+00EB. In
// "[!!]" the first "!" negates and the second is a member.
TEST(Glob, Classes) {
  RunCases({
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-z]", "q", true},
      {"[a-z]", "Q", false},
      {"[a-z0-9]x", "7x", true},
      {"[!a-z]", "Q", true},
      {"[!a-z]", "q", false},
      {"[!a]", "/", true},  // classes are not bound by "/"
      {"[/]", "/", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[\\!a]", "!", true},
      {"[!!]", "!", false},
      {"[^a]", "^", true},  // "^" does not negate a glob class
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[{]", "{", true},
      {"[a,b]", ",", true},
      {"[é-ë]", "ê", true},
      {"[é-ë]", "e", false},
      {"[!é]", "é", false},
      {"[!é]", "e", true},
  });
}

// An empty alternative is allowed, so "{}" matches the empty string and "{a,}x" a bare "x". Nested
// braces multiply out: "{a,b{c,d}}" stands for "a", "bc" and "bd", which is why "b" alone fails.
TEST(Glob, Braces) {
  RunCases({
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "c", false},
      {"{a,b}", "", false},
      {"*.{jpg,png}", "x.png", true},
      {"*.{jpg,png}", "x.gif", false},
      {"{a,}x", "x", true},
      {"{a,}x", "ax", true},
      {"{}", "", true},
      {"{a,b{c,d}}", "bd", true},
      {"{a,b{c,d}}", "b", false},
      {"{a,{b,{c,{d}}}}", "d", true},
      {"{src,lib}/**.{c,h}", "lib/x/y.h", true},
      {"{src,lib}/**.{c,h}", "doc/y.h", false},
      {"{*.txt,logs/**}", "logs/a/b", true},
      {"{*.txt,logs/**}", "a/b.txt", false},
      {"a}b", "a}b", true},  // outside braces these are plain characters
      {"a,b", "a,b", true},
      {"a]b", "a]b", true},
      {"{a\\,b,c}", "a,b", true},
      {"{a\\}b,c}", "a}b", true},
  });
}

TEST(Glob, EscapesAndLiterals) {
  RunCases({
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\[a]", "[a]", true},
      {"\\{a,b}", "{a,b}", true},
      {"a\\\\b", "a\\b", true},
      {"\\a", "a", true},
      {"plain/path.txt", "plain/path.txt", true},
      {"plain/path.txt", "plain/path.txt2", false},
      {"plain/path.txt", "plain/path.tx", false},
  });
}

// Some literals are split after a hex escape because the next letter is itself a hex digit: "\xAC"
// followed directly by "b" would be read as one longer escape.
TEST(Glob, Utf8Characters) {
  RunCases({
      {"?", "é", true},
      {"??", "é", false},
      {"?", "\xF0\x9F\x98\x80", true},  // one four-byte character
      {"a?b", "a\xE2\x82\xAC" "b", true},
      {"*", "日本語", true},
      {"日*", "日本語", true},
      {"*語", "日本語", true},
      // Bytes that are not UTF-8 are one character each and equal only
      // themselves.
      {"?", "\xFF", true},
      {"??", "\xC3", false},
      {"\xFF*", "\xFF" "abc", true},
      {"*\x80", "\xC3\x80", false},  // the tail byte belongs to "À"
      {"?\x80", "\xC3\x80", false},
      {"??", "\x80\x80", true},
  });
}

// "{a,[b}" has two faults, since the open class swallows the "}" and leaves the brace open too;
// the class is the one the message must name.
TEST(Glob, MalformedPatterns) {
  struct Bad {
    const char* pattern;
    const char* reason;
  };
  const Bad cases[] = {
      {"a[b", "unclosed character class"},
      {"[", "unclosed character class"},
      {"[!", "unclosed character class"},
      {"[a-", "unclosed character class"},
      {"[]", "empty character class"},
      {"[!]", "empty character class"},
      {"[z-a]", "reversed range z-a in character class"},
      {"{a,b", "unclosed brace"},
      {"{a,{b}", "unclosed brace"},
      {"{", "unclosed brace"},
      {"a\\", "trailing escape character"},
      {"[a\\", "trailing escape character"},
      {"{a,[b}", "unclosed character class"},
  };
  for (const Bad& b : cases) {
    Result<Glob> g = Glob::Compile(b.pattern);
    EXPECT_FALSE(g.ok()) << b.pattern;
    EXPECT_EQ(g.code(), 400) << b.pattern;
    EXPECT_EQ(g.error(), std::string("invalid pattern \"") + b.pattern +
                             "\": " + b.reason);
  }

  // Thirty-three levels is one past the limit and the 32 tried next sit exactly on it, so the two
  // cases together pin the boundary.
  std::string deep(33, '{');
  deep += std::string(33, '}');
  EXPECT_EQ(Glob::Compile(deep).error(),
            "invalid pattern \"" + deep +
                "\": braces nested deeper than 32 levels");
  std::string ok_deep(32, '{');
  ok_deep += "a" + std::string(32, '}');
  ASSERT_TRUE(Glob::Compile(ok_deep).ok());
  EXPECT_TRUE(Glob::Compile(ok_deep)->Match("a"));

  // The length limit is inclusive as well: 4097 bytes fail and 4096 compile.
  const std::string huge(4097, 'a');
  EXPECT_EQ(Glob::Compile(huge).error(),
            "invalid pattern \"" + huge + "\": longer than 4096 bytes");
  EXPECT_TRUE(Glob::Compile(std::string(4096, 'a')).ok());
}

TEST(Glob, DefaultMatchesNothingAndCopiesShare) {
  Glob none;
  // A default Glob refuses even the empty string, unlike a Glob compiled from "", which matches
  // it.
  EXPECT_FALSE(none.Match(""));
  EXPECT_EQ(none.Pattern(), "");
  Glob g = *Glob::Compile("a*");
  Glob copy = g;
  EXPECT_TRUE(copy.Match("abc"));
  EXPECT_EQ(copy.Pattern(), "a*");
}

// Patterns of many items use the multi-word bit sets.
TEST(Glob, LongPatterns) {
  std::string pattern;
  std::string path;
  for (int i = 0; i < 40; ++i) {
    pattern += "d?r*/";
    path += "dir" + std::to_string(i) + "/";
  }
  pattern += "**.txt";
  path += "x/y.txt";
  Result<Glob> g = Glob::Compile(pattern);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->Match(path));
  EXPECT_FALSE(g->Match(path.substr(5)));
  path[7] = '/';  // "dir0/" -> "dir0//" shifts the segments
  EXPECT_FALSE(g->Match(path));

  // Past the stack buffers (more than 1024 positions).
  std::string alts = "{";
  // The names run from name0 to name299, which makes name300 the first one outside the set. The
  // finished pattern is 2298 bytes, within the 4096 that Compile accepts.
  for (int i = 0; i < 300; ++i) alts += "name" + std::to_string(i) + ",";
  alts += "last}/*";
  Result<Glob> big = Glob::Compile(alts);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_TRUE(big->Match("name123/x"));
  EXPECT_TRUE(big->Match("last/x"));
  EXPECT_FALSE(big->Match("name300/x"));
  EXPECT_FALSE(big->Match("name12/x/y"));
}

// Patterns that make a backtracking matcher take exponential time finish at
// once here; a regression would hang the test rather than fail it.
TEST(Glob, NoExponentialBacktracking) {
  const std::string path(200, 'a');
  std::string stars;
  // Thirty stars over 200 letters can be placed in a vast number of ways, and with no "b" in the
  // path a matcher that tries them one by one must exhaust them all.
  for (int i = 0; i < 30; ++i) stars += "*a";
  EXPECT_FALSE(Glob::Compile(stars + "b")->Match(path));
  EXPECT_TRUE(Glob::Compile(stars)->Match(path));
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "**/";
  std::string slashes(100, '/');
  EXPECT_FALSE(Glob::Compile(deep + "x")->Match(slashes));
  EXPECT_TRUE(Glob::Compile(deep + "x")->Match(slashes + "x"));
  // The four groups take between 4 and 12 letters in 81 combinations, and none of them leaves a
  // "b" to match.
  EXPECT_FALSE(Glob::Compile("{a,aa,aaa}{a,aa,aaa}{a,aa,aaa}{a,aa,aaa}b")
                   ->Match(std::string(12, 'a')));
}

// ---------------------------------------------------------------------------
// A slow, obviously right matcher to compare against: braces are expanded
// into plain patterns, which are matched by recursion over every split.

size_t ClassEnd(const std::string& p, size_t i) {  // i at "["
  size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  bool first = true;
  // A "]" in first place counts as a member and does not close the class. An escape moves two
  // bytes, so in "[\]]" the scan goes from index 1 to 3 and stops at the second "]".
  while (j < p.size() && (first || p[j] != ']')) {
    if (p[j] == '\\') ++j;
    ++j;
    first = false;
  }
  return j;  // at "]"
}

// Replaces the first brace group outside escapes and classes with each of its alternatives, then
// calls itself on each result until no group is left. An unclosed brace would put the tail's start
// past the end of p and make substr throw.
std::vector<std::string> Expand(const std::string& p) {
  size_t open = std::string::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      i = ClassEnd(p, i);
    } else if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return {p};
  std::vector<std::string> alts;
  std::string cur;
  int depth = 0;
  size_t i = open + 1;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      // The backslash is copied along with its character, because both the recursive call and
      // SlowMatch still have to see the escape.
      cur += c;
      cur += p[++i];
      continue;
    }
    if (c == '[') {
      // A class is copied whole so that a comma or brace inside it neither splits nor closes the
      // group.
      const size_t e = ClassEnd(p, i);
      cur += p.substr(i, e - i + 1);
      i = e;
      continue;
    }
    if (c == '{') ++depth;
    // The test uses depth before it is lowered. In "{a,b{c,d}}" the inner "{" raises it to 1,
    // which keeps "c,d" together; the inner "}" brings it back to 0, and the last "}" ends the
    // loop.
    if (c == '}' && depth-- == 0) break;
    if (c == ',' && depth == 0) {
      alts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last alternative has no comma after it, so it is added here; this also gives "{}" its
  // single empty alternative.
  alts.push_back(cur);
  std::vector<std::string> out;
  const std::string head = p.substr(0, open);
  const std::string tail = p.substr(i + 1);
  for (const std::string& a : alts) {
    // "\x01" keeps the stars on either side of a brace apart: "*{,a}*" is
    // two single stars, not "**".
    for (const std::string& e : Expand(head + '\x01' + a + '\x01' + tail)) {
      out.push_back(e);
    }
  }
  return out;
}

// Tells whether the pattern from pi on matches all of the text from ti on, so both must run out
// together. It works on bytes, which equal characters only for ASCII text.
bool SlowMatch(const std::string& p, size_t pi, const std::string& t,
               size_t ti) {
  if (pi == p.size()) return ti == t.size();
  // The marker takes no text, but it ends the run of stars counted below.
  if (p[pi] == '\x01') return SlowMatch(p, pi + 1, t, ti);
  if (p[pi] == '*') {
    const bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
    size_t next = pi;
    while (next < p.size() && p[next] == '*') ++next;
    // k includes t.size(), so the stars may take everything that is left. The rest is tried before
    // the slash test: a single star may stop in front of "/" but not pass it.
    for (size_t k = ti; k <= t.size(); ++k) {
      if (SlowMatch(p, next, t, k)) return true;
      if (k < t.size() && !dbl && t[k] == '/') return false;
    }
    return false;
  }
  // This comes after the star case because stars can still match when no text is left.
  if (ti == t.size()) return false;
  if (p[pi] == '?') return t[ti] != '/' && SlowMatch(p, pi + 1, t, ti + 1);
  if (p[pi] == '[') {
    const size_t e = ClassEnd(p, pi);
    size_t j = pi + 1;
    bool neg = false;
    if (p[j] == '!') neg = true, ++j;
    bool in = false;
    while (j < e) {
      char lo = p[j] == '\\' ? p[++j] : p[j];
      ++j;
      char hi = lo;
      // A "-" forms a range only if a member follows it before the "]". In "[a-]" e is 3 and j is
      // 2, so the "-" is read as a member on the next turn.
      if (j + 1 < e + 1 && p[j] == '-' && j + 1 < e) {
        ++j;
        hi = p[j] == '\\' ? p[++j] : p[j];
        ++j;
      }
      if (lo <= t[ti] && t[ti] <= hi) in = true;
    }
    return in != neg && SlowMatch(p, e + 1, t, ti + 1);
  }
  char lit = p[pi];
  size_t adv = 1;
  if (lit == '\\') lit = p[pi + 1], adv = 2;
  return t[ti] == lit && SlowMatch(p, pi + adv, t, ti + 1);
}

bool Reference(const std::string& pattern, const std::string& text) {
  for (const std::string& e : Expand(pattern)) {
    if (SlowMatch(e, 0, text, 0)) return true;
  }
  return false;
}

// Each token is well-formed by itself and commas appear only inside braces, so any joining of them
// compiles. Neighbours may merge, as "*" and "*" do into "**". Zero pieces gives an empty pattern
// or alternative.
std::string RandomPattern(std::mt19937& rng, int depth) {
  static const char* kTokens[] = {"a", "b", "/", "*", "**", "?", "[ab]",
                                  "[!a]", "[a-b]", "\\*", "a/", "/b"};
  std::string p;
  const int n = std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < n; ++i) {
    // The depth test limits braces to two levels, which bounds the recursion and the number of
    // strings Expand produces.
    if (depth < 2 && std::uniform_int_distribution<int>(0, 6)(rng) == 0) {
      p += "{";
      const int alts = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int k = 0; k < alts; ++k) {
        if (k > 0) p += ",";
        p += RandomPattern(rng, depth + 1);
      }
      p += "}";
    } else {
      p += kTokens[std::uniform_int_distribution<size_t>(
          0, std::size(kTokens) - 1)(rng)];
    }
  }
  return p;
}

TEST(Glob, AgreesWithBacktrackingReference) {
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may give other values on another one.
  std::mt19937 rng(20240611);
  // ASCII only, since SlowMatch compares bytes. The "*" is there so that the "\*" token has
  // something to match.
  const char kAlphabet[] = {'a', 'b', '/', '*'};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern = RandomPattern(rng, 0);
    Result<Glob> g = Glob::Compile(pattern);
    ASSERT_TRUE(g.ok()) << pattern << ": " << g.error();
    for (int k = 0; k < 20; ++k) {
      std::string text;
      const int len = std::uniform_int_distribution<int>(0, 7)(rng);
      for (int i = 0; i < len; ++i) {
        text += kAlphabet[std::uniform_int_distribution<int>(0, 3)(rng)];
      }
      ASSERT_EQ(g->Match(text), Reference(pattern, text))
          << "pattern " << pattern << " text " << text;
      ++compared;
    }
  }
  // 3000 rounds of 20 texts each; the count shows that no comparison was skipped.
  EXPECT_EQ(compared, 60000);
}

}  // namespace
}  // namespace brimlet::filters
