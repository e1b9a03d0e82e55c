/*
 * Runs the stage between the receiver's queue and the dispatcher's: one task pops a batch, opens
 * its records where they lie and passes the same buffer on. New checks the collaborators, Work
 * starts the task, and Run loops until the input is closed and empty, the session exits or a stop
 * is requested. Each of these ends closes the output queue, which tells the consumer that nothing
 * more follows.
 */
#include "xfer/decrypt/decrypt.h"

#include "db/session.h"
#include "structs/byteorder.h"
#include "structs/packet.h"

namespace brimlet::xfer::decrypt {
namespace {

Status Missing(std::string_view key) {
  return Status{500, "decrypter: no " + std::string(key) + " in the context"};
}

}  // namespace

Decrypter::Decrypter(Parts p) : p_(std::move(p)) {}

Result<std::unique_ptr<Decrypter>> Decrypter::New(const run::Run& r,
                                                  std::shared_ptr<structs::AEAD> aead,
                                                  std::shared_ptr<hznetwork::Socketer> soc) {
  Parts p;
  p.sess = r.session;
  if (!p.sess) return Missing("session");
  p.spdo = r.speedo;
  if (!p.spdo) return Missing("speedo");
  p.requester = r.requester;
  if (!p.requester) return Missing("requester");
  if (!r.key) return Missing("xprivSession");
  p.xprivSession = r.key;
  if (!aead) return Status{500, "decrypter: no session cipher"};
  if (!soc) return Status{500, "decrypter: no socket"};
  p.aead = std::move(aead);
  p.soc = std::move(soc);
  return std::make_unique<Decrypter>(std::move(p));
}

Decrypter::~Decrypter() { Join(); }

// Makes no stop request, so it returns only once the input is closed and drained or the session
// has exited.
void Decrypter::Join() {
  if (task_.joinable()) task_.join();
}

std::shared_ptr<BatchQueue> Decrypter::Work(std::shared_ptr<BatchQueue> in) {
  // A repeated call gets the first queue and its argument is ignored. Both queues are set before
  // the thread starts, because Run reads them without a lock.
  if (out_) return out_;
  in_ = std::move(in);
  out_ = std::make_shared<BatchQueue>(receive::kQueueCapacity);
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
  return out_;
}

void Decrypter::Run(std::stop_token stop) {
  for (;;) {
    // Waits for input, looking at the exit flag now and then so that a
    // session that ends while its receiver still blocks is left at once.
    std::optional<Batch> b = in_->PopFor(std::chrono::milliseconds(100));
    // Looked at after the pop, so a batch taken in the same round is discarded on exit.
    if (p_.sess->Exited.load() || stop.stop_requested()) {
      out_->Close();
      return;
    }
    if (!b) {
      // An empty pop may be a mere timeout.
      if (in_->Closed() && in_->Len() == 0) break;
      continue;
    }
    Process(*b);
    if (!out_->TryPush(std::move(*b))) dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  p_.sess->Log.Debug().Msg("decrypter done");
  out_->Close();
}

void Decrypter::Process(std::span<uint8_t> batch) {
  int64_t received = 0;
  const structs::AEAD& aead = *p_.aead;
  receive::ForEachRecord(batch, [&](uint8_t* rec, size_t len) {
    // Counted before the checks, so skipped and unauthentic records count too.
    received += static_cast<int64_t>(len);
    if (len == 0) return;
    uint8_t* d = rec + hznetwork::kRecordHead;
    const uint8_t tunnel = d[0];
    if (tunnel == 0 || tunnel == 9) return;
    if (tunnel == dtls::kRequestTunnel) {
      if (p_.requester &&
          p_.requester->AnswerRepeat(std::span<const uint8_t>(d, len), p_.xprivSession, *p_.soc)
              .ok()) {
        echoes_.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    uint16_t flag = 0;
    if (len >= structs::kMinSealedSize) {
      const std::span<uint8_t> dg(d, len);
      // The clear header goes to the cipher with the sealed rest, which is overwritten by its
      // plain text: of 128 bytes, 12 are header, 100 body and 16 tag.
      flag = aead.Open(dg.subspan(structs::kPacketHeaderSize), dg.first(structs::kPacketHeaderSize),
                       dg.subspan(structs::kPacketHeaderSize))
                 ? 1
                 : 0;
    }
    structs::PutU16(rec, flag);
  });
  if (received > 0 && p_.spdo) p_.spdo->RecvdBytesCounter.fetch_add(received);
}

}  // namespace brimlet::xfer::decrypt
