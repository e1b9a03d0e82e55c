#include "bwlimit/bwlimit.h"

#include <gtest/gtest.h>

#include "testing/helpers.h"
#include "testing/manual_clock.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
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

// A reader drained on its own thread against a clock the test moves: what
// it has handed out so far, read after each step once it sleeps again.
class Paced {
 public:
  Paced(const std::string& text, int64_t rate)
      : reader_(Over(text, pos_), rate, stop_.get_token(), clock_),
        thread_([this] {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = reader_.Read(buf);
            if (!n.ok() || *n == 0) break;
            std::lock_guard lock(mu_);
            out_.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(*n));
          }
          done_ = true;
        }) {
    Settle(0);
  }
  ~Paced() { stop_.request_stop(); }
  // Moves the clock and waits until the reader has taken what that allows.
  void Step(std::chrono::milliseconds d) {
    const int64_t before = clock_.Sleeps();
    clock_.Advance(d);
    Settle(before);
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool Done() const { return done_; }

 private:
  void Settle(int64_t sleeps) {
    ASSERT_TRUE(brimlet::testing::Eventually([&] { return done_ || clock_.Sleeps() > sleeps; }));
  }
  brimlet::testing::ManualClock clock_;
  std::stop_source stop_;
  size_t pos_ = 0;
  Reader reader_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// The bucket starts empty and fills at the rate: after each tenth of a
// second exactly a tenth of the rate more has gone out, the bytes as they
// were, until the text ends.
TEST(BwlimitReader, PacesAndKeepsTheBytes) {
  std::string text(2500, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  Paced p(text, 1000);
  EXPECT_EQ(p.Out().size(), 0u);
  for (int step = 1; step <= 25; ++step) {
    p.Step(std::chrono::milliseconds(100));
    ASSERT_EQ(p.Out().size(), static_cast<size_t>(100 * step)) << "after " << step * 100 << " ms";
  }
  EXPECT_EQ(p.Out(), text);
  p.Step(std::chrono::milliseconds(100));
  EXPECT_TRUE(p.Done());
}

// A stream that paused does not burst: however long the pause, what is
// saved up is one second of the rate.
TEST(BwlimitReader, APauseSavesAtMostOneSecond) {
  const std::string text(10000, 'x');
  Paced p(text, 1000);
  p.Step(std::chrono::seconds(30));
  EXPECT_EQ(p.Out().size(), 1000u);
  p.Step(std::chrono::milliseconds(500));
  EXPECT_EQ(p.Out().size(), 1500u);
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

// A stop ends a reader that sleeps for its next token, however far off
// that token is.
TEST(BwlimitReader, StopEndsAWait) {
  const std::string text(10, 'x');
  size_t pos = 0;
  brimlet::testing::ManualClock clock;
  std::stop_source stop;
  Reader r(Over(text, pos), 1, stop.get_token(), clock);
  std::atomic<int> code{0};
  std::jthread reader([&] {
    std::vector<uint8_t> buf(10);
    auto n = r.Read(buf);
    code = n.ok() ? 200 : n.status().code;
  });
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return clock.Sleeps() > 0; }));
  stop.request_stop();
  reader.join();
  EXPECT_EQ(code.load(), 499);
  EXPECT_EQ(pos, 0u);
}

}  // namespace
}  // namespace brimlet::bwlimit
