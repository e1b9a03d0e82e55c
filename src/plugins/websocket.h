// The chat server's event websocket as the bridge sees it: dial an address
// with the bot's token, then take events one by one until the connection
// is lost. Beast stays in websocket.cpp.
//
//   auto ws = plugins::DialEvents("wss://chat.example:8065", token);
//   while (auto ev = (*ws)->Next(); ev.ok()) handle(ev->name, ev->data);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "structs/status.h"

namespace brimlet::plugins {

struct ChatEvent {
  std::string name;  // "event"
  std::string data;  // "data" as JSON text; "" when absent
};

class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event; an error once the connection is lost or closed. A
  // frame that is not a JSON object with a text "event" is skipped.
  virtual Result<ChatEvent> Next() = 0;
  // Ends the connection; a waiting Next returns. Safe from any thread.
  virtual void Close() = 0;
};

// Frames above this size end the connection.
inline constexpr size_t kMaxEventFrame = 4u << 20;

// "ws://host[:port]" or "wss://host[:port]"; the upgrade goes to
// /api/v4/websocket with "Authorization: Bearer <token>". TLS is checked
// against the node's trust pool (the system's roots when it is empty) and
// the host name.
Result<std::unique_ptr<EventStream>> DialEvents(std::string_view url, std::string_view token);

}  // namespace brimlet::plugins
