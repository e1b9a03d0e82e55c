/*
 * Pins down the logger's output byte by byte and its effects on the process. Records mostly go to
 * an in-memory sink and are parsed back as JSON, while tests of New capture the real stdout and
 * stderr and tests of fatal records run in a child process, since such a record ends its process.
 * Syslog is played by a local datagram socket. Some tests change process-wide state (the TZ
 * variable, the working folder, the process logger) and put it back at their end, because later
 * tests in the same process depend on it.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logger/sinks.h"
#include "logger/test_util.h"
#include "logger/text.h"
#include "testing/helpers.h"

namespace brimlet::logger {
namespace {

using nlohmann::ordered_json;
using testing::CaptureFd;
using testing::CaptureSink;
using brimlet::testing::ReadFile;
using testing::RunChild;
using testing::SplitLines;
using brimlet::testing::TempDir;

// Works as an order check because ordered_json keeps members in the order they were parsed, which
// is the order in the written line.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The zone part may be Z or an offset, since the result depends on the machine's time zone. Used
// with regex_match, it also rules out fractional seconds.
const std::regex kTimeForm(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");

// The key order is part of the format: level first, then fields inherited through With, then the
// record's own fields in call order, then time and message last.
TEST(RecordTest, KeyOrderAndValues) {
  auto sink = std::make_shared<CaptureSink>();
  Logger base(sink, LogLevel::Info, false);
  Logger l = base.With().Str("session", "se.1.0").Int("n", -3).Logger();
  // The integer extremes lie beyond what a double holds exactly, so a detour through floating
  // point would show up as a changed value.
  l.Warn()
      .Str("path", "/a")
      .Err("boom")
      .Int("i", INT64_MIN)
      .Uint("u", UINT64_MAX)
      .Float("f", 0.5)
      .Bool("b", true)
      .RawJSON("config", R"({"x":[1,2]})")
      .Msg("hello");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  ASSERT_EQ(line.back(), '\n');
  // One record is one line: the only newline is the last byte, so readers can split on it.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  ordered_json j = ordered_json::parse(line);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "session", "n", "path",
                                               "error", "i", "u", "f", "b",
                                               "config", "time", "message"}));
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["session"], "se.1.0");
  EXPECT_EQ(j["n"], -3);
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["i"].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(j["u"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(j["f"], 0.5);
  EXPECT_EQ(j["b"], true);
  // Raw JSON must land as a nested object. Had it been quoted as a string, dump() would return it
  // with escaped quotes.
  EXPECT_EQ(j["config"].dump(), R"({"x":[1,2]})");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), kTimeForm)) << j["time"];
  EXPECT_EQ(j["message"], "hello");
  EXPECT_EQ(sink->Levels(), std::vector<LogLevel>{LogLevel::Warn});
}

TEST(RecordTest, OmissionsAndOddValues) {
  auto sink = std::make_shared<CaptureSink>();
  Logger l(sink, LogLevel::Trace, false);
  l.Info().Err("").Msg("");                  // no error, no message
  l.WithLevel(LogLevel::NoLevel).Str("k", "v").Msg("m");  // no level
  l.WithLevel(LogLevel::NoLevel).Msg("");
  // NaN and infinity are not JSON numbers, so they are expected as strings, while 1e300 is finite
  // and stays a number. Empty raw JSON becomes null to keep the line parseable, and the newlines
  // inside the multi-line value must not split the record.
  l.Info().Float("nan", std::nan("")).Float("inf", -INFINITY).Float("big", 1e300)
      .RawJSON("empty", "").RawJSON("multi", "{\n  \"a\": 1\n}").Msg("");
  // A level without a name still passes the filter here and is written as its number in a string,
  // "42".
  l.WithLevel(static_cast<LogLevel>(42)).Msg("");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 5u);
  auto j0 = ordered_json::parse(lines[0]);
  EXPECT_EQ(Keys(j0), (std::vector<std::string>{"level", "time"}));
  auto j1 = ordered_json::parse(lines[1]);
  EXPECT_EQ(Keys(j1), (std::vector<std::string>{"k", "time", "message"}));
  auto j2 = ordered_json::parse(lines[2]);
  EXPECT_EQ(Keys(j2), (std::vector<std::string>{"time"}));
  auto j3 = ordered_json::parse(lines[3]);
  EXPECT_EQ(j3["nan"], "NaN");
  EXPECT_EQ(j3["inf"], "-Inf");
  EXPECT_EQ(j3["big"], 1e300);
  EXPECT_TRUE(j3["empty"].is_null());
  EXPECT_EQ(j3["multi"]["a"], 1);
  EXPECT_EQ(std::count(lines[3].begin(), lines[3].end(), '\n'), 1);
  EXPECT_EQ(ordered_json::parse(lines[4])["level"], "42");
}

TEST(RecordTest, Escaping) {
  auto sink = std::make_shared<CaptureSink>();
  Logger l(sink, LogLevel::Info, false);
  // Each pair holds the input bytes and the exact quoted output. Invalid UTF-8 is replaced byte by
  // byte, not once per broken sequence: e2 82 followed by x gives two replacement marks and then
  // the x, which must survive.
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                    // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& [in, want] : cases) {
    std::string got;
    text::AppendString(got, in);
    EXPECT_EQ(got, want);
    // The same bytes serve as key, value and message, so the three places are held to the same
    // escaping.
    l.Info().Str(in, in).Msg(in);
  }
  // Keys, values and messages all survive a strict parser.
  for (const auto& line : sink->Lines()) {
    EXPECT_TRUE(ordered_json::accept(line)) << line;
  }
  // Random bytes never make invalid JSON, and valid UTF-8 comes back as is.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 23, so the empty string is tried too. The generator's seed is fixed,
    // which makes a failure repeatable.
    std::string s(rng() % 24, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    std::string out;
    text::AppendString(out, s);
    ordered_json j;
    ASSERT_NO_THROW(j = ordered_json::parse(out)) << out;
    // A replacement mark means input bytes were lost, so equality is only demanded when the output
    // holds none.
    if (out.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(j.get<std::string>(), s);
    }
  }
}

TEST(RecordTest, Rfc3339Offsets) {
  const char* old = getenv("TZ");
  // Copied because the pointer from getenv may go stale once setenv changes the variable. Whether
  // TZ was set at all is remembered separately by old.
  std::string saved = old ? old : "";
  // POSIX TZ offsets count westward, so their sign is the reverse of the printed one: XST-5:30
  // lies east and prints +05:30, while YST5 prints -05:00 and moves 04:00:01 back to 23:00:01 on
  // the day before.
  const std::pair<const char*, std::string> cases[] = {
      {"UTC0", "2026-12-15T04:00:01Z"},
      {"XST-5:30", "2026-12-15T09:30:01+05:30"},
      {"YST5", "2026-12-14T23:00:01-05:00"},
  };
  for (const auto& [tz, want] : cases) {
    setenv("TZ", tz, 1);
    // The C library need not notice a changed TZ by itself, so tzset has to follow each setenv.
    tzset();
    EXPECT_EQ(text::Rfc3339(1797307201), want) << tz;
  }
  setenv("TZ", "UTC0", 1);
  tzset();
  // The trailing space belongs to the stamp, so callers can append their text directly.
  EXPECT_EQ(text::LocalStamp(1797307201), "2026/12/15 04:00:01 ");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// A record is written when its level is at or above the logger's, except that Disabled on either
// side drops it. NoLevel ranks above Panic, so a NoLevel logger drops even panics. Fatal is left
// out of the table because it ends the process whether written or not; FatalTest covers it.
TEST(LevelFilterTest, RecordPassesAtOrAboveLoggerLevel) {
  struct Case {
    LogLevel logger, record;
    bool written;
  };
  const Case cases[] = {
      {LogLevel::Info, LogLevel::Debug, false},
      {LogLevel::Info, LogLevel::Info, true},
      {LogLevel::Info, LogLevel::Panic, true},
      {LogLevel::Info, LogLevel::NoLevel, true},
      {LogLevel::Info, LogLevel::Disabled, false},
      {LogLevel::Trace, LogLevel::Trace, true},
      {LogLevel::Debug, LogLevel::Trace, false},
      {static_cast<LogLevel>(-128), LogLevel::Trace, true},
      {LogLevel::Panic, LogLevel::Error, false},
      {LogLevel::Panic, LogLevel::Panic, true},
      {LogLevel::NoLevel, LogLevel::Panic, false},   // "verbose" in a config
      {LogLevel::NoLevel, LogLevel::NoLevel, true},
      {LogLevel::Disabled, LogLevel::Panic, false},
      {LogLevel::Disabled, LogLevel::NoLevel, false},
      {static_cast<LogLevel>(127), LogLevel::Panic, false},
  };
  // A fresh sink for each case keeps the line count at 0 or 1, so a failure points at a single
  // pair of levels.
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    Logger l(sink, c.logger, false);
    l.WithLevel(c.record).Str("k", "v").Msg("m");
    EXPECT_EQ(sink->Lines().size(), c.written ? 1u : 0u)
        << static_cast<int>(c.logger) << " " << static_cast<int>(c.record);
  }
  // The named methods carry their levels.
  auto sink = std::make_shared<CaptureSink>();
  Logger l(sink, LogLevel::Trace, false);
  l.Trace().Msg("");
  l.Debug().Msg("");
  l.Info().Msg("");
  l.Warn().Msg("");
  l.Error().Msg("");
  l.Panic().Msg("");
  std::vector<std::string> names;
  for (const auto& line : sink->Lines()) names.push_back(ordered_json::parse(line)["level"]);
  EXPECT_EQ(names, (std::vector<std::string>{"trace", "debug", "info", "warn",
                                             "error", "panic"}));
  // A logger that writes nothing, and a record kept past its logger.
  Logger nothing;
  // A default-constructed logger must be usable as it is: Disabled, and ready to take a whole
  // record chain without writing.
  EXPECT_EQ(nothing.GetLevel(), LogLevel::Disabled);
  nothing.Error().Str("k", "v").Msg("dropped");
  std::optional<Record> kept;
  {
    Logger short_lived(sink, LogLevel::Info, false);
    // The chained calls return a reference to the temporary record, so it is moved into the
    // optional to outlive this statement. The logger dies at the closing brace, which means the
    // record has to hold on to the sink and its settings itself.
    kept.emplace(std::move(short_lived.Info().Str("late", "yes")));
  }
  kept->Msg("after");
  EXPECT_EQ(ordered_json::parse(sink->Lines().back())["late"], "yes");
}

// A child copies fields and level when it is made and shares only the sink afterwards. The
// grandchild is created before its parent is raised to Error, so it stays at Info, and disabling
// the root logger does not silence the child.
TEST(ChildLoggerTest, FieldsAndOwnLevel) {
  auto sink = std::make_shared<CaptureSink>();
  Logger parent(sink, LogLevel::Info, false);
  Logger child = parent.With().Str("session", "se.x.1").Logger();
  Logger grandchild = child.With().RawJSON("spec", R"({"a":1})").Int("idx", 2).Logger();
  child.SetLevel(LogLevel::Error);
  EXPECT_EQ(parent.GetLevel(), LogLevel::Info);
  EXPECT_EQ(grandchild.GetLevel(), LogLevel::Info);
  parent.Info().Msg("p");
  child.Warn().Msg("dropped");
  child.Error().Msg("c");
  grandchild.Info().Str("own", "o").Msg("g");
  parent.SetLevel(LogLevel::Disabled);
  child.Error().Msg("c2");
  auto lines = sink->Lines();
  // The four lines are p, c, g and c2; the child's warning falls below its own Error level.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Keys(ordered_json::parse(lines[0])),
            (std::vector<std::string>{"level", "time", "message"}));
  EXPECT_EQ(Keys(ordered_json::parse(lines[1])),
            (std::vector<std::string>{"level", "session", "time", "message"}));
  auto g = ordered_json::parse(lines[2]);
  EXPECT_EQ(Keys(g), (std::vector<std::string>{"level", "session", "spec", "idx",
                                               "own", "time", "message"}));
  EXPECT_EQ(g["spec"]["a"], 1);
  EXPECT_EQ(ordered_json::parse(lines[3])["message"], "c2");
}

TEST(PrettyTest, ConsoleLine) {
  auto sink = std::make_shared<CaptureSink>();
  Logger parent(sink, LogLevel::Info, true);
  Logger l = parent.With().Str("session", "se.1").Logger();
  l.Error().Err("disk full").Int("n", 3).Str("note", "two words").Msg("write failed");
  l.Info().Str("evil", "\x1b[2J").Msg("bell\x07");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Strips the colour sequences (ESC, bracket, digits, m) so that the layout can be matched as
  // plain text.
  std::string plain = std::regex_replace(lines[0], std::regex("\x1b\\[[0-9;]*m"), "");
  std::smatch m;
  // Expected order is time, short level, message, then key=value pairs with the inherited session
  // first. Only values that need it are quoted: se.1 stays bare, "two words" does not.
  ASSERT_TRUE(std::regex_match(
      plain, m,
      std::regex(R"((\S+) ERR write failed session=se.1 error="disk full" n=3 note="two words"\n)")))
      << plain;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTimeForm)) << m[1];
  EXPECT_NE(lines[0].find("\x1b["), std::string::npos);  // coloured
  // Control characters from outside never reach the terminal raw.
  EXPECT_EQ(lines[1].find('\x07'), std::string::npos);
  // Searches for the whole clear-screen sequence, not just for ESC, because the line carries
  // colour codes of its own.
  EXPECT_EQ(lines[1].find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), '\n'), 1);
}

// Maps each special path to the stream it selects. The same path is used as a field value, which
// ties the captured line to its case.
TEST(NewTest, PathTable) {
  TempDir dir;
  struct Case {
    std::string path;
    int fd;  // where the record should appear; -1 nowhere
  };
  const Case cases[] = {
      {"", STDERR_FILENO},       {"stderr", STDERR_FILENO},
      {"default", STDERR_FILENO}, {"stdout", STDOUT_FILENO},
      {"NUL", -1},               {"/dev/null", -1},
  };
  for (const auto& c : cases) {
    std::string out, err;
    // Both streams are captured at once by nesting, so a record that appears on the wrong one, or
    // on both, is noticed.
    out = CaptureFd(STDOUT_FILENO, [&] {
      err = CaptureFd(STDERR_FILENO, [&] {
        New(c.path, LogLevel::Debug).Debug().Str("path", c.path).Msg("x");
      });
    });
    std::string want = c.fd == STDERR_FILENO ? err : out;
    std::string other = c.fd == STDERR_FILENO ? out : err;
    if (c.fd < 0) {
      EXPECT_EQ(out + err, "") << c.path;
      // The discarding paths give a Disabled logger, even though Debug was asked for, so records
      // are dropped by the level check.
      EXPECT_EQ(New(c.path, LogLevel::Debug).GetLevel(), LogLevel::Disabled);
      continue;
    }
    EXPECT_EQ(other, "") << c.path;
    ASSERT_EQ(SplitLines(want).size(), 1u) << c.path;
    EXPECT_EQ(ordered_json::parse(want)["path"], c.path);
  }
  // Defaults: a missing level is info; pretty only when asked.
  std::string err = CaptureFd(STDERR_FILENO, [] {
    Logger l = New("stderr", std::nullopt);
    EXPECT_EQ(l.GetLevel(), LogLevel::Info);
    l.Debug().Msg("dropped");
    l.Info().Msg("kept");
    New("stderr", LogLevel::Info, false).Info().Msg("json");
    New("stderr", LogLevel::Info, true).Info().Msg("pretty");
  });
  auto lines = SplitLines(err);
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_EQ(ordered_json::parse(lines[0])["message"], "kept");
  EXPECT_EQ(ordered_json::parse(lines[1])["message"], "json");
  // Pretty output starts with a colour code, while a JSON line would start with a brace.
  EXPECT_EQ(lines[2][0], '\x1b');
  // Exact and case-sensitive: anything else is a file, relative to the
  // working folder.
  auto cwd = std::filesystem::current_path();
  // The names below have no folder part, so they are created inside the temporary folder only
  // after this change.
  std::filesystem::current_path(dir.path());
  for (std::string name : {"STDERR", "Stdout", "nul", "Syslog"}) {
    std::string leak = CaptureFd(STDERR_FILENO, [&] {
      Logger l = New(name, LogLevel::Info, true);
      l.Info().Msg("to file");
      // Closed before the file is read back, so that the check does not depend on when the logger
      // is destroyed.
      l.Close();
    });
    EXPECT_EQ(leak, "") << name;
    auto file = SplitLines(ReadFile(dir.Join(name)));
    // A file logger writes a "logger started" record of its own before the caller's first one,
    // hence two lines.
    ASSERT_EQ(file.size(), 2u) << name;
    EXPECT_EQ(ordered_json::parse(file[0])["message"], "logger started");
    // The pretty flag does not apply to files.
    EXPECT_EQ(ordered_json::parse(file[1])["message"], "to file");
  }
  std::filesystem::current_path(cwd);
}

// The count includes the descriptor that the directory iterator itself holds, so only differences
// between two calls mean anything.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A datagram socket standing in for the system log.
class FakeSyslog {
 public:
  // Binding creates the socket file, so the object must exist before a logger tries to connect.
  // The path has to fit in sun_path with its terminating zero, which the zeroed address supplies.
  explicit FakeSyslog(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    // Next gives up after five seconds and returns an empty string, so a missing message fails the
    // test rather than hanging it.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSyslog() { close(fd_); }
  // Datagrams keep their boundaries: one call returns exactly one message.
  std::string Next() {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Whether a message waits, without waiting for one.
  bool Pending() {
    char b;
    // MSG_PEEK leaves the message queued for Next, and MSG_DONTWAIT makes an empty queue return -1
    // at once.
    return recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(NewTest, SyslogOpensOnlyWhenEnabled) {
  int before = OpenFds();
  Logger off = New("syslog", LogLevel::Disabled);
  EXPECT_EQ(off.GetLevel(), LogLevel::Disabled);
  off.Error().Msg("never");
  EXPECT_EQ(OpenFds(), before);
  TempDir dir;
  FakeSyslog log(dir.Join("log"));
  // Counted again after the fake log opened its own socket, so the one extra descriptor below can
  // only be the logger's.
  const int with_fake = OpenFds();
  Logger on = NewSyslogAt(LogLevel::Warn, {dir.Join("log")});
  EXPECT_EQ(on.GetLevel(), LogLevel::Warn);
  EXPECT_EQ(OpenFds(), with_fake + 1);  // the log socket
  // Severities of the levels; trace is dropped.
  EXPECT_EQ(SyslogSeverity(LogLevel::Trace), -1);
  // Syslog severities run downwards, 0 being the most urgent, so Fatal maps to 0 and Panic to 2. A
  // record without a level counts as informational, 6.
  const std::pair<LogLevel, int> sev[] = {
      {LogLevel::Debug, 7}, {LogLevel::Info, 6},  {LogLevel::Warn, 4},
      {LogLevel::Error, 3}, {LogLevel::Fatal, 0}, {LogLevel::Panic, 2},
      {LogLevel::NoLevel, 6},
  };
  for (const auto& [l, s] : sev) EXPECT_EQ(SyslogSeverity(l), s) << String(l);
  on.Close();
}

TEST(SyslogTest, RecordsGoToTheSocketAtTheirOwnSeverity) {
  TempDir dir;
  FakeSyslog log(dir.Join("log"));
  // Nothing exists at the first path, so a working logger proves that the list is tried on to the
  // second.
  Logger l = NewSyslogAt(LogLevel::Trace, {dir.Join("missing"), dir.Join("log")});
  l.Warn().Str("k", "v").Msg("hello");
  const std::string warn = log.Next();
  // The number is facility times 8 plus severity: user is 1 and warning is 4, giving 12. The error
  // record below gives 8 + 3 = 11.
  const std::string head = "<12>";  // user facility, warning
  EXPECT_EQ(warn.substr(0, 4), head) << warn;
  const std::string tag = " korvel[" + std::to_string(getpid()) + "]: ";
  const size_t at = warn.find(tag);
  ASSERT_NE(at, std::string::npos) << warn;
  // The JSON record starts right behind the tag, unchanged by the syslog framing.
  auto rec = ordered_json::parse(warn.substr(at + tag.size()));
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["message"], "hello");
  l.Error().Msg("e");
  EXPECT_EQ(log.Next().substr(0, 4), "<11>");
  // The logger's level admits this record; it is the severity of -1 that keeps it off the socket.
  l.Trace().Msg("dropped");
  EXPECT_FALSE(log.Pending());
  l.Close();
}

TEST(SyslogTest, UnreachableAtStartEndsWithStatusOne) {
  TempDir dir;
  const std::string path = dir.Join("no-log");
  // Run in a child because a failed connection ends the process inside NewSyslogAt, before the
  // Info call is reached.
  auto r = RunChild([&] {
    Logger l = NewSyslogAt(LogLevel::Info, {path});
    l.Info().Msg("never");
  });
  EXPECT_EQ(r.exit_code, 1);
  // The plain fatal form: local date and time, then the error.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} connect " + path +
                        ": no such file or directory\n$")))
      << r.err;
  // Disabled, the log is never opened and nothing ends.
  auto off = RunChild([&] { (void)NewSyslogAt(LogLevel::Disabled, {path}); });
  EXPECT_EQ(off.exit_code, 0) << off.err;
}

TEST(FatalTest, WrittenClosedAndExitsOne) {
  TempDir dir;
  std::string path = dir.Join("f.log");
  // Written when admitted, the log file closed (its records on disk).
  auto r = RunChild([&] {
    Logger l = ConfigureFileLogger(path, 0, 1000, 0, true, LogLevel::Info);
    l.Info().Msg("before");
    l.Fatal().Err("load config file /x: no such file").Msg("");
    // Status 0 here differs from the expected 1, so a Fatal that returned would be caught.
    _exit(0);  // not reached
  });
  EXPECT_EQ(r.exit_code, 1);
  auto lines = SplitLines(ReadFile(path));
  // The fatal record is the third line: the logger's own opening record and "before" come ahead of
  // it.
  ASSERT_EQ(lines.size(), 3u);
  auto j = ordered_json::parse(lines[2]);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "error", "time"}));
  EXPECT_EQ(j["level"], "fatal");
  // Suppressed by the level: nothing written, still status 1, sink closed.
  r = RunChild([] {
    auto sink = std::make_shared<CaptureSink>();
    Logger l(sink, LogLevel::Panic, false);
    std::atexit([] { _exit(3); });  // exit() instead of _exit would show
    l.Fatal().Msg("hidden");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  // The disabled logger and a WithLevel fatal end the process too.
  EXPECT_EQ(RunChild([] { Logger().Fatal().Msg("x"); }).exit_code, 1);
  r = RunChild([] { New("", LogLevel::Info).WithLevel(LogLevel::Fatal).Msg("wl"); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ordered_json::parse(r.err)["message"], "wl");
  // The process logger's fatal end.
  r = RunChild([] { logger::Fatal("load CA : bad pem", "startup"); });
  EXPECT_EQ(r.exit_code, 1);
  auto f = ordered_json::parse(r.err);
  // The first argument of the process-wide Fatal becomes the error field and the second becomes
  // the message.
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"level", "error", "time", "message"}));
  EXPECT_EQ(f["error"], "load CA : bad pem");
  r = RunChild([] {
    // Set runs in the child, so the process logger of the test program itself stays untouched.
    Set(New("", LogLevel::Panic));
    logger::Fatal("hidden");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
}

TEST(FatalTest, PlainFatal) {
  auto r = RunChild([] { PlainFatal("get token: refused"); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d get token: refused\n)")))
      << r.err;
  r = RunChild([] { PlainFatal("ends\n"); });
  // The stamp with its trailing space, such as "2026/12/15 04:00:01 ", is 20 characters long. What
  // follows must hold one newline: none is added when the text already ends in one.
  EXPECT_EQ(r.err.substr(20), "ends\n");
}

TEST(ProcessLoggerTest, DefaultAndSwap) {
  std::string err = CaptureFd(STDERR_FILENO, [] {
    // Relies on no earlier test in this process having left another logger set; the default writes
    // JSON to stderr at Debug.
    auto l = Get();
    EXPECT_EQ(l->GetLevel(), LogLevel::Debug);
    l->Debug().Msg("default");
  });
  EXPECT_EQ(ordered_json::parse(err)["message"], "default");

  auto sink = std::make_shared<CaptureSink>();
  auto old = Get();
  // Readers and writers of the process logger race freely.
  std::atomic<bool> stop{false};
  // Trace lies below the level of each logger installed here, so the reader writes nothing and the
  // race is purely on fetching and replacing the process logger.
  std::thread reader([&] {
    while (!stop) Get()->Trace().Msg("r");
  });
  for (int i = 0; i < 200; ++i) {
    Set(Logger(sink, i % 2 ? LogLevel::Info : LogLevel::Warn, false));
  }
  stop = true;
  reader.join();
  // Installs a known logger after the race, so the next record is certain to be admitted.
  Set(Logger(sink, LogLevel::Info, false));
  Get()->Info().Msg("swapped");
  EXPECT_EQ(ordered_json::parse(sink->Lines().back())["message"], "swapped");
  // A copy taken before the swap keeps its logger.
  EXPECT_EQ(old->GetLevel(), LogLevel::Debug);
  // Puts the default back for tests that run later in this process.
  Set(*old);
}

// Eight threads write 3000 records each through child loggers that share one sink, so exactly
// 24000 whole lines are expected.
TEST(ConcurrencyTest, LinesNeverInterleave) {
  TempDir dir;
  std::string path = dir.Join("c.log");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Logger l(std::make_shared<FdSink>(fd), LogLevel::Info, false);
  constexpr int kThreads = 8, kRecords = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger child = l.With().Int("thread", t).Logger();
      // Pads run from 50 to 2150 bytes with a different letter per thread, so lines of unequal
      // length compete and a torn one is easy to recognise.
      std::string pad(static_cast<size_t>(50 + t * 300), 'a' + static_cast<char>(t));
      for (int i = 0; i < kRecords; ++i) child.Info().Int("i", i).Str("pad", pad).Msg("m");
    });
  }
  for (auto& th : threads) th.join();
  close(fd);
  std::vector<int> next(kThreads, 0);
  auto lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& line : lines) {
    ordered_json j;
    ASSERT_NO_THROW(j = ordered_json::parse(line)) << line.substr(0, 200);
    int t = j["thread"];
    // Order across threads is left open. Per thread, the counter must start at 0 and rise by one,
    // which shows lost, repeated and reordered records alike.
    EXPECT_EQ(j["i"], next[t]++);  // each thread's records in order
  }
}

}  // namespace
}  // namespace brimlet::logger
