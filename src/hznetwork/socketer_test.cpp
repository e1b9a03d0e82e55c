#include "hznetwork/socketer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "logger/test_util.h"
#include "structs/byteorder.h"
#include "testing/helpers.h"

namespace brimlet::hznetwork {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<structs::AEAD> Key(uint8_t fill = 7) {
  return *structs::AEAD::New(Bytes(32, fill));
}

// Two sockets connected to each other on loopback.
struct Pair {
  std::shared_ptr<Socketer> a, b;
};

Pair Connected() {
  auto a = Socketer::Listen("127.0.0.1:0");
  EXPECT_TRUE(a.ok()) << a.error();
  auto b = Socketer::Dial("127.0.0.1:0", (*a)->LocalAddr().String());
  EXPECT_TRUE(b.ok()) << b.error();
  (*a)->Dial((*b)->LocalAddr().String());
  return {*a, *b};
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The records of a batch, as (offset of the datagram, length).
std::vector<std::pair<size_t, size_t>> Records(const Bytes& batch) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t at = 2;
  for (uint16_t i = 0; i < U16(batch.data()); ++i) {
    const size_t n = U16(batch.data() + at + 2);
    out.emplace_back(at + 4, n);
    at += 4 + n;
  }
  return out;
}

// Batch reads until `want` datagrams came, or one read brought none.
std::vector<Bytes> ReadAll(Socketer& s, Bytes& batch, size_t want) {
  std::vector<Bytes> got;
  while (got.size() < want) {
    const int e = s.ReadMany(batch);
    EXPECT_TRUE(e == 0 || e == EAGAIN) << e;
    auto recs = Records(batch);
    if (recs.empty()) break;
    for (auto [at, n] : recs) got.emplace_back(batch.begin() + at, batch.begin() + at + n);
  }
  return got;
}

Bytes Datagram(size_t n, uint8_t tag) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(tag + i * 31);
  return d;
}

TEST(Socketer, DialAndListen) {
  Pair p = Connected();
  ASSERT_NE(p.b->Rtt(), nullptr);
  EXPECT_EQ(p.a->Rtt(), nullptr);  // a listening socket has no estimator
  auto bare = Socketer::DialWithouRTT("", p.a->LocalAddr().String());
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ((*bare)->Rtt(), nullptr);
  EXPECT_TRUE(*p.b->GetReuse());
  ASSERT_TRUE(p.b->SetReuse(false).ok());
  EXPECT_FALSE(*p.b->GetReuse());
  EXPECT_EQ(p.b->Getsockname()->String(), p.b->LocalAddr().String());
  EXPECT_EQ(p.b->RemoteAddr().String(), p.a->LocalAddr().String());

  for (const char* bad : {"127.0.0.1", "no-such-host.invalid:1", "1.2.3.4:notaport"}) {
    auto r = Socketer::Dial("", bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("dial udp"), std::string::npos) << r.error();
  }
  auto taken = Socketer::Dial("127.0.0.1:1", "127.0.0.1:2");  // privileged or in use
  if (!taken.ok()) {
    EXPECT_NE(taken.error().find("bind"), std::string::npos) << taken.error();
  }
}

// Sockets dialled at once, each with a port the kernel picked, never share
// one: two sessions on one port would each get some of the other's
// datagrams, and the peer would take their requests for one sender's.
TEST(Socketer, DialledSocketsHoldPortsOfTheirOwn) {
  auto far = Socketer::Listen("127.0.0.1:0");
  ASSERT_TRUE(far.ok()) << far.error();
  const std::string to = (*far)->LocalAddr().String();
  for (const char* local : {"", "127.0.0.1:0"}) {
    SCOPED_TRACE(std::string("local \"") + local + "\"");
    std::vector<std::shared_ptr<Socketer>> open;
    std::set<std::string> ports;
    for (int i = 0; i < 800; ++i) {
      auto s = i % 2 == 0 ? Socketer::Dial(local, to) : Socketer::DialWithouRTT(local, to);
      ASSERT_TRUE(s.ok()) << s.error();
      ports.insert((*s)->LocalAddr().String());
      open.push_back(*s);
    }
    EXPECT_EQ(ports.size(), open.size());
    EXPECT_TRUE(*open.front()->GetReuse()) << "port reuse is on once the port is the socket's";
  }
}

// A listener on a port the kernel picks takes one no other socket holds.
// Every socket has port reuse once it is bound; a listener that asked for
// reuse before its bind could be handed the port of a dialled socket still
// open, here or in another process of the same user, and the kernel would
// then give it every datagram of that socket's peer: a session that hears
// nothing more until it times out.
TEST(Socketer, ListenerOnAPickedPortSharesNoPortHeld) {
  auto far = Socketer::Listen("127.0.0.1:0");
  ASSERT_TRUE(far.ok()) << far.error();
  const std::string to = (*far)->LocalAddr().String();
  std::vector<std::shared_ptr<Socketer>> held;
  std::set<uint16_t> ports;
  const auto port = [](const Socketer& s) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(s.LocalAddr().ss).sin_port);
  };
  for (int i = 0; i < 400; ++i) {
    auto s = Socketer::Dial(i % 2 == 0 ? "" : "127.0.0.1:0", to);
    ASSERT_TRUE(s.ok()) << s.error();
    ports.insert(port(**s));
    held.push_back(*s);
  }
  ASSERT_TRUE(*held.front()->GetReuse());
  // Some 20 of each 1500 would land on a held port if the kernel could
  // pick one (400 of the 28,000 ports of the usual range are held).
  for (const char* at : {"127.0.0.1:0", ""}) {
    int shared = 0;
    for (int i = 0; i < 1500; ++i) {
      auto l = Socketer::Listen(at);
      ASSERT_TRUE(l.ok()) << l.error();
      if (ports.count(port(**l))) ++shared;
      // Bound, it has reuse, for the sockets of its peers to share its port.
      if (i == 0) EXPECT_TRUE(*(*l)->GetReuse()) << at;
    }
    EXPECT_EQ(shared, 0) << "listening at \"" << at << "\"";
  }
}

TEST(Socketer, PerPeerSocketOnTheListenersAddress) {
  // Port reuse lets a socket connected to one peer share the listener's
  // address; that peer's datagrams then reach it rather than the listener.
  auto lis = Socketer::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis.ok()) << lis.error();
  const std::string addr = (*lis)->LocalAddr().String();
  auto peer = Socketer::Dial("127.0.0.1:0", addr);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE((*lis)->SetTimeout(2, 0).ok());
  Bytes hello = Datagram(40, 1);
  ASSERT_TRUE((*peer)->Write(hello).ok());
  Bytes buf(2000);
  UDPAddr from;
  IOResult r = (*lis)->ReadFrom(buf, from);
  ASSERT_EQ(r.n, 40);
  EXPECT_EQ(from.String(), (*peer)->LocalAddr().String());

  auto own = Socketer::Dial(addr, from.String());
  ASSERT_TRUE(own.ok()) << own.error();
  ASSERT_TRUE((*own)->SetTimeout(2, 0).ok());
  Bytes next = Datagram(50, 2);
  ASSERT_TRUE((*peer)->Write(next).ok());
  r = (*own)->Read(buf);
  ASSERT_EQ(r.n, 50);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 50), next);
  // The listener answers from its own socket.
  ASSERT_EQ((*lis)->WriteTo(hello, from).n, 40);
  ASSERT_TRUE((*peer)->SetTimeout(2, 0).ok());
  EXPECT_EQ((*peer)->Read(buf).n, 40);
}

TEST(Socketer, EncWriteAndDecrypt) {
  Pair p = Connected();
  p.a->SetAEAD(Key());
  p.b->SetAEAD(Key());
  ASSERT_TRUE(p.a->SetTimeout(2, 0).ok());
  Bytes room = Datagram(100 + 16, 3);
  const Bytes plain(room.begin(), room.begin() + 100);
  IOResult w = p.b->EncWrite(room, 100);
  ASSERT_TRUE(w.ok()) << w.err;
  EXPECT_EQ(w.n, 116);
  Bytes buf(2000);
  IOResult r = p.a->Read(buf);
  ASSERT_EQ(r.n, 116);
  buf.resize(116);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, buf.begin()));  // header in clear
  EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), buf.begin() + 12));
  const Bytes sealed = buf;

  auto opened = p.a->Decrypt(buf);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);

  // Any altered byte behind the header, or in the header (the nonce),
  // fails to open and leaves the socket as it was.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{60}, size_t{115}}) {
    Bytes bad = sealed;
    bad[at] ^= 0x40;
    auto o = p.a->Decrypt(bad);
    EXPECT_FALSE(o.ok()) << at;
    EXPECT_EQ(o.error(), structs::AEAD::kErrOpen);
  }
  EXPECT_FALSE(p.a->Failed());
  Bytes again = sealed;
  EXPECT_TRUE(p.a->Decrypt(again).ok());

  // A datagram without room for the tag is sealed in new storage.
  Bytes grow = plain;
  grow.shrink_to_fit();
  ASSERT_EQ(p.b->EncWrite(grow).n, 116);
  EXPECT_EQ(grow.size(), 116u);
  EXPECT_EQ(p.a->Read(buf).n, 116);

  // Short inputs do no I/O.
  Bytes small(11);
  EXPECT_EQ(p.b->EncWrite(small, 11).err, EINVAL);
  EXPECT_EQ(p.b->EncWrite(room, 100 + 1).err, EINVAL);  // only 15 bytes for the tag
  EXPECT_FALSE(p.a->Decrypt(small).ok());
  Bytes junk(27, 1);
  EXPECT_FALSE(p.a->Decrypt(junk).ok());
  EXPECT_EQ(p.b->Write({}).err, EINVAL);
  EXPECT_EQ(p.b->Read({}).err, EINVAL);
  Bytes tiny(5);
  EXPECT_EQ(p.a->ReadMany(tiny), EINVAL);
  EXPECT_FALSE(p.a->Failed());
}

TEST(Socketer, ReadManyTimesOut) {
  Pair p = Connected();
  ASSERT_TRUE(p.a->SetTimeout(1, 0).ok());
  Bytes batch(262144, 0xee);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.a->ReadMany(batch), EAGAIN);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(U16(batch.data()), 0);
  EXPECT_EQ(U16(batch.data() + 2), 0);
  EXPECT_EQ(U16(batch.data() + 4), 0);
  EXPECT_FALSE(p.a->Failed());
  // The same through a descriptor left non-blocking.
  ASSERT_TRUE(p.a->SetNonblock(true).ok());
  EXPECT_EQ(p.a->ReadMany(batch), EAGAIN);
  EXPECT_EQ(U16(batch.data()), 0);
  Bytes one(16);
  EXPECT_EQ(p.a->Read(one).err, EAGAIN);  // a plain read does not wait
}

TEST(Socketer, ReadManyLayout) {
  Pair p = Connected();
  p.a->PacketSize = 1440;
  ASSERT_TRUE(p.a->SetTimeout(2, 0).ok());
  const size_t sizes[] = {1468, 30, 1, 700, 1468, 1468, 28, 1200};
  std::vector<Bytes> sent;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    sent.push_back(Datagram(sizes[i], static_cast<uint8_t>(i)));
    ASSERT_TRUE(p.b->Write(sent.back()).ok());
    // An empty datagram carries nothing: it gets no record and does not
    // end the drain.
    if (i == 2) {
      ASSERT_EQ(send(p.b->Fd(), "", 0, 0), 0);
    }
  }
  Bytes batch(262144, 0xee);
  EXPECT_EQ(ReadAll(*p.a, batch, sent.size()), sent);
  EXPECT_EQ(U16(batch.data() + 2), 0);  // the first record's flag
}

TEST(Socketer, ReadManyLeavesRoomForAFullDatagram) {
  Pair p = Connected();
  p.a->PacketSize = 1440;
  ASSERT_TRUE(p.a->SetTimeout(2, 0).ok());
  const size_t full = 1440 + 28;
  // 6000 bytes hold four full datagrams: after each, the room behind the
  // next record's start must still take a full one with its record head.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.b->Write(Datagram(full, i)).ok());
  Bytes batch(6000);
  std::vector<size_t> counts;
  int total = 0;
  while (total < 9) {
    p.a->ReadMany(batch);
    auto recs = Records(batch);
    counts.push_back(recs.size());
    for (auto [at, n] : recs) {
      EXPECT_EQ(n, full);
      EXPECT_EQ(Bytes(batch.begin() + at, batch.begin() + at + n), Datagram(full, total));
      ++total;
    }
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 1}));

  // One byte short of a full record behind the first: the second full
  // datagram waits for the next batch instead of being cut.
  Bytes tight(2 + (4 + full) + (4 + full) - 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p.b->Write(Datagram(full, 50 + i)).ok());
  for (int i = 0; i < 2; ++i) {
    p.a->ReadMany(tight);
    auto recs = Records(tight);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].second, full);
    EXPECT_EQ(Bytes(tight.begin() + 6, tight.begin() + 6 + full), Datagram(full, 50 + i));
  }
}

TEST(Socketer, WriteManyAndEncWriteMany) {
  Pair p = Connected();
  p.a->SetAEAD(Key(9));
  p.b->SetAEAD(Key(9));
  p.a->PacketSize = 1440;
  ASSERT_TRUE(p.a->SetTimeout(2, 0).ok());
  ASSERT_TRUE(p.a->SetReadBuffer(4 << 20).ok());
  // Runs of equal sizes (sent as one segmented send), a shorter last one,
  // and odd sizes between them.
  std::vector<size_t> sizes;
  for (int i = 0; i < 70; ++i) sizes.push_back(1468);
  sizes.push_back(148);
  sizes.push_back(900);
  sizes.push_back(1468);
  sizes.push_back(60);
  for (int i = 0; i < 5; ++i) sizes.push_back(300);
  std::vector<Bytes> dg;
  for (size_t i = 0; i < sizes.size(); ++i) dg.push_back(Datagram(sizes[i], static_cast<uint8_t>(i)));
  std::vector<std::span<const uint8_t>> views(dg.begin(), dg.end());
  IOResult w = p.b->WriteMany(views);
  ASSERT_TRUE(w.ok()) << w.err;
  EXPECT_EQ(w.n, static_cast<int64_t>(dg.size()));

  Bytes batch(262144);
  EXPECT_EQ(ReadAll(*p.a, batch, dg.size()), dg);

  // Sealed in place, then opened by the peer one by one.
  std::vector<Bytes> rooms;
  std::vector<SealSlot> slots;
  for (size_t i = 0; i < 100; ++i) rooms.push_back(Datagram(1440 + 12 + 16, static_cast<uint8_t>(i)));
  for (auto& r : rooms) slots.push_back({r, 1440 + 12});
  std::vector<Bytes> plain;
  for (auto& r : rooms) plain.emplace_back(r.begin(), r.begin() + 1452);
  w = p.b->EncWriteMany(slots);
  ASSERT_TRUE(w.ok()) << w.err;
  EXPECT_EQ(w.n, 100);
  size_t opened = 0;
  while (opened < 100) {
    p.a->ReadMany(batch);
    auto recs = Records(batch);
    ASSERT_FALSE(recs.empty());
    for (auto [at, n] : recs) {
      ASSERT_EQ(n, 1468u);
      auto o = p.a->Decrypt(std::span(batch).subspan(at, n));
      ASSERT_TRUE(o.ok()) << o.error();
      EXPECT_EQ(Bytes(o->begin(), o->end()), plain[opened]);
      ++opened;
    }
  }
  // A slot without room for its tag stops the batch there.
  Bytes shortroom(100);
  SealSlot bad[] = {{rooms[0], 1452}, {shortroom, 100}};
  w = p.b->EncWriteMany(bad);
  EXPECT_EQ(w.err, EINVAL);
  EXPECT_EQ(w.n, 1);
}

TEST(Socketer, ReadManyWithCoalescing) {
  Pair p = Connected();
  p.a->PacketSize = 1440;
  ASSERT_TRUE(p.a->SetTimeout(1, 0).ok());
  ASSERT_TRUE(p.a->SetReadBuffer(4 << 20).ok());
  ASSERT_TRUE(p.a->SetGRO(true).ok());
  Bytes one(64);
  EXPECT_EQ(p.a->Read(one).err, EOPNOTSUPP);  // it could return several as one
  // Full datagrams in segmented sends (they land in their slots), small
  // ones of one size (gathered and laid out), and single odd sizes.
  std::vector<Bytes> dg;
  for (int i = 0; i < 130; ++i) dg.push_back(Datagram(1468, static_cast<uint8_t>(i)));
  dg.push_back(Datagram(700, 1));
  for (int i = 0; i < 90; ++i) dg.push_back(Datagram(100, static_cast<uint8_t>(i)));
  dg.push_back(Datagram(40, 2));
  for (int i = 0; i < 5; ++i) dg.push_back(Datagram(1468, static_cast<uint8_t>(200 + i)));
  std::vector<std::span<const uint8_t>> views(dg.begin(), dg.end());
  ASSERT_TRUE(p.b->WriteMany(views).ok());
  // A batch too small for one coalesced message is refused, nothing read.
  Bytes small(6000);
  EXPECT_EQ(p.a->ReadMany(small), EINVAL);
  for (size_t batch_size : {size_t{262144}, size_t{70000}}) {
    Bytes batch(batch_size);
    EXPECT_EQ(ReadAll(*p.a, batch, dg.size()), dg) << batch_size;
    ASSERT_TRUE(p.b->WriteMany(views).ok());
  }
}

TEST(Socketer, ReadManyWithCoalescingAfterSingleDatagrams) {
  // A peer whose datagrams came one by one has each message of a batch
  // read given the slot of one datagram; when its datagrams then come
  // coalesced, every one of them still arrives whole and in order, in a
  // batch with room for them all and in one that holds fewer than a
  // coalesced message carries beyond the first.
  for (size_t batch_size : {size_t{262144}, size_t{70000}}) {
    Pair p = Connected();
    p.a->PacketSize = 1440;
    ASSERT_TRUE(p.a->SetTimeout(2, 0).ok());
    ASSERT_TRUE(p.a->SetReadBuffer(4 << 20).ok());
    ASSERT_TRUE(p.a->SetGRO(true).ok());
    Bytes batch(batch_size);
    for (int i = 0; i < 64; ++i) {
      const Bytes d = Datagram(1468, static_cast<uint8_t>(i));
      ASSERT_TRUE(p.b->Write(d).ok());
      ASSERT_EQ(ReadAll(*p.a, batch, 1), std::vector<Bytes>{d}) << i;
    }
    // First three that fit one slot's bytes but not with their record
    // heads, then full ones and small ones coalesced beyond one slot.
    std::vector<Bytes> dg;
    for (int i = 0; i < 3; ++i) dg.push_back(Datagram(489, static_cast<uint8_t>(100 + i)));
    dg.push_back(Datagram(700, 1));
    for (int i = 0; i < 130; ++i) dg.push_back(Datagram(1468, static_cast<uint8_t>(i)));
    for (int i = 0; i < 90; ++i) dg.push_back(Datagram(100, static_cast<uint8_t>(i)));
    for (int i = 0; i < 50; ++i) dg.push_back(Datagram(1468, static_cast<uint8_t>(200 + i)));
    std::vector<std::span<const uint8_t>> views(dg.begin(), dg.end());
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(p.b->WriteMany(views).ok());
      EXPECT_EQ(ReadAll(*p.a, batch, dg.size()), dg) << batch_size << " round " << round;
    }
    // Nothing is held back once all came.
    ASSERT_TRUE(p.a->SetTimeout(0, 1000).ok());
    EXPECT_EQ(p.a->ReadMany(batch), EAGAIN);
    EXPECT_EQ(U16(batch.data()), 0);
  }
}

TEST(Socketer, ReadMoreAddsBehindTheRecordsWithoutWaiting) {
  Pair p = Connected();
  p.a->PacketSize = 1440;
  ASSERT_TRUE(p.a->SetTimeout(2, 0).ok());
  std::vector<Bytes> sent;
  auto send = [&](size_t n, size_t size) {
    for (size_t i = 0; i < n; ++i) {
      sent.push_back(Datagram(size, static_cast<uint8_t>(sent.size())));
      ASSERT_TRUE(p.b->Write(sent.back()).ok());
    }
  };
  auto records = [](const Bytes& b) {
    std::vector<Bytes> out;
    for (auto [at, n] : Records(b)) out.emplace_back(b.begin() + at, b.begin() + at + n);
    return out;
  };
  const size_t full = 1440 + 28;
  // Two short records and then room for exactly five full ones.
  Bytes batch(2 + 2 * (4 + 300) + 5 * (4 + full) + 100);
  send(2, 300);
  const int first = p.a->ReadMany(batch);
  EXPECT_TRUE(first == 0 || first == EAGAIN) << first;
  while (U16(batch.data()) < 2) ASSERT_EQ(p.a->ReadMore(batch), EAGAIN);
  // Nothing queued: back at once, the batch as it was.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.a->ReadMore(batch), EAGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(records(batch), sent);
  // Behind the records already there while a full datagram still fits,
  // then 0 for a full batch; the sixth waits for the next one.
  send(6, full);
  EXPECT_EQ(p.a->ReadMore(batch), 0);
  EXPECT_EQ(records(batch), std::vector<Bytes>(sent.begin(), sent.end() - 1));
  EXPECT_EQ(p.a->ReadMore(batch), 0);
  EXPECT_EQ(U16(batch.data()), 7);
  EXPECT_EQ(ReadAll(*p.a, batch, 1), std::vector<Bytes>{sent.back()});
}

// The records of a batch as (offset of the datagram, length), each head and
// each datagram checked to lie within the batch; "" or what runs past it.
std::string Walk(std::span<const uint8_t> batch, std::vector<std::pair<size_t, size_t>>& out) {
  out.clear();
  if (batch.size() < kBatchHead) return "no room for the count";
  const size_t count = U16(batch.data());
  size_t at = kBatchHead;
  for (size_t i = 0; i < count; ++i) {
    if (at + kRecordHead > batch.size()) {
      return "record " + std::to_string(i) + " of " + std::to_string(count) + " starts past the batch";
    }
    const size_t n = U16(batch.data() + at + 2);
    if (at + kRecordHead + n > batch.size()) {
      return "record " + std::to_string(i) + " of " + std::to_string(n) + " bytes runs past the batch";
    }
    if (U16(batch.data() + at) != 0) return "record " + std::to_string(i) + " has a flag set";
    out.emplace_back(at + kRecordHead, n);
    at += kRecordHead + n;
  }
  return "";
}

// A peer sends bursts of runs of datagrams of every size, equal ones that
// coalesce and odd ones that end a run, one by one and in segmented sends;
// the reader drains each burst with batch reads, some topped up, on batches
// of every size a read takes, with coalescing on and off. Every datagram
// arrives once, whole and in order; no batch holds a count or a length
// that runs past it, nor is written beyond it; a top-up keeps the records
// it was handed; and nothing is held back once a burst came. A burst goes
// out only once the last was read, and stays well within the receive
// buffer, so that the kernel drops none on a loaded machine.
TEST(Socketer, BatchReadsHandOverEveryDatagramOnceInOrder) {
  const size_t full = 1440 + 28;
  const size_t need = kRecordHead + full;
  // With coalescing a batch read takes no less than slots of full
  // datagrams for a 64 KiB message of 64 datagrams with their record heads.
  const size_t gro_least = kBatchHead + (65487 + 64 * kRecordHead + full - 1) / full * need;
  struct Case {
    bool gro;
    uint32_t seed;
    int bursts;
  };
  const Case cases[] = {
      {true, 1, 80},    {true, 0x5eed, 80}, {true, 90210, 80},
      {true, 31337, 80}, {false, 7, 30},     {false, 4242, 30},
  };
  constexpr size_t kGuard = 64;
  constexpr size_t kLargest = 262144;
  Bytes buf(kLargest + kGuard);
  for (const Case& c : cases) {
    SCOPED_TRACE("coalescing " + std::string(c.gro ? "on" : "off") + ", seed " +
                 std::to_string(c.seed));
    Pair p = Connected();
    p.a->PacketSize = 1440;
    ASSERT_TRUE(p.a->SetTimeout(10, 0).ok());
    auto rcvbuf = p.a->SetReadBuffer(8 << 20);
    ASSERT_TRUE(rcvbuf.ok()) << rcvbuf.error();
    // Without coalescing the least batch that takes a full datagram.
    size_t least = kBatchHead + need;
    if (c.gro) {
      ASSERT_TRUE(p.a->SetGRO(true).ok());
      least = gro_least;
      Bytes small(least - 1);
      ASSERT_EQ(p.a->ReadMany(small), EINVAL);
    }
    std::mt19937 rng(c.seed);
    auto pick = [&](size_t lo, size_t hi) {
      return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    // The kernel charges a datagram its bytes and a few KiB of buffer
    // heads at most; half the buffer it counts against leaves a margin.
    const size_t budget = static_cast<size_t>(*rcvbuf) / 2;
    uint8_t tag = 0;
    for (int burst = 0; burst < c.bursts; ++burst) {
      SCOPED_TRACE("burst " + std::to_string(burst));
      // 0: one by one only (as through a relay), 1: segmented sends only,
      // else both.
      const size_t kind = pick(0, 3);
      std::vector<Bytes> sent;
      size_t charged = 0;
      auto add = [&](size_t n) {
        if (charged + n + 4096 > budget || sent.size() >= 700) return false;
        charged += n + 4096;
        sent.push_back(Datagram(n, tag++));
        return true;
      };
      bool room = true;
      while (room) {
        const size_t roll = pick(0, 19);
        size_t size = roll < 7    ? full
                      : roll < 10 ? pick(1, 16)
                      : roll < 13 ? pick(full - 64, full)
                                  : pick(1, full);
        const size_t r = pick(0, 9);
        size_t run = r < 3 ? 1 : r < 6 ? pick(2, 10) : pick(11, 140);
        if (roll >= 17) {
          // A segmented send of a few datagrams more than the full ones
          // whose bytes it would hold, within a few bytes of them: it fits
          // their slots, but not with its record heads.
          run = pick(2, 64);
          const size_t slots = pick(1, std::min<size_t>(run - 1, pick(0, 1) == 0 ? 3 : 44));
          size = std::max<size_t>(1, slots * full / run - pick(0, 3));
        }
        for (size_t i = 0; i < run && room; ++i) room = add(size);
        // An odd one behind: shorter (the last of a segmented send) or any.
        if (room && pick(0, 1) == 0) room = add(pick(0, 1) == 0 ? pick(1, size) : pick(1, full));
      }
      for (size_t i = 0; i < sent.size();) {
        if (kind == 0 || (kind >= 2 && pick(0, 2) == 0)) {
          IOResult w = p.b->Write(sent[i]);
          ASSERT_TRUE(w.ok()) << w.err;
          ++i;
          continue;
        }
        const size_t n = std::min(sent.size() - i, pick(1, 260));
        std::vector<std::span<const uint8_t>> views(sent.begin() + i, sent.begin() + i + n);
        IOResult w = p.b->WriteMany(views);
        ASSERT_TRUE(w.ok()) << w.err;
        ASSERT_EQ(w.n, static_cast<int64_t>(n));
        i += n;
      }

      size_t next = 0;  // the datagram of the burst that comes next
      std::vector<std::pair<size_t, size_t>> recs;
      while (next < sent.size()) {
        const size_t roll = pick(0, 19);
        const size_t size = roll < 5    ? least
                            : roll < 8  ? least + pick(1, 2 * need)
                            : roll < 11 ? kLargest
                                        : pick(least, kLargest);
        std::span<uint8_t> batch(buf.data(), size);
        std::memset(buf.data(), 0xa5, size + kGuard);
        auto check = [&](int e, const char* what) {
          EXPECT_TRUE(e == 0 || e == EAGAIN) << what << " " << e;
          const std::string broken = Walk(batch, recs);
          EXPECT_EQ(broken, "") << what << " on " << size << " bytes";
          for (size_t g = size; g < size + kGuard; ++g) {
            if (buf[g] != 0xa5) {
              ADD_FAILURE() << what << " wrote past a batch of " << size << " bytes";
              break;
            }
          }
          return broken.empty();
        };
        if (!check(p.a->ReadMany(batch), "ReadMany")) return;
        if (recs.empty()) {
          FAIL() << next << " of " << sent.size() << " datagrams came, the kernel dropped "
                 << testing::UDPDrops(p.a->LocalAddr().String());
        }
        for (size_t more = pick(0, 3); more > 0; --more) {
          const size_t had = recs.size();
          const size_t end = recs.back().first + recs.back().second;
          const Bytes before(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(end));
          if (!check(p.a->ReadMore(batch), "ReadMore")) return;
          ASSERT_GE(recs.size(), had);
          ASSERT_TRUE(std::equal(before.begin() + kBatchHead, before.end(),
                                 buf.begin() + kBatchHead))
              << "ReadMore changed the records it was handed";
        }
        for (auto [at, n] : recs) {
          ASSERT_LT(next, sent.size()) << "more datagrams came than were sent";
          const Bytes& want = sent[next];
          ASSERT_TRUE(n == want.size() && std::equal(want.begin(), want.end(), buf.begin() + at))
              << "datagram " << next << " of " << sent.size() << " (" << want.size()
              << " bytes) came as " << n << " bytes that differ, in a batch of " << size;
          ++next;
        }
      }
      // Nothing held back: a top-up of an emptied batch finds nothing.
      std::span<uint8_t> batch(buf.data(), least);
      structs::PutU16(batch.data(), 0);
      ASSERT_EQ(p.a->ReadMore(batch), EAGAIN);
      ASSERT_EQ(U16(batch.data()), 0);
    }
    ASSERT_TRUE(p.a->SetTimeout(0, 1000).ok());
    std::span<uint8_t> batch(buf.data(), kLargest);
    EXPECT_EQ(p.a->ReadMany(batch), EAGAIN);
    EXPECT_EQ(U16(batch.data()), 0);
  }
}

TEST(Socketer, FatalErrorsAreRecordedUntilComplete) {
  // Nothing listens on the far port: the kernel answers with a refusal
  // that the next operation reports.
  auto gone = Socketer::Listen("127.0.0.1:0");
  ASSERT_TRUE(gone.ok());
  const std::string addr = (*gone)->LocalAddr().String();
  gone->reset();
  auto s = Socketer::Dial("127.0.0.1:0", addr);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->SetTimeout(1, 0).ok());
  Bytes d = Datagram(40, 0);
  int seen = 0;
  // The refusal comes back on its own time: write until it is reported.
  (void)testing::Eventually([&] {
    IOResult w = (*s)->Write(d);
    if (!w.ok()) seen = w.err;
    return seen == ECONNREFUSED;
  });
  ASSERT_EQ(seen, ECONNREFUSED);
  EXPECT_TRUE((*s)->Failed());
  EXPECT_EQ((*s)->Err(), ECONNREFUSED);

  // Once completed, failures are no longer recorded.
  auto t = Socketer::Dial("127.0.0.1:0", addr);
  ASSERT_TRUE(t.ok());
  auto sink = std::make_shared<logger::testing::CaptureSink>();
  logger::Logger log(sink, logger::LogLevel::Debug, false);
  ASSERT_TRUE((*t)->Complete(log).ok());
  EXPECT_TRUE((*t)->Done());
  EXPECT_EQ((*t)->Write(d).err, EBADF);
  EXPECT_FALSE((*t)->Failed());
  ASSERT_EQ(sink->Lines().size(), 1u);
  const std::string line = sink->Lines()[0];
  EXPECT_NE(line.find("\"message\":\"socket closed\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"local\":\"" + (*t)->LocalAddr().String() + "\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"remote\":\"" + addr + "\""), std::string::npos) << line;
  EXPECT_FALSE((*t)->Complete(log).ok());  // closing twice

  // A completed socket keeps the error it had.
  ASSERT_TRUE((*s)->Complete(log).ok());
  EXPECT_EQ((*s)->Err(), ECONNREFUSED);
}

TEST(Socketer, CompleteWakesABlockedReader) {
  Pair p = Connected();
  p.a->PacketSize = 1440;
  ASSERT_TRUE(p.a->SetTimeout(0, 0).ok());  // waits for ever
  std::atomic<int> got{-1};
  std::atomic<int> tid{0};
  std::thread reader([&] {
    Bytes batch(65536);
    tid = testing::ThreadID();
    got = p.a->ReadMany(batch);
  });
  EXPECT_TRUE(testing::Eventually([&] { return testing::Sleeping(tid); }));  // inside the read
  ASSERT_TRUE(p.a->Complete(logger::Logger()).ok());
  reader.join();
  EXPECT_EQ(got, EBADF);
  EXPECT_FALSE(p.a->Failed());
  // The port is free again at once.
  auto again = Socketer::Dial(p.a->LocalAddr().String(), p.b->LocalAddr().String());
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST(Socketer, StopReadsWakesReadersAndLeavesWrites) {
  Pair p = Connected();
  p.a->PacketSize = 1440;
  ASSERT_TRUE(p.a->SetNonblock(false).ok());
  // A read time-out far beyond the limits below: only StopReads can end
  // the reads within them, however loaded the machine.
  ASSERT_TRUE(p.a->SetTimeout(120, 0).ok());
  ASSERT_TRUE(p.a->SetGRO(true).ok());
  std::atomic<int> got{-1};
  std::atomic<int> records{-1};
  std::atomic<int> tid{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    Bytes batch(262144);
    tid = testing::ThreadID();
    got = p.a->ReadMany(batch);
    records = U16(batch.data());
  });
  EXPECT_TRUE(testing::Eventually([&] { return testing::Sleeping(tid); }));  // inside the read
  p.a->StopReads();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_TRUE(got == 0 || got == EAGAIN) << got;
  EXPECT_EQ(records, 0);
  // Later reads come back at once with nothing, the socket is not failed,
  // and it still writes.
  Bytes batch(262144);
  const int again = p.a->ReadMany(batch);
  EXPECT_TRUE(again == 0 || again == EAGAIN) << again;
  EXPECT_EQ(U16(batch.data()), 0);
  EXPECT_FALSE(p.a->Failed());
  const Bytes d = Datagram(100, 3);
  ASSERT_TRUE(p.a->Write(d).ok());
  ASSERT_TRUE(p.b->SetTimeout(2, 0).ok());
  Bytes back(64 << 10);
  EXPECT_EQ(ReadAll(*p.b, back, 1), std::vector<Bytes>{d});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));

  // A single-datagram read likewise.
  Pair q = Connected();
  ASSERT_TRUE(q.a->SetNonblock(false).ok());
  ASSERT_TRUE(q.a->SetTimeout(120, 0).ok());
  q.a->StopReads();
  Bytes one(64);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.a->Read(one).n, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(60));
  EXPECT_FALSE(q.a->Failed());
}

// Whether this process holds CAP_NET_ADMIN (bit 12 of its effective set).
bool CapNetAdmin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
  }
  return false;
}

TEST(Socketer, BufferSizing) {
  Pair p = Connected();
  const int before = *p.a->GetReadBuffer();
  EXPECT_EQ(*p.a->SetReadBuffer(0), before);  // nothing set
  EXPECT_EQ(*p.a->GetReadBuffer(), before);
  // 64 KiB: 32, 48, then 56 KiB, the bounds being 16 KiB apart; the
  // kernel reports twice what it was given.
  EXPECT_EQ(*p.a->SetReadBuffer(64 << 10), 2 * (56 << 10));
  EXPECT_EQ(*p.a->SetWriteBuffer(64 << 10), 2 * (56 << 10));
  EXPECT_EQ(*p.a->GetWriteBuffer(), 2 * (56 << 10));
  // A request above the system's limit gets it where the process may lift
  // the limit, and the limit elsewhere.
  int limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  ASSERT_GT(limit, 0);
  const int asked = 256 << 20;
  auto big = p.a->SetReadBuffer(asked);
  ASSERT_TRUE(big.ok());
  const bool may_lift = CapNetAdmin();
  if (may_lift || limit >= asked) {
    EXPECT_GE(*big, 2 * (asked - (16 << 10)));
    EXPECT_LE(*big, 2 * asked);
  } else {
    EXPECT_EQ(*big, 2 * limit);
  }
  auto big_write = p.a->SetWriteBuffer(asked);
  ASSERT_TRUE(big_write.ok());
  if (may_lift) EXPECT_GE(*big_write, 2 * (asked - (16 << 10)));
}

}  // namespace
}  // namespace brimlet::hznetwork
