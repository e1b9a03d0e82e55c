// The record routes' handlers: users and /self, domains, keys, events,
// policies, storages, shares, settings. Each runs inside the
// `Authorization` wrapper with the access check on; the route table in
// restful.cpp binds them.
//
//   router.Handle("GET", "/users", Authorization(adminGetUsers, true));
#pragma once

#include <string_view>

#include "config/config.h"
#include "restful/authorization.h"

namespace brimlet::restful {

#define BRIMLET_REST_HANDLER(name)                                                                  \
  void name(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,            \
            const db::User& authorizer, const std::string& credential,                              \
            const std::optional<db::JWTToken>& claims)

// Users.
BRIMLET_REST_HANDLER(adminGetUsers);
BRIMLET_REST_HANDLER(adminPostUser);
BRIMLET_REST_HANDLER(adminGetUser);
BRIMLET_REST_HANDLER(adminPutUser);
BRIMLET_REST_HANDLER(adminDeleteUser);
// Domains, keys, events.
BRIMLET_REST_HANDLER(adminGetDomains);
BRIMLET_REST_HANDLER(adminDeleteDomain);
BRIMLET_REST_HANDLER(adminPostAuthkeys);
BRIMLET_REST_HANDLER(adminListAuthkeys);
BRIMLET_REST_HANDLER(adminGetAuthkey);
BRIMLET_REST_HANDLER(adminDelAuthkeys);
BRIMLET_REST_HANDLER(listAdminEvents);
// Policies.
BRIMLET_REST_HANDLER(adminPostPolicy);
BRIMLET_REST_HANDLER(adminGetPolicies);
BRIMLET_REST_HANDLER(adminGetPolicy);
BRIMLET_REST_HANDLER(adminPutPolicy);
BRIMLET_REST_HANDLER(adminDeletePolicy);
// Storages and shares.
BRIMLET_REST_HANDLER(adminPostStorage);
BRIMLET_REST_HANDLER(adminListStorages);
BRIMLET_REST_HANDLER(adminGetStorageVersion);
BRIMLET_REST_HANDLER(adminPutStorage);
BRIMLET_REST_HANDLER(adminDeleteStorage);
BRIMLET_REST_HANDLER(adminPostShares);
BRIMLET_REST_HANDLER(adminGetShares);
BRIMLET_REST_HANDLER(adminGetShareVersion);
BRIMLET_REST_HANDLER(adminPutShare);
BRIMLET_REST_HANDLER(adminDelShare);
// Settings.
BRIMLET_REST_HANDLER(adminGetSettings);

// The configuration registry the settings route reads "config_file" from;
// the process registry until the router names another.
void SetSettingsContext(config::ContextI* ctx);
config::ContextI* settingsContext();

// The handler of a route of the table; nullptr where none is built yet.
restHandler RecordHandler(std::string_view method, std::string_view path);
// What a route of the table reads once its caller is known; none for most.
ReadAhead RecordReadAhead(std::string_view method, std::string_view path);

}  // namespace brimlet::restful
