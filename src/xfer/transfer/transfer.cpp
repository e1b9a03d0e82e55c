#include "xfer/transfer/transfer.h"


namespace brimlet::xfer::transfer {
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

Result<std::unique_ptr<Transfer>> Transfer::New(std::shared_ptr<config::ContextI> ctx) {
  if (!ctx) return Status::Err("no session");
  auto sess = config::SharedFrom<db::Session>(*ctx, "session");
  if (!sess) return Status::Err("no session");
  std::unique_ptr<Transfer> t(new Transfer());
  t->ctx_ = ctx;
  t->sess_ = sess;
  t->remoteSide_ = ctx->GetBool("remoteSide");
  t->storagesystem_ = config::SharedFrom<storage::StorageI>(*ctx, "storagesystem");
  t->conn_ = sess->Conn ? sess->Conn : config::SharedFrom<hznetwork::Socketer>(*ctx, "conn");
  t->reportIn_ = std::make_shared<storage::ReportQueue>();
  t->packetCache_ = std::make_shared<partree::BufferPool>(kPacketPool);
  t->readerCache_ = std::make_shared<partree::BufferPool>(kReaderPool);
  t->rebuildCache_ = std::make_shared<partree::BufferPool>(kRebuildPool);
  t->rcvCache_ = std::make_shared<partree::BufferPool>(kReceivePool);
  ctx->Set("reportPacketChan", t->reportIn_);

  Status first;
  const logger::Logger& log = sess->Log;
  auto step = [&](const Status& s, std::string_view msg) {
    if (s.ok()) return true;
    log.Error().Err(s.error).Msg(msg);
    first = s;
    return false;
  };
  hznetwork::Socketer* c = t->conn_.get();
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
  if (!sess_ || !sess_->Spec) return Mode::kNone;
  return ChooseMode(*sess_->Spec, remoteSide_);
}

Status Transfer::Run() {
  const Mode m = mode();
  if (m == Mode::kNone) return Status::OK();
  const logger::Logger& log = sess_->Log;
  log.Info().Msg(StartMessage(m));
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
  log.Info().Msg(FinishMessage(m));
  return s;
}

// The stages of the data path are not in this build yet: a run says so
// instead of moving nothing and reporting success.
Status Transfer::send(bool) {
  return Status{501, "session pipeline: the data path is not built"};
}

Status Transfer::receive(bool) {
  return Status{501, "session pipeline: the data path is not built"};
}

}  // namespace brimlet::xfer::transfer
