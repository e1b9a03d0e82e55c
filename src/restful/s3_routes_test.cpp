// S3 storages and shares over the record routes, and the file routes on
// an S3 share: the project's S3 server (signatures checked) and the real
// store, the real web server on loopback. The independent S3 peer runs
// the main path once more.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/filesjob.h"
#include "db/storage.h"
#include "testing/user_testing.h"
#include "logger/logger.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/jobwork.h"
#include "restful/restful.h"
#include "restful/serving_testing.h"
#include "confile/confile.h"
#include "structs/encoding.h"
#include "testing/helpers.h"
#include "testing/s3_peer.h"
#include "testing/s3_server.h"

namespace brimlet::restful {
namespace {

using http::testing::RawClient;
using http::testing::Reply;
using nlohmann::json;
using testing::S3Server;

constexpr const char* kPassword = "right-pw";
// A second key pair the server accepts.
constexpr const char* kOtherKey = "AKIDBRIMLETOTHER";
constexpr const char* kOtherSecret = "other/secret+value";

// Bytes that repeat within no read of the file routes.
std::string Patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 4096);
  return s;
}

std::string Basic(const std::string& u) { return "Basic " + structs::Base64StdEncode(u + ":" + kPassword); }

class S3Routes : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    testing::S3ServerOptions o;
    o.keys[kOtherKey] = kOtherSecret;
    auto srv = S3Server::Start(o);
    ASSERT_TRUE(srv.ok()) << srv.error();
    srv_ = std::move(*srv);
    srv_->CreateBucket("bkt");
    ASSERT_TRUE(db::storetest::PostTestUser("root", "BRIMLET_SUPER_DOMAIN", db::UserRole::kSuper, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestUser("adm", "d", db::UserRole::kAdmin, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestUser("reg", "d", db::UserRole::kRegular, kPassword).ok());
    tmp_ = std::make_unique<brimlet::testing::TempDir>("s3-routes");
    log_path_ = tmp_->path() + "/log";
    old_logger_ = logger::Get();
    logger::Set(logger::New(log_path_, logger::LogLevel::Debug));
    auto served = ServeRoutes();
    ASSERT_TRUE(served.ok()) << served.error();
    served_ = std::move(*served);
  }
  void TearDown() override {
    served_.serving.reset();
    if (old_logger_) logger::Set(*old_logger_);
    srv_.reset();
    StoreTest::TearDown();
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& auth,
           const std::string& body = "", const std::string& headers = "") {
    RawClient c(served_.serving->Port(), 30000);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    req += headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = c.Do(req, method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    if (r) replies_ += r->body;
    return r ? *r : Reply{};
  }
  static std::string Message(const Reply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<none: " + r.body + ">";
  }

  json S3Body(const std::string& id, const std::string& path, const std::string& key = testing::kS3TestKey,
              const std::string& secret = testing::kS3TestSecret) {
    json store = {{"endpoint", srv_->Endpoint()}, {"bucket", "bkt"}, {"path", path}, {"access_key", key}};
    if (!secret.empty()) store["access_key_secret"] = secret;
    return {{"id", id}, {"type", "s3"}, {"store", store}};
  }
  std::string StoredSecret(const std::string& id) {
    auto st = db::GetStorageFromDBByDomain("d", id, true);
    return st.ok() && st->S3() ? st->S3()->AccessKeySecret.Value() : "<none>";
  }
  bool Has(const std::string& key) { return srv_->GetObject("bkt", key).has_value(); }
  std::string Data(const std::string& key) {
    auto o = srv_->GetObject("bkt", key);
    return o ? o->data : "<absent>";
  }
  std::string LogText() {
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An S3 storage "st" of d rooted at data/st, with the share "sh" in it.
  void MakeShare() {
    Reply st = Do("POST", "/storages", Basic("adm"), S3Body("st", "/data/${ID}").dump(), "Brimlet-Mkdir: yes\r\n");
    ASSERT_EQ(st.status, 200) << st.body;
    Reply sh = Do("POST", "/shares", Basic("adm"), R"({"id":"sh","storage":"st","path":"sh"})",
                  "Brimlet-Mkdir: yes\r\n");
    ASSERT_EQ(sh.status, 200) << sh.body;
  }

  std::unique_ptr<S3Server> srv_;
  std::unique_ptr<brimlet::testing::TempDir> tmp_;
  std::string log_path_;
  std::shared_ptr<const logger::Logger> old_logger_;
  ServedRoutes served_;
  std::string replies_;  // every body answered
};

TEST_F(S3Routes, StoragesAndSharesAreCheckedAndMadeInTheBucket) {
  Reply missing = Do("POST", "/storages", Basic("adm"), S3Body("st", "/data/${ID}").dump());
  EXPECT_EQ(missing.status, 404) << missing.body;
  Reply wrong = Do("POST", "/storages", Basic("adm"), S3Body("st", "/data/${ID}", testing::kS3TestKey, "wrong").dump(),
                   "Brimlet-Mkdir: yes\r\n");
  EXPECT_NE(wrong.status, 200) << wrong.body;
  EXPECT_EQ(Do("GET", "/storages/st", Basic("adm")).status, 404) << "nothing refused is stored";
  EXPECT_FALSE(Has("data/st/"));

  Reply made = Do("POST", "/storages", Basic("adm"), S3Body("st", "/data/${ID}").dump(), "Brimlet-Mkdir: yes\r\n");
  ASSERT_EQ(made.status, 200) << made.body;
  json j = json::parse(made.body);
  EXPECT_EQ(j["store"].value("path", ""), "/data/st");
  EXPECT_EQ(j["store"].value("access_key_secret", "?"), "");
  EXPECT_TRUE(Has("data/st/"));
  EXPECT_TRUE(Has("data/st/.brimlet/st/"));
  EXPECT_EQ(StoredSecret("st"), testing::kS3TestSecret);

  Reply nofolder = Do("POST", "/shares", Basic("adm"), R"({"id":"sh","storage":"st","path":"sh"})");
  EXPECT_EQ(nofolder.status, 404) << nofolder.body;
  Reply share = Do("POST", "/shares", Basic("adm"), R"({"id":"sh","storage":"st","path":"sh"})",
                   "Brimlet-Mkdir: true\r\n");
  ASSERT_EQ(share.status, 200) << share.body;
  EXPECT_TRUE(Has("data/st/sh/.brimlet/sh/trash/"));
  // A regular user's share gets a folder of its own, made at once.
  Reply own = Do("POST", "/shares", Basic("reg"), R"({"id":"mine","storage":"st"})");
  ASSERT_EQ(own.status, 200) << own.body;
  const std::string own_path = json::parse(own.body).value("path", "");
  EXPECT_TRUE(Has("data/st/" + own_path + "/.brimlet/mine/trash/")) << own_path;
  // A change re-checks the folder, signed with the stored secret.
  Reply tagged = Do("PUT", "/shares/sh", Basic("adm"), R"({"tags":"x"})");
  EXPECT_EQ(tagged.status, 200) << tagged.body;
  // A file where the share's folder should be.
  srv_->PutObject("bkt", "data/st/f", "x");
  Reply onfile = Do("POST", "/shares", Basic("adm"), R"({"id":"f","storage":"st","path":"f"})");
  EXPECT_EQ(onfile.status, 400) << onfile.body;
  EXPECT_EQ(Message(onfile), "not a directory");

  EXPECT_EQ(replies_.find(testing::kS3TestSecret), std::string::npos);
  EXPECT_EQ(LogText().find(testing::kS3TestSecret), std::string::npos);
}

// A change keeps the credentials of the record it changes when it brings
// none, and only those.
TEST_F(S3Routes, PutKeepsTheStoredSecretsOfTheRecordItChanges) {
  ASSERT_EQ(Do("POST", "/storages", Basic("adm"), S3Body("a", "/a").dump(), "Brimlet-Mkdir: yes\r\n").status, 200);
  ASSERT_EQ(Do("POST", "/storages", Basic("adm"), S3Body("b", "/b", kOtherKey, kOtherSecret).dump(),
               "Brimlet-Mkdir: yes\r\n")
                .status,
            200);

  Reply tags = Do("PUT", "/storages/a", Basic("adm"), R"({"tags":"t"})");
  EXPECT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(StoredSecret("a"), testing::kS3TestSecret);
  // A new store part without a secret: the root is checked with the kept
  // one, and the record keeps it.
  Reply moved = Do("PUT", "/storages/a", Basic("adm"), S3Body("a", "/a2", testing::kS3TestKey, "").dump(),
                   "Brimlet-Mkdir: yes\r\n");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(Has("a2/.brimlet/a/"));
  EXPECT_EQ(StoredSecret("a"), testing::kS3TestSecret);
  // A secret that does not sign changes nothing.
  Reply bad = Do("PUT", "/storages/a", Basic("adm"), S3Body("a", "/a2", testing::kS3TestKey, "bad").dump());
  EXPECT_NE(bad.status, 200) << bad.body;
  EXPECT_EQ(StoredSecret("a"), testing::kS3TestSecret);
  // New credentials are the record's from then on; a later change without
  // any keeps those, not the first ones nor another record's.
  ASSERT_EQ(Do("PUT", "/storages/a", Basic("adm"), S3Body("a", "/a2", kOtherKey, kOtherSecret).dump()).status, 200);
  EXPECT_EQ(StoredSecret("a"), kOtherSecret);
  Reply again = Do("PUT", "/storages/a", Basic("adm"), S3Body("a", "/a2", kOtherKey, "").dump());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(StoredSecret("a"), kOtherSecret);
  EXPECT_EQ(Do("PUT", "/storages/b", Basic("adm"), R"({"tags":"u"})").status, 200);
  EXPECT_EQ(StoredSecret("b"), kOtherSecret);
  // Changed to a key of its own with no secret: the stored one does not
  // sign for it, and the change is refused.
  Reply swapped = Do("PUT", "/storages/b", Basic("adm"), S3Body("b", "/b", testing::kS3TestKey, "").dump());
  EXPECT_NE(swapped.status, 200) << swapped.body;
  EXPECT_EQ(StoredSecret("b"), kOtherSecret);

  Reply got = Do("GET", "/storages/a", Basic("adm"));
  ASSERT_EQ(got.status, 200);
  for (const char* secret : {testing::kS3TestSecret, kOtherSecret}) {
    EXPECT_EQ(replies_.find(secret), std::string::npos) << secret;
    EXPECT_EQ(LogText().find(secret), std::string::npos) << secret;
  }
}

TEST_F(S3Routes, FileRoutesWorkOnAnS3Share) {
  MakeShare();
  if (HasFatalFailure()) return;
  const std::string sh = "Brimlet-Share: sh\r\n";
  // More than one part of the streaming upload.
  const std::string big = Patterned(6 * 1024 * 1024 + 123);
  Reply up = Do("PUT", "/files/a.bin", Basic("adm"), big, sh);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "");
  EXPECT_TRUE(Data("data/st/sh/a.bin") == big);
  Reply again = Do("PUT", "/files/a.bin", Basic("adm"), "new", sh);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Message(again), "file exists");
  EXPECT_EQ(Do("PUT", "/files/small", Basic("adm"), "old", sh).status, 200);
  EXPECT_EQ(Do("PUT", "/files/small", Basic("adm"), "newer", sh + "Brimlet-Overwrite: true\r\n").status, 200);
  EXPECT_EQ(Data("data/st/sh/small"), "newer");

  Reply whole = Do("GET", "/files/a.bin?accept=application/octet-stream", Basic("adm"), "", sh);
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big);
  Reply part = Do("GET", "/files/a.bin?accept=text/plain", Basic("adm"), "", sh + "Range: bytes=100-199\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(100, 100));
  EXPECT_EQ(part.Get("content-type"), "text/plain");
  Reply head = Do("HEAD", "/files/a.bin", Basic("adm"), "", sh);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("brimlet-file-type"), "file");

  Reply stat = Do("GET", "/files/a.bin", Basic("adm"), "", sh);
  ASSERT_EQ(stat.status, 200) << stat.body;
  json one = json::parse(stat.body);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value("size", 0), static_cast<int64_t>(big.size()));

  // Create, link and meta.
  EXPECT_EQ(Do("POST", "/files", Basic("adm"), R"({"path":"d","type":"folder"})", sh).status, 200);
  EXPECT_TRUE(Has("data/st/sh/d/"));
  EXPECT_EQ(Do("POST", "/files", Basic("adm"), R"({"path":"d","type":"folder"})", sh).status, 409);
  EXPECT_EQ(Do("POST", "/files", Basic("adm"), R"({"path":"d/e.txt","type":"file"})", sh).status, 200);
  EXPECT_EQ(Data("data/st/sh/d/e.txt"), "");
  EXPECT_EQ(Do("POST", "/files", Basic("adm"), R"({"path":"l","type":"link","target":"a.bin"})", sh).status, 200);
  EXPECT_EQ(Do("POST", "/meta", Basic("adm"), R"({"path":"a.bin","meta":{"b":"2","a":"1"}})", sh).status, 200);
  Reply meta = Do("GET", "/meta/a.bin", Basic("adm"), "", sh);
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(meta.body, "{\"a\":\"1\",\"b\":\"2\"}\n");
  EXPECT_EQ(Do("GET", "/meta/small", Basic("adm"), "", sh).body, "{}\n");

  Reply list = Do("GET", "/files/", Basic("adm"), "", sh);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Get("brimlet-file-type"), "folder");
  EXPECT_EQ(list.Get("x-total-count"), "-1");
  std::set<std::string> names;
  for (const auto& e : json::parse(list.body)) names.insert(e.value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{"a.bin", "d", "l", "small"}));
  // With the objects' own details the link shows as one.
  Reply detailed = Do("GET", "/files/?Brimlet-With=meta", Basic("adm"), "", sh);
  ASSERT_EQ(detailed.status, 200) << detailed.body;
  bool link_seen = false;
  for (const auto& e : json::parse(detailed.body)) {
    if (e.value("name", "") == "l") link_seen = e.value("type", "") == "link";
  }
  EXPECT_TRUE(link_seen) << detailed.body;
  // Pages of one until one comes back empty: the hidden folder, listed
  // first by the store, takes no page of its own.
  std::set<std::string> paged;
  std::string next;
  for (int i = 0; i < 10; ++i) {
    Reply page = Do("GET", "/files/?limit=1", Basic("adm"), "",
                    sh + (next.empty() ? "" : "Brimlet-Next-Token: " + next + "\r\n"));
    ASSERT_EQ(page.status, 200) << page.body;
    if (page.Get("x-count") == "0") break;
    EXPECT_EQ(page.Get("x-count"), "1");
    for (const auto& e : json::parse(page.body)) paged.insert(e.value("name", ""));
    next = page.Get("brimlet-next-token");
    if (next.empty()) break;
  }
  EXPECT_EQ(paged, names);

  // Multipart parts into a folder; the usage of an S3 upload names no
  // channel.
  while (httpUsageQueue().Len() > 0) (void)httpUsageQueue().Pop(false);
  const std::string mp =
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x/y/z\"\r\n\r\nzz\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"g\"; filename=\"w\"\r\n\r\nwww\r\n--XX--\r\n";
  Reply multi = Do("PUT", "/files/d/", Basic("adm"), mp, sh + "Content-Type: multipart/form-data; boundary=XX\r\n");
  EXPECT_EQ(multi.status, 200) << multi.body;
  EXPECT_EQ(Data("data/st/sh/d/z"), "zz");
  EXPECT_EQ(Data("data/st/sh/d/w"), "www");
  auto usage = httpUsageQueue().Pop(false);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->Throughput, 2);
  EXPECT_EQ(usage->ChannelID, "");

  // A folder goes as a stream of its entries, the progress last.
  Reply tree = Do("DELETE", "/files/d/", Basic("adm"), "", sh);
  EXPECT_EQ(tree.status, 200) << tree.body;
  ASSERT_FALSE(tree.body.empty());
  std::vector<std::string> lines;
  for (size_t i = 0, j; (j = tree.body.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(tree.body.substr(i, j - i));
  ASSERT_GE(lines.size(), 2u) << tree.body;
  EXPECT_TRUE(json::parse(lines.back(), nullptr, false).contains("entries")) << lines.back();
  EXPECT_EQ(tree.body.find("\"error\""), std::string::npos) << tree.body;
  for (const auto& k : srv_->Keys("bkt")) EXPECT_NE(k.rfind("data/st/sh/d/", 0), 0u) << k;

  // A file and its meta object go together.
  EXPECT_EQ(Do("DELETE", "/files/a.bin", Basic("adm"), "", sh).status, 200);
  EXPECT_FALSE(Has("data/st/sh/a.bin"));
  EXPECT_FALSE(Has("data/st/sh/.brimlet/sh/.meta/a.bin"));
  EXPECT_EQ(Do("GET", "/files/a.bin", Basic("adm"), "", sh).status, 404);
  EXPECT_EQ(LogText().find(testing::kS3TestSecret), std::string::npos);
}

// A storage at the bucket's root, reached without a share: keys carry no
// leading "/".
// A whole-file download reads the object as the reader asks for it: one
// ranged GetObject per read, in order and without a gap or an overlap, each
// answer read to its end, so that the store's connection stays for the next
// read. A read taking the whole object at once would hold it in memory; an
// answer left unread would cost a connection per read.
TEST_F(S3Routes, WholeDownloadIsOneRangedGetPerRead) {
  MakeShare();
  if (HasFatalFailure()) return;
  const std::string sh = "Brimlet-Share: sh\r\n";
  const std::string big = Patterned(3 * 1024 * 1024 + 123);
  ASSERT_EQ(Do("PUT", "/files/r.bin", Basic("adm"), big, sh).status, 200);

  for (const std::string& method : {std::string("GET"), std::string("HEAD")}) {
    SCOPED_TRACE(method);
    srv_->ClearLog();
    const int64_t conns = srv_->Connections();
    Reply whole = Do(method, "/files/r.bin?accept=application/octet-stream", Basic("adm"), "", sh);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Get("content-length"), std::to_string(big.size()));
    const auto gets = srv_->Log("GetObject");
    if (method == "HEAD") {
      EXPECT_TRUE(gets.empty()) << gets.size() << " reads for a HEAD";
      continue;
    }
    EXPECT_TRUE(whole.body == big) << whole.body.size() << " bytes";
    // Several reads, each a range of its own.
    ASSERT_GE(gets.size(), 2u);
    int64_t next = 0;
    size_t widest = 0;
    for (const auto& g : gets) {
      ASSERT_EQ(g.key, "data/st/sh/r.bin");
      EXPECT_EQ(g.status, 206);
      auto rg = g.headers.find("range");
      ASSERT_NE(rg, g.headers.end()) << "an unranged GetObject";
      long long from = -1, to = -1;
      ASSERT_EQ(std::sscanf(rg->second.c_str(), "bytes=%lld-%lld", &from, &to), 2) << rg->second;
      EXPECT_EQ(from, next) << rg->second;
      EXPECT_GE(to, from) << rg->second;
      widest = std::max(widest, static_cast<size_t>(to - from + 1));
      next = to + 1;
    }
    EXPECT_EQ(next, static_cast<int64_t>(big.size()));
    // No read asks for more than a read's buffer.
    EXPECT_LT(widest, big.size() / 2);
    EXPECT_LE(srv_->Connections() - conns, 1) << "answers left unread for " << gets.size() << " reads";
  }
}

TEST_F(S3Routes, FileRoutesAtTheBucketRoot) {
  Reply st = Do("POST", "/storages", Basic("adm"), S3Body("top", "/").dump());
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_TRUE(Has(".brimlet/top/"));
  const std::string h = "Brimlet-Storage: top\r\n";
  EXPECT_EQ(Do("PUT", "/files/f.txt", Basic("adm"), "abc", h).status, 200);
  EXPECT_EQ(Data("f.txt"), "abc");
  EXPECT_EQ(Do("PUT", "/files/", Basic("adm"), "abc", h).status, 400);
  Reply down = Do("GET", "/files/f.txt?accept=text/plain", Basic("adm"), "", h);
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, "abc");
  EXPECT_EQ(Do("GET", "/files/?accept=text/plain", Basic("adm"), "", h).status, 400);
  Reply stat = Do("GET", "/files/f.txt", Basic("adm"), "", h);
  ASSERT_EQ(stat.status, 200) << stat.body;
  EXPECT_EQ(json::parse(stat.body)[0].value("name", ""), "f.txt");
  Reply root = Do("GET", "/files", Basic("adm"), "", h);
  EXPECT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(root.Get("brimlet-file-type"), "folder");
  EXPECT_EQ(Do("POST", "/files", Basic("adm"), R"({"path":"d","type":"folder"})", h).status, 200);
  EXPECT_TRUE(Has("d/"));
  Reply list = Do("GET", "/files/", Basic("adm"), "", h);
  ASSERT_EQ(list.status, 200) << list.body;
  std::set<std::string> names;
  for (const auto& e : json::parse(list.body)) names.insert(e.value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{"d", "f.txt"}));
  EXPECT_EQ(Do("DELETE", "/files/f.txt", Basic("adm"), "", h).status, 200);
  EXPECT_FALSE(Has("f.txt"));
  for (const auto& k : srv_->Keys("bkt")) EXPECT_NE(k.front(), '/') << k;
}

// Delete jobs on a storage at the bucket's root name keys without a
// leading "/", for a file and for a folder.
TEST_F(S3Routes, DeleteJobsAtTheBucketRoot) {
  Reply st = Do("POST", "/storages", Basic("adm"), S3Body("top", "/").dump());
  ASSERT_EQ(st.status, 200) << st.body;
  const std::string h = "Brimlet-Storage: top\r\n";
  for (const char* k : {"f.txt", "d/x", "d/y/z", "keep"}) {
    ASSERT_EQ(Do("PUT", std::string("/files/") + k, Basic("adm"), "abc", h + "Brimlet-Mkdir: yes\r\n").status, 200) << k;
  }
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{{"file", "/f.txt"}, {"folder", "/d/"}}) {
    Reply posted = Do("POST", "/jobs", Basic("adm"),
                      json{{"id", id}, {"spec", {{"action", "delete"}, {"storage", "top"}, {"path", path}}}}.dump(),
                      "Content-Type: application/json\r\n");
    ASSERT_EQ(posted.status, 200) << posted.body;
    auto queued = db::GetFilesJobFromDB("d", id, true);
    ASSERT_TRUE(queued.ok()) << queued.error();
    (void)deleteFiles(*queued);
    auto done = db::GetFilesJobFromDB("d", id, false);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(db::TransferStatus(done->Status), db::TransferStatus::kCompleted) << id;
    EXPECT_EQ(done->Err, "") << id;
  }
  EXPECT_FALSE(Has("f.txt"));
  EXPECT_FALSE(Has("d/x"));
  EXPECT_FALSE(Has("d/y/z"));
  EXPECT_TRUE(Has("keep"));
}

// An upload that fails leaves nothing under its name and no upload open;
// one that replaced a file leaves the old content.
TEST_F(S3Routes, FailedUploadsLeaveNoObject) {
  MakeShare();
  if (HasFatalFailure()) return;
  const std::string sh = "Brimlet-Share: sh\r\n";
  std::string big(6 * 1024 * 1024, 'b');
  srv_->AddFault({.op = "UploadPart", .kind = testing::S3Fault::kStatus, .times = -1, .status = 400,
                  .code = "InvalidPart"});
  Reply failed = Do("PUT", "/files/big", Basic("adm"), big, sh);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_FALSE(Has("data/st/sh/big"));
  EXPECT_EQ(srv_->Uploads(), 0u) << "the parts sent are dropped";
  srv_->PutObject("bkt", "data/st/sh/kept", "old");
  Reply over = Do("PUT", "/files/kept", Basic("adm"), big, sh + "Brimlet-Overwrite: true\r\n");
  EXPECT_EQ(over.status, 500) << over.body;
  EXPECT_EQ(Data("data/st/sh/kept"), "old");
  srv_->ClearFaults();

  // A client that leaves half way.
  {
    RawClient c(served_.serving->Port());
    ASSERT_TRUE(c.Send("PUT /files/half HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm") + "\r\n" + sh +
                       "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, big.size() / 2)));
  }
  EXPECT_TRUE(brimlet::testing::Eventually(
      [&] { return served_.serving->S().RunningHandlers() == 0 && srv_->Uploads() == 0; }));
  // An absence: the half body must not land later either. A slow server
  // only makes this look shorter, it cannot fail a sound one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Has("data/st/sh/half"));
  EXPECT_EQ(srv_->Uploads(), 0u);
}

// The independent peer: a storage and a share made there, a file up and
// down again.
class S3PeerRoutes : public db::storetest::StoreTest {};

TEST_F(S3PeerRoutes, StorageShareAndFileOverTheIndependentPeer) {
  auto peer = testing::S3Peer::Start({"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  ASSERT_TRUE(db::storetest::PostTestUser("adm", "d", db::UserRole::kAdmin, kPassword).ok());
  auto served = ServeRoutes();
  ASSERT_TRUE(served.ok()) << served.error();
  http::testing::Serving& serving = *served->serving;
  auto run = [&](const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& headers = "") {
    RawClient c(serving.Port(), 30000);
    auto r = c.Do(method + " " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm") + "\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return r ? *r : Reply{};
  };
  json store = {{"endpoint", (*peer)->Endpoint()}, {"bucket", "bkt"}, {"path", "/root"},
                {"access_key", testing::kS3PeerKey}, {"access_key_secret", testing::kS3PeerSecret}};
  Reply st = run("POST", "/storages", json{{"id", "st"}, {"type", "s3"}, {"store", store}}.dump(),
                 "Brimlet-Mkdir: yes\r\n");
  ASSERT_EQ(st.status, 200) << st.body;
  Reply sh = run("POST", "/shares", R"({"id":"sh","storage":"st","path":"sh"})", "Brimlet-Mkdir: yes\r\n");
  ASSERT_EQ(sh.status, 200) << sh.body;
  std::string content(6 * 1024 * 1024 + 5, 'p');
  content[12345] = 'q';
  EXPECT_EQ(run("PUT", "/files/f", content, "Brimlet-Share: sh\r\n").status, 200);
  Reply down = run("GET", "/files/f?accept=application/octet-stream", "", "Brimlet-Share: sh\r\n");
  EXPECT_EQ(down.status, 200);
  EXPECT_TRUE(down.body == content);
  Reply list = run("GET", "/files/", "", "Brimlet-Share: sh\r\n");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"f\""), std::string::npos) << list.body;
}

}  // namespace
}  // namespace brimlet::restful
