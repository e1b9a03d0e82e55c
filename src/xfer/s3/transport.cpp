/*
 * Performs single blocking HTTP/1.1 requests through libcurl, reusing easy handles so that their
 * connections stay open between requests. Do takes a handle from an idle list guarded by a mutex,
 * resets and configures it, runs the transfer and puts the handle back. While curl runs, its
 * callbacks share one Exchange on Do's stack, through which they feed the request body and fill in
 * the response. Root certificates are kept as PEM text, cached under a second mutex and rebuilt
 * when the trust pool changes.
 */
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "certificate/certificate.h"
#include "xfer/s3/client.h"

namespace brimlet::xfer::s3 {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // TLS writes to a peer that has gone raise SIGPIPE, which would end the
    // process; curl leaves it alone under CURLOPT_NOSIGNAL (which threads
    // need). A disposition the process chose itself is kept.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

// A certificate that cannot be written is skipped, so the result may hold fewer than the pool, or
// be empty.
std::string PEMOf(const certificate::CertList& pool) {
  std::string out;
  for (const auto& cert : pool) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) continue;
    if (PEM_write_bio_X509(bio, cert.get()) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      // The bytes belong to the BIO, so they are copied out before BIO_free.
      out.append(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  return out;
}

// State of one request, handed to every callback as its user pointer. Do fills the members up to
// stall by position, so their order matters; moved starts at the present, so the stall clock runs
// from before the connection is made.
struct Exchange {
  const HTTPRequest* req;
  HTTPResponse* resp;
  size_t sent = 0;
  size_t max_body;
  size_t max_error_body;
  std::chrono::steady_clock::duration stall;
  std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
  curl_off_t dl = 0, ul = 0;
};

// Ends a transfer on which no byte has moved either way for the stall
// time-out; curl's own low-speed check averages over seconds and misses a
// body that stops half-way.
int Progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  if (dlnow != x->dl || ulnow != x->ul) {
    x->dl = dlnow;
    x->ul = ulnow;
    x->moved = now;
    return 0;
  }
  if (now - x->moved > x->stall) {
    x->resp->stalled = true;
    // Any non-zero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK; the stalled
    // flag tells this case from others with that code.
    return 1;
  }
  return 0;
}

// Hands out the next piece of the request body; a result of 0 tells curl the body has ended. With
// 100000 bytes and a 65536-byte buffer, the calls give 65536, 34464, then 0.
size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t left = x->req->body.size() - x->sent;
  size_t k = std::min(left, size * n);
  std::memcpy(buf, x->req->body.data() + x->sent, k);
  x->sent += k;
  return k;
}

// Only a 2xx body goes to the caller's buffer; an error body is collected in r.body, so error text
// never lands among object data. A result other than the byte count offered makes curl fail the
// transfer.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t k = size * n;
  HTTPResponse& r = *x->resp;
  bool success = r.status >= 200 && r.status < 300;
  if (success && x->req->to_buffer) {
    size_t room = x->req->into.size() - r.into_bytes;
    // The part that fits is kept: with 8 of 10 bytes filled and 5 arriving, 2 are copied and
    // overflow is set.
    if (k > room) {
      std::memcpy(x->req->into.data() + r.into_bytes, data, room);
      r.into_bytes += room;
      r.overflow = true;
      return 0;  // ends the transfer: what is left is never read
    }
    std::memcpy(x->req->into.data() + r.into_bytes, data, k);
    r.into_bytes += k;
    return k;
  }
  size_t limit = success ? x->max_body : x->max_error_body;
  // Here the chunk that would pass the limit is dropped whole, unlike the buffer case above.
  if (r.body.size() + k > limit) {
    r.overflow = true;
    return 0;
  }
  r.body.append(data, k);
  return k;
}

// Curl calls this once for each complete header line, which is not null-terminated. Each path
// returns the full count, since anything else would abort the transfer.
size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  HTTPResponse& r = *x->resp;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 100 Continue, say) starts the headers over.
    r.headers.clear();
    r.headers_done = false;
    size_t sp = line.find(' ');
    // In "HTTP/1.1 206 Partial Content" the first space is at 8, so the three characters from 9
    // give 206.
    r.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    // The blank line after an interim 1xx reply does not count as the end of the headers.
    if (r.status >= 200) r.headers_done = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto [it, fresh] = r.headers.try_emplace(name, value);
  // Repeated headers are joined in order of arrival: "a" then "b" becomes "a,b".
  if (!fresh) it->second.append(",").append(value);
  return size * n;
}

}  // namespace

// Names are stored in lower case, so the argument must be too. An absent header and an empty one
// both give an empty string.
std::string HTTPResponse::Header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

Transport::Transport(TransportOptions o) : opts_(std::move(o)) {
  GlobalInit();
  if (!opts_.ca_pem.empty()) ca_pem_ = std::make_shared<const std::string>(opts_.ca_pem);
}

// Roots given in the options win and never change. Otherwise the PEM is rebuilt when the pool's
// sequence of certificate pointers differs from the last one seen; a request still holding the
// former string keeps it alive.
std::shared_ptr<const std::string> Transport::CAPem() {
  std::lock_guard<std::mutex> lock(ca_mu_);
  if (!opts_.ca_pem.empty()) return ca_pem_;
  certificate::CertList pool = certificate::TrustPool();
  std::vector<const void*> seen;
  seen.reserve(pool.size());
  for (const auto& c : pool) seen.push_back(c.get());
  if (!ca_pem_ || seen != ca_seen_) {
    ca_pem_ = std::make_shared<const std::string>(PEMOf(pool));
    ca_seen_ = std::move(seen);
  }
  return ca_pem_;
}

Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

std::shared_ptr<Transport> Transport::Shared() {
  static std::shared_ptr<Transport> shared = std::make_shared<Transport>();
  return shared;
}

void* Transport::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// Closes the handle, and its connections with it, when reuse is off or the idle list is full.
void Transport::Give(void* h) {
  if (!h) return;
  if (opts_.reuse_connections) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < opts_.max_idle_handles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

HTTPResponse Transport::Do(const HTTPRequest& req) {
  HTTPResponse resp;
  if (req.deadline && std::chrono::steady_clock::now() >= *req.deadline) {
    resp.curl_code = CURLE_ABORTED_BY_CALLBACK;
    resp.curl_text = "request deadline passed";
    return resp;
  }
  // The handle goes back to the pool on every way out.
  struct Held {
    Transport* t;
    CURL* h;
    ~Held() { t->Give(h); }
  } held{this, static_cast<CURL*>(Take())};
  CURL* h = held.h;
  if (!h) {
    resp.curl_code = CURLE_FAILED_INIT;
    resp.curl_text = "no curl handle";
    return resp;
  }
  // Clears the last request's options, including pointers to that call's locals, but keeps live
  // connections.
  curl_easy_reset(h);
  Exchange x{&req, &resp, 0, opts_.max_body, opts_.max_error_body, opts_.stall_timeout};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Without this curl would collapse "/../" and "/./" in the path and ask for a different object
  // key.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *req.deadline - std::chrono::steady_clock::now());
    // At least 1, because curl takes 0 as no time-out: 400 microseconds left would round down to
    // 0.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  if (!opts_.reuse_connections) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Held until the request is done: curl reads the roots in place.
  std::shared_ptr<const std::string> ca;
  if (req.url.starts_with("https:")) ca = CAPem();
  if (ca && !ca->empty()) {
    curl_blob blob{const_cast<char*>(ca->data()), ca->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  curl_slist* hdrs = nullptr;
  for (const auto& [n, v] : req.headers) hdrs = curl_slist_append(hdrs, (n + ": " + v).c_str());
  // No 100-continue round trip, no headers the signature does not cover.
  hdrs = curl_slist_append(hdrs, "Expect:");
  hdrs = curl_slist_append(hdrs, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Large parts go out in large writes.
    if (req.body.size() > (1u << 20)) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
    // The upload setup above makes a PUT; only the verb is replaced, so both methods send their
    // body through ReadBody.
    if (req.method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);

  CURLcode rc = curl_easy_perform(h);
  // Curl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(hdrs);
  long connects = 0;
  // Zero means that the request went over a connection already open.
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  resp.connects = connects;
  connections_ += connects;
  resp.curl_code = rc;
  // An HTTP error status such as 404 still gives CURLE_OK, so callers must look at status as well.
  if (rc != CURLE_OK) resp.curl_text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return resp;
}

}  // namespace brimlet::xfer::s3
