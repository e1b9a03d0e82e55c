/*
 * Reads checked values out of request headers and query parameters, and writes the JSON replies of
 * the REST handlers. A value that can be refused comes back as a Result or Status holding the 400
 * and its text, which the handler passes to Rerror. A list request runs through listRecords: the
 * limit first, then the caller's listing, then WritePage, which sends a failed listing to Rerror
 * as well. Replies set their header fields before writing body bytes, because a write may already
 * send the head. No function here keeps state between calls.
 */
#include "restful/helpers.h"

#include <cctype>

#include <charconv>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "restful/handler_support.h"
#include "settings/settings.h"
#include "structs/ascii.h"
#include "structs/encoding.h"
#include "structs/uuid.h"

namespace brimlet::restful {

void Rerror(http::ResponseWriter& w, int status, std::string_view error) {
  w.Header().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  if (error.empty()) return;
  // The project's decoders name fields without words of the language the
  // records are kept in, so the text goes out as it is; bytes that are not
  // UTF-8 are replaced so the body stays valid JSON.
  nlohmann::json j = {{"message", std::string(error)}};
  (void)w.Write(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Sets no status itself: the writer takes 200 at the first Write when none was given. The text and
// its line end are joined so that they go out in one Write.
void WriteRecord(http::ResponseWriter& w, std::string_view json) {
  std::string out(json);
  out += '\n';
  (void)w.Write(out);
}

void WritePage(http::ResponseWriter& w, const db::Page& page) {
  // Tested before any count is set, so an error reply carries neither X-Count nor a cursor.
  if (!page.ok()) {
    Rerror(w, page.status);
    return;
  }
  if (!page.next_token.empty()) w.Header().Set("Brimlet-Next-Token", page.next_token);
  w.Header().Set("X-Count", std::to_string(page.count));
  // A total of 0 is still sent; only a negative one means that the listing reports none.
  if (page.total >= 0) w.Header().Set("X-Total-Count", std::to_string(page.total));
  w.WriteHeader(200);
  if (page.count >= 1) WriteRecord(w, page.body);
}

bool WriteStreamLine(http::ResponseWriter& w, std::string_view json) {
  if (w.ClientGone()) return false;
  std::string line(json);
  line += '\n';
  // Without the Flush a short line would wait in the writer's buffer until later writes filled it.
  // A failed Write skips the Flush.
  return w.Write(line).ok() && w.Flush().ok();
}

Result<std::string> ReadJSONBody(http::Request& r) { return r.ReadAll(http::kMaxJSONBody); }

Result<int64_t> parseLimit(const http::Request& r, int64_t max) {
  std::string text = r.QueryValues.Get("limit");
  if (text.empty()) return settings::GetMinInt64("NumberofFilesInResponse");
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts a minus but no plus, so one plus is stepped over: "+5" gives 5, and "+"
  // alone leaves nothing to parse and is refused.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // p != e catches text after the number: for "5x" the parse stops at the x with v = 5. A number
  // too large for 64 bits sets ec, while 0 and -5 parse and fail on v <= 0.
  if (ec != std::errc() || p != e || b == e || v <= 0) return Status(400, "invalid limit integer");
  if (v > max) return Status(400, "limit is bigger than max '" + std::to_string(max) + "'");
  return v;
}

// listRecords does not come through here; it hands its cursor on undecoded.
Result<std::string> getKorvelNextToken(const http::Request& r) {
  std::string t = r.Header.Get("Brimlet-Next-Token");
  if (t.empty()) return std::string();
  auto d = structs::Base64StdDecode(t);
  if (!d.ok()) return Status(400, "Brimlet-Next-Token format error: " + d.error());
  return std::move(*d);
}

// An ok result means that the delete may go on; the bool inside only tells whether it was forced.
// Callers must therefore test ok(), not the value, since a matching time gives false.
Result<bool> checkLastUpdateAtHeader(const http::Request& r, const structs::Time& stored) {
  if (!r.Header.Get("Brimlet-Force").empty()) return true;
  std::string t = r.Header.Get("last_updated_at");
  if (t.empty()) return Status(400, "invalid last_updated_at header");
  auto at = structs::ParseRFC3339(t);
  if (!at.ok()) return Status(400, at.error());
  // Instants are compared, not texts, so the same moment written with another offset still
  // matches.
  if (!(*at == stored)) return Status(400, "last_updated_at unmatch");
  return false;
}

Result<bool> getMkdirHeader(const http::Request& r) {
  std::string v = r.Header.Get("Brimlet-Mkdir");
  if (v.empty()) return false;
  if (structs::EqualFold(v, "true") || structs::EqualFold(v, "yes")) return true;
  // "false" and "no" end here too: leaving the header out or empty is the way to say no.
  return Status(400, "invalid mkdir value, true or yes is expected");
}

std::string replaceEnv(std::string_view text, std::string_view id, std::string_view domain) {
  return config::Expand(text, [&](std::string_view name) {
    if (name == "ID" || name == "id") return std::string(id);
    if (name == "DOMAIN" || name == "domain") return std::string(domain);
    // An unknown name comes back without its dollar and braces, and the environment is not
    // consulted. Case counts: "Id" is unknown and stays "Id".
    return std::string(name);
  });
}

std::string NewId() { return structs::NewUUID(); }

bool HasDotDot(std::string_view s) {
  return s == ".." || s.starts_with("../") || s.ends_with("/..") || s.find("/../") != std::string_view::npos;
}

// Walks the query pair by pair and copies everything but the token values unchanged, order and
// escapes included. A bare "?token" also comes out as "?token=xxxxx", as the mark is added whether
// or not the pair has a "=".
std::string RedactedTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    // The name is decoded for the comparison only, so "to%6Ben" counts as token yet is written
    // back as it came.
    auto name = http::Unescape(pair.substr(0, eq), true);
    if (name && *name == "token") {
      out.append(pair.substr(0, eq));
      out += "=xxxxx";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// The cast to unsigned char matters: isspace is undefined for a negative char, which bytes above
// 0x7F can be.
std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace brimlet::restful

namespace brimlet::restful {

Status checkNewId(std::string_view id) {
  // The dots are refused only as the whole id, so "a..b" passes.
  if (id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Status(400, "invalid id");
  }
  return Status::OK();
}

bool ascending(const http::Request& r) { return !r.Header.Get("Brimlet-Ascend").empty(); }

}  // namespace brimlet::restful

namespace brimlet::restful {
// Takes a fixed set of six blanks, whatever the C locale, where TrimSpace asks isspace.
std::string trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace brimlet::restful

namespace brimlet::restful {

void listRecords(http::ResponseWriter& w, const http::Request& r, const Lister& list) {
  auto limit = parseLimit(r, settings::GetMinInt64("MaxNumberofRecordsInResponse"));
  // A refused limit ends the request before the listing runs.
  if (!limit.ok()) return Rerror(w, limit.status());
  WritePage(w, list(r.Header.Get("Brimlet-Next-Token"), ascending(r), r.QueryValues.Get("tags"), *limit));
}

}  // namespace brimlet::restful
