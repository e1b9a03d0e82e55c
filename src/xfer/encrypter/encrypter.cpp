/*
 * Seals the blocks of a chain into numbered datagrams on one task. Run follows the chain from its
 * head, passes each block that reaches the wanted state to Encrypt and then marks it sealed.
 * Encrypt chooses between attributes, a read error and content, and their datagrams all go through
 * Seal, which takes the next id from lowid_. A block's ids run from LowID up to but not including
 * HighID; the two are equal when it sealed nothing.
 */
#include "xfer/encrypter/encrypter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "db/session.h"
#include "structs/byteorder.h"
#include "structs/packet.h"
#include "xfer/partree/ffile.h"

namespace brimlet::xfer::encrypter {
namespace {

int64_t Nanos(partree::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The packet size is copied here, so a later change of the session's PMTU does not reach this
// object.
Encrypter::Encrypter(std::shared_ptr<db::Session> sess, std::shared_ptr<structs::AEAD> aead,
                     std::shared_ptr<partree::BufferPool> packet_pool,
                     std::shared_ptr<partree::BufferPool> data_pool)
    : sess_(std::move(sess)),
      aead_(std::move(aead)),
      tagSize_(aead_ ? aead_->Overhead() : structs::kSealTagSize),
      p_(sess_ ? sess_->PMTU : 0),
      packetCache_(std::move(packet_pool)),
      readerCache_(std::move(data_pool)) {}

Result<std::unique_ptr<Encrypter>> Encrypter::New(
    const run::Run& r, std::shared_ptr<structs::AEAD> aead,
    std::shared_ptr<partree::BufferPool> packet_pool,
    std::shared_ptr<partree::BufferPool> data_pool) {
  if (!r.session) return Status{500, "encrypter: no session in the context"};
  if (!aead) return Status{500, "encrypter: no session cipher"};
  // An attribute datagram is at most P bytes and carries its 72-byte head.
  if (r.session->PMTU < static_cast<int64_t>(kOverhead + structs::AttributeHead::kFixedSize)) {
    return Status{500, "encrypter: the session's packet size is too small"};
  }
  return std::make_unique<Encrypter>(r.session, std::move(aead), std::move(packet_pool),
                                     std::move(data_pool));
}

Encrypter::~Encrypter() { Join(); }

void Encrypter::Join() {
  if (task_.joinable()) task_.join();
}

int Encrypter::Work(std::shared_ptr<partree::Source> source, int state) {
  if (!task_.joinable()) {
    task_ = std::jthread([this, source = std::move(source), state] { Run(source, state); });
  }
  return partree::kStateSealed;
}

void Encrypter::Run(std::shared_ptr<partree::Source> source, int state) {
  partree::BlockPtr b = source->GetHead();
  while (!sess_->Exited.load()) {
    partree::BlockPtr next = source->PopWaitByState(b, state);
    if (!next) break;
    Encrypt(*next);
    // Marked only after Encrypt has finished, because the sender takes blocks by this state and
    // needs their packets complete.
    source->SetState(*next, partree::kStateSealed);
    if (next->IsEnd()) {
      // lowid_ is the next free id, so the last one used is one less: 9 after ten datagrams, and
      // -1 when none was sealed, distinct from the initial -2.
      const int64_t lid = lowid_.load() - 1;
      lid_.store(lid, std::memory_order_release);
      if (sess_->AD) sess_->AD->LID.store(lid);
      break;
    }
    b = std::move(next);
  }
  sess_->Log.Debug().Int("lid", lid_.load()).Msg("encrypter done");
}

void Encrypter::Seal(uint8_t kind, std::span<uint8_t> out, std::span<const uint8_t> body) {
  // The id is read here and stored back below in separate steps, so only one thread at a time may
  // seal; two could give the same id to different datagrams.
  const int64_t id = lowid_.load(std::memory_order_relaxed);
  structs::PacketHeader{kTunnel, kind, kSid, id}.Marshal(out);
  aead_->Seal(out.subspan(structs::kPacketHeaderSize), out.first(structs::kPacketHeaderSize),
              body);
  lowid_.store(id + 1, std::memory_order_release);
}

void Encrypter::SealOne(partree::Block& b, uint8_t kind, std::span<const uint8_t> body) {
  // With 7 as the next id, LowID becomes 7 and HighID 8.
  b.LowID.store(lowid_.load(), std::memory_order_release);
  b.PacketBuffer.assign(body.size() + structs::kPacketHeaderSize + tagSize_, 0);
  Seal(kind, b.PacketBuffer, body);
  b.Packets.assign(1, std::span<const uint8_t>(b.PacketBuffer));
  b.HighID.store(lowid_.load(), std::memory_order_release);
}

void Encrypter::Encrypt(partree::Block& b) {
  b.Packets.clear();
  if (b.IsEnd() || b.Kind == partree::kBlockHead) {
    // The end of stream travels as the main tunnel's own packet; a head
    // block describes nothing.
    b.LowID.store(lowid_.load(), std::memory_order_release);
    b.HighID.store(lowid_.load(), std::memory_order_release);
  } else if (b.Kind < partree::kBlockContent) {
    // Chosen before the error test below, since an attribute block carries its error inside its
    // own head.
    Attribute(b);
  } else if (partree::Error e = b.GetErr(); e && !partree::IsEndOfData(e)) {
    // End of data is not a failure: such a block goes on to Content, and what was read is sealed.
    ContentError(b, e->error);
  } else {
    Content(b);
  }
  if (b.Kind >= partree::kBlockContent) {
    if (readerCache_ && b.Raw.capacity() > 0) readerCache_->TryPut(std::move(b.Raw));
    // Frees the storage if there is no pool or the pool did not take it.
    b.Raw = partree::Bytes();
  }
}

void Encrypter::Attribute(partree::Block& b) {
  structs::AttributeHead& ah = attributeHeader_;
  ah = structs::AttributeHead{};
  if (const partree::Range* r = b.range) {
    ah.Offset = r->Offset;
    ah.Size = r->Size;
    ah.Blocksize = r->Blocksize;
    if (const partree::PartINode* n = r->node) {
      ah.ID = n->ID;
      ah.PID = n->PID;
      ah.Part = n->Part;
      if (n->FI) {
        if (n->Parent) ah.TotalSize = n->FI->Size();
        ah.MTime = Nanos(n->FI->ModTime());
      }
    }
  }
  const partree::Error e = b.GetErr();
  if (e && !partree::IsEndOfData(e)) ah.Err = e->error;
  attr_.clear();
  ah.MarshalTo(attr_);
  // Here the whole datagram stays within P: at 1440 the encoding is cut to 1412 bytes. Content
  // instead puts P plain bytes in a datagram, which makes 1468.
  const size_t most = static_cast<size_t>(p_) - kOverhead;
  if (attr_.size() > most) attr_.resize(most);
  ah = structs::AttributeHead{};  // its views point into the tree
  SealOne(b, b.Kind, attr_);
}

void Encrypter::ContentError(partree::Block& b, const std::string& text) {
  // Offset and size, then as much of the text as one content datagram
  // carries.
  const size_t room = static_cast<size_t>(p_) - 16;
  const size_t n = std::min(text.size(), room);
  std::vector<uint8_t> body(16 + n);
  structs::PutI64(body.data(), b.Offset);
  structs::PutI64(body.data() + 8, b.Size);
  if (n) std::memcpy(body.data() + 16, text.data(), n);
  SealOne(b, kKindContentError, body);
}

void Encrypter::Content(partree::Block& b) {
  const size_t len = b.Raw.size();
  b.LowID.store(lowid_.load(), std::memory_order_release);
  if (len == 0) {
    b.HighID.store(lowid_.load(), std::memory_order_release);
    return;
  }
  const size_t p = static_cast<size_t>(p_);
  // Rounds up: 3000 bytes with P 1440 give 3 datagrams with plain parts of 1440, 1440 and 120, and
  // need = 3000 + 3 * 28 = 3084.
  const size_t n = (len + p - 1) / p;
  const size_t need = len + kOverhead * n;
  partree::Bytes buf;
  // The pool also gets the small buffers of single datagrams back: a few
  // of those are passed over for one that fits.
  for (int tries = 0; packetCache_ && tries < 4; ++tries) {
    auto got = packetCache_->TryGet();
    if (!got) break;
    if (got->capacity() >= need) {
      buf = std::move(*got);
      break;
    }
  }
  // Sized in full before any view is taken, as growing it later could move the storage under them.
  // Without a fitting pooled buffer this allocates.
  buf.resize(need);
  b.Packets.reserve(n);
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t chunk = std::min(p, len - i * p);
    const std::span<uint8_t> out(buf.data() + at, chunk + kOverhead);
    // Input advances by P and output by P + 28, so the second datagram reads from 1440 and is
    // written at 1468.
    Seal(b.Kind, out, std::span<const uint8_t>(b.Raw.data() + i * p, chunk));
    // A moved vector keeps its storage: the views stay valid in the block.
    b.Packets.emplace_back(out.data(), out.size());
    at += out.size();
  }
  b.PacketBuffer = std::move(buf);
  // Stored last, with release, so a thread that acquires this value also sees the finished
  // packets.
  b.HighID.store(lowid_.load(), std::memory_order_release);
}

}  // namespace brimlet::xfer::encrypter
