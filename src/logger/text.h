// Text parts of a log record: JSON strings and numbers, the record time and
// the local date of plain messages. Internal to the logger.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace brimlet::logger::text {

// Appends s as a JSON string (quotes included). Control characters, quotes
// and backslashes are escaped; each byte of an invalid UTF-8 sequence
// becomes \ufffd, so the output is valid JSON whatever the input.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Shortest round-trip form; NaN and the infinities, which JSON lacks, as the
// strings "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v);

// RFC 3339 with seconds and the local offset ("Z" for a zero offset), quoted
// as a JSON string.
void AppendTime(std::string& out, time_t t);
// The same without quotes.
std::string Rfc3339(time_t t);
// "2006/01/02 15:04:05 " in local time.
std::string LocalStamp(time_t t);

}  // namespace brimlet::logger::text
