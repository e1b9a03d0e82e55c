/*
 * Checks the text codecs with fixed vectors, round trips and the exact error text of refused
 * input. The Base64 tables run the standard, URL-safe and unpadded forms side by side, so a mix-up
 * of alphabet or padding shows up in one column. The base32 tests go through the z-base-32
 * wrappers, except for one call that hands in its own alphabet. Table tests assert ok() before
 * they dereference a result, because the value exists only on success.
 */
#include "structs/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet::structs {
namespace {

using namespace std::string_literals;

struct Base64Case {
  std::string data, std, url, raw;
};

TEST(Base64, EncodesAllThreeForms) {
  const Base64Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
      {"hello?>", "aGVsbG8/Pg==", "aGVsbG8_Pg==", "aGVsbG8_Pg"},
      {"\0\0\0"s, "AAAA", "AAAA", "AAAA"},
  };
  // Bytes fb ff split into the 6-bit groups 62, 63 and 60, giving "+/8" or "-_8"; this row and the
  // next tell the two alphabets apart.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.data), c.std);
    EXPECT_EQ(Base64URLEncode(c.data), c.url);
    EXPECT_EQ(Base64RawURLEncode(c.data), c.raw);
    auto s = Base64StdDecode(c.std);
    ASSERT_TRUE(s.ok()) << c.std << ": " << s.error();
    EXPECT_EQ(*s, c.data);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error();
    EXPECT_EQ(*u, c.data);
    auto r = Base64RawURLDecode(c.raw);
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error();
    EXPECT_EQ(*r, c.data);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  // The step of 37 leaves remainders 0, 1, 2 by 3 in turn, so full groups and both padding lengths
  // all occur.
  for (size_t n = 0; n <= data.size(); n += 37) {
    const std::string d = data.substr(0, n);
    EXPECT_EQ(*Base64StdDecode(Base64StdEncode(d)), d);
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(d)), d);
    EXPECT_EQ(*Base64RawURLDecode(Base64RawURLEncode(d)), d);
  }
}

TEST(Base64, RejectsBadTextWithTheOffendingOffset) {
  struct Case {
    Result<std::string> (*decode)(std::string_view);
    std::string text;
    size_t at;
  };
  // The s suffix on the NUL case matters: a plain literal would end at the NUL and become the
  // valid text "Zm9v".
  const Case cases[] = {
      {Base64StdDecode, "Zm9v!", 4},        // not in the alphabet
      {Base64StdDecode, "-_8=", 0},         // URL-safe text in standard form
      {Base64URLDecode, "+/8=", 0},         // standard text in URL-safe form
      {Base64StdDecode, "Zm8", 3},          // padding missing
      {Base64StdDecode, "Zg=", 3},          // padding too short
      {Base64StdDecode, "Zg===", 4},        // padding too long
      {Base64StdDecode, "Z===", 1},         // one digit cannot make a byte
      {Base64StdDecode, "Zg==Zg==", 4},     // text after padding
      {Base64StdDecode, "=", 0},            // padding alone
      {Base64RawURLDecode, "Zg==", 2},      // padding in the unpadded form
      {Base64RawURLDecode, "Zm9vY", 5},     // dangling digit
      {Base64StdDecode, "Zm9v\0"s, 4},      // NUL byte
  };
  // When the text stops too early, the offset is its length: "Zm8" gives 3 and the dangling digit
  // in "Zm9vY" gives 5.
  for (const auto& c : cases) {
    auto r = c.decode(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.code(), 400);
    EXPECT_EQ(r.error(),
              "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(*Base64StdDecode("Zm9v\r\nYmFy\n"), "foobar");
  // A break may even fall between two padding characters.
  EXPECT_EQ(*Base64StdDecode("Zg=\n="), "f");
}

TEST(Base32, ZBase32MatchesReference) {
  // Reference values: RFC 4648 base32 with the alphabet swapped.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "ca"},
      {"fo", "c3zo"},
      {"foo", "c3zs6"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f",
                   16),
       "yyyoryarywdyqnyjbefoadeqbh"},
      {std::string(16, '\xff'), "9999999999999999999999999h"},
  };
  // "f" is 01100110: the groups 01100 and 110 (filled to 11000) are 12 and 24, hence "ca". Sixteen
  // ff bytes give 25 full groups and three bits left over, hence the final 'h' (28).
  for (const auto& [data, text] : cases) {
    EXPECT_EQ(ZBase32Encode(data), text);
    auto d = ZBase32Decode(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error();
    EXPECT_EQ(*d, data);
  }
}

TEST(Base32, RejectsImpossibleLengthsAndForeignCharacters) {
  // One character holds 5 bits, less than a byte; 3 and 6 characters leave 7 and 6 spare bits, a
  // whole character too many.
  for (const char* text : {"c", "c3z", "c3zs6y", "ca0", "cA"}) {
    auto r = ZBase32Decode(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.code(), 400);
  }
  EXPECT_EQ(ZBase32Decode("ca0").error(), "illegal base32 data at input byte 2");
  EXPECT_FALSE(Base32Decode("00", "short alphabet").ok());
}

}  // namespace
}  // namespace brimlet::structs
