/*
 * Builds, prints and reads 12-byte ids. NewUID joins the current second, a machine part and
 * process id worked out once per process, and the next value of a shared counter; ParseUID
 * reverses String and refuses text that String would not have written. The machine part is hashed
 * from a host identity, so it survives restarts unless no identity can be found.
 */
#include "structs/uid.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>

#include "structs/encoding.h"
#include "structs/uuid.h"

namespace brimlet::structs {
namespace {

std::string Trim(std::string s) {
  // Taking the character as unsigned matters: isspace on a negative char is undefined.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::string ReadHostIdentity() {
  // The first file that opens and holds more than white space wins; trimming keeps a final newline
  // out of the hash.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string id = Trim(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!id.empty()) return id;
  }
  // Zero-filled and one byte longer than gethostname is told, so the name ends in a null even when
  // cut short.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
    return host;
  }
  return {};
}

std::array<uint8_t, 3> ComputeMachineID() {
  std::array<uint8_t, 3> m{};
  const std::string identity = ReadHostIdentity();
  if (identity.empty()) {
    RandomFill(m.data(), m.size());
    return m;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(identity.data()), identity.size(),
         digest);
  std::copy_n(digest, m.size(), m.begin());
  return m;
}

uint32_t RandomCounterStart() {
  uint8_t b[3];
  RandomFill(b, sizeof(b));
  return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
}

std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> counter{RandomCounterStart()};
  return counter;
}

}  // namespace

std::array<uint8_t, 3> MachineID() {
  static const std::array<uint8_t, 3> m = ComputeMachineID();
  return m;
}

UID NewUID() {
  static const std::array<uint8_t, 3> machine = MachineID();
  static const uint16_t pid = static_cast<uint16_t>(getpid());
  const uint32_t secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Relaxed order is enough, as the atomic add alone gives threads different values. Only the low
  // 24 bits go into the id, so they repeat after 16777216 ids.
  const uint32_t c = Counter().fetch_add(1, std::memory_order_relaxed);
  UID::Bytes b;
  b[0] = secs >> 24;
  b[1] = secs >> 16;
  b[2] = secs >> 8;
  b[3] = secs;
  b[4] = machine[0];
  b[5] = machine[1];
  b[6] = machine[2];
  b[7] = pid >> 8;
  b[8] = pid;
  b[9] = c >> 16;
  b[10] = c >> 8;
  b[11] = c;
  return UID(b);
}

std::string UID::String() const {
  return Base32Encode(
      std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()),
      kBase32HexAlphabet);
}

int64_t UID::Time() const {
  return (int64_t{b_[0]} << 24) | (int64_t{b_[1]} << 16) |
         (int64_t{b_[2]} << 8) | b_[3];
}

std::array<uint8_t, 3> UID::Machine() const { return {b_[4], b_[5], b_[6]}; }

uint16_t UID::Pid() const { return static_cast<uint16_t>((b_[7] << 8) | b_[8]); }

uint32_t UID::Counter() const {
  return (uint32_t{b_[9]} << 16) | (uint32_t{b_[10]} << 8) | b_[11];
}

bool UID::IsZero() const { return *this == UID(); }

Result<UID> ParseUID(std::string_view text) {
  const Status invalid{400, "invalid unique id"};
  if (text.size() != UID::kTextSize) return invalid;
  // Checked here so that the result does not hang on how Base32Decode treats foreign characters;
  // upper-case letters are refused too.
  for (const char c : text) {
    if (kBase32HexAlphabet.find(c) == std::string_view::npos) return invalid;
  }
  auto raw = Base32Decode(text, kBase32HexAlphabet);
  if (!raw.ok() || raw->size() != UID::kSize) return invalid;
  UID::Bytes b;
  std::copy(raw->begin(), raw->end(), b.begin());
  UID id(b);
  // Only one text maps to each id: refuse set bits past the 96th.
  if (id.String() != text) return invalid;
  return id;
}

}  // namespace brimlet::structs
