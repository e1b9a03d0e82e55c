/*
 * Converts between instants, calendar dates and RFC 3339 text, and does the arithmetic on Time.
 * Writing adds the offset to the Unix seconds and splits the sum into a day number and a second of
 * the day; parsing runs the same steps backwards and subtracts the offset. Time::Unix is where
 * seconds and nanoseconds are normalised, and FromTimePoint, Add and the parser go through it, so
 * nsec_ stays within 0..999999999.
 */
#include "structs/timefmt.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace brimlet::structs {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Unix seconds of 0001-01-01T00:00:00Z.
constexpr int64_t kZeroUnix = -62135596800;
// Quoted in syntax errors; the parser's steps are written out in Run and do not read it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Rounds towards minus infinity where "/" rounds towards zero: -1 over 400 gives -1, not 0. Dates
// before the epoch depend on this.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that the leap day comes last and month lengths follow one
  // formula. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For months after February the -3 wraps in unsigned arithmetic, and the sum still comes out as
  // 0..9.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is January 1; the year goes up by one for January and February, giving 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, as it indexes the table.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int32_t LocalOffset(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // If the system cannot convert the time, the offset falls back to UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The width is a minimum: shorter numbers get leading zeros, longer ones, such as a five-digit
// year, are written in full. Digits come out lowest first, so they are buffered and copied in
// reverse.
void AppendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// zone_form: "2006-01-02 15:04:05.999999999 -0700 MST" instead of RFC 3339.
void Append(std::string& out, const Time& t, bool nanos, bool zone_form = false) {
  // Adding the offset gives the wall clock reading as if it were UTC, so the calendar code needs
  // no zone.
  const int64_t local = t.Unix() + t.Offset();
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // The floored day keeps this within 0..86399: local -1 is day -1, second 86399, which reads
  // 23:59:59.
  const int64_t sod = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  if (c.year < 0) out.push_back('-');
  AppendDigits(out, static_cast<uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back(zone_form ? ' ' : 'T');
  AppendDigits(out, static_cast<uint64_t>(sod / 3600), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(sod % 60), 2);
  if (nanos && t.Nanosecond() != 0) {
    uint32_t frac = static_cast<uint32_t>(t.Nanosecond());
    int digits = 9;
    // Ends because the fraction is not zero. 5000000 ns shrinks to 5 with 3 digits left, and the
    // padding writes ".005".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    AppendDigits(out, frac, digits);
  }
  const int32_t off = t.Offset();
  if (zone_form) {
    // No zone names are kept: a zero offset is UTC, others name themselves.
    std::string zone;
    const int32_t minutes = (off < 0 ? -off : off) / 60;
    zone.push_back(off < 0 ? '-' : '+');
    AppendDigits(zone, static_cast<uint64_t>(minutes / 60), 2);
    AppendDigits(zone, static_cast<uint64_t>(minutes % 60), 2);
    out.append(" ").append(zone).append(" ").append(off == 0 ? std::string("UTC") : zone);
    return;
  }
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  const int32_t minutes = (off < 0 ? -off : off) / 60;
  out.push_back(off < 0 ? '-' : '+');
  AppendDigits(out, static_cast<uint64_t>(minutes / 60), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(minutes % 60), 2);
}

// Text in double quotes with quotes, backslashes and bytes outside
// printable ASCII escaped, so that outside input in an error stays one line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Plain char may be signed; as unsigned, a high byte prints as two hex digits and fits the
    // buffer.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out.append(buf);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Reads the text once from left to right, with pos_ at the next unread character. An object serves
// one Run, since pos_ is not reset, and it holds a view, so the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Time> Run() {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first failure, so err_ describes that element.
    if (!Digits(4, year, "2006") || !Lit('-', "-") ||
        !Digits(2, month, "01") || !Lit('-', "-") || !Digits(2, day, "02") ||
        !Lit('T', "T") || !Digits(2, hour, "15") || !Lit(':', ":") ||
        !Digits(2, minute, "04") || !Lit(':', ":") ||
        !Digits(2, second, "05")) {
      return err_;
    }
    int64_t nsec = 0;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      size_t p = pos_ + 1;
      int64_t scale = kNanosPerSecond;
      while (p < text_.size() && IsDigit(text_[p])) {
        // Once nine digits are taken the scale is 1, and further digits are passed over without
        // being added. ".5" adds 5 * 100000000.
        if (scale > 1) {
          scale /= 10;
          nsec += (text_[p] - '0') * scale;
        }
        ++p;
      }
      if (p == pos_ + 1) return SyntaxError("Z07:00");
      pos_ = p;
    }
    int64_t offset = 0;
    if (pos_ < text_.size() && text_[pos_] == 'Z') {
      ++pos_;
    } else if (pos_ < text_.size() &&
               (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool negative = text_[pos_] == '-';
      const size_t start = pos_;
      ++pos_;
      int64_t oh = 0, om = 0;
      if (!Digits(2, oh, "Z07:00") || !Lit(':', "Z07:00") ||
          !Digits(2, om, "Z07:00")) {
        // Back to the sign, so that the error quotes the zone from its start.
        pos_ = start;
        return SyntaxError("Z07:00");
      }
      if (oh > 23 || om > 59) return RangeError("time zone offset");
      offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    } else {
      return SyntaxError("Z07:00");
    }
    if (pos_ != text_.size()) {
      return Status{400, "parsing time " + Quote(text_) +
                             ": extra text: " + Quote(text_.substr(pos_))};
    }
    // Date and clock ranges are checked after the whole text is read, so a syntax error or extra
    // text is reported before a bad month. The month comes before the day because DaysIn needs a
    // valid one.
    if (month < 1 || month > 12) return RangeError("month");
    if (day < 1 || static_cast<unsigned>(day) >
                       DaysIn(year, static_cast<unsigned>(month))) {
      return RangeError("day");
    }
    if (hour > 23) return RangeError("hour");
    if (minute > 59) return RangeError("minute");
    // A leap second written as 60 is refused.
    if (second > 59) return RangeError("second");
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month),
                                       static_cast<unsigned>(day));
    // The offset is taken off to reach UTC: 12:00 at +02:00 is 10:00Z. In() then records the
    // offset without moving the instant.
    const int64_t unix =
        days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    return Time::Unix(unix, nsec).In(static_cast<int32_t>(offset));
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // pos_ moves after the last digit is accepted, so on failure the error text still starts at this
  // element.
  bool Digits(int n, int64_t& v, std::string_view elem) {
    v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ + i >= text_.size() || !IsDigit(text_[pos_ + i])) {
        err_ = SyntaxError(elem);
        return false;
      }
      v = v * 10 + (text_[pos_ + i] - '0');
    }
    pos_ += n;
    return true;
  }

  bool Lit(char c, std::string_view elem) {
    if (pos_ >= text_.size() || text_[pos_] != c) {
      err_ = SyntaxError(elem);
      return false;
    }
    ++pos_;
    return true;
  }

  Status SyntaxError(std::string_view elem) const {
    return {400, "parsing time " + Quote(text_) + " as " + Quote(kLayout) +
                     ": cannot parse " + Quote(text_.substr(pos_)) + " as " +
                     Quote(elem)};
  }

  Status RangeError(std::string_view what) const {
    return {400, "parsing time " + Quote(text_) + ": " + std::string(what) +
                     " out of range"};
  }

  std::string_view text_;
  size_t pos_ = 0;
  Status err_;
};

}  // namespace

Time Time::Now() {
  Time t = FromTimePoint(std::chrono::system_clock::now());
  t.offset_ = LocalOffset(t.Unix());
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Nanoseconds come from peers' packets too: any 64-bit value is taken,
  // without an overflow in the carry or the seconds.
  int64_t carry = nsec / kNanosPerSecond;
  // The remainder takes the sign of nsec, so a negative one borrows a second: -1 ns becomes second
  // -1 with 999999999 ns.
  int64_t rem = nsec % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --carry;
  }
  int64_t whole = 0;
  if (__builtin_add_overflow(sec, carry, &whole) ||
      __builtin_sub_overflow(whole, kZeroUnix, &t.sec_)) {
    // Saturated where Unix() can still give the seconds back.
    t.sec_ = sec < 0 ? std::numeric_limits<int64_t>::min() - kZeroUnix
                     : std::numeric_limits<int64_t>::max();
  }
  t.nsec_ = static_cast<int32_t>(rem);
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch())
          .count();
  // The whole count goes in as nanoseconds, and Unix() splits it into seconds and rest.
  return Unix(0, ns);
}

int64_t Time::Unix() const { return sec_ + kZeroUnix; }

int64_t Time::UnixMilli() const {
  // nsec_ counts forward even before 1970: -1 ns is -1000 + 999 = -1 ms.
  return Unix() * 1000 + nsec_ / 1'000'000;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffset(Unix())); }

std::chrono::system_clock::time_point Time::TimePoint() const {
  using std::chrono::system_clock;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t unix = Unix();
  // The limit lies a second inside the range to leave room for adding nsec_, so times from second
  // 9223372036 on saturate.
  if (unix > kMax / kNanosPerSecond - 1) return system_clock::time_point::max();
  if (unix < -(kMax / kNanosPerSecond) + 1) {
    return system_clock::time_point::min();
  }
  const std::chrono::nanoseconds ns(unix * kNanosPerSecond + nsec_);
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(ns));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // The rest of d keeps its sign, and Unix() carries or borrows: 200 ms plus -500 ms gives -300
  // ms, stored as one second less and 700 ms.
  Time t = Unix(Unix() + n / kNanosPerSecond, nsec_ + n % kNanosPerSecond);
  // Unix() returns a UTC time, so the offset has to be copied back.
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t dsec = sec_ - other.sec_;
  const int64_t dns = nsec_ - other.nsec_;
  // As in TimePoint, the margin of one second leaves room for dns, which may have either sign.
  if (dsec > kMax / kNanosPerSecond - 1) return std::chrono::nanoseconds(kMax);
  if (dsec < -(kMax / kNanosPerSecond) + 1) {
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  }
  return std::chrono::nanoseconds(dsec * kNanosPerSecond + dns);
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  Append(out, t, true);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string s;
  // The length with nine fraction digits and a numeric offset; a longer year makes the string
  // grow.
  s.reserve(35);
  Append(s, t, true);
  return s;
}

std::string FormatZoned(const Time& t) {
  std::string out;
  Append(out, t, true, true);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string s;
  s.reserve(25);
  Append(s, t, false);
  return s;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point tp) {
  // Local() looks up the offset for tp itself, so a time from the other side of a clock change
  // gets the offset of its own date.
  return FormatRFC3339(Time::FromTimePoint(tp).Local());
}

Result<Time> ParseRFC3339(std::string_view text) { return Parser(text).Run(); }

}  // namespace brimlet::structs
