// The transfer routes, the session runner and the background service over
// a real store and the real web server on loopback. The engine is replaced
// by an initiator the tests control; everything else is the daemon's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "confile/confile.h"
#include "db/operator.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"
#include "testing/user_testing.h"
#include "logger/logger.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/restful.h"
#include "restful/session_runner.h"
#include "restful/transfer_bg.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "xfer/local/local.h"
#include "xfer/speedo/speedo.h"

namespace brimlet::restful {
namespace {

namespace fs = std::filesystem;
using http::testing::RawClient;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The password of the four accounts SetUp creates. Basic falls back on it, so a test names a
// password only when it wants a different one.
constexpr const char* kPassword = "right-pw";

// Builds the credential of the Basic scheme, the base64 form of "user:password". Tests also
// compare it with the token a transfer stores, so it must match byte for byte what Do sends.
std::string Basic(const std::string& u, const std::string& p = kPassword) {
  return "Basic " + structs::Base64StdEncode(u + ":" + p);
}

// A response reduced to what the tests look at. Status 0 means that no response could be read,
// which no real answer can be confused with.
struct Reply {
  int status = 0;
  std::string body;
  http::testing::Reply raw;
  std::string H(const std::string& lower) const { return raw.Get(lower); }
  // Parsing runs with exceptions off: an empty or malformed body gives a discarded value whose
  // is_object() and is_array() are false, so callers test the type before they index.
  json J() const { return json::parse(body, nullptr, false); }
  std::string Message() const {
    auto j = J();
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<none: " + body + ">";
  }
};

using brimlet::testing::Eventually;

using Captured = testing::LogCapture;

// A fresh store with users, one storage and two shares, and the real router on a loopback port. No
// session runner is started here, so a posted transfer stays enqueued until a request changes it;
// SessionRunner and Background add the moving parts.
class TransferRoutes : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone and not this one, so the
    // failure has to be asked for before the store is used.
    if (HasFatalFailure()) return;
    (void)db::InstallOperator(db::NewETCDDBOperatorImpl());
    // Taken before a test can call Knobs, so that TearDown puts back the settings the process had.
    previous_layer_ = settings::ConfigLayer();
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/brimlet-transfers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Gives root_/sh/.brimlet/sh and root_/sv/.brimlet/sv. The first part is the path AddShare
    // records for the share, relative to the storage's root.
    for (const char* id : {"sh", "sv"}) fs::create_directories(root_ / id / ".brimlet" / id);
    // The super user lives in a domain of its own, whereas the other accounts, the storage and the
    // shares are in "d". Stored and SessionStatus look in "d" and so do not find this user's
    // transfers.
    ASSERT_TRUE(db::storetest::PostTestUser("root", "BRIMLET_SUPER_DOMAIN", db::UserRole::kSuper, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestUser("adm", "d", db::UserRole::kAdmin, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestUser("reg", "d", db::UserRole::kRegular, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestUser("reg2", "d", db::UserRole::kRegular, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestLocalStorage("st", "d", root_.string(), "adm").ok());
    // Regular users read and write "sh"; "sv" also lets them see the
    // status of others' transfers.
    AddShare("sh", {db::PermissionEnum::kRead, db::PermissionEnum::kWrite, db::PermissionEnum::kStat});
    // No write permission here: a regular user's download into "sv" is refused, while the extra
    // status permission lets the same user see others' transfers on it.
    AddShare("sv", {db::PermissionEnum::kRead, db::PermissionEnum::kStat, db::PermissionEnum::kStatus});
    // The current configuration is copied, changed and then swapped in as a whole, so whoever
    // still holds the earlier object sees no half-made change.
    auto conf = std::make_shared<confile::Confile>(*confile::Current());
    // Port 0 makes the system choose a free port, so test processes can run side by side. The
    // requests take the real port from serving_->Port().
    conf->HttpEndpoint = "127.0.0.1:0";
    conf->HttpsEndpoint.clear();
    // The runner records this id on a session it claims; the crash test writes the same id by hand
    // to pose as an earlier life of this node.
    conf->ServerID = "node-a";
    confile::SetCurrent(conf);
    SetAuthenticator({});
    router_ = std::make_unique<Router>();
    auto s = router_->Start();
    ASSERT_TRUE(s.ok()) << s.error();
    serving_ = std::make_unique<http::testing::Serving>(std::move(*s));
  }
  void TearDown() override {
    // The server goes first, so that no request is served while the initiator, the settings and
    // the directory are being taken away.
    serving_.reset();
    // Null puts the real engine back in place. It also drops the test's function, which may
    // capture objects that end with the fixture.
    SetInitiator(nullptr);
    settings::SetConfigLayer(previous_layer_);
    std::error_code ec;
    // root_ is still empty when SetUp stopped before mkdtemp. The error_code form reports a failed
    // removal without throwing, so the base TearDown is reached.
    if (!root_.empty()) fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  // The id doubles as the path below the storage. A failed assertion leaves this helper alone:
  // SetUp goes on, though the test is marked as failed.
  void AddShare(const std::string& id, std::vector<db::PermissionEnum> perms) {
    db::Share sh;
    sh.ID = id;
    sh.Storage = "st";
    sh.Domain = "d";
    sh.Path = id;
    sh.Permissions = std::move(perms);
    sh.Createdby = sh.Lastupdatedby = "adm";
    ASSERT_TRUE(db::PostShare(sh).ok()) << id;
  }

  // Changes knobs of the configuration layer for the rest of the test.
  void Knobs(const std::function<void(settings::GlobalSettings&)>& change) {
    // Works on a copy of the present layer, so successive calls add up: a knob set by an earlier
    // call keeps its value until a later one changes it. With no layer yet it starts from default
    // settings.
    auto cur = settings::ConfigLayer();
    auto tree = std::make_shared<settings::GlobalSettings>(cur ? *cur : settings::GlobalSettings{});
    change(*tree);
    settings::SetConfigLayer(tree);
  }
  static settings::GlobalTransferSettings& Transfer(settings::GlobalSettings& g) {
    // The levels of the tree are optional. Only a missing one is created, since emplace on an
    // existing one would wipe the knobs set before.
    if (!g.GlobalTransferSettings) g.GlobalTransferSettings.emplace();
    return *g.GlobalTransferSettings;
  }
  static settings::JobSettings& Jobs(settings::GlobalSettings& g) {
    // Two optional levels lie above the job knobs, and the outer one must exist before the inner
    // one can be looked at.
    if (!g.GlobalJobSettings) g.GlobalJobSettings.emplace();
    if (!g.GlobalJobSettings->JobSettings) g.GlobalJobSettings->JobSettings.emplace();
    return *g.GlobalJobSettings->JobSettings;
  }
  static settings::TransferSettings& PerTransfer(settings::GlobalSettings& g) {
    // Goes through Transfer so that the enclosing level exists; the returned reference is valid as
    // long as the tree passed in.
    auto& t = Transfer(g);
    if (!t.TransferSettings) t.TransferSettings.emplace();
    return *t.TransferSettings;
  }

  // Sends one request on a connection of its own and reads the whole answer, so it suits bodies
  // that end by themselves. An empty user sends no credential. When no answer comes, the test is
  // marked failed and the reply has status 0.
  Reply Do(const std::string& method, const std::string& target, const std::string& user,
           const std::string& body = "", const std::string& headers = "") {
    RawClient c(serving_->Port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!user.empty()) req += "Authorization: " + Basic(user) + "\r\n";
    // `headers` is pasted in as it stands, so each header line in it must bring its own CRLF;
    // without it the Content-Length header would run into it.
    req += headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = c.Do(req);
    EXPECT_TRUE(r) << method << " " << target;
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.raw = *r;
    return out;
  }

  // An upload from the share with one source path; `extra` is merged into
  // the record.
  static std::string Upload(const std::string& share, const json& extra = json::object()) {
    json t = {{"spec",
               {{"action", "upload"},
                {"source", {{"share", share}, {"paths", {"a.txt"}}}},
                {"dest", {{"token", "Basic eDp5"}}},
                {"remote_address", "127.0.0.1:1"}}}};
    // A merge patch goes down into objects but replaces arrays whole, and a null removes a key. So
    // {"spec":{"parallel":2}} keeps the source and dest, while {"spec":{"source":{"paths":[]}}}
    // empties the paths and keeps the share.
    t.merge_patch(extra);
    return t.dump();
  }

  // Posts and gives the stored transfer's id.
  std::string Post(const std::string& user, const std::string& body) {
    Reply r = Do("POST", "/transfers", user, body);
    // Not fatal, because a function that returns a value cannot use ASSERT. After a refusal the id
    // is usually empty, which is why several callers check it before building a path from it.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.J().is_object() ? r.J().value("id", "") : "";
  }

  // Looks in domain "d". Null stands for a failed read, and `tokens` asks for the record with its
  // credentials, which is needed to run its sessions or to compare them.
  std::shared_ptr<db::Transfer> Stored(const std::string& id, bool tokens = false) {
    auto t = db::GetTransferFromDB("d", id, tokens);
    return t.ok() ? *t : nullptr;
  }
  std::vector<json> Sessions(const std::string& id, const std::string& domain = "d") {
    std::vector<json> out;
    auto page = db::ListTransferSessions("", domain, id, db::TransferStatus::kInvalid, 100);
    // A transfer without sessions may come back with an empty body, which parses to a discarded
    // value and gives an empty vector.
    auto j = json::parse(page.body, nullptr, false);
    if (j.is_array()) out.assign(j.begin(), j.end());
    return out;
  }
  std::string SessionStatus(const std::string& id) {
    auto s = Sessions(id);
    // Empty unless there is exactly one session, so this is of use for unparallel transfers only.
    // A poll simply takes the empty string for "not there yet".
    return s.size() == 1 ? s[0].value("status", "") : "";
  }

  fs::path root_;
  std::shared_ptr<const settings::GlobalSettings> previous_layer_;
  // Declared before serving_, so it is destroyed after it even if TearDown did not get to reset
  // the server.
  std::unique_ptr<Router> router_;
  std::unique_ptr<http::testing::Serving> serving_;
};

// ---- POST ---------------------------------------------------------------------------

TEST_F(TransferRoutes, PostRefusesWhatCannotRun) {
  // Makes "parallel": 2 a refusal in the table. The knob stays off to the end of the test, where a
  // transfer with "parallel": 1 must still pass.
  Knobs([](settings::GlobalSettings& g) { PerTransfer(g).AllowParallelSessions = false; });
  struct Case {
    const char* what;
    std::string user, body;
    int status;
    std::string message;  // "" : any text
  };
  // The broken bodies start from one that is accepted, so the missing field is the one thing left
  // to refuse.
  json no_action = json::parse(Upload("sh"));
  no_action["spec"].erase("action");
  json no_dest_token = json::parse(Upload("sh"));
  no_dest_token["spec"]["dest"].erase("token");
  // For a download the remote side is the source and the local share is the dest, so it is the
  // source that needs a token here.
  const json download = {{"spec",
                          {{"action", "download"},
                           {"source", {{"paths", {"a"}}}},
                           {"dest", {{"share", "sh"}}},
                           {"remote_address", "r"}}}};
  // The wrong ids are those that would upset a key or a path built from them. The one with a NUL
  // is made with an explicit length of 3, as a plain literal would end after "a" and be a valid
  // id.
  const Case cases[] = {
      {"not JSON", "adm", "{", 400, ""},
      {"mistyped", "adm", R"({"spec":{"parallel":"two"}})", 400, ""},
      {"no action", "adm", no_action.dump(), 400, "invalid action"},
      {"upload without dest token", "adm", no_dest_token.dump(), 400, "invalid dest token"},
      {"download without source token", "adm", download.dump(), 400, "invalid source token"},
      {"no remote address", "adm", Upload("sh", {{"spec", {{"remote_address", ""}}}}), 400,
       "invalid remote address"},
      {"no paths", "adm", Upload("sh", {{"spec", {{"source", {{"paths", json::array()}}}}}}), 400,
       "source paths or path pairs is required"},
      {"parallel while not allowed", "adm", Upload("sh", {{"spec", {{"parallel", 2}}}}), 400,
       "parallel is not allowed"},
      {"regular without a local share", "reg", Upload(""), 400, "invalid local share"},
      {"regular lacking the permission", "reg", Upload("sv", {{"spec", {{"action", "download"},
                                                                         {"source", {{"token", "Basic eDp5"}}},
                                                                         {"dest", {{"share", "sv"}}}}}}),
       403, "insufficient permission"},
      {"unknown share", "adm", Upload("zz"), 404, ""},
      {"slash in id", "adm", Upload("sh", {{"id", "a/b"}}), 400, "invalid id"},
      {"dot-dot id", "adm", Upload("sh", {{"id", ".."}}), 400, "invalid id"},
      {"dot id", "adm", Upload("sh", {{"id", "."}}), 400, "invalid id"},
      {"NUL in id", "adm", Upload("sh", {{"id", std::string("a\0b", 3)}}), 400, "invalid id"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/transfers", c.user, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.message.empty()) {
      EXPECT_NE(r.Message().rfind("<none", 0), 0u) << c.what << ": a refusal says why";
    } else {
      EXPECT_EQ(r.Message(), c.message) << c.what;
    }
  }
  // Nothing refused was stored; a single session needs no permission.
  Reply list = Do("GET", "/transfers", "adm");
  // An empty list is shown by the count header and an empty body, not by "[]".
  EXPECT_EQ(list.H("x-count"), "0");
  EXPECT_EQ(list.body, "");
  EXPECT_EQ(Do("POST", "/transfers", "adm", Upload("sh", {{"spec", {{"parallel", 1}}}})).status, 200);
}

TEST_F(TransferRoutes, PostStoresAQueuedTransfer) {
  // A bearer token nobody here signed: its claims are not who authorised.
  const std::string forged = "Bearer " + structs::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                             structs::Base64URLEncode(R"({"iss":"mallory"})") + ".c2ln";
  // The body claims an author in three places and gives an id of blanks. The checks below show
  // that identity comes from the credential of the request and that a blank id counts as none.
  Reply r = Do("POST", "/transfers", "reg",
               Upload("sh", {{"id", "   "},
                             {"authorized_by", "mallory"},
                             {"spec", {{"source", {{"authorized_by", "mallory"}}},
                                       {"dest", {{"token", forged}, {"authorized_by", "mallory"}}}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // back() on an empty string is undefined, so this check must stop the test before the next line.
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  json t = r.J();
  const std::string id = t.value("id", "");
  // The three blanks were replaced by a generated id of 20 characters.
  EXPECT_EQ(id.size(), 20u) << id;
  EXPECT_EQ(t.value("status", ""), "enqueued");
  EXPECT_EQ(t.value("created_by", ""), "reg");
  EXPECT_EQ(t.value("authorized_by", ""), "reg");
  EXPECT_EQ(t.value("domain", ""), "d");
  EXPECT_TRUE(t.value("initiator", false));
  // Filled in from the share: the request named "sh" alone, and that share lies on storage "st".
  EXPECT_EQ(t["spec"]["storage"], "st");
  // The request gave no number; the stored default of 1 agrees with the single session found
  // below.
  EXPECT_EQ(t["spec"]["parallel"], 1);
  EXPECT_EQ(t["spec"]["source"]["token"], "") << "tokens never leave";
  EXPECT_EQ(t["spec"]["source"].value("authorized_by", ""), "");
  EXPECT_EQ(t["spec"]["dest"].value("authorized_by", ""), "");
  // The caller's own credential became the local token.
  auto stored = Stored(id, true);
  ASSERT_TRUE(stored);
  // In an upload the source is the local side, so that is where the caller's credential goes.
  EXPECT_EQ(stored->Spec->Source.Token.Value(), Basic("reg"));
  // The remote token is kept exactly as given. Its "iss" claim must not turn up as AuthorizedBy,
  // since nobody here has verified the signature.
  EXPECT_EQ(stored->Spec->Dest.Token.Value(), forged);
  EXPECT_EQ(stored->Spec->Dest.AuthorizedBy, "");
  auto sessions = Sessions(id);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].value("status", ""), "enqueued");

  // The same id again.
  Reply again = Do("POST", "/transfers", "reg", Upload("sh", {{"id", id}}));
  // The generated id is now taken. The conflict is told by the status alone, unlike the refusals
  // with a message.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "");
  // Only a super user posts without a local share.
  Reply super = Do("POST", "/transfers", "root", Upload(""));
  EXPECT_EQ(super.status, 200) << super.body;
}

// ---- reading -------------------------------------------------------------------------

TEST_F(TransferRoutes, ListsReadsAndTheOwnerRule) {
  // One transfer by the admin and one by "reg" on "sh", and one by "reg2" on "sv". The access
  // checks below rest on this spread of owners and shares.
  const std::string a = Post("adm", Upload("sh"));
  const std::string b = Post("reg", Upload("sh"));
  const std::string c = Post("reg2", Upload("sv"));
  // An empty id would turn "/transfers/" + a into a different route, and the checks below would
  // fail for the wrong reason.
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());

  // A transfer can be aborted, yet the list does not take that state as a filter; "enqueued" is
  // accepted further down.
  Reply bad_status = Do("GET", "/transfers?status=aborted", "adm");
  EXPECT_EQ(bad_status.status, 400) << bad_status.body;
  Reply absent = Do("GET", "/transfers/zz", "adm");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.body, R"({"message":"no such transfer"})");

  Reply first = Do("GET", "/transfers?limit=1", "adm");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.H("x-count"), "1");
  const std::string next = first.H("brimlet-next-token");
  // Three transfers are stored and one was returned, so a token for the rest has to be there.
  ASSERT_FALSE(next.empty());
  // The token comes back in the response header and goes out again as a request header, not as a
  // query parameter.
  Reply second = Do("GET", "/transfers?limit=1", "adm", "", "Brimlet-Next-Token: " + next + "\r\n");
  EXPECT_EQ(second.H("x-count"), "1");
  EXPECT_NE(second.J()[0].value("id", ""), first.J()[0].value("id", "")) << "the cursor moves on";
  Reply queued = Do("GET", "/transfers?status=enqueued", "adm");
  EXPECT_EQ(queued.H("x-count"), "3") << queued.body;

  // A regular user lists its own, whoever it names.
  Reply own = Do("GET", "/transfers?user=adm", "reg");
  // The query names another user, but of the three stored transfers only the caller's own is
  // counted.
  ASSERT_EQ(own.H("x-count"), "1") << own.body;
  EXPECT_EQ(own.J()[0].value("id", ""), b);

  // Another's transfer: the local share's "status" permission shows it
  // without its source; without that permission the refusal stands.
  Reply denied = Do("GET", "/transfers/" + a, "reg");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.Message(), "insufficient permission");
  Reply seen = Do("GET", "/transfers/" + c, "reg");
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.J()["spec"]["source"].value("share", ""), "");
  EXPECT_FALSE(seen.J()["spec"]["source"].contains("paths"));
  EXPECT_EQ(Do("GET", "/transfers/" + c, "adm").J()["spec"]["source"]["share"], "sv");

  // The owner rule: 404 with no body.
  for (const std::string& target : {"/transfers/" + a + "/sessions", "/transfers/" + a + "/sessions/x"}) {
    Reply r = Do("GET", target, "reg");
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  Reply del = Do("DELETE", "/transfers/" + a, "reg");
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.body, "");

  // Sessions and their files, with key cursors.
  Reply sessions = Do("GET", "/transfers/" + b + "/sessions", "reg");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(sessions.H("x-count"), "1");
  EXPECT_EQ(sessions.H("x-total-count"), "1");
  const std::string sid = sessions.J()[0].value("id", "");
  // "!!" cannot be read as a cursor. It must be refused with a reason and not quietly taken as the
  // start of the list.
  Reply cursor = Do("GET", "/transfers/" + b + "/sessions", "reg", "", "Brimlet-Next-Token: !!\r\n");
  EXPECT_EQ(cursor.status, 400);
  EXPECT_EQ(cursor.Message().rfind("Brimlet-Next-Token format error: ", 0), 0u) << cursor.body;
  Reply one = Do("GET", "/transfers/" + b + "/sessions/" + sid, "reg");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.J().value("tid", ""), b);
  Reply none = Do("GET", "/transfers/" + b + "/sessions/se.nope", "reg");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
  Reply files = Do("GET", "/transfers/" + b + "/sessions/" + sid + "/files", "reg");
  EXPECT_EQ(files.status, 200) << files.body;
  EXPECT_EQ(files.H("x-count"), "0");
  // The admin may see both transfers and the session exists, but under the other transfer. The 404
  // shows that the pair is checked and not the session id alone.
  Reply elsewhere = Do("GET", "/transfers/" + a + "/sessions/" + sid + "/files", "adm");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body, "");
}

// ---- steering ------------------------------------------------------------------------

TEST_F(TransferRoutes, PutSteersTheLifeCycle) {
  // A resume level other than the default lets the later steps see whether a request that does not
  // mention it leaves it alone.
  const std::string id = Post("adm", Upload("sh", {{"spec", {{"resume", "partial"}}}}));
  ASSERT_FALSE(id.empty());
  const std::string path = "/transfers/" + id;
  // at() throws on an empty list, so a missing session fails the test here and not through an
  // invalid access.
  const std::string sid = Sessions(id).at(0).value("id", "");

  // A queued transfer already counts as active although nothing runs it: it can be neither queued
  // again nor deleted before it is aborted or ends.
  Reply requeue_active = Do("PUT", path, "adm", R"({"status":"enqueued"})");
  EXPECT_EQ(requeue_active.status, 400);
  EXPECT_EQ(requeue_active.Message(), "still active");
  Reply del_active = Do("DELETE", path, "adm");
  EXPECT_EQ(del_active.status, 400);
  EXPECT_EQ(del_active.Message(), "job still running, abort first if needed");

  Reply rate = Do("PUT", path, "adm", R"({"spec":{"settings":{"max_rate":"10m"}}})");
  EXPECT_EQ(rate.status, 200) << rate.body;
  EXPECT_EQ(rate.body, "");
  // The rate is parsed and stored in bits per second with a decimal multiplier: "10m" becomes 10 *
  // 1,000,000 = 10000000.
  EXPECT_EQ(Value(db::rateKey(*Stored(id))), "10000000");
  Reply resume_only = Do("PUT", path, "adm", R"({"spec":{"resume":"size"}})");
  // Unlike the rate, the resume level cannot be changed on an active transfer by itself: the
  // request succeeds in form but changes nothing.
  EXPECT_EQ(resume_only.status, 304);
  EXPECT_EQ(Stored(id)->Spec->ResumeLevel, settings::ResumeLevel::Partial) << "a 304 stores nothing";

  // "running" is a state that comes from a runner's claim. Asked for by a client it changes
  // nothing and gives a 304, not an error.
  Reply session_running = Do("PUT", path + "/sessions/" + sid, "adm", R"({"status":"running"})");
  EXPECT_EQ(session_running.status, 304);
  Reply session_active = Do("PUT", path + "/sessions/" + sid, "adm", R"({"status":"enqueued"})");
  EXPECT_EQ(session_active.status, 400);
  EXPECT_EQ(session_active.Message(), "still active");

  // Someone who is no admin of the share does not see it at all.
  Reply stranger = Do("PUT", path, "reg", R"({"status":"aborted"})");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, "");

  Reply abort = Do("PUT", path, "adm", R"({"status":"aborted"})");
  EXPECT_EQ(abort.status, 204) << abort.body;
  // One abort must reach both records, the transfer and its session; a session left behind would
  // still look active.
  EXPECT_EQ(Stored(id)->Status, db::TransferStatus::kAborted);
  EXPECT_EQ(SessionStatus(id), "aborted");
  Reply again = Do("PUT", path, "adm", R"({"status":"aborted"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Message(), "not active");

  // A re-queue counts a retry and keeps the resume level it was not given.
  Reply requeue = Do("PUT", path, "adm", R"({"status":"enqueued"})");
  EXPECT_EQ(requeue.status, 200) << requeue.body;
  auto back = Stored(id);
  EXPECT_EQ(back->Status, db::TransferStatus::kEnqueued);
  // Retries goes from 0 to 1 with this re-queue. Posting the transfer did not count as a retry.
  EXPECT_EQ(back->Retries, 1);
  EXPECT_EQ(back->Spec->ResumeLevel, settings::ResumeLevel::Partial);
  EXPECT_EQ(SessionStatus(id), "enqueued");

  // One finished session again, its spec untouched by a body without one.
  ASSERT_EQ(Do("PUT", path, "adm", R"({"status":"aborted"})").status, 204);
  Reply session = Do("PUT", path + "/sessions/" + sid, "adm", R"({"status":"enqueued"})");
  EXPECT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(SessionStatus(id), "enqueued");
  EXPECT_EQ(Sessions(id).at(0)["spec"].value("resume", ""), "partial");

  // A new schedule is written only onto a finished transfer.
  Reply sync_active = Do("PUT", path, "adm", R"({"spec":{"sync":{"mode":"transfer","interval":"1h"}}})");
  EXPECT_EQ(sync_active.status, 400);
  EXPECT_EQ(sync_active.Message(), "put transfer: still active");
  ASSERT_EQ(Do("PUT", path, "adm", R"({"status":"aborted"})").status, 204);
  Reply sync = Do("PUT", path, "adm", R"({"spec":{"sync":{"mode":"transfer","interval":"1h"}}})");
  EXPECT_EQ(sync.status, 200) << sync.body;
  auto scheduled = Stored(id);
  // Fatal, because the next line reads the optional, which is undefined when it holds nothing.
  ASSERT_TRUE(scheduled->Spec->Sync.SyncMode.has_value());
  EXPECT_EQ(*scheduled->Spec->Sync.SyncMode, db::SyncLevel::kTransfer);
  // The request gave a mode and an interval but no end, so the end was filled in on the way to the
  // store.
  EXPECT_TRUE(scheduled->Spec->Sync.SyncUntil.has_value()) << "the window is bounded";
  Reply del = Do("DELETE", path, "adm");
  // Deletion is accepted straight after the new schedule, so writing a schedule does not make the
  // transfer active again.
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Do("GET", path, "adm").status, 404);
}

// ---- the progress stream ----------------------------------------------------------------

// A follow request read line by line.
class Follower {
 public:
  // The request is sent and the head read at once, so Status() can be asked right after
  // construction. If no head arrives it gives 0.
  Follower(int port, const std::string& request) : c_(port, 5000) {
    EXPECT_TRUE(c_.Send(request));
    head_ = c_.ReadHead();
  }
  int Status() const { return head_ ? head_->status : 0; }
  // The next line; nothing at the end of the body or on a time-out.
  std::optional<std::string> Line() {
    // Chunks need not end where lines do, so bytes are gathered until a newline appears. From the
    // chunks "ab\ncd" and "e\n" the calls return "ab" and then "cde".
    for (;;) {
      auto e = buf_.find('\n');
      if (e != std::string::npos) {
        std::string l = buf_.substr(0, e);
        buf_.erase(0, e + 1);
        return l;
      }
      auto chunk = c_.ReadChunk();
      // A missing or empty chunk ends the reading. Text left without a newline is still handed out
      // once, which matters because an error message may end the body with no newline; the next
      // call then returns nothing.
      if (!chunk || chunk->empty()) {
        if (buf_.empty()) return std::nullopt;
        std::string rest = std::move(buf_);
        // A moved-from string has an unspecified content, so it is cleared to make the next call
        // see an empty buffer.
        buf_.clear();
        return rest;
      }
      buf_ += *chunk;
    }
  }
  void Close() { c_.Close(); }

 private:
  RawClient c_;
  std::optional<http::testing::Reply> head_;
  // Bytes received but not yet returned as a line; they are kept from one call of Line to the
  // next.
  std::string buf_;
};

TEST_F(TransferRoutes, FollowStreamsProgressUntilTheEnd) {
  // No runner is active in this test, so the transfer stays enqueued and the stream goes on until
  // the abort below.
  const std::string id = Post("adm", Upload("sh"));
  // Written by hand because Do reads an answer to its end, and this one has no end while the
  // transfer is active.
  const std::string request = "GET /transfers/" + id + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm") +
                              "\r\nBrimlet-Follow: 1\r\n\r\n";
  Follower f(serving_->Port(), request);
  ASSERT_EQ(f.Status(), 200);
  // The first line is the transfer's record, and the progress lines follow it.
  auto record = f.Line();
  ASSERT_TRUE(record);
  EXPECT_EQ(json::parse(*record, nullptr, false).value("id", ""), id);
  // The time taken covers two progress lines, so at least one full interval lies within it. The
  // bound of 800 ms leaves 200 ms of slack under the one second.
  auto t0 = std::chrono::steady_clock::now();
  auto line = f.Line();
  ASSERT_TRUE(line);
  json p = json::parse(*line, nullptr, false);
  ASSERT_TRUE(p.is_object()) << *line;
  EXPECT_EQ(p.value("status", ""), "enqueued");
  // Plain json sorts its keys, which would hide the order on the wire; ordered_json keeps it, so
  // the first and last key can be checked.
  auto ordered = nlohmann::ordered_json::parse(*line, nullptr, false);
  EXPECT_EQ(ordered.begin().key(), "status");
  EXPECT_EQ((--ordered.end()).key(), "Lastupdatedat");
  EXPECT_TRUE(p.contains("Lastupdatedat"));
  ASSERT_TRUE(f.Line());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(800)) << "a line a second";

  // An abort stored meanwhile is the last line.
  ASSERT_EQ(Do("PUT", "/transfers/" + id, "adm", R"({"status":"aborted"})").status, 204);
  std::optional<std::string> last;
  // Progress lines from before the abort may still be on their way, so the last one read counts.
  // The bound of five turns keeps a stream that does not end from hanging the test.
  for (int i = 0; i < 5; ++i) {
    auto l = f.Line();
    if (!l) break;
    last = l;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(json::parse(*last, nullptr, false).value("status", ""), "aborted") << *last;
  EXPECT_FALSE(f.Line()) << "the stream ended";

  // A finished transfer answers its record alone.
  Reply done = Do("GET", "/transfers/" + id, "adm", "", "Brimlet-Follow: 1\r\n");
  EXPECT_EQ(done.status, 200);
  // One newline means the record line and no progress line after it, even though following was
  // asked for.
  EXPECT_EQ(std::count(done.body.begin(), done.body.end(), '\n'), 1) << done.body;
}

TEST_F(TransferRoutes, FollowRefusalsEndTheBody) {
  // A transfer without a local share: the share lookup's error follows the
  // record line, and the status stays 200.
  Reply shareless = Do("POST", "/transfers", "root", Upload(""), "Brimlet-Follow: 1\r\n");
  EXPECT_EQ(shareless.status, 200);
  auto nl = shareless.body.find('\n');
  // Fatal, because npos + 1 wraps to 0 and the checks would then read the record as if it were the
  // error.
  ASSERT_NE(nl, std::string::npos) << shareless.body;
  EXPECT_TRUE(json::parse(shareless.body.substr(nl + 1), nullptr, false).contains("message")) << shareless.body;

  Knobs([](settings::GlobalSettings& g) { Transfer(g).AllowFollowTransferProgress = false; });
  const std::string id = Post("adm", Upload("sh"));
  Reply refused = Do("GET", "/transfers/" + id, "adm", "", "Brimlet-Follow: 1\r\n");
  EXPECT_EQ(refused.status, 200);
  nl = refused.body.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The refusal is the rest of the body, with no newline at its end; the transfer itself stays
  // readable.
  EXPECT_EQ(refused.body.substr(nl + 1), R"({"message":"follow not allowed"})");
}

TEST_F(TransferRoutes, AFollowerThatLeavesLeavesNothing) {
  const std::string id = Post("adm", Upload("sh"));
  {
    Follower f(serving_->Port(), "GET /transfers/" + id + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm") +
                                     "\r\nBrimlet-Follow: 1\r\n\r\n");
    ASSERT_TRUE(f.Line());
    // The second line proves that the handler has passed the record and is in its progress loop
    // before the client goes.
    ASSERT_TRUE(f.Line());
    EXPECT_EQ(serving_->S().RunningHandlers(), 1u);
  }
  // The follower is gone with the scope above. The handler notices that on its own time, so the
  // count is polled and not read once.
  EXPECT_TRUE(Eventually([&] { return serving_->S().RunningHandlers() == 0; }))
      << "the stream's handler ended with its client";
}

// ---- the session runner -------------------------------------------------------------------

// The engine's place: counts what it would move, then holds the session
// while asked to, ending early on an abort or the exit flag.
class Engine {
 public:
  // Read by the running session and set by the test's thread, hence atomic. While it is true, a
  // run ends through its status or its exit flag.
  std::atomic<bool> hold{false};
  std::atomic<int> calls{0};
  std::atomic<bool> had_storage{false};
  // Not atomic, unlike the members above, so a test changes it only while this engine runs no
  // session.
  std::string error;

  // The function captures this object, so the engine must outlive each run. SessionRunner sees to
  // it by joining the watcher before its members go.
  Initiator Fn() {
    return [this](const client::Records& r) -> Status {
      calls++;
      auto s = r.session;
      had_storage = r.storage && r.share;
      // Expected and written are made equal, 2 files of 2 and 10 bytes of 10, so that a finished
      // session shows a progress of 100.
      s->Progress->ExpectedFiles = 2;
      s->Progress->ExpectedBytes = 10;
      s->Progress->WrittenFiles = 2;
      s->Progress->WrittenBytes = 10;
      // Reads the live session object that the runner shares with it, which is how an abort in the
      // store becomes visible to a run.
      while (hold && StatusOf(s) == db::TransferStatus::kRunning && !s->Exited) {
        // Pacing of a look at the status: the run's end ends it, no time does.
        std::this_thread::sleep_for(milliseconds(10));
      }
      // An empty text is a success with 200; any other text becomes a failure with 500 that the
      // runner has to record.
      return Status(error.empty() ? 200 : 500, error);
    };
  }
  static db::TransferStatus StatusOf(const std::shared_ptr<db::Session>& s) { return s->Status; }
};

// Adds a controllable engine and a session watcher. The watcher starts only when a test calls
// Watch, so records can be laid out in the store first.
class SessionRunner : public TransferRoutes {
 protected:
  void SetUp() override {
    TransferRoutes::SetUp();
    if (HasFatalFailure()) return;
    SetInitiator(engine_.Fn());
  }
  void TearDown() override {
    // Assigning an empty jthread asks the old thread to stop and joins it. That must come before
    // the base TearDown, which removes the settings and the server a run may still use.
    watcher_ = std::jthread();
    TransferRoutes::TearDown();
  }
  void Watch() {
    watcher_ = std::jthread([](std::stop_token st) { EXPECT_TRUE(spinSession(false, st).ok()); });
  }
  // Says that the session has ended, not that it went well: a failed run is "completed" too, with
  // its error text set.
  bool Finished(const std::string& id) {
    auto s = SessionStatus(id);
    return s == "completed" || s == "aborted";
  }

  Engine engine_;
  // Declared after engine_ and so destroyed, with a stop and a join, before the engine it calls.
  std::jthread watcher_;
};

TEST_F(SessionRunner, RunsAQueuedSessionToItsEnd) {
  Watch();
  const std::string id = Post("reg", Upload("sh"));
  ASSERT_TRUE(Eventually([&] { return Finished(id); })) << SessionStatus(id);
  json s = Sessions(id).at(0);
  EXPECT_EQ(s.value("status", ""), "completed");
  EXPECT_EQ(s.value("runs", 0), 1);
  EXPECT_EQ(s.value("machine_id", ""), "node-a");
  EXPECT_EQ(s.value("error", ""), "");
  EXPECT_EQ(s["progress"].value("progress", 0.0), 100.0) << s.dump();
  EXPECT_TRUE(engine_.had_storage) << "the local side's records are in the context";
  auto t = Stored(id);
  EXPECT_EQ(t->Status, db::TransferStatus::kCompleted);
  EXPECT_EQ(engine_.calls, 1);
  EXPECT_EQ(db::InitiatedSessions().Len(), 0u);
}

TEST_F(SessionRunner, FailuresAreRecordedOnTheSession) {
  Watch();
  // The engine's error.
  engine_.error = "request timeout";
  const std::string failed = Post("reg", Upload("sh"));
  ASSERT_TRUE(Eventually([&] { return Finished(failed); }));
  EXPECT_EQ(Sessions(failed).at(0).value("error", ""), "request timeout");
  EXPECT_EQ(Sessions(failed).at(0).value("runs", 0), 1);
  // The session's error is also carried up to the transfer that owns it.
  EXPECT_EQ(Stored(failed)->Err, "request timeout");

  // The engine itself, towards a port nobody serves: the run is never
  // reported as done.
  xfer::local::RegisterLocalStorage();
  SetInitiator(nullptr);
  // The dial timeout keeps the real engine from waiting long for an address where nothing listens.
  const std::string unserved = Post("reg", Upload("sh", {{"spec", {{"settings", {{"dial_timeout", "1s"}}}}}}));
  ASSERT_TRUE(Eventually([&] { return Finished(unserved); })) << SessionStatus(unserved);
  EXPECT_FALSE(Sessions(unserved).at(0).value("error", "").empty()) << Sessions(unserved).at(0).dump();
  EXPECT_EQ(Sessions(unserved).at(0).value("runs", 0), 1);
  // "completed" with an error is how a failed run is kept; success has to be read from the empty
  // error.
  EXPECT_EQ(Sessions(unserved).at(0).value("status", ""), "completed");

  // The local side's credential no longer holds: no claim, no run.
  SetInitiator(engine_.Fn());
  engine_.error.clear();
  // Remembered so that the last part can show that the engine was not called again.
  const int calls = engine_.calls;
  ASSERT_TRUE(db::storetest::PostTestUser("gone", "d", db::UserRole::kRegular, "other-pw").ok());
  // Goes to the operator directly, because the route stores the credential of the request itself
  // and so could not bring in a wrong password.
  db::Transfer t;
  t.ID = "badtoken";
  t.Domain = "d";
  t.Createdby = t.Lastupdatedby = "gone";
  t.Initiator = true;
  *t.Spec = *db::GetTransferFromRequestBody(Upload("sh"))->Spec;
  // Must follow the copy of the spec above, which would otherwise overwrite the token.
  t.Spec->SetLocalToken(Basic("gone", "wrong-pw"));
  ASSERT_TRUE(db::Operator().PostTransfer(t).ok());
  ASSERT_TRUE(Eventually([&] { return Finished("badtoken"); }));
  EXPECT_FALSE(Sessions("badtoken").at(0).value("error", "").empty());
  // Zero runs with an error means the session was ended before it was claimed.
  EXPECT_EQ(Sessions("badtoken").at(0).value("runs", 0), 0);
  EXPECT_EQ(engine_.calls, calls);
}

// A run of the real engine logs its start once: the runner hands the
// session to the engine, which records the start itself.
TEST_F(SessionRunner, ARunLogsItsStartOnce) {
  testing::CapturedLog log(logger::LogLevel::Info);
  xfer::local::RegisterLocalStorage();
  // Done before Watch, so that the first session picked up already meets the real engine.
  SetInitiator(nullptr);
  Watch();
  const std::string id = Post("reg", Upload("sh", {{"spec", {{"settings", {{"dial_timeout", "1s"}}}}}}));
  ASSERT_TRUE(Eventually([&] { return Finished(id); })) << SessionStatus(id);
  const std::string session = Sessions(id).at(0).value("id", "");
  ASSERT_FALSE(session.empty());
  // Counts the lines of this one session that carry the message. Lines that are not JSON or belong
  // to something else add 0.
  auto count = [&](const std::string& message) {
    int n = 0;
    for (const std::string& line : log.lines()) {
      auto j = json::parse(line, nullptr, false);
      n += j.is_object() && j.value("session", "") == session && j.value("message", "") == message;
    }
    return n;
  };
  // The end is logged after the start, so once it is there the count of starts can be judged;
  // checking earlier could miss a second one.
  ASSERT_TRUE(Eventually([&] { return count("complete") == 1; })) << log.Text();
  EXPECT_EQ(count("started"), 1) << log.Text();
}

TEST_F(SessionRunner, ParallelSessionsWhileNotAllowed) {
  Knobs([](settings::GlobalSettings& g) { PerTransfer(g).AllowParallelSessions = false; });
  // The route would refuse "parallel": 3 under this setting, so the record is posted through the
  // operator to show that the runner checks it as well.
  db::Transfer t;
  t.ID = "par3";
  t.Domain = "d";
  t.Createdby = t.Lastupdatedby = "reg";
  t.Initiator = true;
  *t.Spec = *db::GetTransferFromRequestBody(Upload("sh"))->Spec;
  t.Spec->Parallel = 3;
  t.Spec->SetLocalToken(Basic("reg"));
  ASSERT_TRUE(db::Operator().PostTransfer(t).ok());
  Watch();
  ASSERT_TRUE(Eventually([&] {
    auto s = Sessions("par3");
    // The size is tested too, because all_of is true for an empty list and the poll would succeed
    // before a session was there.
    return s.size() == 3 && std::all_of(s.begin(), s.end(), [](const json& j) { return j["status"] == "completed"; });
  }));
  for (const auto& s : Sessions("par3")) {
    EXPECT_EQ(s.value("error", ""), "parallel is not allowed");
    EXPECT_EQ(s.value("runs", 0), 0);
  }
  EXPECT_EQ(engine_.calls, 0);
}

TEST_F(SessionRunner, AnAbortReachesARunningSession) {
  // Set before the watcher starts, so that the run cannot slip through to its end before the abort
  // is sent.
  engine_.hold = true;
  Watch();
  const std::string id = Post("reg", Upload("sh"));
  ASSERT_TRUE(Eventually([&] { return SessionStatus(id) == "running"; }));
  // A second delivery of the same record while it runs changes nothing.
  auto copy = std::make_shared<db::Session>(*db::GetSessionFromRequestBody(Sessions(id).at(0).dump()));
  copy->Status = db::TransferStatus::kEnqueued;
  Status dup = RunSession(copy);
  EXPECT_EQ(dup.code, 409);
  EXPECT_EQ(dup.error, "already running");

  Reply abort = Do("PUT", "/transfers/" + id, "adm", R"({"status":"aborted"})");
  EXPECT_EQ(abort.status, 204);
  // Waits for the run to leave the table as well. Only then has its late end had the chance to
  // overwrite "aborted", which the next lines rule out.
  ASSERT_TRUE(Eventually([&] { return engine_.calls == 1 && db::InitiatedSessions().Len() == 0; }));
  EXPECT_EQ(SessionStatus(id), "aborted");
  EXPECT_EQ(Stored(id)->Status, db::TransferStatus::kAborted);
}

TEST_F(SessionRunner, TheThirdWaitsForAFreeSlot) {
  Knobs([](settings::GlobalSettings& g) {
    Transfer(g).MaxConcurrentSessions = 2;
    // A waiting session looks for a slot about every 200 ms, so the pause of 1000 ms below gives
    // the third one several chances to start wrongly.
    Transfer(g).SessionSpinDelay = settings::Duration(milliseconds(200));
  });
  engine_.hold = true;
  Watch();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Post("reg", Upload("sh")));
  auto running = [&] {
    int n = 0;
    for (const auto& id : ids) n += SessionStatus(id) == "running";
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return running() == 2; }));
  // An absence: the third does not start while two run. A slow machine
  // can only hide a third start, not make one up.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(running(), 2);
  EXPECT_EQ(db::InitiatedSessions().Len(), 2u);
  std::string waiting;
  for (const auto& id : ids) {
    if (SessionStatus(id) == "enqueued") waiting = id;
  }
  ASSERT_FALSE(waiting.empty());
  // One ends; the one waiting runs.
  for (const auto& id : ids) {
    // The engine still holds its runs, so a slot can come free only through this abort of one of
    // the two that run.
    if (id != waiting) {
      ASSERT_EQ(Do("PUT", "/transfers/" + id, "adm", R"({"status":"aborted"})").status, 204);
      break;
    }
  }
  EXPECT_TRUE(Eventually([&] { return SessionStatus(waiting) == "running"; }));
}

TEST_F(SessionRunner, ARunCutShortByACrashRunsAgain) {
  // A session this node was running when it died.
  const std::string id = Post("reg", Upload("sh"));
  auto t = Stored(id, true);
  auto s = std::make_shared<db::Session>(*db::GetSessionFromRequestBody(Sessions(id).at(0).dump()));
  s->MachineID = "node-a";
  s->Runs = 1;
  // Writes the claim alone: the store then says "running" on this node with one run, while no
  // thread is working on it.
  ASSERT_TRUE(db::RunSession(*t, *s).ok());
  ASSERT_EQ(SessionStatus(id), "running");
  Watch();
  ASSERT_TRUE(Eventually([&] { return Finished(id); }));
  // The one run written by hand and the one made now. The engine was called once, since the first
  // run existed only as a record.
  EXPECT_EQ(Sessions(id).at(0).value("runs", 0), 2);
  EXPECT_EQ(engine_.calls, 1);
}

TEST_F(SessionRunner, AWatchTheStoreEndedStartsAgain) {
  // A queued record older than the store's history: the replay from it is
  // refused by the store.
  const std::string old = Post("reg", Upload("sh"));
  // Five writes to an unrelated key move the store's revision past that of the queued record.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(raw_->Put("korvel/x", std::to_string(i)).ok());
  auto rev = raw_->GetVersion("korvel/x");
  ASSERT_TRUE(rev.ok());
  // Compacting to the newest revision discards the history before it, so a watch that starts from
  // the old record's revision is refused.
  ASSERT_TRUE(etcd_->Etcdctl({"compact", std::to_string(rev->mod_revision)}).ok());
  Watch();
  ASSERT_TRUE(Eventually([&] { return Finished(old); })) << SessionStatus(old);
  // And the records queued afterwards still reach the runner.
  const std::string later = Post("reg", Upload("sh"));
  ASSERT_TRUE(Eventually([&] { return Finished(later); })) << SessionStatus(later);
  EXPECT_EQ(engine_.calls, 2);
}

TEST_F(SessionRunner, AnUndecodableRecordIsSkipped) {
  auto log = std::make_shared<Captured>();
  auto previous = logger::Get();
  logger::Set(logger::Logger(log, logger::LogLevel::Debug, false));
  Watch();
  ASSERT_TRUE(raw_->Put(std::string(db::kSessionQueuedFamily) + "/junk", "{not a session").ok());
  // Queued after the junk, so it can finish only if the watcher got past the record it could not
  // read.
  const std::string id = Post("reg", Upload("sh"));
  EXPECT_TRUE(Eventually([&] { return Finished(id); })) << "the watcher goes on";
  EXPECT_TRUE(log->Has("spin session")) << log->Text();
  EXPECT_NE(log->Text().find(R"("value":"{not a session")"), std::string::npos) << log->Text();
  // The watcher is stopped and joined before the logger is put back, so its last lines still go to
  // this capture.
  watcher_ = std::jthread();
  logger::Set(*previous);
}

TEST_F(SessionRunner, ARunThatFailedBeforeItsClaimLeavesAnotherNodesRun) {
  const std::string id = Post("reg", Upload("sh"));
  auto t = Stored(id, true);
  auto stale = *db::GetSessionFromRequestBody(Sessions(id).at(0).dump());
  // Another node claims it.
  auto theirs = stale;
  // The claim is made on a copy, so `stale` keeps the state of a node that has not heard of it.
  theirs.MachineID = "node-b";
  ASSERT_TRUE(db::RunSession(*t, theirs).ok());
  // This node's copy, stopped before its claim, must not complete it.
  stale.Status = db::TransferStatus::kCompleted;
  stale.Err = "late failure";
  // Refused because the session now runs under another node. The same call with the same flags
  // succeeds below, where the session is still queued.
  EXPECT_EQ(db::Operator().CompleteSession(*t, stale, {false, true}).code, 409);
  json s = Sessions(id).at(0);
  EXPECT_EQ(s.value("status", ""), "running");
  EXPECT_EQ(s.value("machine_id", ""), "node-b");
  EXPECT_EQ(s.value("error", ""), "");
  // Still queued, it is completed.
  const std::string other = Post("reg", Upload("sh"));
  auto t2 = Stored(other, true);
  auto queued = *db::GetSessionFromRequestBody(Sessions(other).at(0).dump());
  queued.Status = db::TransferStatus::kCompleted;
  queued.Err = "late failure";
  EXPECT_TRUE(db::Operator().CompleteSession(*t2, queued, {false, true}).ok());
  EXPECT_EQ(SessionStatus(other), "completed");
}

// A run that has seen its abort but not yet ended when the transfer is
// queued again: the new run waits for it, and the late end of the old
// one neither drops the new queueing nor ends it.
TEST_F(SessionRunner, ARequeueRightAfterAnAbortRunsAgain) {
  // Held by a shared_ptr that the initiator captures too, because that function stays installed
  // after the test body returns.
  struct State {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
  };
  auto st = std::make_shared<State>();
  SetInitiator([st](const client::Records& r) -> Status {
    const int n = ++st->calls;
    auto s = r.session;
    s->Progress->ExpectedFiles = 1;
    s->Progress->WrittenFiles = 1;
    // The first run ends in two steps: it sees the abort, then lingers until released. That gives
    // the window in which the transfer is queued again.
    if (n == 1) {
      // Pacing of looks at the status and the release: the test ends
      // both, no time does.
      while (Engine::StatusOf(s) == db::TransferStatus::kRunning && !s->Exited) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      while (!st->release) std::this_thread::sleep_for(milliseconds(10));
    }
    return Status::OK();
  });
  Watch();
  const std::string id = Post("reg", Upload("sh"));
  const std::string path = "/transfers/" + id;
  ASSERT_TRUE(Eventually([&] { return SessionStatus(id) == "running"; }));
  ASSERT_EQ(Do("PUT", path, "adm", R"({"status":"aborted"})").status, 204);
  Reply requeue = Do("PUT", path, "adm", R"({"status":"enqueued"})");
  ASSERT_EQ(requeue.status, 200) << requeue.body;
  // Released only after the re-queue has been stored, so the old run's end comes while the new
  // queueing already stands.
  st->release = true;
  auto ended = [&] {
    // An ended record is not enough: the old run must have left the table too, or its late end
    // could still change what is checked next.
    auto t = Stored(id);
    return t && (t->Status == db::TransferStatus::kCompleted || t->Status == db::TransferStatus::kAborted) &&
           db::InitiatedSessions().Len() == 0;
  };
  ASSERT_TRUE(Eventually(ended));
  auto t = Stored(id);
  EXPECT_EQ(t->Status, db::TransferStatus::kCompleted) << t->ToJSON();
  EXPECT_EQ(t->Retries, 1);
  EXPECT_EQ(t->Err, "");
  json s = Sessions(id).at(0);
  EXPECT_EQ(s.value("status", ""), "completed") << s.dump();
  // The re-queue started the count afresh, so this is 1 although the engine was called twice in
  // total.
  EXPECT_EQ(s.value("runs", 0), 1) << "a fresh session, run once";
  EXPECT_EQ(st->calls, 2);
}

// A new maximum rate given to a running transfer is stored under its rate
// key, and the limiter of its running session takes it.
TEST_F(SessionRunner, ARateChangeReachesTheRunningSession) {
  // The session's thread creates the limiter and the test's thread drives it, so both take the
  // mutex. `seq` grows so that each report counts as newer than the last.
  struct State {
    std::mutex mu;
    std::shared_ptr<xfer::speedo::Speedo> limiter;
    int64_t seq = 0;
  };
  auto st = std::make_shared<State>();
  SetInitiator([st](const client::Records& r) -> Status {
    auto s = r.session;
    // What the engine sets up for a run: the cap of this side, a packet
    // size, and the controller on the session's spec.
    s->MaxRate = settings::Rate(int64_t{100'000'000});
    s->PMTU = 1440;
    auto conn = hznetwork::Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
    if (!conn.ok()) return conn.status();
    {
      std::lock_guard lock(st->mu);
      // The controller gets the session itself and not a copy, so a rate written to its spec
      // during the run can reach it.
      st->limiter = std::make_shared<xfer::speedo::Speedo>(s, *conn, 1e9, 20);
    }
    while (Engine::StatusOf(s) == db::TransferStatus::kRunning && !s->Exited) {
      // Pacing of a look at the status: the run's end ends it, no time does.
      std::this_thread::sleep_for(milliseconds(10));
    }
    return Status::OK();
  });
  // The rate the controller settles on when the peer reports far more
  // than any limit: the limit itself.
  auto limit = [st]() -> double {
    std::lock_guard lock(st->mu);
    // No run has come this far yet; 0 matches none of the expected rates, so the poll goes on.
    if (!st->limiter) return 0;
    hznetwork::RTT::Snapshot r;
    r.Gain = r.Ratio = 1;
    r.Gamma = 0.5;
    r.Ramping = false;
    r.MRtt = milliseconds(10);
    r.Rtt = milliseconds(20);
    // Starts the controller far above any limit used here, so that what Rate() returns afterwards
    // is the limit and not the controller's own estimate.
    st->limiter->SetBPS(1e9);
    st->limiter->RefreshWith(r, ++st->seq, 0, std::chrono::steady_clock::now());
    return st->limiter->Rate();
  };
  Watch();
  const std::string id = Post("reg", Upload("sh", {{"spec", {{"settings", {{"max_rate", "10m"}}}}}}));
  const std::string path = "/transfers/" + id;
  // Rates are whole numbers that a double holds exactly, so comparing with == is sound here.
  ASSERT_TRUE(Eventually([&] { return limit() == 10e6; })) << limit();

  Reply rate = Do("PUT", path, "adm", R"({"spec":{"settings":{"max_rate":"5m"}}})");
  EXPECT_EQ(rate.status, 200) << rate.body;
  ASSERT_EQ(Value(db::rateKey(*Stored(id))), "5000000");
  EXPECT_TRUE(Eventually([&] { return limit() == 5e6; })) << limit();
  // The limiter takes the new rate first and the stored spec follows when the session writes its
  // record, so this wait gets a longer bound of its own.
  EXPECT_TRUE(Eventually([&] {
    auto m = Stored(id)->Spec->MaxRate();
    return m && m->bps == 5'000'000;
  }, seconds(60))) << "the running session stores the rate it runs at";
  // Above this side's cap, the cap holds.
  ASSERT_EQ(Do("PUT", path, "adm", R"({"spec":{"settings":{"max_rate":"500m"}}})").status, 200);
  // The key keeps what was asked for, 500 million, while the run takes the smaller of that and
  // this side's cap of 100 million.
  EXPECT_EQ(Value(db::rateKey(*Stored(id))), "500000000");
  EXPECT_TRUE(Eventually([&] { return limit() == 100e6; })) << limit();

  // Ends the held run and waits until it has left the table, so it does not reach into TearDown.
  ASSERT_EQ(Do("PUT", path, "adm", R"({"status":"aborted"})").status, 204);
  EXPECT_TRUE(Eventually([&] { return db::InitiatedSessions().Len() == 0; }));
}

// ---- the background service -----------------------------------------------------------------

class Background : public TransferRoutes {
 protected:
  void SetUp() override {
    TransferRoutes::SetUp();
    if (HasFatalFailure()) return;
    previous_log_ = logger::Get();
    log_ = std::make_shared<Captured>();
    logger::Set(logger::Logger(log_, logger::LogLevel::Debug, false));
    Knobs([](settings::GlobalSettings& g) {
      Transfer(g).StatusInterval = settings::Duration(milliseconds(100));
      // A session or a primary that has not been refreshed for 1.5 seconds counts as gone. That is
      // fifteen status intervals of 100 ms, so a slow turn does not look like a death.
      Transfer(g).StatusTimeout = settings::Duration(milliseconds(1500));
    });
  }
  void TearDown() override {
    logger::Set(*previous_log_);
    TransferRoutes::TearDown();
  }
  // A files-job watcher that only notes it ran, until stopped.
  TransferBGOptions Options() {
    TransferBGOptions o;
    o.job_work = [this](std::stop_token st) {
      job_work_started_ = true;
      // With no deadline in reach, the sleep ends only by the stop token, so the watcher lives
      // exactly as long as the service.
      SleepUntil(st, std::chrono::steady_clock::time_point::max());
      return Status::OK();
    };
    return o;
  }

  std::shared_ptr<const logger::Logger> previous_log_;
  std::shared_ptr<Captured> log_;
  // Set on a thread of the service and read by the test, hence atomic.
  std::atomic<bool> job_work_started_{false};
};

TEST_F(Background, StartsTheLoopsTheSettingsAllow) {
  const std::vector<std::string> all = {"event retention started",  "session spin started",
                                        "transfer retention started", "job retention started",
                                        "active job reap started",    "repeat transfer/session/job spin started"};
  struct Case {
    const char* what;
    std::function<void(settings::GlobalSettings&)> knobs;
    std::vector<std::string> started;
    bool job_work;
  };
  // The knobs add up from case to case, because Knobs changes the present layer. That is why the
  // third case turns transfers and file jobs on again after the second turned them off.
  const Case cases[] = {
      {"defaults", [](settings::GlobalSettings&) {}, all, true},
      {"neither transfers nor jobs",
       [](settings::GlobalSettings& g) {
         Transfer(g).AllowTransfer = false;
         Jobs(g).AllowFileJob = false;
       },
       {"event retention started"},
       false},
      {"no sync, no repeat",
       [](settings::GlobalSettings& g) {
         Transfer(g).AllowTransfer = true;
         PerTransfer(g).AllowSync = false;
         Jobs(g).AllowFileJob = true;
       },
       {"event retention started", "session spin started", "transfer retention started", "job retention started",
        "active job reap started"},
       true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, as messages of the case before would otherwise count as started
    // loops.
    log_ = std::make_shared<Captured>();
    logger::Set(logger::Logger(log_, logger::LogLevel::Debug, false));
    job_work_started_ = false;
    Knobs(c.knobs);
    auto bg = StartTransferBG(Options());
    for (const auto& m : c.started) EXPECT_TRUE(Eventually([&] { return log_->Has(m); })) << c.what << ": " << m;
    // An absence: the loops not asked for do not start a moment later.
    std::this_thread::sleep_for(milliseconds(300));
    for (const auto& m : all) {
      if (std::find(c.started.begin(), c.started.end(), m) == c.started.end()) {
        EXPECT_FALSE(log_->Has(m)) << c.what << ": " << m;
      }
    }
    EXPECT_EQ(job_work_started_.load(), c.job_work) << c.what;
    EXPECT_FALSE(bg->IsAlpha()) << "no league, no primary";
    auto t0 = std::chrono::steady_clock::now();
    // Destroying the service waits for its loops, so the time until this returns is the time they
    // took to stop.
    bg.reset();
    // The loops tick hourly here: well short of that means they stopped
    // when asked, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30)) << c.what << ": the loops stop when asked";
  }
}

TEST_F(Background, TheReaperEndsSessionsNobodyRuns) {
  // A session claimed by a node that died: nobody refreshes it.
  const std::string id = Post("reg", Upload("sh"));
  auto t = Stored(id, true);
  auto s = *db::GetSessionFromRequestBody(Sessions(id).at(0).dump());
  // A node id that no service here uses, so nobody takes the session up again or refreshes its
  // record.
  s.MachineID = "node-z";
  ASSERT_TRUE(db::RunSession(*t, s).ok());
  auto bg = StartTransferBG(Options());
  // The reaper ends it as "completed" with an error, the same form a failed run has, and not as
  // "aborted".
  ASSERT_TRUE(Eventually([&] { return SessionStatus(id) == "completed"; })) << SessionStatus(id);
  EXPECT_EQ(Sessions(id).at(0).value("error", ""), "running timeout");
  EXPECT_TRUE(log_->Has("active jobs"));
}

TEST_F(Background, UnderALeagueOnePrimaryWorks) {
  Knobs([](settings::GlobalSettings& g) {
    g.GeneralSettings.emplace().League = true;
    // Leaves the transfer loops out; the choice of the primary and its reaping still run.
    Transfer(g).AllowTransfer = false;
  });
  // Both services live in one process and read one global configuration, so the server id is
  // changed between the two starts to make them two nodes.
  auto as = [](const std::string& server_id) {
    auto conf = std::make_shared<confile::Confile>(*confile::Current());
    conf->ServerID = server_id;
    confile::SetCurrent(conf);
  };
  as("node-a");
  auto a = StartTransferBG(Options());
  as("node-b");
  auto b = StartTransferBG(Options());
  ASSERT_TRUE(Eventually([&] { return a->IsAlpha() || b->IsAlpha(); }));
  // An absence: the other does not become primary as well.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_NE(a->IsAlpha(), b->IsAlpha()) << "exactly one primary";
  EXPECT_TRUE(Eventually([&] { return log_->Has("active jobs"); })) << "the primary reaps";
  // The primary goes; the other takes over once its heartbeat is stale.
  auto& gone = a->IsAlpha() ? a : b;
  auto& left = a->IsAlpha() ? b : a;
  gone.reset();
  EXPECT_TRUE(Eventually([&] { return left->IsAlpha(); }));
}

}  // namespace
}  // namespace brimlet::restful
