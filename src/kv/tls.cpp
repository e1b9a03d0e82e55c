// The client TLS configuration: trust set, client key pair, skip-verify.
// Certificates and key pairs are read by the certificate component; what
// is left here is turning them into gRPC credentials.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "certificate/certificate.h"
#include "kv/conn.h"
#include "security/pem.h"
#include "security/security.h"

namespace brimlet::kv {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Wraps one DER certificate as a PEM block, the form in which gRPC takes both trust roots and the
// client chain.
std::string CertPEM(std::string_view der) {
  return security::EncodePEM({"CERTIFICATE", {}, std::string(der)});
}

// Blocks are simply concatenated in list order; an empty list gives an empty string.
std::string CertsPEM(const certificate::CertList& certs) {
  std::string pem;
  for (const auto& c : certs) pem += CertPEM(certificate::CertificateDER(c));
  return pem;
}

// The client key pair as gRPC takes it.
struct KeyPair {
  std::string chain_pem;
  std::string key_pem;  // unencrypted PKCS #8
};

// The client key pair, as LoadX509KeyPair reads and checks it.
Result<KeyPair> LoadKeyPair(const ConnectionSettings& s) {
  auto cert_text = security::ReadFile(s.cert_path);
  if (!cert_text.ok()) return cert_text.status();
  auto key_text = security::ReadFile(s.key_path);
  if (!key_text.ok()) return key_text.status();
  auto pair = certificate::X509KeyPair(*cert_text, *key_text, s.passphrase);
  // The key text is wiped before the result is looked at, so the failure path wipes it too.
  // OPENSSL_cleanse is used since a plain memset on a dying buffer may be optimized away.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!pair.ok()) return pair.status();
  KeyPair out;
  for (const auto& der : pair->Chain) out.chain_pem += CertPEM(der);
  BioPtr kout(BIO_new(BIO_s_mem()));
  if (!kout || PEM_write_bio_PKCS8PrivateKey(kout.get(), pair->PrivateKey.get(), nullptr,
                                             nullptr, 0, nullptr, nullptr) != 1) {
    // Empties this thread's OpenSSL error queue, so that a later call on the thread does not pick
    // up this failure as its own.
    ERR_clear_error();
    return Status::Err("tls: cannot encode the client key");
  }
  // The pointer leads into the BIO's own memory: the key has to be copied and the buffer wiped
  // while kout is still alive.
  char* data = nullptr;
  long len = BIO_get_mem_data(kout.get(), &data);
  out.key_pem.assign(data, len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_cleanse(data, len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// With an empty trust set nothing is trusted: every server fails.
class TrustNothing : public grpc::experimental::ExternalCertificateVerifier {
 public:
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest*,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                "x509: certificate signed by unknown authority");
    // True tells gRPC that the check finished synchronously with the status set above, so the
    // callback is not used and Cancel has nothing to stop.
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}
};

std::shared_ptr<grpc::ChannelCredentials> NoVerifyCredentials(
    const std::string& cert_pem, const std::string& key_pem,
    std::shared_ptr<grpc::experimental::CertificateVerifier> verifier) {
  namespace gx = grpc::experimental;
  gx::TlsChannelCredentialsOptions o;
  // The handshake waits for root certificates from a provider even when
  // they are not used for verification: hand it the system roots.
  static const std::string roots = [] {
    auto r = certificate::SystemRoots();
    return r.ok() ? CertsPEM(*r) : std::string();
  }();
  std::vector<gx::IdentityKeyCertPair> ids;
  // The pair is passed on when both halves are present, and gRPC's struct takes the key first and
  // the chain second.
  if (!cert_pem.empty() && !key_pem.empty()) ids.push_back({key_pem, cert_pem});
  o.set_certificate_provider(std::make_shared<gx::StaticDataCertificateProvider>(roots, ids));
  o.watch_root_certs();
  if (!ids.empty()) o.watch_identity_key_cert_pairs();
  // With the chain check and the per-call host check both off, the verifier set below alone
  // decides. It has to be set explicitly, as gRPC would otherwise fall back to its host name
  // verifier.
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(verifier ? std::move(verifier)
                                      : std::make_shared<gx::NoOpCertificateVerifier>());
  return gx::TlsCredentials(o);
}

}  // namespace

std::shared_ptr<grpc::ChannelCredentials> NoVerifyCredentials(const std::string& cert_pem,
                                                              const std::string& key_pem) {
  return NoVerifyCredentials(cert_pem, key_pem, nullptr);
}

// One endpoint with "https" anywhere in it turns TLS on for the whole list. The joining space
// keeps neighbours apart: an entry ending in "http" followed by one starting with "s" does not
// match.
bool WantsTLS(const std::vector<std::string>& endpoints) {
  std::string joined;
  for (const auto& e : endpoints) {
    if (!joined.empty()) joined += ' ';
    joined += e;
  }
  return joined.find("https") != std::string::npos;
}

// Picks one of three credentials: verification on with a non-empty trust set gives ordinary SSL
// credentials, verification on with an empty set gives TrustNothing, and insecure gives the no-op
// verifier. The trust set and key pair are loaded in each case, so an unreadable key fails even
// when verification is skipped.
Result<std::shared_ptr<const TLSConfig>> MakeTLSConfig(const ConnectionSettings& s) {
  auto cfg = std::make_shared<TLSConfig>();
  certificate::CertList trust;
  if (!s.ca_path.empty()) {
    trust = certificate::LoadCertsFromPath(s.ca_path);
  } else {
    auto sys = certificate::SystemRoots();
    if (!sys.ok()) return sys.status();
    trust = std::move(*sys);
    cfg->system_roots = true;
  }
  cfg->trusted = trust.size();
  const std::string roots = CertsPEM(trust);
  std::optional<KeyPair> pair;
  // key_path decides whether there is a client pair; cert_path is looked at once it is set.
  if (!s.key_path.empty()) {
    if (s.cert_path.empty()) return Status::Err("cert_path is required");
    auto kp = LoadKeyPair(s);
    if (!kp.ok()) return kp.status();
    pair = std::move(*kp);
    cfg->client_cert = true;
  }
  cfg->verify = !s.insecure;
  // An empty set must not take this branch: gRPC reads empty pem_root_certs as a request for its
  // default roots, and servers would then be accepted that the configured trust set does not
  // cover.
  if (cfg->verify && cfg->trusted > 0) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = roots;
    if (pair) {
      o.pem_private_key = pair->key_pem;
      o.pem_cert_chain = pair->chain_pem;
    }
    cfg->creds = grpc::SslCredentials(o);
    return std::shared_ptr<const TLSConfig>(cfg);
  }
  // Skipped verification, or an empty trust set: gRPC's TLS options with a
  // verifier of our own in place of the chain check.
  cfg->creds = cfg->verify
                   ? NoVerifyCredentials(pair ? pair->chain_pem : "", pair ? pair->key_pem : "",
                                         grpc::experimental::ExternalCertificateVerifier::Create<TrustNothing>())
                   : NoVerifyCredentials(pair ? pair->chain_pem : "", pair ? pair->key_pem : "");
  if (!cfg->creds) return Status::Err("tls: cannot make the client credentials");
  return std::shared_ptr<const TLSConfig>(cfg);
}

}  // namespace brimlet::kv
