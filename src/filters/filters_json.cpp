// JSON forms of PathFilter and FileFilters.
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "filters/filters.h"
#include "structs/ascii.h"
#include "structs/json.h"

namespace brimlet::filters {

namespace {

// Member names decode without regard to ASCII case.
constexpr bool NameIs(std::string_view key, std::string_view name) {
  return structs::EqualFold(key, name);
}

// Throws the library's own type error, so callers catch one exception type. Being noreturn, it
// lets DecodeInt64 dereference its optional right after the check. Only a number's value is
// printed, as in "got number 1.5"; other kinds show just their type name.
template <class J>
[[noreturn]] void TypeError(const J& j, std::string_view member,
                            std::string_view want) {
  throw nlohmann::detail::type_error::create(
      302,
      "cannot decode filter member \"" + std::string(member) + "\": want " +
          std::string(want) + ", got " + std::string(j.type_name()) +
          (j.is_number() ? " " + j.dump() : ""),
      &j);
}

// Replaces the list as a whole instead of appending. The texts gather in a local vector and are
// moved out at the end, so a bad element throws with the old list intact. Null changes nothing,
// while [] empties the list.
template <class J>
void DecodeTexts(const J& j, std::string_view member,
                 std::vector<std::string>& out) {
  if (j.is_null()) return;
  if (!j.is_array()) TypeError(j, member, "a list of texts");
  std::vector<std::string> texts;
  texts.reserve(j.size());
  for (const J& e : j) {
    // A null element becomes an empty text and keeps its place in the list.
    if (e.is_null()) {
      texts.emplace_back();
    } else if (e.is_string()) {
      texts.push_back(e.template get<std::string>());
    } else {
      TypeError(e, member, "a text");
    }
  }
  out = std::move(texts);
}

template <class J>
void DecodeInt64(const J& j, std::string_view member, int64_t& out) {
  if (j.is_null()) return;
  auto n = structs::JSONInt64(j);
  if (!n) TypeError(j, member, "a signed 64-bit integer");
  out = *n;
}

// An empty object stores an empty map, while null leaves the optional untouched. The difference
// matters because a present but empty map makes FileFilters valid.
template <class J>
void DecodeMetas(const J& j, std::optional<std::map<std::string, std::string>>& out) {
  if (j.is_null()) return;
  if (!j.is_object()) TypeError(j, "metas", "an object of texts");
  std::map<std::string, std::string> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) {
      // The subscript alone inserts the key with an empty text.
      m[it.key()];
    } else if (it.value().is_string()) {
      m[it.key()] = it.value().template get<std::string>();
    } else {
      TypeError(it.value(), "metas", "a text");
    }
  }
  out = std::move(m);
}

// Starting from an object makes an empty filter encode as {} rather than null. Compiled patterns
// are not written.
template <class J>
void EncodePaths(J& j, const PathFilter& f) {
  j = J::object();
  if (!f.FileIncludes.empty()) j["includes"] = f.FileIncludes;
  if (!f.FileExcludes.empty()) j["excludes"] = f.FileExcludes;
}

// Returns whether the member was one of the path filter's.
template <class J>
bool DecodePathMember(std::string_view key, const J& v, PathFilter& f) {
  if (NameIs(key, "includes")) {
    DecodeTexts(v, "includes", f.FileIncludes);
  } else if (NameIs(key, "excludes")) {
    DecodeTexts(v, "excludes", f.FileExcludes);
  } else {
    return false;
  }
  return true;
}

// False means null: the caller stops and the filter keeps everything, compiled patterns included.
// Any object clears the compiled patterns, even one without pattern members, so CompileFilters
// must run again after a decode.
template <class J>
bool StartDecode(const J& j, PathFilter& f, std::string_view what) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    throw nlohmann::detail::type_error::create(
        302,
        "cannot decode " + std::string(what) + ": want an object, got " +
            std::string(j.type_name()),
        &j);
  }
  // Compiled patterns belong to the texts they came from.
  f.CompiledFileIncludes.clear();
  f.CompiledFileExcludes.clear();
  return true;
}

// The result of DecodePathMember is dropped, so unknown members are skipped and a full file
// filters object also decodes here.
template <class J>
void FromJSONPath(const J& j, PathFilter& f) {
  if (!StartDecode(j, f, "path filter")) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    DecodePathMember(it.key(), it.value(), f);
  }
}

template <class J>
void ToJSONFile(J& j, const FileFilters& f) {
  // Must come first, because it resets j to a new object.
  EncodePaths(j, f);
  if (f.MetaFilters && !f.MetaFilters->empty()) {
    J m = J::object();
    for (const auto& [k, v] : *f.MetaFilters) m[k] = v;
    j["metas"] = std::move(m);
  }
  // Only zero counts as unset here; a negative bound is written.
  if (f.Before != 0) j["before"] = f.Before;
  if (f.After != 0) j["after"] = f.After;
  if (f.Larger != 0) j["larger_than"] = f.Larger;
  if (f.Smaller != 0) j["smaller_than"] = f.Smaller;
  if (f.Older != 0) j["older_than"] = f.Older;
  if (f.Younger != 0) j["younger_than"] = f.Younger;
}

template <class J>
void FromJSONFile(const J& j, FileFilters& f) {
  if (!StartDecode(j, f, "file filters")) return;
  struct Bound {
    std::string_view name;
    int64_t FileFilters::*field;
  };
  static constexpr Bound kBounds[] = {
      {"before", &FileFilters::Before},       {"after", &FileFilters::After},
      {"larger_than", &FileFilters::Larger},  {"smaller_than", &FileFilters::Smaller},
      {"older_than", &FileFilters::Older},    {"younger_than", &FileFilters::Younger},
  };
  // Spellings that differ only in case name the same member, and the one visited last wins. With
  // "includes" followed by "Includes", ordered_json ends with the second, while json visits keys
  // sorted, "I" before "i", and ends with the first.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    if (DecodePathMember(key, it.value(), f)) continue;
    if (NameIs(key, "metas")) {
      DecodeMetas(it.value(), f.MetaFilters);
      continue;
    }
    for (const Bound& b : kBounds) {
      if (NameIs(key, b.name)) {
        // Passing b.name gives errors the lower-case name, however the input spelled it.
        DecodeInt64(it.value(), b.name, f.*(b.field));
        break;
      }
    }
  }
}

}  // namespace

void to_json(nlohmann::json& j, const PathFilter& f) { EncodePaths(j, f); }
void to_json(nlohmann::ordered_json& j, const PathFilter& f) { EncodePaths(j, f); }
void from_json(const nlohmann::json& j, PathFilter& f) { FromJSONPath(j, f); }
void from_json(const nlohmann::ordered_json& j, PathFilter& f) { FromJSONPath(j, f); }
// FileFilters needs its own overloads: it converts to PathFilter, whose form would drop metas and
// bounds.
void to_json(nlohmann::json& j, const FileFilters& f) { ToJSONFile(j, f); }
void to_json(nlohmann::ordered_json& j, const FileFilters& f) { ToJSONFile(j, f); }
void from_json(const nlohmann::json& j, FileFilters& f) { FromJSONFile(j, f); }
void from_json(const nlohmann::ordered_json& j, FileFilters& f) { FromJSONFile(j, f); }

}  // namespace brimlet::filters
