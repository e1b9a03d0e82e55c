/*
 * Serves a small in-memory S3 endpoint, with STS AssumeRole and the instance metadata paths, over
 * plain HTTP or TLS for tests. An accept thread starts one thread per connection; that thread
 * parses a request, names its operation, takes a matching injected fault if there is one, lets
 * Impl check the signature and work on the buckets, logs the request and then writes the answer.
 * Impl's mutex guards the stored state, while a second mutex guards the threads and sockets that
 * shutdown and drop faults act on. Large bodies circulate through a shared pool of spare strings.
 */
#include "testing/s3_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "xfer/s3/client.h"
#include "xfer/s3/sigv4.h"
#include "xfer/s3/xml.h"

namespace brimlet::testing {

namespace s3 = xfer::s3;

namespace {

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns each "%" followed by two hex digits into one byte and copies the rest as it is: "a%20b"
// gives "a b", and "100%" stays. A "+" is not turned into a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Md5Hex(std::string_view d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_md5(), nullptr);
  return s3::Hex(md, n);
}

// n counts random bytes, so the text is twice as long: RandomHex(8) gives 16 digits.
std::string RandomHex(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return s3::Hex(reinterpret_cast<const unsigned char*>(b.data()), n);
}

std::string HTTPDate(const structs::Time& t) {
  std::time_t tt = t.Unix();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string ISOTime(const structs::Time& t) {
  std::time_t tt = t.Unix();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char ms[8];
  // strftime has no field for fractions, so the milliseconds are added by hand, cut rather than
  // rounded: 5999999 ns becomes ".005Z".
  std::snprintf(ms, sizeof ms, ".%03dZ", t.Nanosecond() / 1000000);
  return std::string(buf) + ms;
}

// Bodies of a megabyte and more that the server has let go, for the next
// large request to be read into. Fresh memory costs a page fault a page
// here, each a trip through the host (a second and more per 256 MiB):
// whether a run's parts found their memory fresh hung on what the
// allocator had handed back to the system since the run before, a cost
// that moved from run to run and from one benchmark to the next.
class Spares {
 public:
  static Spares& Get() {
    static Spares* s = new Spares;  // bodies go back to it up to the end
    return *s;
  }
  // A string of n bytes for a body to be read over, in spare memory when
  // some holds them.
  std::string Take(size_t n) {
    // Takes the smallest spare that holds n bytes, so a small request does not use up a large
    // string while a closer fit is free. The bytes are not cleared: a reused string keeps old
    // content, and the caller must write over all of it or shrink the string to what it wrote.
    std::string out;
    if (n >= kFrom) {
      std::lock_guard<std::mutex> lock(mu_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->capacity() >= n && (best == free_.end() || it->capacity() < best->capacity())) best = it;
      if (best != free_.end()) {
        bytes_ -= best->capacity();
        out = std::move(*best);
        free_.erase(best);
      }
    }
    out.resize(n);
    return out;
  }
  // Strings under 1 MiB are simply freed, so giving an empty or moved-from string does nothing.
  // bytes_ sums the capacities kept; a string that would lift it over 4 GiB is freed too.
  void Give(std::string s) {
    if (s.capacity() < kFrom) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_ + s.capacity() > kMost) return;
    bytes_ += s.capacity();
    free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kFrom = size_t(1) << 20;
  static constexpr size_t kMost = size_t(4) << 30;
  std::mutex mu_;
  std::vector<std::string> free_;
  size_t bytes_ = 0;
};

// A body the server keeps (a part, an object's piece): its memory goes
// back to the spares with it.
struct Body {
  std::string s;
  Body() = default;
  explicit Body(std::string b) : s(std::move(b)) {}
  Body(const Body&) = default;
  // noexcept lets a std::vector move its bodies when it grows; otherwise it would copy them,
  // megabytes each.
  Body(Body&&) noexcept = default;
  Body& operator=(const Body&) = default;
  Body& operator=(Body&& o) noexcept {
    // Without this test a self-assignment would give the string away and then move from the
    // emptied one.
    if (this != &o) {
      Spares::Get().Give(std::move(s));
      s = std::move(o.s);
    }
    return *this;
  }
  ~Body() { Spares::Get().Give(std::move(s)); }
};

// One connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;  // read but not yet used

  // With TLS both the end of the stream and an error become -1, while recv returns 0 at the end;
  // callers take any value of 0 or less as the end of the connection.
  ssize_t Read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r <= 0 ? -1 : r;
    }
    return ::recv(fd, buf, n, 0);
  }
  // more: the caller writes again at once (a head before its body), so
  // the kernel may hold this back to fill a segment.
  bool Write(std::string_view d, bool more = false) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE.
    // SSL_write takes no flags, so the TLS path ignores `more` and relies on Start having set
    // SIGPIPE to be ignored.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!d.empty()) {
      ssize_t w = ssl ? SSL_write(ssl, d.data(), static_cast<int>(d.size()))
                      : ::send(fd, d.data(), d.size(), flags);
      if (w <= 0) return false;
      d.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // Reads a body of n bytes into `into`, what `in` holds of it first;
  // false at the end of the stream.
  bool Body(std::string& into, size_t n) {
    into = Spares::Get().Take(n);
    // Bytes beyond n stay in `in`, as they begin the next request: with 300 bytes buffered and n =
    // 100, 100 are copied and 200 remain. What is still missing is read straight into the body,
    // not through `in`.
    const size_t have = std::min(in.size(), n);
    std::memcpy(into.data(), in.data(), have);
    in.erase(0, have);
    for (size_t at = have; at < n;) {
      ssize_t r = Read(into.data() + at, n - at);
      if (r <= 0) return false;
      at += static_cast<size_t>(r);
    }
    return true;
  }
  // Fills `in` until it holds n bytes; false at the end of the stream.
  bool Need(size_t n) {
    // May leave more than n bytes in `in`, as it keeps whatever a read of up to 64 KiB brings.
    char buf[65536];
    while (in.size() < n) {
      ssize_t r = Read(buf, sizeof buf);
      if (r <= 0) return false;
      in.append(buf, static_cast<size_t>(r));
    }
    return true;
  }
};

// target, path and raw_query stay percent-encoded as they came, since CheckAuth hands the last two
// to the signer in that form; query holds the decoded pairs. header_list keeps the order and
// repeated headers for the signer, while headers, keyed by lower-case name, keeps the last value
// of each.
struct Request {
  std::string method, target, path, raw_query;
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> header_list;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t content_length = -1;  // -1: the body's size
  bool close = false;
};

Answer ErrorAnswer(int status, const std::string& code, const std::string& message,
                   const std::string& resource = "") {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/xml");
  a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + s3::XMLEscape(code) +
           "</Code><Message>" + s3::XMLEscape(message) + "</Message><Resource>" +
           s3::XMLEscape(resource) + "</Resource><RequestId>" + RandomHex(8) +
           "</RequestId></Error>";
  return a;
}

Answer XMLAnswer(std::string body) {
  Answer a;
  a.headers.emplace_back("Content-Type", "application/xml");
  a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::move(body);
  return a;
}

// The body's hash is checked against the signed one before a request is
// served, so that one stands for the content.
std::string BodyETag(const Request& r) {
  // The ETag is the first 32 of the hash's 64 hex digits, as long as an MD5 in hex but not one.
  // The same bytes stored through S3Server::PutObject get a real MD5, so the two ETags differ.
  auto h = r.headers.find("x-amz-content-sha256");
  return "\"" + (h == r.headers.end() ? Md5Hex(r.body) : h->second.substr(0, 32)) + "\"";
}

// parts is sorted by number, so listing goes in ascending order whatever order the parts came in.
// proto holds the metadata sent when the upload was created; the completion does not carry it, and
// the finished object starts from this copy.
struct Upload {
  std::string bucket, key;
  std::map<int64_t, std::pair<Body, std::string>> parts;  // number → data, etag
  S3Object proto;
};

// An object as the server keeps it: its bytes are data followed by the
// pieces. A completed upload keeps its parts as the pieces rather than
// joining them: the copy of a whole object into fresh memory took seconds
// per gigabyte here (every page a fault through the host), inside the
// completion's answer, and held the object twice meanwhile.
struct Stored {
  S3Object o;
  std::vector<Body> pieces;

  size_t Size() const {
    size_t n = o.data.size();
    for (const auto& p : pieces) n += p.s.size();
    return n;
  }
  // Calls f with each stretch of the bytes [from, from + n).
  template <class F>
  void Each(size_t from, size_t n, F f) const {
    // from and n are used up as the stretches go by: from = 3 and n = 4 over pieces of 5 and 5
    // bytes hand f 2 bytes of the first, then 2 of the second. A range that runs past the end
    // yields fewer bytes.
    auto take = [&](std::string_view v) {
      if (n == 0) return;
      if (from >= v.size()) {
        from -= v.size();
        return;
      }
      const std::string_view s = v.substr(from, n);
      f(s);
      n -= s.size();
      from = 0;
    };
    take(o.data);
    for (const auto& p : pieces) take(p.s);
  }
  std::string Slice(size_t from, size_t n) const {
    std::string out;
    out.reserve(n);
    Each(from, n, [&](std::string_view s) { out.append(s); });
    return out;
  }
  // The same bytes in spare memory, for an answer's body that goes back
  // to the spares once sent: a ranged read of a 16 MiB block made a fresh
  // 16 MiB string each time.
  std::string SpareSlice(size_t from, size_t n) const {
    std::string out = Spares::Get().Take(n);
    size_t at = 0;
    Each(from, n, [&](std::string_view s) {
      std::memcpy(out.data() + at, s.data(), s.size());
      at += s.size();
    });
    // Each may have delivered fewer than n bytes; the cut drops what the reused string held beyond
    // them.
    out.resize(at);
    return out;
  }
  // Compares stretch by stretch, so a large object in pieces is not joined first. The size check
  // up front also keeps d.substr(at, ...) within d.
  bool Equals(std::string_view d) const {
    if (Size() != d.size()) return false;
    bool same = true;
    size_t at = 0;
    Each(0, d.size(), [&](std::string_view s) {
      same = same && d.substr(at, s.size()) == s;
      at += s.size();
    });
    return same;
  }
  S3Object Joined() const {
    S3Object j = o;
    if (!pieces.empty()) j.data = Slice(0, Size());
    return j;
  }
};

}  // namespace

// mu guards the buckets, uploads, faults, log, keys, tokens and roles, which connection threads
// and the test's own calls share. opts and ctx are set in Start before the accept thread runs and
// are read without the lock. TakeFault, DropArmed and CheckAuth take mu themselves, and it is not
// recursive, so call them without holding it; List and MakeTempKeys expect it held.
struct S3Server::Impl {
  S3ServerOptions opts;
  SSL_CTX* ctx = nullptr;
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, Stored>> buckets;
  std::map<std::string, Upload> uploads;
  std::vector<S3Fault> faults;
  std::vector<S3LoggedRequest> log;
  std::map<std::string, std::string> keys;     // access key → secret
  std::map<std::string, std::string> tokens;   // access key → session token
  std::string instance_role;
  std::vector<std::string> roles;
  s3::Signer signer;

  // The first fault that fits wins, in the order they were added; an empty op fits every request.
  // With times = 2 the first request leaves 1 and the second removes the entry, while a times of 0
  // is not counted down and lasts until ClearFaults. The copy must come before the erase, which
  // ends *it.
  std::optional<S3Fault> TakeFault(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->op.empty() && it->op != op) continue;
      S3Fault f = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }
  // Any drop fault counts, whatever its op. While one waits, Serve closes each connection after
  // its answer, so that clients do not keep one open for the request that will be dropped.
  bool DropArmed() {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& f : faults)
      if (f.kind == S3Fault::kDrop) return true;
    return false;
  }

  // Needs mu held. CheckAuth accepts the new key only with the token made here. The secret is not
  // returned; callers look it up in keys under the same lock.
  std::pair<std::string, std::string> MakeTempKeys() {
    std::string ak = "ASIA" + RandomHex(8);
    std::string sk = RandomHex(20);
    std::string tok = RandomHex(24);
    keys[ak] = sk;
    tokens[ak] = tok;
    return {ak, tok};
  }

  // Checks the signature (service "s3" or "sts"); fills region and key.
  std::optional<Answer> CheckAuth(const Request& r, const std::string& service,
                                  S3LoggedRequest& entry) {
    auto it = r.headers.find("authorization");
    if (it == r.headers.end()) return ErrorAnswer(403, "AccessDenied", "Anonymous access refused");
    std::string auth = it->second;
    const std::string algo = "AWS4-HMAC-SHA256 ";
    if (auth.rfind(algo, 0) != 0)
      return ErrorAnswer(400, "AuthorizationHeaderMalformed", "unsupported algorithm");
    // Takes the text after `name=` up to the next comma, or to the end for the last field.
    auto field = [&](const std::string& name) -> std::string {
      size_t p = auth.find(name + "=");
      if (p == std::string::npos) return "";
      p += name.size() + 1;
      size_t e = auth.find(',', p);
      std::string v = auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
      while (!v.empty() && v.back() == ' ') v.pop_back();
      return v;
    };
    std::string cred = field("Credential"), signed_headers = field("SignedHeaders"),
                signature = field("Signature");
    // The scope is key/date/region/service/aws4_request, five fields. The date must match the
    // request's own below, while the region goes to the signer as it came, so a client may use
    // any.
    std::vector<std::string> scope;
    std::stringstream ss(cred);
    for (std::string part; std::getline(ss, part, '/');) scope.push_back(part);
    if (cred.back() == '/') scope.push_back("");
    if (scope.size() != 5 || scope[3] != service || scope[4] != "aws4_request")
      return ErrorAnswer(400, "AuthorizationHeaderMalformed", "bad credential scope " + cred);
    entry.access_key = scope[0];
    entry.region = scope[2];
    std::string secret;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto k = keys.find(scope[0]);
      if (k == keys.end())
        return ErrorAnswer(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
      secret = k->second;
      // Temporary keys have an entry in tokens; a key from the options has none and passes without
      // a token header.
      if (auto t = tokens.find(scope[0]); t != tokens.end()) {
        auto h = r.headers.find("x-amz-security-token");
        if (h == r.headers.end() || h->second != t->second)
          return ErrorAnswer(403, "InvalidToken", "The provided token is malformed or otherwise invalid.");
      }
    }
    std::string date;
    if (auto d = r.headers.find("x-amz-date"); d != r.headers.end()) date = d->second;
    if (date.substr(0, 8) != scope[1])
      return ErrorAnswer(403, "SignatureDoesNotMatch", "date does not match the scope");
    std::string payload = s3::HexSHA256(r.body);
    std::string claimed;
    if (auto h = r.headers.find("x-amz-content-sha256"); h != r.headers.end()) claimed = h->second;
    // An S3 request must state the SHA-256 of the body it really sent, so a missing header or a
    // literal such as UNSIGNED-PAYLOAD is refused. An STS request need not state it: the hash
    // computed here goes into the signature instead.
    if (service == "s3" && claimed != payload)
      return ErrorAnswer(400, "XAmzContentSHA256Mismatch",
                         "The provided 'x-amz-content-sha256' header does not match what was computed.");
    std::vector<std::string> names;
    std::stringstream hs(signed_headers);
    for (std::string n; std::getline(hs, n, ';');) names.push_back(n);
    if (std::find(names.begin(), names.end(), "host") == names.end())
      return ErrorAnswer(400, "AuthorizationHeaderMalformed", "host is not signed");
    // The request is signed again with the stored secret, over the header names the client listed
    // and with the client's own date. Equal signatures show that method, path, query, those
    // headers and the body hash came as signed.
    s3::SignInput in{r.method, r.path, r.raw_query, r.header_list, service == "s3" ? claimed : payload};
    s3::Credentials c{scope[0], secret, ""};
    auto out = signer.SignWithDate(in, c, scope[2], service, date, names);
    if (out.signature != signature)
      return ErrorAnswer(403, "SignatureDoesNotMatch",
                         "The request signature we calculated does not match the signature you provided.");
    return std::nullopt;
  }

  // The request's body may be taken (an upload keeps it).
  Answer Handle(Request& r, S3LoggedRequest& e, bool& vanish);
  Answer Bucketless(const Request& r, S3LoggedRequest& e);
  Answer List(const Request& r, const std::string& bucket);
};

namespace {

// These names are what faults and the log are matched on. Order matters: "/latest/" comes first,
// as it would otherwise read as a bucket named latest, and the multipart forms come before the
// plain methods, or a part's PUT would count as PutObject. A copy is named PutObject too.
std::string OpName(const Request& r, const std::string& bucket, const std::string& key) {
  const auto& q = r.query;
  if (r.path.rfind("/latest/", 0) == 0) return "IMDS";
  if (bucket.empty()) return r.method == "POST" ? "AssumeRole" : "ListBuckets";
  if (key.empty()) {
    if (r.method == "GET") return "ListObjectsV2";
    if (r.method == "PUT") return "CreateBucket";
    if (r.method == "HEAD") return "HeadBucket";
    return "Bucket" + r.method;
  }
  if (r.method == "POST" && q.count("uploads")) return "CreateMultipartUpload";
  if (r.method == "POST" && q.count("uploadId")) return "CompleteMultipartUpload";
  if (r.method == "PUT" && q.count("uploadId")) return "UploadPart";
  if (r.method == "DELETE" && q.count("uploadId")) return "AbortMultipartUpload";
  if (r.method == "GET" && q.count("uploadId")) return "ListParts";
  if (r.method == "HEAD") return "HeadObject";
  if (r.method == "GET") return "GetObject";
  if (r.method == "PUT") return "PutObject";
  if (r.method == "DELETE") return "DeleteObject";
  return r.method;
}

// Shared by GET and HEAD. What ObjectFromRequest puts in o.headers (ACL, server-side encryption)
// is not sent back here.
void ObjectHeaders(Answer& a, const S3Object& o) {
  a.headers.emplace_back("Last-Modified", HTTPDate(o.last_modified));
  a.headers.emplace_back("ETag", o.etag);
  a.headers.emplace_back("Content-Type", o.content_type.empty() ? "binary/octet-stream" : o.content_type);
  a.headers.emplace_back("Accept-Ranges", "bytes");
  if (!o.storage_class.empty()) a.headers.emplace_back("x-amz-storage-class", o.storage_class);
  for (const auto& [k, v] : o.meta) a.headers.emplace_back("x-amz-meta-" + k, v);
}

S3Object ObjectFromRequest(const Request& r) {
  S3Object o;
  for (const auto& [k, v] : r.headers) {
    // Serve has made the names lower-case, so exact matches suffice. 11 is the length of
    // "x-amz-meta-": "x-amz-meta-color" is stored as "color".
    if (k.rfind("x-amz-meta-", 0) == 0) o.meta[k.substr(11)] = v;
    else if (k == "x-amz-storage-class") o.storage_class = v;
    else if (k == "content-type") o.content_type = v;
    else if (k == "x-amz-acl" || k.rfind("x-amz-server-side-encryption", 0) == 0) o.headers[k] = v;
  }
  return o;
}

}  // namespace

Answer S3Server::Impl::Bucketless(const Request& r, S3LoggedRequest& e) {
  if (r.path.rfind("/latest/", 0) == 0) {
    std::lock_guard<std::mutex> lock(mu);
    if (r.method == "PUT" && r.path == "/latest/api/token") {
      Answer a;
      a.body = "imds-token-" + RandomHex(4);
      return a;
    }
    // A client goes through three steps: a PUT for a token, a GET of this path for the role's
    // name, and a GET of the path plus that name for keys. Each of the last makes a new pair, and
    // earlier pairs keep working.
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    if (instance_role.empty() || r.path.rfind(base, 0) != 0)
      return ErrorAnswer(404, "NotFound", "no instance role");
    if (r.path == base) {
      Answer a;
      a.body = instance_role + "\n";
      return a;
    }
    if (r.path != base + instance_role) return ErrorAnswer(404, "NotFound", "no such role");
    auto [ak, tok] = MakeTempKeys();
    Answer a;
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = "{\"Code\":\"Success\",\"AccessKeyId\":\"" + ak + "\",\"SecretAccessKey\":\"" +
             keys[ak] + "\",\"Token\":\"" + tok + "\",\"Expiration\":\"" +
             structs::FormatRFC3339(structs::Time::Now().UTC().Add(std::chrono::hours(6))) + "\"}";
    return a;
  }
  if (r.method == "POST" && r.path == "/") {
    if (auto bad = CheckAuth(r, "sts", e)) return *bad;
    std::map<std::string, std::string> form;
    std::stringstream ss(r.body);
    for (std::string kv; std::getline(ss, kv, '&');) {
      size_t eq = kv.find('=');
      // Decoded before the comparison below, as the ":" and "/" of a role's ARN may come
      // percent-encoded in the form.
      form[PercentDecode(kv.substr(0, eq))] = eq == std::string::npos ? "" : PercentDecode(kv.substr(eq + 1));
    }
    if (form["Action"] != "AssumeRole") return ErrorAnswer(400, "InvalidAction", "unknown action");
    std::lock_guard<std::mutex> lock(mu);
    if (std::find(roles.begin(), roles.end(), form["RoleArn"]) == roles.end())
      return ErrorAnswer(403, "AccessDenied", "not authorized to assume " + form["RoleArn"]);
    auto [ak, tok] = MakeTempKeys();
    return XMLAnswer("<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + ak +
                     "</AccessKeyId><SecretAccessKey>" + keys[ak] +
                     "</SecretAccessKey><SessionToken>" + tok + "</SessionToken><Expiration>" +
                     structs::FormatRFC3339(structs::Time::Now().UTC().Add(std::chrono::hours(1))) +
                     "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>");
  }
  return ErrorAnswer(400, "NotImplemented", "request without a bucket");
}

Answer S3Server::Impl::List(const Request& r, const std::string& bucket) {
  // A copy, since operator[] below inserts an empty entry for each parameter that is absent.
  auto q = r.query;
  std::string prefix = q["prefix"], delim = q["delimiter"];
  int64_t max_keys = q.count("max-keys") ? std::stoll(q["max-keys"]) : 1000;
  max_keys = std::min<int64_t>(max_keys, 1000);
  std::string after = q["start-after"];
  bool cp_marker = false;
  // A token is "ct" and the hex of the last entry of the page before: a page that ended on "a/"
  // gave "ct612f", which decodes to "a/" again. It takes the place of start-after.
  if (!q["continuation-token"].empty()) {
    std::string tok = q["continuation-token"];
    if (tok.size() % 2 || tok.rfind("ct", 0) != 0) return ErrorAnswer(400, "InvalidArgument", "The continuation token provided is incorrect");
    after.clear();
    for (size_t i = 2; i + 1 < tok.size(); i += 2) after.push_back(static_cast<char>(std::stoi(tok.substr(i, 2), nullptr, 16)));
    cp_marker = !delim.empty() && after.size() >= delim.size() &&
                after.compare(after.size() - delim.size(), delim.size(), delim) == 0;
  }
  bool url = q["encoding-type"] == "url";
  auto enc = [&](const std::string& s) { return s3::XMLEscape(url ? s3::URIEncode(s, true) : s); };
  std::string contents, prefixes, last;
  int64_t count = 0;
  bool truncated = false;
  std::string last_cp;
  const auto& objs = buckets[bucket];
  for (auto it = objs.upper_bound(after); it != objs.end(); ++it) {
    const std::string& key = it->first;
    if (key.rfind(prefix, 0) != 0) continue;
    // When the page before ended on the common prefix "a/", the key "a/1" sorts after it but is
    // already covered by it, so keys under it are passed over.
    if (cp_marker && key.rfind(after, 0) == 0) continue;
    std::string cp;
    if (!delim.empty()) {
      // The search starts after the prefix: with prefix "a/" and delimiter "/", "a/b/c" is rolled
      // up into "a/b/", while "a/x" stays a key.
      size_t d = key.find(delim, prefix.size());
      if (d != std::string::npos) cp = key.substr(0, d + delim.size());
    }
    // Keys under one common prefix are neighbours in the sorted map, so remembering the last
    // prefix is enough. This must come before the limit: with max-keys 1, "a/1" and "a/2" make one
    // entry, and the page is not marked as cut.
    if (!cp.empty() && cp == last_cp) continue;
    if (count >= max_keys) {
      truncated = true;
      break;
    }
    ++count;
    if (!cp.empty()) {
      last_cp = cp;
      last = cp;
      prefixes += "<CommonPrefixes><Prefix>" + enc(cp) + "</Prefix></CommonPrefixes>";
      continue;
    }
    last = key;
    const S3Object& o = it->second.o;
    contents += "<Contents><Key>" + enc(key) + "</Key><LastModified>" + ISOTime(o.last_modified) +
                "</LastModified><ETag>" + s3::XMLEscape(o.etag) + "</ETag><Size>" +
                std::to_string(it->second.Size()) + "</Size>" +
                (o.storage_class.empty() ? std::string() : "<StorageClass>" + o.storage_class + "</StorageClass>") +
                "</Contents>";
  }
  std::string body = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                     s3::XMLEscape(bucket) + "</Name><Prefix>" + enc(prefix) + "</Prefix><KeyCount>" +
                     std::to_string(count) + "</KeyCount><MaxKeys>" + std::to_string(max_keys) +
                     "</MaxKeys>" + (delim.empty() ? "" : "<Delimiter>" + enc(delim) + "</Delimiter>") +
                     (url ? "<EncodingType>url</EncodingType>" : "") + "<IsTruncated>" +
                     (truncated ? "true" : "false") + "</IsTruncated>";
  if (!q["continuation-token"].empty())
    body += "<ContinuationToken>" + s3::XMLEscape(q["continuation-token"]) + "</ContinuationToken>";
  if (truncated)
    body += "<NextContinuationToken>ct" +
            s3::Hex(reinterpret_cast<const unsigned char*>(last.data()), last.size()) +
            "</NextContinuationToken>";
  body += contents + prefixes + "</ListBucketResult>";
  return XMLAnswer(body);
}

Answer S3Server::Impl::Handle(Request& r, S3LoggedRequest& e, bool& vanish) {
  // This goes before the S3 signature check, as metadata requests are unsigned and AssumeRole
  // signs for the service "sts".
  if (e.bucket.empty() || e.op == "IMDS") return Bucketless(r, e);
  if (auto bad = CheckAuth(r, "s3", e)) return *bad;
  // Held until the call returns, so a request sees and changes the store in one step. The answer
  // owns its bytes and is sent after the release, so a slow client does not block the others.
  std::unique_lock<std::mutex> lock(mu);
  if (e.op == "CreateBucket") {
    // operator[] makes a missing bucket and leaves an existing one with its objects as it is.
    buckets[e.bucket];
    return Answer{};
  }
  auto b = buckets.find(e.bucket);
  if (b == buckets.end()) {
    if (r.method == "HEAD") return Answer{404, {}, "", -1, false};
    return ErrorAnswer(404, "NoSuchBucket", "The specified bucket does not exist", e.bucket);
  }
  auto& objs = b->second;
  const std::string& key = e.key;
  auto q = r.query;
  if (e.op == "HeadBucket") return Answer{};
  if (e.op == "ListObjectsV2") return List(r, e.bucket);
  if (e.op == "HeadObject" || e.op == "GetObject") {
    auto it = objs.find(key);
    if (it == objs.end()) {
      if (r.method == "HEAD") return Answer{404, {}, "", -1, false};
      return ErrorAnswer(404, "NoSuchKey", "The specified key does not exist.", key);
    }
    const Stored& st = it->second;
    Answer a;
    ObjectHeaders(a, st.o);
    int64_t size = static_cast<int64_t>(st.Size());
    // For an empty object `to` is -1, so the length to - from + 1 below comes to 0.
    int64_t from = 0, to = size - 1;
    if (auto rg = r.headers.find("range"); rg != r.headers.end()) {
      std::string v = rg->second;
      if (v.rfind("bytes=", 0) != 0 || v.find('-') == std::string::npos)
        return ErrorAnswer(400, "InvalidArgument", "bad range");
      std::string a1 = v.substr(6, v.find('-') - 6), b1 = v.substr(v.find('-') + 1);
      // Of 2000 bytes, "bytes=-500" gives 1500 to 1999, "bytes=100-" gives 100 to 1999, and
      // "bytes=1990-2500" is clipped to 1990 to 1999. Text that is not a number makes stoll throw,
      // which Serve answers with 400.
      from = a1.empty() ? size - std::stoll(b1) : std::stoll(a1);
      if (!a1.empty() && !b1.empty()) to = std::min<int64_t>(size - 1, std::stoll(b1));
      if (from >= size || from < 0 || from > to)
        return ErrorAnswer(416, "InvalidRange", "The requested range is not satisfiable");
      a.status = 206;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(to) + "/" + std::to_string(size));
    }
    if (r.method == "HEAD") {
      // A HEAD answer has no body to measure; without this Serve would send a length of 0.
      a.content_length = size;
      return a;
    }
    a.body = st.SpareSlice(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
    return a;
  }
  if (e.op == "PutObject") {
    if (auto cs = r.headers.find("x-amz-copy-source"); cs != r.headers.end()) {
      // "/bucket/key" (or without the first "/"), percent-encoded.
      std::string src = PercentDecode(cs->second);
      if (!src.empty() && src[0] == '/') src.erase(0, 1);
      const size_t slash = src.find('/');
      auto from_bucket = buckets.find(src.substr(0, slash));
      if (slash == std::string::npos || from_bucket == buckets.end())
        return ErrorAnswer(404, "NoSuchBucket", "The specified bucket does not exist", src);
      auto from = from_bucket->second.find(src.substr(slash + 1));
      if (from == from_bucket->second.end())
        return ErrorAnswer(404, "NoSuchKey", "The specified key does not exist.", src);
      // Copied in full before objs[key] is assigned, so an object can be copied onto itself.
      // Metadata, type and ETag come from the source; the time is new.
      Stored o = from->second;
      o.o.last_modified = structs::Time::Now().UTC();
      const std::string etag = o.o.etag;
      objs[key] = std::move(o);
      return XMLAnswer("<CopyObjectResult><ETag>" + s3::XMLEscape(etag) + "</ETag><LastModified>" +
                       structs::FormatRFC3339Nano(structs::Time::Now().UTC()) + "</LastModified></CopyObjectResult>");
    }
    Stored o{ObjectFromRequest(r), {}};
    // The ETag is taken before the next line moves the body away, as BodyETag may have to hash it.
    // The move keeps the bytes in the memory they were read into.
    o.o.etag = BodyETag(r);
    o.pieces.emplace_back(std::move(r.body));
    o.o.last_modified = structs::Time::Now().UTC();
    Answer a;
    a.headers.emplace_back("ETag", o.o.etag);
    objs[key] = std::move(o);
    return a;
  }
  if (e.op == "DeleteObject") {
    // A key that does not exist gets the same 204.
    objs.erase(key);
    return Answer{204, {}, "", -1, false};
  }
  if (e.op == "CreateMultipartUpload") {
    Upload u{e.bucket, key, {}, ObjectFromRequest(r)};
    std::string id = RandomHex(16);
    uploads[id] = std::move(u);
    return XMLAnswer("<InitiateMultipartUploadResult><Bucket>" + s3::XMLEscape(e.bucket) +
                     "</Bucket><Key>" + s3::XMLEscape(key) + "</Key><UploadId>" + id +
                     "</UploadId></InitiateMultipartUploadResult>");
  }
  std::string id = q["uploadId"];
  // The vanish fault removes the upload just before the lookup, so the request fails with
  // NoSuchUpload as it would after an abort. Past this lookup the upload is known to belong to
  // this very bucket and key.
  if (vanish) uploads.erase(id);
  auto up = uploads.find(id);
  if (up == uploads.end() || up->second.bucket != e.bucket || up->second.key != key)
    return ErrorAnswer(404, "NoSuchUpload", "The specified upload does not exist.", key);
  Upload& u = up->second;
  if (e.op == "UploadPart") {
    int64_t n = std::atoll(q["partNumber"].c_str());
    // A missing or non-numeric partNumber reads as 0 and is refused here too.
    if (n < 1 || n > 10000) return ErrorAnswer(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive");
    std::string etag = BodyETag(r);
    // A part sent again under the same number replaces the earlier one, whose memory goes back to
    // the spares through Body's assignment.
    u.parts[n] = {Body(std::move(r.body)), etag};
    Answer a;
    a.headers.emplace_back("ETag", etag);
    return a;
  }
  if (e.op == "AbortMultipartUpload") {
    uploads.erase(up);
    return Answer{204, {}, "", -1, false};
  }
  if (e.op == "ListParts") {
    int64_t marker = std::atoll(q["part-number-marker"].c_str());
    int64_t max = q.count("max-parts") ? std::atoll(q["max-parts"].c_str()) : 1000;
    max = std::min(max, opts.max_parts_per_page);
    std::string parts;
    int64_t count = 0, last = marker;
    bool truncated = false;
    // With parts 1 to 5, a marker of 2 and a page of 2, this lists 3 and 4, gives 4 as the next
    // marker and is truncated because 5 is left. opts.max_parts_per_page lets a test reach a
    // second page with few parts.
    for (auto it = u.parts.upper_bound(marker); it != u.parts.end(); ++it) {
      if (count == max) {
        truncated = true;
        break;
      }
      ++count;
      last = it->first;
      parts += "<Part><PartNumber>" + std::to_string(it->first) + "</PartNumber><ETag>" +
               s3::XMLEscape(it->second.second) + "</ETag><Size>" +
               std::to_string(it->second.first.s.size()) + "</Size></Part>";
    }
    return XMLAnswer("<ListPartsResult><Bucket>" + s3::XMLEscape(e.bucket) + "</Bucket><Key>" +
                     s3::XMLEscape(key) + "</Key><UploadId>" + id + "</UploadId><PartNumberMarker>" +
                     std::to_string(marker) + "</PartNumberMarker><NextPartNumberMarker>" +
                     std::to_string(last) + "</NextPartNumberMarker><MaxParts>" +
                     std::to_string(max) + "</MaxParts><IsTruncated>" +
                     (truncated ? "true" : "false") + "</IsTruncated>" + parts + "</ListPartsResult>");
  }
  if (e.op == "CompleteMultipartUpload") {
    auto doc = s3::ParseXML(r.body);
    if (!doc.ok()) return ErrorAnswer(400, "MalformedXML", "The XML you provided was not well-formed");
    std::string etags;
    int64_t prev = 0;
    auto list = (*doc)->Children("Part");
    if (list.empty()) return ErrorAnswer(400, "MalformedXML", "no parts");
    // Every part is checked before any is taken: a refused completion
    // leaves the upload as it was.
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < list.size(); ++i) {
      int64_t n = std::atoll(list[i]->ChildText("PartNumber").c_str());
      // prev starts at 0, so a number that is missing or unreadable (0) fails here, and so does a
      // repeated one.
      if (n <= prev) return ErrorAnswer(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
      prev = n;
      auto p = u.parts.find(n);
      // The ETag is compared as text, quotes included, with the one UploadPart returned.
      if (p == u.parts.end() || p->second.second != list[i]->ChildText("ETag"))
        return ErrorAnswer(400, "InvalidPart", "One or more of the specified parts could not be found.");
      // When the options ask for it, each part but the last must have at least 5 MiB, 5242880
      // bytes.
      if (opts.min_part_size && i + 1 < list.size() && p->second.first.s.size() < (5u << 20))
        return ErrorAnswer(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size");
      etags += p->second.second;
      numbers.push_back(n);
    }
    Stored o{u.proto, {}};
    o.pieces.reserve(numbers.size());
    // Parts that were uploaded but not listed go away with the upload below. Moving a part out
    // cannot be undone by an error answer, so no check may come after this.
    for (int64_t n : numbers) o.pieces.push_back(std::move(u.parts[n].first));
    o.o.last_modified = structs::Time::Now().UTC();
    // The MD5 of the parts' ETag strings joined, quotes included, then a dash and the number of
    // parts: an object of two parts ends in "-2".
    o.o.etag = "\"" + Md5Hex(etags) + "-" + std::to_string(list.size()) + "\"";
    objs[key] = std::move(o);
    // Ends u, which refers into this entry, so nothing below may use it.
    uploads.erase(up);
    return XMLAnswer("<CompleteMultipartUploadResult><Bucket>" + s3::XMLEscape(e.bucket) +
                     "</Bucket><Key>" + s3::XMLEscape(key) + "</Key></CompleteMultipartUploadResult>");
  }
  return ErrorAnswer(501, "NotImplemented", "not implemented: " + e.op);
}

Result<std::unique_ptr<S3Server>> S3Server::Start(S3ServerOptions o) {
  // A client that drops a TLS connection must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<S3Server> s(new S3Server());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->opts = o;
  s->impl_->keys = o.keys;
  if (!o.cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, o.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      return Status::Err("s3 server: cannot load the TLS certificate");
    }
    // Handed over at once, so that a failure further down leaves it to the destructor to free.
    s->impl_->ctx = ctx;
    s->tls_ = true;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return Status::Err("s3 server: not an IPv4 address: " + o.host);
  }
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return Status::Err("s3 server: cannot listen: " + ErrnoText(errno));
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks a free port, and this reads back which one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s->listen_fd_ = fd;
  s->port_ = ntohs(a.sin_port);
  // Started last, when the store, the TLS context and the socket are ready. The thread holds the
  // bare pointer, which stays the same when the unique_ptr is returned.
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

// The order matters. stop_ and the shutdown of the listening socket end AcceptLoop, which is
// joined before the socket is closed, so no accept runs on a reused descriptor. Shutting down the
// open connections ends their blocked reads, their threads are joined, and the TLS context goes
// last, after the connections that use it. A request asleep in a fault's delay holds this up until
// the delay is over.
S3Server::~S3Server() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without the lock: Serve takes threads_mu_ on its way out,
    // and a join under it would never end.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (impl_ && impl_->ctx) SSL_CTX_free(impl_->ctx);
}

void S3Server::AcceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      // A signal, or a client that gave up before it was accepted, does not end the loop; any
      // other error does.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    int one = 1;
    // With Nagle's algorithm off, small answers go out at once instead of waiting for the client
    // to acknowledge earlier data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(threads_mu_);
    // Looked at again under the lock, so a connection accepted while the server stops gets no
    // thread.
    if (stop_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Handles one connection's requests in turn until the client closes, a read or write fails, an
// answer asks for a close or a fault ends it. Every way out goes through `done`, which takes the
// descriptor off the lists and releases it.
void S3Server::Serve(int fd) {
  Conn c;
  c.fd = fd;
  if (tls_) {
    c.ssl = SSL_new(impl_->ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      // Cleared so that the clean-up at `done` does not free it a second time.
      c.ssl = nullptr;
      goto done;
    }
  }
  for (;;) {
    size_t end;
    // Idle means waiting with nothing read, a state in which a drop fault can shut the connection
    // without hitting a request under way. Bytes of the next request that came early make it busy
    // at once.
    SetIdle(fd, c.in.empty());
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
      // Asks for one byte more than is there, so each round waits for new data. A head that passes
      // 1 MiB without its blank line ends the connection.
      if (c.in.size() > (1u << 20) || !c.Need(c.in.size() + 1)) goto done;
      SetIdle(fd, false);
    }
    SetIdle(fd, false);
    Request r;
    {
      std::string head = c.in.substr(0, end);
      // What follows the blank line stays in c.in, where Conn::Body looks for the start of the
      // body.
      c.in.erase(0, end + 4);
      std::stringstream hs(head);
      std::string line;
      std::getline(hs, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::stringstream ls(line);
      std::string version;
      ls >> r.method >> r.target >> version;
      while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first colon splits name and value, so "Host: localhost:9000" keeps its port.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        r.header_list.emplace_back(name, value);
        r.headers[name] = value;
      }
    }
    // Content-Length alone tells where the body ends; without it the body is empty and the next
    // bytes are read as a new request.
    size_t body_len = r.headers.count("content-length") ? std::stoull(r.headers["content-length"]) : 0;
    if (body_len > (1ull << 31)) goto done;
    if (!c.Body(r.body, body_len)) goto done;
    size_t qpos = r.target.find('?');
    r.path = r.target.substr(0, qpos);
    r.raw_query = qpos == std::string::npos ? "" : r.target.substr(qpos + 1);
    {
      std::stringstream qs(r.raw_query);
      for (std::string kv; std::getline(qs, kv, '&');) {
        if (kv.empty()) continue;
        size_t eq = kv.find('=');
        // A parameter without "=", such as "?uploads", is stored with an empty value, so OpName
        // still finds it by count.
        r.query[PercentDecode(kv.substr(0, eq))] = eq == std::string::npos ? "" : PercentDecode(kv.substr(eq + 1));
      }
    }
    S3LoggedRequest e;
    e.method = r.method;
    e.target = r.target;
    e.query = r.query;
    e.headers = r.headers;
    e.body_size = r.body.size();
    e.at = std::chrono::steady_clock::now();
    {
      std::string p = r.path.size() > 1 ? r.path.substr(1) : "";
      // Split before decoding, so an encoded slash is not taken for the separator. "/bkt/a/b%20c"
      // gives bucket "bkt" and key "a/b c"; "/bkt" and "/bkt/" both give an empty key and so a
      // bucket operation.
      size_t slash = p.find('/');
      e.bucket = PercentDecode(p.substr(0, slash));
      e.key = slash == std::string::npos ? "" : PercentDecode(p.substr(slash + 1));
    }
    e.op = OpName(r, e.bucket, e.key);
    if (e.op == "IMDS") e.bucket.clear();
    // A request takes one fault at most, and uses it up even if that kind does nothing for its
    // operation. This comes before DropArmed, so a drop spent here no longer counts as waiting.
    std::optional<S3Fault> fault = impl_->TakeFault(e.op);
    bool vanish = fault && fault->kind == S3Fault::kVanishUpload;
    bool drop_armed = impl_->DropArmed();
    Answer a;
    // The connection ends without a byte of answer and the request is not handled. It is logged
    // first, so a test that sees the failure finds the entry.
    if (fault && fault->kind == S3Fault::kDrop) {
      e.faulted = true;
      {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->log.push_back(e);
      }
      goto done;
    }
    // The three kinds from here on replace the answer without calling Handle, so no signature is
    // checked, nothing is stored, and the log entry gets no access key or region. A HEAD gets the
    // bare status, as it can carry no body.
    if (fault && fault->kind == S3Fault::kStatus) {
      a = r.method == "HEAD" ? Answer{fault->status, {}, "", -1, false}
                             : ErrorAnswer(fault->status, fault->code, "injected fault");
      e.faulted = true;
    } else if (fault && fault->kind == S3Fault::kNotXML) {
      a.body = "<html>this is not the answer</html";
      e.faulted = true;
    } else if (fault && fault->kind == S3Fault::kDocType) {
      a.body = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]><ListBucketResult>&a;</ListBucketResult>";
      e.faulted = true;
    } else {
      // Handle parses numbers from queries and ranges with functions that throw; uncaught, that
      // would end the whole test process. Its lock is released as the exception passes.
      try {
        a = impl_->Handle(r, e, vanish);
      } catch (const std::exception& ex) {
        a = ErrorAnswer(400, "InvalidArgument", ex.what());
      }
      e.faulted = fault.has_value();
    }
    e.status = a.status;
    {
      // Logged before the answer is sent, so a test that has its answer finds the request in the
      // log.
      std::lock_guard<std::mutex> lock(impl_->mu);
      impl_->log.push_back(e);
    }
    // Sleeps after the work is done and with no lock held, so other connections go on meanwhile.
    if (fault && fault->kind == S3Fault::kSlow) std::this_thread::sleep_for(fault->delay);
    // Added before the length is computed, so Content-Length covers the extra bytes and the answer
    // is longer but still whole.
    if (fault && fault->kind == S3Fault::kLongBody && r.method != "HEAD")
      a.body += std::string(fault->extra, 'X');
    bool close = drop_armed || Lower(r.headers["connection"]) == "close";
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    for (const auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
    int64_t len = a.content_length >= 0 ? a.content_length : static_cast<int64_t>(a.body.size());
    head += "Content-Length: " + std::to_string(len) + "\r\n";
    head += "x-amz-request-id: " + RandomHex(8) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (r.method == "HEAD") {
      if (!c.Write(head)) goto done;
    } else if (fault && (fault->kind == S3Fault::kSlowBody || fault->kind == S3Fault::kCut)) {
      // The head promises the full length, but half the body goes out first: 50 bytes of 100. A
      // cut ends the connection there, and the client sees a short body; a slow body sends the
      // other 50 after the delay.
      if (!c.Write(head) || !c.Write(std::string_view(a.body).substr(0, a.body.size() / 2))) goto done;
      if (fault->kind == S3Fault::kCut) goto done;
      std::this_thread::sleep_for(fault->delay);
      if (!c.Write(std::string_view(a.body).substr(a.body.size() / 2))) goto done;
    } else {
      // Head and body apart: joined, a large body was copied once more.
      // The head waits for its body only when one follows: held back
      // alone, it went out some 200 ms later.
      if (!c.Write(head, !a.body.empty()) || !c.Write(a.body)) goto done;
    }
    Spares::Get().Give(std::move(r.body));  // a body no upload kept
    Spares::Get().Give(std::move(a.body));
    if (close) goto done;
  }
done:
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  {
    // Taken off the lists before the close below: once closed, the number may go to a new
    // connection, and the destructor or a drop fault would shut down the wrong one.
    std::lock_guard<std::mutex> lock(threads_mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    idle_fds_.erase(std::remove(idle_fds_.begin(), idle_fds_.end(), fd), idle_fds_.end());
  }
  ::close(fd);
}

// Lists a descriptor at most once, so a call may repeat the state it already has, as Serve's calls
// do.
void S3Server::SetIdle(int fd, bool idle) {
  std::lock_guard<std::mutex> lock(threads_mu_);
  auto it = std::find(idle_fds_.begin(), idle_fds_.end(), fd);
  if (idle && it == idle_fds_.end()) idle_fds_.push_back(fd);
  if (!idle && it != idle_fds_.end()) idle_fds_.erase(it);
}

std::string S3Server::Endpoint() const {
  return std::string(tls_ ? "https" : "http") + "://" + impl_->opts.host + ":" + std::to_string(port_);
}

void S3Server::CreateBucket(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->buckets[name];
}

// Stores an object without a request or a log entry; a missing bucket is made and an object
// already under the key is replaced. Metadata names are made lower-case, as Serve does with header
// names, so both ways store them alike.
void S3Server::PutObject(const std::string& bucket, const std::string& key, std::string data,
                         std::map<std::string, std::string> meta, std::string storage_class,
                         std::optional<structs::Time> last_modified) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  S3Object o;
  o.etag = "\"" + Md5Hex(data) + "\"";
  o.data = std::move(data);
  for (auto& [k, v] : meta) o.meta[Lower(k)] = v;
  o.storage_class = std::move(storage_class);
  o.last_modified = last_modified ? *last_modified : structs::Time::Now().UTC();
  impl_->buckets[bucket][key] = Stored{std::move(o), {}};
}

// Returns a copy with the pieces joined into data. For a large object whose content is known,
// Holds compares in place and saves that copy.
std::optional<S3Object> S3Server::GetObject(const std::string& bucket, const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return std::nullopt;
  auto o = b->second.find(key);
  if (o == b->second.end()) return std::nullopt;
  return o->second.Joined();
}

bool S3Server::Holds(const std::string& bucket, const std::string& key,
                     std::string_view data) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return false;
  auto o = b->second.find(key);
  return o != b->second.end() && o->second.Equals(data);
}

void S3Server::SetLastModified(const std::string& bucket, const std::string& key, structs::Time t) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& objs = impl_->buckets[bucket];
  // A key that does not exist is left alone, not created.
  if (auto o = objs.find(key); o != objs.end()) o->second.o.last_modified = t;
}

// The keys come in the map's byte order, the order in which List walks them too.
std::vector<std::string> S3Server::Keys(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> out;
  if (auto b = impl_->buckets.find(bucket); b != impl_->buckets.end())
    for (const auto& [k, v] : b->second) out.push_back(k);
  return out;
}

size_t S3Server::Uploads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->uploads.size();
}

// Completes an upload from the test's side, without the checks a request goes through: every part
// is taken, in number order, and joined into one string. The ETag is the MD5 of the content and
// "-x", unlike the one a CompleteMultipartUpload request gives.
Status S3Server::CompleteUpload(const std::string& bucket, const std::string& key,
                                const std::string& upload_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto up = impl_->uploads.find(upload_id);
  if (up == impl_->uploads.end()) return Status::Err("no such upload");
  S3Object o = up->second.proto;
  for (const auto& [n, p] : up->second.parts) o.data += p.first.s;
  o.last_modified = structs::Time::Now().UTC();
  o.etag = "\"" + Md5Hex(o.data) + "-x\"";
  impl_->buckets[bucket][key] = Stored{std::move(o), {}};
  impl_->uploads.erase(up);
  return {};
}

// For a drop, connections waiting for a request are shut down first, so that the request to be
// dropped comes on a new one. The two locks are taken one after the other, not nested.
void S3Server::AddFault(S3Fault f) {
  if (f.kind == S3Fault::kDrop) {
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (int fd : idle_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void S3Server::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

// Returns a copy, as connection threads may add entries at any time.
std::vector<S3LoggedRequest> S3Server::Log() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

std::vector<S3LoggedRequest> S3Server::Log(const std::string& op) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<S3LoggedRequest> out;
  for (const auto& e : impl_->log)
    if (e.op == op) out.push_back(e);
  return out;
}

void S3Server::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

// An empty role makes the credential paths answer 404.
void S3Server::SetInstanceRole(const std::string& role) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->instance_role = role;
}

// The ARN must equal the request's RoleArn in full; there are no patterns.
void S3Server::AllowRole(const std::string& arn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->roles.push_back(arn);
}

}  // namespace brimlet::testing
