// The attributes of one path as the main data tunnel sends them ahead of
// its content. Wire form, little-endian, 72 bytes plus the two texts:
// ID, PID, Offset, Size, Blocksize, TotalSize, MTime (Unix nanoseconds),
// the part's length and bytes, the error's length and bytes.
//
//   structs::AttributeHead ah{.ID = 3, .PID = 2, .Part = "/c"};
//   std::vector<uint8_t> wire = ah.Marshal();
//   structs::AttributeHead back;
//   if (back.UnMarshal(wire) == 0) { /* refused */ }
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brimlet::structs {

struct AttributeHead {
  static constexpr size_t kFixedSize = 72;

  int64_t ID = 0;
  int64_t PID = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  int64_t Blocksize = 0;
  int64_t TotalSize = 0;
  int64_t MTime = 0;
  // Views: after UnMarshal into the decoded buffer, which must outlive
  // them.
  std::string_view Part{};
  std::string_view Err{};

  std::vector<uint8_t> Marshal() const;
  // Appends the wire form to out (no allocation when out has room).
  void MarshalTo(std::vector<uint8_t>& out) const;
  // Fills every field; returns 72 + the part's length. A buffer under 72
  // bytes, or a length that is negative or reaches past the end, is
  // refused: 0, texts empty.
  size_t UnMarshal(std::span<const uint8_t> buf);
};

}  // namespace brimlet::structs
