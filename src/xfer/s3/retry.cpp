/*
 * Separates final S3 answers from failures worth repeating, which is how the Retry loop in retry.h
 * knows when to stop.
 */
#include "xfer/s3/retry.h"

#include <array>
#include <string_view>

namespace brimlet::xfer::s3 {

bool IsValidS3Error(const S3Error& e) {
  if (!e) return true;
  if (e.code.empty()) return false;
  static constexpr std::array<std::string_view, 6> kTransient = {
      "ReadError",       "RequestError",       "RequestCanceled",
      "ResponseTimeout", "SerializationError", "InvalidPresignExpireError"};
  for (auto c : kTransient)
    if (e.code == c) return false;
  // Codes such as "NoSuchKey" or "AccessDenied" end here, since asking again would give the same
  // answer.
  return true;
}

}  // namespace brimlet::xfer::s3
