// The receiving task of a session: reads the session socket in batches of
// many datagrams into 256 KiB buffers (the receive batch buffer of
// hznetwork/socketer.h) and hands each batch on, never waiting: a batch
// that finds the output queue full is dropped, and the reliability layer
// has its datagrams sent again.
//
//   auto rx = receive::Receiver::New(run, conn);        // the run's session
//   auto free = std::make_shared<receive::BatchQueue>(receive::kQueueCapacity);
//   auto filled = (*rx)->Recv(free);                     // starts the task
//   ... decrypter takes from `filled`; empty batches return on `free` ...
//   (*rx)->Join();                                       // after the session ends
//
// The task ends when the session exits, the socket fails, or the peer or a
// time-out terminated the session; it then closes its output queue.
//
// While datagrams come fast but one by one (a paced link, a relay, a
// device that hands them over singly), a batch whose read found the queue
// empty waits a little (kLinger at most) and takes in what came meanwhile:
// every stage behind then wakes for tens of datagrams rather than for each.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <thread>

#include "hznetwork/socketer.h"
#include "structs/status.h"
#include "xfer/partree/chain.h"
#include "xfer/run/run.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::receive {

// A batch buffer and the queues the receiving stages pass them through.
using Batch = partree::Bytes;
using BatchQueue = partree::BoundedQueue<Batch>;

inline constexpr size_t kBatchSize = 262144;
inline constexpr size_t kQueueCapacity = 500;
// The longest a batch waits for more datagrams, and the fewest datagrams
// the arrival rate must promise in that time for it to wait at all.
inline constexpr std::chrono::microseconds kLinger{2000};
inline constexpr double kLingerFew = 8;

// Appends one record (flag, length, the datagram) to a batch buffer laid
// out from its start, raising its count; an empty buffer gets its count
// first. For building batches by hand, as the tests and benchmarks do.
inline void AppendRecord(Batch& b, uint16_t flag, std::span<const uint8_t> d) {
  if (b.size() < hznetwork::kBatchHead) b.assign(hznetwork::kBatchHead, 0);
  const size_t count = (static_cast<size_t>(b[0]) | (static_cast<size_t>(b[1]) << 8)) + 1;
  b[0] = static_cast<uint8_t>(count);
  b[1] = static_cast<uint8_t>(count >> 8);
  const size_t at = b.size();
  b.resize(at + hznetwork::kRecordHead + d.size());
  b[at] = static_cast<uint8_t>(flag);
  b[at + 1] = static_cast<uint8_t>(flag >> 8);
  b[at + 2] = static_cast<uint8_t>(d.size());
  b[at + 3] = static_cast<uint8_t>(d.size() >> 8);
  std::copy(d.begin(), d.end(), b.begin() + static_cast<std::ptrdiff_t>(at + hznetwork::kRecordHead));
}

// Calls fn(rec, len) for each record of a receive batch buffer in order:
// rec points at the record's flag (the datagram starts 4 bytes on), len
// is the datagram's length. A record that would run past the buffer ends
// the walk, so a damaged count or length never reads beyond it.
template <class F>
void ForEachRecord(std::span<uint8_t> batch, F&& fn) {
  if (batch.size() < hznetwork::kBatchHead) return;
  const size_t count = static_cast<size_t>(batch[0]) | (static_cast<size_t>(batch[1]) << 8);
  size_t at = hznetwork::kBatchHead;
  for (size_t i = 0; i < count; ++i) {
    if (at + hznetwork::kRecordHead > batch.size()) return;
    uint8_t* rec = batch.data() + at;
    const size_t len = static_cast<size_t>(rec[2]) | (static_cast<size_t>(rec[3]) << 8);
    if (at + hznetwork::kRecordHead + len > batch.size()) return;
    at += hznetwork::kRecordHead + len;
    fn(rec, len);
  }
}

class Receiver {
 public:
  Receiver(std::shared_ptr<db::Session> sess, std::shared_ptr<hznetwork::Socketer> soc);
  // The run's session; 500 without it or its accounting record, or
  // without a socket.
  static Result<std::unique_ptr<Receiver>> New(const run::Run& r,
                                               std::shared_ptr<hznetwork::Socketer> soc);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts the receiving task (once) and returns its output queue of
  // filled batches (capacity 500). Empty batch buffers come back on
  // `free`; without one there, a new buffer is made.
  std::shared_ptr<BatchQueue> Recv(std::shared_ptr<BatchQueue> free);
  // Waits for the task to end.
  void Join();

  // Batches dropped because the output queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Batches that waited for more datagrams before they went on.
  uint64_t Lingered() const { return lingered_.load(std::memory_order_relaxed); }
  // Batch buffers made because none was spare.
  uint64_t Made() const { return made_.load(std::memory_order_relaxed); }

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<hznetwork::Socketer> soc_;
  std::shared_ptr<BatchQueue> free_;
  std::shared_ptr<BatchQueue> out_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> lingered_{0};
  std::atomic<uint64_t> made_{0};
  std::jthread task_;
};

}  // namespace brimlet::xfer::receive
