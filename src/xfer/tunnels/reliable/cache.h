// The data sender's resend cache: the sealed datagrams it sent, by id
// range, until the receiver acknowledges them, and the loss list of
// ranges to send again with what covers them.
//
//   Cache c;
//   c.Append(id, id + 1, sealed);           // after each data packet
//   c.Reap(ack_mcid);                        // every id up to it arrived
//   c.Report(low, high);                     // the receiver lost these
//   while (auto e = c.LostSKP().RemoveFront()) write(*e->Value().scene);
//
// Append, Reap and Report take the cache's own lock; the loss list locks
// itself, so any task may take entries from its front.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "xfer/skiplist/skiplist.h"
#include "xfer/tunnels/reliable/packets.h"

namespace brimlet::xfer::partree {
struct Block;  // the main tunnel's block of sealed packets
}

namespace brimlet::xfer::tunnels::reliable {

// A sealed datagram as it went out; a resend writes these very bytes.
using Scene = std::shared_ptr<const std::vector<uint8_t>>;

// What a loss-list entry sends again: the cached datagram of a tunnel
// that caches each packet, or the main tunnel's block of packets.
struct Lost {
  Scene scene;
  std::shared_ptr<partree::Block> block;
};

// One sent item: ids Low up to High (exclusive) and its datagram.
struct ritem {
  int64_t Low = 0;
  int64_t High = 0;
  Scene scene;
};

class Cache {
 public:
  using LossList = skiplist::SkipList<Lost>;

  Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Records a sent item at the end of the list; items come in id order.
  ritem Append(int64_t low, int64_t high, Scene packet);
  // Drops the oldest items while the receiver has every id of them; the
  // last item always stays.
  void Reap(int64_t acknowledged);
  // Puts the lost range on the loss list, one entry per item covering
  // part of it. Nothing for an empty range, one starting at or below the
  // acknowledged id, or one no item covers.
  void Report(int64_t low, int64_t high);

  LossList& LostSKP() { return *lost_; }
  // The oldest and newest items, and how many there are.
  ritem First() const;
  ritem Last() const;
  size_t Len() const;
  int64_t Mcid() const;
  // The datagrams of the items the receiver still lacks part of (High
  // above `acknowledged`, its highest contiguous id), oldest first.
  std::vector<Scene> Unacknowledged(int64_t acknowledged) const;

 private:
  mutable std::mutex mu_;
  std::deque<ritem> items_;
  int64_t mcid_ = -1;
  std::unique_ptr<LossList> lost_;
};

}  // namespace brimlet::xfer::tunnels::reliable
