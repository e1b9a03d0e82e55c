// The second form of unique id: a random version-4 UUID written in unpadded
// z-base-32 (26 characters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brimlet::structs {

inline constexpr size_t kUUIDTextSize = 26;

// 16 random bytes with the version (4) and variant (10xx) bits set.
std::array<uint8_t, 16> NewUUIDBytes();
// NewUUIDBytes in z-base-32.
std::string NewUUID();

// Fills buf with cryptographically strong random bytes: the OpenSSL
// generator, else the kernel's getrandom. Should both fail the process is
// ended: handing out predictable keys or ids is worse than stopping.
void RandomFill(uint8_t* buf, size_t n);

}  // namespace brimlet::structs
