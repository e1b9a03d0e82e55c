// The bridge's client of this node's own REST API: requests go to the
// loopback address and the port of the REST service, over TLS when the
// service uses it, accepting exactly the node's own certificate whatever
// name it carries. No time-out: a relayed stream holds its caller until it
// ends. Safe for several requests at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "structs/status.h"

namespace brimlet::plugins {

// "https://127.0.0.1:<port>" of https_endpoint when set, else
// "http://127.0.0.1:<port>" of http_endpoint; "" when it does not parse.
std::string LoopbackBase(const std::string& http_endpoint, const std::string& https_endpoint);

struct LoopbackReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
};

// Sends one request to base + path_and_query. The error is the transport's
// text.
Result<LoopbackReply> LoopbackDo(const std::string& method, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string* body);

}  // namespace brimlet::plugins
