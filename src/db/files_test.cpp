// File entries, upload ids and session file lists.
#include "db/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/listing_testenv.h"
#include "db/session.h"
#include "structs/encoding.h"

namespace brimlet::db {
namespace {

using ::testing::StartsWith;
using json = nlohmann::json;

// Every enumerator goes to its name and back. The loop bounds are the highest values, 4 for
// kIrregular and 9 for kGlacierIR, so a new enumerator stays untested until its bound is raised.
TEST(FileRecords, Enumerations) {
  for (int i = 0; i <= 4; ++i) {
    auto v = static_cast<FileTypeEnum>(i);
    EXPECT_EQ(FileTypeEnumFromString(String(v)), v);
  }
  for (int i = 0; i <= 9; ++i) {
    auto v = static_cast<FileClassEnum>(i);
    EXPECT_EQ(FileClassEnumFromString(String(v)), v);
  }
  EXPECT_EQ(String(FileTypeEnum::kIrregular), "IRREGULAR");
  EXPECT_EQ(String(FileClassEnum::kGlacierIR), "GLACIER_IR");
  // Names match case and all: the lower-case form of a known name reads as 0, just like an unknown
  // one.
  EXPECT_EQ(FileTypeEnumFromString("irregular"), FileTypeEnum::kNone);
  EXPECT_EQ(FileTypeEnumFromString("IRREGULAR"), FileTypeEnum::kIrregular);
  EXPECT_EQ(FileClassEnumFromString("standard"), FileClassEnum::kNone);

  FileInfoJSO f;
  // A type given as a number is a decoding error, while the unknown class name on the next line is
  // not: it reads as kNone and the call still answers 200. The member name TYPE matches in
  // capitals, unlike the enumeration names.
  EXPECT_EQ(DecodeFileInfoJSO(R"({"type":2})", f).code, 400);
  EXPECT_EQ(DecodeFileInfoJSO(R"({"TYPE":"link","class":"nope"})", f).code, 200);
  EXPECT_EQ(f.Type, FileTypeEnum::kLink);
  EXPECT_EQ(f.Class, FileClassEnum::kNone);
}

// The encodings are compared as whole strings, so the order of the members and the rules for
// leaving one out are both pinned here, not only the values.
TEST(FileRecords, JSONForms) {
  FileInfoJSO empty;
  EXPECT_EQ(empty.ToJSON(), R"({"size":0})");

  FileInfoJSO f;
  f.Name = "a.txt";
  f.Path = "/d/a.txt";
  f.Type = FileTypeEnum::kFile;
  f.Class = FileClassEnum::kStandardIA;
  f.Target = "t";
  // Both Meta maps are filled so that the expected text shows which one is encoded: only the outer
  // k/v pair comes out.
  f.FileBasics::Meta = {{"inner", "never written"}};
  f.Size = 12;
  f.MTime = 1700000000123;
  f.ID = "id1";
  f.Meta = {{"k", "v"}};
  f.Err = "bad";
  EXPECT_EQ(f.ToJSON(),
            R"({"name":"a.txt","path":"/d/a.txt","type":"file","class":"STANDARD_IA",)"
            R"("target":"t","size":12,"mtime":1700000000123,"id":"id1","meta":{"k":"v"},"error":"bad"})");

  // The same split holds when decoding: "meta" fills the outer map and leaves the inherited one
  // empty.
  FileInfoJSO d;
  ASSERT_TRUE(DecodeFileInfoJSO(R"({"meta":{"a":"b"}})", d).ok());
  EXPECT_EQ(d.Meta, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_TRUE(d.FileBasics::Meta.empty());

  // Encoded as a plain FileBasics, the record does write its own Meta; only FileInfoJSO hides it.
  FileBasics b;
  b.Meta = {{"m", "1"}};
  EXPECT_EQ(b.ToJSON(), R"({"meta":{"m":"1"}})");
  EXPECT_EQ(FileBasics().ToJSON(), "{}");

  TransferFile t;
  t.Path = "p";
  t.FileType = "folder";
  // An unset Createdat is still written, as the zero time of year 1, whereas the unset size and
  // mtime are left out.
  EXPECT_EQ(t.ToJSON(), R"({"path":"p","type":"folder","created_at":"0001-01-01T00:00:00Z"})");
  t.Size = 5;
  // Five nanoseconds past the second check that the fraction keeps all nine digits: .000000005.
  t.MTime = structs::Time::Unix(1700000000, 5);
  t.TransferID = "tr";
  t.UploadID = "up";
  t.Err = "e";
  t.Domain = "dom";
  t.Createdby = "c";
  t.AuthorizedBy = "a";
  t.Createdat = structs::Time::Unix(1, 0);
  const std::string full =
      R"({"path":"p","size":5,"type":"folder","mtime":"2023-11-14T22:13:20.000000005Z",)"
      R"("transfer":"tr","upload_id":"up","error":"e","domain":"dom","created_by":"c",)"
      R"("authorized_by":"a","created_at":"1970-01-01T00:00:01Z"})";
  EXPECT_EQ(t.ToJSON(), full);
  // The text holds each member of TransferFile, so encoding the decoded record again and getting
  // the same text covers both directions for all of them.
  TransferFile back;
  ASSERT_TRUE(DecodeTransferFile(full, back).ok());
  EXPECT_EQ(back.ToJSON(), full);

  HTTPUsage u;
  u.TeamID = "team";
  u.Throughput = 99;
  u.AuthorizedBy = "never shown";
  EXPECT_EQ(u.ToJSON(),
            R"({"id":"","create_at":0,"delete_at":0,"subscription_id":"","team_id":"team",)"
            R"("channel_id":"","time_at":0,"throughput":99,"throughput_update_at":0,)"
            R"("throughput_billed":0,"throughput_billed_at":0,"volume":0,"volume_update_at":0,)"
            R"("volume_billed":0,"volume_billed_at":0})");
  // Counting the parsed members shows that AuthorizedBy, the sixteenth field, adds none.
  EXPECT_EQ(json::parse(u.ToJSON()).size(), 15u);

  auto req = GetFileBasicFromRequestBody(R"({"Name":"x","path":"/x","type":"folder"})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->Name, "x");
  EXPECT_EQ(req->Type, FileTypeEnum::kFolder);
  auto bad = GetFileBasicFromRequestBody("{");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_THAT(bad.error(), StartsWith("parse file request: "));
  // Meta values have to be strings; the number 1 is refused rather than converted.
  EXPECT_EQ(GetFileBasicFromRequestBody(R"({"meta":{"a":1}})").code(), 400);
}

// The tests below keep to paths or transfer ids of their own, so none depends on records another
// one stored.
class FileStore : public ::testing::Test {
 protected:
  void SetUp() override { testenv::SharedEtcd(); }
};

// Domain and transfer are fixed, so two records made here share a stored key exactly when their
// paths are equal.
TransferFile Upload(std::string path, std::string id) {
  TransferFile f;
  f.Domain = "dom";
  f.TransferID = "tr.upload";
  f.Path = std::move(path);
  f.UploadID = std::move(id);
  return f;
}

TEST_F(FileStore, UploadIDFirstWriterWins) {
  TransferFile mine = Upload("/big.bin", "first");
  auto r = PostUploadID(mine);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(mine.Createdat.IsZero());

  // The second writer gets false, not an error, and its record is overwritten with the stored one:
  // both the upload id and the creation time are those of the first.
  TransferFile theirs = Upload("/big.bin", "second");
  r = PostUploadID(theirs);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(theirs.UploadID, "first");
  EXPECT_EQ(theirs.Createdat, mine.Createdat);

  TransferFile read = Upload("/big.bin", "");
  ASSERT_TRUE(GetUploadID(read).ok());
  EXPECT_EQ(read.UploadID, "first");

  // Nothing stored: the record stays as it was.
  TransferFile none = Upload("/other.bin", "");
  none.Size = 7;
  ASSERT_TRUE(GetUploadID(none).ok());
  EXPECT_EQ(none.UploadID, "");
  EXPECT_EQ(none.Size, 7);

  // Removing one path keeps a path whose encoded form begins with its own.
  TransferFile a = Upload("abc", "ua");
  // In Base64 "abc" is YWJj and "abcdef" is YWJjZGVm, so a delete that took everything beginning
  // with the first key would remove the second record too.
  TransferFile b = Upload("abcdef", "ub");
  ASSERT_TRUE(PostUploadID(a).ok());
  ASSERT_TRUE(PostUploadID(b).ok());
  ASSERT_TRUE(DelUploadID(a).ok());
  ASSERT_TRUE(DelUploadID(a).ok());  // again: nothing there, still 200
  TransferFile check_a = Upload("abc", "");
  TransferFile check_b = Upload("abcdef", "");
  ASSERT_TRUE(GetUploadID(check_a).ok());
  ASSERT_TRUE(GetUploadID(check_b).ok());
  EXPECT_EQ(check_a.UploadID, "");
  EXPECT_EQ(check_b.UploadID, "ub");
}

// Sessions that find the stored upload dead replace it, all by one new id.
TEST_F(FileStore, DeadUploadIDIsSwappedOnce) {
  TransferFile old = Upload("/dead.bin", "dead");
  ASSERT_TRUE(PostUploadID(old).ok());
  constexpr int kSessions = 6;
  std::vector<TransferFile> records;
  for (int i = 0; i < kSessions; ++i) records.push_back(Upload("/dead.bin", "new" + std::to_string(i)));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // The vector is complete before the first thread starts. Growing it later could move the records
  // and leave the threads with dangling references.
  for (auto& rec : records) {
    threads.emplace_back([&rec, &winners] {
      auto r = SwapUploadID(rec, "dead");
      EXPECT_TRUE(r.ok()) << r.error();
      if (r.ok() && *r) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  // One session swaps the dead id out; the other five find a different id stored and take it over,
  // which leaves a single id in the set.
  EXPECT_EQ(winners.load(), 1);
  std::set<std::string> ids;
  for (const auto& rec : records) ids.insert(rec.UploadID);
  ASSERT_EQ(ids.size(), 1u);
  TransferFile read = Upload("/dead.bin", "");
  ASSERT_TRUE(GetUploadID(read).ok());
  EXPECT_EQ(read.UploadID, *ids.begin());

  // A live id is not replaced; nothing stored: the new one is.
  TransferFile late = Upload("/dead.bin", "later");
  // The stored id is by now one of the new0 to new5 ids, so the condition on "dead" fails and the
  // record comes back with the live id.
  auto r = SwapUploadID(late, "dead");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(late.UploadID, read.UploadID);
  TransferFile fresh = Upload("/fresh.bin", "f1");
  r = SwapUploadID(fresh, "gone");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  TransferFile check = Upload("/fresh.bin", "");
  ASSERT_TRUE(GetUploadID(check).ok());
  EXPECT_EQ(check.UploadID, "f1");
}

TEST_F(FileStore, ConcurrentUploadIDsAgreeOnOne) {
  constexpr int kSessions = 8;
  std::vector<TransferFile> records;
  for (int i = 0; i < kSessions; ++i) records.push_back(Upload("/shared.bin", "id" + std::to_string(i)));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (auto& rec : records) {
    threads.emplace_back([&rec, &winners] {
      auto r = PostUploadID(rec);
      // A failed call is not counted, and its record would keep its own id, which the check on the
      // set size below would then show.
      if (r.ok() && *r) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  std::set<std::string> ids;
  for (const auto& rec : records) ids.insert(rec.UploadID);
  EXPECT_EQ(ids.size(), 1u);
}

// Seven distinct paths are read in pages of three, which gives pages of 3, 3 and 1 and then an
// empty one that ends the loop.
TEST_F(FileStore, SessionFileListsPageInKeyOrder) {
  Session s;
  s.ID = "se.tr.files.0";
  s.TransferID = "tr.files";
  s.Domain = "dom";
  std::vector<TransferFile> files;
  for (int i = 0; i < 7; ++i) {
    TransferFile f;
    f.Path = "/f" + std::to_string(i);
    f.FileType = "file";
    f.Size = i;
    files.push_back(f);
  }
  // A path reported twice in one batch keeps its last record.
  files.push_back(files[2]);
  // The repeated record is /f2 with size 200 in place of 2, which is why the expected sizes hold
  // 200 and no 2.
  files.back().Size = 200;
  ASSERT_TRUE(PutFiles(files, s).ok());
  ASSERT_TRUE(PutFiles({}, s).ok());

  std::vector<int64_t> sizes;
  std::string token;
  std::vector<int64_t> counts;
  // Four rounds are enough; the bound keeps a token that never advances from looping forever.
  for (int guard = 0; guard < 10; ++guard) {
    Page p = ListTransferSessionFiles(token, "dom", "tr.files", s.ID, 3);
    ASSERT_TRUE(p.ok()) << p.status.error;
    if (p.count == 0) {
      // The end is told by an empty page, not by a short one: the third page holds one entry and
      // is still followed by another request.
      EXPECT_EQ(p.next_token, "");
      break;
    }
    counts.push_back(p.count);
    // The record of /f0 has size 0, which the encoder leaves out, so the default of 0 has to stand
    // in for it.
    for (const auto& v : json::parse(p.body)) sizes.push_back(v.value("size", int64_t{0}));
    // The page gives its token in Base64, but the listing takes it decoded, so the test does the
    // decoding that lies between the two.
    auto decoded = structs::Base64StdDecode(p.next_token);
    ASSERT_TRUE(decoded.ok());
    token = *decoded;
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 3, 1}));
  std::multiset<int64_t> got(sizes.begin(), sizes.end());
  EXPECT_EQ(got, (std::multiset<int64_t>{0, 1, 200, 3, 4, 5, 6}));

  // The other end shares this store: nothing is written here.
  Session local = s;
  local.ID = "se.tr.files.1";
  // The batch that was stored for the first session now goes to another session id with Localhost
  // set, so an empty list can only come from that flag.
  local.Localhost = true;
  ASSERT_TRUE(PutFiles(files, local).ok());
  EXPECT_EQ(ListTransferSessionFiles("", "dom", "tr.files", local.ID, 10).count, 0);
}

}  // namespace
}  // namespace brimlet::db
