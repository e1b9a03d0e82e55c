/*
 * Supplies the keys that S3 requests are signed with, from fixed values, environment variables,
 * the EC2 metadata service or an STS AssumeRole call. Sources whose keys run out share one cache:
 * Get takes a lock, hands back the kept keys while they are fresh, and otherwise runs the source's
 * Fetch. AssumeRole first asks another provider for the keys that sign its own request, so
 * providers can be chained. Failures come back as the S3Error half of the pair, which callers must
 * check before using the keys.
 */
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "structs/json.h"
#include "xfer/s3/client.h"
#include "xfer/s3/xml.h"

namespace brimlet::xfer::s3 {

namespace {

// getenv gives a null pointer for an unset variable, and a std::string must not be built from
// null. Callers can't tell unset from set but empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Paths are appended with their own leading slash, so the base must not end in one. A value of
// nothing but slashes becomes empty.
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

class Static : public CredentialsProvider {
 public:
  explicit Static(Credentials c) : c_(std::move(c)) {}
  std::pair<Credentials, S3Error> Get() override { return {c_, {}}; }

 private:
  Credentials c_;
};

// Temporary credentials kept until shortly before they expire.
class Expiring : public CredentialsProvider {
 public:
  // The lock stays held through Fetch, so callers arriving during a refresh wait and then find the
  // new keys instead of starting requests of their own. Fetch must not call Get on the same
  // object, as the mutex is not recursive.
  std::pair<Credentials, S3Error> Get() override {
    std::lock_guard<std::mutex> lock(mu_);
    // With an expiry of 12:00 the kept keys serve until just before 11:55; from then on a call
    // fetches. Without an expiry they are kept for the life of the object.
    if (have_ && (!expires_ || structs::Time::Now().Add(std::chrono::minutes(5)) < *expires_))
      return {c_, {}};
    auto [c, expires, err] = Fetch();
    // The error is returned but not stored, so the next call tries again.
    if (err) return {Credentials{}, err};
    c_ = c;
    expires_ = expires;
    have_ = true;
    return {c_, {}};
  }

 protected:
  struct Fetched {
    Credentials c;
    std::optional<structs::Time> expires;
    S3Error err;
  };
  virtual Fetched Fetch() = 0;

 private:
  std::mutex mu_;
  bool have_ = false;
  Credentials c_;
  std::optional<structs::Time> expires_;
};

// A non-zero curl_code means the transfer itself failed, so the error is built from the transport;
// otherwise it comes from the HTTP answer. Either way the caller's text is put in front of the
// message.
S3Error CredError(std::string what, const HTTPResponse& r) {
  if (r.curl_code != 0) {
    S3Error e = ErrorFromTransport(r);
    e.message = what + ": " + e.message;
    return e;
  }
  S3Error e = ErrorFromAnswer(r, false);
  e.message = what + ": " + e.message;
  return e;
}

class InstanceRole : public Expiring {
 public:
  explicit InstanceRole(std::shared_ptr<Transport> t) : t_(std::move(t)) {}

 protected:
  // Three requests that build on each other: a PUT for a session token, a GET for the role name,
  // and a GET for that role's keys.
  Fetched Fetch() override {
    std::string base = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = "http://169.254.169.254";
    base = TrimSlash(base);
    // One deadline goes to all three requests, so five seconds cover the whole exchange, not each
    // step.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    HTTPRequest tok{"PUT", base + "/latest/api/token",
                    {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, {}, {}, false, deadline};
    HTTPResponse tr = t_->Do(tok);
    std::vector<std::pair<std::string, std::string>> h;
    // Without a session token (an older service) the plain requests still work.
    if (tr.curl_code == 0 && tr.status == 200 && !tr.body.empty())
      h.emplace_back("X-aws-ec2-metadata-token", tr.body);
    else if (tr.curl_code != 0)
      return {{}, {}, CredError("EC2RoleRequestError: no metadata service", tr)};
    std::string path = base + "/latest/meta-data/iam/security-credentials/";
    HTTPResponse lr = t_->Do({"GET", path, h, {}, {}, false, deadline});
    if (lr.curl_code != 0 || lr.status != 200)
      return {{}, {}, CredError("EC2RoleRequestError: no instance role", lr)};
    // Takes the first line of the answer. Without a newline find gives npos and substr keeps the
    // whole body.
    std::string role = lr.body.substr(0, lr.body.find('\n'));
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    // The name is appended to the path below: an empty one would ask for the list again, and one
    // with a slash would lead to a different path.
    if (role.empty() || role.find('/') != std::string::npos)
      return {{}, {}, S3Error::Make("EC2RoleRequestError", "invalid instance role name")};
    HTTPResponse cr = t_->Do({"GET", path + role, h, {}, {}, false, deadline});
    if (cr.curl_code != 0 || cr.status != 200)
      return {{}, {}, CredError("EC2RoleRequestError: no credentials", cr)};
    try {
      // A missing key id or secret makes at() throw, which the catch below turns into a
      // SerializationError. An absent Code counts as success.
      auto j = structs::ParseJSONOrThrow<nlohmann::json>(cr.body);
      if (j.value("Code", std::string("Success")) != "Success")
        return {{}, {}, S3Error::Make("EC2RoleRequestError", "credentials refused: " + j.value("Code", std::string()))};
      Fetched f;
      f.c.AccessKeyID = j.at("AccessKeyId").get<std::string>();
      f.c.SecretAccessKey = j.at("SecretAccessKey").get<std::string>();
      f.c.SessionToken = j.value("Token", std::string());
      if (auto e = structs::ParseRFC3339(j.value("Expiration", std::string())); e.ok()) f.expires = *e;
      return f;
    } catch (const std::exception& e) {
      return {{}, {}, S3Error::Make("SerializationError", std::string("instance role credentials: ") + e.what())};
    }
  }

 private:
  std::shared_ptr<Transport> t_;
};

class Default : public CredentialsProvider {
 public:
  explicit Default(std::shared_ptr<Transport> t) : role_(std::move(t)) {}
  // The environment is read anew on each call. Key id and secret must both be set; one alone is
  // passed over in favour of the instance role, whose cache lives in role_.
  std::pair<Credentials, S3Error> Get() override {
    Credentials c{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_SESSION_TOKEN")};
    if (!c.AccessKeyID.empty() && !c.SecretAccessKey.empty()) return {c, {}};
    return role_.Get();
  }

 private:
  InstanceRole role_;
};

class AssumeRole : public Expiring {
 public:
  AssumeRole(std::string arn, std::shared_ptr<CredentialsProvider> base,
             std::shared_ptr<Transport> t)
      : arn_(std::move(arn)), base_(std::move(base)), t_(std::move(t)) {}

 protected:
  Fetched Fetch() override {
    // Asked again at each refresh, so a base whose own keys have run out can renew them first.
    auto [bc, berr] = base_->Get();
    if (berr) return {{}, {}, berr};
    std::string endpoint = TrimSlash(Env("AWS_ENDPOINT_URL_STS"));
    if (endpoint.empty()) endpoint = "https://sts.amazonaws.com";
    std::string region = Env("AWS_REGION");
    if (region.empty()) region = "us-east-1";
    std::string scheme_host = endpoint;
    std::string path = "/";
    size_t sep = endpoint.find("://");
    size_t slash = endpoint.find('/', sep == std::string::npos ? 0 : sep + 3);
    if (slash != std::string::npos) {
      scheme_host = endpoint.substr(0, slash);
      path = endpoint.substr(slash) + "/";
    }
    std::string host = scheme_host.substr(sep == std::string::npos ? 0 : sep + 3);
    std::string body = "Action=AssumeRole&RoleArn=" + URIEncode(arn_, false) +
                       "&RoleSessionName=" +
                       URIEncode("brimlet-" + std::to_string(structs::Time::Now().UnixMilli()), false) +
                       "&Version=2011-06-15";
    SignInput in;
    in.method = "POST";
    in.path = path;
    in.headers = {{"host", host},
                  {"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // The hash must cover the very bytes sent below, so body must not change after this line.
    in.payload_hash = HexSHA256(body);
    // The signature needs wall-clock time, which the service checks against its own; the request
    // deadline uses steady_clock, which clock adjustments do not move.
    SignOutput sig = signer_.Sign(in, bc, region, "sts", std::chrono::system_clock::now());
    HTTPRequest req{"POST", scheme_host + path, in.headers, body, {}, false,
                    std::chrono::steady_clock::now() + std::chrono::seconds(10)};
    // Must be the time the signature was made with, so it is taken from sig instead of being read
    // again.
    req.headers.emplace_back("X-Amz-Date", sig.amz_date);
    if (!bc.SessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", bc.SessionToken);
    req.headers.emplace_back("Authorization", sig.authorization);
    HTTPResponse r = t_->Do(req);
    if (r.curl_code != 0 || r.status != 200) return {{}, {}, CredError("AssumeRole", r)};
    auto doc = ParseXML(r.body);
    if (!doc.ok()) return {{}, {}, S3Error::Make("SerializationError", "AssumeRole: " + doc.error(), r.status)};
    const XMLNode* res = (*doc)->Child("AssumeRoleResult");
    const XMLNode* c = res ? res->Child("Credentials") : nullptr;
    if (!c || c->ChildText("AccessKeyId").empty())
      return {{}, {}, S3Error::Make("SerializationError", "AssumeRole: no credentials in answer", r.status)};
    Fetched f;
    f.c = {c->ChildText("AccessKeyId"), c->ChildText("SecretAccessKey"), c->ChildText("SessionToken")};
    if (auto e = structs::ParseRFC3339(c->ChildText("Expiration")); e.ok()) f.expires = *e;
    return f;
  }

 private:
  std::string arn_;
  std::shared_ptr<CredentialsProvider> base_;
  std::shared_ptr<Transport> t_;
  Signer signer_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> StaticCredentials(std::string access_key, std::string secret) {
  return std::make_shared<Static>(Credentials{std::move(access_key), std::move(secret), ""});
}

// Each call builds a provider with a cache of its own; share the returned pointer to share the
// fetched keys.
std::shared_ptr<CredentialsProvider> InstanceRoleCredentials(std::shared_ptr<Transport> t) {
  return std::make_shared<InstanceRole>(std::move(t));
}

std::shared_ptr<CredentialsProvider> DefaultCredentials(std::shared_ptr<Transport> t) {
  return std::make_shared<Default>(std::move(t));
}

std::shared_ptr<CredentialsProvider> AssumeRoleCredentials(
    std::string role_arn, std::shared_ptr<CredentialsProvider> base, std::shared_ptr<Transport> t) {
  return std::make_shared<AssumeRole>(std::move(role_arn), std::move(base), std::move(t));
}

}  // namespace brimlet::xfer::s3
