// The path exchange of a resumed transfer. The source announces every
// path it finds over the path tunnel (18), in rounds whose size follows
// how far the destination's checks lag behind; the destination hands
// each path to its path checker and returns the checked paths over the
// path-answer tunnel (19); the source then files into the tree to send
// only what the destination lacks, by the resume level, and hands paths
// found identical to the remover when the transfer removes its sources.
//
//   // source
//   auto pt = resume::NewPathTunnel(run, found, nullptr, conn);
//   auto at = resume::NewPathAckTunnel(run, nullptr, found, to_send, to_send, conn);
//   std::jthread t([&] { (*pt)->Send(); });     // at->Process via the dispatcher
//   // destination
//   auto checks = std::make_shared<storage::CheckQueue>(resume::kCheckInSize);
//   auto pt = resume::NewPathTunnel(run, nullptr, checks, conn);
//   auto checked = backend.GetChecker()->Work(checks, rebuilder, false);
//   auto at = resume::NewPathAckTunnel(run, checked, nullptr, nullptr, nullptr, conn);
//   std::jthread t([&] { (*at)->Send(); });
//
// Taken from the run: its session (with its accounting record and spec),
// its side and, at the source, its remover.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "hznetwork/socketer.h"
#include "structs/alist.h"
#include "structs/status.h"
#include "xfer/partree/partree.h"
#include "xfer/storage/storage.h"
#include "xfer/tunnels/reliable/tunnel.h"
#include "xfer/tunnels/resume/packets.h"

namespace brimlet::xfer::tunnels::resume {

using reliable::ReliableTunnel;
using reliable::SendResult;

inline constexpr uint8_t kPathTunnel = 18;
inline constexpr uint8_t kPathACKTunnel = 19;
// The destination's queue of paths to check holds this many.
inline constexpr size_t kCheckInSize = 10000;
inline constexpr std::chrono::milliseconds kTick{100};

inline constexpr int64_t kBatchStart = 50, kBatchMin = 5, kBatchMax = 1024;
// The next round's size: halved while more than MRtt (whole ms) + 50
// answers are outstanding, doubled while fewer, then bounded.
int64_t NextBatch(int64_t batch, std::chrono::nanoseconds mrtt, int64_t outstanding);

using RemoveQueue = structs::AListI<storage::ReportPtr>;

class PathTunnel : public ReliableTunnel {
 public:
  // found: the source's found-paths tree; out: the destination's queue to
  // the checker. One of them.
  PathTunnel(Setup s, std::shared_ptr<partree::Partree> found,
             std::shared_ptr<storage::CheckQueue> out);

  // Source: rounds of paths once a tick until the tree's end went out,
  // then the end of stream and FinilizeSend; (paths of the last round,
  // FinilizeSend's error).
  SendResult Send() override;
  // Destination: one path packet in id order.
  void Process(std::span<const uint8_t> packet) override;

  // One round: (ranges sent, the last write's error); ended once the
  // tree's end went out.
  struct Round {
    int64_t sent = 0;
    Status status;
    bool ended = false;
  };
  Round sendMany();
  int64_t Batch() const { return batch_; }

 private:
  Status send(partree::Range* r);
  bool Running() const;

  std::shared_ptr<partree::Partree> found_;
  partree::Range* ranges_ = nullptr;  // the cursor: the last range sent
  std::shared_ptr<storage::CheckQueue> out_;
  int64_t batch_ = kBatchStart;
  std::atomic<bool> closed_{false};
};

class PathACKTunnel : public ReliableTunnel {
 public:
  PathACKTunnel(Setup s, std::shared_ptr<storage::CheckQueue> in,
                std::shared_ptr<partree::Partree> ref,
                std::shared_ptr<partree::Partree> size_different,
                std::shared_ptr<partree::Partree> size_identical,
                std::shared_ptr<RemoveQueue> rmr);

  // Destination: an answer for every checked path until the checker's
  // queue is closed and drained, then the end of the answers (kind 21,
  // ids 0, "EOF") and FinilizeSend; (0, FinilizeSend's error).
  SendResult Send() override;
  // Source: one answer in id order, decided by the resume level.
  void Process(std::span<const uint8_t> packet) override;

 private:
  SendResult answer(const PathACKPacket& a);
  void file(partree::PartINode& node, int64_t offset, int64_t size, int64_t blocksize);
  void identical(partree::PartINode& node);
  bool Running() const;

  std::shared_ptr<storage::CheckQueue> in_;
  std::shared_ptr<partree::Partree> ref_;
  std::shared_ptr<partree::Partree> sizeDifferent_;
  std::shared_ptr<partree::Partree> sizeIdentical_;
  std::shared_ptr<RemoveQueue> rmr_;
};

// found: the found-paths tree (source) or nullptr; out: the checker's
// input queue (destination) or nullptr. 500 without a session or socket.
Result<std::unique_ptr<PathTunnel>> NewPathTunnel(const run::Run& r,
                                                  std::shared_ptr<partree::Partree> found,
                                                  std::shared_ptr<storage::CheckQueue> out,
                                                  std::shared_ptr<hznetwork::Socketer> soc);
// in: the checker's output (destination) or nullptr; the three trees at
// the source (the tree to send may be given as the tree of identical
// paths too), else nullptr.
Result<std::unique_ptr<PathACKTunnel>> NewPathAckTunnel(
    const run::Run& r, std::shared_ptr<storage::CheckQueue> in,
    std::shared_ptr<partree::Partree> ref, std::shared_ptr<partree::Partree> size_different,
    std::shared_ptr<partree::Partree> size_identical, std::shared_ptr<hznetwork::Socketer> soc);

}  // namespace brimlet::xfer::tunnels::resume
