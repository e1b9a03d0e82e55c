// The files-job routes of the REST API.
#pragma once

#include <string_view>

#include "restful/authorization.h"

namespace brimlet::restful {

// The handler of a /jobs route, or none.
restHandler JobHandler(std::string_view method, std::string_view path);

}  // namespace brimlet::restful
