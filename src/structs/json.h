// The one way outside JSON text becomes a value: the whole text must be one
// JSON value, nesting is bounded before anything is built (deep values would
// overflow the stack of every recursive walk that follows: copies, dumps,
// the decoders themselves), and no exception of the JSON library leaves the
// call. Numbers become integers only through JSONInt64.
//
//   auto j = structs::ParseJSON<nlohmann::json>(body);   // 400 on failure
//   if (!j.ok()) return j.status().Wrap("parse user");
//   std::optional<int64_t> n = structs::JSONInt64((*j)["parallel"]);
//
// Included by decoders' .cpp files only: it brings in nlohmann/json.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "structs/status.h"

namespace brimlet::structs {

// Arrays and objects may nest this deep, and no deeper.
inline constexpr size_t kMaxJSONDepth = 128;
inline constexpr std::string_view kJSONTooDeep = "json: nesting deeper than 128 levels";

// A JSON text that does not decode; what() is the text to report.
class JSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether arrays and objects in text nest deeper than max_depth. Brackets
// inside strings do not count; the text need not be valid JSON.
bool JSONTooDeep(std::string_view text, size_t max_depth = kMaxJSONDepth);

// The text of an exception of the JSON library without its
// "[json.exception.<kind>.<id>] " tag; other exceptions' what() as is.
std::string JSONErrorText(const std::exception& e);

// The one value the whole text holds (blanks around it allowed). Throws
// JSONError with kJSONTooDeep or the parser's text (text after the value,
// a number no double holds, ...).
template <class Json = nlohmann::json>
Json ParseJSONOrThrow(std::string_view text) {
  if (JSONTooDeep(text)) throw JSONError(std::string(kJSONTooDeep));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    throw JSONError(JSONErrorText(e));
  }
}

// As ParseJSONOrThrow, failures as 400 and the text.
template <class Json = nlohmann::json>
Result<Json> ParseJSON(std::string_view text) {
  try {
    return ParseJSONOrThrow<Json>(text);
  } catch (const std::exception& e) {
    return Status{400, e.what()};
  }
}

// A JSON number as a signed 64-bit integer: an integer written without
// fraction or exponent that fits. Anything else (2.9, 2.0, 1e30,
// 18446744073709551615, a text) is nothing, never a truncated or wrapped
// value.
template <class Json>
std::optional<int64_t> JSONInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  return std::nullopt;
}

}  // namespace brimlet::structs
