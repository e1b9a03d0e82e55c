/*
 * Drives the S3 storage back-end end to end against an in-process test server, and in one test
 * against a separate peer that botocore also reads. Small helpers build the storage record, the
 * bucket, the share and the file entry that a test needs. A test then calls the back-end and
 * checks three things: the result, the objects left in the bucket and the requests in the server's
 * log. The log and the injected faults belong to one server, so tests clear them before counting
 * requests. Writes go through open, WriteAt and Close, and a multipart object exists after the
 * Close that completes it.
 */
#include "xfer/s3/s3.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "db/session.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "testing/helpers.h"
#include "testing/s3_peer.h"
#include "testing/s3_server.h"

namespace brimlet::xfer::s3 {
namespace {

using testing::S3Fault;
using testing::S3Server;

// The defaults fit the in-process server; the credential and peer tests pass their own key and
// secret. Region is left unset, which ConstructorsAndScope relies on when it checks the signing
// region.
db::Storage Record(const std::string& endpoint, const std::string& root,
                   const std::string& key = testing::kS3TestKey,
                   const std::string& secret = testing::kS3TestSecret) {
  db::Storage s;
  s.ID = "sto";
  s.Domain = "dom";
  s.StoreType = settings::StorageTypeEnum::S3;
  db::S3Storage p;
  p.Endpoint = endpoint;
  p.Bucket = "bkt";
  p.Path = root;
  p.AccessKey = key;
  p.AccessKeySecret = db::SecretToken(secret);
  s.Store = p;
  return s;
}

db::Share ShareAt(const std::string& path) {
  db::Share sh;
  sh.ID = "sh";
  sh.Path = path;
  return sh;
}

// A test server with the bucket "bkt".
std::unique_ptr<S3Server> Bucket(testing::S3ServerOptions o = {}) {
  auto s = S3Server::Start(std::move(o));
  // EXPECT instead of ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  EXPECT_TRUE(s.ok()) << s.error();
  (*s)->CreateBucket("bkt");
  return std::move(s).value();
}

// Members are destroyed in reverse order, so this reference to the storage is dropped before the
// server it talks to stops.
struct Env {
  std::unique_ptr<S3Server> srv;
  std::shared_ptr<S3Storage> st;
};

// A bucket with the storage root "data" and the share "share" in it.
Env Open(testing::S3ServerOptions o = {}) {
  Env e;
  e.srv = Bucket(std::move(o));
  // An empty object whose key ends in a slash is a folder marker. The share folder has to exist
  // before the back-end is built, or construction reports 404.
  e.srv->PutObject("bkt", "data/", "");
  e.srv->PutObject("bkt", "data/share/", "");
  db::Share share = ShareAt("share");
  auto st = NewS3StorageWithDBResources(Record(e.srv->Endpoint(), "data"), &share);
  EXPECT_TRUE(st.ok()) << st.error();
  e.st = *st;
  // Construction itself sends requests for the scope check. Dropping them here lets a test count
  // just the requests it causes.
  e.srv->ClearLog();
  return e;
}

// Both helpers return views into the string, not copies: it must outlive the span and must not be
// resized meanwhile.
std::span<uint8_t> Bytes(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}
std::span<const uint8_t> CBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The size is what one session sends and the total is the whole file: a session that sends 36
// bytes of a 40-byte file uses Entry(36, 40). An empty upload id leaves it to OpenFileForWrite to
// start an upload when one is needed.
std::shared_ptr<S3FileInfo> Entry(int64_t size, int64_t total, std::string upload = "") {
  auto fi = std::make_shared<S3FileInfo>("f", "f");
  fi->SetSize(size);
  fi->SetTotalSize(total);
  fi->SetUploadID(std::move(upload));
  return fi;
}

// ---- construction -------------------------------------------------------------

TEST(S3Storage, ConstructorsAndScope) {
  auto srv = Bucket();
  auto& s = *srv;
  // Neither "data/" nor "data/share/" has a marker here, so the scope check has to accept a folder
  // that exists just as the prefix of a key.
  s.PutObject("bkt", "data/share/file", "x");

  auto none = NewStorage({});
  EXPECT_EQ(none.code(), 400);
  EXPECT_EQ(none.error(), "s3: no storage");

  auto rec = std::make_shared<db::Storage>(Record(s.Endpoint(), "data"));
  auto st = NewStorage({rec, std::make_shared<db::Share>(ShareAt("share")), nullptr, nullptr});
  ASSERT_TRUE(st.ok()) << st.error();
  // The root "data" and the share path "share" are joined into one key prefix. It ends in a slash,
  // so that a sibling such as "data/share2" does not match it.
  EXPECT_EQ((*st)->GetCD(), "data/share/");
  EXPECT_TRUE((*st)->IsShareDir());
  EXPECT_EQ((*st)->GetStoragePrefix(), "data/");
  EXPECT_EQ((*st)->GetDotKorvelPath(), "data/share/.brimlet");
  EXPECT_EQ((*st)->GetType(), settings::StorageTypeEnum::S3);
  // The record keeps its empty region; the requests sign for the default,
  // path style.
  const db::S3Storage* part = rec->S3();
  EXPECT_TRUE(part->Region.empty());
  EXPECT_EQ((*st)->StorePart().Region, "custom-signing-region");
  // Without this check the loop below would pass on an empty log.
  ASSERT_FALSE(s.Log().empty());
  for (const auto& e : s.Log()) {
    EXPECT_EQ(e.region, "custom-signing-region");
    // rfind(x, 0) == 0 is a starts-with test, used throughout these tests. Path style puts the
    // bucket first in the target: "/bkt/key" for an object, "/bkt?..." for a request on the bucket
    // itself.
    EXPECT_TRUE(e.target.rfind("/bkt/", 0) == 0 || e.target.rfind("/bkt?", 0) == 0) << e.target;
  }

  // A missing share folder: the back-end comes with 404.
  db::Share missing = ShareAt("nope");
  auto absent = NewS3StorageWithDBResources(*rec, &missing);
  EXPECT_EQ(absent.code(), 404);
  EXPECT_TRUE(absent.has_value());

  // A wrong secret: the scope check's HEAD names the refusal.
  auto wrong = NewS3StorageWithDBResources(Record(s.Endpoint(), "data", testing::kS3TestKey, "bad"), nullptr);
  EXPECT_EQ(wrong.code(), 500);
  EXPECT_NE(wrong.error().find("HeadObject /data: "), std::string::npos) << wrong.error();
  // An HTTP answer to HEAD has no body, so the store's own error code cannot arrive with it, and
  // the text has to come from the status 403.
  EXPECT_NE(wrong.error().find("Forbidden"), std::string::npos) << wrong.error();

  auto bad_endpoint = NewS3StorageWithDBResources(Record("ftp://x", "data"), nullptr);
  EXPECT_EQ(bad_endpoint.code(), 500);
  // The prefix tells which stage of construction failed: NewSession for the endpoint,
  // GetCredentials for the keys, HeadObject for the scope check.
  EXPECT_EQ(bad_endpoint.error().rfind("s3: NewSession : ", 0), 0u) << bad_endpoint.error();
}

TEST(S3Storage, CredentialsChosenInOrder) {
  auto srv = Bucket();
  auto& s = *srv;
  s.PutObject("bkt", "data/", "");
  // These variables send the AWS client's instance metadata and STS calls to the test server. They
  // have to be set before a back-end is built. The key variables are removed so that credentials
  // from the developer's shell cannot satisfy the default chain.
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", s.Endpoint().c_str(), 1);
  setenv("AWS_ENDPOINT_URL_STS", s.Endpoint().c_str(), 1);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");

  // Neither a role nor keys, and no instance role: GetCredentials fails.
  auto rec = Record(s.Endpoint(), "data", "", "");
  auto failed = NewS3StorageWithDBResources(rec, nullptr);
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.error().rfind("s3: GetCredentials : ", 0), 0u) << failed.error();
  // A missing role is final: one try (a token and the role list).
  EXPECT_EQ(s.Log("IMDS").size(), 2u);

  // The record is the same as in the failed attempt; the instance role alone makes the difference.
  s.SetInstanceRole("node-role");
  s.ClearLog();
  auto by_instance = NewS3StorageWithDBResources(rec, nullptr);
  ASSERT_TRUE(by_instance.ok()) << by_instance.error();
  EXPECT_FALSE(s.Log("IMDS").empty());
  // AWS gives temporary access keys the prefix ASIA, so this shows that the scope check was signed
  // with the role's keys and not with a static pair.
  EXPECT_EQ(s.Log("HeadObject").back().access_key.rfind("ASIA", 0), 0u);

  // A role and keys: the role is assumed (with the default credentials),
  // the static pair is not used.
  s.AllowRole("arn:aws:iam::1:role/b");
  auto both = Record(s.Endpoint(), "data");
  // S3() points into the record, so this edits the copy in place. The static keys from Record stay
  // set, and the role has to win over them.
  both.S3()->IAM = db::SecretToken(std::string("arn:aws:iam::1:role/b"));
  s.ClearLog();
  auto assumed = NewS3StorageWithDBResources(both, nullptr);
  ASSERT_TRUE(assumed.ok()) << assumed.error();
  EXPECT_EQ(s.Log("AssumeRole").size(), 1u);
  for (const auto& e : s.Log("HeadObject")) EXPECT_NE(e.access_key, testing::kS3TestKey);
  // The environment belongs to the whole process. Left set, the variables would send later tests
  // to a server that has stopped.
  unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  unsetenv("AWS_ENDPOINT_URL_STS");
}

TEST(S3Storage, BucketRootIsAFolder) {
  auto srv = Bucket();
  // With an empty root path and no share, the current folder is the empty prefix, which has no key
  // to look up but still has to count as a folder.
  auto st = NewS3StorageWithDBResources(Record(srv->Endpoint(), ""), nullptr);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ((*st)->GetCD(), "");
  EXPECT_TRUE((*st)->IsShareDir());
  EXPECT_EQ((*st)->GetCDFFI()->Type(), db::FileTypeEnum::kFolder);
  // Just below the root no parent is looked for.
  srv->ClearLog();
  EXPECT_TRUE((*st)->Mkdir("top", 0777, false).ok());
  // One request in total proves that no lookup came before the write. Deeper down, a non-recursive
  // Mkdir checks the parent first, as WritesObjectsFoldersAndLinks shows with its 404.
  ASSERT_EQ(srv->Log().size(), 1u);
  EXPECT_EQ(srv->Log()[0].op, "PutObject");
  EXPECT_EQ(srv->Log()[0].key, "top/");
}

// ---- entries ------------------------------------------------------------------

TEST(S3Storage, StatInThreeSteps) {
  // The steps are a HEAD of the key as given, a HEAD of the key with a slash added, and a listing
  // of that prefix. Each object below is found by one of these steps or tests how its metadata is
  // read.
  auto e = Open();
  auto& s = *e.srv;
  s.PutObject("bkt", "a/b/c", "x");
  s.PutObject("bkt", "m/", "");
  s.PutObject("bkt", "f", "12345", {{"brimlet-mtime", "2021-02-03T04:05:06.5Z"}}, "", structs::Time::Unix(100));
  s.PutObject("bkt", "l", "", {{"brimlet-symlink", "f"}});
  s.PutObject("bkt", "deep", "x", {}, "DEEP_ARCHIVE");
  s.PutObject("bkt", "ir", "x", {}, "GLACIER_IR");
  s.PutObject("bkt", "badtime", "abc", {{"brimlet-mtime", "yesterday"}}, "", structs::Time::Unix(200));

  // No object is named "a/b" or "a/b/". Just the listing step can find this folder, through the
  // key "a/b/c", and the returned path gains the slash.
  auto prefix_only = e.st->Stat("a/b");
  ASSERT_TRUE(prefix_only.ok()) << prefix_only.error();
  EXPECT_EQ((*prefix_only)->Path(), "a/b/");
  EXPECT_EQ((*prefix_only)->Name(), "b");
  EXPECT_TRUE((*prefix_only)->IsDir());
  EXPECT_EQ((*prefix_only)->Type(), db::FileTypeEnum::kFolder);

  s.ClearLog();
  auto marker = e.st->Stat("m");
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ((*marker)->Path(), "m/");
  // The HEAD of "m" fails and the HEAD of "m/" finds the marker, so the listing is not needed.
  EXPECT_EQ(s.Log("HeadObject").size(), 2u);
  EXPECT_TRUE(s.Log("ListObjectsV2").empty());

  auto file = e.st->Stat("f");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->Size(), 5);
  // The time in the metadata wins over the store's own: 2021-02-03T04:05:06.5Z is 1612325106.5
  // seconds. The store's time, 100 seconds, is still reported as the upload time.
  EXPECT_EQ((*file)->ModTime(), structs::Time::Unix(1612325106, 500000000).TimePoint());
  EXPECT_EQ(*(*file)->LastUploadedTime(), structs::Time::Unix(100).TimePoint());
  EXPECT_EQ((*file)->Class(), db::FileClassEnum::kStandard);  // none named
  EXPECT_EQ((*file)->Mode() & S_IFMT, static_cast<uint32_t>(S_IFREG));

  auto link = e.st->Stat("l");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ((*link)->Type(), db::FileTypeEnum::kLink);
  // The object body is empty. The size 1 matches the length of the target "f", as lstat reports it
  // for a symbolic link.
  EXPECT_EQ((*link)->Size(), 1);
  EXPECT_EQ((*link)->Mode() & S_IFMT, static_cast<uint32_t>(S_IFLNK));
  auto resolved = e.st->EvalSymlink("l");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->Path, "f");

  // Stat returns the general entry type, and Isirregular needs the S3 one, hence the cast. A
  // DEEP_ARCHIVE object must be restored before it can be read, while GLACIER_IR can be read at
  // once, so just the first is irregular.
  auto deep = std::dynamic_pointer_cast<const S3FileInfo>(*e.st->Stat("deep"));
  EXPECT_TRUE(deep->Isirregular());
  EXPECT_EQ(deep->Class(), db::FileClassEnum::kDeepArchive);
  auto ir = std::dynamic_pointer_cast<const S3FileInfo>(*e.st->Stat("ir"));
  EXPECT_FALSE(ir->Isirregular());

  auto missing = e.st->Stat("nothing/here");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_FALSE(missing.has_value());

  // A time that does not parse: the HeadObject error, the other fields set.
  auto bad = e.st->Head("badtime");
  EXPECT_EQ(bad.code(), 500);
  EXPECT_EQ(bad.error().rfind("HeadObject badtime: ", 0), 0u) << bad.error();
  // Unlike the 404 above, this error comes with a value, so a caller has to look at the status and
  // not merely at whether an entry is there.
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)->Size(), 3);
  EXPECT_EQ(*(*bad)->LastUploadedTime(), structs::Time::Unix(200).TimePoint());

  // A link loop ends.
  s.PutObject("bkt", "loop", "", {{"brimlet-symlink", "loop"}});
  EXPECT_EQ(e.st->EvalSymlink("loop").error(), "too many links");
  EXPECT_EQ(e.st->EvalSymlink("").error(), "empty path");
}

TEST(S3Storage, RetriesTransientFailuresOnly) {
  auto e = Open();
  // With times set to -1 the fault does not wear off, so each retry fails too, until ClearFaults.
  e.srv->AddFault({.op = "HeadObject", .kind = S3Fault::kDrop, .times = -1});
  auto t0 = std::chrono::steady_clock::now();
  auto r = e.st->Head("data/share/x");
  EXPECT_EQ(r.code(), 500);
  EXPECT_NE(r.error().find("RequestError"), std::string::npos) << r.error();
  // Three tries. libcurl itself sends a request once more, unseen by the
  // client, when a kept-alive connection turns out dead before any answer,
  // so the first try may reach the server twice.
  auto heads = e.srv->Log("HeadObject").size();
  EXPECT_TRUE(heads == 3u || heads == 4u) << heads;
  // Two waits lie between three tries. Together they must last at least 300 ms, which shows that
  // the client backs off instead of retrying at once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  e.srv->ClearFaults();
  e.srv->ClearLog();
  // A 404 is a proper answer from the store, not a transient failure, so a single request has to
  // settle it.
  EXPECT_EQ(e.st->Head("data/share/x").code(), 404);
  EXPECT_EQ(e.srv->Log("HeadObject").size(), 1u);
}

TEST(S3Storage, WritesObjectsFoldersAndLinks) {
  auto srv = Bucket();
  auto& s = *srv;
  s.PutObject("bkt", "data/share/", "");
  auto rec = Record(s.Endpoint(), "data");
  rec.S3()->Settings.AMZACL = "private";
  rec.S3()->Settings.AMZStorageClass = "STANDARD_IA";
  db::Share share = ShareAt("share");
  // The share settings are nested optionals, so each level has to be created before the one inside
  // it. The share sets an ACL but no storage class: its ACL must replace the storage's "private",
  // while STANDARD_IA still comes from the storage.
  share.Settings.Share.emplace();
  share.Settings.Share->AMZSettings.emplace();
  share.Settings.Share->AMZSettings->AMZACL = "bucket-owner-full-control";
  auto st = NewS3StorageWithDBResources(rec, &share);
  ASSERT_TRUE(st.ok()) << st.error();

  // The second of slack keeps the comparison below true even for a stamp cut to whole seconds.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto f = (*st)->Create("data/share/new", {});
  ASSERT_TRUE(f.ok()) << f.error();
  auto obj = s.GetObject("bkt", "data/share/new");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->headers["x-amz-acl"], "bucket-owner-full-control");
  EXPECT_EQ(obj->storage_class, "STANDARD_IA");
  // No time was passed to Create, so the stamp has to be the current time.
  auto stamped = structs::ParseRFC3339(obj->meta["brimlet-mtime"]);
  ASSERT_TRUE(stamped.ok()) << obj->meta["brimlet-mtime"];
  EXPECT_GE(stamped->TimePoint(), before);

  auto t = structs::Time::Unix(1700000000, 120000000).TimePoint();
  ASSERT_TRUE((*st)->Symlink("data/share/new", "data/share/ln", t).ok());
  obj = s.GetObject("bkt", "data/share/ln");
  // A link is an empty object; its target and time live in the metadata.
  EXPECT_EQ(obj->meta["brimlet-symlink"], "data/share/new");
  // The fraction loses its trailing zeros: 120000000 ns is written as ".12".
  EXPECT_EQ(obj->meta["brimlet-mtime"], "2023-11-14T22:13:20.12Z");
  // The ACL configured above is not sent with a link.
  EXPECT_TRUE(obj->headers.empty());

  // The recursive form writes a marker for each level, and that includes "data/", which had none
  // before this call.
  ASSERT_TRUE((*st)->Mkdir("data/share/x/y/z", 0777, true).ok());
  for (const char* k : {"data/", "data/share/", "data/share/x/", "data/share/x/y/", "data/share/x/y/z/"})
    EXPECT_TRUE(s.GetObject("bkt", k)) << k;
  auto no_parent = (*st)->Mkdir("data/share/none/sub", 0777, false);
  EXPECT_EQ(no_parent.code, 404);
  // The parent check ends in the listing step. The message shows "none/" and not
  // "data/share/none/", because the current folder is cut from paths in errors.
  EXPECT_EQ(no_parent.error, "ListObjectsV2 none/: file does not exist");
  EXPECT_TRUE((*st)->Mkdir("data/share/x/w", 0777, false).ok());
  EXPECT_TRUE(s.GetObject("bkt", "data/share/x/w/"));

  // Remove: not the current folder itself, nothing outside it.
  size_t keys = s.Keys("bkt").size();
  EXPECT_TRUE((*st)->Remove("").ok());
  EXPECT_TRUE((*st)->Remove((*st)->GetCD()).ok());
  // This key is inside the storage root but outside the share, and the share is the narrower
  // limit.
  auto out = (*st)->Remove("data/other");
  EXPECT_EQ(out.code, 400);
  EXPECT_EQ(out.error, "scope data/other: out of scope");
  EXPECT_EQ(s.Keys("bkt").size(), keys);
  EXPECT_TRUE((*st)->Remove("data/share/ln").ok());
  EXPECT_FALSE(s.GetObject("bkt", "data/share/ln"));

  // Empty folders: the marker alone.
  EXPECT_TRUE(*(*st)->IsDirEmpty("data/share/x/w/"));
  s.PutObject("bkt", "data/share/x/w/f", "1");
  // The folder's own marker comes back in a listing of its prefix, so the check has to look past
  // it: the marker alone means empty, and one more key does not.
  EXPECT_FALSE(*(*st)->IsDirEmpty("data/share/x/w/"));
}

TEST(S3Storage, RemoveRecursivelyStopsAtTheRoots) {
  auto srv = Bucket();
  auto& s = *srv;
  s.PutObject("bkt", "s/", "");
  db::Share share = ShareAt("s");
  auto st = NewS3StorageWithDBResources(Record(s.Endpoint(), ""), &share);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ((*st)->GetCD(), "s/");
  for (const char* k : {"s/x/", "s/x/y/", "s/x/y/f", "s/x/y/g"}) s.PutObject("bkt", k, "");
  // The root "x" is relative to the share folder "s/". After f, the walk upwards also deletes the
  // marker "s/x/y/", although g is still there, and stops at "s/x/". The folder y lives on as the
  // prefix of g's key.
  ASSERT_TRUE((*st)->RemoveRecursively("s/x/y/f", {"x"}).ok());
  EXPECT_EQ(s.Keys("bkt"), (std::vector<std::string>{"s/", "s/x/", "s/x/y/g"}));
  // Two roots in different folders: nothing outside both is touched.
  ASSERT_TRUE((*st)->RemoveRecursively("s/x/y/g", {"x", "z"}).ok());
  EXPECT_TRUE(s.GetObject("bkt", "s/x/y/g"));
  // An absent object counts as removed.
  EXPECT_TRUE((*st)->RemoveRecursively("s/x/gone", {"x"}).ok());
}

TEST(S3Storage, RenameCopiesWithTheMetadataThenRemoves) {
  Env e = Open();
  S3Server& s = *e.srv;
  // S3 has no rename, so the object is copied and the source deleted. The old time in the metadata
  // shows whether the copy carried it along or stamped a new one.
  s.PutObject("bkt", "data/share/t", "new", {{"brimlet-mtime", "2020-01-02T03:04:05Z"}});
  s.PutObject("bkt", "data/share/f", "old");
  Status kept = e.st->Rename("data/share/t", "data/share/f", false);
  // The last argument allows overwriting. Without it an existing target gives 409, and both
  // objects have to stay as they were.
  EXPECT_EQ(kept.code, 409) << kept.error;
  EXPECT_EQ(s.GetObject("bkt", "data/share/f")->data, "old");
  EXPECT_TRUE(s.GetObject("bkt", "data/share/t"));
  // The folder "d" has no marker and none is needed, since a key can be written below any prefix.
  ASSERT_TRUE(e.st->Rename("data/share/t", "data/share/d/f", false).ok());
  auto moved = s.GetObject("bkt", "data/share/d/f");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->data, "new");
  EXPECT_EQ(moved->meta["brimlet-mtime"], "2020-01-02T03:04:05Z");
  EXPECT_FALSE(s.GetObject("bkt", "data/share/t"));
  ASSERT_TRUE(e.st->Rename("data/share/d/f", "data/share/f", true).ok());
  EXPECT_EQ(s.GetObject("bkt", "data/share/f")->data, "new");
  EXPECT_EQ(e.st->Rename("data/share/gone", "data/share/x", true).code, 404);
  // Both ends are checked against the share: first the target is out of scope, then the source.
  EXPECT_EQ(e.st->Rename("data/share/f", "data/other", true).code, 400);
  EXPECT_EQ(e.st->Rename("data/other", "data/share/x", true).code, 400);
  // A copy the store refuses leaves the source where it was.
  s.AddFault({.op = "PutObject", .kind = S3Fault::kStatus, .times = -1, .status = 403, .code = "AccessDenied"});
  EXPECT_EQ(e.st->Rename("data/share/f", "data/share/g", true).code, 500);
  EXPECT_TRUE(s.GetObject("bkt", "data/share/f"));
  EXPECT_FALSE(s.GetObject("bkt", "data/share/g"));
}

// ---- listings ---------------------------------------------------------------------

TEST(S3Storage, ReadDirPages) {
  auto e = Open();
  auto& s = *e.srv;
  s.PutObject("bkt", "data/share/dir/", "");
  s.PutObject("bkt", "data/share/dir/b.txt", "bb", {{"brimlet-mtime", "2020-01-01T00:00:00Z"}}, "", structs::Time::Unix(5000));
  s.PutObject("bkt", "data/share/dir/a.txt", "a");
  s.PutObject("bkt", "data/share/dir/sub/x", "x");
  s.PutObject("bkt", "data/share/dir/ln", "", {{"brimlet-symlink", "data/share/dir/a.txt"}});

  s.ClearLog();
  auto page = e.st->ReadDir("data/share/dir", "", 10, false, false);
  // The last page carries its entries and the EOF status together, with code 200. A caller has to
  // take the entries before it stops.
  EXPECT_TRUE(partree::IsEOF(page.status())) << page.error();
  EXPECT_EQ(page.code(), 200);
  ASSERT_EQ(s.Log("ListObjectsV2").size(), 1u);
  // The limit is 10, but 11 keys are asked for: the folder's own marker sorts first, takes a place
  // on the first page and is dropped from the result.
  EXPECT_EQ(s.Log("ListObjectsV2")[0].query.at("max-keys"), "11");
  ASSERT_EQ(page->Entries.size(), 4u);
  // Folders come before files, although "sub/" sorts after "ln" as a key.
  EXPECT_EQ(page->Entries[0].Path, "data/share/dir/sub/");
  EXPECT_EQ(page->Entries[0].Type, db::FileTypeEnum::kFolder);
  EXPECT_EQ(page->Entries[1].Name, "a.txt");
  EXPECT_EQ(page->Entries[2].Name, "b.txt");
  // A listing holds no user metadata, so this is the store's time: 5000 seconds is 5000000
  // milliseconds. The 2020 time in the metadata stays unseen here.
  EXPECT_EQ(page->Entries[2].MTime, 5000000);
  EXPECT_EQ(page->Entries[2].Class, db::FileClassEnum::kStandard);
  EXPECT_EQ(page->Entries[3].Type, db::FileTypeEnum::kFile);  // no HEAD pass
  EXPECT_EQ(page->Total, -1);
  EXPECT_TRUE(page->Next.empty());

  // Pages of two: the marker is Base64 of the continuation token.
  auto first = e.st->ReadDir("data/share/dir/", "", 2, false, false);
  ASSERT_EQ(first.code(), 200);
  EXPECT_FALSE(partree::IsEOF(first.status()));
  ASSERT_FALSE(first->Next.empty());
  // ReadDir takes the raw token, so the caller decodes Next before handing it back.
  auto token = structs::Base64StdDecode(first->Next);
  ASSERT_TRUE(token.ok());
  s.ClearLog();
  auto second = e.st->ReadDir("data/share/dir/", *token, 2, false, false);
  // A continued listing starts after the marker, so no extra key is asked for.
  EXPECT_EQ(s.Log("ListObjectsV2")[0].query.at("max-keys"), "2");
  ASSERT_EQ(second.code(), 200);
  size_t total = first->Entries.size() + second->Entries.size();
  // The second page may already be the last. The sum has to be 4 whatever the number of pages, so
  // no entry is lost or repeated at a page border.
  while (!partree::IsEOF(second.status())) {
    token = structs::Base64StdDecode(second->Next);
    second = e.st->ReadDir("data/share/dir/", *token, 2, false, false);
    total += second->Entries.size();
  }
  EXPECT_EQ(total, 4u);

  // With metadata asked for: links and true times.
  db::Share share = ShareAt("share");
  auto rec = Record(s.Endpoint(), "data");
  rec.WithMeta = true;
  auto meta = NewS3StorageWithDBResources(rec, &share);
  ASSERT_TRUE(meta.ok());
  auto full = (*meta)->ReadDir("data/share/dir", "", 10, false, false);
  ASSERT_EQ(full->Entries.size(), 4u);
  // The time from the metadata, 2020-01-01 in milliseconds, now replaces the 5000000 of the plain
  // listing.
  EXPECT_EQ(full->Entries[2].MTime, structs::Time::Unix(1577836800).UnixMilli());
  EXPECT_EQ(full->Entries[3].Type, db::FileTypeEnum::kLink);
  EXPECT_EQ(full->Entries[3].Target, "data/share/dir/a.txt");

  auto gone = e.st->ReadDir("data/share/dir", "", 10, false, false);
  s.AddFault({.op = "ListObjectsV2", .kind = S3Fault::kStatus, .status = 404, .code = "NoSuchBucket"});
  auto failed = e.st->ReadDir("data/share/dir", "", 10, false, false);
  // The store's 404 for a missing bucket turns into 500, so that it is not mistaken for a missing
  // folder.
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.error().rfind("ListObjectsV2 data/share/dir/: ", 0), 0u) << failed.error();
}

TEST(S3Storage, ReadMeta) {
  auto e = Open();
  auto& s = *e.srv;
  // The metadata of "data/share/d/f" sits beside the file, below ".brimlet", then the id given as
  // first argument, then ".meta" and the file's name.
  s.PutObject("bkt", "data/share/d/.brimlet/sh/.meta/f", R"({"owner":"ann","tag":"x"})");
  s.PutObject("bkt", "data/share/d/.brimlet/sh/.meta/empty", "");
  s.PutObject("bkt", "data/share/d/.brimlet/sh/.meta/list", "[1,2]");
  s.PutObject("bkt", "data/share/d/.brimlet/sh/.meta/num", R"({"a":1})");
  s.PutObject("bkt", "data/share/d/.brimlet/sh/.meta/cut", R"({"a":)");
  auto m = e.st->ReadMeta("sh", "data/share/d/f");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"owner", "ann"}, {"tag", "x"}}));
  // Just a JSON object whose values are strings counts. A missing object, an empty body, an array,
  // a number as value and a truncated text each give an empty map and no error.
  for (const char* f : {"missing", "empty", "list", "num", "cut"})
    EXPECT_TRUE(e.st->ReadMeta("sh", std::string("data/share/d/") + f).empty()) << f;
}

// ---- open files ---------------------------------------------------------------------

TEST(S3File, RangedReads) {
  auto e = Open();
  auto& s = *e.srv;
  // Twenty bytes, so valid offsets run from 0 to 19 and offset 20 is the end.
  std::string data = "0123456789abcdefghij";
  s.PutObject("bkt", "obj", data, {}, "", structs::Time::Unix(1000));
  auto fi = *e.st->Stat("obj");
  // The entry gives the open file its size and modification time. Reads use the size to cut ranges
  // and the time to notice that the object has changed.
  auto f = *e.st->OpenFile("obj", 8, O_RDONLY, 0, fi);

  s.ClearLog();
  std::string buf(10, '\0');
  // The size from the entry is enough to know that offset 20 is the end, so no request is sent.
  auto at_end = f->ReadAt(Bytes(buf), 20);
  EXPECT_EQ(at_end.value(), 0);
  EXPECT_TRUE(partree::IsEOF(at_end.status()));
  EXPECT_TRUE(s.Log().empty());

  auto tail = f->ReadAt(Bytes(buf), 16);
  EXPECT_EQ(tail.value(), 4);
  EXPECT_TRUE(partree::IsEOF(tail.status()));
  EXPECT_EQ(buf.substr(0, 4), "ghij");
  // Ten bytes were asked for at offset 16, but the range is cut to the 4 that exist. HTTP ranges
  // include their last byte, hence 16-19.
  EXPECT_EQ(s.Log("GetObject").back().headers.at("range"), "bytes=16-19");

  auto mid = f->ReadAt(Bytes(buf), 2);
  EXPECT_TRUE(mid.ok());
  EXPECT_EQ(buf, "23456789ab");

  // Sequential reads and Seek.
  std::string four(4, '\0');
  // The reads by offset above did not move the file position, so Read starts at 0.
  EXPECT_EQ(f->Read(Bytes(four)).value(), 4);
  EXPECT_EQ(four, "0123");
  // Whence 2 counts from the end: 20 - 2 = 18, which leaves two bytes for the next read.
  EXPECT_EQ(f->Seek(-2, 2).value(), 18);
  EXPECT_EQ(f->Read(Bytes(four)).value(), 2);
  EXPECT_TRUE(partree::IsEOF(f->Read(Bytes(four)).status()));
  EXPECT_EQ(f->Seek(-1, 0).error(), "Seek: invalid offset");
  EXPECT_EQ(f->Seek(0, 3).error(), "Seek: invalid whence");
  // The two refused seeks left the position at 20, so 3 more gives 23. A position beyond the end
  // is allowed.
  EXPECT_EQ(f->Seek(3, 1).value(), 23);

  // More bytes than the range asked for.
  s.AddFault({.op = "GetObject", .kind = S3Fault::kLongBody, .extra = 5});
  auto longer = f->ReadAt(Bytes(buf), 0);
  // The answer has 15 bytes for a range of 10. Since it cannot be matched to the request, no byte
  // is reported as read.
  EXPECT_EQ(longer.value(), 0);
  EXPECT_EQ(longer.error(), "GetObject copy body obj: read size different");

  // Rewritten after the entry was taken.
  s.SetLastModified("bkt", "obj", structs::Time::Unix(2000));
  auto changed = f->ReadAt(Bytes(buf), 0);
  // The bytes are delivered along with the error, so a caller has to check the status and not just
  // the count. The message compares the entry's 1000 seconds (00:16:40) with the store's 2000
  // (00:33:20).
  EXPECT_EQ(changed.value(), 10);
  EXPECT_EQ(changed.error(),
            "Read obj: concurrent read/write, 1970-01-01 00:16:40 +0000 UTC != 1970-01-01 00:33:20 +0000 UTC");

  // Without an entry the store's answer sets the end.
  auto bare = *e.st->OpenFile("obj", 8, O_RDONLY, 0, nullptr);
  auto from_bare = bare->ReadAt(Bytes(buf), 15);
  EXPECT_EQ(from_bare.value(), 5);
  EXPECT_TRUE(partree::IsEOF(from_bare.status()));
  EXPECT_EQ(buf.substr(0, 5), "fghij");
  // With no size known, this read has to ask the store. S3 refuses a range that starts at the end
  // of an object, and that refusal has to come out as EOF, not as a failure.
  auto past = bare->ReadAt(Bytes(buf), 20);
  EXPECT_EQ(past.value(), 0);
  EXPECT_TRUE(partree::IsEOF(past.status())) << past.error();

  // Closing a file opened for reading completes nothing.
  s.ClearLog();
  EXPECT_TRUE(f->Close().ok());
  EXPECT_TRUE(f->Completed());
  EXPECT_TRUE(s.Log().empty());
  EXPECT_TRUE(f->SetReadDeadline({}).ok());
}

TEST(S3File, OpenForWriteChoosesMultipart) {
  auto e = Open();
  struct Case {
    int64_t size, total;
    bool multipart;
  };
  // The block size is 8, and the total decides: 8 reaches it and 7 does not. In {3, 19} the
  // session sends less than a block, but the whole file is larger, so its part needs an upload.
  const std::vector<Case> cases = {{8, 8, true}, {7, 7, false}, {3, 19, true}, {16, 16, true}};
  for (const auto& c : cases) {
    auto f = e.st->OpenFileForWrite("w", 8, O_WRONLY, 0, Entry(c.size, c.total));
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(!(*f)->UploadID().empty(), c.multipart) << c.size << "/" << c.total;
  }
  // A resumed upload keeps its id.
  auto resumed = e.st->OpenFileForWrite("w", 8, O_WRONLY, 0, Entry(16, 32, "given-id"));
  EXPECT_EQ((*resumed)->UploadID(), "given-id");
}

TEST(S3File, PartsNumberedByOffset) {
  auto e = Open();
  auto& s = *e.srv;
  auto fi = Entry(32, 32);
  // S3 takes the metadata of a multipart object when the upload is created, which happens on
  // opening. The time therefore has to be set before OpenFileForWrite.
  fi->SetModTime(structs::Time::Unix(1600000000).TimePoint());
  auto f = *e.st->OpenFileForWrite("big", 8, O_WRONLY, 0, fi);
  std::vector<std::jthread> writers;
  for (int i = 3; i >= 0; --i)
    writers.emplace_back([&, i] {
      std::string block(8, static_cast<char>('a' + i));
      // The part number is offset / block size + 1, so offset 24 is part 4. The blocks start from
      // the last and run in parallel, to show that the order of arrival does not matter.
      EXPECT_EQ(f->WriteAt(CBytes(block), i * 8).value(), 8);
    });
  // Clearing the vector joins the threads, so the log and the Close below see the finished parts.
  writers.clear();
  auto parts = s.Log("UploadPart");
  std::vector<std::string> numbers;
  for (const auto& p : parts) numbers.push_back(p.query.at("partNumber"));
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4"}));
  ASSERT_TRUE(f->Close().ok());
  EXPECT_TRUE(f->Completed());
  auto obj = s.GetObject("bkt", "big");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, "aaaaaaaabbbbbbbbccccccccdddddddd");
  EXPECT_EQ(obj->meta["brimlet-mtime"], "2020-09-13T12:26:40Z");
  EXPECT_EQ(obj->content_type, "application/octet-stream");

  // Without an upload any WriteAt is the whole object.
  auto small = *e.st->OpenFileForWrite("small", 8, O_WRONLY, 0, Entry(3, 3));
  EXPECT_EQ(small->WriteAt(CBytes("xyz"), 5).value(), 3);
  // The second write replaces the object instead of patching it: the result is "uv", not "uvz",
  // and the offset 5 of the first write had no effect.
  EXPECT_EQ(small->WriteAt(CBytes("uv"), 0).value(), 2);
  EXPECT_EQ(s.GetObject("bkt", "small")->data, "uv");
  EXPECT_TRUE(small->Close().ok());
  EXPECT_TRUE(small->Completed());
}

TEST(S3File, SplitFileCompletesWithTheLastPart) {
  auto e = Open();
  auto& s = *e.srv;
  // Ten blocks of 4 bytes from two sessions: 9 and 1.
  auto a = *e.st->OpenFileForWrite("split", 4, O_WRONLY, 0, Entry(36, 40));
  // The upload id is what ties the two sessions to the same object.
  std::string id = a->UploadID();
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(a->WriteAt(CBytes(std::string(4, '0' + i)), i * 4).ok());
  ASSERT_TRUE(a->Close().ok());
  // Closing without the last part succeeds but leaves the upload open for the other session.
  EXPECT_FALSE(a->Completed());
  EXPECT_FALSE(s.GetObject("bkt", "split"));
  auto b = *e.st->OpenFileForWrite("split", 4, O_WRONLY, 0, Entry(4, 40, id));
  ASSERT_TRUE(b->WriteAt(CBytes("9999"), 36).ok());
  // This session sent just part 10 (36 / 4 + 1), so the other nine have to come from the store's
  // own list of parts. Their order has to be numeric; as text, "10" would sort before "2".
  ASSERT_TRUE(b->Close().ok());
  EXPECT_TRUE(b->Completed());
  EXPECT_EQ(s.GetObject("bkt", "split")->data, "0000111122223333444455556666777788889999");
}

TEST(S3File, ResumedUploadCompletesWithEveryPart) {
  auto e = Open();
  auto& s = *e.srv;
  // An earlier run sent part 1 and stopped.
  auto first = *e.st->OpenFileForWrite("resumed", 4, O_WRONLY, 0, Entry(8, 8));
  ASSERT_TRUE(first->WriteAt(CBytes("aaaa"), 0).ok());
  // The first file is not closed, so its upload is still open. The id and the same block size let
  // this run go on at offset 4 as part 2.
  auto again = *e.st->OpenFileForWrite("resumed", 4, O_WRONLY, 0, Entry(8, 8, first->UploadID()));
  ASSERT_TRUE(again->WriteAt(CBytes("bbbb"), 4).ok());
  ASSERT_TRUE(again->Close().ok());
  EXPECT_TRUE(again->Completed());
  EXPECT_EQ(s.GetObject("bkt", "resumed")->data, "aaaabbbb");

  // An abort drops an upload; a second one finds none.
  auto lost = *e.st->OpenFileForWrite("lost", 4, O_WRONLY, 0, Entry(8, 8));
  ASSERT_TRUE(e.st->AbortUploadID("lost", lost->UploadID()).ok());
  // No upload is left open, which also covers the one completed above.
  EXPECT_EQ(s.Uploads(), 0u);
  auto twice = e.st->AbortUploadID("lost", lost->UploadID());
  EXPECT_EQ(twice.error.rfind("AbortMultipartUpload lost: NoSuchUpload", 0), 0u) << twice.error;
}

TEST(S3File, MoreThanAThousandPartsComplete) {
  auto e = Open();
  auto& s = *e.srv;
  // Blocks of one byte turn offset i into part i + 1, which makes 1001 parts cheap. S3 itself
  // wants at least 5 MiB for each part but the last; the test server takes less.
  auto a = *e.st->OpenFileForWrite("many", 1, O_WRONLY, 0, Entry(1000, 1001));
  std::string id = a->UploadID();
  auto b = *e.st->OpenFileForWrite("many", 1, O_WRONLY, 0, Entry(1, 1001, id));
  std::vector<std::jthread> ws;
  for (int t = 0; t < 4; ++t)
    ws.emplace_back([&, t] {
      // Each thread takes every fourth offset from its own start, so each offset is written once.
      for (int i = t; i < 1000; i += 4) ASSERT_TRUE(a->WriteAt(CBytes("a"), i).ok());
    });
  // The threads must be joined before b closes, because its Close gathers the parts the store has
  // by then.
  ws.clear();
  ASSERT_TRUE(b->WriteAt(CBytes("b"), 1000).ok());
  ASSERT_TRUE(b->Close().ok());
  EXPECT_TRUE(b->Completed());
  // One ListParts answer holds at most 1000 parts, so finding part 1001 takes a second page.
  EXPECT_GE(s.Log("ListParts").size(), 2u);
  auto obj = s.GetObject("bkt", "many");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, std::string(1000, 'a') + "b");
}

TEST(S3File, CompletionRaceLost) {
  auto e = Open();
  auto& s = *e.srv;
  auto a = *e.st->OpenFileForWrite("race", 4, O_WRONLY, 0, Entry(8, 8));
  ASSERT_TRUE(a->WriteAt(CBytes("aaaa"), 0).ok());
  ASSERT_TRUE(a->WriteAt(CBytes("bbbb"), 4).ok());
  // Another session completes the upload first.
  ASSERT_TRUE(s.CompleteUpload("bkt", "race", a->UploadID()).ok());
  // The upload id is gone, but an object of the expected size is there, so Close treats the file
  // as written. Completed stays false, because another session did the completing.
  EXPECT_TRUE(a->Close().ok());
  EXPECT_FALSE(a->Completed());
  // A vanished upload with no object of that size stays an error.
  auto c = *e.st->OpenFileForWrite("vanish", 4, O_WRONLY, 0, Entry(4, 4));
  ASSERT_TRUE(c->WriteAt(CBytes("cccc"), 0).ok());
  s.AddFault({.op = "CompleteMultipartUpload", .kind = S3Fault::kVanishUpload});
  auto err = c->Close();
  EXPECT_EQ(err.code, 500);
  EXPECT_EQ(err.error.rfind("CompleteMultipartUpload vanish: NoSuchUpload", 0), 0u) << err.error;
  EXPECT_FALSE(c->Completed());
}

TEST(S3File, StreamingUploadInParts) {
  auto e = Open();
  auto& s = *e.srv;
  auto f = *e.st->OpenFileForWrite("stream", 0, O_WRONLY, 0, nullptr);
  // Three parts are what 5 MiB, the least S3 takes before the last part, makes of this size: 5
  // MiB, 5 MiB, and 2 MiB plus 5 bytes.
  std::string big(12 * 1024 * 1024 + 5, '\0');
  // The pattern repeats after 251 bytes, which does not divide a part size of whole MiB, so
  // swapped or repeated parts would change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::istringstream in(big);
  ASSERT_TRUE(f->Upload(in).ok());
  EXPECT_EQ(s.GetObject("bkt", "stream")->data, big);
  EXPECT_EQ(s.Log("UploadPart").size(), 3u);
  // No entry was given, yet the streamed object still gets a time stamp.
  EXPECT_FALSE(s.GetObject("bkt", "stream")->meta["brimlet-mtime"].empty());

  std::istringstream small("tiny");
  auto g = *e.st->OpenFileForWrite("tiny", 0, O_WRONLY, 0, nullptr);
  ASSERT_TRUE(g->Upload(small).ok());
  EXPECT_EQ(s.GetObject("bkt", "tiny")->data, "tiny");

  // Only the back-ends of the file routes stream.
  auto session_side = NewStorage({std::make_shared<db::Storage>(Record(s.Endpoint(), "data")), nullptr, nullptr, nullptr});
  ASSERT_TRUE(session_side.ok()) << session_side.error();
  std::istringstream unused("x");
  // Opening succeeds even here; the lack of an uploader shows up just when Upload is called.
  EXPECT_EQ((*(*session_side)->OpenFileForWrite("x", 0, O_WRONLY, 0, nullptr))->Upload(unused).error,
            "Upload x: no uploader");

  // A failed part drops the upload.
  s.AddFault({.op = "UploadPart", .kind = S3Fault::kStatus, .times = -1, .status = 400, .code = "InvalidArgument"});
  std::istringstream again(big);
  auto h = *e.st->OpenFileForWrite("failed", 0, O_WRONLY, 0, nullptr);
  auto err = h->Upload(again);
  EXPECT_EQ(err.error.rfind("Upload failed: InvalidArgument", 0), 0u) << err.error;
  // S3 keeps the parts of an unfinished upload until it is aborted, so a failed stream has to
  // clean up after itself.
  EXPECT_EQ(s.Uploads(), 0u);
}

TEST(S3File, ListsAFolder) {
  auto e = Open();
  auto& s = *e.srv;
  for (const char* k : {"data/share/l/", "data/share/l/a", "data/share/l/b", "data/share/l/c/d"})
    s.PutObject("bkt", k, "x");
  // Keys have no leading slash; the one in this path has to be dropped before the listing.
  auto d = *e.st->OpenDir("/data/share/l");
  std::vector<std::string> names;
  // The bound keeps the test from hanging if EOF does not come. Each List call goes on where the
  // one before stopped.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = d->List(2);
    for (const auto& fi : page.value()) names.push_back(fi->Path());
    if (partree::IsEOF(page.status())) break;
    ASSERT_TRUE(page.ok()) << page.error();
  }
  std::sort(names.begin(), names.end());
  // The folder's own marker is left out, and "c/d" appears just as its folder "c/".
  EXPECT_EQ(names, (std::vector<std::string>{"data/share/l/a", "data/share/l/b", "data/share/l/c/"}));
}

// The back-end against the independent peer.
TEST(S3Storage, WorksAgainstThePeer) {
  auto peer = testing::S3Peer::Start({"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  std::string ep = (*peer)->Endpoint();
  // The first back-end works from the bucket root without a share. It creates "data/share", which
  // has to exist before the second one can be scoped to it.
  auto root = NewS3StorageWithDBResources(Record(ep, "", testing::kS3PeerKey, testing::kS3PeerSecret), nullptr);
  ASSERT_TRUE(root.ok()) << root.error();
  ASSERT_TRUE((*root)->Mkdir("data/share", 0777, true).ok());
  db::Share share = ShareAt("share");
  auto st = NewS3StorageWithDBResources(Record(ep, "data", testing::kS3PeerKey, testing::kS3PeerSecret), &share);
  ASSERT_TRUE(st.ok()) << st.error();
  auto fi = Entry(12, 12);
  // The 5 nanoseconds show whether the time survives the trip through the metadata at full
  // precision.
  fi->SetModTime(structs::Time::Unix(1700000000, 5).TimePoint());
  // The space and the plus sign are encoded differently in paths and in queries, and a wrong
  // encoding would break the request's signature. Twelve bytes are far below the block size, so a
  // single Write stores the object and the Stat below finds it without a Close.
  auto f = *(*st)->OpenFileForWrite("data/share/a b+c.txt", 1 << 20, O_WRONLY, 0, fi);
  ASSERT_TRUE(f->Write(CBytes("hello, peer!")).ok());
  auto got = (*st)->Stat("data/share/a b+c.txt");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)->ModTime(), structs::Time::Unix(1700000000, 5).TimePoint());
  auto r = *(*st)->OpenFile((*got)->Path(), 1 << 20, O_RDONLY, 0, *got);
  std::string buf(5, '\0');
  // "hello, " is 7 bytes long, so offset 7 is the start of "peer!".
  auto n = r->ReadAt(Bytes(buf), 7);
  EXPECT_EQ(n.value(), 5);
  EXPECT_EQ(buf, "peer!");
  ASSERT_TRUE((*st)->Mkdir("data/share/sub", 0777, false).ok());
  auto page = (*st)->ReadDir("data/share", "", 10, false, false);
  EXPECT_TRUE(partree::IsEOF(page.status())) << page.error();
  ASSERT_EQ(page->Entries.size(), 2u);
  EXPECT_EQ(page->Entries[0].Path, "data/share/sub/");
  EXPECT_EQ(page->Entries[1].Name, "a b+c.txt");
  EXPECT_EQ((*st)->Stat("data/share/none").code(), 404);

  // botocore reads back what the back-end wrote, times included.
  auto r2 = testing::RunCommand({"/usr/bin/python3",
                                 std::string(BRIMLET_SOURCE_DIR) + "/src/xfer/s3/testdata/botocore_read.py",
                                 ep, testing::kS3PeerKey, testing::kS3PeerSecret, "bkt",
                                 "data/share/a b+c.txt"});
  ASSERT_EQ(r2.exit_code, 0) << "botocore read failed (run scripts/install-deps): " << r2.output;
  auto j = nlohmann::json::parse(r2.output);
  EXPECT_EQ(j["metadata"]["brimlet-mtime"], "2023-11-14T22:13:20.000000005Z");
  EXPECT_EQ(j["length"], 12);
  EXPECT_EQ(j["sha256"], HexSHA256("hello, peer!"));
}

TEST(S3Storage, PathErrorsFromBelowLoseTheCurrentFolder) {
  auto e = Open();
  ASSERT_EQ(e.st->GetCD(), "data/share/");
  // The text has the form "operation path: cause". The current folder "data/share/" is cut from
  // the path, while the operation and path passed as arguments are not used.
  Status below{404, "HeadObject data/share/dir/f: file does not exist"};
  EXPECT_EQ(e.st->WrapPathError("Stat", "ignored", below).error, "HeadObject dir/f: file does not exist");
  EXPECT_EQ(e.st->WrapPathError("Stat", "ignored", below).code, 404);
  Status elsewhere{500, "HeadObject other/f: cause"};
  // This path is not below the current folder, so the text passes unchanged.
  EXPECT_EQ(e.st->WrapPathError("Stat", "x", elsewhere).error, "HeadObject other/f: cause");
  Status plain{500, "no path in this"};
  // A text without an operation and path gets both from the arguments.
  EXPECT_EQ(e.st->WrapPathError("ListParts", "k", plain).error, "ListParts k: no path in this");
}

}  // namespace
}  // namespace brimlet::xfer::s3
