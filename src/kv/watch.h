// Watches over the store's Watch stream. Internal to the kv component.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "kv/conn.h"

namespace brimlet::kv {

struct WatchParams {
  std::string key;
  std::string range_end;  // empty: the key alone
  bool skip_writes = false;
  bool skip_deletes = false;
  int64_t start_revision = 0;  // > 0: replay from there; else from now
};

// Starts the watch on its own thread and waits (at most the connection's
// time-out) until the store has accepted it.
std::unique_ptr<WatchChannel> StartWatch(std::shared_ptr<Conn> conn, WatchParams p,
                                         std::stop_token stop);

// A channel that holds one message carrying the error, then is closed.
std::unique_ptr<WatchChannel> FailedWatch(std::string error);

}  // namespace brimlet::kv
