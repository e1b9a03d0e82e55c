/*
 * Speaks the S3 REST protocol on top of the HTTP transport. An operation describes its request as
 * a Call; Send fetches credentials, has Prepare build and sign the request, performs it and
 * repeats it after passing failures, and SendXML also parses the answer for operations that are
 * answered with a document. Failures come back as S3Error values, made from the service's answer,
 * from the transport's result or from a document that can't be read. An operation may fail after
 * filling part of its result, so a caller must test the error before it uses the value.
 */
#include "xfer/s3/client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "xfer/s3/xml.h"

namespace brimlet::xfer::s3 {

// Code "NoSuchKey", message "gone" and status 404 give "NoSuchKey: gone (status code: 404)". With
// code or message empty the colon goes too, and a status of 0 adds no suffix.
std::string S3Error::Text() const {
  std::string s = code.empty() ? message : (message.empty() ? code : code + ": " + message);
  if (status > 0) s += " (status code: " + std::to_string(status) + ")";
  return s;
}

// Sets `failed` apart from the texts, so an error whose code came in empty is still marked as one.
S3Error S3Error::Make(std::string code, std::string message, int status) {
  S3Error e;
  e.failed = true;
  e.code = std::move(code);
  e.message = std::move(message);
  e.status = status;
  return e;
}

namespace {

// Supplies the wording when an answer has no error document to quote. An unlisted status such as
// 418 reads "Status 418".
std::string StatusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status " + std::to_string(status);
  }
}

// Turns a status text into the shape of an S3 error code: "Not Found" becomes "NotFound".
std::string NoBlanks(std::string s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

// Decides whether Send repeats a request by itself. An answer whose headers did not arrive is not
// repeated here, so a refused connection goes straight to the caller. "SlowDown" is matched by its
// code, whatever status came with it.
bool RetriableAnswer(const HTTPResponse& r, const S3Error& e) {
  if (!r.headers_done) return false;
  return r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504 ||
         r.status == 429 || e.code == "SlowDown";
}

// An absent or malformed time gives no value instead of an error, so one odd timestamp doesn't
// fail a whole listing.
std::optional<structs::Time> ParseISOTime(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto t = structs::ParseRFC3339(s);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Empty text yields 0 without an error, which lets a missing element pass; a caller that must tell
// missing from 0 has to test the text itself. Trailing characters, as in "12x", and numbers too
// large for the type are errors.
Outcome<int64_t> ParseInt(const std::string& s) {
  Outcome<int64_t> o;
  if (s.empty()) return o;
  char* end = nullptr;
  // strtoll reports overflow through errno and doesn't clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != 0 || errno != 0)
    o.error = S3Error::Make("SerializationError", "not a number: " + s);
  o.value = v;
  return o;
}

// Decodes an answer document; a failure is "SerializationError".
std::pair<std::unique_ptr<XMLNode>, S3Error> Document(const HTTPResponse& r) {
  auto doc = ParseXML(r.body);
  if (!doc.ok())
    return {nullptr, S3Error::Make("SerializationError",
                                   "failed to decode answer: " + doc.error(), r.status)};
  return {std::move(std::move(doc).value()), S3Error{}};
}

// Shared by PutObject and CreateMultipartUpload, since S3 fixes these properties of a multipart
// object when the upload is created, not with its parts. An empty option sends no header and
// leaves the choice to the service.
void PutHeaders(std::vector<std::pair<std::string, std::string>>& h, const PutOptions& o) {
  if (!o.ContentType.empty()) h.emplace_back("Content-Type", o.ContentType);
  for (const auto& [k, v] : o.Metadata) h.emplace_back("x-amz-meta-" + k, v);
  if (!o.StorageClass.empty()) h.emplace_back("x-amz-storage-class", o.StorageClass);
  if (!o.ACL.empty()) h.emplace_back("x-amz-acl", o.ACL);
  if (!o.ServerSideEncryption.empty())
    h.emplace_back("x-amz-server-side-encryption", o.ServerSideEncryption);
  if (!o.KMSKeyID.empty())
    h.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", o.KMSKeyID);
}

}  // namespace

// Reads dates of the form "Sun, 06 Nov 1994 08:49:37 GMT"; anything else gives no value.
std::optional<structs::Time> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  while (*end == ' ') ++end;
  // strptime stopped ahead of the zone, so the rest is checked by hand. timegm takes the fields as
  // UTC, hence another zone is refused instead of being read as a wrong time.
  if (std::strcmp(end, "GMT") != 0 && std::strcmp(end, "UTC") != 0 && *end != 0)
    return std::nullopt;
  return structs::Time::Unix(timegm(&tm));
}

// Builds the error for an answer with a failing status. A HEAD answer has no body by the rules of
// HTTP, so its code comes from the status: 404 gives code "NotFound" and message "Not Found".
S3Error ErrorFromAnswer(const HTTPResponse& r, bool head) {
  std::string text = StatusText(r.status);
  if (head || r.body.empty()) return S3Error::Make(NoBlanks(text), text, r.status);
  auto doc = ParseXML(r.body);
  // A body that isn't XML, or has no Code, such as a proxy's HTML page, still keeps its HTTP
  // status in the error, so RetriableAnswer can go on to repeat a 503.
  if (!doc.ok() || (*doc)->ChildText("Code").empty())
    return S3Error::Make("SerializationError",
                         "failed to decode error answer: " + (doc.ok() ? "no code" : doc.error()),
                         r.status);
  return S3Error::Make((*doc)->ChildText("Code"), (*doc)->ChildText("Message"), r.status);
}

// Sorts a failed transfer into an error code. The stall flag is tested ahead of curl's code, so a
// stalled transfer is a "ResponseTimeout" whatever curl ended with.
S3Error ErrorFromTransport(const HTTPResponse& r) {
  std::string text = r.curl_text;
  if (r.stalled) return S3Error::Make("ResponseTimeout", "no data moved: " + text, r.status);
  switch (r.curl_code) {
    case CURLE_OPERATION_TIMEDOUT:
      return S3Error::Make("ResponseTimeout", "timeout: " + text, r.status);
    case CURLE_ABORTED_BY_CALLBACK:
      return S3Error::Make("RequestCanceled", "request canceled: " + text);
    default:
      break;
  }
  // Whether the headers arrived divides the remaining failures: before them there is no status to
  // report, after them the answer broke off and its status is kept.
  if (!r.headers_done) return S3Error::Make("RequestError", "send request failed: " + text);
  return S3Error::Make("ReadError", "failed to read answer: " + text, r.status);
}

// Splits the endpoint once into the parts that URL and Prepare reuse. Scheme HTTP, host h, port 80
// and path /base/ become scheme_ "http", host_ "h" and base_path_ "/base".
Client::Client(ClientConfig c) : cfg_(std::move(c)) {
  transport_ = cfg_.transport ? cfg_.transport : Transport::Shared();
  std::string_view ep = cfg_.endpoint;
  size_t sep = ep.find("://");
  if (sep == std::string_view::npos) {
    // No scheme: the SDKs' default, HTTPS.
    scheme_ = "https";
  } else {
    scheme_ = std::string(ep.substr(0, sep));
    // The default port checks below compare with lower-case names. The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    for (char& ch : scheme_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ep.remove_prefix(sep + 3);
  }
  size_t slash = ep.find('/');
  host_ = std::string(ep.substr(0, slash));
  // Trailing slashes are then dropped, because URL puts its own slash before the bucket and a
  // doubled one would name a different path.
  if (slash != std::string_view::npos) base_path_ = std::string(ep.substr(slash));
  while (!base_path_.empty() && base_path_.back() == '/') base_path_.pop_back();
  // The Host header as signed: the default port of the scheme is left out.
  if ((scheme_ == "http" && host_.ends_with(":80")) ||
      (scheme_ == "https" && host_.ends_with(":443")))
    host_ = host_.substr(0, host_.rfind(':'));
}

// Addresses the bucket in the path, after the base path, and not in the host name, so host_ serves
// for requests to all buckets.
std::string Client::URL(const std::string& bucket, const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string url = scheme_ + "://" + host_ + base_path_ + "/" + URIEncode(bucket, false);
  // An empty key leaves the address of the bucket itself, which is what a listing asks for.
  if (!key.empty()) url += "/" + URIEncode(key, true);
  for (size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? "?" : "&";
    url += URIEncode(query[i].first, false);
    // "uploads" with an empty value is written bare, as "?uploads"; another name with an empty
    // value keeps its equals sign, as in "prefix=".
    if (!query[i].second.empty() || query[i].first != "uploads")
      url += "=" + URIEncode(query[i].second, false);
  }
  return url;
}

// Builds one signed request. The time goes into the signature, so Send calls this again for each
// attempt instead of reusing an earlier request.
HTTPRequest Client::Prepare(const std::string& method, const std::string& bucket,
                            const std::string& key,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body, const Credentials& creds,
                            std::chrono::system_clock::time_point now) {
  HTTPRequest req;
  req.method = method;
  req.url = URL(bucket, key, query);
  req.body = body;
  size_t q = req.url.find('?');
  // Skips the scheme and its "://" so that the slash found is the one after the host. URL puts a
  // slash there even without a base path, so the search succeeds. Path and query are cut from the
  // finished URL so that what is signed matches what is sent.
  size_t path_start = req.url.find('/', scheme_.size() + 3);
  SignInput in;
  in.method = method;
  in.path = req.url.substr(path_start, q == std::string::npos ? std::string::npos : q - path_start);
  in.query = q == std::string::npos ? "" : req.url.substr(q + 1);
  in.headers = headers;
  in.headers.emplace_back("host", host_);
  // An empty body takes the ready constant and spares the hash.
  in.payload_hash = body.empty() ? std::string(kEmptySHA256) : HexSHA256(body);
  in.headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  SignOutput sig = signer_.Sign(in, creds, cfg_.region, "s3", now);
  // Sign has read these headers by now, so they can be moved. The date, the token and the
  // signature itself are added behind them.
  req.headers = std::move(in.headers);
  req.headers.emplace_back("X-Amz-Date", sig.amz_date);
  if (!creds.SessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  req.headers.emplace_back("Authorization", sig.authorization);
  return req;
}

// Sends a call whose answer is a document. The document is null whenever an error is returned, so
// callers look at the error first.
Client::Answered Client::SendXML(const Call& c) {
  auto [r, err] = Send(c);
  if (err) return {nullptr, r.status, err};
  auto [doc, derr] = Document(r);
  return {std::move(doc), r.status, derr};
}

// The common path of the operations. It returns the last answer together with its error;
// credentials are fetched once, ahead of the loop, and shared by the attempts.
std::pair<HTTPResponse, S3Error> Client::Send(const Call& c) {
  auto [creds, cerr] = cfg_.credentials ? cfg_.credentials->Get()
                                        : std::pair<Credentials, S3Error>{};
  if (cerr) return {HTTPResponse{}, cerr};
  HTTPResponse r;
  S3Error err;
  // Attempts count from 0, so internal_retries of 2 allows up to three requests.
  for (int attempt = 0;; ++attempt) {
    HTTPRequest req = Prepare(c.method, c.bucket, c.key, c.query, c.headers, c.body, creds,
                              std::chrono::system_clock::now());
    req.into = c.into;
    req.to_buffer = c.to_buffer;
    req.deadline = c.deadline;
    r = transport_->Do(req);
    err = {};
    // Tested ahead of curl's result, so that a success cut off at the limit isn't reported as a
    // transport failure. An overflowing answer with another status falls through to the error
    // handling below.
    if (r.overflow && r.status >= 200 && r.status < 300) {
      // A buffer's overflow is the caller's to judge; an answer document
      // past the limit is refused, never read on.
      if (!c.to_buffer)
        err = S3Error::Make("SerializationError", "answer larger than " +
                                std::to_string(transport_->Options().max_body) + " bytes", r.status);
      return {std::move(r), err};
    }
    if (r.curl_code != CURLE_OK) {
      err = ErrorFromTransport(r);
    } else if (r.status >= 300) {
      // Redirects count as failures too: a 301 reaches the caller as an error and isn't followed
      // here.
      err = ErrorFromAnswer(r, c.method == "HEAD");
    }
    if (!err || attempt >= cfg_.internal_retries || !RetriableAnswer(r, err)) break;
    // The pause doubles with each attempt: a setting of 100 ms waits 100, then 200, then 400 ms.
    std::this_thread::sleep_for(cfg_.internal_retry_pause * (1 << attempt));
  }
  return {std::move(r), err};
}

// Reads an object's properties from the answer's headers, without its content.
Outcome<ObjectHead> Client::HeadObject(const std::string& bucket, const std::string& key,
                                       Deadline d) {
  Outcome<ObjectHead> o;
  auto [r, err] = Send({"HEAD", bucket, key, {}, {}, {}, {}, d});
  if (err) {
    o.error = err;
    return o;
  }
  ObjectHead& h = o.value;
  // ParseInt takes an empty text for 0, so the header is also tested for presence; without it
  // ContentLength keeps its initial value and isn't set to a false 0.
  if (auto n = ParseInt(r.Header("content-length")); !n.error && !r.Header("content-length").empty())
    h.ContentLength = n.value;
  if (auto lm = r.Header("last-modified"); !lm.empty()) h.LastModified = ParseHTTPDate(lm);
  h.ETag = r.Header("etag");
  h.StorageClass = r.Header("x-amz-storage-class");
  h.ContentType = r.Header("content-type");
  // The prefix is 11 characters long, so "x-amz-meta-owner" is stored as "owner". The comparison
  // is case-sensitive and relies on header names in lower case.
  for (const auto& [name, value] : r.headers)
    if (name.starts_with("x-amz-meta-")) h.Metadata[name.substr(11)] = value;
  return o;
}

// Reads an object, or the part named by a range such as "bytes=0-99", straight into the caller's
// buffer. A body too large for the buffer is not an error here: Overflow is set, and the caller
// has to look at it. With a range, ContentLength is the length of that part, not of the object.
Outcome<GetResult> Client::GetObject(const std::string& bucket, const std::string& key,
                                     const std::string& range, std::span<char> into, Deadline d) {
  Outcome<GetResult> o;
  std::vector<std::pair<std::string, std::string>> headers;
  if (!range.empty()) headers.emplace_back("Range", range);
  auto [r, err] = Send({"GET", bucket, key, {}, headers, {}, into, d, true});
  if (err) {
    o.error = err;
    return o;
  }
  o.value.Bytes = r.into_bytes;
  o.value.Overflow = r.overflow;
  if (auto lm = r.Header("last-modified"); !lm.empty()) o.value.LastModified = ParseHTTPDate(lm);
  if (auto n = ParseInt(r.Header("content-length")); !n.error && !r.Header("content-length").empty())
    o.value.ContentLength = n.value;
  return o;
}

// Stores a whole object in one request. The value is the ETag header as the service sent it.
Outcome<std::string> Client::PutObject(const std::string& bucket, const std::string& key,
                                       std::string_view body, const PutOptions& po, Deadline d) {
  Outcome<std::string> o;
  std::vector<std::pair<std::string, std::string>> headers;
  PutHeaders(headers, po);
  auto [r, err] = Send({"PUT", bucket, key, {}, headers, body, {}, d});
  if (err) o.error = err;
  else o.value = r.Header("etag");
  return o;
}

// S3 also reports success for a key that doesn't exist, so true doesn't prove that there was an
// object to delete.
Outcome<bool> Client::DeleteObject(const std::string& bucket, const std::string& key, Deadline d) {
  Outcome<bool> o;
  auto [r, err] = Send({"DELETE", bucket, key, {}, {}, {}, {}, d});
  o.error = err;
  o.value = !err;
  return o;
}

// Fetches one page of a listing. While IsTruncated is set, the caller asks again with
// NextContinuationToken as its ContinuationToken. With a delimiter, keys that share a part up to
// it are folded into CommonPrefixes.
Outcome<ListResult> Client::ListObjectsV2(const std::string& bucket, const ListOptions& lo,
                                          Deadline d) {
  Outcome<ListResult> o;
  std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}};
  if (!lo.ContinuationToken.empty()) q.emplace_back("continuation-token", lo.ContinuationToken);
  if (!lo.Delimiter.empty()) q.emplace_back("delimiter", lo.Delimiter);
  q.emplace_back("encoding-type", "url");
  if (lo.MaxKeys > 0) q.emplace_back("max-keys", std::to_string(lo.MaxKeys));
  q.emplace_back("prefix", lo.Prefix);
  if (!lo.StartAfter.empty()) q.emplace_back("start-after", lo.StartAfter);
  auto [doc, status, err] = SendXML({"GET", bucket, "", q, {}, {}, {}, d});
  if (err) {
    o.error = err;
    return o;
  }
  // Without this check a well-formed document of another kind would pass for an empty listing.
  if (doc->name != "ListBucketResult") {
    o.error = S3Error::Make("SerializationError", "unexpected answer <" + doc->name + ">", status);
    return o;
  }
  // With encoding-type=url, keys and prefixes come percent-encoded, so
  // that control characters survive XML.
  bool url_encoded = doc->ChildText("EncodingType") == "url";
  // Decodes only if the answer says it is encoded. A service that ignores the request's
  // encoding-type may hold a key literally named "a%20b", which must stay as it is.
  auto decode = [&](const std::string& s) -> std::string {
    if (!url_encoded) return s;
    int n = 0;
    char* p = curl_easy_unescape(nullptr, s.c_str(), static_cast<int>(s.size()), &n);
    // The length from curl is used because a decoded zero byte would otherwise end the string
    // early. If curl can't decode the text, it is kept as it came.
    std::string out = p ? std::string(p, static_cast<size_t>(n)) : s;
    curl_free(p);
    return out;
  };
  ListResult& lr = o.value;
  lr.IsTruncated = doc->ChildText("IsTruncated") == "true";
  lr.NextContinuationToken = doc->ChildText("NextContinuationToken");
  if (const XMLNode* kc = doc->Child("KeyCount")) {
    auto n = ParseInt(kc->text);
    if (n.error) {
      o.error = n.error;
      return o;
    }
    lr.KeyCount = n.value;
  }
  for (const XMLNode* c : doc->Children("Contents")) {
    ListedObject obj;
    obj.Key = decode(c->ChildText("Key"));
    // A missing Size reads as 0, while a malformed one fails the page, with the entries gathered
    // so far left in the value.
    auto n = ParseInt(c->ChildText("Size"));
    if (n.error) {
      o.error = n.error;
      return o;
    }
    obj.Size = n.value;
    obj.LastModified = ParseISOTime(c->ChildText("LastModified"));
    obj.StorageClass = c->ChildText("StorageClass");
    obj.ETag = c->ChildText("ETag");
    lr.Contents.push_back(std::move(obj));
  }
  for (const XMLNode* p : doc->Children("CommonPrefixes"))
    lr.CommonPrefixes.push_back(decode(p->ChildText("Prefix")));
  return o;
}

// Opens a multipart upload and returns its id, which UploadPart, ListParts,
// CompleteMultipartUpload and AbortMultipartUpload need to name it.
Outcome<std::string> Client::CreateMultipartUpload(const std::string& bucket,
                                                   const std::string& key, const PutOptions& po,
                                                   Deadline d) {
  Outcome<std::string> o;
  std::vector<std::pair<std::string, std::string>> headers;
  PutHeaders(headers, po);
  auto [doc, status, err] = SendXML({"POST", bucket, key, {{"uploads", ""}}, headers, {}, {}, d});
  if (err) {
    o.error = err;
    return o;
  }
  o.value = doc->ChildText("UploadId");
  // Without an id the upload could be neither continued nor aborted, so an empty one is a failure.
  if (o.value.empty()) o.error = S3Error::Make("SerializationError", "no upload id in answer", status);
  return o;
}

// Sends one part and returns its ETag, which the caller must keep, because the completion names it
// for each part. S3 numbers parts from 1, and sending a number again replaces that part.
Outcome<std::string> Client::UploadPart(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id, int64_t part_number,
                                        std::string_view body, Deadline d) {
  Outcome<std::string> o;
  auto [r, err] = Send({"PUT", bucket, key,
                        {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                        {}, body, {}, d});
  if (err) o.error = err;
  else o.value = r.Header("etag");
  return o;
}

// Joins the uploaded parts into the object. The list is written in the order given, and S3
// requires ascending part numbers, so the caller has to sort it.
Outcome<bool> Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& upload_id,
                                              const std::vector<Part>& parts, Deadline d) {
  Outcome<bool> o;
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const Part& p : parts) {
    // ETags usually come with their quotes, and are escaped to keep the body well-formed.
    body += "<Part><ETag>" + XMLEscape(p.ETag) + "</ETag><PartNumber>" +
            std::to_string(p.PartNumber) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  // A completion can fail after a 200: the error document then comes in
  // the body.
  auto [doc, status, err] = SendXML({"POST", bucket, key, {{"uploadId", upload_id}},
                                     {{"Content-Type", "application/xml"}}, body, {}, d});
  if (err) {
    o.error = err;
    return o;
  }
  // Send saw a success status and returned no error, so this failure wasn't repeated there, and
  // the status it carries is that of the success.
  if (doc->name == "Error") {
    o.error = S3Error::Make(doc->ChildText("Code"), doc->ChildText("Message"), status);
    return o;
  }
  o.value = true;
  return o;
}

// Copies within one bucket on the service's side, so the content doesn't pass through this client.
// The directive makes the copy keep the metadata of its source.
Outcome<std::string> Client::CopyObject(const std::string& bucket, const std::string& from,
                                        const std::string& to, Deadline d) {
  Outcome<std::string> o;
  std::vector<std::pair<std::string, std::string>> headers{
      {"x-amz-copy-source", "/" + URIEncode(bucket, false) + "/" + URIEncode(from, true)},
      {"x-amz-metadata-directive", "COPY"}};
  // As with a completion, a copy can fail after a 200.
  auto [doc, status, err] = SendXML({"PUT", bucket, to, {}, headers, {}, {}, d});
  if (err) {
    o.error = err;
    return o;
  }
  // Only the expected root counts as a finished copy; an error document is unpacked into its own
  // code and message.
  if (doc->name != "CopyObjectResult") {
    o.error = doc->name == "Error"
                  ? S3Error::Make(doc->ChildText("Code"), doc->ChildText("Message"), status)
                  : S3Error::Make("SerializationError", "unexpected answer <" + doc->name + ">", status);
    return o;
  }
  o.value = doc->ChildText("ETag");
  return o;
}

// Discards an upload together with its stored parts. An id the service doesn't know comes back as
// an error for the caller to judge.
Outcome<bool> Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id, Deadline d) {
  Outcome<bool> o;
  auto [r, err] = Send({"DELETE", bucket, key, {{"uploadId", upload_id}}, {}, {}, {}, d});
  o.error = err;
  o.value = !err;
  return o;
}

// Fetches one page of the parts numbered above the marker; 0 starts at the beginning. If a page
// holds parts 1 and 2 and is truncated, its next marker is 2, and passing that as the marker goes
// on from part 3.
Outcome<PartsPage> Client::ListParts(const std::string& bucket, const std::string& key,
                                     const std::string& upload_id, int64_t marker,
                                     int64_t max_parts, Deadline d) {
  Outcome<PartsPage> o;
  std::vector<std::pair<std::string, std::string>> q;
  if (max_parts > 0) q.emplace_back("max-parts", std::to_string(max_parts));
  if (marker > 0) q.emplace_back("part-number-marker", std::to_string(marker));
  q.emplace_back("uploadId", upload_id);
  auto [doc, status, err] = SendXML({"GET", bucket, key, q, {}, {}, {}, d});
  if (err) {
    o.error = err;
    return o;
  }
  PartsPage& pg = o.value;
  pg.IsTruncated = doc->ChildText("IsTruncated") == "true";
  // The last page may lack this element; it then reads as 0, which does no harm as long as the
  // page isn't truncated.
  auto next = ParseInt(doc->ChildText("NextPartNumberMarker"));
  if (next.error) {
    o.error = next.error;
    return o;
  }
  pg.NextPartNumberMarker = next.value;
  for (const XMLNode* p : doc->Children("Part")) {
    Part part;
    auto n = ParseInt(p->ChildText("PartNumber"));
    auto s = ParseInt(p->ChildText("Size"));
    if (n.error || s.error) {
      o.error = n.error ? n.error : s.error;
      return o;
    }
    part.PartNumber = n.value;
    part.Size = s.value;
    part.ETag = p->ChildText("ETag");
    pg.Parts.push_back(std::move(part));
  }
  // A truncated page that names no next marker would page forever.
  if (pg.IsTruncated && pg.NextPartNumberMarker <= marker)
    o.error = S3Error::Make("SerializationError", "truncated part list without a next marker", status);
  return o;
}

}  // namespace brimlet::xfer::s3
