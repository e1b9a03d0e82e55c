// Keys of transfer and session records, byte for byte.
#include "db/transfer_keys.h"

#include "db/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet::db {
namespace {

using ::testing::ElementsAre;

// The defaults give the key segments used throughout: "d1" becomes ZDE=, "t1" dDE=, "u1" dTE= and
// "s1" czE=. An upload started here has its source on this node, so s1 and not s2 is the share
// that goes into the index keys.
Transfer T1(std::string id = "t1", std::string domain = "d1") {
  Transfer t;
  t.ID = std::move(id);
  t.Domain = std::move(domain);
  t.Createdby = "u1";
  t.Initiator = true;
  t.Spec->Action = TransferAction::kUpload;
  t.Spec->Source.Share = "s1";
  t.Spec->Dest.Share = "s2";
  return t;
}

// A session's keys are its transfer's keys plus one more segment, so the domain and transfer id
// have to be those of t for the group checks below to mean anything.
Session S(const Transfer& t, std::string id) {
  Session s;
  s.ID = std::move(id);
  s.TransferID = t.ID;
  s.Domain = t.Domain;
  s.Spec = t.Spec;
  return s;
}

// Keeps the order of the pairs, so that ElementsAre also pins which pair comes first.
std::vector<std::string> KeysOf(const std::vector<kv::Pair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.Key);
  return out;
}

TEST(TransferKeys, ExampleTransfer) {
  const Transfer t = T1();
  EXPECT_EQ(metaKey(t), "korvel/tram/dom/ZDE=/dDE=");
  EXPECT_EQ(rateKey(t), "korvel/trar/dom/ZDE=/dDE=");
  EXPECT_EQ(secretKey(t), "korvel/tra/sec/dom/ZDE=/dDE=");
  EXPECT_EQ(metaSessionKey(t), "korvel/tra/sesm/dom/ZDE=/dDE=");
  // The same five values in two orders, user before share and share before user, so that a prefix
  // walk can select by either one. The id comes last in both and keeps the keys of different
  // transfers apart.
  EXPECT_THAT(idxSuffix(t), ElementsAre("ZDE=/dTE=/czE=/AQ==/dDE=", "ZDE=/czE=/dTE=/AQ==/dDE="));
  EXPECT_THAT(IdxUserResource(t),
              ElementsAre("korvel/tramidx/dom/usr/res/ZDE=/dTE=/czE=/AQ==/dDE=",
                          "korvel/tramidx/dom/res/usr/ZDE=/czE=/dTE=/AQ==/dDE="));
  // Queued and running transfers are indexed in both orders, while a completed one gets a single
  // key without user or share.
  EXPECT_THAT(IdxStatus(t, TransferStatus::kEnqueued),
              ElementsAre("korvel/tra/dom/usr/res/que/ZDE=/dTE=/czE=/AQ==/dDE=",
                          "korvel/tra/dom/res/usr/que/ZDE=/czE=/dTE=/AQ==/dDE="));
  EXPECT_THAT(IdxStatus(t, TransferStatus::kRunning),
              ElementsAre("korvel/tra/dom/usr/res/rung/ZDE=/dTE=/czE=/AQ==/dDE=",
                          "korvel/tra/dom/res/usr/rung/ZDE=/czE=/dTE=/AQ==/dDE="));
  EXPECT_THAT(IdxStatus(t, TransferStatus::kCompleted), ElementsAre("korvel/tra/dom/comd/ZDE=/dDE="));
  EXPECT_THAT(IdxStatus(t, TransferStatus::kCompleted, SyncLevel::kTransfer),
              ElementsAre("korvel/tra/dom/comd/transfer/ZDE=/dDE="));
  // An aborted or invalid transfer has no status key, so code that takes front() of this result
  // must not ask for these states.
  EXPECT_TRUE(IdxStatus(t, TransferStatus::kAborted).empty());
  EXPECT_TRUE(IdxStatus(t, TransferStatus::kInvalid).empty());

  // Without a session id these are group keys: each session's own key is this text, a slash and
  // the encoded session id.
  EXPECT_EQ(IdxSessionStatus(t, TransferStatus::kEnqueued), "korvel/tra/ses/dom/tra/que/ZDE=/dDE=");
  EXPECT_EQ(IdxSessionStatus(t, TransferStatus::kRunning), "korvel/tra/ses/dom/tra/rung/ZDE=/dDE=");
  EXPECT_EQ(IdxSessionStatus(t, TransferStatus::kCompleted), "korvel/tra/ses/dom/tra/comd/ZDE=/dDE=");
  // The group form has no key for an aborted state, although a single aborted session is filed in
  // the comd family, as the next test shows.
  EXPECT_EQ(IdxSessionStatus(t, TransferStatus::kAborted), "");
  EXPECT_EQ(IdxSessionFile(t), "korvel/fls/ses/dom/ZDE=/dDE=");
  EXPECT_EQ(IdxSessionErr(t), "korvel/errors/session/domain/ZDE=/dDE=");
  EXPECT_EQ(IdxFile(t), "korvel/fls/tra/dom/ZDE=/dDE=");

  Transfer synced = T1();
  // A level set in the spec adds a segment after comd, so changing the level of a finished
  // transfer also moves its key.
  synced.Spec->Sync.SyncMode = SyncLevel::kTransfer;
  EXPECT_THAT(IdxStatus(synced, TransferStatus::kCompleted),
              ElementsAre("korvel/tra/dom/comd/transfer/ZDE=/dDE="));
  // An explicit level wins over the spec's, even when it is kNone. PutCompletedTransfer depends on
  // this to name the old key once the spec already holds the new level.
  EXPECT_THAT(IdxStatus(synced, TransferStatus::kCompleted, SyncLevel::kNone),
              ElementsAre("korvel/tra/dom/comd/ZDE=/dDE="));
  EXPECT_EQ(IdxSessionStatus(synced, TransferStatus::kCompleted),
            "korvel/tra/ses/dom/tra/comd/transfer/ZDE=/dDE=");
}

TEST(TransferKeys, ServedSideAndSessions) {
  Transfer served = T1();
  served.Initiator = false;  // an upload served here: this node holds the destination
  // Turning Initiator off changes two segments: the share becomes s2 (czI=) and the flag goes from
  // AQ== to AA==. Both sides of one transfer can therefore be indexed under the same id without
  // sharing these keys.
  EXPECT_THAT(IdxUserResource(served),
              ElementsAre("korvel/tramidx/dom/usr/res/ZDE=/dTE=/czI=/AA==/dDE=",
                          "korvel/tramidx/dom/res/usr/ZDE=/czI=/dTE=/AA==/dDE="));

  const Transfer t = T1();
  const Session s = S(t, "se.t1.0");
  EXPECT_EQ(metaSuffix(s), "ZDE=/dDE=/c2UudDEuMA==");
  EXPECT_EQ(metaKey(s), "korvel/tra/sesm/dom/ZDE=/dDE=/c2UudDEuMA==");
  EXPECT_EQ(IdxStatus(s, TransferStatus::kEnqueued), "korvel/tra/ses/dom/tra/que/ZDE=/dDE=/c2UudDEuMA==");
  EXPECT_EQ(IdxStatus(s, TransferStatus::kRunning), "korvel/tra/ses/dom/tra/rung/ZDE=/dDE=/c2UudDEuMA==");
  // Aborted sessions share the comd family with completed ones, so looking there finds every
  // session that has ended either way.
  EXPECT_EQ(IdxStatus(s, TransferStatus::kAborted), "korvel/tra/ses/dom/tra/comd/ZDE=/dDE=/c2UudDEuMA==");
  EXPECT_EQ(IdxStatus(s, TransferStatus::kCompleted, SyncLevel::kSession),
            "korvel/tra/ses/dom/tra/comd/session/ZDE=/dDE=/c2UudDEuMA==");
  EXPECT_EQ(IdxStatus(s, TransferStatus::kInvalid), "");
  EXPECT_EQ(IdxFile(s), "korvel/fls/ses/dom/ZDE=/dDE=/c2UudDEuMA==");
}

// A transfer has three basic pairs, its record and the two user and share keys. Queued and running
// add two status keys (5), completed adds one (4), aborted and invalid add none (3). A session has
// its record and one status key, except when invalid.
TEST(TransferKeys, PutPairCounts) {
  const Transfer t = T1();
  const struct {
    TransferStatus status;
    size_t transfer_pairs, session_pairs;
  } cases[] = {
      {TransferStatus::kEnqueued, 5, 2}, {TransferStatus::kRunning, 5, 2},
      {TransferStatus::kCompleted, 4, 2}, {TransferStatus::kAborted, 3, 2},
      {TransferStatus::kInvalid, 3, 1},
  };
  const Session s = S(t, "se.t1.0");
  for (const auto& c : cases) {
    auto tp = putPairs(t, c.status, "{}");
    EXPECT_EQ(tp.size(), c.transfer_pairs) << String(c.status);
    EXPECT_EQ(tp.front().Key, metaKey(t));
    // Index keys carry the full record and not a reference to it, so a status change has to
    // rewrite each of them together with the record.
    for (const auto& p : tp) EXPECT_EQ(p.Val, "{}");
    auto sp = putPairs(s, c.status, "{\"s\":1}");
    EXPECT_EQ(sp.size(), c.session_pairs) << String(c.status);
    EXPECT_EQ(sp.front().Key, metaKey(s));
  }
  EXPECT_THAT(KeysOf(putPairs(t, TransferStatus::kCompleted, "{}")),
              ElementsAre(metaKey(t), IdxUserResource(t)[0], IdxUserResource(t)[1],
                          "korvel/tra/dom/comd/ZDE=/dDE="));
}

TEST(TransferKeys, EmptyDomainAndSlashInIds) {
  // An empty domain drops its segment instead of leaving two slashes in a row.
  const Transfer nodomain = T1("t1", "");
  EXPECT_EQ(metaKey(nodomain), "korvel/tram/dom/dDE=");
  EXPECT_EQ(IdxUserResource(nodomain)[0], "korvel/tramidx/dom/usr/res/dTE=/czE=/AQ==/dDE=");

  // "ab?" is "YWI/" in standard Base64 and "YWI_" in the URL-safe form.
  const Transfer a = T1("ab?");
  // In standard Base64 "ab?cd" is "YWI/Y2Q=", so its record key starts with the whole record key
  // of "ab?". A plain prefix test would take one transfer for part of the other.
  const Transfer ab = T1("ab?cd");
  EXPECT_EQ(metaKey(a), "korvel/tram/dom/ZDE=/YWI/");
  // The file and error families use the URL-safe alphabet and the record families the standard
  // one, so a key must be built with the encoding of its own family.
  EXPECT_EQ(IdxFile(a), "korvel/fls/tra/dom/ZDE=/YWI_");
  EXPECT_EQ(IdxSessionFile(a), "korvel/fls/ses/dom/ZDE=/YWI_");
  EXPECT_EQ(IdxSessionErr(a), "korvel/errors/session/domain/ZDE=/YWI_");

  // A group key covers itself and what lies below key + "/": no key of
  // "ab?cd" may fall in a group of "ab?".
  auto covers = [](const std::string& group, const std::string& key) {
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. For "ab?" the group plus slash ends in "YWI//", which "YWI/Y2Q=" does not begin with.
    return key == group || key.rfind(group + "/", 0) == 0;
  };
  const Session sa = S(a, "se.ab?.0");
  const Session sab = S(ab, "se.ab?cd.0");
  std::vector<std::string> of_a = {metaKey(a), metaSessionKey(a), rateKey(a), secretKey(a),
                                   IdxSessionStatus(a, TransferStatus::kEnqueued)};
  for (auto& k : IdxUserResource(a)) of_a.push_back(k);
  for (auto& k : IdxStatus(a, TransferStatus::kEnqueued)) of_a.push_back(k);
  std::vector<std::string> of_ab = {metaKey(ab), metaKey(sab), IdxStatus(sab, TransferStatus::kEnqueued),
                                    rateKey(ab), secretKey(ab)};
  for (auto& k : IdxUserResource(ab)) of_ab.push_back(k);
  for (auto& k : IdxStatus(ab, TransferStatus::kEnqueued)) of_ab.push_back(k);
  // Tries each key of "ab?" as a group against each key of "ab?cd", across families too, since a
  // guard or delete on a group would otherwise reach the other transfer.
  for (const auto& g : of_a) {
    for (const auto& k : of_ab) EXPECT_FALSE(covers(g, k)) << g << " covers " << k;
  }
  // While the session's own keys do lie in its transfer's groups.
  EXPECT_TRUE(covers(metaSessionKey(a), metaKey(sa)));
  EXPECT_TRUE(covers(IdxSessionStatus(a, TransferStatus::kEnqueued),
                     IdxStatus(sa, TransferStatus::kEnqueued)));
  EXPECT_FALSE(covers(metaSessionKey(a), metaKey(sab)));
}

TEST(TransferKeys, TokenPair) {
  Transfer t = T1();
  // Without tokens there is still a pair, holding an empty object, so posting writes the token key
  // in every case.
  auto empty = transferSecretPair(t);
  EXPECT_EQ(empty.Key, "korvel/tra/sec/dom/ZDE=/dDE=");
  EXPECT_EQ(empty.Val, "{}");
  t.Spec->Source.Token = SecretToken("Basic dTE6cHc=");
  auto one = transferSecretPair(t);
  // A token that is not set is left out of the object and not written as an empty text.
  EXPECT_EQ(one.Val, R"({"source":"Basic dTE6cHc="})");
  t.Spec->Dest.Token = SecretToken("Bearer x.y.z");
  EXPECT_EQ(transferSecretPair(t).Val, R"({"source":"Basic dTE6cHc=","dest":"Bearer x.y.z"})");
  // The record itself never carries them.
  EXPECT_EQ(t.ToJSON().find("dTE6cHc="), std::string::npos);
}

}  // namespace
}  // namespace brimlet::db
