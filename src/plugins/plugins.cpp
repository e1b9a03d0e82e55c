#include "plugins/plugins.h"

#include <chrono>
#include <functional>
#include <map>
#include <semaphore>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/filesjob.h"
#include "db/keys.h"
#include "db/transfer.h"
#include "restful/restful.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "plugins/chatclient.h"
#include "plugins/loopback.h"
#include "confile/confile.h"
#include "plugins/websocket.h"
#include "restful/authorization.h"
#include "restful/helpers.h"
#include "restful/tasks.h"
#include "structs/encoding.h"
#include "structs/json.h"

namespace brimlet::plugins {

namespace {

// One bot session, in memory only.
struct application {
  BrimletUser registration;
  ServerURL server;
  std::unique_ptr<ChatClient> client;
  ChatUser user;
  std::mutex mu;  // guards connection_id and ws
  std::string connection_id;
  std::shared_ptr<EventStream> ws;
};

// The chat user id keys the registry; an entry is made once and kept.
std::mutex registry_mu;
std::map<std::string, std::shared_ptr<application>, std::less<>>& botRegistry() {
  static auto* m = new std::map<std::string, std::shared_ptr<application>, std::less<>>();
  return *m;
}

// Events of every bot run on at most this many tasks at once; a reader
// with more waits for a free one rather than piling up threads.
constexpr std::ptrdiff_t kEventTasks = 64;
std::counting_semaphore<kEventTasks>& eventSlots() {
  static auto* s = new std::counting_semaphore<kEventTasks>(kEventTasks);
  return *s;
}

// Every task of the bridge: the bots' sessions and their event handlers,
// the catch-up, the watchers and the usage reporter. Each ends when asked
// to stop (StopMM); kept past the process end, as the registry is.
restful::Tasks& bridgeTasks() {
  static auto* t = new restful::Tasks();
  return *t;
}

constexpr auto kReconnectPause = std::chrono::seconds(5);

// "wss://" and the host for an https address, else "ws://"; the address's
// path is not part of it.
std::string WebSocketURL(const ServerURL& u) {
  return (u.scheme.rfind("https", 0) == 0 ? "wss://" : "ws://") + u.host;
}

void updateConnectionId(application& app) {
  auto log = logger::Get();
  std::string id;
  {
    std::lock_guard lock(app.mu);
    id = app.connection_id;
  }
  if (id.empty()) {
    log->Error().Msg("failed to update connection id: empty connection id");
    return;
  }
  nlohmann::ordered_json j;
  j["id"] = id;
  j["create_at"] = 0;
  j["update_at"] = 0;
  j["delete_at"] = 0;
  j["pelquin_id"] = kv::ClusterIDValue();
  j["user_id"] = "";
  if (auto s = app.client->Plugin("PUT", "/plugins/brimlet/connection_id", j.dump()); !s.ok())
    log->Error().Err(s.error).Msg("failed to update connection id");
}

std::mutex base_mu;
std::string& loopbackBase() {
  static auto* b = new std::string();
  return *b;
}

std::string Base() {
  std::lock_guard lock(base_mu);
  return loopbackBase();
}

// Go's canonical header form ("x-count" -> "X-Count"); a name holding a
// character outside the token set is kept as it is.
// A method or a header name as HTTP spells them.
bool IsToken(std::string_view n) {
  static constexpr std::string_view kToken = "!#$%&'*+-.^_`|~";
  for (unsigned char c : n)
    if (!std::isalnum(c) && kToken.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return !n.empty();
}

std::string CanonicalHeader(std::string_view n) {
  if (!IsToken(n)) return std::string(n);
  std::string out(n);
  bool up = true;
  for (auto& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// The relayed text must be a path and query of this node's API: it is put
// after the fixed loopback scheme, host and port, so nothing in it may let
// a URL parser read another host ("//evil", "@evil") or split the request.
bool SafeRelayedURL(std::string_view u) {
  if (u.empty() || u[0] != '/' || (u.size() > 1 && (u[1] == '/' || u[1] == '\\'))) return false;
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The "Request URL" field without the value of a token query parameter.
std::string HideToken(std::string_view u) {
  auto q = u.find('?');
  if (q == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, q + 1));
  auto query = u.substr(q + 1);
  bool first = true;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    if (eq != std::string_view::npos && name == "token") out += name + "=xxxxx";
    else out += std::string(pair);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string EscapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// The failure reply: only "error"; the failure is logged with the same
// words, or under the step's own words with the failure as its error.
nlohmann::json Failure(std::string_view text, std::string_view log_text = {}) {
  if (log_text.empty()) {
    logger::Get()->Error().Msg(text);
  } else {
    logger::Get()->Error().Err(text).Msg(log_text);
  }
  return nlohmann::json{{"error", text}};
}

// A header field the loopback client can send as it is: a line break or
// another control byte would start a field of the caller's choosing.
bool SendableHeader(std::string_view name, std::string_view value) {
  if (name.empty() || name.find(':') != std::string_view::npos) return false;
  for (std::string_view part : {name, value})
    for (unsigned char c : part)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// A request whose installation id is a text other than this cluster's is
// meant for another installation: it is none of this node's business, so it
// is skipped before anything about it is logged.
bool ForAnotherInstallation(const nlohmann::json& request) {
  auto header = request.find("header");
  if (header == request.end() || !header->is_object()) return false;
  auto pid = header->find("Brimlet-Pelquin-Id");
  return pid != header->end() && pid->is_string() && !pid->get<std::string>().empty() &&
         pid->get<std::string>() != kv::ClusterIDValue();
}

std::optional<nlohmann::json> doRequest(const nlohmann::json& request) {
  if (!request.is_object() || !request.contains("url")) return std::nullopt;
  if (ForAnotherInstallation(request)) return std::nullopt;
  const auto& url = request["url"];
  if (!url.is_string()) return Failure("failed to assert url");
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return Failure("failed to assert method");
  std::optional<std::string> body;
  if (auto b = request.find("body"); b != request.end() && !b->is_null())
    body = EscapeHTML(b->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
  const std::string path = url.get<std::string>();
  logger::Get()->Info().Str("Method", method->get<std::string>()).Str("Request URL", HideToken(path)).Msg("");
  // A method or a url that makes no request of this node's API; the
  // method goes out as written, so it must be one word.
  if (!IsToken(method->get<std::string>())) return Failure("invalid method", "failed to create request");
  if (!SafeRelayedURL(path)) return Failure("invalid url", "failed to create request");
  auto header = request.find("header");
  if (header == request.end() || !header->is_object()) return Failure("failed to assert header");
  auto pid = header->find("Brimlet-Pelquin-Id");
  if (pid == header->end() || pid->is_null()) return Failure("missing Brimlet-Pelquin-Id");
  if (!pid->is_string()) return Failure("failed to assert Brimlet-Pelquin-Id");
  if (pid->get<std::string>().empty()) return Failure("blank Brimlet-Pelquin-Id");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : header->items()) {
    if (!v.is_string()) return Failure("failed to assert header value");
    headers.emplace_back(CanonicalHeader(k), v.get<std::string>());
  }
  if (body) headers.emplace_back("Content-Type", "application/json");
  // What cannot be sent fails as the sending: no loopback address, or a
  // field that is no header.
  const std::string base = Base();
  if (base.empty()) return Failure("client: error making http request: no loopback address", "failed to make request");
  for (const auto& [name, value] : headers)
    if (!SendableHeader(name, value))
      return Failure("client: error making http request: invalid header field \"" + name + "\"", "failed to make request");
  auto r = LoopbackDo(method->get<std::string>(), base + path, headers, body ? &*body : nullptr);
  if (!r.ok()) return Failure("client: error making http request: " + r.error(), "failed to make request");
  nlohmann::json reply = nlohmann::json::object();
  std::string length;
  nlohmann::json hdr = nlohmann::json::object();
  for (const auto& [n, v] : r.value().headers) {
    std::string c = CanonicalHeader(n);
    if (!hdr.contains(c)) hdr[c] = v;
    if (c == "Content-Length" && length.empty()) length = v;
  }
  if (length != "0") {
    auto j = structs::ParseJSON<nlohmann::json>(r.value().body);
    if (!j.ok())
      return Failure("client: could not unmarshal response body: " + j.error(), "could not unmarshal response body");
    reply["body"] = std::move(j.value());
  }
  reply["header"] = std::move(hdr);
  reply["status"] = std::to_string(r.value().status) + " " + std::string(restful::http::StatusText(r.value().status));
  reply["status_code"] = r.value().status;
  reply["request"] = request;
  return reply;
}

Status respond(application& app, const std::optional<nlohmann::json>& reply) {
  auto log = logger::Get();
  if (!reply) return Status::OK();
  auto req = reply->find("request");
  if (req == reply->end()) return log->Error().Msg("missing request"), Status(400, "missing request");
  if (!req->is_object()) return log->Error().Msg("invalid request"), Status(400, "invalid request");
  auto h = req->find("header");
  if (h == req->end()) return log->Error().Msg("missing request header"), Status(400, "missing request header");
  if (!h->is_object()) return log->Error().Msg("invalid request header"), Status(400, "invalid request header");
  auto conn = h->find("connection_id");
  if (conn == h->end() || !conn->is_string() || conn->get<std::string>().empty()) return Status::OK();
  auto chan = h->find("channel_id");
  if (chan == h->end()) return log->Error().Msg("missing channel_id"), Status(400, "missing channel_id");
  if (!chan->is_string() || chan->get<std::string>().empty())
    return log->Error().Msg("invalid channel_id"), Status(400, "invalid channel_id");
  return app.client->Plugin("POST", "/plugins/brimlet/brimlet_response",
                            reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            {{"X-Connection-Id", conn->get<std::string>()}, {"X-Channel-Id", chan->get<std::string>()}});
}

// The session that answers: the bearer token's issuer must be the chat
// user of the session the event came on; the claims are only read here,
// the REST API verifies the token itself.
bool getCorrespondingApp(const application& app, const nlohmann::json& request) {
  auto h = request.find("header");
  if (h == request.end() || !h->is_object()) return false;
  auto a = h->find("Authorization");
  if (a == h->end() || !a->is_string()) return false;
  std::string cred = a->get<std::string>();
  if (cred.size() <= 7) return false;
  std::string scheme = cred.substr(0, 7);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return false;
  std::string_view tok = std::string_view(cred).substr(7);
  auto d1 = tok.find('.');
  if (d1 == std::string_view::npos) return false;
  auto d2 = tok.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  auto claims = structs::Base64RawURLDecode(tok.substr(d1 + 1, d2 - d1 - 1));
  if (!claims.ok()) return false;
  auto j = structs::ParseJSON<nlohmann::json>(claims.value());
  if (!j.ok() || !j.value().is_object()) return false;
  auto iss = j.value().find("iss");
  if (iss == j.value().end() || !iss->is_string()) return false;
  std::lock_guard lock(registry_mu);
  auto it = botRegistry().find(iss->get<std::string>());
  return it != botRegistry().end() && it->second.get() == &app;
}

void handleWebSocketEvent(application& app, const ChatEvent& ev) {
  auto log = logger::Get();
  if (ev.name.find("_brimlet_message") != std::string::npos && !ev.data.empty()) {
    auto d = structs::ParseJSON<nlohmann::json>(ev.data);
    if (!d.ok() || !d.value().is_object()) return;
    auto reqs = d.value().find("requests");
    if (reqs == d.value().end()) return;
    if (!reqs->is_array()) {
      log->Error().Err("requests type assertion failed").Msg("requests type assertion failed");
      return;
    }
    for (const auto& r : *reqs) {
      if (!r.is_object()) {
        log->Error().Err("request map assertion failed").Msg("request map assertion failed");
        return;
      }
      if (!getCorrespondingApp(app, r)) return;
      (void)respond(app, doRequest(r));
    }
    return;
  }
  if (ev.name == "hello") {
    log->Info().Msg("dorpelin hello");
    auto d = structs::ParseJSON<nlohmann::json>(ev.data);
    if (!d.ok() || !d.value().is_object()) return;
    auto c = d.value().find("connection_id");
    if (c == d.value().end() || !c->is_string()) return;
    {
      std::lock_guard lock(app.mu);
      app.connection_id = c->get<std::string>();
    }
    updateConnectionId(app);
  }
}

void listenToEvents(const std::shared_ptr<application>& app, std::stop_token stop) {
  auto log = logger::Get();
  const std::string url = WebSocketURL(app->server);
  while (!stop.stop_requested()) {
    auto ws = DialEvents(url, app->registration.AccessToken);
    if (!ws.ok()) {
      log->Warn().Str("url", url).Err(ws.error()).Msg("Brimlet websocket disconnected, retrying");
    } else {
      std::shared_ptr<EventStream> stream = std::move(ws.value());
      {
        std::lock_guard lock(app->mu);
        app->ws = stream;
      }
      log->Info().Msg("Brimlet websocket connected");
      // A stop ends the connection, and with it the wait for the next event.
      std::stop_callback close_on_stop(stop, [stream] { stream->Close(); });
      for (;;) {
        auto ev = stream->Next();
        if (!ev.ok()) break;
        eventSlots().acquire();
        bridgeTasks().Start([app, e = std::move(ev.value())](std::stop_token) {
          struct Release {
            ~Release() { eventSlots().release(); }
          } release;
          handleWebSocketEvent(*app, e);
        });
      }
    }
    if (!restful::SleepFor(stop, kReconnectPause)) return;
  }
}


int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Releases the store client on every way out.
struct HeldStore {
  std::unique_ptr<kv::KVI> c;
  ~HeldStore() { (void)kv::PushKV(std::move(c)); }
};

// A bot's session as a task of the bridge; a session that cannot start
// logs why, and its stored registration is kept for the next start.
void startListenerTask(const BrimletUser& reg) {
  bridgeTasks().Start([reg](std::stop_token st) { (void)startBrimletListener(reg, st); });
}

void adminBrimlet(restful::http::ResponseWriter& w, restful::http::Request& r, const restful::Params&, db::User&,
                  const db::User&, const std::string&, const std::optional<db::JWTToken>&) {
  auto body = r.ReadAll(restful::http::kMaxJSONBody);
  if (!body.ok()) return restful::Rerror(w, body.status());
  auto u = DecodeBrimletUser(body.value());
  if (!u.ok()) return restful::Rerror(w, u.status());
  if (auto s = PutBrimletUser(u.value()); !s.ok()) return restful::Rerror(w, s);
  startListenerTask(u.value());
  w.WriteHeader(200);
}

void getBrimlet(restful::http::ResponseWriter& w, restful::http::Request&, const restful::Params&, db::User&,
                const db::User&, const std::string&, const std::optional<db::JWTToken>&) {
  nlohmann::json j = {{"pelquin_id", kv::ClusterIDValue()}};
  restful::WriteRecord(w, j.dump());
}

std::shared_ptr<application> SessionOf(std::string_view user_id) {
  if (user_id.empty()) return nullptr;
  std::lock_guard lock(registry_mu);
  auto it = botRegistry().find(user_id);
  return it == botRegistry().end() ? nullptr : it->second;
}

constexpr auto kWatchPause = std::chrono::seconds(5);

// Watches every put below prefix from rev (0: now) for the life of the
// process. A watch the store ends is started again after a pause from the
// revision after the last one seen, or from now after a compaction, so
// that reports do not stop for good.
void WatchPuts(std::string_view prefix, int64_t rev, const std::function<void(const std::string&)>& on_put,
               std::stop_token stop) {
  auto log = logger::Get();
  int64_t next = rev;
  while (!stop.stop_requested()) {
    auto c = kv::Store();
    if (!c.ok()) {
      log->Error().Err(c.error()).Msg("update MM status");
    } else {
      HeldStore held{std::move(c.value())};
      auto w = held.c->Watch(prefix, true, false, true, next, stop);
      kv::WatchMessage m;
      while (w && w->Next(&m) == kv::WatchChannel::Recv::kMessage) {
        if (m.compact_revision != 0) {
          next = 0;
          break;
        }
        if (!m.error.empty()) break;
        for (const auto& ev : m.events) {
          if (ev.type != kv::EventType::Put) continue;
          on_put(ev.value);
          next = ev.mod_revision + 1;
        }
        if (m.IsProgressNotify() && m.revision + 1 > next && next != 0) next = m.revision + 1;
      }
      if (w) w->Cancel();
    }
    if (stop.stop_requested()) return;
    log->Warn().Str("prefix", prefix).Int("revision", next).Msg("brimlet status watch ended, restarting");
    if (!restful::SleepFor(stop, kWatchPause)) return;
  }
}

void reportHTTPUsage(const std::shared_ptr<application>& app, const db::HTTPUsage& u) {
  std::string body = u.ToJSON();
  if (body.empty()) {
    logger::Get()->Error().Msg("failed to marshal http usage");
    return;
  }
  // The team id is one path segment: escaped, so that a blank or a "/"
  // in it cannot break the address or reach another route.
  std::string team;
  for (unsigned char c : u.TeamID) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      team += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      team += '%';
      team += kHex[c >> 4];
      team += kHex[c & 15];
    }
  }
  if (auto s = app->client->Plugin("PUT", "/plugins/brimlet/usage/" + team, body); !s.ok())
    logger::Get()->Error().Err(s.error).Msg("failed to update http usage");
}

}  // namespace

void doMMXferStatusUpdate(int64_t rev, std::stop_token stop) {
  logger::Get()->Info().Msg("dorpelin starting xfer status update");
  WatchPuts("korvel/tram/dom", rev, [](const std::string& value) {
    auto j = structs::ParseJSON<nlohmann::json>(value);
    db::Transfer t;
    try {
      if (!j.ok()) throw structs::JSONError(j.error());
      j.value().get_to(t);
    } catch (const std::exception& e) {
      logger::Get()->Error().Err(e.what()).Msg("brimlet unmarshal transfer");
      return;
    }
    if (!t.Initiator) return;
    auto app = SessionOf(t.Spec ? t.Spec->Dest.AuthorizedBy : "");
    if (!app) app = SessionOf(t.AuthorizedBy);
    if (!app) return;
    if (auto s = app->client->Plugin("PUT", "/plugins/brimlet/ops", value); !s.ok())
      logger::Get()->Error().Err(s.error).Msg("failed to update transfer status");
  }, stop);
}

void doMMJobStatusUpdate(int64_t rev, std::stop_token stop) {
  logger::Get()->Info().Msg("dorpelin starting job status update");
  WatchPuts(db::kJobPrefix, rev, [](const std::string& value) {
    auto job = db::FilesJob::FromJSON(value);
    if (!job.ok()) {
      logger::Get()->Error().Err(job.error()).Msg("brimlet unmarshal file job");
      return;
    }
    if (job.value().Spec.Action != db::FilesJobAction::kDelete) return;
    auto app = SessionOf(job.value().AuthorizedBy);
    if (!app) return;
    if (auto s = app->client->Plugin("PUT", "/plugins/brimlet/ops", value); !s.ok())
      logger::Get()->Error().Err(s.error).Msg("failed to update file info status");
  }, stop);
}

void doMMHTTPXferUsageReport(std::stop_token stop) {
  // Records pushed after the queue was closed are still reported.
  while (auto u = restful::httpUsageQueue().PopUntilStopped(stop)) {
    auto app = SessionOf(u->AuthorizedBy);
    if (!app) continue;
    eventSlots().acquire();
    bridgeTasks().Start([app, rec = std::move(*u)](std::stop_token) {
      struct Release {
        ~Release() { eventSlots().release(); }
      } release;
      reportHTTPUsage(app, rec);
    });
  }
}

void StartReports() {
  static std::once_flag once;
  std::call_once(once, [] {
    bridgeTasks().Start([](std::stop_token st) { doMMXferStatusUpdate(0, st); });
    bridgeTasks().Start([](std::stop_token st) { doMMJobStatusUpdate(0, st); });
    bridgeTasks().Start([](std::stop_token st) { doMMHTTPXferUsageReport(st); });
  });
}

std::string EncodeBrimletUser(const BrimletUser& u) {
  nlohmann::ordered_json j;
  j["username"] = u.Username;
  j["access_token"] = u.AccessToken;
  j["url"] = u.URL;
  j["storage_id"] = u.StorageId;
  j["updated_at"] = u.UpdatedAt;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<BrimletUser> DecodeBrimletUser(std::string_view text) {
  auto j = structs::ParseJSON<nlohmann::json>(text);
  if (!j.ok()) return j.status();
  if (!j.value().is_object())
    return Status(400, "json: cannot unmarshal " + std::string(j.value().type_name()) + " into a bot registration");
  BrimletUser u;
  auto text_field = [](const nlohmann::json& v, std::string_view name, std::string& out) -> Status {
    if (v.is_null()) return Status::OK();
    if (!v.is_string())
      return Status(400, "json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(name) +
                             " of type string");
    out = v.get<std::string>();
    return Status::OK();
  };
  for (const auto& [key, v] : j.value().items()) {
    std::string k = key;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Status s;
    if (k == "username") {
      s = text_field(v, "username", u.Username);
    } else if (k == "access_token") {
      s = text_field(v, "access_token", u.AccessToken);
    } else if (k == "url") {
      s = text_field(v, "url", u.URL);
    } else if (k == "storage_id") {
      s = text_field(v, "storage_id", u.StorageId);
    } else if (k == "updated_at" && !v.is_null()) {
      auto n = structs::JSONInt64(v);
      if (!n) s = Status(400, "json: cannot unmarshal " + std::string(v.type_name()) + " into field updated_at of type int64");
      else u.UpdatedAt = *n;
    }
    if (!s.ok()) return s;
  }
  return u;
}

std::string BrimletUserKey(const BrimletUser& u) {
  return db::Join(kBrimletPrefix, structs::Base64StdEncode(u.URL), structs::Base64StdEncode(u.Username));
}

Status PutBrimletUser(BrimletUser& u) {
  u.UpdatedAt = NowMillis();
  std::string value = EncodeBrimletUser(u);
  auto c = kv::Store();
  if (!c.ok()) return Status(500, c.error());
  HeldStore held{std::move(c.value())};
  auto r = held.c->Multiop({.then_puts = {{BrimletUserKey(u), value}}});
  if (!r.ok()) return Status(500, "put brimlet user: " + r.error());
  return Status::OK();
}

Status hookBrimlet(restful::PathRouter& router) {
  if (auto s = router.Handle("PUT", "/brimlet", restful::Authorization(adminBrimlet, true)); !s.ok()) return s;
  return router.Handle("GET", "/brimlet", restful::Authorization(getBrimlet, true));
}

Status parseLocalhostEndpoint() {
  auto conf = confile::Current();
  std::string base = LoopbackBase(conf->HttpEndpoint, conf->HttpsEndpoint);
  if (base.empty()) logger::Get()->Error().Msg("failed to parse http endpoint");
  std::lock_guard lock(base_mu);
  loopbackBase() = base;
  return base.empty() ? Status(400, "failed to parse http endpoint") : Status::OK();
}

Status InitMM(restful::PathRouter& router) {
  (void)parseLocalhostEndpoint();
  if (auto s = hookBrimlet(router); !s.ok()) return s;
  // The catch-up logs its own failures; the routes serve either way.
  bridgeTasks().Start([](std::stop_token st) { (void)catchBrimletClients(st); });
  StartReports();
  return Status::OK();
}

Status catchBrimletClients(std::stop_token stop) {
  auto log = logger::Get();
  auto c = kv::Store();
  if (!c.ok()) {
    log->Error().Err(c.error()).Msg("failed to access kv store on brimlet catchup");
    return c.status();
  }
  HeldStore held{std::move(c.value())};
  auto page = held.c->GetPrefix(kBrimletPrefix, 0);
  if (!page.ok()) {
    log->Error().Err(page.error()).Msg("failed to get brimlet users");
    return page.status();
  }
  for (const auto& kv : page.value().iter.entries()) {
    auto u = DecodeBrimletUser(kv.value);
    if (!u.ok()) {
      log->Error().Err(u.error()).Str("brimlet_use", kv.key).Msg("failed to unmarshal");
      continue;
    }
    if (stop.stop_requested()) break;
    startListenerTask(u.value());
  }
  return Status::OK();
}

Status startBrimletListener(const BrimletUser& u, std::stop_token stop) {
  auto log = logger::Get();
  log->Info().Str("user", u.Username).Msg("dorpelin starting user listener");
  auto app = std::make_shared<application>();
  app->registration = u;
  auto server = ParseServerURL(u.URL);
  if (!server.ok()) {
    log->Error().Err(server.error()).Msg("failed to parse brimlet url");
    return server.status();
  }
  app->server = server.value();
  app->client = std::make_unique<ChatClient>(app->server, u.AccessToken);
  auto me = app->client->GetMe();
  if (!me.ok()) {
    log->Error().Err(me.error()).Msg("Could not log in brimlet");
    return me.status();
  }
  log->Debug().Str("user", me.value().id).RawJSON("response", me.value().raw).Msg("");
  log->Info().Msg("Logged in to brimlet");
  app->user = me.value();
  {
    std::lock_guard lock(registry_mu);
    auto [it, inserted] = botRegistry().try_emplace(app->user.id, app);
    if (!inserted) return Status::OK();
  }
  (void)app->client->UpdateUserStatus(app->user.id, "online");
  listenToEvents(app, stop);
  return Status::OK();
}

void setupGracefulShutdown() {
  std::vector<std::shared_ptr<application>> apps;
  {
    std::lock_guard lock(registry_mu);
    for (auto& [id, app] : botRegistry()) apps.push_back(app);
  }
  auto log = logger::Get();
  for (auto& app : apps) {
    std::shared_ptr<EventStream> ws;
    {
      std::lock_guard lock(app->mu);
      ws = app->ws;
    }
    if (ws) {
      log->Info().Msg("Closing websocket connection");
      ws->Close();
    }
    log->Info().Msg("Shutting down");
  }
}

void StopMM() {
  bridgeTasks().Stop();
  std::lock_guard lock(registry_mu);
  botRegistry().clear();
}

bool HasBotSession(std::string_view user_id) {
  std::lock_guard lock(registry_mu);
  return botRegistry().count(user_id) > 0;
}

}  // namespace brimlet::plugins
