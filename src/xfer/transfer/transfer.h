// The session pipeline: for one side of one session, the stages that move
// the data over the session's socket, wired in one of four modes chosen
// from the spec's action, its resume level and the side it runs on.
//
//   auto p = transfer::Transfer::New(ctx);   // "session", "remoteSide", "storagesystem"
//   if (!p.has_value()) return p.status();   // "no session"
//   if (!p.ok()) ...                         // a socket option failed (logged); usable
//   Status s = (*p)->Run();                  // blocks for the whole run
//
// Sending side: finders, reloader, storage reader, sealer, main tunnel and
// its sender, the dispatcher's reading; receiving side: receiver, opener,
// dispatcher, the main tunnel's deposit, rebuilder and storage writer; both
// sides the report tunnel (99), and as the spec asks the remove-after
// tunnel (98) and the resume path tunnels (18, 19). The caller marks the
// session exited and closes the socket after Run returns.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "db/session.h"
#include "hznetwork/socketer.h"
#include "structs/status.h"
#include "xfer/partree/chain.h"
#include "xfer/storage/storage.h"

namespace brimlet::xfer::transfer {

// Pool and queue sizes of a pipeline.
inline constexpr size_t kReportQueueSize = 1000;
inline constexpr size_t kPacketPool = 50;
inline constexpr size_t kReaderPool = 50;
inline constexpr size_t kRebuildPool = 50;
inline constexpr size_t kReceivePool = 100;
inline constexpr size_t kRemovedQueueSize = 1000;
inline constexpr size_t kPathCheckQueueSize = 10000;
// The socket buffers asked for; the socket takes the largest the system
// allows.
inline constexpr int kSocketBuffer = 256 << 20;

enum class Mode { kNone, kSend, kReceive, kResumeSend, kResumeReceive };

// The mode of a spec on one side: upload sends from the initiating side,
// download from the served side; a resume level makes it the resumed form;
// any other action runs nothing.
Mode ChooseMode(const db::Spec& spec, bool remote_side);
// "start sending" / "finished sending" and so on; "" for kNone.
std::string_view StartMessage(Mode m);
std::string_view FinishMessage(Mode m);

class Transfer {
 public:
  // Builds the pipeline: the report queue (also stored as
  // "reportPacketChan"), the buffer pools, and the socket options
  // (blocking, 1 s receive time-out, 256 MiB buffers asked for). Without a
  // session in the context no pipeline and "no session"; a socket option
  // that fails is logged, stops the sequence and comes back with the
  // pipeline, which stays usable.
  static Result<std::unique_ptr<Transfer>> New(std::shared_ptr<config::ContextI> ctx);

  // Runs the chosen mode to its finish step and returns its result: the
  // first error of the run.
  Status Run();

  Mode mode() const;
  std::shared_ptr<storage::ReportQueue> reportIn() const { return reportIn_; }

 private:
  Transfer() = default;
  Status send(bool resume);
  Status receive(bool resume);

  bool remoteSide_ = false;
  std::shared_ptr<config::ContextI> ctx_;
  std::shared_ptr<hznetwork::Socketer> conn_;
  std::shared_ptr<storage::ReportQueue> reportIn_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<storage::StorageI> storagesystem_;
  std::shared_ptr<partree::BufferPool> packetCache_;
  std::shared_ptr<partree::BufferPool> readerCache_;
  std::shared_ptr<partree::BufferPool> rebuildCache_;
  std::shared_ptr<partree::BufferPool> rcvCache_;
};

}  // namespace brimlet::xfer::transfer
