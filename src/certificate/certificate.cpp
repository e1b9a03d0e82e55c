/*
 * Builds and publishes the trust pool and node certificate of the process, and verifies peer
 * certificates against that pool. At start-up LoadNodeCertificate runs LoadCA, which gathers
 * system roots and configured CAs into a fresh pool, then reads a key pair or makes a self-signed
 * one and hands it to InstallNode. LoadCA has to come first, since it replaces the pool while the
 * later steps add to it. Shared data sits in one State: Update publishes a changed copy, and
 * readers work on a Snapshot. PEM text is split into DER blocks, which ParseCertificate and
 * ParsePrivateKey turn into OpenSSL objects.
 */
#include "certificate/certificate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "security/pem.h"
#include "security/security.h"

namespace brimlet::certificate {

namespace {

// ---- process-wide state ----------------------------------------------------

struct State {
  // Anchors for VerifyCertificate, without duplicates among the certificates that go through
  // AddUnique.
  CertList trust_pool;
  // What LoadCA read from its path and text, without the system roots; a certificate given twice
  // is listed twice.
  CertList transfer_cas;
  // Can be set while node_cert is still null, as CreateSelfSignedCertificate publishes its PEM
  // before InstallNode runs.
  std::string node_cert_pem;
  std::shared_ptr<const Certificate> node_cert;
  // Null exactly when signer_status holds an error; InstallNode changes the two together.
  std::shared_ptr<const security::Signer> signer;
  // The answer of NodeSigner until the first InstallNode.
  Status signer_status{500, "no node certificate"};
};

// The static starts out holding an empty State, so a load before start-up has finished yields a
// valid pointer, not null.
std::atomic<std::shared_ptr<const State>>& StateRef() {
  static std::atomic<std::shared_ptr<const State>> state{
      std::make_shared<const State>()};
  return state;
}

// The returned pointer keeps its State alive, so a reader can go on using it after a later Update
// has published another one.
std::shared_ptr<const State> Snapshot() { return StateRef().load(); }

// Writers copy the current state, change the copy and publish it whole.
template <class F>
void Update(F&& change) {
  static std::mutex writers;
  std::lock_guard lock(writers);
  // The copy is shallow: the lists are new, but the certificates and the signer are shared with
  // the older state through their pointers.
  auto next = std::make_shared<State>(*Snapshot());
  // Works on a copy no reader can see yet; if the change throws, nothing is published.
  change(*next);
  StateRef().store(std::move(next));
}

// Compares against the pool entry by entry, so the first copy of a certificate keeps its place and
// a later one is dropped. The cost grows with the pool size for each certificate added.
void AddUnique(CertList* pool, const X509Ptr& cert) {
  for (const auto& c : *pool) {
    if (X509_cmp(c.get(), cert.get()) == 0) return;
  }
  pool->push_back(cert);
}

// ---- parsing ---------------------------------------------------------------

X509Ptr Wrap(X509* x) { return X509Ptr(x, &X509_free); }

// Every parseable certificate of PEM text, skipping broken ones (how the
// system roots and the node certificate file join the pool).
CertList AppendCertsFromPEM(std::string_view text) {
  CertList out;
  for (const auto& block : security::DecodeAllPEM(text)) {
    if (block.Type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.Bytes);
    // A block that does not parse is passed over and the loop goes on, whereas LoadCertsFromBytes
    // stops at the first such block.
    if (cert.ok()) out.push_back(*cert);
  }
  return out;
}

// The entry names of a folder in lexical order; none (errno set) when it
// cannot be opened.
std::optional<std::vector<std::string>> SortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // Returns at once so that errno is still the one opendir set; SystemRoots reads it to tell an
  // absent folder from an unreadable one.
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Keeping these two would send Walk back into the same folder or up to its parent without end.
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the order of the loaded certificates, and the point
  // where Walk stops, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks at the text alone, lower case included, so it depends on how security::ReadFile words its
// errors.
bool IsNotExist(const std::string& error) {
  return error.ends_with("no such file or directory");
}

// A link target without a slash names an entry of the link's own folder: "root.pem" gives true,
// "../root.pem" and "/usr/share/root.pem" give false.
bool IsSymlinkWithinDir(const std::string& path) {
  char target[4096];
  // readlink writes no terminating zero, so the length it returns bounds the view below. On
  // failure the link counts as pointing elsewhere, and the caller goes on to read it.
  ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
  if (n < 0) return false;
  return std::string_view(target, static_cast<size_t>(n)).find('/') ==
         std::string_view::npos;
}

}  // namespace

// The first bundle file that reads, then the certificate folders (links to
// entries of the same folder left out, as they only repeat them).
Result<CertList> SystemRoots() {
  std::vector<std::string> files = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  // A non-empty variable replaces the whole list with its one file; an empty one counts as unset.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f) {
    files = {f};
  }
  std::vector<std::string> dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d) {
    dirs.clear();
    std::string_view all(d);
    // Splits at colons: "/a:/b" gives "/a" and "/b". An empty piece, as in "/a::/b", stays in the
    // list as an empty path, which opendir refuses with ENOENT, so it is skipped like an absent
    // folder.
    while (true) {
      size_t colon = all.find(':');
      dirs.emplace_back(all.substr(0, colon));
      if (colon == std::string_view::npos) break;
      all.remove_prefix(colon + 1);
    }
  }

  CertList roots;
  // Holds the raw DER of the roots accepted so far, which lets a repeat be recognised before it is
  // parsed.
  std::unordered_set<std::string> seen;
  // The folders mostly link to the bundle's own certificates: each is
  // parsed once, as parsing is what costs (the folder's second copy of
  // the bundle took 40 ms of every command's 110 ms start).
  auto add = [&](std::string_view text) {
    for (auto& block : security::DecodeAllPEM(text)) {
      if (block.Type != "CERTIFICATE" || seen.contains(block.Bytes)) continue;
      auto cert = ParseCertificate(block.Bytes);
      if (!cert.ok()) continue;
      // Moving the bytes out is fine here because the parsed certificate no longer needs them.
      // Broken blocks are not recorded.
      seen.insert(std::move(block.Bytes));
      roots.push_back(*cert);
    }
  };
  // Remembers the first failure other than absence. It matters only if no root turns up at all.
  std::optional<std::string> first_error;
  for (const auto& file : files) {
    auto text = security::ReadFile(file);
    if (text.ok()) {
      add(*text);
      // The first file that reads ends the search, even when it held no usable certificate; the
      // folders are searched in either case.
      break;
    }
    if (!first_error && !IsNotExist(text.error())) first_error = text.error();
  }
  for (const auto& dir : dirs) {
    auto names = SortedEntries(dir);
    if (!names) {
      // errno still comes from the opendir in SortedEntries; a call placed between the two could
      // overwrite it.
      if (!first_error && errno != ENOENT) {
        first_error = PathError("open", dir, std::strerror(errno));
      }
      continue;
    }
    for (const auto& name : *names) {
      std::string path = dir + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode) && IsSymlinkWithinDir(path)) continue;
      auto text = security::ReadFile(path);
      // An entry that cannot be read is passed over without being noted in first_error.
      if (text.ok()) add(*text);
    }
  }
  // An empty list is a success when every place was merely absent; an error is returned only if
  // there are no roots and something else went wrong.
  if (!roots.empty() || !first_error) return roots;
  return Status::Err(*first_error);
}

namespace {

// Walks `path`; returns false at the first failure.
bool Walk(const std::string& path, CertList* out) {
  struct stat st;
  // lstat looks at the link itself rather than its target, which is how symbolic links end up in
  // the skipped group below.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    auto certs = LoadCertsFromFile(path);
    // A file with one broken certificate adds nothing, not even the good ones before it, because
    // the partial list inside the failed result is dropped.
    if (!certs.ok()) return false;
    out->insert(out->end(), certs->begin(), certs->end());
    return true;
  }
  // Skipping counts as success, so the walk goes on to the next entry.
  if (!S_ISDIR(st.st_mode)) return true;  // links, devices, sockets
  auto names = SortedEntries(path);
  if (!names) return false;
  std::string base = path;
  // Makes "/ca" and "/ca/" both yield "/ca/x.pem" for the entry "x.pem".
  if (base.empty() || base.back() != '/') base += '/';
  for (const auto& name : *names) {
    // The false travels up through every level of the recursion and ends the whole walk, while
    // `out` keeps what was read before.
    if (!Walk(base + name, out)) return false;
  }
  return true;
}

// ---- self-signed certificate -----------------------------------------------

// The same moment one calendar year later (29 February gives 1 March).
time_t OneYearLater(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += 1;
  // timegm is the UTC inverse of gmtime_r, so the local time zone plays no part. It also
  // normalises impossible dates: 29 February 2024 becomes 29 February 2025, which it reads as 1
  // March 2025.
  return timegm(&tm);
}

// An empty host with ok set means the text parsed but named no host, which differs from a text
// that did not parse.
struct UrlHost {
  bool ok = false;
  std::string host;  // as written, with a port when one is given
};

// The host part of a URL text; not ok when the text does not parse as one.
UrlHost HostOfURL(std::string_view url) {
  UrlHost out;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return out;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      // Each "%" needs two hex digits after it, so "%4" at the end of the text fails on the length
      // test. The escapes are checked but not decoded.
      if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
        return out;
      }
    }
  }
  std::string_view rest = url;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = rest.find(':');
  // Also guarantees that the scheme taken below has a first character to look at.
  if (colon == 0) return out;  // missing scheme
  if (colon != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, colon);
    bool is_scheme = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' &&
          c != '-' && c != '.') {
        is_scheme = false;
      }
    }
    // When the text before the colon is no valid scheme, it stays in `rest` and is not treated as
    // an error.
    if (is_scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) != "//") {
    out.ok = true;  // no authority: an empty host
    return out;
  }
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#"; without one, find_first_of gives npos and
  // substr takes all that is left.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts at the last "@", so user information that itself contains an "@" is removed whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // In a bracketed IPv6 literal the colons belong to the address, so a port is looked for only
  // after the "]". "[::1]:80" passes, "[::1]80" does not.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return out;
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return out;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c);
  }
  // Starts at 1 because port[0] is the colon. A bare colon with no digits after it is accepted.
  for (size_t i = 1; i < port.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) return out;
  }
  out.ok = true;
  out.host = std::string(authority);
  return out;
}

std::optional<std::string> ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// Adds one extension written in OpenSSL's configuration syntax. The certificate is passed as both
// issuer and subject, so the value "hash" is worked out from its own public key, which must be set
// beforehand.
bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context starts uninitialised on the stack; this marks it as having no configuration
  // database.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // The position -1 appends. X509_add_ext stores a copy, so ext is freed here whatever the
  // outcome.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Sorts the hosts of the URLs into IP and DNS names and adds them as one extension. URLs that do
// not parse are left out without an error.
bool AddSubjectAltNames(X509* x, const std::vector<std::string>& urls) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return false;
  // DNS names, then IP address names, each in list order.
  std::vector<std::string> ips, dns;
  for (const auto& url : urls) {
    UrlHost h = HostOfURL(url);
    if (!h.ok) continue;
    if (auto ip = ParseIP(h.host)) {
      ips.push_back(*ip);
    } else {
      dns.push_back(h.host);
    }
  }
  bool ok = true;
  // Builds one name and hands it to `names`. A failure clears ok, which nothing sets back, so the
  // extension is then not added even if later names succeed.
  auto push = [&](int type, const std::string& bytes) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // The certificate format wants a DNS name as an IA5String and an IP address as raw octets, so
    // ParseIP's bytes go in unchanged.
    ASN1_STRING* s = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING
                                                          : V_ASN1_OCTET_STRING);
    if (gn == nullptr || s == nullptr ||
        ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      // Either pointer may be null here; both free functions accept that.
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(s);
      ok = false;
      return;
    }
    // Ownership passes along: gn takes over s, then the stack takes gn, and GENERAL_NAMES_free
    // releases them all at the end.
    GENERAL_NAME_set0_value(gn, type, s);
    sk_GENERAL_NAME_push(names, gn);
  };
  for (const auto& d : dns) push(GEN_DNS, d);
  for (const auto& i : ips) push(GEN_IPADD, i);
  // With no names, the certificate gets no such extension and the call still succeeds.
  if (ok && sk_GENERAL_NAME_num(names) > 0) {
    ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0,
                           X509V3_ADD_DEFAULT) == 1;
  }
  GENERAL_NAMES_free(names);
  return ok;
}

// ---- key pairs -------------------------------------------------------------

std::string TypeList(const std::vector<std::string>& types) {
  // Space-separated in brackets: two types A and B give "[A B]", an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += " ";
    out += types[i];
  }
  return out + "]";
}

// Gives the number as big-endian bytes of minimal length, so equal numbers give equal strings. A
// key without the parameter gives an empty string.
std::string BNParam(const security::Key& k, const char* name) {
  BIGNUM* bn = nullptr;
  // With bn null on entry, OpenSSL allocates the number, and this function has to free it.
  if (EVP_PKEY_get_bn_param(k.get(), name, &bn) != 1) return {};
  std::string s(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
  BN_free(bn);
  return s;
}

// The DER of an encrypted PKCS #8 key opened with the passphrase, as the
// plain PKCS #8 form; a wrong passphrase is the legacy form's text.
Result<std::string> DecryptPKCS8(std::string_view der, std::string_view passphrase) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) {
    ERR_clear_error();
    return Status{400, "tls: failed to parse private key"};
  }
  PKCS8_PRIV_KEY_INFO* info =
      PKCS8_decrypt(sig, passphrase.data(), static_cast<int>(passphrase.size()));
  X509_SIG_free(sig);
  unsigned char* out = nullptr;
  // A failed decryption leaves info null, and n = -1 sends that case to the same error as a failed
  // encoding.
  int n = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &out) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  // Drops what OpenSSL queued during a failed attempt, so a later OpenSSLError does not pick up an
  // unrelated cause.
  ERR_clear_error();
  if (n <= 0) return Status{400, std::string(security::kIncorrectPassword)};
  std::string plain(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // Wipes OpenSSL's buffer before freeing it; the returned string still holds the plain key, and
  // KeyPairFromText wipes that one after parsing.
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return plain;
}

// Collects the certificate blocks, finds the first private key block, decrypts it if needed, and
// accepts the pair only if the key belongs to the first certificate. The certificate side is
// settled first, so when both texts are bad the caller hears about the certificate.
Result<Certificate> KeyPairFromText(std::string_view cert_pem,
                                    std::string_view key_pem,
                                    std::string_view passphrase) {
  Certificate out;
  std::vector<std::string> skipped;
  for (const auto& block : security::DecodeAllPEM(cert_pem)) {
    if (block.Type == "CERTIFICATE") {
      // Stored as raw DER. Only the first block is parsed further down, so a broken later
      // certificate does not make the pair fail.
      out.Chain.push_back(block.Bytes);
    } else {
      skipped.push_back(block.Type);
    }
  }
  if (out.Chain.empty()) {
    if (skipped.empty()) {
      return Status{400, "tls: failed to find any PEM data in certificate input"};
    }
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Status{400,
                    "tls: failed to find certificate PEM data in certificate "
                    "input, but did find a private key; PEM inputs may have "
                    "been switched"};
    }
    return Status{400,
                  "tls: failed to find \"CERTIFICATE\" PEM block in "
                  "certificate input after skipping PEM blocks of the "
                  "following types: " +
                      TypeList(skipped)};
  }

  skipped.clear();
  std::optional<security::PemBlock> key_block;
  std::string_view rest = key_pem;
  while (true) {
    // `rest` is both input and output: each turn goes on behind the block just decoded.
    auto block = security::DecodePEM(rest, &rest);
    if (!block) break;
    // The space in the suffix matters: "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" match, a type
    // that merely runs into the words does not. The search ends at the first match, so further
    // keys in the text are ignored.
    if (block->Type == "PRIVATE KEY" || block->Type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(block->Type);
  }
  if (!key_block) {
    if (skipped.empty()) {
      return Status{400, "tls: failed to find any PEM data in key input"};
    }
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Status{400,
                    "tls: found a certificate rather than a key in the PEM for "
                    "the private key"};
    }
    return Status{400,
                  "tls: failed to find PEM block with type ending in \"PRIVATE "
                  "KEY\" in key input after skipping PEM blocks of the "
                  "following types: " +
                      TypeList(skipped)};
  }

  // The first certificate in the text has to be the node's own; the key is compared with no other.
  auto leaf = ParseCertificate(out.Chain[0]);
  if (!leaf.ok()) return leaf.status();
  out.Leaf = *leaf;

  std::string der = key_block->Bytes;
  if (key_block->Type == "ENCRYPTED PRIVATE KEY") {
    // What OpenSSL 3 writes for an encrypted key by default: the same
    // passphrase rules as the legacy PEM encryption.
    if (passphrase.empty()) return Status{400, "passphrase is required"};
    auto plain = DecryptPKCS8(der, passphrase);
    if (!plain.ok()) return plain.status();
    der = std::move(*plain);
  } else if (security::IsEncryptedPEMBlock(*key_block)) {
    if (passphrase.empty()) return Status{400, "passphrase is required"};
    auto plain = security::DecryptPEMBlock(*key_block, passphrase);
    if (!plain.ok()) {
      // A wrong passphrase is reported in its bare form, as the PKCS #8 branch does; other
      // decryption failures get a prefix.
      if (plain.error() == security::kIncorrectPassword) return plain.status();
      return Status{400,
                    "tls: cannot decode encrypted private keys: " + plain.error()};
    }
    der = std::move(*plain);
  }
  auto key = ParsePrivateKey(der);
  // Comes before the check of `key`, so this copy of the key is wiped on failure as well.
  OPENSSL_cleanse(der.data(), der.size());
  if (!key.ok()) return key.status();

  EVP_PKEY* leaf_pub = X509_get0_pubkey(out.Leaf.get());
  if (leaf_pub == nullptr) return Status{400, "tls: unknown public key algorithm"};
  // X509_get0_pubkey only lends its pointer, so the count is raised before `pub` adopts it; the
  // leaf keeps its own reference.
  EVP_PKEY_up_ref(leaf_pub);
  security::Key pub = security::Key::Adopt(leaf_pub, false);
  const security::KeyType want = pub.Type();
  if (want != security::KeyType::kRSA && want != security::KeyType::kECDSA &&
      want != security::KeyType::kEd25519) {
    return Status{400, "tls: unknown public key algorithm"};
  }
  // The types must agree before the comparison below, which picks its method from the
  // certificate's type alone.
  if (key->Type() != want) {
    return Status{400, "tls: private key type does not match public key type"};
  }
  bool match;
  // For RSA the moduli alone are compared; the other types compare the whole public key.
  if (want == security::KeyType::kRSA) {
    match = BNParam(pub, OSSL_PKEY_PARAM_RSA_N) ==
            BNParam(*key, OSSL_PKEY_PARAM_RSA_N);
  } else {
    match = pub.PublicEquals(*key);
  }
  if (!match) return Status{400, "tls: private key does not match public key"};
  out.PrivateKey = std::move(*key);
  return out;
}

// Publishes certificate, PEM text, trust additions and signer in one Update, so a reader does not
// see a new certificate beside an old signer. A key that cannot give a signer is no failure here:
// the reason is stored for NodeSigner and the status is still success.
Status InstallNode(Certificate cert, std::string pem, const CertList& trust) {
  auto shared = std::make_shared<const Certificate>(std::move(cert));
  auto signer = security::NewSignerFromKey(shared->PrivateKey);
  Update([&](State& s) {
    s.node_cert = shared;
    s.node_cert_pem = std::move(pem);
    for (const auto& c : trust) AddUnique(&s.trust_pool, c);
    if (signer.ok()) {
      s.signer = std::make_shared<const security::Signer>(*signer);
      s.signer_status = {};
    } else {
      // Drops any earlier signer, which would otherwise belong to a different key than the
      // certificate now installed.
      s.signer.reset();
      s.signer_status = signer.status();
    }
  });
  return {};
}

}  // namespace

// ---- public functions ------------------------------------------------------

Result<X509Ptr> ParseCertificate(std::string_view der) {
  // d2i_X509 moves p past what it consumed. The pointer into `der` itself stays as it was, which
  // the trailing-data check relies on.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    ERR_clear_error();
    return Status{400, "x509: malformed certificate"};
  }
  // With 500 bytes of input and a 490-byte certificate, p stops 10 bytes short of the end and the
  // input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return Status{400, "x509: trailing data"};
  }
  return Wrap(x);
}

// Returns an empty string when encoding fails; CreateSelfSignedCertificate tests for that.
std::string CertificateDER(const X509Ptr& cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<CertList> LoadCertsFromBytes(std::string_view text) {
  CertList out;
  std::string_view rest = text;
  while (true) {
    auto block = security::DecodePEM(rest, &rest);
    if (!block) break;
    if (block->Type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block->Bytes);
    // The result carries both the error and the certificates read so far. Callers that return or
    // skip on a failed ok(), such as LoadCA and Walk, lose that partial list.
    if (!cert.ok()) return Result<CertList>(std::move(out), cert.status());
    out.push_back(*cert);
  }
  return out;
}

Result<CertList> LoadCertsFromFile(const std::string& path) {
  auto text = security::ReadFile(path);
  if (!text.ok()) return text.status();
  return LoadCertsFromBytes(*text);
}

CertList LoadCertsFromPath(const std::string& path) {
  CertList out;
  // The return value is dropped on purpose of the contract: `out` already holds all that was read
  // before a failure, and a path that does not exist gives an empty list.
  Walk(path, &out);
  return out;
}

// Assembles both lists in locals and publishes them in one step at the end, so an early error
// return leaves the published state untouched.
Status LoadCA(std::string_view ca_path, std::string_view ca_text) {
  auto roots = SystemRoots();
  if (!roots.ok()) return roots.status();
  CertList pool = std::move(*roots);
  CertList cas;
  if (!ca_path.empty()) {
    // Problems under this path go unreported and just shorten the list, whereas a broken
    // certificate in ca_text fails the call.
    for (const auto& c : LoadCertsFromPath(std::string(ca_path))) {
      // Recorded even when the pool already has it, for instance as a system root; AddUnique then
      // leaves the pool alone.
      cas.push_back(c);
      AddUnique(&pool, c);
    }
  }
  if (!ca_text.empty()) {
    auto certs = LoadCertsFromBytes(ca_text);
    if (!certs.ok()) return certs.status();
    for (const auto& c : *certs) {
      cas.push_back(c);
      AddUnique(&pool, c);
    }
  }
  Update([&](State& s) {
    // Replaces the pool instead of extending it: certificates put there earlier by AddToTrustPool
    // or InstallNode are gone after this.
    s.trust_pool = std::move(pool);
    s.transfer_cas = std::move(cas);
  });
  return {};
}

void AddToTrustPool(const CertList& certs) {
  Update([&](State& s) {
    for (const auto& c : certs) AddUnique(&s.trust_pool, c);
  });
}

// Returns a copy of the list, so changing it has no effect on the published pool; the certificates
// themselves are shared.
CertList TrustPool() { return Snapshot()->trust_pool; }
CertList TransferCAs() { return Snapshot()->transfer_cas; }
std::string NodeCertPEM() { return Snapshot()->node_cert_pem; }

// Runs OpenSSL's chain building with per-call objects and a single snapshot, so a pool published
// meanwhile does not affect a check in progress.
Result<std::vector<Chain>> VerifyCertificate(std::string_view host,
                                             const X509Ptr& peer,
                                             const CertList& extra_trusted,
                                             const CertList& presented) {
  if (!peer) return Status{400, "x509: no certificate"};
  // Must live until the end of the function, as the trusted stack holds bare pointers into this
  // state's pool.
  auto state = Snapshot();
  using Stack = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;
  // Frees the stack alone; sk_X509_pop_free would also release certificates the stacks merely
  // borrow.
  auto free_stack = [](STACK_OF(X509)* s) { sk_X509_free(s); };
  // Neither stack owns its certificates: the lists above keep them alive.
  Stack trusted(sk_X509_new_null(), free_stack);
  Stack untrusted(sk_X509_new_null(), free_stack);
  // Stays empty: X509_STORE_CTX_init gets it, but the anchors come from the trusted stack set
  // below.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(
      X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(
      X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!trusted || !untrusted || !store || !ctx) {
    return Status::Err("x509: out of memory");
  }
  for (const auto& c : state->trust_pool) sk_X509_push(trusted.get(), c.get());
  for (const auto& c : extra_trusted) {
    if (c) sk_X509_push(trusted.get(), c.get());
  }
  // Kept apart from the anchors, so a certificate the peer sends along can link a chain but cannot
  // end it as trusted.
  for (const auto& c : presented) {
    if (c) sk_X509_push(untrusted.get(), c.get());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), peer.get(), untrusted.get()) !=
      1) {
    return Status::Err("x509: " + security::OpenSSLError("verification setup failed"));
  }
  X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any trusted certificate is an anchor, not only self-signed roots.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // An empty host means no name check at all; the chain, its dates and its purpose are still
  // verified.
  if (!host.empty()) {
    std::string h(host);
    // Turns "[::1]" into "::1". The size test leaves "[]" as it is.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
      h = h.substr(1, h.size() - 2);
    }
    if (ParseIP(h)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) {
        return Status{400, "x509: invalid IP address " + h};
      }
    } else {
      // A fully qualified name may end in a dot, while certificates carry names without it:
      // "peer.local." is checked as "peer.local".
      if (h.size() > 1 && h.back() == '.') h.pop_back();
      // The subject's common name is not consulted, and a wildcard must stand for a whole label:
      // "*.local" can match, "pe*.local" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                                 X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, h.data(), h.size()) != 1) {
        return Status{400, "x509: invalid host name " + h};
      }
    }
  }
  int rc = X509_verify_cert(ctx.get());
  if (rc != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Status{400, std::string("x509: ") + X509_verify_cert_error_string(err)};
  }
  // get1 raises the count of each certificate in the chain. Wrap takes over those references, so
  // below only the stack is freed; releasing the certificates too would drop them twice.
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx.get());
  Chain out;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    out.push_back(Wrap(sk_X509_value(chain, i)));  // get1 gave us a reference
  }
  sk_X509_free(chain);
  // OpenSSL reports the one chain it built, so the list has exactly one entry on success.
  return std::vector<Chain>{std::move(out)};
}

// Builds and signs the certificate, encodes it, and parses the encoding again, so that Leaf and
// Chain[0] come from the same bytes.
Result<Certificate> CreateSelfSignedCertificate(
    const std::vector<std::string>& urls,
    std::chrono::system_clock::time_point now) {
  auto key = security::GenerateEd25519Key();
  if (!key.ok()) return Status::Err("failed to generate ed25519 keys: " + key.error());

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  // Up to 128 random bits, with neither the top nor the bottom bit forced. Encoded, that takes at
  // most 17 bytes, within the 20 that X.509 allows for a serial number.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY,
                         BN_RAND_BOTTOM_ANY) != 1) {
    return Status::Err("failed to generate serial number: " +
                       security::OpenSSLError("random source failed"));
  }

  auto fail_create = [](std::string_view what) {
    return Status::Err("failed to create certificate: " +
                       security::OpenSSLError(what));
  };
  X509Ptr x = Wrap(X509_new());
  if (!x) return fail_create("out of memory");
  const time_t not_before = std::chrono::system_clock::to_time_t(now);
  // Points into the certificate, which owns it: entries added through it change the subject
  // directly, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(x.get());
  // The chain stops at the first failure, and its order matters: the subject is filled before it
  // is copied as issuer, the public key is set before the key identifier is hashed from it, and
  // signing comes last because it covers everything before it. Version 2 is how X.509 encodes v3,
  // which extensions require. No digest is passed to X509_sign since Ed25519 has its hashing built
  // in.
  bool ok =
      X509_set_version(x.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr &&
      ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(x.get()), OneYearLater(not_before)) !=
          nullptr &&
      X509_NAME_add_entry_by_txt(
          name, "O", MBSTRING_UTF8,
          reinterpret_cast<const unsigned char*>("brimlet"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(x.get(), name) == 1 &&
      X509_set_pubkey(x.get(), key->get()) == 1 &&
      AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
      AddExt(x.get(), NID_ext_key_usage, "clientAuth,serverAuth") &&
      AddExt(x.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      AddExt(x.get(), NID_subject_key_identifier, "hash") &&
      AddSubjectAltNames(x.get(), urls) &&
      X509_sign(x.get(), key->get(), nullptr) > 0;
  if (!ok) return fail_create("cannot build certificate");

  std::string der = CertificateDER(x);
  if (der.empty()) return fail_create("cannot encode certificate");
  auto parsed = ParseCertificate(der);
  if (!parsed.ok()) return Status::Err("failed to parse certificate: " + parsed.error());
  std::string pem = security::EncodePEM({"CERTIFICATE", {}, der});
  if (pem.empty()) return Status::Err("failed to encode as pem: empty output");

  // Publishes the PEM alone; the certificate itself is not installed here. LoadNodeCertificate
  // reads the text back through NodeCertPEM.
  Update([&](State& s) { s.node_cert_pem = pem; });
  Certificate out;
  out.Chain = {der};
  out.PrivateKey = std::move(*key);
  out.Leaf = *parsed;
  return out;
}

Result<Certificate> X509KeyPair(std::string_view cert_pem,
                                std::string_view key_pem,
                                std::string_view passphrase) {
  auto r = KeyPairFromText(cert_pem, key_pem, passphrase);
  if (!r.ok()) return r.status();  // an empty record with the error
  return r;
}

Result<Certificate> LoadX509KeyPair(const std::string& cert_path,
                                    const std::string& key_path,
                                    std::string_view passphrase) {
  auto cert = security::ReadFile(cert_path);
  if (!cert.ok()) return cert.status();
  auto key = security::ReadFile(key_path);
  if (!key.ok()) return key.status();
  auto r = X509KeyPair(*cert, *key, passphrase);
  // Wipes the key file's text whether or not the pair was accepted; `r` holds its own data by
  // then.
  OPENSSL_cleanse(key->data(), key->size());
  return r;
}

// Tries the three encodings in turn, as bare DER does not say which it is. The errors of the
// single attempts are dropped in favour of one general text.
Result<security::Key> ParsePrivateKey(std::string_view der) {
  if (auto k = security::ParsePKCS1PrivateKey(der); k.ok()) return k;
  if (auto k = security::ParsePKCS8PrivateKey(der); k.ok()) {
    switch (k->Type()) {
      case security::KeyType::kRSA:
      case security::KeyType::kECDSA:
      case security::KeyType::kEd25519:
        return k;
      // The PKCS #8 wrapper was readable but holds another algorithm, so trying the EC form would
      // be pointless and this more exact error is returned.
      default:
        return Status{400, "tls: found unknown private key type in PKCS#8 wrapping"};
    }
  }
  if (auto k = security::ParseECPrivateKey(der); k.ok()) return k;
  return Status{400, "tls: failed to parse private key"};
}

Status LoadNodeCertificate(const NodeCertificateOptions& o) {
  // Has to run before the node certificate is installed, because it replaces the pool the node's
  // certificates are added to.
  if (Status st = LoadCA(o.CAPath, o.CA); !st.ok()) {
    return Status{st.code, PathError("load CA", "", st.error)};
  }
  if (!o.PrivateKeyPath.empty()) {
    if (o.CertPath.empty()) {
      return Status{400, PathError("private key and certificate", "",
                                   "none or both are required")};
    }
    // The same reads as LoadX509KeyPair, keeping the certificate file's
    // text, which becomes the node's PEM and joins the pool.
    auto text = security::ReadFile(o.CertPath);
    // Starts out as the read's status, so a failed certificate read, a failed key read and a bad
    // pair all reach the single check below.
    Result<Certificate> pair = text.status();
    if (text.ok()) {
      auto key = security::ReadFile(o.PrivateKeyPath);
      pair = key.ok() ? X509KeyPair(*text, *key, o.Passphrase)
                      : Result<Certificate>(key.status());
      if (key.ok()) OPENSSL_cleanse(key->data(), key->size());
    }
    if (!pair.ok()) {
      return Status{pair.code(), PathError("load private key from path",
                                           o.PrivateKeyPath, pair.error())};
    }
    // Must run before `text` is moved away in the next statement. It skips blocks that do not
    // parse, which X509KeyPair lets through when they follow the first certificate.
    CertList trust = AppendCertsFromPEM(*text);
    return InstallNode(std::move(*pair), std::move(*text), trust);
  }
  auto cert = CreateSelfSignedCertificate({""});
  if (!cert.ok()) return cert.status();
  CertList trust = {cert->Leaf};
  // Fetches the text CreateSelfSignedCertificate has just published, so InstallNode stores the
  // same PEM again next to its certificate.
  std::string pem = NodeCertPEM();
  return InstallNode(std::move(*cert), std::move(pem), trust);
}

// Null until InstallNode has run. The caller shares ownership, so the record outlives a later
// replacement.
std::shared_ptr<const Certificate> NodeCertificate() {
  return Snapshot()->node_cert;
}

Result<security::Signer> NodeSigner() {
  // Signer and status are read from one snapshot, so they belong together even if a new state is
  // published in between.
  auto s = Snapshot();
  if (!s->signer) return s->signer_status;
  return *s->signer;
}

}  // namespace brimlet::certificate
