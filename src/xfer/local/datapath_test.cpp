// Local to local through the engine's chains: finder and reader on one
// share, rebuilder and writer on another.
#include "testing/local_testenv.h"
#include "xfer/local/workers.h"
#include "xfer/storage/split.h"
#include "xfer/utils/utils.h"

namespace brimlet::xfer::local {
namespace {

using testenv::Env;

// Sends the spec's paths of session `sess` from src to dst.
void Transfer(Env& src, Env& dst) {
  // Builds both chains, then lets Pump carry the blocks from the sending one to the receiving one;
  // no encrypter takes part. Finder, reader and writer are all started before Pump runs, so each
  // side works while blocks move.
  auto from = src.MustOpen(), to = dst.MustOpen();
  ASSERT_TRUE(from && to);
  auto tree = std::make_shared<partree::Partree>();
  const int64_t finders = WorkerCount(*from, "NumberofFinders");
  auto list = std::make_shared<storage::PathList>(2, size_t(finders));
  utils::PopPaths(*list, *src.session, true, from->GetCD());
  auto finder = from->GetFinder();
  finder->Work(list, tree);
  // The finder may still be walking when its Work returns, so the reloader follows a list of
  // ranges that can go on growing.
  auto rl = std::make_shared<partree::Reloader>(src.session, tree->Ranges(),
                                                std::make_shared<partree::BufferPool>(16));
  auto reader = from->GetReader();
  EXPECT_EQ(reader->Work(rl, 0, std::make_shared<partree::BufferPool>(16)), partree::kStateRead);
  auto rb = std::make_shared<partree::Rebuilder>(dst.session, std::make_shared<partree::Partree>(),
                                                 std::make_shared<partree::BufferPool>(16));
  auto writer = to->GetWriter();
  // The states chain the steps: the reader starts from 0 and leaves kStateRead, and the writer
  // takes up blocks that have reached kStateRebuilt.
  writer->Work(rb, partree::kStateRebuilt, std::make_shared<partree::BufferPool>(16));
  testenv::Pump(*rl, *rb);
  // Finish comes last, after the blocks were handed over, and before the callers look at the
  // destination.
  writer->Finish();
}

TEST(LocalDataPath, TreeArrivesIdentical) {
  Env src, dst;
  src.dir.Must("cd share && mkdir -p tree/a/b tree/empty && : > tree/zero && "
               "head -c 300000 /dev/urandom > tree/a/big && echo small > tree/a/b/s && "
               "ln -s a/b/s tree/lnk && touch -d '2020-02-02 02:02:02.25' tree/a/big");
  src.session->Spec->Source.Paths = {"tree"};
  src.session->Spec->Dest.Path = "/";
  // With blocks of 65536 bytes the big file takes five, the last with 37856, so joining blocks is
  // tested too.
  src.session->Spec->TransferSpecSettings.EqualBlockSize = 65536;
  Transfer(src, dst);
  EXPECT_EQ(src.session->Err, "");
  EXPECT_EQ(dst.session->Err, "");
  auto diff = brimlet::testing::RunCommand(
      {"diff", "-r", "--no-dereference", src.Root() + "tree", dst.Root() + "tree"});
  EXPECT_EQ(diff.exit_code, 0) << diff.output;
  // diff compares content and not times. %y prints fractions, so the .25 of the second has to
  // survive as well.
  EXPECT_EQ(dst.dir.Must("stat -c %y share/tree/a/big"), src.dir.Must("stat -c %y share/tree/a/big"));
  EXPECT_EQ(dst.dir.Must("test -d share/tree/empty && echo ok"), "ok");
  const auto& sp = src.session->AD->ProgressBar;
  EXPECT_EQ(sp.FoundFiles.load(), 3);
  EXPECT_EQ(sp.FoundLinks.load(), 1);
  // 300000 bytes of big and 6 of s, with its newline. The empty file adds nothing and the link's
  // target text is not counted.
  EXPECT_EQ(sp.ExpectedBytes.load(), 300000 + 6);
  EXPECT_EQ(sp.ReadBytes.load(), 300000 + 6);
  EXPECT_EQ(dst.session->AD->ProgressBar.WrittenBytes.load(), 300000 + 6);
}

// One file split over four sessions, each its own sender and receiver;
// the parts join into the file once the last one is complete.
TEST(LocalDataPath, FileSplitOverFourSessionsJoins) {
  Env dst;
  Env src;
  // Random content makes the checksum fail if parts are joined in the wrong order, which a file of
  // zeros would hide.
  src.dir.Must("head -c 1000000 /dev/urandom > share/big && touch -d @1600000000 share/big");
  std::vector<std::thread> runs;
  std::vector<std::unique_ptr<Env>> senders, receivers;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<Env>(false);
    // All four senders are pointed at one source directory, and the receivers below at one
    // destination, so the parts meet in the same partials folder.
    s->storage->Store = db::LocalStorage{src.dir.path(), {}};
    s->session = testenv::NewSession("T4", i, 4);
    s->session->Spec->Source.Paths = {"big"};
    s->session->Spec->Dest.Path = "/";
    s->session->Spec->TransferSpecSettings.EqualBlockSize = 65536;
    // The file is above this threshold and is split. It has 16 blocks, the last one short, so each
    // session takes 4: 262144 bytes, and 213568 for the last.
    s->session->Spec->TransferSpecSettings.EqualParallelFileSizeThreshold = 100000;
    auto r = std::make_unique<Env>(false);
    r->storage->Store = db::LocalStorage{dst.dir.path(), {}};
    r->session = testenv::NewSession("T4", i, 4);
    senders.push_back(std::move(s));
    receivers.push_back(std::move(r));
  }
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while threads run. Both vectors are full
    // before the first thread starts, so they don't move under the references.
    runs.emplace_back([&, i] { Transfer(*senders[size_t(i)], *receivers[size_t(i)]); });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(dst.dir.Must("sha256sum < share/big"), src.dir.Must("sha256sum < share/big"));
  EXPECT_EQ(dst.dir.Must("stat -c %Y share/big"), "1600000000");
  // The done marks live under the same folder as the parts, so a count of 0 means that both are
  // gone after the join.
  EXPECT_EQ(dst.dir.Must("find share/.brimlet/s1/.partials -mindepth 1 | wc -l"), "0");
  int merged = 0;
  for (auto& r : receivers) {
    EXPECT_EQ(r->session->Err, "");
    for (const auto& p : r->Reports()) merged += p->Merged;
  }
  // Several writers may finish close together, yet exactly one may report the join.
  EXPECT_EQ(merged, 1);
}

}  // namespace
}  // namespace brimlet::xfer::local
