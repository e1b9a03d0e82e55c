// What every REST handler shares: the error reply, records, pages and line
// streams as replies, the `limit` parameter, paging cursors, the check
// before a delete, path references, the mkdir header, request bodies and
// ids.
//
//   auto limit = parseLimit(req, settings::GetMinInt64("MaxNumberofRecordsInResponse"));
//   if (!limit.ok()) return Rerror(w, limit.status());
//   WritePage(w, db::ListUsersWithSort(req.Header.Get("Brimlet-Next-Token"), ascend, domain, *limit));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/listing.h"
#include "restful/http/http.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::restful {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The error reply: the JSON content type, the status, and with an error
// text the body {"message":"<text>"} (no line end); without a text no body.
void Rerror(http::ResponseWriter& w, int status, std::string_view error = {});
inline void Rerror(http::ResponseWriter& w, const Status& s) { Rerror(w, s.code, s.error); }

// A record: its JSON text and a line end, status 200.
void WriteRecord(http::ResponseWriter& w, std::string_view json);

// A page of a list: X-Count always, X-Total-Count when the listing reports
// one (>= 0), Brimlet-Next-Token when it gives a cursor; the array and a
// line end only when the page holds a record. A failed listing is its
// error reply.
void WritePage(http::ResponseWriter& w, const db::Page& page);

// One line of a newline-delimited JSON stream, sent at once. False once the
// client has gone or the line could not be written: the stream ends.
bool WriteStreamLine(http::ResponseWriter& w, std::string_view json);

// The whole request body of a JSON request; 413 "request body too large"
// past kMaxJSONBody, 400 with the reason when the read fails.
Result<std::string> ReadJSONBody(http::Request& r);

// `limit`: absent or empty gives the knob number_of_files_in_response (not
// compared with max); 400 "invalid limit integer" for a text that is not a
// positive decimal 64-bit integer; 400 "limit is bigger than max '<max>'"
// above max.
Result<int64_t> parseLimit(const http::Request& r, int64_t max);

// The key cursor: the standard Base64 decoding of Brimlet-Next-Token ("" for
// none); 400 "Brimlet-Next-Token format error: <cause>".
Result<std::string> getKorvelNextToken(const http::Request& r);

// The optimistic check before a delete: true (forced) when Brimlet-Force is
// set; otherwise the header last_updated_at must be the stored instant in
// RFC 3339 (any offset): 400 "invalid last_updated_at header" when empty,
// the parser's text when it does not parse, "last_updated_at unmatch"
// when it names another instant.
Result<bool> checkLastUpdateAtHeader(const http::Request& r, const structs::Time& stored);

// Brimlet-Mkdir: absent or empty false; "true" or "yes" in any case true;
// else 400 "invalid mkdir value, true or yes is expected".
Result<bool> getMkdirHeader(const http::Request& r);

// Expands shell-style references ($name, ${name}; a digit or one of
// *#$@!?- after the dollar is a one-character name): ID and id become the
// id, DOMAIN and domain the domain, any other name itself.
std::string replaceEnv(std::string_view text, std::string_view id, std::string_view domain);

// A random version-4 UUID in unpadded z-base-32: 26 characters. The random
// source cannot fail silently (it ends the process), so the id is never
// empty.
std::string NewId();

// The text without leading and trailing white space.
std::string TrimSpace(std::string_view s);

// Whether a text has a ".." path component: it is "..", begins with "../",
// ends with "/.." or holds "/../" (the separator is "/" only).
bool HasDotDot(std::string_view s);

// A request target fit for a log record: the value of every `token` query
// parameter replaced.
std::string RedactedTarget(std::string_view target);

}  // namespace brimlet::restful

namespace brimlet::restful {

// A creation id that would name another path once it is a key or a folder:
// "/" or NUL inside, or "." or "..": 400 "invalid id".
Status checkNewId(std::string_view id);

// Brimlet-Ascend: any non-empty value lists oldest first.
bool ascending(const http::Request& r);

}  // namespace brimlet::restful

namespace brimlet::restful {
// The text without leading and trailing white space.
std::string trimSpace(std::string_view s);
}  // namespace brimlet::restful
