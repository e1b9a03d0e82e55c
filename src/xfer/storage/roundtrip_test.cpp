// A session's data path without the network: the finders of a storage
// double file a folder tree, the reloader cuts it into blocks, the reader
// fills them, each block goes out as the main tunnel's packets (an
// attribute head, content of at most 1440 bytes), and a rebuilder and a
// writer on a second storage make the tree again.
#include <gtest/gtest.h>

#include <thread>

#include "db/progress.h"
#include "db/session.h"
#include "structs/attribute_head.h"
#include "testing/helpers.h"
#include "testing/storage_double.h"
#include "xfer/partree/reloader.h"
#include "xfer/partree/test_info.h"
#include "xfer/storage/storage.h"
#include "xfer/utils/utils.h"

namespace brimlet::xfer::storage {
namespace {

using brimlet::testing::RunCommand;
using brimlet::testing::StorageDouble;
using brimlet::testing::TempDir;
using partree::Block;
using partree::BlockPtr;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPacket = 1440;

// A test reads progress through AD and the sender's paths are set through Spec, so both must be
// filled.
std::shared_ptr<db::Session> NewSession() {
  auto s = std::make_shared<db::Session>();
  s->AD = db::NewAD();
  s->Spec = std::make_shared<db::Spec>();
  return s;
}

// Twelve bytes: the kind sits at byte 1 and the id fills bytes 4 to 11, lowest byte first, so id
// 258 gives 2, 1 and six zeros. Callers append the body behind it.
Bytes Header(uint8_t kind, int64_t id) {
  Bytes p(12, 0);
  p[0] = 16;
  p[1] = kind;
  p[2] = 0x39;
  p[3] = 0x30;
  for (int i = 0; i < 8; ++i) p[4 + i] = uint8_t(uint64_t(id) >> (8 * i));
  return p;
}

// The packets a block travels as; content that could not be read goes as
// a content error (offset, size, text).
std::vector<Bytes> Packets(const Block& b, int64_t& id) {
  std::vector<Bytes> out;
  // A failed content block is told by this one packet and its Raw is not sent. id is a reference
  // that moves on by one per packet, so ids run without gaps from block to block.
  if (b.Kind == partree::kBlockContent && b.GetErr()) {
    Bytes p = Header(23, id++);
    // The offset counts from the start of the file, not of the range: a block at 1024 in a range
    // at 4096 gives 5120. Both numbers go lowest byte first.
    for (int64_t v : {b.range->Offset + b.Offset, b.Size}) {
      for (int i = 0; i < 8; ++i) p.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    }
    const std::string& text = b.GetErr()->error;
    p.insert(p.end(), text.begin(), text.end());
    out.push_back(std::move(p));
    return out;
  }
  if (b.Kind == partree::kBlockContent) {
    // A block of 3000 bytes leaves as 1440, 1440 and 120. An empty Raw makes no packet and uses up
    // no id.
    for (size_t at = 0; at < b.Raw.size(); at += kPacket) {
      Bytes p = Header(b.Kind, id++);
      const size_t n = std::min(kPacket, b.Raw.size() - at);
      p.insert(p.end(), b.Raw.begin() + long(at), b.Raw.begin() + long(at + n));
      out.push_back(std::move(p));
    }
    return out;
  }
  if (b.Kind == partree::kKindUnclassified || b.Kind == partree::kKindFolder ||
      b.Kind == partree::kKindFile || b.Kind == partree::kKindLink) {
    const partree::Range& r = *b.range;
    // e has to outlive MarshalTo, because ah.Err is only a view of the text it holds.
    const partree::Error e = b.GetErr();
    structs::AttributeHead ah{.ID = r.node->ID, .PID = r.node->PID, .Offset = r.Offset,
                              .Size = r.Size, .Blocksize = r.Blocksize,
                              .TotalSize = r.node->TotalSize,
                              .MTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           r.MTime.time_since_epoch()).count(),
                              .Part = r.node->Part, .Err = e ? std::string_view(e->error) : ""};
    Bytes p = Header(b.Kind, id++);
    ah.MarshalTo(p);
    out.push_back(std::move(p));
  }
  return out;
}

// Holds plain values and no node ids or times, so lists from two trees can be compared with ==.
struct RangeView {
  std::string path;
  int kind;
  int64_t offset, size;
  bool operator==(const RangeView&) const = default;
};

std::vector<RangeView> Ranges(const partree::Partree& t) {
  std::vector<RangeView> out;
  // The walk starts behind the first range and leaves out end nodes. It keeps the chain's order,
  // so comparing two results checks the order of the ranges too.
  for (auto* r = t.Ranges()->Next.load(); r; r = r->Next.load()) {
    if (r->node->Kind.load() == partree::kKindEnd) continue;
    out.push_back({partree::CleanPath(r->node->Path), r->node->Kind.load(), r->Offset, r->Size});
  }
  return out;
}

// Runs the sending side into the rebuilder: reload, wait for the reader,
// turn each block into packets, acknowledge them. Returns a weak handle
// of every block it sent.
std::vector<std::weak_ptr<Block>> Send(partree::Reloader& rl, partree::Rebuilder& rb) {
  // Weak handles do not keep a block alive, so a caller can tell from expired() which blocks have
  // been let go.
  std::vector<std::weak_ptr<Block>> sent;
  BlockPtr cur = rl.GetHead();
  int64_t id = 0;
  for (;;) {
    rl.Reload(64 << 10, 0);
    BlockPtr next = rl.PopByState(cur, partree::kStateRead);
    if (!next) {
      // Pacing of a look for the next block read: the reader's progress
      // ends it, no time does.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    sent.push_back(next);
    // The block's ids run from LowID up to but not including HighID: three packets from id 0 give
    // 0 and 3, and Reap(2) then acknowledges through the last of them. A block without packets has
    // both equal.
    next->LowID = id;
    for (const Bytes& p : Packets(*next, id)) EXPECT_TRUE(rb.Write(p).ok());
    next->HighID = id;
    rl.SetState(*next, partree::kStateSealed);
    rl.Reap(id - 1);
    cur = next;
    if (next->IsEnd()) break;
  }
  (void)rb.Close();
  return sent;
}

// Both sides of one session over two folders: the source's "tree" goes
// to the destination's.
struct Session {
  // Declared first and so destroyed last: the folders outlast the storages that work in them.
  TempDir src_dir, dst_dir;
  std::shared_ptr<db::Session> ss = NewSession(), rs = NewSession();
  std::shared_ptr<StorageDouble> src, dst;
  std::shared_ptr<partree::Partree> tree = std::make_shared<partree::Partree>();
  std::shared_ptr<partree::Partree> rtree = std::make_shared<partree::Partree>();

  explicit Session(const std::string& make_tree) {
    src_dir.Must(make_tree);
    ss->Spec->Source.Paths = {"tree"};
    ss->Spec->Dest.Path = "/";
    src = std::make_shared<StorageDouble>(src_dir.path(), ss, 4, 1024);
    dst = std::make_shared<StorageDouble>(dst_dir.path(), rs);
  }

  void Run() {
    auto list = std::make_shared<PathList>(2, 4);
    utils::PopPaths(*list, *ss, true, src->GetCD());
    auto finder = src->GetFinder();
    // Work starts its tasks and returns at once, so finder, reader and writer run side by side
    // while Send drives the chain on this thread. The tree may still be growing when the reloader
    // starts on its ranges.
    finder->Work(list, tree);
    auto rl = std::make_shared<partree::Reloader>(ss, tree->Ranges(),
                                                  std::make_shared<partree::BufferPool>(64));
    auto reader = src->GetReader();
    EXPECT_EQ(reader->Work(rl, 0, nullptr), partree::kStateRead);
    auto data_pool = std::make_shared<partree::BufferPool>(64);
    auto rb = std::make_shared<partree::Rebuilder>(rs, rtree, data_pool);
    auto writer = dst->GetWriter();
    EXPECT_EQ(writer->Work(rb, partree::kStateRebuilt, data_pool), partree::kStateWritten);
    auto sent = Send(*rl, *rb);
    // Finish waits for the writer's tasks; counting before it could find blocks still in use.
    writer->Finish();
    // Acknowledged blocks are not held while the session goes on: only
    // the newest of them and the end block stay.
    live_sent = 0;
    for (const auto& w : sent) live_sent += !w.expired();
    live_received = 0;
    for (BlockPtr b = rb->GetHead(); b; b = b->Next.load()) ++live_received;
  }
  int live_sent = 0, live_received = 0;
};

TEST(SessionDataPath, TreeComesOutEqual) {
  // File sizes run from 0 to below 6000 bytes: d0/f0 is empty, d1/f1 has 2278.
  Session sn(
      "mkdir -p tree && cd tree && for d in $(seq 0 19); do mkdir -p d$d/sub; "
      "for f in $(seq 0 9); do head -c $(( (d * 977 + f * 1301) % 6000 )) /dev/urandom > d$d/f$f; "
      "done; done && echo deep > d3/sub/deep && ln -s d1/f1 lnk && mkdir empty");
  sn.Run();
  // Binds the members in their order of declaration, so a member added to Session has to be added
  // here too or this no longer compiles.
  auto& [src_dir, dst_dir, ss, rs, src, dst, tree, rtree, live_sent, live_received] = sn;
  EXPECT_LE(live_sent, 2);
  EXPECT_LE(live_received, 2);  // the written blocks are gone too

  EXPECT_EQ(ss->Err, "");
  EXPECT_EQ(rs->Err, "");
  EXPECT_EQ(tree->TotalFiles(), 20 * 10 + 1);
  EXPECT_EQ(tree->TotalLinks(), 1);
  const auto sent = Ranges(*tree);
  // tree itself, 20 folders with a sub in each, 200 files, then deep, lnk and empty: 244 ranges,
  // one for each entry.
  EXPECT_EQ(sent.size(), 1u + 20 * 2 + 20 * 10 + 1 + 1 + 1);
  EXPECT_EQ(Ranges(*rtree), sent);
  EXPECT_EQ(ss->AD->ProgressBar.ReloadedBytes.load(), tree->TotalBytes() + 5);  // + the link's target
  EXPECT_EQ(rs->AD->ProgressBar.RebuiltBytes.load() >= tree->TotalBytes(), true);

  // With --no-dereference a link is compared as a link; followed, lnk would pass even if a copy of
  // the file had come out.
  auto diff = RunCommand({"diff", "-r", "--no-dereference", src_dir.Join("tree"), dst_dir.Join("tree")});
  EXPECT_EQ(diff.exit_code, 0) << diff.output;
  EXPECT_EQ(dst_dir.Must("readlink tree/lnk"), "d1/f1");
}

TEST(SessionDataPath, FailuresOnEitherSideReachTheSession) {
  Session sn("mkdir -p tree/a && for f in 1 2 3; do head -c 3000 /dev/urandom > tree/a/f$f; done");
  sn.src->FailOn({"Read", "/a/f2", {500, "read /a/f2: I/O error"}, 1});
  sn.dst->FailOn({"Create", "/a/f3", {500, "open /a/f3: no space left on device"}});
  sn.Run();
  // The failed read travels as a content error inside the packets, so the sender's session stays
  // without an error and the receiver records it.
  EXPECT_EQ(sn.ss->Err, "");
  // The first failure on the receiving side is the sender's read error;
  // the writer's own failure comes later and is the last one recorded.
  EXPECT_EQ(sn.rs->Err, "open /a/f3: no space left on device");
  EXPECT_EQ(sn.dst_dir.Read("tree/a/f1"), sn.src_dir.Read("tree/a/f1"));
  EXPECT_NE(sn.dst_dir.Read("tree/a/f2"), sn.src_dir.Read("tree/a/f2"));
  EXPECT_NE(RunCommand({"test", "-e", sn.dst_dir.Join("tree/a/f3")}).exit_code, 0);
  bool saw_remote = false;
  for (auto* r = sn.rtree->Ranges(); r; r = r->Next.load()) {
    if (auto e = r->Err.Load(); e && e->error == "remote: read /a/f2: I/O error") saw_remote = true;
  }
  EXPECT_TRUE(saw_remote);
}

TEST(SessionDataPath, GeneratedContentIntoAHashingSink) {
  auto ss = NewSession(), rs = NewSession();
  auto tree = std::make_shared<partree::Partree>();
  std::map<std::string, std::pair<int64_t, uint64_t>> want;  // DST: bytes, hash
  for (int i = 0; i < 300; ++i) {
    const int64_t size = (i * 4099) % 20000;
    partree::PathPair pp;
    pp.Path = "/g" + std::to_string(i % 7) + "/f" + std::to_string(i);
    pp.FI = partree::testinfo::File(size, pp.Path);
    pp.Size = -1;
    pp.Blocksize = 4096;
    partree::Range* r = tree->WritePP(pp);
    ASSERT_NE(r, nullptr);
    // The sum starts from the hash a fresh SinkEntry has, so an empty file such as i = 0 expects
    // that value unchanged. The content depends on the node's ID, known only once WritePP has
    // filed the entry.
    uint64_t h = brimlet::testing::SinkEntry{}.hash;
    for (int64_t off = 0; off < size; ++off) {
      const uint8_t byte = brimlet::testing::PatternByte(r->node->ID, off);
      h = brimlet::testing::Fnv1a(h, std::span(&byte, 1));
    }
    want[pp.Path] = {size, h};
  }
  (void)tree->Close();
  // The buffer pool goes to the reader here and the reloader has none, the reverse of
  // Session::Run.
  auto rl = std::make_shared<partree::Reloader>(ss, tree->Ranges(), nullptr);
  auto reader = brimlet::testing::NewGeneratedReader(ss);
  reader->Work(rl, 0, std::make_shared<partree::BufferPool>(8));
  auto pool = std::make_shared<partree::BufferPool>(8);
  auto rb = std::make_shared<partree::Rebuilder>(rs, std::make_shared<partree::Partree>(), pool);
  brimlet::testing::HashingWriter sink;
  EXPECT_EQ(sink.Work(rb, partree::kStateRebuilt, pool), partree::kStateWritten);
  Send(*rl, *rb);
  sink.Finish();
  auto got = sink.Entries();
  int64_t total = 0;
  for (const auto& [path, w] : want) {
    // Stops before got[path], which would insert a missing entry and so falsify the size check at
    // the end.
    ASSERT_EQ(got.count(path), 1u) << path;
    EXPECT_EQ(got[path].kind, partree::kKindFile) << path;
    EXPECT_EQ(got[path].bytes, w.first) << path;
    EXPECT_EQ(got[path].hash, w.second) << path;
    total += w.first;
  }
  EXPECT_EQ(sink.Bytes(), total);
  EXPECT_EQ(got.size(), want.size() + 7);  // and the seven folders
}

TEST(SessionDataPath, PeerLinkThenPathBeneathStaysInTheShare) {
  TempDir dir;
  dir.Must("mkdir share outside");
  auto rs = NewSession();
  auto dst = std::make_shared<StorageDouble>(dir.Join("share"), rs);
  auto rb = std::make_shared<partree::Rebuilder>(rs, std::make_shared<partree::Partree>(),
                                                 std::make_shared<partree::BufferPool>(4));
  auto writer = dst->GetWriter();
  writer->Work(rb, partree::kStateRebuilt, nullptr);
  int64_t id = 0;
  // Sends an attribute head and, for non-empty content, one content packet under the next id. A
  // failed ASSERT in here leaves only the lambda, not the test.
  auto put = [&](uint8_t kind, structs::AttributeHead ah, std::string_view content) {
    Bytes p = Header(kind, id++);
    ah.MarshalTo(p);
    ASSERT_TRUE(rb->Write(p).ok());
    if (content.empty()) return;
    Bytes c = Header(partree::kBlockContent, id++);
    c.insert(c.end(), content.begin(), content.end());
    ASSERT_TRUE(rb->Write(c).ok());
  };
  const std::string target = "../outside";
  put(partree::kKindLink, {.ID = 1, .Size = int64_t(target.size()), .Blocksize = 64, .Part = "/ln"},
      target);
  // PID 1 hangs the entry beneath the link, so its path is /ln/x and would land in outside if the
  // writer followed ln.
  put(partree::kKindFile, {.ID = 2, .PID = 1, .Size = 5, .Blocksize = 64, .Part = "/x"}, "owned");
  put(partree::kKindFolder, {.ID = 3, .PID = 1, .Part = "/d"}, "");
  put(partree::kKindFile, {.ID = 4, .Size = 2, .Blocksize = 64, .Part = "/.."}, "up");
  // Comes last to show that the refusals before it do not end the session.
  put(partree::kKindFile, {.ID = 5, .Size = 2, .Blocksize = 64, .Part = "/ok"}, "ok");
  (void)rb->Close();
  writer->Finish();
  EXPECT_EQ(dir.Must("ls -A outside | wc -l"), "0");
  EXPECT_EQ(dir.Must("readlink share/ln"), "../outside");
  EXPECT_EQ(dir.Read("share/ok"), "ok");
  EXPECT_EQ(dir.Must("echo $(ls -A share)"), "ln ok");
  EXPECT_NE(rs->Err.find("out of scope"), std::string::npos) << rs->Err;
}

}  // namespace
}  // namespace brimlet::xfer::storage
