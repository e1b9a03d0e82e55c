/*
 * Runs the delete and search walks and the remover against a real folder tree built by shell
 * commands, then compares what is left on disk, what was queued and what the job's counters say.
 * Job makes a running job, Paths drains a result queue and Tree prints the share as one line. The
 * walks are called directly on the opened storage. The remover gets reports pushed into its queue,
 * which is closed before Work runs on the same thread, and its answers are read from a second
 * queue.
 */
#include "db/filesjob.h"
#include "structs/packet.h"
#include "testing/local_testenv.h"

namespace brimlet::xfer::local {
namespace {

using testenv::Env;

// The status must be kRunning, because a walk reads folders just while its job runs. The share s1
// decides which meta folder belongs to a deleted file, here .brimlet/s1/.meta.
std::shared_ptr<db::FilesJob> Job(db::FilesJobAction a) {
  auto j = std::make_shared<db::FilesJob>();
  j->ID = "j1";
  j->Status = db::TransferStatus::kRunning;
  j->Spec.Action = a;
  j->Spec.Share = "s1";
  return j;
}

// Closes the queue before draining it, so that Pop can report the end and not wait for more; the
// queue is used up afterwards. A result with an error gets " !" after its path, so a failed entry
// cannot pass for a good one. The set drops order and duplicates.
std::set<std::string> Paths(storage::ResultQueue& q) {
  std::set<std::string> out;
  q.Close();
  while (auto r = q.Pop()) out.insert(r->Path + (r->Err.empty() ? "" : " !"));
  return out;
}

std::string Tree(Env& env) {
  // Prunes the .brimlet at the top of the share but not those further down, which therefore show
  // in the expected strings. Each newline becomes a blank, hence the blank that ends those
  // strings.
  return env.dir.Must("cd share && find . -path ./.brimlet -prune -o -print | sort | tr '\\n' ' '");
}

TEST(LocalRemoveAll, WholeTreeBottomUp) {
  Env env;
  // The file sizes matter below: "1" and "22" with their newlines make 2 and 3 bytes.
  env.dir.Must("cd share && mkdir -p t/a/b && echo 1 > t/a/f && echo 22 > t/a/b/g && ln -s a t/l && "
               "mkdir -p t/a/.brimlet/s1/.meta && echo '{}' > t/a/.brimlet/s1/.meta/f");
  auto st = env.MustOpen();
  auto job = Job(db::FilesJobAction::kDelete);
  job->Spec.Path = "t";
  auto q = std::make_shared<storage::ResultQueue>(100);
  EXPECT_TRUE(st->RemoveAll(env.Root() + "t", job, q).ok());
  // The hidden folder inside is passed over, so a stays with it (and t);
  // f's meta file went with f.
  EXPECT_EQ(Tree(env), ". ./t ./t/a ./t/a/.brimlet ./t/a/.brimlet/s1 ./t/a/.brimlet/s1/.meta ");
  EXPECT_EQ(Paths(*q), (std::set<std::string>{"t/a/f", "t/a/b/g", "t/a/b/", "t/l"}));
  // The four are f, g, the folder b and the link l. The folders a and t stay and are not counted.
  EXPECT_EQ(job->Progress.FilesOperated.load(), 4);
  EXPECT_EQ(job->Progress.FilesError.load(), 0);
  // 2 bytes for f and 3 for g; the folder and the link add nothing.
  EXPECT_EQ(job->Progress.TotalSize.load(), 5);
  // The CD itself is never removed.
  env.dir.Must("rm -rf share/t && mkdir share/u && touch share/u/x");
  // Deleting the CD empties it and reports success. The null queue shows that results are
  // optional.
  EXPECT_TRUE(st->RemoveAll(env.Root(), Job(db::FilesJobAction::kDelete), nullptr).ok());
  EXPECT_EQ(Tree(env), ". ");
}

TEST(LocalRemoveAll, FiltersAndLinks) {
  Env env;
  env.dir.Must("cd share && mkdir -p t/keep t/logs && touch t/a.log t/b.txt t/logs/c.log t/keep/d.log");
  auto st = env.MustOpen();
  auto job = Job(db::FilesJobAction::kDelete);
  job->Spec.Filters.emplace();
  // Two conditions meet here: a.log and c.log match the include and go, b.txt does not match, and
  // d.log matches but lies under the excluded t/keep.
  job->Spec.Filters->FileIncludes = {"**.log"};
  job->Spec.Filters->FileExcludes = {"t/keep"};
  EXPECT_TRUE(st->RemoveAll(env.Root() + "t", job, nullptr).ok());
  // The folder logs has been emptied by the walk and still stays when filters are set.
  EXPECT_EQ(Tree(env), ". ./t ./t/b.txt ./t/keep ./t/keep/d.log ./t/logs ");
  EXPECT_EQ(job->Progress.FilesExcluded.load(), 1);

  // The link up lies in loop/x and points to "..", which is loop itself, so a walk that follows
  // links comes back to where it began.
  env.dir.Must("mkdir -p share/loop/x && ln -s .. share/loop/x/up && mkdir share/v && touch share/v/1 && "
               "ln -s ../v share/loop/lv");
  auto follow = Job(db::FilesJobAction::kDelete);
  follow->Spec.Symlink = db::SymlinkOps::kFollow;
  Status s = st->RemoveAll(env.Root() + "loop", follow, nullptr);
  EXPECT_NE(s.error.find("circular symlink detected"), std::string::npos) << s.error;
}

TEST(LocalSearch, LevelsSummaryAndResults) {
  Env env;
  env.dir.Must("cd share && mkdir -p a/b && touch r1 a/r2 a/b/r3 && ln -s r1 l");
  auto st = env.MustOpen();
  auto q = std::make_shared<storage::ResultQueue>(100);
  auto job = Job(db::FilesJobAction::kSearch);
  // One level from depth 0 covers the share's own entries: a is counted as a folder but not
  // entered, so r2 and r3 are not found.
  job->Spec.Levels = 1;
  storage::VisitedLinks visited;
  EXPECT_TRUE(st->SearchAll(0, st->GetCDFFI(), job, q, visited).ok());
  EXPECT_EQ(Paths(*q), (std::set<std::string>{"r1", "l"}));
  EXPECT_EQ(job->Progress.Folders.load(), 2);  // a and .brimlet
  EXPECT_EQ(job->Progress.RegularFiles.load(), 1);
  EXPECT_EQ(job->Progress.LinkFiles.load(), 1);

  auto all = Job(db::FilesJobAction::kSearch);
  // With a summary the counters run while the queue stays empty. Without a level limit the walk
  // finds r1, r2, r3 and the link l: four operated on, three of them regular.
  all->Spec.SummaryOnly = true;
  auto q2 = std::make_shared<storage::ResultQueue>(100);
  storage::VisitedLinks v2;
  EXPECT_TRUE(st->SearchAll(0, st->GetCDFFI(), all, q2, v2).ok());
  EXPECT_TRUE(Paths(*q2).empty());
  EXPECT_EQ(all->Progress.FilesOperated.load(), 4);
  EXPECT_EQ(all->Progress.RegularFiles.load(), 3);

  auto aborted = Job(db::FilesJobAction::kSearch);
  // An aborted job ends the search with an OK status, and the entry count stays at 1 although the
  // share holds more.
  aborted->Status = db::TransferStatus::kAborted;
  auto q3 = std::make_shared<storage::ResultQueue>(100);
  storage::VisitedLinks v3;
  EXPECT_TRUE(st->SearchAll(0, st->GetCDFFI(), aborted, q3, v3).ok());
  EXPECT_EQ(aborted->Progress.Entries.load(), 1);
}

TEST(LocalSearch, MalformedNameRefusedFirst) {
  Env env;
  auto st = env.MustOpen();
  auto job = Job(db::FilesJobAction::kSearch);
  // The bracket is not closed, so the pattern is refused with 400 before a folder is read, as the
  // zero entry count shows.
  job->Spec.Name = "[a";
  Status s = st->Search(job);
  EXPECT_EQ(s, (Status{400, "Search [a: syntax error in pattern"}));
  EXPECT_EQ(job->Progress.Entries.load(), 0);
}

TEST(LocalRemover, RemovesReportedSourcesUpToTheRoots) {
  Env env;
  env.dir.Must("cd share && mkdir -p x/y z/.brimlet/s1/.meta && echo a > x/y/f && "
               "mkdir -p x/y/.brimlet/s1/.meta && echo '{}' > x/y/.brimlet/s1/.meta/f && "
               "echo m > z/.brimlet/s1/.meta/g");
  env.session->Spec->Source.Paths = {"/x/y"};
  env.session->Spec->Source.Share = "s1";
  auto st = env.MustOpen();
  auto tree = std::make_shared<partree::Partree>();
  partree::PathPair f{.SRC = env.Root() + "x/y/f", .Path = "/y/f"};
  partree::PathPair hidden{.SRC = env.Root() + "z/.brimlet/s1/.meta/g", .Path = "/g"};
  partree::PathPair gone{.SRC = env.Root() + "x/none", .Path = "/none"};
  tree->WritePP(f);
  tree->WritePP(hidden);
  tree->WritePP(gone);
  auto out = std::make_shared<storage::ReportQueue>();
  auto rm = st->GetRemover({{storage::kTreeMain, tree}}, out);
  // 2, 3 and 4 are f, hidden and gone in the order they were written to the tree; 99 is in no
  // tree.
  for (int64_t id : {2, 3, 4, 99}) {
    auto p = std::make_shared<structs::ReportPacket>();
    p->Merged = true;
    p->From = storage::kTreeMain;
    p->FID = id;
    rm->Push(p);
  }
  // No tree was handed over under 7, so this report gets no answer either.
  auto other = std::make_shared<structs::ReportPacket>();
  other->Merged = true;
  other->From = 7;
  rm->Push(other);
  // Closing first lets Work return once it has drained the queue; it runs on this thread, so
  // nothing could close the queue later.
  rm->Close();
  rm->Work();
  std::vector<int64_t> answered;
  while (auto p = out->Pop(true)) {
    answered.push_back((*p)->FID);
    EXPECT_EQ((*p)->Err, "");
  }
  // A source that is already gone (4) is answered without an error, as a removed one is, but does
  // not count in DeletedFiles below.
  EXPECT_EQ(answered, (std::vector<int64_t>{2, 4}));
  // f and its meta file go; y still holds the meta folders; the hidden
  // file stays.
  EXPECT_EQ(Tree(env), ". ./x ./x/y ./x/y/.brimlet ./x/y/.brimlet/s1 ./x/y/.brimlet/s1/.meta ./z ./z/.brimlet ./z/.brimlet/s1 ./z/.brimlet/s1/.meta "
                       "./z/.brimlet/s1/.meta/g ");
  EXPECT_EQ(env.session->AD->ProgressBar.DeletedFiles.load(), 1);
}

// A removal that fails comes back with its own error even though the
// parents' clean-up went well; a path the peer names outside the share
// stays untouched and gets no answer. A folder reported before the files
// in it is no failure: it goes once they have gone.
TEST(LocalRemover, FailedRemovalAnswersItsOwnErrorAndOutsideStays) {
  Env env;
  env.dir.Must("mkdir -p outside share/x/full share/x/d && echo o > outside/f &&"
               " echo k > share/x/full/k && echo i > share/x/d/i");
  env.session->Spec->Source.Paths = {"/x"};
  env.session->Spec->Source.Share = "s1";
  auto st = env.MustOpen();
  auto tree = std::make_shared<partree::Partree>();
  // The folder mode marks the node as a folder, which is what lets the remover put it off until
  // its content has gone.
  partree::FileInfoFields dir_fields;
  dir_fields.Mode = S_IFDIR | 0755;
  auto dir_info = std::make_shared<partree::StaticFileInfo>(dir_fields);
  // Was a file when found, holds entries now.
  partree::PathPair full{.SRC = env.Root() + "x/full", .Path = "/full"};
  partree::PathPair outside{.SRC = env.dir.Join("outside/f"), .Path = "/f"};
  // As text this path starts with the share's prefix, yet its two steps up lead out of it.
  partree::PathPair climbing{.SRC = env.Root() + "x/../../outside/f", .Path = "/g"};
  partree::PathPair folder{.SRC = env.Root() + "x/d", .Path = "/d", .FI = dir_info};
  partree::PathPair inside{.SRC = env.Root() + "x/d/i", .Path = "/d/i"};
  std::vector<int64_t> ids;
  // The IDs are taken from the tree, in the order full, outside, climbing, folder, inside; the
  // reports are pushed in the same order, so folder comes before the file in it.
  for (auto* pp : {&full, &outside, &climbing, &folder, &inside})
    ids.push_back(tree->WritePP(*pp)->node->ID);
  auto out = std::make_shared<storage::ReportQueue>();
  auto rm = st->GetRemover({{storage::kTreeMain, tree}}, out);
  for (int64_t id : ids) {
    auto p = std::make_shared<structs::ReportPacket>();
    p->Merged = true;
    p->From = storage::kTreeMain;
    p->FID = id;
    rm->Push(p);
  }
  rm->Close();
  rm->Work();
  std::vector<std::pair<int64_t, std::string>> answered;
  while (auto p = out->Pop(true)) answered.emplace_back((*p)->FID, (*p)->Err);
  // Five reports give three answers: outside and climbing are passed over in silence.
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[0].first, ids[0]);
  EXPECT_NE(answered[0].second.find("directory not empty"), std::string::npos)
      << answered[0].second;
  EXPECT_EQ(answered[1], std::make_pair(ids[3], std::string()));
  EXPECT_EQ(answered[2], std::make_pair(ids[4], std::string()));
  EXPECT_EQ(env.dir.Must("cat outside/f"), "o");
  // d went with its last file; x still holds full.
  EXPECT_EQ(Tree(env), ". ./x ./x/full ./x/full/k ");
  // The one is the file i; the folder d goes too but is not counted as a file.
  EXPECT_EQ(env.session->AD->ProgressBar.DeletedFiles.load(), 1);
}

}  // namespace
}  // namespace brimlet::xfer::local
