/*
 * Drives RotatingFile on real temporary folders and checks what is left on disk: how records are
 * split over copies, which copies are pruned and what compression leaves. The usual shape is to
 * write, call WaitIdle so the background thread has finished, then list the folder and join the
 * copies in name order. That order is also the order of writing, because the stamps run from year
 * down to millisecond in fixed width, and '-' sorts before '.', which puts app.log last. The final
 * three tests go through a Logger and cover the start record, a path that cannot be opened and
 * concurrent writers.
 */
#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logger/test_util.h"
#include "testing/helpers.h"

namespace brimlet::logger {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::CaptureFd;
using brimlet::testing::ReadFile;
using testing::SplitLines;
using brimlet::testing::TempDir;
using brimlet::testing::WriteFile;

// EXPECT with a manual return stands in for ASSERT here, since a fatal gtest assertion can only be
// used in a function that returns void.
std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  EXPECT_NE(f, nullptr) << p;
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  // gzread gives the bytes it delivered, 0 at the end and -1 on a decoding error, so n has to
  // outlive the loop for the check after it.
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "gzip stream broken: " << p;
  gzclose(f);
  return out;
}

void WriteGzip(const fs::path& p, const std::string& data) {
  gzFile f = gzopen(p.c_str(), "wb");
  gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
  gzclose(f);
}

// The folder's entries, sorted by name.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A record is 91 bytes plus the digits of i: 92 for 0 to 9 and 93 for 10 to 99. The size limits
// and file counts in the tests below depend on this, so changing the padding changes them.
std::string Record(int i) {
  std::string s = R"({"level":"info","i":)" + std::to_string(i) + R"(,"pad":")";
  s.append(60, 'x');
  return s + "\"}\n";
}

// regex_match has to cover the whole name, so a leftover ".gz.tmp" does not pass as a copy.
const std::regex kCopyName(
    R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?)");

TEST(RotatingFileTest, RotatesIntoGzipCopiesThatHoldEveryRecord) {
  TempDir dir;
  fs::path live = dir.Join("app.log");
  // An existing file too full for the first record is rotated, not grown.
  WriteFile(live, std::string(990, 'o') + "\n");
  // Set before the writer opens the file. 0640 differs from the 0600 a brand-new log gets, so the
  // mode check at the end can tell a copied mode from the default.
  fs::permissions(live, fs::perms(0640));
  constexpr int kRecords = 60;
  {
    // The options are positional: path, size limit in bytes, copies to keep, days to keep,
    // compress. The old file's 991 bytes plus the first 92 pass 1000, so the very first write
    // rotates.
    RotatingFile f({live.string(), 1000, 0, 0, true});
    for (int i = 0; i < kRecords; ++i) f.Write(Record(i), LogLevel::Info);
    // Without this wait the listing could catch a plain copy or a temporary that the background
    // thread is still working on.
    f.WaitIdle();
    f.Close();
  }
  std::vector<std::string> names = Names(dir.path());
  // Ten records take 920 or 930 bytes and an eleventh would pass 1000, so 60 records fill six
  // files: five rotated and the live one.
  ASSERT_EQ(names.size(), 7u);  // ten records a file: the old file, 5 copies, live
  std::string all;
  for (const auto& n : names) {
    if (n == "app.log") continue;
    EXPECT_TRUE(std::regex_match(n, kCopyName)) << n;
    ASSERT_TRUE(n.ends_with(".gz")) << "left uncompressed: " << n;
    std::string text = Gunzip(dir.Join(n));
    EXPECT_LE(text.size(), 1000u) << n;
    all += text;
  }
  all += ReadFile(live);
  // The copies, in name order, then the live file: the old content and every
  // record exactly once, in order.
  auto lines = SplitLines(all);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords + 1));
  EXPECT_EQ(lines[0], std::string(990, 'o'));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(ordered_json::parse(lines[static_cast<size_t>(i + 1)])["i"], i);
  }
  // The copies and the new files keep the first file's mode.
  for (const auto& n : names) {
    struct stat st;
    ASSERT_EQ(stat(dir.Join(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << n;
  }
}

TEST(RotatingFileTest, RecordLargerThanTheLimitIsKept) {
  TempDir dir;
  fs::path live = dir.Join("app.log");
  // Record(0) fills 92 of the 100 bytes, so the 511-byte record forces a rotation and gets a file
  // of its own; Record(1) then rotates that one out in turn.
  RotatingFile f({live.string(), 100, 0, 0, false});
  f.Write(Record(0), LogLevel::Info);
  std::string big = "{\"big\":\"" + std::string(500, 'b') + "\"}\n";
  f.Write(big, LogLevel::Info);
  f.Write(Record(1), LogLevel::Info);
  f.WaitIdle();
  f.Close();
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 3u);
  // Uncompressed copies sort by stamp and before app.log, so names[0] is the older copy and
  // names[1] the newer.
  EXPECT_EQ(ReadFile(dir.Join(names[0])), Record(0));
  EXPECT_EQ(ReadFile(dir.Join(names[1])), big);
  EXPECT_EQ(ReadFile(live), Record(1));
}

TEST(RotatingFileTest, KeepsAtMostMaxBackupsNewest) {
  TempDir dir;
  fs::path live = dir.Join("app.log");
  {
    // Three records take at most 279 of the 300 bytes and a fourth would not fit. Records 0 to 38
    // therefore make 13 copies, of which the limit of 3 keeps those with 30 to 38.
    RotatingFile f({live.string(), 300, 3, 0, false});
    for (int i = 0; i < 40; ++i) f.Write(Record(i), LogLevel::Info);
    f.WaitIdle();
  }
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 4u);  // three copies and the live file
  // Three records a file: the live file holds 39 alone, the copies the nine
  // before it.
  std::string all;
  for (const auto& n : names) {
    if (n != "app.log") all += ReadFile(dir.Join(n));
  }
  all += ReadFile(live);
  auto lines = SplitLines(all);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(ordered_json::parse(lines.back())["i"], 39);
  int first = ordered_json::parse(lines.front())["i"];
  // With first at 30, 40 - 30 = 10 lines must remain; a record missing in between would make the
  // count smaller.
  EXPECT_EQ(static_cast<size_t>(40 - first), lines.size());  // no gap
  EXPECT_EQ(lines.size(), 10u);
}

TEST(RotatingFileTest, PrunesByAgeAndCompressesSurvivors) {
  TempDir dir;
  fs::path live = dir.Join("app.log");
  // Used only for BackupName, which returns full paths in the same folder; it is never written to.
  RotatingFile namer({live.string(), 0, 0, 0, true});
  auto now = std::chrono::system_clock::now();
  auto days = [&](int d) { return now - std::chrono::hours(24 * d); };
  fs::path old_plain = namer.BackupName(days(10));
  fs::path old_gz = namer.BackupName(days(9)) + ".gz";
  fs::path young_plain = namer.BackupName(days(1));
  fs::path young_gz = namer.BackupName(days(2)) + ".gz";
  WriteFile(old_plain, "old\n");
  WriteGzip(old_gz, "old gz\n");
  WriteFile(young_plain, "young\n");
  WriteGzip(young_gz, "young gz\n");
  // Not copies of this file: left alone whatever their age.
  const std::vector<std::string> others = {
      "app-notes.log", "other-2001-01-01T00-00-00.000.log",
      "app-2001-01-01T00-00-00.000.txt", "app-2001-13-01T00-00-00.00x.log"};
  for (const auto& o : others) WriteFile(dir.Join(o), "keep\n");

  // With a limit of 5 days the copies aged 10 and 9 days go, and those aged 1 and 2 days stay.
  RotatingFile f({live.string(), 0, 0, 5, true});
  f.Write(Record(0), LogLevel::Info);  // the first open prunes
  f.WaitIdle();
  EXPECT_FALSE(fs::exists(old_plain));
  EXPECT_FALSE(fs::exists(old_gz));
  EXPECT_FALSE(fs::exists(young_plain));  // compressed:
  EXPECT_EQ(Gunzip(young_plain.string() + ".gz"), "young\n");
  EXPECT_EQ(Gunzip(young_gz), "young gz\n");
  for (const auto& o : others) EXPECT_TRUE(fs::exists(dir.Join(o))) << o;
  // The three besides the others are the two young .gz copies and the live file; a leftover
  // temporary would raise the count.
  EXPECT_EQ(Names(dir.path()).size(), others.size() + 3);
}

TEST(RotatingFileTest, RecoversFromAnInterruptedCompression) {
  TempDir dir;
  fs::path live = dir.Join("app.log");
  RotatingFile namer({live.string(), 0, 0, 0, true});
  auto t = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Crash while writing the .gz: a partial temporary beside the whole copy.
  std::string a = namer.BackupName(t);
  WriteFile(a, "copy a\n");
  WriteFile(a + ".gz.tmp", "\x1f\x8b partial");
  // Crash after the .gz was in place but before the copy was removed.
  std::string b = namer.BackupName(t + std::chrono::seconds(1));
  WriteFile(b, "copy b\n");
  WriteGzip(b + ".gz", "copy b\n");

  RotatingFile f({live.string(), 0, 0, 0, true});
  f.Write(Record(0), LogLevel::Info);
  f.WaitIdle();
  // Comparing the whole listing also proves that the stale temporary of a and the plain copy of b
  // are gone.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{fs::path(a).filename().string() + ".gz",
                                      fs::path(b).filename().string() + ".gz",
                                      "app.log"}));
  EXPECT_EQ(Gunzip(a + ".gz"), "copy a\n");
  EXPECT_EQ(Gunzip(b + ".gz"), "copy b\n");
}

TEST(RotatingFileTest, NamesWithoutExtensionOrFolder) {
  RotatingFile bare({"STDERR", 0, 0, 0, true});
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797307201123));
  EXPECT_EQ(bare.BackupName(t), "STDERR-2026-12-15T04-00-01.123");
  RotatingFile nested({"/var/log/brimlet/brimlet.log", 0, 0, 0, true});
  EXPECT_EQ(nested.BackupName(t), "/var/log/brimlet/brimlet-2026-12-15T04-00-01.123.log");
  // Only the last extension is split off, so the stamp goes between "/x.y" and ".log", and a file
  // in the root folder gets no second slash.
  RotatingFile root({"/x.y.log", 0, 0, 0, true});
  EXPECT_EQ(root.BackupName(t), "/x.y-2026-12-15T04-00-01.123.log");
}

TEST(FileLoggerTest, LoggerStartedFirstAndFoldersMade) {
  TempDir dir;
  fs::path path = dir.Join("a/b/brimlet.log");
  Logger l = New(path.string(), LogLevel::Info);
  l.Info().Msg("second");
  l.Close();
  auto lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  auto j = ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // ordered_json keeps the keys in the order they were parsed, so this pins the field order of the
  // record as well as its fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "path", "maxSizeMB", "maxBackups",
                                            "maxAgeInDays", "time", "message"}));
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["message"], "logger started");
  EXPECT_EQ(j["path"], path.string());
  EXPECT_EQ(j["maxSizeMB"], 0);
  EXPECT_EQ(j["maxBackups"], 1000);
  EXPECT_EQ(j["maxAgeInDays"], 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Above info the file waits for the first record it gets.
  fs::path quiet = dir.Join("quiet.log");
  Logger q = ConfigureFileLogger(quiet.string(), 5, 7, 9, false, LogLevel::Warn);
  EXPECT_FALSE(fs::exists(quiet));
  q.Warn().Msg("w");
  q.Close();
  lines = SplitLines(ReadFile(quiet));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ordered_json::parse(lines[0])["message"], "w");
}

TEST(FileLoggerTest, UnwritablePathReportsAndGoesOn) {
  TempDir dir;
  WriteFile(dir.Join("plain"), "a file, not a folder\n");
  fs::path path = dir.Join("plain/sub/x.log");
  std::string err = CaptureFd(STDERR_FILENO, [&] {
    Logger l = New(path.string(), LogLevel::Info);
    l.Error().Str("k", "v").Msg("lost?");
  });
  auto lines = SplitLines(err);
  // Each of the two records fails on its own and yields two lines, the error and then the record,
  // so a failed open does not stop the next write from trying again.
  ASSERT_EQ(lines.size(), 4u) << err;
  std::string want = "could not write log record: mkdir " +
                     dir.Join("plain/sub") + ": Not a directory";
  EXPECT_EQ(lines[0], want);
  EXPECT_EQ(ordered_json::parse(lines[1])["message"], "logger started");
  EXPECT_EQ(lines[2], want);
  EXPECT_EQ(ordered_json::parse(lines[3])["message"], "lost?");
}

TEST(FileLoggerTest, ManyThreadsAcrossRotations) {
  TempDir dir;
  fs::path live = dir.Join("app.log");
  constexpr int kThreads = 6, kRecords = 1500;
  {
    auto sink = std::make_shared<RotatingFile>(RotateOptions{live.string(), 64 * 1024, 0, 0, true});
    Logger l(sink, LogLevel::Info, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          l.Info().Int("t", t).Int("i", i).Str("pad", std::string(40, 'p')).Msg("m");
        }
      });
    }
    for (auto& th : threads) th.join();
    // Reading during compression could find a record twice, in a copy and in its finished .gz, and
    // break the total below.
    sink->WaitIdle();
  }
  std::string all;
  for (const auto& n : Names(dir.path())) {
    all += n.ends_with(".gz") ? Gunzip(dir.Join(n)) : ReadFile(dir.Join(n));
  }
  std::vector<int> next(kThreads, 0);
  auto lines = SplitLines(all);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& line : lines) {
    ordered_json j;
    ASSERT_NO_THROW(j = ordered_json::parse(line)) << line;
    int t = j["t"];
    // Threads may interleave freely, but each one's records must appear as 0, 1, 2 and so on
    // across all files. Together with the total of 6 * 1500 = 9000 lines this rules out loss,
    // repeats and reordering.
    EXPECT_EQ(j["i"], next[t]++);
  }
}

}  // namespace
}  // namespace brimlet::logger
