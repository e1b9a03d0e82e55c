// The independent S3 peer of the tests: the npm package @20minutes/s3rver
// (installed in the checkout by scripts/install-deps), started on a free
// loopback port with its own folder and stopped with the object. It checks
// SigV4 signatures (key and secret "S3RVER") but not payload hashes, and
// has no ListParts or AbortMultipartUpload.
//
//   auto peer = testing::S3Peer::Start({"bkt"});
//   ASSERT_TRUE(peer.ok()) << peer.error();   // names install-deps when missing
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "structs/status.h"
#include "testing/helpers.h"

namespace brimlet::testing {

inline constexpr const char* kS3PeerKey = "S3RVER";
inline constexpr const char* kS3PeerSecret = "S3RVER";

class S3Peer {
 public:
  static Result<std::unique_ptr<S3Peer>> Start(const std::vector<std::string>& buckets);
  ~S3Peer();

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  S3Peer() = default;
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace brimlet::testing
