/*
 * Moves the node's configuration between the layered registry, JSON text and one typed record.
 * Decode is the shared way in: Unmarshal hands it the registry's whole tree, LoadConfileFromPath a
 * parsed file over a copy of the current record. to_json is the way out and serves both String and
 * Json. The current record sits behind one atomic shared pointer, so a reader that holds an older
 * record is not disturbed by a reload. A registry is loaded and expanded before Unmarshal reads
 * it, since Unmarshal takes the values as they stand at that moment.
 */
#include "confile/confile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "structs/ascii.h"
#include "structs/encoding.h"
#include "structs/json.h"
#include "structs/uid.h"

namespace brimlet::confile {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kVersion = "1.1.0";

// The registry's whole tree; it throws on a value it cannot give as JSON.
Result<json> AllSettings(const config::ContextI& ctx) {
  try {
    return Result<json>(ctx.AllSettings());
  } catch (const std::exception& e) {
    return Status::Err(e.what());
  }
}

// Signed, unsigned and floating numbers are separate kinds in nlohmann::json; they all reach the
// default branch and read as "number".
const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// For {"home":5} this gives: cannot decode number into "home" of type string.
std::string TypeError(std::string_view key, const json& v, std::string_view want) {
  return "cannot decode " + std::string(TypeName(v)) + " into \"" + std::string(key) +
         "\" of type " + std::string(want);
}

// Decoders of one member; a JSON null leaves the member as it was.
Status Text(std::string_view key, const json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Status::Err(TypeError(key, v, "string"));
  out = v.get<std::string>();
  return {};
}

// Only a real JSON boolean passes. The text "true" is an error, so the optional holds either
// nothing or exactly what was written.
Status OptBool(std::string_view key, const json& v, std::optional<bool>& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Status::Err(TypeError(key, v, "boolean"));
  out = v.get<bool>();
  return {};
}

// A value that JSONInt64 cannot give as an integer, such as 1.5 or the text "10", is a type error
// and leaves the member untouched.
Status OptInt(std::string_view key, const json& v, std::optional<int64_t>& out) {
  if (v.is_null()) return {};
  auto n = structs::JSONInt64(v);
  if (!n) return Status::Err(TypeError(key, v, "int64"));
  out = *n;
  return {};
}

// A wrong JSON type is an error but an unknown name is not: "boss" decodes to Daemon through the
// fallback of ServerRoleFromString.
Status Role(std::string_view key, const json& v, ServerRole& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Status::Err(TypeError(key, v, "string"));
  out = ServerRoleFromString(v.get<std::string>());
  return {};
}

Status Level(std::string_view key, const json& v, std::optional<logger::LogLevel>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Status::Err(TypeError(key, v, "string"));
  out = logger::LogLevelFromString(v.get<std::string>());
  return {};
}

// The slot is made on first use and never deleted, so a thread that still reads during process
// exit does not meet a destroyed object. It starts with an empty record, so Current gives a usable
// pointer before any load.
std::atomic<std::shared_ptr<const Confile>>& CurrentSlot() {
  static auto* slot =
      new std::atomic<std::shared_ptr<const Confile>>(std::make_shared<const Confile>());
  return *slot;
}

}  // namespace

std::string String(ServerRole r) {
  switch (r) {
    case ServerRole::Daemon: return "daemon";
    case ServerRole::DaemonCmd: return "daemon_cmd";
    case ServerRole::ClientCmd: return "client_cmd";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "daemon";
}

ServerRole ServerRoleFromString(std::string_view s) {
  if (s == "daemon_cmd") return ServerRole::DaemonCmd;
  if (s == "client_cmd") return ServerRole::ClientCmd;
  return ServerRole::Daemon;
}

// An ordered_json keeps insertion order, so the order of these statements is the order of the keys
// in the output. server_id and role are written even when the id is empty; the other members are
// left out when empty or unset.
void to_json(ojson& j, const Confile& c) {
  j = ojson::object();
  j["server_id"] = c.ServerID;
  j["role"] = String(c.Role);
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("home", c.KorvelHome);
  text("private_key_path", c.PrivateKeyPath);
  text("cert_path", c.CertPath);
  text("log_path", c.Log.LogPath);
  if (c.Log.LogLevel) j["log_level"] = logger::String(*c.Log.LogLevel);
  // The condition asks whether the optional holds a value, not whether that value is true: a
  // LogPretty of false is written as false, and a LogMaxSize of 0 as 0.
  if (c.Log.LogPretty) j["log_pretty"] = *c.Log.LogPretty;
  if (c.Log.LogMaxSize) j["log_max_size_mb"] = *c.Log.LogMaxSize;
  if (c.Log.LogMaxAge) j["log_max_age_day"] = *c.Log.LogMaxAge;
  if (c.Log.LogMaxBackups) j["log_max_backups"] = *c.Log.LogMaxBackups;
  if (c.Log.LogCompress) j["log_compress"] = *c.Log.LogCompress;
  text("endpoint", c.Endpoint);
  text("http_endpoint", c.HttpEndpoint);
  text("https_endpoint", c.HttpsEndpoint);
  text("partial_path", c.PartialPath);
  if (c.Settings) j["settings"] = *c.Settings;
}

// Stops at the first bad member, with those before it already written to c. A caller that needs
// all or nothing decodes into a copy, as LoadConfileFromPath does.
Status Decode(const json& j, Confile& c) {
  if (!j.is_object()) return Status::Err(TypeError("", j, "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Lets "Home" and "LOG_LEVEL" match. The object is walked in byte order of its keys, so with
    // both "HOME" and "home" present the lower-case one comes later and wins, unless it is null.
    const std::string key = structs::AsciiLower(it.key());
    const json& v = it.value();
    Status s;
    if (key == "server_id") s = Text(key, v, c.ServerID);
    else if (key == "role") s = Role(key, v, c.Role);
    else if (key == "home") s = Text(key, v, c.KorvelHome);
    else if (key == "private_key_path") s = Text(key, v, c.PrivateKeyPath);
    else if (key == "cert_path") s = Text(key, v, c.CertPath);
    else if (key == "log_path") s = Text(key, v, c.Log.LogPath);
    else if (key == "log_level") s = Level(key, v, c.Log.LogLevel);
    else if (key == "log_pretty") s = OptBool(key, v, c.Log.LogPretty);
    else if (key == "log_max_size_mb") s = OptInt(key, v, c.Log.LogMaxSize);
    else if (key == "log_max_age_day") s = OptInt(key, v, c.Log.LogMaxAge);
    else if (key == "log_max_backups") s = OptInt(key, v, c.Log.LogMaxBackups);
    else if (key == "log_compress") s = OptBool(key, v, c.Log.LogCompress);
    else if (key == "endpoint") s = Text(key, v, c.Endpoint);
    else if (key == "http_endpoint") s = Text(key, v, c.HttpEndpoint);
    else if (key == "https_endpoint") s = Text(key, v, c.HttpsEndpoint);
    else if (key == "partial_path") s = Text(key, v, c.PartialPath);
    else if (key == "settings") {
      if (v.is_null()) continue;
      // Decoded into the existing tree, so members not present keep theirs.
      auto tree = c.Settings ? std::make_shared<settings::GlobalSettings>(*c.Settings)
                             : std::make_shared<settings::GlobalSettings>();
      s = settings::DecodeGlobalSettings(v, *tree);
      // The copy replaces the member only after a successful decode, so a bad settings object
      // leaves the earlier tree in place.
      if (s.ok()) c.Settings = std::move(tree);
    }
    if (!s.ok()) return s;
  }
  return {};
}

// A tree once installed as the settings layer is shared with readers, so a
// change makes a new tree rather than writing the shared one.
static void Versionize(Confile& c) {
  // A tree that already has the current version keeps its pointer and is not copied. In the other
  // cases, a missing tree included, c ends with a new one, so Settings is not null after this
  // call.
  if (c.Settings && c.Settings->Version == settings::kSettingsVersion) return;
  auto tree = c.Settings ? std::make_shared<settings::GlobalSettings>(*c.Settings)
                         : std::make_shared<settings::GlobalSettings>();
  tree->Versionize();
  c.Settings = std::move(tree);
}

std::string Confile::String() const {
  // dump throws on text that is not valid UTF-8, such as a path with stray bytes. Here that ends
  // as an empty string, while Json passes the error on.
  try {
    ojson j = *this;
    return j.dump(2);
  } catch (const std::exception&) {
    return "";
  }
}

Result<std::string> Confile::Json() const {
  try {
    ojson j = *this;
    return j.dump();
  } catch (const std::exception& e) {
    return Status::Err(e.what());
  }
}

Status Confile::Unmarshal(const config::ContextI& ctx) {
  auto all = AllSettings(ctx);
  if (!all.ok()) return all.status();
  if (Status s = Decode(*all, *this); !s.ok()) return s;
  // Must follow Decode, which may have replaced the tree or left none at all.
  Versionize(*this);
  return {};
}

Status DefaultizeHeader(config::ContextI& ctx) {
  // home is settled before the other keys because log_path is built from it: "/base" gives
  // "/base/brimlet.log". The working directory is asked for only when home reads as empty.
  std::string home = ctx.GetString("home");
  if (home.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Status::Err("getwd: " + ec.message());
    home = cwd.string();
    ctx.SetDefault("home", home);
  }
  // Keys that already read as non-empty are passed over. https_endpoint gets no default here,
  // unlike in DefaultConfile.
  auto def = [&](const char* key, std::string value) {
    if (ctx.GetString(key).empty()) ctx.SetDefault(key, std::move(value));
  };
  def("log_path", (std::filesystem::path(home) / "brimlet.log").string());
  def("log_level", "info");
  def("endpoint", "0.0.0.0:55001");
  def("http_endpoint", "0.0.0.0:55000");
  def("partial_path", ".partials");
  return {};
}

// Fills the record directly, without a registry, and differs from DefaultizeHeader: the level is
// debug rather than info, and the key, certificate and HTTPS members are set too. ServerID stays
// empty.
Result<Confile> DefaultConfile() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Status::Err("getwd: " + ec.message());
  Confile c;
  c.Role = ServerRole::Daemon;
  c.KorvelHome = cwd.string();
  c.PrivateKeyPath = (cwd / "private.pem").string();
  c.CertPath = (cwd / "cert.pem").string();
  c.Log.LogLevel = logger::LogLevel::Debug;
  c.Log.LogPretty = false;
  c.Log.LogMaxSize = 0;
  c.Log.LogMaxAge = 0;
  c.Log.LogMaxBackups = 1000;
  c.Log.LogCompress = true;
  c.Endpoint = "0.0.0.0:55001";
  c.HttpEndpoint = "0.0.0.0:55000";
  c.HttpsEndpoint = "0.0.0.0:45000";
  c.PartialPath = ".partials";
  c.Settings = std::make_shared<settings::GlobalSettings>(settings::DefaultGlobalSettings());
  return c;
}

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Err(ErrnoText(errno));
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only at the read, so it is refused
  // here with a plain message.
  if (std::filesystem::is_directory(path, ec)) return Status::Err("is a directory");
  std::ostringstream ss;
  // An empty file inserts nothing, which sets the failbit of ss and not the badbit of in, so the
  // result is an empty text and no error.
  ss << in.rdbuf();
  if (in.bad()) return Status::Err(ErrnoText(errno));
  return ss.str();
}

}  // namespace

Status LoadFromPath(config::ContextI& ctx, const std::string& path) {
  auto text = ReadFile(path);
  // Returning here leaves the registry as it was, since ReadConfig has not been called yet.
  if (!text.ok()) return text.status();
  return ctx.ReadConfig(*text);
}

// Works on the tree as it stands at this call, so it belongs after the file is loaded; references
// in a file read later are not replaced.
Status ExpendKorvelEnv(config::ContextI& ctx) {
  auto all = AllSettings(ctx);
  if (!all.ok()) return all.status();
  // References are replaced inside each text value of the tree, so a value
  // holding quotes or backslashes stays one value.
  config::ExpandEnvInTree(*all);
  return ctx.MergeConfigMap(*all);
}

// Parsing, decoding and version stamping all work on private data, and the two publishing steps
// come last. A failure on the way therefore leaves both the settings layer and the current record
// unchanged.
Status LoadConfileFromPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream gives no cause of its own, so errno tells an absent file from one that exists but
    // cannot be opened, for example for lack of permission.
    if (errno == ENOENT || path.empty()) return {};
    return Status::Err(PathError("open", path, ErrnoText(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = structs::ParseJSON<json>(ss.str());
  if (!j.ok()) return Status::Err("invalid JSON in " + path + ": " + j.error());
  // A key taken out of the file keeps its earlier value after a reload, because decoding starts
  // from the current record and not from defaults.
  auto next = std::make_shared<Confile>(*Current());
  if (Status s = Decode(*j, *next); !s.ok()) return s;
  Versionize(*next);
  // Must precede SetCurrent, whose argument is moved from next and leaves it null. The layer and
  // the record share this one tree.
  settings::SetConfigLayer(next->Settings);
  SetCurrent(std::move(next));
  return {};
}

Result<std::string> GetOutboundIP() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The result carries the loopback address together with the error, so a caller may use value()
  // without looking at the status, as getServerID does.
  if (fd < 0) return Result<std::string>("127.0.0.1", Status::Err(ErrnoText(errno)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // Any routable public address: a datagram socket's connect sends nothing.
  inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    close(fd);
    return Result<std::string>("127.0.0.1", Status::Err(ErrnoText(e)));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // connect made the kernel choose a route and with it a source address; this reads that address
  // back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  close(fd);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

// With the loopback fallback the input is 3 + 9 = 12 bytes, which encode to 16 characters. The
// result changes when the outbound address of the host changes.
std::string getServerID() {
  auto machine = structs::NewUID().Machine();
  std::string raw(reinterpret_cast<const char*>(machine.data()), machine.size());
  raw += GetOutboundIP().value();
  return structs::Base64StdEncode(raw);
}

// Code that reads several members should hold on to one returned pointer, since two calls may fall
// on either side of a reload.
std::shared_ptr<const Confile> Current() { return CurrentSlot().load(); }
void SetCurrent(std::shared_ptr<const Confile> c) { CurrentSlot().store(std::move(c)); }

}  // namespace brimlet::confile
