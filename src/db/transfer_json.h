// Internal: the decoding side shared by the transfer, session, progress and
// file records. Member names match in any case, unknown members are
// ignored and null leaves a member as it is; a member of the wrong type
// throws, and the record's public decoder turns that into a Status.
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "db/token.h"
#include "structs/json.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db::jsonf {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

inline void RequireObject(const json& j) {
  if (!j.is_object()) {
    throw std::runtime_error(std::string("type must be object, but is ") + j.type_name());
  }
}

// f(lower-case name, value) for every member that is not null.
template <class F>
void Members(const json& j, F&& f) {
  RequireObject(j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;
    f(Lower(it.key()), it.value());
  }
}

// A member that must be a whole number in the signed 64-bit range; 2.9,
// 1e30 and 18446744073709551615 are decoding errors, not truncated or
// wrapped values.
inline int64_t Int64Of(const json& v) {
  if (auto n = structs::JSONInt64(v)) return *n;
  if (v.is_number()) {
    throw std::runtime_error("json: cannot unmarshal number " + v.dump() + " into value of type int64");
  }
  throw std::runtime_error(std::string("type must be number, but is ") + v.type_name());
}

inline structs::Time TimeOf(const json& v) {
  auto t = structs::ParseRFC3339(v.get<std::string>());
  if (!t.ok()) throw std::runtime_error(t.error());
  return *t;
}

inline std::string TimeText(const structs::Time& t) { return structs::FormatRFC3339Nano(t); }

// Enumeration names by value; an unknown name is value 0.
template <size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, size_t i) {
  return i < N ? names[i] : std::string_view();
}
template <size_t N>
size_t IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return 0;
}

// The encoders build the ordered form; the sorted form is converted.
template <class J>
void Assign(J& j, ojson&& encoded) {
  if constexpr (std::is_same_v<J, ojson>) {
    j = std::move(encoded);
  } else {
    j = json::parse(encoded.dump());
  }
}
// The decoders read the sorted form; the ordered form is converted.
template <class J, class F>
void DecodeAny(const J& j, F&& decode) {
  if constexpr (std::is_same_v<J, json>) {
    decode(j);
  } else {
    decode(json::parse(j.dump()));
  }
}

// Parses text and decodes it: 400 and the decoder's text on failure.
template <class F>
Status ParseWith(std::string_view text, F&& decode) {
  try {
    decode(structs::ParseJSONOrThrow<json>(text));
  } catch (const std::exception& e) {
    return Status{400, JSONErrorText(e)};
  }
  return {};
}

// The members that transfers and sessions share, by the same names; true
// when k was one of them.
template <class R>
bool DecodeSharedMember(const std::string& k, const json& v, R& r) {
  if (k == "error") {
    r.Err = v.get<std::string>();
  } else if (k == "number_of_errors") {
    r.ErrCount = Int64Of(v);
  } else if (k == "initiator") {
    r.Initiator = v.get<bool>();
  } else if (k == "tags") {
    r.Tags = v.get<std::string>();
  } else if (k == "domain") {
    r.Domain = v.get<std::string>();
  } else if (k == "authorized_by") {
    r.AuthorizedBy = v.get<std::string>();
  } else if (k == "created_by") {
    r.Createdby = v.get<std::string>();
  } else if (k == "created_at") {
    r.Createdat = TimeOf(v);
  } else if (k == "last_enqueued_at") {
    r.LastEnqueuedAt = TimeOf(v);
  } else if (k == "last_started_at") {
    r.LastStartedAt = TimeOf(v);
  } else if (k == "last_updated_by") {
    r.Lastupdatedby = v.get<std::string>();
  } else if (k == "last_updated_at") {
    r.Lastupdatedat = TimeOf(v);
  } else {
    return false;
  }
  return true;
}

}  // namespace brimlet::db::jsonf
