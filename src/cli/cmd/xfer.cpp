/*
 * Runs one transfer in this process from a JSON spec given on the command line. The action
 * registers the storage kinds, then initDaemonCMD decodes and checks the spec, authorizes it and
 * builds the sessions, and one thread per session runs a client. These threads, their progress
 * threads and the signal thread meet in one process-wide state: the session status tells them
 * whether to go on, and the exit code collects failures. The session list must be complete before
 * signals are hooked, because the callback walks it. A run that gets through setup ends in
 * EndProcess.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "authauth/authorize.h"
#include "cli/cmd/cmd.h"
#include "client/client.h"
#include "config/config.h"
#include "db/operator.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/transfer.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/tasks.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "structs/timefmt.h"
#include "structs/uid.h"
#include "xfer/local/local.h"
#include "xfer/s3/s3.h"
#include "xfer/storage/workers.h"

namespace brimlet::cli::cmd {
namespace {

// The process-wide state of one xfer run.
struct XferState {
  std::shared_ptr<db::Transfer> transfer;
  // Filled by popSessions together with sessions, one entry each at the same index, before the run
  // threads start.
  std::vector<client::Records> runs;
  std::vector<std::shared_ptr<db::Session>> sessions;
  // Goes from 0 to 1 only.
  std::atomic<int> exitCode{0};
};

XferState& X() {
  static XferState x;
  return x;
}

// _exit skips static destructors, so threads still running do not lose the state they use. The
// logger is closed by hand because no destructor will do it.
[[noreturn]] void EndProcess(int code) {
  logger::Get()->Close();
  _exit(code);
}

// A side's missing token from the configuration keys: a user (with its
// password) wins over a token key; a token in the spec wins over both.
void overwriteSide(db::SecretToken& token, std::string_view side) {
  if (!token.empty()) return;
  config::ContextI& ctx = config::Process();
  const std::string side_s(side);
  const std::string user = ctx.GetString(side_s + "_user");
  if (!user.empty()) {
    const std::string pass = ctx.GetString(side_s + "_password");
    // User ann with password pw is encoded as ann:pw, which gives Basic YW5uOnB3.
    token = db::SecretToken("Basic " + structs::Base64StdEncode(user + ":" + pass));
    return;
  }
  // Taken as it stands, with no scheme put in front.
  const std::string tok = ctx.GetString(side_s + "_token");
  if (!tok.empty()) token = db::SecretToken(tok);
}

void overwriteFromEnv(db::Transfer& t) {
  overwriteSide(t.Spec->Source.Token, "source");
  overwriteSide(t.Spec->Dest.Token, "dest");
}

logger::Logger SessionLogger(const std::string& id, settings::Layers layers) {
  logger::Logger l = logger::Get()->With().Str("session", id).Logger();
  l.SetLevel(settings::GetEqualLogLevel("EqualTransferLogLevel", layers));
  return l;
}

// The sessions of one run share one enqueue time: it names the run, so
// that the parts of a file split between them are joined as one.
std::shared_ptr<db::Session> MakeSession(const db::Transfer& t, int64_t index,
                                         structs::Time enqueued) {
  auto s = std::make_shared<db::Session>();
  // Parallel goes into the id, so its value must be settled before popSessions makes the sessions
  // that run.
  s->ID = db::SessionID(t.ID, index, t.Spec->Parallel);
  s->TransferID = t.ID;
  s->Spec = t.Spec;
  s->Createdby = t.Createdby;
  s->AuthorizedBy = t.AuthorizedBy;
  s->Lastupdatedby = t.Lastupdatedby;
  s->Domain = t.Domain;
  s->Initiator = t.Initiator;
  s->Createdat = t.Createdat;
  s->Lastupdatedat = t.Createdat;
  s->LastEnqueuedAt = enqueued;
  s->ConcurrentIdx = index;
  // Progressing and RunOne take any other status to mean that the session is over, so it has to
  // start as running.
  s->Status = db::TransferStatus::kRunning;
  s->AD = db::NewAD();
  // An aliasing pointer: it points at the bar inside AD but shares ownership of AD, so the bar
  // lives as long as either pointer is held.
  s->Progress = std::shared_ptr<db::ProgressBar>(s->AD, &s->AD->ProgressBar);
  return s;
}

// Needs the configured store to be in place, and must run before PostConf, which puts the id into
// the server id.
void loadKVClusterIDForXfer() {
  auto id = kv::GetKVClusterID(kv::kClusterIDKey);
  if (!id.ok()) logger::Fatal(PathError("GetKVClusterID", "", id.error()));
  SetClusterIDValue(*id);
}

// Makes Parallel sessions, at least one because initDaemonCMD has raised the value to 1; with 3
// they get indexes 0, 1 and 2. Storage and share must not be null, as their settings are read for
// each session's logger.
void popSessions(XferState& x, std::shared_ptr<const db::Storage> storage,
                 std::shared_ptr<const db::Share> share) {
  const db::Transfer& t = *x.transfer;
  const structs::Time enqueued = structs::Time::Now();
  for (int64_t i = 0; i < t.Spec->Parallel; ++i) {
    auto s = MakeSession(t, i, enqueued);
    s->Storage = storage;
    s->Share = share;
    s->Log = SessionLogger(s->ID, {storage->Settings, share->Settings, t.Spec->TransferSpecSettings});
    x.sessions.push_back(s);
    x.runs.push_back({x.transfer, s, storage, share});
  }
}

// Each SIGINT or SIGTERM aborts the transfer and its sessions; the third
// ends the process.
void ctrlCSessions() {
  // The count lives in the closure and needs no lock, since the callback runs on the one signal
  // thread.
  OnTerminateSignals([count = 0]() mutable {
    logger::Get()->Warn().Msg("Ctrl+C pressed in Terminal");
    XferState& x = X();
    x.transfer->Status = db::TransferStatus::kAborted;
    for (const auto& s : x.sessions) s->Status = db::TransferStatus::kAborted;
    // An aborted transfer did not complete: its status is 1.
    if (++count >= 3) EndProcess(1);
  });
}

void initDaemonCMD(const std::string& spec_text) {
  XferState& x = X();
  auto decoded = db::GetTransferFromRequestBody(spec_text);
  if (!decoded.ok()) logger::Fatal(decoded.error());
  x.transfer = std::make_shared<db::Transfer>(std::move(*decoded));
  db::Transfer& t = *x.transfer;
  // With an empty spec the checks below can report what is missing instead of following a null
  // pointer.
  if (!t.Spec) t.Spec = std::make_shared<db::Spec>();
  db::Spec& spec = *t.Spec;
  // Comes before the checks, so that a token from the configuration keys counts as given.
  overwriteFromEnv(t);

  if (spec.RemoteShare().empty()) logger::Fatal("", "remote share is required");
  if (spec.RemoteToken().empty()) logger::Fatal("", "remote token is required");
  if (spec.Source.Paths.empty() && spec.Source.PathPairs.empty()) {
    logger::Fatal("", "source paths or path pairs is required");
  }
  if (Status s = xfer::storage::SpecPathsCheck(spec); !s.ok()) logger::Fatal(s.error);
  // Zero, negative values and 1 all end as 1, the smallest count for which popSessions makes a
  // session.
  if (spec.Parallel < 2) spec.Parallel = 1;

  t.ID = "tr." + structs::NewUID().String();
  // This process initiates the transfer, whatever the spec text says: the
  // sides of its sessions follow from it.
  t.Initiator = true;
  t.Createdat = structs::Time::Now();
  t.Lastupdatedat = t.Createdat;

  std::string log_path = spec.TransferSpecSettings.EqualTransferLogPath.value_or("");
  if (log_path.empty()) log_path = "stdout";
  // Replaces the logger that PreConf installed. It has to come before SessionLogger is called,
  // since that derives from the current logger.
  logger::Set(logger::New(log_path, logger::LogLevel::Debug, false, 0, 0, 1000, true));

  // Serves authorization and its log lines only. It is not added to the session list, so no client
  // runs it and a signal does not mark it.
  auto auth = MakeSession(t, 0, structs::Time::Now());
  auth->Log = SessionLogger(auth->ID, {});

  if (!spec.LocalShare().empty()) {
    if (spec.LocalToken().empty()) auth->Log.Fatal().Msg("local token is required");
    // The store has to be chosen before the cluster id is read from it.
    db::UseConfiguredStore();
    (void)db::InstallOperator(db::NewETCDDBOperatorImpl());
    loadKVClusterIDForXfer();
  } else {
    // Nothing is recorded, and the node's storage path filters do not
    // apply to a transfer that names no local share.
    if (auto layer = settings::ConfigLayer()) {
      auto next = std::make_shared<settings::GlobalSettings>(*layer);
      if (next->GlobalStorageSettings) next->GlobalStorageSettings->GlobalStoragePrefixes.reset();
      settings::SetConfigLayer(std::move(next));
    }
    // A spec that asks for 4 sessions still gets one here; popSessions reads the value afterwards.
    spec.Parallel = 1;
  }

  // Yields the storage and share that popSessions hands to every session, so no session can be
  // built before it succeeds.
  auto target = authauth::AASession(*auth, t);
  if (!target.ok()) auth->Log.Fatal().Err(target.error()).Msg("");
  popSessions(x, target->storage, target->share);
  PostConf(t.ID);
  // Until this call the two signals keep the effect they had before, which by default ends the
  // process at once.
  ctrlCSessions();
}

// Ends in one of two ways: an abort changes the status, which is noticed at the next turn of the
// loop, or RunOne requests a stop, which also interrupts the sleep.
void Progressing(std::shared_ptr<db::Session> s, std::stop_token stop) {
  while (s->Status == db::TransferStatus::kRunning && !stop.stop_requested()) {
    // A stop cuts the second short; the last figures are logged still.
    restful::SleepFor(stop, std::chrono::seconds(1));
    // The bar may be null, and then this turn logs nothing. The figures are computed first because
    // the logged text is made from them.
    if (db::ProgressBar* p = s->RunProgress()) {
      p->ComputeProgress();
      s->Log.Info().RawJSON("progress", p->String()).Msg("");
    }
  }
}

void RunOne(client::Records records) {
  // Taken out before the records are moved into the client, because the session is needed until
  // the end of the function.
  std::shared_ptr<db::Session> s = records.session;
  std::jthread progress([s](std::stop_token stop) { Progressing(s, stop); });
  client::Client c(std::move(records));
  auto r = c.Hello();
  XferState& x = X();
  // Only ever set to 1, so one failed session is enough and the order in which the threads finish
  // does not matter.
  if (!r.ok()) x.exitCode = 1;
  if (s->Status == db::TransferStatus::kRunning) {
    s->Status = db::TransferStatus::kCompleted;
  } else {
    // Aborted by a signal: whatever Hello says, the transfer is not done.
    x.exitCode = 1;
  }
  progress.request_stop();
  // Waiting here keeps the two threads from computing the same bar at once and makes the final
  // figures the last ones logged.
  progress.join();
  if (db::ProgressBar* p = s->RunProgress()) {
    p->ComputeProgress();
    s->Log.Info().RawJSON("final progress", p->String()).Msg("");
  }
}

}  // namespace

void AddXfer(Command& root) {
  // The width 27 leaves four spaces after the longest name, BRIMLET_SOURCE_PASSWORD, which has 23
  // characters.
  auto c = std::make_unique<Command>(
      "xfer", "command line tool for transfer upload/download",
      EnvironmentHelp(27, {
          {"BRIMLET_HOME", "brimlet home directory which overwrites config file and json"},
          {"BRIMLET_PASSPHRASE", "passphrase of the private key"},
          {"BRIMLET_SOURCE_USER", "id of the local login user"},
          {"BRIMLET_SOURCE_PASSWORD", "password of the local login user"},
          {"BRIMLET_DEST_USER", "id of the remote login user"},
          {"BRIMLET_DEST_PASSWORD", "password of the remote login user"},
          {"BRIMLET_SOURCE_TOKEN", "basic/bearer token of the local login"},
          {"BRIMLET_DEST_TOKEN", "basic/bearer token of the remote login"},
      }));
  auto spec = c->Flags().String("spec", 's', "", "transfer spec json");
  c->MarkRequired("spec");
  config::Process().BindFlag("spec", spec);
  c->SetAction([spec](Command&, const std::vector<std::string>&) -> Status {
    xfer::local::RegisterLocalStorage();
    xfer::s3::RegisterS3Storage();
    initDaemonCMD(spec->str);
    XferState& x = X();
    {
      // The inner scope is the wait: destroying the vector joins each thread, so the exit code is
      // read after every session has ended. RunOne takes no stop token, so the stop request made
      // on destruction does not cut a transfer short.
      std::vector<std::jthread> runs;
      for (const client::Records& r : x.runs) {
        runs.emplace_back(RunOne, r);
      }
    }
    // Does not return, which is why the lambda has no return statement here.
    EndProcess(x.exitCode.load());
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
