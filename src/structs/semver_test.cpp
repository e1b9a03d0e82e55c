/*
 * Pins down how version text is split, refused, written back and ranked. The parse tests compare
 * exact field values and error texts, so a reworded reason breaks them. The ordering tests build
 * their versions by parsing and dereference the results directly, so they rely on the parser
 * accepting those texts.
 */
#include "structs/semver.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet::structs {
namespace {

TEST(SemVer, ParsesPartsPreReleaseAndBuild) {
  auto v = ParseSemVer("v1.20.3-rc.1+build.5");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->Major(), 1u);
  EXPECT_EQ(v->Minor(), 20u);
  EXPECT_EQ(v->Patch(), 3u);
  EXPECT_EQ(v->Prerelease(), (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->Metadata(), "build.5");
  EXPECT_EQ(v->String(), "1.20.3-rc.1+build.5");
  auto plain = ParseSemVer("1.1.0");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->String(), "1.1.0");
  // The first hyphen starts the pre-release; later ones belong to the identifier.
  EXPECT_EQ(ParseSemVer("1.2.3-x-y--z")->Prerelease()[0], "x-y--z");
}

TEST(SemVer, RejectsMalformedText) {
  // The reason is that of the first check to fail, with the build part and pre-release checked
  // before the numbers. The last text is given a length so that its NUL byte reaches the parser
  // and spoils the patch number.
  const std::pair<std::string, std::string> cases[] = {
      {"", "want major.minor.patch"},
      {"1.2", "want major.minor.patch"},
      {"1", "want major.minor.patch"},
      {"1.2.3.4", "patch part is not a number"},
      {"01.2.3", "major part is not a number"},
      {"1.x.3", "minor part is not a number"},
      {"1..3", "minor part is not a number"},
      {"1.2.", "patch part is not a number"},
      {"V1.2.3", "major part is not a number"},
      {" 1.2.3", "major part is not a number"},
      {"99999999999999999999.0.0", "major part is not a number"},
      {"1.2.3-", "bad pre-release"},
      {"1.2.3-a..b", "bad pre-release"},
      {"1.2.3-a_b", "bad pre-release"},
      {"1.2.3-01", "leading zero in pre-release"},
      {"1.2.3+", "bad build metadata"},
      {"1.2.3+a+b", "bad build metadata"},
      {std::string("1.2.3\0", 6), "patch part is not a number"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = ParseSemVer(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.code(), 400);
    EXPECT_EQ(r.error(), "invalid semantic version: " + reason) << text;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* order[] = {"1.0.0-alpha",      "1.0.0-alpha.1",
                         "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11",
                         "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",            "1.2.0",
                         "1.10.0",           "2.0.0"};
  // Neighbours are compared both ways round, so the sign must flip with the operands. "beta.2"
  // before "beta.11" would fail if digit identifiers were compared as text.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    const SemVer a = *ParseSemVer(order[i]);
    const SemVer b = *ParseSemVer(order[i + 1]);
    EXPECT_EQ(a.Compare(b), -1) << order[i] << " < " << order[i + 1];
    EXPECT_EQ(b.Compare(a), 1) << order[i + 1] << " > " << order[i];
    EXPECT_LT(a, b);
  }
  // A different build part and a leading "v" leave the rank equal.
  EXPECT_EQ(ParseSemVer("1.0.0+a")->Compare(*ParseSemVer("v1.0.0+b")), 0);
}

TEST(SemVer, ComparesMajorParts) {
  const SemVer ours = *ParseSemVer("1.1.0");
  // Neither the higher minor part nor the pre-release counts here.
  EXPECT_EQ(ours.CompareMajor(*ParseSemVer("1.9.9-rc.1")), 0);
  EXPECT_TRUE(ours.SameMajor(*ParseSemVer("1.0.0")));
  EXPECT_EQ(ours.CompareMajor(*ParseSemVer("2.0.0")), -1);
  EXPECT_EQ(ours.CompareMajor(*ParseSemVer("0.9.0")), 1);
  EXPECT_FALSE(ours.SameMajor(*ParseSemVer("2.1.0")));
}

}  // namespace
}  // namespace brimlet::structs
