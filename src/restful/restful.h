// The REST service: the route table behind the `Authorization` wrapper,
// the global pre-flight answer, the bare /ping, and the web server on the
// plain or the TLS endpoint of the current configuration.
//
//   restful::Router router(&config::Process());
//   // the chat bridge adds its routes first: router.Paths().Handle(...)
//   std::jthread serve([&] { logger::Fatal(router.Serve().error); });
//
// The process-wide usage queue is made at process start (Init) and lives as
// long as the process: downloads and multipart uploads push, the chat
// bridge pops.
#pragma once

#include <memory>

#include "config/config.h"
#include "db/files.h"
#include "restful/http/http.h"
#include "restful/router.h"
#include "structs/status.h"
#include "xfer/alist/alist.h"

namespace brimlet::restful {

// Made at process start, before any command runs.
void Init();
xfer::alist::AList<db::HTTPUsage>& httpUsageQueue();

class Router {
 public:
  explicit Router(config::ContextI* conf = nullptr) : conf_(conf) {}
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  config::ContextI* Conf() const { return conf_; }
  // The path router; routes added before Serve (the chat bridge's) stay.
  PathRouter& Paths() { return router_; }

  // Registers the REST routes after those already there, then serves until
  // the web server fails; returns that error.
  Status Serve();
  // The same without blocking: the routes, then a server listening with
  // the given limits (the running form of Serve, for tests).
  Result<std::unique_ptr<http::Server>> Start(const http::Limits& limits = {});
  // Takes the configured endpoint's port now and holds it for Serve, so
  // that nothing the daemon starts in between (its store, connections
  // whose source port the kernel picks) can take it; the error Serve
  // would give ("listen tcp 127.0.0.1:55000: address already in use").
  Status Bind();

  // The switches of the path router, the route groups, /ping last.
  Status hook();

 private:
  config::ContextI* conf_;
  PathRouter router_;
  bool hooked_ = false;
  int held_ = -1;  // the listener Bind took, until Start hands it over
};

// The pre-flight answer for OPTIONS on a known path (Allow already set).
void PreflightHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace brimlet::restful
