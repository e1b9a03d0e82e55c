/*
 * Answers a super user's request for settings as JSON, either the defaults or the configuration
 * layer, reloading the config file first if asked. The file's path comes from the settings
 * context, a process-wide pointer that is not owned here, so a context that is set must outlive
 * its use.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "confile/confile.h"
#include "logger/logger.h"
#include "restful/handlers.h"
#include "restful/helpers.h"
#include "settings/settings.h"
#include "settings/table.h"
#include <atomic>
#include <cstring>

namespace brimlet::restful {

namespace {

std::atomic<config::ContextI*> g_settings_context{nullptr};

// The landed reload treats an absent file as nothing to do; here an empty
// path, an absent file and bad JSON are failures that change nothing, so
// they are checked before the record is touched.
Status reloadConfile(const std::string& path) {
  if (path.empty()) return Status(500, "reload config: no config file was given at start");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status(500, "reload config: open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value; a valid non-object such as [1]
  // is refused too.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status(500, "reload config: invalid JSON in " + path);
  Status s = confile::LoadConfileFromPath(path);
  if (!s.ok()) return Status(500, "reload config: " + s.error);
  // Fetched after the load, so that the logger is built from the new log settings.
  auto conf = confile::Current();
  const auto& l = conf->Log;
  logger::Set(logger::New(l.LogPath, l.LogLevel, l.LogPretty, l.LogMaxSize, l.LogMaxAge, l.LogMaxBackups,
                          l.LogCompress));
  return Status::OK();
}

std::string configFile() {
  return settingsContext()->GetString("config_file");
}

}  // namespace

void SetSettingsContext(config::ContextI* ctx) { g_settings_context = ctx; }
config::ContextI* settingsContext() {
  config::ContextI* ctx = g_settings_context;
  return ctx ? ctx : &config::Process();
}

BRIMLET_REST_HANDLER(adminGetSettings) {
  if (user.Role < db::UserRole::kSuper) return Rerror(w, 403, "not super user");
  // Runs before the answer is built, so a failed reload returns its error and no settings.
  if (r.QueryValues.Has("reload")) {
    if (Status s = reloadConfile(configFile()); !s.ok()) return Rerror(w, s);
  }
  try {
    nlohmann::ordered_json j;
    if (r.QueryValues.Has("default")) {
      j = settings::DefaultGlobalSettings();
    } else if (auto layer = settings::ConfigLayer()) {
      j = *layer;
    } else {
      // Without a configuration layer the client gets {} rather than null.
      j = nlohmann::ordered_json::object();
    }
    // dump() throws on strings that are not valid UTF-8, which ends as a 500 below.
    WriteRecord(w, j.dump());
  } catch (const std::exception& e) {
    Rerror(w, 500, e.what());
  }
}

}  // namespace brimlet::restful
