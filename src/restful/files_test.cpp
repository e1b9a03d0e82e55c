// The file routes over a real store, the real web server on loopback and
// a local share in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "confile/confile.h"
#include "db/share.h"
#include "db/storage.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"
#include "testing/listing_testenv.h"
#include "testing/user_testing.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/jobwork.h"
#include "restful/restful.h"
#include "restful/serving_testing.h"
#include "structs/encoding.h"
#include "authauth/jwt.h"
#include "db/authkey.h"
#include "db/filesjob.h"
#include "logger/logger.h"
#include "security/pem.h"
#include "security/security.h"

namespace brimlet::restful {
namespace {

namespace fs = std::filesystem;
using http::testing::RawClient;

// Both test users are created with this one password, so Do can sign in as either of them from the
// user name alone.
constexpr const char* kPassword = "right-pw";

// What a request came back with. The status stays 0 when no reply could be read, so a dropped
// connection fails a test's status check like a wrong answer does.
struct Reply {
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  // Looks a header up by any spelling: the asked name is lowered to match the keys, so
  // H("X-Count") finds "x-count". An absent header and an empty one both give an empty string, so
  // a test that must tell them apart needs to look in headers itself.
  std::string H(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Each test gets its own folder and server. The storage "st" is root_ and the share "sh" is the
// folder sh below it, so a file put straight into root_ lies in the storage but outside the share;
// the tests about links out of the share build on that. The users adm (admin) and reg (regular)
// both belong to domain "d".
class FileRoutes : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // set-up would go on with a store that did not come up.
    if (HasFatalFailure()) return;
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brimlet-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    share_dir_ = root_ / "sh";
    // The hidden folder is there from the start, so every listing of the share's own folder also
    // tests that it is left out: with three entries written by a test, the count is 3 and not 4.
    fs::create_directories(share_dir_ / ".brimlet" / "sh");
    ASSERT_TRUE(db::storetest::PostTestUser("adm", "d", db::UserRole::kAdmin, kPassword).ok());
    // reg is granted nothing on the share, which is what makes the 403 for its delete job in the
    // job tests meaningful.
    ASSERT_TRUE(db::storetest::PostTestUser("reg", "d", db::UserRole::kRegular, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestLocalStorage("st", "d", root_.string(), "adm").ok());
    db::Share sh;
    sh.ID = "sh";
    sh.Storage = "st";
    sh.Domain = "d";
    sh.Path = "sh";
    sh.Createdby = sh.Lastupdatedby = "adm";
    ASSERT_TRUE(db::PostShare(sh).ok());
    {
      // The current configuration is copied, changed and set again as a whole rather than edited
      // in place. Jobs run by this process then carry "node-a" as their machine_id, and the tests
      // use "node-b" for a node that is not this one.
      auto cf = std::make_shared<confile::Confile>(*confile::Current());
      cf->ServerID = "node-a";
      confile::SetCurrent(cf);
    }
    auto served = ServeRoutes();
    ASSERT_TRUE(served.ok()) << served.error();
    // router_ is declared before serving_, so on destruction the server goes first and the router
    // after it.
    router_ = std::move(served->router);
    serving_ = std::move(served->serving);
  }
  void TearDown() override {
    // The server is dropped while the folder and the store still exist, so no request is left
    // working on something already removed.
    serving_.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a file that can't be removed does not
    // break the tear-down. root_ is empty when SetUp stopped before the folder was made, and then
    // nothing is removed.
    if (!root_.empty()) fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  // Makes missing parent folders and replaces what the file held. The stream is a temporary and
  // closes at the end of the statement, so a request sent next sees the whole content.
  void WriteFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A file that can't be opened reads as an empty string, just like an empty file. Where absence
  // is the point, tests ask fs::exists as well.
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sends one request on a connection of its own, signed in with Basic credentials. The extra
  // headers are pasted in as they are, so each one must bring its own line end. Content-Length is
  // added to every request, also to a GET, so a test that needs a false or missing length writes
  // to a RawClient directly.
  Reply Do(const std::string& method, const std::string& target, const std::string& headers = "",
           const std::string& body = "", const std::string& user = "adm") {
    // The client is told when the method is HEAD, because such a reply announces a Content-Length
    // without sending a body, and waiting for that body would hang.
    RawClient c(serving_->Port());
    auto r = c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " +
                  structs::Base64StdEncode(user + ":" + kPassword) + "\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  method == "HEAD");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->h;
    return out;
  }
  // Takes the message out of a JSON error. A body that is not a JSON object, such as the
  // plain-text errors of some uploads, gives an empty string instead of an exception, so those are
  // compared through the body itself.
  static std::string Message(const Reply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("message", "") : "";
  }
  // A queued delete job of /q/ by adm.
  void PostDeleteJob(const std::string& id) {
    // The id goes into the JSON unescaped, so it must not hold quotes or backslashes.
    auto r = Do("POST", "/jobs", "Content-Type: application/json\r\n",
                R"({"id":")" + id + R"(","spec":{"action":"delete","share":"sh","path":"/q/"}})");
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
  }

 public:
  // Public because WaitFinished is a free function and reaches the fixture through a pointer,
  // where the protected Do is out of its reach.
  Reply Get(const std::string& target) { return Do("GET", target); }

 protected:

  fs::path root_, share_dir_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<http::testing::Serving> serving_;
};

// Ends in a line end, so further headers can be joined on directly; the same holds for kMultipart
// and the local json strings.
const std::string kShare = "Brimlet-Share: sh\r\n";

// Lists the same three entries whole and then page by page, and checks that both ways agree. After
// that it tells a listing from a stat: a slash at the end of the path asks for what is in the
// folder, no slash for the entry itself.
TEST_F(FileRoutes, ListsPagesAndStatsWithoutTheHiddenFolder) {
  WriteFile(share_dir_ / "b.txt", "bb");
  WriteFile(share_dir_ / "a" / "x", "x");
  WriteFile(share_dir_ / "c.txt", "ccc");
  auto r = Do("GET", "/files/", kShare);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.H("Brimlet-File-Type"), "folder");
  EXPECT_EQ(r.H("X-Count"), "3");
  EXPECT_EQ(r.H("X-Total-Count"), "3");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), ']');  // no line end after a file listing
  auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j.size(), 3u);
  std::vector<std::string> names;
  for (const auto& e : j) names.push_back(e["name"]);
  // The names are compared as a vector, so the order counts too: they come back sorted although
  // b.txt was written first.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", "c.txt"}));
  EXPECT_EQ(j[0]["type"], "folder");
  EXPECT_EQ(j[2]["size"], 3);

  // Pages of two until a page holds nothing: then no body at all.
  std::vector<std::string> paged;
  std::string token;
  // With three names and a limit of two, the first page brings a and b.txt with a token, the
  // second c.txt. The end may show as a missing token or as one more page with a count of 0; both
  // are accepted. The bound of five keeps a cursor that never ends from looping, and names
  // repeated by it would fail the comparison below.
  for (int i = 0; i < 5; ++i) {
    auto p = Do("GET", "/files/?limit=2", kShare + (token.empty() ? "" : "Brimlet-Next-Token: " + token + "\r\n"));
    ASSERT_EQ(p.status, 200) << p.body;
    if (p.H("X-Count") == "0") {
      EXPECT_TRUE(p.body.empty());
      break;
    }
    for (const auto& e : nlohmann::json::parse(p.body)) paged.push_back(e["name"]);
    token = p.H("Brimlet-Next-Token");
    if (token.empty()) break;
  }
  EXPECT_EQ(paged, names);

  // Without the slash the share's folder is answered as a single entry, not as its three children.
  auto one = Do("GET", "/files", kShare);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(nlohmann::json::parse(one.body).size(), 1u);
  EXPECT_EQ(one.H("X-Count"), "1");

  auto file = Do("GET", "/files/c.txt", kShare);
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.H("Brimlet-File-Type"), "file");
  EXPECT_EQ(nlohmann::json::parse(file.body)[0]["name"], "c.txt");

  // A folder named in Base64, the listing asked for by a slash after it.
  auto b64 = Do("GET", "/files/" + structs::Base64URLEncode("a") + "/", kShare + "Content-Encoding: base64\r\n");
  ASSERT_EQ(b64.status, 200) << b64.body;
  EXPECT_EQ(nlohmann::json::parse(b64.body)[0]["name"], "x");
}

// Works because server and test share one process. The iterator's own descriptor is counted as
// well, but in every call alike, so it cancels out when two counts are compared.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each request builds the share's back-end, which holds the share's folders
// open while it lives: it must not outlive the request, or every listing
// and download keeps descriptors (and memory) until the daemon runs out.
TEST_F(FileRoutes, LeaveNoDescriptorsOpen) {
  WriteFile(share_dir_ / "dir" / "f.txt", "0123456789");
  ASSERT_EQ(Do("GET", "/files/dir/", kShare).status, 200);  // pools and caches warmed
  ASSERT_EQ(Do("GET", "/files/dir/f.txt", kShare).status, 200);
  const int before = OpenDescriptors();
  // The allowance is 60 / 10 = 6 descriptors. One leaked per request would leave 60 more open, and
  // one leaked only by the listings or only by the downloads 30, so either stands well clear of
  // connections that are slow to close.
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(Do("GET", i % 2 ? "/files/dir/" : "/files/dir/f.txt", kShare).status, 200) << i;
  }
  // Connections close on the server's own threads: wait for the count to
  // settle back, for as long as a loaded machine may need.
  int now = 0;
  (void)brimlet::testing::Eventually([&] {
    // The last sample is kept outside the wait, so that a failure reports the number of
    // descriptors and not just that time ran out.
    now = OpenDescriptors();
    return now <= before + kRequests / 10;
  });
  EXPECT_LE(now, before + kRequests / 10) << "descriptors open before: " << before;
}

TEST_F(FileRoutes, RefusesWhatTheCallerMayNotReach) {
  WriteFile(share_dir_ / "f", "f");
  // The target really exists and can be read by anyone, so a refusal comes from the scope check
  // and not from a missing folder.
  fs::create_directory_symlink("/etc", share_dir_ / "l");
  struct Case {
    std::string what, target, headers, user;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"missing entry", "/files/missing", kShare, "adm", 404, ""},
      {"no share, regular user", "/files/", "", "reg", 400, "share is required"},
      {"no share, admin", "/files/", "", "adm", 400, "storage/share is required"},
      {"broken cursor", "/files/", kShare + "Brimlet-Next-Token: %%\r\n", "adm", 400, ""},
      {"hidden folder listed", "/files/.brimlet/", kShare, "adm", 404, ""},
      {"hidden folder stat", "/files/.brimlet", kShare, "adm", 404, ""},
      {"through a link out of the share", "/files/l/", kShare, "adm", 403, "out of scope symlink"},
      {"link followed out of the share", "/files/l", kShare + "Brimlet-Symlink: follow\r\n", "adm", 403,
       "out of scope symlink"},
      {"dot dot in Base64", "/files/" + structs::Base64URLEncode("../x"), kShare + "Content-Encoding: base64\r\n",
       "adm", 400, "illegal url with '..'"},
      {"download of a folder", "/files/.?accept=text/plain", kShare, "adm", 400, "invalid path"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target, c.headers, "", c.user);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // A row without a message has its text left unchecked. The broken cursor is such a row: only
    // the start of its message is fixed, and it is compared on its own after the loop.
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message) << c.what;
    }
    // A 404 comes without a body on these routes, so the hidden folder and a missing entry can't
    // be told apart by the answer.
    if (c.status == 404) {
      EXPECT_TRUE(r.body.empty()) << c.what;
    }
  }
  auto cursor = Do("GET", "/files/", kShare + "Brimlet-Next-Token: %%\r\n");
  EXPECT_EQ(Message(cursor).rfind("Brimlet-Next-Token format error: ", 0), 0u) << cursor.body;
  // The link itself, not followed, is its own entry.
  auto link = Do("GET", "/files/l", kShare);
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(link.H("Brimlet-File-Type"), "link");
  EXPECT_EQ(nlohmann::json::parse(link.body)[0]["target"], "/etc");
}

TEST_F(FileRoutes, DownloadsRangesAndUploadsRawBodies) {
  std::string content(1000, '\0');
  // The bytes step by 31 and wrap at 256. As 31 is odd, 256 bytes in a row are all different, so a
  // range shifted by even one byte can't match: byte 0 is 7, byte 1 is 38 and byte 100 is 3107 mod
  // 256 = 35. The content also holds NUL and line ends, which a text-minded copy would damage.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  WriteFile(share_dir_ / "big", content);
  while (httpUsageQueue().Len() > 0) (void)httpUsageQueue().Pop(false);

  // The accept parameter is what turns the request from a stat, which answers JSON, into a
  // download, and its value comes back as the Content-Type. The usage queue is emptied first
  // because it is shared by the whole process and may hold records of earlier tests.
  auto whole = Do("GET", "/files/big?accept=application/octet-stream", kShare);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.H("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.H("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.H("Content-Disposition"), "attachment; filename*=UTF-8''big");

  auto part = Do("GET", "/files/big?accept=text/plain", kShare + "Range: bytes=100-199\r\n");
  ASSERT_EQ(part.status, 206);
  // Both ends of a Range are inclusive, so 100-199 is 100 bytes, the same as substr(100, 100).
  EXPECT_EQ(part.body, content.substr(100, 100));
  EXPECT_EQ(part.H("Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(part.H("Content-Type"), "text/plain");

  auto head = Do("HEAD", "/files/big?accept=text/plain", kShare);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.H("Content-Length"), "1000");

  // The usage records: the whole file, the range, nothing for HEAD.
  std::vector<int64_t> counts;
  while (httpUsageQueue().Len() > 0) counts.push_back(httpUsageQueue().Pop(false)->Throughput);
  // HEAD does leave a record, with a throughput of 0. The records come in the order of the
  // requests.
  EXPECT_EQ(counts, (std::vector<int64_t>{1000, 100, 0}));

  EXPECT_EQ(Do("GET", "/files/missing?accept=x", kShare).status, 404);
  // A folder below the share answers 405, while the share's own folder, tried in the refusal test,
  // is already refused as an invalid path with 400.
  fs::create_directory(share_dir_ / "d");
  auto folder = Do("GET", "/files/d?accept=x", kShare);
  EXPECT_EQ(folder.status, 405);
  EXPECT_EQ(Message(folder), "path is folder");

  // Raw uploads: made, refused when present, replaced with overwrite.
  auto up = Do("PUT", "/files/n", kShare, content);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(up.body.empty());
  EXPECT_EQ(ReadFile(share_dir_ / "n"), content);
  auto again = Do("PUT", "/files/n", kShare, "other");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Message(again), "file exists");
  // The refused upload must also have left the file alone, not only have answered with an error.
  EXPECT_EQ(ReadFile(share_dir_ / "n"), content);
  EXPECT_EQ(Do("PUT", "/files/n", kShare + "Brimlet-Overwrite: true\r\n", "other").status, 200);
  EXPECT_EQ(ReadFile(share_dir_ / "n"), "other");
  // This error is plain text with a line end, not JSON, so the body is compared as a whole;
  // Message would give an empty string for it.
  auto onto = Do("PUT", "/files/d", kShare, "x");
  EXPECT_EQ(onto.status, 400);
  EXPECT_EQ(onto.body, "folder is uploaded through /transfers\n");
  EXPECT_EQ(Message(Do("PUT", "/files/", kShare, "x")), "invalid path");
  // Nothing lands through a link that leaves the share.
  fs::create_directory_symlink(root_, share_dir_ / "out");
  EXPECT_EQ(Do("PUT", "/files/out/evil", kShare, "x").status, 403);
  // root_ is where the link leads, so this is the place the file would have appeared in if the
  // link had been followed.
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

// An upload is written beside its target and moved over it only once it
// is whole: a client that leaves half way leaves the target as it was
// and nothing else behind.
TEST_F(FileRoutes, UploadsThatDoNotFinishLeaveTheTargetAsItWas) {
  WriteFile(share_dir_ / "kept", "old");
  // One MiB, of which the leaving client sends half: enough to have the server start its temporary
  // file while it still waits for the rest.
  const std::string body(1 << 20, 'n');
  // Names the unfinished uploads still in the share's folder, known by the prefix of their
  // temporary names. The tests depend on that prefix: were it changed in the server alone,
  // leave_half_way would wait for a file it can't recognise and fail.
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(share_dir_)) {
      if (e.path().filename().string().rfind(".brimlet-upload-", 0) == 0) names.push_back(e.path().filename());
    }
    return names;
  };
  // The client leaves only once the upload is being written beside its
  // target, so the check after it sees the server's clean-up, not a
  // request the server has not reached yet.
  auto leave_half_way = [&](const std::string& path, const std::string& headers) {
    // The connection lives only as long as this lambda. Its end is the moment the client leaves,
    // after the temporary file has been seen.
    RawClient c(serving_->Port());
    ASSERT_TRUE(c.Send("PUT " + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " +
                       structs::Base64StdEncode(std::string("adm:") + kPassword) + "\r\n" + kShare + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
    ASSERT_TRUE(brimlet::testing::Eventually([&] { return !leftovers().empty(); })) << path;
  };
  // One target that does not exist yet and one that does: the first must stay absent, the second
  // must keep "old".
  for (const auto& [path, headers] : {std::pair<std::string, std::string>{"/files/half", ""},
                                      {"/files/kept", "Brimlet-Overwrite: true\r\n"}}) {
    leave_half_way(path, headers);
    EXPECT_TRUE(brimlet::testing::Eventually([&] { return leftovers().empty(); })) << path;
  }
  EXPECT_FALSE(fs::exists(share_dir_ / "half"));
  EXPECT_EQ(ReadFile(share_dir_ / "kept"), "old");
  // Finished, the new content replaces the old at once.
  EXPECT_EQ(Do("PUT", "/files/kept", kShare + "Brimlet-Overwrite: true\r\n", body).status, 200);
  // Compared with == inside EXPECT_TRUE, so that a failure does not print two strings of a MiB
  // each.
  EXPECT_TRUE(ReadFile(share_dir_ / "kept") == body);
  EXPECT_TRUE(leftovers().empty());
  // A multipart part cut short: what came before it stays, the part does
  // not land.
  const std::string cut = "--BOUND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\naaa\r\n"
                          "--BOUND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\nbbbb";
  {
    RawClient c(serving_->Port());
    // The declared length is 100 bytes more than is sent, so the server keeps waiting for more
    // until the client leaves. Part a is complete, as the boundary after it has arrived; part b
    // has its four bytes but no boundary behind them, so its end is unknown.
    ASSERT_TRUE(c.Send("PUT /files/ HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " +
                       structs::Base64StdEncode(std::string("adm:") + kPassword) + "\r\n" + kShare +
                       "Content-Type: multipart/form-data; boundary=BOUND\r\nContent-Length: " +
                       std::to_string(cut.size() + 100) + "\r\n\r\n" + cut));
  }
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return fs::exists(share_dir_ / "a"); }));
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return leftovers().empty(); }));
  // An absence: the cut part must not land later either. A slow server
  // only makes this look shorter, it cannot fail a sound one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFile(share_dir_ / "a"), "aaa");
  EXPECT_FALSE(fs::exists(share_dir_ / "b"));
  EXPECT_TRUE(leftovers().empty());
}

// Upload bodies whose framing is wrong or that end before their declared
// length: a clear 4xx, never a hang, and nothing lands as if whole.
TEST_F(FileRoutes, UploadsFramedBadlyOrCutShortLandNothing) {
  // Each row gives the framing headers exactly as sent, which is why these requests go through a
  // RawClient and not through Do, which would add a correct Content-Length.
  struct Case {
    std::string name, framing, body;
    bool half_close;  // the client ends its sending side after the body
    int status;
    std::string text;  // in the reply's body
  };
  const std::string part(1000, 'p');
  const Case cases[] = {
      {"empty body", "Content-Length: 0\r\n", "", false, 200, ""},
      {"garbage length", "Content-Length: 12x\r\n", "", false, 400, "Bad Request"},
      {"negative length", "Content-Length: -5\r\n", "", false, 400, "Bad Request"},
      {"two lengths that differ", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", false, 400, "Bad Request"},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", false, 400,
       "Bad Request"},
      {"cut short, then half-closed", "Content-Length: 1000000\r\n", part, true, 400, "unexpected EOF"},
      {"the largest signed length, cut short", "Content-Length: 9223372036854775807\r\n", part, true, 400,
       "unexpected EOF"},
      {"a length past the signed range, cut short", "Content-Length: 18446744073709551615\r\n", part, true, 400,
       "unexpected EOF"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    // Every row uploads to its own name (up0, up1 and so on), so a file made by one row can't hide
    // or cause the result of another.
    const std::string name = "up" + std::to_string(i++);
    RawClient c(serving_->Port());
    ASSERT_TRUE(c.Send("PUT /files/" + name + " HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " +
                       structs::Base64StdEncode(std::string("adm:") + kPassword) + "\r\n" + kShare + tc.framing +
                       "\r\n" + tc.body))
        << tc.name;
    // Only the sending side is closed. The server sees the end of the body while the client can
    // still read the answer; without it the server would go on waiting for the rest of the
    // declared length.
    if (tc.half_close) ::shutdown(c.fd(), SHUT_WR);
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name << ": " << r->body;
    EXPECT_NE(r->body.find(tc.text), std::string::npos) << tc.name << ": " << r->body;
    if (tc.status == 200) {
      // Existence is asked apart from the content, because ReadFile gives an empty string for a
      // missing file too and the accepted row uploads nothing but an empty body.
      EXPECT_TRUE(fs::exists(share_dir_ / name)) << tc.name;
      EXPECT_EQ(ReadFile(share_dir_ / name), tc.body) << tc.name;
    } else {
      EXPECT_FALSE(fs::exists(share_dir_ / name)) << tc.name;
    }
  }
  // Waited for rather than checked once, as the answer may reach the client before the server has
  // removed its temporary file.
  EXPECT_TRUE(brimlet::testing::Eventually([&] {
    for (const auto& e : fs::directory_iterator(share_dir_))
      if (e.path().filename().string().rfind(".brimlet-upload-", 0) == 0) return false;
    return true;
  }));
}

// Builds a form body with one part per file. The line end after the content belongs to the next
// boundary and not to the file, so {"w", ""} uploads zero bytes. Names go in unescaped and must
// not hold quotes, and the content must not hold the boundary line.
std::string MultipartBody(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  for (const auto& [name, content] : files) {
    b += "--BOUND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return b + "--BOUND--\r\n";
}

// The boundary named here must be the one MultipartBody writes, or the server finds no parts.
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=BOUND\r\n";

TEST_F(FileRoutes, UploadsMultipartPartsIntoAFolder) {
  fs::create_directory(share_dir_ / "d");
  WriteFile(share_dir_ / "d" / "kept", "old");
  while (httpUsageQueue().Len() > 0) (void)httpUsageQueue().Pop(false);
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which does not divide any power of two, so buffers of the
  // usual sizes that were swapped or repeated would not line up and the comparison would fail.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  auto r = Do("PUT", "/files/d/", kShare + kMultipart, MultipartBody({{"x/y/z", big}, {"kept", "new"}, {"w", ""}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.empty());
  // The part was sent as "x/y/z" and lands as d/z: only the last segment of a part's file name is
  // used, and no folders are made for the rest.
  EXPECT_EQ(ReadFile(share_dir_ / "d" / "z"), big);
  EXPECT_EQ(ReadFile(share_dir_ / "d" / "kept"), "old");  // present, no overwrite: skipped
  EXPECT_TRUE(fs::exists(share_dir_ / "d" / "w"));
  std::vector<int64_t> counts;
  while (httpUsageQueue().Len() > 0) counts.push_back(httpUsageQueue().Pop(false)->Throughput);
  // One record per file written, in the order of the parts: 300000 bytes for z and 0 for the empty
  // w. The skipped "kept" leaves none.
  EXPECT_EQ(counts, (std::vector<int64_t>{300000, 0}));

  // Into the share's own folder, with overwrite.
  EXPECT_EQ(Do("PUT", "/files/", kShare + kMultipart + "Brimlet-Overwrite: true\r\n",
               MultipartBody({{"top", "t"}})).status, 200);
  EXPECT_EQ(ReadFile(share_dir_ / "top"), "t");

  struct Case {
    std::string what, target, headers, body;
    std::string plain;
  };
  const Case cases[] = {
      {"onto a file", "/files/top", kMultipart, MultipartBody({{"a", "a"}}), "not a directory\n"},
      {"absent folder", "/files/none/", kMultipart, MultipartBody({{"a", "a"}}), "not a directory\n"},
      {"no file name", "/files/d/", kMultipart, MultipartBody({{"", "a"}}), "file name is required\n"},
      {"parent as name", "/files/d/", kMultipart, MultipartBody({{"..", "a"}}), "file name is required\n"},
      {"onto a folder", "/files/", kMultipart, MultipartBody({{"d", "a"}}), "folder is uploaded through /transfers\n"},
      {"no boundary", "/files/d/", "Content-Type: multipart/form-data\r\n", "x",
       "no multipart boundary param in Content-Type\n"},
  };
  // The errors of a multipart upload are plain text, so the full body and its content type are
  // compared. The two rows without a usable name show that a part named ".." is treated like one
  // without any name.
  for (const auto& c : cases) {
    auto rr = Do("PUT", c.target, kShare + c.headers, c.body);
    EXPECT_EQ(rr.status, 400) << c.what;
    EXPECT_EQ(rr.body, c.plain) << c.what;
    EXPECT_EQ(rr.H("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }
  // A body cut short is a failure, never a success; the client cut it.
  auto cut = Do("PUT", "/files/d/", kShare + kMultipart, "--BOUND\r\nContent-Disposition: form-data; filename=\"c\"\r\n\r\nabc");
  // The body matches its Content-Length, but no closing boundary follows the "abc", and that alone
  // makes it a failure.
  EXPECT_EQ(cut.status, 400);
}

// Splits a streamed answer into its JSON lines. A line end after the last line adds no empty
// entry: for "{}\n{}\n" the start moves from 0 to 3 to 6, which is the size, so two values come
// out. A last line without an end is still taken, and one that does not parse becomes a discarded
// value instead of an exception.
std::vector<nlohmann::json> Lines(const std::string& body) {
  std::vector<nlohmann::json> out;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find('\n', i);
    if (j == std::string::npos) j = body.size();
    out.push_back(nlohmann::json::parse(body.substr(i, j - i), nullptr, false));
    i = j + 1;
  }
  return out;
}

TEST_F(FileRoutes, CreatesEntriesAndKeepsTheirMeta) {
  const std::string json = kShare + "Content-Type: application/json\r\n";
  auto deep = Do("POST", "/files", json, R"({"path":"p/q","type":"folder"})");
  // p does not exist, and without Brimlet-Recursively its making is not implied, so p/q can't be
  // created. The next request differs only in that header.
  EXPECT_EQ(deep.status, 500) << deep.body;
  EXPECT_EQ(Do("POST", "/files", json + "Brimlet-Recursively: yes\r\n", R"({"path":"p/q","type":"folder"})").status,
            200);
  EXPECT_TRUE(fs::is_directory(share_dir_ / "p" / "q"));
  EXPECT_EQ(Do("POST", "/files", json, R"({"path":"e","type":"file"})").status, 200);
  EXPECT_EQ(fs::file_size(share_dir_ / "e"), 0u);
  EXPECT_EQ(Do("POST", "/files", json, R"({"path":"ln","type":"link","target":"e"})").status, 200);
  EXPECT_TRUE(fs::is_symlink(share_dir_ / "ln"));
  struct Case {
    std::string what, body;
    int status;
    std::string message;
  };
  // The first rows rely on p/q and e made above. A name already taken is answered as 409 whether
  // the type asked for is the same or not.
  const Case cases[] = {
      {"exists", R"({"path":"p/q","type":"folder"})", 409, "already exists"},
      {"exists as another type", R"({"path":"e","type":"folder"})", 409, "already exists"},
      {"empty target", R"({"path":"l2","type":"link","target":" "})", 400, "invalid target"},
      {"irregular", R"({"path":"i","type":"IRREGULAR"})", 400, "invalid type"},
      {"no type", R"({"path":"i"})", 400, "invalid type"},
      {"no path", R"({"type":"file"})", 400, "invalid path"},
      {"hidden folder", R"({"path":".brimlet/x","type":"file"})", 400, "invalid path"},
      {"up and out", R"({"path":"../../x","type":"file"})", 400, "invalid path"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/files", json, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(Message(r), c.message) << c.what;
  }
  EXPECT_EQ(Message(Do("POST", "/files", json, "{")).rfind("parse file request: ", 0), 0u);

  // Meta data: written with sorted keys, read back the same.
  auto none = Do("GET", "/meta/e", kShare);
  EXPECT_EQ(none.status, 200);
  // A file without meta data reads as an empty object, so a client needs no special case for it.
  EXPECT_EQ(none.body, "{}\n");
  EXPECT_EQ(Do("POST", "/meta", json, R"({"path":"e","meta":{"zeta":"1","alpha":"2"}})").status, 200);
  auto meta = Do("GET", "/meta/e", kShare);
  // zeta was sent first and alpha comes first: the order is that of the keys, not of the request.
  EXPECT_EQ(meta.body, "{\"alpha\":\"2\",\"zeta\":\"1\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat((share_dir_ / "e").parent_path().append(".brimlet/sh/.meta/e").c_str(), &st), 0);
  // None of the execute bits may be set on the stored meta file.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // An empty meta object counts as given: this request gets as far as looking for the file, while
  // the one without meta at all is refused for lacking it.
  EXPECT_EQ(Message(Do("POST", "/meta", json, R"({"path":"missing","meta":{}})")), "not such file");
  EXPECT_EQ(Message(Do("POST", "/meta", json, R"({"path":"p","meta":{}})")), "invalid file type");
  EXPECT_EQ(Message(Do("POST", "/meta", json, R"({"path":"e"})")), "path or meta is required");

  // A file goes with its meta file.
  EXPECT_EQ(Do("DELETE", "/files/e", kShare).status, 200);
  EXPECT_FALSE(fs::exists(share_dir_ / "e"));
  // A meta file left behind would hand its data to the next file created under the same name.
  EXPECT_FALSE(fs::exists(share_dir_ / ".brimlet" / "sh" / ".meta" / "e"));
  EXPECT_EQ(Do("DELETE", "/files/e", kShare).status, 404);
}

TEST_F(FileRoutes, DeletesAndSearchesFoldersAsStreams) {
  for (const char* f : {"t/a.txt", "t/b.log", "t/s/c.txt"}) WriteFile(share_dir_ / f, "x");
  auto found = Do("GET", "/files/t/", kShare + "Brimlet-Search: any\r\nBrimlet-Includes: \"*.txt\"\r\n");
  ASSERT_EQ(found.status, 200) << found.body;
  // A search answers with a line per entry and ends with a summary line. The loops below stop one
  // short of the end for that reason, and write it as i + 1 < size so that an empty answer does
  // not wrap around below zero.
  auto lines = Lines(found.body);
  ASSERT_FALSE(lines.empty());
  std::set<std::string> names;
  for (size_t i = 0; i + 1 < lines.size(); ++i) names.insert(lines[i].value("name", ""));
  // Patterns match the path below the folder, "/" not crossed by "*".
  EXPECT_EQ(names, (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(lines.back().contains("found")) << found.body;
  auto all = Do("GET", "/files/t/?limit=1", kShare + "Brimlet-Search: any\r\n");
  lines = Lines(all.body);
  names.clear();
  for (size_t i = 0; i + 1 < lines.size(); ++i) names.insert(lines[i].value("name", ""));
  // The limit of a listing does not cut a search short: all three files come back with limit=1,
  // also c.txt from the folder below.
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.log", "c.txt"})) << all.body;

  struct Case {
    std::string what, headers, message;
  };
  const Case bad[] = {
      {"ignore error", "Brimlet-Ignore-Error: TRUE\r\n", "invalid ignore_error option"},
      {"background", "Brimlet-Background: 1\r\n", "invalid background option"},
      {"summary", "Brimlet-Summary: no\r\n", "invalid summary option"},
      {"symlink", "Brimlet-Symlink: deep\r\n", "invalid symlink option"},
  };
  for (const auto& c : bad) {
    auto r = Do("GET", "/files/t/", kShare + "Brimlet-Search: x\r\n" + c.headers);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(Message(r), c.message) << c.what;
  }
  // A search below a file is the caller's mistake, not the server's.
  auto on_file = Do("GET", "/files/t/a.txt/", kShare + "Brimlet-Search: x\r\n");
  EXPECT_EQ(on_file.status, 400) << on_file.body;
  EXPECT_EQ(Message(on_file), "EvalSymlinks t/a.txt/: not a directory");
  auto before = Do("GET", "/files/t/", kShare + "Brimlet-Search: x\r\nBrimlet-Before: soon\r\n");
  EXPECT_EQ(Message(before).rfind("Brimlet-Before parse : ", 0), 0u) << before.body;

  // A background delete is stored and deletes nothing now.
  auto bg = Do("DELETE", "/files/t/", kShare + "Brimlet-Background: false\r\n");
  ASSERT_EQ(bg.status, 200) << bg.body;
  auto job = nlohmann::json::parse(bg.body);
  EXPECT_EQ(job["status"], "enqueued");
  EXPECT_FALSE(job.value("id", "").empty());
  // No worker runs in this test, so the stored job stays queued and the files are still there for
  // the direct delete that follows.
  EXPECT_TRUE(fs::exists(share_dir_ / "t" / "a.txt"));

  auto del = Do("DELETE", "/files/t/", kShare);
  ASSERT_EQ(del.status, 200) << del.body;
  lines = Lines(del.body);
  // At least one deleted entry and the summary line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines.back().contains("entries")) << del.body;
  names.clear();
  for (size_t i = 0; i + 1 < lines.size(); ++i) names.insert(lines[i].value("name", ""));
  EXPECT_TRUE(names.count("a.txt") && names.count("c.txt")) << del.body;
  EXPECT_FALSE(fs::exists(share_dir_ / "t" / "a.txt"));
  EXPECT_FALSE(fs::exists(share_dir_ / "t" / "s"));
}

TEST_F(FileRoutes, FilesJobsArePostedSteeredAndDeleted) {
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string what, body, user;
    int status;
    std::string message;
  };
  // The rows show what is checked before a job is stored. Leaving the share out is answered
  // differently by role: a regular user must name a share, an admin a storage or a share.
  const Case refused[] = {
      {"repeat mode", R"({"spec":{"action":"delete","share":"sh","path":"/t","repeat":{"mode":"session"}}})", "adm",
       400, "only 'job' repeat level is supported"},
      {"regular without share", R"({"spec":{"action":"delete","path":"/t"}})", "reg", 400, "share is required"},
      {"admin without share", R"({"spec":{"action":"delete","path":"/t"}})", "adm", 400,
       "storage/share is required"},
      {"delete without path", R"({"spec":{"action":"delete","share":"sh"}})", "adm", 400, "path is required"},
      {"search without filters", R"({"spec":{"action":"search","share":"sh"}})", "adm", 400, "filter is required"},
      {"no action", R"({"spec":{"share":"sh"}})", "adm", 400, "action not supported"},
      {"id with a slash", R"({"id":"a/b","spec":{"action":"delete","share":"sh","path":"/t"}})", "adm", 400,
       "invalid id"},
      {"regular without rights", R"({"spec":{"action":"delete","share":"sh","path":"/t"}})", "reg", 403, ""},
  };
  for (const auto& c : refused) {
    auto r = Do("POST", "/jobs", json, c.body, c.user);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message) << c.what;
    }
  }
  auto bad = Do("POST", "/jobs", json, R"({"spec":{"action":"copy"}})");
  // An action that is not known already fails while the body is parsed, unlike a missing action,
  // which gets the "action not supported" of the table above.
  EXPECT_EQ(Message(bad).rfind("parse file jobs: ", 0), 0u) << bad.body;

  auto posted = Do("POST", "/jobs", json,
                   R"({"id":"j1","spec":{"action":"delete","share":"sh","path":"//t/./u/../","token":"other"}})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto job = nlohmann::json::parse(posted.body);
  EXPECT_EQ(job["status"], "enqueued");
  // The path is cleaned before it is stored: "//t/./u/../" loses the doubled slash, the "." and
  // "u/..", which leaves "/t/". The slash at the end is kept.
  EXPECT_EQ(job["spec"]["path"], "/t/");
  EXPECT_EQ(job["spec"]["storage"], "st");
  // The caller sent a token in the spec, and the reply must not show it or any other.
  EXPECT_EQ(job["spec"]["token"], "");
  EXPECT_EQ(job["created_by"], "adm");
  EXPECT_EQ(Do("POST", "/jobs", json, R"({"id":"j1","spec":{"action":"delete","share":"sh","path":"/t"}})").status,
            409);

  auto one = Do("GET", "/jobs/j1", "");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(nlohmann::json::parse(one.body)["id"], "j1");
  // Someone else's job looks like one that does not exist, so its id is not confirmed.
  EXPECT_EQ(Do("GET", "/jobs/j1", "", "", "reg").status, 404);  // not the owner
  auto list = Do("GET", "/jobs", "");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.H("X-Count"), "1");
  // Only jobs still active can be listed by status, so asking for completed ones is refused rather
  // than answered with an empty list.
  EXPECT_EQ(Message(Do("GET", "/jobs?status=completed", "")), "list active file jobs: invalid status");
  EXPECT_EQ(Do("GET", "/jobs?status=enqueued", "").H("X-Count"), "1");

  auto results = Do("GET", "/jobs/j1/result", "");
  EXPECT_EQ(results.status, 200);
  EXPECT_EQ(results.H("X-Count"), "0");
  EXPECT_EQ(results.H("X-Total-Count"), "0");
  EXPECT_TRUE(results.body.empty());

  // The order of these calls is the life of a queued job: it can't be deleted while active, an
  // empty change alters nothing (304), the first abort is taken, a second one conflicts, and only
  // then may it be deleted.
  EXPECT_EQ(Message(Do("DELETE", "/jobs/j1", "")), "job still running, abort first if needed");
  EXPECT_EQ(Do("PUT", "/jobs/j1", json, "{}").status, 304);
  EXPECT_EQ(Do("PUT", "/jobs/j1", json, R"({"status":"aborted"})").status, 200);
  EXPECT_EQ(Do("PUT", "/jobs/j1", json, R"({"status":"aborted"})").status, 409);
  EXPECT_EQ(nlohmann::json::parse(Do("GET", "/jobs/j1", "").body)["status"], "aborted");
  EXPECT_EQ(Do("DELETE", "/jobs/j1", "").status, 200);
  EXPECT_EQ(Do("GET", "/jobs/j1", "").status, 404);
}

// Polls the job until it is finished or the time is up.
nlohmann::json WaitFinished(FileRoutes* t, const std::string& id);

TEST_F(FileRoutes, FilesJobWorkersRunWhatIsQueued) {
  for (const char* f : {"t/a", "t/b", "t/s/c", "q/x", "keep/k1", "keep/k2"}) WriteFile(share_dir_ / f, "xy");
  const std::string json = "Content-Type: application/json\r\n";
  // Queued before the watcher starts: the start-up walk finds it.
  auto early = Do("POST", "/jobs", json, R"({"id":"early","spec":{"action":"delete","share":"sh","path":"/q/"}})");
  ASSERT_EQ(early.status, 200) << early.body;
  // A jthread asks for a stop and joins when it goes out of scope, so the watcher is gone before
  // TearDown takes the server and the store away, also when an ASSERT leaves the test early.
  std::jthread watcher([](std::stop_token st) { (void)JobWork(st); });

  auto late = Do("DELETE", "/files/t/", kShare + "Brimlet-Background: yes\r\n");
  ASSERT_EQ(late.status, 200) << late.body;
  const std::string late_id = nlohmann::json::parse(late.body)["id"];
  // This search has no filter. The route accepts it and returns a job, and the fault shows only in
  // the finished job's error, unlike POST /jobs, which refuses a search without filters at once.
  auto nofilter = Do("GET", "/files/", kShare + "Brimlet-Search: x\r\nBrimlet-Background: yes\r\n");
  ASSERT_EQ(nofilter.status, 200) << nofilter.body;
  const std::string search_id = nlohmann::json::parse(nofilter.body)["id"];
  // Leaving out k2 is filter enough for the search to run, and k1 remains for the page of results
  // read at the end.
  auto found = Do("GET", "/files/keep/", kShare + "Brimlet-Search: x\r\nBrimlet-Background: yes\r\nBrimlet-Excludes: k2\r\n");
  const std::string found_id = nlohmann::json::parse(found.body)["id"];

  auto e = WaitFinished(this, "early");
  EXPECT_EQ(e["status"], "completed") << e.dump();
  EXPECT_FALSE(fs::exists(share_dir_ / "q" / "x"));
  auto l = WaitFinished(this, late_id);
  EXPECT_EQ(l["status"], "completed") << l.dump();
  EXPECT_EQ(l["machine_id"], "node-a");
  EXPECT_EQ(l["runs"], 1);
  EXPECT_EQ(l["spec"].value("token", ""), "");  // the credential never shows
  // The three files a, b and s/c at the least; folders may be counted on top.
  EXPECT_GE(l["progress"]["entries"].get<int64_t>(), 3) << l.dump();
  EXPECT_FALSE(fs::exists(share_dir_ / "t" / "s" / "c"));
  auto s = WaitFinished(this, search_id);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s.value("error", ""), "filter is invalid");
  auto f = WaitFinished(this, found_id);
  EXPECT_EQ(f["status"], "completed") << f.dump();
  EXPECT_EQ(f.value("error", ""), "");
  // Its results, paged.
  auto page = Do("GET", "/jobs/" + found_id + "/result?limit=1", "");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.H("X-Count"), "1");
  watcher.request_stop();
}

// Runs a watcher that counts the jobs it hands over instead of running
// them.
class HandOvers {
 public:
  // Stops the watcher before the members go away, so that a test left early by an ASSERT does not
  // have its hooks called on a destroyed mutex or map.
  ~HandOvers() { Stop(); }
  // `seen` gets each job as it is counted.
  void Run(std::function<void()> after_page, std::function<void(const db::FilesJob&)> seen = {}) {
    // The start hook stands in for running the job, so the jobs stay in the store as they were. It
    // runs on the watcher's thread and calls seen with mu_ held: seen must not call WaitFor or
    // Stop, which take the same lock.
    JobWorkHooks h;
    h.start = [this, seen](const db::FilesJob& j) {
      std::lock_guard l(mu_);
      ++started_[j.ID];
      if (seen) seen(j);
      cv_.notify_all();
    };
    h.after_page = std::move(after_page);
    // The hooks are copied into the thread's function, as the local h is gone when Run returns.
    watcher_ = std::jthread([h](std::stop_token st) { (void)JobWork(st, h); });
  }
  // True as soon as the job has been handed over at least once, also if that was before the call;
  // false after 15 seconds. It does not say whether it happened more than once, which is what the
  // counts from Stop are for.
  bool WaitFor(const std::string& id) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(15), [&] { return started_.count(id) > 0; });
  }
  // Gives a late second delivery its chance (an absence check: a slow
  // machine can only hide a second delivery, not invent one), then stops
  // the watcher.
  std::map<std::string, int> Stop() {
    // A second call, such as the one from the destructor, finds nothing to join and just returns
    // the counts. Joining first makes them final.
    if (watcher_.joinable()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      watcher_.request_stop();
      watcher_.join();
    }
    std::lock_guard l(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> started_;
  // The last member, so it would be the first destroyed, ahead of the lock and the map its thread
  // uses.
  std::jthread watcher_;
};

// Jobs queued while the start-up walk pages through the queue, behind and
// ahead of its cursor, are each handed over once: the walk keeps to the
// moment of its first page and the watch takes over after it.
TEST_F(FileRoutes, JobWorkHandsEveryJobOverOnce) {
  // Starting at 100 keeps the ids at three digits, so they sort as text in the order of their
  // numbers, j100 to j113.
  for (int i = 0; i < 14; ++i) PostDeleteJob("j" + std::to_string(100 + i));  // two pages and some
  {
    // j113 is claimed for another node before the watcher starts. It leaves the queued jobs for
    // the running ones, and the walk is expected to hand it over all the same.
    auto running = db::GetFilesJobFromDB("d", "j113", true);
    ASSERT_TRUE(running.ok());
    running->MachineID = "node-b";
    ASSERT_TRUE(running->Run().ok());  // walked in the running family
  }
  // Works out the queue key a job would get without posting it. The fields must match what
  // PostDeleteJob leads to (domain d, user adm, storage st, share sh, a delete), or the comparison
  // with the cursor says nothing.
  auto key_of = [](const std::string& id) {
    db::FilesJob j;
    j.ID = id;
    j.Domain = "d";
    j.Createdby = "adm";
    j.Spec.Storage = "st";
    j.Spec.Share = "sh";
    j.Spec.Action = db::FilesJobAction::kDelete;
    return j.UserQueueKey();
  };
  // Atomic because the hooks change it on the watcher's thread. The strings below are plain: the
  // hooks that touch them run on that one thread, and the test reads them only after Stop has
  // joined it. They are declared before jobs, so they outlive its hooks.
  std::atomic<int> pages{0};
  std::string cursor;  // the greatest queue key of the first page
  std::string behind, ahead;
  HandOvers jobs;
  jobs.Run(
      [&] {
        // Only the first page acts. The count has already gone to 1 by then, so from here on the
        // other hook leaves the cursor as it is.
        if (pages++ != 0) return;
        // One id whose key sorts before the cursor, one after; queued in
        // that order, so the later one also holds the newer revision.
        for (char c : std::string("0123456789abcdefghijklmnopqrstuvwxyz")) {
          // The ids tried are 0-new, 1-new and so on up to z-new, and their real keys are compared
          // with the cursor, so the test does not depend on how a key is put together. The first
          // one found on each side is taken.
          const std::string id = std::string(1, c) + "-new";
          if (behind.empty() && key_of(id) < cursor) behind = id;
          if (ahead.empty() && key_of(id) > cursor) ahead = id;
        }
        ASSERT_FALSE(behind.empty() || ahead.empty()) << cursor;
        PostDeleteJob(behind);
        PostDeleteJob(ahead);
      },
      [&](const db::FilesJob& j) {
        // The jobs of the first page are seen before its after_page hook, so this collects the
        // greatest key of exactly that page.
        if (pages == 0) cursor = std::max(cursor, j.UserQueueKey());
      });
  ASSERT_TRUE(jobs.WaitFor("j100"));
  PostDeleteJob("later");
  // The watch delivers in order: once the last job is in, so is the rest.
  ASSERT_TRUE(jobs.WaitFor("later"));
  const auto started = jobs.Stop();
  // With fewer pages the two extra jobs would not have been queued in the middle of a walk, and
  // the counts would prove little.
  ASSERT_GE(pages, 2);
  EXPECT_FALSE(behind.empty() || ahead.empty());
  std::map<std::string, int> want;
  for (int i = 0; i < 14; ++i) want["j" + std::to_string(100 + i)] = 1;
  want[behind] = want[ahead] = want["later"] = 1;
  // Seventeen jobs, each counted once: the fourteen, the two queued during the walk and the last
  // one. Comparing whole maps catches a lost job, a double one and one nobody asked for.
  EXPECT_EQ(started, want);
}

// When the store has compacted the history the watch would start from,
// the watcher walks again what changed since its walk: the job queued
// meanwhile is handed over once, and the walked ones not again.
TEST_F(FileRoutes, JobWorkWalksAgainWhenTheHistoryIsGone) {
  PostDeleteJob("a");
  PostDeleteJob("b");
  std::atomic<int> pages{0};
  HandOvers jobs;
  jobs.Run([&] {
    // The first page holds a and b, so the hook acts on the second, when the walk is over and the
    // watch has not begun.
    if (++pages != 2) return;  // the walk's last page: the empty running family
    PostDeleteJob("late");
    db::testenv::Client c;
    ASSERT_TRUE(c->Put("t/after-late", "x").ok());  // so that compacting drops late's revision
    // Read only for the store's present revision, which comes with any answer; one key is enough.
    auto now = c->GetPrefixFromAt(db::kJobUserQueuePrefix, db::kJobUserQueuePrefix, true, 1, 0);
    ASSERT_TRUE(now.ok()) << now.error();
    std::string out;
    // Compacting at that revision drops the history in which "late" was queued, so a watch
    // starting from the end of the walk can't be served.
    Status s = db::testenv::SharedEtcd().Etcdctl({"compact", std::to_string(now->revision)}, &out);
    ASSERT_TRUE(s.ok()) << s.error << out;
  });
  ASSERT_TRUE(jobs.WaitFor("late"));
  PostDeleteJob("after");
  ASSERT_TRUE(jobs.WaitFor("after"));
  const auto started = jobs.Stop();
  // Two walks of at least two pages each. Fewer would mean that the watch was never turned away
  // and the test showed nothing.
  EXPECT_GE(pages, 4) << "no second walk";
  EXPECT_EQ(started, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"late", 1}, {"after", 1}}));
}

// A bearer token of adm signed with a key registered for it, its claims
// extended by extra.
std::string BearerOf(const std::string& user, const std::string& domain, nlohmann::json extra) {
  // Every call makes a new key pair, so tokens of different tests do not share a registered key.
  auto key = security::GenerateEd25519Key();
  EXPECT_TRUE(key.ok());
  auto fp = security::PublicKeyFingerprint(key->Public());
  auto der = key->Public().MarshalPKIX();
  EXPECT_TRUE(fp.ok() && der.ok());
  db::Authkey k;
  // The fingerprint ties the two halves together: it is part of the id the public key is stored
  // under, and it is also handed to the signing of the token.
  k.ID = "key." + *fp;
  k.UserID = user;
  security::PemBlock b;
  // Only the public half is stored, as PEM around its PKIX encoding; the private key stays in this
  // function.
  b.Type = "PUBLIC KEY";
  b.Bytes = *der;
  k.Key = security::EncodePEM(b);
  k.Domain = domain;
  k.Lastupdatedby = user;
  EXPECT_TRUE(db::PostAuthkey(k).ok());
  // The token is dated five seconds back, so that rounding to whole seconds can't make it look
  // issued in the future.
  nlohmann::json claims = {
      {"iss", user},
      {"iat", std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count() -
                  5}};
  // Claims given in extra replace those above when they have the same name, so a caller can also
  // set its own iss or iat.
  for (auto& [n, v] : extra.items()) claims[n] = v;
  auto t = authauth::SignJWT(R"({"alg":"EdDSA"})", claims.dump(), *key, *fp);
  EXPECT_TRUE(t.ok()) << t.error();
  return t.ok() ? "Bearer " + *t : std::string();
}

// The usage of a download and of a local multipart upload names the
// share a bearer token is bound to, and none for a password.
TEST_F(FileRoutes, UsageNamesTheShareOfTheCallersToken) {
  WriteFile(share_dir_ / "f", "0123456789");
  WriteFile(share_dir_ / "d" / ".keep", "");
  // Emptied first, so the records popped below are those of this test's own requests.
  while (httpUsageQueue().Pop(false)) {
  }
  const std::string bearer = BearerOf("adm", "d", {{"dom", "d"}, {"src", {{"share", "sh"}}}});
  // Like Do, but with the bearer token and without any share header. The share can then come only
  // from the token's src claim.
  auto with_token = [&](const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body = "") {
    RawClient c(serving_->Port());
    auto r = c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + bearer + "\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return r ? r->status : 0;
  };
  // The token's share stands even without the header.
  EXPECT_EQ(with_token("GET", "/files/f?accept=text/plain", ""), 200);
  auto usage = httpUsageQueue().Pop(false);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->ChannelID, "sh");
  EXPECT_EQ(usage->Throughput, 10);
  EXPECT_EQ(usage->TeamID, "d");
  const std::string part = "--BOUND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up\"\r\n\r\nabc\r\n--BOUND--\r\n";
  EXPECT_EQ(with_token("PUT", "/files/d/", kMultipart, part), 200);
  usage = httpUsageQueue().Pop(false);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->ChannelID, "sh");
  EXPECT_EQ(usage->Throughput, 3);
  EXPECT_EQ(Do("GET", "/files/f?accept=text/plain", kShare).status, 200);
  usage = httpUsageQueue().Pop(false);
  ASSERT_TRUE(usage.has_value());
  // This request names the share in its header and is still recorded without one, so the record
  // follows the token and not the header.
  EXPECT_EQ(usage->ChannelID, "");
  // Nothing is left over: each of the three requests made exactly one record.
  EXPECT_FALSE(httpUsageQueue().Pop(false).has_value());
}

// A link to the host's root, anywhere in the share, leads out of it: no
// route lists, reads or writes through it, followed or not.
TEST_F(FileRoutes, LinkToTheHostRootLeadsOutOfScope) {
  fs::create_directories(share_dir_ / "data");
  fs::create_directory_symlink("/", share_dir_ / "data" / "linkroot");
  WriteFile(root_ / "outside.txt", "secret");
  // An absolute path, so joining it to the link's name gives a path that really leads to the file
  // when "/" is followed. A refusal can't be mistaken for a file that is not there.
  const std::string outside = (root_ / "outside.txt").string();
  struct Case {
    std::string what, method, target, headers, body;
  };
  const Case cases[] = {
      {"listing", "GET", "/files/data/linkroot/", kShare, ""},
      {"listing, link followed", "GET", "/files/data/linkroot/", kShare + "Brimlet-Symlink: follow\r\n", ""},
      {"stat, link followed", "GET", "/files/data/linkroot", kShare + "Brimlet-Symlink: follow\r\n", ""},
      {"stat below it", "GET", "/files/data/linkroot" + outside, kShare, ""},
      {"download below it", "GET", "/files/data/linkroot" + outside + "?accept=text/plain", kShare, ""},
      {"upload below it", "PUT", "/files/data/linkroot" + root_.string() + "/evil", kShare, "x"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
    EXPECT_EQ(Message(r), "out of scope symlink") << c.what;
    // The refusal must not carry the file's content along with the error.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_ / "evil"));
  // The link itself is still an entry of the share.
  auto link = Do("GET", "/files/data/linkroot", kShare);
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(link.H("Brimlet-File-Type"), "link");
}

// A token limited to /data reaches nothing else through a link inside
// /data, whatever the route and however the path is spelled; links that
// stay inside /data still work.
TEST_F(FileRoutes, TokenPathLimitHoldsThroughLinks) {
  WriteFile(share_dir_ / "data" / "f.txt", "mine");
  WriteFile(share_dir_ / "data" / "sub" / "x", "x");
  // "database" begins with "data" on purpose: a limit compared as plain text, without regard for
  // where a segment ends, would let a token for /data in here.
  WriteFile(share_dir_ / "database" / "db.txt", "theirs");
  // The link leads to the share's own folder, so it stays within the share. The check against
  // links out of the share does not stop it; only the token's path limit can.
  fs::create_directory_symlink("..", share_dir_ / "data" / "l_up");
  fs::create_directory_symlink("sub", share_dir_ / "data" / "l_in");
  // The file does not exist yet, so an upload that followed the link would create it outside the
  // token's folder.
  fs::create_symlink("../database/new.txt", share_dir_ / "data" / "l_new");  // dangling
  const std::string bearer =
      BearerOf("adm", "d", {{"dom", "d"}, {"src", {{"share", "sh"}, {"paths", {"/data"}}}}});
  auto with_token = [&](const std::string& method, const std::string& target, const std::string& headers = "",
                        const std::string& body = "") {
    RawClient c(serving_->Port());
    auto r = c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + bearer + "\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Reply out;
    if (r) {
      out.status = r->status;
      out.body = r->body;
      out.headers = r->h;
    }
    return out;
  };
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string what, method, target, headers, body;
  };
  const Case refused[] = {
      {"stat", "GET", "/files/data/l_up/database/db.txt", "", ""},
      {"stat, doubled slashes", "GET", "/files//data//l_up/database/db.txt", "", ""},
      {"listing of the share", "GET", "/files/data/l_up/", "", ""},
      {"listing, link followed", "GET", "/files/data/l_up", "Brimlet-Symlink: follow\r\n", ""},
      {"download", "GET", "/files/data/l_up/database/db.txt?accept=text/plain", "", ""},
      {"download in Base64", "GET",
       "/files/" + structs::Base64URLEncode("/data/l_up/database/db.txt") + "?accept=text/plain",
       "Content-Encoding: base64\r\n", ""},
      {"search", "GET", "/files/data/l_up/", "Brimlet-Search: x\r\n", ""},
      {"raw upload", "PUT", "/files/data/l_up/database/new.txt", "", "x"},
      {"raw upload through a dangling link", "PUT", "/files/data/l_new", "Brimlet-Overwrite: true\r\n", "x"},
      {"multipart upload", "PUT", "/files/data/l_up/database/", kMultipart, MultipartBody({{"new.txt", "x"}})},
      {"create", "POST", "/files", json, R"({"path":"/data/l_up/database/new.txt","type":"file"})"},
      {"link to what the token does not reach", "POST", "/files", json,
       R"({"path":"/data/l2","type":"link","target":"/data/l_up/database"})"},
      {"delete", "DELETE", "/files/data/l_up/database/db.txt", "", ""},
      {"meta read", "GET", "/meta/data/l_up/database/db.txt", "", ""},
      {"meta write", "POST", "/meta", json, R"({"path":"/data/l_up/database/db.txt","meta":{"a":"b"}})"},
  };
  for (const auto& c : refused) {
    auto r = with_token(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
    // Every row gets the same message, whichever route it took, and not the one for links out of
    // the share.
    EXPECT_EQ(Message(r), "path access is not authorized") << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("theirs"), std::string::npos) << c.what;
  }
  // The answers alone do not show that nothing was written, so the disk is looked at too. A
  // .brimlet folder in database would be the trace of a meta write that went through.
  EXPECT_EQ(ReadFile(share_dir_ / "database" / "db.txt"), "theirs");
  EXPECT_FALSE(fs::exists(share_dir_ / "database" / "new.txt"));
  EXPECT_FALSE(fs::exists(share_dir_ / "data" / "l2"));
  EXPECT_FALSE(fs::exists(share_dir_ / "database" / ".brimlet"));
  // ".." in any spelling never gets that far.
  for (const std::string t : {"/files/data/../database/db.txt", "/files/data/%2e%2e/database/db.txt",
                              "/files/data/%2E%2E/database/db.txt?accept=text/plain"}) {
    auto r = with_token("GET", t);
    // Only that it fails is asked for, as the spellings may be turned away at different points and
    // with different codes.
    EXPECT_NE(r.status, 200) << t;
    EXPECT_EQ(r.body.find("theirs"), std::string::npos) << t;
  }

  // Inside the admitted folder, links and new names work as before.
  auto own = with_token("GET", "/files/data/f.txt?accept=text/plain");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body, "mine");
  auto in = with_token("GET", "/files/data/l_in/x?accept=text/plain");
  // l_in points to a folder within /data, so the limit refuses by where a link leads and not for
  // being a link.
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body, "x");
  auto listed = with_token("GET", "/files/data/l_in/");
  EXPECT_EQ(listed.status, 200) << listed.body;
  auto up = with_token("PUT", "/files/data/new/deeper.txt", "", "x");
  EXPECT_EQ(up.status, 404) << up.body;  // no such folder: the store's answer
  EXPECT_EQ(with_token("PUT", "/files/data/up.txt", "", "up").status, 200);
  EXPECT_EQ(ReadFile(share_dir_ / "data" / "up.txt"), "up");
  EXPECT_EQ(with_token("POST", "/files", json, R"({"path":"/data/a/b","type":"folder"})").status,
            500);  // the parent is missing and no Brimlet-Recursively: as without a token
  // The same request with the header makes the missing parent a as well, so the token's limit
  // copes with a path whose folders do not exist yet.
  EXPECT_EQ(with_token("POST", "/files", "Brimlet-Recursively: yes\r\n" + json,
                       R"({"path":"/data/a/b","type":"folder"})")
                .status,
            200);
  EXPECT_TRUE(fs::is_directory(share_dir_ / "data" / "a" / "b"));
}

// Only regular files are read or written: a FIFO (or a link to one) is
// refused at once and no handler is left waiting on it.
TEST_F(FileRoutes, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((share_dir_ / "fifo").c_str(), 0666), 0);
  fs::create_symlink("fifo", share_dir_ / "lfifo");
  fs::create_directory(share_dir_ / "d");
  ASSERT_EQ(::mkfifo((share_dir_ / "d" / "pipe").c_str(), 0666), 0);
  struct Case {
    std::string what, method, target, headers, body;
  };
  const Case cases[] = {
      {"download", "GET", "/files/fifo?accept=text/plain", kShare, ""},
      {"download through a link", "GET", "/files/lfifo?accept=text/plain", kShare, ""},
      {"raw upload onto it", "PUT", "/files/fifo", kShare, "x"},
      {"raw upload onto it, overwrite", "PUT", "/files/fifo", kShare + "Brimlet-Overwrite: true\r\n", "x"},
      {"multipart onto it, overwrite", "PUT", "/files/d/", kShare + kMultipart + "Brimlet-Overwrite: true\r\n",
       MultipartBody({{"pipe", "x"}})},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    // Searched for in the raw body, since an upload of parts may answer in plain text where the
    // other routes send JSON.
    EXPECT_NE(r.body.find("invalid type"), std::string::npos) << c.what << ": " << r.body;
  }
  // A handler that did block in open is released, so the server can stop.
  for (const auto& p : {share_dir_ / "fifo", share_dir_ / "d" / "pipe"}) {
    // Opening a FIFO for writing without blocking fails when nobody reads it, which is the
    // expected case and ignored. If a handler is stuck opening it for reading, the open succeeds
    // and lets that handler go.
    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  for (const auto& p : {share_dir_ / "fifo", share_dir_ / "d" / "pipe"}) {
    // An upload that replaced its target by moving a file over it would have turned the FIFO into
    // a regular file.
    EXPECT_TRUE(fs::is_fifo(p)) << p;
  }
  // Looking at it is still fine.
  auto stat = Do("GET", "/files/fifo", kShare);
  ASSERT_EQ(stat.status, 200) << stat.body;
  EXPECT_EQ(stat.H("Brimlet-File-Type"), "IRREGULAR");
}

// A NUL in a path, in the URL or in Base64 or in a body, is refused: it
// would cut the name short where the file system reads it.
TEST_F(FileRoutes, PathsWithNulAreRefused) {
  // The part before the NUL is a file that exists, so a path cut short there would hit it instead
  // of failing by chance.
  WriteFile(share_dir_ / "file.txt", "content");
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string what, method, target, headers, body;
  };
  // The Base64 rows pass the length 13 for the name: 8 characters of "file.txt", the NUL and 4 of
  // ".png". Without it the string would end at the NUL and the row would name the plain file.
  const Case cases[] = {
      {"stat", "GET", "/files/file.txt%00.png", kShare, ""},
      {"download", "GET", "/files/file.txt%00.png?accept=text/plain", kShare, ""},
      {"download in Base64", "GET",
       "/files/" + structs::Base64URLEncode(std::string("file.txt\0.png", 13)) + "?accept=text/plain",
       kShare + "Content-Encoding: base64\r\n", ""},
      {"stat in Base64", "GET", "/files/" + structs::Base64URLEncode(std::string("file.txt\0.png", 13)),
       kShare + "Content-Encoding: base64\r\n", ""},
      {"upload", "PUT", "/files/file.txt%00.png", kShare + "Brimlet-Overwrite: true\r\n", "new"},
      {"delete", "DELETE", "/files/file.txt%00.png", kShare, ""},
      {"create", "POST", "/files", kShare + json, R"({"path":"/file.txt\u0000.png","type":"file"})"},
      {"meta read", "GET", "/meta/file.txt%00.png", kShare, ""},
      {"meta write", "POST", "/meta", kShare + json, R"({"path":"/file.txt\u0000.png","meta":{"a":"b"}})"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(Message(r), "invalid path") << c.what;
    EXPECT_EQ(r.body.find("content"), std::string::npos) << c.what;
  }
  // Neither the upload with overwrite nor the delete reached the file whose name comes before the
  // NUL.
  EXPECT_EQ(ReadFile(share_dir_ / "file.txt"), "content");
}

// What the client caused is answered with a 4xx and the cause's own text,
// never a 500.
TEST_F(FileRoutes, ClientFaultsAreNoServerErrors) {
  WriteFile(share_dir_ / "file.txt", "content");
  WriteFile(root_ / "outside.txt", "secret");
  fs::create_directory_symlink(root_, share_dir_ / "out");
  fs::create_symlink(root_ / "outside.txt", share_dir_ / "lout");
  fs::create_directory(share_dir_ / "d");
  // Longer than a single name and also than a whole path may be on Linux, so the system itself
  // refuses it.
  const std::string long_name(5000, 'a');
  struct Case {
    std::string what, method, target, headers, body;
    int status;
    std::string text;  // what the message holds
  };
  const Case cases[] = {
      {"stat of a name too long", "GET", "/files/" + long_name, kShare, "", 400, "file name too long"},
      {"download of a name too long", "GET", "/files/" + long_name + "?accept=text/plain", kShare, "", 400,
       "file name too long"},
      {"upload of a name too long", "PUT", "/files/" + long_name, kShare, "x", 400, "file name too long"},
      {"download through a link out of the share", "GET", "/files/out/outside.txt?accept=text/plain", kShare, "",
       403, "out of scope symlink"},
      {"raw upload into a folder that does not exist", "PUT", "/files/nofolder/x", kShare, "x", 404,
       "nofolder/x: no such file or directory"},
      {"multipart body that breaks off", "PUT", "/files/d/", kShare + kMultipart,
       "--BOUND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up\"\r\n\r\nabc", 400,
       "multipart: NextPart: unexpected EOF"},
      {"multipart body without a part", "PUT", "/files/d/", kShare + kMultipart, "no parts here", 400,
       "multipart: NextPart: unexpected EOF"},
      {"download through a link to a file out of the share", "GET", "/files/lout?accept=text/plain", kShare, "",
       403, "out of scope symlink"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.headers, c.body);
    // Cut to 200 characters, as the answer may repeat the name of 5000.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.what;
    // The temporary name an upload is written under must not show in an error; the client is to
    // see the name it asked for.
    EXPECT_EQ(r.body.find(".brimlet-upload-"), std::string::npos) << c.what;
  }
  EXPECT_FALSE(fs::exists(share_dir_ / "d" / "up"));
  EXPECT_FALSE(fs::exists(share_dir_ / "nofolder"));
}

// A job another node has claimed is left to it: the worker that loses the
// claim says so and touches nothing.
TEST_F(FileRoutes, JobClaimedByAnotherNodeIsLeftToIt) {
  WriteFile(share_dir_ / "q" / "x", "xy");
  auto posted = Do("POST", "/jobs", "Content-Type: application/json\r\n",
                   R"({"id":"claimed","spec":{"action":"delete","share":"sh","path":"/q/"}})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  // This copy is read before the other node claims the job, so it still says queued. It is what a
  // worker holds that was a moment too late.
  auto queued = db::GetFilesJobFromDB("d", "claimed", true);
  ASSERT_TRUE(queued.ok()) << queued.error();
  {
    auto elsewhere = db::GetFilesJobFromDB("d", "claimed", true);
    ASSERT_TRUE(elsewhere.ok());
    elsewhere->MachineID = "node-b";
    // The claim is made on a second copy and stored, which leaves the first one out of date.
    ASSERT_TRUE(elsewhere->Run().ok());
  }
  // The log lies in root_, beside the share and not in it. The logger in use is kept and put back
  // right after the call, so later tests do not write to a file that is gone.
  const std::string log_path = (root_ / "log").string();
  auto old = logger::Get();
  logger::Set(logger::New(log_path, logger::LogLevel::Info));
  Status s = deleteFiles(*queued);
  logger::Set(*old);
  // Losing the claim is no error for the worker; only the log line tells that it happened.
  EXPECT_TRUE(s.ok()) << s.error;
  EXPECT_NE(ReadFile(log_path).find("job run conflict"), std::string::npos) << ReadFile(log_path);
  EXPECT_TRUE(fs::exists(share_dir_ / "q" / "x"));
  auto stored = db::GetFilesJobFromDB("d", "claimed", false);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(db::TransferStatus(stored->Status), db::TransferStatus::kRunning);
  EXPECT_EQ(stored->MachineID, "node-b");
}

// An abort reaches a running delete at its next progress update: the walk
// stops, what it did not reach stays.
TEST_F(FileRoutes, RunningDeleteJobStopsWhenAborted) {
  // Enough entries that the walk outlasts its first progress update.
  constexpr int kFolders = 400, kFiles = 1000;
  // 400 folders with 1000 files each, 400000 files in all.
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = share_dir_ / "big" / std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      const int fd = ::open((dir / std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // Counts what is left below big. An error while walking ends the count instead of throwing, so a
  // folder that is gone altogether counts as 0.
  auto count = [&] {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(share_dir_ / "big", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  // In place before the watcher starts, so that the worker's closing line can't be missed, and
  // destroyed only after the watcher has been joined.
  brimlet::testing::CapturedLog log(logger::LogLevel::Info);
  std::jthread watcher([](std::stop_token st) { (void)JobWork(st); });
  auto posted = Do("DELETE", "/files/big/", kShare + "Brimlet-Background: yes\r\n");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string id = nlohmann::json::parse(posted.body)["id"];
  std::string status;
  (void)brimlet::testing::Eventually([&] {
    status = nlohmann::json::parse(Get("/jobs/" + id).body, nullptr, false).value("status", "");
    return status == "running";
  });
  // Without this the abort might meet a job that is still queued, or already finished, and the
  // test would not be about a running walk.
  ASSERT_EQ(status, "running");
  auto aborted = Do("PUT", "/jobs/" + id, "Content-Type: application/json\r\n", R"({"status":"aborted"})");
  ASSERT_EQ(aborted.status, 200) << aborted.body;
  // The next update reads the abort back; the walk ends at its next look
  // at the status, and the worker says the job is done.
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return log.Has("job done"); })) << log.Text();
  const int64_t left = count();
  // An absence: nothing of the walk goes on after its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The count taken when the job was reported done must still hold a second later; a walk going on
  // in the background would lower it.
  EXPECT_EQ(count(), left) << "the walk went on";
  EXPECT_GT(left, 0) << "the delete ended before the abort reached it";
  auto j = nlohmann::json::parse(Get("/jobs/" + id).body, nullptr, false);
  EXPECT_EQ(j.value("status", ""), "aborted") << j.dump();
  watcher.request_stop();
}

// Asks for the job again and again and returns the last answer, also when time has run out, so
// callers check the status themselves. An abort ends the wait as well: a job that should have
// completed then fails at once instead of using up the time. The test for an object comes first,
// as an answer that did not parse has no status to read.
nlohmann::json WaitFinished(FileRoutes* t, const std::string& id) {
  nlohmann::json j;
  (void)brimlet::testing::Eventually([&] {
    j = nlohmann::json::parse(t->Get("/jobs/" + id).body, nullptr, false);
    return j.is_object() && (j["status"] == "completed" || j["status"] == "aborted");
  });
  return j;
}

}  // namespace
}  // namespace brimlet::restful
