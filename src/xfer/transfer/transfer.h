// The session pipeline: for one side of one session, the stages that move
// the data over the session's socket, wired in one of four modes chosen
// from the spec's action, its resume level and the side it runs on.
//
//   auto p = transfer::Transfer::New(run);   // the run's session, socket, back-end, ...
//   if (!p.has_value()) return p.status();   // "no session"
//   if (!p.ok()) ...                         // a socket option failed (logged); usable
//   Status s = (*p)->Run();                  // blocks for the whole run
//   (*p)->Stop();                            // exits the session, joins every stage
//
// Sending side: finders, reloader, storage reader, sealer, main tunnel and
// its sender, the dispatcher's reading; receiving side: receiver, opener,
// dispatcher, the main tunnel's deposit, rebuilder and storage writer; both
// sides the report tunnel (99), and as the spec asks the remove-after
// tunnel (98) and the resume path tunnels (18, 19).
//
// Run's result is the first error of the run: the main tunnel's send, the
// closing tunnel's finish, or an error a stage recorded on the session
// while it ran (a file the far side failed to write, a source that could
// not be read), so that a run that lost data never reads as a success.
// The stages stay alive after Run, until Stop (or the destructor) has set
// the session's exit flag and joined them.
#pragma once

#include <cstddef>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "db/transfer.h"
#include "hznetwork/socketer.h"
#include "structs/status.h"
#include "xfer/partree/chain.h"
#include "xfer/run/run.h"
#include "xfer/storage/storage.h"
#include "xfer/transfer/watchdog.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::partree {
class Reloader;
class Rebuilder;
}  // namespace brimlet::xfer::partree
namespace brimlet::xfer::encrypter {
class Encrypter;
}
namespace brimlet::xfer::decrypt {
class Decrypter;
}
namespace brimlet::xfer::receive {
class Receiver;
}
namespace brimlet::xfer::tunnels::prime {
class MainTunnel;
class Rexer;
}  // namespace brimlet::xfer::tunnels::prime
namespace brimlet::xfer::tunnels::resume {
class PathTunnel;
class PathACKTunnel;
}  // namespace brimlet::xfer::tunnels::resume
namespace brimlet::xfer::tunnels::report {
class ReportTunnel;
class ReportRemoverTunnel;
}  // namespace brimlet::xfer::tunnels::report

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
  // Builds the pipeline of a run: the report queue (the run's, else a new
  // one), the buffer pools, and the socket options (blocking, 1 s receive
  // time-out, 256 MiB buffers asked for). Without a session in the run no
  // pipeline and "no session"; a socket option that fails is logged,
  // stops the sequence and comes back with the pipeline, which stays
  // usable.
  static Result<std::unique_ptr<Transfer>> New(std::shared_ptr<run::Run> run);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the chosen mode to its finish step; see the header comment.
  Status Run();
  // Marks the session exited, stops the chains and joins every stage.
  // Called again it does nothing.
  void Stop();

  Mode mode() const;
  std::shared_ptr<storage::ReportQueue> reportIn() const { return run_->reports; }

 private:
  Transfer();
  const std::shared_ptr<db::Session>& session() const { return run_->session; }
  storage::StorageI& backend() const { return *run_->backend; }
  // What both modes need before a stage is made: the session cipher.
  Result<std::shared_ptr<structs::AEAD>> cipher() const;
  // The main tunnel over the reloader or the rebuilder, and the
  // dispatcher with the report tunnel registered.
  Status mainTunnel(int instate);
  Status send(bool resume);
  Status receive(bool resume);
  // The remove-after worker and tunnel of a sending side.
  Status startRemover(storage::TreeMap trees);
  // Ends a session whose writing stalled while its tunnels live on: no
  // written (nor found or identical) count moves for max(10 RTO, the
  // socket time-out), and the session exits with an error that says so.
  void startWatchdog(std::chrono::nanoseconds socket_timeout);
  void stopWatchdog();

  // The first member, so the last to go: once every stage is joined and
  // every buffer of the session freed, the allocator hands its free pages
  // back to the system. Without it the per-thread arenas of a long-lived
  // daemon keep what each ended session once held.
  struct GiveBackMemory {
    ~GiveBackMemory();
  } giveBack_;
  // Set once by New; every stage is made from it.
  std::shared_ptr<run::Run> run_;
  std::shared_ptr<partree::BufferPool> packetCache_;
  std::shared_ptr<partree::BufferPool> readerCache_;
  std::shared_ptr<partree::BufferPool> rebuildCache_;
  std::shared_ptr<partree::BufferPool> rcvCache_;

  // The stages of the run, kept until Stop.
  std::shared_ptr<partree::Partree> tree_;
  std::shared_ptr<partree::Partree> pathTree_;
  std::shared_ptr<partree::PathRebuilder> pathRebuilder_;
  std::shared_ptr<partree::Reloader> reloader_;
  std::shared_ptr<partree::Rebuilder> rebuilder_;
  std::shared_ptr<storage::PathList> paths_;
  std::unique_ptr<storage::FinderI> finder_;
  std::unique_ptr<storage::ReaderI> reader_;
  std::unique_ptr<storage::WriterI> writer_;
  std::unique_ptr<storage::CheckerI> checker_;
  std::shared_ptr<storage::RemoverI> remover_;
  std::unique_ptr<encrypter::Encrypter> enc_;
  std::unique_ptr<decrypt::Decrypter> dec_;
  std::unique_ptr<receive::Receiver> receiver_;
  std::unique_ptr<tunnels::prime::MainTunnel> mt_;
  std::unique_ptr<tunnels::prime::Rexer> rx_;
  std::unique_ptr<tunnels::report::ReportTunnel> rt_;
  std::unique_ptr<tunnels::report::ReportRemoverTunnel> rmt_;
  std::unique_ptr<tunnels::resume::PathTunnel> pt_;
  std::unique_ptr<tunnels::resume::PathACKTunnel> at_;
  std::jthread popPaths_, rtSend_, rmtSend_, ptSend_, atSend_, rmWork_, writerFinish_;
  std::unique_ptr<Watchdog> watchdog_;
  Status rtSent_, rmtSent_;
  bool stopped_ = false;
};

}  // namespace brimlet::xfer::transfer
