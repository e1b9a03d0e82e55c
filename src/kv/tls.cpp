// The client TLS configuration: trust set, client key pair, skip-verify.
//
// The certificate walk and the key-pair loading below stand in for
// LoadCertsFromPath and LoadX509KeyPair of the certificate component, which
// is not in the tree yet; replace them with its functions when it lands
// (same rules: lexical depth-first walk, symbolic links skipped, the first
// failure ends the walk silently; encrypted keys decrypted with the
// passphrase).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "kv/conn.h"

namespace brimlet::kv {

namespace {

namespace fs = std::filesystem;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::Err("open " + path + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Err("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// The CERTIFICATE blocks of one PEM text, each parsed, re-encoded; false
// when a certificate does not parse (the text then adds none).
bool CertsFromBytes(std::string_view text, std::string* pem, size_t* count) {
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  size_t n = 0;
  bool ok = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (!cert) {
        ok = false;
      } else {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
        ++n;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) break;
  }
  ERR_clear_error();
  if (!ok) return false;
  pem->append(BioText(out.get()));
  *count += n;
  return true;
}

// Depth-first, lexical; false ends the walk.
bool WalkCerts(const fs::path& path, std::string* pem, size_t* count) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_symlink(st)) return true;  // neither followed nor read
  if (fs::is_regular_file(st)) {
    auto text = ReadFile(path.string());
    if (!text.ok()) return false;
    return CertsFromBytes(*text, pem, count);
  }
  if (!fs::is_directory(st)) return true;
  std::vector<fs::path> entries;
  fs::directory_iterator it(path, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) {
              return a.filename().string() < b.filename().string();
            });
  for (const auto& e : entries) {
    if (!WalkCerts(e, pem, count)) return false;
  }
  return true;
}

int PassphraseCallback(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  int n = std::min<int>(size, static_cast<int>(pass->size()));
  std::memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

struct KeyPair {
  std::string chain_pem;
  std::string key_pem;  // unencrypted PKCS #8
};

Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path,
                            const std::string& passphrase) {
  auto cert_text = ReadFile(cert_path);
  if (!cert_text.ok()) return cert_text.status();
  auto key_text = ReadFile(key_path);
  if (!key_text.ok()) return key_text.status();
  std::string chain;
  size_t n = 0;
  if (!CertsFromBytes(*cert_text, &chain, &n)) {
    return Status::Err("tls: failed to parse certificate in " + cert_path);
  }
  if (n == 0) return Status::Err("tls: failed to find any PEM data in certificate input");
  BioPtr kin(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  std::string pass = passphrase;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kin.get(), nullptr, PassphraseCallback, &pass);
  if (!key) {
    ERR_clear_error();
    // An encrypted key that does not open: the passphrase is wrong (or
    // missing); anything else is no key at all.
    bool encrypted = key_text->find("ENCRYPTED") != std::string::npos;
    return Status::Err(encrypted ? "x509: decryption password incorrect"
                                 : "tls: failed to parse private key");
  }
  BioPtr cin(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())));
  X509* leaf = PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr);
  bool match = leaf && X509_check_private_key(leaf, key) == 1;
  X509_free(leaf);
  BioPtr kout(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(kout.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!match) return Status::Err("tls: private key does not match public key");
  return KeyPair{std::move(chain), BioText(kout.get())};
}

Result<std::string> SystemRoots(size_t* count) {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string file = env && *env ? env : X509_get_default_cert_file();
  auto text = ReadFile(file);
  if (!text.ok()) return text.status();
  std::string pem;
  if (!CertsFromBytes(*text, &pem, count)) {
    return Status::Err("x509: failed to load system roots from " + file);
  }
  return pem;
}

// With an empty trust set nothing is trusted: every server fails.
class TrustNothing : public grpc::experimental::ExternalCertificateVerifier {
 public:
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest*,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                "x509: certificate signed by unknown authority");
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
    size_t n = 0;
    auto r = SystemRoots(&n);
    return r.ok() ? *r : std::string();
  }();
  std::vector<gx::IdentityKeyCertPair> ids;
  if (!cert_pem.empty() && !key_pem.empty()) ids.push_back({key_pem, cert_pem});
  o.set_certificate_provider(std::make_shared<gx::StaticDataCertificateProvider>(roots, ids));
  o.watch_root_certs();
  if (!ids.empty()) o.watch_identity_key_cert_pairs();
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

bool WantsTLS(const std::vector<std::string>& endpoints) {
  std::string joined;
  for (const auto& e : endpoints) {
    if (!joined.empty()) joined += ' ';
    joined += e;
  }
  return joined.find("https") != std::string::npos;
}

Result<std::shared_ptr<const TLSConfig>> MakeTLSConfig(const ConnectionSettings& s) {
  auto cfg = std::make_shared<TLSConfig>();
  std::string roots;
  if (!s.ca_path.empty()) {
    WalkCerts(s.ca_path, &roots, &cfg->trusted);
  } else {
    auto sys = SystemRoots(&cfg->trusted);
    if (!sys.ok()) return sys.status();
    roots = std::move(*sys);
    cfg->system_roots = true;
  }
  std::optional<KeyPair> pair;
  if (!s.key_path.empty()) {
    if (s.cert_path.empty()) return Status::Err("cert_path is required");
    auto kp = LoadKeyPair(s.cert_path, s.key_path, s.passphrase);
    if (!kp.ok()) return kp.status();
    pair = std::move(*kp);
    cfg->client_cert = true;
  }
  cfg->verify = !s.insecure;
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
