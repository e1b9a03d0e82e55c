// Small fixtures for the main tunnel's own tests: a sealed socket pair on
// loopback and a tunnel made from a session context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "structs/byteorder.h"
#include "structs/packet.h"
#include "testing/stream_tunnel.h"
#include "xfer/speedo/speedo.h"
#include "xfer/tunnels/prime/prime.h"

namespace brimlet::xfer::tunnels::prime::ptest {

using Bytes = std::vector<uint8_t>;

struct Pair {
  std::shared_ptr<hznetwork::Socketer> a, b;
  std::shared_ptr<structs::AEAD> aead;

  Pair() {
    b = *hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
    a = *hznetwork::Socketer::Dial("127.0.0.1:0", b->LocalAddr().String());
    b->Dial(a->LocalAddr().String());
    Bytes key(32, 9);
    aead = *structs::AEAD::New(key);
    for (auto* s : {&a, &b}) {
      (*s)->SetAEAD(aead);
      (*s)->PacketSize = 1440;
      (void)(*s)->SetTimeout(0, 200000);
    }
  }

  // One datagram read from `s` and opened: header and plain text; empty
  // when none came within the time-out.
  Bytes ReadOpen(hznetwork::Socketer& s) const {
    Bytes buf(65536);
    auto r = s.Read(buf);
    if (!r.ok()) return {};
    buf.resize(size_t(r.n));
    auto o = s.Decrypt(buf);
    if (!o.ok()) return {};
    return Bytes(o->begin(), o->end());
  }
};

struct Side {
  std::shared_ptr<db::Session> sess = testing::RunningSession();
  std::unique_ptr<xfer::run::Run> run;
  std::shared_ptr<speedo::Speedo> spdo;
  std::unique_ptr<MainTunnel> mt;

  Side(std::shared_ptr<hznetwork::Socketer> soc, bool recv,
       std::shared_ptr<partree::Reloader> rl = nullptr,
       std::shared_ptr<partree::Rebuilder> rb = nullptr,
       std::shared_ptr<db::Session> given = nullptr) {
    if (given) sess = std::move(given);
    sess->PMTU = 1440;
    sess->MaxBlockSize = 1048576;
    sess->MaxRate = settings::Rate(1000000000);
    run = testing::TunnelRun(sess, recv);
    run->conn = soc;
    spdo = *speedo::NewSpeedo(run->session, run->conn, 1e9, 20);
    run->speedo = spdo;
    if (!rl && !rb) {
      rb = std::make_shared<partree::Rebuilder>(sess, std::make_shared<partree::Partree>(),
                                                nullptr);
    }
    auto m = MainTunnel::New(*run, rl, rb, soc);
    EXPECT_TRUE(m.ok()) << m.status().error;
    mt = std::move(m.value());
  }
};

// A plain packet of tunnel 16: header, then body.
inline Bytes Packet(uint8_t kind, int64_t id, const Bytes& body = {}, uint16_t sid = 614) {
  Bytes p(12);
  structs::PacketHeader{16, kind, sid, id}.Marshal(p);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Seals blocks of the reloader as the sealing stage would: `n` packets of
// 100 bytes each, consecutive ids from `next`.
inline int64_t SealBlock(partree::Reloader& rl, const partree::BlockPtr& b, int64_t next,
                         int64_t n, const std::shared_ptr<structs::AEAD>& aead) {
  b->LowID = next;
  b->PacketBuffer.assign(size_t(n) * 128, 0);
  b->Packets.clear();
  for (int64_t i = 0; i < n; ++i) {
    std::span<uint8_t> d(b->PacketBuffer.data() + i * 128, 128);
    structs::PacketHeader{16, 18, 12345, next + i}.Marshal(d);
    aead->Seal(d.subspan(12), d.first(12), d.subspan(12, 100));
    b->Packets.emplace_back(d.data(), d.size());
  }
  b->HighID = next + n;
  rl.SetState(*b, partree::kStateRead | partree::kStateSealed);
  return next + n;
}

}  // namespace brimlet::xfer::tunnels::prime::ptest
