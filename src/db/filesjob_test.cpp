/*
 * Checks a file job first as a plain value (its JSON, request parsing, actions, keys and repeat
 * end) and then against a store. The store tests follow a job's life: Post queues it, Run moves it
 * to running, Update saves progress, Complete or Abort ends it, and Repost or Delete takes it from
 * there. The caller sets the new Status before Run or Complete, and the store's keys decide
 * whether the step is allowed. A refused step returns a code such as 409, 404, 400 or 304, and the
 * tests then check that the stored job is unchanged.
 */
#include "db/filesjob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/filesjob_testing.h"
#include "structs/encoding.h"

namespace brimlet::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using jobtest::Exists;
using jobtest::Make;

TEST(FilesJobJSON, WritesEveryMemberInItsPlaceAndNeverTheToken) {
  FilesJob j = Make("i");
  j.Status = TransferStatus::kRunning;
  j.Spec.Repeat.Level = "job";
  j.Spec.Repeat.BiggerJobRepeatInterval = settings::Duration(std::chrono::seconds(30));
  j.Spec.Symlink = SymlinkOps::kSkip;
  j.Spec.Levels = 3;
  j.Progress.FilesOperated = 2;
  j.Progress.FilesError = 1;
  j.Runs = 4;
  // The ordered parser keeps members as written; the plain one would sort them by name and hide a
  // change of place.
  const auto v = nlohmann::ordered_json::parse(j.ToJSON());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "status", "spec", "progress", "runs", "domain",
                                "created_by", "created_at", "last_enqueued_at",
                                "last_updated_by", "last_updated_at"));
  EXPECT_EQ(v["status"], "running");
  // A time that was never set is written as the first instant of year 1, not left out.
  EXPECT_EQ(v["created_at"], "0001-01-01T00:00:00Z");
  // The token member keeps its place but is written empty, although the job holds a token.
  EXPECT_EQ(v["spec"].dump(),
            R"({"action":"delete","repeat":{"mode":"job","interval":"30s"},"share":"sh",)"
            R"("storage":"st","token":"","symlink":"skip","levels":3})");
  EXPECT_EQ(v["progress"].dump(),
            R"({"found":2,"found_total_size":0,"entries":0,"total_size":0,"folders":0,)"
            R"("regulars":0,"irregulars":0,"symlinks":0,"errors":1})");
  EXPECT_EQ(Make("i").ToJSON().find("dTpw"), std::string::npos);

  // The stored "" reads back as no token at all.
  auto back = FilesJob::FromJSON(j.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->Spec.Token.empty());
  j.Spec.Token = SecretToken();
  // Comparing the two texts covers each written member at once.
  EXPECT_EQ(back->ToJSON(), j.ToJSON());
}

// Member names match in any letter case and unknown ones are ignored, but the action's value must
// match exactly, so "Delete" fails. Leaving the action out is accepted while null is not. Numbers
// must be whole and in range: 1.5 and 18446744073709551615, the largest unsigned 64-bit value, are
// both refused.
TEST(FilesJobJSON, RequestBodies) {
  struct Case {
    const char* body;
    int code;
    std::string error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {R"({"spec":{"action":"search","share":"s"}})", 200, ""},
      {R"({"SPEC":{"Action":"delete"},"Unknown":1})", 200, ""},
      {R"({"spec":{}})", 200, ""},
      {R"({"spec":{"action":"Delete"}})", 400, "parse file jobs: invalid action"},
      {R"({"spec":{"action":"invalid"}})", 400, "parse file jobs: invalid action"},
      {R"({"spec":{"action":null}})", 400, "parse file jobs: invalid action"},
      {R"({"spec":{"action":1}})", 400, "parse file jobs: "},
      {R"({"runs":1.5})", 400, "parse file jobs: "},
      {R"({"runs":18446744073709551615})", 400, "parse file jobs: "},
      {R"({"spec":{"repeat":{"until":"yesterday"}}})", 400, "parse file jobs: "},
      {R"({"spec":{"repeat":"job"}})", 400, "parse file jobs: "},
      {R"([1])", 400, "parse file jobs: "},
      {"", 400, "parse file jobs: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto j = GetFilesJobFromRequestBody(tc.body);
    EXPECT_EQ(j.code(), tc.code);
    EXPECT_EQ(j.has_value(), tc.code == 200);
    // An empty text marks a body that is accepted and so has no error to compare.
    if (!tc.error.empty()) {
      EXPECT_THAT(j.error(), HasSubstr(tc.error));
    }
  }
  auto none = GetFilesJobFromRequestBody("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Spec.Action, FilesJobAction::kInvalid);
  // A job without an action stays readable once written.
  EXPECT_TRUE(FilesJob::FromJSON(none->ToJSON()).ok());
}

TEST(FilesJobAction, NamesAndPermissions) {
  EXPECT_EQ(String(FilesJobAction::kSearch), "search");
  EXPECT_EQ(FilesJobActionFromString("delete"), FilesJobAction::kDelete);
  // Names are case-sensitive, and text that matches none gives kInvalid, which carries no
  // permissions.
  EXPECT_EQ(FilesJobActionFromString("Search"), FilesJobAction::kInvalid);
  EXPECT_THAT(Perms(FilesJobAction::kSearch),
              ElementsAre(PermissionEnum::kList, PermissionEnum::kStat));
  EXPECT_THAT(Perms(FilesJobAction::kDelete), ElementsAre(PermissionEnum::kDelete));
  EXPECT_TRUE(Perms(FilesJobAction::kInvalid).empty());
}

// The family prefix spells out the order of the segments after it. User-first keys put a user's
// jobs under one prefix, and storage-first keys do so for a share, whoever made the jobs. The id
// comes last.
TEST(FilesJobKeys, PartsAndOrder) {
  // Each field is encoded on its own, so "d" becomes "ZA==".
  auto b = [](std::string_view s) { return structs::Base64StdEncode(s); };
  FilesJob j = Make("i");
  j.Spec.Action = FilesJobAction::kSearch;
  EXPECT_EQ(j.Key(), "korvel/jobm/dom/" + b("d") + "/" + b("i"));
  EXPECT_EQ(j.UserQueueKey(), "korvel/job/dom/usr/sto/sha/que/" + b("d") + "/" + b("u") + "/" +
                                  b("st") + "/" + b("sh") + "/search/" + b("i"));
  EXPECT_EQ(j.StorageRunningKey(), "korvel/job/dom/sto/sha/usr/rung/" + b("d") + "/" + b("st") +
                                       "/" + b("sh") + "/" + b("u") + "/search/" + b("i"));
  // Only domain and id follow the prefix, so storage, share and user do not affect this key.
  EXPECT_EQ(j.CompletedKey(), "korvel/job/dom/sto/sha/usr/comd/" + b("d") + "/" + b("i"));
  j.Spec.Repeat.Level = "job";
  // The repeat mode goes in before the domain, which gives repeating jobs a prefix of their own.
  // Changing the mode therefore moves the completed entry.
  EXPECT_EQ(j.CompletedKey(), "korvel/job/dom/sto/sha/usr/comd/job/" + b("d") + "/" + b("i"));
  // An empty storage leaves no blank segment behind: the share follows the user directly.
  j.Spec.Storage.clear();
  EXPECT_EQ(j.UserIndexKey(), "korvel/jobmidx/dom/user/sto/sha/" + b("d") + "/" + b("u") + "/" +
                                  b("sh") + "/" + b("i"));
  EXPECT_EQ(j.jobSecretPair().Key, "korvel/job/sec/dom/" + b("d") + "/" + b("i"));
  EXPECT_EQ(j.jobSecretPair().Val, "Basic dTpw");
}

// Without a repeat level Until sets nothing. With one, the end is the token's expiry if claims are
// given, else the default duration from now.
TEST(FilesJobRepeatSpec, UntilOnlyForRepeatingJobs) {
  FilesJobRepeatSpec once;
  once.Until(nullptr);
  EXPECT_FALSE(once.JobRepeatUntil);

  FilesJobRepeatSpec r;
  r.Level = "job";
  // Until reads the clock itself, so the result is held between a reading taken before the call
  // and one taken after it.
  const auto before = std::chrono::system_clock::now();
  r.Until(nullptr);
  ASSERT_TRUE(r.JobRepeatUntil);
  // The built-in JobRepeatDuration: 720h.
  EXPECT_GE(*r.JobRepeatUntil, before + std::chrono::hours(720));
  EXPECT_LE(*r.JobRepeatUntil, std::chrono::system_clock::now() + std::chrono::hours(720));

  FilesJobRepeatSpec t;
  t.Level = "job";
  JWTToken claims;
  // The claim counts whole seconds, so the fraction is lost here and the comparison below is made
  // in seconds too.
  const int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                          (before + std::chrono::hours(1)).time_since_epoch())
                          .count();
  claims.ExpiresAt = exp;
  t.Until(&claims);
  ASSERT_TRUE(t.JobRepeatUntil);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.JobRepeatUntil->time_since_epoch())
                .count(),
            exp);
}

// The tests share domain "d" and count its events, so leftovers from one would break the next.
class FilesJobStore : public ::testing::Test {
 protected:
  void SetUp() override { jobtest::Wipe(); }
};

TEST_F(FilesJobStore, PostAndRead) {
  FilesJob j = Make("p");
  ASSERT_EQ(j.Post(), Status{});
  // One Post writes the record, both index entries, both queue entries and the token's own key.
  for (const auto& k : {j.Key(), j.UserIndexKey(), j.StorageIndexKey(), j.UserQueueKey(),
                        j.StorageQueueKey(), j.SecretKey()}) {
    EXPECT_TRUE(Exists(k)) << k;
  }
  EXPECT_EQ(jobtest::Events("d"), 1);

  // Same id with a different Err: had the second Post written anything, the stored Err or the
  // event count would show it.
  FilesJob again = Make("p");
  again.Err = "other";
  EXPECT_EQ(again.Post(), (Status{409, ""}));
  EXPECT_EQ(jobtest::Events("d"), 1);
  EXPECT_EQ(jobtest::Stored(j).Err, "");

  // The last argument says whether the token is fetched from its separate key; without it the
  // token stays empty.
  auto plain = GetFilesJobFromDB("d", "p", false);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->Status, TransferStatus::kEnqueued);
  EXPECT_TRUE(plain->Spec.Token.empty());
  auto with = GetFilesJobFromDB("d", "p", true);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->Spec.Token.Value(), "Basic dTpw");

  EXPECT_EQ(GetFilesJobFromDB("d", "absent", true).status(), (Status{404, "no such job"}));
  // A token without its record is no job.
  testenv::Client c;
  ASSERT_TRUE(c->Put(Make("lone").SecretKey(), "t").ok());
  EXPECT_EQ(GetFilesJobFromDB("d", "lone", true).status(), (Status{404, "no such job"}));
  ASSERT_TRUE(c->Put(Make("bad").Key(), "{").ok());
  // A record that cannot be parsed is a 500, kept apart from the 404 of a missing one.
  EXPECT_EQ(GetFilesJobFromDB("d", "bad", false).code(), 500);

  FilesJob session_level = Make("lvl");
  // Refused before anything is stored, as the missing record key shows.
  session_level.Spec.Repeat.Level = "session";
  EXPECT_EQ(session_level.Post(), (Status{400, "only 'job' repeat level is supported"}));
  EXPECT_FALSE(Exists(session_level.Key()));

  // Without an id the keys would name whole folders.
  FilesJob no_id = Make("");
  EXPECT_EQ(no_id.Post(), (Status{400, "post file job: invalid job id"}));
  EXPECT_EQ(no_id.Delete(), (Status{400, "delete file job: invalid job id"}));
}

TEST_F(FilesJobStore, ConcurrentRunsHaveOneWinner) {
  ASSERT_EQ(Make("r").Post(), Status{});
  // Sized up front so that each thread writes only its own element; no lock is needed, and the
  // results are read after the join.
  std::vector<FilesJob> runners(2);
  std::vector<Status> results(2);
  std::barrier start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto j = GetFilesJobFromDB("d", "r", true);
      ASSERT_TRUE(j.ok());
      runners[i] = std::move(*j);
      runners[i].Runs++;
      runners[i].MachineID = "node-" + std::to_string(i);
      runners[i].Status = TransferStatus::kRunning;
      // Both threads hold a copy read while the job was still queued before either calls Run, so
      // the store has to settle the race.
      start.arrive_and_wait();
      results[i] = runners[i].Run();
    });
  }
  for (auto& t : threads) t.join();
  // The sum accepts either thread as the winner but demands one 200 and one 409.
  ASSERT_EQ(results[0].code + results[1].code, 200 + 409);
  const int winner = results[0].code == 200 ? 0 : 1;
  const FilesJob& loser = runners[1 - winner];
  // The loser's Run replaced its copy with the stored job, so it carries the winner's machine.
  EXPECT_EQ(loser.Status, TransferStatus::kRunning);
  EXPECT_EQ(loser.MachineID, "node-" + std::to_string(winner));
  const FilesJob& won = runners[winner];
  EXPECT_FALSE(Exists(won.UserQueueKey()));
  EXPECT_FALSE(Exists(won.StorageQueueKey()));
  EXPECT_TRUE(Exists(won.UserRunningKey()));
  EXPECT_TRUE(Exists(won.StorageRunningKey()));
  // Both copies went from 0 to 1, but only the winner's was written.
  EXPECT_EQ(jobtest::Stored(won).Runs, 1);
}

TEST_F(FilesJobStore, UpdateOnlyWhileRunning) {
  FilesJob j = Make("u");
  ASSERT_EQ(j.Post(), Status{});
  // A queued job has no running entry to update; 304 says that nothing was written.
  EXPECT_EQ(j.Update(), (Status{304, ""}));

  j.Status = TransferStatus::kRunning;
  ASSERT_EQ(j.Run(), Status{});
  const int64_t events = jobtest::Events("d");
  j.Progress.Entries = 7;
  ASSERT_EQ(j.Update(), Status{});
  EXPECT_EQ(j.Status, TransferStatus::kRunning);
  EXPECT_EQ(jobtest::Stored(j).Progress.Entries, 7);
  EXPECT_EQ(jobtest::Events("d"), events);  // no event for progress

  // Aborted over the API meanwhile: the update writes nothing and hands the
  // end state to the runner.
  auto api = GetFilesJobFromDB("d", "u", true);
  ASSERT_TRUE(api.ok());
  ASSERT_EQ(api->Abort(), Status{});
  j.Progress.Entries = 9;
  EXPECT_EQ(j.Update(), Status{});
  EXPECT_EQ(j.Status, TransferStatus::kAborted);
  EXPECT_EQ(jobtest::Stored(j).Progress.Entries, 7);
  // The copy now has the aborted status itself, so this call is refused where the one before still
  // returned success.
  EXPECT_EQ(j.Update(), (Status{304, ""}));
}

TEST_F(FilesJobStore, CompleteOncePerRunAndNeverAfterDelete) {
  FilesJob j = Make("c");
  ASSERT_EQ(j.Post(), Status{});
  // Never run: straight from the queue to the completed entry.
  j.Status = TransferStatus::kCompleted;
  ASSERT_EQ(j.Complete(), Status{});
  EXPECT_FALSE(Exists(j.UserQueueKey()));
  EXPECT_FALSE(Exists(j.StorageQueueKey()));
  EXPECT_TRUE(Exists(j.CompletedKey()));
  // The completed entry already exists, which blocks a second ending of either kind.
  EXPECT_EQ(j.Complete(), (Status{409, ""}));
  EXPECT_EQ(j.Abort(), (Status{409, ""}));

  // A stale copy completing after the delete must not bring the job back.
  FilesJob stale = j;
  ASSERT_EQ(j.Delete(), Status{});
  testenv::Client c;
  ASSERT_TRUE(c->Delete(stale.CompletedKey()).ok());  // as if never completed
  // With the completed entry out of the way, it is the missing record that stops the call, hence
  // 404 and not 409.
  EXPECT_EQ(stale.Complete(), (Status{404, ""}));
  for (const auto& k : jobtest::AllKeys(stale)) EXPECT_FALSE(Exists(k)) << k;
}

TEST_F(FilesJobStore, RepostPutCompletedDelete) {
  FilesJob j = Make("x", "d", FilesJobAction::kSearch);
  ASSERT_EQ(j.Post(), Status{});
  EXPECT_EQ(j.Repost(), (Status{400, "repost job: still active"}));
  // A job that was never stored gets the same answer as an active one: neither has a completed
  // entry.
  EXPECT_EQ(Make("nothing").Repost(), (Status{400, "repost job: still active"}));
  EXPECT_EQ(j.PutCompleted(), (Status{400, "put job: still active"}));
  j.Status = TransferStatus::kRunning;
  j.Runs = 1;
  ASSERT_EQ(j.Run(), Status{});
  // Delete works on completed jobs; a running one gets the same 404 as an absent one.
  EXPECT_EQ(j.Delete(), (Status{404, ""}));

  std::vector<FileInfoJSO> found(2);
  found[0].Name = "a";
  found[1].Name = "b";
  ASSERT_EQ(j.PostSearchResults(found), Status{});
  // Storing the results fills in an id for each element of the caller's vector.
  EXPECT_NE(found[0].ID, found[1].ID);
  EXPECT_EQ(found[0].ID.size(), 20u);
  j.Progress.FilesOperated = 2;
  j.Err = "partly";
  j.ErrCount = 1;
  j.Status = TransferStatus::kCompleted;
  ASSERT_EQ(j.Complete(), Status{});

  // Results page by page, one at a time.
  Page first = ListFilesJobsSearchResults("", "d", "x", 1);
  ASSERT_TRUE(first.ok()) << first.status.error;
  EXPECT_EQ(first.count, 1);
  ASSERT_FALSE(first.next_token.empty());
  // The token is the encoded resume position, and the listing takes it decoded.
  auto next = structs::Base64StdDecode(first.next_token);
  ASSERT_TRUE(next.ok());
  Page second = ListFilesJobsSearchResults(*next, "d", "x", 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.count, 1);
  EXPECT_NE(first.body, second.body);

  FilesJob read = *GetFilesJobFromDB("d", "x", false);  // without its token
  // Only the interval is changed, on a copy without a token, so the write must not blank the
  // stored token.
  read.Spec.Repeat.BiggerJobRepeatInterval = settings::Duration(std::chrono::hours(2));
  ASSERT_EQ(read.PutCompleted(), Status{});
  EXPECT_EQ(jobtest::Get(j.SecretKey()), "Basic dTpw");  // the token stays

  // Repost clears progress and search results but keeps the run count and the last error.
  ASSERT_EQ(read.Repost(), Status{});
  FilesJob stored = jobtest::Stored(j);
  EXPECT_EQ(stored.Status, TransferStatus::kEnqueued);
  EXPECT_EQ(stored.Progress.FilesOperated, 0);
  EXPECT_EQ(stored.Runs, 1);
  EXPECT_EQ(stored.Err, "partly");
  EXPECT_EQ(stored.ErrCount, 1);
  EXPECT_EQ(ListFilesJobsSearchResults("", "d", "x", 10).count, 0);
  EXPECT_TRUE(Exists(j.UserQueueKey()));
  EXPECT_FALSE(Exists(j.CompletedKey()));

  // After Repost the job is active again, so it has to be ended before Delete accepts it. New
  // results are stored so that Delete has some to remove.
  read.Status = TransferStatus::kAborted;
  ASSERT_EQ(read.Complete(), Status{});
  ASSERT_EQ(read.PostSearchResults(found), Status{});
  const int64_t events = jobtest::Events("d");
  ASSERT_EQ(read.Delete(), Status{});
  for (const auto& k : jobtest::AllKeys(read)) EXPECT_FALSE(Exists(k)) << k;
  EXPECT_EQ(jobtest::Count(read.SearchResultPrefix()), 0);
  EXPECT_EQ(jobtest::Events("d"), events + 1);
}

TEST_F(FilesJobStore, Listings) {
  // Uses EXPECT because a fatal ASSERT returns without a value, which a lambda returning a job
  // cannot do.
  auto job = [](std::string id, std::string user, std::string storage, std::string share) {
    FilesJob j = Make(id);
    j.Createdby = std::move(user);
    j.Spec.Storage = std::move(storage);
    j.Spec.Share = std::move(share);
    EXPECT_EQ(j.Post(), Status{});
    return j;
  };
  FilesJob a = job("a", "u1", "st1", "sh1");
  FilesJob b = job("b", "u2", "st1", "sh1");
  job("c", "u1", "st2", "sh2");
  job("e", "u3", "st2", "sh3");
  // With a and b running, c and e stay queued, so the status filters below have jobs on both
  // sides.
  a.Status = TransferStatus::kRunning;
  ASSERT_EQ(a.Run(), Status{});
  b.Status = TransferStatus::kRunning;
  ASSERT_EQ(b.Run(), Status{});

  // Sorted, so the checks do not depend on the order of the listing.
  auto ids = [](const Page& p) {
    EXPECT_TRUE(p.ok()) << p.status.error;
    std::vector<std::string> out;
    for (const auto& r : nlohmann::json::parse(p.body)) out.push_back(r["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Running jobs of a share, whoever made them.
  EXPECT_THAT(ids(ListActiveFilesJobsWithSort("", true, "d", "", "sh1", "st1", "running", 10)),
              ElementsAre("a", "b"));
  // Job a also belongs to u1 but is running, so only c is left.
  EXPECT_THAT(ids(ListActiveFilesJobsWithSort("", true, "d", "u1", "", "", "enqueued", 10)),
              ElementsAre("c"));
  // All of a user's jobs, then narrowed to a storage.
  EXPECT_THAT(ids(ListFilesJobsWithSort("", true, "d", "u1", "", "", 10)), ElementsAre("a", "c"));
  EXPECT_THAT(ids(ListFilesJobsWithSort("", true, "d", "u1", "", "st2", 10)), ElementsAre("c"));
  // A storage without a user: every job in that storage, not a user whose
  // name happens to encode like the storage.
  EXPECT_THAT(ids(ListFilesJobsWithSort("", true, "d", "", "", "st2", 10)), ElementsAre("c", "e"));
  EXPECT_THAT(ids(ListActiveFilesJobsWithSort("", true, "d", "", "", "st2", "enqueued", 10)),
              ElementsAre("c", "e"));
  {
    FilesJob misnamed = Make("m");
    // User "st2" encodes to the same segment as storage "st2". Looking up the storage under the
    // user-first prefix would list m here.
    misnamed.Createdby = "st2";  // a user named like the storage
    misnamed.Spec.Storage = "st9";
    ASSERT_EQ(misnamed.Post(), Status{});
  }
  EXPECT_THAT(ids(ListFilesJobsWithSort("", true, "d", "", "", "st2", 10)), ElementsAre("c", "e"));

  // Just the exact names of active statuses pass: a wrong letter case, a finished status and an
  // empty one are all refused.
  for (const char* bad : {"Running", "completed", ""}) {
    SCOPED_TRACE(bad);
    Page p = ListActiveFilesJobsWithSort("", true, "d", "", "", "", bad, 10);
    EXPECT_EQ(p.status, (Status{400, "list active file jobs: invalid status"}));
  }
  FilesJob tagged = Make("t");
  // Tags are one comma-separated text, and the filter matches a single tag in it, first or last.
  tagged.Tags = "x,y";
  ASSERT_EQ(tagged.Post(), Status{});
  EXPECT_THAT(ids(ListFilesJobsByTagFilterWithSort("", true, "y", "d", "u", "", "", 10)),
              ElementsAre("t"));
  EXPECT_THAT(
      ids(ListActiveFilesJobsByTagFilterWithSort("", true, "x", "d", "u", "", "", "enqueued", 10)),
      ElementsAre("t"));
}

}  // namespace
}  // namespace brimlet::db
