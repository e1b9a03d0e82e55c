// Test-only helpers for the key tests: a temporary folder removed at the
// end, and shell commands (openssl, ssh-keygen) run inside it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace brimlet::security::testing {

struct CmdResult {
  int code = -1;
  std::string out;  // standard output and error together
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "brimlet-keys-XXXXXX")
            .string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& content) const {
    std::ofstream f(Path(name), std::ios::binary);
    f << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Runs `cmd` with /bin/sh inside the folder.
  CmdResult Run(const std::string& cmd) const {
    std::string full = "cd '" + path_ + "' && (" + cmd + ") 2>&1";
    CmdResult r;
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  // Runs `cmd` and returns its trimmed output; fails the calling test
  // through the thrown error when the command fails.
  std::string Must(const std::string& cmd) const {
    CmdResult r = Run(cmd);
    if (r.code != 0) throw std::runtime_error(cmd + ": " + r.out);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
      r.out.pop_back();
    return r.out;
  }

  // The fingerprint the command-line tools give for the public half of a
  // PEM key or certificate file: SHA-256 over the PKIX DER, unpadded
  // URL-safe Base64.
  std::string CLIFingerprint(const std::string& pem_file,
                             bool certificate = false) const {
    std::string pub = certificate
                          ? "openssl x509 -in " + pem_file +
                                " -pubkey -noout | openssl pkey -pubin"
                          : "openssl pkey -in " + pem_file;
    return Must(pub +
                " -pubout -outform DER | openssl dgst -sha256 -binary | "
                "basenc --base64url | tr -d '=\\n'");
  }

 private:
  std::string path_;
};

}  // namespace brimlet::security::testing
