// AES-256-GCM sealing and opening of full-size datagrams in place (the
// session cipher's hot path) and unique-id generation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "structs/aead.h"
#include "structs/uid.h"
#include "structs/uuid.h"

namespace {

using brimlet::structs::AEAD;

constexpr size_t kHeader = 12;
// 1400 - 12 leaves 1388 bytes of plaintext. The tag is not taken out of the 1400, so the buffers
// below add AEAD::kTagSize on top.
constexpr size_t kBody = 1400 - kHeader;

// The cipher as this processor runs it (false) or on OpenSSL alone.
template <bool OnOpenSSL>
std::shared_ptr<AEAD> BenchKey() {
  // Each instantiation of the template has its own static, so there is one cipher per value of
  // OnOpenSSL. It is built once, on the first call, and then shared by all threads of every run.
  static const std::shared_ptr<AEAD> key = [] {
    const std::vector<uint8_t> k(AEAD::kKeySize, 0x5a);
    return OnOpenSSL ? *AEAD::NewOnOpenSSL(k) : *AEAD::New(k);
  }();
  return key;
}

void DatagramCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  // Counts only the 1388 body bytes, so the byte rate leaves out header and tag.
  state.SetBytesProcessed(state.iterations() * int64_t{kBody});
  state.counters["datagrams/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <bool OnOpenSSL>
void BM_SealDatagram(benchmark::State& state) {
  const auto key = BenchKey<OnOpenSSL>();
  std::vector<uint8_t> dgram(kHeader + kBody + AEAD::kTagSize, 0x11);
  std::span<uint8_t> s(dgram);
  // The eight bytes of the counter are copied to offset 4 and so end at byte 12, exactly where the
  // body starts.
  uint64_t id = 0;
  for (auto _ : state) {
    // A new nonce per datagram, as the packet ids give it.
    std::memcpy(dgram.data() + 4, &id, sizeof(id));
    ++id;
    // Destination and plaintext begin at the same address, and the destination span is longer by
    // the tag. From the second round on, the input is the ciphertext of the round before, so the
    // body needs no refill.
    auto n = key->Seal(s.subspan(kHeader), s.first(kHeader),
                       s.subspan(kHeader, kBody));
    benchmark::DoNotOptimize(n);
  }
  DatagramCounters(state);
}
// ThreadRange(1, 4) runs 1, 2 and 4 threads. With UseRealTime the rates are taken over wall-clock
// time, so they show what the threads achieve together.
BENCHMARK_TEMPLATE(BM_SealDatagram, false)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SealDatagram, true)->ThreadRange(1, 4)->UseRealTime();

template <bool OnOpenSSL>
void BM_OpenDatagram(benchmark::State& state) {
  const auto key = BenchKey<OnOpenSSL>();
  std::vector<uint8_t> sealed(kHeader + kBody + AEAD::kTagSize, 0x22);
  std::span<uint8_t> s(sealed);
  // Sealed once, outside the timed loop; the loop only reads this buffer.
  key->Seal(s.subspan(kHeader), s.first(kHeader), s.subspan(kHeader, kBody));
  // The copy into this buffer is timed along with Open, so the figures include moving one sealed
  // datagram per round.
  std::vector<uint8_t> work(sealed.size());
  std::span<uint8_t> w(work);
  for (auto _ : state) {
    // Opening works in place, so each round starts from the sealed copy.
    std::memcpy(work.data(), sealed.data(), sealed.size());
    // The input span runs to the end of the buffer because it must include the tag, unlike the
    // plaintext span given to Seal.
    auto n = key->Open(w.subspan(kHeader), w.first(kHeader), w.subspan(kHeader));
    if (!n) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
  }
  DatagramCounters(state);
}
BENCHMARK_TEMPLATE(BM_OpenDatagram, false)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_OpenDatagram, true)->ThreadRange(1, 4)->UseRealTime();

void BM_NewUID(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(brimlet::structs::NewUID());
  }
  state.counters["ids/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NewUID)->ThreadRange(1, 4)->UseRealTime();

void BM_NewUIDString(benchmark::State& state) {
  for (auto _ : state) {
    // Times generation and formatting together; set against the single-threaded BM_NewUID, the
    // difference is the cost of String().
    benchmark::DoNotOptimize(brimlet::structs::NewUID().String());
  }
  state.counters["ids/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NewUIDString);

void BM_NewUUID(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(brimlet::structs::NewUUID());
  }
  state.counters["ids/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NewUUID);

}  // namespace

BENCHMARK_MAIN();
