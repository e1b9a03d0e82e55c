// The S3 client of the S3 back-end: the requests the back-end sends to one
// S3-compatible endpoint, path style (<endpoint>/<bucket>/<key>), signed
// with SigV4, over libcurl with connections kept and reused from a pool of
// handles, HTTPS verified against the node's trust pool. Every request
// answers a typed error (code, HTTP status, text), so callers test codes
// ("NotFound") and never texts.
//
//   s3::ClientConfig cfg;
//   cfg.endpoint = "http://127.0.0.1:9000";
//   cfg.region = "custom-signing-region";
//   cfg.credentials = s3::StaticCredentials("AKID", "secret");
//   s3::Client c(cfg);
//   auto h = c.HeadObject("bucket", "dir/file");
//   if (h.error && h.error.code == "NotFound") ...
//
// One client serves any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "structs/timefmt.h"
#include "xfer/s3/sigv4.h"

namespace brimlet::xfer::s3 {

struct XMLNode;

// A failed request. Codes are the service's (<Error><Code>), the status
// text without blanks for answers without a body ("NotFound",
// "Forbidden"), or the client's own for what never got a readable answer:
// "RequestError" (not sent, or no answer), "ReadError" (the answer broke
// off), "ResponseTimeout", "SerializationError" (an answer that does not
// decode), "RequestCanceled" (the request's deadline passed).
struct S3Error {
  bool failed = false;
  std::string code;   // may be empty: a failure that carries no code
  int status = 0;     // the HTTP status; 0 without an answer
  std::string message;

  explicit operator bool() const { return failed; }
  // "Code: message", then " (status code: N)" when there was an answer.
  std::string Text() const;
  static S3Error Make(std::string code, std::string message, int status = 0);
};

// ---- transport ---------------------------------------------------------

struct HTTPRequest {
  std::string method;  // "GET", "HEAD", "PUT", "POST", "DELETE"
  std::string url;     // complete, encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  // A caller-owned buffer that the body of a successful answer goes into;
  // bytes beyond it mark `overflow` and end the transfer at once.
  std::span<char> into;
  bool to_buffer = false;  // a successful answer's body goes into `into`
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;        // without `into`, or for an error answer
  size_t into_bytes = 0;
  bool overflow = false;
  bool headers_done = false;  // a final status line and headers arrived
  bool stalled = false;       // nothing moved for the stall time-out
  int curl_code = 0;
  std::string curl_text;
  long connects = 0;       // new connections this request made

  std::string Header(std::string_view lower_name) const;
};

struct TransportOptions {
  bool reuse_connections = true;
  size_t max_idle_handles = 64;
  std::chrono::milliseconds connect_timeout{10000};
  // An answer that sends nothing for this long is abandoned
  // ("ResponseTimeout").
  std::chrono::milliseconds stall_timeout{60000};
  // Trusted roots in PEM; empty: the node's trust pool, else (an empty
  // pool, as before start-up) the system's roots.
  std::string ca_pem;
  size_t max_error_body = 1u << 20;
  size_t max_body = 64u << 20;
};

// Pooled libcurl handles: an idle handle keeps its open connections, so a
// request that takes it reuses them.
class Transport {
 public:
  explicit Transport(TransportOptions o = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process's shared transport with the default options.
  static std::shared_ptr<Transport> Shared();

  HTTPResponse Do(const HTTPRequest& r);
  // Connections opened so far by every request.
  int64_t Connections() const { return connections_.load(); }
  const TransportOptions& Options() const { return opts_; }

 private:
  void* Take();
  void Give(void* h);

  // The roots in PEM: the given ones, else those of the trust pool as it
  // was last seen (rebuilt when the pool changes).
  std::shared_ptr<const std::string> CAPem();

  TransportOptions opts_;
  std::mutex ca_mu_;
  std::vector<const void*> ca_seen_;
  std::shared_ptr<const std::string> ca_pem_;
  std::mutex mu_;
  std::vector<void*> idle_;
  std::atomic<int64_t> connections_{0};
};

// ---- credentials ---------------------------------------------------------

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // The current credentials, fetched or refreshed as needed.
  virtual std::pair<Credentials, S3Error> Get() = 0;
};

std::shared_ptr<CredentialsProvider> StaticCredentials(std::string access_key,
                                                       std::string secret);
// The instance role of the machine through its metadata service (token,
// role name, credentials). The service is at AWS_EC2_METADATA_SERVICE_ENDPOINT
// when set, else http://169.254.169.254.
std::shared_ptr<CredentialsProvider> InstanceRoleCredentials(std::shared_ptr<Transport> t);
// The environment's AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN) when set, else the instance role.
std::shared_ptr<CredentialsProvider> DefaultCredentials(std::shared_ptr<Transport> t);
// Temporary credentials of a role assumed through the security-token
// service with the base credentials. The service is at AWS_ENDPOINT_URL_STS
// when set, else https://sts.amazonaws.com, signed for AWS_REGION (default
// us-east-1).
std::shared_ptr<CredentialsProvider> AssumeRoleCredentials(
    std::string role_arn, std::shared_ptr<CredentialsProvider> base,
    std::shared_ptr<Transport> t);

// ---- the S3 requests -------------------------------------------------------

struct ClientConfig {
  std::string endpoint;  // the service URL, used as given
  std::string region;    // the signing region
  std::shared_ptr<CredentialsProvider> credentials;
  std::shared_ptr<Transport> transport;  // null: the shared one
  // Further tries of an answer 500, 502, 503, 504 or "SlowDown" inside one
  // request, before it counts as failed.
  int internal_retries = 2;
  std::chrono::milliseconds internal_retry_pause{20};
};

struct ObjectHead {
  int64_t ContentLength = -1;  // -1 when not given
  std::optional<structs::Time> LastModified;
  std::string ETag;
  std::string StorageClass;  // "" when the answer names none
  std::string ContentType;
  std::map<std::string, std::string> Metadata;  // user metadata, names lower case
};

struct GetResult {
  size_t Bytes = 0;
  bool Overflow = false;  // the body was longer than the buffer
  std::optional<structs::Time> LastModified;
  int64_t ContentLength = -1;
};

// Headers of an object write: content type, user metadata (names without
// "x-amz-meta-"), class, ACL and server-side encryption.
struct PutOptions {
  std::string ContentType;
  std::map<std::string, std::string> Metadata;
  std::string StorageClass;
  std::string ACL;
  std::string ServerSideEncryption;
  std::string KMSKeyID;
};

struct ListedObject {
  std::string Key;
  int64_t Size = 0;
  std::optional<structs::Time> LastModified;
  std::string StorageClass;
  std::string ETag;
};

struct ListResult {
  std::vector<ListedObject> Contents;
  std::vector<std::string> CommonPrefixes;
  std::optional<int64_t> KeyCount;
  bool IsTruncated = false;
  std::string NextContinuationToken;
};

struct ListOptions {
  std::string Prefix;
  std::string Delimiter;
  int64_t MaxKeys = 1000;
  std::string ContinuationToken;
  std::string StartAfter;
};

struct Part {
  int64_t PartNumber = 0;
  std::string ETag;
  int64_t Size = 0;
};

struct PartsPage {
  std::vector<Part> Parts;
  bool IsTruncated = false;
  int64_t NextPartNumberMarker = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

template <class T>
struct Outcome {
  T value{};
  S3Error error;
};

class Client {
 public:
  explicit Client(ClientConfig c);

  Outcome<ObjectHead> HeadObject(const std::string& bucket, const std::string& key,
                                 Deadline d = {});
  // range: "bytes=a-b" or empty for the whole object; the body goes into
  // `into`.
  Outcome<GetResult> GetObject(const std::string& bucket, const std::string& key,
                               const std::string& range, std::span<char> into, Deadline d = {});
  Outcome<std::string> PutObject(const std::string& bucket, const std::string& key,
                                 std::string_view body, const PutOptions& o, Deadline d = {});
  Outcome<bool> DeleteObject(const std::string& bucket, const std::string& key,
                             Deadline d = {});
  Outcome<ListResult> ListObjectsV2(const std::string& bucket, const ListOptions& o,
                                    Deadline d = {});
  Outcome<std::string> CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                             const PutOptions& o, Deadline d = {});
  Outcome<std::string> UploadPart(const std::string& bucket, const std::string& key,
                                  const std::string& upload_id, int64_t part_number,
                                  std::string_view body, Deadline d = {});
  Outcome<bool> CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id,
                                        const std::vector<Part>& parts, Deadline d = {});
  Outcome<bool> AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                     const std::string& upload_id, Deadline d = {});
  // A copy of an object of the bucket (up to 5 GiB) with its metadata;
  // the ETag of the copy.
  Outcome<std::string> CopyObject(const std::string& bucket, const std::string& from,
                                  const std::string& to, Deadline d = {});
  // One page of the parts of an upload after the marker.
  Outcome<PartsPage> ListParts(const std::string& bucket, const std::string& key,
                               const std::string& upload_id, int64_t part_number_marker,
                               int64_t max_parts = 1000, Deadline d = {});

  // The path of a request: "/" bucket ["/" encoded key], after the
  // endpoint's own path.
  std::string URL(const std::string& bucket, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& query) const;

  // The request as it goes out at `now`: URL, the headers given, host,
  // payload hash, date, session token and the signature.
  HTTPRequest Prepare(const std::string& method, const std::string& bucket, const std::string& key,
                      const std::vector<std::pair<std::string, std::string>>& query,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body, const Credentials& creds,
                      std::chrono::system_clock::time_point now);

  const ClientConfig& Config() const { return cfg_; }
  Transport& transport() { return *transport_; }
  Signer& signer() { return signer_; }

 private:
  struct Call {
    std::string method, bucket, key;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    std::span<char> into;
    Deadline deadline;
    bool to_buffer = false;
  };
  // Signs, sends (with the internal retries) and turns a failure into an
  // S3Error.
  std::pair<HTTPResponse, S3Error> Send(const Call& c);
  // Send, then the answer's document ("SerializationError" when it does
  // not decode).
  struct Answered {
    std::unique_ptr<XMLNode> doc;
    int status = 0;
    S3Error error;
  };
  Answered SendXML(const Call& c);

  ClientConfig cfg_;
  std::shared_ptr<Transport> transport_;
  Signer signer_;
  std::string scheme_, host_, base_path_;
};

// Parses the HTTP date of Last-Modified ("Mon, 02 Jan 2006 15:04:05 GMT").
std::optional<structs::Time> ParseHTTPDate(std::string_view s);
// The error of an answer with status >= 300 (a service error document, or
// the status text for a bodiless one).
S3Error ErrorFromAnswer(const HTTPResponse& r, bool head);
// The error of a transfer that got no complete answer.
S3Error ErrorFromTransport(const HTTPResponse& r);

}  // namespace brimlet::xfer::s3
