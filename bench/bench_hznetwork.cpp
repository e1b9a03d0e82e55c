// The datagram path of a session on loopback: sealed datagrams per second
// through EncWrite (one by one and batched) beside the raw AES-256-GCM
// rate and the raw sendmmsg / GSO rate of the same machine, datagrams per
// second received (and opened) through ReadMany beside one recv per
// datagram (and with the kernel handing over coalesced runs), CPU seconds per GiB of payload, and send-rate refreshes per
// second. Full-size content datagrams: 1440 bytes of data, 1468 on the wire.
#include <benchmark/benchmark.h>
#include <netinet/udp.h>
#include <time.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "hznetwork/socketer.h"
#include "datagram_bench.h"
#include "db/session.h"
#include "structs/byteorder.h"
#include "structs/packet.h"
#include "relay/relay.h"
#include "xfer/speedo/speedo.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

using brimlet::hznetwork::SealSlot;
using brimlet::hznetwork::Socketer;
using brimlet::structs::AEAD;

constexpr size_t kData = 1440;
constexpr size_t kPlain = 12 + kData;
constexpr size_t kWire = kPlain + AEAD::kTagSize;
constexpr size_t kBatch = 44;  // as many full datagrams as one GSO send takes

using brimlet::bench::Key;
using brimlet::bench::ThreadCPU;

// A receiving socket nobody reads (the kernel drops what does not fit) and
// a sender connected to it.
struct Sink {
  std::shared_ptr<Socketer> rx, tx;
  Sink() {
    rx = *Socketer::Listen("127.0.0.1:0");
    tx = *Socketer::Dial("127.0.0.1:0", rx->LocalAddr().String());
    rx->SetAEAD(Key());
    tx->SetAEAD(Key());
    tx->SetWriteBuffer(4 << 20);
    rx->PacketSize = static_cast<int64_t>(kData);
  }
};

void Figures(benchmark::State& state, int64_t datagrams, double cpu) {
  const double bytes = static_cast<double>(datagrams) * kData;
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
  if (bytes > 0) state.counters["cpu_s/GiB"] = cpu / (bytes / (1 << 30));
}

std::vector<uint8_t> Plain(int64_t id) {
  std::vector<uint8_t> d(kWire, 0x33);
  brimlet::structs::PacketHeader{.Tunnel = 16, .Kind = 18, .Sid = 12345, .Id = id}.Marshal(d);
  return d;
}

void BM_RawSeal(benchmark::State& state) {
  auto key = Key();
  std::vector<uint8_t> d = Plain(0);
  std::span<uint8_t> s(d);
  int64_t id = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    brimlet::structs::PutI64(d.data() + 4, id++);
    benchmark::DoNotOptimize(key->Seal(s.subspan(12), s.first(12), s.subspan(12, kData)));
  }
  Figures(state, id, ThreadCPU() - c0);
}
BENCHMARK(BM_RawSeal);

void BM_RawSendmmsg(benchmark::State& state) {
  Sink k;
  std::vector<std::vector<uint8_t>> dg(kBatch, Plain(0));
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {dg[i].data(), kWire};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t n = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    int r = sendmmsg(k.tx->Fd(), msgs, kBatch, 0);
    if (r > 0) n += r;
  }
  Figures(state, n, ThreadCPU() - c0);
}
BENCHMARK(BM_RawSendmmsg);

void BM_RawGSO(benchmark::State& state) {
  Sink k;
  std::vector<uint8_t> buf(kBatch * kWire, 0x44);
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg = kWire;
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  int64_t n = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    if (sendmsg(k.tx->Fd(), &msg, 0) > 0) {
      n += kBatch;
    } else {
      state.SkipWithError("this kernel does not segment UDP");
      break;
    }
  }
  Figures(state, n, ThreadCPU() - c0);
}
BENCHMARK(BM_RawGSO);

void BM_EncWrite(benchmark::State& state) {
  Sink k;
  std::vector<uint8_t> d = Plain(0);
  int64_t id = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    brimlet::structs::PutI64(d.data() + 4, id++);
    k.tx->EncWrite(d, kPlain);
  }
  Figures(state, id, ThreadCPU() - c0);
}
BENCHMARK(BM_EncWrite);

void BM_EncWriteMany(benchmark::State& state) {
  Sink k;
  std::vector<std::vector<uint8_t>> dg(kBatch, Plain(0));
  std::vector<SealSlot> slots;
  for (auto& d : dg) slots.push_back({d, kPlain});
  int64_t id = 0, n = 0;
  const double c0 = ThreadCPU();
  for (auto _ : state) {
    for (auto& d : dg) brimlet::structs::PutI64(d.data() + 4, id++);
    n += k.tx->EncWriteMany(slots).n;
  }
  Figures(state, n, ThreadCPU() - c0);
  state.counters["gso"] = k.tx->GSO() ? 1 : 0;
}
BENCHMARK(BM_EncWriteMany);

// Each round fills the receiving socket with sealed datagrams (not timed),
// then drains it: the figure is what the receiving thread alone can do.
constexpr int kRound = 1500;

struct Filled {
  Sink k;
  std::vector<std::vector<uint8_t>> dg;
  std::vector<std::span<const uint8_t>> views;
  explicit Filled(bool gro = false) {
    if (gro) k.rx->SetGRO(true);
    k.rx->SetReadBuffer(4 << 20);
    k.rx->SetTimeout(0, 100000);
    for (int i = 0; i < kRound; ++i) {
      dg.push_back(Plain(i));
      std::span<uint8_t> s(dg.back());
      Key()->Seal(s.subspan(12), s.first(12), s.subspan(12, kData));
    }
    views.assign(dg.begin(), dg.end());
  }
  void Fill() { k.tx->WriteMany(views); }

  // Rounds of filling (not timed) and draining with `drain`, which returns
  // how many datagrams it took; the figures of the draining alone.
  template <class Drain>
  void Run(benchmark::State& state, Drain drain) {
    int64_t n = 0;
    double cpu = 0;
    for (auto _ : state) {
      state.PauseTiming();
      Fill();
      const double c0 = ThreadCPU();
      state.ResumeTiming();
      n += drain();
      cpu += ThreadCPU() - c0;
    }
    Figures(state, n, cpu);
  }
};

void BM_ReadMany(benchmark::State& state) {
  Filled f(state.range(1) != 0);
  const bool open = state.range(0) != 0;
  std::vector<uint8_t> batch(262144);
  f.Run(state, [&] {
    int got = 0;
    while (got < kRound) {
      const int e = f.k.rx->ReadMany(batch);
      const uint16_t count = brimlet::structs::GetU16(batch.data());
      if (e == EAGAIN && count == 0) break;
      if (open) {
        size_t at = 2;
        for (uint16_t i = 0; i < count; ++i) {
          const size_t len = brimlet::structs::GetU16(batch.data() + at + 2);
          auto o = f.k.rx->Decrypt(std::span(batch).subspan(at + 4, len));
          if (!o.ok()) state.SkipWithError("a datagram did not open");
          at += 4 + len;
        }
      }
      got += count;
    }
    return got;
  });
}
BENCHMARK(BM_ReadMany)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"open", "gro"});

void BM_RecvOneByOne(benchmark::State& state) {
  Filled f;
  std::vector<uint8_t> buf(65536);
  f.Run(state, [&] {
    int got = 0;
    while (got < kRound && f.k.rx->Read(buf).n > 0) ++got;
    return got;
  });
}
BENCHMARK(BM_RecvOneByOne);

// The lossy relay without impairments: the ceiling it puts on a transfer
// run through it.
void BM_RelayForward(benchmark::State& state) {
  auto rx = *Socketer::Listen("127.0.0.1:0");
  rx->PacketSize = static_cast<int64_t>(kData);
  rx->SetReadBuffer(4 << 20);
  rx->SetTimeout(0, 200000);
  brimlet::relay::RelayOptions o;
  o.target = rx->LocalAddr().String();
  auto relay = brimlet::relay::UDPRelay::Start(o).value();
  auto tx = *Socketer::Dial("127.0.0.1:0", relay->Address());
  std::vector<std::vector<uint8_t>> dg(kBatch, Plain(0));
  std::vector<std::span<const uint8_t>> views(dg.begin(), dg.end());
  std::vector<uint8_t> batch(262144);
  int64_t n = 0;
  for (auto _ : state) {
    // One batch at a time, so that no socket on the way overflows.
    tx->WriteMany(views);
    for (size_t got = 0; got < kBatch;) {
      if (rx->ReadMany(batch) == EAGAIN && brimlet::structs::GetU16(batch.data()) == 0) break;
      got += brimlet::structs::GetU16(batch.data());
    }
    n += kBatch;
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(relay->Forward().Dropped());
}
BENCHMARK(BM_RelayForward)->UseRealTime();

void BM_SpeedoRefresh(benchmark::State& state) {
  auto sess = std::make_shared<brimlet::db::Session>();
  sess->PMTU = 1440;
  sess->Spec = std::make_shared<brimlet::db::Spec>();
  sess->Spec->SetMaxRate(brimlet::settings::Rate(1'000'000'000'000));
  Sink k;
  k.tx->Rtt()->SetMRtt(std::chrono::milliseconds(10));
  brimlet::xfer::speedo::Speedo sp(sess, k.tx, 1e12, 20);
  sp.SetBPS(1e8);
  int64_t seq = 0;
  for (auto _ : state) {
    sp.Refresh(seq, seq / 1000);
    ++seq;
  }
  state.counters["refreshes/s"] =
      benchmark::Counter(static_cast<double>(seq), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeedoRefresh);

}  // namespace

BENCHMARK_MAIN();
