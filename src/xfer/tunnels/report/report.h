// The streams that carry per-file results against the direction of the
// data. The report tunnel (99) carries, from the session's receiving side
// to its sending side, one report for every file the writers finished or
// failed: the sending side marks failed files in its path tree, lists
// finished ones and hands those the destination holds whole to the
// remover. The remove-after tunnel (98) carries the remover's results
// back, and the receiving side records the removals that failed.
//
//   // receiving side: sends what the writers report
//   auto rt = report::NewReportTunnel(run, report::kReportTunnel, reports, nullptr, conn);
//   std::jthread t([&] { (*rt)->Send(); });
//   // sending side: takes the reports in through the dispatcher
//   auto st = report::NewReportTunnel(run, report::kReportTunnel, nullptr, tree, conn);
//   dispatcher.Register(st->get());          // Rex -> assembler -> Process
//
// Taken from the run: its session (with its accounting record), its side
// and, for the report tunnel, its remover, present only when the transfer
// removes its sources afterwards.
//
// Only a report that says Merged and names the main tree reaches the
// remover; the remover itself removes nothing outside the current folder
// or inside a hidden folder (storage::RemovableSource).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "db/files.h"
#include "db/transfer.h"
#include "hznetwork/socketer.h"
#include "structs/alist.h"
#include "structs/packet.h"
#include "structs/status.h"
#include "xfer/partree/partree.h"
#include "xfer/storage/storage.h"
#include "xfer/tunnels/reliable/tunnel.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::tunnels::report {

using reliable::ReliableTunnel;
using reliable::SendResult;

inline constexpr uint8_t kReportTunnel = 99;
inline constexpr uint8_t kRemoverTunnel = 98;
inline constexpr uint8_t kKindReport = 9;

// Reports waiting to be sent: the writers' queue (the run's `reports`) or
// the remover's output queue. Closing it ends the send loop.
using ReportQueue = storage::ReportQueue;
// Where the report tunnel hands files to remove.
using RemoveQueue = structs::AListI<storage::ReportPtr>;

// The send loop and the sending of one report, shared by both tunnels.
class ReportStream : public ReliableTunnel {
 public:
  static constexpr std::chrono::milliseconds kTick{100};

  // Until the queue is closed and drained, the session stops running or
  // exits, or the socket or the peer fails: each report as it comes, a
  // control packet every tick (and the last report again while it is not
  // acknowledged); then the end of stream and FinilizeSend. The bytes of
  // the last report sent and FinilizeSend's error.
  SendResult Send() override;
  // One report: kind 9 numbered by Seq, its encoded length at most the
  // packet size less the tag, so that the sealed datagram fits the packet
  // size; sealed once, kept for resending.
  SendResult SendReport(const structs::ReportPacket& r);

 protected:
  ReportStream(Setup s, std::shared_ptr<ReportQueue> in, std::string_view done_message);
  virtual void Sent(const structs::ReportPacket&) {}
  // Before the end of stream; whether it sent last words (an error of
  // this side's own), which a session that ended under the stream then
  // repeats until the peer has them (Linger).
  virtual bool BeforeEnd() { return false; }
  virtual void AfterEnd() {}
  // The limit Marshal gets: the socket's packet size.
  size_t PacketLimit() const;

 private:
  bool Running() const;

  std::shared_ptr<ReportQueue> in_;
  std::string_view done_message_;
};

class ReportTunnel : public ReportStream {
 public:
  ReportTunnel(Setup s, std::shared_ptr<ReportQueue> in, std::shared_ptr<partree::Partree> ref,
               std::shared_ptr<RemoveQueue> rmr);
  // The sending side: kind 9 (a report) and 21 (the end of the stream);
  // reports under 76 bytes and other kinds are dropped.
  void Process(std::span<const uint8_t> packet) override;

 protected:
  void Sent(const structs::ReportPacket& r) override;
  // The receiving side's last words: an error its session ended with that
  // no file report carried (a stall, a stage that failed) goes out as a
  // report naming no file, so that the sending side fails with it too
  // rather than taking the end of stream for the data written.
  bool BeforeEnd() override;
  void AfterEnd() override;

 private:
  void CloseFileList();

  std::shared_ptr<partree::Partree> ref_;
  std::shared_ptr<RemoveQueue> rmr_;
  // The last error a file report carried: no news for the peer.
  std::string reportedErr_;
};

class ReportRemoverTunnel : public ReportStream {
 public:
  ReportRemoverTunnel(Setup s, std::shared_ptr<ReportQueue> in,
                      std::shared_ptr<partree::Partree> ref,
                      std::shared_ptr<partree::PathRebuilder> path_rebuilder);
  // The receiving side: kind 9 (a removal's result; From 34 through the
  // path index by FID, 103 through the tree by RFID, this side's own id
  // of the file) and 21.
  void Process(std::span<const uint8_t> packet) override;

 protected:
  bool BeforeEnd() override;

 private:
  std::shared_ptr<partree::Partree> ref_;
  std::shared_ptr<partree::PathRebuilder> pathRebuilderRef_;
};

// Whether a finished file goes onto the session's finished-file list:
// report_file or broadcast_file set, a session not local to this node,
// and no folder.
bool Listed(const db::Session& s, uint8_t ftype);
// The finished-file entry of a report.
db::TransferFile FileEntry(const db::Session& s, const structs::ReportPacket& r);

// in: the reports to send (receiving side), or nullptr; ref: the main
// tree (sending side), or nullptr. 500 without a session or socket.
Result<std::unique_ptr<ReportTunnel>> NewReportTunnel(const run::Run& r, uint8_t tunnel,
                                                      std::shared_ptr<ReportQueue> in,
                                                      std::shared_ptr<partree::Partree> ref,
                                                      std::shared_ptr<hznetwork::Socketer> soc);
// in: the remover's results (sending side), or nullptr; ref: the main
// tree and path_rebuilder: the resume path index (receiving side), or
// nullptr.
Result<std::unique_ptr<ReportRemoverTunnel>> NewReportRemoverTunnel(
    const run::Run& r, std::shared_ptr<ReportQueue> in,
    std::shared_ptr<partree::Partree> ref, std::shared_ptr<partree::PathRebuilder> path_rebuilder,
    std::shared_ptr<hznetwork::Socketer> soc);

}  // namespace brimlet::xfer::tunnels::report
