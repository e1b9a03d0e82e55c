#include "bwlimit/bwlimit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brimlet::bwlimit {
namespace {

// A reader over a text that hands out what is asked.
ReadFn Over(const std::string& text, size_t& pos) {
  return [&text, &pos](std::span<uint8_t> buf) -> Result<int64_t> {
    if (pos >= text.size()) return Result<int64_t>(0, Status(200, "EOF"));
    const size_t n = std::min(buf.size(), text.size() - pos);
    std::memcpy(buf.data(), text.data() + pos, n);
    pos += n;
    return static_cast<int64_t>(n);
  };
}

std::string Drain(Reader& r) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(*n));
  }
  return out;
}

TEST(BwlimitReader, PacesAndKeepsTheBytes) {
  std::string text(2500, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  size_t pos = 0;
  Reader r(Over(text, pos), 1000);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Drain(r), text);
  // The bucket starts empty: 2500 bytes at 1000 per second cannot be done
  // in less than two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
}

TEST(BwlimitReader, ZeroLimitReadsWithoutBucket) {
  std::string text(100000, 'x');
  size_t pos = 0;
  Reader r(Over(text, pos), 0);
  std::vector<uint8_t> buf(100000);
  auto n = r.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 100000);
}

TEST(BwlimitReader, StopEndsAWait) {
  std::string text(10, 'x');
  size_t pos = 0;
  std::stop_source stop;
  Reader r(Over(text, pos), 1, stop.get_token());
  std::vector<uint8_t> buf(10);
  ASSERT_TRUE(r.Read(buf).ok());  // waits for the first token
  stop.request_stop();
  auto n = r.Read(buf);
  EXPECT_FALSE(n.ok());
  EXPECT_EQ(n.status().code, 499);
}

}  // namespace
}  // namespace brimlet::bwlimit
