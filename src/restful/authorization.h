// The wrapper around every REST route but /ping: the common reply headers,
// the refusal of state changes a browser of another origin sends unasked,
// the input limits, the caller's credential, its authentication and, where
// the route asks for it, the check that the storage or share it names can
// be reached; only then the route's handler.
//
//   RouteHandler h = Authorization(adminGetUser, /*withAccessCheck=*/true);
//   router.Handle("GET", "/users/:username", h);
//
// Authentication and authorisation are the access-control component's; the
// wrapper reaches them through `Authenticator`, which tests may replace.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authauth/authen.h"
#include "db/token.h"
#include "db/user.h"
#include "restful/http/http.h"
#include "restful/router.h"
#include "structs/status.h"

namespace brimlet::restful {

// Every route handler: the reply (the wrapper's headers set), the request,
// the route parameters, the caller (adjusted for this request), the
// authorising user (the caller itself for Basic credentials, the token's
// issuer for a bearer token), the credential as received, and the verified
// claims of a bearer token.
using restHandler = std::function<void(http::ResponseWriter& w, http::Request& r, const Params& ps,
                                       db::User& user, const db::User& authorizer,
                                       const std::string& credential,
                                       const std::optional<db::JWTToken>& claims)>;

// The steps of the records store layer that the wrapper calls.
struct Authenticator {
  // A "Basic ..." credential: the stored user, or the failure's status and
  // text (400 malformed, 401 "invalid password", 404 "no such user", 500).
  std::function<Result<db::User>(std::string_view credential)> AuthenBasic;
  // AuthenBasic that reads along, in its one transaction, the caller's own
  // record and the keys given (db::AuthenBasic). Left unset when
  // AuthenBasic is replaced: nothing is read along then.
  std::function<Result<db::User>(std::string_view credential, const std::vector<std::string>& keys,
                                 db::ReadAlong* along)>
      AuthenBasicAlong;
  // A "Bearer ..." credential: 400 malformed, 401 failed verification.
  std::function<Result<authauth::BearerAuth>(std::string_view credential)> AuthenJWT;
  // Reads the named share (and its storage) or storage in the user's
  // domain, bounds a token's expiry and fills a caller's policies and role
  // for this request; no permission is asked. Fails with the failed
  // lookup's status (404, 424, 500) or 401 "token is expired".
  std::function<Status(std::string_view storage, std::string_view share, db::User& user,
                       const db::User& authorizer)>
      Authorize;
};

// The process-wide steps; a step left unset is the access-control
// component's own (db::AuthenBasic, authauth::AuthenJWT, authauth::Authorize
// without secrets and with no permission asked).
void SetAuthenticator(Authenticator a);
std::shared_ptr<const Authenticator> CurrentAuthenticator();

// The store keys a route's handler reads once the caller is known, so
// that a Basic caller and they come in one read, one snapshot.
using ReadAhead = std::function<std::vector<std::string>(const http::Request& r, const Params& ps)>;

// The route handler of the path router that runs the wrapper, then h.
RouteHandler Authorization(restHandler h, bool withAccessCheck, ReadAhead ahead = {});

// While a handler runs on the wrapper's thread: what was read along with
// its caller (the caller's own record and the route's keys), or null.
const db::ReadAlong* ReadAlongRecords();

// 400 "parameter '<name>' exceeding 4000 bytes" or "illegal parameter
// '<name>' with '..'" for the first value of a query parameter; 400
// "illegal url with '..'" for a route parameter. The first failure counts.
Status validateParams(const http::Query& q, const Params& ps);
Status validateParam(std::string_view name, std::string_view value);
Status validateUrl(std::string_view value);

inline constexpr size_t kMaxQueryValue = 4000;

// 403 for a state-changing request that names its origin and has a content
// type a browser sends without a pre-flight (none, text/plain, a form).
inline constexpr std::string_view kCrossOriginRefused = "cross-origin request without pre-flight is not authorized";

}  // namespace brimlet::restful
