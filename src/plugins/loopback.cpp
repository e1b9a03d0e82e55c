/*
 * Builds the loopback base address from the given endpoints and sends single requests with
 * libcurl. LoopbackDo sets up a fresh handle for each call; during the transfer curl calls
 * SetupTLS, which installs VerifyNode for https, and OnHeader and OnBody, which fill the reply
 * through a Sink on LoopbackDo's stack. The calls share no state here except the node certificate
 * that VerifyNode reads.
 */
#include "plugins/loopback.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "certificate/certificate.h"

namespace brimlet::plugins {

namespace {

std::string PortOf(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 == endpoint.size()) return "";
  std::string port = endpoint.substr(colon + 1);
  for (char c : port)
    if (c < '0' || c > '9') return "";
  if (port.size() > 5 || std::stoi(port) > 65535) return "";
  return port;
}

// Accepts the chain only when its leaf is, byte for byte, the node's own
// certificate; names are not looked at.
int VerifyNode(int, X509_STORE_CTX* ctx) {
  // Issuer certificates pass whatever OpenSSL found wrong with them, because the decision falls on
  // the leaf at depth 0.
  if (X509_STORE_CTX_get_error_depth(ctx) > 0) return 1;
  X509* peer = X509_STORE_CTX_get_current_cert(ctx);
  auto node = certificate::NodeCertificate();
  if (!peer || !node || node->Chain.empty()) return 0;
  unsigned char* der = nullptr;
  int n = i2d_X509(peer, &der);
  bool same = n > 0 && static_cast<size_t>(n) == node->Chain[0].size() &&
              std::memcmp(der, node->Chain[0].data(), n) == 0;
  OPENSSL_free(der);
  // An error recorded earlier, such as an unknown issuer, would otherwise remain as the
  // handshake's verify result even though 1 is returned.
  if (same) X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return same ? 1 : 0;
}

CURLcode SetupTLS(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(ssl_ctx), SSL_VERIFY_PEER, VerifyNode);
  return CURLE_OK;
}

struct Sink {
  LoopbackReply* r;
};

size_t OnBody(char* p, size_t size, size_t n, void* u) {
  static_cast<Sink*>(u)->r->body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* u) {
  auto* r = static_cast<Sink*>(u)->r;
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new status line (after a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    size_t b = v.find_first_not_of(" \t");
    r->headers.emplace_back(line.substr(0, colon), b == std::string::npos ? "" : v.substr(b));
  }
  return size * n;
}

}  // namespace

std::string LoopbackBase(const std::string& http_endpoint, const std::string& https_endpoint) {
  // A set https endpoint without a usable port gives "" and does not fall back to http.
  if (!https_endpoint.empty()) {
    auto p = PortOf(https_endpoint);
    return p.empty() ? "" : "https://127.0.0.1:" + p;
  }
  auto p = PortOf(http_endpoint);
  return p.empty() ? "" : "http://127.0.0.1:" + p;
}

Result<LoopbackReply> LoopbackDo(const std::string& method, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string* body) {
  CURL* h = curl_easy_init();
  if (!h) return Status(500, "no curl handle");
  LoopbackReply reply;
  Sink sink{&reply};
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that a
  // HEAD reply does not carry.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (body) {
    // Curl does not copy these bytes, so *body must stay alive until the transfer ends; the
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SetupTLS);
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  // A name with nothing after the colon removes the header, so curl does not hold back larger
  // uploads for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  // Only transport failures are errors: a 404 comes back as an ok result with status 404.
  if (rc != CURLE_OK) return Status(502, err[0] ? err : curl_easy_strerror(rc));
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace brimlet::plugins
