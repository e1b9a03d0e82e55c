#include "xfer/transfer/transfer.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <initializer_list>

#include "db/session.h"
#include "xfer/decrypt/decrypt.h"
#include "xfer/encrypter/encrypter.h"
#include "xfer/partree/reloader.h"
#include "xfer/receive/receive.h"
#include "xfer/tunnels/prime/prime.h"
#include "xfer/tunnels/report/report.h"
#include "xfer/tunnels/resume/resume.h"
#include "xfer/utils/utils.h"


namespace brimlet::xfer::transfer {
namespace {

Status First(std::initializer_list<Status> all) {
  for (const Status& s : all) {
    if (!s.ok()) return s;
  }
  return {};
}

// A stage that could not be made: 500 with its text.
template <class T>
Status Made(const Result<T>& r, std::string_view what) {
  if (r.ok() && r.has_value() && *r) return {};
  if (!r.ok()) return r.status();
  return Status::Err(std::string(what) + ": not made");
}

}  // namespace

Transfer::Transfer() = default;
Transfer::~Transfer() { Stop(); }
Transfer::GiveBackMemory::~GiveBackMemory() { malloc_trim(0); }
Mode ChooseMode(const db::Spec& spec, bool remote_side) {
  const bool resume = spec.ResumeLevel != settings::ResumeLevel::None;
  bool sends;
  switch (spec.Action) {
    case db::TransferAction::kUpload:
      sends = !remote_side;
      break;
    case db::TransferAction::kDownload:
      sends = remote_side;
      break;
    default:
      return Mode::kNone;
  }
  if (sends) return resume ? Mode::kResumeSend : Mode::kSend;
  return resume ? Mode::kResumeReceive : Mode::kReceive;
}

std::string_view StartMessage(Mode m) {
  switch (m) {
    case Mode::kSend: return "start sending";
    case Mode::kReceive: return "start receiving";
    case Mode::kResumeSend: return "start resume sending";
    case Mode::kResumeReceive: return "start resume receiving";
    case Mode::kNone: break;
  }
  return "";
}

std::string_view FinishMessage(Mode m) {
  switch (m) {
    case Mode::kSend: return "finished sending";
    case Mode::kReceive: return "finished receiving";
    case Mode::kResumeSend: return "finished resume sending";
    case Mode::kResumeReceive: return "finished resume receiving";
    case Mode::kNone: break;
  }
  return "";
}

Result<std::unique_ptr<Transfer>> Transfer::New(std::shared_ptr<run::Run> run) {
  if (!run || !run->session) return Status::Err("no session");
  std::unique_ptr<Transfer> t(new Transfer());
  t->run_ = std::move(run);
  run::Run& r = *t->run_;
  if (!r.reports) r.reports = std::make_shared<storage::ReportQueue>();
  t->packetCache_ = std::make_shared<partree::BufferPool>(kPacketPool);
  // The block pools draw on what earlier transfers left in the process's
  // reserve: a transfer's first session then fills no fresh memory.
  t->readerCache_ =
      std::make_shared<partree::BufferPool>(kReaderPool, &partree::BlockReserve::Process());
  t->rebuildCache_ =
      std::make_shared<partree::BufferPool>(kRebuildPool, &partree::BlockReserve::Process());
  t->rcvCache_ = std::make_shared<partree::BufferPool>(kReceivePool);

  Status first;
  const logger::Logger& log = r.session->Log;
  auto step = [&](const Status& s, std::string_view msg) {
    if (s.ok()) return true;
    log.Error().Err(s.error).Msg(msg);
    first = s;
    return false;
  };
  hznetwork::Socketer* c = r.conn.get();
  if (!c) {
    step(Status::Err("no socket"), "SetNonblock");
  } else if (step(c->SetNonblock(false), "SetNonblock") &&
             step(c->SetTimeout(1, 0), "SetTimeout")) {
    auto rd = c->SetReadBuffer(kSocketBuffer);
    if (step(rd.status(), "SetReadBuffer")) {
      log.Debug().Int("read_buffer", *rd).Msg("remote");
      auto wr = c->SetWriteBuffer(kSocketBuffer);
      if (step(wr.status(), "SetWriteBuffer")) {
        log.Debug().Int("write_buffer", *wr).Msg("remote");
      }
    }
  }
  return Result<std::unique_ptr<Transfer>>(std::move(t), std::move(first));
}

Mode Transfer::mode() const {
  if (!run_ || !run_->session || !run_->session->Spec) return Mode::kNone;
  return ChooseMode(*run_->session->Spec, run_->remote_side);
}

Status Transfer::Run() {
  const Mode m = mode();
  if (m == Mode::kNone) return Status::OK();
  const logger::Logger& log = session()->Log;
  log.Info().Msg(StartMessage(m));
  const std::string err_before = session()->Err.str();
  Status s;
  try {
    switch (m) {
      case Mode::kSend: s = send(false); break;
      case Mode::kResumeSend: s = send(true); break;
      case Mode::kReceive: s = receive(false); break;
      case Mode::kResumeReceive: s = receive(true); break;
      case Mode::kNone: break;
    }
  } catch (const std::exception& e) {
    s = Status::Err(std::string("session pipeline: ") + e.what());
  }
  // A sending side that ended its session with an error of this run (its
  // watchdog) tells the far side why before the socket closes; the
  // receiving side's report stream does the same on its way out.
  if (mt_ && mt_->reloader() && session()->Exited.load() && session()->Err.str() != err_before) {
    mt_->SendClosingError();
  }
  // A stage that recorded an error while the run went on (a file the far
  // side could not write, a source that could not be read) fails the run.
  if (s.ok()) {
    const std::string err_after = session()->Err.str();
    if (!err_after.empty() && err_after != err_before) s = Status::Err(err_after);
  }
  stopWatchdog();
  log.Info().Msg(FinishMessage(m));
  return s;
}

void Transfer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopWatchdog();
  if (run_) run_->session->Exit();
  // The receiving task waits up to a second for a datagram; the run is
  // over, so it need not.
  if (run_ && run_->conn) run_->conn->StopReads();
  if (reloader_) reloader_->Stop();
  if (rebuilder_) rebuilder_->Stop();
  if (run_) run_->reports->Close();
  for (std::jthread* t :
       {&rtSend_, &rmtSend_, &ptSend_, &atSend_, &writerFinish_, &rmWork_, &popPaths_}) {
    if (t->joinable()) t->join();
  }
  if (rx_) rx_->Join();
  if (receiver_) receiver_->Join();
  if (dec_) dec_->Join();
  if (mt_) mt_->JoinDeposit();
  if (enc_) enc_->Join();
  // The workers' own tasks end with the exit flag; their destructors join.
  finder_.reset();
  reader_.reset();
  writer_.reset();
  checker_.reset();
}

Status Transfer::startRemover(storage::TreeMap trees) {
  auto removed = std::make_shared<storage::ReportQueue>();
  remover_ = std::shared_ptr<storage::RemoverI>(backend().GetRemover(std::move(trees), removed));
  if (!remover_) return Status::Err("remove after: no remover");
  // The report and path answer tunnels made next feed it.
  run_->remover = remover_;
  auto rmt = tunnels::report::NewReportRemoverTunnel(*run_, removed, nullptr, nullptr, run_->conn);
  if (Status s = Made(rmt, "remover tunnel"); !s.ok()) return s;
  rmt_ = std::move(*rmt);
  rmtSend_ = std::jthread([this] { rmtSent_ = rmt_->Send().status; });
  rmWork_ = std::jthread([r = remover_] { r->Work(); });
  return {};
}

void Transfer::startWatchdog(std::chrono::nanoseconds socket_timeout) {
  if (watchdog_ || !session()->AD) return;
  const db::ProgressBar& p = session()->AD->ProgressBar;
  watchdog_ = std::make_unique<Watchdog>(Watchdog::Hooks{
      // Every count that moves while a healthy session works: what is
      // written, what a resumed run finds already there, what the walk
      // still finds before the first byte goes, and the data itself (sent
      // here, put together there). A slow session writes a whole block at
      // a time, which at a low rate takes longer than the time-out; its
      // data still flows, and a writer that is stuck soon stops that flow
      // too, as the sender waits for the writers to catch up.
      .moved =
          [&p] {
            return p.WrittenBytes.load() + p.WrittenFiles.load() + p.WrittenLinks.load() +
                   p.MadeFolders.load() + p.IdenticalBytes.load() + p.IdenticalFiles.load() +
                   p.FoundBytes.load() + p.FoundFiles.load() + p.FoundLinks.load() +
                   p.FoundFolders.load() + p.TransferredBytes.load() + p.AssembledBytes.load() +
                   p.RebuiltBytes.load();
          },
      .limit =
          [this, socket_timeout] {
            const hznetwork::RTT* rtt = run_->conn ? run_->conn->Rtt() : nullptr;
            const std::chrono::nanoseconds rto = rtt ? rtt->GetRTO() : std::chrono::nanoseconds(0);
            return std::max(10 * rto, socket_timeout);
          },
      .ended =
          [this] {
            return session()->Exited.load() ||
                   session()->Status.load() != db::TransferStatus::kRunning;
          },
      .stalled =
          [this](std::chrono::seconds quiet) {
            // A peer that told why its session ended is why nothing moves
            // here: its words stay this session's error. (A peer reached
            // through a relay or a filter may never answer with a refusal
            // that would end this side sooner.)
            if (!session()->Err.str().starts_with(tunnels::reliable::kRemotePrefix)) {
              session()->SetErr("stalled: nothing written for " + std::to_string(quiet.count()) + "s",
                                "watchdog");
            }
            session()->Exit();
          }});
}

void Transfer::stopWatchdog() {
  if (watchdog_) watchdog_->Stop();
}

Result<std::shared_ptr<structs::AEAD>> Transfer::cipher() const {
  if (!run_->backend) return Status::Err("session pipeline: no storage back-end");
  std::shared_ptr<structs::AEAD> aead = run_->conn ? run_->conn->SharedAEAD() : nullptr;
  if (!aead) return Status::Err("session pipeline: no session cipher");
  return aead;
}

Status Transfer::mainTunnel(int instate) {
  auto mt = tunnels::prime::MainTunnel::New(*run_, reloader_, rebuilder_, run_->conn, instate);
  if (Status s = Made(mt, "main tunnel"); !s.ok()) return s;
  mt_ = std::move(*mt);
  startWatchdog(mt_->SocketTimeout);
  auto rx = tunnels::prime::Rexer::New(*run_, run_->conn, mt_.get());
  if (Status s = Made(rx, "dispatcher"); !s.ok()) return s;
  rx_ = std::move(*rx);
  rx_->Register(rt_.get());
  return {};
}

Status Transfer::send(bool resume) {
  auto ready = cipher();
  if (!ready.ok()) return ready.status();
  std::shared_ptr<structs::AEAD> aead = *ready;
  const db::Spec& spec = *session()->Spec;

  // A resumed send files what it finds into the path tree (34); the
  // check answers move what must be sent into the main tree (103).
  tree_ = std::make_shared<partree::Partree>();
  if (resume) pathTree_ = std::make_shared<partree::Partree>();
  if (spec.Source.RemoveAfter) {
    storage::TreeMap trees{{storage::kTreeMain, tree_}};
    if (resume) trees.emplace(storage::kTreeResume, pathTree_);
    if (Status s = startRemover(std::move(trees)); !s.ok()) return s;
  }
  const std::shared_ptr<partree::Partree> found = resume ? pathTree_ : tree_;

  paths_ = std::make_shared<storage::PathList>(2, static_cast<size_t>(run_->knobs.NumberofFinders));
  const bool share_dir = backend().IsShareDir();
  const std::string cd = backend().GetCD();
  popPaths_ = std::jthread([p = paths_, s = session(), share_dir, cd] {
    utils::PopPaths(*p, *s, share_dir, cd);
  });
  finder_ = backend().GetFinder();
  if (!finder_) return Status::Err("session pipeline: no finder");
  finder_->Work(paths_, found);

  if (resume) {
    auto pt = tunnels::resume::NewPathTunnel(*run_, pathTree_, nullptr, run_->conn);
    if (Status s = Made(pt, "path tunnel"); !s.ok()) return s;
    pt_ = std::move(*pt);
    ptSend_ = std::jthread([this] { (void)pt_->Send(); });
  }
  auto rt = tunnels::report::NewReportTunnel(*run_, tunnels::report::kReportTunnel, nullptr,
                                             tree_, run_->conn);
  if (Status s = Made(rt, "report tunnel"); !s.ok()) return s;
  rt_ = std::move(*rt);
  if (resume) {
    auto at = tunnels::resume::NewPathAckTunnel(*run_, nullptr, pathTree_, tree_, tree_, run_->conn);
    if (Status s = Made(at, "path answer tunnel"); !s.ok()) return s;
    at_ = std::move(*at);
  }

  reloader_ = std::make_shared<partree::Reloader>(session(), tree_->Ranges(), packetCache_);
  // A spec path the finders could not take (an irregular file, a path out
  // of scope) is filed nowhere: its error reaches the far side only as
  // this side's last words before the end of data.
  reloader_->SetClosingError([found] { return found->LastSetErr(); });
  reader_ = backend().GetReader();
  if (!reader_) return Status::Err("session pipeline: no reader");
  const int read_state = reader_->Work(reloader_, 0, readerCache_);
  auto enc = encrypter::Encrypter::New(*run_, aead, packetCache_, readerCache_);
  if (Status s = Made(enc, "sealer"); !s.ok()) return s;
  enc_ = std::move(*enc);
  const int sealed = enc_->Work(reloader_, read_state);
  if (Status s = mainTunnel(read_state | sealed); !s.ok()) return s;
  if (pt_) rx_->Register(pt_.get());
  if (at_) rx_->Register(at_.get());
  if (rmt_) rx_->Register(rmt_.get());
  if (Status s = rx_->ReadWork(); !s.ok()) return s;

  const Status sent = mt_->Send().status;
  // The report stream ends once the far side has reported every file;
  // with remove-after the removal results close the run.
  const Status reported = rt_->FinilizeReceive(true);
  Status removed;
  if (rmt_) {
    if (rmtSend_.joinable()) rmtSend_.join();
    removed = First({rmtSent_, rmt_->FinilizeSend(true)});
  }
  return First({sent, reported, removed});
}

Status Transfer::receive(bool resume) {
  auto ready = cipher();
  if (!ready.ok()) return ready.status();
  std::shared_ptr<structs::AEAD> aead = *ready;
  const db::Spec& spec = *session()->Spec;

  run_->recv_side = true;
  auto rt = tunnels::report::NewReportTunnel(*run_, tunnels::report::kReportTunnel, run_->reports,
                                             nullptr, run_->conn);
  if (Status s = Made(rt, "report tunnel"); !s.ok()) return s;
  rt_ = std::move(*rt);
  rtSend_ = std::jthread([this] { rtSent_ = rt_->Send().status; });

  tree_ = std::make_shared<partree::Partree>();
  rebuilder_ = std::make_shared<partree::Rebuilder>(session(), tree_, rebuildCache_);
  if (Status s = mainTunnel(tunnels::prime::MainTunnel::kReady); !s.ok()) return s;
  if (resume) {
    // Every announced path is checked here and answered; the checker's
    // index turns the answers' ids back into paths.
    auto checks = std::make_shared<storage::CheckQueue>(kPathCheckQueueSize);
    auto pt = tunnels::resume::NewPathTunnel(*run_, nullptr, checks, run_->conn);
    if (Status s = Made(pt, "path tunnel"); !s.ok()) return s;
    pt_ = std::move(*pt);
    checker_ = backend().GetChecker();
    if (!checker_) return Status::Err("session pipeline: no path checker");
    pathRebuilder_ = std::make_shared<partree::PathRebuilder>();
    auto checked = checker_->Work(checks, pathRebuilder_, false);
    auto at = tunnels::resume::NewPathAckTunnel(*run_, checked, nullptr, nullptr, nullptr, run_->conn);
    if (Status s = Made(at, "path answer tunnel"); !s.ok()) return s;
    at_ = std::move(*at);
    atSend_ = std::jthread([this] { (void)at_->Send(); });
    rx_->Register(pt_.get());
    rx_->Register(at_.get());
  }
  if (spec.Source.RemoveAfter) {
    auto rmt = tunnels::report::NewReportRemoverTunnel(*run_, nullptr, tree_, pathRebuilder_,
                                                       run_->conn);
    if (Status s = Made(rmt, "remover tunnel"); !s.ok()) return s;
    rmt_ = std::move(*rmt);
    rx_->Register(rmt_.get());
  }

  auto dec = decrypt::Decrypter::New(*run_, aead, run_->conn);
  if (Status s = Made(dec, "opener"); !s.ok()) return s;
  dec_ = std::move(*dec);
  auto receiver = receive::Receiver::New(*run_, run_->conn);
  if (Status s = Made(receiver, "receiver"); !s.ok()) return s;
  receiver_ = std::move(*receiver);
  auto spare = std::make_shared<receive::BatchQueue>(kReceivePool);
  auto filled = receiver_->Recv(spare);
  auto opened = dec_->Work(filled);
  auto dispatched = rx_->Work(opened);
  mt_->DepositWork(dispatched, spare);

  writer_ = backend().GetWriter();
  if (!writer_) return Status::Err("session pipeline: no writer");
  (void)writer_->Work(rebuilder_, partree::kStateRebuilt, rebuildCache_);
  // Once every writer has ended, the report queue is closed and the
  // report stream can end.
  writerFinish_ = std::jthread([w = writer_.get()] { w->Finish(); });

  Status closing;
  if (rtSend_.joinable()) rtSend_.join();
  if (rmt_) {
    closing = First({rtSent_, rmt_->FinilizeReceive(true)});
  } else {
    closing = First({rtSent_, rt_->FinilizeSend(true)});
  }
  if (!closing.ok()) return closing;
  // The sender ends its streams only once it has heard that this side
  // processed their ends; the report exchange can finish before that
  // answer reached it, and a socket closed now would fail its last
  // control with a refusal. So this side stays until the sender has
  // stopped asking.
  if (Status s = mt_->FinilizeReceive(true); !s.ok()) return s;
  if (pt_) return pt_->FinilizeReceive(true);
  return {};
}

}  // namespace brimlet::xfer::transfer
