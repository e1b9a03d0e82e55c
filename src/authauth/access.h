// The restrictions a bearer token carries ("act", "src", "dst") checked
// against a transfer spec or one path. Every check passes when there are
// no claims (a Basic credential). Refusals are 403 with the system's text.
//
//   if (Status s = authauth::JWTRemoteShareAccess(claims, session); !s.ok()) ...
//   if (Status s = authauth::JWTRemotePathsAccess(claims, session); !s.ok()) ...
//
// Patterns are shell file-name patterns with "/" as separator, matched
// against whole cleaned paths; empty entries are skipped.
#pragma once

#include <string_view>

#include "db/token.h"
#include "db/transfer.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::authauth {

// The side of the session that lives on this node (initiating end).
Status jwtLocalShareAccess(const db::JWTToken* claims, const db::Session& session);
Status jwtLocalPathsAccess(const db::JWTToken* claims, const db::Session& session);
// The other side (the served end).
Status JWTRemoteShareAccess(const db::JWTToken* claims, const db::Session& session);
Status JWTRemotePathsAccess(const db::JWTToken* claims, const db::Session& session);

// Every requested source path (joined to the spec's cd) must match a
// token source pattern (joined to the token's cd); every requested
// destination path a destination pattern.
Status jwtSourcePathsAccess(const db::JWTToken& claims, const db::Spec& spec);
Status jwtDestPathAccess(const db::JWTToken& claims, const db::Spec& spec);

// One path against the token's source patterns; an empty token cd counts
// as "/" and is kept so on the claims. The browse form admits a path that
// is, or lies below, an allowed folder (whole path elements only: "/data"
// admits "/data/x", never "/database").
Status JWTPathsAccessPath(db::JWTToken* claims, std::string_view path);
Status JWTPathsAccessPathForBrowse(db::JWTToken* claims, std::string_view path);

}  // namespace brimlet::authauth
