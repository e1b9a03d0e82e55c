// Who a caller is and what it may do: bearer tokens verified against the
// keys registered in the store (authen.h), authorisation on shares and
// storages and the one-call AA for transfer credentials (authorize.h), the
// restrictions a token carries (access.h), the daemon's feature switches
// (feature.h), and the JWS signing and verification under them (jwt.h).
//
//   db::Token t;
//   if (Status s = t.SetToken(authorization); !s.ok()) return s;
//   auto r = authauth::AA("", share, spec.RemotePermissions(), t, domain);
//   if (!r.ok()) return r.status();
//   const db::JWTToken* claims = r->claims ? &*r->claims : nullptr;
//   if (Status s = authauth::JWTRemoteShareAccess(claims, session); !s.ok()) return s;
//   if (Status s = authauth::JWTRemotePathsAccess(claims, session); !s.ok()) return s;
//
// Every function is safe on many threads at once; records handed in are
// changed in place and must not be shared between calls meanwhile.
#pragma once

#include "authauth/access.h"
#include "authauth/authen.h"
#include "authauth/authorize.h"
#include "authauth/feature.h"
#include "authauth/jwt.h"
