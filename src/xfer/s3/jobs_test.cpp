// The files-job walks over objects of the project's test server.
#include <gtest/gtest.h>

#include <vector>

#include "db/filesjob.h"
#include "testing/s3_peer.h"
#include "xfer/s3/s3.h"
#include "testing/s3_testenv.h"

namespace brimlet::xfer::s3 {
namespace {

using testenv::Bucket;

// The share id is the same "sh" that appears in the ".brimlet/sh/.meta/" keys of the removal test.
std::shared_ptr<db::FilesJob> Job(db::FilesJobAction a) {
  auto j = std::make_shared<db::FilesJob>();
  j->ID = "j1";
  j->Status = db::TransferStatus::kRunning;
  j->Spec.Action = a;
  j->Spec.Share = "sh";
  return j;
}

// A failed open is recorded here and gives null, so callers assert on the pointer before they use
// it.
std::shared_ptr<S3Storage> Open(Bucket& b) {
  auto st = NewS3StorageWithDBResources(*b.storage, b.share.get());
  EXPECT_TRUE(st.ok()) << st.error();
  return st.has_value() ? *st : nullptr;
}

// The results in the order they came, "!" marking a failed removal.
std::vector<std::string> Drain(storage::ResultQueue& q) {
  std::vector<std::string> out;
  // Closed before popping, so the loop ends once the queued results are out. Call this only after
  // the walk has returned.
  q.Close();
  while (auto r = q.Pop()) out.push_back(r->Path + (r->Err.empty() ? "" : " !"));
  return out;
}

// Reads the server's keys directly instead of through the back-end, so a fault in the listing code
// cannot hide what a removal left behind.
std::vector<std::string> Under(Bucket& b, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& k : b.srv->Keys("bkt"))
    if (k.starts_with(prefix)) out.push_back(k);
  return out;
}

// Fixes the order of a removal: sub-folders with their contents first, then the folder's objects,
// then its own marker, so a folder is tried only after its children.
TEST(S3RemoveAll, PrefixesThenObjectsThenTheFolder) {
  Bucket b;
  for (std::string k : {"data/share/x/", "data/share/x/a", "data/share/x/b/", "data/share/x/b/c",
                        "data/share/x/p/q", "data/share/x/.brimlet/sh/.meta/a",
                        "data/share/x/.brimlet/sh/.meta/zz", "data/share/keep"}) {
    // Markers are empty and every other object has 5 bytes, which makes the size total below easy
    // to check.
    b.srv->PutObject("bkt", k, k.ends_with("/") ? "" : "12345");
  }
  auto st = Open(b);
  ASSERT_TRUE(st);
  auto job = Job(db::FilesJobAction::kDelete);
  job->Spec.Path = "x";
  auto q = std::make_shared<storage::ResultQueue>(100);
  ASSERT_TRUE(st->RemoveAll("/data/share/x", job, q).ok());
  // x/p/ is a bare prefix: its object goes, then its missing marker.
  // The hidden folder is passed over (a's meta object went with a), so
  // x/ is not empty and stays.
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"x/b/c", "x/b/", "x/p/q", "x/p/", "x/a"}));
  EXPECT_EQ(Under(b, "data/share/"),
            (std::vector<std::string>{"data/share/", "data/share/keep", "data/share/x/",
                                      "data/share/x/.brimlet/sh/.meta/zz"}));
  // One per result above: three objects and two folders. Only the objects have bytes, so the size
  // is 3 * 5 = 15; the meta object removed along with a adds to neither number.
  EXPECT_EQ(job->Progress.FilesOperated.load(), 5);
  EXPECT_EQ(job->Progress.FilesOperatedTotalSize.load(), 15);
  EXPECT_EQ(job->Progress.FilesError.load(), 0);

  // Without the hidden folder the starting folder's marker goes last.
  b.srv->PutObject("bkt", "data/share/y/", "");
  // A class other than the default shows that it travels from the listing into the result.
  b.srv->PutObject("bkt", "data/share/y/f", "1", {}, "STANDARD_IA");
  auto again = Job(db::FilesJobAction::kDelete);
  auto q2 = std::make_shared<storage::ResultQueue>(100);
  // The trailing slash here and the leading one in the first call are both accepted.
  ASSERT_TRUE(st->RemoveAll("data/share/y/", again, q2).ok());
  q2->Close();
  std::vector<db::FileInfoJSO> rs;
  while (auto r = q2->Pop()) rs.push_back(*r);
  ASSERT_EQ(rs.size(), 2u);
  // An object's name is its key as listed; the starting folder's is
  // the name it was asked by.
  EXPECT_EQ(rs[0].Name, "data/share/y/f");
  EXPECT_EQ(rs[0].Class, db::FileClassEnum::kStandardIA);
  EXPECT_EQ(rs[1].Path, "y/");
  EXPECT_EQ(rs[1].Name, "y");
  EXPECT_FALSE(b.srv->GetObject("bkt", "data/share/y/"));
  EXPECT_EQ(again->Progress.Entries.load(), 2);  // the start and f

  // The CD itself stays.
  ASSERT_TRUE(st->RemoveAll("data/share", Job(db::FilesJobAction::kDelete), nullptr).ok());
  // Only keep has gone since the first check: x/ still holds the hidden folder, so its marker
  // stays as well. The null queue shows that a removal can run without anyone collecting results.
  EXPECT_EQ(Under(b, "data/share/"),
            (std::vector<std::string>{"data/share/", "data/share/x/",
                                      "data/share/x/.brimlet/sh/.meta/zz"}));
}

// Repeats the plain removal against a second server, with the tree built through the back-end
// itself instead of being put straight into the server.
TEST(S3RemoveAll, OnTheIndependentPeer) {
  auto peer = testing::S3Peer::Start({"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  Bucket b((*peer)->Endpoint(), testing::kS3PeerKey, testing::kS3PeerSecret);
  // A copy, so that the storage record Open uses later keeps its own path.
  db::Storage root = *b.storage;
  std::get<db::S3Storage>(root.Store).Path = "";
  auto top = NewS3StorageWithDBResources(root, nullptr);
  ASSERT_TRUE(top.ok()) << top.error();
  // The recursive Mkdir also makes the parents, data/share among them, before Open looks at that
  // folder.
  ASSERT_TRUE((*top)->Mkdir("data/share/x/b", 0777, true).ok());
  for (std::string k : {"data/share/x/a", "data/share/x/b/c", "data/share/keep"}) {
    ASSERT_TRUE((*top)->Create(k, {}).ok()) << k;
  }
  auto st = Open(b);
  ASSERT_TRUE(st);
  auto job = Job(db::FilesJobAction::kDelete);
  auto q = std::make_shared<storage::ResultQueue>(100);
  ASSERT_TRUE(st->RemoveAll("data/share/x", job, q).ok());
  // No hidden folder is left in x this time, so its marker goes too, as the last result.
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"x/b/c", "x/b/", "x/a", "x/"}));
  EXPECT_EQ(st->Stat("data/share/x").code(), 404);
  EXPECT_TRUE(st->Stat("data/share/keep").ok());
}

// One tree serves four jobs in turn, and each relies on what the job before it left in place.
TEST(S3RemoveAll, FiltersLinksAndFailures) {
  Bucket b;
  for (std::string k : {"data/share/t/a.log", "data/share/t/b.txt", "data/share/t/keep/c.log",
                        "data/share/t/logs/d.log"}) {
    b.srv->PutObject("bkt", k, "x");
  }
  // Links are empty objects whose target sits in metadata. l1 and l2 point at each other, while to
  // leads to a real folder.
  b.srv->PutObject("bkt", "data/share/l1", "", {{"brimlet-symlink", "data/share/l2"}});
  b.srv->PutObject("bkt", "data/share/l2", "", {{"brimlet-symlink", "data/share/l1"}});
  b.srv->PutObject("bkt", "data/share/to", "", {{"brimlet-symlink", "data/share/t/keep"}});
  auto st = Open(b);
  ASSERT_TRUE(st);
  auto job = Job(db::FilesJobAction::kDelete);
  job->Spec.Filters.emplace();
  // The include reaches every depth: a.log and logs/d.log go, and b.txt stays because it does not
  // match. The exclude is written relative to the share and outweighs the include for keep/c.log.
  job->Spec.Filters->FileIncludes = {"**.log"};
  job->Spec.Filters->FileExcludes = {"t/keep"};
  ASSERT_TRUE(st->RemoveAll("data/share/t", job, nullptr).ok());
  EXPECT_EQ(Under(b, "data/share/t/"),
            (std::vector<std::string>{"data/share/t/b.txt", "data/share/t/keep/c.log"}));
  // Two objects survive but the count is 1, so it is not a tally of what was left.
  EXPECT_EQ(job->Progress.FilesExcluded.load(), 1);

  // A followed link: what it leads to goes, the link stays.
  auto follow = Job(db::FilesJobAction::kDelete);
  // This job has no filters, so the c.log that the first job spared can go now.
  follow->Spec.Symlink = db::SymlinkOps::kFollow;
  EXPECT_TRUE(st->RemoveAll("data/share/to", follow, nullptr).ok());
  EXPECT_FALSE(b.srv->GetObject("bkt", "data/share/t/keep/c.log"));
  EXPECT_TRUE(b.srv->GetObject("bkt", "data/share/to"));
  // Links that lead to each other spend the link budget.
  auto loop = Job(db::FilesJobAction::kDelete);
  loop->Spec.Symlink = db::SymlinkOps::kFollow;
  Status s = st->RemoveAll("data/share/l1", loop, nullptr);
  EXPECT_NE(s.error.find("too many links"), std::string::npos) << s.error;
  EXPECT_EQ(loop->Progress.FilesError.load(), 1);

  // A listing that fails is counted and named after the request.
  b.srv->PutObject("bkt", "data/share/t/", "");
  // AccessDenied is not one of the transient codes, so the retry rule gives up after the first
  // try.
  b.srv->AddFault({.op = "ListObjectsV2", .kind = testing::S3Fault::kStatus, .times = -1,
                   .status = 403, .code = "AccessDenied"});
  auto failed = Job(db::FilesJobAction::kDelete);
  s = st->RemoveAll("data/share/t/", failed, nullptr);
  EXPECT_NE(s.error.find("ListObjectsV2"), std::string::npos) << s.error;
  EXPECT_EQ(failed->Progress.FilesError.load(), 1);
  // The failed listing returned no entries, so nothing under the folder was removed.
  EXPECT_TRUE(b.srv->GetObject("bkt", "data/share/t/b.txt"));
}

// Checks how the level limit and the storage class shape both the results and the counters.
TEST(S3Search, LevelsClassesAndResults) {
  Bucket b;
  b.srv->PutObject("bkt", "data/share/r1", "1");
  b.srv->PutObject("bkt", "data/share/a/", "");
  b.srv->PutObject("bkt", "data/share/a/r2", "22");
  b.srv->PutObject("bkt", "data/share/a/b/r3", "333");
  b.srv->PutObject("bkt", "data/share/cold", "4444", {}, "GLACIER");
  b.srv->PutObject("bkt", "data/share/a/deep", "55555", {}, "DEEP_ARCHIVE");
  auto st = Open(b);
  ASSERT_TRUE(st);
  // Levels 1 stays in the starting folder and 0 goes all the way down. Entries include the start,
  // which folders do not: at level 1 they are the start, a/, cold and r1, making 4, with 1 + 4 = 5
  // bytes. The full walk adds a/b/, a/deep, a/r2 and a/b/r3 for 8 entries and 1 + 2 + 3 + 4 + 5 =
  // 15 bytes. Objects of the two archive classes count as irregular, yet they are found and sized
  // like the rest.
  struct Case {
    int64_t levels;
    std::vector<std::string> found;
    int64_t entries, folders, regulars, irregulars, total;
  } cases[] = {
      {1, {"cold", "r1"}, 4, 1, 1, 1, 5},
      {0, {"a/b/r3", "a/deep", "a/r2", "cold", "r1"}, 8, 2, 3, 2, 15},
  };
  for (const Case& c : cases) {
    auto job = Job(db::FilesJobAction::kSearch);
    job->Spec.Levels = c.levels;
    auto q = std::make_shared<storage::ResultQueue>(100);
    // Fresh for each case, so one walk's visited links cannot affect the next.
    storage::VisitedLinks visited;
    ASSERT_TRUE(st->SearchAll(0, st->GetCDFFI(), job, q, visited).ok());
    std::vector<std::string> found = Drain(*q);
    // Sorted because this test is about which entries are found, not their order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.found) << c.levels;
    EXPECT_EQ(job->Progress.Entries.load(), c.entries) << c.levels;
    EXPECT_EQ(job->Progress.Folders.load(), c.folders) << c.levels;
    EXPECT_EQ(job->Progress.RegularFiles.load(), c.regulars) << c.levels;
    EXPECT_EQ(job->Progress.IrregularFiles.load(), c.irregulars) << c.levels;
    EXPECT_EQ(job->Progress.TotalSize.load(), c.total) << c.levels;
  }
  // Summary only: counted, nothing sent; an excluded folder is not read.
  auto summary = Job(db::FilesJobAction::kSearch);
  summary->Spec.SummaryOnly = true;
  summary->Spec.Filters.emplace();
  summary->Spec.Filters->FileExcludes = {"a"};
  auto q = std::make_shared<storage::ResultQueue>(100);
  storage::VisitedLinks visited;
  // Opening the store and the earlier searches may have listed too; from here the log holds this
  // walk's requests alone.
  b.srv->ClearLog();
  ASSERT_TRUE(st->SearchAll(0, st->GetCDFFI(), summary, q, visited).ok());
  EXPECT_TRUE(Drain(*q).empty());
  // cold and r1 match although nothing is queued for them.
  EXPECT_EQ(summary->Progress.FilesOperated.load(), 2);
  EXPECT_EQ(summary->Progress.FilesExcluded.load(), 1);
  // The single request is for the starting folder; reading a would have made a second.
  EXPECT_EQ(b.srv->Log("ListObjectsV2").size(), 1u);
}

// A bad pattern must fail before any entry is counted, and the job can be used again afterwards.
TEST(S3Search, MalformedNameRefusedFirst) {
  Bucket b;
  b.srv->PutObject("bkt", "data/share/f", "1");
  auto st = Open(b);
  ASSERT_TRUE(st);
  auto job = Job(db::FilesJobAction::kSearch);
  // The bracket is never closed, so the pattern cannot be parsed.
  job->Spec.Name = "[a";
  EXPECT_EQ(st->Search(job), (Status{400, "Search [a: syntax error in pattern"}));
  EXPECT_EQ(job->Progress.Entries.load(), 0);
  job->Spec.Name = "*";
  EXPECT_TRUE(st->Search(job).ok());
  EXPECT_EQ(job->Progress.FilesOperated.load(), 1);
}

}  // namespace
}  // namespace brimlet::xfer::s3
