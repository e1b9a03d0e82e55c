// The listing prefix of a folder path in the S3 back-end.
#pragma once

#include <string>
#include <string_view>

namespace brimlet::xfer::s3 {

// p with "/" appended when missing and one leading "/" dropped ("" and "/"
// give ""): keys carry no leading "/".
std::string ListPrefix(std::string_view p);

}  // namespace brimlet::xfer::s3
