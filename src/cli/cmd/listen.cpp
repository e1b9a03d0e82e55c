#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/cmd/cmd.h"
#include "confile/confile.h"
#include "db/operator.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "plugins/plugins.h"
#include "restful/restful.h"
#include "restful/transfer_bg.h"
#include "settings/settings.h"

namespace brimlet::cli::cmd {
namespace {

int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  (void)!write(signal_pipe[1], &c, 1);
}

// The first SIGINT or SIGTERM ends the daemon at once with status 0. The
// handler only wakes a thread, so whichever thread the signal lands on, the
// record is written outside the handler.
void terminateListen() {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) logger::Fatal(PathError("signal pipe", "", ErrnoText(errno)));
  std::thread([] {
    char c;
    while (read(signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    plugins::setupGracefulShutdown();
    logger::Get()->Warn().Msg("Ctrl+C pressed in Terminal");
    _exit(0);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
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
    initServer();
    if (!rest->boolean && !xfer->boolean) return Status::OK();
    std::unique_ptr<restful::Router> router;
    std::jthread serve;
    if (rest->boolean) {
      // The chat bridge adds its routes before Serve registers the REST
      // routes, so the table is whole before the first request.
      router = std::make_unique<restful::Router>(&config::Process());
      if (Status st = plugins::InitMM(router->Paths()); !st.ok()) logger::Fatal(st.error);
      serve = std::jthread([r = router.get()] {
        Status st = r->Serve();
        logger::Fatal(st.error);
      });
    }
    // The store and the cluster id are ready: the background loops start
    // before the transfer listener takes this thread.
    std::unique_ptr<restful::TransferBG> bg;
    if (xfer->boolean) bg = restful::StartTransferBG();
    // Nothing else holds the command: it stays until a signal ends the
    // process (or a service fails).
    for (;;) pause();
  });
  root.AddCommand(std::move(c));
}

}  // namespace brimlet::cli::cmd
