// The executable run as a child process, as a user would run it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmd/exec_test_util.h"
#include "testing/etcd_fixture.h"

namespace {

using namespace brimlet::testing_exec;
namespace fs = std::filesystem;

TEST_F(Home, RootAloneShowsHelp) {
  Write("brimlet.json", "{ broken");
  Outcome r = Exec({}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("brimlet server command line tools for both server and client sides.\n", 0), 0u);
  for (const char* line : {"  admin       tools for admin super user, default configurations and etc.",
                           "  listen      restful service command",
                           "  token       command line tools for token generation, sign and verify.",
                           "  version     Show the current version and build information.",
                           "  xfer        command line tool for transfer upload/download",
                           "  -c, --config string     config file path",
                           "  -C, --Config string     config file json which overwrites config file",
                           "  -k, --key-path string   private/public key path"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST_F(Home, Version) {
  Outcome r = Exec({"version"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(1\.1\.0\.[0-9]{8}-[0-9a-z]{7}\n)"))) << r.out;
}

TEST_F(Home, HelpByFlagNeedsNoConfiguration) {
  Write("brimlet.json", "{ broken");
  Outcome listen = Exec({"listen", "--help"}, dir_);
  EXPECT_EQ(listen.status, 0) << listen.err;
  EXPECT_EQ(listen.out.rfind("\nEnvironment:\n"
                             "  BRIMLET_HOME          brimlet home directory which overwrites config file and json\n"
                             "  BRIMLET_PASSPHRASE    passphrase of the private key  \n",
                             0),
            0u)
      << listen.out;
  Outcome xfer = Exec({"xfer", "-h"}, dir_);
  EXPECT_EQ(xfer.status, 0);
  EXPECT_EQ(xfer.out.rfind("\nEnvironment:\n"
                           "  BRIMLET_HOME               brimlet home directory which overwrites config file and json\n"
                           "  BRIMLET_PASSPHRASE         passphrase of the private key\n"
                           "  BRIMLET_SOURCE_USER        id of the local login user\n"
                           "  BRIMLET_SOURCE_PASSWORD    password of the local login user\n"
                           "  BRIMLET_DEST_USER          id of the remote login user\n"
                           "  BRIMLET_DEST_PASSWORD      password of the remote login user\n"
                           "  BRIMLET_SOURCE_TOKEN       basic/bearer token of the local login\n"
                           "  BRIMLET_DEST_TOKEN         basic/bearer token of the remote login\n",
                           0),
            0u)
      << xfer.out;
  EXPECT_NE(xfer.out.find("  -s, --spec string"), std::string::npos);
  // The help command runs start-up first, so the broken file ends it.
  Outcome help = Exec({"help", "listen"}, dir_);
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.err.find("load config file"), std::string::npos) << help.err;
}

TEST_F(Home, StartUpFatalTexts) {
  fs::create_directory(dir_ / "sub");
  Write("afile", "x");
  Write("key.pem", "x");
  Write("huge.json", R"({"a":1e400})");
  Write("deep.json", "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;  // the fatal record's error; {home} is the home folder
  } cases[] = {
      {"missing -c file", {"version", "-c", "nope.json"}, {}, "load config file nope.json: no such file or directory"},
      {"override not JSON", {"version", "-C", "{"}, {}, "load config json : "},
      {"override number overflows", {"version", "-C", R"({"a":1e400})"}, {},
       "load config json : invalid JSON: number overflow"},
      {"file number overflows", {"version", "-c", "huge.json"}, {},
       "load config file huge.json: invalid JSON: number overflow"},
      {"file nested too deep", {"version", "-c", "deep.json"}, {},
       "load config file deep.json: invalid JSON: json: nesting deeper than 128 levels"},
      {"numeric key through env", {"version"}, {{"BRIMLET_LOG_MAX_SIZE_MB", "10"}}, "unmarshal config : "},
      {"home missing", {"version", "-C", R"({"home":"/nonexistent/brimlet"})"}, {},
       "brimlet home stat /nonexistent/brimlet: no such file or directory"},
      {"home is a file", {"version"}, {{"BRIMLET_HOME", "{home}/afile"}}, "brimlet home stat {home}/afile: not directory"},
      // From here on records go to the configured log.
      {"key without certificate", {"version", "-C", R"({"private_key_path":"key.pem"})"},
       {{"BRIMLET_LOG_PATH", "stderr"}},
       "private key and certificate : none or both are required"},
  };
  for (auto& c : cases) {
    auto subst = [&](std::string s) {
      for (size_t p; (p = s.find("{home}")) != std::string::npos;) s.replace(p, 6, dir_.string());
      return s;
    };
    for (auto& [k, v] : c.env) v = subst(v);
    Outcome r = Exec(c.args, dir_, c.env);
    EXPECT_EQ(r.status, 1) << c.name;
    auto rec = FatalRecord(r.err);
    ASSERT_TRUE(rec.is_object()) << c.name << ": " << r.err;
    EXPECT_EQ(rec.value("error", "").rfind(subst(c.error), 0), 0u) << c.name << ": " << rec.dump();
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
}

TEST_F(Home, HomeFromConfigAndEnvironment) {
  fs::create_directory(dir_ / "other");
  // The file is looked for in BRIMLET_HOME; a home it names must exist.
  Write("brimlet.json", R"({"home":"$HOME/other","log_path":"stdout"})");
  Outcome r = Exec({"version"}, dir_, {{"BRIMLET_HOME", dir_.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  Write("brimlet.json", R"({"Home":"${HOME}/missing"})");
  r = Exec({"version"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(FatalRecord(r.err).value("error", "").find(dir_.string() + "/missing"), std::string::npos) << r.err;
}

TEST_F(Home, EnvironmentReferencesKeepQuotes) {
  // A value holding quotes and backslashes stays one text value.
  Write("brimlet.json", R"({"log_path":"$BRIMLET_T_LOG"})");
  Outcome r = Exec({"version"}, dir_, {{"BRIMLET_T_LOG", "a\"b\\c.log"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "a\"b\\c.log"));
}

TEST_F(Home, XferRefusesBadSpecs) {
  struct Case {
    const char* name;
    std::string spec;
    std::string message, error;  // of the fatal record
  } cases[] = {
      {"not JSON", "{oops", "", "parse error"},
      {"no remote share", R"({"spec":{"action":"upload","source":{"paths":["/a"]}}})",
       "remote share is required", ""},
      {"no remote token", R"({"spec":{"action":"upload","dest":{"share":"s"},"source":{"paths":["/a"]}}})",
       "remote token is required", ""},
      {"no paths", R"({"spec":{"action":"upload","dest":{"share":"s","token":"Basic eDp5"}}})",
       "source paths or path pairs is required", ""},
      {"path climbing", R"({"spec":{"action":"download","source":{"share":"s","token":"Basic eDp5","paths":["a/../../etc"]}}})",
       "", "scope a/../../etc: out of scope"},
      {"NUL in a source path", R"({"spec":{"action":"download","source":{"share":"s","token":"Basic eDp5","paths":["a\u0000b"]}}})",
       "", std::string("scope a\0b: out of scope", 23)},
      {"NUL in the destination path", R"({"spec":{"action":"upload","dest":{"share":"s","token":"Basic eDp5","path":"x\u0000y"},"source":{"paths":["/a"]}}})",
       "", std::string("scope x\0y: out of scope", 23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Exec({"xfer", "-s", c.spec}, dir_, {{"BRIMLET_LOG_PATH", "stderr"}});
    EXPECT_EQ(r.status, 1) << r.err;
    nlohmann::json fatal;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("level", "") == "fatal") fatal = j;
    }
    ASSERT_TRUE(fatal.is_object()) << r.err;
    EXPECT_EQ(fatal.value("message", ""), c.message);
    EXPECT_NE(fatal.value("error", "").find(c.error), std::string::npos) << fatal.dump();
  }
}

TEST_F(Home, CommandsRefuseMissingArguments) {
  Outcome ex = Exec({"admin", "-o", "-g"}, dir_);
  EXPECT_EQ(ex.status, 1);
  EXPECT_NE(ex.err.find("were all set"), std::string::npos);
  Outcome req = Exec({"xfer"}, dir_);
  EXPECT_EQ(req.status, 1);
  EXPECT_NE(req.err.find("required flag(s) \"spec\" not set"), std::string::npos);
  Outcome tok = Exec({"token", "-v"}, dir_);
  EXPECT_EQ(tok.status, 1);
  EXPECT_NE(tok.err.find("token json is required"), std::string::npos) << tok.err;
}

TEST_F(Home, ConfiguredLogFileStartsWithLoggerStarted) {
  struct Case {
    const char* level;
    bool written;
  } cases[] = {{"Info", true}, {"1", true}, {"debug", true}, {"warn", false}, {"verbose", false}};
  for (const auto& c : cases) {
    fs::remove(dir_ / "logs" / "b.log");
    std::string conf = std::string(R"({"log_path":"logs/b.log","log_level":")") + c.level + "\"}";
    Outcome r = Exec({"version", "-C", conf}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir_ / "logs" / "b.log");
    std::string first;
    std::getline(in, first);
    if (!c.written) {
      EXPECT_TRUE(first.empty()) << c.level << ": " << first;
      continue;
    }
    auto j = nlohmann::json::parse(first, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.level << ": " << first;
    EXPECT_EQ(j["message"], "logger started") << c.level;
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["path"], "logs/b.log");
  }
}

TEST_F(Home, TokenSignAndVerify) {
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + (dir_ / "key.pem").string() +
                         " && openssl pkey -in " + (dir_ / "key.pem").string() + " -pubout -out " +
                         (dir_ / "pub.pem").string() + " 2>/dev/null").c_str()),
            0);
  std::map<std::string, std::string> env = {{"BRIMLET_LOG_PATH", "stderr"}};
  Outcome none = Exec({"token"}, dir_, env);
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.out.empty());
  Outcome missing = Exec({"token", "-s", "-p", "{}", "-k", "key.pem"}, dir_, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("header is required"), std::string::npos);

  Outcome signed_ = Exec({"token", "-s", "-d", R"({"alg":"EdDSA"})", "-p",
                          R"({"iss":"alice","iat":1700000000})", "-k", "key.pem"},
                         dir_, env);
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  std::string token = signed_.out.substr(0, signed_.out.size() - 1);
  // Standard input split over two lines is one token.
  std::string split = token.substr(0, 10) + "\n" + token.substr(10) + "\n";
  Outcome verified = Exec({"token", "-v", "-k", "pub.pem"}, dir_, env, split);
  ASSERT_EQ(verified.status, 0) << verified.err;
  auto j = nlohmann::json::parse(verified.out);
  EXPECT_EQ(j["Raw"], token);
  EXPECT_EQ(j["Valid"], true);
  EXPECT_EQ(j["Claims"]["iss"], "alice");
  EXPECT_EQ(j["Header"]["typ"], "JWT");
  EXPECT_EQ(j["Header"].size(), 3u);

  std::string flipped = token;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  Outcome bad = Exec({"token", "-v", "-k", "pub.pem"}, dir_, env, flipped);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("token signature is invalid"), std::string::npos) << bad.err;
}

TEST_F(Home, NodeCertificateFromKeyPair) {
  std::string k = (dir_ / "k.pem").string(), c = (dir_ / "c.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                         k + " -out " + c + " -days 2 -subj /CN=node 2>/dev/null").c_str()),
            0);
  std::map<std::string, std::string> env = {{"BRIMLET_LOG_PATH", "stderr"}};
  Outcome ok = Exec({"version", "-C", R"({"private_key_path":"k.pem","cert_path":"c.pem"})"}, dir_, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Swapped files are refused with the load error.
  Outcome swapped = Exec({"version", "-C", R"({"private_key_path":"c.pem","cert_path":"k.pem"})"}, dir_, env);
  EXPECT_EQ(swapped.status, 1);
  EXPECT_EQ(FatalRecord(swapped.err).value("error", "").rfind("load private key from path c.pem: ", 0), 0u)
      << swapped.err;

  // An encrypted key: the passphrase from the file or BRIMLET_PASSPHRASE.
  ASSERT_EQ(std::system(("openssl pkey -in " + k + " -aes256 -passout pass:pw -out " +
                         (dir_ / "e.pem").string()).c_str()),
            0);
  std::string conf = R"({"private_key_path":"e.pem","cert_path":"c.pem"})";
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    std::string error;
  } cases[] = {
      {{}, 1, "load private key from path e.pem: passphrase is required"},
      {{{"BRIMLET_PASSPHRASE", "nope"}}, 1, "load private key from path e.pem: x509: decryption password incorrect"},
      {{{"BRIMLET_PASSPHRASE", "pw"}}, 0, ""},
  };
  for (auto& c : cases) {
    c.env["BRIMLET_LOG_PATH"] = "stderr";
    Outcome r = Exec({"version", "-C", conf}, dir_, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(FatalRecord(r.err).value("error", ""), c.error) << r.err;
    }
  }
}

TEST_F(Home, AdminSuperUsersInARunningStore) {
  auto etcd = brimlet::testing::EtcdCluster::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  std::string conf = R"({"log_path":"stderr","settings":{"db":{"type":"alien","timeout":"5s","endpoints":[")" +
                     (*etcd)->ClientURL() + R"("]}}})";
  auto admin = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"admin", "-C", conf});
    return Exec(args, dir_);
  };
  Outcome post = admin({"-o", "-d", R"({"id":"root","password":"secret1"})"});
  ASSERT_EQ(post.status, 0) << post.err;
  auto user = nlohmann::ordered_json::parse(post.out);
  EXPECT_EQ(user.begin().key(), "password");
  EXPECT_EQ(user["password"], "secret1");
  EXPECT_EQ(user["role"], "super");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-o", "-d", R"({"id":"root","password":"secret1"})"}, 1, "", R"({"error":"user already exist"})"},
      {{"-o"}, 1, "", "data is required\n"},
      {{"-u"}, 1, "", "data is required\n"},
      {{"-e", "-d", "{}"}, 1, "", R"({"error":"invalid user id"})" "\n"},
      {{"-u", "-d", "{}"}, 1, "", "invalid user id\n"},
      {{"-e", "-d", R"({"id":"nobody"})"}, 1, "", R"({"error":"no such user"})"},
      {{"-u", "-d", R"({"id":"root","tags":"a,b"})"}, 0, "{\"message\":\"OK\"}\n", ""},
  };
  for (const auto& c : cases) {
    Outcome r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // Plain fatals carry the date and time in front.
    EXPECT_TRUE(r.err.size() >= c.err.size() &&
                r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << c.args[0] << ": " << r.err;
  }
  Outcome list = admin({"-g"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto arr = nlohmann::json::parse(list.out);
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0]["id"], "root");
  EXPECT_EQ(arr[0].value("password", ""), "");  // never the clear password
  Outcome del = admin({"-e", "-d", R"({"id":"root"})"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(admin({"-g", "-d", R"({"id":"root"})"}).status, 1);
}

TEST_F(Home, ListenOverAnAlienClusterOfThree) {
  brimlet::testing::EtcdOptions o;
  o.members = 3;
  auto etcd = brimlet::testing::EtcdCluster::Start(o);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  nlohmann::json conf = {{"log_path", "stderr"},
                         {"settings", {{"db", {{"type", "alien"}, {"timeout", "5s"},
                                               {"endpoints", (*etcd)->ClientURLs()}}}}}};
  Outcome r = Exec({"listen", "-r=false", "-x=false", "-C", conf.dump()}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("starting db"), std::string::npos);  // no embedded store
  EXPECT_FALSE(fs::exists(dir_ / "brimlet.db"));
  std::string id;
  ASSERT_TRUE((*etcd)->Etcdctl({"get", "korvel/clu/id", "--print-value-only"}, &id).ok());
  EXPECT_FALSE(id.empty());
}

TEST_F(Home, AdminDefaultPrintsTheDefaultConfiguration) {
  Outcome r = Exec({"admin", "-f"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "server_id", "role", "home", "private_key_path", "cert_path", "log_path",
                      "log_level", "log_pretty", "log_max_size_mb", "log_max_age_day",
                      "log_max_backups", "log_compress", "endpoint", "http_endpoint",
                      "https_endpoint", "partial_path", "settings"}));
  EXPECT_EQ(j["home"], dir_.string());
  EXPECT_EQ(j["log_path"], (dir_ / "brimlet.log").string());
  EXPECT_EQ(j["role"], "daemon");
  EXPECT_EQ(j["log_level"], "debug");
  EXPECT_EQ(j["https_endpoint"], "0.0.0.0:45000");
  EXPECT_EQ(j["settings"]["version"], "1.1.0");
  EXPECT_EQ(r.out.substr(0, 17), "{\n  \"server_id\": ");
}

}  // namespace
