#include <fcntl.h>

#include "testing/helpers.h"
#include "testing/local_testenv.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/split.h"
#include "xfer/utils/utils.h"

namespace brimlet::xfer::local {
namespace {

using testenv::Env;

struct Found {
  std::shared_ptr<partree::Partree> tree = std::make_shared<partree::Partree>();
  std::map<std::string, std::pair<int64_t, int64_t>> ranges;  // path: offset, size
};

Found Find(Env& env) {
  Found f;
  auto st = env.MustOpen();
  auto list = std::make_shared<storage::PathList>(2, size_t(WorkerCount(*st, "NumberofFinders")));
  utils::PopPaths(*list, *env.session, true, st->GetCD());
  auto finder = st->GetFinder();
  finder->Work(list, f.tree);
  // The tree is closed once, by the last task: wait for its end range.
  const bool ended = brimlet::testing::Eventually([&] {
    bool closed = false;
    for (partree::Range* r = f.tree->Ranges(); r; r = r->Next.load()) {
      closed = closed || r->node->Kind.load() == partree::kKindEnd;
    }
    return closed;
  });
  EXPECT_TRUE(ended) << "the tree was never closed";
  if (!ended) return f;
  for (auto* r = f.tree->Ranges()->Next.load(); r; r = r->Next.load()) {
    // Folders made on the way carry no entry of their own.
    if (r->node->Kind.load() == partree::kKindEnd || !r->node->FI) continue;
    f.ranges[r->node->Path] = {r->Offset, r->Size};
  }
  return f;
}

TEST(LocalFinder, FiltersLinksAndCounts) {
  Env env;
  env.dir.Must("mkdir -p outside share/t/x share/t/skip share/t/e && cd share/t && "
               "echo 12345 > x/a.txt && echo 1 > x/b.bin && touch skip/c.txt && "
               "ln -s x l1 && ln -s x/a.txt l2 && ln -s ../../outside l3 && mkfifo fifo");
  env.session->Spec->Source.Paths = {"t"};
  env.session->Spec->Dest.Path = "/";
  env.session->Spec->Source.Filters.emplace();
  env.session->Spec->Source.Filters->FileIncludes = {"**.txt", "**/e"};
  env.session->Spec->Source.Filters->FileExcludes = {"t/skip"};
  Found f = Find(env);
  std::set<std::string> paths;
  for (auto& [p, r] : f.ranges) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"/t/x/a.txt", "/t/e"}));
  const auto& bar = env.session->AD->ProgressBar;
  EXPECT_EQ(bar.FoundLinks.load(), 3);
  EXPECT_EQ(bar.FoundFiles.load(), 2);
  EXPECT_EQ(bar.ExpectedFiles.load(), 1);
  EXPECT_EQ(bar.ExpectedFolders.load() >= 1, true);

  // Followed links: a target outside the CD is a spec path's error.
  Env follow;
  follow.dir.Must("mkdir -p outside share/d && echo 1 > share/d/f && cd share && ln -s d l && "
                  "ln -s d l2 && ln -s ../outside out");
  follow.session->Spec->Source.Paths = {"l", "l2", "out"};
  follow.session->Spec->Dest.Path = "/";
  follow.session->Spec->Source.SymlinkOp = db::SymlinkOps::kFollow;
  Found g = Find(follow);
  EXPECT_EQ(g.ranges.count("/l/f") + g.ranges.count("/l2/f"), 2u);
  EXPECT_NE(follow.session->Err.find("find " + follow.dir.path() + "/outside/: out of scope"),
            std::string::npos)
      << follow.session->Err;
}

TEST(LocalFinder, ParallelSessionsShareTheSourceOut) {
  constexpr int64_t kParallel = 3;
  std::map<std::string, int> owners;
  int64_t slices = 0;
  for (int64_t idx = 0; idx < kParallel; ++idx) {
    Env env;
    env.dir.Must("mkdir -p share/s/a share/s/b share/s/empty && cd share/s && "
                 "for i in 1 2 3 4 5 6; do echo $i > a/f$i; echo $i > b/f$i; done && "
                 "head -c 1000 /dev/zero > big");
    env.session = testenv::NewSession("T3", idx, kParallel);
    env.session->Spec->Source.Paths = {"s"};
    env.session->Spec->Dest.Path = "/";
    env.session->Spec->TransferSpecSettings.EqualBlockSize = 100;
    env.session->Spec->TransferSpecSettings.EqualParallelFileSizeThreshold = 200;
    Found f = Find(env);
    for (auto& [p, r] : f.ranges) {
      if (p == "/s/big") {
        // 10 blocks, 4 per session: 0-400, 400-800, 800-1000.
        EXPECT_EQ(r.first, 400 * idx);
        EXPECT_EQ(r.second, idx == 2 ? 200 : 400);
        ++slices;
      } else {
        ++owners[p];
        // Entries of one name fall to one session wherever they are.
        EXPECT_TRUE(storage::IfTransfer(storage::Base(p), kParallel, idx)) << p;
      }
    }
  }
  EXPECT_EQ(slices, kParallel);
  EXPECT_EQ(owners.size(), 13u);  // 12 files and the empty folder
  for (auto& [p, n] : owners) EXPECT_EQ(n, 1) << p;
}

TEST(LocalReader, ShortFileAndChangedFile) {
  Env env;
  env.dir.Must("head -c 300 /dev/zero > share/f && head -c 300 /dev/zero > share/g");
  env.session->Spec->Source.Paths = {"f", "g"};
  env.session->Spec->Dest.Path = "/";
  env.session->Spec->TransferSpecSettings.EqualBlockSize = 100;
  // One reader of each kind reads the blocks in order, so the first block
  // of f is read before the short one fails the file; with several, a
  // later block could fail it first and leave nothing read.
  env.storage->Settings.Transfer = settings::TransferSettings{};
  env.storage->Settings.Transfer->NumberofSmallFileReaders = 1;
  env.storage->Settings.Transfer->NumberofBigFileReaders = 1;
  Found f = Find(env);
  // f shrinks keeping its time; g changes its time.
  env.dir.Must("t=$(stat -c %y share/f) && truncate -s 150 share/f && touch -d \"$t\" share/f && "
               "touch -d @1500000000 share/g");
  auto st = env.MustOpen();
  auto rl = std::make_shared<partree::Reloader>(env.session, f.tree->Ranges(),
                                                std::make_shared<partree::BufferPool>(4));
  auto reader = st->GetReader();
  reader->Work(rl, 0, nullptr);
  partree::BlockPtr cur = rl->GetHead();
  std::vector<std::string> errs;
  for (;;) {
    rl->Reload(1 << 20, 0);
    partree::BlockPtr b = rl->PopByState(cur, partree::kStateRead);
    if (!b) {
      // Pacing of a look for the next block read: the reader's progress
      // ends it, no time does.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (b->Kind == partree::kBlockContent && b->Err.Load()) errs.push_back(b->Err.Load()->error);
    rl->SetState(*b, partree::kStateSealed | partree::kStateAcked);
    cur = b;
    if (b->IsEnd()) break;
  }
  // Blocks read at once by several tasks may each fail before the range
  // carries the first failure; the first block of f is whole.
  int short_f = 0, changed_g = 0;
  for (const auto& e : errs) {
    short_f += e == "ReadAt f: unmatch read size";
    changed_g += e.find("Read g: concurrent read/write, ") == 0 &&
                 e.find(" != 2017-07-14 02:40:00 +0000 UTC") != std::string::npos;
  }
  EXPECT_EQ(short_f + changed_g, int(errs.size()));
  EXPECT_GE(short_f, 1);
  EXPECT_LE(short_f, 2);
  EXPECT_GE(changed_g, 1);
  EXPECT_EQ(env.session->AD->ProgressBar.ReadBytes.load() % 100, 0);
  EXPECT_GE(env.session->AD->ProgressBar.ReadBytes.load(), 100);
  EXPECT_NE(env.session->Err, "");
}

}  // namespace
}  // namespace brimlet::xfer::local
