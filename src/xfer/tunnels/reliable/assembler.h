// Puts the data packets that arrive at a tunnel's receiver back in id
// order and hands each, once, to the tunnel's Process. The packet next in
// order goes on at once, from the caller's buffer; the others wait, copied
// into cells of a huge-page store, in windows of 1500 slots; windows that
// are handed over are kept for reuse (up to 100), and a packet's cell goes
// back to the store once it is handed over and is taken by the next packet
// that must wait, so reassembly maps nothing more once as many packets
// have waited at once as ever will.
//
//   auto as = NewAssembler(ctx, &tunnel, 99);      // "session"
//   (*as)->Write(packet);      // any order, duplicates allowed
//   (*as)->Flush();            // Process for every packet now in order
//   (*as)->Close();            // the main tunnel, at the end
//
// One task uses an assembler; NextID may be read from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "db/session.h"
#include "structs/status.h"
#include "xfer/partree/cells.h"
#include "xfer/run/run.h"
#include "xfer/tunnels/reliable/tunneli.h"

namespace brimlet::xfer::tunnels::reliable {

class Assembler {
 public:
  static constexpr int64_t kWindow = 1500;
  static constexpr size_t kFreeWindows = 100;

  Assembler(std::shared_ptr<db::Session> sess, TunnelI* owner, uint8_t tunn);
  ~Assembler();
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Hands over one packet (at least 12 bytes: its header) when it is the
  // next in order, with those held behind it; else stores it in its slot.
  // One already handed over, or already held, is ignored. Returns 0.
  int64_t Write(std::span<const uint8_t> packet);
  // Hands every packet that is now in order to the owner's Process.
  void Flush();
  // Logs "assembler done" (debug) with "mcid"; lets the kept windows go,
  // and the packet store once no packet waits in it, and frees windows
  // handed over later rather than keeping them.
  Status Close();

  // The next id to hand over.
  int64_t NextID() const { return mcid_.load(std::memory_order_acquire); }
  // Windows linked now (the start window included) and kept for reuse.
  size_t Windows() const { return linked_; }
  size_t FreeWindows() const { return free_.size(); }
  // Packets waiting now, and the bytes mapped to hold waiting packets.
  size_t Waiting() const { return cells_.Out(); }
  size_t StorageBytes() const { return cells_.Mapped(); }

 private:
  // A waiting packet: len bytes in its cell; an empty slot has no cell.
  struct Slot {
    partree::Cell cell;
    uint32_t len = 0;
  };
  struct order {
    std::vector<Slot> Buff;
    int64_t low = 0;
    int64_t high = 0;
    order* prev = nullptr;
    order* nex = nullptr;
  };

  bool Exited() const { return sess_->Exited.load(); }
  order* seek(int64_t id);
  order* Make(int64_t id);
  void Give(order* w);
  // Counts a packet of n bytes as assembled (the main tunnel's).
  void Assembled(size_t n);

  std::shared_ptr<db::Session> sess_;
  TunnelI* owner_;
  uint8_t tunn_;
  order* head_;
  order* cur_;
  size_t idx_ = 0;
  std::vector<order*> free_;
  partree::Cells cells_;
  bool closed_ = false;
  size_t linked_ = 1;
  std::atomic<int64_t> mcid_{0};
};

// The run's session; 500 without one.
Result<std::unique_ptr<Assembler>> NewAssembler(const run::Run& r, TunnelI* owner,
                                                uint8_t tunn);

}  // namespace brimlet::xfer::tunnels::reliable
