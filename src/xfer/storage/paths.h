// Slash-path helpers of the storage layer, as the path package of the
// system's paths knows them (Join, Dir, Base over cleaned paths).
#pragma once

#include <string>
#include <string_view>

#include "xfer/partree/partree.h"

namespace brimlet::xfer::storage {

// Joins the non-empty elements with "/" and cleans; "" when both are empty.
std::string Join(std::string_view a, std::string_view b);
// All but the last element, cleaned; "." for a bare name, "/" for a root
// child.
std::string Dir(std::string_view p);
// The last element, trailing slashes dropped; "." for "", "/" for slashes.
std::string Base(std::string_view p);
// A spec path below base: a leading "~" stands for base itself; cleaned.
std::string JoinPath(std::string_view base, std::string_view path);
// The text without its leading and trailing "/".
std::string TrimSlashes(std::string_view p);

}  // namespace brimlet::xfer::storage
