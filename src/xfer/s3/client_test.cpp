/*
 * Checks the S3 client from the signature up to whole uploads, against three judges: a botocore
 * script for the signed headers, an in-process test server, and an independent peer. The server
 * tests follow one pattern: start a server holding the bucket "bkt", build a client on it, queue
 * faults or store objects directly, send requests, then compare the typed outcome with the
 * server's log and store. The log and the faults outlast a request, so a test that counts requests
 * or changes faults clears them first. The credential test points process environment variables at
 * its server, and the HTTPS test adds a CA to the process's trust pool.
 */
#include "xfer/s3/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "certificate/certificate.h"
#include "testing/helpers.h"
#include "testing/s3_peer.h"
#include "testing/s3_server.h"
#include "xfer/s3/retry.h"
#include "xfer/s3/sigv4.h"
#include "xfer/s3/xml.h"

namespace brimlet::xfer::s3 {
namespace {

using testing::S3Fault;
using testing::S3Server;

// Every test that uses this gets a server of its own with an empty bucket "bkt", so logs, faults
// and connection counts never mix between tests. The caller owns the server and must keep it alive
// while its clients send.
std::unique_ptr<S3Server> StartServer(testing::S3ServerOptions o = {}) {
  auto s = S3Server::Start(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error();
  (*s)->CreateBucket("bkt");
  return std::move(s).value();
}

// Without a given transport the client gets a new one, not the shared one that a null
// ClientConfig::transport stands for. Its pool starts without open connections, which is what lets
// a test count connections exactly. A test passes its own transport to set time-outs, size limits,
// roots or connection reuse.
Client MakeClient(const S3Server& srv, std::string secret = testing::kS3TestSecret,
                  std::shared_ptr<Transport> t = nullptr) {
  ClientConfig c;
  c.endpoint = srv.Endpoint();
  c.region = "custom-signing-region";
  c.credentials = StaticCredentials(testing::kS3TestKey, std::move(secret));
  c.transport = t ? t : std::make_shared<Transport>();
  return Client(c);
}

// ---- signatures ------------------------------------------------------------

struct SignCase {
  std::string method, bucket, key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body, region, token;
};

// Signs the same requests with Client::Prepare and with botocore and compares the results as text.
// The expected values come from the script at run time, so a new case needs only its inputs here.
// Nothing is sent, so the endpoint needs no listener.
TEST(SigV4, MatchesBotocoreByteForByte) {
  // The cases vary what is easy to encode wrongly: blanks, "%", "+", "=", "~" and UTF-8 in keys, a
  // double slash, "/" and "+" in query values, runs of blanks in a header value, an empty region,
  // a query name without a value, and a session token.
  const std::vector<SignCase> cases = {
      {"GET", "bkt", "", {{"list-type", "2"}, {"prefix", "dir/"}, {"max-keys", "1"}}, {}, "", "us-east-1", ""},
      {"GET", "bkt", "", {{"list-type", "2"}, {"prefix", "dir/"}, {"max-keys", "1"}}, {}, "", "custom-signing-region", ""},
      {"HEAD", "bkt", "a b/c d.txt", {}, {}, "", "eu-west-1", ""},
      // The first upload of the independent peer's test, as it goes out.
      {"PUT", "bkt", "dir/with blank", {},
       {{"Content-Type", "application/octet-stream"}, {"x-amz-meta-brimlet-mtime", "2026-12-15T08:30:00.25Z"}},
       "0123456789dir/with blank", "custom-signing-region", ""},
      {"PUT", "bkt", "plus+equals=tilde~pct%.bin", {}, {{"Content-Type", "application/octet-stream"}}, "hello", "us-west-2", ""},
      {"GET", "bkt", "t\xc3\xa9st/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", {}, {{"Range", "bytes=100-199"}}, "", "ap-northeast-1", ""},
      {"PUT", "my-bucket", "dir//double/slash", {},
       {{"x-amz-meta-brimlet-mtime", "2026-12-15T08:30:00.123456789Z"},
        {"x-amz-meta-brimlet-symlink", "target  with   blanks"},
        {"x-amz-storage-class", "STANDARD_IA"}},
       "", "", ""},
      {"POST", "bkt", "big/file", {{"uploads", ""}}, {{"Content-Type", "application/octet-stream"}}, "", "custom-signing-region", "session-token/+="},
      {"PUT", "bkt", "big/file", {{"partNumber", "7"}, {"uploadId", "abc/def+=="}}, {}, std::string(1000, 'x'), "us-east-1", ""},
      {"GET", "bkt", "", {{"list-type", "2"}, {"continuation-token", "1/abc+def=="}, {"delimiter", "/"}, {"prefix", "a b+c/"}}, {}, "", "us-east-1", ""},
  };
  testing::TempDir dir;
  nlohmann::json in = nlohmann::json::array();
  const std::string endpoint = "http://127.0.0.1:9000";
  for (const auto& c : cases) {
    // Query and headers go over as arrays of [name, value] pairs, so the script sees them in the
    // order of the case. The results are matched to the cases by index and must come back in the
    // same order.
    in.push_back({{"method", c.method}, {"bucket", c.bucket}, {"key", c.key}, {"query", c.query},
                  {"headers", c.headers}, {"body", c.body}, {"region", c.region},
                  {"access_key", "AKIDEXAMPLE"}, {"secret", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                  {"token", c.token}, {"endpoint", endpoint}});
  }
  // dump() throws on a string that is not valid UTF-8, so keys and bodies of the cases have to be
  // valid UTF-8.
  dir.Write("cases.json", in.dump());
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0)
      << "/usr/bin/python3 is missing: run scripts/install-deps";
  auto r = testing::RunCommand({"/usr/bin/python3",
                                std::string(BRIMLET_SOURCE_DIR) + "/src/xfer/s3/testdata/botocore_sign.py",
                                dir.Join("cases.json")});
  ASSERT_EQ(r.exit_code, 0) << "botocore signer failed (is python3-botocore installed? run "
                               "scripts/install-deps): "
                            << r.output;
  auto out = nlohmann::json::parse(r.output);
  ASSERT_EQ(out.size(), cases.size());
  // 2026-12-15T08:30:00Z
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1797323400));
  // The moment of signing is not part of cases.json, so it has to agree with the one the script
  // signs at. If the two drift apart, the X-Amz-Date check fails along with the signature.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ClientConfig cfg;
    cfg.endpoint = endpoint;
    cfg.region = c.region;
    // The region belongs to the client's configuration, hence one client per case. It has no
    // credentials provider because Prepare takes the credentials as an argument.
    Client client(cfg);
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    HTTPRequest req = client.Prepare(c.method, c.bucket, c.key, c.query, c.headers, c.body, creds, fixed);
    // The map is case-sensitive, so the lookups below must spell the names as Prepare does. A
    // header that is absent reads as "" and fails its comparison.
    std::map<std::string, std::string> h;
    for (const auto& [n, v] : req.headers) h[n] = v;
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.method + " " + c.key);
    // URL, date and payload hash all feed the signature. Checking them before Authorization shows
    // which input differs when a signature does not match.
    EXPECT_EQ(req.url, out[i]["url"].get<std::string>());
    EXPECT_EQ(h["X-Amz-Date"], out[i]["amz_date"].get<std::string>());
    EXPECT_EQ(h["x-amz-content-sha256"], out[i]["content_sha256"].get<std::string>());
    EXPECT_EQ(h["Authorization"], out[i]["authorization"].get<std::string>());
  }
}

// A SigV4 signing key depends on secret, day, region and service. Signing at 08:30 and 09:30 UTC
// of one day needs one derivation, the next day a second, and another region on that day a third.
TEST(SigV4, SigningKeyDerivedOncePerDay) {
  Signer s;
  Credentials c{"AK", "SK", ""};
  SignInput in{"GET", "/b/k", "", {{"host", "h"}}, std::string(kEmptySHA256)};
  auto day1 = std::chrono::system_clock::time_point(std::chrono::seconds(1797323400));
  auto a = s.Sign(in, c, "r", "s3", day1);
  auto b = s.Sign(in, c, "r", "s3", day1 + std::chrono::hours(1));
  EXPECT_EQ(s.Derivations(), 1u);
  EXPECT_NE(a.signature, b.signature);  // the date is signed
  s.Sign(in, c, "r", "s3", day1 + std::chrono::hours(24));
  EXPECT_EQ(s.Derivations(), 2u);
  s.Sign(in, c, "other", "s3", day1 + std::chrono::hours(24));
  EXPECT_EQ(s.Derivations(), 3u);
}

// ---- XML -------------------------------------------------------------------

TEST(S3XML, ReadsAnswersAndRefusesTheRest) {
  // One document with a declaration, a comment, a namespace prefix, an attribute in single quotes,
  // an empty element, CDATA and each kind of reference. The prefix "r:" is dropped from the name.
  // In the first Key, &#x41; is "A" and &#66; is "B", which gives "a&bAB<".
  auto ok = ParseXML(
      "<?xml version=\"1.0\"?>\n<!-- c --><r:ListBucketResult xmlns:r=\"x\"><Key a='1'>a&amp;b&#x41;&#66;&lt;</Key>"
      "<Key><![CDATA[<raw>]]></Key><E/></r:ListBucketResult>");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)->name, "ListBucketResult");
  auto keys = (*ok)->Children("Key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]->text, "a&bAB<");
  EXPECT_EQ(keys[1]->text, "<raw>");
  EXPECT_NE((*ok)->Child("E"), nullptr);

  struct Bad {
    std::string doc, error;
  };
  std::string deep;
  // Forty open tags and no closing one. The expected text is "too deep" and not "unexpected end",
  // so the depth has to be tested as elements open, before the end of the input is reached.
  for (int i = 0; i < 40; ++i) deep += "<a>";
  const std::vector<Bad> bad = {
      {"", "empty document"},
      {"this is not xml", "not XML"},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>", "DOCTYPE not allowed"},
      {"<x><!DOCTYPE y></x>", "DOCTYPE not allowed"},
      {"<x><y>cut", "unexpected end"},
      {"<x></y>", "mismatched tag </y>"},
      {"<x>&unknown;</x>", "bad reference"},
      {"<x>&#0;</x>", "bad reference"},
      {"<x/><y/>", "content after root"},
      {deep, "too deep"},
  };
  // The texts are compared in full, so rewording a parser message means changing the table too.
  for (const auto& b : bad) {
    auto r = ParseXML(b.doc);
    EXPECT_FALSE(r.ok()) << b.doc;
    EXPECT_EQ(r.error(), b.error) << b.doc;
  }
  // Size is tested ahead of content: blanks one byte over the limit are reported as too large, not
  // as a document without a root.
  EXPECT_EQ(ParseXML(std::string(kMaxXMLBytes + 1, ' ')).error(), "document too large");
}

// ---- requests against the test server ---------------------------------------

TEST(S3Client, ObjectsRoundTripWithAwkwardKeys) {
  auto srv = StartServer();
  Client c = MakeClient(*srv);
  // "/leading" and "dir//double" put two slashes in a row in the path, "a/../b" must not be
  // collapsed, and "q?x#y&z" must not start a query or a fragment. The literal after \x1f is split
  // because a hex escape takes every hex digit that follows, and the "c" of "char" is one.
  const std::vector<std::string> keys = {
      "plain", "with blank", "per%cent", "plus+sign", "eq=ual", "tilde~", "dir//double",
      "/leading", "ctl\x01\x1f" "char", "t\xc3\xa9st/\xe6\x97\xa5", "a/../b", "q?x#y&z"};
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    PutOptions po;
    po.ContentType = "application/octet-stream";
    po.Metadata["brimlet-mtime"] = "2026-12-15T08:30:00.5Z";
    po.StorageClass = "STANDARD_IA";
    auto put = c.PutObject("bkt", k, "data of " + k, po);
    ASSERT_FALSE(put.error) << put.error.Text();
    // Looks in the server's store by the raw key, past the client. A key encoded wrongly but the
    // same way in every request would still round-trip through the client and show only here.
    auto stored = srv->GetObject("bkt", k);
    ASSERT_TRUE(stored.has_value()) << "stored under another key";
    auto head = c.HeadObject("bkt", k);
    ASSERT_FALSE(head.error) << head.error.Text();
    EXPECT_EQ(head.value.ContentLength, static_cast<int64_t>(("data of " + k).size()));
    EXPECT_EQ(head.value.Metadata["brimlet-mtime"], "2026-12-15T08:30:00.5Z");
    EXPECT_EQ(head.value.StorageClass, "STANDARD_IA");
    ASSERT_TRUE(head.value.LastModified.has_value());
    char buf[4];
    // Both ends of a range count. Of "data of ..." the bytes 1 to 4 are "ata ", which fills the
    // four-byte buffer exactly and so must not set Overflow.
    auto get = c.GetObject("bkt", k, "bytes=1-4", buf);
    ASSERT_FALSE(get.error) << get.error.Text();
    EXPECT_EQ(std::string(buf, get.value.Bytes), std::string("ata "));
    EXPECT_FALSE(get.value.Overflow);
  }
  ListOptions lo;
  lo.Prefix = "t\xc3\xa9st/";
  auto list = c.ListObjectsV2("bkt", lo);
  ASSERT_FALSE(list.error) << list.error.Text();
  ASSERT_EQ(list.value.Contents.size(), 1u);
  EXPECT_EQ(list.value.Contents[0].Key, "t\xc3\xa9st/\xe6\x97\xa5");
  // The control characters come back intact through the listing.
  lo.Prefix = "ctl";
  list = c.ListObjectsV2("bkt", lo);
  ASSERT_EQ(list.value.Contents.size(), 1u);
  EXPECT_EQ(list.value.Contents[0].Key, "ctl\x01\x1f" "char");
  for (const auto& k : keys) EXPECT_FALSE(c.DeleteObject("bkt", k).error);
  EXPECT_TRUE(srv->Keys("bkt").empty());
  // Every request went path style with the signing region.
  for (const auto& e : srv->Log()) {
    EXPECT_EQ(e.bucket, "bkt");
    EXPECT_EQ(e.region, "custom-signing-region");
    // rfind with position 0 can match only at the start, so this tests that the target begins with
    // "/bkt".
    EXPECT_EQ(e.target.rfind("/bkt", 0), 0u) << e.target;
  }
}

TEST(S3Client, ListsWithDelimiterAndContinuation) {
  auto srv = StartServer();
  for (const char* k : {"d/", "d/a", "d/b", "d/sub/x", "d/sub/y", "d/tub/z", "e"})
    srv->PutObject("bkt", k, "x");
  Client c = MakeClient(*srv);
  ListOptions lo;
  // Under "d/" the delimiter leaves five entries: d/, d/a, d/b and the folded d/sub/ and d/tub/;
  // "e" lies outside the prefix. d/sub/x and d/sub/y count as one entry, so at two a page the
  // listing takes 2 + 2 + 1, three pages.
  lo.Prefix = "d/";
  lo.Delimiter = "/";
  lo.MaxKeys = 2;
  std::vector<std::string> seen;
  int pages = 0;
  for (;;) {
    auto r = c.ListObjectsV2("bkt", lo);
    ASSERT_FALSE(r.error) << r.error.Text();
    ++pages;
    for (auto& o : r.value.Contents) seen.push_back(o.Key);
    for (auto& p : r.value.CommonPrefixes) seen.push_back(p);
    ASSERT_TRUE(r.value.KeyCount.has_value());
    if (!r.value.IsTruncated) break;
    // Only the token changes from page to page; prefix, delimiter and page size stay as they were
    // for the first.
    lo.ContinuationToken = r.value.NextContinuationToken;
  }
  EXPECT_EQ(pages, 3);
  // Keys and common prefixes arrive in separate lists, so sorting makes the comparison independent
  // of how they were collected. Duplicates are kept: an entry returned on two pages fails the
  // test.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"d/", "d/a", "d/b", "d/sub/", "d/tub/"}));
}

TEST(S3Client, ErrorsAreTyped) {
  auto srv = StartServer();
  Client c = MakeClient(*srv);
  srv->PutObject("bkt", "obj", "0123456789");

  // An answer to HEAD has no body, so the code is made from the status text. The GET below misses
  // in the same way, but its error document names the more exact "NoSuchKey".
  auto missing = c.HeadObject("bkt", "nope");
  EXPECT_EQ(missing.error.code, "NotFound");
  EXPECT_EQ(missing.error.status, 404);
  char buf[10];
  EXPECT_EQ(c.GetObject("bkt", "nope", "", buf).error.code, "NoSuchKey");

  Client wrong = MakeClient(*srv, "wrong secret");
  auto refused = wrong.PutObject("bkt", "x", "y", {});
  EXPECT_EQ(refused.error.code, "SignatureDoesNotMatch");
  EXPECT_EQ(refused.error.status, 403);
  EXPECT_NE(refused.error.Text().find("status code: 403"), std::string::npos);
  // The same refusal as for the PUT above, which read SignatureDoesNotMatch from the body. A HEAD
  // has only the 403 to go by.
  EXPECT_EQ(wrong.HeadObject("bkt", "obj").error.code, "Forbidden");

  struct Case {
    S3Fault fault;
    std::string code;
  };
  // The 503 and 500 cases use times = -1, which keeps the fault until it is cleared. A single one
  // would be hidden by the further tries inside the request, and the call would succeed.
  const std::vector<Case> cases = {
      {{.op = "HeadObject", .kind = S3Fault::kDrop, .times = -1}, "RequestError"},
      {{.op = "GetObject", .kind = S3Fault::kCut}, "ReadError"},
      {{.op = "ListObjectsV2", .kind = S3Fault::kNotXML}, "SerializationError"},
      {{.op = "ListObjectsV2", .kind = S3Fault::kDocType}, "SerializationError"},
      {{.op = "ListObjectsV2", .kind = S3Fault::kCut}, "ReadError"},
      {{.op = "HeadObject", .kind = S3Fault::kStatus, .times = -1, .status = 503}, "ServiceUnavailable"},
      {{.op = "GetObject", .kind = S3Fault::kStatus, .times = -1, .status = 500, .code = "InternalError"}, "InternalError"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.code + " from " + cs.fault.op);
    // Without this a lasting fault would reach later cases: the dropped HeadObject of the first
    // row would still answer the 503 row with RequestError.
    srv->ClearFaults();
    srv->AddFault(cs.fault);
    S3Error e;
    // Any other operation falls through to a listing, so a row with a new one needs its own branch
    // here, or its fault is never met.
    if (cs.fault.op == "HeadObject") e = c.HeadObject("bkt", "obj").error;
    else if (cs.fault.op == "GetObject") e = c.GetObject("bkt", "obj", "", buf).error;
    else e = c.ListObjectsV2("bkt", {}).error;
    EXPECT_EQ(e.code, cs.code) << e.Text();
  }
  srv->ClearFaults();

  // A 5xx that passes is tried again inside the request.
  srv->ClearLog();
  srv->AddFault({.op = "HeadObject", .kind = S3Fault::kStatus, .times = 1, .status = 503});
  EXPECT_FALSE(c.HeadObject("bkt", "obj").error);
  // Two entries: the try that got the 503 and the one after it that succeeded.
  EXPECT_EQ(srv->Log("HeadObject").size(), 2u);

  // A body longer than asked for is cut off, not read to its end.
  srv->AddFault({.op = "GetObject", .kind = S3Fault::kLongBody, .extra = 1 << 20});
  char four[4];
  auto longer = c.GetObject("bkt", "obj", "bytes=0-3", four);
  // An overlong body is not an error: the buffer holds the first four bytes and only Overflow
  // tells that more was coming. Callers have to look at it themselves.
  EXPECT_FALSE(longer.error);
  EXPECT_TRUE(longer.value.Overflow);
  EXPECT_EQ(longer.value.Bytes, 4u);
}

TEST(S3Client, OverLongAnswerRefused) {
  auto srv = StartServer();
  // The default page size of 1000 puts all 50 keys in one answer. At 41 bytes an entry that is
  // already 2050 bytes, over the limit of 2048 set below.
  for (int i = 0; i < 50; ++i) srv->PutObject("bkt", "key-" + std::to_string(i), "x");
  TransportOptions to;
  to.max_body = 2048;
  Client c = MakeClient(*srv, testing::kS3TestSecret, std::make_shared<Transport>(to));
  auto r = c.ListObjectsV2("bkt", {});
  // Unlike an object body that outgrows the caller's buffer, an answer cut at max_body is a
  // failure, since a document in part cannot be decoded.
  EXPECT_EQ(r.error.code, "SerializationError");
  EXPECT_NE(r.error.message.find("larger than 2048"), std::string::npos) << r.error.Text();
}

TEST(S3Client, StalledAnswerTimesOut) {
  auto srv = StartServer();
  TransportOptions to;
  to.stall_timeout = std::chrono::milliseconds(1000);
  Client c = MakeClient(*srv, testing::kS3TestSecret, std::make_shared<Transport>(to));
  srv->PutObject("bkt", "obj", std::string(1000, 'a'));
  // The server pauses for 3 s, well over the 1 s stall limit, so the client gives up before the
  // body goes on.
  srv->AddFault({.op = "GetObject", .kind = S3Fault::kSlowBody, .delay = std::chrono::milliseconds(3000)});
  char buf[1000];
  auto r = c.GetObject("bkt", "obj", "", buf);
  EXPECT_EQ(r.error.code, "ResponseTimeout") << r.error.Text();
  // A deadline that has passed sends nothing.
  srv->ClearLog();
  auto late = c.HeadObject("bkt", "obj", std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(late.error.code, "RequestCanceled");
  EXPECT_TRUE(srv->Log().empty());
}

// IsValidS3Error is true when another try is pointless: for success and for codes the service
// itself gave. Failures without a code and the client's own codes are false. InternalError counts
// as final too, as a 500 has already had its further tries inside the request.
TEST(S3Retry, FinalAndTransientCodes) {
  struct Case {
    S3Error e;
    bool final_;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {S3Error::Make("", "no code"), false},
      {S3Error::Make("ReadError", ""), false},
      {S3Error::Make("RequestError", ""), false},
      {S3Error::Make("RequestCanceled", ""), false},
      {S3Error::Make("ResponseTimeout", ""), false},
      {S3Error::Make("SerializationError", ""), false},
      {S3Error::Make("InvalidPresignExpireError", ""), false},
      {S3Error::Make("NotFound", "", 404), true},
      {S3Error::Make("NoSuchUpload", "", 404), true},
      {S3Error::Make("InternalError", "", 500), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidS3Error(c.e), c.final_) << c.e.code;
  int runs = 0;
  // With zero tries the callback never runs and the result is an empty error, which looks the same
  // as success.
  EXPECT_FALSE(Retry(0, std::chrono::milliseconds(1), [&] { ++runs; return S3Error{}; }));
  EXPECT_EQ(runs, 0);
}

TEST(S3Retry, TransientErrorTriedEveryTimeNotFoundOnce) {
  auto srv = StartServer();
  Client c = MakeClient(*srv);
  srv->AddFault({.op = "HeadObject", .kind = S3Fault::kDrop, .times = -1});
  auto t0 = std::chrono::steady_clock::now();
  S3Error e = Retry(3, std::chrono::milliseconds(100), [&] { return c.HeadObject("bkt", "k").error; });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(e.code, "RequestError");
  auto log = srv->Log("HeadObject");
  // Three runs give exactly three requests, so a dropped connection gets no further tries inside
  // the request; those are for 5xx and SlowDown answers.
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 1; i < log.size(); ++i)
    EXPECT_GE(log[i].at - log[i - 1].at, std::chrono::milliseconds(100));
  // The pause follows the last try too.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The drop fault lasts until cleared. With it gone the server answers for "k", which was never
  // stored, and the final code NotFound ends Retry after one run.
  srv->ClearFaults();
  srv->ClearLog();
  e = Retry(3, std::chrono::milliseconds(100), [&] { return c.HeadObject("bkt", "k").error; });
  EXPECT_EQ(e.code, "NotFound");
  EXPECT_EQ(srv->Log("HeadObject").size(), 1u);
}

// Takes one upload through its whole life: parts, paged part list, a refused and an accepted
// completion, reads, copy and delete. Then come a second upload, a large single write and an
// upload that is aborted.
TEST(S3Client, MultipartWithPagedPartList) {
  testing::S3ServerOptions o;
  // Two parts a page make the list of five parts take three pages. min_part_size turns on the 5
  // MiB rule that the last section relies on.
  o.max_parts_per_page = 2;
  o.min_part_size = true;
  auto srv = StartServer(o);
  Client c = MakeClient(*srv);
  PutOptions po;
  po.Metadata["brimlet-mtime"] = "2026-01-02T03:04:05Z";
  auto up = c.CreateMultipartUpload("bkt", "big", po);
  ASSERT_FALSE(up.error) << up.error.Text();
  std::vector<Part> parts;
  std::string whole;
  for (int n = 1; n <= 5; ++n) {
    // Four parts of 5 MiB and a last one of 10 bytes, which the size rule spares because it is the
    // last. Each part is filled with its own letter, "b" to "f", so parts joined in the wrong
    // order or a range read from the wrong part show up.
    std::string body(n < 5 ? (5u << 20) : 10u, static_cast<char>('a' + n));
    whole += body;
    auto p = c.UploadPart("bkt", "big", up.value, n, body);
    ASSERT_FALSE(p.error) << p.error.Text();
    parts.push_back({n, p.value, 0});
  }
  std::vector<Part> listed;
  // The marker is the number of the last part already seen, and parts count from 1, so 0 starts at
  // the beginning.
  int64_t marker = 0;
  for (;;) {
    auto pg = c.ListParts("bkt", "big", up.value, marker);
    ASSERT_FALSE(pg.error) << pg.error.Text();
    listed.insert(listed.end(), pg.value.Parts.begin(), pg.value.Parts.end());
    if (!pg.value.IsTruncated) break;
    marker = pg.value.NextPartNumberMarker;
  }
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[4].ETag, parts[4].ETag);
  // A completion that names a part wrongly takes none: the upload stays
  // whole for the right one.
  std::vector<Part> wrong = parts;
  wrong[3].ETag = "\"0\"";
  EXPECT_EQ(c.CompleteMultipartUpload("bkt", "big", up.value, wrong).error.code, "InvalidPart");
  auto done = c.CompleteMultipartUpload("bkt", "big", up.value, parts);
  ASSERT_FALSE(done.error) << done.error.Text();
  EXPECT_EQ(srv->GetObject("bkt", "big")->data, whole);
  EXPECT_TRUE(srv->Holds("bkt", "big", whole));
  EXPECT_EQ(srv->GetObject("bkt", "big")->meta["brimlet-mtime"], "2026-01-02T03:04:05Z");
  // The object the parts make reads as one: its size, and ranges within
  // a part, across parts and to its end.
  EXPECT_EQ(c.HeadObject("bkt", "big").value.ContentLength, int64_t(whole.size()));
  ListOptions lo;
  lo.Prefix = "big";
  ASSERT_EQ(c.ListObjectsV2("bkt", lo).value.Contents.size(), 1u);
  EXPECT_EQ(c.ListObjectsV2("bkt", lo).value.Contents[0].Size, int64_t(whole.size()));
  const size_t mib5 = 5u << 20;
  struct Cut {
    size_t from, to;
  };
  // The first range is 11 bytes inside part 1. The second takes three bytes either side of the
  // first boundary. The third takes the last byte of part 1, all of parts 2 and 3 and the first
  // byte of part 4. The fourth is the last 8 bytes of the 10-byte part 5.
  for (Cut cut : {Cut{10, 20}, Cut{mib5 - 3, mib5 + 2}, Cut{mib5 - 1, 3 * mib5}, Cut{4 * mib5 + 2, 4 * mib5 + 9}}) {
    // Both ends of the range count, hence the + 1: 10 to 20 is 11 bytes.
    std::vector<char> buf(cut.to - cut.from + 1);
    auto get = c.GetObject("bkt", "big", "bytes=" + std::to_string(cut.from) + "-" + std::to_string(cut.to), buf);
    ASSERT_FALSE(get.error) << get.error.Text();
    EXPECT_EQ(std::string(buf.data(), get.value.Bytes), whole.substr(cut.from, cut.to - cut.from + 1))
        << cut.from << "-" << cut.to;
  }
  ASSERT_FALSE(c.CopyObject("bkt", "big", "copy").error);
  EXPECT_TRUE(srv->Holds("bkt", "copy", whole));
  // Gone, its parts' memory holds the next upload's parts, which carry
  // their own bytes (and pass the check of their signed hash).
  ASSERT_FALSE(c.DeleteObject("bkt", "big").error);
  ASSERT_FALSE(c.DeleteObject("bkt", "copy").error);
  auto again = c.CreateMultipartUpload("bkt", "again", {});
  std::vector<Part> next;
  std::string other;
  for (int n = 1; n <= 2; ++n) {
    // The letters "q" and "r" do not occur in the first upload, so bytes left over from its parts
    // would make Holds fail.
    std::string body(5u << 20, static_cast<char>('p' + n));
    other += body;
    auto p = c.UploadPart("bkt", "again", again.value, n, body);
    ASSERT_FALSE(p.error) << p.error.Text();
    next.push_back({n, p.value, 0});
  }
  ASSERT_FALSE(c.CompleteMultipartUpload("bkt", "again", again.value, next).error);
  EXPECT_TRUE(srv->Holds("bkt", "again", other));
  ASSERT_FALSE(c.PutObject("bkt", "one", whole.substr(0, mib5 + 7), {}).error);
  EXPECT_TRUE(srv->Holds("bkt", "one", whole.substr(0, mib5 + 7)));

  // Small parts fail the 5 MiB rule; an aborted upload is gone.
  auto small = c.CreateMultipartUpload("bkt", "small", {});
  // It takes two tiny parts to break the rule: a single one would be the last part and allowed to
  // be short.
  auto p1 = c.UploadPart("bkt", "small", small.value, 1, "tiny");
  auto p2 = c.UploadPart("bkt", "small", small.value, 2, "tiny");
  auto refused = c.CompleteMultipartUpload("bkt", "small", small.value,
                                           {{1, p1.value, 0}, {2, p2.value, 0}});
  EXPECT_EQ(refused.error.code, "EntityTooSmall");
  // The refused completion leaves the upload open, so it still has to be aborted. Afterwards its
  // id is unknown, and no upload is left on the server.
  EXPECT_FALSE(c.AbortMultipartUpload("bkt", "small", small.value).error);
  EXPECT_EQ(c.ListParts("bkt", "small", small.value, 0).error.code, "NoSuchUpload");
  EXPECT_EQ(srv->Uploads(), 0u);
}

TEST(S3Client, ReusesConnections) {
  auto srv = StartServer();
  srv->PutObject("bkt", "k", "v");
  Client c = MakeClient(*srv);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(c.HeadObject("bkt", "k").error);
  EXPECT_EQ(srv->Connections(), 1);
  // Concurrent requests share a few connections.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(c.HeadObject("bkt", "k").error);
    });
  for (auto& t : ts) t.join();
  // At most one connection for each of the four threads, plus the one the loop above opened.
  EXPECT_LE(srv->Connections(), 5);
  TransportOptions no;
  no.reuse_connections = false;
  Client fresh = MakeClient(*srv, testing::kS3TestSecret, std::make_shared<Transport>(no));
  // The server's count covers the earlier client too, so only the difference belongs to this one:
  // five requests, five connections.
  int64_t before = srv->Connections();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(fresh.HeadObject("bkt", "k").error);
  EXPECT_EQ(srv->Connections() - before, 5);
}

TEST(S3Client, HTTPSAgainstTheTrustPool) {
  testing::TempDir dir;
  auto pki = testing::TestPKI::Make(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  testing::S3ServerOptions o;
  o.cert_file = pki->server_cert;
  o.key_file = pki->server_key;
  auto srv = StartServer(o);
  srv->PutObject("bkt", "k", "secret data");
  // Makes sure that the server really speaks TLS; over plain HTTP the checks below would say
  // nothing about certificates.
  ASSERT_EQ(srv->Endpoint().rfind("https://", 0), 0u);

  // Not in the pool: refused before anything is sent.
  TransportOptions other;
  other.ca_pem = testing::ReadFile("/etc/ssl/certs/ca-certificates.crt");
  // An empty ca_pem means the trust pool, so a missing system bundle must not leave it empty. "-"
  // is not empty and holds no certificate, which keeps the test CA untrusted.
  if (other.ca_pem.empty()) other.ca_pem = "-";
  Client untrusted = MakeClient(*srv, testing::kS3TestSecret, std::make_shared<Transport>(other));
  EXPECT_EQ(untrusted.HeadObject("bkt", "k").error.code, "RequestError");

  auto certs = certificate::LoadCertsFromFile(pki->ca_cert);
  ASSERT_TRUE(certs.ok());
  // The pool belongs to the process and the CA is not taken out again. The client above is
  // unaffected, as it was given its own roots; the one below has none and so uses the pool.
  certificate::AddToTrustPool(*certs);
  Client trusted = MakeClient(*srv, testing::kS3TestSecret, std::make_shared<Transport>());
  auto h = trusted.HeadObject("bkt", "k");
  EXPECT_FALSE(h.error) << h.error.Text();
  EXPECT_EQ(h.value.ContentLength, 11);
}

TEST(S3Credentials, InstanceRoleAndAssumedRole) {
  auto srv = StartServer();
  srv->PutObject("bkt", "k", "v");
  // One server plays metadata service, token service and S3. The static key variables are unset so
  // that DefaultCredentials falls through to the instance role.
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", srv->Endpoint().c_str(), 1);
  setenv("AWS_ENDPOINT_URL_STS", srv->Endpoint().c_str(), 1);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  auto t = std::make_shared<Transport>();

  // No role on the machine: the fetch fails with a code of its own.
  auto none = InstanceRoleCredentials(t)->Get();
  EXPECT_TRUE(none.second);

  srv->SetInstanceRole("brimlet-node");
  auto role = InstanceRoleCredentials(t);
  auto [rc, rerr] = role->Get();
  ASSERT_FALSE(rerr) << rerr.Text();
  // Keys that begin with "ASIA" are temporary ones, valid only together with their session token.
  EXPECT_EQ(rc.AccessKeyID.rfind("ASIA", 0), 0u);
  EXPECT_FALSE(rc.SessionToken.empty());
  ClientConfig cfg{srv->Endpoint(), "r", role, t};
  EXPECT_FALSE(Client(cfg).HeadObject("bkt", "k").error);

  // A role the service does not grant is refused; a granted one works
  // with its session token.
  auto denied = AssumeRoleCredentials("arn:aws:iam::1:role/none", DefaultCredentials(t), t)->Get();
  // The base credentials here are the instance role's. The refused call is logged as well and
  // counts towards the two AssumeRole requests expected below.
  EXPECT_EQ(denied.second.code, "AccessDenied");
  srv->AllowRole("arn:aws:iam::1:role/brimlet");
  auto assumed = AssumeRoleCredentials("arn:aws:iam::1:role/brimlet",
                                       StaticCredentials(testing::kS3TestKey, testing::kS3TestSecret), t);
  ClientConfig acfg{srv->Endpoint(), "r", assumed, t};
  Client ac(acfg);
  auto h = ac.HeadObject("bkt", "k");
  EXPECT_FALSE(h.error) << h.error.Text();
  auto heads = srv->Log("HeadObject");
  ASSERT_FALSE(heads.empty());
  // back() is the request of the assumed-role client, as the instance-role client sent its HEAD
  // earlier. Without the token header the temporary key could not be accepted.
  EXPECT_TRUE(heads.back().headers.count("x-amz-security-token"));
  EXPECT_EQ(srv->Log("AssumeRole").size(), 2u);
  // Cached: a second request does not ask again.
  EXPECT_FALSE(ac.HeadObject("bkt", "k").error);
  EXPECT_EQ(srv->Log("AssumeRole").size(), 2u);
  unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  unsetenv("AWS_ENDPOINT_URL_STS");
}

// The independent peer checks the signatures; the test server may share
// the signer and alone proves nothing about them.
TEST(S3Peer, IndependentPeerAcceptsTheRequests) {
  auto peer = testing::S3Peer::Start({"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  ClientConfig cfg;
  cfg.endpoint = (*peer)->Endpoint();
  cfg.region = "custom-signing-region";
  cfg.credentials = StaticCredentials(testing::kS3PeerKey, testing::kS3PeerSecret);
  cfg.transport = std::make_shared<Transport>();
  Client c(cfg);
  const std::vector<std::string> keys = {"dir/with blank", "dir/plus+eq=tilde~",
                                         "dir/t\xc3\xa9st \xe6\x97\xa5", "dir/sub/x", "top"};
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    PutOptions po;
    po.ContentType = "application/octet-stream";
    po.Metadata["brimlet-mtime"] = "2026-12-15T08:30:00.25Z";
    ASSERT_FALSE(c.PutObject("bkt", k, "0123456789" + k, po).error);
    auto h = c.HeadObject("bkt", k);
    ASSERT_FALSE(h.error) << h.error.Text();
    EXPECT_EQ(h.value.Metadata["brimlet-mtime"], "2026-12-15T08:30:00.25Z");
    EXPECT_EQ(h.value.ContentLength, static_cast<int64_t>(10 + k.size()));
    char buf[3];
    // Bytes 2 to 4 of the leading digits, both ends included, are "234" for every key.
    auto g = c.GetObject("bkt", k, "bytes=2-4", buf);
    ASSERT_FALSE(g.error) << g.error.Text();
    EXPECT_EQ(std::string(buf, g.value.Bytes), "234");
  }
  EXPECT_EQ(c.HeadObject("bkt", "dir/none").error.code, "NotFound");
  // One key a page: continuation tokens go back and forth.
  ListOptions lo;
  lo.Prefix = "dir/";
  lo.Delimiter = "/";
  lo.MaxKeys = 1;
  std::vector<std::string> seen;
  // Four entries at one a page need at least four rounds. The bound of ten ends the loop if the
  // token stops moving the listing forward.
  for (int guard = 0; guard < 10; ++guard) {
    auto r = c.ListObjectsV2("bkt", lo);
    ASSERT_FALSE(r.error) << r.error.Text();
    for (auto& o : r.value.Contents) seen.push_back(o.Key);
    for (auto& p : r.value.CommonPrefixes) seen.push_back(p);
    if (!r.value.IsTruncated) break;
    lo.ContinuationToken = r.value.NextContinuationToken;
  }
  // The peer may repeat a common prefix on the page after it.
  std::sort(seen.begin(), seen.end());
  // unique drops only equal neighbours, so the sort has to come first.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"dir/plus+eq=tilde~", "dir/sub/",
                                            "dir/t\xc3\xa9st \xe6\x97\xa5", "dir/with blank"}));
  // Multipart.
  auto up = c.CreateMultipartUpload("bkt", "big", {});
  ASSERT_FALSE(up.error) << up.error.Text();
  std::string a(5u << 20, 'a'), b(100, 'b');
  auto p1 = c.UploadPart("bkt", "big", up.value, 1, a);
  auto p2 = c.UploadPart("bkt", "big", up.value, 2, b);
  ASSERT_FALSE(p1.error || p2.error) << p1.error.Text() << p2.error.Text();
  auto done = c.CompleteMultipartUpload("bkt", "big", up.value, {{1, p1.value, 0}, {2, p2.value, 0}});
  ASSERT_FALSE(done.error) << done.error.Text();
  EXPECT_EQ(c.HeadObject("bkt", "big").value.ContentLength, static_cast<int64_t>(a.size() + b.size()));
  for (const auto& k : keys) EXPECT_FALSE(c.DeleteObject("bkt", k).error);
  // A wrong secret is refused by the peer.
  cfg.credentials = StaticCredentials(testing::kS3PeerKey, "wrong");
  auto refused = Client(cfg).PutObject("bkt", "x", "y", {});
  EXPECT_EQ(refused.error.code, "SignatureDoesNotMatch") << refused.error.Text();
}

}  // namespace
}  // namespace brimlet::xfer::s3
