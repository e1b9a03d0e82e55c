#include "xfer/tunnels/report/report.h"

#include <thread>
#include <utility>

#include "db/session.h"
#include "xfer/tunnels/reliable/packets.h"

namespace brimlet::xfer::tunnels::report {
namespace {

using Clock = std::chrono::steady_clock;

// A socket whose path was never probed still carries the smaller probe.
constexpr size_t kUnprobedPacketSize = 946;


// The trace record of one removal's result, with its error when it failed.
void TraceRemoval(const db::Session& s, std::string_view path, const std::string& err) {
  auto r = s.Log.Trace();
  r.Str("path", path);
  if (!err.empty()) r.Err(err);
  r.Msg("remove after report");
}

}  // namespace

// ---- the shared send loop -------------------------------------------------------------

ReportStream::ReportStream(Setup s, std::shared_ptr<ReportQueue> in,
                           std::string_view done_message)
    : ReliableTunnel(std::move(s)), in_(std::move(in)), done_message_(done_message) {}

size_t ReportStream::PacketLimit() const {
  const int64_t p = socket().PacketSize.load();
  return p > 0 ? static_cast<size_t>(p) : kUnprobedPacketSize;
}

bool ReportStream::Running() const {
  const db::AD& a = ad();
  return !socket().Failed() && !a.PeerTermed.load() && !a.TimeoutTermed.load() &&
         session().Status.load() == db::TransferStatus::kRunning && !session().Exited.load();
}

SendResult ReportStream::SendReport(const structs::ReportPacket& r) {
  // The limit leaves the tag's 16 bytes beyond the encoded length, so the
  // sealed report is never longer than the packet size and every reader
  // of session datagrams takes it whole.
  const structs::ReportPacket::Encoded e = r.Marshal(PacketLimit());
  const std::span<const uint8_t> body =
      std::span<const uint8_t>(e.buf).subspan(structs::kPacketHeaderSize,
                                              e.len - structs::kPacketHeaderSize);
  SendResult res = SendData(kKindReport, body);
  Sent(r);
  return res;
}

SendResult ReportStream::Send() {
  SendResult last;
  Clock::time_point tick = Clock::now() + kTick;
  while (Running()) {
    if (in_) {
      std::optional<storage::ReportPtr> r = in_->PopUntil(tick);
      if (r) {
        if (*r) last = SendReport(**r);
      } else if (in_->Drained()) {
        break;
      }
    } else {
      std::this_thread::sleep_until(tick);
    }
    if (Clock::now() < tick) continue;
    tick = Clock::now() + kTick;
    Control();
    if (reliable().MCID.load() < reliable().LSID.load()) {
      // A nudge that is lost is written again at the next tick; a fatal
      // socket error is the socket's own, and every loop sees it.
      if (reliable::Scene b = LastSentBytes()) (void)socket().Write(*b);
    }
  }
  const bool last_words = BeforeEnd();
  // The end is kept before it is written, and FinilizeSend writes it again
  // until the peer has processed it; what fails for good fails there too.
  (void)SendEOF();
  // Its answer tells that the end was processed: asked for at once rather
  // than a tick later, it lets both sides leave that much sooner.
  Control();
  const Status fin = FinilizeSend(false);
  // A session that ended under the stream leaves FinilizeSend at once:
  // its last words would go out once, and one lost datagram would leave
  // the peer without them.
  if (last_words && session().Exited.load()) Linger();
  const Status ex = Exception();
  auto rec = session().Log.Debug();
  rec.Int("lid", reliable().LID.load());
  if (!ex.ok()) rec.Err(ex.error);
  rec.Msg(done_message_);
  AfterEnd();
  return {last.n, fin};
}

// ---- listing ----------------------------------------------------------------------------

bool Listed(const db::Session& s, uint8_t ftype) {
  if (s.Localhost || ftype == partree::kKindFolder || !s.Spec) return false;
  const settings::TransferSpecSettings& t = s.Spec->TransferSpecSettings;
  return t.ReportFile.value_or(false) || t.BroadcatFile.value_or(false);
}

db::TransferFile FileEntry(const db::Session& s, const structs::ReportPacket& r) {
  db::TransferFile f;
  f.Path = r.Path;
  f.Size = r.Size;
  f.MTime = r.MTime;
  f.Err = r.Err;
  switch (r.FType) {
    case partree::kKindFolder:
      f.FileType = "folder";
      f.MTime.reset();
      break;
    case partree::kKindFile:
      f.FileType = "file";
      break;
    case partree::kKindLink:
      f.FileType = "link";
      break;
    default:
      f.FileType = "irregular";
  }
  f.TransferID = s.TransferID;
  f.Domain = s.Domain;
  f.AuthorizedBy = s.AuthorizedBy;
  return f;
}

// ---- the report tunnel ----------------------------------------------------------------

ReportTunnel::ReportTunnel(Setup s, std::shared_ptr<ReportQueue> in,
                           std::shared_ptr<partree::Partree> ref,
                           std::shared_ptr<RemoveQueue> rmr)
    : ReportStream(std::move(s), std::move(in), "report send done"),
      ref_(std::move(ref)),
      rmr_(std::move(rmr)) {}

void ReportTunnel::Sent(const structs::ReportPacket& r) {
  if (!r.Err.empty()) reportedErr_ = r.Err;
  // The receiving side lists the files it wrote.
  if (!Listed(session(), r.FType)) return;
  if (db::ProgressBar* p = session().RunProgress(); p && p->FileList) {
    p->FileList->Push(FileEntry(session(), r));
  }
}

bool ReportTunnel::BeforeEnd() {
  const std::string err = session().Err.str();
  // An error that came from the peer is no news there.
  if (err.empty() || err == reportedErr_ || err.starts_with(reliable::kRemotePrefix)) return false;
  structs::ReportPacket r;
  r.Err = err;
  (void)SendReport(r);
  return true;
}

void ReportTunnel::CloseFileList() {
  if (db::ProgressBar* p = session().RunProgress(); p && p->FileList) p->FileList->Close();
}

void ReportTunnel::AfterEnd() { CloseFileList(); }

void ReportTunnel::Process(std::span<const uint8_t> packet) {
  if (packet.size() < structs::kPacketHeaderSize) return;
  switch (packet[1]) {
    case kKindReport: {
      structs::ReportPacket r;
      if (r.Unmarshal(packet) == 0) return;
      // A report of no file, from no tree, is how the peer's session
      // ended: its own error, told as the peer's.
      if (!r.Err.empty() && r.FID == 0 && r.From == 0) {
        session().SetErr(std::string(reliable::kRemotePrefix) + r.Err, "report");
        return;
      }
      if (!r.Err.empty()) session().SetErr(r.Err, "report");
      if (!ref_) return;
      partree::PartINode* node = ref_->GetPath(r.FID);
      if (!node) return;
      r.FType = node->Kind.load();
      r.Path = node->Path;
      if (!r.Err.empty()) {
        ref_->SetNodeErr(node, partree::MakeError(r.Err));
        return;
      }
      if (Listed(session(), r.FType)) {
        if (db::ProgressBar* p = session().RunProgress(); p && p->FileList) {
          p->FileList->Push(FileEntry(session(), r));
        }
      }
      // The file was looked up in the main tree, and only a file the
      // destination holds whole may go; a report that names another tree
      // would point the remover at paths nobody wrote.
      if (rmr_ && r.Merged && r.From == storage::kTreeMain) {
        rmr_->Push(std::make_shared<structs::ReportPacket>(std::move(r)));
      }
      return;
    }
    case reliable::kKindEOF: {
      reliable().ProcessDone = 1;
      reliable::ControlPacket c;
      if (c.Unmarshal(packet)) {
        if (db::ProgressBar* p = session().RunProgress()) {
          p->WrittenBytes = c.Progress.WrittenBytes;
          p->WrittenFiles = c.Progress.WrittenFiles;
          p->WrittenLinks = c.Progress.WrittenLinks;
          p->MadeFolders = c.Progress.MadeFolders;
        }
      }
      if (rmr_) rmr_->Close();
      CloseFileList();
      session().Log.Debug().Msg("report process EOF");
      return;
    }
    default:
      return;
  }
}

// ---- the remove-after tunnel ----------------------------------------------------------

ReportRemoverTunnel::ReportRemoverTunnel(Setup s, std::shared_ptr<ReportQueue> in,
                                         std::shared_ptr<partree::Partree> ref,
                                         std::shared_ptr<partree::PathRebuilder> path_rebuilder)
    : ReportStream(std::move(s), std::move(in), "remover send done"),
      ref_(std::move(ref)),
      pathRebuilderRef_(std::move(path_rebuilder)) {}

bool ReportRemoverTunnel::BeforeEnd() {
  reliable().LID = reliable().LSID.load();
  return false;
}

void ReportRemoverTunnel::Process(std::span<const uint8_t> packet) {
  if (packet.size() < structs::kPacketHeaderSize) return;
  switch (packet[1]) {
    case kKindReport: {
      structs::ReportPacket r;
      if (r.Unmarshal(packet) == 0) return;
      if (!r.Err.empty()) session().SetErr(r.Err, "remover after report");
      if (r.From == storage::kTreeResume && pathRebuilderRef_) {
        partree::CheckPathInfoPtr cpi = pathRebuilderRef_->GetCPI(r.FID);
        if (!cpi) return;
        if (!r.Err.empty()) {
          pathRebuilderRef_->SetErr(r.FID, partree::MakeError(r.Err));
          session().Log.Error().Str("path", cpi->Path).Err(r.Err).Msg("remove after report");
        }
        TraceRemoval(session(), cpi->Path, r.Err);
      } else if (r.From == storage::kTreeMain && ref_) {
        // FID is the sending side's id of the file, RFID this side's own,
        // which the writer put into its report.
        partree::PartINode* node = ref_->GetPath(r.RFID);
        if (!node) return;
        const std::string& path = node->SRC.empty() ? node->Path : node->SRC;
        if (!r.Err.empty()) {
          ref_->SetNodeErr(node, partree::MakeError(r.Err));
          session().Log.Error().Str("path", path).Err(r.Err).Msg("remove after report");
        }
        TraceRemoval(session(), path, r.Err);
      }
      return;
    }
    case reliable::kKindEOF:
      reliable().ProcessDone = 1;
      session().Log.Debug().Msg("remover process EOF");
      return;
    default:
      return;
  }
}

// ---- construction ---------------------------------------------------------------------

Result<std::unique_ptr<ReportTunnel>> NewReportTunnel(const run::Run& r, uint8_t tunnel,
                                                      std::shared_ptr<ReportQueue> in,
                                                      std::shared_ptr<partree::Partree> ref,
                                                      std::shared_ptr<hznetwork::Socketer> soc) {
  auto setup = reliable::NewReliableTunnel(r, tunnel, std::move(soc));
  if (!setup.ok()) return setup.status();
  return std::make_unique<ReportTunnel>(std::move(*setup), std::move(in), std::move(ref),
                                        r.remover);
}

Result<std::unique_ptr<ReportRemoverTunnel>> NewReportRemoverTunnel(
    const run::Run& r, std::shared_ptr<ReportQueue> in,
    std::shared_ptr<partree::Partree> ref, std::shared_ptr<partree::PathRebuilder> path_rebuilder,
    std::shared_ptr<hznetwork::Socketer> soc) {
  auto setup = reliable::NewReliableTunnel(r, kRemoverTunnel, std::move(soc));
  if (!setup.ok()) return setup.status();
  return std::make_unique<ReportRemoverTunnel>(std::move(*setup), std::move(in), std::move(ref),
                                               std::move(path_rebuilder));
}

}  // namespace brimlet::xfer::tunnels::report
