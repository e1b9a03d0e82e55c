// The path router of the REST API: routes by method and path pattern, with
// redirects of paths that differ only by a trailing slash or that cleaning
// and case folding fix, 405 with the allowed methods, and OPTIONS answered
// for every known path.
//
//   restful::PathRouter r;
//   r.Handle("GET", "/users/:username", [](auto& w, auto& req, const Params& ps) {
//     std::string id = ParamValue(ps, "username");
//   });
//   r.Handle("GET", "/files/*filePath", ...);  // filePath keeps its leading "/"
//   r.ServeHTTP(w, req);
//
// A registered path is matched first, exactly as received (percent-decoded),
// so "/files/x/.." reaches its route; only a path that matches nothing for
// the method is redirected.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "restful/http/http.h"
#include "structs/status.h"

namespace brimlet::restful {

// The route parameters of a match, in path order.
using Params = std::vector<std::pair<std::string, std::string>>;
// The value of a parameter; "" when the route has none of that name.
std::string ParamValue(const Params& ps, std::string_view name);

using RouteHandler = std::function<void(http::ResponseWriter&, http::Request&, const Params&)>;

// "/a//b/./c/../d/" -> "/a/b/d/": one leading slash, no empty, "." or ".."
// elements (".." above the root stays at the root), a trailing slash kept.
std::string CleanPath(std::string_view p);

class PathRouter {
 public:
  bool RedirectTrailingSlash = true;
  bool RedirectFixedPath = true;
  bool HandleMethodNotAllowed = true;
  bool HandleOPTIONS = true;
  // Called for OPTIONS on a known path after Allow is set; without it the
  // reply is 200 and empty.
  std::function<void(http::ResponseWriter&, http::Request&)> GlobalOPTIONS;

  // Registers a route. A segment ":name" binds one path segment, a last
  // segment "*name" the rest of the path with its leading slash. A pattern
  // registered twice for a method, or one that does not begin with "/",
  // is refused (400). Not safe while serving.
  Status Handle(std::string_view method, std::string_view pattern, RouteHandler h);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // The methods registered for the path other than `skip`, plus OPTIONS,
  // sorted and joined by ", "; "" when none.
  std::string Allowed(std::string_view path, std::string_view skip) const;

 private:
  struct Seg {
    enum Kind { kStatic, kParam, kCatchAll } kind;
    std::string text;
  };
  struct Route {
    std::string pattern;
    std::vector<Seg> segs;
    RouteHandler handler;
  };
  // The route of the method that matches; with fold, static segments match
  // without case and *fixed gets the path spelt as registered.
  const Route* Lookup(std::string_view method, std::string_view path, Params* ps, bool fold = false,
                      std::string* fixed = nullptr) const;
  void Redirect(http::ResponseWriter& w, const http::Request& r, const std::string& path) const;

  std::map<std::string, std::vector<Route>, std::less<>> routes_;
};

}  // namespace brimlet::restful
