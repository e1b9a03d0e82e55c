// The chat server's client for the chat bridge: the REST v4 calls a bot
// makes (its own user, a status change) and the bot plug-in's routes, over
// libcurl with the bot's access token as a bearer credential, below the
// server address's own path prefix. TLS is checked against the node's
// trust pool.
//
//   auto url = plugins::ParseServerURL("https://chat.example:8065/team");
//   plugins::ChatClient mm(*url, token);
//   auto me = mm.GetMe();                     // {"id": ..., "username": ...}
//   mm.UpdateUserStatus(me->id, "online");
//   mm.Plugin("PUT", "/plugins/brimlet/ops", record_json);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "structs/status.h"

namespace brimlet::xfer::s3 {
class Transport;
}

namespace brimlet::plugins {

// A chat server's base address.
struct ServerURL {
  std::string scheme;  // lower case, "http", "https", ...
  std::string host;    // with the port when one is given
  std::string path;    // "" or "/prefix" without a trailing "/"

  // scheme://host/path
  std::string Base() const { return scheme + "://" + host + path; }
};

// "scheme://host[:port][/path]"; a scheme of letters, digits, "+", "-"
// and "."; no blank or control character anywhere; a host without "@".
Result<ServerURL> ParseServerURL(std::string_view url);

struct ChatUser {
  std::string id;
  std::string username;
  std::string raw;  // the server's reply as received
};

class ChatClient {
 public:
  ChatClient(ServerURL server, std::string token, std::shared_ptr<xfer::s3::Transport> transport = nullptr);
  ~ChatClient();

  const ServerURL& Server() const { return server_; }

  // GET /api/v4/users/me.
  Result<ChatUser> GetMe() const;
  // PUT /api/v4/users/<id>/status with {"user_id":id,"status":status}.
  Status UpdateUserStatus(std::string_view user_id, std::string_view status) const;
  // A request to a route below the server's address ("/plugins/..."),
  // with the bearer token and the given headers; a reply other than 2xx
  // fails with its status.
  Status Plugin(std::string_view method, std::string_view route, std::string_view body,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  Result<Reply> Do(std::string_view method, std::string_view route, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers) const;

  ServerURL server_;
  std::string token_;
  std::shared_ptr<xfer::s3::Transport> transport_;
};

}  // namespace brimlet::plugins
