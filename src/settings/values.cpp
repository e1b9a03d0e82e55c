// Rates, durations, the enumerations and the path filters per storage type.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "settings/json_util.h"
#include "settings/values.h"
#include "structs/ascii.h"

namespace brimlet::settings {

namespace {

// Turns setting values into text and JSON and back: rates, durations, four enumerations and path
// filters keyed by storage type. Reading JSON goes through shared templates that hand strings to
// the text parsers here, so both routes accept the same spellings, and a failure surfaces as a
// thrown DecodeError where the text parsers return a Result. Rates and durations also take plain
// JSON numbers. Path filters are decoded, checked for a known storage type and compiled before
// they replace the target; DenyAcceptPath then consults them by the storage type's text name.
constexpr int kBadInput = 400;

// A decimal 64-bit integer with an optional sign, as the usual integer
// parsers read it: at least one digit, nothing else, no overflow.
bool ParseInt64(std::string_view s, int64_t& out) {
  // Empty text is refused here and again after the sign is removed, so a lone "-" fails as well.
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: v passes only if v * 10 + d still fits in 64 unsigned bits, so the
    // accumulation cannot wrap.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive: magnitude 9223372036854775808 is
    // valid only with a minus sign. It has no positive int64_t counterpart to negate, so the
    // minimum is returned directly.
    if (v > kMax + 1) return false;
    out = v == kMax + 1 ? std::numeric_limits<int64_t>::min()
                        : -static_cast<int64_t>(v);
  } else {
    if (v > kMax) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

struct RateUnit {
  char letter;
  int64_t factor;
};
// Largest first: FormatRate takes the first that divides.
constexpr std::array<RateUnit, 4> kRateUnits = {{
    {'t', 1'000'000'000'000LL},
    {'g', 1'000'000'000LL},
    {'m', 1'000'000LL},
    {'k', 1'000LL},
}};

// A JSON number as a 64-bit integer, truncated toward zero; false when it
// does not fit.
template <class Json>
bool NumberToInt64(const Json& j, int64_t& out) {
  // Must come before the is_number_integer test, which nlohmann also answers with true for
  // unsigned values; a number above the int64_t maximum would otherwise be converted instead of
  // refused.
  if (j.is_number_unsigned()) {
    auto u = j.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (j.is_number_integer()) {
    out = j.template get<int64_t>();
    return true;
  }
  // Truncation makes 2.9 into 2 and -2.9 into -2. The range test that follows is written negated
  // so that NaN, which fails every comparison, is refused too; casting an out-of-range double to
  // an integer is undefined.
  double d = std::trunc(j.template get<double>());
  // 2^63 is exactly representable; everything below it fits.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// A JSON string read by parse (its error is the decoding error), or a
// number truncated toward zero; anything else fails with invalid.
template <class T, class Json>
void StringOrNumber(const Json& j, T& out, Result<T> (*parse)(std::string_view),
                    std::string_view invalid) {
  // A number inside a string follows the text rules, not the number rules: for a rate, 1.5 as a
  // JSON number becomes 1, while the string "1.5" is an error.
  if (j.is_string()) {
    auto res = parse(j.template get_ref<const std::string&>());
    if (!res.ok()) throw DecodeError(res.error());
    out = *res;
    return;
  }
  int64_t v = 0;
  // The type test comes first because NumberToInt64 assumes a number. Null, booleans, arrays and
  // objects end here, and out keeps its old value.
  if (!j.is_number() || !NumberToInt64(j, v)) throw DecodeError(std::string(invalid));
  out = T(v);
}

// --- durations -------------------------------------------------------------

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the smallest int64_t, one more than the largest positive value. Parsing works
// on unsigned magnitudes up to this limit and settles the sign at the end.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Quotes a text as the duration parser's errors show it: printable ASCII as
// is (with " and \ escaped), every byte of a control or non-ASCII character
// as \xNN.
std::string QuoteDuration(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      size_t width = 1;
      if (c >= 0x80) {
        // The bytes of one valid UTF-8 sequence go together; an invalid
        // byte stands alone.
        size_t want = 1;
        // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong two-byte
        // forms; they keep a width of 1.
        if (c >= 0xC2 && c <= 0xDF) want = 2;
        else if (c >= 0xE0 && c <= 0xEF) want = 3;
        else if (c >= 0xF0 && c <= 0xF4) want = 4;
        // The length test guards the reads of s[i + k] below when the text ends in the middle of a
        // sequence.
        bool ok = want > 1 && i + want <= s.size();
        for (size_t k = 1; ok && k < want; ++k) {
          ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        }
        if (ok && want == 3) {
          auto c1 = static_cast<unsigned char>(s[i + 1]);
          // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from
          // 0xA0 up would encode a surrogate. Neither is valid UTF-8.
          ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && want == 4) {
          auto c1 = static_cast<unsigned char>(s[i + 1]);
          // The same for four bytes: below 0x90 after 0xF0 is overlong, and 0x90 or more after
          // 0xF4 lies beyond U+10FFFF.
          ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) width = want;
      }
      // Writes two lower-case hex digits per byte, so the micro sign, bytes C2 B5, appears as
      // \xc2\xb5.
      for (size_t k = 0; k < width; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

// Callers pass the whole original text, sign included, not the part still unread, so the message
// shows what the user wrote.
Status DurationError(std::string_view prefix, std::string_view orig) {
  return {kBadInput, std::string(prefix) + QuoteDuration(orig)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // With x at most 2^63 / 10 = 922337203685477580, the next step gives at most
    // 9223372036854775809, which fits in uint64_t. The check after it then catches values just
    // above 2^63. On failure s is not advanced.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; stops gaining precision on
// overflow instead of failing.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still consumed though they no longer count; otherwise the caller would
    // find a digit where the unit should begin.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits that were kept, so x / scale stays the fraction: "25" gives x = 25
    // and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Matches exactly and with case, so "M" or "H" is unknown. Microseconds have three spellings:
// "us", the micro sign U+00B5 and the Greek mu U+03BC.
bool UnitOf(std::string_view u, uint64_t& unit) {
  if (u == "ns") unit = kNanosecond;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = kMicrosecond;
  else if (u == "ms") unit = kMillisecond;
  else if (u == "s") unit = kSecond;
  else if (u == "m") unit = kMinute;
  else if (u == "h") unit = kHour;
  else return false;
  return true;
}

// Writes the fraction v / 10^prec before *w without trailing zeros (and
// without the point when the fraction is zero); returns v / 10^prec.
uint64_t FormatFrac(char* buf, size_t& w, uint64_t v, int prec) {
  // Digits come out last first, so zeros are skipped until the first nonzero digit. For v =
  // 1500000000 and prec = 9 this writes "5", then ".", and returns 1 for FormatInt to put in
  // front. With prec = 0 nothing is written and v comes back unchanged.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Fills the buffer backwards like FormatFrac, with w as the index of the first used byte. Zero
// needs its own branch because the loop would write no digit, and "1m0s" needs one.
void FormatInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// --- enumerations ------------------------------------------------------------

template <class E, size_t N>
std::string NameOf(const std::array<std::string_view, N>& names, E v) {
  // A value's number is its position in the table, so the order of names must follow the
  // enumerators. A value outside the table, negative ones included, is written as a decimal
  // number.
  auto i = static_cast<size_t>(v);
  if (i < N) return std::string(names[i]);
  return std::to_string(static_cast<int64_t>(v));
}

// Unknown text yields value 0 rather than an error, so for DBKind "alien" gives 1 while "other"
// gives 0, the same as "self". A number written by NameOf for an out-of-table value therefore does
// not read back.
template <class E, size_t N>
E ValueOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return static_cast<E>(0);
}

constexpr std::array<std::string_view, 2> kDBKindNames = {"self", "alien"};
constexpr std::array<std::string_view, 6> kDBLogLevelNames = {
    "debug", "info", "warn", "error", "fatal", "panic"};
// "block" and "s3" are also spelled out in PrefixMapFromJson and serve as keys for DenyAcceptPath;
// a change here must be made there too.
constexpr std::array<std::string_view, 3> kStorageTypeNames = {"invalid", "block", "s3"};
constexpr std::array<std::string_view, 4> kResumeLevelNames = {"", "size", "attr",
                                                               "partial"};

template <class E, class Json>
void EnumFromJson(const Json& j, E& v, std::string_view type_name,
                  E (*from_string)(std::string_view)) {
  // Only the JSON type is checked here; a string with an unknown name passes and becomes value 0
  // through ValueOf.
  if (!j.is_string()) detail::ThrowTypeError(j, "value", type_name);
  v = from_string(j.template get_ref<const std::string&>());
}

// --- path filters per storage type --------------------------------------------

template <class Json>
void PrefixMapToJson(Json& j, const PrefixMapItem& p) {
  // Starting from an object makes an empty map come out as {} instead of null.
  j = Json::object();
  for (const auto& [type, filter] : p.Prefixes) j[type] = filter;
}

// Builds the result in locals and assigns p as the last step, so a failure at any earlier point
// leaves p as it was.
template <class Json>
void PrefixMapFromJson(const Json& j, PrefixMapItem& p) {
  if (!j.is_object()) detail::ThrowTypeError(j, "value", "PrefixMapItem");
  std::map<std::string, filters::PathFilter> m;
  try {
    for (auto it = j.begin(); it != j.end(); ++it) {
      filters::PathFilter f;
      // A null entry keeps its key with a default-constructed filter instead of failing.
      if (!it.value().is_null()) it.value().get_to(f);
      m[it.key()] = std::move(f);
    }
  } catch (const DecodeError&) {
    // Lets decoding errors through with their own message; other exceptions are converted below.
    throw;
  } catch (const std::exception& e) {
    throw DecodeError(detail::ErrorText(e));
  }
  // Runs after every filter has been decoded, so a malformed filter is reported before an unknown
  // type. The name "invalid" is refused here although the enumeration has it.
  for (const auto& [type, filter] : m) {
    if (type != "block" && type != "s3") {
      throw DecodeError(PathError("UnmarshalJSON storage type", type,
                                  "unknown storage type"));
    }
  }
  PrefixMapItem out{std::move(m)};
  if (Status s = out.CompileFilters(); !s.ok()) throw DecodeError(s.error);
  p = std::move(out);
}

}  // namespace

// --- rates ---------------------------------------------------------------------

std::string Rate::String() const { return FormatRate(*this); }

Result<Rate> ParseRate(std::string_view text) {
  if (text.empty()) return Rate(0);
  std::string s = structs::AsciiLower(text);
  int64_t v = 0;
  // Plain integers are tried first. What remains is not empty, which s.back() below relies on.
  if (ParseInt64(s, v)) return Rate(v);
  for (const auto& u : kRateUnits) {
    if (s.back() != u.letter) continue;
    int64_t n = 0;
    int64_t product = 0;
    // "10M" is lowered to "10m" and gives 10 * 1000000 = 10000000. "1.5g" fails because the part
    // before the letter must be an integer, a lone "k" because that part is empty, and "10000000t"
    // because the product overflows.
    if (ParseInt64(std::string_view(s).substr(0, s.size() - 1), n) &&
        !__builtin_mul_overflow(n, u.factor, &product)) {
      return Rate(product);
    }
    // The unit letters differ, so once one has matched no later unit can.
    break;
  }
  return Status(kBadInput, std::string(kInvalidRate));
}

std::string FormatRate(Rate r) {
  // Zero is divisible by every factor and would otherwise come out as "0t".
  if (r.bps == 0) return "";
  for (const auto& u : kRateUnits) {
    // Only exact multiples are shortened, so no precision is lost: 1500000 is not a multiple of
    // the m factor and becomes "1500k", while 1501 stays "1501".
    if (r.bps % u.factor == 0) return std::to_string(r.bps / u.factor) + u.letter;
  }
  return std::to_string(r.bps);
}

// nlohmann::json and ordered_json are distinct types, so each conversion is defined for both; the
// reading logic is shared through templates.
void to_json(nlohmann::json& j, const Rate& r) { j = FormatRate(r); }
void from_json(const nlohmann::json& j, Rate& r) { StringOrNumber(j, r, &ParseRate, kInvalidRate); }
void to_json(nlohmann::ordered_json& j, const Rate& r) { j = FormatRate(r); }
void from_json(const nlohmann::ordered_json& j, Rate& r) {
  StringOrNumber(j, r, &ParseRate, kInvalidRate);
}

// --- durations -------------------------------------------------------------------

std::string Duration::String() const {
  // Longest text: "-2562047h47m16.854775808s".
  char buf[32];
  // The text is built from the end of buf towards its start, so units are written before their
  // numbers and the sign comes last.
  size_t w = sizeof(buf);
  bool neg = ns < 0;
  // Negating in unsigned arithmetic gives the minimum int64_t its magnitude 2^63; negating ns
  // itself would overflow there.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Below one second a single smaller unit is used, with prec as the number of decimal places it
  // has in nanoseconds: 1500 ns prints as 1.5 followed by the micro sign and "s".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // Second byte first, since writing runs backwards; the pair then reads C2 B5 in the text.
      buf[--w] = '\xB5';  // U+00B5, the micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFrac(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 5400 seconds leaves u = 5400 here, then "0s", then 90 minutes split into "30m" and "1h",
    // giving "1h30m0s". Lower units are kept even when zero.
    u = FormatFrac(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  constexpr std::string_view kInvalid = "time: invalid duration ";
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign; "00" and "0.0" still
  // fail for a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return DurationError(kInvalid, text);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return DurationError(kInvalid, text);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return DurationError(kInvalid, text);
    // Digits may be absent on one side of the point but not on both: "1.s" and ".5s" are accepted,
    // ".s" is not.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return DurationError(kInvalid, text);
    // The unit runs up to the next digit or point, so a sign inside the text becomes part of it:
    // "1h-30m" fails with the unknown unit "h-".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return DurationError("time: missing unit in duration ", text);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return Status(kBadInput, "time: unknown unit " + QuoteDuration(u) +
                                   " in duration " + QuoteDuration(text));
    }
    // Dividing the limit by the unit tests the product without computing it, so v *= unit cannot
    // wrap.
    if (v > kTwo63 / unit) return DurationError(kInvalid, text);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kTwo63) return DurationError(kInvalid, text);
    }
    d += v;
    if (d > kTwo63) return DurationError(kInvalid, text);
  }
  // Must precede the positive limit: a magnitude of exactly 2^63 is valid when negative and
  // becomes the minimum int64_t.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kTwo63 - 1) return DurationError(kInvalid, text);
  return Duration(static_cast<int64_t>(d));
}

void to_json(nlohmann::json& j, const Duration& d) { j = d.String(); }
void from_json(const nlohmann::json& j, Duration& d) {
  StringOrNumber(j, d, &ParseDuration, kInvalidDuration);
}
void to_json(nlohmann::ordered_json& j, const Duration& d) { j = d.String(); }
void from_json(const nlohmann::ordered_json& j, Duration& d) {
  StringOrNumber(j, d, &ParseDuration, kInvalidDuration);
}

// --- enumerations -------------------------------------------------------------------

std::string String(DBKind v) { return NameOf(kDBKindNames, v); }
std::string String(DBLogLevel v) { return NameOf(kDBLogLevelNames, v); }
std::string String(StorageTypeEnum v) { return NameOf(kStorageTypeNames, v); }
std::string String(ResumeLevel v) { return NameOf(kResumeLevelNames, v); }
DBKind DBKindFromString(std::string_view s) { return ValueOf<DBKind>(kDBKindNames, s); }
DBLogLevel DBLogLevelFromString(std::string_view s) {
  return ValueOf<DBLogLevel>(kDBLogLevelNames, s);
}
StorageTypeEnum StorageTypeEnumFromString(std::string_view s) {
  return ValueOf<StorageTypeEnum>(kStorageTypeNames, s);
}
ResumeLevel ResumeLevelFromString(std::string_view s) {
  return ValueOf<ResumeLevel>(kResumeLevelNames, s);
}

// Relies on naming: for a type E there must be a String overload and a function called
// EFromString. The type's name also goes into the type error.
#define BRIMLET_ENUM_JSON(E)                                              \
  void to_json(nlohmann::json& j, const E& v) { j = String(v); }          \
  void from_json(const nlohmann::json& j, E& v) {                         \
    EnumFromJson(j, v, #E, &E##FromString);                               \
  }                                                                       \
  void to_json(nlohmann::ordered_json& j, const E& v) { j = String(v); }  \
  void from_json(const nlohmann::ordered_json& j, E& v) {                 \
    EnumFromJson(j, v, #E, &E##FromString);                               \
  }
BRIMLET_ENUM_JSON(DBKind)
BRIMLET_ENUM_JSON(DBLogLevel)
BRIMLET_ENUM_JSON(StorageTypeEnum)
BRIMLET_ENUM_JSON(ResumeLevel)
#undef BRIMLET_ENUM_JSON

// --- path filters per storage type ----------------------------------------------------

void PrefixMapItem::Join(const PrefixMapItem& other) {
  // Appends pattern texts only, keeping duplicates and creating entries for types not yet present.
  // The compiled lists are untouched, so CompileFilters has to run before added patterns can
  // match.
  for (const auto& [type, filter] : other.Prefixes) {
    auto& mine = Prefixes[type];
    mine.FileIncludes.insert(mine.FileIncludes.end(), filter.FileIncludes.begin(),
                             filter.FileIncludes.end());
    mine.FileExcludes.insert(mine.FileExcludes.end(), filter.FileExcludes.begin(),
                             filter.FileExcludes.end());
  }
}

// Clears each filter's compiled lists before rebuilding them, so it can be repeated after Join. It
// stops at the first failure, leaving later entries with what they had before.
Status PrefixMapItem::CompileFilters() {
  for (auto& [type, filter] : Prefixes) {
    filter.CompiledFileIncludes.clear();
    filter.CompiledFileExcludes.clear();
    if (Status s = filter.CompileFilters(); !s.ok()) return s;
  }
  return Status::OK();
}

Status PrefixMapItem::DenyAcceptPath(std::string_view path, StorageTypeEnum type) const {
  auto it = Prefixes.find(String(type));
  // A storage type without an entry is unrestricted, as is one whose filter holds no pattern.
  if (it == Prefixes.end()) return Status::OK();
  const filters::PathFilter& f = it->second;
  // A filter restricts paths as soon as it holds any pattern. A pattern
  // text counts even when it was not compiled: such a filter then matches
  // no include and refuses, rather than silently letting every path pass.
  auto any = [](const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      if (!t.empty()) return true;
    }
    return false;
  };
  bool has_pattern = !f.CompiledFileIncludes.empty() || !f.CompiledFileExcludes.empty() ||
                     any(f.FileIncludes) || any(f.FileExcludes);
  if (!has_pattern) return Status::OK();
  // Excludes win over includes. An empty path is refused, but only once the filter has a pattern.
  bool refused = path.empty() || f.MatchFileExcludes(path) || !f.MatchFileIncludes(path);
  if (refused) return Status(403, PathError("filter", path, "denied"));
  return Status::OK();
}

bool PrefixMapItem::operator==(const PrefixMapItem& o) const {
  if (Prefixes.size() != o.Prefixes.size()) return false;
  // The equal sizes checked above let both iterators advance together. Only pattern texts are
  // compared, in order, so the same patterns in another order differ while compiled state makes no
  // difference.
  for (auto a = Prefixes.begin(), b = o.Prefixes.begin(); a != Prefixes.end(); ++a, ++b) {
    if (a->first != b->first || a->second.FileIncludes != b->second.FileIncludes ||
        a->second.FileExcludes != b->second.FileExcludes) {
      return false;
    }
  }
  return true;
}

void to_json(nlohmann::json& j, const PrefixMapItem& p) { PrefixMapToJson(j, p); }
void from_json(const nlohmann::json& j, PrefixMapItem& p) { PrefixMapFromJson(j, p); }
void to_json(nlohmann::ordered_json& j, const PrefixMapItem& p) { PrefixMapToJson(j, p); }
void from_json(const nlohmann::ordered_json& j, PrefixMapItem& p) { PrefixMapFromJson(j, p); }

}  // namespace brimlet::settings
