// Whole transfers in the store, and their listings, over a real etcd.
#include "db/transfer_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.h"
#include "testing/transfer_testing.h"

namespace brimlet::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using json = nlohmann::json;
using xfertest::KeysOfDomain;
using xfertest::MakeTransfer;
using xfertest::Stored;
using xfertest::Value;

// Keys come out in map order, which is sorted by key, so callers can compare with an exact ordered
// list. Audit events are left out here and counted on their own.
std::vector<std::string> Families(const std::map<std::string, std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& [k, v] : keys) {
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // scan the whole key.
    if (k.rfind("korvel/evt/", 0) == 0) continue;
    out.push_back(k);
  }
  return out;
}

TEST(PostTransfer, WritesTheTransferItsSessionsAndTokensInOneGo) {
  const std::string d = xfertest::FreshDomain();
  Transfer t = MakeTransfer(d, "t1", 2);
  t.Spec->Source.Token = SecretToken("Basic c2VjcmV0");
  ASSERT_EQ(PostTransfer(t), Status());
  EXPECT_EQ(t.Status, TransferStatus::kEnqueued);
  ASSERT_TRUE(t.Spec->Sync.SyncMode.has_value());  // "mode" "" when not given

  const std::string D = structs::Base64StdEncode(d);
  auto keys = KeysOfDomain(d);
  // Six keys belong to the transfer (two active indexes, tokens, record, two listing indexes) and
  // two to each session, so two sessions make ten. The user and share each lead one of the paired
  // indexes, which lets a listing filter by either with a plain prefix.
  EXPECT_THAT(Families(keys),
              ElementsAre("korvel/tra/dom/res/usr/que/" + D + "/czE=/dTE=/AQ==/dDE=",
                          "korvel/tra/dom/usr/res/que/" + D + "/dTE=/czE=/AQ==/dDE=",
                          "korvel/tra/sec/dom/" + D + "/dDE=",
                          "korvel/tra/ses/dom/tra/que/" + D + "/dDE=/c2UudDEuMA==",
                          "korvel/tra/ses/dom/tra/que/" + D + "/dDE=/c2UudDEuMQ==",
                          "korvel/tra/sesm/dom/" + D + "/dDE=/c2UudDEuMA==",
                          "korvel/tra/sesm/dom/" + D + "/dDE=/c2UudDEuMQ==",
                          "korvel/tram/dom/" + D + "/dDE=",
                          "korvel/tramidx/dom/res/usr/" + D + "/czE=/dTE=/AQ==/dDE=",
                          "korvel/tramidx/dom/usr/res/" + D + "/dTE=/czE=/AQ==/dDE="));
  EXPECT_EQ(xfertest::Events(d, "transfer", "post"), 1);
  EXPECT_EQ(xfertest::Events(d, "session", "post"), 2);
  const std::string record = keys.at(metaKey(t));
  EXPECT_EQ(json::parse(record)["spec"]["sync"]["mode"], "");
  // The tokens lie under their own key only.
  EXPECT_EQ(keys.at(secretKey(t)), R"({"source":"Basic c2VjcmV0"})");
  // This walks the unfiltered map, audit events included, so a token copied into an event's record
  // would fail here as well.
  for (const auto& [k, v] : keys) {
    if (k != secretKey(t)) EXPECT_EQ(v.find("c2VjcmV0"), std::string::npos) << k;
  }
  auto s0 = json::parse(keys.at("korvel/tra/sesm/dom/" + D + "/dDE=/c2UudDEuMA=="));
  EXPECT_EQ(s0["status"], "enqueued");
  // One moment stamps the whole post: a session's two times agree with each other and with the
  // transfer's creation time.
  EXPECT_EQ(s0["created_at"], s0["last_updated_at"]);
  EXPECT_EQ(s0["created_at"], json::parse(record)["created_at"]);

  // The id is taken: 409, nothing written, sessions included.
  Transfer again = MakeTransfer(d, "t1", 3);
  // The second post asks for three sessions where the first had two, so a partial write would show
  // up as an additional session key. The map comparison that follows covers values and events too.
  EXPECT_EQ(PostTransfer(again), Status(409, ""));
  EXPECT_EQ(KeysOfDomain(d), keys);
}

TEST(PostTransfer, SessionCounts) {
  const std::string d = xfertest::FreshDomain();
  struct Case {
    int64_t parallel;
    int64_t stored;
    std::vector<std::string> ids;
  };
  // Zero and negative counts are stored as 1. The number in an id is padded to the width of the
  // count, not of the highest index: 10 sessions run from .00 to .09, though 9 has one digit.
  const Case cases[] = {
      {1, 1, {"se.p1.0"}},
      {0, 1, {"se.p0.0"}},
      {-3, 1, {"se.p-3.0"}},
      {10, 10, {"se.p10.00", "se.p10.09"}},
  };
  for (const auto& c : cases) {
    // The id is built from the requested count, giving p1, p0, p-3 and p10, so the cases can share
    // a domain without running into the 409 for a taken id.
    Transfer t = MakeTransfer(d, "p" + std::to_string(c.parallel), c.parallel);
    ASSERT_EQ(PostTransfer(t), Status()) << c.parallel;
    // The corrected count is written back into the caller's transfer as well as into the store.
    EXPECT_EQ(t.Spec->Parallel, c.stored);
    // The stored record names the sessions it has, so a later rebuild of
    // its sessions makes them all again.
    auto stored = GetTransferFromDB(d, t.ID, false);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ((*stored)->Spec->Parallel, c.stored);
    Page p = ListTransferSessions("", d, t.ID, TransferStatus::kEnqueued, 0);
    ASSERT_TRUE(p.ok()) << p.status.error;
    EXPECT_EQ(p.count, c.stored);
    // The quotes are part of the match, so a longer id that merely begins the same way does not
    // count.
    for (const auto& id : c.ids) EXPECT_THAT(p.body, HasSubstr("\"id\":\"" + id + "\""));
  }

  // A hundred sessions: ids padded to three digits. (The test store keeps
  // etcd's default bound of 128 operations per transaction, which the
  // embedded store lifts, so these pairs are only built here.)
  Transfer hundred = MakeTransfer(d, "p100", 100);
  // PostSessions is called directly, so the status that PostTransfer would have set has to be set
  // by hand.
  hundred.Status = TransferStatus::kEnqueued;
  auto pairs = PostSessions(hundred);
  ASSERT_TRUE(pairs.ok());
  ASSERT_EQ(pairs->size(), 300u);  // record, queued key and event of each
  // Each session's three pairs lie together with the record first, so session i starts at index 3
  // * i: 0 for the first, 297 for the hundredth (i = 99).
  EXPECT_EQ(pairs->at(0).Key, "korvel/tra/sesm/dom/" + structs::Base64StdEncode(d) + "/" +
                                  structs::Base64StdEncode("p100") + "/" +
                                  structs::Base64StdEncode("se.p100.000"));
  EXPECT_THAT(pairs->at(297).Val, HasSubstr("\"id\":\"se.p100.099\""));

  // Far more sessions than a transaction could hold: refused, nothing written.
  const std::string d2 = xfertest::FreshDomain();
  // A domain of its own is needed for the emptiness check below, since the first one already holds
  // the transfers of the cases above.
  Transfer huge = MakeTransfer(d2, "huge", 1'000'000'000);
  Status s = PostTransfer(huge);
  EXPECT_EQ(s.code, 400);
  EXPECT_THAT(s.error, StartsWith("post transfer: parallel 1000000000 is out of range"));
  EXPECT_THAT(KeysOfDomain(d2), IsEmpty());
}

// A finished transfer, as the initiator's completion leaves it.
Transfer Finished(const std::string& d, const std::string& id, int64_t parallel) {
  Transfer t = MakeTransfer(d, id, parallel);
  // The checks in this helper are EXPECT, not ASSERT: a fatal assertion returns without a value,
  // which a function returning a Transfer cannot do.
  EXPECT_EQ(PostTransfer(t), Status());
  for (int64_t i = 0; i < parallel; ++i) {
    // Each session is read back from the store, then run, then completed. Completing the last one
    // also ends the transfer; no separate call does that.
    Session s = xfertest::StoredSession(t, i);
    EXPECT_EQ(RunSession(t, s), Status());
    s.Status = TransferStatus::kCompleted;
    EXPECT_EQ(CompleteSession(t, s), Status());
  }
  // The copy is read again because the completions changed the stored record. Callers need its
  // final state, tokens included.
  auto stored = GetTransferFromDB(d, id, true);
  EXPECT_TRUE(stored.ok()) << stored.error();
  return stored.ok() ? **stored : t;
}

TEST(RePostTransfer, OnlyAFinishedInitiatorRecord) {
  const std::string d = xfertest::FreshDomain();
  Transfer t = MakeTransfer(d, "t1", 2);
  ASSERT_EQ(PostTransfer(t), Status());
  // This copy is both not the initiator's and still active. The answer names the initiator, so
  // that check comes before the one on activity.
  Transfer served = t;
  served.Initiator = false;
  EXPECT_EQ(RePostTransfer(served), Status(400, "not initiator"));
  auto before = KeysOfDomain(d);
  EXPECT_EQ(RePostTransfer(t), Status(400, "repost transfer: still active"));
  EXPECT_EQ(KeysOfDomain(d), before);

  Transfer done = Finished(d, "t2", 2);
  ASSERT_EQ(done.Status, TransferStatus::kCompleted);
  // What a re-post forgets: file reports; error records stay, and so do
  // upload ids, which the new run continues.
  xfertest::Client c;
  // No files are really moved in this test, so the three kinds of leftovers are planted by hand.
  // Only their keys matter, hence the empty JSON objects as values.
  const std::string report = IdxSessionFile(done) + "/c2UudDIuMA==/cA==";
  const std::string upload = IdxFile(done) + "/cA==";
  const std::string error = IdxSessionErr(done) + "/c2UudDIuMA==/ZXJy";
  for (const auto& k : {report, upload, error}) ASSERT_TRUE(c->Put(k, "{}").ok());
  // An error is set on the record so that its absence from the stored JSON further down shows the
  // re-post cleared it.
  done.Err = "s1: bad";
  ASSERT_EQ(RePostTransfer(done), Status());
  EXPECT_EQ(done.Retries, 1);
  EXPECT_FALSE(Stored(report));
  EXPECT_TRUE(Stored(upload));
  EXPECT_TRUE(Stored(error));
  // The completed key must go as the queued ones come back, or the transfer would be listed under
  // both states.
  EXPECT_FALSE(Stored(IdxStatus(done, TransferStatus::kCompleted).front()));
  auto stored = json::parse(Value(metaKey(done)));
  EXPECT_EQ(stored["status"], "enqueued");
  EXPECT_EQ(stored["retries"], 1);
  EXPECT_FALSE(stored.contains("progress"));
  EXPECT_FALSE(stored.contains("error"));
  Page queued = ListTransferSessions("", d, "t2", TransferStatus::kEnqueued, 0);
  EXPECT_EQ(queued.count, 2);

  // Its sessions are queued again: a second re-post is refused.
  EXPECT_EQ(RePostTransfer(done), Status(400, "repost transfer: still active"));
  // The refused attempt must not count as a retry, so the stored number stays at 1.
  EXPECT_EQ(json::parse(Value(metaKey(done)))["retries"], 1);
}

TEST(PutCompletedTransfer, MovesCompletedKeysBetweenLevels) {
  const std::string d = xfertest::FreshDomain();
  Transfer t = Finished(d, "t1", 2);
  // The level argument picks the family in which a completed key lies. PutCompletedTransfer is
  // given the level the keys are at now, and takes the one they move to from the spec's sync mode.
  const std::string plain = IdxStatus(t, TransferStatus::kCompleted, SyncLevel::kNone).front();
  ASSERT_TRUE(Stored(plain));

  // Same level: rewritten in place.
  ASSERT_EQ(PutCompletedTransfer(SyncLevel::kNone, t), Status());
  EXPECT_TRUE(Stored(plain));

  t.Spec->Sync.SyncMode = SyncLevel::kTransfer;
  ASSERT_EQ(PutCompletedTransfer(SyncLevel::kNone, t), Status());
  EXPECT_FALSE(Stored(plain));
  // Without a level argument, IdxStatus follows the spec's sync mode, so after the change above
  // this is a different key from the plain one.
  EXPECT_TRUE(Stored(IdxStatus(t, TransferStatus::kCompleted).front()));
  Session s0 = xfertest::StoredSession(t, 0);
  EXPECT_FALSE(Stored(IdxStatus(s0, TransferStatus::kCompleted, SyncLevel::kNone)));
  EXPECT_TRUE(Stored(IdxStatus(s0, TransferStatus::kCompleted, SyncLevel::kTransfer)));
  // Rebuilt sessions carry nothing of their runs.
  auto rebuilt = json::parse(Value(metaKey(s0)));
  EXPECT_EQ(rebuilt["status"], "completed");
  EXPECT_FALSE(rebuilt.contains("progress"));
  EXPECT_EQ(rebuilt["created_at"], rebuilt["last_updated_at"]);

  // Many sessions: each one's completed key is required.
  Transfer many = Finished(d, "t10", 10);
  many.Spec->Sync.SyncMode = SyncLevel::kSession;
  ASSERT_EQ(PutCompletedTransfer(SyncLevel::kNone, many), Status());
  for (int i = 0; i < 10; ++i) {
    Session si = xfertest::StoredSession(many, i);
    EXPECT_TRUE(Stored(IdxStatus(si, TransferStatus::kCompleted, SyncLevel::kSession))) << i;
    EXPECT_FALSE(Stored(IdxStatus(si, TransferStatus::kCompleted, SyncLevel::kNone))) << i;
  }
  // One of them queued again: refused.
  Session s3 = xfertest::StoredSession(many, 3);
  // Queuing session 3 again takes away its completed key. The nine others still have theirs, yet
  // the whole move must be refused.
  ASSERT_EQ(RePostSession(many, s3), Status());
  many.Spec->Sync.SyncMode = SyncLevel::kTransfer;
  EXPECT_EQ(PutCompletedTransfer(SyncLevel::kSession, many), Status(400, "put transfer: still active"));

  // Not completed at the level named: refused, nothing moved.
  auto before = KeysOfDomain(d);
  // The keys of this transfer were moved to the transfer level above, so naming the session level
  // finds none of them.
  EXPECT_EQ(PutCompletedTransfer(SyncLevel::kSession, t), Status(400, "put transfer: still active"));
  EXPECT_EQ(KeysOfDomain(d), before);
}

TEST(DeleteTransfer, RefusedWhileASessionRunsThenRemovesEverything) {
  const std::string d = xfertest::FreshDomain();
  // The second id encodes to "YWI/Y2Q=", which starts with the whole encoding of the first.
  // Deleting by the prefix ".../YWI/" would therefore take the other transfer's keys too, and the
  // checks at the end guard against that.
  Transfer t = MakeTransfer(d, "ab?", 1);  // standard Base64 "YWI/"
  Transfer other = MakeTransfer(d, "ab?cd", 1);
  ASSERT_EQ(PostTransfer(t), Status());
  ASSERT_EQ(PostTransfer(other), Status());
  Session s = xfertest::StoredSession(t, 0);
  // A running session is what makes the first delete fail; once it completes, the same call goes
  // through.
  ASSERT_EQ(RunSession(t, s), Status());
  ASSERT_EQ(UpdateTransferRate(t), Status());  // no rate: nothing written

  auto before = KeysOfDomain(d);
  EXPECT_EQ(DeleteTransfer(t), Status(400, "delete transfer: still active"));
  EXPECT_EQ(KeysOfDomain(d), before);

  s.Status = TransferStatus::kCompleted;
  ASSERT_EQ(CompleteSession(t, s), Status());
  // With a rate set, the update now stores something, so the delete has a rate entry to remove
  // besides the planted file, upload and error keys.
  t.Spec->SetMaxRate(settings::Rate(1000));
  ASSERT_EQ(UpdateTransferRate(t), Status());
  xfertest::Client c;
  for (const auto& k : {IdxSessionFile(t) + "/x", IdxFile(t) + "/y", IdxSessionErr(t) + "/z"}) {
    ASSERT_TRUE(c->Put(k, "{}").ok());
  }
  // The store is read afresh on each call, so the same lambda gives the picture before and after
  // the delete. Events are skipped because they are not part of the transfer's own keys.
  auto other_keys = [&] {
    std::set<std::string> out;
    const std::string seg = "/" + structs::Base64StdEncode(other.ID);
    // Both spellings are searched for because they differ for this id: the URL alphabet has "_"
    // where the standard one has "/".
    const std::string useg = "/" + structs::Base64URLEncode(other.ID);
    for (const auto& [k, v] : KeysOfDomain(d)) {
      if (k.rfind("korvel/evt/", 0) == 0) continue;
      if (k.find(seg) != std::string::npos || k.find(useg) != std::string::npos) out.insert(k);
    }
    return out;
  };
  const auto others = other_keys();
  ASSERT_EQ(others.size(), 8u);  // main, two index, two queued, tokens, session main and queued

  ASSERT_EQ(DeleteTransfer(t), Status());
  // Whatever is neither an event nor a key of the other transfer must have belonged to the deleted
  // one, so this list has to be empty.
  std::vector<std::string> left;
  for (const auto& [k, v] : KeysOfDomain(d)) {
    if (k.rfind("korvel/evt/", 0) != 0 && !others.count(k)) left.push_back(k);
  }
  EXPECT_THAT(left, IsEmpty());
  // The other transfer, whose key begins with the same bytes, is whole.
  EXPECT_EQ(other_keys(), others);
  // Nothing stored: still 200.
  EXPECT_EQ(DeleteTransfer(t), Status());
}

TEST(GetTransferFromDB, TokensProgressAndAbsence) {
  const std::string d = xfertest::FreshDomain();
  // The 404 matters to callers: the retention sweep takes exactly this code as proof that a
  // transfer is gone, and any other failure as no answer.
  EXPECT_EQ(GetTransferFromDB(d, "none", true).status(), Status(404, "no such transfer"));

  Transfer t = MakeTransfer(d, "t1", 1);
  t.Spec->Source.Token = SecretToken("Basic c3Jj");
  t.Spec->Dest.Token = SecretToken("Bearer dst");
  t.Progress = std::make_shared<ProgressBar>();
  // Only the counts are set, never the percentage. The value read back is derived from them: 1
  // written of 4 expected is 25.
  t.Progress->ExpectedFiles = 4;
  t.Progress->WrittenFiles = 1;
  ASSERT_EQ(PostTransfer(t), Status());

  auto with = GetTransferFromDB(d, "t1", true);
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ((*with)->Spec->Source.Token.Value(), "Basic c3Jj");
  EXPECT_EQ((*with)->Spec->Dest.Token.Value(), "Bearer dst");
  ASSERT_TRUE((*with)->Progress);
  EXPECT_DOUBLE_EQ((*with)->Progress->Progress.load(), 25.0);
  // A reply shows no token.
  EXPECT_EQ((*with)->ToJSON().find("c3Jj"), std::string::npos);

  // Reading without tokens leaves both fields empty though the store holds them, since they lie
  // apart from the record.
  auto without = GetTransferFromDB(d, "t1", false);
  ASSERT_TRUE(without.ok());
  EXPECT_TRUE((*without)->Spec->Source.Token.empty());
  EXPECT_TRUE((*without)->Spec->Dest.Token.empty());

  xfertest::Client c;
  // The id is a number where a string belongs, so the record exists but does not decode. That must
  // be a 500 with a cause, not the 404 of an absent one. It comes last because it ruins the stored
  // record.
  ASSERT_TRUE(c->Put(metaKey(t), "{\"id\":5}").ok());
  auto bad = GetTransferFromDB(d, "t1", false);
  EXPECT_EQ(bad.code(), 500);
  EXPECT_FALSE(bad.error().empty());
}

TEST(TransferListings, PrefixesByFilter) {
  const std::string D = structs::Base64StdEncode("d1");
  EXPECT_EQ(listTransfersPrefix("d1", "", "", ""), "korvel/tram/dom/" + D);
  // A user selects the index ordered by user, and a share then narrows it by one more segment. A
  // share alone needs the index ordered by share, as a prefix cannot skip the user in front of it.
  EXPECT_EQ(listTransfersPrefix("d1", "u1", "", ""), "korvel/tramidx/dom/usr/res/" + D + "/dTE=");
  EXPECT_EQ(listTransfersPrefix("d1", "u1", "s1", ""),
            "korvel/tramidx/dom/usr/res/" + D + "/dTE=/czE=");
  EXPECT_EQ(listTransfersPrefix("d1", "", "s1", ""), "korvel/tramidx/dom/res/usr/" + D + "/czE=");
  // The fourth argument adds no segment to the prefix, but it does move the listing from the
  // records to the index by share.
  EXPECT_EQ(listTransfersPrefix("d1", "", "", "x"), "korvel/tramidx/dom/res/usr/" + D);
  EXPECT_EQ(listTransfersPrefix("", "", "", ""), "korvel/tram/dom");

  EXPECT_EQ(*listActiveTransfersPrefix("d1", "", "s1", "enqueued"),
            "korvel/tra/dom/res/usr/que/" + D + "/czE=");
  EXPECT_EQ(*listActiveTransfersPrefix("d1", "u1", "", "running"),
            "korvel/tra/dom/usr/res/rung/" + D + "/dTE=");
  EXPECT_EQ(*listActiveTransfersPrefix("d1", "", "", "running"), "korvel/tra/dom/res/usr/rung/" + D);
  // Only "enqueued" and "running" have active indexes. The match is exact, so "Enqueued" is
  // refused, and an empty status is an error here rather than a request for all.
  for (const char* bad : {"completed", "aborted", "invalid", "", "Enqueued", "nope"}) {
    EXPECT_EQ(listActiveTransfersPrefix("d1", "", "", bad).code(), 400) << bad;
  }
}

TEST(TransferListings, PagesThroughTheFamilies) {
  const std::string d = xfertest::FreshDomain();
  for (int i = 0; i < 3; ++i) {
    Transfer t = MakeTransfer(d, "t" + std::to_string(i), 1);
    // The third transfer differs in user, share and tags, so each filter below can tell it from
    // the first two.
    if (i == 2) {
      t.Createdby = "u2";
      t.Spec->Source.Share = "s9";
      t.Tags = "red,blue";
    }
    ASSERT_EQ(PostTransfer(t), Status());
  }
  // This is not posted again: the same arguments rebuild a transfer that matches the stored one,
  // enough to find its session. Running that session moves t0 from the queued to the running
  // listing.
  Transfer t0 = MakeTransfer(d, "t0", 1);
  Session s = xfertest::StoredSession(t0, 0);
  ASSERT_EQ(RunSession(t0, s), Status());

  // Ids are kept in the order of the body, so the comparisons below check the order of a listing
  // as well as its content.
  auto ids = [](const Page& p) {
    std::vector<std::string> out;
    for (const auto& r : json::parse(p.body)) out.push_back(r["id"]);
    return out;
  };
  EXPECT_THAT(ids(ListAllTransfers("", "", d, "", "", "", "", 0)), ElementsAre("t0", "t1", "t2"));
  EXPECT_THAT(ids(ListAllTransfers("", "", d, "u1", "", "", "", 0)), ElementsAre("t0", "t1"));
  EXPECT_THAT(ids(ListAllTransfers("", "", d, "", "s9", "", "", 0)), ElementsAre("t2"));
  EXPECT_THAT(ids(ListAllTransfers("", "", d, "", "", "", "enqueued", 0)), ElementsAre("t1", "t2"));
  EXPECT_THAT(ids(ListAllTransfers("", "", d, "u1", "", "", "running", 0)), ElementsAre("t0"));
  // The sorted listing gives the transfers in the reverse of the order they were posted, whereas
  // the plain one follows the keys.
  EXPECT_THAT(ids(ListAllTransfersWithSort("", false, "", d, "", "", "", "", 0)),
              ElementsAre("t2", "t1", "t0"));
  // The tags "red,blue" are matched one by one: either name alone finds the transfer.
  EXPECT_THAT(ids(ListAllTransfersWithSort("", true, "blue", d, "", "", "", "", 10)),
              ElementsAre("t2"));
  EXPECT_THAT(ids(ListAllTransfersWithSort("", true, "red", d, "", "", "", "enqueued", 10)),
              ElementsAre("t2"));

  // Key order pages on with the decoded token as the start.
  Page first = ListAllTransfers("", "", d, "", "", "", "", 2);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(ids(first), ElementsAre("t0", "t1"));
  // ListAllTransfers takes the start key itself, so the caller decodes the token first.
  // ListAllTransfersWithSort takes the token undecoded, which is why the malformed one below is
  // given to it.
  auto start = structs::Base64StdDecode(first.next_token);
  ASSERT_TRUE(start.ok());
  Page second = ListAllTransfers("", *start, d, "", "", "", "", 2);
  EXPECT_THAT(ids(second), ElementsAre("t2"));
  // A listing without matches is an ordinary empty page: count 0 and no token, so a paging loop
  // ends.
  Page empty = ListAllTransfers("", "", d, "nobody", "", "", "", 2);
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.next_token, "");

  Page refused = ListAllTransfers("", "", d, "", "", "", "completed", 10);
  EXPECT_EQ(refused.status.code, 400);
  EXPECT_THAT(refused.status.error, StartsWith("list transfers: "));
  Page bad_token = ListAllTransfersWithSort("!!", true, "", d, "", "", "", "", 10);
  EXPECT_EQ(bad_token.status.code, 400);
  EXPECT_THAT(bad_token.status.error, StartsWith("list transfers: Brimlet-Next-Token format error"));
  Page bad_tag = ListAllTransfers("=x", "", d, "", "", "", "", 10);
  EXPECT_EQ(bad_tag.status.code, 400);
  EXPECT_THAT(bad_tag.status.error, StartsWith("list transfers by tag: "));
}

}  // namespace
}  // namespace brimlet::db

namespace brimlet::db {
namespace {

// Domains whose standard Base64 holds "/" ("ab?" is "YWI/", "ab?cd"
// "YWI/Y2Q="): neither's listing reaches the other's records.
TEST(TransferListings, DomainsWhoseBase64HoldsASlash) {
  // The two domains are fixed, not fresh, so records of other runs may lie in them. The unique tag
  // lets the test recognise its own.
  const std::string tag = structs::NewUID().String();
  const std::string a = "ab?", b = "ab?cd";
  xfertest::SharedEtcd();
  for (const auto& d : {a, b}) {
    Transfer t = MakeTransfer(d, "t-" + tag, 1);
    ASSERT_EQ(PostTransfer(t), Status());
  }
  for (const auto& d : {a, b}) {
    // An empty status reads the record family and "enqueued" the active index, so both kinds of
    // prefix are tried against the slash.
    for (const char* status : {"", "enqueued"}) {
      Page p = ListAllTransfers("", "", d, "", "", "", status, 0);
      ASSERT_TRUE(p.ok()) << p.status.error;
      int mine = 0;
      for (const auto& r : json::parse(p.body)) {
        // Every record returned is checked, not just this run's, since a prefix that ends too
        // early would bring in the other domain's.
        EXPECT_EQ(r["domain"], d);
        if (r["id"] == "t-" + tag) ++mine;
      }
      EXPECT_EQ(mine, 1) << d << " " << status;
    }
    Page sessions = ListTransferSessions("", d, "t-" + tag, TransferStatus::kEnqueued, 0);
    EXPECT_EQ(sessions.count, 1) << d;
  }
}

}  // namespace
}  // namespace brimlet::db
