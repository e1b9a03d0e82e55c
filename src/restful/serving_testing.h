// Test-only: the route table served on a free loopback port, as the route
// tests use it, with the default authenticator.
//
//   auto served = ServeRoutes();
//   ASSERT_TRUE(served.ok()) << served.error();
//   RawClient c(served->serving->Port());
#pragma once

#include <memory>

#include "confile/confile.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/restful.h"

namespace brimlet::restful {

struct ServedRoutes {
  std::unique_ptr<Router> router;
  std::unique_ptr<http::testing::Serving> serving;
};

// Points the current configuration's plain endpoint at a free loopback
// port (no TLS endpoint), then registers and serves the routes.
inline Result<ServedRoutes> ServeRoutes(config::ContextI* conf = nullptr) {
  auto cf = std::make_shared<confile::Confile>(*confile::Current());
  cf->HttpEndpoint = "127.0.0.1:0";
  cf->HttpsEndpoint.clear();
  confile::SetCurrent(cf);
  SetAuthenticator({});
  ServedRoutes out;
  out.router = std::make_unique<Router>(conf);
  auto s = out.router->Start();
  if (!s.ok()) return s.status();
  out.serving = std::make_unique<http::testing::Serving>(std::move(*s));
  return out;
}

}  // namespace brimlet::restful
