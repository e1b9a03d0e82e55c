// The node's trust pool (against which transfer peers' certificates are
// verified), the node certificate (loaded from PEM files or made
// self-signed at start) and certificate-and-key pairs from PEM text.
//
// Process-wide state is written once during start-up, on the command's
// thread, and published as a whole: readers take a const snapshot and need
// no lock.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "security/key.h"
#include "security/ssh.h"
#include "structs/status.h"

namespace brimlet::certificate {

using X509Ptr = std::shared_ptr<X509>;
using CertList = std::vector<X509Ptr>;

// A TLS certificate record.
struct Certificate {
  std::vector<std::string> Chain;  // DER, in the order of the PEM text
  security::Key PrivateKey;        // RSA, ECDSA or Ed25519
  X509Ptr Leaf;                    // Chain[0], parsed
};

// One DER certificate; trailing bytes are an error.
Result<X509Ptr> ParseCertificate(std::string_view der);
std::string CertificateDER(const X509Ptr& cert);

// The "CERTIFICATE" blocks of PEM text, in order; other blocks and text
// outside blocks are skipped. A certificate that fails to parse ends the
// decoding: the result holds the certificates before it and the error.
Result<CertList> LoadCertsFromBytes(std::string_view text);
// LoadCertsFromBytes of a whole file; a read failure gives no certificates.
Result<CertList> LoadCertsFromFile(const std::string& path);
// A file, or every regular file below a folder (depth first, entries in
// lexical order, symbolic links neither followed nor read). The first
// failure ends the walk without error: files read before it count, the
// failing one contributes nothing.
CertList LoadCertsFromPath(const std::string& path);

// The operating system's root certificates (SSL_CERT_FILE and SSL_CERT_DIR
// override where they are looked for). Fails only when none can be read
// and a bundle or folder gave an error other than its absence.
Result<CertList> SystemRoots();

// Builds the trust pool: the operating system's roots, then the
// certificates under `ca_path` (the knob transfer.ca_path) and of `ca_text`
// (transfer.ca), which also make up TransferCAs(). Fails when the system
// roots cannot be read or `ca_text` holds a broken certificate; the
// published pool is then left as it was.
Status LoadCA(std::string_view ca_path, std::string_view ca_text);
// Adds certificates to the pool (start-up adds the node's own).
void AddToTrustPool(const CertList& certs);

// Snapshots of the process-wide state.
CertList TrustPool();
CertList TransferCAs();
std::string NodeCertPEM();

// Verifies a transfer peer's certificate. The anchors are the trust pool
// and `extra_trusted`; `presented` serve only as intermediates. The chain
// must be valid now and fit for server authentication; a non-empty host
// must match the certificate's IP address names (for an IP literal) or its
// DNS names. Returns the verified chains, or "x509: " and the reason.
using Chain = CertList;
Result<std::vector<Chain>> VerifyCertificate(std::string_view host,
                                             const X509Ptr& peer,
                                             const CertList& extra_trusted,
                                             const CertList& presented);

// A fresh self-signed Ed25519 node certificate valid from `now` for one
// calendar year; its IP address and DNS names come from the hosts of
// `urls`. Sets NodeCertPEM.
Result<Certificate> CreateSelfSignedCertificate(
    const std::vector<std::string>& urls,
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::now());

// Reads both files (a read failure is returned as it is) and returns
// X509KeyPair of their texts. Leaves NodeCertPEM alone.
Result<Certificate> LoadX509KeyPair(const std::string& cert_path,
                                    const std::string& key_path,
                                    std::string_view passphrase);
// A certificate record from PEM texts; an encrypted (legacy PEM) key is
// decrypted with the passphrase.
Result<Certificate> X509KeyPair(std::string_view cert_pem,
                                std::string_view key_pem,
                                std::string_view passphrase);
// PKCS #1 RSA, else PKCS #8 (RSA, ECDSA or Ed25519), else SEC 1 EC.
Result<security::Key> ParsePrivateKey(std::string_view der);

// The knob and header values that start-up hands over.
struct NodeCertificateOptions {
  std::string PrivateKeyPath;  // private_key_path
  std::string CertPath;        // cert_path
  std::string Passphrase;      // the configuration key "passphrase"
  std::string CAPath;          // transfer.ca_path
  std::string CA;              // transfer.ca
};

// Start-up's trust pool and node certificate: LoadCA, then the configured
// key pair (its certificates join the pool) or, without a key path, a
// self-signed certificate (its leaf joins the pool). The error is the
// fatal text start-up logs: "load CA : <cause>", "private key and
// certificate : none or both are required", "load private key from path
// <path>: <cause>", or the self-signed certificate's own error.
Status LoadNodeCertificate(const NodeCertificateOptions& options);

// The node certificate installed by LoadNodeCertificate (none before).
std::shared_ptr<const Certificate> NodeCertificate();
// The SSH signer made from the node certificate's key, or why there is
// none (no node certificate yet, or a key SSH cannot sign with).
Result<security::Signer> NodeSigner();

}  // namespace brimlet::certificate
