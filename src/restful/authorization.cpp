#include "restful/authorization.h"

#include <atomic>
#include <set>

#include "authauth/authorize.h"
#include "db/password.h"
#include "restful/helpers.h"
#include "structs/ascii.h"

namespace brimlet::restful {

namespace {

std::shared_ptr<const Authenticator> Complete(Authenticator a) {
  if (!a.AuthenBasic) {
    a.AuthenBasic = [](std::string_view c) { return db::AuthenBasic(c); };
    if (!a.AuthenBasicAlong) {
      a.AuthenBasicAlong = [](std::string_view c, const std::vector<std::string>& keys, db::ReadAlong* along) {
        return db::AuthenBasic(c, keys, along);
      };
    }
  }
  if (!a.AuthenJWT) a.AuthenJWT = [](std::string_view c) { return authauth::AuthenJWT(c); };
  if (!a.Authorize) {
    a.Authorize = [](std::string_view storage, std::string_view share, db::User& user, const db::User& issuer) {
      return authauth::Authorize(storage, share, false, {}, user, issuer).status();
    };
  }
  return std::make_shared<const Authenticator>(std::move(a));
}

std::atomic<std::shared_ptr<const Authenticator>>& Slot() {
  static std::atomic<std::shared_ptr<const Authenticator>> slot{Complete({})};
  return slot;
}

// The share a request names: the query `share`, else the route's
// `sharename`, else the header.
std::string ShareName(const http::Request& r, const Params& ps) {
  std::string s = r.QueryValues.Get("share");
  if (s.empty()) s = ParamValue(ps, "sharename");
  if (s.empty()) s = r.Header.Get("Brimlet-Share");
  return s;
}

Status authorizeLogin(const Authenticator& a, db::User& user, const db::User& authorizer,
                      const http::Request& r, const Params& ps) {
  return a.Authorize(r.Header.Get("Brimlet-Storage"), ShareName(r, ps), user, authorizer);
}

// A token bound to a source share reaches only that share: the header and
// the query value that the share lookup prefers must both agree with it.
bool jwtShareAccess(http::ResponseWriter& w, const http::Request& r, const std::optional<db::JWTToken>& claims) {
  if (!claims || claims->Source.Share.empty()) return true;
  for (const std::string& named : {r.Header.Get("Brimlet-Share"), r.QueryValues.Get("share")}) {
    if (!named.empty() && named != claims->Source.Share) {
      Rerror(w, 403, "share access is not authorized");
      return false;
    }
  }
  return true;
}

void superDomain(db::User& user, const std::string& domain) {
  if (user.Role == db::UserRole::kSuper && !domain.empty()) user.Domain = domain;
}

// A page of any origin can make a browser send a request of a simple
// content type without asking first, with the credentials the browser
// holds or a token in its query; CORS only hides the reply from the page,
// the change would be made. A request that says where it comes from and
// changes state is taken only with a content type a browser asks about
// first. Clients that name no origin (curl, scripts) are not browsers.
bool CrossOriginWithoutPreflight(const http::Request& r) {
  if (r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS") return false;
  if (!r.Header.Has("Origin")) return false;
  const std::string field = r.Header.Get("Content-Type");
  std::string_view type = field;
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  const std::string media = structs::AsciiLower(type);
  return media.empty() || media == "text/plain" || media == "application/x-www-form-urlencoded" ||
         media == "multipart/form-data";
}

thread_local const db::ReadAlong* t_read_along = nullptr;

// Hands what was read along to the handler on this thread for the
// handler's run only.
struct ReadAlongScope {
  explicit ReadAlongScope(const db::ReadAlong* a) : outer_(t_read_along) { t_read_along = a; }
  ~ReadAlongScope() { t_read_along = outer_; }

 private:
  const db::ReadAlong* outer_;
};

void basicAuth(const Authenticator& a, const restHandler& h, http::ResponseWriter& w, http::Request& r,
               const Params& ps, const std::string& credential, const std::string& domain, bool withAccessCheck,
               const ReadAhead& ahead) {
  db::ReadAlong along;
  const bool reading_along = ahead && a.AuthenBasicAlong;
  auto user = reading_along ? a.AuthenBasicAlong(credential, ahead(r, ps), &along) : a.AuthenBasic(credential);
  if (!user.ok()) return Rerror(w, authauth::RefusedBasic(credential, user.status(), r.RemoteAddr));
  db::User u = std::move(*user);
  superDomain(u, domain);
  if (withAccessCheck) {
    Status st = authorizeLogin(a, u, u, r, ps);
    if (!st.ok()) return Rerror(w, st);
  }
  ReadAlongScope scope(reading_along ? &along : nullptr);
  h(w, r, ps, u, u, credential, std::nullopt);
}

void bearerAuth(const Authenticator& a, const restHandler& h, http::ResponseWriter& w, http::Request& r,
                const Params& ps, const std::string& credential, const std::string& domain, bool withAccessCheck) {
  auto got = a.AuthenJWT(credential);
  if (!got.ok()) return Rerror(w, got.status());
  authauth::BearerAuth auth = std::move(*got);
  // A token that names its domain keeps it, as everywhere else a bearer
  // credential is taken.
  if (auth.claims.DomainID.empty()) superDomain(auth.subject, domain);
  std::optional<db::JWTToken> claims(std::move(auth.claims));
  if (!jwtShareAccess(w, r, claims)) return;
  if (withAccessCheck) {
    Status st = authorizeLogin(a, auth.subject, auth.subject, r, ps);
    if (!st.ok()) return Rerror(w, st);
  }
  h(w, r, ps, auth.subject, auth.issuer, credential, claims);
}

}  // namespace

void SetAuthenticator(Authenticator a) {
  Slot().store(Complete(std::move(a)));
}

std::shared_ptr<const Authenticator> CurrentAuthenticator() { return Slot().load(); }

Status validateParam(std::string_view name, std::string_view value) {
  if (value.size() > kMaxQueryValue)
    return Status(400, "parameter '" + std::string(name) + "' exceeding 4000 bytes");
  if (HasDotDot(value)) return Status(400, "illegal parameter '" + std::string(name) + "' with '..'");
  return Status::OK();
}

Status validateUrl(std::string_view value) {
  if (HasDotDot(value)) return Status(400, "illegal url with '..'");
  return Status::OK();
}

Status validateParams(const http::Query& q, const Params& ps) {
  std::set<std::string_view> seen;
  for (const auto& [k, v] : q.All()) {
    if (!seen.insert(k).second) continue;  // only first values are read
    Status st = validateParam(k, v);
    if (!st.ok()) return st;
  }
  for (const auto& p : ps) {
    Status st = validateUrl(p.second);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

const db::ReadAlong* ReadAlongRecords() { return t_read_along; }

RouteHandler Authorization(restHandler h, bool withAccessCheck, ReadAhead ahead) {
  return [h = std::move(h), withAccessCheck, ahead = std::move(ahead)](http::ResponseWriter& w, http::Request& r,
                                                                       const Params& ps) {
    w.Header().Set("Content-Type", kJSONContentType);
    w.Header().Add("Access-Control-Allow-Origin", "*");
    w.Header().Add("Access-Control-Expose-Headers", "*");
    if (CrossOriginWithoutPreflight(r)) return Rerror(w, 403, kCrossOriginRefused);
    Status st = validateParams(r.QueryValues, ps);
    if (!st.ok()) return Rerror(w, st);
    std::string domain = r.Header.Get("Brimlet-Domain");
    std::string credential = r.QueryValues.Get("token");
    if (credential.empty()) credential = r.Header.Get("Authorization");
    auto a = CurrentAuthenticator();
    std::string lower = structs::AsciiLower(credential);
    if (lower.starts_with("basic")) return basicAuth(*a, h, w, r, ps, credential, domain, withAccessCheck, ahead);
    if (lower.starts_with("bearer")) return bearerAuth(*a, h, w, r, ps, credential, domain, withAccessCheck);
    w.Header().Set("WWW-Authenticate", "Basic realm=Restricted");
    Rerror(w, 401);
  };
}

}  // namespace brimlet::restful
