// What transfers leave outside the store, once they end for good: the
// real routes on loopback, the real store, the project's S3 server and a
// local share on disk. Unfinished multipart uploads and the folders of
// partial files go with a transfer deleted through the API or by the
// retention pass; a transfer still stored keeps them for its re-run.
#include "restful/leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "db/operator.h"
#include "db/session.h"
#include "db/storage.h"
#include "db/transfer_ops.h"
#include "db/transfer_sweep.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/serving_testing.h"
#include "structs/encoding.h"
#include "testing/helpers.h"
#include "testing/s3_server.h"
#include "testing/user_testing.h"
#include "xfer/s3/client.h"
#include "xfer/s3/s3.h"

namespace brimlet::restful {
namespace {

namespace fs = std::filesystem;
using http::testing::RawClient;
using http::testing::Reply;
using nlohmann::json;

constexpr const char* kPassword = "right-pw";

std::string Basic(const std::string& u) { return "Basic " + structs::Base64StdEncode(u + ":" + kPassword); }

class TransferLeftovers : public db::storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    (void)db::InstallOperator(db::NewETCDDBOperatorImpl());
    auto srv = testing::S3Server::Start();
    ASSERT_TRUE(srv.ok()) << srv.error();
    srv_ = std::move(*srv);
    srv_->CreateBucket("bkt");
    ASSERT_TRUE(db::storetest::PostTestUser("adm", "d", db::UserRole::kAdmin, kPassword).ok());
    ASSERT_TRUE(db::storetest::PostTestLocalStorage("disk", "d", tmp_.path(), "adm").ok());
    auto served = ServeRoutes();
    ASSERT_TRUE(served.ok()) << served.error();
    served_ = std::move(*served);
    json s3 = {{"id", "s3"},
               {"type", "s3"},
               {"store",
                {{"endpoint", srv_->Endpoint()},
                 {"bucket", "bkt"},
                 {"path", "/data/s3"},
                 {"access_key", testing::kS3TestKey},
                 {"access_key_secret", testing::kS3TestSecret}}}};
    ASSERT_EQ(Do("POST", "/storages", s3.dump(), "Brimlet-Mkdir: yes\r\n").status, 200);
    ASSERT_EQ(Do("POST", "/shares", R"({"id":"up","storage":"s3","path":"up"})", "Brimlet-Mkdir: yes\r\n").status,
              200);
    ASSERT_EQ(Do("POST", "/shares", R"({"id":"loc","storage":"disk","path":"loc"})", "Brimlet-Mkdir: yes\r\n")
                  .status,
              200);
  }
  void TearDown() override {
    served_.serving.reset();
    srv_.reset();
    StoreTest::TearDown();
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& headers = "") {
    RawClient c(served_.serving->Port(), 30000);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + Basic("adm") + "\r\n";
    req += headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = c.Do(req);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : Reply{};
  }

  // A download into the share, posted through the API and then aborted,
  // as a killed run ends: the transfer's id.
  std::string Aborted(const std::string& share, int parallel) {
    json t = {{"spec",
               {{"action", "download"},
                {"parallel", parallel},
                {"source", {{"token", "Basic eDp5"}, {"paths", {"big"}}}},
                {"dest", {{"share", share}, {"path", "in"}}},
                {"remote_address", "127.0.0.1:1"}}}};
    Reply posted = Do("POST", "/transfers", t.dump());
    EXPECT_EQ(posted.status, 200) << posted.body;
    const std::string id = json::parse(posted.body, nullptr, false).value("id", "");
    Reply abort = Do("PUT", "/transfers/" + id, R"({"status":"aborted"})");
    EXPECT_EQ(abort.status, 204) << abort.body;
    return id;
  }

  // An unfinished multipart upload of the object below the share, its id
  // stored for the transfer as the S3 writer stores it.
  std::string Unfinished(const std::string& transfer_id, const std::string& path) {
    auto st = db::GetStorageFromDBByDomain("d", "s3", true);
    EXPECT_TRUE(st.ok()) << st.error();
    db::S3Storage part = *st->S3();
    auto client = xfer::s3::NewS3(*st, part);
    EXPECT_TRUE(client.ok()) << client.error();
    auto made = (*client)->CreateMultipartUpload("bkt", "data/s3/up/" + path, {});
    EXPECT_FALSE(made.error) << made.error.Text();
    db::TransferFile f;
    f.Path = path;
    f.TransferID = transfer_id;
    f.Domain = "d";
    f.Createdby = "adm";
    f.UploadID = made.value;
    auto posted = db::PostUploadID(f);
    EXPECT_TRUE(posted.ok() && *posted) << posted.error();
    return made.value;
  }

  std::set<std::string> AbortedUploads() const {
    std::set<std::string> out;
    for (const auto& r : srv_->Log("AbortMultipartUpload")) {
      if (r.status / 100 == 2) out.insert(r.query.at("uploadId"));
    }
    return out;
  }

  std::string Partials() const { return tmp_.Join("loc/.brimlet/loc/.partials"); }
  // A session folder holding one partial file.
  void Partial(const std::string& session_folder) const {
    fs::create_directories(Partials() + "/" + session_folder + "/in");
    tmp_.Write("loc/.brimlet/loc/.partials/" + session_folder + "/in/big", "some bytes");
  }
  bool Has(const std::string& session_folder) const { return fs::exists(Partials() + "/" + session_folder); }

  brimlet::testing::TempDir tmp_{"leftovers"};
  std::unique_ptr<testing::S3Server> srv_;
  ServedRoutes served_;
};

// A DELETE through the API: the transfer's unfinished uploads are aborted
// and its session folders of partial files removed; another transfer's,
// still stored (and so able to run again), and what the system did not
// make stay. The retention pass, once that one is due, takes its own.
TEST_F(TransferLeftovers, GoWithTheTransferDeletedOrRetired) {
  const std::string up_gone = Aborted("up", 2), up_kept = Aborted("up", 2);
  const std::string loc_gone = Aborted("loc", 4), loc_kept = Aborted("loc", 4);
  const std::string u1 = Unfinished(up_gone, "in/big"), u2 = Unfinished(up_gone, "in/d/other");
  const std::string u3 = Unfinished(up_kept, "in/big");
  ASSERT_EQ(srv_->Uploads(), 3u);
  for (const std::string& id : {loc_gone, loc_kept}) {
    Partial("se." + id + ".0");
    Partial("se." + id + ".1");
    Partial("se." + id + ".1.done");
  }
  Partial("se." + loc_gone + ".x");  // not a session's
  Partial("mine");

  for (const std::string& id : {up_gone, loc_gone}) {
    Reply del = Do("DELETE", "/transfers/" + id);
    ASSERT_EQ(del.status, 200) << del.body;
  }
  EXPECT_EQ(AbortedUploads(), (std::set<std::string>{u1, u2}));
  EXPECT_EQ(srv_->Uploads(), 1u);
  for (const char* f : {".0", ".1", ".1.done"}) {
    EXPECT_FALSE(Has("se." + loc_gone + f)) << f;
    EXPECT_TRUE(Has("se." + loc_kept + f)) << f;
  }
  EXPECT_TRUE(Has("se." + loc_gone + ".x"));
  EXPECT_TRUE(Has("mine"));

  // Retention, a month and a day on: the rest of the transfers go, with
  // what they left.
  const structs::Time later = structs::Time::Now().Add(std::chrono::hours(24 * 32));
  auto pass = db::CleanCompletedTransfers("", 0, [&] { return later; });
  ASSERT_TRUE(pass.ok()) << pass.error();
  ASSERT_EQ(db::GetTransferFromDB("d", up_kept, false).code(), 404);
  EXPECT_EQ(AbortedUploads(), (std::set<std::string>{u1, u2, u3}));
  EXPECT_EQ(srv_->Uploads(), 0u);
  for (const char* f : {".0", ".1", ".1.done"}) EXPECT_FALSE(Has("se." + loc_kept + f)) << f;
  EXPECT_TRUE(Has("se." + loc_gone + ".x"));
  EXPECT_TRUE(Has("mine"));
}

// A node that was down while its transfer was removed finds the folders
// later: removed once idle and without a stored transfer; a stored
// transfer's, and one still being written, stay.
TEST_F(TransferLeftovers, NodeSweepTakesPartialsOfTransfersNoLongerStored) {
  const std::string kept = Aborted("loc", 2);
  Partial("se." + kept + ".0");
  Partial("se.tr.gone-while-down.0");
  Partial("se.tr.gone-while-down.1.done");
  Partial("se.tr.still-writing.1");
  Partial("se.tr.x");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  for (const auto& e : fs::recursive_directory_iterator(Partials())) {
    if (e.path().string().find("still-writing") == std::string::npos) fs::last_write_time(e.path(), old);
  }
  for (const char* f : {"se.tr.gone-while-down.0", "se.tr.gone-while-down.1.done", "se.tr.x"}) {
    fs::last_write_time(Partials() + "/" + f, old);
  }
  fs::last_write_time(Partials() + "/se." + kept + ".0", old);

  EXPECT_EQ(SweepPartialLeftovers(std::chrono::hours(24)), 2);
  EXPECT_FALSE(Has("se.tr.gone-while-down.0"));
  EXPECT_FALSE(Has("se.tr.gone-while-down.1.done"));
  EXPECT_TRUE(Has("se." + kept + ".0"));
  EXPECT_TRUE(Has("se.tr.still-writing.1"));
  EXPECT_TRUE(Has("se.tr.x"));
}

}  // namespace
}  // namespace brimlet::restful
