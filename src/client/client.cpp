/*
 * Carries out one transfer as the side that dials. Run::Go checks the records, prepares the
 * storage back-end, dials the far node, sends it the token and the session, judges the answer and
 * then runs the pipeline to its end. Each step fills fields of the shared run_ object that the
 * pipeline is made from, so the order of the steps matters. Failures leave through Fail, which
 * records them in the session, and Run's destructor closes the socket and ends the session on
 * every way out.
 */
#include "client/client.h"

#include <exception>

#include "authauth/feature.h"
#include "certificate/certificate.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "dtls/dtls.h"
#include "settings/settings.h"
#include "structs/semver.h"
#include "structs/timefmt.h"
#include "v1/v1.h"
#include "xfer/run/run.h"
#include "xfer/speedo/speedo.h"
#include "xfer/storage/paths.h"
#include "xfer/tools/tools.h"
#include "xfer/transfer/transfer.h"

namespace brimlet::client {
namespace {

// Truncates towards zero, so 1.9 ms is logged as 1.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

constexpr std::string_view kNoAnswer = "server request message invalid";
constexpr std::string_view kTimeoutText = "request timeout";
constexpr std::string_view kRemote = "request remote: ";

// Everything one run holds, released in the order the way out needs.
class Run {
 public:
  explicit Run(Records records) : records_(std::move(records)) {}
  // Also runs on success and when an exception unwinds, so a socket returned by Go has already
  // been completed by the time the caller of Hello gets it.
  ~Run() {
    // The socket closes first, so every stage reading it ends; then the
    // exit flag stops what still watches the session.
    if (conn_) (void)conn_->Complete(sess_ ? sess_->Log : *logger::Get());
    if (sess_) {
      sess_->Exit();
      sess_->Log.Info().Msg("finished");
    }
  }

  Result<std::shared_ptr<hznetwork::Socketer>> Go();

 private:
  // A failure: its text becomes the session's error (logged unless
  // `quiet`), with the socket when one was dialled.
  Result<std::shared_ptr<hznetwork::Socketer>> Fail(Status s, std::string_view message = "",
                                                    bool quiet = false) {
    // Keeps a failure from looking like a success. The text is filled first because it quotes the
    // code as it came in; after that a code below 400 becomes 500.
    if (s.error.empty()) s.error = "transfer failed with status " + std::to_string(s.code);
    if (s.code < 400) s.code = 500;
    if (sess_) {
      if (quiet) {
        sess_->Err = s.error;
      } else {
        sess_->SetErr(s.error, message);
      }
    }
    // The result then holds a socket and a failed status together, so a caller must test the
    // status and not the presence of a value.
    if (conn_) return Result<std::shared_ptr<hznetwork::Socketer>>(conn_, std::move(s));
    return Result<std::shared_ptr<hznetwork::Socketer>>(std::move(s));
  }

  Records records_;
  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<hznetwork::Socketer> conn_;
  std::shared_ptr<dtls::Hello> hello_;
  std::shared_ptr<dtls::Requester> requester_;
  // What the pipeline is made from, filled as the steps get it.
  std::shared_ptr<xfer::run::Run> run_ = std::make_shared<xfer::run::Run>();
};

Result<std::shared_ptr<hznetwork::Socketer>> Run::Go() {
  sess_ = records_.session;
  const auto& tran = records_.transfer;
  const auto& storage = records_.storage;
  const auto& share = records_.share;
  // Returns directly, as without a session there is nowhere to record the error.
  if (!sess_) return Status::Err("client: no session");
  if (!sess_->Spec) return Fail(Status{400, "session has no spec"});
  if (!tran) return Fail(Status::Err("client: no transfer"));
  if (!storage || !share) return Fail(Status::Err("client: no storage or share"));
  if (!sess_->AD) sess_->AD = db::NewAD();
  if (!sess_->Progress) {
    // An aliasing pointer: it points at the bar inside AD but shares ownership of AD, so the bar
    // cannot outlive the object that contains it.
    sess_->Progress = std::shared_ptr<db::ProgressBar>(sess_->AD, &sess_->AD->ProgressBar);
  }
  db::Spec& spec = *sess_->Spec;

  sess_->Log.Info().Msg("started");
  sess_->LastStartedAt = structs::Time::Now();

  if (Status s = authauth::FeatureAllowedLocal(*sess_); !s.ok()) return Fail(std::move(s));

  // The back-end's writers put their reports on the run's queue.
  run_->reports = std::make_shared<xfer::storage::ReportQueue>();
  auto fs = xfer::tools::GetStorageSystem({storage, share, sess_, run_->reports});
  // Three separate cases: a failed status, a good status without a value, and a value that is a
  // null pointer. Only the first brings its own text.
  if (!fs.ok() || !fs.has_value() || !*fs) {
    return Fail(fs.ok() ? Status::Err("no storage back-end") : fs.status());
  }
  std::shared_ptr<xfer::storage::StorageI> backend = *fs;
  if (spec.Action == db::TransferAction::kUpload && !spec.Source.CD.empty()) {
    if (!spec.Source.Share.empty()) {
      // With a share named, the dot folder must be reachable under the back-end's current
      // directory. This has to precede SetCD, which changes the directory GetCD returns.
      auto st = backend->Stat(xfer::storage::Join(backend->GetCD(), xfer::storage::kDotFolder));
      if (!st.ok()) return Fail(st.status());
    }
    if (Status s = backend->SetCD(spec.Source.CD); !s.ok()) return Fail(std::move(s));
  }
  run_->backend = backend;

  if (spec.Source.Filters) {
    // Filters and token are both dealt with before the dial, so an error in either ends the run
    // without touching the network.
    if (Status s = spec.Source.Filters->CompileFilters(); !s.ok()) return Fail(std::move(s));
  }

  auto token = parseRemoteTok(*tran);
  if (!token.ok()) return Fail(token.status());

  // One key serves the whole run: the dial and the request below both use it, and the pipeline
  // gets it through run_.
  auto xpriv = dtls::XKey::Generate();
  if (!xpriv.ok()) return Fail(xpriv.status());
  run_->key = *xpriv;

  const settings::Duration dial_limit =
      settings::GetMinDuration("DialTimeout", {storage->Settings, share->Settings,
                                               spec.TransferSpecSettings});
  // Every knob of the run, the handshake's trust among them, as it begins.
  run_->knobs = xfer::run::ResolveKnobs(*sess_);
  dtls::Dialer dialer(sess_, spec.RemoteAddress, run_->knobs.Trust);
  auto won = dialer.Dial(sess_->Log, certificate::NodeCertificate(), *xpriv, 0,
                         std::chrono::nanoseconds(dial_limit.ns));
  // A missing hello is the sign of failure. The collected errors are joined with commas, "a,b" for
  // two; an empty list is reported as a dial timeout.
  if (!won.hello) {
    std::string text;
    for (const std::string& e : won.errors) {
      if (!text.empty()) text += ",";
      text += e;
    }
    if (text.empty()) text = "dial timeout";
    return Fail(Status::Err(std::move(text)), "dial");
  }
  hello_ = std::shared_ptr<dtls::Hello>(std::move(won.hello));
  // From here on Fail returns the socket with the error and the destructor closes it.
  conn_ = hello_->Conn;
  sess_->Loopback = hello_->Loopback;
  run_->conn = conn_;
  sess_->Log.Info()
      .Int("pmtu", static_cast<int64_t>(hello_->PMTU))
      .Int("mrtt", WholeMillis(hello_->MRTT))
      .Msg("local");
  sess_->PMTU = static_cast<int64_t>(hello_->PMTU);
  // The controller starts from the path's least round trip.
  if (conn_->Rtt()) conn_->Rtt()->SetMRtt(hello_->MRTT);

  // Two limits are kept: the session's comes from storage and share alone, while the one for the
  // spec and the speedo also counts the transfer's own settings.
  sess_->MaxRate = settings::GetMinRate("MaxRate", {storage->Settings, share->Settings});
  const settings::Rate spec_rate = settings::GetMinRate(
      "MaxRate", {storage->Settings, share->Settings, spec.TransferSpecSettings});
  spec.SetMaxRate(spec_rate);
  // The transfer may hold a Spec object of its own, apart from the session's; both must show the
  // same rate.
  if (tran->Spec && tran->Spec.get() != &spec) tran->Spec->SetMaxRate(spec_rate);
  if (sess_->Unfairness < 1) sess_->Unfairness = 20;
  auto sp = xfer::speedo::NewSpeedo(sess_, conn_, static_cast<double>(spec_rate.bps),
                                    sess_->Unfairness);
  if (!sp.ok()) return Fail(sp.status());
  run_->speedo = *sp;
  sess_->Log.Info().Str("remote_address", conn_->RemoteAddr().String()).Msg("hello");

  requester_ = std::shared_ptr<dtls::Requester>(
      dtls::Requester::Client(conn_, hello_.get(), *xpriv, sess_));
  // The session is serialised at this point, so changes made to it later are not part of the
  // request.
  const std::string payload = dtls::MakePayload(*token, sess_->ToJSON());
  Status rs = requester_->Reqest(payload, dtls::Deadline::In(kRequestTimeout));
  // A call that returned well without reaching status 1 counts as a timeout. The text must keep
  // the word "timeout", because the check below sorts errors by it.
  if (rs.ok() && requester_->Status.load() != 1) rs = Status::Err("request timeout/canceled");
  if (!rs.ok()) {
    if (rs.error.find("timeout") == std::string::npos) return Fail(std::move(rs));
    // An answer that opened leaves the agreed cipher behind.
    if (!requester_->AEAD) {
      return Fail(Status::Err(std::string(kNoAnswer)));
    }
    return Fail(Status::Err(std::string(kTimeoutText)));
  }

  const dtls::RequestMessage& answer = requester_->ServerRequestMessage;
  conn_->SetAEAD(requester_->AEAD);
  run_->requester = requester_;
  int64_t state = 0;
  std::string remote_err;
  // The refusal text starts at byte 8, so a 20-byte payload carries 12 characters of it. A payload
  // under 8 bytes leaves state 0 and no text, and ends as "request timeout".
  if (answer.Payload.size() >= 8) {
    db::ResponseToken rt;
    (void)rt.Unmarshal(answer.Payload);
    state = rt.State;
    remote_err = answer.Payload.substr(8);
  }
  if (state != 200) {
    if (remote_err.empty()) return Fail(Status::Err(std::string(kTimeoutText)));
    // The far node's status code travels with its text, so a caller can
    // tell a refusal (401, 403) from a failure.
    const int code = state >= 400 && state < 600 ? static_cast<int>(state) : 500;
    // State 403 with the text "denied" gives status 403 and "request remote: denied"; a state of
    // 12 or 700 gives 500.
    return Fail(Status{code, std::string(kRemote) + remote_err});
  }

  auto ver = structs::ParseSemVer(answer.Version);
  // Both version refusals use the quiet form: the text goes straight into the session's Err,
  // without SetErr.
  if (!ver.ok()) return Fail(Status::Err(std::string(kRemote) + ver.error()), "", true);
  sess_->Log.Info()
      .Str("ver", ver->String())
      .Str("local", conn_->LocalAddr().String())
      .Str("remote", conn_->RemoteAddr().String())
      .Msg("starting transfer");
  if (!ver->SameMajor(v1::Version())) {
    return Fail(Status::Err(std::string(kRemote) + "out of range version " + answer.Version), "",
                true);
  }

  conn_->PacketSize = static_cast<int64_t>(hello_->PMTU);
  run_->session = sess_;
  auto pipeline = xfer::transfer::Transfer::New(run_);
  // A good status without a value also lands here, and Fail turns it into a 500.
  if (!pipeline.ok() || !pipeline.has_value()) return Fail(pipeline.status());
  // The result is held until Stop has been called, so the pipeline is stopped after a failed run
  // as well.
  Status run = (*pipeline)->Run();
  (*pipeline)->Stop();
  if (!run.ok()) return Fail(std::move(run));
  return conn_;
}

}  // namespace

// Picks the token for the far side: the destination's for an upload, the source's for any other
// action. A transfer without a spec is answered with 400.
Result<db::Token> parseRemoteTok(const db::Transfer& t) {
  if (!t.Spec) return Status{400, "token is malformed"};
  const db::SecretToken& tok =
      t.Spec->Action == db::TransferAction::kUpload ? t.Spec->Dest.Token : t.Spec->Source.Token;
  return tok.Parse();
}

Client::Client(Records records) : records_(std::move(records)) {}

Result<std::shared_ptr<hznetwork::Socketer>> Client::Hello() {
  try {
    // Built inside the try block, so its destructor has finished before the handler below turns an
    // exception into a status.
    Run run(records_);
    return run.Go();
  } catch (const std::exception& e) {
    return Status::Err(std::string("client: ") + e.what());
  }
}

}  // namespace brimlet::client
