// What the dispatcher and the assembler know of a tunnel: the slots every
// tunnel fills, the base's (Ack, AckFoward, GetIndex, Rex) and the
// concrete tunnel's own (Process, Send).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "structs/status.h"

namespace brimlet::xfer::tunnels::reliable {

// What a send loop or a write gave: the bytes and the last error.
struct SendResult {
  int64_t n = 0;
  Status status;
};

class TunnelI {
 public:
  virtual ~TunnelI() = default;
  // Sends an acknowledgement when one is due, or always when forced.
  virtual void Ack(std::chrono::steady_clock::time_point t, bool force) = 0;
  // Sends an acknowledgement asking for the peer's last sent packet again.
  virtual void AckFoward() = 0;
  virtual uint8_t GetIndex() const = 0;
  // One data packet, in id order; the bytes stay valid only for the call.
  virtual void Process(std::span<const uint8_t> packet) = 0;
  // One opened datagram of this tunnel (header and plain text), as it
  // arrives.
  virtual void Rex(std::span<uint8_t> packet) = 0;
  // The tunnel's send loop.
  virtual SendResult Send() = 0;
  // A slot no tunnel gives behaviour and nothing calls.
  virtual SendResult control() = 0;
};

}  // namespace brimlet::xfer::tunnels::reliable
