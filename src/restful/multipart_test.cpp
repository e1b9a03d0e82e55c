#include "restful/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brimlet::restful {
namespace {

// A source that hands the body out in pieces of at most step bytes, so
// that delimiters fall across reads.
MultipartReader::Source Pieces(const std::string& body, size_t step, size_t& pos) {
  return [&body, step, &pos](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min({n, step, body.size() - pos});
    std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  };
}

struct Part {
  std::string name, content;
};

Result<std::vector<Part>> ReadAll(const std::string& ctype, const std::string& body, size_t step) {
  size_t pos = 0;
  auto mr = MultipartReader::New(ctype, Pieces(body, step, pos));
  if (!mr.ok()) return mr.status();
  std::vector<Part> parts;
  for (;;) {
    auto more = (*mr)->NextPart();
    if (!more.ok()) return more.status();
    if (!*more) return parts;
    Part p{(*mr)->FileName(), ""};
    char buf[7];
    for (;;) {
      auto n = (*mr)->Read(buf, sizeof buf);
      if (!n.ok()) return n.status();
      if (*n == 0) break;
      p.content.append(buf, *n);
    }
    parts.push_back(p);
  }
}

TEST(MultipartReader, ReadsPartsWhateverThePieces) {
  // The content holds near-delimiters: a line end with dashes, the
  // boundary without its line end.
  const std::string a = "first\r\n--xb not it\r\n-";
  const std::string body = "preamble\r\n--xbound\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x/y/z\"\r\n"
                           "Content-Type: text/plain\r\n\r\n" + a +
                           "\r\n--xbound\r\nContent-Disposition: form-data; name=\"g\"; filename=\"e\"\r\n\r\n"
                           "\r\n--xbound--\r\n";
  for (size_t step : {1, 2, 3, 5, 64, 100000}) {
    auto parts = ReadAll("multipart/form-data; boundary=xbound", body, step);
    ASSERT_TRUE(parts.ok()) << step << ": " << parts.error();
    ASSERT_EQ(parts->size(), 2u) << step;
    EXPECT_EQ((*parts)[0].name, "x/y/z");
    EXPECT_EQ((*parts)[0].content, a) << step;
    EXPECT_EQ((*parts)[1].name, "e");
    EXPECT_EQ((*parts)[1].content, "") << step;
  }
}

TEST(MultipartReader, RefusesBrokenInput) {
  struct Case {
    std::string what, ctype, body, error;
  };
  const Case cases[] = {
      {"not multipart", "text/plain", "", "request Content-Type isn't multipart/form-data"},
      {"other multipart", "multipart/related; boundary=b", "", "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"no closing delimiter", "multipart/form-data; boundary=b", "--b\r\n\r\nabc", "multipart: NextPart: unexpected EOF"},
      {"empty body", "multipart/form-data; boundary=b", "", "multipart: NextPart: unexpected EOF"},
      {"bad header line", "multipart/form-data; boundary=b", "--b\r\nnocolon\r\n\r\nx\r\n--b--",
       "multipart: malformed MIME header line: nocolon"},
  };
  for (const auto& c : cases) {
    auto parts = ReadAll(c.ctype, c.body, 3);
    EXPECT_FALSE(parts.ok()) << c.what;
    EXPECT_EQ(parts.status().code, 400) << c.what;
    EXPECT_EQ(parts.error(), c.error) << c.what;
  }
}

TEST(MultipartReader, HeaderParams) {
  EXPECT_EQ(HeaderParam("form-data; name=\"a\"; filename=\"b \\\"c\\\".txt\"", "filename"), "b \"c\".txt");
  EXPECT_EQ(HeaderParam("multipart/form-data; boundary=abc; x=y", "boundary"), "abc");
  EXPECT_EQ(HeaderParam("form-data; name=a", "filename"), "");
}

}  // namespace
}  // namespace brimlet::restful
