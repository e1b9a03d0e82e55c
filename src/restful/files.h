// The file routes: one entry or a page of a folder of a storage or share,
// downloads with ranges at the share's rate, and raw uploads.
//
//   restHandler h = FileHandler("GET", "/files/*filePath");  // null: not here
#pragma once

#include <string_view>

#include "restful/authorization.h"

namespace brimlet::restful {

// The handler of a file route of the route table, or none.
restHandler FileHandler(std::string_view method, std::string_view path);

}  // namespace brimlet::restful
