// The project's S3 test server: an S3-compatible store on a free loopback
// port for the tests and benchmarks of the S3 back-end. It answers every
// request the back-end sends (HEAD, GET with ranges, PUT, DELETE,
// ListObjectsV2 with delimiters and continuation, the multipart requests
// with ListParts paging and Abort), checks each SigV4 signature and payload
// hash, keeps a log of requests with their headers, and injects faults. It
// also plays the instance metadata service and the security-token service
// (AssumeRole), so credential tests stay on loopback.
//
//   auto srv = testing::S3Server::Start();
//   (*srv)->CreateBucket("bkt");
//   (*srv)->AddFault({.op = "HeadObject", .kind = testing::S3Fault::kDrop, .times = 2});
//   ... cfg.endpoint = (*srv)->Endpoint(); keys: kS3TestKey / kS3TestSecret
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::testing {

inline constexpr const char* kS3TestKey = "AKIDBRIMLETTEST";
inline constexpr const char* kS3TestSecret = "brimlet/test+secret=key";

struct S3ServerOptions {
  std::map<std::string, std::string> keys{{kS3TestKey, kS3TestSecret}};
  // HTTPS with these PEM files (as made by TestPKI).
  std::string cert_file, key_file;
  // Refuse parts below 5 MiB (all but the last) at completion.
  bool min_part_size = false;
  int64_t max_parts_per_page = 1000;
  // Where it listens: a test whose clients sit in network namespaces
  // starts it inside one of them, on its link address. Port 0: a free one;
  // a server started again on the port of one that ended takes its place.
  std::string host = "127.0.0.1";
  int port = 0;
};

struct S3Fault {
  enum Kind {
    kDrop,        // read the request, close without an answer
    kStatus,      // answer status/code
    kSlow,        // wait `delay` before answering
    kSlowBody,    // headers and half the body, wait `delay`, the rest
    kLongBody,    // `extra` more bytes than the answer should have
    kCut,         // headers and half the body, then close
    kNotXML,      // 200 with a body that is not XML
    kDocType,     // 200 with a document that declares a DOCTYPE
    kVanishUpload,  // the upload is gone before the request is served
  };
  std::string op;  // "HeadObject", "GetObject", ...; "" any request
  Kind kind = kStatus;
  int times = 1;   // how many requests it hits; -1 every one
  int status = 500;
  std::string code = "InternalError";
  std::chrono::milliseconds delay{0};
  size_t extra = 16;
};

struct S3LoggedRequest {
  std::string method;
  std::string target;  // as received: encoded path and query
  std::string op;
  std::string bucket, key;
  std::map<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string region;      // of the signature's scope
  std::string access_key;
  size_t body_size = 0;
  int status = 0;
  bool faulted = false;
  std::chrono::steady_clock::time_point at;
};

struct S3Object {
  std::string data;
  std::map<std::string, std::string> meta;  // names lower case, without x-amz-meta-
  std::string content_type;
  std::string storage_class;  // "" none named
  structs::Time last_modified;
  std::string etag;
  std::map<std::string, std::string> headers;  // x-amz-acl, x-amz-server-side-encryption...
};

class S3Server {
 public:
  static Result<std::unique_ptr<S3Server>> Start(S3ServerOptions o = {});
  ~S3Server();

  // "http://127.0.0.1:PORT" (https with TLS).
  std::string Endpoint() const;
  int Port() const { return port_; }

  void CreateBucket(const std::string& name);
  void PutObject(const std::string& bucket, const std::string& key, std::string data,
                 std::map<std::string, std::string> meta = {}, std::string storage_class = "",
                 std::optional<structs::Time> last_modified = std::nullopt);
  std::optional<S3Object> GetObject(const std::string& bucket, const std::string& key) const;
  // Whether the object is there with exactly these bytes; compared in
  // place, as a copy of a large object is itself a large cost.
  bool Holds(const std::string& bucket, const std::string& key, std::string_view data) const;
  void SetLastModified(const std::string& bucket, const std::string& key, structs::Time t);
  std::vector<std::string> Keys(const std::string& bucket) const;
  size_t Uploads() const;
  // Completes an upload with all its parts, as another session would.
  Status CompleteUpload(const std::string& bucket, const std::string& key,
                        const std::string& upload_id);

  // A dropping fault also closes the idle connections, so that the next
  // request comes on a fresh one and is not sent again by the client's
  // transport (which re-sends on a kept connection that died unanswered).
  void AddFault(S3Fault f);
  void ClearFaults();

  std::vector<S3LoggedRequest> Log() const;
  std::vector<S3LoggedRequest> Log(const std::string& op) const;
  void ClearLog();
  int64_t Connections() const { return connections_.load(); }

  // The instance role the metadata service hands out, and the roles that
  // AssumeRole grants; both make temporary keys the server then accepts.
  void SetInstanceRole(const std::string& role);
  void AllowRole(const std::string& arn);

  struct Impl;

 private:
  S3Server() = default;
  void Serve(int fd);
  void SetIdle(int fd, bool idle);
  void AcceptLoop();

  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> connections_{0};
  std::thread acceptor_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<int> idle_fds_;  // connections waiting for their next request
};

}  // namespace brimlet::testing
