// Policies and permissions against a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/event.h"
#include "db/policy.h"
#include "testing/user_testing.h"

namespace brimlet::db {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using P = PermissionEnum;
using PolicyStoreTest = storetest::StoreTest;

// The domain is fixed to "d", so the tests must look in that domain. Tags and the creation time
// stay unset.
Policy MakePolicy(std::string id, std::string subject, std::string share,
                  std::vector<P> perms = {P::kRead}) {
  Policy p;
  p.ID = std::move(id);
  p.Subject = std::move(subject);
  p.Sharename = std::move(share);
  p.Permissions = std::move(perms);
  p.Domain = "d";
  p.Createdby = "admin";
  p.Lastupdatedby = "admin";
  return p;
}

// Posts a policy made on the spot.
Status Post(std::string_view storage, Policy p) { return PostPolicy(storage, p); }

// Keeps the order of the body, so ElementsAre on the result checks the sorting too. A failed page
// has an empty body, which does not parse and throws.
std::vector<std::string> Ids(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& p : nlohmann::json::parse(body)) out.push_back(p["id"]);
  return out;
}

TEST(PolicyJSON, EncodingAndPermissionNames) {
  Policy p;
  p.ID = "p1";
  // Compares the whole text, so the member order is part of what is tested. Tags, domain,
  // last_updated_by and error are empty here and must be absent.
  EXPECT_EQ(p.ToJSON(),
            R"({"id":"p1","subject":"","share":"","permissions":null,"settings":{},)"
            R"("created_by":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("last_updated_at":"0001-01-01T00:00:00Z"})");
  p.Permissions = std::vector<P>{};
  EXPECT_THAT(p.ToJSON(), ::testing::HasSubstr(R"("permissions":[])"));
  // The names come out in list order, "stat" before "*", not sorted.
  p.Permissions = std::vector<P>{P::kStat, P::kAll};
  p.Err = "e";
  EXPECT_THAT(p.ToJSON(), ::testing::HasSubstr(R"("permissions":["stat","*"])"));
  EXPECT_THAT(p.ToJSON(), ::testing::EndsWith(R"(,"error":"e"})"));

  auto ok = GetPolicyFromRequestBody(
      R"({"id":"p","permissions":["stat","read","write","list","delete","find","status","*"]})");
  ASSERT_EQ(ok.code(), 200) << ok.error();
  EXPECT_EQ(ok->Permissions->size(), 8u);

  // One bad entry refuses the whole body, even after a good "read". The type errors are tried at
  // three depths: the document, a member and a list element.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"permissions":["read","nope"]})", "parse policy: invalid permission nope"},
      {R"({"permissions":[""]})", "parse policy: invalid permission "},
      {R"({"permissions":"read"})",
       "parse policy: json: cannot unmarshal string into field permissions of type []string"},
      {R"({"permissions":[2]})",
       "parse policy: json: cannot unmarshal number into field permissions of type string"},
      {R"({"settings":[]})", "parse policy: json: cannot unmarshal array into value of type PolicySettings"},
      {R"("just text")", "parse policy: json: cannot unmarshal string into value of type Policy"},
  };
  for (const auto& c : cases) {
    auto r = GetPolicyFromRequestBody(c.body);
    EXPECT_EQ(r.code(), 400) << c.body;
    EXPECT_EQ(r.error(), c.want) << c.body;
  }
  // Only the beginning is compared, since the rest of the text is the JSON parser's own message.
  EXPECT_THAT(GetPolicyFromRequestBody("{").error(), StartsWith("parse policy: parse error"));
}

TEST(PolicyPermissive, ComparesSets) {
  // The pair {read} and {*} shows that a wanted "*" is not met by single permissions, while a
  // granted "*" covers a wanted write.
  struct Case {
    std::vector<P> granted;
    std::vector<P> wanted;
    bool want;
  } cases[] = {
      {{P::kRead, P::kAll}, {P::kWrite}, true},
      {{P::kRead}, {P::kAll}, false},
      {{P::kAll}, {P::kAll}, true},
      {{P::kRead}, {}, true},
      {{P::kRead, P::kList}, {P::kList, P::kRead}, true},
      {{P::kRead}, {P::kRead, P::kWrite}, false},
      // Repeated names count once on either side.
      {{P::kRead, P::kRead}, {P::kRead}, true},
      {{P::kRead, P::kRead}, {P::kRead, P::kWrite}, false},
      {{P::kRead}, {P::kRead, P::kRead}, true},
  };
  for (const auto& c : cases) {
    Policy p;
    p.Permissions = c.granted;
    EXPECT_EQ(p.Permissive(c.wanted), c.want);
  }
  // The table assigns a list in each case, so permissions that were never set need their own
  // check: they grant nothing, yet an empty request still passes.
  Policy never_set;
  EXPECT_FALSE(never_set.Permissive({P::kRead}));
  EXPECT_TRUE(never_set.Permissive({}));
}

TEST_F(PolicyStoreTest, PostPutDeleteWithIndexKeysAndEvents) {
  Policy p = MakePolicy("p1", "alice", "share1");
  ASSERT_EQ(PostPolicy("sto1", p), Status());
  EXPECT_FALSE(p.Lastupdatedat.IsZero());

  const std::string main = PolicyKey("d", "p1");
  const std::string by_subject = PolicySubjectKey("d", "alice", "sto1", "share1");
  const std::string by_share = PolicyShareKey("d", "sto1", "share1", "alice");
  // The comparison is with p after the call, so it also shows that the stamped time was handed
  // back to the caller and written under all three keys.
  for (const auto& k : {main, by_subject, by_share}) EXPECT_EQ(Value(k), p.ToJSON()) << k;
  auto events = Entries(kEventPrefix);
  ASSERT_EQ(events.size(), 1u);
  // Equal revisions show that the event and the index record were written in the same change as
  // the main record.
  EXPECT_EQ(Revision(events[0].key), Revision(main));
  EXPECT_EQ(Revision(by_share), Revision(main));

  // Post works on a copy, so this refused attempt does not stamp p again; the comparison of p with
  // the stored record below depends on that.
  EXPECT_EQ(Post("sto1", p), Status(409, ""));

  auto got = GetPolicyFromDBByDomain("d", "p1");
  ASSERT_EQ(got.code(), 200) << got.error();
  EXPECT_EQ(got->ToJSON(), p.ToJSON());
  auto by_names = GetPolicyByNamesFromDB("d", "alice", "sto1", "share1");
  ASSERT_EQ(by_names.code(), 200) << by_names.error();
  EXPECT_EQ(by_names->ID, "p1");
  EXPECT_EQ(GetPolicyByNamesFromDB("d", "bob", "sto1", "share1").code(), 404);
  EXPECT_EQ(GetPolicyFromDBByDomain("d", "p2").code(), 404);

  p.Permissions = std::vector<P>{P::kRead, P::kWrite};
  ASSERT_EQ(PutPolicy("sto1", p), Status());
  // Read through an index key, because the lookups of grants use the index records and not the
  // main one.
  EXPECT_THAT(Value(by_subject), ::testing::HasSubstr(R"(["read","write"])"));
  EXPECT_EQ(Count(kEventPrefix), 2);

  ASSERT_EQ(DeletePolicy("sto1", p), Status());
  for (const auto& k : {main, by_subject, by_share}) EXPECT_FALSE(Has(k)) << k;
  EXPECT_EQ(Count(kEventPrefix), 3);
  // The policy is gone, so both calls end at the read of the stored record. The event count stays
  // at 3, one each for the post, the put and the deletion, and the put has not brought the record
  // back.
  EXPECT_EQ(PutPolicy("sto1", p), Status(404, ""));
  EXPECT_EQ(DeletePolicy("sto1", p), Status(404, ""));
  EXPECT_EQ(Count(kEventPrefix), 3);
  EXPECT_FALSE(Has(main));

  // Written past PostPolicy, which files a record under its own id and so could not produce this
  // mismatch.
  ASSERT_TRUE(raw_->Put(PolicyKey("d", "p9"), MakePolicy("p8", "a", "s").ToJSON()).ok());
  EXPECT_EQ(GetPolicyFromDBByDomain("d", "p9").status(), Status(500, "id mismatch"));
}

TEST_F(PolicyStoreTest, ChangesAndDeletionsReachOnlyTheStoredPolicysIndexKeys) {
  ASSERT_EQ(Post("sto1", MakePolicy("pa", "alice", "share1")), Status());
  ASSERT_EQ(Post("sto1", MakePolicy("pb", "bob", "share1", {P::kWrite})), Status());
  // Taken after the two posts, so the later checks can speak of one event more, whatever the setup
  // wrote.
  const int64_t events = Count(kEventPrefix);

  // Deleting "pa" through a record that names bob deletes alice's grant,
  // and leaves bob's.
  ASSERT_EQ(DeletePolicy("sto1", MakePolicy("pa", "bob", "share1")), Status());
  auto alice = GetPoliciesFromDB("d", {"alice"}, "sto1", "share1");
  ASSERT_EQ(alice.code(), 200);
  EXPECT_TRUE(alice->empty());
  EXPECT_FALSE(Has(PolicyShareKey("d", "sto1", "share1", "alice")));
  auto bob = GetPoliciesFromDB("d", {"bob"}, "sto1", "share1");
  ASSERT_EQ(bob.code(), 200);
  ASSERT_EQ(bob->size(), 1u);
  EXPECT_EQ((*bob)[0].ID, "pb");
  EXPECT_TRUE(Has(PolicyKey("d", "pb")));
  EXPECT_EQ(Count(kEventPrefix), events + 1);
  int deletions = 0;
  for (const auto& e : Entries(kEventPrefix)) {
    // The events of the two posts are passed over; only the deletion's must name alice, although
    // the request named bob.
    if (e.value.find(R"("method":"delete")") == std::string::npos) continue;
    ++deletions;
    EXPECT_THAT(e.value, ::testing::HasSubstr(R"("subject":"alice")"));
  }
  EXPECT_EQ(deletions, 1);

  // A change cannot move a policy to another subject or share, nor write
  // through the index keys of another storage.
  Policy moved = MakePolicy("pb", "alice", "share1");
  // The answer is 400 and not 404 because the stored subject is compared before the keys are
  // tested.
  EXPECT_EQ(PutPolicy("sto1", moved),
            Status(400, "put policy: the subject and share of a policy cannot change"));
  Policy other_share = MakePolicy("pb", "bob", "share2");
  EXPECT_EQ(PutPolicy("sto1", other_share).code, 400);
  Policy wrong_storage = MakePolicy("pb", "bob", "share1");
  // Subject and share match the stored record here, so the refusal comes from the index keys,
  // which do not exist under "sto2".
  EXPECT_EQ(PutPolicy("sto2", wrong_storage), Status(404, ""));
  EXPECT_EQ(DeletePolicy("sto2", wrong_storage), Status(404, ""));
  EXPECT_FALSE(Has(PolicySubjectKey("d", "bob", "sto2", "share1")));
  EXPECT_EQ(GetPoliciesFromDB("d", {"bob"}, "sto1", "share1")->size(), 1u);
  // Still the one event of the deletion: the four refused calls above added none.
  EXPECT_EQ(Count(kEventPrefix), events + 1);
}

TEST_F(PolicyStoreTest, SecondPolicyForSameSubjectAndShareIsRefused) {
  Policy first = MakePolicy("p1", "alice", "share1", {P::kRead});
  ASSERT_EQ(PostPolicy("sto1", first), Status());
  // The id is new, so its main key is free; the refusal can only come from the subject key that
  // "p1" holds.
  Policy second = MakePolicy("p2", "alice", "share1", {P::kWrite});
  EXPECT_EQ(PostPolicy("sto1", second), Status(409, ""));
  // A refused creation writes nothing at all, not even the main record whose key was free.
  EXPECT_FALSE(Has(PolicyKey("d", "p2")));
  EXPECT_EQ(Count(kEventPrefix), 1);

  // Another subject on the same share, or the same subject elsewhere, is fine.
  ASSERT_EQ(Post("sto1", MakePolicy("p3", "bob", "share1")), Status());
  ASSERT_EQ(Post("sto1", MakePolicy("p4", "alice", "share2")), Status());

  // The first policy's grant is intact.
  auto got = GetPolicyByNamesFromDB("d", "alice", "sto1", "share1");
  ASSERT_EQ(got.code(), 200);
  EXPECT_EQ(got->ID, "p1");
  // Read is granted and write is not, so the index record still holds the first policy's
  // permissions and not the second's.
  EXPECT_TRUE(got->Permissive({P::kRead}));
  EXPECT_FALSE(got->Permissive({P::kWrite}));

  auto n = CountPolicies("d", "sto1", "share1");
  ASSERT_EQ(n.code(), 200);
  // The two are alice by "p1" and bob by "p3"; "p4" is on share2 and does not count.
  EXPECT_EQ(*n, 2);
  // A share without policies counts 0 with code 200, not 404.
  auto none = CountPolicies("d", "sto1", "share-without");
  ASSERT_EQ(none.code(), 200);
  EXPECT_EQ(*none, 0);
}

TEST_F(PolicyStoreTest, RefusesEmptyParts) {
  struct Case {
    Policy p;
    std::string storage;
    std::string want;
  } cases[] = {
      {MakePolicy("", "a", "s"), "st", "post policy: invalid policy id"},
      {MakePolicy("p", "", "s"), "st", "post policy: invalid subject"},
      {MakePolicy("p", "a", ""), "st", "post policy: invalid share"},
      {MakePolicy("p", "a", "s"), "", "post policy: invalid storage"},
  };
  for (auto& c : cases) EXPECT_EQ(PostPolicy(c.storage, c.p), Status(400, c.want));
  // MakePolicy sets the domain, so it has to be cleared by hand. Using a deletion here also shows
  // that it runs the same checks under its own error prefix.
  Policy no_domain = MakePolicy("p", "a", "s");
  no_domain.Domain.clear();
  EXPECT_EQ(DeletePolicy("st", no_domain), Status(400, "delete policy: invalid domain"));
  // The three policy key families begin with this prefix, so a count of 0 shows that no refused
  // call left a policy record.
  EXPECT_EQ(Count("korvel"), 0);
}

TEST_F(PolicyStoreTest, GetPoliciesFromDBReadsTheFourKeysPerSubject) {
  // Marker policies are posted under a storage of the same name, since the read builds their keys
  // that way; under "sto" they would not be found.
  ASSERT_EQ(Post("*", MakePolicy("w", "alice", "*")), Status());
  ASSERT_EQ(Post("**", MakePolicy("a", "alice", "**")), Status());
  ASSERT_EQ(Post("***", MakePolicy("s", "alice", "***")), Status());
  ASSERT_EQ(Post("sto", MakePolicy("own", "alice", "sh")), Status());
  ASSERT_EQ(Post("sto", MakePolicy("other", "alice", "sh2")), Status());
  ASSERT_EQ(Post("sto", MakePolicy("all", "*", "sh")), Status());
  ASSERT_EQ(Post("sto", MakePolicy("bob", "bob", "sh")), Status());
  // A broken record on a key that the read does ask for: it must be skipped without spoiling the
  // other subjects' results.
  ASSERT_TRUE(raw_->Put(PolicySubjectKey("d", "grp", "*", "*"), "not json").ok());

  auto got = GetPoliciesFromDB("d", {"alice", "grp", "*"}, "sto", "sh");
  ASSERT_EQ(got.code(), 200) << got.error();
  std::vector<std::string> ids;
  for (const auto& p : *got) ids.push_back(p.ID);
  // Alice's four come first, in marker order and then her own share; "grp" adds nothing, and "*"
  // adds "all". Her policy on "sh2" and bob's are not asked for and stay out.
  EXPECT_THAT(ids, ElementsAre("w", "a", "s", "own", "all"));

  auto none = GetPoliciesFromDB("d", {}, "sto", "sh");
  ASSERT_EQ(none.code(), 200);
  EXPECT_TRUE(none->empty());
}

TEST_F(PolicyStoreTest, Listings) {
  ASSERT_EQ(Post("sto", MakePolicy("p1", "alice", "sh")), Status());
  ASSERT_EQ(Post("sto", MakePolicy("p2", "bob", "sh")), Status());
  Policy tagged = MakePolicy("p3", "alice", "sh2");
  tagged.Tags = "t";
  ASSERT_EQ(PostPolicy("sto", tagged), Status());
  ASSERT_EQ(Post("sto2", MakePolicy("p4", "alice", "sh3")), Status());

  // The limit of 10 is above the four policies posted, so each listing fits on one page.
  auto list = [](std::string subject, std::string share, std::string storage) {
    Page p = ListPoliciesWithSort("", true, "d", subject, share, storage, 10);
    EXPECT_EQ(p.status, Status()) << p.status.error;
    return Ids(p.body);
  };
  EXPECT_THAT(list("", "sh", "sto"), ElementsAre("p1", "p2"));
  // Without a storage the subject's policies come from "sto" and "sto2" alike; the next line
  // narrows them to "sto" and loses "p4".
  EXPECT_THAT(list("alice", "", ""), ElementsAre("p1", "p3", "p4"));
  EXPECT_THAT(list("alice", "", "sto"), ElementsAre("p1", "p3"));
  // A storage alone lists policies of different subjects and shares, but not "p4", which lies in
  // "sto2".
  EXPECT_THAT(list("", "", "sto"), ElementsAre("p1", "p2", "p3"));
  // A subject on one share: its one policy there.
  EXPECT_THAT(list("alice", "sh", "sto"), ElementsAre("p1"));
  // A pair without a policy is an empty list with a good status, not 404.
  EXPECT_THAT(list("carol", "sh", "sto"), ElementsAre());

  Page by_tag = ListPoliciesByTagFilterWithSort("", false, "t", "d", "alice", "", "", 10);
  EXPECT_THAT(Ids(by_tag.body), ElementsAre("p3"));
  Page one_tagged = ListPoliciesByTagFilterWithSort("", false, "t", "d", "alice", "sh2", "sto", 10);
  EXPECT_THAT(Ids(one_tagged.body), ElementsAre("p3"));
  // The total stays -1 on the one-record page although a record was found, as the tags make it a
  // filtered listing.
  EXPECT_EQ(one_tagged.total, -1);
  // Alice does have "p1" on this share, but it carries no tags, so the filter drops it.
  Page untagged = ListPoliciesByTagFilterWithSort("", false, "t", "d", "alice", "sh", "sto", 10);
  EXPECT_THAT(Ids(untagged.body), ElementsAre());

  // The subject is left empty on purpose: with a subject and a share the token would not be looked
  // at, and this bad one would raise no error.
  EXPECT_THAT(ListPoliciesWithSort("%%%", false, "d", "", "sh", "sto", 10).status.error,
              StartsWith("list policies: "));
}

}  // namespace
}  // namespace brimlet::db
