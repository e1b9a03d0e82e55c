// Store keys: a literal family prefix ("korvel/usrm") followed by one
// encoded segment per indexed field, joined with "/".
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace brimlet::db {

// Joins key parts. Leading empty parts are skipped and so are empty parts
// elsewhere. The first part left is the family prefix and is cleaned like
// a file path (runs of "/" become one, "." goes, ".." removes the element
// before it, a trailing "/" is dropped, a leading "/" stays); a later part
// that holds no "/" is one more element under the same rules. A later part
// that holds "/" (standard Base64 of some ids) is kept byte for byte as one
// segment: cleaning it would let the key of id "ab?" ("YWI/") become a
// prefix of the key of id "ab?cd" ("YWI/Y2Q="). No parts, or only empty
// ones, give ".".
std::string JoinParts(std::span<const std::string_view> parts);

template <class... Parts>
std::string Join(const Parts&... parts) {
  std::array<std::string_view, sizeof...(Parts)> list{
      std::string_view(parts)...};
  return JoinParts(list);
}

}  // namespace brimlet::db
