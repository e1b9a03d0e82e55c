#include "certificate/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "security/pem.h"
#include "security/security.h"
#include "testing/helpers.h"

namespace brimlet::certificate {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using brimlet::testing::TempDir;

std::string Subject(const X509Ptr& c) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c.get()), buf, sizeof(buf));
  return buf;
}

// A self-signed certificate and key made by the openssl tool.
void MakeSelfSigned(const TempDir& dir, const std::string& name,
                    const std::string& extra = "") {
  dir.Must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
           "-nodes -keyout " + name + ".key -out " + name +
           ".pem -days 2 -subj /CN=" + name + " " + extra);
}

// A CA, an intermediate and a leaf for `san`, as PEM files.
void MakeChain(const TempDir& dir, const std::string& san,
               const std::string& eku = "serverAuth") {
  dir.Must("openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem "
           "-days 2 -subj /CN=root");
  dir.Write("int.ext", "basicConstraints=critical,CA:TRUE\n"
                       "keyUsage=critical,keyCertSign\n");
  dir.Must("openssl req -newkey ed25519 -nodes -keyout int.key -out int.csr "
           "-subj /CN=intermediate && openssl x509 -req -in int.csr -CA ca.pem "
           "-CAkey ca.key -CAcreateserial -days 2 -extfile int.ext -out int.pem");
  dir.Write("leaf.ext", "subjectAltName=" + san + "\nextendedKeyUsage=" + eku +
                            "\nkeyUsage=digitalSignature\n");
  dir.Must("openssl req -newkey ed25519 -nodes -keyout leaf.key -out leaf.csr "
           "-subj /CN=leaf && openssl x509 -req -in leaf.csr -CA int.pem -CAkey "
           "int.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem");
}

X509Ptr One(const TempDir& dir, const std::string& file) {
  auto certs = LoadCertsFromFile(dir.Join(file));
  EXPECT_TRUE(certs.ok()) << certs.error();
  EXPECT_EQ(certs->size(), 1u);
  return certs->empty() ? nullptr : certs->front();
}

TEST(LoadCerts, BytesFilesAndWalks) {
  TempDir dir;
  MakeSelfSigned(dir, "a");
  MakeSelfSigned(dir, "b");
  MakeSelfSigned(dir, "c");
  const std::string a = dir.Read("a.pem"), b = dir.Read("b.pem"),
                    c = dir.Read("c.pem");
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";

  // A key block among certificates is skipped; text without blocks is no
  // error; a broken certificate stops with the ones before it.
  auto mixed = LoadCertsFromBytes("intro\n" + dir.Read("a.key") + a + b);
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->size(), 2u);
  auto none = LoadCertsFromBytes("no pem here");
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto stop = LoadCertsFromBytes(a + broken + b);
  EXPECT_EQ(stop.error(), "x509: malformed certificate");
  EXPECT_EQ(stop->size(), 1u);

  // Walk: depth first, lexical order, sub-folders included, links skipped,
  // a broken file ends the walk.
  dir.Must("mkdir -p tree/sub tree/z && cp b.pem tree/sub/1.pem && cp a.pem "
           "tree/0.pem && cp c.pem tree/z/9.pem && ln -s ../a.pem tree/link.pem");
  auto walked = LoadCertsFromPath(dir.Join("tree"));
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_THAT(Subject(walked[0]), HasSubstr("CN=a"));
  EXPECT_THAT(Subject(walked[1]), HasSubstr("CN=b"));
  EXPECT_THAT(Subject(walked[2]), HasSubstr("CN=c"));
  EXPECT_EQ(LoadCertsFromPath(dir.Join("tree/sub/1.pem")).size(), 1u);
  EXPECT_TRUE(LoadCertsFromPath(dir.Join("tree/link.pem")).empty());
  EXPECT_TRUE(LoadCertsFromPath(dir.Join("missing")).empty());
  dir.Write("tree/sub/2.pem", a + broken);
  auto cut = LoadCertsFromPath(dir.Join("tree"));
  ASSERT_EQ(cut.size(), 2u);  // 0.pem, sub/1.pem; 2.pem gives none, z unread
  EXPECT_THAT(Subject(cut[1]), HasSubstr("CN=b"));
  EXPECT_THAT(LoadCertsFromFile(dir.Join("missing")).error(),
              HasSubstr("no such file or directory"));
}

// The system's roots: the bundle, then the folder, where links back into
// the folder are skipped and the bundle's certificates, linked or copied
// under other names, count once; a broken file is passed over.
TEST(SystemRoots, BundleAndFolderCountEachCertificateOnce) {
  TempDir dir;
  for (const char* n : {"a", "b", "c"}) MakeSelfSigned(dir, n);
  dir.Must("cat a.pem b.pem > bundle.crt && mkdir certs && cp a.pem certs/a-copy.pem && "
           "ln -s ../b.pem certs/b.pem && ln -s a-copy.pem certs/0a1b2c3d.0 && "
           "cp c.pem certs/c.pem && echo broken > certs/junk.pem");
  struct Env {
    const char* name;
    std::string was;
    bool had;
  } env[] = {{"SSL_CERT_FILE", "", false}, {"SSL_CERT_DIR", "", false}};
  for (Env& e : env) {
    if (const char* v = std::getenv(e.name)) e.had = true, e.was = v;
  }
  setenv("SSL_CERT_FILE", dir.Join("bundle.crt").c_str(), 1);
  setenv("SSL_CERT_DIR", dir.Join("certs").c_str(), 1);
  auto roots = SystemRoots();
  for (const Env& e : env) {
    if (e.had) {
      setenv(e.name, e.was.c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
  ASSERT_TRUE(roots.ok()) << roots.error();
  std::vector<std::string> subjects;
  for (const auto& c : *roots) subjects.push_back(Subject(c));
  EXPECT_THAT(subjects, ::testing::ElementsAre("/CN=a", "/CN=b", "/CN=c"));
}

TEST(TrustPool, LoadCAAndFailures) {
  TempDir dir;
  MakeSelfSigned(dir, "path1");
  MakeSelfSigned(dir, "text1");
  dir.Must("mkdir cas && cp path1.pem cas/");
  ASSERT_TRUE(LoadCA("", "").ok());
  const size_t system = TrustPool().size();
  EXPECT_TRUE(TransferCAs().empty());

  ASSERT_TRUE(LoadCA(dir.Join("cas"), dir.Read("text1.pem")).ok());
  auto cas = TransferCAs();
  ASSERT_EQ(cas.size(), 2u);
  EXPECT_THAT(Subject(cas[0]), HasSubstr("path1"));
  EXPECT_THAT(Subject(cas[1]), HasSubstr("text1"));
  EXPECT_EQ(TrustPool().size(), system + 2);

  // A missing path is no error; text without blocks adds nothing.
  ASSERT_TRUE(LoadCA(dir.Join("nowhere"), "just text").ok());
  EXPECT_EQ(TrustPool().size(), system);
  // A broken certificate in the text fails and leaves the pool alone.
  ASSERT_TRUE(LoadCA(dir.Join("cas"), "").ok());
  auto st = LoadCA("", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(st.error, "x509: malformed certificate");
  EXPECT_EQ(TrustPool().size(), system + 1);
}

TEST(Verify, AnchorsIntermediatesHostsAndUsage) {
  TempDir dir;
  ASSERT_TRUE(LoadCA("", "").ok());
  MakeChain(dir, "DNS:peer.example,IP:127.0.0.1,DNS:10.9.9.9");
  X509Ptr ca = One(dir, "ca.pem"), inter = One(dir, "int.pem"),
          leaf = One(dir, "leaf.pem");

  // Untrusted root: refused; trusted for one call only.
  auto untrusted = VerifyCertificate("", leaf, {}, {leaf, inter});
  EXPECT_THAT(untrusted.error(), StartsWith("x509: "));
  auto ok = VerifyCertificate("", leaf, {ca}, {leaf, inter});
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front().size(), 3u);
  EXPECT_FALSE(VerifyCertificate("", leaf, {}, {leaf, inter}).ok());
  // The intermediate must be presented (or trusted).
  EXPECT_FALSE(VerifyCertificate("", leaf, {ca}, {leaf}).ok());
  EXPECT_TRUE(VerifyCertificate("", leaf, {inter}, {}).ok());

  struct HostCase {
    const char* host;
    bool ok;
  } hosts[] = {
      {"peer.example", true}, {"PEER.example", true}, {"other.example", false},
      {"127.0.0.1", true},    {"[127.0.0.1]", true},  {"127.0.0.2", false},
      // An IP literal matches IP address names only, never a DNS name.
      {"10.9.9.9", false},    {"leaf", false},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(VerifyCertificate(h.host, leaf, {ca}, {inter}).ok(), h.ok);
  }

  // A certificate only for client authentication is refused.
  TempDir dir2;
  MakeChain(dir2, "DNS:peer.example", "clientAuth");
  auto client_only = VerifyCertificate("", One(dir2, "leaf.pem"),
                                       {One(dir2, "ca.pem")}, {One(dir2, "int.pem")});
  EXPECT_FALSE(client_only.ok());

  // Expired: a self-signed certificate made two years ago.
  auto old = CreateSelfSignedCertificate(
      {""}, std::chrono::system_clock::now() - std::chrono::hours(24 * 800));
  ASSERT_TRUE(old.ok());
  auto expired = VerifyCertificate("", old->Leaf, {old->Leaf}, {});
  EXPECT_EQ(expired.error(), "x509: certificate has expired");
  EXPECT_FALSE(VerifyCertificate("", nullptr, {}, {}).ok());
}

std::vector<std::string> SANs(const X509Ptr& c, int type) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(c.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != type) continue;
    ASN1_STRING* s = type == GEN_DNS ? gn->d.dNSName : gn->d.iPAddress;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(SelfSigned, TemplateAndValidity) {
  ASSERT_TRUE(LoadCA("", "").ok());
  auto cert = CreateSelfSignedCertificate({""});
  ASSERT_TRUE(cert.ok()) << cert.error();
  X509* x = cert->Leaf.get();
  EXPECT_EQ(cert->PrivateKey.Type(), security::KeyType::kEd25519);
  EXPECT_EQ(cert->Chain.size(), 1u);
  EXPECT_EQ(SANs(cert->Leaf, GEN_DNS), std::vector<std::string>{""});
  EXPECT_TRUE(SANs(cert->Leaf, GEN_IPADD).empty());
  EXPECT_EQ(X509_check_ca(x), 1);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
  const BIGNUM* serial_bits = nullptr;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  serial_bits = serial;
  EXPECT_LE(BN_num_bits(serial_bits), 128);
  BN_free(serial);
  // The PEM text is published, and the certificate verifies when trusted.
  auto pem = LoadCertsFromBytes(NodeCertPEM());
  ASSERT_TRUE(pem.ok());
  ASSERT_EQ(pem->size(), 1u);
  EXPECT_EQ(X509_cmp(pem->front().get(), x), 0);
  EXPECT_TRUE(VerifyCertificate("", cert->Leaf, {cert->Leaf}, {}).ok());
  EXPECT_FALSE(VerifyCertificate("", cert->Leaf, {}, {}).ok());

  // One calendar year, 29 February giving 1 March.
  struct tm leap = {};
  leap.tm_year = 2028 - 1900;
  leap.tm_mon = 1;
  leap.tm_mday = 29;
  leap.tm_hour = 12;
  auto at = std::chrono::system_clock::from_time_t(timegm(&leap));
  auto leap_cert = CreateSelfSignedCertificate({""}, at);
  ASSERT_TRUE(leap_cert.ok());
  struct tm nb = {}, na = {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(leap_cert->Leaf.get()), &nb), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(leap_cert->Leaf.get()), &na), 1);
  EXPECT_EQ(nb.tm_mon, 1);
  EXPECT_EQ(nb.tm_mday, 29);
  EXPECT_EQ(na.tm_year, 2029 - 1900);
  EXPECT_EQ(na.tm_mon, 2);
  EXPECT_EQ(na.tm_mday, 1);
  EXPECT_EQ(na.tm_hour, 12);

  // Host parts of URLs: IP literals become IP names, everything else
  // (a host with its port too) a DNS name; texts that are no URL are
  // skipped.
  auto named = CreateSelfSignedCertificate(
      {"https://10.1.2.3/x", "https://node.example:8443/", "https://[::1]/",
       "https://1.2.3.4:80/", "%zz", "ftp://bad:port/", "plain-text"});
  ASSERT_TRUE(named.ok());
  EXPECT_THAT(SANs(named->Leaf, GEN_DNS),
              ::testing::ElementsAre("node.example:8443", "[::1]", "1.2.3.4:80", ""));
  EXPECT_EQ(SANs(named->Leaf, GEN_IPADD), std::vector<std::string>{"\x0a\x01\x02\x03"});
}

TEST(KeyPair, ErrorTexts) {
  TempDir dir;
  MakeSelfSigned(dir, "ec");
  dir.Must("openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.key -out "
           "rsa.pem -days 2 -subj /CN=rsa");
  dir.Must("openssl ec -in ec.key -out ec.sec1");
  dir.Must("openssl genpkey -algorithm X25519 -out x.key");
  dir.Must("openssl ecparam -name prime256v1 -genkey -noout -out other.key");
  dir.Must("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024"
           " -out p.pem && openssl genpkey -paramfile p.pem -out dsa.key && "
           "openssl req -x509 -key dsa.key -out dsa.pem -days 2 -subj /CN=dsa");
  const std::string ec = dir.Read("ec.pem"), ec_key = dir.Read("ec.key");
  const std::string sec1 = dir.Read("ec.sec1");
  ASSERT_THAT(sec1, HasSubstr("EC PRIVATE KEY"));
  struct Case {
    std::string name, cert, key, pass, err;
  } cases[] = {
      {"no cert pem", "nothing", ec_key, "",
       "tls: failed to find any PEM data in certificate input"},
      {"swapped", ec_key, ec, "",
       "tls: failed to find certificate PEM data in certificate input, but did "
       "find a private key; PEM inputs may have been switched"},
      {"other blocks",
       "-----BEGIN A-----\nAAAA\n-----END A-----\n-----BEGIN B C-----\nAAAA\n"
       "-----END B C-----\n",
       ec_key, "",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input "
       "after skipping PEM blocks of the following types: [A B C]"},
      {"no key pem", ec, "", "", "tls: failed to find any PEM data in key input"},
      {"cert as key", ec, ec, "",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key after others", ec,
       "-----BEGIN X-----\nAAAA\n-----END X-----\n" + ec, "",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key "
       "input after skipping PEM blocks of the following types: [X CERTIFICATE]"},
      {"x25519", ec, dir.Read("x.key"), "",
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"garbage key", ec,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "",
       "tls: failed to parse private key"},
      {"type mismatch", ec, dir.Read("rsa.key"), "",
       "tls: private key type does not match public key type"},
      {"key mismatch", ec, dir.Read("other.key"), "",
       "tls: private key does not match public key"},
      {"dsa leaf", dir.Read("dsa.pem"), ec_key, "", "tls: unknown public key algorithm"},
      {"broken leaf", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       ec_key, "", "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = X509KeyPair(c.cert, c.key, c.pass);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.err);
    EXPECT_FALSE(r.has_value());
  }
  // A certificate block before an "EC PRIVATE KEY" block is skipped.
  auto skip = X509KeyPair(ec, ec + sec1, "");
  ASSERT_TRUE(skip.ok()) << skip.error();
  EXPECT_EQ(skip->PrivateKey.Type(), security::KeyType::kECDSA);
  auto rsa = X509KeyPair(dir.Read("rsa.pem"), dir.Read("rsa.key"), "ignored");
  ASSERT_TRUE(rsa.ok()) << rsa.error();
  EXPECT_EQ(rsa->PrivateKey.Type(), security::KeyType::kRSA);
}

TEST(KeyPair, EncryptedKeys) {
  TempDir dir;
  dir.Must("openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.key -out "
           "rsa.pem -days 2 -subj /CN=rsa && openssl rsa -in rsa.key -traditional "
           "-aes128 -passout pass:right -out enc.key");
  ASSERT_THAT(dir.Read("enc.key"), HasSubstr("DEK-Info"));
  const std::string cert = dir.Read("rsa.pem"), key = dir.Read("enc.key");
  EXPECT_EQ(X509KeyPair(cert, key, "").error(), "passphrase is required");
  EXPECT_THAT(X509KeyPair(cert, key, "wrong").error(),
              AnyOf("x509: decryption password incorrect",
                    "tls: failed to parse private key"));
  auto ok = X509KeyPair(cert, key, "right");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->Chain.size(), 1u);
}

// The encrypted PKCS #8 form, OpenSSL's default for an encrypted key, under
// the same passphrase rules.
TEST(KeyPair, EncryptedPKCS8Keys) {
  TempDir dir;
  dir.Must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
           "-out ec.pem -days 2 -subj /CN=ec && openssl pkey -in ec.key -aes256 "
           "-passout pass:right -out enc.key");
  ASSERT_THAT(dir.Read("enc.key"), HasSubstr("BEGIN ENCRYPTED PRIVATE KEY"));
  const std::string cert = dir.Read("ec.pem"), key = dir.Read("enc.key");
  EXPECT_EQ(X509KeyPair(cert, key, "").error(), "passphrase is required");
  EXPECT_EQ(X509KeyPair(cert, key, "wrong").error(), "x509: decryption password incorrect");
  auto ok = X509KeyPair(cert, key, "right");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->PrivateKey.Type(), security::KeyType::kECDSA);
  // A damaged container is a parse failure, not a crash.
  std::string broken = key;
  broken.replace(broken.find('\n') + 1, 8, "AAAAAAAA");
  EXPECT_FALSE(X509KeyPair(cert, broken, "right").ok());
}

TEST(NodeCertificate, StartUpTexts) {
  TempDir dir;
  MakeSelfSigned(dir, "node");
  dir.Write("chain.pem", dir.Read("node.pem"));
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  NodeCertificateOptions o;
  o.PrivateKeyPath = dir.Join("node.key");
  EXPECT_EQ(LoadNodeCertificate(o).error,
            "private key and certificate : none or both are required");
  o.CertPath = dir.Join("missing.pem");
  EXPECT_EQ(LoadNodeCertificate(o).error,
            "load private key from path " + o.PrivateKeyPath + ": open " +
                o.CertPath + ": no such file or directory");
  o.CertPath = dir.Join("chain.pem");
  o.PrivateKeyPath = dir.Join("nokey");
  EXPECT_EQ(LoadNodeCertificate(o).error,
            "load private key from path " + o.PrivateKeyPath + ": open " +
                o.PrivateKeyPath + ": no such file or directory");
  o.PrivateKeyPath = dir.Join("node.key");
  o.CA = broken;
  EXPECT_EQ(LoadNodeCertificate(o).error, "load CA : x509: malformed certificate");
  o.CA.clear();

  // A configured pair: its file text is the node's PEM and joins the pool.
  ASSERT_TRUE(LoadNodeCertificate(o).ok());
  EXPECT_EQ(NodeCertPEM(), dir.Read("chain.pem"));
  auto node = NodeCertificate();
  ASSERT_TRUE(node);
  EXPECT_TRUE(VerifyCertificate("", node->Leaf, {}, {}).ok());
  auto signer = NodeSigner();
  ASSERT_TRUE(signer.ok()) << signer.error();
  auto sig = signer->Sign("hello");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(signer->PublicKey().Verify("hello", *sig).ok());
  EXPECT_TRUE(signer->PublicKey().CryptoPublicKey().PublicEquals(node->PrivateKey));

  // No key path (a certificate path alone is ignored): self-signed.
  o.PrivateKeyPath.clear();
  ASSERT_TRUE(LoadNodeCertificate(o).ok());
  auto self = NodeCertificate();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->PrivateKey.Type(), security::KeyType::kEd25519);
  EXPECT_TRUE(VerifyCertificate("", self->Leaf, {}, {}).ok());
  auto pem = LoadCertsFromBytes(NodeCertPEM());
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(X509_cmp(pem->front().get(), self->Leaf.get()), 0);
  EXPECT_EQ(NodeSigner()->PublicKey().Type(), "ssh-ed25519");
}

}  // namespace
}  // namespace brimlet::certificate
