/*
 * Seals hand-made blocks with an Encrypter, then opens the datagrams with the same cipher to
 * compare header, plain text and numbering. Most tests call Encrypt directly on one block from the
 * shared fixture. The chain test instead lets a Reloader build the blocks, marks them read by hand
 * and runs Work and Join over them. Datagram ids run on from block to block within one Encrypter,
 * so the order of the Encrypt calls in a test decides the ids it expects. The last test covers
 * what the factory refuses.
 */
#include "xfer/encrypter/encrypter.h"

#include <gtest/gtest.h>

#include "db/session.h"
#include "structs/byteorder.h"
#include "structs/packet.h"
#include "xfer/partree/reloader.h"
#include "xfer/partree/test_info.h"

namespace brimlet::xfer::encrypter {
namespace {

using partree::Block;
using partree::BlockPtr;

// Holds one Encrypter with its session, pools and a single file range. Blocks made here point at
// the fixture's own range, which points at its node, so they are usable only while the fixture
// lives and stays in place.
struct Fixture {
  std::shared_ptr<db::Session> sess = std::make_shared<db::Session>();
  std::shared_ptr<structs::AEAD> aead;
  std::shared_ptr<partree::BufferPool> packets = std::make_shared<partree::BufferPool>(4);
  std::shared_ptr<partree::BufferPool> data = std::make_shared<partree::BufferPool>(4);
  std::unique_ptr<Encrypter> enc;
  partree::PartINode node;
  partree::Range range;

  Fixture() {
    sess->AD = db::NewAD();
    sess->PMTU = 1440;
    std::vector<uint8_t> key(32, 7);
    // The tests keep the cipher they give to the Encrypter, because Open needs the same key to
    // read the datagrams back.
    aead = *structs::AEAD::New(key);
    enc = std::make_unique<Encrypter>(sess, aead, packets, data);
    node.ID = 5;
    node.PID = 1;
    node.Part = "/f";
    range.node = &node;
    range.Size = 3000;
    range.Blocksize = 1 << 20;
  }

  BlockPtr Content(size_t n) {
    auto b = std::make_shared<Block>();
    b->Kind = partree::kBlockContent;
    b->range = &range;
    b->Size = static_cast<int64_t>(n);
    b->Raw.resize(n);
    // 13 is odd, so the pattern repeats only after 256 bytes. A datagram cut at a wrong offset
    // therefore shows up as wrong bytes, unless the shift is a multiple of 256.
    for (size_t i = 0; i < n; ++i) b->Raw[i] = static_cast<uint8_t>(i * 13);
    return b;
  }
  BlockPtr Attr() {
    auto b = std::make_shared<Block>();
    b->Kind = partree::kKindFile;
    b->range = &range;
    return b;
  }
  // The opened datagram: header and plain text.
  std::vector<uint8_t> Open(std::span<const uint8_t> d) const {
    std::vector<uint8_t> out(d.begin(), d.end());
    std::span<uint8_t> s(out);
    // The 12 header bytes stay readable and are passed apart from the sealed rest, which is opened
    // in place in the copy. The block's own datagram is left as it was.
    EXPECT_TRUE(aead->Open(s.subspan(12), s.first(12), s.subspan(12)));
    // Opening leaves the 16 bytes of the tag at the end, so they are cut off to leave header and
    // plain text.
    out.resize(out.size() - 16);
    return out;
  }
};

TEST(Encrypter, ContentBlockBecomesBackToBackDatagramsInOneBuffer) {
  Fixture f;
  BlockPtr b = f.Content(3000);
  f.enc->Encrypt(*b);
  ASSERT_EQ(b->Packets.size(), 3u);
  EXPECT_EQ(b->PacketBuffer.size(), 3084u);
  // Each datagram carries up to 1440 bytes of content plus 12 of header and 16 of tag. 3000 bytes
  // split into 1440, 1440 and 120, which gives 1468, 1468 and 148, together the 3084 of the
  // buffer.
  const size_t sizes[] = {1468, 1468, 148};
  const uint8_t* at = b->PacketBuffer.data();
  size_t offset = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b->Packets[i].size(), sizes[i]);
    EXPECT_EQ(b->Packets[i].data(), at) << "datagram " << i << " is not right behind the last";
    at += sizes[i];
    structs::PacketHeader h;
    h.Unmarshal(b->Packets[i]);
    EXPECT_EQ(h.Tunnel, 16);
    EXPECT_EQ(h.Kind, 18);
    EXPECT_EQ(h.Sid, 12345);
    EXPECT_EQ(h.Id, int64_t(i));
    const auto plain = f.Open(b->Packets[i]);
    ASSERT_EQ(plain.size(), sizes[i] - 16);
    for (size_t k = 12; k < plain.size(); ++k) {
      // offset counts the content bytes of earlier datagrams, and k - 12 skips the header. The
      // second datagram starts at content byte 1440, whose value is 1440 * 13 = 18720, or 32 in a
      // byte.
      ASSERT_EQ(plain[k], static_cast<uint8_t>((offset + k - 12) * 13));
    }
    offset += plain.size() - 12;
  }
  EXPECT_EQ(b->LowID.load(), 0);
  // HighID is exclusive: ids 0, 1 and 2 were used, and 3 is the first id of the next block.
  EXPECT_EQ(b->HighID.load(), 3);
  EXPECT_TRUE(b->Raw.empty());
  EXPECT_EQ(f.data->Len(), 1u) << "the data buffer goes back to the readers";

  // The next block continues the numbering, in a recycled buffer when one fits.
  f.packets->TryPut(std::move(b->PacketBuffer));
  BlockPtr c = f.Content(1440);
  f.enc->Encrypt(*c);
  EXPECT_EQ(c->LowID.load(), 3);
  EXPECT_EQ(c->HighID.load(), 4);
  // This block needs only 1468 bytes, so a capacity of 3084 shows that the buffer put back above
  // was taken again.
  EXPECT_EQ(c->PacketBuffer.capacity(), 3084u);
  EXPECT_EQ(c->Packets[0].size(), 1468u);
}

TEST(Encrypter, AttributeHeadIsCutToOneDatagram) {
  Fixture f;
  // 72 bytes of fields, "/f" and 1426 bytes of error text: 1500 bytes.
  f.node.Err.Store(partree::MakeError(std::string(1426, 'e')));
  BlockPtr b = f.Attr();
  f.enc->Encrypt(*b);
  ASSERT_EQ(b->Packets.size(), 1u);
  // For an attribute head 1440 bounds the whole datagram, while for content it bounds the payload
  // alone. That leaves 1440 - 12 - 16 = 1412 bytes of the 1500 byte head.
  EXPECT_EQ(b->Packets[0].size(), 1440u);
  EXPECT_EQ(b->HighID.load(), b->LowID.load() + 1);
  const auto plain = f.Open(b->Packets[0]);
  EXPECT_EQ(plain.size() - 12, 1412u);
  EXPECT_EQ(plain[1], partree::kKindFile);
  EXPECT_EQ(structs::GetI64(plain.data() + 12), 5);  // ID
  EXPECT_EQ(structs::GetI64(plain.data() + 12 + 24), 3000);  // Size
  // The receiving end refuses a head whose text runs past its end.
  structs::AttributeHead back;
  EXPECT_EQ(back.UnMarshal(std::span<const uint8_t>(plain).subspan(12)), 0u);

  // A head without error that follows one with an error carries none.
  partree::PartINode clean;
  clean.ID = 6;
  clean.Part = "/g";
  partree::Range r2;
  r2.node = &clean;
  auto c = std::make_shared<Block>();
  c->Kind = partree::kKindFile;
  c->range = &r2;
  f.enc->Encrypt(*c);
  const auto p2 = f.Open(c->Packets[0]);
  ASSERT_NE(back.UnMarshal(std::span<const uint8_t>(p2).subspan(12)), 0u);
  EXPECT_EQ(back.Part, "/g");
  EXPECT_EQ(back.Err, "");
  EXPECT_EQ(structs::PacketHeader{}.Unmarshal(c->Packets[0]), 12u);
  // The id sits in the clear at byte 4 of the header, so it can be read without opening. It is 1
  // because the first head used id 0.
  EXPECT_EQ(structs::GetI64(c->Packets[0].data() + 4), 1);
}

TEST(Encrypter, FailedReadBecomesOneContentErrorDatagram) {
  Fixture f;
  BlockPtr b = f.Content(0);
  b->Offset = 4096;
  // Size is set after Content(0), so the block claims 8192 bytes while Raw is empty, as when a
  // read brought nothing.
  b->Size = 8192;
  b->Err.Store(partree::MakeError("read /f: I/O error"));
  f.enc->Encrypt(*b);
  ASSERT_EQ(b->Packets.size(), 1u);
  EXPECT_EQ(b->HighID.load(), b->LowID.load() + 1);
  const auto plain = f.Open(b->Packets[0]);
  EXPECT_EQ(plain[1], 23);
  // After the header come offset and size, 8 bytes each, and the error text fills the rest from
  // byte 28 on, with no length of its own.
  EXPECT_EQ(structs::GetI64(plain.data() + 12), 4096);
  EXPECT_EQ(structs::GetI64(plain.data() + 20), 8192);
  EXPECT_EQ(std::string(plain.begin() + 28, plain.end()), "read /f: I/O error");
}

TEST(Encrypter, WorkSealsTheChainAndEndSetsLID) {
  Fixture f;
  partree::Partree tree;
  partree::PathPair pp{.Path = "/f", .FI = partree::testinfo::File(5000), .Size = -1,
                       .Blocksize = 2000};
  tree.WritePP(pp);
  (void)tree.Close();
  auto rl = std::make_shared<partree::Reloader>(f.sess, tree.Ranges(), f.packets);
  rl->Reload(1 << 20, 0);
  // Readers: fill content and mark read.
  for (BlockPtr b = rl->GetHead()->Next.load(); b; b = b->Next.load()) {
    if (b->Kind == partree::kBlockContent) b->Raw.assign(size_t(b->Size), 1);
    // Work below is given kStateRead as the state to seal from, so the blocks need that mark as
    // well as their content.
    rl->SetState(*b, partree::kStateRead);
  }
  EXPECT_EQ(f.enc->Work(rl, partree::kStateRead), partree::kStateSealed);
  // Join has to come before the loop, which reads the ids and packets that the sealing work
  // writes.
  f.enc->Join();
  int64_t ids = 0;
  for (BlockPtr b = rl->GetHead()->Next.load(); b; b = b->Next.load()) {
    EXPECT_TRUE(b->State.load() & partree::kStateSealed);
    // Each block must start where the one before ended, so the ids have no gap. The end block
    // sends nothing and has equal low and high ids, which keeps the total at 6.
    EXPECT_EQ(b->LowID.load(), ids);
    ids = b->HighID.load();
    if (b->IsEnd()) EXPECT_TRUE(b->Packets.empty());
  }
  // The head of /f, then 2000, 2000 and 1000 bytes: 1 + 2 + 2 + 1 datagrams.
  EXPECT_EQ(ids, 6);
  // LID is the last id used, not the next one: six datagrams have ids 0 to 5.
  EXPECT_EQ(f.enc->LID(), 5);
  EXPECT_EQ(f.sess->AD->LID.load(), 5);
}

TEST(Encrypter, NewNeedsSessionCipherAndPacketSize) {
  auto run = std::make_unique<xfer::run::Run>();
  std::vector<uint8_t> key(32, 1);
  auto aead = *structs::AEAD::New(key);
  // Each refused call lacks one thing more than the next: first the session, then its packet size,
  // then the cipher. The null pools are accepted, as the last call shows.
  EXPECT_EQ(Encrypter::New(*run, aead, nullptr, nullptr).code(), 500);
  auto s = std::make_shared<db::Session>();
  run->session = s;
  EXPECT_EQ(Encrypter::New(*run, aead, nullptr, nullptr).code(), 500);  // no PMTU
  s->PMTU = 1440;
  EXPECT_EQ(Encrypter::New(*run, nullptr, nullptr, nullptr).code(), 500);
  EXPECT_TRUE(Encrypter::New(*run, aead, nullptr, nullptr).ok());
}

}  // namespace
}  // namespace brimlet::xfer::encrypter
