#include "security/security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "security/pem.h"
#include "structs/encoding.h"
#include "testing/helpers.h"

#ifdef BRIMLET_HAVE_LIBSSH
#include <libssh/libssh.h>
#endif

namespace brimlet::security {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using brimlet::testing::TempDir;

// The key tests' folder, with the fingerprint the command-line tools give
// for the public half of a PEM key or certificate file in it: SHA-256 over
// the PKIX DER, unpadded URL-safe Base64.
class KeyDir : public TempDir {
 public:
  KeyDir() : TempDir("brimlet-keys") {}
  std::string CLIFingerprint(const std::string& pem_file, bool certificate = false) const {
    std::string pub = certificate ? "openssl x509 -in " + pem_file +
                                        " -pubkey -noout | openssl pkey -pubin"
                                  : "openssl pkey -in " + pem_file;
    return Must(pub +
                " -pubout -outform DER | openssl dgst -sha256 -binary | "
                "basenc --base64url | tr -d '=\\n'");
  }
};

// The authorized-key line of an Ed25519 PEM key, built by the shell from
// the raw public key (ssh-keygen of this OpenSSH cannot read or write
// Ed25519 keys in PEM form).
std::string Ed25519Line(const TempDir& dir, const std::string& pem) {
  return "ssh-ed25519 " +
         dir.Must("{ printf '\\000\\000\\000\\013ssh-ed25519\\000\\000\\000\\040';"
                  " openssl pkey -in " + pem +
                  " -pubout -outform DER | tail -c 32; } | openssl base64 -A") +
         " made-by-test";
}

// The first two fields of an authorized-key line.
std::string TypeAndBlob(const std::string& line) {
  std::istringstream in(line);
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

struct KindCase {
  const char* name;
  const char* genpkey;  // openssl genpkey arguments
};

class FingerprintForms : public ::testing::TestWithParam<KindCase> {};

// One key has one fingerprint, equal to the command-line tools' digest,
// whether given as an authorized-key line, a PEM public key or a
// certificate.
TEST_P(FingerprintForms, SameInEveryFormAndEqualToCLI) {
  KeyDir dir;
  dir.Must(std::string("openssl genpkey ") + GetParam().genpkey +
           " -out key.pem && chmod 600 key.pem");
  dir.Must("openssl pkey -in key.pem -pubout -out pub.pem");
  dir.Must("openssl req -x509 -key key.pem -subj /O=test -days 2 -out cert.pem");
  const std::string want = dir.CLIFingerprint("key.pem");
  ASSERT_EQ(want.size(), 43u);
  EXPECT_EQ(dir.CLIFingerprint("cert.pem", true), want);

  std::string line = std::string(GetParam().name) == "ed25519"
                         ? Ed25519Line(dir, "key.pem")
                         : dir.Must("ssh-keygen -y -f key.pem");
  dir.Write("line.pub", line + "\n");

  for (const std::string file : {"line.pub", "pub.pem", "cert.pem"}) {
    SCOPED_TRACE(file);
    std::string text = dir.Read(file);
    auto parsed = ParseAuthorizedKey(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->Fingerprint, want);
    EXPECT_EQ(parsed->Fingerprint.find_first_of("=+/"), std::string::npos);

    auto loaded = LoadPublicKey(text);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    auto fp = PublicKeyFingerprint(*loaded);
    ASSERT_TRUE(fp.ok()) << fp.error();
    EXPECT_EQ(*fp, want);
    // The SSH form is the same whatever form the key came in.
    EXPECT_EQ(TypeAndBlob(loaded->AuthorizedKey()), TypeAndBlob(line));

    auto std_key = LoadPublicKeyFromFile(dir.Join(file));
    ASSERT_TRUE(std_key.ok()) << std_key.error();
    auto fp2 = PublicKeyFingerprint(*std_key);
    ASSERT_TRUE(fp2.ok());
    EXPECT_EQ(*fp2, want);
    auto x = GetX509PublicKeyFingerprint(*std_key);
    ASSERT_TRUE(x.ok()) << x.error();
    EXPECT_EQ(x->Fingerprint, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, FingerprintForms,
    ::testing::Values(
        KindCase{"ed25519", "-algorithm ed25519"},
        KindCase{"ecdsa", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        KindCase{"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublicKeyErrors, ParseAuthorizedKeyAndLoadPublicKeyDiffer) {
  KeyDir dir;
  dir.Must("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
           "-out rsa.pem && openssl rsa -in rsa.pem -traditional -out pkcs1.pem");
  const std::string broken_pub =
      "-----BEGIN PUBLIC KEY-----\nAAAAAAAA\n-----END PUBLIC KEY-----\n";
  const std::string broken_cert =
      "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string text;
    std::string authorized_err;
    std::string load_err;
  } cases[] = {
      {broken_pub, "ssh: no key found", "x509: failed to parse public key"},
      {broken_cert, "ssh: no key found", "x509: malformed certificate"},
      {dir.Read("pkcs1.pem"), "no public key or certificate found",
       "not a public key or certificate"},
      {"hello world\n", "ssh: no key found", "ssh: no key found"},
      {"", "ssh: no key found", "ssh: no key found"},
      {"ssh-ed25519 !!!notbase64 c\n", "ssh: no key found", "ssh: no key found"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==\n", "ssh: no key found",
       "ssh: no key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAuthorizedKey(c.text);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.authorized_err);
    auto l = LoadPublicKey(c.text);
    EXPECT_FALSE(l.ok());
    EXPECT_EQ(l.error(), c.load_err);
  }
  auto missing = LoadPublicKeyFromFile(dir.Join("nope.pub"));
  EXPECT_EQ(missing.error(), "failed to read file: open " + dir.Join("nope.pub") +
                                 ": no such file or directory");
}

TEST(PublicKeyErrors, KeysWithoutFingerprint) {
  KeyDir dir;
  // An SSH certificate line parses, but has no plain key to fingerprint.
  dir.Must("ssh-keygen -q -t ed25519 -N '' -f ca && ssh-keygen -q -t ed25519 "
           "-N '' -f user && ssh-keygen -q -s ca -I id -n someone user.pub");
  auto cert = ParseAuthorizedKey(dir.Read("user-cert.pub"));
  EXPECT_FALSE(cert.ok());
  EXPECT_EQ(cert->PublicKey.Type(), "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_THAT(cert.error(), HasSubstr("unsupported public key type"));
  auto std_key = LoadPublicKeyFromFile(dir.Join("user-cert.pub"));
  EXPECT_FALSE(std_key.ok());
  EXPECT_THAT(std_key.error(), HasSubstr("no plain public key"));

  // A DSA key has an SSH form but no fingerprint.
  dir.Must("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024"
           " -out p.pem && openssl genpkey -paramfile p.pem -out dsa.pem &&"
           " openssl pkey -in dsa.pem -pubout -out dsa.pub");
  auto dsa = ParseAuthorizedKey(dir.Read("dsa.pub"));
  EXPECT_EQ(dsa.error(), "x509: unsupported public key type: DSA");
  EXPECT_EQ(PublicKeyFingerprint(Key{}).error(), "invalid public key");
}

TEST(AuthorizedKeyLine, OptionsCommentsAndBlankLines) {
  KeyDir dir;
  dir.Must("ssh-keygen -q -t ecdsa -N '' -C 'my key' -f k");
  std::string line = dir.Read("k.pub");
  std::string text = "# a comment\n\n  command=\"echo a b\",no-pty " + line;
  auto parsed = ParseAuthorizedKeyLine(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->Comment, "my key");
  EXPECT_THAT(parsed->Options,
              ::testing::ElementsAre("command=\"echo a b\"", "no-pty"));
  EXPECT_EQ(TypeAndBlob(parsed->PublicKey.AuthorizedKey()), TypeAndBlob(line));
  auto fp = ParseAuthorizedKey(text);
  ASSERT_TRUE(fp.ok());
  dir.Must("ssh-keygen -e -m PKCS8 -f k.pub > pub.pem");
  EXPECT_EQ(fp->Fingerprint, dir.CLIFingerprint("pub.pem -pubin"));
}

struct PrivCase {
  const char* name;
  const char* make;        // shell command writing k (and k.pub where needed)
  const char* passphrase;  // the key's passphrase, "" for none
};

class PrivateKeys : public ::testing::TestWithParam<PrivCase> {};

// Every private key form loads, with its passphrase when it has one, and
// its key id is the fingerprint of its public half.
TEST_P(PrivateKeys, LoadWithAndWithoutPassphrase) {
  KeyDir dir;
  dir.Must(GetParam().make);
  const std::string pass = GetParam().passphrase;
  // The public half as the tools see it: a PEM public key for PEM files,
  // the .pub line (converted where ssh-keygen can) for OpenSSH files.
  std::string want;
  if (dir.Run("test -f k.pub").exit_code == 0) {
    auto line = ParseAuthorizedKey(dir.Read("k.pub"));
    ASSERT_TRUE(line.ok()) << line.error();
    want = line->Fingerprint;
    if (dir.Run("ssh-keygen -e -m PKCS8 -f k.pub > pub.pem").exit_code == 0) {
      EXPECT_EQ(want, dir.CLIFingerprint("pub.pem -pubin"));
    }
  } else {
    want = dir.CLIFingerprint("k -passin pass:" + pass);
  }

  auto loaded = LoadPrivateKeyFromFile(dir.Join("k"), pass);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->KeyID, want);
  auto fp = PublicKeyFingerprint(loaded->PublicKey);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(*fp, want);
  // The signer works and its signatures check against the public key.
  auto sig = loaded->PrivateKey.Sign("hello");
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(loaded->PrivateKey.PublicKey().Verify("hello", *sig).ok());

  if (pass.empty()) {
    // A passphrase given for a key that has none is ignored.
    auto again = LoadPrivateKeyFromFile(dir.Join("k"), "unused");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->KeyID, want);
  } else {
    auto none = LoadPrivateKeyFromFile(dir.Join("k"), "");
    EXPECT_EQ(none.error(), "ssh: this private key is passphrase protected");
    auto wrong = LoadPrivateKeyFromFile(dir.Join("k"), "wrong-pass");
    EXPECT_FALSE(wrong.ok());
    // A legacy PEM key decrypted with a wrong passphrase passes the padding
    // check about once in 256 tries; the key parser then refuses it.
    EXPECT_THAT(wrong.error(), AnyOf("x509: decryption password incorrect",
                                     StartsWith("x509: failed to parse")));
  }

#ifdef BRIMLET_HAVE_LIBSSH
  // libssh reads the same file to the same public key (libssh 0.10 crashes
  // on GCM-encrypted keys, so those are left out).
  const std::string name = GetParam().name;
  if (name.find("openssh") != std::string::npos &&
      name.find("gcm") == std::string::npos) {
    ssh_key k = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(dir.Join("k").c_str(),
                                          pass.empty() ? nullptr : pass.c_str(),
                                          nullptr, nullptr, &k),
              SSH_OK);
    ssh_key pub = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(k, &pub), SSH_OK);
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(pub, &b64), SSH_OK);
    EXPECT_EQ(std::string(b64), structs::Base64StdEncode(
                                    loaded->PrivateKey.PublicKey().Marshal()));
    ssh_string_free_char(b64);
    ssh_key_free(pub);
    ssh_key_free(k);
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PrivateKeys,
    ::testing::Values(
        PrivCase{"pkcs8_ed25519", "openssl genpkey -algorithm ed25519 -out k", ""},
        PrivCase{"pkcs1_rsa",
                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
                 "| openssl rsa -traditional -out k",
                 ""},
        PrivCase{"sec1_ec",
                 "openssl ecparam -name secp384r1 -genkey -noout -out k", ""},
        PrivCase{"legacy_rsa",
                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
                 "| openssl rsa -traditional -aes256 -passout pass:s3cret -out k",
                 "s3cret"},
        PrivCase{"legacy_ec",
                 "openssl ecparam -name prime256v1 -genkey -noout | openssl ec "
                 "-des3 -passout pass:s3cret -out k",
                 "s3cret"},
        PrivCase{"openssh_ed25519", "ssh-keygen -q -t ed25519 -N '' -f k", ""},
        PrivCase{"openssh_ed25519_pass",
                 "ssh-keygen -q -t ed25519 -N 'pass phrase' -f k", "pass phrase"},
        PrivCase{"openssh_ecdsa_pass",
                 "ssh-keygen -q -t ecdsa -b 521 -N pw -f k", "pw"},
        PrivCase{"openssh_rsa_pass", "ssh-keygen -q -t rsa -b 2048 -N pw -f k",
                 "pw"},
        PrivCase{"openssh_rsa", "ssh-keygen -q -t rsa -b 1024 -N '' -f k", ""},
        PrivCase{"openssh_gcm_pass",
                 "ssh-keygen -q -t ecdsa -Z aes256-gcm@openssh.com -N pw -f k",
                 "pw"},
        PrivCase{"openssh_cbc_pass",
                 "ssh-keygen -q -t ed25519 -Z aes128-cbc -a 4 -N pw -f k", "pw"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateKeyErrors, ReadAndFormatFailures) {
  KeyDir dir;
  auto missing = LoadPrivateKeyFromFile(dir.Join("none"), "");
  EXPECT_EQ(missing.error(),
            "open " + dir.Join("none") + ": no such file or directory");
  auto folder = LoadPrivateKeyFromFile(dir.path(), "");
  EXPECT_EQ(folder.error(), "read " + dir.path() + ": is a directory");

  dir.Must("openssl genpkey -algorithm X25519 -out x.pem");
  dir.Must("openssl genpkey -genparam -algorithm DSA -pkeyopt "
           "dsa_paramgen_bits:1024 -out p.pem && openssl genpkey -paramfile "
           "p.pem -out dsa.pem");
  dir.Must("openssl genpkey -algorithm ed25519 -aes256 -pass pass:pw -out p8enc.pem");
  struct Case {
    std::string text;
    std::string pass;
    std::string err;
  } cases[] = {
      {"", "", "ssh: no key found"},
      {"not a key", "pw", "ssh: no key found"},
      {dir.Read("x.pem"), "", "ssh: unsupported key type"},
      {dir.Read("dsa.pem"), "", "ssh: unsupported key type DSA"},
      {dir.Read("p8enc.pem"), "",
       "ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\""},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIBAAAA\n-----END RSA PRIVATE KEY-----\n",
       "", "x509: failed to parse PKCS#1 private key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n"
       "-----END OPENSSH PRIVATE KEY-----\n",
       "", "ssh: malformed OpenSSH key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("k", c.text);
    auto r = LoadPrivateKeyFromFile(dir.Join("k"), c.pass);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.err);
  }
}

// Truncated and bit-flipped OpenSSH and PEM keys never crash and never load
// a different key: a flip either fails or hits bytes that do not matter
// (a comment, padding).
TEST(PrivateKeyErrors, DamagedFilesFailCleanly) {
  KeyDir dir;
  dir.Must("ssh-keygen -q -t ed25519 -N pw -a 2 -f enc && ssh-keygen -q -t "
           "ecdsa -N '' -f plain && openssl genpkey -algorithm RSA -pkeyopt "
           "rsa_keygen_bits:1024 -out rsa.pem");
  for (const std::string file : {"enc", "plain", "rsa.pem"}) {
    const std::string pass = file == "enc" ? "pw" : "";
    auto block = DecodePEM(dir.Read(file));
    ASSERT_TRUE(block);
    auto good = ParseRawPrivateKey(dir.Read(file), pass);
    ASSERT_TRUE(good.ok()) << good.error();
    const std::string bytes = block->Bytes;
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
      PemBlock b = *block;
      b.Bytes = bytes.substr(0, cut);
      EXPECT_FALSE(ParseRawPrivateKey(EncodePEM(b), pass).ok()) << file << cut;
    }
    for (size_t at = 0; at < bytes.size(); at += 11) {
      PemBlock b = *block;
      b.Bytes[at] = static_cast<char>(b.Bytes[at] ^ 0x5a);
      auto r = ParseRawPrivateKey(EncodePEM(b), pass);
      if (r.ok()) {
        EXPECT_TRUE(r->PublicEquals(*good)) << file << at;
      }
    }
  }
}

TEST(Generated, PasswordsAndNames) {
  const std::string digits = "0123456789";
  const std::string symbols = "~=+%^*[]{}@#$?";
  const std::string letters =
      "_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::set<std::string> seen;
  std::set<char> first_chars;
  for (int i = 0; i < 500; ++i) {
    std::string p = GenPass(8);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p.find_first_not_of(letters + digits + symbols), std::string::npos);
    EXPECT_NE(p.find_first_of(digits), std::string::npos) << p;
    EXPECT_NE(p.find_first_of(symbols), std::string::npos) << p;
    std::string n = GenName(8);
    ASSERT_EQ(n.size(), 8u);
    EXPECT_EQ(n.find_first_not_of(letters + digits), std::string::npos);
    EXPECT_NE(n.find_first_of(digits), std::string::npos) << n;
    EXPECT_NE(n.find_first_of(letters), std::string::npos) << n;
    seen.insert(p);
    seen.insert(n);
    first_chars.insert(p[0]);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Shuffled: the leading digit does not stay in front.
  size_t non_digit_first = 0;
  for (char c : first_chars) non_digit_first += digits.find(c) == std::string::npos;
  EXPECT_GT(non_digit_first, 0u);
  EXPECT_EQ(GenPass(1).find_first_not_of(digits), std::string::npos);
  EXPECT_EQ(GenName(0), "");
}

}  // namespace
}  // namespace brimlet::security
