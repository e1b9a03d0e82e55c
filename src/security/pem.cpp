/*
 * Reads and writes PEM text and decrypts the older password-protected PEM blocks. Decoding
 * searches for a BEGIN marker at a line start, parses the headers, the base64 body and the
 * matching END line, and moves on to the next marker if the block is malformed. The caller gets
 * the rest of the input back and can continue from there, which is how a whole bundle is read.
 * Decryption works on a parsed block: the DEK-Info header supplies cipher and IV, the key comes
 * from the password, and the padding shows whether the password fits.
 */
#include "security/pem.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include "structs/encoding.h"

namespace brimlet::security {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Removing the carriage return here is what makes CRLF input work in GetLine.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The left side drops blanks but not line breaks, which is enough for the pieces of a single line
// it is given.
std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

// One line without its break (and trailing blanks); `next` is what follows.
std::string_view GetLine(std::string_view data, std::string_view* next) {
  size_t nl = data.find('\n');
  // The last line may lack a line break; an empty `next` then ends the callers' loops.
  if (nl == std::string_view::npos) {
    *next = {};
    return TrimRight(data);
  }
  *next = data.substr(nl + 1);
  return TrimRight(data.substr(0, nl));
}

// Position of the next "-----BEGIN " at the start of a line, from `from`.
size_t FindBegin(std::string_view data, size_t from) {
  while (true) {
    size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos) return at;
    // Position 0 counts as a line start. That holds for the remainder after a block too, since
    // parsing consumes the END line with its break.
    if (at == 0 || data[at - 1] == '\n') return at;
    from = at + 1;
  }
}

// Parses the block that starts at `data` (which begins with kBegin).
std::optional<PemBlock> ParseBlock(std::string_view data,
                                   std::string_view* after) {
  std::string_view rest;
  // The type line is what follows "-----BEGIN ": trimming the whole line
  // first could cut into the marker itself ("-----BEGIN " alone).
  std::string_view line = GetLine(data.substr(kBegin.size()), &rest);
  // The dashes must close the line. An empty type is accepted: "-----BEGIN -----" gives the type
  // "".
  if (line.size() < kDashes.size() ||
      line.substr(line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.Type = std::string(line.substr(0, line.size() - kDashes.size()));

  // Headers: "Key: value" lines right after the BEGIN line.
  while (!rest.empty()) {
    std::string_view next;
    std::string_view h = GetLine(rest, &next);
    size_t colon = h.find(':');
    // Base64 contains no colon, so the first line without one ends the headers, even if the blank
    // separator line is absent. That line is not consumed; a blank one disappears with the other
    // whitespace in the body.
    if (colon == std::string_view::npos) break;
    block.Headers.emplace_back(std::string(Trim(h.substr(0, colon))),
                               std::string(Trim(h.substr(colon + 1))));
    rest = next;
  }

  // The END line must name the same type.
  std::string end_line = std::string(kEnd) + block.Type + std::string(kDashes);
  size_t end_at;
  // With an empty body the END line follows directly and has no line break before it within
  // `rest`. Otherwise the search includes the break, so that the marker counts only at a line
  // start, and end_at is moved past it.
  if (rest.substr(0, end_line.size()) == end_line) {
    end_at = 0;
  } else {
    end_at = rest.find("\n" + end_line);
    if (end_at == std::string_view::npos) return std::nullopt;
    end_at += 1;
  }
  std::string body;
  // Dropping whitespace first lets lines of any width decode.
  for (char c : rest.substr(0, end_at)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
  }
  auto bytes = structs::Base64StdDecode(body);
  if (!bytes.ok()) return std::nullopt;
  block.Bytes = std::move(*bytes);

  std::string_view tail = rest.substr(end_at + end_line.size());
  // The END line ends at its line break (trailing blanks allowed).
  std::string_view tail_rest;
  std::string_view end_tail = GetLine(tail, &tail_rest);
  // Text after the closing dashes on the same line makes the whole block invalid.
  if (!Trim(end_tail).empty()) return std::nullopt;
  *after = tail_rest;
  return block;
}

}  // namespace

// Names are compared exactly and the first of several equal headers wins. The view points into
// this block and is valid only as long as the header stays unchanged.
std::optional<std::string_view> PemBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<PemBlock> DecodePEM(std::string_view data,
                                  std::string_view* rest) {
  size_t from = 0;
  while (true) {
    size_t at = FindBegin(data, from);
    if (at == std::string_view::npos) break;
    std::string_view after;
    if (auto block = ParseBlock(data.substr(at), &after)) {
      if (rest != nullptr) *rest = after;
      return block;
    }
    // Resumes just behind the failed marker instead of behind the supposed block, so a good block
    // that starts within the damaged one is still found. If none is found, `rest` is the whole
    // input.
    from = at + kBegin.size();
  }
  if (rest != nullptr) *rest = data;
  return std::nullopt;
}

// Each pass removes at least the block just read from `data`, so the loop ends. Malformed blocks
// are left out without notice.
std::vector<PemBlock> DecodeAllPEM(std::string_view data) {
  std::vector<PemBlock> out;
  while (true) {
    std::string_view rest;
    auto block = DecodePEM(data, &rest);
    if (!block) break;
    out.push_back(std::move(*block));
    data = rest;
  }
  return out;
}

std::string EncodePEM(const PemBlock& block) {
  std::string out = std::string(kBegin) + block.Type + "-----\n";
  // Proc-Type must come first when present.
  for (const auto& [k, v] : block.Headers) {
    if (k == "Proc-Type") out += k + ": " + v + "\n";
  }
  for (const auto& [k, v] : block.Headers) {
    if (k != "Proc-Type") out += k + ": " + v + "\n";
  }
  // The blank line separates the headers from the body and is written only when there are headers.
  if (!block.Headers.empty()) out += "\n";
  std::string b64 = structs::Base64StdEncode(block.Bytes);
  // Lines of 64 characters, the last one shorter: 136 characters give lines of 64, 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\n";
  }
  out += std::string(kEnd) + block.Type + "-----\n";
  return out;
}

// Either header is enough, though DecryptPEMBlock cannot work without DEK-Info and reports an
// error for a block that has Proc-Type alone.
bool IsEncryptedPEMBlock(const PemBlock& block) {
  auto proc = block.Header("Proc-Type");
  if (proc && proc->find("ENCRYPTED") != std::string_view::npos) return true;
  return block.Header("DEK-Info").has_value();
}

// DEK-Info has the form "cipher,hex IV". kIncorrectPassword is returned for bad padding alone, so
// a caller can tell a wrong password from a malformed block.
Result<std::string> DecryptPEMBlock(const PemBlock& block,
                                    std::string_view password) {
  auto dek = block.Header("DEK-Info");
  if (!dek) return Status{400, "x509: no DEK-Info header in block"};
  size_t comma = dek->find(',');
  if (comma == std::string_view::npos) {
    return Status{400, "x509: malformed DEK-Info header"};
  }
  std::string mode(Trim(dek->substr(0, comma)));
  std::string_view hex_iv = Trim(dek->substr(comma + 1));

  struct Mode {
    const char* name;
    const char* cipher;
  };
  static constexpr Mode kModes[] = {
      {"DES-CBC", "DES-CBC"},           {"DES-EDE3-CBC", "DES-EDE3-CBC"},
      {"AES-128-CBC", "AES-128-CBC"}, {"AES-192-CBC", "AES-192-CBC"},
      {"AES-256-CBC", "AES-256-CBC"},
  };
  const char* cipher_name = nullptr;
  for (const auto& m : kModes) {
    if (mode == m.name) cipher_name = m.cipher;
  }
  // A mode outside the table and a cipher that the loaded OpenSSL providers do not offer both
  // leave this null and share one error.
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      cipher_name ? EVP_CIPHER_fetch(nullptr, cipher_name, nullptr) : nullptr,
      &EVP_CIPHER_free);
  if (!cipher) return Status{400, "x509: unknown encryption mode"};
  const int block_size = EVP_CIPHER_get_block_size(cipher.get());
  const int key_len = EVP_CIPHER_get_key_length(cipher.get());

  // The even length guarantees that hex_iv[i + 1] exists in the loop below.
  if (hex_iv.size() % 2 != 0) return Status{400, "x509: malformed IV"};
  std::string iv;
  for (size_t i = 0; i < hex_iv.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(hex_iv[i]), lo = nib(hex_iv[i + 1]);
    if (hi < 0 || lo < 0) return Status{400, "x509: malformed IV"};
    // Two digits make one byte: "3F" gives 3 << 4 | 15 = 0x3F.
    iv.push_back(static_cast<char>(hi << 4 | lo));
  }
  // CBC needs an IV of one block, 16 bytes for AES and 8 for DES. This must come before the key
  // derivation, which reads 8 bytes of the IV as salt.
  if (static_cast<int>(iv.size()) != block_size) {
    return Status{400, "x509: incorrect IV size"};
  }
  // Zero length passes the modulo test, so it is refused separately; the padding check later reads
  // the last byte.
  if (block.Bytes.size() % static_cast<size_t>(block_size) != 0 ||
      block.Bytes.empty()) {
    return Status{400,
                  "x509: encrypted PEM data is not a multiple of the block size"};
  }

  // The key is derived as by OpenSSL's own legacy writer: MD5 over the
  // password and the first 8 bytes of the IV, one iteration.
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // MD5 gives 16 bytes, so for longer keys EVP_BytesToKey chains further digests. The null
  // argument discards the IV it could derive, as the one from the header is used.
  if (EVP_BytesToKey(cipher.get(), EVP_md5(),
                     reinterpret_cast<const unsigned char*>(iv.data()),
                     reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key,
                     nullptr) != key_len) {
    return Status::Err("x509: key derivation failed");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(block.Bytes.size() + static_cast<size_t>(block_size), '\0');
  int n1 = 0, n2 = 0;
  // OpenSSL's own padding check is switched off after the init, so that bad padding can be told
  // apart from other failures below.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key,
                          reinterpret_cast<const unsigned char*>(iv.data()),
                          nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                        &n1,
                        reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                        static_cast<int>(block.Bytes.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(),
                          reinterpret_cast<unsigned char*>(out.data()) + n1,
                          &n2) == 1;
  // Wiped before the result is tested, so that the failure return does not skip it.
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) return Status::Err("x509: decryption failed");
  out.resize(static_cast<size_t>(n1 + n2));

  // PKCS #7 padding; anything else means the password was wrong.
  unsigned pad = static_cast<unsigned char>(out.back());
  // The last byte gives the number of padding bytes, from 1 to a full block. 13 bytes of data in a
  // 16-byte block end in 03 03 03, and all three must match. The limit to out.size() keeps the
  // subtraction below from wrapping.
  if (pad == 0 || pad > static_cast<unsigned>(block_size) || pad > out.size()) {
    return Status{400, std::string(kIncorrectPassword)};
  }
  for (size_t i = out.size() - pad; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != pad) {
      return Status{400, std::string(kIncorrectPassword)};
    }
  }
  out.resize(out.size() - pad);
  return out;
}

}  // namespace brimlet::security
