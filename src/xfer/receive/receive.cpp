/*
 * Runs one task that reads the session's socket into large batch buffers and passes them on
 * through a bounded queue. Recv stores the queues and starts the task; Run then takes a spare
 * buffer or makes one, fills it, may wait briefly for more datagrams, and pushes it without
 * blocking. Counters are relaxed atomics, so other threads may read them while the task runs.
 * Whatever ends the loop, the output queue is closed last, which tells the consumer to stop.
 */
#include "xfer/receive/receive.h"

#include "db/session.h"
#include "structs/byteorder.h"

#include <cerrno>
#include <cstring>

namespace brimlet::xfer::receive {

Receiver::Receiver(std::shared_ptr<db::Session> sess, std::shared_ptr<hznetwork::Socketer> soc)
    : sess_(std::move(sess)), soc_(std::move(soc)) {}

Result<std::unique_ptr<Receiver>> Receiver::New(const run::Run& r,
                                                std::shared_ptr<hznetwork::Socketer> soc) {
  // Run dereferences the accounting record without a test, so it must exist from here on.
  if (!r.session || !r.session->AD) return Status{500, "receiver: no session in the context"};
  if (!soc) return Status{500, "receiver: no socket"};
  return std::make_unique<Receiver>(r.session, std::move(soc));
}

Receiver::~Receiver() { Join(); }

void Receiver::Join() {
  // Waits without asking the task to stop, so the session or socket must have ended, or this
  // blocks.
  if (task_.joinable()) task_.join();
}

std::shared_ptr<BatchQueue> Receiver::Recv(std::shared_ptr<BatchQueue> free) {
  // A second call returns the first queue and ignores its argument.
  if (out_) return out_;
  free_ = std::move(free);
  out_ = std::make_shared<BatchQueue>(kQueueCapacity);
  // Started last, because Run uses free_ and out_ without a lock.
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
  return out_;
}

void Receiver::Run(std::stop_token stop) {
  (void)soc_->SetTimeout(1, 0);
  // Runs of equal datagrams from the peer arrive as one message that the
  // batch read splits into the same records: far fewer receive calls. A
  // kernel without it reads datagram by datagram, as before.
  (void)soc_->SetGRO(true);
  db::AD& ad = *sess_->AD;
  int err = 0;
  bool exited = false;
  // Datagrams per second, counted over windows of kRateWindow.
  using Clock = std::chrono::steady_clock;
  constexpr Clock::duration kRateWindow = std::chrono::milliseconds(10);
  Clock::time_point window = Clock::now();
  size_t arrived = 0;
  double rate = 0;
  for (;;) {
    // The receive timeout set above brings an idle task back here to notice the exit.
    if (sess_->Exited.load() || stop.stop_requested()) {
      exited = true;
      break;
    }
    Batch batch;
    if (free_) {
      if (auto b = free_->TryPop()) batch = std::move(*b);
    }
    // Catches both a missing spare and one that came back too small.
    if (batch.size() < kBatchSize) {
      batch.resize(kBatchSize);
      made_.fetch_add(1, std::memory_order_relaxed);
    }
    err = soc_->ReadMany(batch);
    if (err == EBADF || soc_->Failed() || ad.PeerTermed.load() || ad.TimeoutTermed.load()) break;
    const Clock::time_point got = Clock::now();
    size_t n = structs::GetU16(batch.data());
    // Only a read that emptied the queue waits: one that filled the batch
    // leaves more behind it for the next.
    if (n > 0 && err == EAGAIN &&
        rate * std::chrono::duration<double>(kLinger).count() >= kLingerFew) {
      // 8 datagrams in 2 ms means a rate of at least 4000 a second; slower streams go on at once.
      std::this_thread::sleep_until(got + kLinger);
      err = soc_->ReadMore(batch);
      if (err == EBADF || soc_->Failed()) break;
      // ReadMore adds to the same batch, so the count is read again, and n covers both reads.
      n = structs::GetU16(batch.data());
      lingered_.fetch_add(1, std::memory_order_relaxed);
    }
    arrived += n;
    const Clock::time_point now = Clock::now();
    if (now - window >= kRateWindow) {
      // 50 datagrams in 10 ms give 5000 a second, or 10 per linger. The rate starts at 0, so
      // nothing waits before the first window ends.
      rate = static_cast<double>(arrived) / std::chrono::duration<double>(now - window).count();
      arrived = 0;
      window = now;
    }
    if (!out_->TryPush(std::move(batch))) dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!exited) {
    // EAGAIN and EINTR are ordinary outcomes of a read, not the reason the loop ended.
    if (err != 0 && err != EAGAIN && err != EINTR) {
      sess_->Log.Debug().Err(std::strerror(err)).Msg("receiver read break");
    } else if (soc_->Failed()) {
      sess_->Log.Debug().Err(soc_->ErrText()).Msg("receiver read break");
    } else if (ad.PeerTermed.load()) {
      sess_->Log.Debug().Bool("PeerTermed", true).Msg("receiver read break");
    } else if (ad.TimeoutTermed.load()) {
      sess_->Log.Debug().Bool("TimeoutTermed", true).Msg("receiver read break");
    } else {
      sess_->Log.Debug().Msg("receiver read break for unknown reason");
    }
  }
  sess_->Log.Debug()
      .Int("made", static_cast<int64_t>(Made()))
      .Int("lingered", static_cast<int64_t>(Lingered()))
      .Int("dropped", static_cast<int64_t>(Dropped()))
      .Msg("receiver done");
  out_->Close();
}

}  // namespace brimlet::xfer::receive
