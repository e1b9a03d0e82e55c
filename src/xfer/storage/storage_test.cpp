/*
 * Checks the scope rules for paths, what a remover may delete, the posting of search results in
 * batches, the listing cache and the StorageDouble itself. The table tests compare plain strings,
 * while the tests that resolve links, check entries or remove files build a real tree in a TempDir
 * and run on it. StorageFixture tests may install process-wide settings, which TearDown takes
 * back. Where time matters, a test mostly hands in a clock it moves itself, or closes the queue
 * beforehand so that no tick is needed.
 */
#include "xfer/storage/storage.h"
#include "xfer/storage/workers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "confile/confile.h"
#include "db/filesjob.h"
#include "testing/listing_testenv.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "settings/settings.h"
#include "structs/packet.h"
#include "testing/helpers.h"
#include "testing/manual_clock.h"
#include "testing/storage_double.h"

namespace brimlet::xfer::storage {
namespace {

using brimlet::testing::StorageDouble;
using brimlet::testing::TempDir;

// Scope is decided by whole path elements after cleaning: "/data/abc" shares the text of
// "/data/ab" but is outside it. Extra slashes and a missing leading slash make no difference, and
// the root counts as inside itself, so "/data/ab/./x/.." is in scope. An empty root, like "/",
// holds everything.
TEST(OutofScope, Table) {
  struct {
    const char* path;
    const char* root;
    bool out;
  } cases[] = {
      {"/data/abc", "/data/ab", true},    {"/data/abc/x", "/data/ab", true},
      {"/data/ab/x", "/data/ab/", false}, {"/data/ab", "/data/ab", false},
      {"/data", "/data/ab", true},        {"/etc/passwd", "/", false},
      {"/etc/passwd", "", false},         {"/", "/data/ab", true},
      {"", "/data/ab", true},             {"//", "/data/ab", true},
      {"/", "/", false},
      {"/data/ab/../ac", "/data/ab", true}, {"//data//ab//x", "data/ab", false},
      {"/data/ab/./x/..", "/data/ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutofScope(c.path, c.root), c.out) << c.path << " " << c.root;
}

// What remove-after may touch: only paths below the current folder, and
// nothing in or under a hidden folder, however the peer spells the path.
TEST(RemovableSource, InsideTheFolderAndNeverHidden) {
  // Each row pairs a reported source with the current folder. The hidden name is looked for
  // element by element below that folder, so "x.brimlet" passes while ".brimlet" at any depth, or
  // spelled with "./" before it, does not. An empty cd restricts nothing, yet the hidden folder is
  // still refused there.
  struct {
    const char* src;
    const char* cd;
    bool ok;
  } cases[] = {
      {"/data/s/x/f", "/data/s/", true},
      {"/data/s/x/f", "/data/s", true},
      {"data/s/x/f", "data/s/", true},            // object keys
      {"/data/s", "/data/s/", false},             // the folder itself
      {"/data/s/", "/data/s", false},
      {"/data/other/f", "/data/s", false},        // a sibling
      {"/data/sx/f", "/data/s", false},           // a name that merely begins alike
      {"/data/s/../other/f", "/data/s", false},   // climbs out
      {"/data/s/.brimlet/s1/.meta/f", "/data/s", false},
      {"/data/s/x/.brimlet/s1/.meta/f", "/data/s/", false},
      {"/data/s/x/.brimlet", "/data/s/", false},
      {"/data/s/x/./.brimlet/m", "/data/s/", false},
      {"/data/s/x.brimlet/f", "/data/s/", true},  // only the whole element counts
      {"/data/s/.brimlets/f", "/data/s/", true},
      {"/etc/passwd", "/", true},                 // the root holds everything
      {"/.brimlet/m", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemovableSource(c.src, c.cd), c.ok) << c.src << " under " << c.cd;
  }
}

// Only a file the destination holds whole, or a path the resume check
// judged identical, may make a remover act.
TEST(RemovableReport, MergedMainFilesAndIdenticalPaths) {
  // Tree and Merged are judged together: Merged counts only for the main tree, the resume tree
  // passes with or without it, and any other tree number, such as 7, is refused even when merged.
  struct {
    int64_t from;
    bool merged, ok;
  } cases[] = {{kTreeMain, true, true}, {kTreeMain, false, false}, {kTreeResume, false, true},
               {kTreeResume, true, true}, {7, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    structs::ReportPacket r;
    r.From = c.from;
    r.Merged = c.merged;
    EXPECT_EQ(RemovableReport(r), c.ok) << c.from << " " << c.merged;
  }
}

// The store opens on the whole temp folder, and the tests take its "data" subfolder as their root.
// That leaves "outside" reachable by the store but beyond the root, so a refusal comes from the
// scope check and not from a missing entry.
struct StorageFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<StorageDouble> st;
  std::string root;  // the folder the tests treat as the root
  void SetUp() override {
    // Each link covers one outcome: "out" resolves beyond the root, "in" resolves to a folder
    // inside it, and "dangling" resolves to nothing.
    dir.Must("mkdir -p data/a data/b outside && echo hi > data/a/f && ln -s ../outside data/out"
             " && ln -s a data/in && ln -s missing data/dangling");
    st = std::make_shared<StorageDouble>(dir.path());
    root = st->GetCD() + "/data";
  }
  // Both setters change state the whole process shares. A layer left behind would filter paths or
  // refuse storage types in whichever test runs next.
  void TearDown() override {
    settings::SetConfigLayer(nullptr);
    confile::SetCurrent(nullptr);
  }
};

using VerifyPathTest = StorageFixture;

// The entry describes what the path resolves to: the link "in" comes back as "/a/" under the root.
// A folder's path ends in "/" even if the caller left it off, a file's does not.
TEST_F(VerifyPathTest, ResolvesUnderTheRoot) {
  auto fi = VerifyPath(root, "a/", *st);
  ASSERT_TRUE(fi.ok()) << fi.error();
  EXPECT_EQ((*fi)->Path(), root + "/a/");
  EXPECT_EQ((*fi)->Name(), "a");
  EXPECT_TRUE((*fi)->IsDir());
  auto in = VerifyPath(root, "in", *st);  // a link that stays inside
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ((*in)->Path(), root + "/a/");
  auto file = VerifyPath(root, "a/f", *st);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ((*file)->Path(), root + "/a/f");
}

// A path leaves the root in two ways. "../outside" is refused from its text alone, so the error
// quotes it as given and no entry comes back. The link "out" looks harmless until resolved, so its
// error names the target and the target's entry is returned with the 400.
TEST_F(VerifyPathTest, RefusesWhatLeavesTheRoot) {
  auto up = VerifyPath(root, "../outside", *st);
  EXPECT_EQ(up.code(), 400);
  EXPECT_EQ(up.error(), "scope ../outside: out of scope");
  // The result can carry a value next to an error, and that value can be a null pointer, so both
  // are tested before concluding that there is no entry.
  EXPECT_FALSE(up.has_value() && *up);

  auto link = VerifyPath(root, "out", *st);
  EXPECT_EQ(link.code(), 400);
  EXPECT_EQ(link.error(), "scope " + st->GetCD() + "/outside/: out of scope");
  ASSERT_TRUE(link.has_value());
  ASSERT_NE(*link, nullptr);
  EXPECT_EQ((*link)->Path(), st->GetCD() + "/outside/");  // the target's entry

  // A link whose target is gone is reported like a path that does not exist. Any other failure to
  // resolve, as injected below for "/b", keeps its own code and text and is not turned into a 404.
  auto missing = VerifyPath(root, "nothing", *st);
  EXPECT_EQ(missing.code(), 404);
  auto dangling = VerifyPath(root, "dangling", *st);
  EXPECT_EQ(dangling.code(), 404);
  st->FailOn({"EvalSymlink", "/b", {500, "lstat /b: I/O error"}});
  auto broken = VerifyPath(root, "b", *st);
  EXPECT_EQ(broken.code(), 500);
  EXPECT_EQ(broken.error(), "lstat /b: I/O error");
}

TEST_F(VerifyPathTest, StoragePathFilterRefuses) {
  settings::GlobalSettings g;
  g.GlobalStorageSettings.emplace();
  settings::PrefixMapItem pm;
  filters::PathFilter f;
  // A folder is filtered twice, first as the caller spelled it and then as resolved, with a
  // trailing "/". That is why "b" needs both spellings here. "in" is listed but its target "a/" is
  // not, so the link passes the first check and fails the second.
  f.FileIncludes = {root + "/b", root + "/b/", root + "/in"};
  pm.Prefixes["block"] = f;
  // Compile before the copy into g below: the layer is published as const, so the filters cannot
  // be compiled once it is installed.
  ASSERT_TRUE(pm.CompileFilters().ok());
  g.GlobalStorageSettings->GlobalStoragePrefixes = pm;
  settings::SetConfigLayer(std::make_shared<const settings::GlobalSettings>(std::move(g)));
  EXPECT_TRUE(VerifyPath(root, "b", *st).ok());
  auto denied = VerifyPath(root, "a", *st);
  EXPECT_EQ(denied.code(), 403);
  EXPECT_EQ(denied.error(), "filter " + root + "/a: denied");
  EXPECT_FALSE(denied.has_value() && *denied);
  // The path as given passes; the one it resolves to does not, and its
  // entry comes back with the refusal.
  auto through = VerifyPath(root, "in", *st);
  EXPECT_EQ(through.code(), 403);
  EXPECT_EQ(through.error(), "filter " + root + "/a/: denied");
  ASSERT_TRUE(through.has_value() && *through);
  EXPECT_EQ((*through)->Path(), root + "/a/");
}

using VerifyPrefixesTest = StorageFixture;

// The share's path is taken relative to the storage root, so "a" becomes root + "/a/". Without a
// share the Share entry is null.
TEST_F(VerifyPrefixesTest, StorageRootThenShare) {
  db::Storage sto;
  sto.StoreType = settings::StorageTypeEnum::Block;
  sto.Store = db::LocalStorage{root, {}};
  auto only = VerifyPrefixes(sto, nullptr, *st);
  ASSERT_TRUE(only.ok()) << only.error();
  EXPECT_EQ(only->Storage->Path(), root + "/");
  EXPECT_EQ(only->Share, nullptr);

  db::Share sh;
  sh.Path = "a";
  auto both = VerifyPrefixes(sto, &sh, *st);
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both->Share->Path(), root + "/a/");

  sh.Path = "out";
  // The share is a link out of the root. The refusal still carries the storage's entry, which was
  // resolved before the share was looked at.
  auto escaping = VerifyPrefixes(sto, &sh, *st);
  EXPECT_EQ(escaping.code(), 400);
  EXPECT_EQ(escaping->Storage->Path(), root + "/");

  // A storage with no path of its own is rooted at "/".
  db::Storage no_path;
  no_path.StoreType = settings::StorageTypeEnum::Block;
  auto slash = VerifyPrefixes(no_path, nullptr, *st);
  ASSERT_TRUE(slash.ok()) << slash.error();
  EXPECT_EQ(slash->Storage->Path(), "/");
}

// Without a configured list Block is accepted; once a list exists, a type that is not on it gets
// 403. VerifyPrefixes must return that same status, although this storage's path would otherwise
// resolve.
TEST_F(VerifyPrefixesTest, AllowedStorageTypes) {
  EXPECT_TRUE(allowedStorageTypes(settings::StorageTypeEnum::Block).ok());
  auto cf = std::make_shared<confile::Confile>();
  auto g = std::make_shared<settings::GlobalSettings>();
  g->GlobalStorageSettings.emplace();
  g->GlobalStorageSettings->AllowedStorageTypes = {settings::StorageTypeEnum::S3};
  cf->Settings = g;
  confile::SetCurrent(cf);
  EXPECT_TRUE(allowedStorageTypes(settings::StorageTypeEnum::S3).ok());
  Status refused = allowedStorageTypes(settings::StorageTypeEnum::Block);
  EXPECT_EQ(refused, (Status{403, "storage type not allowed"}));
  db::Storage sto;
  sto.StoreType = settings::StorageTypeEnum::Block;
  EXPECT_EQ(VerifyPrefixes(sto, nullptr, *st).status(), refused);
}

// Roots come in spec order, the paths first and then the source side of each pair; a pair's
// destination adds nothing. "/top" has the parent "/" and the bare name "rel" has ".". A session
// without a spec gives no roots.
TEST(GetSourceRoots, ParentsOfPathsThenPairs) {
  db::Session s;
  EXPECT_TRUE(GetSourceRoots(s).empty());
  s.Spec = std::make_shared<db::Spec>();
  s.Spec->Source.Paths = {"/data/a/f", "/top", "rel"};
  s.Spec->Source.PathPairs = {{"/x/y/z", "/d"}};
  EXPECT_EQ(GetSourceRoots(s), (std::vector<std::string>{"/data/a", "/", ".", "/x/y"}));
}

// ---- search results ---------------------------------------------------------

class Sink : public SearchResultSinkI {
 public:
  // Records the batch's size before answering, so a post that fails is counted too. The lock is
  // needed because the poster may call this from its own thread while the test reads the sizes.
  Status PostSearchResults(std::vector<db::FileInfoJSO>& r) override {
    std::lock_guard lock(mu);
    batches.push_back(r.size());
    return fail ? Status{500, "post search result: store down"} : Status{};
  }
  // Returns a copy made under the lock, so the caller can compare it while the poster keeps
  // adding.
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
  std::mutex mu;
  std::vector<size_t> batches;
  // Tests write this without the lock, so set it before the poster starts.
  bool fail = false;
};

db::FileInfoJSO Hit(int i) {
  db::FileInfoJSO f;
  f.Name = "f" + std::to_string(i);
  return f;
}

// The queue is filled and closed up front and the period is an hour, so no tick plays a part: full
// batches go out at 50, and the close flushes the remaining 20 of 120.
TEST(PostSearchResults, BatchesOfFiftyThenTheRest) {
  Sink sink;
  ResultQueue q(kResultQueueSize);
  for (int i = 0; i < 120; ++i) q.Push(Hit(i));
  q.Close();
  PostSearchResults(sink, q, std::chrono::hours(1));
  EXPECT_EQ(sink.Batches(), (std::vector<size_t>{50, 50, 20}));
}

TEST(PostSearchResults, TickPostsWhatCameIn) {
  Sink sink;
  sink.fail = true;  // failures are not retried and stop nothing
  ResultQueue q(kResultQueueSize);
  brimlet::testing::ManualClock clock;
  constexpr auto kTick = std::chrono::milliseconds(100);
  // The thread borrows sink, q and clock, so it must be joined before they go out of scope. The
  // checks up to the join are EXPECT and not ASSERT: an early return would destroy a joinable
  // std::thread, which ends the process.
  std::thread poster([&] { PostSearchResults(sink, q, kTick, clock); });
  for (int i = 0; i < 3; ++i) q.Push(Hit(i));
  // All three taken in before the tick comes, however slow the poster.
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return q.Len() == 0; }));
  EXPECT_TRUE(sink.Batches().empty()) << "nothing before the tick";
  clock.Advance(kTick);
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return !sink.Batches().empty(); }));
  // Two more ticks with nothing come: an absence, given time to show.
  clock.Advance(kTick);
  clock.Advance(kTick);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.Batches(), (std::vector<size_t>{3}));  // one post at the tick, none empty
  // This result gets no tick. Closing the queue is what makes the poster send it and return, and
  // the join makes sure that post has happened before the sizes are read.
  q.Push(Hit(4));
  q.Close();
  poster.join();
  EXPECT_EQ(sink.Batches(), (std::vector<size_t>{3, 1}));
}

// Posts through a real job into etcd. The 120 results arrive in three posts, so finding all 120
// shows that a later batch adds to the earlier ones and does not replace them. The limit of 1000
// keeps the listing from cutting the count.
TEST(PostSearchResults, StoresThroughTheFilesJob) {
  db::testenv::SharedEtcd();
  db::FilesJob job;
  job.Domain = "do.search";
  job.ID = "jo.post-search-results";
  ResultQueue q(kResultQueueSize);
  for (int i = 0; i < 120; ++i) q.Push(Hit(i));
  q.Close();
  PostSearchResults(job, q, std::chrono::hours(1));
  db::Page page = db::ListFilesJobsSearchResults("", job.Domain, job.ID, 1000);
  EXPECT_EQ(page.count, 120);
}

// Neither the close nor a short period may produce an empty post.
TEST(PostSearchResults, ClosedWithoutResultsPostsNothing) {
  Sink sink;
  ResultQueue q(4);
  q.Close();
  PostSearchResults(sink, q, std::chrono::milliseconds(10));
  EXPECT_TRUE(sink.Batches().empty());
}

// ---- the listing cache --------------------------------------------------------

TEST(StorageCache, EntriesLiveOneToTwoPeriods) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The cache reads its time through this lambda, which holds now by reference, so moving now ages
  // every entry without waiting.
  StorageCache c([&] { return now; });
  c.Put("/big", {"a", "b"});
  ASSERT_NE(c.Get("/big"), nullptr);
  EXPECT_EQ(*c.Get("/big"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Get("/other"), nullptr);
  // Age is compared strictly: an entry exactly one kPeriod old survives a sweep and goes a second
  // later. With a sweep every kPeriod, an entry put in right after one sweep is still young enough
  // at the next and leaves at the one after, hence up to two periods of life.
  now += StorageCache::kPeriod;
  c.Sweep();  // exactly one period old: kept
  EXPECT_NE(c.Get("/big"), nullptr);
  now += std::chrono::seconds(1);
  c.Sweep();
  EXPECT_EQ(c.Get("/big"), nullptr);
  EXPECT_EQ(c.Len(), 0u);
}

// A second Put replaces both the list and its age. At minute 6 "/x" is 6 minutes old and goes,
// while "/big", renewed at minute 3, stays until the sweep at minute 9. The steps fit a kPeriod of
// at least 3 and less than 6 minutes, so changing that constant may mean changing them.
TEST(StorageCache, NewerListingOutlivesTheOlder) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  StorageCache c([&] { return now; });
  c.Put("/big", {"old"});
  c.Put("/x", {"x"});
  now += std::chrono::minutes(3);
  c.Put("/big", {"new"});
  now += std::chrono::minutes(3);  // the first listing's time has passed
  c.Sweep();
  ASSERT_NE(c.Get("/big"), nullptr);
  EXPECT_EQ(*c.Get("/big"), (std::vector<std::string>{"new"}));
  EXPECT_EQ(c.Get("/x"), nullptr);
  now += std::chrono::minutes(3);
  c.Sweep();
  EXPECT_EQ(c.Get("/big"), nullptr);
}

TEST(StorageCache, ConcurrentPutsGetsAndSweeps) {
  StorageCache c;
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The four threads walk the same 50 keys, each starting 7 further on, so they keep writing
        // and reading one another's entries. Every value equals its key, which would expose a
        // mixed-up entry.
        const std::string f = "/f" + std::to_string((t * 7 + i) % 50);
        c.Put(f, {f});
        auto got = c.Get(f);
        if (got) {
          EXPECT_EQ(got->front(), f);
        }
        if (i % 100 == 0) c.Sweep();
      }
    });
  }
  // Destroying a jthread joins it, so the length is read after all writers have ended. Each thread
  // has put all 50 keys by then, and the count holds as long as the run is shorter than kPeriod,
  // since the threads also sweep.
  ts.clear();
  EXPECT_EQ(c.Len(), 50u);
  EXPECT_EQ(&ProcessStorageCache(), &ProcessStorageCache());
}

// ---- the double's guard against peer paths through links ---------------------

TEST(StorageDouble, RefusesPeerPathThroughLink) {
  TempDir dir;
  dir.Must("mkdir share outside && ln -s ../outside share/ln && ln -s ../outside/new share/dang"
           " && echo x > outside/victim");
  // The store opens on "share", which puts "outside" beyond its scope though both lie in the same
  // temp folder.
  auto st = std::make_shared<StorageDouble>(dir.Join("share"));
  const std::string cd = st->GetCD();
  const auto t = partree::TimePoint{};
  struct Case {
    const char* name;
    // All the calls run here, in order, while the table is being filled; the loop below only looks
    // at the statuses they left.
    Status got;
  } cases[] = {
      {"Create below", st->Create(cd + "/ln/f", t).status()},
      {"Create through dangling", st->Create(cd + "/dang", t).status()},
      {"OpenFileForWrite", st->OpenFileForWrite(cd + "/ln/victim", 0, O_WRONLY, 0, nullptr).status()},
      {"Mkdir", st->Mkdir(cd + "/ln/d", 0755, true)},
      {"Symlink", st->Symlink("/etc", cd + "/ln/l", t)},
      {"Trunc", st->Trunc(cd + "/ln/victim", 0)},
      {"outside by name", st->Create(cd + "/../outside/victim", t).status()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, 400) << c.name << ": " << c.got.error;
    EXPECT_NE(c.got.error.find(": out of scope"), std::string::npos) << c.name;
  }
  // A status of 400 alone would not show that nothing was touched. The victim must keep its bytes
  // after the write, truncate and create attempts, and the dangling link's target must not have
  // come into being.
  EXPECT_EQ(dir.Read("outside/victim"), "x\n");
  EXPECT_FALSE(brimlet::testing::RunCommand({"test", "-e", dir.Join("outside/new")}).exit_code == 0);
  // Replacing the link itself stays inside and is allowed.
  EXPECT_TRUE(st->Symlink("elsewhere", cd + "/ln", t).ok());
  // Ordinary paths inside the share still work, including a Mkdir that has to make its missing
  // parents.
  EXPECT_TRUE(st->Create(cd + "/plain", t).ok());
  EXPECT_TRUE(st->Mkdir(cd + "/a/b/c", 0755, true).ok());
}

TEST(StorageDouble, CheckerStatesAndFailures) {
  TempDir dir;
  dir.Must("mkdir -p share/dir outside && printf 12345 > share/five && ln -s ../outside share/ln"
           " && printf abc > outside/victim && printf x > share/bad");
  auto st = std::make_shared<StorageDouble>(dir.Join("share"));
  st->FailOn({"Stat", "/bad", {500, "lstat /bad: I/O error"}});
  auto in = std::make_shared<CheckQueue>(16);
  auto rb = std::make_shared<partree::PathRebuilder>();
  auto checker = st->GetChecker();
  auto out = checker->Work(in, rb, false);
  // "/five" holds 5 bytes and is asked for with 5, 9 and 2, to get same size, smaller and larger.
  // Entry 8 names its parent by PID 7, the link "/ln", so its full path has to be rebuilt from
  // both.
  struct Case {
    int64_t id, pid;
    uint8_t kind;
    const char* name;
    int64_t size;
  } cases[] = {
      {1, 0, partree::kKindFolder, "/dir", 0},    {2, 0, partree::kKindFile, "/five", 5},
      {3, 0, partree::kKindFile, "/five", 9},     {4, 0, partree::kKindFile, "/five", 2},
      {5, 0, partree::kKindFile, "/none", 3},     {6, 0, partree::kKindFile, "/dir", 0},
      {7, 0, partree::kKindFolder, "/ln", 0},     {8, 7, partree::kKindFile, "/victim", 3},
      {9, 0, partree::kKindFile, "/bad", 1},
  };
  for (const auto& c : cases) {
    auto cpi = std::make_shared<partree::CheckPathInfo>();
    cpi->ID = c.id;
    cpi->PID = c.pid;
    cpi->Kind = c.kind;
    cpi->Name = c.name;
    cpi->Size = c.size;
    ASSERT_TRUE(in->Push(cpi));
  }
  in->Close();
  // Keyed by ID, so the checks below do not depend on the order in which results come out.
  std::map<int64_t, partree::CheckPathInfoPtr> got;
  while (auto c = out->Pop()) got[(*c)->ID] = *c;
  ASSERT_EQ(got.size(), 9u);
  // States are the kCheck bits from workers.h: 0x048 is same size and same time together, the
  // complete state, which an existing folder gets at once. The file of equal size gets only 0x008,
  // and a folder found where a file is wanted gets 0x200.
  EXPECT_EQ(got[1]->State, 0x048);
  EXPECT_EQ(got[2]->State, 0x008);
  EXPECT_EQ(got[3]->State, 0x010);
  EXPECT_EQ(got[4]->State, 0x020);
  EXPECT_EQ(got[5]->State, 0x004);
  // Absence is an answer and not a failure: the state bit is set and Err stays empty. Entry 8 is
  // the reverse, an error with no state bits.
  EXPECT_EQ(got[5]->Err.Load(), nullptr);
  EXPECT_EQ(got[6]->State, 0x200);
  EXPECT_EQ(got[8]->Path, "/ln/victim");
  ASSERT_NE(got[8]->Err.Load(), nullptr);  // a peer path through a link out of the share
  EXPECT_EQ(got[8]->Err.Load()->code, 400);
  EXPECT_EQ(got[8]->State, 0);
  ASSERT_NE(got[9]->Err.Load(), nullptr);
  EXPECT_EQ(got[9]->Err.Load()->error, "lstat /bad: I/O error");
}

TEST(StorageDouble, RemoverRemovesReportedSourcesUpToTheRoots) {
  TempDir dir;
  dir.Must("mkdir -p share/src/a/b share/src/keep share/.brimlet && echo 1 > share/src/a/b/f"
           " && echo 2 > share/src/keep/g && echo 3 > share/src/keep/h && echo 4 > share/.brimlet/m"
           " && echo 5 > share/src/locked");
  auto sess = std::make_shared<db::Session>();
  sess->Spec = std::make_shared<db::Spec>();
  auto st = std::make_shared<StorageDouble>(dir.Join("share"), sess);
  const std::string cd = st->GetCD();
  // These paths set how far the clean-up may climb: both have the parent "/src", so emptied
  // folders below it are removed but "/src" itself is not.
  sess->Spec->Source.Paths = {cd + "/src/a", cd + "/src/keep"};
  st->FailOn({"Remove", "/locked", {500, "remove /locked: permission denied"}});
  auto tree = std::make_shared<partree::Partree>();
  // Adds a file to the tree and returns its node's ID. Reports carry only that number, so the
  // remover finds the source path through the tree.
  auto file = [&](const std::string& rel) {
    partree::PathPair pp;
    pp.SRC = cd + rel;
    pp.Path = rel;
    return tree->WritePP(pp)->node->ID;
  };
  const int64_t f = file("/src/a/b/f"), g = file("/src/keep/g"), m = file("/.brimlet/m"),
                locked = file("/src/locked");
  auto out = std::make_shared<ReportQueue>();
  auto rm = st->GetRemover({{kTreeMain, tree}}, out);
  auto report = [&](int64_t from, int64_t id, bool merged = true) {
    auto r = std::make_shared<structs::ReportPacket>();
    r->Merged = merged;
    r->From = from;
    r->FID = id;
    rm->Push(r);
  };
  report(kTreeMain, g, false);  // not whole at the destination: dropped
  report(kTreeMain, f);
  report(kTreeMain, g);
  report(kTreeMain, m);         // inside the hidden folder: dropped
  report(kTreeResume, f);       // no such tree: dropped
  report(kTreeMain, 999);       // no such id: dropped
  report(kTreeMain, locked);
  // Closing first lets Work run on this thread: it handles the queued reports and returns instead
  // of waiting for more.
  rm->Close();
  rm->Work();
  std::vector<std::pair<int64_t, std::string>> got;
  while (auto r = out->Pop(false)) got.emplace_back((*r)->FID, (*r)->Err);
  // Of seven reports three are answered. A dropped one leaves no entry at all, not even an error,
  // while a removal that fails is passed on with its text.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {f, ""}, {g, ""}, {locked, "remove /locked: permission denied"}}));
  EXPECT_EQ(out->Pop(true), std::nullopt);  // closed
  // The roots are the parents of the spec's paths: /src stays, the
  // emptied /src/a and /src/a/b go.
  EXPECT_EQ(dir.Must("cd share && echo $(find . | sort)"),
            ". ./.brimlet ./.brimlet/m ./src ./src/keep ./src/keep/h ./src/locked");
}

}  // namespace
}  // namespace brimlet::xfer::storage
