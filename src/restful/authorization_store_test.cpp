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
#include "testing/log_capture.h"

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
      // Alike, so that the answer tells no one which users exist.
      {"unknown user", "GET", "/users", Basic("nobody", "x"), "", 401, "invalid password"},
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

// The record of a refused Basic credential for this user id, or none.
std::optional<nlohmann::json> RefusalRecord(const testing::CapturedLog& log, const std::string& user) {
  for (const auto& line : log.lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == "basic authentication refused" && j.value("user", "") == user)
      return j;
  }
  return std::nullopt;
}

// An unknown user and a known one with a wrong password get one answer,
// byte for byte but the date, so that nobody learns which users exist;
// the log still says which it was, and where the request came from.
TEST_F(StoreWrapper, UnknownUsersAndWrongPasswordsAreAnsweredAlike) {
  testing::CapturedLog log;
  struct Case {
    std::string user, cause;
  };
  const Case cases[] = {{"nobody", "no such user"}, {"adm", "invalid password"}};
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    for (const std::string target : {"/users", "/transfers?share=sh"}) {
      RawClient cl(serving_->Port());
      auto r = cl.Do("GET " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic(c.user, "not-it") +
                     "\r\n\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      std::string head = r->head;
      if (auto at = head.find("\r\nDate: "); at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
      answers.push_back(head + "\r\n\r\n" + r->body);
    }
    auto rec = RefusalRecord(log, c.user);
    ASSERT_TRUE(rec) << log.Text();
    EXPECT_EQ(rec->value("error", ""), c.cause);
    EXPECT_EQ(rec->value("remote", "").rfind("127.0.0.1:", 0), 0u) << rec->dump();
  }
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], answers[2]);
  EXPECT_EQ(answers[1], answers[3]);
  EXPECT_NE(answers[0].find(R"({"message":"invalid password"})"), std::string::npos) << answers[0];
  // A known user with the right password leaves no such record.
  EXPECT_EQ(Do("GET", "/users", Basic("root", kPassword)).first, 200);
  EXPECT_FALSE(RefusalRecord(log, "root"));
}

// What a page of another origin makes a browser send: the state change is
// refused before any credential is looked at, and nothing is stored;
// clients that name no origin, and browsers that asked first, go on.
TEST_F(StoreWrapper, CrossOriginStateChangesWithoutPreflightAreRefused) {
  const std::string origin = "Origin: https://elsewhere.example\r\n";
  const std::string adm = Basic("adm", kPassword);
  const std::string query_token = "?token=" + Basic("adm", kPassword).replace(5, 1, "%20");
  struct Case {
    std::string what, method, path, headers;
    int status;
  };
  const Case cases[] = {
      {"text/plain", "POST", "/users", origin + "Content-Type: text/plain\r\n", 403},
      {"text/plain in capitals, with a charset", "POST", "/users",
       origin + "Content-Type: Text/Plain ; charset=UTF-8\r\n", 403},
      {"a form", "POST", "/users", origin + "Content-Type: application/x-www-form-urlencoded\r\n", 403},
      {"a multipart form", "POST", "/users", origin + "Content-Type: multipart/form-data; boundary=b\r\n", 403},
      {"no content type", "POST", "/users", origin, 403},
      {"an opaque origin", "POST", "/users", "Origin: null\r\nContent-Type: text/plain\r\n", 403},
      {"a change", "PUT", "/users/adm", origin + "Content-Type: text/plain\r\n", 403},
      {"a delete", "DELETE", "/users/adm", origin, 403},
      // Not from a browser page: curl -d sends a form type and no origin.
      {"no origin, a form", "POST", "/users", "Content-Type: application/x-www-form-urlencoded\r\n", 200},
      {"no origin, no content type", "POST", "/users", "", 200},
      // A browser asks before it sends these.
      {"JSON", "POST", "/users", origin + "Content-Type: application/json\r\n", 200},
      {"JSON with a charset", "POST", "/users", origin + "Content-Type: application/json; charset=utf-8\r\n", 200},
      // Reading changes nothing.
      {"a read", "GET", "/users", origin + "Content-Type: text/plain\r\n", 200},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool in_query : {false, true}) {
      SCOPED_TRACE(c.what + (in_query ? " (token in the query)" : ""));
      const std::string id = "made" + std::to_string(++n);
      const std::string body = c.method == "POST" ? R"({"id":")" + id + R"("})" : "";
      const std::string target = c.path + (in_query ? query_token : "");
      RawClient cl(serving_->Port());
      auto r = cl.Do(c.method + " " + target + " HTTP/1.1\r\nHost: t\r\n" +
                     (in_query ? "" : "Authorization: " + adm + "\r\n") + c.headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
      EXPECT_EQ(r->Get("access-control-allow-origin"), "*");
      EXPECT_FALSE(r->Has("access-control-allow-credentials"));
      if (c.status == 403) {
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        EXPECT_EQ(j.is_object() ? j.value("message", "") : r->body, kCrossOriginRefused);
      }
      if (c.method == "POST") EXPECT_EQ(Has(db::UserKey(id)), c.status == 200);
    }
  }
  // The refused change and delete left the caller as it was.
  EXPECT_TRUE(Has(db::UserKey("adm")));
  EXPECT_EQ(Do("GET", "/users/adm", adm).first, 200);
}

}  // namespace
}  // namespace brimlet::restful
