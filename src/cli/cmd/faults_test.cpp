// Faults injected while transfers run, one table row per case: two daemons
// in network namespaces over one three-member store cluster they share
// (both runners take queued sessions), the relay in the path, an S3 bucket
// behind the project's S3 test server (netns_bed.h). A row names its
// transfer, its fault and when the fault strikes, and what the run must
// end as; every row ends with the same checks:
//   - each session ran exactly once ("started" is logged once per run, and
//     a stored session counts its runs);
//   - the transfer ended completed, with an error exactly when a file did
//     not arrive whole (the destination's bytes against the source's), and
//     xfer's exit status says the same (0 whole, 1 failed);
//   - no multipart upload is left open on the S3 server;
//   - the store is consistent: no session of the ended transfer is still
//     running or enqueued, and its counters match its sessions; once an
//     xfer run's sessions ended, its transfer is not left running (where
//     the served daemon lived);
//   - no daemon the row did not kill has died.
// Whatever the fault left down comes back before the next row. Slow, and
// needs root: label "faults".
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmd/netns_bed.h"
#include "testing/helpers.h"

namespace {

using namespace brimlet::netns_bed;
using brimlet::testing::Eventually;
using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Via { kXfer, kRest };
// What the run ends as: the tree whole and no error, or an error with a
// file that did not arrive whole.
enum class Expect { kWhole, kFailed };

class Faults;
json Stored(Faults& f, const std::string& id);

// One transfer of a row while it runs.
struct Attempt {
  std::string id;   // the transfer's id
  std::string log;  // xfer's output
  pid_t pid = -1;
  int status = -1;  // xfer's exit status
  json record;      // the stored transfer once it ended (REST)
  int64_t total = 0;  // the source's bytes
  // Where the daemons' logs stood when the run that the checks judge
  // began (a fault that ends a run and queues it again moves them).
  size_t logs_from[2] = {0, 0};
};

struct Row {
  std::string name;  // letters, digits and "_": the test's name
  Via via = Via::kXfer;
  // An upload reads A's share `from` and writes B's `dest`; a download
  // reads B's `from` ("src", or "s3dst" holding a copy of A's
  // "loc/<last part of source>", see S3Copy) and writes A's `dest`.
  std::string action = "upload";
  std::string from = "loc";
  std::string source = "t";    // below the share `from`
  std::string dest = "dst";    // upload: "dst" or "full" (block), "s3dst" (S3); download: "got", "lfull"
  int parallel = 1;
  json spec;                   // merged into the spec (resume, settings: max_rate ...)
  std::function<void(Faults&, const Row&)> prepare;  // before the run
  // The fault, once `at` of the source's bytes arrived; none without one.
  double at = 0;
  std::function<void(Faults&, const Row&, Attempt&)> fault;
  Expect expect = Expect::kWhole;
  // How often the transfer is queued in the row (a re-queue makes fresh
  // sessions): each session starts once per queueing.
  int runs = 1;
  // After the run (and the healing of the fault), xfer again without a
  // rate cap: that run must complete whole.
  bool rerun = false;
  std::function<void(Faults&, const Row&, Attempt&)> check;  // what else must hold at the end
};

std::string Base(const std::string& p) { return p.substr(p.rfind('/') + 1); }

class Faults : public NetnsBed, public ::testing::WithParamInterface<Row> {
 protected:
  static void SetUpTestSuite() {
    // The reaper times out a session whose node died within seconds, not
    // minutes: well above the one second at which a running one is
    // refreshed.
    StartBed({.shared_store = true,
              .s3 = true,
              .transfer = {{"status_timeout", "15s"}, {"status_interval", "2s"}},
              .small_disk = 8 << 20});
    if (!nodes_ || !setup_error_.empty()) return;
    // Beside the tree: "flat", two large files and small ones without
    // links, as S3 holds them; "many", 500 small files in 50 folders.
    const std::string loc = nodes_->Store(0) + "/loc";
    fs::create_directories(loc + "/flat");
    RandomFile(loc + "/flat/big1", 9000000, 1);
    RandomFile(loc + "/flat/big2", 11000000, 2);
    for (int i = 1; i <= 20; ++i) RandomFile(loc + "/flat/f" + std::to_string(i), i * 1499, 100 + i);
    for (int d = 1; d <= 50; ++d) {
      const std::string dir = loc + "/many/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 1; f <= 10; ++f) RandomFile(dir + "/f" + std::to_string(f), d * f, d * 100 + f);
    }
    brimlet::testing::WriteFile(loc + "/many/d7/empty", "");
    // "long", one file of many blocks on both sides, for the changes made
    // while it is read: the reader runs some blocks ahead of what arrived
    // (three of 5 MiB at 40 Mbit/s), so a file of 21 MB, as "t"
    // holds, was at times read whole before the change struck.
    for (const std::string& root : {loc, nodes_->Store(1) + "/src"}) {
      fs::create_directories(root + "/long");
      RandomFile(root + "/long/big", 12 * kBlock + 4321, 7);
    }
  }
  static void TearDownTestSuite() { StopBed(); }

 public:
  using NetnsBed::n;
  using NetnsBed::Rest;
  using NetnsBed::Far;
  using NetnsBed::Loc;
  using NetnsBed::WaitEnded;

  // A tree below a folder, or a single path as one entry under its name
  // (none where nothing is there).
  std::map<std::string, std::string> Entries(const std::string& path) {
    const std::string e = Entry(path);
    if (e == "folder") return Tree(n().work, path);
    if (e.empty()) return {};
    return {{Base(path), e}};
  }
  static bool Up(const Row& r) { return r.action == "upload"; }
  // Where the source's bytes can be read from here: an S3 source holds a
  // copy of a tree of A's.
  std::string SourceRoot(const Row& r) {
    if (Up(r)) return Loc(r.from + "/" + r.source);
    if (r.from == "s3dst") return Loc("loc/" + Base(r.source));
    return Far(r.from + "/" + r.source);
  }
  // The destination folder of the row on its block share.
  std::string DestRoot(const Row& r) {
    const std::string p = r.dest + "/" + DestPath(r);
    return Up(r) ? Far(p) : Loc(p);
  }
  // The source as it must arrive: a named pipe in a folder is not a file
  // to move (one named as the source must arrive, and cannot); S3 keeps
  // files alone.
  std::map<std::string, std::string> Want(const Row& r) {
    const std::string root = SourceRoot(r);
    auto w = Entries(root);
    if (!fs::is_directory(root)) return w;
    for (auto it = w.begin(); it != w.end();) {
      const bool drop = it->second == "other" ||
                        (r.dest == "s3dst" && (it->second == "folder" || it->second.rfind("-> ", 0) == 0));
      it = drop ? w.erase(it) : std::next(it);
    }
    return w;
  }
  std::string DestPath(const Row& r) { return "faults/" + r.name; }
  // What arrived of the source, as Want shows it.
  std::map<std::string, std::string> Got(const Row& r) {
    if (r.dest != "s3dst") return Entries(DestRoot(r) + "/" + Base(r.source));
    // Nothing can be shown to have arrived on a server that is down.
    std::map<std::string, std::string> out;
    if (!n().s3) return out;
    const std::string name = "s3dst/" + DestPath(r) + "/" + Base(r.source), prefix = name + "/";
    for (const auto& key : n().s3->Keys(kBucket)) {
      const bool alone = key == name;
      if ((!alone && key.rfind(prefix, 0) != 0) || key.back() == '/') continue;
      if (auto o = n().s3->GetObject(kBucket, key)) {
        out[alone ? Base(r.source) : key.substr(prefix.size())] = Sha256(o->data);
      }
    }
    return out;
  }
  // Bytes at the destination so far.
  int64_t Arrived(const Row& r) {
    if (r.dest != "s3dst") return TreeBytes(DestRoot(r));
    if (!nodes_->s3) return 0;
    int64_t n = 0;
    for (const auto& q : nodes_->s3->Log()) {
      if (q.method == "PUT") n += static_cast<int64_t>(q.body_size);
    }
    return n;
  }

  json SpecOf(const Row& r) {
    json t = Spec(r.action, Up(r) ? r.from : r.dest, Up(r) ? r.dest : r.from, {r.source}, DestPath(r),
                  r.parallel);
    if (!r.spec.is_null()) t["spec"].merge_patch(r.spec);
    return t;
  }

  // The stored transfer and its sessions: ended, none of them left running
  // or queued, and its counters those of its sessions. The sessions'
  // records.
  json CheckStored(const std::string& id, const json& transfer, int parallel) {
    EXPECT_EQ(transfer.value("status", ""), "completed") << transfer.dump();
    auto [code, listed] = Rest("GET", "transfers/" + id + "/sessions");
    EXPECT_EQ(code, 200) << listed;
    json sessions = json::parse(listed, nullptr, false);
    if (!sessions.is_array()) {
      ADD_FAILURE() << "sessions of " << id << ": " << listed;
      return json::array();
    }
    EXPECT_EQ(sessions.size(), size_t(parallel)) << listed;
    std::map<std::string, int64_t> by;
    for (const auto& s : sessions) {
      const std::string st = s.value("status", "");
      by[st]++;
      EXPECT_TRUE(st == "completed" || st == "aborted") << s.dump();
    }
    EXPECT_EQ(transfer.value("enqueued_sessions", int64_t{0}), 0) << transfer.dump();
    EXPECT_EQ(transfer.value("running_sessions", int64_t{0}), 0) << transfer.dump();
    // A transfer of one session ends with it and takes no counts of it;
    // one of several counts them when its last session ends.
    if (parallel > 1) {
      EXPECT_EQ(transfer.value("completed_sessions", int64_t{0}), by["completed"]) << transfer.dump();
      EXPECT_EQ(transfer.value("aborted_sessions", int64_t{0}), by["aborted"]) << transfer.dump();
    }
    return sessions;
  }

  // "started" records (or others) per session of the transfer in a log.
  static std::map<std::string, int> Started(const std::string& text, const std::string& id,
                                            const std::string& message = "started") {
    std::map<std::string, int> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"" + message + "\"") == std::string::npos) continue;
      auto j = json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("message", "") != message) continue;
      const std::string s = j.value("session", "");
      if (s.rfind("se." + id + ".", 0) == 0) out[s]++;
    }
    return out;
  }
  // The transfer id of an xfer run, from its session records.
  static std::string XferID(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      const std::string s = j.value("session", "");
      const size_t cut = s.rfind('.');
      if (s.rfind("se.", 0) == 0 && cut > 3) return s.substr(3, cut - 3);
    }
    return "";
  }

  Attempt Begin(const Row& r, json t) {
    Attempt run;
    run.total = TreeBytes(SourceRoot(r));
    if (r.via == Via::kXfer) {
      run.pid = Start(t);
      run.log = log_;
    } else {
      run.id = "tr-" + r.name;
      auto [code, body] = PostTransfer(t, run.id, n().Pass(1));
      EXPECT_EQ(code, 200) << body;
    }
    return run;
  }
  void End(const Row& r, Attempt& run) {
    if (r.via == Via::kXfer) {
      run.status = Wait(run.pid, 180);
      run.id = XferID(brimlet::testing::ReadFile(run.log));
    } else {
      run.record = WaitEnded(run.id);
    }
  }

  // The checks every run ends with; whole: the tree arrived whole.
  void CheckRun(const Row& r, Attempt& run, bool* whole) {
    const auto want = Want(r), got = Got(r);
    *whole = got == want;
    std::string why;
    for (const auto& [k, v] : want) {
      auto it = got.find(k);
      if (it == got.end() || it->second != v) why += " " + k;
    }
    SCOPED_TRACE("not whole:" + why);
    int parallel = r.parallel;
    if (r.via == Via::kXfer) {
      const std::string out = brimlet::testing::ReadFile(run.log);
      EXPECT_EQ(run.status, *whole ? 0 : 1) << out.substr(0, 4000);
      ASSERT_FALSE(run.id.empty()) << out.substr(0, 4000);
      const auto started = Started(out, run.id);
      EXPECT_EQ(started.size(), size_t(parallel)) << out.substr(0, 4000);
      for (const auto& [s, count] : started) EXPECT_EQ(count, r.runs) << s;
      // The served side's records of the same transfer: its session ends,
      // by the reaper where its node died.
      auto [code, body] = Rest("GET", "transfers/" + run.id);
      EXPECT_EQ(code, 200) << body;
      std::string listed;
      EXPECT_TRUE(Eventually([&] {
        auto [c, b] = Rest("GET", "transfers/" + run.id + "/sessions");
        listed = b;
        const json sessions = json::parse(b, nullptr, false);
        if (c != 200 || !sessions.is_array() || sessions.empty()) return false;
        for (const auto& s : sessions) {
          const std::string st = s.value("status", "");
          if (st != "completed" && st != "aborted") return false;
        }
        return true;
      })) << listed;
      // Nor is the transfer left running once its sessions ended, also
      // where the served daemon died and the reaper ended its session.
      json t;
      EXPECT_TRUE(Eventually([&] {
        t = Stored(*this, run.id);
        const std::string st = t.value("status", "");
        return st == "completed" || st == "aborted";
      })) << t.dump();
    } else {
      const json& t = run.record;
      ASSERT_TRUE(t.contains("status")) << t.dump();
      EXPECT_EQ(t.value("error", "").empty(), *whole) << t.dump();
      const json sessions = CheckStored(run.id, t, parallel);
      const std::string logs = brimlet::testing::ReadFile(n().Log(0)).substr(run.logs_from[0]) + "\n" +
                               brimlet::testing::ReadFile(n().Log(1)).substr(run.logs_from[1]);
      const auto started = Started(logs, run.id);
      EXPECT_EQ(started.size(), size_t(parallel));
      for (const auto& [s, count] : started) EXPECT_EQ(count, r.runs) << s;
      for (const auto& s : sessions) EXPECT_EQ(s.value("runs", int64_t{0}), 1) << s.dump();
    }
    if (n().s3) EXPECT_EQ(n().s3->Uploads(), 0u);
    for (int side : {0, 1}) {
      if (n().daemon[side] > 0) {
        EXPECT_TRUE(n().Alive(side)) << "daemon " << side << " died: "
                                     << brimlet::testing::ReadFile(n().Home(side) + "/out.log");
      }
    }
  }

  void Play(const Row& r) {
    SCOPED_TRACE(r.name);
    if (n().s3) n().s3->ClearLog();
    if (r.prepare) r.prepare(*this, r);
    json t = SpecOf(r);
    Attempt run = Begin(r, t);
    if (r.fault) {
      const int64_t need = static_cast<int64_t>(r.at * static_cast<double>(run.total));
      EXPECT_TRUE(Eventually([&] { return Arrived(r) >= need; })) << Arrived(r) << " of " << need;
      // A fault after the end would show nothing.
      if (r.via == Via::kXfer) {
        siginfo_t si{};
        waitid(P_PID, run.pid, &si, WEXITED | WNOHANG | WNOWAIT);
        EXPECT_EQ(si.si_pid, 0) << "xfer ended before its fault: "
                                << brimlet::testing::ReadFile(run.log).substr(0, 4000);
      } else {
        EXPECT_EQ(Stored(*this, run.id).value("status", ""), "running") << "ended before its fault";
      }
      r.fault(*this, r, run);
    }
    End(r, run);
    bool whole = false;
    CheckRun(r, run, &whole);
    EXPECT_EQ(whole, r.expect == Expect::kWhole) << run.record.dump();
    if (r.check) r.check(*this, r, run);
    const std::string healed = n().Heal();
    ASSERT_EQ(healed, "");
    if (!r.rerun) return;
    SCOPED_TRACE("run again");
    Row again = r;
    again.via = Via::kXfer;
    again.runs = 1;
    if (again.spec.contains("settings")) again.spec["settings"].erase("max_rate");
    Attempt second = Begin(again, SpecOf(again));
    End(again, second);
    CheckRun(again, second, &whole);
    EXPECT_TRUE(whole);
  }
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The stored transfer as A's API shows it.
json Stored(Faults& f, const std::string& id) {
  auto [code, body] = f.Rest("GET", "transfers/" + id, "");
  json j = json::parse(body, nullptr, false);
  return code == 200 && j.is_object() ? j : json::object();
}

// A rate change stored on the transfer reaches its session: the transfer
// shows "5m", and its bytes come at under half the former "40m" over two
// whole seconds while it still runs. Then the cap is raised, so that the
// row ends soon.
void SlowDown(Faults& f, const Row& r, Attempt& run) {
  auto [code, body] = f.Rest("PUT", "transfers/" + run.id, R"({"spec":{"settings":{"max_rate":"5m"}}})");
  ASSERT_EQ(code, 200) << body;
  EXPECT_TRUE(Eventually([&] {
    const json t = Stored(f, run.id);
    return t.contains("spec") && t["spec"].value("settings", json::object()).value("max_rate", "") == "5m";
  })) << Stored(f, run.id).dump();
  constexpr double kFormer = 40e6 / 8;  // bytes per second
  struct Sample {
    std::chrono::steady_clock::time_point at;
    int64_t bytes;
  };
  std::vector<Sample> seen;
  double rate = -1;
  const bool slowed = Eventually([&] {
    seen.push_back({std::chrono::steady_clock::now(), f.Arrived(r)});
    for (const Sample& s : seen) {
      const double span = std::chrono::duration<double>(seen.back().at - s.at).count();
      if (span < 2) break;
      rate = static_cast<double>(seen.back().bytes - s.bytes) / span;
    }
    std::erase_if(seen, [&](const Sample& s) { return seen.back().at - s.at > seconds(3); });
    return rate >= 0 && rate < kFormer / 2;
  }, seconds(30));
  EXPECT_TRUE(slowed) << "bytes per second " << rate;
  EXPECT_LT(f.Arrived(r), run.total) << "ended before it could be measured";
  EXPECT_EQ(Stored(f, run.id).value("status", ""), "running");
  auto [raised, text] = f.Rest("PUT", "transfers/" + run.id, R"({"spec":{"settings":{"max_rate":"1g"}}})");
  EXPECT_EQ(raised, 200) << text;
}

// The store member that leads, or one that follows, killed -9.
void KillStoreMember(Faults& f, bool leader) {
  const int l = f.n().StoreLeader();
  ASSERT_GE(l, 0) << "no store leader";
  f.n().KillStoreMember(leader ? l : (l + 1) % 3);
}

// The store member that leads stopped (SIGSTOP) for a few seconds, the
// length of the hiccup, then let go on.
void PauseStoreLeader(Faults& f, const Row&, Attempt&) {
  const int l = f.n().StoreLeader();
  ASSERT_GE(l, 0) << "no store leader";
  f.n().PauseStoreMember(l);
  // Real time, the length of the hiccup this row is about; nothing is
  // waited for here, the checks after wait on what they check.
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(f.n().Heal(), "");
}

// The keys of the multipart uploads the S3 server was asked to start and
// that it was not asked to complete or abort, by its log.
std::set<std::string> OpenUploadKeys(Faults& f) {
  std::set<std::string> open;
  for (const auto& q : f.n().s3->Log()) {
    if (q.op == "CreateMultipartUpload") open.insert(q.key);
    if (q.op == "CompleteMultipartUpload" || q.op == "AbortMultipartUpload") open.erase(q.key);
  }
  return open;
}

// The transfer aborted through the API with its multipart uploads part
// way, then queued again: the new run continues those uploads, starting
// none of them afresh, and leaves none open.
void AbortThenRequeue(Faults& f, const Row& r, Attempt& run) {
  auto [code, body] = f.Rest("PUT", "transfers/" + run.id, R"({"status":"aborted"})");
  ASSERT_EQ(code, 204) << body;
  // Every run of the transfer over, on whichever daemon took it.
  std::map<std::string, int> ended;
  EXPECT_TRUE(Eventually([&] {
    ended = Faults::Started(brimlet::testing::ReadFile(f.n().Log(0)) + "\n" +
                                brimlet::testing::ReadFile(f.n().Log(1)),
                            run.id, "complete");
    return ended.size() == size_t(r.parallel);
  })) << ended.size();
  const std::set<std::string> open = OpenUploadKeys(f);
  ASSERT_FALSE(open.empty()) << "the abort left no upload to continue";
  EXPECT_EQ(f.n().s3->Uploads(), open.size());
  f.n().s3->ClearLog();
  for (int side : {0, 1}) run.logs_from[side] = brimlet::testing::ReadFile(f.n().Log(side)).size();
  auto [again, text] = f.Rest("PUT", "transfers/" + run.id, R"({"status":"enqueued"})");
  ASSERT_EQ(again, 200) << text;
  // The row's end checks that the re-run completed and left no upload
  // open; here, that the uploads it found were the ones it went on with.
  const json t = f.WaitEnded(run.id);
  for (const auto& q : f.n().s3->Log("CreateMultipartUpload")) {
    EXPECT_EQ(open.count(q.key), 0u) << q.key << " started afresh";
  }
  EXPECT_EQ(t.value("status", ""), "completed") << t.dump();
}

// While the sessions of a transfer that A initiated run, some of them served
// by B, the stored transfer stays A's own (B's refreshes come once a
// second: three seconds see several); then it is aborted and at once queued
// again, which its initiator may do.
void AbortThenRequeueAtOnce(Faults& f, const Row&, Attempt& run) {
  const auto until = std::chrono::steady_clock::now() + seconds(3);
  json seen;
  bool lost = false;
  EXPECT_TRUE(Eventually([&] {
    const json t = Stored(f, run.id);
    if (t.value("status", "") == "running" && !t.value("initiator", false)) {
      lost = true;
      seen = t;
    }
    return lost || std::chrono::steady_clock::now() >= until;
  }, seconds(30)));
  EXPECT_FALSE(lost) << "the stored transfer is no longer the initiator's: " << seen.dump();
  EXPECT_EQ(Stored(f, run.id).value("status", ""), "running") << "ended before its abort";
  auto [aborted, text] = f.Rest("PUT", "transfers/" + run.id, R"({"status":"aborted"})");
  EXPECT_EQ(aborted, 204) << text;
  auto [requeued, body] = f.Rest("PUT", "transfers/" + run.id, R"({"status":"enqueued"})");
  EXPECT_EQ(requeued, 200) << body << " " << Stored(f, run.id).dump();
}

// A copy of A's tree "loc/<name>" on the S3 share, as "faults/src/<name>"
// (files alone: S3 keeps no folders).
std::function<void(Faults&, const Row&)> S3Copy(std::string name) {
  return [name](Faults& f, const Row&) {
    ASSERT_TRUE(f.n().s3) << "no S3 server";
    const std::string root = f.Loc("loc/" + name);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string rel = e.path().string().substr(root.size() + 1);
      f.n().s3->PutObject(kBucket, "s3dst/faults/src/" + name + "/" + rel,
                          brimlet::testing::ReadFile(e.path().string()));
    }
  };
}

// xfer's output says why it failed, in one of the words given.
std::function<void(Faults&, const Row&, Attempt&)> Says(std::vector<std::string> any) {
  return [any](Faults&, const Row&, Attempt& run) {
    const std::string out = brimlet::testing::ReadFile(run.log);
    const bool said = std::any_of(any.begin(), any.end(), [&](const std::string& w) {
      return out.find(w) != std::string::npos;
    });
    EXPECT_TRUE(said) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  };
}

const json kSlow = {{"settings", {{"max_rate", "40m"}}}};

// The table. A row for a new fault is one entry: its transfer, its fault
// and when it strikes, what the run must end as.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  // A resumed upload of many small files in many folders, one empty file
  // already there: the serving daemon checks each folder while its files
  // are checked, and lives on.
  for (const std::string level : {"partial", "size"}) {
    rows.push_back({.name = "resumed_tree_" + level, .source = "many", .spec = {{"resume", level}},
                    .prepare = [](Faults& f, const Row& row) {
                      const std::string d = f.Far(row.dest + "/" + f.DestPath(row) + "/many/d7");
                      fs::create_directories(d);
                      brimlet::testing::WriteFile(d + "/empty", "");
                    }});
  }
  rows.push_back({.name = "rate_change_slows_the_session", .via = Via::kRest, .spec = kSlow, .at = 0.1,
                  .fault = SlowDown});
  // Four sessions over the two daemons' runners, each run once.
  rows.push_back({.name = "sessions_of_two_runners_start_once",
                  .via = Via::kRest,
                  .parallel = 4,
                  .spec = {{"settings", {{"parallel_file_size_threshold", 4 * kBlock}}}}});
  // The served daemon killed -9 halfway, where it writes and where it
  // reads: the run fails, a second one completes what is missing.
  for (const bool up : {true, false}) {
    rows.push_back({.name = std::string(up ? "" : "download_") + "served_daemon_killed_then_rerun",
                    .action = up ? "upload" : "download",
                    .from = up ? "loc" : "src",
                    .dest = up ? "dst" : "got",
                    .spec = {{"resume", "partial"}, {"settings", {{"max_rate", "40m"}}}},
                    .at = 0.5,
                    .fault = [](Faults& f, const Row&, Attempt&) { f.n().KillDaemon(1); },
                    .expect = Expect::kFailed,
                    .rerun = true});
  }
  // A store member killed -9 while two sessions run on the two daemons
  // into S3: the cluster keeps its quorum, and the transfer completes.
  for (const bool leader : {false, true}) {
    rows.push_back({.name = leader ? "store_leader_killed" : "store_follower_killed",
                    .via = Via::kRest,
                    .source = "flat",
                    .dest = "s3dst",
                    .parallel = 2,
                    .spec = kSlow,
                    .at = 0.3,
                    .fault = [leader](Faults& f, const Row&, Attempt&) { KillStoreMember(f, leader); }});
  }
  // An S3 upload of two sessions aborted part way and queued again with
  // "resume":"partial": it completes on the multipart uploads it began.
  rows.push_back({.name = "requeued_upload_continues",
                  .via = Via::kRest,
                  .source = "flat",
                  .dest = "s3dst",
                  .parallel = 2,
                  .spec = {{"resume", "partial"}, {"settings", {{"max_rate", "8m"}}}},
                  .at = 0.2,
                  .fault = AbortThenRequeue});
  // A source file changed while the run reads it, rewritten in place (on
  // A in an upload, on B in a download) or cut short: the run fails on
  // both sides. The change comes once a tenth of its twelve blocks
  // arrived, while the reader, a few blocks ahead of that, is still inside
  // the file; a file read whole before the change arrives whole, as it
  // was read, and that is no fault.
  for (const bool up : {true, false}) {
    rows.push_back({.name = std::string(up ? "" : "download_") + "source_rewritten_mid_read",
                    .action = up ? "upload" : "download",
                    .from = up ? "loc" : "src",
                    .source = "long",
                    .dest = up ? "dst" : "got",
                    .spec = kSlow,
                    .at = 0.1,
                    .fault = [](Faults& f, const Row& r, Attempt&) {
                      f.n().ChangeFile(f.SourceRoot(r) + "/big");
                    },
                    .expect = Expect::kFailed,
                    .check = Says({"concurrent read/write"})});
  }
  // Cut short within the second it was found in, the change check passes
  // and the short read is what fails.
  rows.push_back({.name = "source_truncated_mid_read",
                  .source = "long",
                  .spec = kSlow,
                  .at = 0.1,
                  .fault = [](Faults& f, const Row&, Attempt&) {
                    f.n().work.Must("truncate -s 6000000 " + Q(f.Loc("loc/long/big")));
                  },
                  .expect = Expect::kFailed,
                  .check = Says({"concurrent read/write", "unmatch read size"})});
  // A destination on a disk smaller than the files.
  rows.push_back({.name = "destination_full", .source = "flat", .dest = "full", .expect = Expect::kFailed});
  // A named pipe as the spec's path is refused by its reader.
  rows.push_back({.name = "irregular_spec_source",
                  .source = "t/d1/pipe",
                  .expect = Expect::kFailed,
                  .check = Says({"irregular file"})});
  // The S3 server killed under an upload into it: the run ends, failed.
  rows.push_back({.name = "s3_server_killed",
                  .dest = "s3dst",
                  .spec = kSlow,
                  .at = 0.3,
                  .fault = [](Faults& f, const Row&, Attempt&) { f.n().KillS3(); },
                  .expect = Expect::kFailed});
  // The store's leader stopped for a few seconds under two sessions.
  rows.push_back({.name = "store_leader_paused",
                  .via = Via::kRest,
                  .source = "flat",
                  .parallel = 2,
                  .spec = kSlow,
                  .at = 0.3,
                  .fault = PauseStoreLeader});
  // A transfer of A's, aborted while B serves some of its sessions, queued
  // again at once: its record is still A's to queue, and the new run
  // completes, with no late end of the aborted run's sessions (a "Peer
  // Terminated" of a torn-down tunnel) stored on the new run's.
  rows.push_back({.name = "requeued_right_after_abort",
                  .via = Via::kRest,
                  .parallel = 4,
                  .spec = {{"settings", {{"max_rate", "10m"}, {"parallel_file_size_threshold", 4 * kBlock}}}},
                  .at = 0.1,
                  .fault = AbortThenRequeueAtOnce,
                  .runs = 2});
  // Downloads: B reads, A writes.
  rows.push_back({.name = "download_destination_full",
                  .action = "download",
                  .from = "src",
                  .dest = "lfull",
                  .expect = Expect::kFailed});
  // The S3 server killed under a download out of it, by one session and
  // by four: the run ends, failed.
  for (const int parallel : {1, 4}) {
    rows.push_back({.name = "download_s3_server_killed_" + std::to_string(parallel),
                    .action = "download",
                    .from = "s3dst",
                    .source = "faults/src/flat",
                    .dest = "got",
                    .parallel = parallel,
                    .spec = kSlow,
                    .prepare = S3Copy("flat"),
                    .at = 0.3,
                    .fault = [](Faults& f, const Row&, Attempt&) { f.n().KillS3(); },
                    .expect = Expect::kFailed});
  }
  return rows;
}

TEST_P(Faults, Row) { Play(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });


// Transfers of four sessions each posted one after another while a store
// member, the leader or a follower, is killed -9: both daemons' runners
// take the queued sessions from the store they share, and every session
// runs exactly once, so that every transfer completes whole.
//
// Both runners send their sessions to B, whose readers serve at most
// `number_of_services` (100) at once; a request no reader takes within its
// 10 s fails its session. Each node runs at most 40 sessions, so that the
// two together stay within B's readers and the sessions wait in the queue.
class QueuedUnderStoreFault : public NetnsBed, public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() {
    StartBed({.shared_store = true,
              .transfer = {{"status_timeout", "15s"},
                           {"status_interval", "2s"},
                           {"max_concurrent_sessions", 40}}});
    if (!nodes_ || !setup_error_.empty()) return;
    const std::string q = nodes_->Store(0) + "/loc/q";
    fs::create_directories(q);
    for (int f = 1; f <= 4; ++f) RandomFile(q + "/f" + std::to_string(f), f * 40000, 900 + f);
  }
  static void TearDownTestSuite() { StopBed(); }
};

TEST_P(QueuedUnderStoreFault, EverySessionRunsOnce) {
  const bool leader = GetParam();
  constexpr int kTransfers = 50, kParallel = 4, kKillAt = 10;
  // A row that failed half way may have left a member down.
  ASSERT_EQ(n().Heal(), "");
  size_t from[2];
  for (int side : {0, 1}) from[side] = brimlet::testing::ReadFile(n().Log(side)).size();
  std::vector<std::string> ids;
  for (int i = 0; i < kTransfers; ++i) {
    if (i == kKillAt) {
      int l = -1;
      ASSERT_TRUE(Eventually([&] { return (l = n().StoreLeader()) >= 0; })) << "no store leader";
      n().KillStoreMember(leader ? l : (l + 1) % 3);
    }
    const std::string id = std::string("q-") + (leader ? "l" : "f") + std::to_string(i);
    json t = Spec("upload", "loc", "dst", {"q"}, "queued/" + id, kParallel);
    t["spec"]["settings"]["parallel_file_size_threshold"] = 4 * kBlock;
    // A post the store could not take while it elects a leader is made
    // again; one whose answer got lost is then refused as a duplicate.
    int code = -1;
    std::string body;
    EXPECT_TRUE(Eventually([&] {
      std::tie(code, body) = PostTransfer(t, id, n().Pass(1));
      return code == 200 || code == 409;
    }, seconds(60))) << id << ": " << code << " " << body;
    ids.push_back(id);
  }
  const auto want = Tree(n().work, Loc("loc/q"));
  std::vector<std::string> session_ids;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const json t = WaitEnded(id);
    EXPECT_EQ(t.value("status", ""), "completed") << t.dump();
    EXPECT_EQ(t.value("error", ""), "") << t.dump();
    auto [code, listed] = Rest("GET", "transfers/" + id + "/sessions");
    const json sessions = json::parse(listed, nullptr, false);
    ASSERT_TRUE(code == 200 && sessions.is_array()) << code << " " << listed;
    EXPECT_EQ(sessions.size(), size_t(kParallel)) << listed;
    for (const auto& s : sessions) {
      EXPECT_EQ(s.value("status", ""), "completed") << s.dump();
      EXPECT_EQ(s.value("runs", int64_t{0}), 1) << s.dump();
      EXPECT_EQ(s.value("error", ""), "") << s.dump();
      session_ids.push_back(s.value("id", ""));
    }
    EXPECT_EQ(Tree(n().work, Far("dst/queued/" + id + "/q")), want);
  }
  // "started" once per session, on whichever daemon ran it.
  const std::string logs = brimlet::testing::ReadFile(n().Log(0)).substr(from[0]) + "\n" +
                           brimlet::testing::ReadFile(n().Log(1)).substr(from[1]);
  std::istringstream in(logs);
  std::map<std::string, int> started;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"started\"") == std::string::npos) continue;
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == "started") started[j.value("session", "")]++;
  }
  for (const std::string& s : session_ids) EXPECT_EQ(started[s], 1) << s;
  EXPECT_EQ(n().Heal(), "");
}

INSTANTIATE_TEST_SUITE_P(Member, QueuedUnderStoreFault, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "leader" : "follower") + "_killed";
                         });

}  // namespace
