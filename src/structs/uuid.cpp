/*
 * Supplies random bytes and the random ids made from them.
 */
#include "structs/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "structs/encoding.h"

namespace brimlet::structs {

void RandomFill(uint8_t* buf, size_t n) {
  if (n == 0 || RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until the buffer is full.
  while (got < n) {
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      static const char msg[] = "no source of random bytes\n";
      (void)!write(STDERR_FILENO, msg, sizeof(msg) - 1);
      _exit(1);
    }
  }
}

std::array<uint8_t, 16> NewUUIDBytes() {
  std::array<uint8_t, 16> u;
  RandomFill(u.data(), u.size());
  // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B.
  u[6] = (u[6] & 0x0F) | 0x40;
  u[8] = (u[8] & 0x3F) | 0x80;
  return u;
}

std::string NewUUID() {
  const auto u = NewUUIDBytes();
  return ZBase32Encode(
      std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
}

}  // namespace brimlet::structs
