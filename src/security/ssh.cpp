#include "security/ssh.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

#include "security/pem.h"
#include "security/wire.h"
#include "structs/encoding.h"

namespace brimlet::security {

namespace {

constexpr std::string_view kRSA = "ssh-rsa";
constexpr std::string_view kDSA = "ssh-dss";
constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kRSASHA256 = "rsa-sha2-256";
constexpr std::string_view kRSASHA512 = "rsa-sha2-512";

struct Curve {
  std::string_view ssh_type;  // "ecdsa-sha2-nistp256"
  std::string_view id;        // "nistp256"
  const char* group;          // OpenSSL group name
  int bits;
  size_t size;  // bytes of a coordinate
  Hash hash;
};
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", 256, 32, Hash::kSHA256},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", 384, 48, Hash::kSHA384},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", 521, 66, Hash::kSHA512},
};

const Curve* CurveByType(std::string_view type) {
  for (const auto& c : kCurves) {
    if (c.ssh_type == type) return &c;
  }
  return nullptr;
}
const Curve* CurveByBits(int bits) {
  for (const auto& c : kCurves) {
    if (c.bits == bits) return &c;
  }
  return nullptr;
}

bool IsKnownOpaqueType(std::string_view type) {
  // OpenSSH certificates and security-key types: parsed as blobs only.
  static constexpr std::string_view kOpaque[] = {
      "ssh-rsa-cert-v01@openssh.com",
      "ssh-dss-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "ssh-ed25519-cert-v01@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "sk-ssh-ed25519-cert-v01@openssh.com",
  };
  for (auto t : kOpaque) {
    if (t == type) return true;
  }
  return false;
}

struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

BN ToBN(std::string_view mag) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()),
                      static_cast<int>(mag.size()), nullptr));
}

// Builds a key of `type` ("RSA", "EC", "DSA") from named parameters.
class KeyBuilder {
 public:
  KeyBuilder() : bld_(OSSL_PARAM_BLD_new()) {}
  KeyBuilder& Num(const char* name, std::string_view mag) {
    BN bn = ToBN(mag);
    if (!bn || !bld_ || OSSL_PARAM_BLD_push_BN(bld_.get(), name, bn.get()) != 1)
      ok_ = false;
    nums_.push_back(std::move(bn));
    return *this;
  }
  KeyBuilder& BigNum(const char* name, const BIGNUM* bn) {
    if (!bld_ || OSSL_PARAM_BLD_push_BN(bld_.get(), name, bn) != 1) ok_ = false;
    return *this;
  }
  KeyBuilder& Text(const char* name, const char* v) {
    if (!bld_ || OSSL_PARAM_BLD_push_utf8_string(bld_.get(), name, v, 0) != 1)
      ok_ = false;
    return *this;
  }
  KeyBuilder& Octets(const char* name, std::string_view v) {
    if (!bld_ || OSSL_PARAM_BLD_push_octet_string(bld_.get(), name, v.data(),
                                                  v.size()) != 1)
      ok_ = false;
    return *this;
  }
  Result<Key> Build(const char* type, bool priv) {
    if (!ok_) return Status{400, "ssh: invalid key data"};
    std::unique_ptr<OSSL_PARAM, ParamFree> params(
        OSSL_PARAM_BLD_to_param(bld_.get()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey,
                                priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                params.get()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
      EVP_PKEY_free(pkey);
      ERR_clear_error();
      return Status{400, "ssh: invalid key data"};
    }
    Key key = Key::Adopt(pkey, priv);
    // A point off the curve, or key halves that do not belong together.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    bool valid = check != nullptr &&
                 (priv ? EVP_PKEY_pairwise_check(check)
                       : EVP_PKEY_public_check(check)) == 1;
    EVP_PKEY_CTX_free(check);
    ERR_clear_error();
    if (!valid) return Status{400, "ssh: invalid key data"};
    return key;
  }

 private:
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld_;
  std::vector<BN> nums_;
  bool ok_ = true;
};

std::string GetNum(const Key& k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k.get(), name, &bn) != 1) return {};
  std::string s = wire::BNBytes(bn);
  BN_clear_free(bn);
  return s;
}

Result<Key> Ed25519FromRaw(std::string_view raw, bool priv) {
  EVP_PKEY* p =
      priv ? EVP_PKEY_new_raw_private_key(
                 EVP_PKEY_ED25519, nullptr,
                 reinterpret_cast<const unsigned char*>(raw.data()), raw.size())
           : EVP_PKEY_new_raw_public_key(
                 EVP_PKEY_ED25519, nullptr,
                 reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (p == nullptr) {
    ERR_clear_error();
    return Status{400, "ssh: invalid key data"};
  }
  return Key::Adopt(p, priv);
}

std::string Ed25519Public(const Key& k) {
  unsigned char raw[32];
  size_t len = sizeof(raw);
  if (EVP_PKEY_get_raw_public_key(k.get(), raw, &len) != 1) return {};
  return std::string(reinterpret_cast<char*>(raw), len);
}

// The uncompressed point 04 || X || Y of an EC key.
std::string ECPoint(const Key& k, size_t size) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  std::string out;
  if (EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    out.assign(1 + 2 * size, '\0');
    out[0] = 0x04;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (BN_bn2binpad(x, o + 1, static_cast<int>(size)) < 0 ||
        BN_bn2binpad(y, o + 1 + size, static_cast<int>(size)) < 0) {
      out.clear();
    }
  }
  BN_free(x);
  BN_free(y);
  return out;
}

// Parses the fields after the type of a plain public key.
Result<Key> PublicFromWire(std::string_view type, wire::Reader& r) {
  if (type == kRSA) {
    std::string_view e, n;
    if (!r.MPInt(&e) || !r.MPInt(&n)) return Status{400, "ssh: short read"};
    return KeyBuilder()
        .Num(OSSL_PKEY_PARAM_RSA_N, n)
        .Num(OSSL_PKEY_PARAM_RSA_E, e)
        .Build("RSA", false);
  }
  if (type == kDSA) {
    std::string_view p, q, g, y;
    if (!r.MPInt(&p) || !r.MPInt(&q) || !r.MPInt(&g) || !r.MPInt(&y)) {
      return Status{400, "ssh: short read"};
    }
    return KeyBuilder()
        .Num(OSSL_PKEY_PARAM_FFC_P, p)
        .Num(OSSL_PKEY_PARAM_FFC_Q, q)
        .Num(OSSL_PKEY_PARAM_FFC_G, g)
        .Num(OSSL_PKEY_PARAM_PUB_KEY, y)
        .Build("DSA", false);
  }
  if (type == kEd25519) {
    std::string_view pk;
    if (!r.String(&pk)) return Status{400, "ssh: short read"};
    if (pk.size() != 32) return Status{400, "ssh: invalid size for Ed25519 key"};
    return Ed25519FromRaw(pk, false);
  }
  if (const Curve* c = CurveByType(type)) {
    std::string_view id, point;
    if (!r.String(&id) || !r.String(&point)) {
      return Status{400, "ssh: short read"};
    }
    if (id != c->id) return Status{400, "ssh: curve name mismatch"};
    return KeyBuilder()
        .Text(OSSL_PKEY_PARAM_GROUP_NAME, c->group)
        .Octets(OSSL_PKEY_PARAM_PUB_KEY, point)
        .Build("EC", false);
  }
  return Status{400, "ssh: unknown key algorithm: " + std::string(type)};
}

// The signature scheme of a format: the hash, or kNone for Ed25519.
struct Scheme {
  Hash hash;
  bool ok;
};
Scheme SchemeFor(std::string_view key_type, std::string_view format) {
  if (key_type == kRSA) {
    if (format == kRSA) return {Hash::kSHA1, true};
    if (format == kRSASHA256) return {Hash::kSHA256, true};
    if (format == kRSASHA512) return {Hash::kSHA512, true};
    return {Hash::kNone, false};
  }
  if (format != key_type) return {Hash::kNone, false};
  if (key_type == kEd25519) return {Hash::kNone, true};
  if (key_type == kDSA) return {Hash::kSHA1, true};
  if (const Curve* c = CurveByType(key_type)) return {c->hash, true};
  return {Hash::kNone, false};
}

size_t RSASize(const Key& k) {
  return static_cast<size_t>(EVP_PKEY_get_size(k.get()));
}

}  // namespace

std::string SSHPublicKey::AuthorizedKey() const {
  return type_ + " " + structs::Base64StdEncode(blob_) + "\n";
}

Status SSHPublicKey::Verify(std::string_view data,
                            const SSHSignature& sig) const {
  if (!key_) return Status{400, "ssh: key cannot verify signatures"};
  Scheme s = SchemeFor(type_, sig.Format);
  if (!s.ok) {
    return Status{400, "ssh: signature type " + sig.Format +
                           " for key type " + type_};
  }
  std::string native;
  if (type_ == kRSA) {
    native = sig.Blob;
    // Signatures one byte short of the modulus are left-padded by peers
    // that drop a leading zero.
    size_t k = RSASize(key_);
    if (native.size() < k) native.insert(0, k - native.size(), '\0');
  } else if (type_ == kEd25519) {
    native = sig.Blob;
  } else if (type_ == kDSA) {
    if (sig.Blob.size() != 40) return Status{400, "ssh: DSA signature parse error"};
    auto der = SigRawToDER(std::string_view(sig.Blob).substr(0, 20),
                           std::string_view(sig.Blob).substr(20));
    if (!der.ok()) return Status{400, der.error()};
    native = std::move(*der);
  } else {
    wire::Reader r(sig.Blob);
    std::string_view rr, ss;
    if (!r.MPInt(&rr) || !r.MPInt(&ss) || !r.Empty()) {
      return Status{400, "ssh: malformed signature"};
    }
    auto der = SigRawToDER(rr, ss);
    if (!der.ok()) return Status{400, der.error()};
    native = std::move(*der);
  }
  if (!VerifyData(key_, s.hash, data, native)) {
    return Status{400, "ssh: signature did not verify"};
  }
  return {};
}

Status SSHPublicKey::VerifyBlob(std::string_view data,
                                std::string_view blob) const {
  return Verify(data, SSHSignature{DefaultFormat(*this), std::string(blob)});
}

Result<SSHPublicKey> ParseSSHPublicKey(std::string_view blob) {
  wire::Reader r(blob);
  std::string_view type;
  if (!r.String(&type)) return Status{400, "ssh: short read"};
  SSHPublicKey out;
  out.type_ = std::string(type);
  out.blob_ = std::string(blob);
  if (IsKnownOpaqueType(type)) return out;
  auto key = PublicFromWire(type, r);
  if (!key.ok()) return key.status();
  if (!r.Empty()) return Status{400, "ssh: trailing junk in public key"};
  out.key_ = key->Public();
  return out;
}

Result<SSHPublicKey> NewSSHPublicKey(const Key& key) {
  if (!key) return Status{400, "ssh: invalid public key"};
  SSHPublicKey out;
  std::string& b = out.blob_;
  switch (key.Type()) {
    case KeyType::kRSA:
      out.type_ = kRSA;
      wire::PutString(&b, kRSA);
      wire::PutMPInt(&b, GetNum(key, OSSL_PKEY_PARAM_RSA_E));
      wire::PutMPInt(&b, GetNum(key, OSSL_PKEY_PARAM_RSA_N));
      break;
    case KeyType::kDSA:
      out.type_ = kDSA;
      wire::PutString(&b, kDSA);
      wire::PutMPInt(&b, GetNum(key, OSSL_PKEY_PARAM_FFC_P));
      wire::PutMPInt(&b, GetNum(key, OSSL_PKEY_PARAM_FFC_Q));
      wire::PutMPInt(&b, GetNum(key, OSSL_PKEY_PARAM_FFC_G));
      wire::PutMPInt(&b, GetNum(key, OSSL_PKEY_PARAM_PUB_KEY));
      break;
    case KeyType::kEd25519: {
      std::string pk = Ed25519Public(key);
      if (pk.size() != 32) return Status{400, "ssh: invalid public key"};
      out.type_ = kEd25519;
      wire::PutString(&b, kEd25519);
      wire::PutString(&b, pk);
      break;
    }
    case KeyType::kECDSA: {
      const Curve* c = CurveByBits(key.CurveBits());
      if (c == nullptr) return Status{400, "ssh: unsupported curve"};
      std::string point = ECPoint(key, c->size);
      if (point.empty()) return Status{400, "ssh: invalid public key"};
      out.type_ = c->ssh_type;
      wire::PutString(&b, c->ssh_type);
      wire::PutString(&b, c->id);
      wire::PutString(&b, point);
      break;
    }
    case KeyType::kUnknown:
      return Status{400, "ssh: unsupported key type"};
  }
  out.key_ = key.Public();
  return out;
}

std::string DefaultFormat(const SSHPublicKey& key) { return key.Type(); }

Result<SSHSignature> Signer::Sign(std::string_view data) const {
  return SignWithAlgorithm(data, DefaultFormat(pub_));
}

Result<SSHSignature> Signer::SignWithAlgorithm(std::string_view data,
                                               std::string_view format) const {
  Scheme s = SchemeFor(pub_.Type(), format);
  if (!s.ok || !key_) {
    return Status{400, "ssh: unsupported signature algorithm " +
                           std::string(format)};
  }
  auto native = SignData(key_, s.hash, data);
  if (!native.ok()) return native.status();
  SSHSignature sig{std::string(format), {}};
  if (pub_.Type() == kRSA || pub_.Type() == kEd25519) {
    sig.Blob = std::move(*native);
  } else {
    const Curve* c = CurveByType(pub_.Type());
    auto raw = SigDERToRaw(*native, c->size);
    if (!raw.ok()) return raw.status();
    std::string_view rs(*raw);
    wire::PutMPInt(&sig.Blob, rs.substr(0, c->size));
    wire::PutMPInt(&sig.Blob, rs.substr(c->size));
  }
  return sig;
}

Result<Signer> NewSignerFromKey(const Key& key) {
  if (!key || !key.HasPrivate()) return Status{400, "ssh: invalid private key"};
  if (key.Type() == KeyType::kDSA) {
    return Status{400, "ssh: unsupported key type DSA"};
  }
  auto pub = NewSSHPublicKey(key);
  if (!pub.ok()) return pub.status();
  Signer s;
  s.key_ = key;
  s.pub_ = std::move(*pub);
  return s;
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "base64-blob [comment]": the part of a line after the key type.
bool ParseKeyAndComment(std::string_view in, AuthorizedKeyLine* out) {
  in = TrimBlanks(in);
  size_t sp = in.find_first_of(" \t");
  std::string_view b64 = in.substr(0, sp);
  auto blob = structs::Base64StdDecode(b64);
  if (!blob.ok() || b64.empty()) return false;
  auto key = ParseSSHPublicKey(*blob);
  if (!key.ok()) return false;
  out->PublicKey = std::move(*key);
  out->Comment =
      sp == std::string_view::npos ? "" : std::string(TrimBlanks(in.substr(sp)));
  return true;
}

// The options field: up to the first blank outside double quotes.
size_t OptionsEnd(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && quoted && i + 1 < line.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::vector<std::string> SplitOptions(std::string_view opts) {
  std::vector<std::string> out;
  bool quoted = false;
  std::string cur;
  for (size_t i = 0; i < opts.size(); ++i) {
    char c = opts[i];
    if (c == '\\' && quoted && i + 1 < opts.size()) {
      cur.push_back(c);
      cur.push_back(opts[++i]);
    } else if (c == '"') {
      quoted = !quoted;
      cur.push_back(c);
    } else if (c == ',' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

Result<AuthorizedKeyLine> ParseAuthorizedKeyLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = TrimBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    AuthorizedKeyLine out;
    // "type blob [comment]"
    if (ParseKeyAndComment(line.substr(sp), &out)) return out;
    // "options type blob [comment]"
    size_t opt_end = OptionsEnd(line);
    if (opt_end == std::string_view::npos) continue;
    std::string_view after = TrimBlanks(line.substr(opt_end));
    size_t type_end = after.find_first_of(" \t");
    if (type_end == std::string_view::npos) continue;
    if (ParseKeyAndComment(after.substr(type_end), &out)) {
      out.Options = SplitOptions(line.substr(0, opt_end));
      return out;
    }
  }
  return Status{400, "ssh: no key found"};
}

namespace {

struct CipherSpec {
  std::string_view name;
  const char* evp;
  size_t key_len;
  size_t iv_len;
  size_t tag_len;
  size_t block;
};
constexpr CipherSpec kCiphers[] = {
    {"aes128-ctr", "AES-128-CTR", 16, 16, 0, 16},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 0, 16},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 0, 16},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 0, 16},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 0, 16},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 0, 16},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, 16},
};

Result<std::string> DecryptSection(const CipherSpec& c, std::string_view kdf_opts,
                                   std::string_view passphrase,
                                   std::string_view enc, std::string_view tag) {
  wire::Reader o(kdf_opts);
  std::string_view salt;
  uint32_t rounds = 0;
  if (!o.String(&salt) || !o.U32(&rounds)) {
    return Status{400, "ssh: malformed OpenSSH key"};
  }
  // Each round costs about a millisecond: 2^32 - 1 of them would hang the
  // reader for weeks. OpenSSH writes 16 unless told otherwise.
  if (rounds > kMaxBcryptRounds) {
    return Status{400, "ssh: bcrypt rounds above " + std::to_string(kMaxBcryptRounds) +
                           " are not supported"};
  }
  if (enc.size() % c.block != 0) {
    return Status{400, "ssh: malformed OpenSSH key"};
  }
  std::string km(c.key_len + c.iv_len, '\0');
  auto* kmp = reinterpret_cast<unsigned char*>(km.data());
  Status st = BcryptPBKDF(passphrase, salt, rounds, kmp, km.size());
  if (!st.ok()) return st;
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, c.evp, nullptr), &EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(enc.size() + c.block, '\0');
  int n1 = 0, n2 = 0;
  bool ok = cipher && ctx &&
            EVP_DecryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr,
                                nullptr) == 1;
  if (ok && c.tag_len > 0) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                             static_cast<int>(c.iv_len), nullptr) == 1;
  }
  ok = ok &&
       EVP_DecryptInit_ex2(ctx.get(), nullptr, kmp, kmp + c.key_len,
                           nullptr) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
       EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                         &n1, reinterpret_cast<const unsigned char*>(enc.data()),
                         static_cast<int>(enc.size())) == 1;
  if (ok && c.tag_len > 0) {
    std::string t(tag);
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                             static_cast<int>(t.size()), t.data()) == 1;
  }
  bool final_ok =
      ok && EVP_DecryptFinal_ex(
                ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1,
                &n2) == 1;
  OPENSSL_cleanse(km.data(), km.size());
  ERR_clear_error();
  if (!ok) return Status::Err("ssh: cannot decrypt private key");
  // A GCM tag that fails means a wrong passphrase (or a damaged file).
  if (!final_ok) return Status{400, std::string(kIncorrectPassword)};
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Result<Key> PrivateFromWire(wire::Reader& r) {
  std::string_view type;
  if (!r.String(&type)) return Status{400, "ssh: malformed OpenSSH key"};
  if (type == kEd25519) {
    std::string_view pub, priv;
    if (!r.String(&pub) || !r.String(&priv) || pub.size() != 32 ||
        priv.size() != 64 || priv.substr(32) != pub) {
      return Status{400, "ssh: malformed OpenSSH key"};
    }
    auto key = Ed25519FromRaw(priv.substr(0, 32), true);
    if (key.ok() && Ed25519Public(*key) != pub) {
      return Status{400, "ssh: malformed OpenSSH key"};
    }
    return key;
  }
  if (type == kRSA) {
    std::string_view n, e, d, iqmp, p, q;
    if (!r.MPInt(&n) || !r.MPInt(&e) || !r.MPInt(&d) || !r.MPInt(&iqmp) ||
        !r.MPInt(&p) || !r.MPInt(&q)) {
      return Status{400, "ssh: malformed OpenSSH key"};
    }
    // The container leaves out d mod (p-1) and d mod (q-1).
    BN bd = ToBN(d), bp = ToBN(p), bq = ToBN(q);
    BN dp(BN_new()), dq(BN_new()), p1(BN_new()), q1(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    bool ok = bd && bp && bq && dp && dq && p1 && q1 && ctx &&
              BN_sub(p1.get(), bp.get(), BN_value_one()) &&
              BN_sub(q1.get(), bq.get(), BN_value_one()) &&
              BN_mod(dp.get(), bd.get(), p1.get(), ctx) &&
              BN_mod(dq.get(), bd.get(), q1.get(), ctx);
    BN_CTX_free(ctx);
    if (!ok) return Status{400, "ssh: malformed OpenSSH key"};
    return KeyBuilder()
        .Num(OSSL_PKEY_PARAM_RSA_N, n)
        .Num(OSSL_PKEY_PARAM_RSA_E, e)
        .Num(OSSL_PKEY_PARAM_RSA_D, d)
        .Num(OSSL_PKEY_PARAM_RSA_FACTOR1, p)
        .Num(OSSL_PKEY_PARAM_RSA_FACTOR2, q)
        .BigNum(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get())
        .BigNum(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get())
        .Num(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp)
        .Build("RSA", true);
  }
  if (const Curve* c = CurveByType(type)) {
    std::string_view id, point, d;
    if (!r.String(&id) || !r.String(&point) || !r.MPInt(&d) || id != c->id) {
      return Status{400, "ssh: malformed OpenSSH key"};
    }
    return KeyBuilder()
        .Text(OSSL_PKEY_PARAM_GROUP_NAME, c->group)
        .Octets(OSSL_PKEY_PARAM_PUB_KEY, point)
        .Num(OSSL_PKEY_PARAM_PRIV_KEY, d)
        .Build("EC", true);
  }
  return Status{400, "ssh: unhandled key type " + std::string(type)};
}

}  // namespace

Result<Key> ParseOpenSSHPrivateKey(std::string_view bytes,
                                   std::string_view passphrase) {
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (bytes.substr(0, kMagic.size()) != kMagic) {
    return Status{400, "ssh: invalid openssh private key format"};
  }
  wire::Reader r(bytes.substr(kMagic.size()));
  std::string_view cipher, kdf, kdf_opts, pub, enc;
  uint32_t nkeys = 0;
  if (!r.String(&cipher) || !r.String(&kdf) || !r.String(&kdf_opts) ||
      !r.U32(&nkeys) || !r.String(&pub) || !r.String(&enc)) {
    return Status{400, "ssh: malformed OpenSSH key"};
  }
  if (nkeys != 1) {
    return Status{400, "ssh: multi-key files are not supported"};
  }
  const bool encrypted = cipher != "none" || kdf != "none";
  if (encrypted && passphrase.empty()) {
    return Status{400, std::string(kPassphraseMissing)};
  }
  if (!encrypted && !passphrase.empty()) {
    return Status{400, std::string(kNotPasswordProtected)};
  }

  std::string plain;
  if (encrypted) {
    if (kdf != "bcrypt") {
      return Status{400, "ssh: unknown KDF " + std::string(kdf)};
    }
    const CipherSpec* chosen = nullptr;
    for (const auto& c : kCiphers) {
      if (c.name == cipher) chosen = &c;
    }
    if (chosen == nullptr) {
      return Status{400, "ssh: unknown cipher " + std::string(cipher)};
    }
    std::string_view tag = r.Rest();
    if (tag.size() != chosen->tag_len) {
      return Status{400, "ssh: malformed OpenSSH key"};
    }
    auto dec = DecryptSection(*chosen, kdf_opts, passphrase, enc, tag);
    if (!dec.ok()) return dec.status();
    plain = std::move(*dec);
  } else {
    if (enc.size() % 8 != 0) return Status{400, "ssh: malformed OpenSSH key"};
    plain = std::string(enc);
  }

  wire::Reader pr(plain);
  uint32_t check1 = 0, check2 = 0;
  if (!pr.U32(&check1) || !pr.U32(&check2) || check1 != check2) {
    OPENSSL_cleanse(plain.data(), plain.size());
    if (encrypted) return Status{400, std::string(kIncorrectPassword)};
    return Status{400, "ssh: malformed OpenSSH key"};
  }
  auto key = PrivateFromWire(pr);
  std::string_view comment;
  bool tail_ok = key.ok() && pr.String(&comment);
  if (tail_ok) {
    std::string_view pad = pr.Rest();
    for (size_t i = 0; i < pad.size(); ++i) {
      if (static_cast<uint8_t>(pad[i]) != i + 1) tail_ok = false;
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!key.ok()) return key.status();
  if (!tail_ok) return Status{400, "ssh: malformed OpenSSH key"};
  // The public key stated outside the encrypted part must be this key's.
  auto stated = ParseSSHPublicKey(pub);
  if (!stated.ok() || !stated->CryptoPublicKey().PublicEquals(*key)) {
    return Status{400, "ssh: public key does not match private key"};
  }
  return key;
}

}  // namespace brimlet::security
