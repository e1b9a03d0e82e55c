// Test support for the handshake: node certificates and a hello responder
// on a socket of its own.
#pragma once

#include <chrono>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certificate/certificate.h"
#include "dtls/hello.h"
#include "hznetwork/socketer.h"

namespace brimlet::dtls::testing {

// A failure comes back as a null pointer rather than a status. Hello::New refuses a null
// certificate with an error.
inline std::shared_ptr<const certificate::Certificate> SelfSigned(
    std::vector<std::string> urls = {"udp://127.0.0.1:55001"},
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  auto c = certificate::CreateSelfSignedCertificate(urls, now);
  if (!c.ok()) return nullptr;
  return std::make_shared<const certificate::Certificate>(std::move(*c));
}

inline std::shared_ptr<const certificate::Certificate> FromPEM(const std::string& cert,
                                                               const std::string& key) {
  auto c = certificate::X509KeyPair(cert, key, "");
  if (!c.ok()) return nullptr;
  return std::make_shared<const certificate::Certificate>(std::move(*c));
}

// Answers hellos on a listening socket until destroyed.
class Responder {
 public:
  using OnRequest = std::function<void(std::span<const uint8_t>, const hznetwork::UDPAddr&,
                                       hznetwork::Socketer&)>;
  // The default port 0 lets the system pick a free port, which Address then reports, so responders
  // can run side by side.
  explicit Responder(std::shared_ptr<const certificate::Certificate> cert,
                     OnRequest on_req = nullptr, std::string address = "127.0.0.1:0")
      : on_request(std::move(on_req)) {
    conn_ = *hznetwork::Socketer::Listen(address);
    (void)conn_->SetTimeout(0, 50000);
    key_ = *XKey::Generate();
    // No session is attached, and passing a server ID keeps Hello::New from looking one up in the
    // configuration.
    auto h = Hello::New(nullptr, "", conn_, std::move(cert), key_, 0, "responder");
    hello_ = std::move(h.value());
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<uint8_t> buf(kHelloLoopback);
      while (!stop.stop_requested()) {
        hznetwork::UDPAddr from;
        auto r = conn_->ReadFrom(buf, from);
        // The 50 ms read timeout lands here too, which is how an idle loop gets back to the stop
        // check.
        if (!r.ok() || r.n < 2) continue;
        if (buf[0] == kRequestTunnel && on_request) {
          on_request(std::span<const uint8_t>(buf.data(), r.n), from, *conn_);
          continue;
        }
        if (r.n < static_cast<int64_t>(kHelloSmall) || buf[0] != kHelloTunnel) continue;
        // Counted before Reply judges the datagram, so rejected hellos and single fragments count
        // as well.
        ++seen;
        (void)hello_->Reply(std::span<const uint8_t>(buf.data(), r.n), from);
      }
    });
  }
  // Assigning an empty jthread asks the old one to stop and joins it, so the loop has ended before
  // the members it uses are destroyed.
  ~Responder() { thread_ = {}; }
  std::string Address() const { return conn_->Getsockname()->String(); }
  const XKey& Key() const { return key_; }

  // Atomic because the responder thread counts while a test reads.
  std::atomic<int> seen{0};
  OnRequest on_request;

 private:
  std::shared_ptr<hznetwork::Socketer> conn_;
  XKey key_;
  std::unique_ptr<Hello> hello_;
  std::jthread thread_;
};

}  // namespace brimlet::dtls::testing
