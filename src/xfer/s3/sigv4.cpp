/*
 * Turns a described request into an AWS Signature Version 4 Authorization value. Sign adds the
 * date and token headers, picks and sorts the names to sign and hands over to SignWithDate, which
 * hashes the canonical request into the string to sign and signs that with the key from
 * SigningKey. A caller that already holds the date and the names starts at SignWithDate. The state
 * shared between threads is the signer's key cache with its day and counter, guarded by mu_.
 */
#include "xfer/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace brimlet::xfer::s3 {

namespace {

// The unsigned parameter keeps bytes from 0x80 up within the range isalnum accepts.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and folds runs of blanks into one, as the canonical form
// of header values asks.
std::string FoldBlanks(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only remembered here and written once the next other character comes, so
      // leading and trailing ones vanish: "  a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Returns the raw digest bytes, not hex, because SigningKey feeds each result in as the next key.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string URIEncode(std::string_view s, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      // Without keep_slash "a b/c" becomes "a%20b%2Fc", with it "a%20b/c".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t i = 0;
  while (i <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(i, amp - i);
    if (!part.empty()) {
      // Only the first "=" splits, later ones stay in the value. Empty pieces between two "&" are
      // dropped, so "b=2&a&&a=1" comes out as "a=&a=1&b=2".
      size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        pairs.emplace_back(std::string(part), "");
      else
        pairs.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    }
    i = amp + 1;
  }
  // Sorting split pairs differs from sorting the joined text: "a" goes before "a-b", yet "a-b=1"
  // would go before "a=1", since "-" is below "=".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::string HexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC, as the trailing Z promises, and fills a local struct instead of the buffer
  // gmtime shares between threads.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalRequest(const SignInput& in, const std::vector<std::string>& signed_names) {
  // Several headers of one name are joined with "," in the order given.
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : in.headers) {
    std::string n = Lower(name);
    // Names are compared in lower case, so signed_names must be lower case already or their values
    // are not found.
    if (std::find(signed_names.begin(), signed_names.end(), n) == signed_names.end()) continue;
    auto [it, fresh] = values.try_emplace(n, FoldBlanks(value));
    if (!fresh) it->second.append(",").append(FoldBlanks(value));
  }
  std::string cr;
  cr.reserve(512);
  cr += in.method;
  cr += '\n';
  cr += in.path.empty() ? "/" : in.path;
  cr += '\n';
  cr += CanonicalQuery(in.query);
  cr += '\n';
  // The names are used in the order given, so the caller sorts them. One without a header still
  // gets its line, with an empty value.
  for (const auto& n : signed_names) {
    cr += n;
    cr += ':';
    if (auto it = values.find(n); it != values.end()) cr += it->second;
    cr += '\n';
  }
  cr += '\n';
  for (size_t i = 0; i < signed_names.size(); ++i) {
    if (i) cr += ';';
    cr += signed_names[i];
  }
  cr += '\n';
  cr += in.payload_hash;
  return cr;
}

std::string Signer::SigningKey(std::string_view secret, std::string_view day,
                               std::string_view region, std::string_view service) {
  std::string id;
  // The secret is part of the id, so changed credentials never meet a key made from the old ones.
  // The day is left out because the whole cache belongs to one day.
  id.append(region).append("\n").append(service).append("\n").append(secret);
  {
    // The lock is not held while deriving. Two threads may then derive the same key at once; both
    // get equal bytes and both are counted.
    std::lock_guard<std::mutex> lock(mu_);
    if (day_ != day) {
      keys_.clear();
      day_ = std::string(day);
    }
    if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  }
  std::string seed = "AWS4";
  seed.append(secret);
  std::string k = HMAC256(seed, day);
  k = HMAC256(k, region);
  k = HMAC256(k, service);
  k = HMAC256(k, "aws4_request");
  std::lock_guard<std::mutex> lock(mu_);
  ++derivations_;
  // Another thread may have moved day_ on in the meantime; the key is then returned but not
  // stored, since it would sit among keys of another day.
  if (day_ == day) keys_[id] = k;
  return k;
}

size_t Signer::Derivations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return derivations_;
}

SignOutput Signer::SignWithDate(const SignInput& in, const Credentials& c,
                                std::string_view region, std::string_view service,
                                std::string_view amz_date,
                                const std::vector<std::string>& signed_names) {
  SignOutput out;
  out.amz_date = std::string(amz_date);
  out.canonical_request = CanonicalRequest(in, signed_names);
  for (size_t i = 0; i < signed_names.size(); ++i) {
    if (i) out.signed_headers += ';';
    out.signed_headers += signed_names[i];
  }
  // The scope takes just the date: "20240102T030405Z" gives "20240102".
  std::string day(amz_date.substr(0, std::min<size_t>(8, amz_date.size())));
  std::string scope = day;
  scope.append("/").append(region).append("/").append(service).append("/aws4_request");
  // Four lines get signed: algorithm, time, scope and the hash of the canonical request. The same
  // scope text goes into Credential= below, so both must stay equal.
  std::string sts = "AWS4-HMAC-SHA256\n";
  sts.append(out.amz_date).append("\n").append(scope).append("\n");
  sts.append(HexSHA256(out.canonical_request));
  std::string key = SigningKey(c.SecretAccessKey, day, region, service);
  std::string sig = HMAC256(key, sts);
  out.signature = Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  out.authorization = "AWS4-HMAC-SHA256 Credential=";
  out.authorization.append(c.AccessKeyID).append("/").append(scope);
  out.authorization.append(", SignedHeaders=").append(out.signed_headers);
  out.authorization.append(", Signature=").append(out.signature);
  return out;
}

SignOutput Signer::Sign(const SignInput& in, const Credentials& c, std::string_view region,
                        std::string_view service, std::chrono::system_clock::time_point now) {
  SignInput full = in;
  std::string date = AmzDate(now);
  // One string serves as header and as signed time, so the two cannot differ by a second.
  full.headers.emplace_back("x-amz-date", date);
  if (!c.SessionToken.empty()) full.headers.emplace_back("x-amz-security-token", c.SessionToken);
  std::vector<std::string> names;
  for (const auto& [n, v] : full.headers) {
    std::string l = Lower(n);
    // These two stay out of the signature, so a change to them on the way does not break it.
    if (l == "user-agent" || l == "expect") continue;
    // A repeated header is named once; CanonicalRequest joins its values.
    if (std::find(names.begin(), names.end(), l) == names.end()) names.push_back(l);
  }
  std::sort(names.begin(), names.end());
  return SignWithDate(full, c, region, service, date, names);
}

}  // namespace brimlet::xfer::s3
