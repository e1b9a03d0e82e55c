// The configuration file record: the node-wide header keys and the settings
// tree under "settings"; its defaults, its decoding from the configuration
// context, the reload, and the server id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "logger/logger.h"
#include "settings/settings.h"
#include "structs/status.h"

namespace brimlet::confile {

enum class ServerRole : uint8_t { Daemon = 0, DaemonCmd = 1, ClientCmd = 2 };

std::string String(ServerRole r);
// Unknown names give Daemon.
ServerRole ServerRoleFromString(std::string_view s);

// The log keys of the configuration file; an absent key is left out.
struct LogConfig {
  std::string LogPath;
  std::optional<logger::LogLevel> LogLevel;
  std::optional<bool> LogPretty;
  std::optional<int64_t> LogMaxSize;
  std::optional<int64_t> LogMaxAge;
  std::optional<int64_t> LogMaxBackups;
  std::optional<bool> LogCompress;
};

struct Header {
  std::string ServerID;
  ServerRole Role = ServerRole::Daemon;
  std::string KorvelHome;
  std::string PrivateKeyPath;
  std::string CertPath;
  LogConfig Log;
  std::string Endpoint;
  std::string HttpEndpoint;
  std::string HttpsEndpoint;
  std::string PartialPath;
};

struct Confile : Header {
  // Never written once made: readers share it as the settings layer.
  std::shared_ptr<const settings::GlobalSettings> Settings;

  // Two-space indented JSON; "" when encoding fails.
  std::string String() const;
  // Compact JSON.
  Result<std::string> Json() const;
  // Decodes the registry's settings into the record (members not present
  // keep their values), then makes sure a settings tree exists and stamps
  // its version.
  Status Unmarshal(const config::ContextI& ctx);
};

void to_json(nlohmann::ordered_json& j, const Confile& c);
// Decodes JSON into the record: member names in any case, unknown members
// ignored, members not present keep their values.
Status Decode(const nlohmann::json& j, Confile& c);

// Puts the header defaults in the default layer.
Status DefaultizeHeader(config::ContextI& ctx);
// The configuration that `admin -f` prints (log_path left for the caller).
Result<Confile> DefaultConfile();

// Replaces the registry's file layer with the JSON file at path.
Status LoadFromPath(config::ContextI& ctx, const std::string& path);
// Replaces environment references in every text value of the registry once,
// merging the result over its file layer.
Status ExpendKorvelEnv(config::ContextI& ctx);
// The reload of the settings route: decodes the file over the current
// record; a missing file changes nothing.
Status LoadConfileFromPath(const std::string& path);

// The local address of the route towards a public address (nothing is
// sent); "127.0.0.1" and the error when there is none.
Result<std::string> GetOutboundIP();
// The host part of the server id: Base64 of the 3 machine bytes of a fresh
// unique id followed by the outbound address.
std::string getServerID();

// The process-wide current record, swapped as a whole.
std::shared_ptr<const Confile> Current();
void SetCurrent(std::shared_ptr<const Confile> c);

}  // namespace brimlet::confile
