/*
 * Builds the root command and the start-up shared by its subcommands. NewRootCommand registers the
 * common flags, binds the environment and hooks PreConf to initialization; PreConf merges
 * defaults, file and JSON into one configuration record, then installs settings, logger and node
 * identity. PostConf runs later and publishes a second record whose server id includes the cluster
 * id, so that id has to be set before it. The flag handles and the cluster id live in one
 * process-wide object. OnTerminateSignals stands apart and turns SIGINT and SIGTERM into calls on
 * an ordinary thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/cmd/cmd.h"
#include "certificate/certificate.h"
#include "config/config.h"
#include "confile/confile.h"
#include "logger/logger.h"
#include "settings/settings.h"

namespace brimlet::cli::cmd {
namespace {

struct Globals {
  std::shared_ptr<Flag> config;      // "config file path"
  std::shared_ptr<Flag> config_json; // "config file json which overwrites config file"
  std::shared_ptr<Flag> key_path;    // "private/public key path"
  std::string cluster_id;
};

// Allocated on first use and not deleted, so references into it stay valid even while statics are
// being destroyed at exit.
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

[[noreturn]] void Fatal(const std::string& error) { logger::Fatal(error); }

void VerifyKorvelHome(const std::string& home) {
  struct stat st {};
  if (stat(home.c_str(), &st) != 0) Fatal(PathError("brimlet home stat", home, ErrnoText(errno)));
  // stat follows symbolic links, so a link to a directory passes.
  if (!S_ISDIR(st.st_mode)) Fatal(PathError("brimlet home stat", home, "not directory"));
}

// Steps of start-up that give the node its identity: the trust pool and the
// node certificate.
void LoadNodeIdentity(const confile::Confile& c) {
  certificate::NodeCertificateOptions opts;
  opts.PrivateKeyPath = c.PrivateKeyPath;
  opts.CertPath = c.CertPath;
  opts.Passphrase = config::Process().GetString("passphrase");
  opts.CAPath = settings::GetString("TransferCAPath");
  opts.CA = settings::GetString("TransferCA");
  if (Status s = certificate::LoadNodeCertificate(opts); !s.ok()) Fatal(s.error);
}

}  // namespace

void SetClusterIDValue(std::string id) { G().cluster_id = std::move(id); }
const std::string& ClusterIDValue() { return G().cluster_id; }
// Follows the flag handle, so NewRootCommand must have run first; the text is empty when the flag
// was not given.
const std::string& KeyPath() { return G().key_path->str; }

std::string EnvironmentHelp(size_t width,
                            const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out = "\nEnvironment:\n";
  for (const auto& [name, text] : vars) {
    out += "  " + name;
    // With width 27, the 12 characters of BRIMLET_HOME get 15 spaces. Without the test, the
    // unsigned subtraction would wrap to a huge count for a name longer than the width.
    if (name.size() < width) out += std::string(width - name.size(), ' ');
    out += text + "\n";
  }
  return out;
}

namespace {
// Read end, then write end. A handler gets no context argument of its own, so the pipe has to be
// reachable from here.
int signal_pipe[2] = {-1, -1};

// A handler can interrupt code that holds a lock or is inside malloc, so it only writes one byte
// and leaves logging and the callback to the thread.
void OnSignal(int) {
  char c = 1;
  (void)!write(signal_pipe[1], &c, 1);
}


// The thread that runs the signal work. It lives as long as the process;
// a command that returns from main stops and joins it with the other
// statics (a signal exit ends the process without it).
std::jthread& signalWork() {
  static std::jthread t;
  return t;
}
}  // namespace

// The pipe and the thread exist before the handlers are installed, so a signal that arrives at
// once already has a reader. The callback runs on that thread, one call for each byte read.
void OnTerminateSignals(std::function<void()> each) {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) logger::Fatal(PathError("signal pipe", "", ErrnoText(errno)));
  signalWork() = std::jthread([each = std::move(each), fd = signal_pipe[0], wake = signal_pipe[1]](std::stop_token st) {
    // A stop wakes the read as a signal would; the flag tells the two apart.
    std::stop_callback on_stop(st, [wake] {
      char c = 0;
      (void)!write(wake, &c, 1);
    });
    for (;;) {
      char c;
      const ssize_t n = read(fd, &c, 1);
      // An interrupted read has consumed nothing and is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      // The flag is tested after every read, so signal bytes still queued at a stop are dropped
      // without a call.
      if (n <= 0 || st.stop_requested()) return;
      each();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void PreConf() {
  config::ContextI& ctx = config::Process();
  Globals& g = G();

  // Only the environment can have set home yet, so the defaults derived
  // from it never come from the file.
  (void)confile::DefaultizeHeader(ctx);

  // A file named by the flag must load. The default one under home may be absent, and is fatal
  // only if it is found and fails to load.
  if (!g.config->str.empty()) {
    if (Status s = confile::LoadFromPath(ctx, g.config->str); !s.ok())
      Fatal(PathError("load config file", g.config->str, s.error));
  } else {
    std::string path = (std::filesystem::path(ctx.GetString("home")) / "brimlet.json").string();
    // Stored in the shared flag value, so later readers of the flag see the derived path whether
    // or not the file exists.
    g.config->str = path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      if (Status s = confile::LoadFromPath(ctx, path); !s.ok())
        Fatal(PathError("load config file", path, s.error));
    }
  }

  // Merged after the file so that its values win. It may change home too, which is why home is
  // read again below, although the default file was already chosen from the earlier value.
  if (!g.config_json->str.empty()) {
    if (Status s = ctx.MergeConfig(g.config_json->str); !s.ok())
      Fatal(PathError("load config json", "", s.error));
  }

  std::string home = config::ExpandEnv(ctx.GetString("home"));
  ctx.Set("home", home);
  // The last argument replaces a value already set, so anything expanded from the environment
  // after this point sees the final directory.
  setenv("BRIMLET_HOME", home.c_str(), 1);

  if (Status s = confile::ExpendKorvelEnv(ctx); !s.ok())
    Fatal(PathError("expand config", "", s.error));

  auto record = std::make_shared<confile::Confile>();
  if (Status s = record->Unmarshal(ctx); !s.ok()) Fatal(PathError("unmarshal config", "", s.error));

  VerifyKorvelHome(record->KorvelHome);

  // Set after Unmarshal, so a role in the configuration text cannot replace it.
  record->Role = confile::ServerRole::DaemonCmd;
  confile::SetCurrent(record);
  // Must precede LoadNodeIdentity, which reads its CA values through settings.
  settings::SetConfigLayer(record->Settings);

  const auto& l = record->Log;
  logger::Set(logger::New(l.LogPath, l.LogLevel, l.LogPretty, l.LogMaxSize, l.LogMaxAge,
                          l.LogMaxBackups, l.LogCompress));

  LoadNodeIdentity(*record);
}

void PostConf(const std::string& message) {
  // The change is made to a copy, so holders of the earlier record do not see it move under them.
  auto next = std::make_shared<confile::Confile>(*confile::Current());
  // Cluster id c1 and server id n1 give c1.n1.
  next->ServerID = ClusterIDValue() + "." + confile::getServerID();
  auto text = next->Json();
  if (!text.ok()) {
    logger::Get()->Fatal().Err(PathError("marshal config", "", text.error())).Msg(message);
  }
  confile::SetCurrent(next);
  logger::Get()->Info().RawJSON("config", *text).Msg(message);
}

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(
      "brimlet", "brimlet server command line tools for both server and client sides.");
  Globals& g = G();
  g.config = root->PersistentFlags().String("config", 'c', "", "config file path");
  g.config_json = root->PersistentFlags().String("Config", 'C', "",
                                                 "config file json which overwrites config file");
  g.key_path = root->PersistentFlags().String("key-path", 'k', "", "private/public key path");

  config::ContextI& ctx = config::Process();
  // PreConf derives its first defaults from home, which by then can only come from this binding.
  config::BindEnv(ctx);
  ctx.BindFlag("config_file", g.config);

  AddAdmin(*root);
  AddListen(*root);
  AddToken(*root);
  AddVersion(*root);
  AddXfer(*root);
  // Deferred because the flags have no command-line values until parsing is done.
  root->OnInitialize([] { PreConf(); });
  return root;
}

}  // namespace brimlet::cli::cmd
