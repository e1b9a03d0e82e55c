// Value types of the settings knobs: rates, durations, the enumerations and
// the path filters per storage type, with their text and JSON forms.
//
//   Result<Rate> r = ParseRate("10m");          // 10000000 bits per second
//   FormatRate(Rate(1'000'000'000'000));        // "1t"
//   Result<Duration> d = ParseDuration("1m30s");
//   Duration(std::chrono::hours(720)).String(); // "720h0m0s"
//
// from_json of these types throws DecodeError whose what() is the system's
// own text ("invalid rate, available units: k, m, g, t", "invalid duration",
// the duration parser's error, ...); the Status-returning decoders of
// settings.h catch it at the boundary.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "filters/filters.h"
#include "structs/status.h"

namespace brimlet::settings {

// A JSON value that does not decode; what() is the text to report.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kInvalidRate =
    "invalid rate, available units: k, m, g, t";
inline constexpr std::string_view kInvalidDuration = "invalid duration";

// ---------------------------------------------------------------------------
// Rate: bits per second.

struct Rate {
  int64_t bps = 0;

  constexpr Rate() = default;
  constexpr explicit Rate(int64_t v) : bps(v) {}
  std::string String() const;  // FormatRate
  constexpr auto operator<=>(const Rate&) const = default;
};

// "" is 0; the text is read in lower case as a decimal 64-bit integer,
// optionally followed by one unit letter k (10^3), m (10^6), g (10^9) or
// t (10^12). Anything else, and a product that does not fit in 64 bits,
// fails with code 400 and "invalid rate, available units: k, m, g, t".
Result<Rate> ParseRate(std::string_view text);
// 0 is ""; otherwise the quotient by the first of t, g, m, k that divides
// the rate exactly, followed by its letter, else the plain decimal number.
std::string FormatRate(Rate r);

// JSON: a string holding FormatRate. Decodes from a string (ParseRate) or a
// number truncated toward zero; anything else throws the invalid-rate text.
void to_json(nlohmann::json& j, const Rate& r);
void from_json(const nlohmann::json& j, Rate& r);
void to_json(nlohmann::ordered_json& j, const Rate& r);
void from_json(const nlohmann::ordered_json& j, Rate& r);

// ---------------------------------------------------------------------------
// Duration: nanoseconds.

struct Duration {
  int64_t ns = 0;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t n) : ns(n) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::chrono::nanoseconds Chrono() const {
    return std::chrono::nanoseconds(ns);
  }
  // Hours, minutes and seconds ("720h0m0s", "1m30s", "2.5s"); below one
  // second the largest non-zero unit of ms, µs, ns ("100ms", "1.5µs");
  // zero is "0s"; a negative duration begins with "-".
  std::string String() const;
  constexpr auto operator<=>(const Duration&) const = default;
};

// A signed sequence of decimal numbers, each with optional decimals and a
// unit among ns, us (µs, μs), ms, s, m, h; or "0". Errors (code 400):
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
// with the texts quoted as the duration parser does (non-printable and
// non-ASCII bytes as \xNN).
Result<Duration> ParseDuration(std::string_view text);

// JSON: a string holding String(). Decodes from such a string (the parser's
// error) or a number of nanoseconds truncated toward zero; anything else
// throws "invalid duration".
void to_json(nlohmann::json& j, const Duration& d);
void from_json(const nlohmann::json& j, Duration& d);
void to_json(nlohmann::ordered_json& j, const Duration& d);
void from_json(const nlohmann::ordered_json& j, Duration& d);

// ---------------------------------------------------------------------------
// Enumerations. String gives the name; <Type>FromString gives the value
// whose name equals the text exactly, else value 0. JSON: the name as a
// string; decoding needs a string (else the decoder's type error) and reads
// unknown names as value 0 without error.

// The key-value store: run inside the daemon ("self") or external ("alien").
enum class DBKind : uint8_t { Self = 0, Alien = 1 };
// The log level of the embedded store.
enum class DBLogLevel : int8_t {
  Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5,
};
enum class StorageTypeEnum : uint8_t { Invalid = 0, Block = 1, S3 = 2 };
enum class ResumeLevel : uint64_t { None = 0, Size = 1, Attr = 2, Partial = 3 };

std::string String(DBKind v);
std::string String(DBLogLevel v);
std::string String(StorageTypeEnum v);
std::string String(ResumeLevel v);
DBKind DBKindFromString(std::string_view s);
DBLogLevel DBLogLevelFromString(std::string_view s);
StorageTypeEnum StorageTypeEnumFromString(std::string_view s);
ResumeLevel ResumeLevelFromString(std::string_view s);

void to_json(nlohmann::json& j, const DBKind& v);
void from_json(const nlohmann::json& j, DBKind& v);
void to_json(nlohmann::ordered_json& j, const DBKind& v);
void from_json(const nlohmann::ordered_json& j, DBKind& v);
void to_json(nlohmann::json& j, const DBLogLevel& v);
void from_json(const nlohmann::json& j, DBLogLevel& v);
void to_json(nlohmann::ordered_json& j, const DBLogLevel& v);
void from_json(const nlohmann::ordered_json& j, DBLogLevel& v);
void to_json(nlohmann::json& j, const StorageTypeEnum& v);
void from_json(const nlohmann::json& j, StorageTypeEnum& v);
void to_json(nlohmann::ordered_json& j, const StorageTypeEnum& v);
void from_json(const nlohmann::ordered_json& j, StorageTypeEnum& v);
void to_json(nlohmann::json& j, const ResumeLevel& v);
void from_json(const nlohmann::json& j, ResumeLevel& v);
void to_json(nlohmann::ordered_json& j, const ResumeLevel& v);
void from_json(const nlohmann::ordered_json& j, ResumeLevel& v);

// ---------------------------------------------------------------------------
// Path filters per storage type (the storage group's "paths").

struct PrefixMapItem {
  // Storage type name ("block", "s3") to its path filter.
  std::map<std::string, filters::PathFilter> Prefixes;

  // For every storage type of other: adds an empty filter under it when
  // this map has none, then appends other's include and exclude texts
  // (duplicates kept). The joined filters must be compiled again
  // (CompileFilters) before they are checked.
  void Join(const PrefixMapItem& other);

  // Drops the compiled patterns and compiles every filter afresh; the first
  // compile error is returned.
  Status CompileFilters();

  // Whether a path may be used on a storage of the given type: 200 when the
  // map has no filter for the type or the filter holds no pattern at all;
  // otherwise the filter is checked and an empty path, a path matching an
  // exclude pattern or matching no include pattern gets 403 with
  // "filter <path>: denied".
  Status DenyAcceptPath(std::string_view path, StorageTypeEnum type) const;

  bool operator==(const PrefixMapItem& o) const;
};

// JSON: the map alone, an object keyed by storage type name. Decoding makes
// a new map, refuses a key other than "block" or "s3" with the path error
// "UnmarshalJSON storage type <key>: unknown storage type", and compiles
// every filter (the first compile error is the decoding error).
void to_json(nlohmann::json& j, const PrefixMapItem& p);
void from_json(const nlohmann::json& j, PrefixMapItem& p);
void to_json(nlohmann::ordered_json& j, const PrefixMapItem& p);
void from_json(const nlohmann::ordered_json& j, PrefixMapItem& p);

}  // namespace brimlet::settings
