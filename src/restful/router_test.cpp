/*
 * Checks CleanPath and the route registration by direct calls, then matching, redirects and
 * refusals over real HTTP on loopback. The fixture fills one router with handlers that write back
 * their own pattern and the parameters they were given, so a reply's body shows which route ran
 * and what it bound. Each request goes out through a raw client of its own, written by hand, and
 * the tests compare status, body, Location or Allow.
 */
#include "restful/router.h"

#include <thread>

#include <gtest/gtest.h>

#include "restful/http/test_client.h"

namespace brimlet::restful {
namespace {

using http::testing::RawClient;

TEST(CleanPath, RemovesEmptyDotAndDotDotElements) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A last "." or ".." leaves a trailing slash: in "/a/b/.." the ".." drops "b" and the result is
  // "/a/", not "/a". Above the root there is nothing to drop, so "/../../a" is "/a".
  const Case cases[] = {
      {"", "/"},          {"/", "/"},           {"//users", "/users"},      {"/users/", "/users/"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../../a", "/a"},         {"a/b", "/a/b"},
      {"/a/b/..", "/a/"}, {"/a/b/.", "/a/b/"},  {"/a//b///c/", "/a/b/c/"},  {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Two patterns clash by shape, not by parameter name: ":other" is refused after ":username" for
// GET, yet accepted for PUT, because routes are kept per method. A catch-all must come last, and a
// parameter needs a name.
TEST(PathRouter, RefusesClashingAndMalformedPatterns) {
  PathRouter r;
  auto noop = [](http::ResponseWriter&, http::Request&, const Params&) {};
  EXPECT_TRUE(r.Handle("GET", "/users/:username", noop).ok());
  EXPECT_FALSE(r.Handle("GET", "/users/:other", noop).ok());
  EXPECT_TRUE(r.Handle("PUT", "/users/:other", noop).ok());
  EXPECT_FALSE(r.Handle("GET", "users", noop).ok());
  EXPECT_FALSE(r.Handle("GET", "/files/*rest/more", noop).ok());
  EXPECT_FALSE(r.Handle("GET", "/x/:", noop).ok());
}

// A router of a few routes, served on loopback; each route answers with
// its pattern and its parameters.
class Routed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures the pattern by value, since it runs long after this call has returned.
    auto echo = [](std::string pattern) {
      return [pattern](http::ResponseWriter& w, http::Request&, const Params& ps) {
        std::string out = pattern;
        for (const auto& [k, v] : ps) out += " " + k + "=" + v;
        (void)w.Write(out);
      };
    };
    for (const char* m : {"GET", "POST"}) ASSERT_TRUE(router_.Handle(m, "/users", echo("/users")).ok());
    ASSERT_TRUE(router_.Handle("GET", "/users/:username", echo("/users/:username")).ok());
    ASSERT_TRUE(router_.Handle("GET", "/files", echo("/files")).ok());
    ASSERT_TRUE(router_.Handle("GET", "/files/*filePath", echo("/files/*filePath")).ok());
    ASSERT_TRUE(router_.Handle("GET", "/transfers/:idparam/sessions/:sessionidparam", echo("sessions")).ok());
    // 204 tells this hook from the router's own reply to OPTIONS, which would be 200.
    router_.GlobalOPTIONS = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
    // Serving starts after the last Handle call, because registering is not safe while requests
    // run.
    srv_ = std::make_unique<http::testing::Serving>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
  }
  std::optional<http::testing::Reply> Do(const std::string& method, const std::string& target) {
    RawClient c(srv_->Port());
    return c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }

  // Declared before srv_ so that it is destroyed after it: the serving callback uses this router.
  PathRouter router_;
  std::unique_ptr<http::testing::Serving> srv_;
};

TEST_F(Routed, MatchesFirstThenRedirectsOrRefuses) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_or_location;
  };
  // "/users/" is redirected because ":username" does not bind an empty segment, while "/files/"
  // matches since the catch-all takes "/" alone. A redirected POST gets 308, which keeps the
  // method.
  const Case cases[] = {
      {"GET", "/users", 200, "/users"},
      {"GET", "/users/bob", 200, "/users/:username username=bob"},
      {"GET", "/users/a%20b", 200, "/users/:username username=a b"},
      // Matched as sent, before any cleaning: the wrapper sees the "..".
      {"GET", "/users/..", 200, "/users/:username username=.."},
      {"GET", "/files/x/..", 200, "/files/*filePath filePath=/x/.."},
      {"GET", "/files/", 200, "/files/*filePath filePath=/"},
      {"GET", "/files", 200, "/files"},
      {"GET", "/transfers/t1/sessions/s2", 200, "sessions idparam=t1 sessionidparam=s2"},
      // Redirects keep the query.
      {"GET", "/users/", 301, "/users"},
      {"GET", "/users/?a=b", 301, "/users?a=b"},
      {"POST", "/users/", 308, "/users"},
      {"GET", "/USERS", 301, "/users"},
      {"GET", "//users", 301, "/users"},
      {"GET", "/Users/bob/", 301, "/users/bob"},
      {"GET", "/x/../users", 301, "/users"},
      {"GET", "/users/./bob", 301, "/users/bob"},
      // Known paths with other methods, unknown paths.
      {"PATCH", "/users", 405, "Method Not Allowed\n"},
      {"DELETE", "/users/bob", 405, "Method Not Allowed\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"OPTIONS", "/nowhere", 404, "404 page not found\n"},
      {"GET", "/users/bob/more", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    if (c.status == 301 || c.status == 308) {
      EXPECT_EQ(r->Get("location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(r->body, c.body_or_location) << c.method << " " << c.target;
    }
  }
}

TEST_F(Routed, AllowListsTheMethodsOfThePath) {
  auto r = Do("PATCH", "/users");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("allow"), "GET, OPTIONS, POST");
  auto o = Do("OPTIONS", "/users");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 204);
  // The hook sends the header itself, so Allow must be set before it is called. OPTIONS is listed
  // though no route registers it.
  EXPECT_EQ(o->Get("allow"), "GET, OPTIONS, POST");
  auto one = Do("OPTIONS", "/users/bob");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Get("allow"), "GET, OPTIONS");
}

}  // namespace
}  // namespace brimlet::restful
