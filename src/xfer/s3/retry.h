// The retry rule of every S3 request: up to `count` tries while the error
// is transient, with a pause after each failed try (the last included).
//
//   S3Error err = s3::Retry(retries, delay, [&] {
//     auto o = client.HeadObject(bucket, key);
//     head = o.value;
//     return o.error;
//   });
#pragma once

#include <chrono>
#include <thread>

#include "xfer/s3/client.h"

namespace brimlet::xfer::s3 {

// True when no repeat can help: no error, or an error whose code is none
// of the transient ones ("ReadError", "RequestError", "RequestCanceled",
// "ResponseTimeout", "SerializationError", "InvalidPresignExpireError"). An
// error without a code is transient.
bool IsValidS3Error(const S3Error& e);

// Runs op (returning its S3Error) at most `count` times; stops at the first
// final result. A count of 0 or less runs nothing and answers no error.
template <class Op>
S3Error Retry(int64_t count, std::chrono::nanoseconds interval, Op&& op) {
  S3Error last;
  for (int64_t n = count; n > 0; --n) {
    last = op();
    if (IsValidS3Error(last)) break;
    std::this_thread::sleep_for(interval);
  }
  return last;
}

}  // namespace brimlet::xfer::s3
