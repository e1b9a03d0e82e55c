/*
 * Exercises decoding, encoding, defaults, reload and the host part of the server id. The decoding
 * and defaults cases build their own registries, while the reload case sets the process-wide
 * record and leaves its last value there, so a case added after it must not expect an empty one.
 * The server id cases depend on the network state of the machine that runs them.
 */
#include "confile/confile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "structs/encoding.h"

namespace brimlet::confile {
namespace {

TEST(Confile, UnmarshalCaseInsensitiveAndTyped) {
  auto ctx = config::NewContext();
  ASSERT_TRUE(ctx->ReadConfig(R"({"Home":"/h","LOG_LEVEL":"Warn","log_max_size_mb":5,
      "log_compress":false,"role":"client_cmd","unknown":{"x":1}})").ok());
  Confile c;
  // The text does not name this member, so its survival shows that absent members are left alone.
  c.Endpoint = "kept";
  ASSERT_TRUE(c.Unmarshal(*ctx).ok());
  EXPECT_EQ(c.KorvelHome, "/h");
  EXPECT_EQ(c.Log.LogLevel, logger::LogLevel::Warn);
  EXPECT_EQ(c.Log.LogMaxSize, 5);
  EXPECT_EQ(c.Log.LogCompress, false);
  EXPECT_FALSE(c.Log.LogPretty.has_value());
  EXPECT_EQ(c.Role, ServerRole::ClientCmd);
  EXPECT_EQ(c.Endpoint, "kept");
  // The text has no settings member, so this tree is the one Versionize made.
  ASSERT_TRUE(c.Settings);
  EXPECT_EQ(c.Settings->Version, "1.1.0");
}

TEST(Confile, UnmarshalRefusesWrongTypes) {
  // Each text is well-formed JSON that the registry accepts, so the refusal has to come from the
  // typed decoding. The last one shows that a fraction is not rounded to an integer.
  for (const char* text : {R"({"log_max_size_mb":"10"})", R"({"log_pretty":"true"})",
                           R"({"home":5})", R"({"role":1})", R"({"settings":"x"})",
                           R"({"log_max_backups":1.5})"}) {
    auto ctx = config::NewContext();
    ASSERT_TRUE(ctx->ReadConfig(text).ok());
    Confile c;
    EXPECT_FALSE(c.Unmarshal(*ctx).ok()) << text;
  }
}

TEST(Confile, EncodingLeavesOutEmptyMembers) {
  Confile c;
  c.Role = ServerRole::DaemonCmd;
  c.KorvelHome = "/h";
  c.Log.LogLevel = logger::LogLevel::Info;
  // Comparing the whole text pins the key order as well as the omissions; server_id appears
  // although it is empty.
  EXPECT_EQ(*c.Json(), R"({"server_id":"","role":"daemon_cmd","home":"/h","log_level":"info"})");
}

TEST(Confile, DefaultizeHeaderFromHome) {
  auto ctx = config::NewContext();
  ctx->Set("home", std::string("/base"));
  ASSERT_TRUE(DefaultizeHeader(*ctx).ok());
  EXPECT_EQ(ctx->GetString("log_path"), "/base/brimlet.log");
  EXPECT_EQ(ctx->GetString("log_level"), "info");
  EXPECT_EQ(ctx->GetString("endpoint"), "0.0.0.0:55001");
  EXPECT_EQ(ctx->GetString("http_endpoint"), "0.0.0.0:55000");
  EXPECT_EQ(ctx->GetString("partial_path"), ".partials");
  // IsSet is asked because an empty text from GetString would not tell an unset key from an empty
  // default.
  EXPECT_FALSE(ctx->IsSet("https_endpoint"));
}

TEST(Confile, ReloadFromPath) {
  auto base = std::make_shared<Confile>();
  base->KorvelHome = "/h";
  base->Endpoint = "e";
  SetCurrent(base);
  // Missing file or empty path: nothing changes, no error.
  EXPECT_TRUE(LoadConfileFromPath("").ok());
  EXPECT_TRUE(LoadConfileFromPath("/nonexistent/brimlet.json").ok());
  EXPECT_EQ(Current()->KorvelHome, "/h");
  // The process id keeps test runs that share the temporary directory apart.
  auto path = std::filesystem::temp_directory_path() / ("reload-" + std::to_string(getpid()) + ".json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the reload reads it.
  std::ofstream(path) << R"({"endpoint":"new"})";
  ASSERT_TRUE(LoadConfileFromPath(path).ok());
  EXPECT_EQ(Current()->Endpoint, "new");
  EXPECT_EQ(Current()->KorvelHome, "/h");
  EXPECT_EQ(Current()->Settings->Version, "1.1.0");
  // The file is cut and rewritten with broken JSON; the record from the reload before it must stay
  // current.
  std::ofstream(path) << "{ nope";
  EXPECT_FALSE(LoadConfileFromPath(path).ok());
  EXPECT_EQ(Current()->Endpoint, "new");
  std::filesystem::remove(path);
}

TEST(ServerID, HostPartIsMachineBytesAndAddress) {
  auto id = getServerID();
  auto raw = structs::Base64StdDecode(id);
  ASSERT_TRUE(raw.ok()) << id;
  ASSERT_GT(raw->size(), 3u);
  std::string addr = raw->substr(3);
  EXPECT_EQ(addr, GetOutboundIP().value());
  EXPECT_EQ(getServerID(), id);  // one host, one address: one host part
}

// Without a route the host part falls back to the loopback address. A child
// in a network namespace of its own has no route (needs the right to make
// one; skipped without it).
TEST(ServerID, NoRouteFallsBackToLoopback) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Status 2 tells the parent to skip. The child leaves through _exit throughout, so it does not
    // run the test program's exit handlers a second time.
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    auto ip = GetOutboundIP();
    auto raw = structs::Base64StdDecode(getServerID());
    std::string report = ip.value() + "|" + (ip.ok() ? "" : "error") + "|" +
                         (raw.ok() && raw->size() > 3 ? raw->substr(3) : "");
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  // The parent's own write end must be closed, or read would never report the end of the pipe and
  // the loop below would hang.
  close(fds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2) GTEST_SKIP() << "cannot make a network namespace here";
  // The fields are the address, the error mark and the address taken from the server id.
  EXPECT_EQ(report, "127.0.0.1|error|127.0.0.1");
}

}  // namespace
}  // namespace brimlet::confile
