// The file routes that change entries (create, delete, meta data) and the
// search that a GET with Brimlet-Search asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "restful/authorization.h"
#include "restful/storage_system.h"

namespace brimlet::restful {

// The handler of a create, delete or meta route, or none.
restHandler ChangeHandler(std::string_view method, std::string_view path);

// Streams the entries below the route path that the filters select, or
// posts the search as a background job.
void search(http::ResponseWriter& w, http::Request& r, const Params& ps, const db::User& user,
            const std::string& credential, const std::optional<db::JWTToken>& claims, Backend& be);

}  // namespace brimlet::restful
