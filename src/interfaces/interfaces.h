// The contract between the UDP listener and the served side of a transfer:
// the listener hands each accepted request to a fresh ServeI, made by the
// constructor registered for the request's protocol version.
//
//   listener::Server srv(ctx, [] { return std::make_unique<MyServer>(); });
//   // for each request: NewServer()->Serve(i, conn, key, first_datagram)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "structs/status.h"

namespace brimlet::interfaces {

class ServeI {
 public:
  virtual ~ServeI() = default;
  // Serves one request to its end on the calling reader's thread: `conn`
  // is the socket connected to the peer (closed by the served side),
  // `xpriv` the listener key, `dgram` the first request datagram.
  virtual Status Serve(int64_t i, std::shared_ptr<hznetwork::Socketer> conn,
                       const dtls::XKey& xpriv, std::span<const uint8_t> dgram) = 0;
};

// Makes the served side of one request.
using NewServer = std::function<std::unique_ptr<ServeI>()>;

}  // namespace brimlet::interfaces
