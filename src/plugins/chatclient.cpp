/*
 * Parses a chat server's address into scheme, host and path, and sends HTTP requests to routes
 * below it. GetMe, UpdateUserStatus and Plugin all go through the private Do, which joins address
 * and route, adds the token header, runs the transport and turns a transport failure or a status
 * outside 200 to 299 into an error Status. The request methods are const and change none of the
 * client's fields, so they can be called in any order once the object is built.
 */
#include "plugins/chatclient.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "xfer/s3/client.h"

namespace brimlet::plugins {

namespace {

// The loop variable is unsigned so that bytes from 0x80 up compare as large values and pass; as
// negative signed chars they would fail the first test.
bool Clean(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

Result<ServerURL> ParseServerURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Status(400, "parse \"" + std::string(url) + "\": " + std::string(why));
  };
  if (!Clean(url)) return bad("invalid character in URL");
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
  ServerURL u;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return bad("invalid scheme");
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The scheme has at least one character here because a colon at position 0 was refused above, so
  // index 0 exists.
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0]))) return bad("invalid scheme");
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  u.host = std::string(rest.substr(0, end));
  if (u.host.empty()) return bad("missing host");
  // Credentials in the address would be sent to whoever the part after
  // "@" names; the bridge has its token for that.
  if (u.host.find('@') != std::string::npos) return bad("user information not allowed");
  if (end != std::string_view::npos) {
    auto tail = rest.substr(end);
    if (tail[0] != '/') return bad("query or fragment not allowed");
    auto stop = tail.find_first_of("?#");
    u.path = std::string(tail.substr(0, stop));
    while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  }
  return u;
}

ChatClient::ChatClient(ServerURL server, std::string token, std::shared_ptr<xfer::s3::Transport> transport)
    : server_(std::move(server)), token_(std::move(token)), transport_(std::move(transport)) {
  if (!transport_) transport_ = xfer::s3::Transport::Shared();
}

ChatClient::~ChatClient() = default;

Result<ChatClient::Reply> ChatClient::Do(std::string_view method, std::string_view route, std::string_view body,
                                         const std::vector<std::pair<std::string, std::string>>& headers) const {
  xfer::s3::HTTPRequest req;
  req.method = std::string(method);
  req.url = server_.Base() + std::string(route);
  req.headers = headers;
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  auto resp = transport_->Do(req);
  // The address is named, the token never is.
  std::string what = std::string(method) + " " + server_.Base() + std::string(route);
  if (resp.curl_code != 0) return Status(502, what + ": " + resp.curl_text);
  // Redirects count as failures too: a 302 that arrives here becomes a Status with code 302 and
  // the reply body in its text.
  if (resp.status < 200 || resp.status > 299)
    return Status(resp.status, what + ": " + std::to_string(resp.status) + " " + resp.body);
  return Reply{resp.status, std::move(resp.body)};
}

Result<ChatUser> ChatClient::GetMe() const {
  auto r = Do("GET", "/api/v4/users/me", {}, {});
  if (!r.ok()) return r.status();
  // With exceptions turned off, malformed JSON yields a discarded value, for which is_object() is
  // false, so it ends in the same 502 as a missing or empty id.
  auto j = nlohmann::json::parse(r.value().body, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || j["id"].get<std::string>().empty())
    return Status(502, "GET " + server_.Base() + "/api/v4/users/me: no user in the reply");
  ChatUser u;
  u.id = j["id"].get<std::string>();
  if (j.contains("username") && j["username"].is_string()) u.username = j["username"].get<std::string>();
  u.raw = std::move(r.value().body);
  return u;
}

Status ChatClient::UpdateUserStatus(std::string_view user_id, std::string_view status) const {
  nlohmann::json body = {{"user_id", user_id}, {"status", status}};
  return Do("PUT", "/api/v4/users/" + std::string(user_id) + "/status", body.dump(), {}).status();
}

Status ChatClient::Plugin(std::string_view method, std::string_view route, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) const {
  return Do(method, route, body, headers).status();
}

}  // namespace brimlet::plugins
