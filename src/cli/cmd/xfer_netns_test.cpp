// Whole transfers as a user runs them across a link: two daemons, each in
// a network namespace of its own with its embedded store, joined by a
// veth pair, the lossy relay on B's side (netns_bed.h). `brimlet xfer`
// runs in A against A's store (the local share) and B's listener (the far
// share). Slow: label "e2e".
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmd/netns_bed.h"
#include "testing/helpers.h"

namespace {

using namespace brimlet::netns_bed;

// The end of a log, enough to show what a failed step last did.
std::string LogTail(const std::string& path) {
  const std::string log = brimlet::testing::ReadFile(path);
  return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

class XferNetns : public NetnsBed {
 protected:
  static void SetUpTestSuite() { StartBed({}); }
  static void TearDownTestSuite() { StopBed(); }

  // The tree as sent: the named pipe is not a file to move.
  std::map<std::string, std::string> Want() {
    auto w = Tree(n().work, Loc("loc/t"));
    w.erase("d1/pipe");
    return w;
  }
};

// Upload and download of the whole tree, one and four sessions: every
// file, link and folder arrives equal, the named pipe is passed over.
TEST_F(XferNetns, TreesCrossTheLinkBothWays) {
  const auto want = Want();
  ASSERT_EQ(want.size(), 40u);
  for (int parallel : {1, 4}) {
    SCOPED_TRACE("parallel " + std::to_string(parallel));
    const std::string p = "p" + std::to_string(parallel);
    // Four sessions split the big files between them.
    json up = Spec("upload", "loc", "dst", {"t"}, p, parallel);
    if (parallel > 1) up["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    auto r = Xfer(up);
    ASSERT_EQ(r.status, 0) << r.out;
    int records = 0;
    FinalProgress(r.out, &records);
    EXPECT_EQ(records, parallel);
    EXPECT_EQ(Tree(n().work, Far("dst/" + p + "/t")), want) << r.out.substr(0, 3000);

    json down = Spec("download", "got", "src", {"t"}, p, parallel);
    if (parallel > 1) down["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    auto d = Xfer(down);
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(Tree(n().work, Loc("got/" + p + "/t")), want);
  }
  // No partial files are left behind in the receiving shares.
  EXPECT_EQ(n().work.Must("find " + Q(Far("dst/.brimlet")) + " " + Q(Loc("got/.brimlet")) +
                          " -type f | wc -l"),
            "0")
      << n().work.Must("find " + Q(Far("dst/.brimlet")) + " " + Q(Loc("got/.brimlet")) + " -type f -printf '%p %s\\n'");
}

// A second run at each resume level sends nothing of what is there, or
// only the rest of what was cut short; remove-after empties the source.
TEST_F(XferNetns, ResumeSendsOnlyTheRestAndRemoveAfterEmpties) {
  const auto want = Want();
  auto r = Xfer(Spec("upload", "loc", "dst", {"t"}, "res"));
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* level : {"size", "attr"}) {
    SCOPED_TRACE(level);
    json again = Spec("upload", "loc", "dst", {"t"}, "res");
    again["spec"]["resume"] = level;
    auto a = Xfer(again);
    ASSERT_EQ(a.status, 0) << a.out;
    const auto fp = FinalProgress(a.out);
    EXPECT_EQ(fp.count("read_bytes") ? fp.at("read_bytes") : 0, 0) << a.out;
    EXPECT_EQ(Tree(n().work, Far("dst/res/t")), want);
  }
  // Cut one big file short and lose a small one: only those bytes go.
  n().work.Must("truncate -s 5000000 " + Q(Far("dst/res/t/d1/big1")) + " && rm " +
                Q(Far("dst/res/t/d1/f7")));
  json partial = Spec("upload", "loc", "dst", {"t"}, "res");
  partial["spec"]["resume"] = "partial";
  auto p = Xfer(partial);
  ASSERT_EQ(p.status, 0) << p.out;
  const auto fp = FinalProgress(p.out);
  EXPECT_EQ(fp.count("read_bytes") ? fp.at("read_bytes") : 0, 17000001 - 5000000 + 7 * 997) << p.out;
  EXPECT_EQ(Tree(n().work, Far("dst/res/t")), want);

  // Remove-after: a copy of the tree goes, and leaves nothing behind.
  n().work.Must("cp -a " + Q(Loc("loc/t")) + " " + Q(Loc("loc/gone")) + " && rm " +
                Q(Loc("loc/gone/d1/pipe")));
  json rm = Spec("upload", "loc", "dst", {"gone"}, "rm");
  rm["spec"]["source"]["remove_after"] = true;
  auto g = Xfer(rm);
  ASSERT_EQ(g.status, 0) << g.out;
  EXPECT_EQ(Tree(n().work, Far("dst/rm/gone")), want);
  EXPECT_FALSE(fs::exists(Loc("loc/gone"))) << n().work.Must("find " + Q(Loc("loc/gone")));
  EXPECT_TRUE(fs::is_directory(Loc("loc/.brimlet/loc/trash")));
}

// A resumed upload of a tree the far side does not hold yet, 500 small
// files and empty ones in 50 folders: the far side checks each folder
// while its files are checked, and must answer every one of them as
// absent. The tree arrives whole at "partial" and at "size", and the far
// daemon lives on.
TEST_F(XferNetns, ResumedUploadOfATreeAbsentThere) {
  n().work.Must("cd " + Q(Loc("loc")) + " && mkdir fresh && for d in $(seq 1 50); do"
                " mkdir fresh/d$d && : > fresh/d$d/zero && for f in $(seq 1 10); do"
                " head -c $((d * f)) /dev/urandom > fresh/d$d/f$f; done; done");
  const auto want = Tree(n().work, Loc("loc/fresh"));
  ASSERT_EQ(want.size(), 50u * 12);
  for (const std::string level : {"partial", "size"}) {
    SCOPED_TRACE(level);
    json spec = Spec("upload", "loc", "dst", {"fresh"}, "fresh-" + level);
    spec["spec"]["resume"] = level;
    auto r = Xfer(spec);
    const bool far_alive = waitpid(n().daemon[1], nullptr, WNOHANG) == 0;
    if (!far_alive) {
      n().daemon[1] = -1;
      n().StartDaemon(1);
      if (!n().WaitReady(1)) {
        FAIL() << "the restarted daemon is not ready: "
               << brimlet::testing::ReadFile(n().Home(1) + "/out.log") << "\n"
               << LogTail(n().Log(1));
      }
    }
    EXPECT_TRUE(far_alive) << brimlet::testing::ReadFile(n().Home(1) + "/out.log");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
    EXPECT_EQ(Tree(n().work, Far("dst/fresh-" + level + "/fresh")), want);
  }
}

// The share's root as the source: what travels is the share's content,
// never the system's own hidden folder.
TEST_F(XferNetns, ShareRootLeavesTheHiddenFolderHome) {
  auto r = Xfer(Spec("download", "got", "src", {"/"}, "root"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(Loc("got/root/t/d1/big1")));
  EXPECT_FALSE(fs::exists(Loc("got/root/.brimlet"))) << n().work.Must("find " + Q(Loc("got/root")) + " -maxdepth 3");
}

// kill -9 of either side halfway, then a rerun with resume "partial": the
// tree completes, and what goes again is at most one block per file.
TEST_F(XferNetns, KilledHalfwayThenRerunCompletes) {
  const auto want = Want();
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(Loc("loc/t"))) {
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  }
  const int64_t files = 34;
  for (int victim : {0, 1}) {
    SCOPED_TRACE(victim == 0 ? "initiator killed" : "served side killed");
    const std::string dest = victim == 0 ? "kill-a" : "kill-b";
    json spec = Spec("upload", "loc", "dst", {"t"}, dest);
    spec["spec"]["settings"]["max_rate"] = "40m";  // about 8 s for the tree
    spec["spec"]["resume"] = "partial";
    pid_t x = Start(spec);
    auto arrived = [&] {
      const auto r = n().work.Run("du -sb --apparent-size " + Q(Far("dst/" + dest)) + " | cut -f1");
      return r.exit_code == 0 ? std::atoll(r.output.c_str()) : 0;
    };
    (void)brimlet::testing::Eventually([&] { return arrived() >= total / 2; });
    ASSERT_GE(arrived(), total / 2) << brimlet::testing::ReadFile(log_);
    if (victim == 0) {
      kill(x, SIGKILL);
      waitpid(x, nullptr, 0);
    } else {
      n().Kill(n().daemon[1]);
      // The initiator notices its peer is gone and fails.
      const int st = Wait(x, 60);
      EXPECT_EQ(st, 1) << brimlet::testing::ReadFile(log_);
      n().StartDaemon(1);
      if (!n().WaitReady(1)) {
        FAIL() << "the restarted daemon is not ready: "
               << brimlet::testing::ReadFile(n().Home(1) + "/out.log") << "\n"
               << LogTail(n().Log(1));
      }
    }
    int64_t present = 0;
    for (const auto& e : fs::recursive_directory_iterator(Far("dst/" + dest))) {
      if (e.is_regular_file() && !e.is_symlink()) present += e.file_size();
    }
    ASSERT_LT(present, total);
    spec["spec"]["settings"].erase("max_rate");
    auto again = Xfer(spec);
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(Tree(n().work, Far("dst/" + dest + "/t")), want);
    const auto fp = FinalProgress(again.out);
    const int64_t sent = fp.count("read_bytes") ? fp.at("read_bytes") : 0;
    EXPECT_LE(sent, total - present + files * kBlock) << "present " << present << " of " << total;
    EXPECT_GT(sent, 0);
  }
}

// Transfers POSTed to A's REST API run on A's session runner against B:
// the record ends completed, every byte equal, the split files joined; a
// run that fails is stored completed with its reason. Remove-after of a
// download empties B's source and leaves its share's hidden folder.
TEST_F(XferNetns, RestTransfersCompleteWithTheirOutcome) {
  const auto want = Want();
  struct Case {
    const char* action;
    int parallel;
    std::string local, remote, dest;
  } cases[] = {{"upload", 1, "loc", "dst", "rest-up1"}, {"download", 4, "got", "src", "rest-down4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    json t = Spec(c.action, c.local, c.remote, {"t"}, c.dest, c.parallel);
    if (c.parallel > 1) t["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    const json got = PostAndWait(t, c.dest, kPassB);
    ASSERT_EQ(got.value("status", ""), "completed") << got.dump();
    EXPECT_EQ(got.value("error", ""), "") << got.dump();
    // Each session ended on its own, cleanly.
    ExpectSessionsCompleted(c.dest, c.parallel);
    const std::string root = std::string(c.action) == "upload" ? Far("dst/" + c.dest + "/t") : Loc("got/" + c.dest + "/t");
    EXPECT_EQ(Tree(n().work, root), want);
  }
  EXPECT_EQ(n().work.Must("find " + Q(Loc("got/.brimlet")) + " -type f | wc -l"), "0");

  // Wrong far password: refused there, stored here with the reason.
  const json refused = PostAndWait(Spec("upload", "loc", "dst", {"t/zero"}, "rest-refused"), "rest-refused", "nope", 60);
  EXPECT_EQ(refused.value("status", ""), "completed") << refused.dump();
  if (refused.value("error", "").find("request remote: ") == std::string::npos) {
    // Both sides' logs: which of them let the refusal go unanswered.
    ADD_FAILURE() << refused.dump() << "\nhere:\n"
                  << LogTail(n().Log(0)) << "\nthere:\n"
                  << LogTail(n().Log(1));
  }
  EXPECT_FALSE(fs::exists(Far("dst/rest-refused")));

  // Remove-after across the link: the copy on B goes, B's hidden folder stays.
  n().work.Must("cp -a " + Q(Far("src/t")) + " " + Q(Far("src/away")) + " && rm " + Q(Far("src/away/d1/pipe")));
  json away = Spec("download", "got", "src", {"away"}, "rest-away");
  away["spec"]["source"]["remove_after"] = true;
  const json moved = PostAndWait(away, "rest-away", kPassB);
  ASSERT_EQ(moved.value("status", ""), "completed") << moved.dump();
  EXPECT_EQ(moved.value("error", ""), "") << moved.dump();
  EXPECT_EQ(Tree(n().work, Loc("got/rest-away/away")), want);
  EXPECT_FALSE(fs::exists(Far("src/away"))) << n().work.Must("find " + Q(Far("src/away")));
  EXPECT_TRUE(fs::is_directory(Far("src/.brimlet/src/trash")));
  EXPECT_TRUE(fs::exists(Far("src/t/d1/big1")));
}

// An aborted transfer queued again at once runs again, to its end: across
// the link, where the far node's own store holds its record of the
// transfer as the abort left it, and to this very node, where both ends
// write one store and the record stays the initiator's throughout.
TEST_F(XferNetns, AbortedRestTransfersRunAgainWhenQueued) {
  const auto want = Want();
  struct Case {
    const char* name;
    const char* action;
    int parallel;
    std::string local, remote, dest;
    bool self;
  } cases[] = {{"upload across", "upload", 1, "loc", "dst", "rq-up", false},
               {"download across, two sessions", "download", 2, "got", "src", "rq-down", false},
               {"upload to this node", "upload", 1, "loc", "got", "rq-self", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json t = Spec(c.action, c.local, c.remote, {"t"}, c.dest, c.parallel);
    t["spec"]["settings"]["max_rate"] = "40m";  // about 8 s for the tree
    if (c.parallel > 1) t["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    if (c.self) t["spec"]["remote_address"] = n().ns->ip(0) + ":55001";
    t["id"] = c.dest;
    const bool up = std::string(c.action) == "upload";
    t["spec"][up ? "dest" : "source"]["token"] =
        "Basic " + n().work.Must("printf %s " + Q(std::string("root:") + (c.self ? kPassA : kPassB)) +
                                 " | base64 -w0");
    auto [posted, body] = Rest("POST", "transfers", t.dump());
    ASSERT_EQ(posted, 200) << body;
    const std::string route = "transfers/" + c.dest;
    const std::string root = up && !c.self ? Far("dst/" + c.dest) : Loc("got/" + c.dest);
    auto arrived = [&] {
      const auto r = n().work.Run("du -sb --apparent-size " + Q(root) + " 2>/dev/null | cut -f1");
      return r.exit_code == 0 ? std::atoll(r.output.c_str()) : 0;
    };
    // Under way, the record is the initiator's on every read.
    int not_initiator = 0;
    ASSERT_TRUE(brimlet::testing::Eventually(
        [&] {
          auto [code, got] = Rest("GET", route);
          const json j = json::parse(got, nullptr, false);
          if (code == 200 && j.is_object() && !j.value("initiator", false)) ++not_initiator;
          return arrived() >= (2 << 20);
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(not_initiator, 0);
    auto [aborted, abort_body] = Rest("PUT", route, R"({"status":"aborted"})");
    ASSERT_EQ(aborted, 204) << abort_body;
    auto [requeued, requeue_body] = Rest("PUT", route, R"({"status":"enqueued"})");
    ASSERT_EQ(requeued, 200) << requeue_body;

    const json got = WaitEnded(c.dest);
    ASSERT_EQ(got.value("status", ""), "completed") << got.dump();
    EXPECT_EQ(got.value("error", ""), "") << got.dump();
    EXPECT_EQ(got.value("retries", 0), 1) << got.dump();
    EXPECT_TRUE(got.value("initiator", false)) << got.dump();
    ExpectSessionsCompleted(c.dest, c.parallel);
    EXPECT_EQ(Tree(n().work, root + "/t"), want);
  }
}

// Many small sessions in a row, from a node whose kernel has few ports to
// give its sockets: every one is answered and completes. The far node
// drops a request from a sender address it took a request from in the
// last minutes, so a port given again to a later session, or to two at
// once, leaves that session without an answer.
TEST_F(XferNetns, ManySmallSessionsAreAllAnswered) {
  // A's ports as they were, put back when the test ends.
  const std::string range = "net.ipv4.ip_local_port_range";
  const std::string before = n().work.Must(n().InNs(0, "sysctl -n " + range));
  struct Restore {
    Nodes& n;
    std::string cmd;
    ~Restore() { (void)n.work.Run(cmd); }
  } restore{n(), n().InNs(0, "sysctl -qw " + Q(range + "=" + before))};
  n().work.Must(n().InNs(0, "sysctl -qw " + Q(range + "=40000 41023")));

  n().work.Must("cd " + Q(Loc("loc")) + " && mkdir -p many && for i in $(seq 1 8); do"
                " head -c $((10000 + i * 23750)) /dev/urandom > many/f$i; done");
  const auto want = Tree(n().work, Loc("loc/many"));
  const std::string token =
      "Basic " + n().work.Must("printf %s " + Q(std::string("root:") + kPassB) + " | base64 -w0");
  constexpr int kBatches = 5, kPerBatch = 6, kParallel = 4;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> ids;
    for (int i = 0; i < kPerBatch; ++i) {
      const std::string id = "many-" + std::to_string(b) + "-" + std::to_string(i);
      json t = Spec("upload", "loc", "dst", {"many"}, id, kParallel);
      // Straight to B's listener: the relay takes no more than 64 senders.
      t["spec"]["remote_address"] = n().ns->ip(1) + ":55001";
      t["id"] = id;
      t["spec"]["dest"]["token"] = token;
      auto [code, body] = Rest("POST", "transfers", t.dump());
      ASSERT_EQ(code, 200) << body;
      ids.push_back(id);
    }
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const json got = WaitEnded(id);
      ASSERT_EQ(got.value("status", ""), "completed") << got.dump();
      EXPECT_EQ(got.value("error", ""), "") << got.dump();
      ExpectSessionsCompleted(id, kParallel);
      EXPECT_EQ(Tree(n().work, Far("dst/" + id + "/many")), want);
    }
  }
}

// What a refused transfer shows its user: the far side's reason behind
// "request remote: ", and exit status 1.
TEST_F(XferNetns, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    std::function<void(json&, std::vector<std::string>&)> edit;
    std::string text;
  } cases[] = {
      {"wrong password", [](json&, std::vector<std::string>& env) { env[3] = "BRIMLET_DEST_PASSWORD=nope"; },
       "request remote: "},
      {"share without its hidden folder",
       [](json& j, std::vector<std::string>&) { j["spec"]["dest"]["share"] = "bare"; },
       "request remote: Lstat .brimlet: no such file or directory"},
      {"path outside the share",
       [](json& j, std::vector<std::string>&) {
         j["spec"]["action"] = "download";
         j["spec"]["source"] = {{"share", "src"}, {"paths", {"../dst"}}};
         j["spec"]["dest"] = {{"share", "got"}, {"path", "out"}};
       },
       "scope ../dst: out of scope"},  // refused here, before dialling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json spec = Spec("upload", "loc", "dst", {"t/zero"}, "refused");
    std::vector<std::string> env = Env("upload");
    c.edit(spec, env);
    if (spec["spec"]["action"] == "download") env = Env("download");
    env.push_back("BRIMLET_LOG_PATH=stderr");  // a fatal record before the spec's log
    log_ = n().work.Join("refused.log");
    fs::remove(log_);
    pid_t pid = n().Spawn(0, {n().exe, "xfer", "-s", spec.dump()}, n().Home(0), log_, env);
    EXPECT_EQ(Wait(pid, 60), 1);
    const std::string out = brimlet::testing::ReadFile(log_);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(Far("dst/refused")));
  EXPECT_FALSE(fs::exists(Loc("got/out")));
}

// A far node whose certificate A does not hold is refused, and the log
// says what to do; given that certificate as the spec's "ca" (the text a
// user copies from the far node's cert_path), the same transfer goes.
TEST_F(XferNetns, UntrustedFarNodeIsRefusedWithItsRemedy) {
  json spec = Spec("upload", "loc", "dst", {"t/d1/f3"}, "trust");
  spec["spec"]["settings"].erase("insecure_server");
  auto r = Xfer(spec, 90);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("server x509: self-signed certificate"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("add the far node's certificate to transfer.ca_path"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(Far("dst/trust/f3")));

  spec["spec"]["settings"]["ca"] = brimlet::testing::ReadFile(n().Home(1) + "/cert.pem");
  auto t = Xfer(spec, 90);
  ASSERT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(n().work.Must("cmp " + Q(Loc("loc/t/d1/f3")) + " " + Q(Far("dst/trust/f3")) + " && echo same"),
            "same");
  EXPECT_EQ(t.out.find("transfer.ca_path"), std::string::npos) << t.out;
}

}  // namespace
