#include "plugins/plugins.h"

#include <chrono>
#include <map>
#include <semaphore>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/keys.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "plugins/chatclient.h"
#include "plugins/websocket.h"
#include "restful/authorization.h"
#include "restful/helpers.h"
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

// Events of every bot run on at most this many tasks at once; a reader
// with more waits for a free one rather than piling up threads.
constexpr std::ptrdiff_t kEventTasks = 64;
std::counting_semaphore<kEventTasks>& eventSlots() {
  static auto* s = new std::counting_semaphore<kEventTasks>(kEventTasks);
  return *s;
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

void handleWebSocketEvent(application& app, const ChatEvent& ev) {
  auto log = logger::Get();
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

void listenToEvents(const std::shared_ptr<application>& app) {
  auto log = logger::Get();
  const std::string url = WebSocketURL(app->server);
  for (;;) {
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
      for (;;) {
        auto ev = stream->Next();
        if (!ev.ok()) break;
        eventSlots().acquire();
        std::thread([app, e = std::move(ev.value())] {
          struct Release {
            ~Release() { eventSlots().release(); }
          } release;
          handleWebSocketEvent(*app, e);
        }).detach();
      }
    }
    std::this_thread::sleep_for(kReconnectPause);
  }
}

// The chat user id keys the registry; an entry is made once and kept.
std::mutex registry_mu;
std::map<std::string, std::shared_ptr<application>, std::less<>>& botRegistry() {
  static auto* m = new std::map<std::string, std::shared_ptr<application>, std::less<>>();
  return *m;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Releases the store client on every way out.
struct HeldStore {
  std::unique_ptr<kv::KVI> c;
  ~HeldStore() { kv::PushKV(std::move(c)); }
};

void adminBrimlet(restful::http::ResponseWriter& w, restful::http::Request& r, const restful::Params&, db::User&,
                  const db::User&, const std::string&, const std::optional<db::JWTToken>&) {
  auto body = r.ReadAll(restful::http::kMaxJSONBody);
  if (!body.ok()) return restful::Rerror(w, body.status());
  auto u = DecodeBrimletUser(body.value());
  if (!u.ok()) return restful::Rerror(w, u.status());
  if (auto s = PutBrimletUser(u.value()); !s.ok()) return restful::Rerror(w, s);
  std::thread([reg = u.value()] { (void)startBrimletListener(reg); }).detach();
  w.WriteHeader(200);
}

void getBrimlet(restful::http::ResponseWriter& w, restful::http::Request&, const restful::Params&, db::User&,
                const db::User&, const std::string&, const std::optional<db::JWTToken>&) {
  nlohmann::json j = {{"pelquin_id", kv::ClusterIDValue()}};
  restful::WriteRecord(w, j.dump());
}

}  // namespace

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

Status InitMM(restful::PathRouter& router) {
  if (auto s = hookBrimlet(router); !s.ok()) return s;
  std::thread([] { (void)catchBrimletClients(); }).detach();
  return Status::OK();
}

Status catchBrimletClients() {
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
    std::thread([reg = u.value()] { (void)startBrimletListener(reg); }).detach();
  }
  return Status::OK();
}

Status startBrimletListener(const BrimletUser& u) {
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
  listenToEvents(app);
  return Status::OK();
}

bool HasBotSession(std::string_view user_id) {
  std::lock_guard lock(registry_mu);
  return botRegistry().count(user_id) > 0;
}

}  // namespace brimlet::plugins
