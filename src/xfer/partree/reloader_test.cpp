/*
 * Checks both block chain producers by calling their stages by hand, in turn, from the test body.
 * The Reloader tests file paths in a tree, let Reload cut its ranges into blocks, then play the
 * later stages: Seal gives blocks their packet ids and Reap acknowledges them, so sealing comes
 * after Reload and before Reap. The Rebuilder tests feed hand-built packets to Write, a parent
 * folder before its children and content after its path, then look at the chain, the tree and the
 * session's Err.
 */
#include "xfer/partree/reloader.h"

#include <gtest/gtest.h>

#include "db/progress.h"
#include "db/session.h"
#include "xfer/partree/test_info.h"

namespace brimlet::xfer::partree {
namespace {

using testinfo::Dir;
using testinfo::File;

// The accounting record is attached by hand because the tests read their byte counts from
// s->AD->ProgressBar.
std::shared_ptr<db::Session> NewSession() {
  auto s = std::make_shared<db::Session>();
  s->AD = db::NewAD();
  return s;
}

// The head itself is left out, so index 0 is the first appended block. The result holds strong
// references and keeps released blocks alive until it is cleared.
std::vector<BlockPtr> After(const BlockPtr& head) {
  std::vector<BlockPtr> out;
  for (BlockPtr b = head->Next.load(); b; b = b->Next.load()) out.push_back(b);
  return out;
}

// Closes the tree after filing one regular file /f.
void OneFile(Partree& t, int64_t size, int64_t block) {
  // With Size at -1 the content length comes from FI: File(10) yields 10 bytes of content.
  PathPair pp{.Path = "/f", .FI = File(size), .Size = -1, .Blocksize = block};
  t.WritePP(pp);
  (void)t.Close();
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Seals a block as the sealing stage would: consecutive ids, one packet
// per 4 bytes of content (at least one).
int64_t Seal(Reloader& rl, const BlockPtr& b, int64_t next_id) {
  // Rounds up: 4 bytes need one packet, 5 need two, and a block without content still takes one
  // id.
  const int64_t n = std::max<int64_t>(1, (b->Size + 3) / 4);
  b->LowID = next_id;
  // HighID is exclusive: a block of one packet starting at id 3 spans [3, 4), and the next block
  // starts at 4.
  b->HighID = next_id + n;
  b->PacketBuffer.assign(static_cast<size_t>(n) * 16, 0);
  // The span points into PacketBuffer, so the buffer must have its final size first. One span
  // covers the whole buffer even when n is above 1.
  b->Packets.push_back(std::span<const uint8_t>(b->PacketBuffer));
  // Set last, once ids and packets are in place, since Reap goes by the sealed state.
  rl.SetState(*b, kStateRead | kStateSealed);
  return next_id + n;
}

TEST(Reloader, MadeForASession) {
  Partree t;
  EXPECT_EQ(Reloader::New(nullptr, t.Ranges(), nullptr).status(), (Status{500, "no session"}));
  EXPECT_EQ(Rebuilder::New(nullptr, std::make_shared<Partree>(), nullptr).code(), 500);
  auto s = NewSession();
  auto rl = Reloader::New(s, t.Ranges(), nullptr);
  ASSERT_TRUE(rl.ok());
  EXPECT_EQ((*rl)->GetHead()->range, t.Ranges());
  EXPECT_TRUE(Rebuilder::New(s, std::make_shared<Partree>(), nullptr).ok());
}

TEST(Reloader, CutsRangesIntoHeadAndContentBlocks) {
  auto s = NewSession();
  Partree t;
  PathPair pp{.Path = "/d/f", .FI = File(10), .Size = -1, .Blocksize = 4};
  t.WritePP(pp);
  (void)t.Close();
  Reloader rl(s, t.Ranges(), nullptr);
  int64_t loaded = 0;
  // The bound of 10 calls keeps the test from hanging should the end block never come.
  for (int i = 0; i < 10 && !rl.GetEOF(); ++i) loaded = rl.Reload(1 << 20, 0);
  // Reload returns the running total, not the share of this call, which is why the call after the
  // end block still gives 10.
  EXPECT_EQ(loaded, 10);
  EXPECT_EQ(s->AD->ProgressBar.ReloadedBytes.load(), 10);
  auto bs = After(rl.GetHead());
  // Heads of /d and /f, three content blocks and the end: filing /d/f also made a range for its
  // folder.
  ASSERT_EQ(bs.size(), 6u);
  EXPECT_EQ(bs[0]->Kind, kKindFolder);
  EXPECT_EQ(bs[0]->range->node->Part, "/d");
  EXPECT_EQ(bs[1]->Kind, kKindFile);
  struct {
    int64_t off, size;
  } want[] = {{0, 4}, {4, 4}, {8, 2}};
  // 10 bytes cut by 4 leave a short last block: 0 to 4, 4 to 8, 8 to 10.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bs[2 + i]->Kind, kBlockContent);
    EXPECT_EQ(bs[2 + i]->Offset, want[i].off);
    EXPECT_EQ(bs[2 + i]->Size, want[i].size);
  }
  EXPECT_EQ(bs[5]->Kind, kBlockEnd);
  EXPECT_EQ(Text(bs[5]->Raw), "EOF");
  EXPECT_EQ(rl.GetEOF(), bs[5]);
  EXPECT_TRUE(bs[5]->IsEnd());
  // Nothing after the end block, ever.
  EXPECT_EQ(rl.Reload(1 << 20, 0), 10);
  EXPECT_EQ(After(rl.GetHead()).size(), 6u);
}

TEST(Reloader, RangeWithoutBlockSizeIsCutWhole) {
  auto s = NewSession();
  Partree t;
  // A block size of 0 would never move the offset forward if it were used as the step, so the
  // whole range must become one block.
  OneFile(t, 10, 0);
  Reloader rl(s, t.Ranges(), nullptr);
  rl.Reload(1 << 20, 0);  // must not loop on empty blocks
  auto bs = After(rl.GetHead());
  ASSERT_EQ(bs.size(), 3u);
  EXPECT_EQ(bs[1]->Size, 10);
  EXPECT_TRUE(bs[2]->IsEnd());
}

// Head blocks count against the budget too, or the first call would go on to content. A 4-byte
// block passes a budget of 1 because the budget is tested before a cut, not within it.
TEST(Reloader, BudgetOfOneAppendsOneBlockPerCall) {
  auto s = NewSession();
  Partree t;
  OneFile(t, 10, 4);
  Reloader rl(s, t.Ranges(), nullptr);
  size_t n = 0;
  while (!rl.GetEOF()) {
    rl.Reload(1, 0);
    ++n;
    // Also ends the test if a call appends nothing, which would otherwise loop forever.
    ASSERT_EQ(After(rl.GetHead()).size(), n);
  }
  EXPECT_EQ(n, 5u);  // head, 3 content, end
}

TEST(Reloader, RangeWithErrorYieldsItsHeadOnly) {
  auto s = NewSession();
  Partree t;
  // Without the error, 100 bytes cut by 10 would give ten content blocks.
  PathPair bad{.Path = "/bad", .FI = File(100), .Size = -1, .Err = MakeError("read /bad: I/O error"),
               .Blocksize = 10};
  t.WritePP(bad);
  PathPair good{.Path = "/good", .FI = File(3), .Size = -1, .Blocksize = 10};
  t.WritePP(good);
  (void)t.Close();
  Reloader rl(s, t.Ranges(), nullptr);
  rl.Reload(1 << 20, 0);
  auto bs = After(rl.GetHead());
  // Head of /bad, head of /good, its 3 bytes, and the end: one failed path does not stop the
  // ranges behind it.
  ASSERT_EQ(bs.size(), 4u);
  EXPECT_EQ(bs[0]->range->node->Part, "/bad");
  ASSERT_NE(bs[0]->GetErr(), nullptr);
  EXPECT_EQ(bs[0]->GetErr()->error, "read /bad: I/O error");
  EXPECT_EQ(bs[1]->range->node->Part, "/good");
  EXPECT_EQ(bs[2]->Kind, kBlockContent);
  EXPECT_EQ(bs[2]->Size, 3);
  EXPECT_TRUE(bs[3]->IsEnd());
  EXPECT_EQ(rl.LoadedSize(), 3);
}

TEST(Reloader, WaitsForRangesNotYetFiledOrReady) {
  auto s = NewSession();
  Partree t;
  Reloader rl(s, t.Ranges(), nullptr);
  // The tree is still open and holds no path, so Reload returns at once instead of waiting, and
  // keeps its place for ranges filed later.
  EXPECT_EQ(rl.Reload(1 << 20, 0), 0);
  EXPECT_TRUE(After(rl.GetHead()).empty());
  PathPair pp{.Path = "/f", .FI = File(5), .Size = -1, .Blocksize = 8};
  Range* r = t.WritePP(pp);
  // A mask the range lacks holds it back.
  EXPECT_EQ(rl.Reload(1 << 20, 1), 0);
  EXPECT_TRUE(After(rl.GetHead()).empty());
  // Bit 1 now covers the mask, so the same call that gave 0 before goes through.
  r->State = 1;
  EXPECT_EQ(rl.Reload(1 << 20, 1), 5);
  // The head and one 5-byte block. No end block follows, because the tree was not closed.
  EXPECT_EQ(After(rl.GetHead()).size(), 2u);
}

TEST(Reloader, ExitedSessionLoadsNothing) {
  auto s = NewSession();
  Partree t;
  PathPair pp{.Path = "/f", .FI = File(5), .Size = -1, .Blocksize = 8};
  t.WritePP(pp);
  Reloader rl(s, t.Ranges(), nullptr);
  // The range is filed and ready before the exit, so the 0 below comes from the session's state
  // alone.
  s->Exit();
  EXPECT_EQ(rl.Reload(1 << 20, 0), 0);
  EXPECT_TRUE(After(rl.GetHead()).empty());
}

TEST(Reloader, ReapReleasesFullyAcknowledgedBlocks) {
  auto s = NewSession();
  Partree t;
  OneFile(t, 12, 4);
  auto pool = std::make_shared<BufferPool>(16);
  Reloader rl(s, t.Ranges(), pool);
  rl.Reload(1 << 20, 0);
  auto bs = After(rl.GetHead());
  ASSERT_EQ(bs.size(), 5u);  // head /f, three content, end
  int64_t id = 0;
  for (auto& b : bs) id = Seal(rl, b, id);
  // Ids: head 0, contents 1, 2, 3, end 4.
  EXPECT_EQ(bs[1]->LowID.load(), 1);
  EXPECT_EQ(rl.Seek(2), bs[2]);
  // Id 4 does lie in the end block's span [4, 5), but that block has no successor.
  EXPECT_EQ(rl.Seek(4), nullptr);  // the last block is never sought

  rl.Reap(-1);
  EXPECT_EQ(rl.Reaping()->Kind, kBlockHead);  // nothing released
  EXPECT_EQ(bs[0]->State.load() & kStateAcked, 0);

  rl.Reap(1);  // packets 0 and 1: the chain's head, /f's head, content 0
  // bs[2] spans [2, 3), and 3 - 1 is above 1, so the release stops in front of it.
  EXPECT_EQ(rl.Reaping(), bs[2]);
  EXPECT_NE(bs[1]->State.load() & kStateAcked, 0);
  EXPECT_TRUE(bs[1]->PacketBuffer.empty());
  EXPECT_TRUE(bs[1]->Packets.empty());
  EXPECT_EQ(rl.Seek(1), nullptr);  // behind the reaping point
  // Two buffers came back for the two sealed blocks released, bs[0] and bs[1].
  EXPECT_EQ(pool->Len(), 2u);

  std::weak_ptr<Block> w0 = bs[0], w1 = bs[1];
  // The test's own references must go first, or neither weak pointer could expire.
  bs.clear();
  // The chain no longer holds acknowledged blocks but the newest of them.
  EXPECT_TRUE(w0.expired());
  EXPECT_FALSE(w1.expired());

  rl.Reap(4);  // the last packet: every block but the last
  ASSERT_NE(rl.Reaping(), nullptr);
  EXPECT_TRUE(rl.Reaping()->IsEnd());
  // Its packet 4 is acknowledged, yet the block stays unacked: a block is released only once
  // another follows it, so Reaping() still has a block to return.
  EXPECT_EQ(rl.Reaping()->State.load() & kStateAcked, 0);
}

TEST(Reloader, ReapLeavesUnsealedBlocks) {
  auto s = NewSession();
  Partree t;
  OneFile(t, 8, 4);
  Reloader rl(s, t.Ranges(), nullptr);
  rl.Reload(1 << 20, 0);
  auto bs = After(rl.GetHead());
  ASSERT_EQ(bs.size(), 4u);
  int64_t id = Seal(rl, bs[0], 0);  // only /f's head, ids [0, 1)
  // id is the first unused one, so id - 1 = 0 acknowledges exactly the one packet sealed.
  rl.Reap(id - 1);
  // The next block is not sealed: its empty span must not pass for
  // acknowledged, or its packets would be lost before they are sent.
  EXPECT_EQ(rl.Reaping(), bs[1]);
  EXPECT_EQ(bs[1]->State.load() & kStateAcked, 0);
  // An id far above those given out changes nothing: the sealed state is needed besides the id
  // test.
  rl.Reap(100);
  EXPECT_EQ(rl.Reaping(), bs[1]);
}

TEST(Reloader, SetErrorAppendsSizeAndTextBlocks) {
  auto s = NewSession();
  Partree t;
  Reloader rl(s, t.Ranges(), nullptr);
  // The pair is appended although Reload was never called.
  rl.SetError(Status{500, "disk full"});
  auto bs = After(rl.GetHead());
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0]->Kind, kBlockErrSize);
  // "disk full" has 9 bytes. The size goes ahead of the text, and the code 500 is in neither
  // block.
  EXPECT_EQ(bs[0]->range->Size, 9);
  // Compared whole, not by one bit: the pair is born read and nothing more.
  EXPECT_EQ(bs[0]->State.load(), kStateRead);
  EXPECT_EQ(bs[1]->Kind, kBlockErrText);
  EXPECT_EQ(Text(bs[1]->Raw), "disk full");
  EXPECT_EQ(bs[1]->State.load(), kStateRead);
}

// ---- Rebuilder --------------------------------------------------------------

Bytes Packet(uint8_t kind, int64_t id, std::span<const uint8_t> body) {
  Bytes p(12);
  p[0] = 16;
  p[1] = kind;
  p[2] = 0x39;
  p[3] = 0x30;
  // Little-endian, low byte first: id 258 gives 2, 1 and six zeros. The unsigned cast makes a
  // negative id shift in zeros.
  for (int i = 0; i < 8; ++i) p[4 + i] = uint8_t(uint64_t(id) >> (8 * i));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes Attr(uint8_t kind, structs::AttributeHead ah) {
  // The id goes into the header as well as into the marshalled body, so the two agree.
  return Packet(kind, ah.ID, ah.Marshal());
}

Bytes Content(std::string_view data) {
  // The id is 0 for content of any path. What ties content to its file is its place behind that
  // file's attribute packet.
  return Packet(kBlockContent, 0, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Bytes ContentErr(uint64_t off, uint64_t size, std::string_view text) {
  // Offset and size, 8 bytes each and little-endian, then the text. With the 12-byte header the
  // fixed part makes 28 bytes, the count Write returns for this kind.
  Bytes body(16);
  for (int i = 0; i < 8; ++i) {
    body[i] = uint8_t(off >> (8 * i));
    body[8 + i] = uint8_t(size >> (8 * i));
  }
  body.insert(body.end(), text.begin(), text.end());
  return Packet(23, 0, body);
}

struct RebuilderFixture : ::testing::Test {
  std::shared_ptr<db::Session> s = NewSession();
  std::shared_ptr<Partree> tree = std::make_shared<Partree>();
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(4);
  // Members are built in the order declared, so rb must stay below the three it is made from.
  Rebuilder rb{s, tree, pool};

  // A failed ASSERT leaves Put alone, not the calling test, which then goes on.
  void Put(const Bytes& p) { ASSERT_TRUE(rb.Write(p).ok()); }
  std::vector<BlockPtr> Blocks() { return After(rb.GetHead()); }
};

using RebuilderTest = RebuilderFixture;

TEST_F(RebuilderTest, RebuildsPathsKeepingDoubledSlashes) {
  Put(Attr(kKindFolder, {.ID = 3, .PID = 0, .Part = "/a"}));
  // PID names the parent by the peer's id, and ids may have gaps. Parent path, a slash and the
  // part join as "/a" + "/" + "/b" = "/a//b".
  Put(Attr(kKindFolder, {.ID = 5, .PID = 3, .Part = "/b"}));
  Put(Attr(kKindFile, {.ID = 6, .PID = 5, .Part = "/c"}));
  EXPECT_EQ(rb.RebuiltPath(3), "/a");
  EXPECT_EQ(rb.RebuiltPath(5), "/a//b");
  EXPECT_EQ(rb.RebuiltPath(6), "/a//b//c");
  auto bs = Blocks();
  ASSERT_EQ(bs.size(), 3u);
  // DST is the cleaned path while SRC keeps the doubled slashes.
  EXPECT_EQ(bs[1]->range->node->DST, "/a/b");
  EXPECT_EQ(bs[1]->range->node->SRC, "/a//b");
  EXPECT_EQ(bs[2]->range->node->DST, "/a/b/c");
  EXPECT_EQ(bs[2]->range->node->SRC, "/a//b//c");
  EXPECT_EQ(bs[2]->range->node->RFID, 6);
  EXPECT_EQ(bs[2]->Kind, kKindFile);
  EXPECT_EQ(bs[2]->range->node->Kind.load(), kKindFile);
  EXPECT_EQ(Text(bs[2]->Raw), "/c");
  // Every head block but the newest is rebuilt; the newest becomes so
  // when the next packet comes.
  EXPECT_EQ(bs[0]->State.load(), kStateRebuilt);
  EXPECT_EQ(bs[2]->State.load(), kStateRebuilt);  // head blocks are born rebuilt
  // Three parts of 2 bytes each: path heads count by the length of their part.
  EXPECT_EQ(s->AD->ProgressBar.RebuiltBytes.load(), 6);
}

TEST_F(RebuilderTest, ContentFillsBlocksOfTheBlockSize) {
  Put(Attr(kKindFile, {.ID = 1, .Size = 10, .Blocksize = 4, .TotalSize = 10, .Part = "/f"}));
  // Packet bounds and block bounds differ: "ab" and "cd" share the first block, and "ij" leaves
  // the last one with 2 of 4 bytes.
  for (std::string_view chunk : {"ab", "cd", "ef", "gh", "ij"}) Put(Content(chunk));
  auto bs = Blocks();
  ASSERT_EQ(bs.size(), 4u);
  EXPECT_EQ(Text(bs[1]->Raw), "abcd");
  EXPECT_EQ(bs[1]->Offset, 0);
  EXPECT_EQ(Text(bs[2]->Raw), "efgh");
  EXPECT_EQ(bs[2]->Offset, 4);
  EXPECT_EQ(Text(bs[3]->Raw), "ij");
  EXPECT_EQ(bs[3]->Size, 2);
  EXPECT_EQ(bs[2]->State.load() & kStateRebuilt, kStateRebuilt);
  EXPECT_EQ(bs[3]->State.load() & kStateRebuilt, 0);  // waits for what follows
  // More content than the range holds has no place.
  Put(Content("zz"));
  EXPECT_EQ(Blocks().size(), 4u);
  EXPECT_EQ(Text(bs[3]->Raw), "ij");
  ASSERT_TRUE(rb.Close().ok());
  EXPECT_EQ(bs[3]->State.load() & kStateRebuilt, kStateRebuilt);
  // 2 for the part "/f" and 10 for its content. The surplus "zz" is not counted.
  EXPECT_EQ(s->AD->ProgressBar.RebuiltBytes.load(), 2 + 10);
}

TEST_F(RebuilderTest, ContentErrorDropsTheRestOfTheRange) {
  Put(Attr(kKindFile, {.ID = 1, .Size = 8, .Blocksize = 4, .Part = "/f"}));
  Put(Content("abcd"));
  auto r = rb.Write(ContentErr(4, 4, "read failed"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 28);
  EXPECT_EQ(s->Err, "remote: read failed");
  // These 4 bytes would still fit the range of 8, but the error has closed it.
  Put(Content("efgh"));
  auto bs = Blocks();
  ASSERT_EQ(bs.size(), 2u);
  ASSERT_NE(bs[1]->range->Err.Load(), nullptr);
  EXPECT_EQ(bs[1]->range->Err.Load()->error, "remote: read failed");
  // Finished although the range is 4 bytes short, so no later stage waits for the missing rest.
  EXPECT_EQ(bs[1]->State.load() & kStateRebuilt, kStateRebuilt);
}

TEST_F(RebuilderTest, RemoteErrorOfAPathIsKept) {
  Put(Attr(kKindFile, {.ID = 1, .Size = 4, .Blocksize = 4, .Part = "/f", .Err = "open /f: denied"}));
  auto bs = Blocks();
  // A path that failed on the peer is still filed and carries its error, unlike a refused one,
  // which gets no block.
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(s->Err, "remote: open /f: denied");
  ASSERT_NE(bs[0]->GetErr(), nullptr);
  EXPECT_EQ(bs[0]->GetErr()->error, "remote: open /f: denied");
}

TEST_F(RebuilderTest, DropsShortAndRefusedPackets) {
  // One byte short of a header. The return value is 12 even for a dropped packet.
  auto r = rb.Write(Bytes(11));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 12);
  Put(Packet(kKindFile, 1, Bytes(71)));  // an attribute body under 72 bytes
  Put(Packet(23, 0, Bytes(10)));          // a content error under 28 bytes
  Put(Packet(99, 0, Bytes(40)));          // a kind the rebuilder does not know
  // Dropping is silent: neither a block nor a session error comes of it.
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(s->Err, "");
}

TEST_F(RebuilderTest, CloseAppendsOneEndBlock) {
  Put(Attr(kKindFolder, {.ID = 1, .Part = "/d"}));
  ASSERT_TRUE(rb.Close().ok());
  ASSERT_TRUE(rb.Close().ok());
  auto bs = Blocks();
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_TRUE(bs[1]->IsEnd());
  EXPECT_EQ(bs[1]->range->node->Part, "EOF");
  EXPECT_EQ(bs[1]->range->node->Kind.load(), kKindEnd);
  EXPECT_EQ(rb.GetEOF(), bs[1]);
  EXPECT_EQ(bs[0]->State.load(), kStateRebuilt);
  // Close ends the tree as well as the chain, and both share the same end range.
  EXPECT_EQ(tree->TailR(), bs[1]->range);
}

TEST_F(RebuilderTest, RefusesPathsThroughAnAnnouncedLink) {
  Put(Attr(kKindLink, {.ID = 1, .Size = 4, .Blocksize = 4, .Part = "/ln"}));
  Put(Content("/etc"));  // the link's target
  Put(Attr(kKindFolder, {.ID = 2, .PID = 1, .Part = "/x"}));
  EXPECT_EQ(s->Err, "scope /ln/x: out of scope");
  Put(Attr(kKindFile, {.ID = 3, .PID = 2, .Size = 6, .Blocksize = 6, .Part = "/passwd"}));
  // This content must vanish with its path. Filed anyway, it would land behind the link's target,
  // the last range accepted.
  Put(Content("secret"));
  // The part is a plain name, but its parent, id 2, was refused. Err now shows this refusal in
  // place of the one before.
  EXPECT_EQ(s->Err, "scope /ln//x//passwd: out of scope");
  auto bs = Blocks();
  ASSERT_EQ(bs.size(), 2u);  // the link's head and its target only
  EXPECT_EQ(Text(bs[1]->Raw), "/etc");
  // The chain lists just what got a block, so the tree is walked too: a refused path must not stay
  // there either.
  for (Range* r = tree->Ranges(); r; r = r->Next.load()) {
    EXPECT_EQ(r->node->Path.find("/ln/"), std::string::npos) << r->node->Path;
  }
  // A later sibling of the link is filed as usual.
  Put(Attr(kKindFile, {.ID = 4, .Size = 2, .Blocksize = 2, .Part = "/ok"}));
  Put(Content("hi"));
  bs = Blocks();
  ASSERT_EQ(bs.size(), 4u);
  EXPECT_EQ(Text(bs[3]->Raw), "hi");
}

TEST_F(RebuilderTest, RefusesPartsThatAreNotOneComponent) {
  // The last part has its length spelled out, as the literal alone would end at the NUL and become
  // "/a", a valid part.
  const std::string_view parts[] = {"/..", "/.", "/", "/a/b", "..", "x", std::string_view("/a\0b", 4)};
  for (std::string_view part : parts) {
    // Cleared for each part, so an earlier refusal cannot satisfy the checks below.
    s->Err.clear();
    Put(Attr(kKindFile, {.ID = 9, .Size = 3, .Blocksize = 3, .Part = part}));
    Put(Content("bad"));
    EXPECT_NE(s->Err.find(": out of scope"), std::string::npos) << part;
    EXPECT_EQ(s->Err.str().rfind("scope ", 0), 0u) << part;
  }
  EXPECT_TRUE(Blocks().empty());
  // Seven refused parts leave the counter at 1, so none of them used up an id of the tree.
  EXPECT_EQ(tree->IDCounter(), 1);
}

}  // namespace
}  // namespace brimlet::xfer::partree
