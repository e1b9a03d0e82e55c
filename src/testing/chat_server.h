// A fake chat server for the chat bridge's tests, on a free loopback port:
// the REST v4 routes the bridge calls (the own user and a status change,
// each with the bearer token checked), the bot plug-in's routes under
// /plugins/brimlet/ (every request recorded with its headers and body) and
// the event websocket at /api/v4/websocket (bearer checked on the upgrade),
// through which a test sends scripted events, raw frames and drops. Plain
// HTTP, or TLS with a given certificate and key.
//
//   auto fake = testing::ChatServer::Start({.token = "t1", .user_id = "u1"});
//   ... register a bot with (*fake)->URL() and "t1"
//   (*fake)->WaitSockets(1, 5s);
//   (*fake)->SendEvent("hello", R"({"connection_id":"c1"})");
//   auto put = (*fake)->WaitFor([](auto& r) { return r.target == "/plugins/brimlet/connection_id"; }, 5s);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace brimlet::testing {

struct ChatServerOptions {
  std::string token = "t1";
  std::string user_id = "botuser";
  std::string username = "bot";
  // TLS with these PEM files (as made by TestPKI); plain HTTP without.
  std::string cert_file, key_file;
  // 0: a free port.
  int port = 0;
};

struct ChatRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int status = 0;  // what the fake answered
};

class ChatServer {
 public:
  static Result<std::unique_ptr<ChatServer>> Start(ChatServerOptions o = {});
  ~ChatServer();

  // "http://127.0.0.1:<port>" (or https).
  std::string URL() const;
  int Port() const;

  void SetUserId(std::string id);
  void SetToken(std::string token);
  // Answers websocket upgrades with 403 while set.
  void RefuseUpgrades(bool refuse);
  // Leaves websocket upgrades unanswered while set (recorded with status 0).
  void StallUpgrades(bool stall);

  std::vector<ChatRequest> Requests() const;
  // The first recorded request that pred accepts, waiting for it.
  std::optional<ChatRequest> WaitFor(const std::function<bool(const ChatRequest&)>& pred,
                                     std::chrono::milliseconds timeout) const;
  // The recorded requests pred accepts, once there are at least n of them.
  std::vector<ChatRequest> WaitForN(const std::function<bool(const ChatRequest&)>& pred, size_t n,
                                    std::chrono::milliseconds timeout) const;

  // Open event websockets, and waiting for a number of them.
  size_t Sockets() const;
  bool WaitSockets(size_t n, std::chrono::milliseconds timeout) const;
  // Upgrades accepted so far.
  size_t Upgrades() const;

  // {"event":name,"data":data,"broadcast":{...},"seq":n} to every open
  // websocket; the number of sockets it went to.
  size_t SendEvent(std::string_view name, std::string_view data_json);
  // One text frame as given.
  size_t SendRaw(std::string_view frame);
  // Closes every websocket without a closing handshake.
  void DropSockets();
  // Sends the first bytes of a frame header of a long frame, then closes.
  void DropMidFrame();

  // Stops listening and ends every connection; Start again on the same
  // port to bring the server back.
  void Stop();

  class Impl;

 private:
  explicit ChatServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimlet::testing
