// What a daemon holds once its sessions have ended: many transfers through
// the same two daemons (netns_bed.h), straight over the veth, and each
// daemon's resident memory and open descriptors read while it is idle.
// Label "e2e".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cmd/netns_bed.h"
#include "testing/helpers.h"

namespace {

using namespace brimlet::netns_bed;

// A file of this size per transfer: a handful of 5 MiB blocks.
constexpr size_t kFileSize = 20 << 20;

// A number of /proc/<pid>/status ("VmRSS:" in KiB, "Threads:"); -1 when
// it is not there.
int64_t ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

int OpenFds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

class MemoryNetns : public NetnsBed {
 protected:
  static void SetUpTestSuite() { StartBed({}); }
  static void TearDownTestSuite() { StopBed(); }

  // One upload (A sends, B's served session receives) and one download
  // (B's served session sends, A receives), both run by A's session
  // runner, straight over the veth.
  void Round(int i) {
    for (const char* action : {"upload", "download"}) {
      const bool up = std::string(action) == "upload";
      const std::string id = std::string(up ? "mem-up-" : "mem-down-") + std::to_string(i);
      json t = Spec(action, up ? "loc" : "got", up ? "dst" : "src", {"mem/f"}, id);
      t["spec"]["remote_address"] = n().ns->ip(1) + ":55001";
      const json got = PostAndWait(t, id, kPassB, 120);
      ASSERT_EQ(got.value("status", ""), "completed") << got.dump();
      ASSERT_EQ(got.value("error", ""), "") << got.dump();
      const std::string arrived = up ? Far("dst/" + id) : Loc("got/" + id);
      ASSERT_EQ(TreeBytes(arrived), int64_t(kFileSize));
      // Keep the disks small: the copies are not needed again.
      fs::remove_all(arrived);
    }
  }

  struct Figures {
    int64_t rss[2];
    int fds[2];
    int64_t threads[2];
  };
  Figures Read() {
    Figures f{};
    for (int side : {0, 1}) {
      f.rss[side] = ProcStatus(n().daemon[side], "VmRSS:");
      f.threads[side] = ProcStatus(n().daemon[side], "Threads:");
      f.fds[side] = OpenFds(n().daemon[side]);
    }
    return f;
  }
  // The figures once pred holds of them, or the last read after a while.
  Figures ReadOnce(const std::function<bool(const Figures&)>& pred) {
    Figures f{};
    brimlet::testing::Eventually(
        [&] {
          f = Read();
          return pred(f);
        },
        std::chrono::seconds(20));
    return f;
  }
};

// After twenty more sessions each way, neither daemon holds much more
// memory than after the first five, nor more descriptors: what an ended
// session used goes back.
TEST_F(MemoryNetns, EndedSessionsGiveBackTheirMemoryAndDescriptors) {
  fs::create_directories(Loc("loc/mem"));
  fs::create_directories(Far("src/mem"));
  RandomFile(Loc("loc/mem/f"), kFileSize, 1);
  RandomFile(Far("src/mem/f"), kFileSize, 2);

  // Idle means every session's tasks and sockets are gone again.
  const Figures start = Read();
  auto idle = [&](const Figures& f) {
    for (int side : {0, 1}) {
      if (f.fds[side] > start.fds[side] + 2 || f.threads[side] > start.threads[side]) return false;
    }
    return true;
  };
  // A session's buffers here are a few blocks of each of its pools; two
  // sessions' worth of growth is the most allowed.
  const int64_t allowed_kib = 2 * 8 * (kBlock >> 10);

  constexpr int kEarly = 5, kLate = 25;
  int i = 0;
  for (; i < kEarly; ++i) ASSERT_NO_FATAL_FAILURE(Round(i));
  const Figures early = ReadOnce(idle);
  for (; i < kLate; ++i) ASSERT_NO_FATAL_FAILURE(Round(i));
  const Figures late = ReadOnce([&](const Figures& f) {
    return idle(f) && f.fds[0] <= early.fds[0] + 2 && f.fds[1] <= early.fds[1] + 2 &&
           f.rss[0] - early.rss[0] < allowed_kib && f.rss[1] - early.rss[1] < allowed_kib;
  });

  for (int side : {0, 1}) {
    SCOPED_TRACE(side == 0 ? "daemon A" : "daemon B");
    std::cout << (side == 0 ? "A" : "B") << " idle VmRSS after " << kEarly << " rounds " << early.rss[side]
              << " KiB, after " << kLate << " rounds " << late.rss[side] << " KiB; fds " << early.fds[side]
              << " -> " << late.fds[side] << std::endl;
    ASSERT_GT(early.rss[side], 0);
    EXPECT_LT(late.rss[side] - early.rss[side], allowed_kib)
        << "early " << early.rss[side] << " KiB, late " << late.rss[side] << " KiB";
    // One more descriptor now and then (a store connection) is no leak;
    // one per session would be forty.
    EXPECT_LE(late.fds[side], early.fds[side] + 2);
  }
}

}  // namespace
