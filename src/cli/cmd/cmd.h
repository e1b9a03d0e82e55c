// The commands of the executable and the start-up sequence they share.
#pragma once

#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace brimlet::cli::cmd {

// Builds the root command with its global flags and the five sub-commands,
// binds the environment and registers the start-up hook.
std::unique_ptr<Command> NewRootCommand();

// The start-up sequence: configuration, logger, trust pool and node
// certificate. Every failure ends the process with status 1.
void PreConf();

// Completes the server id with the cluster id and logs the effective
// configuration under the given message.
void PostConf(const std::string& message);

// The cluster id read from the store, set before PostConf.
void SetClusterIDValue(std::string id);
const std::string& ClusterIDValue();

// The root's key-path flag.
const std::string& KeyPath();

// "\nEnvironment:\n" and one line per variable: two blanks, the name in a
// column of the given width, the text.
std::string EnvironmentHelp(size_t width,
                            const std::vector<std::pair<std::string, std::string>>& vars);

// Arms SIGINT and SIGTERM: each one runs `each` on a thread of its own,
// one signal after the other (the handler only wakes that thread, so none
// is lost while the one before is handled).
void OnTerminateSignals(std::function<void()> each);


// Adds the sub-commands; each lives in its own file.
void AddListen(Command& root);
void AddXfer(Command& root);
void AddAdmin(Command& root);
void AddToken(Command& root);
void AddVersion(Command& root);

}  // namespace brimlet::cli::cmd
