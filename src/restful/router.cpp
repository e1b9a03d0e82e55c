/*
 * Matches a request's method and path against the registered patterns and answers those that match
 * none. Handle cuts a pattern into segments and files it under its method; Lookup walks these
 * routes in order of registration, and the first fit wins. ServeHTTP tries the path as sent, then
 * a redirect to a corrected spelling, then OPTIONS or 405, and last 404. Lookups read the table
 * without a lock and return pointers into it, so routes must be registered before serving starts.
 */
#include "restful/router.h"

#include <algorithm>

#include "structs/ascii.h"

namespace brimlet::restful {

// The first entry of that name wins. A missing name gives an empty string, which callers cannot
// tell from an empty value.
std::string ParamValue(const Params& ps, std::string_view name) {
  for (const auto& [k, v] : ps)
    if (k == name) return v;
  return {};
}

// Resolves the path element by element: "/a//b/../c/." keeps a and c and gives "/a/c/". A ".." at
// the root is dropped, and the result always begins with a slash.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // With <=, a path ending in a slash yields one last empty element, which is skipped; j + 1 then
  // passes the end and stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  if (out.empty()) return "/";
  // A trailing slash, or a last "." or ".." element, names a folder.
  bool trailing = !p.empty() && (p.back() == '/' || p.ends_with("/.") || p.ends_with("/.."));
  if (trailing) out += '/';
  return out;
}

namespace {

// Percent-encodes what may not stand in a path as it is.
std::string EscapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because bytes above 127 would otherwise be negative, which neither isalnum nor the
  // index into kHex allows. Byte 0xC3 becomes "%C3".
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Headers are set before WriteHeader, which sends them off.
void PlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

Status PathRouter::Handle(std::string_view method, std::string_view pattern, RouteHandler h) {
  if (pattern.empty() || pattern[0] != '/') return Status(400, "path must begin with '/' in path '" + std::string(pattern) + "'");
  Route r;
  r.pattern = std::string(pattern);
  r.handler = std::move(h);
  std::string_view rest = pattern.substr(1);
  while (true) {
    size_t j = rest.find('/');
    std::string_view s = rest.substr(0, j);
    if (!s.empty() && s[0] == ':') {
      if (s.size() == 1) return Status(400, "wildcards must be named in path '" + r.pattern + "'");
      r.segs.push_back({Seg::kParam, std::string(s.substr(1))});
    } else if (!s.empty() && s[0] == '*') {
      // A catch-all takes the rest of the path, so a segment after it could never match.
      if (j != std::string_view::npos || s.size() == 1)
        return Status(400, "catch-all routes are only allowed at the end of the path in path '" + r.pattern + "'");
      r.segs.push_back({Seg::kCatchAll, std::string(s.substr(1))});
    } else {
      r.segs.push_back({Seg::kStatic, std::string(s)});
    }
    if (j == std::string_view::npos) break;
    rest = rest.substr(j + 1);
  }
  auto& list = routes_[std::string(method)];
  // Two patterns of one shape would shadow each other.
  auto shape = [](const std::vector<Seg>& segs) {
    std::string s;
    // Names are left out: "/users/:id" and "/users/:name" both give "/users/:". "/users/me" has
    // another shape and is accepted beside them; whichever was registered first then wins.
    for (const auto& g : segs) s += (g.kind == Seg::kStatic ? "/" + g.text : g.kind == Seg::kParam ? "/:" : "/*");
    return s;
  };
  for (const auto& o : list)
    if (shape(o.segs) == shape(r.segs))
      return Status(400, "a handle is already registered for path '" + r.pattern + "'");
  list.push_back(std::move(r));
  return Status::OK();
}

// Writes ps and fixed only on a match. With fold, static segments match in any letter case.
const PathRouter::Route* PathRouter::Lookup(std::string_view method, std::string_view path, Params* ps, bool fold,
                                            std::string* fixed) const {
  auto it = routes_.find(method);
  if (it == routes_.end() || path.empty() || path[0] != '/') return nullptr;
  // The parameters and the spelling are built only for a caller that
  // wants them; the routes are tried in turn for every request.
  Params got;
  std::string spelt;
  for (const auto& r : it->second) {
    got.clear();
    spelt.clear();
    std::string_view rest = path;  // always from a slash on
    bool ok = true;
    for (const Seg& g : r.segs) {
      if (rest.empty() || rest[0] != '/') {
        ok = false;
        break;
      }
      if (g.kind == Seg::kCatchAll) {
        // The value keeps its leading slash: "/files/a/b" gives "/a/b". "/files/" gives "/", while
        // "/files" does not match at all.
        if (ps) got.emplace_back(g.text, std::string(rest));
        if (fixed) spelt += rest;
        rest = {};
        break;
      }
      rest.remove_prefix(1);
      size_t j = rest.find('/');
      std::string_view s = rest.substr(0, j);
      rest = j == std::string_view::npos ? std::string_view() : rest.substr(j);
      if (g.kind == Seg::kStatic) {
        ok = fold ? structs::EqualFold(s, g.text) : s == g.text;
        if (fixed) {
          spelt += '/';
          // Takes the pattern's spelling, while parameters keep the client's: "/USERS/Bob" becomes
          // "/users/Bob".
          spelt += g.text;
        }
      } else {
        ok = !s.empty();
        if (ps) got.emplace_back(g.text, std::string(s));
        if (fixed) {
          spelt += '/';
          spelt += s;
        }
      }
      if (!ok) break;
    }
    // Something left over means that the path is longer than the pattern.
    if (!ok || !rest.empty()) continue;
    if (ps) *ps = std::move(got);
    if (fixed) *fixed = std::move(spelt);
    return &r;
  }
  return nullptr;
}

void PathRouter::Redirect(http::ResponseWriter& w, const http::Request& r, const std::string& path) const {
  std::string loc = EscapePath(path);
  if (!r.RawQuery.empty()) loc += "?" + r.RawQuery;
  w.Header().Set("Location", loc);
  // Clients may turn a POST into a GET on 301; 308 keeps method and body.
  w.WriteHeader(r.Method == "GET" ? 301 : 308);
}

void PathRouter::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  const std::string& path = r.Path;
  Params ps;
  if (const Route* route = Lookup(r.Method, path, &ps)) {
    route->handler(w, r, ps);
    return;
  }
  // Only a method with routes of its own can have a target to redirect to.
  if (routes_.count(r.Method) && r.Method != "CONNECT" && path != "/") {
    if (RedirectTrailingSlash) {
      std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      if (Lookup(r.Method, other, nullptr)) {
        Redirect(w, r, other);
        return;
      }
    }
    if (RedirectFixedPath) {
      std::string clean = CleanPath(path);
      std::string fixed;
      if (Lookup(r.Method, clean, nullptr, true, &fixed)) {
        Redirect(w, r, fixed);
        return;
      }
      if (RedirectTrailingSlash) {
        // Joins both corrections: "//Users/" is cleaned to "/Users/", and without the slash it
        // matches "/users".
        std::string other = clean.size() > 1 && clean.back() == '/' ? clean.substr(0, clean.size() - 1) : clean + "/";
        if (Lookup(r.Method, other, nullptr, true, &fixed)) {
          Redirect(w, r, fixed);
          return;
        }
      }
    }
  }
  // An OPTIONS route registered by itself was already served above. An unknown path falls through
  // to 404.
  if (r.Method == "OPTIONS" && HandleOPTIONS) {
    std::string allow = Allowed(path, "OPTIONS");
    if (!allow.empty()) {
      w.Header().Set("Allow", allow);
      if (GlobalOPTIONS) GlobalOPTIONS(w, r);
      return;
    }
  } else if (HandleMethodNotAllowed) {
    std::string allow = Allowed(path, r.Method);
    if (!allow.empty()) {
      w.Header().Set("Allow", allow);
      PlainError(w, 405, "Method Not Allowed\n");
      return;
    }
  }
  PlainError(w, 404, "404 page not found\n");
}

// OPTIONS is passed over in the loop and added once at the end, so it is not listed twice. An
// empty result means that no other method knows the path.
std::string PathRouter::Allowed(std::string_view path, std::string_view skip) const {
  std::vector<std::string> methods;
  for (const auto& [m, list] : routes_) {
    if (m == skip || m == "OPTIONS") continue;
    if (Lookup(m, path, nullptr)) methods.push_back(m);
  }
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace brimlet::restful
