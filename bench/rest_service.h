// The node's REST service on a free loopback port, served on a thread of
// its own until stopped, for the benchmarks that load it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "confile/confile.h"
#include "restful/restful.h"
#include "testing/helpers.h"

namespace brimlet::bench {

class RestService {
 public:
  RestService() = default;
  RestService(const RestService&) = delete;
  RestService& operator=(const RestService&) = delete;
  ~RestService() { Stop(); }

  // Plain HTTP only; false, with the reason printed, when it cannot serve.
  bool Start() {
    port_ = testing::FreePort();
    auto conf = std::make_shared<confile::Confile>(*confile::Current());
    conf->HttpEndpoint = "127.0.0.1:" + std::to_string(port_);
    conf->HttpsEndpoint.clear();
    confile::SetCurrent(conf);
    auto srv = router_.Start();
    if (!srv.ok()) {
      std::fprintf(stderr, "REST service: %s\n", srv.error().c_str());
      return false;
    }
    srv_ = std::move(*srv);
    serving_ = std::thread([this] { (void)srv_->Serve(); });
    return true;
  }

  void Stop() {
    if (!srv_) return;
    srv_->Stop();
    if (serving_.joinable()) serving_.join();
    srv_.reset();
  }

  int port() const { return port_; }

 private:
  restful::Router router_;
  std::unique_ptr<restful::http::Server> srv_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace brimlet::bench
