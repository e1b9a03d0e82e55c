#include "restful/restful.h"

#include <unistd.h>

#include <utility>

#include "db/session.h"
#include "db/transfer_ops.h"
#include "restful/leftovers.h"

#include "certificate/certificate.h"
#include "confile/confile.h"
#include "logger/logger.h"
#include "restful/authorization.h"
#include "restful/files.h"
#include "restful/handlers.h"
#include "restful/jobs.h"
#include "restful/transfers.h"
#include "restful/helpers.h"

namespace brimlet::restful {

void Init() { (void)httpUsageQueue(); }

xfer::alist::AList<db::HTTPUsage>& httpUsageQueue() {
  // Never destroyed: threads may still pop at a process end.
  static auto* queue = new xfer::alist::AList<db::HTTPUsage>();
  return *queue;
}

namespace {

// The handlers that are not in this build answer this way.
void notSupported(http::ResponseWriter& w, http::Request&, const Params&, db::User&, const db::User&,
                  const std::string&, const std::optional<db::JWTToken>&) {
  Rerror(w, 501, "not supported");
}

struct Route {
  const char* method;
  const char* path;
  bool withAccessCheck;
};

// The route table in registration order, group by group. Creating and
// changing transfers and files jobs run without the access check: their
// handlers check the shares they name themselves.
constexpr Route kRoutes[] = {
    // users
    {"POST", "/users", true},
    {"GET", "/users", true},
    {"GET", "/users/:username", true},
    {"PUT", "/users/:username", true},
    {"DELETE", "/users/:username", true},
    {"GET", "/self", true},
    {"PUT", "/self", true},
    // domains
    {"GET", "/domains", true},
    {"DELETE", "/domains/:domainname", true},
    // storages
    {"POST", "/storages", true},
    {"GET", "/storages", true},
    {"GET", "/storages/:storagename", true},
    {"PUT", "/storages/:storagename", true},
    {"DELETE", "/storages/:storagename", true},
    // shares
    {"POST", "/shares", true},
    {"GET", "/shares", true},
    {"GET", "/shares/:sharename", true},
    {"PUT", "/shares/:sharename", true},
    {"DELETE", "/shares/:sharename", true},
    // keys
    {"POST", "/keys", true},
    {"GET", "/keys", true},
    {"GET", "/keys/:authkeyname", true},
    {"DELETE", "/keys/:authkeyname", true},
    // events
    {"GET", "/events", true},
    // transfers
    {"POST", "/transfers", false},
    {"GET", "/transfers", true},
    {"GET", "/transfers/:idparam", true},
    {"PUT", "/transfers/:idparam", false},
    {"DELETE", "/transfers/:idparam", true},
    {"GET", "/transfers/:idparam/sessions", true},
    {"GET", "/transfers/:idparam/sessions/:sessionidparam", true},
    {"PUT", "/transfers/:idparam/sessions/:sessionidparam", false},
    {"GET", "/transfers/:idparam/sessions/:sessionidparam/files", true},
    // files
    {"POST", "/files", true},
    {"GET", "/files", true},
    {"GET", "/files/*filePath", true},
    {"HEAD", "/files/*filePath", true},
    {"DELETE", "/files/*filePath", true},
    {"PUT", "/files/*filePath", true},
    {"POST", "/meta", true},
    {"GET", "/meta/*filePath", true},
    // policies
    {"POST", "/policies", true},
    {"GET", "/policies", true},
    {"GET", "/policies/:policyid", true},
    {"PUT", "/policies/:policyid", true},
    {"DELETE", "/policies/:policyid", true},
    // files jobs
    {"POST", "/jobs", false},
    {"GET", "/jobs", true},
    {"GET", "/jobs/:idparam", true},
    {"PUT", "/jobs/:idparam", false},
    {"DELETE", "/jobs/:idparam", true},
    {"GET", "/jobs/:idparam/result", true},
    // settings
    {"GET", "/settings", true},
};

// Nothing is written: the server answers 200 with an empty body and no
// header of the wrapper.
void ping(http::ResponseWriter&, http::Request&, const Params&) {}

}  // namespace

void PreflightHandler(http::ResponseWriter& w, http::Request& r) {
  if (!r.Header.Get("Access-Control-Request-Method").empty()) {
    auto& h = w.Header();
    h.Set("Access-Control-Allow-Headers", "*");
    h.Set("Access-Control-Allow-Methods", h.Get("Allow"));
    // Any origin, so never with credentials: a browser would otherwise send
    // a user's cookies and authorisation to this API from any page.
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Expose-Headers", "*");
    h.Set("Access-Control-Max-Age", "86400");
    h.Set("Content-Type", "text/plain charset=UTF-8");
  }
  w.WriteHeader(204);
}

Status Router::hook() {
  if (hooked_) return Status::OK();
  hooked_ = true;
  if (conf_) SetSettingsContext(conf_);
  router_.RedirectTrailingSlash = true;
  router_.RedirectFixedPath = true;
  router_.HandleMethodNotAllowed = true;
  router_.HandleOPTIONS = true;
  router_.GlobalOPTIONS = PreflightHandler;
  for (const Route& r : kRoutes) {
    restHandler h = RecordHandler(r.method, r.path);
    if (!h) h = FileHandler(r.method, r.path);
    if (!h) h = JobHandler(r.method, r.path);
    if (!h) h = TransferHandler(r.method, r.path);
    Status st = router_.Handle(r.method, r.path,
                               Authorization(h ? h : notSupported, r.withAccessCheck, RecordReadAhead(r.method, r.path)));
    if (!st.ok()) return st;
  }
  return router_.Handle("GET", "/ping", ping);
}

namespace {

// The endpoint Serve listens on: the TLS one when it is set.
std::string ServedEndpoint(const confile::Confile& c) {
  return c.HttpsEndpoint.empty() ? c.HttpEndpoint : c.HttpsEndpoint;
}

}  // namespace

Router::~Router() {
  if (held_ >= 0) close(held_);
}

Status Router::Bind() {
  if (held_ >= 0) return Status::OK();
  auto fd = http::BindListener(ServedEndpoint(*confile::Current()));
  if (!fd.ok()) return fd.status();
  held_ = *fd;
  return Status::OK();
}

Result<std::unique_ptr<http::Server>> Router::Start(const http::Limits& limits) {
  Status st = hook();
  if (!st.ok()) return st;
  // What a transfer deleted here, or by this node's retention, leaves on
  // this node goes with it.
  db::SetTransferGoneHandler(CleanTransferLeftovers);
  auto conf = confile::Current();
  http::ServerOptions o;
  o.limits = limits;
  // Two I/O loops serve every connection; handlers run on their threads
  // until they wait, and then on threads of their own.
  o.io_threads = 2;
  // The server's own messages go to the logger of the start, as error
  // records; a later reload does not move them.
  auto log = logger::Get();
  if (log->GetLevel() <= logger::LogLevel::Error) {
    o.error_log = [log](std::string_view m) { log->Error().Msg(m); };
  }
  if (!conf->HttpsEndpoint.empty()) {
    logger::Get()->Info().Msg("restful service listening https at " + conf->HttpsEndpoint);
    o.endpoint = conf->HttpsEndpoint;
    o.tls = certificate::NodeCertificate();
    if (!o.tls) return Status(500, "tls: no node certificate");
  } else {
    logger::Get()->Info().Msg("restful service listening http at " + conf->HttpEndpoint);
    o.endpoint = conf->HttpEndpoint;
  }
  o.listen_fd = std::exchange(held_, -1);
  return http::Server::Listen(std::move(o), [this](http::ResponseWriter& w, http::Request& r) {
    try {
      router_.ServeHTTP(w, r);
    } catch (const std::exception& e) {
      // The server logs it and ends the connection; the record names the
      // request without its credential.
      throw std::runtime_error(std::string(e.what()) + " (" + r.Method + " " + RedactedTarget(r.Target) + ")");
    }
  });
}

Status Router::Serve() {
  auto srv = Start();
  if (!srv.ok()) return srv.status();
  Status st = (*srv)->Serve();
  if (st.ok()) return Status(500, "restful service stopped");
  return st;
}

}  // namespace brimlet::restful
