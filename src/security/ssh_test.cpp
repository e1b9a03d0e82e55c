#include "security/ssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "security/pem.h"
#include "security/security.h"
#include "testing/helpers.h"

namespace brimlet::security {
namespace {

using brimlet::testing::TempDir;

struct SigCase {
  const char* name;
  const char* genpkey;
  std::vector<std::string> formats;
};

class Signatures : public ::testing::TestWithParam<SigCase> {};

TEST_P(Signatures, SignVerifyAndTamper) {
  TempDir dir;
  dir.Must(std::string("openssl genpkey ") + GetParam().genpkey + " -out k.pem");
  auto key = ParseRawPrivateKey(dir.Read("k.pem"), "");
  ASSERT_TRUE(key.ok()) << key.error();
  auto signer = NewSignerFromKey(*key);
  ASSERT_TRUE(signer.ok()) << signer.error();
  const SSHPublicKey& pub = signer->PublicKey();
  // The public key survives its wire form.
  auto reparsed = ParseSSHPublicKey(pub.Marshal());
  ASSERT_TRUE(reparsed.ok()) << reparsed.error();
  EXPECT_TRUE(reparsed->CryptoPublicKey().PublicEquals(*key));

  for (const auto& format : GetParam().formats) {
    SCOPED_TRACE(format);
    auto sig = signer->SignWithAlgorithm("signed content", format);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->Format, format);
    EXPECT_TRUE(reparsed->Verify("signed content", *sig).ok());
    EXPECT_FALSE(reparsed->Verify("signed contenT", *sig).ok());
    SSHSignature bad = *sig;
    bad.Blob[bad.Blob.size() / 2] ^= 1;
    EXPECT_FALSE(reparsed->Verify("signed content", bad).ok());
    bad = *sig;
    bad.Blob.pop_back();
    EXPECT_FALSE(reparsed->Verify("signed content", bad).ok());
  }
  // The default format is the key type, and a bare blob verifies in it.
  auto sig = signer->Sign("x");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->Format, pub.Type());
  EXPECT_TRUE(pub.VerifyBlob("x", sig->Blob).ok());
  // A format of another key type is refused both ways.
  EXPECT_FALSE(signer->SignWithAlgorithm("x", "ssh-unknown").ok());
  SSHSignature other{"ssh-dss", sig->Blob};
  EXPECT_FALSE(pub.Verify("x", other).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Signatures,
    ::testing::Values(
        SigCase{"ed25519", "-algorithm ed25519", {"ssh-ed25519"}},
        SigCase{"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                {"ecdsa-sha2-nistp256"}},
        SigCase{"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
                {"ecdsa-sha2-nistp384"}},
        SigCase{"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521",
                {"ecdsa-sha2-nistp521"}},
        SigCase{"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
                {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Signatures, OpenSSHVerifiesOurSignatures) {
  // ssh-keygen -Y check-novalidate verifies an SSHSIG envelope; building one
  // from our raw signature shows the blob layout is the one OpenSSH uses.
  TempDir dir;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    dir.Must("rm -f k k.pub && ssh-keygen -q -t " + type + " -N '' -f k");
    auto loaded = LoadPrivateKeyFromFile(dir.Join("k"), "");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    dir.Write("msg", "message to sign\n");
    // The signed data of SSHSIG: magic, namespace, reserved, hash algorithm
    // and the message's SHA-512.
    std::string digest = dir.Must("openssl dgst -sha512 -binary msg | od -An -v -tx1 | tr -d ' \\n'");
    std::string hash;
    for (size_t i = 0; i < digest.size(); i += 2) {
      hash.push_back(static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16)));
    }
    auto put_string = [](std::string* out, std::string_view s) {
      uint32_t n = static_cast<uint32_t>(s.size());
      out->push_back(char(n >> 24));
      out->push_back(char(n >> 16));
      out->push_back(char(n >> 8));
      out->push_back(char(n));
      out->append(s);
    };
    std::string signed_data = "SSHSIG";
    put_string(&signed_data, "file");
    put_string(&signed_data, "");
    put_string(&signed_data, "sha512");
    put_string(&signed_data, hash);
    auto sig = type == "rsa"
                   ? loaded->PrivateKey.SignWithAlgorithm(signed_data, "rsa-sha2-512")
                   : loaded->PrivateKey.Sign(signed_data);
    ASSERT_TRUE(sig.ok()) << sig.error();
    std::string sig_blob;
    put_string(&sig_blob, sig->Format);
    put_string(&sig_blob, sig->Blob);
    std::string env = "SSHSIG";
    env.append("\0\0\0\1", 4);
    put_string(&env, loaded->PrivateKey.PublicKey().Marshal());
    put_string(&env, "file");
    put_string(&env, "");
    put_string(&env, "sha512");
    put_string(&env, sig_blob);
    PemBlock block{"SSH SIGNATURE", {}, env};
    dir.Write("msg.sig", EncodePEM(block));
    auto r = dir.Run("ssh-keygen -Y check-novalidate -n file -f k.pub -s msg.sig < msg");
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
}

TEST(WireForms, TruncatedAndFlippedBlobsFailCleanly) {
  TempDir dir;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    dir.Must("rm -f k k.pub && ssh-keygen -q -t " + type + " -N '' -f k");
    auto line = ParseAuthorizedKeyLine(dir.Read("k.pub"));
    ASSERT_TRUE(line.ok());
    const std::string blob = line->PublicKey.Marshal();
    for (size_t cut = 0; cut < blob.size(); ++cut) {
      EXPECT_FALSE(ParseSSHPublicKey(blob.substr(0, cut)).ok()) << type << cut;
    }
    EXPECT_FALSE(ParseSSHPublicKey(blob + "x").ok());
    // Flips anywhere must not crash; a flip in the length or the type name
    // must fail.
    const size_t type_end = 4 + line->PublicKey.Type().size();
    for (size_t at = 0; at < blob.size(); ++at) {
      std::string b = blob;
      b[at] = static_cast<char>(b[at] ^ 0x80);
      auto r = ParseSSHPublicKey(b);
      if (at < type_end) {
        EXPECT_FALSE(r.ok()) << type << at;
      }
    }
  }
}

TEST(WireForms, OpenSSHContainerErrors) {
  TempDir dir;
  dir.Must("ssh-keygen -q -t ed25519 -N pw -a 1 -f k");
  auto block = DecodePEM(dir.Read("k"));
  ASSERT_TRUE(block);
  EXPECT_EQ(ParseOpenSSHPrivateKey(block->Bytes, "").error(),
            kPassphraseMissing);
  EXPECT_EQ(ParseOpenSSHPrivateKey(block->Bytes, "bad").error(),
            kIncorrectPassword);
  EXPECT_TRUE(ParseOpenSSHPrivateKey(block->Bytes, "pw").ok());
  EXPECT_EQ(ParseOpenSSHPrivateKey("garbage", "").error(),
            "ssh: invalid openssh private key format");
  // The rounds count sits right after the salt in the key's options.
  auto with_rounds = [&](uint32_t rounds) {
    std::string bytes = block->Bytes;
    size_t at = bytes.find("bcrypt");
    EXPECT_NE(at, std::string::npos);
    at += 6 + 4;  // the name, the options' length
    const size_t salt_len = (uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) |
                            (uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]);
    at += 4 + salt_len;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(rounds >> (24 - 8 * i));
    return bytes;
  };
  EXPECT_TRUE(ParseOpenSSHPrivateKey(with_rounds(1), "pw").ok());
  const std::string refused = "ssh: bcrypt rounds above 10000 are not supported";
  EXPECT_EQ(ParseOpenSSHPrivateKey(with_rounds(0xFFFFFFFFu), "pw").error(), refused);
  EXPECT_EQ(ParseOpenSSHPrivateKey(with_rounds(kMaxBcryptRounds + 1), "pw").error(), refused);
  // Within the bound the rounds run (and the wrong count fails the check).
  EXPECT_EQ(ParseOpenSSHPrivateKey(with_rounds(2), "pw").error(), kIncorrectPassword);
  dir.Must("ssh-keygen -q -t ed25519 -N '' -f plain");
  auto plain = DecodePEM(dir.Read("plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(ParseOpenSSHPrivateKey(plain->Bytes, "pw").error(),
            kNotPasswordProtected);
}

TEST(Bcrypt, DerivationIsDeterministicAndSpread) {
  unsigned char a[48], b[48], c[48];
  ASSERT_TRUE(BcryptPBKDF("password", "salt", 4, a, sizeof(a)).ok());
  ASSERT_TRUE(BcryptPBKDF("password", "salt", 4, b, sizeof(b)).ok());
  ASSERT_TRUE(BcryptPBKDF("password", "salt", 5, c, sizeof(c)).ok());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(a), 48),
            std::string_view(reinterpret_cast<char*>(b), 48));
  EXPECT_NE(std::string_view(reinterpret_cast<char*>(a), 48),
            std::string_view(reinterpret_cast<char*>(c), 48));
  EXPECT_FALSE(BcryptPBKDF("", "salt", 4, a, sizeof(a)).ok());
  EXPECT_FALSE(BcryptPBKDF("p", "salt", 0, a, sizeof(a)).ok());
}

TEST(Pem, DecodeTable) {
  const std::string body = "aGVsbG8=";  // "hello"
  struct Case {
    std::string text;
    bool found;
    std::string type;
  } cases[] = {
      {"-----BEGIN A-----\n" + body + "\n-----END A-----\n", true, "A"},
      {"junk\n-----BEGIN A B-----\r\n" + body + "\r\n-----END A B-----", true, "A B"},
      {"-----BEGIN A-----\n" + body + "\n-----END B-----\n", false, ""},
      {"-----BEGIN A-----\n" + body + "\n", false, ""},
      {"-----BEGIN A-----\n!!!!\n-----END A-----\n", false, ""},
      {"x-----BEGIN A-----\n" + body + "\n-----END A-----\n", false, ""},
      {"-----BEGIN A-----\n" + body + "\n-----END A----- trailing\n", false, ""},
      {"-----BEGIN A\n" + body + "\n-----END A-----\n", false, ""},
      // A BEGIN marker with no type, alone or with blanks after it.
      {"-----BEGIN ", false, ""},
      {"-----BEGIN \n", false, ""},
      {"-----BEGIN  \t\r\n" + body + "\n", false, ""},
      {"x\n-----BEGIN ", false, ""},
      {"-----BEGIN -----\n" + body + "\n-----END -----\n", true, ""},
      // A broken block is passed over for the next good one.
      {"-----BEGIN A-----\n!!\n-----END A-----\n-----BEGIN C-----\n" + body +
           "\n-----END C-----\n",
       true, "C"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = DecodePEM(c.text);
    ASSERT_EQ(b.has_value(), c.found);
    if (b) {
      EXPECT_EQ(b->Type, c.type);
      EXPECT_EQ(b->Bytes, "hello");
    }
  }
  auto h = DecodePEM(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
      "AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
      body + "\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_TRUE(h);
  EXPECT_TRUE(IsEncryptedPEMBlock(*h));
  EXPECT_EQ(h->Header("DEK-Info").value(),
            "AES-128-CBC,00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(DecodePEM(EncodePEM(*h))->Headers, h->Headers);
  // Not a multiple of the block size.
  EXPECT_EQ(DecryptPEMBlock(*h, "pw").error(),
            "x509: encrypted PEM data is not a multiple of the block size");
  PemBlock bad = *h;
  bad.Headers = {{"DEK-Info", "ROT13,00"}};
  EXPECT_EQ(DecryptPEMBlock(bad, "pw").error(), "x509: unknown encryption mode");
}

}  // namespace
}  // namespace brimlet::security
