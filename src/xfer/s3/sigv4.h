// AWS Signature Version 4 for the S3 client and the test server: URI and
// query encoding, the canonical request, the signing key (cached per day,
// region and service) and the Authorization header.
//
//   s3::Signer signer;
//   s3::SignInput in{"GET", "/bucket/dir/a%20b", "list-type=2&prefix=dir%2F",
//                    {{"host", "127.0.0.1:9000"}}, s3::kEmptySHA256};
//   auto h = signer.Sign(in, creds, "custom-signing-region", "s3", now);
//   // h.authorization, h.amz_date: send as Authorization and X-Amz-Date
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::xfer::s3 {

inline constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // temporary credentials only
};

// Percent-encoding of RFC 3986: unreserved characters stay, every other
// byte is %XX (upper case). With keep_slash, "/" stays too (object keys in
// paths).
std::string URIEncode(std::string_view s, bool keep_slash);
// The canonical query of already built "k=v&k2" text: pairs sorted by key
// then value, a pair without "=" gets an empty value. The text must be
// encoded already; it is not encoded again.
std::string CanonicalQuery(std::string_view raw_query);

std::string HexSHA256(std::string_view data);
std::string Hex(const unsigned char* p, size_t n);

// What a signature covers. The path is the encoded path as sent; headers
// are (name, value) in any case and order, all of which are signed; the
// payload hash is the hex SHA-256 of the body (or the agreed literal).
struct SignInput {
  std::string method;
  std::string path;
  std::string query;  // encoded, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;
};

struct SignOutput {
  std::string amz_date;        // yyyymmddThhmmssZ
  std::string authorization;   // the whole header value
  std::string signature;
  std::string canonical_request;
  std::string signed_headers;
};

// "20240102T030405Z" of a time.
std::string AmzDate(std::chrono::system_clock::time_point t);

class Signer {
 public:
  // Adds x-amz-date (and x-amz-security-token with a session token) to the
  // signed headers of `in` and signs. Safe from any number of threads.
  SignOutput Sign(const SignInput& in, const Credentials& c, std::string_view region,
                  std::string_view service, std::chrono::system_clock::time_point now);
  // The signature over a request whose x-amz-date is already among the
  // headers; the server side of the check.
  SignOutput SignWithDate(const SignInput& in, const Credentials& c, std::string_view region,
                          std::string_view service, std::string_view amz_date,
                          const std::vector<std::string>& signed_names);

  // How many signing keys were derived (the cache's misses).
  size_t Derivations() const;

 private:
  std::string SigningKey(std::string_view secret, std::string_view day, std::string_view region,
                         std::string_view service);

  mutable std::mutex mu_;
  std::string day_;  // the day the cached keys belong to
  std::map<std::string, std::string> keys_;
  size_t derivations_ = 0;
};

// The canonical request (method, path, query, canonical headers of the
// named headers, signed names, payload hash), each on its own line.
std::string CanonicalRequest(const SignInput& in, const std::vector<std::string>& signed_names);

}  // namespace brimlet::xfer::s3
