/*
 * Writes and reads the attribute record through the byte-order helpers, which check no bounds:
 * MarshalTo sizes the buffer first, and UnMarshal checks both lengths before it assigns any
 * number. Marshal is MarshalTo into an empty vector. Decoding copies no text.
 */
#include "structs/attribute_head.h"

#include <cstring>

#include "structs/byteorder.h"

namespace brimlet::structs {
std::vector<uint8_t> AttributeHead::Marshal() const {
  std::vector<uint8_t> out;
  MarshalTo(out);
  return out;
}

void AttributeHead::MarshalTo(std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + kFixedSize + Part.size() + Err.size());
  // Taken after the resize, which may move the storage.
  uint8_t* p = out.data() + start;
  const int64_t fields[] = {ID, PID, Offset, Size, Blocksize, TotalSize, MTime,
                            static_cast<int64_t>(Part.size())};
  for (int64_t f : fields) {
    PutI64(p, f);
    p += 8;
  }
  if (!Part.empty()) std::memcpy(p, Part.data(), Part.size());
  p += Part.size();
  PutI64(p, static_cast<int64_t>(Err.size()));
  p += 8;
  if (!Err.empty()) std::memcpy(p, Err.data(), Err.size());
}

size_t AttributeHead::UnMarshal(std::span<const uint8_t> buf) {
  // Cleared before the checks, so a refusal leaves no old text; the numbers keep their earlier
  // values then.
  Part = {};
  Err = {};
  if (buf.size() < kFixedSize) return 0;
  const uint8_t* p = buf.data();
  const int64_t part_len = GetI64(p + 56);
  // Lengths are compared as unsigned against what is left so that a huge
  // value cannot wrap an addition.
  if (part_len < 0 || static_cast<uint64_t>(part_len) > buf.size() - kFixedSize) return 0;
  const size_t plen = static_cast<size_t>(part_len);
  // In bounds: plen is at most the size less 72, so these 8 bytes end at 72 + plen or before the
  // buffer does.
  const int64_t err_len = GetI64(p + 64 + plen);
  if (err_len < 0 || static_cast<uint64_t>(err_len) > buf.size() - kFixedSize - plen) return 0;
  ID = GetI64(p);
  PID = GetI64(p + 8);
  Offset = GetI64(p + 16);
  Size = GetI64(p + 24);
  Blocksize = GetI64(p + 32);
  TotalSize = GetI64(p + 40);
  MTime = GetI64(p + 48);
  Part = std::string_view(reinterpret_cast<const char*>(p + 64), plen);
  Err = std::string_view(reinterpret_cast<const char*>(p + 72 + plen),
                         static_cast<size_t>(err_len));
  // The error's bytes are not counted: a part of 4 and an error of 1 return 76 from 77 bytes.
  return kFixedSize + plen;
}

}  // namespace brimlet::structs
