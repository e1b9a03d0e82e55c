#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/cmd/cmd.h"
#include "confile/confile.h"
#include "db/operator.h"
#include "db/user_cache.h"
#include "kv/kv.h"
#include "listener/listener.h"
#include "logger/logger.h"
#include "plugins/plugins.h"
#include "restful/restful.h"
#include "restful/transfer_bg.h"
#include "settings/settings.h"
#include "xfer/local/local.h"
#include "xfer/s3/s3.h"
#include "xfer/server/server.h"

namespace brimlet::cli::cmd {
namespace {

// The first SIGINT or SIGTERM ends the daemon at once with status 0.
void terminateListen() {
  OnTerminateSignals([] {
    plugins::setupGracefulShutdown();
    logger::Get()->Warn().Msg("Ctrl+C pressed in Terminal");
    _exit(0);
  });
}

void loadKVClusterID() {
  auto id = kv::GetKVClusterID(kv::kClusterIDKey);
  if (!id.ok()) logger::Fatal(PathError("GetKVClusterID", "", id.error()));
  SetClusterIDValue(*id);
}

void LoadDBConf() {
  db::UseConfiguredStore();
  (void)db::InstallOperator(db::NewETCDDBOperatorImpl());
  auto kind = settings::GetValue<settings::DBKind>("DBType").value_or(settings::DBKind::Self);
  if (kind == settings::DBKind::Self) db::Operator().StartDB();
  loadKVClusterID();
}

void initServer() {
  terminateListen();
  auto next = std::make_shared<confile::Confile>(*confile::Current());
  next->Role = confile::ServerRole::Daemon;
  confile::SetCurrent(next);
  LoadDBConf();
  PostConf("listen");
}

}  // namespace

void AddListen(Command& root) {
  auto c = std::make_unique<Command>(
      "listen", "restful service command",
      EnvironmentHelp(22, {{"BRIMLET_HOME", "brimlet home directory which overwrites config file and json"},
                           {"BRIMLET_PASSPHRASE", "passphrase of the private key  "}}));
  auto rest = c->Flags().Bool("rest", 'r', true, "start restful service");
  auto xfer = c->Flags().Bool("xfer", 'x', true, "start transfer service");
  c->SetAction([rest, xfer](Command&, const std::vector<std::string>&) -> Status {
    // The daemon's ports are taken before anything else starts: its start
    // connects to its store (and the embedded store to itself), and the
    // kernel gives such connections source ports from a range that
    // usually holds the daemon's own; one of them holding the HTTP port
    // would make the listen fail ("address already in use"). A port that
    // is truly taken ends the start here, before the store is touched.
    std::unique_ptr<restful::Router> router;
    std::unique_ptr<listener::Server> udp;
    if (rest->boolean) {
      router = std::make_unique<restful::Router>(&config::Process());
      if (Status st = router->Bind(); !st.ok()) logger::Fatal(st.error);
    }
    if (xfer->boolean) {
      udp = std::make_unique<listener::Server>(config::Process(), [] { return xfer::server::New(); });
      udp->Hold();
    }
    initServer();
    if (!rest->boolean && !xfer->boolean) return Status::OK();
    std::jthread serve;
    if (rest->boolean) {
      // The chat bridge adds its routes before Serve registers the REST
      // routes, so the table is whole before the first request.
      // Callers and the users they read come from memory, kept coherent
      // by the store's watch, rather than a store read per request.
      db::StartUserCache();
      if (Status st = plugins::InitMM(router->Paths()); !st.ok()) logger::Fatal(st.error);
      serve = std::jthread([r = router.get()] {
        Status st = r->Serve();
        logger::Fatal(st.error);
      });
    }
    if (xfer->boolean) {
      xfer::local::RegisterLocalStorage();
      xfer::s3::RegisterS3Storage();
      // The store and the cluster id are ready: the background loops start
      // before the transfer listener takes this thread. Their runs go
      // through the engine's initiator.
      std::unique_ptr<restful::TransferBG> bg = restful::StartTransferBG();
      // The listener keeps the command's thread for the life of the
      // process; its return is the end of the transfer service.
      udp->Listen();
      logger::PlainFatal("<nil>");
    }
    // Without the transfer service nothing else holds the command: it
    // stays until a signal ends the process (or the service fails).
    for (;;) pause();
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
