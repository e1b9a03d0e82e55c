/*
 * Tests the 12-byte unique ids and the random UUIDs in text form. The first id test pins byte
 * layout and text to fixed values; the next ones compare fresh ids with the clock, host, process
 * and each other, and the parser is given near misses of one good text. The UUID test decodes each
 * text back to 16 bytes to look at the version and variant bits.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "structs/encoding.h"
#include "structs/uid.h"
#include "structs/uuid.h"

namespace brimlet::structs {
namespace {

TEST(UID, TextFormMatchesReferenceBase32Hex) {
  // Reference values from an independent base32hex encoder.
  UID::Bytes seq;
  for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(UID(seq).String(), "000g40o40k30e209185g");
  const UID id(UID::Bytes{0x4f, 0x2b, 0x1c, 0x00, 0xaa, 0xbb, 0xcc, 0x12,
                          0x34, 0xff, 0xfe, 0xfd});
  EXPECT_EQ(id.String(), "9slho05anf614d7vvrug");
  // Fields are big-endian and lie in the order read here: four bytes of time, three of machine,
  // two of pid and three of counter.
  EXPECT_EQ(id.Time(), 0x4f2b1c00);
  EXPECT_EQ(id.Machine(), (std::array<uint8_t, 3>{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(id.Pid(), 0x1234);
  EXPECT_EQ(id.Counter(), 0xfffefdu);
  auto back = ParseUID("9slho05anf614d7vvrug");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, id);
}

TEST(UID, FreshIdsCarryThisHostAndProcess) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const UID a = NewUID();
  const UID b = NewUID();
  EXPECT_GE(a.Time(), before);
  // The clock was read before the id was made, in whole seconds, so the id may be slightly later;
  // two seconds of slack cover a slow run.
  EXPECT_LE(a.Time(), before + 2);
  EXPECT_EQ(a.Machine(), MachineID());
  EXPECT_EQ(a.Machine(), b.Machine());
  EXPECT_EQ(a.Pid(), static_cast<uint16_t>(getpid()));
  // The counter has three bytes, so 0xffffff is followed by 0. The check needs a and b to be made
  // back to back.
  EXPECT_EQ(b.Counter(), (a.Counter() + 1) & 0xFFFFFF);
  const std::string s = a.String();
  ASSERT_EQ(s.size(), UID::kTextSize);
  for (char c : s) EXPECT_NE(kBase32HexAlphabet.find(c), std::string::npos);
  EXPECT_EQ(*ParseUID(s), a);
}

TEST(UID, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  // Sized before the threads start: each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // Leaving this block joins the jthreads, so all writes to made are finished before it is read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(NewUID().String());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(UID, ParseRejectsAnythingButTheCanonicalForm) {
  const std::string good = "9slho05anf614d7vvrug";
  // 96 bits fill 19 characters and one bit of the 20th, which can thus only be '0' or 'g'. An 'h'
  // (10001) would be a second spelling of the same id.
  for (const std::string& bad : {
           std::string(""),
           good.substr(0, 19),
           good + "0",
           std::string("9SLHO05ANF614D7VVRUG"),  // upper case
           std::string("9slho05anf614d7vvruw"),  // 'w' is outside 0-9a-v
           std::string("9slho05anf614d7vvruh"),  // low bits of the end set
           std::string("9slho05anf614d7vvru="),
       }) {
    auto r = ParseUID(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.code(), 400);
    EXPECT_EQ(r.error(), "invalid unique id");
  }
}

TEST(UUID, IsVersion4InZBase32) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = NewUUID();
    ASSERT_EQ(u.size(), kUUIDTextSize);
    auto raw = ZBase32Decode(u);
    ASSERT_TRUE(raw.ok()) << raw.error();
    ASSERT_EQ(raw->size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>((*raw)[6]) >> 4, 4);
    // The cast comes first because a signed char of 0x80 or more would shift to a negative number
    // instead of 2.
    EXPECT_EQ(static_cast<uint8_t>((*raw)[8]) >> 6, 2);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace brimlet::structs
