#include "xfer/storage/storage.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "confile/confile.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "settings/settings.h"
#include "testing/helpers.h"
#include "testing/storage_double.h"

namespace brimlet::xfer::storage {
namespace {

using brimlet::testing::StorageDouble;
using brimlet::testing::TempDir;

TEST(OutofScope, Table) {
  struct {
    const char* path;
    const char* root;
    bool out;
  } cases[] = {
      {"/data/abc", "/data/ab", true},    {"/data/abc/x", "/data/ab", true},
      {"/data/ab/x", "/data/ab/", false}, {"/data/ab", "/data/ab", false},
      {"/data", "/data/ab", true},        {"/etc/passwd", "/", false},
      {"/etc/passwd", "", false},         {"/", "/data/ab", false},
      {"/data/ab/../ac", "/data/ab", true}, {"//data//ab//x", "data/ab", false},
      {"/data/ab/./x/..", "/data/ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutofScope(c.path, c.root), c.out) << c.path << " " << c.root;
}

struct StorageFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<StorageDouble> st;
  std::string root;  // the folder the tests treat as the root
  void SetUp() override {
    dir.Must("mkdir -p data/a data/b outside && echo hi > data/a/f && ln -s ../outside data/out"
             " && ln -s a data/in && ln -s missing data/dangling");
    st = std::make_shared<StorageDouble>(dir.path());
    root = st->GetCD() + "/data";
  }
  void TearDown() override {
    settings::SetConfigLayer(nullptr);
    confile::SetCurrent(nullptr);
  }
};

using VerifyPathTest = StorageFixture;

TEST_F(VerifyPathTest, ResolvesUnderTheRoot) {
  auto fi = VerifyPath(root, "a/", *st);
  ASSERT_TRUE(fi.ok()) << fi.error();
  EXPECT_EQ((*fi)->Path(), root + "/a");
  EXPECT_TRUE((*fi)->IsDir());
  auto in = VerifyPath(root, "in", *st);  // a link that stays inside
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ((*in)->Path(), root + "/a");
}

TEST_F(VerifyPathTest, RefusesWhatLeavesTheRoot) {
  auto up = VerifyPath(root, "../outside", *st);
  EXPECT_EQ(up.code(), 400);
  EXPECT_EQ(up.error(), "scope ../outside: out of scope");
  EXPECT_FALSE(up.has_value() && *up);

  auto link = VerifyPath(root, "out", *st);
  EXPECT_EQ(link.code(), 400);
  EXPECT_EQ(link.error(), "scope " + st->GetCD() + "/outside: out of scope");
  ASSERT_TRUE(link.has_value());
  ASSERT_NE(*link, nullptr);
  EXPECT_EQ((*link)->Path(), st->GetCD() + "/outside");  // the target's entry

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
  f.FileIncludes = {st->GetCD() + "/data/a/**", st->GetCD() + "/data/a"};
  pm.Prefixes["block"] = f;
  ASSERT_TRUE(pm.CompileFilters().ok());
  g.GlobalStorageSettings->GlobalStoragePrefixes = pm;
  settings::SetConfigLayer(std::make_shared<const settings::GlobalSettings>(std::move(g)));
  EXPECT_TRUE(VerifyPath(root, "a", *st).ok());
  auto denied = VerifyPath(root, "b", *st);
  EXPECT_EQ(denied.code(), 403);
  EXPECT_EQ(denied.error(), "filter " + root + "/b: denied");
  // The resolved path is checked too: "in" is allowed only through its target.
  EXPECT_EQ(VerifyPath(root, "in", *st).code(), 403);
}

using VerifyPrefixesTest = StorageFixture;

TEST_F(VerifyPrefixesTest, StorageRootThenShare) {
  db::Storage sto;
  sto.StoreType = settings::StorageTypeEnum::Block;
  sto.Store = db::LocalStorage{root, {}};
  auto only = VerifyPrefixes(sto, nullptr, *st);
  ASSERT_TRUE(only.ok()) << only.error();
  EXPECT_EQ(only->Storage->Path(), root);
  EXPECT_EQ(only->Share, nullptr);

  db::Share sh;
  sh.Path = "a";
  auto both = VerifyPrefixes(sto, &sh, *st);
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both->Share->Path(), root + "/a");

  sh.Path = "out";
  auto escaping = VerifyPrefixes(sto, &sh, *st);
  EXPECT_EQ(escaping.code(), 400);
  EXPECT_EQ(escaping->Storage->Path(), root);

  db::Storage no_path;
  no_path.StoreType = settings::StorageTypeEnum::Block;
  auto slash = VerifyPrefixes(no_path, nullptr, *st);
  ASSERT_TRUE(slash.ok()) << slash.error();
  EXPECT_EQ(slash->Storage->Path(), "/");
}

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
  Status PostSearchResults(const std::vector<db::FileInfoJSO>& r) override {
    std::lock_guard lock(mu);
    batches.push_back(r.size());
    return fail ? Status{500, "post search result: store down"} : Status{};
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
  std::mutex mu;
  std::vector<size_t> batches;
  bool fail = false;
};

db::FileInfoJSO Hit(int i) {
  db::FileInfoJSO f;
  f.Name = "f" + std::to_string(i);
  return f;
}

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
  std::thread poster([&] { PostSearchResults(sink, q, std::chrono::milliseconds(100)); });
  for (int i = 0; i < 3; ++i) q.Push(Hit(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(sink.Batches(), (std::vector<size_t>{3}));  // one post at the tick, none empty
  q.Push(Hit(4));
  q.Close();
  poster.join();
  EXPECT_EQ(sink.Batches(), (std::vector<size_t>{3, 1}));
}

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
  StorageCache c([&] { return now; });
  c.Put("/big", {"a", "b"});
  ASSERT_NE(c.Get("/big"), nullptr);
  EXPECT_EQ(*c.Get("/big"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Get("/other"), nullptr);
  now += StorageCache::kPeriod;
  c.Sweep();  // exactly one period old: kept
  EXPECT_NE(c.Get("/big"), nullptr);
  now += std::chrono::seconds(1);
  c.Sweep();
  EXPECT_EQ(c.Get("/big"), nullptr);
  EXPECT_EQ(c.Len(), 0u);
}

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
  ts.clear();
  EXPECT_EQ(c.Len(), 50u);
  EXPECT_EQ(&ProcessStorageCache(), &ProcessStorageCache());
}

// ---- the double's guard against peer paths through links ---------------------

TEST(StorageDouble, RefusesPeerPathThroughLink) {
  TempDir dir;
  dir.Must("mkdir share outside && ln -s ../outside share/ln && ln -s ../outside/new share/dang"
           " && echo x > outside/victim");
  auto st = std::make_shared<StorageDouble>(dir.Join("share"));
  const std::string cd = st->GetCD();
  const auto t = partree::TimePoint{};
  struct Case {
    const char* name;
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
  EXPECT_EQ(dir.Read("outside/victim"), "x\n");
  EXPECT_FALSE(brimlet::testing::RunCommand({"test", "-e", dir.Join("outside/new")}).exit_code == 0);
  // Replacing the link itself stays inside and is allowed.
  EXPECT_TRUE(st->Symlink("elsewhere", cd + "/ln", t).ok());
  EXPECT_TRUE(st->Create(cd + "/plain", t).ok());
  EXPECT_TRUE(st->Mkdir(cd + "/a/b/c", 0755, true).ok());
}

}  // namespace
}  // namespace brimlet::xfer::storage
