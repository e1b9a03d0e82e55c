// The sealing task of a session's sending side: turns each block of the
// block chain that the readers marked read into numbered datagrams of the
// main data tunnel, sealed under the session cipher ahead of time, so the
// sender only writes prepared bytes and a resend writes the very same
// ones. A content block's datagrams lie back to back in one packet buffer
// (every one P + 28 bytes but the last, P the session's packet size): the
// layout one segmentation-offload send takes as it is.
//
//   auto enc = encrypter::Encrypter::New(run, aead, packet_pool, data_pool);
//   int sealed = (*enc)->Work(chain, partree::kStateRead);   // 4; task started
//   ... the sender writes blocks holding read | sealed ...
//   chain->Stop();  (*enc)->Join();                          // at the session's end
//
// Ids start at 0 and grow by one per datagram over the whole session; the
// end-of-stream block seals nothing and fixes the last id (LID).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "structs/aead.h"
#include "structs/attribute_head.h"
#include "structs/status.h"
#include "xfer/partree/chain.h"
#include "xfer/run/run.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::encrypter {

inline constexpr uint8_t kTunnel = 16;
inline constexpr uint16_t kSid = 12345;
inline constexpr uint8_t kKindContentError = 23;
// Header and tag around a datagram's plain body.
inline constexpr size_t kOverhead = 28;

class Encrypter {
 public:
  // packet_pool: buffers that hold a block's sealed datagrams (the
  // reloader gives them back once acknowledged); data_pool: the readers'
  // data buffers, given back once sealed. Either may be null.
  Encrypter(std::shared_ptr<db::Session> sess, std::shared_ptr<structs::AEAD> aead,
            std::shared_ptr<partree::BufferPool> packet_pool,
            std::shared_ptr<partree::BufferPool> data_pool);
  // The run's session (its PMTU sizes the datagrams); 500 without it,
  // without a cipher or with a packet size too small to carry a datagram.
  static Result<std::unique_ptr<Encrypter>> New(const run::Run& r,
                                                std::shared_ptr<structs::AEAD> aead,
                                                std::shared_ptr<partree::BufferPool> packet_pool,
                                                std::shared_ptr<partree::BufferPool> data_pool);
  ~Encrypter();
  Encrypter(const Encrypter&) = delete;
  Encrypter& operator=(const Encrypter&) = delete;

  // Starts the task (once) over the chain's blocks that reach `state`;
  // returns the state its blocks reach, 4 (sealed).
  int Work(std::shared_ptr<partree::Source> source, int state);
  // Waits for the task; it ends after the end-of-stream block, or when the
  // session exits and the chain is stopped.
  void Join();

  // Seals one block (its packets, LowID and HighID); does not mark it.
  void Encrypt(partree::Block& b);

  int64_t LowID() const { return lowid_.load(std::memory_order_acquire); }
  // The last datagram's id once the end of stream is sealed; -2 before.
  int64_t LID() const { return lid_.load(std::memory_order_acquire); }
  int64_t PacketSize() const { return p_; }

 private:
  void Run(std::shared_ptr<partree::Source> source, int state);
  // Writes the header (id lowid) and the sealed body at `out`; lowid + 1.
  // The datagram is body + 28 bytes long.
  void Seal(uint8_t kind, std::span<uint8_t> out, std::span<const uint8_t> body);
  void SealOne(partree::Block& b, uint8_t kind, std::span<const uint8_t> body);
  void Attribute(partree::Block& b);
  void Content(partree::Block& b);
  void ContentError(partree::Block& b, const std::string& text);

  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<structs::AEAD> aead_;
  const size_t tagSize_;
  int64_t p_;
  std::atomic<int64_t> lowid_{0};
  std::atomic<int64_t> lid_{-2};
  std::shared_ptr<partree::BufferPool> packetCache_;
  std::shared_ptr<partree::BufferPool> readerCache_;
  structs::AttributeHead attributeHeader_;
  std::vector<uint8_t> attr_;  // the attribute encoding, reused
  std::jthread task_;
};

}  // namespace brimlet::xfer::encrypter
