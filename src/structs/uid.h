// The 12-byte time-ordered unique id: 4 bytes of Unix seconds, 3 bytes of
// machine id, 2 bytes of process id and 3 bytes of a counter, all
// big-endian, written as 20 lower-case base32hex characters. Ids made later
// in the same process sort after earlier ones as text and as bytes (within
// one second, until the counter wraps).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "structs/status.h"

namespace brimlet::structs {

class UID {
 public:
  static constexpr size_t kSize = 12;
  static constexpr size_t kTextSize = 20;
  using Bytes = std::array<uint8_t, kSize>;

  UID() = default;  // all zero
  explicit UID(const Bytes& b) : b_(b) {}

  const Bytes& bytes() const { return b_; }
  // The 20-character text form.
  std::string String() const;
  // Unix seconds when the id was made.
  int64_t Time() const;
  // Bytes 4 to 6: the same for every process on this host.
  std::array<uint8_t, 3> Machine() const;
  uint16_t Pid() const;
  uint32_t Counter() const;
  bool IsZero() const;

  auto operator<=>(const UID&) const = default;

 private:
  Bytes b_{};
};

// A fresh id; safe to call from any thread.
UID NewUID();

// Reads the 20-character text form; any other text (wrong length, a
// character outside 0-9a-v, or low bits set in the last character, which no
// id produces) is 400 "invalid unique id".
Result<UID> ParseUID(std::string_view text);

// The machine bytes of this host: the first 3 bytes of SHA-256 over
// /etc/machine-id (or /var/lib/dbus/machine-id), else over the host name,
// else random bytes fixed for the life of the process.
std::array<uint8_t, 3> MachineID();

}  // namespace brimlet::structs
