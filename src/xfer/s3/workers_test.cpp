// The S3 session workers against the project's test server, with a real
// records store for the upload ids the sessions share.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "db/files.h"
#include "db/session.h"
#include "testing/listing_testenv.h"
#include "structs/packet.h"
#include "testing/s3_peer.h"
#include "testing/s3_server.h"
#include "testing/helpers.h"
#include "testing/local_testenv.h"
#include "xfer/s3/s3.h"
#include "testing/s3_testenv.h"
#include "xfer/s3/workers.h"
#include "xfer/partree/reloader.h"
#include "xfer/tools/tools.h"
#include "xfer/utils/utils.h"

namespace brimlet::xfer::s3 {
namespace {

using structs::AttributeHead;
using testing::S3Server;
using testenv::Bucket;
using testenv::Pattern;
using xfer::local::testenv::NewSession;
using xfer::local::testenv::PeerFeed;

constexpr uint8_t kDir = partree::kKindFolder, kFile = partree::kKindFile,
                  kLink = partree::kKindLink;
constexpr int64_t kMt = 1700000000123456789;

// One session's side on the bucket.
struct Side {
  std::shared_ptr<db::Session> session;
  std::shared_ptr<storage::ReportQueue> reports = std::make_shared<storage::ReportQueue>();
  storage::Backing backing;
  std::shared_ptr<S3Storage> st;

  Side(Bucket& b, std::string tid, int64_t idx = 0, int64_t parallel = 0)
      : session(NewSession(std::move(tid), idx, parallel)) {
    session->Domain = "dom";
    session->Createdby = "u1";
    backing = {b.storage, b.share, session, reports};
    auto r = NewStorage(backing);
    EXPECT_TRUE(r.ok()) << r.error();
    st = r.has_value() ? *r : nullptr;
  }
  std::vector<storage::ReportPtr> Reports() {
    std::vector<storage::ReportPtr> out;
    while (auto p = reports->Pop(false)) out.push_back(*p);
    return out;
  }
  // Runs a writer over what send puts into the chain.
  template <class F>
  void Write(F send) {
    ASSERT_TRUE(st);
    PeerFeed feed(session);
    auto w = st->GetWriter();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Work(feed.Chain(), partree::kStateRebuilt, std::make_shared<partree::BufferPool>(8)),
              partree::kStateWritten);
    send(feed);
    feed.Close();
    w->Finish();
  }
};

size_t Finders(const Side& s) {
  return size_t(storage::WorkerCount(&s.st->StorageRecord(), s.st->ShareRecord(), s.session.get(),
                                     "NumberofFinders"));
}

// The tree is closed once, by the last finder task: waits for its end.
bool WaitClosed(partree::Partree& tree) {
  return brimlet::testing::Eventually([&] {
    bool closed = false;
    for (auto* r = tree.Ranges(); r; r = r->Next.load()) {
      closed = closed || r->node->Kind.load() == partree::kKindEnd;
    }
    return closed;
  });
}

// A sending session's finder and reader on one side, the receiving
// session's writer on the other, the chains pumped between them.
void Transfer(Side& src, Side& dst) {
  ASSERT_TRUE(src.st && dst.st);
  auto tree = std::make_shared<partree::Partree>();
  auto list = std::make_shared<storage::PathList>(2, Finders(src));
  utils::PopPaths(*list, *src.session, true, src.st->GetCD());
  auto finder = src.st->GetFinder();
  ASSERT_TRUE(finder);
  finder->Work(list, tree);
  auto rl = std::make_shared<partree::Reloader>(src.session, tree->Ranges(),
                                                std::make_shared<partree::BufferPool>(16));
  auto reader = src.st->GetReader();
  EXPECT_EQ(reader->Work(rl, 0, std::make_shared<partree::BufferPool>(16)), partree::kStateRead);
  auto rb = std::make_shared<partree::Rebuilder>(dst.session, std::make_shared<partree::Partree>(),
                                                 std::make_shared<partree::BufferPool>(16));
  auto writer = dst.st->GetWriter();
  writer->Work(rb, partree::kStateRebuilt, std::make_shared<partree::BufferPool>(16));
  xfer::local::testenv::Pump(*rl, *rb);
  writer->Finish();
}

db::TransferFile UploadRecord(std::string tid, std::string path) {
  db::TransferFile f;
  f.Domain = "dom";
  f.TransferID = std::move(tid);
  f.Path = std::move(path);
  return f;
}

TEST(S3Storage, ReachedThroughTheStorageTable) {
  Bucket b;
  Side s(b, "tt.table");
  auto st = tools::GetStorageSystem(s.backing);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ((*st)->GetType(), settings::StorageTypeEnum::S3);
  EXPECT_TRUE((*st)->GetWriter() && (*st)->GetReader() && (*st)->GetFinder() &&
              (*st)->GetChecker());
  b.storage->Store = db::S3Storage{};  // no bucket to reach
  EXPECT_FALSE(tools::GetStorageSystem(s.backing).ok());
}

TEST(S3Writer, MakesMarkersObjectsLinksAndReportsThem) {
  Bucket b;
  Side s(b, "tw.plain");
  const std::string four = Pattern(4 * 1024, 'a');
  s.Write([&](PeerFeed& p) {
    p.Put(kDir, {.ID = 1, .MTime = kMt, .Part = "/d"});
    p.Put(kFile, {.ID = 2, .PID = 1, .Blocksize = 1024, .MTime = kMt, .Part = "/four"}, four);
    p.Put(kFile, {.ID = 3, .MTime = kMt, .Part = "/small"}, "small");
    p.Put(kFile, {.ID = 4, .MTime = kMt, .Part = "/empty"});
    p.Put(kLink, {.ID = 5, .MTime = kMt, .Part = "/l"}, "d/four");
  });
  EXPECT_EQ(std::string(s.session->Err), "");
  EXPECT_EQ(b.Object("data/share/d/"), "");
  EXPECT_EQ(b.Object("data/share/d/four"), four);
  EXPECT_EQ(b.Object("data/share/small"), "small");
  EXPECT_EQ(b.Object("data/share/empty"), "");
  auto link = b.srv->GetObject("bkt", "data/share/l");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->meta["brimlet-symlink"], "d/four");
  EXPECT_EQ(b.srv->GetObject("bkt", "data/share/small")->meta["brimlet-mtime"],
            "2023-11-14T22:13:20.123456789Z");
  // The four-block file went up as a multipart upload, the short one as
  // one object, and no upload id is left behind.
  EXPECT_EQ(b.srv->Log("CreateMultipartUpload").size(), 1u);
  EXPECT_EQ(b.srv->Log("UploadPart").size(), 4u);
  EXPECT_EQ(b.srv->Uploads(), 0u);
  db::TransferFile rec = UploadRecord("tw.plain", "/d/four");
  ASSERT_TRUE(db::GetUploadID(rec).ok());
  EXPECT_EQ(rec.UploadID, "");
  const auto reports = s.Reports();
  ASSERT_EQ(reports.size(), 5u);
  for (const auto& r : reports) {
    EXPECT_TRUE(r->Merged) << r->FID;
    EXPECT_EQ(r->Err, "");
  }
  const auto& bar = s.session->AD->ProgressBar;
  EXPECT_EQ(bar.WrittenBytes.load(), int64_t(four.size() + 5));
  EXPECT_EQ(bar.WrittenFiles.load(), 3);
  EXPECT_EQ(bar.WrittenLinks.load(), 1);
  EXPECT_EQ(bar.MadeFolders.load(), 1);
}

// Every buffer the pool holds, by where its bytes are; the pool is left
// as it was.
std::set<const uint8_t*> Held(partree::BufferPool& pool, size_t at_least) {
  std::vector<partree::Bytes> all;
  while (auto b = pool.TryGet()) all.push_back(std::move(*b));
  std::set<const uint8_t*> out;
  for (auto& b : all) {
    EXPECT_GE(b.capacity(), at_least) << "a buffer too small for a block";
    out.insert(b.data());
    EXPECT_TRUE(pool.TryPut(std::move(b)));
  }
  return out;
}

// The rebuilder and the writer share the session's pool, as in a transfer:
// a written block's buffer is the room of a later block, and the names of
// the folders before never take a block's place in it (they did, and each
// block after them was grown into fresh memory). A part sent from a
// reused buffer carries its own bytes, never those of the block before.
TEST(S3Writer, BlockBuffersComeBackForLaterBlocks) {
  Bucket b;
  Side s(b, "tw.pool");
  const int64_t bs = 64 * 1024;
  const std::string first = Pattern(size_t(bs), 'a'), second = Pattern(size_t(bs), 'k');
  auto pool = std::make_shared<partree::BufferPool>(2);
  PeerFeed feed(s.session, pool);
  auto w = s.st->GetWriter();
  ASSERT_TRUE(w);
  w->Work(feed.Chain(), partree::kStateRebuilt, pool);
  size_t reported = 0;
  auto reports = [&](size_t n) {
    return brimlet::testing::Eventually([&] {
      reported += s.Reports().size();
      return reported >= n;
    });
  };
  for (int64_t i = 0; i < 6; ++i) {
    feed.Put(kDir, {.ID = 1 + i, .MTime = kMt, .Part = "/d" + std::to_string(i)});
  }
  ASSERT_TRUE(reports(6));
  // One block each; the folder after a file ends its block, which the
  // writer then takes.
  feed.Put(kFile, {.ID = 10, .Blocksize = bs, .MTime = kMt, .Part = "/first"}, first);
  feed.Put(kDir, {.ID = 11, .MTime = kMt, .Part = "/after"});
  ASSERT_TRUE(reports(8));
  const std::set<const uint8_t*> after_first = Held(*pool, size_t(bs));
  EXPECT_EQ(after_first.size(), 1u);
  feed.Put(kFile, {.ID = 12, .Blocksize = bs, .MTime = kMt, .Part = "/second"}, second);
  feed.Close();
  w->Finish();
  EXPECT_EQ(std::string(s.session->Err), "");
  EXPECT_EQ(b.Object("data/share/first"), first);
  EXPECT_EQ(b.Object("data/share/second"), second);
  EXPECT_EQ(b.srv->Log("UploadPart").size(), 2u);
  // The second file's block was rebuilt in the first one's buffer.
  EXPECT_EQ(Held(*pool, size_t(bs)), after_first);
}

// Two sessions of one transfer each send their half of a file; they
// start their uploads together, one upload id survives, the other upload
// is aborted, and the session that finds every part completes the object.
TEST(S3Writer, SplitFileOfTwoSessionsIsOneMultipartUpload) {
  Bucket b;
  const int64_t bs = 1024, total = 10 * bs - 100;
  const std::string data = Pattern(size_t(total), 'A');
  Side a(b, "tw.split", 0, 2), c(b, "tw.split", 1, 2);
  const int64_t half = 5 * bs;
  auto send = [&](Side& s, int64_t off, int64_t size) {
    s.Write([&, off, size](PeerFeed& p) {
      p.Put(kFile, {.ID = 1, .Offset = off, .Size = size, .Blocksize = bs, .TotalSize = total,
                    .MTime = kMt, .Part = "/big"},
            std::string_view(data).substr(size_t(off), size_t(size)));
    });
  };
  std::jthread t1([&] { send(a, 0, half); });
  std::jthread t2([&] { send(c, half, total - half); });
  t1.join();
  t2.join();
  Background::Get().Drain();
  EXPECT_EQ(std::string(a.session->Err), "");
  EXPECT_EQ(std::string(c.session->Err), "");
  EXPECT_EQ(b.Object("data/share/big"), data);
  EXPECT_EQ(b.srv->Uploads(), 0u);  // the loser's own upload was aborted
  // Both may find every part and complete; the store keeps one object.
  EXPECT_GE(b.srv->Log("CompleteMultipartUpload").size(), 1u);
  const size_t made = b.srv->Log("CreateMultipartUpload").size();
  EXPECT_GE(made, 1u);
  EXPECT_EQ(b.srv->Log("AbortMultipartUpload").size(), made - 1);
  db::TransferFile rec = UploadRecord("tw.split", "/big");
  ASSERT_TRUE(db::GetUploadID(rec).ok());
  EXPECT_EQ(rec.UploadID, "");
  auto ra = a.Reports(), rc = c.Reports();
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_NE(ra[0]->Merged, rc[0]->Merged);  // only the completing session
}

// A session that starts after another stored its upload joins it: no new
// upload, the first session's parts and its own make the object.
TEST(S3Writer, StoredUploadIsResumed) {
  Bucket b;
  const int64_t bs = 1024, total = 4 * bs;
  const std::string data = Pattern(size_t(total), '0');
  Side first(b, "tw.resume", 0, 2);
  first.Write([&](PeerFeed& p) {
    p.Put(kFile, {.ID = 1, .Offset = 0, .Size = 2 * bs, .Blocksize = bs, .TotalSize = total,
                  .MTime = kMt, .Part = "/f"},
          std::string_view(data).substr(0, size_t(2 * bs)));
  });
  EXPECT_EQ(std::string(first.session->Err), "");
  db::TransferFile rec = UploadRecord("tw.resume", "/f");
  ASSERT_TRUE(db::GetUploadID(rec).ok());
  ASSERT_NE(rec.UploadID, "");
  ASSERT_EQ(first.Reports().at(0)->Merged, false);
  b.srv->ClearLog();
  Side second(b, "tw.resume", 1, 2);
  second.Write([&](PeerFeed& p) {
    p.Put(kFile, {.ID = 1, .Offset = 2 * bs, .Size = 2 * bs, .Blocksize = bs, .TotalSize = total,
                  .MTime = kMt, .Part = "/f"},
          std::string_view(data).substr(size_t(2 * bs)));
  });
  EXPECT_EQ(b.srv->Log("CreateMultipartUpload").size(), 0u);
  EXPECT_EQ(b.Object("data/share/f"), data);
  EXPECT_TRUE(second.Reports().at(0)->Merged);
  db::TransferFile after = UploadRecord("tw.resume", "/f");
  ASSERT_TRUE(db::GetUploadID(after).ok());
  EXPECT_EQ(after.UploadID, "");
}

// An upload aborted behind the transfer's back: the stored id is checked
// once, found dead and replaced, for both sessions of a split file by one
// new upload, which completes the object.
TEST(S3Writer, DeadStoredUploadIsReplaced) {
  Bucket b;
  const int64_t bs = 1024, total = 6 * bs;
  const std::string data = Pattern(size_t(total), 'k');
  Side a(b, "tw.dead", 0, 2), c(b, "tw.dead", 1, 2);
  auto dead = a.st->client().CreateMultipartUpload("bkt", "data/share/f", PutOptions{});
  ASSERT_FALSE(dead.error);
  ASSERT_FALSE(a.st->client().AbortMultipartUpload("bkt", "data/share/f", dead.value).error);
  db::TransferFile rec = UploadRecord("tw.dead", "/f");
  rec.UploadID = dead.value;
  ASSERT_TRUE(db::PostUploadID(rec).ok());
  b.srv->ClearLog();
  auto send = [&](Side& s, int64_t off) {
    s.Write([&, off](PeerFeed& p) {
      p.Put(kFile, {.ID = 1, .Offset = off, .Size = 3 * bs, .Blocksize = bs, .TotalSize = total,
                    .MTime = kMt, .Part = "/f"},
            std::string_view(data).substr(size_t(off), size_t(3 * bs)));
    });
  };
  std::jthread t1([&] { send(a, 0); });
  std::jthread t2([&] { send(c, 3 * bs); });
  t1.join();
  t2.join();
  Background::Get().Drain();
  EXPECT_EQ(std::string(a.session->Err), "");
  EXPECT_EQ(std::string(c.session->Err), "");
  EXPECT_EQ(b.Object("data/share/f"), data);
  EXPECT_EQ(b.srv->Log("ListParts").size() >= 2u, true);  // each session checked once
  for (const auto& r : b.srv->Log("UploadPart")) EXPECT_NE(r.query.at("uploadId"), dead.value);
  EXPECT_EQ(b.srv->Uploads(), 0u);
  db::TransferFile after = UploadRecord("tw.dead", "/f");
  ASSERT_TRUE(db::GetUploadID(after).ok());
  EXPECT_EQ(after.UploadID, "");
  auto ra = a.Reports(), rc = c.Reports();
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_NE(ra[0]->Merged, rc[0]->Merged);
}

TEST(S3Writer, PeerPathsAndLinkTargetsStayInTheShare) {
  Bucket b;
  Side s(b, "tw.scope");
  s.Write([&](PeerFeed& p) {
    p.Put(kLink, {.ID = 1, .MTime = kMt, .Part = "/out"}, "../../elsewhere");
    p.Put(kLink, {.ID = 2, .MTime = kMt, .Part = "/abs"}, "/data/other/x");
    p.Put(kLink, {.ID = 3, .MTime = kMt, .Part = "/in"}, "sub/x");
  });
  EXPECT_FALSE(b.srv->GetObject("bkt", "data/share/out"));
  EXPECT_FALSE(b.srv->GetObject("bkt", "data/share/abs"));
  EXPECT_TRUE(b.srv->GetObject("bkt", "data/share/in"));
  int scoped = 0;
  for (const auto& r : s.Reports()) scoped += r->Err.find("out of scope") != std::string::npos;
  EXPECT_EQ(scoped, 2);
  for (std::string_view bad : {"a/../b", "./a", "..", ""}) {
    EXPECT_EQ(storage::PeerPathCheck(bad).code, 400) << bad;
  }
  EXPECT_TRUE(storage::PeerPathCheck("a/b").ok());
}

TEST(S3DataPath, TreeArrivesIdentical) {
  Bucket from, to;
  from.storage->WithMeta = true;
  const std::string big = Pattern(300000, 'x');
  const std::map<std::string, std::string> mt{{"brimlet-mtime", "2020-02-02T02:02:02.25Z"}};
  from.srv->PutObject("bkt", "data/share/tree/a/big", big, mt);
  from.srv->PutObject("bkt", "data/share/tree/a/b/s", "small\n", mt);
  from.srv->PutObject("bkt", "data/share/tree/empty/", "");
  from.srv->PutObject("bkt", "data/share/tree/zero", "", mt);
  from.srv->PutObject("bkt", "data/share/tree/lnk", "", {{"brimlet-symlink", "a/b/s"}});
  Side src(from, "td.tree"), dst(to, "td.tree");
  src.session->Spec->Source.Paths = {"tree"};
  src.session->Spec->Dest.Path = "/";
  src.session->Spec->TransferSpecSettings.EqualBlockSize = 65536;
  Transfer(src, dst);
  EXPECT_EQ(std::string(src.session->Err), "");
  EXPECT_EQ(std::string(dst.session->Err), "");
  EXPECT_EQ(to.Object("data/share/tree/a/big"), big);
  EXPECT_EQ(to.Object("data/share/tree/a/b/s"), "small\n");
  EXPECT_EQ(to.Object("data/share/tree/zero"), "");
  EXPECT_EQ(to.Object("data/share/tree/empty/"), "");
  auto lnk = to.srv->GetObject("bkt", "data/share/tree/lnk");
  ASSERT_TRUE(lnk);
  EXPECT_EQ(lnk->meta["brimlet-symlink"], "a/b/s");
  EXPECT_EQ(to.srv->GetObject("bkt", "data/share/tree/a/big")->meta["brimlet-mtime"],
            "2020-02-02T02:02:02.25Z");
  const auto& sp = src.session->AD->ProgressBar;
  EXPECT_EQ(sp.FoundFiles.load(), 3);
  EXPECT_EQ(sp.FoundLinks.load(), 1);
  EXPECT_EQ(sp.ReadBytes.load(), 300000 + 6);
  const auto& dp = dst.session->AD->ProgressBar;
  EXPECT_EQ(dp.WrittenBytes.load(), 300000 + 6);
  // Every folder entered the tree once: tree, a, b and empty.
  EXPECT_EQ(dp.MadeFolders.load(), 4);
}

// The same workers against the independent peer: a tree written to it
// (markers, link objects, single and multipart objects) and read back
// from it arrives as it left.
TEST(S3DataPath, ThroughTheIndependentPeer) {
  auto peer = testing::S3Peer::Start({"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  Bucket on((*peer)->Endpoint(), testing::kS3PeerKey, testing::kS3PeerSecret);
  {
    db::Storage root = *on.storage;
    std::get<db::S3Storage>(root.Store).Path = "";
    auto st = NewS3StorageWithDBResources(root, nullptr);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE((*st)->Mkdir("data/share", 0777, true).ok());
  }
  on.storage->WithMeta = true;
  Bucket from, back;
  from.storage->WithMeta = true;
  const std::string big = Pattern(200000, 'p');
  const std::map<std::string, std::string> mt{{"brimlet-mtime", "2021-03-04T05:06:07.5Z"}};
  from.srv->PutObject("bkt", "data/share/tree/a/big", big, mt);
  from.srv->PutObject("bkt", "data/share/tree/a/b/s", "small\n", mt);
  from.srv->PutObject("bkt", "data/share/tree/empty/", "");
  from.srv->PutObject("bkt", "data/share/tree/zero", "", mt);
  from.srv->PutObject("bkt", "data/share/tree/lnk", "", {{"brimlet-symlink", "a/b/s"}});
  auto leg = [](Bucket& x, Bucket& y, const std::string& tid) {
    Side src(x, tid), dst(y, tid);
    src.session->Spec->Source.Paths = {"tree"};
    src.session->Spec->Dest.Path = "/";
    src.session->Spec->TransferSpecSettings.EqualBlockSize = 65536;
    Transfer(src, dst);
    EXPECT_EQ(std::string(src.session->Err), "") << tid;
    EXPECT_EQ(std::string(dst.session->Err), "") << tid;
    EXPECT_EQ(dst.session->AD->ProgressBar.WrittenBytes.load(), 200000 + 6) << tid;
  };
  leg(from, on, "tp.out");
  leg(on, back, "tp.back");
  EXPECT_EQ(back.Object("data/share/tree/a/big"), big);
  EXPECT_EQ(back.Object("data/share/tree/a/b/s"), "small\n");
  EXPECT_EQ(back.Object("data/share/tree/zero"), "");
  EXPECT_EQ(back.Object("data/share/tree/empty/"), "");
  auto lnk = back.srv->GetObject("bkt", "data/share/tree/lnk");
  ASSERT_TRUE(lnk);
  EXPECT_EQ(lnk->meta["brimlet-symlink"], "a/b/s");
  EXPECT_EQ(back.srv->GetObject("bkt", "data/share/tree/a/big")->meta["brimlet-mtime"],
            "2021-03-04T05:06:07.5Z");
}

TEST(S3Finder, BlockSizeAndTheShareOfParallelSessions) {
  const int64_t mib16 = 16 << 20;
  EXPECT_EQ(Finder::CalcBlocksize(200000000000, mib16, 10000), 20000000);
  EXPECT_EQ(Finder::CalcBlocksize(200000000001, mib16, 10000), 20000001);
  EXPECT_EQ(Finder::CalcBlocksize(1000, mib16, 10000), mib16);
  // 19 blocks over 8 sessions: 3 blocks each, session 7 starts past the
  // end and takes nothing, and no name hash gives it the object.
  const int64_t bs = 1000;
  struct Case {
    int64_t idx, offset, size;
    bool mine;
  } cases[] = {{0, 0, 3000, true}, {5, 15000, 3000, true}, {6, 18000, 1000, true},
               {7, 21000, -2000, false}};
  for (const Case& c : cases) {
    storage::Portion p = Finder::Howmuch("obj", 19 * bs, -1, bs, 10000, 0, 8, c.idx);
    EXPECT_EQ(p.mine, c.mine) << c.idx;
    if (c.mine) {
      EXPECT_EQ(p.offset, c.offset) << c.idx;
      EXPECT_EQ(p.size, c.size) << c.idx;
    }
  }
  // The wanted size is clamped before anything else.
  storage::Portion whole = Finder::Howmuch("obj", 5 * bs, 99 * bs, bs, 10000, 0, 1, 0);
  EXPECT_TRUE(whole.mine);
  EXPECT_EQ(whole.size, 5 * bs);
  // Entries not split go by the name hash: exactly one session takes each.
  for (std::string name : {"a", "bb", "folder", "x.bin"}) {
    int takers = 0;
    for (int64_t i = 0; i < 4; ++i) takers += Finder::Howmuch(name, 10, -1, bs, 10000, 0, 4, i).mine;
    EXPECT_EQ(takers, 1) << name;
  }
}

TEST(S3Finder, IrregularAndOutOfScopePaths) {
  Bucket b;
  b.srv->PutObject("bkt", "data/share/cold", "frozen", {}, "GLACIER");
  b.srv->PutObject("bkt", "data/share/dir/cold", "frozen", {}, "DEEP_ARCHIVE");
  b.srv->PutObject("bkt", "data/share/dir/warm", "w");
  b.storage->WithMeta = true;
  Side s(b, "tf.irr");
  s.session->Spec->Source.Paths = {"cold", "dir", "../../outside"};
  auto tree = std::make_shared<partree::Partree>();
  auto list = std::make_shared<storage::PathList>(2, Finders(s));
  utils::PopPaths(*list, *s.session, true, s.st->GetCD());
  auto finder = s.st->GetFinder();
  finder->Work(list, tree);
  ASSERT_TRUE(WaitClosed(*tree));
  const std::string err = s.session->Err;
  EXPECT_EQ(tree->TotalFiles(), 1);  // dir/warm
  EXPECT_EQ(s.session->AD->ProgressBar.FoundFiles.load(), 1);
  EXPECT_NE(err, "");
  // Each refused spec path alone, with its own error.
  for (auto [path, want] : {std::pair<std::string, std::string>{"cold", "irregular file"},
                            {"../../outside", "out of scope"}}) {
    Side one(b, "tf.irr1");
    one.session->Spec->Source.Paths = {path};
    auto t = std::make_shared<partree::Partree>();
    auto l = std::make_shared<storage::PathList>(2, Finders(one));
    utils::PopPaths(*l, *one.session, true, one.st->GetCD());
    auto f = one.st->GetFinder();
    f->Work(l, t);
    ASSERT_TRUE(WaitClosed(*t));
    EXPECT_NE(std::string(one.session->Err).find(want), std::string::npos) << one.session->Err;
    EXPECT_EQ(t->TotalFiles(), 0);
  }
}

// A tree between the finder tasks and the path tree that lets a test
// order them: the task that loads the spec path "other" waits in its
// first look-up until the folder "/tree" is being filed, so that no task
// can take a queued folder meanwhile; a folder found queued for listing
// at its own filing is held back until the listing filed a path below it.
class OrderedTree final : public partree::PTreeI {
 public:
  explicit OrderedTree(std::shared_ptr<storage::PathList> list) : list_(std::move(list)) {}

  Status Close() override {
    ++closed_;
    return tree.Close();
  }
  partree::Error GetErr(std::string_view path) const override {
    if (path.ends_with("/other") && !other_held_.exchange(true)) {
      EXPECT_TRUE(brimlet::testing::Eventually([&] { return filing_.load(); }));
    }
    return tree.GetErr(path);
  }
  void SetErr(std::string_view path, partree::Error err) override { tree.SetErr(path, err); }
  int64_t TotalBytes() const override { return tree.TotalBytes(); }
  int64_t TotalFiles() const override { return tree.TotalFiles(); }
  int64_t TotalFolders() const override { return tree.TotalFolders(); }
  int64_t TotalLinks() const override { return tree.TotalLinks(); }
  partree::Range* WritePP(partree::PathPair& pp) override {
    const std::string path = partree::CleanPath("/" + pp.Path);
    if (path == "/tree" && pp.FI && pp.FI->IsDir()) {
      // The other task is held in "other": nothing but this folder can
      // be on the list of folders to list.
      queued_early = list_->Len(1) > 0;
      filing_ = true;
      if (queued_early) {
        EXPECT_TRUE(brimlet::testing::Eventually([&] { return below_.load(); }));
      }
    }
    partree::Range* r = tree.WritePP(pp);
    if (path.starts_with("/tree/")) below_ = true;
    return r;
  }
  bool Closed() const { return closed_.load() > 0; }

  partree::Partree tree;
  std::atomic<bool> queued_early{false};

 private:
  std::shared_ptr<storage::PathList> list_;
  mutable std::atomic<bool> other_held_{false};
  std::atomic<bool> filing_{false}, below_{false};
  std::atomic<int> closed_{0};
};

// Folders are entries of their own here and are listed by whichever task
// takes them: one listed by a second task before its first one filed it
// (the children's walk made its node) was filed twice, two ranges of one
// node, and the destination made it twice.
TEST(S3Finder, FolderEntersTheTreeOnceWhileAnotherTaskListsIt) {
  Bucket b;
  b.storage->Settings.Transfer = settings::TransferSettings{};
  b.storage->Settings.Transfer->NumberofFinders = 2;
  for (std::string k : {"data/share/tree/a/b/s", "data/share/tree/zero", "data/share/other"}) {
    b.srv->PutObject("bkt", k, "x");
  }
  b.srv->PutObject("bkt", "data/share/tree/empty/", "");
  Side s(b, "tf.order");
  s.session->Spec->Source.Paths = {"tree", "other"};
  ASSERT_EQ(Finders(s), 2u);
  auto list = std::make_shared<storage::PathList>(2, Finders(s));
  utils::PopPaths(*list, *s.session, true, s.st->GetCD());
  auto tree = std::make_shared<OrderedTree>(list);
  auto finder = s.st->GetFinder();
  finder->Work(list, tree);
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return tree->Closed(); }));
  EXPECT_EQ(std::string(s.session->Err), "");
  EXPECT_FALSE(tree->queued_early) << "a folder could be listed before it was in the tree";
  std::map<std::string, int> folders;
  for (auto* r = tree->tree.Ranges()->Next.load(); r; r = r->Next.load()) {
    if (r->node->Kind.load() == kDir) ++folders[r->node->Path];
  }
  EXPECT_EQ(folders, (std::map<std::string, int>{
                         {"/tree", 1}, {"/tree/a", 1}, {"/tree/a/b", 1}, {"/tree/empty", 1}}));
  EXPECT_EQ(tree->tree.TotalFiles(), 3);
}

TEST(S3PathChecker, CountsTheSlicesUploadedParts) {
  const int64_t bs = 10;
  std::vector<int64_t> upto8and10 = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  struct Case {
    int64_t offset, size;
    std::vector<int64_t> parts;
    int64_t want;
  } cases[] = {
      {5 * bs, 5 * bs, upto8and10, 3},  // session 1 of 4 over 19 blocks
      {5 * bs, 5 * bs, {6, 8}, 1},      // a gap ends the run
      {0, 19 * bs, {1, 2, 3, 4}, 4},    // a whole object counts from part 1
      {15 * bs, 4 * bs - 3, {16, 17, 18, 19, 20}, 4},
      {0, 5 * bs, {2, 3}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathChecker::CountParts(c.offset, c.size, bs, c.parts), c.want) << c.offset;
  }
}

// The checker's answers for files with uploads left by an earlier run.
struct CheckRun {
  Bucket& b;
  Side side;
  CheckRun(Bucket& bk, std::string tid, settings::ResumeLevel level)
      : b(bk), side(bk, std::move(tid), 1, 4) {
    side.session->Spec->ResumeLevel = level;
  }
  partree::CheckPathInfo Check(partree::CheckPathInfo info) {
    auto in = std::make_shared<storage::CheckQueue>(4);
    auto rb = std::make_shared<partree::PathRebuilder>();
    auto checker = side.st->GetChecker();
    auto out = checker->Work(in, rb, false);
    auto p = std::make_shared<partree::CheckPathInfo>(std::move(info));
    in->Push(p);
    in->Close();
    std::optional<partree::CheckPathInfoPtr> got = out->Pop();
    EXPECT_TRUE(got);
    return got ? **got : partree::CheckPathInfo{};
  }
  // An upload of key with the given parts, stored for the path.
  std::string Upload(const std::string& key, const std::string& path, int64_t bs,
                     std::vector<int64_t> parts, int64_t last_size = 0) {
    auto id = side.st->client().CreateMultipartUpload("bkt", key, PutOptions{});
    EXPECT_FALSE(id.error) << id.error.Text();
    for (int64_t n : parts) {
      const std::string body(size_t(last_size && n == parts.back() ? last_size : bs), char('a' + n));
      EXPECT_FALSE(side.st->client().UploadPart("bkt", key, id.value, n, body).error);
    }
    db::TransferFile rec = UploadRecord(side.session->TransferID, path);
    rec.UploadID = id.value;
    EXPECT_TRUE(db::PostUploadID(rec).ok());
    return id.value;
  }
};

TEST(S3PathChecker, PartialResumesAfterTheStoredUploadsParts) {
  Bucket b;
  const int64_t bs = 1024;
  b.srv->PutObject("bkt", "data/share/f", "older version");
  CheckRun run(b, "tc.partial", settings::ResumeLevel::Partial);
  run.Upload("data/share/f", "/f", bs, {1, 2, 3, 4, 5, 6, 7, 8, 10});
  partree::CheckPathInfo info{.ID = 1, .Kind = kFile, .Name = "/f", .Offset = 5 * bs,
                              .Blocksize = bs, .Size = 5 * bs, .TotalSize = 19 * bs,
                              .MTime = std::chrono::system_clock::now()};
  partree::CheckPathInfo got = run.Check(info);
  EXPECT_FALSE(got.Err) << got.Err.Load()->error;
  EXPECT_EQ(got.Offset, 8 * bs);
  EXPECT_EQ(got.Size, 2 * bs);
  EXPECT_EQ(got.State & storage::kCheckSmaller, storage::kCheckSmaller);  // the old object
  EXPECT_EQ(b.srv->Log("ListParts").size(), 1u);
  EXPECT_EQ(b.srv->Log("CompleteMultipartUpload").size(), 0u);
}

TEST(S3PathChecker, UploadWithEveryPartIsCompletedAndForgotten) {
  Bucket b;
  const int64_t bs = 1024;
  b.srv->PutObject("bkt", "data/share/g", "older version");
  CheckRun run(b, "tc.full", settings::ResumeLevel::Partial);
  run.Upload("data/share/g", "/g", bs, {1, 2, 3}, 100);
  partree::CheckPathInfo info{.ID = 1, .Kind = kFile, .Name = "/g", .Offset = 0,
                              .Blocksize = bs, .Size = 2 * bs + 100, .TotalSize = 2 * bs + 100,
                              .MTime = std::chrono::system_clock::now()};
  partree::CheckPathInfo got = run.Check(info);
  EXPECT_FALSE(got.Err) << got.Err.Load()->error;
  EXPECT_EQ(got.State & storage::kCheckComplete, storage::kCheckComplete);
  EXPECT_EQ(b.Object("data/share/g").size(), size_t(2 * bs + 100));
  db::TransferFile rec = UploadRecord("tc.full", "/g");
  ASSERT_TRUE(db::GetUploadID(rec).ok());
  EXPECT_EQ(rec.UploadID, "");
  EXPECT_EQ(b.srv->Uploads(), 0u);
}

// A stored upload the store no longer knows holds no parts: the slice
// goes whole, without an error.
TEST(S3PathChecker, DeadUploadHasNoParts) {
  Bucket b;
  const int64_t bs = 1024;
  b.srv->PutObject("bkt", "data/share/h", "older version");
  CheckRun run(b, "tc.dead", settings::ResumeLevel::Partial);
  const std::string id = run.Upload("data/share/h", "/h", bs, {6, 7});
  ASSERT_FALSE(run.side.st->client().AbortMultipartUpload("bkt", "data/share/h", id).error);
  partree::CheckPathInfo info{.ID = 1, .Kind = kFile, .Name = "/h", .Offset = 5 * bs,
                              .Blocksize = bs, .Size = 5 * bs, .TotalSize = 19 * bs,
                              .MTime = std::chrono::system_clock::now()};
  partree::CheckPathInfo got = run.Check(info);
  EXPECT_FALSE(got.Err) << got.Err.Load()->error;
  EXPECT_EQ(got.Offset, 5 * bs);
  EXPECT_EQ(got.Size, 5 * bs);
}

TEST(S3PathChecker, AnswersWithoutTheUpload) {
  Bucket b;
  const auto mt = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  b.srv->PutObject("bkt", "data/share/same", "12345",
                   {{"brimlet-mtime", "2020-09-13T12:26:40.5Z"}});
  b.srv->PutObject("bkt", "data/share/dir/", "");
  CheckRun run(b, "tc.attr", settings::ResumeLevel::Attr);
  run.Upload("data/share/absent", "/absent", 1024, {1});
  b.srv->ClearLog();
  struct Case {
    partree::CheckPathInfo info;
    int64_t state;
    std::string err;
  } cases[] = {
      {{.ID = 1, .Kind = kFile, .Name = "/same", .Size = 5, .TotalSize = 5, .MTime = mt},
       storage::kCheckComplete, ""},
      {{.ID = 2, .Kind = kFile, .Name = "/absent", .Blocksize = 1024, .Size = 2048,
        .TotalSize = 2048, .MTime = mt},
       storage::kCheckAbsent, ""},
      {{.ID = 3, .Kind = kFile, .Name = "/dir", .Size = 5, .TotalSize = 5, .MTime = mt},
       storage::kCheckNotObject, ""},
      {{.ID = 4, .Kind = kDir, .Name = "/same", .MTime = mt}, storage::kCheckNotFolder, ""},
      {{.ID = 5, .Kind = kFile, .Name = "/../x", .Size = 5, .TotalSize = 5, .MTime = mt}, 0,
       "out of scope"},
  };
  for (const Case& c : cases) {
    partree::CheckPathInfo got = run.Check(c.info);
    EXPECT_EQ(got.State, c.state) << c.info.Name;
    EXPECT_EQ(got.Err ? got.Err.Load()->error.find(c.err) != std::string::npos : c.err.empty(), true)
        << c.info.Name << (got.Err ? got.Err.Load()->error : "");
    if (c.info.ID == 1) {
      // The answer carries the destination's time.
      EXPECT_EQ(got.MTime, mt + std::chrono::milliseconds(500));
    }
  }
  EXPECT_EQ(b.srv->Log("ListParts").size(), 0u);
}

// Remove-after of s/x/y/f with the source root x: the object and the
// marker s/x/y/ go, the root's marker stays; every task takes packets.
TEST(S3Remover, RemovesObjectsAndMarkersUpToTheRoot) {
  Bucket b;
  b.storage->Settings.Transfer = settings::TransferSettings{};
  b.storage->Settings.Transfer->NumberofSmallFileWriters = 4;
  for (std::string k : {"data/share/x/", "data/share/x/y/", "data/share/x/y/f", "data/share/x/y/g",
                        "data/share/x/y/.brimlet/sh/.meta/f"}) {
    b.srv->PutObject("bkt", k, "1");
  }
  Side s(b, "tr.rm");
  s.session->Spec->Source.Paths = {"x/y"};
  s.session->Spec->Source.Share = "sh";
  auto tree = std::make_shared<partree::Partree>();
  std::vector<int64_t> ids;
  for (std::string name : {"f", "g"}) {
    partree::PathPair pp{.SRC = "data/share/x/y/" + name, .Path = "/y/" + name};
    auto fi = s.st->Stat(pp.SRC);
    ASSERT_TRUE(fi.ok()) << fi.error();
    pp.FI = *fi;
    pp.Size = 1;
    pp.TotalSize = 1;
    partree::Range* r = tree->WritePP(pp);
    ASSERT_TRUE(r);
    ids.push_back(r->node->ID);
  }
  auto out = std::make_shared<storage::ReportQueue>();
  auto rm = s.st->GetRemover({{storage::kTreeMain, tree}}, out);
  ASSERT_TRUE(rm);
  for (int64_t id : ids) {
    auto p = std::make_shared<structs::ReportPacket>();
    p->From = storage::kTreeMain;
    p->FID = id;
    p->Merged = true;
    rm->Push(p);
  }
  rm->Close();
  rm->Work();
  int n = 0;
  while (auto p = out->Pop(false)) {
    ++n;
    EXPECT_EQ((*p)->Err, "");
  }
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(out->Pop(true) == std::nullopt);  // closed once every task ended
  EXPECT_EQ(b.srv->Keys("bkt"),
            (std::vector<std::string>{"data/", "data/share/", "data/share/x/"}));
  EXPECT_EQ(s.session->AD->ProgressBar.DeletedFiles.load(), 2);
}

}  // namespace
}  // namespace brimlet::xfer::s3
