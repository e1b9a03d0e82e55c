// The wrapper with the access-control component's own steps, against a
// real store holding users, a storage and a share.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "confile/confile.h"
#include "db/password.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/user.h"
#include "testing/user_testing.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/restful.h"
#include "restful/serving_testing.h"
#include "structs/encoding.h"

namespace brimlet::restful {
namespace {

using http::testing::RawClient;

constexpr const char* kPassword = "right-pw";

class StoreWrapper : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    AddUser("root", "sd", db::UserRole::kSuper);
    AddUser("adm", "d", db::UserRole::kAdmin);
    db::Storage st;
    st.ID = "st";
    st.Domain = "d";
    st.Createdby = "adm";
    st.Lastupdatedby = "adm";
    ASSERT_TRUE(db::PostStorage(st).ok());
    db::Share sh;
    sh.ID = "sh";
    sh.Storage = "st";
    sh.Domain = "d";
    sh.Createdby = "adm";
    sh.Lastupdatedby = "adm";
    ASSERT_TRUE(db::PostShare(sh).ok());
    auto served = ServeRoutes();
    ASSERT_TRUE(served.ok()) << served.error();
    router_ = std::move(served->router);
    serving_ = std::move(served->serving);
  }
  void TearDown() override {
    serving_.reset();
    StoreTest::TearDown();
  }

  void AddUser(const std::string& id, const std::string& domain, db::UserRole role) {
    ASSERT_TRUE(db::storetest::PostTestUser(id, domain, role, kPassword).ok()) << id;
  }

  std::pair<int, std::string> Do(const std::string& method, const std::string& target, const std::string& auth,
                                 const std::string& headers = "") {
    RawClient c(serving_->Port());
    auto r = c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + auth + "\r\n" + headers +
                  "Content-Length: 0\r\n\r\n");
    if (!r) return {0, ""};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return {r->status, j.is_object() ? j.value("message", "") : r->body};
  }

  static std::string Basic(const std::string& u, const std::string& p) {
    return "Basic " + structs::Base64StdEncode(u + ":" + p);
  }

  std::unique_ptr<Router> router_;
  std::unique_ptr<http::testing::Serving> serving_;
};

TEST_F(StoreWrapper, AuthenticatesAndChecksTheNamedShare) {
  struct Case {
    std::string what, method, target, auth, headers;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"known user", "GET", "/transfers", Basic("adm", kPassword), "", 200, ""},
      {"wrong password", "GET", "/users", Basic("adm", "nope"), "", 401, "invalid password"},
      {"unknown user", "GET", "/users", Basic("nobody", "x"), "", 404, "no such user"},
      {"no colon", "GET", "/users", "Basic " + structs::Base64StdEncode("adm"), "", 400, "token is malformed"},
      {"unverifiable token", "GET", "/users", "Bearer not.a.token", "", 401, ""},
      {"share of the caller's domain", "GET", "/transfers?share=sh", Basic("adm", kPassword), "", 200, ""},
      {"absent share", "GET", "/transfers?share=zz", Basic("adm", kPassword), "", 404, "get share: no such share"},
      {"absent storage", "GET", "/files", Basic("adm", kPassword), "Brimlet-Storage: zz\r\n", 404, ""},
      // A super user works in the domain it names; the share lies in "d".
      {"super in its own domain", "GET", "/transfers?share=sh", Basic("root", kPassword), "", 404,
       "get share: no such share"},
      {"super in the named domain", "GET", "/transfers?share=sh", Basic("root", kPassword), "Brimlet-Domain: d\r\n",
       200, ""},
      // The handler itself refuses the empty body: the share was not looked up.
      {"unchecked route", "POST", "/transfers?share=zz", Basic("adm", kPassword), "", 400, ""},
  };
  for (const auto& c : cases) {
    auto [status, message] = Do(c.method, c.target, c.auth, c.headers);
    EXPECT_EQ(status, c.status) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    } else if (c.status == 200) {
      EXPECT_EQ(message, "") << c.what << ": an empty page has no body";
    } else {
      EXPECT_FALSE(message.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace brimlet::restful
