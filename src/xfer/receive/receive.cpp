#include "xfer/receive/receive.h"

#include "db/session.h"

#include <cerrno>
#include <cstring>

namespace brimlet::xfer::receive {

Receiver::Receiver(std::shared_ptr<db::Session> sess, std::shared_ptr<hznetwork::Socketer> soc)
    : sess_(std::move(sess)), soc_(std::move(soc)) {}

Result<std::unique_ptr<Receiver>> Receiver::New(const run::Run& r,
                                                std::shared_ptr<hznetwork::Socketer> soc) {
  if (!r.session || !r.session->AD) return Status{500, "receiver: no session in the context"};
  if (!soc) return Status{500, "receiver: no socket"};
  return std::make_unique<Receiver>(r.session, std::move(soc));
}

Receiver::~Receiver() { Join(); }

void Receiver::Join() {
  if (task_.joinable()) task_.join();
}

std::shared_ptr<BatchQueue> Receiver::Recv(std::shared_ptr<BatchQueue> free) {
  if (out_) return out_;
  free_ = std::move(free);
  out_ = std::make_shared<BatchQueue>(kQueueCapacity);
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
  for (;;) {
    if (sess_->Exited.load() || stop.stop_requested()) {
      exited = true;
      break;
    }
    Batch batch;
    if (free_) {
      if (auto b = free_->TryPop()) batch = std::move(*b);
    }
    if (batch.size() < kBatchSize) batch.resize(kBatchSize);
    err = soc_->ReadMany(batch);
    if (err == EBADF || soc_->Failed() || ad.PeerTermed.load() || ad.TimeoutTermed.load()) break;
    if (!out_->TryPush(std::move(batch))) dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!exited) {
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
  sess_->Log.Debug().Msg("receiver done");
  out_->Close();
}

}  // namespace brimlet::xfer::receive
