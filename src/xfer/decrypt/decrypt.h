// The opening task of a session's receiving side: every datagram of each
// batch from the receiver is opened in place under the session cipher and
// flagged (1 opened, 0 not), so the dispatcher sees only authentic
// datagrams; a transfer request that the peer repeats, because it missed
// the answer, is answered again.
//
//   auto dec = decrypt::Decrypter::New(run, aead, conn);
//       // the run's session, speedo, requester and key
//   auto opened = (*dec)->Work(filled);     // starts the task
//   ... the dispatcher takes from `opened` ...
//   (*dec)->Join();
//
// Puts into the output queue never wait; a full queue drops the batch and
// the reliability layer has its datagrams sent again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "dtls/request.h"
#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "structs/aead.h"
#include "structs/status.h"
#include "xfer/receive/receive.h"
#include "xfer/run/run.h"
#include "xfer/speedo/speedo.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::decrypt {

using receive::Batch;
using receive::BatchQueue;

class Decrypter {
 public:
  struct Parts {
    std::shared_ptr<db::Session> sess;
    std::shared_ptr<structs::AEAD> aead;
    std::shared_ptr<hznetwork::Socketer> soc;
    std::shared_ptr<dtls::Requester> requester;
    dtls::XKey xprivSession;
    std::shared_ptr<speedo::Speedo> spdo;
  };

  explicit Decrypter(Parts p);
  // The run's session, speedo, requester and key ("xprivSession"); 500
  // naming the first that is missing.
  static Result<std::unique_ptr<Decrypter>> New(const run::Run& r,
                                                std::shared_ptr<structs::AEAD> aead,
                                                std::shared_ptr<hznetwork::Socketer> soc);
  ~Decrypter();
  Decrypter(const Decrypter&) = delete;
  Decrypter& operator=(const Decrypter&) = delete;

  // Starts the opening task (once) over `in`; its output queue
  // (capacity 500).
  std::shared_ptr<BatchQueue> Work(std::shared_ptr<BatchQueue> in);
  void Join();

  // Opens one receive batch buffer in place, record by record: every
  // record's length goes to the rate controller's received bytes; records
  // of tunnel byte 0 or 9 are left alone, a repeated request (byte 10) is
  // answered when it is this session's, a record under 28 bytes gets flag
  // 0, any other its opening's outcome. A record that runs past the
  // buffer ends the walk.
  void Process(std::span<uint8_t> batch);

  // Repeated requests answered; batches dropped at a full output queue.
  uint64_t Echoes() const { return echoes_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run(std::stop_token stop);

  Parts p_;
  std::shared_ptr<BatchQueue> in_;
  std::shared_ptr<BatchQueue> out_;
  std::atomic<uint64_t> echoes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::jthread task_;
};

}  // namespace brimlet::xfer::decrypt
