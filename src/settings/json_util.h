// Internal helpers of the settings JSON codecs (not part of the public API).
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/values.h"

namespace brimlet::settings::detail {

// The JSON kind of a value as decoder errors name it.
template <class Json>
std::string_view JsonKind(const Json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    default: return "number";
  }
}

// "json: cannot unmarshal <kind> into <where> of type <type>".
template <class Json>
[[noreturn]] void ThrowTypeError(const Json& j, std::string_view where,
                                 std::string_view type) {
  std::string s = "json: cannot unmarshal ";
  s.append(JsonKind(j));
  s.append(" into ").append(where).append(" of type ").append(type);
  throw DecodeError(s);
}

// The text of a caught exception without the "[json.exception.x.n] " tag
// that the JSON library puts in front of its own messages.
inline std::string ErrorText(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace brimlet::settings::detail
