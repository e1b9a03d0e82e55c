// Storages and shares against a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/event.h"
#include "db/share.h"
#include "db/storage.h"
#include "testing/user_testing.h"

namespace brimlet::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using StorageStoreTest = storetest::StoreTest;
using ShareStoreTest = storetest::StoreTest;
using settings::StorageTypeEnum;

// The record goes through the request decoder because that is a way for credentials to enter a
// Storage as JSON. The id and secret are spliced in unescaped, so neither may hold a quote or a
// backslash. A refused body fails the expectation and yields an empty Storage instead of reading a
// result without a value.
Storage S3Record(std::string id, std::string secret = "s3cr3t") {
  auto s = GetStorageFromRequestBody(
      R"({"id":")" + id + R"(","type":"s3","domain":"d","created_by":"u","last_updated_by":"u",)"
      R"("store":{"endpoint":"http://127.0.0.1:9","region":"r","bucket":"b","path":"p/",)"
      R"("iam":"role","access_key":"AK","access_key_secret":")" + secret + R"("}})");
  EXPECT_EQ(s.code(), 200) << s.error();
  return s.has_value() ? *s : Storage{};
}

// Built member by member without the decoder, so a test can also make records the store functions
// must refuse, such as one with an empty id.
Storage LocalRecord(std::string id, std::string path = "/srv/data/") {
  Storage s;
  s.ID = std::move(id);
  s.StoreType = StorageTypeEnum::Block;
  s.Store = LocalStorage{.Path = std::move(path), .Settings = {}};
  s.Domain = "d";
  s.Createdby = "u";
  s.Lastupdatedby = "u";
  return s;
}

// ---- storage JSON -----------------------------------------------------------------

TEST(StorageJSON, DecodingRules) {
  // Expected texts are compared as prefixes, so the last case leaves the JSON parser's own wording
  // open. The order of the checks shows in the endpoint "e" with bucket 1: the bad bucket makes
  // the whole part take over nothing, so the endpoint is empty too and is the one reported. A null
  // store counts as absent, which is why a "block" without a path passes there but not with {}.
  struct Case {
    const char* body;
    const char* error;  // "" when accepted
  } cases[] = {
      {R"({"id":"a","type":"s3"})", ""},
      {R"({"id":"a","type":"nfs"})", ""},
      {R"({"id":"a","type":"block","store":null})", ""},
      {R"({"id":"a","type":"block","store":{"path":7}})", "parse storage: invalid path"},
      {R"({"id":"a","type":"block","store":{}})", "parse storage: invalid path"},
      {R"({"id":"a","type":"s3","store":{"endpoint":"e","bucket":1}})", "parse storage: invalid endpoint"},
      {R"({"id":"a","type":"s3","store":{"endpoint":"e"}})", "parse storage: invalid bucket"},
      {R"({"id":"a","type":"nfs","store":{"path":"/x"}})", "parse storage: invalid storage type"},
      {R"({"id":"a","store":{"path":"/x"}})", "parse storage: invalid storage type"},
      {R"({"id":"a","type":"block","store":"/x"})", "parse storage: invalid store"},
      {R"({"id":"a","type":3})", "parse storage: json: cannot unmarshal number into field type of type string"},
      {R"({"id":"a","settings":{"transfer":{"max_rate":"fast"}}})", "parse storage: invalid rate"},
      {R"(<xml/>)", "parse storage: "},
  };
  for (const auto& c : cases) {
    auto s = GetStorageFromRequestBody(c.body);
    // An accepted body has no store in any of these cases, so the variant must stay at monostate
    // even when the type names a known kind or an unknown one such as "nfs".
    if (c.error[0] == '\0') {
      EXPECT_EQ(s.code(), 200) << c.body << ": " << s.error();
      EXPECT_TRUE(std::holds_alternative<std::monostate>(s->Store)) << c.body;
    } else {
      EXPECT_EQ(s.code(), 400) << c.body;
      EXPECT_THAT(s.error(), StartsWith(c.error)) << c.body;
    }
  }

  // The mode is a plain JSON number: 600 decodes to decimal 600, with no conversion from octal
  // digits.
  auto local = GetStorageFromRequestBody(
      R"({"id":"l","type":"block","store":{"path":"/data/","settings":{"local_file_mode":600}}})");
  ASSERT_EQ(local.code(), 200) << local.error();
  ASSERT_NE(local->Local(), nullptr);
  EXPECT_EQ(local->GetPath(), "/data/");
  EXPECT_EQ(local->Local()->Settings.LocalFileMode, 600);
  // Replacing the path must not rebuild the part, or the file mode of 600 would be lost.
  local->SetPath("/other");
  EXPECT_EQ(local->GetPath(), "/other");
  EXPECT_EQ(local->Local()->Settings.LocalFileMode, 600);
  EXPECT_EQ(local->GetSecretJson(), "");

  // Unlike a "block" part, an "s3" part may leave out its path; the empty path then means no key
  // prefix.
  auto no_path = GetStorageFromRequestBody(
      R"({"id":"s","type":"s3","store":{"endpoint":"e","bucket":"b"}})");
  ASSERT_EQ(no_path.code(), 200) << no_path.error();
  EXPECT_EQ(no_path->GetPath(), "");
}

// Credentials stay readable in memory and leave only through GetSecretJson. The ordinary encoding
// writes their members as empty strings, so the shape of the record does not depend on whether
// they are set.
TEST(StorageJSON, SecretsNeverShow) {
  Storage s = S3Record("s1");
  ASSERT_NE(s.S3(), nullptr);
  EXPECT_EQ(s.S3()->AccessKeySecret.Value(), "s3cr3t");
  const std::string j = s.ToJSON();
  // Both values are searched for in the entire text, so a leak through any other member would be
  // noticed as well.
  EXPECT_EQ(j.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(j.find("role"), std::string::npos);
  // Member order and the empty "settings" object are part of the expected text, since other tests
  // compare stored values with ToJSON byte for byte.
  EXPECT_THAT(j, HasSubstr(R"("store":{"endpoint":"http://127.0.0.1:9","region":"r","bucket":"b",)"
                           R"("path":"p/","iam":"","access_key":"AK","access_key_secret":"",)"
                           R"("settings":{}})"));
  EXPECT_THAT(j, StartsWith(R"({"id":"s1","type":"s3","store":)"));
  EXPECT_EQ(s.GetSecretJson(), R"({"iam":"role","access_key_secret":"s3cr3t"})");

  Storage t = S3Record("s2", "");
  // The record starts with the IAM value "role". The secret JSON has no "iam" member, so the call
  // empties it rather than keeping the old value.
  EXPECT_EQ(t.SetSecretFromJson(R"({"access_key_secret":"new"})"), Status());
  EXPECT_EQ(t.S3()->AccessKeySecret.Value(), "new");
  EXPECT_EQ(t.S3()->IAM.Value(), "");
  // A text that does not parse must leave the credentials as the previous call set them, here
  // "new".
  EXPECT_EQ(t.SetSecretFromJson("{bad").code, 500);
  EXPECT_EQ(t.S3()->AccessKeySecret.Value(), "new");
  Storage none;
  // Without an S3 part the text is not judged at all: the same broken JSON that gave 500 above is
  // now accepted and ignored.
  EXPECT_EQ(none.SetSecretFromJson("{bad"), Status());
  EXPECT_EQ(none.ToJSON().find("store"), std::string::npos);
}

// ---- storage store ----------------------------------------------------------------

TEST_F(StorageStoreTest, S3RecordWithItsSecretPart) {
  // Follows one S3 record through post, read, change, deletion and a second post; each step relies
  // on the state left by the one before.
  Storage s = S3Record("s1");
  ASSERT_EQ(PostStorage(s), Status());
  const std::string key = StorageKey("d", "s1");
  const std::string secret = StorageSecretKey("d", "s1");
  // The stored record is exactly the ordinary encoding, so it holds the credentials as empty
  // strings; their values are found only under the secret key.
  EXPECT_EQ(Value(key), s.ToJSON());
  EXPECT_EQ(Value(secret), R"({"iam":"role","access_key_secret":"s3cr3t"})");
  auto events = Entries(kEventPrefix);
  ASSERT_EQ(events.size(), 1u);
  // The event is a further copy of the change and must not carry the secret either.
  EXPECT_EQ(events[0].value.find("s3cr3t"), std::string::npos);
  // Equal revisions prove that the record, its secret part and the event were written in one
  // transaction, so none can exist without the others after a failure.
  EXPECT_EQ(Revision(secret), Revision(key));
  EXPECT_EQ(Revision(events[0].key), Revision(key));
  EXPECT_EQ(PostStorage(s), Status(409, ""));

  // Reading without the secret leaves the credentials empty, while the second read fills them from
  // the secret part. Both copies are reused below as the two kinds of change.
  auto plain = GetStorageFromDBByDomain("d", "s1", false);
  ASSERT_EQ(plain.code(), 200) << plain.error();
  EXPECT_TRUE(plain->S3()->AccessKeySecret.empty());
  auto full = GetStorageFromDBByDomain("d", "s1", true);
  ASSERT_EQ(full.code(), 200) << full.error();
  EXPECT_EQ(full->S3()->AccessKeySecret.Value(), "s3cr3t");
  EXPECT_EQ(full->S3()->IAM.Value(), "role");

  // A change without credentials (the record read without them) keeps
  // the stored secret part.
  plain->Tags = "changed";
  ASSERT_EQ(PutStorage(*plain), Status());
  EXPECT_EQ(Value(secret), R"({"iam":"role","access_key_secret":"s3cr3t"})");
  EXPECT_EQ(GetStorageFromDBByDomain("d", "s1", false)->Tags, "changed");
  // One that carries them replaces it.
  full->S3()->AccessKeySecret = SecretToken("rotated");
  ASSERT_EQ(PutStorage(*full), Status());
  EXPECT_EQ(GetStorageFromDBByDomain("d", "s1", true)->S3()->AccessKeySecret.Value(), "rotated");

  // Deleting takes the secret part with the record.
  ASSERT_EQ(DeleteStorage(s), Status());
  EXPECT_FALSE(Has(key));
  EXPECT_FALSE(Has(secret));
  auto gone = GetStorageFromDBByDomain("d", "s1", true);
  EXPECT_EQ(gone.status(), Status(404, "no such storage"));
  // A change never creates a record, so after the deletion it reports 404 just as a second
  // deletion does.
  EXPECT_EQ(PutStorage(s), Status(404, ""));
  EXPECT_EQ(DeleteStorage(s), Status(404, ""));
  // The id is free again, and the new record must show its own credential "third", not "rotated"
  // from the deleted one.
  ASSERT_EQ(PostStorage(S3Record("s1", "third")), Status());
  EXPECT_EQ(GetStorageFromDBByDomain("d", "s1", true)->S3()->AccessKeySecret.Value(), "third");
}

// Whoever reuses an id must not inherit credentials of an earlier record. The cases reach that
// state by deletion, by a leftover secret part and by a change of type.
TEST_F(StorageStoreTest, DeletedCredentialsNeverComeBack) {
  const std::string secret = StorageSecretKey("d", "s1");
  // Both credentials have to be cleared, because S3Record sets the IAM value to "role" and a
  // single one left over would count as carrying credentials.
  auto without_credentials = [] {
    Storage s = S3Record("s1");
    s.S3()->IAM = SecretToken();
    s.S3()->AccessKeySecret = SecretToken();
    return s;
  };
  // A failed read gives "?", so it cannot pass for the empty credential that most callers expect.
  auto read_secret = [] {
    auto got = GetStorageFromDBByDomain("d", "s1", true);
    EXPECT_EQ(got.code(), 200) << got.error();
    return got.ok() ? got->S3()->AccessKeySecret.Value() : std::string("?");
  };
  // Deleted, then made again as S3 without credentials: none.
  ASSERT_EQ(PostStorage(S3Record("s1", "old")), Status());
  ASSERT_EQ(DeleteStorage(S3Record("s1")), Status());
  ASSERT_EQ(PostStorage(without_credentials()), Status());
  EXPECT_EQ(read_secret(), "");
  // The key itself must be missing; a stored secret part with empty members would also have read
  // as "".
  EXPECT_FALSE(Has(secret));

  // A secret left from before (stores written by older code) is dropped by
  // a new post without credentials.
  ASSERT_EQ(DeleteStorage(S3Record("s1")), Status());
  // Written straight to the store, because no call of the storage functions leaves a secret part
  // without its record.
  ASSERT_TRUE(raw_->Put(secret, R"({"iam":"","access_key_secret":"stale"})").ok());
  ASSERT_EQ(PostStorage(without_credentials()), Status());
  EXPECT_EQ(read_secret(), "");

  // Changed to a local storage and back to S3: the old credentials are gone.
  ASSERT_EQ(PutStorage(S3Record("s1", "kept")), Status());
  EXPECT_EQ(read_secret(), "kept");
  // A put without credentials keeps the stored ones only while the record stays S3. Turning it
  // into a local storage removes them, so turning it back finds nothing to keep.
  ASSERT_EQ(PutStorage(LocalRecord("s1")), Status());
  EXPECT_FALSE(Has(secret));
  ASSERT_EQ(PutStorage(without_credentials()), Status());
  EXPECT_EQ(read_secret(), "");
}

TEST_F(StorageStoreTest, LocalRecordAndBadStoredValues) {
  Storage l = LocalRecord("l1");
  ASSERT_EQ(PostStorage(l), Status());
  // A third entry here would mean that a secret part was written for a local storage. The put
  // below raises the count to 3 because it adds one more event and rewrites the record in place.
  EXPECT_EQ(Count("korvel"), 2);  // the record and its event
  auto got = GetStorageFromDBByDomain("d", "l1", true);
  ASSERT_EQ(got.code(), 200) << got.error();
  EXPECT_EQ(got->GetPath(), "/srv/data/");
  ASSERT_EQ(PutStorage(*got), Status());
  EXPECT_EQ(Count("korvel"), 3);

  // The same fault that is a 400 with "parse storage: " in a request body is a 500 with the bare
  // decoder text when it comes from the store.
  ASSERT_TRUE(raw_->Put(StorageKey("d", "bad"), R"({"id":"bad","type":"block","store":{}})").ok());
  EXPECT_EQ(GetStorageFromDBByDomain("d", "bad", false).status(), Status(500, "invalid path"));
  ASSERT_EQ(PostStorage(S3Record("s9")), Status());
  // Only the secret part is broken, so the read that asks for credentials fails while the one
  // without them still succeeds.
  ASSERT_TRUE(raw_->Put(StorageSecretKey("d", "s9"), "[").ok());
  EXPECT_EQ(GetStorageFromDBByDomain("d", "s9", true).code(), 500);
  EXPECT_EQ(GetStorageFromDBByDomain("d", "s9", false).code(), 200);

  // Empty ids and domains are refused with the name of the operation in front.
  Storage no_id = LocalRecord("");
  EXPECT_EQ(PostStorage(no_id), Status(400, "post storage: invalid storage id"));
  Storage no_domain = LocalRecord("x");
  no_domain.Domain.clear();
  EXPECT_EQ(DeleteStorage(no_domain), Status(400, "delete storage: invalid domain"));
  // The refused deletion must not have touched the domain's other records.
  EXPECT_TRUE(Has(StorageKey("d", "l1")));
}

TEST_F(StorageStoreTest, Listings) {
  ASSERT_EQ(PostStorage(LocalRecord("a")), Status());
  Storage b = S3Record("b");
  b.Tags = "cold";
  ASSERT_EQ(PostStorage(b), Status());
  Storage other = LocalRecord("c");
  // The third storage lies in another domain, so the listing of "d" must give a total of 2, not 3.
  other.Domain = "d2";
  ASSERT_EQ(PostStorage(other), Status());

  Page p = ListStoragesWithSort("", true, "d", 10);
  ASSERT_EQ(p.status, Status());
  EXPECT_EQ(p.total, 2);
  EXPECT_EQ(p.body.find("s3cr3t"), std::string::npos);
  // Ascending order is creation order, and the body is the stored encodings joined by commas,
  // hence the exact comparison.
  EXPECT_EQ(p.body, "[" + LocalRecord("a").ToJSON() + "," + b.ToJSON() + "]");
  Page tagged = ListStoragesTagFilterWithSort("", false, "cold", "d", 10);
  ASSERT_EQ(tagged.count, 1);
  EXPECT_THAT(tagged.body, HasSubstr(R"("id":"b")"));
  // "!" is not a valid page token. The error must come back in the page's status under the
  // listing's prefix.
  EXPECT_THAT(ListStoragesWithSort("!", false, "d", 10).status.error,
              StartsWith("list storages: "));
}

// ---- shares ------------------------------------------------------------------------

Share MakeShare(std::string id, std::string storage) {
  // Permissions, tags and times keep their defaults. The encoding test below relies on this: empty
  // permissions and tags are left out, while an empty prefix and settings are written and unset
  // times appear as year 1.
  Share s;
  s.ID = std::move(id);
  s.Storage = std::move(storage);
  s.Path = "/srv/x";
  s.Domain = "d";
  s.Createdby = "u";
  s.Lastupdatedby = "u";
  return s;
}

TEST(ShareJSON, EncodingAndDecoding) {
  Share s = MakeShare("sh", "st");
  EXPECT_EQ(s.ToJSON(),
            R"({"id":"sh","storage":"st","path":"/srv/x","prefix":"","settings":{},"domain":"d",)"
            R"("created_by":"u","created_at":"0001-01-01T00:00:00Z","last_updated_by":"u",)"
            R"("last_updated_at":"0001-01-01T00:00:00Z"})");
  // "local_file_mode" stands directly inside "share" in the JSON but lands in the nested
  // LocalSettings, and encoding flattens it again.
  auto back = GetShareFromRequestBody(
      R"({"id":"sh","permissions":["read","list"],"settings":{"share":{"local_file_mode":640},)"
      R"("transfer":{"max_rate":"10m"}}})");
  ASSERT_EQ(back.code(), 200) << back.error();
  // Text after the body's value is refused, as for every request body.
  auto trailing = GetShareFromRequestBody(R"({"id":"sh"} {"second":1})");
  EXPECT_EQ(trailing.code(), 400);
  EXPECT_THAT(trailing.error(), HasSubstr("parse share: "));
  EXPECT_EQ(back->Permissions, (std::vector<PermissionEnum>{PermissionEnum::kRead, PermissionEnum::kList}));
  ASSERT_TRUE(back->Settings.Share && back->Settings.Share->LocalSettings);
  EXPECT_EQ(back->Settings.Share->LocalSettings->LocalFileMode, 640);
  EXPECT_THAT(back->ToJSON(), HasSubstr(R"("permissions":["read","list"],"settings":{"share":{"local_file_mode":640},"transfer":{"max_rate":"10m"}})"));

  // The valid "read" before it does not help: one unknown permission refuses the body, and the
  // error names it.
  EXPECT_EQ(GetShareFromRequestBody(R"({"permissions":["read","x"]})").status(),
            Status(400, "parse share: invalid permission x"));
  EXPECT_THAT(GetShareFromRequestBody("").error(), StartsWith("parse share: "));
}

TEST(ShareRoot, FreshIdsSharingOneSuffix) {
  auto [share, storage] = GetLocalRootShareStorage();
  auto [share2, storage2] = GetLocalRootShareStorage();
  EXPECT_NE(share.ID, share2.ID);
  // Dropping the three characters of "st." leaves the suffix that ties the share, storage, user
  // and domain of one call together.
  const std::string x = storage.ID.substr(3);
  EXPECT_EQ(x.size(), 20u);
  EXPECT_EQ(storage.ID, "st." + x);
  EXPECT_EQ(share.ID, "sh." + x);
  EXPECT_EQ(share.Storage, storage.ID);
  EXPECT_EQ(storage.Createdby, "us." + x);
  EXPECT_EQ(share.Createdby, "us." + x);
  EXPECT_EQ(storage.Domain, "do." + x);
  EXPECT_EQ(share.Domain, "do." + x);
  EXPECT_EQ(storage.StoreType, StorageTypeEnum::Block);
  ASSERT_NE(storage.Local(), nullptr);
  // Made in memory with an empty path, which the request decoder would refuse for a "block"
  // storage.
  EXPECT_EQ(storage.GetPath(), "");
  EXPECT_TRUE(share.Permissions.empty());
}

TEST_F(ShareStoreTest, MarkerSharesNeedNoRecord) {
  // No share was posted, so these ids are answered without a stored record, with the id repeated
  // as the storage.
  for (const char* id : {"*", "**", "***"}) {
    auto s = GetShareFromDBByDomain("dom", id);
    ASSERT_EQ(s.code(), 200) << id;
    EXPECT_EQ(s->ID, id);
    EXPECT_EQ(s->Storage, id);
    EXPECT_EQ(s->Domain, "dom");
    EXPECT_EQ(s->Path, "");
  }
  // An empty id is reported as not found, not as a bad request.
  EXPECT_EQ(GetShareFromDBByDomain("dom", "").status(), Status(404, "get share: no such share"));
  EXPECT_EQ(GetShareFromDBByDomain("dom", "absent").status(),
            Status(404, "get share: no such share"));
}

TEST_F(ShareStoreTest, PostPutDeleteCountAndList) {
  Share a = MakeShare("a", "st1");
  ASSERT_EQ(PostShare(a), Status());
  const std::string main = ShareKey("d", "a");
  const std::string index = ShareStorageKey("d", "st1", "a");
  // A share is stored twice, under its own key and under its storage's index. Equal values and
  // revisions show that both copies and the event come from one transaction.
  EXPECT_EQ(Value(main), a.ToJSON());
  EXPECT_EQ(Value(index), a.ToJSON());
  EXPECT_EQ(Revision(main), Revision(index));
  EXPECT_EQ(Revision(Entries(kEventPrefix).at(0).key), Revision(main));
  EXPECT_EQ(PostShare(a), Status(409, ""));

  Share b = MakeShare("b", "st1");
  b.Tags = "hot";
  ASSERT_EQ(PostShare(b), Status());
  ASSERT_EQ(PostShare(MakeShare("c", "st2")), Status());

  auto n = CountShares("d", "st1");
  ASSERT_EQ(n.code(), 200);
  // Shares "a" and "b" are on "st1" and "c" is on "st2", so the count is 2. A storage without
  // shares counts 0 and is no error.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*CountShares("d", "empty"), 0);

  a.Path = "/new";
  ASSERT_EQ(PutShare(a), Status());
  EXPECT_EQ(GetShareFromDBByDomain("d", "a")->Path, "/new");
  // A change has to rewrite both copies, or listings by storage would show the old path.
  EXPECT_EQ(Value(index), a.ToJSON());
  // Moved to another storage, the share is not found by its index.
  Share moved = a;
  moved.Storage = "st2";
  EXPECT_EQ(PutShare(moved), Status(404, ""));
  // The refused move must not leave an index record under the new storage.
  EXPECT_FALSE(Has(ShareStorageKey("d", "st2", "a")));

  Page all = ListSharesWithSort("", true, "d", "", 10);
  ASSERT_EQ(all.status, Status());
  EXPECT_EQ(all.count, 3);
  Page on_st1 = ListSharesWithSort("", true, "d", "st1", 10);
  // "a" was changed after "b" was created and still comes first, so a change keeps the place in
  // creation order.
  EXPECT_EQ(on_st1.body, "[" + a.ToJSON() + "," + b.ToJSON() + "]");
  Page hot = ListSharesByTagFilterWithSort("", false, "hot", "d", "", 10);
  ASSERT_EQ(hot.count, 1);
  EXPECT_THAT(hot.body, HasSubstr(R"("id":"b")"));

  // A deletion through a record naming another storage finds no index
  // record and deletes nothing.
  EXPECT_EQ(DeleteShare(moved), Status(404, ""));
  EXPECT_TRUE(Has(main));
  EXPECT_TRUE(Has(index));
  ASSERT_EQ(DeleteShare(a), Status());
  EXPECT_FALSE(Has(main));
  EXPECT_FALSE(Has(index));
  EXPECT_EQ(DeleteShare(a), Status(404, ""));
  EXPECT_EQ(PutShare(a), Status(404, ""));
  // Only "b" is left on "st1"; the deletion must remove one share and not the storage's whole
  // index.
  EXPECT_EQ(*CountShares("d", "st1"), 1);

  // A domain whose encoded form ends in "/" ("ab?" is "YWI/") lists its
  // own shares only, not those of "ab?cd" ("YWI/Y2Q=").
  for (const char* domain : {"ab?", "ab?cd"}) {
    Share x = MakeShare(std::string("x-") + domain, "st1");
    x.Domain = domain;
    x.Tags = "t";
    ASSERT_EQ(PostShare(x), Status());
  }
  // Both directions are tried, with and without a tag, since each must stop at the domain's own
  // keys. The closing quote in the expected id keeps "x-ab?cd" from matching.
  for (bool ascending : {true, false}) {
    Page own = ListSharesWithSort("", ascending, "ab?", "", 10);
    ASSERT_EQ(own.count, 1) << own.body;
    EXPECT_EQ(own.total, 1);
    EXPECT_THAT(own.body, HasSubstr(R"("id":"x-ab?")"));
    Page own_tagged = ListSharesByTagFilterWithSort("", ascending, "t", "ab?", "", 10);
    ASSERT_EQ(own_tagged.count, 1) << own_tagged.body;
  }

  // The id and the storage are both parts of the index key, so neither may be empty.
  EXPECT_EQ(PostShare(MakeShare("", "st")), Status(400, "post share: invalid share id"));
  EXPECT_EQ(PostShare(MakeShare("z", "")), Status(400, "post share: invalid storage"));
}

}  // namespace
}  // namespace brimlet::db
