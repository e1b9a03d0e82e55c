// Record times and their RFC 3339 text.
//
// `Time` is an instant with nanosecond precision plus the UTC offset it is
// written with. It reaches from year 0 to far beyond 9999, so the zero time
// (0001-01-01T00:00:00Z, what an unset record time holds) round-trips
// through text, which std::chrono::system_clock::time_point (int64
// nanoseconds, years 1678 to 2262) cannot do. Internally: seconds since
// 0001-01-01T00:00:00Z, so a default-made Time is the zero time.
//
// Equality and order compare instants only; the offset decides how the
// instant is written.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "structs/status.h"

namespace brimlet::structs {

class Time {
 public:
  Time() = default;  // the zero time

  // Now, written with the local UTC offset (as record times are).
  static Time Now();
  // Unix seconds and nanoseconds (any sign; normalised), written in UTC.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixMilli() const;
  // Seconds east of UTC used when writing.
  int32_t Offset() const { return offset_; }

  // The same instant written with another offset (seconds east of UTC).
  Time In(int32_t offset_seconds) const;
  Time UTC() const { return In(0); }
  // The same instant written with the local offset of that instant.
  Time Local() const;

  // Saturates at the ends of time_point's range (the zero time gives
  // time_point::min()).
  std::chrono::system_clock::time_point TimePoint() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the ends of nanoseconds' range.
  std::chrono::nanoseconds Sub(const Time& other) const;

  bool operator==(const Time& o) const {
    return sec_ == o.sec_ && nsec_ == o.nsec_;
  }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  int64_t sec_ = 0;     // since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // 0..999999999
  int32_t offset_ = 0;  // seconds east of UTC
};

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction
// dropped, no point when it is zero, "Z" for a zero offset, else +hh:mm.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00": whole seconds.
std::string FormatRFC3339(const Time& t);
// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction as above, the
// offset, then the zone's name ("UTC" for a zero offset, else the offset
// again); the form error texts show times in.
std::string FormatZoned(const Time& t);
// The same, appended to a buffer that is being built.
void AppendRFC3339Nano(std::string& out, const Time& t);
// Whole seconds with the local offset, for log records.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point tp);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". A fraction of
// any length is accepted (digits past the ninth are dropped); the offset is
// kept for writing. Errors are 400 'parsing time "<text>": <reason>'.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace brimlet::structs
