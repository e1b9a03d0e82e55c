// Login with user and password, and TLS: trust set, client certificates,
// skipped verification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kv/conn.h"
#include "kv/kv.h"
#include "testing/etcd_fixture.h"

namespace brimlet::kv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs EtcdClient against etcd clusters started by the tests and checks stored values, watch
// events and error text. The login tests put credentials in ConnectionSettings and open with a
// null TLS config. The TLS tests share a fixture that makes certificates in a temporary directory,
// starts a server with them, and sends settings through MakeTLSConfig, Open and one Put. Most
// tests change one settings object step by step, so a check depends on the assignments above it
// and reordering them changes what is tested.
TEST(AuthTest, LoginWithUserAndPassword) {
  auto etcd = brimlet::testing::EtcdCluster::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ASSERT_TRUE((*etcd)->EnableAuth("r00t pw").ok());

  auto s = (*etcd)->Settings(2s);
  s.username = "root";
  s.password = "r00t pw";
  auto c = EtcdClient::Open(s, nullptr);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE((*c)->Put("a/k", "v").ok());
  EXPECT_EQ(*(*c)->Get("a/k"), "v");
  // The put finished before this watch opens, so the event it delivers is a past one replayed from
  // history.
  auto w = (*c)->Watch("a", true, false, false, 1);
  WatchMessage m;
  ASSERT_EQ(w->Next(&m, 5s), WatchChannel::Recv::kMessage);
  ASSERT_EQ(m.events.size(), 1u);
  EXPECT_EQ(m.events[0].key, "a/k");

  // A wrong password fails in Open itself, while a client without credentials opens normally and
  // is refused only at its first request.
  s.password = "wrong";
  auto bad = EtcdClient::Open(s, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "db : etcdserver: authentication failed, invalid user ID or password");

  auto anon = EtcdClient::Open((*etcd)->Settings(2s), nullptr);
  ASSERT_TRUE(anon.ok());
  auto r = (*anon)->Get("a/k");
  EXPECT_THAT(r.error(), StartsWith("db : etcdserver: "));
}

TEST(AuthTest, ExpiredTokenIsRenewed) {
  brimlet::testing::EtcdOptions o;
  // A lifetime of one second against the 2500 ms sleep leaves the token expired before the Get,
  // which must still succeed on the same open client.
  o.extra_args = {"--auth-token-ttl=1"};
  auto etcd = brimlet::testing::EtcdCluster::Start(o);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ASSERT_TRUE((*etcd)->EnableAuth("pw").ok());
  auto s = (*etcd)->Settings(2s);
  s.username = "root";
  s.password = "pw";
  auto c = EtcdClient::Open(s, nullptr);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE((*c)->Put("t", "1").ok());
  std::this_thread::sleep_for(2500ms);  // the token lapses unused
  auto got = (*c)->Get("t");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "1");
}

class TLSTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests can use pki_ unchecked.
  void SetUp() override {
    auto pki = brimlet::testing::TestPKI::Make(dir_.path());
    ASSERT_TRUE(pki.ok()) << pki.error();
    pki_ = *pki;
  }
  // Uses EXPECT because ASSERT needs a void function; a failed start gives null, which callers
  // must check.
  std::unique_ptr<brimlet::testing::EtcdCluster> StartTLS(bool client_cert_auth) {
    brimlet::testing::EtcdOptions o;
    o.cert_file = pki_.server_cert;
    o.key_file = pki_.server_key;
    o.ca_file = pki_.ca_cert;
    o.client_cert_auth = client_cert_auth;
    auto etcd = brimlet::testing::EtcdCluster::Start(o);
    EXPECT_TRUE(etcd.ok()) << etcd.error();
    return etcd.ok() ? std::move(*etcd) : nullptr;
  }
  // Returns the first failure of config, open or put. The put forces a real request, so a refusal
  // that Open did not report still shows. Each call builds the config and client anew from the
  // settings.
  Status Try(ConnectionSettings s) {
    auto tls = MakeTLSConfig(s);
    if (!tls.ok()) return tls.status();
    auto c = EtcdClient::Open(s, *tls);
    if (!c.ok()) return c.status();
    auto st = (*c)->Put("tls/k", "v");
    if (!st.ok()) return st;
    return {};
  }

  brimlet::testing::TempDir dir_;
  brimlet::testing::TestPKI pki_;
};

TEST_F(TLSTest, TrustSetAndSkippedVerification) {
  auto etcd = StartTLS(false);
  ASSERT_NE(etcd, nullptr);
  ConnectionSettings s = etcd->Settings(2s);
  ASSERT_TRUE(WantsTLS(s.endpoints));

  s.insecure = false;
  s.ca_path = pki_.ca_cert;
  EXPECT_TRUE(Try(s).ok()) << Try(s).error;

  // A folder as the trust set, walked in lexical order.
  std::string cas = dir_.Join("cas");
  // The CA sits one level down, so the walk must descend into subfolders to find it.
  std::filesystem::create_directories(cas + "/sub");
  std::filesystem::copy_file(pki_.ca_cert, cas + "/sub/ca.pem");
  s.ca_path = cas;
  EXPECT_TRUE(Try(s).ok());

  // A trust set that does not hold the server's CA: refused.
  s.ca_path = pki_.client_cert;
  Status refused = Try(s);
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error, StartsWith("db : "));

  // Skipped verification needs no trust at all.
  s.insecure = true;
  // The trust set stays the one just refused, so success can come only from skipping verification.
  s.ca_path = pki_.client_cert;
  EXPECT_TRUE(Try(s).ok()) << Try(s).error;
}

// An unparsable file is not an error from MakeTLSConfig: it returns ok with nothing trusted, even
// though b.pem holds a good CA. The failure surfaces only on connecting.
TEST_F(TLSTest, FailingFileEndsTheWalkWithAnEmptyTrustSet) {
  std::string cas = dir_.Join("walk");
  std::filesystem::create_directories(cas);
  {
    // Sorts first and holds a certificate that does not parse.
    std::ofstream bad(cas + "/a.pem");
    bad << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  }
  std::filesystem::copy_file(pki_.ca_cert, cas + "/b.pem");
  ConnectionSettings s;
  s.endpoints = {"https://127.0.0.1:1"};
  s.ca_path = cas;
  s.insecure = false;
  auto tls = MakeTLSConfig(s);
  ASSERT_TRUE(tls.ok()) << tls.error();
  EXPECT_EQ((*tls)->trusted, 0u);

  // Nothing trusted means no server is accepted.
  auto etcd = StartTLS(false);
  ASSERT_NE(etcd, nullptr);
  auto real = etcd->Settings(1s);
  real.ca_path = cas;
  real.insecure = false;
  EXPECT_FALSE(Try(real).ok());

  // The walk skips symbolic links and reads files in lexical order.
  std::filesystem::remove(cas + "/a.pem");
  // The dangling link sorts before b.pem, so following it would fail first; a count of 1 shows it
  // was passed over and b.pem was read.
  std::filesystem::create_symlink(cas + "/missing", cas + "/0-link.pem");
  auto again = MakeTLSConfig(s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->trusted, 1u);
}

TEST_F(TLSTest, ClientCertificates) {
  auto etcd = StartTLS(true);
  ASSERT_NE(etcd, nullptr);
  ConnectionSettings s = etcd->Settings(2s);
  s.insecure = false;
  s.ca_path = pki_.ca_cert;
  // The server's CA is trusted here, so the missing client certificate is what fails.
  EXPECT_FALSE(Try(s).ok());  // the server asks for a certificate

  s.cert_path = pki_.client_cert;
  s.key_path = pki_.client_key;
  EXPECT_TRUE(Try(s).ok()) << Try(s).error;

  // An encrypted key with its passphrase.
  s.key_path = pki_.client_key_encrypted;
  s.passphrase = pki_.passphrase;
  EXPECT_TRUE(Try(s).ok()) << Try(s).error;
  s.passphrase = "not it";
  EXPECT_EQ(Try(s).error, "x509: decryption password incorrect");
  s.passphrase.clear();
  // An empty passphrase has its own error, distinct from a wrong one, for both key encryptions.
  EXPECT_EQ(Try(s).error, "passphrase is required");
  // The legacy PEM encryption ("Proc-Type: 4,ENCRYPTED") opens the same way.
  s.key_path = pki_.client_key_legacy;
  s.passphrase = pki_.passphrase;
  EXPECT_TRUE(Try(s).ok()) << Try(s).error;
  s.passphrase.clear();
  EXPECT_EQ(Try(s).error, "passphrase is required");
  s.key_path = pki_.client_key_encrypted;

  // Skipped verification still presents the client certificate.
  s.passphrase = pki_.passphrase;
  s.insecure = true;
  // The cluster still demands a client certificate, so this succeeds only if skipping server
  // verification leaves the client's own certificate in place.
  s.ca_path.clear();
  EXPECT_TRUE(Try(s).ok()) << Try(s).error;
}

TEST(TLSConfigTest, SettingsErrors) {
  ConnectionSettings s;
  s.endpoints = {"https://127.0.0.1:2379"};
  s.key_path = "/nonexistent/key.pem";
  // The key file does not exist either, yet the missing cert_path is what gets reported.
  EXPECT_EQ(MakeTLSConfig(s).error(), "cert_path is required");
  s.cert_path = "/nonexistent/cert.pem";
  EXPECT_THAT(MakeTLSConfig(s).error(), HasSubstr("/nonexistent/cert.pem"));
  // A certificate without a key is ignored; the system roots are the trust.
  s.key_path.clear();
  // cert_path still names a nonexistent file, so an ok result shows it is never opened without a
  // key.
  auto tls = MakeTLSConfig(s);
  ASSERT_TRUE(tls.ok()) << tls.error();
  EXPECT_TRUE((*tls)->system_roots);
  EXPECT_FALSE((*tls)->client_cert);
  // Needs a machine with at least one system root installed.
  EXPECT_GT((*tls)->trusted, 0u);

  // One matching endpoint in the list is enough, and an empty list wants no TLS.
  EXPECT_TRUE(WantsTLS({"http://a:1", "x-https-y"}));  // anywhere in the text
  EXPECT_TRUE(WantsTLS({"http://a:1", "unix:///https"}));
  EXPECT_FALSE(WantsTLS({"http://127.0.0.1:2379"}));
  EXPECT_FALSE(WantsTLS({}));
}

}  // namespace
}  // namespace brimlet::kv
