/*
 * Drives the three sweeps over stored jobs: deleting old completed ones, putting repeating ones
 * back in the queue, and ending ones that sat idle too long. Each test stores jobs with back-dated
 * times, calls a sweep with either its default clock or a fixed later one, and then reads the
 * store to see which keys are left. Expectations count whole key families and reuse short ids, so
 * they hold only on a store wiped before the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/filesjob.h"
#include "testing/filesjob_testing.h"
#include "db/keys.h"

#include <nlohmann/json.hpp>

namespace brimlet::db {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using jobtest::Exists;
using jobtest::Make;
using jobtest::StoreCompleted;
using std::chrono::hours;
using std::chrono::seconds;

class JobSweep : public ::testing::Test {
 protected:
  void SetUp() override { jobtest::Wipe(); }
  // Read once per fixture, so ages and shifted clocks in a test share one origin.
  const structs::Time now_ = structs::Time::Now();
  // The instant is computed here and copied into the lambda, so a sweep sees time stand still
  // however often it asks.
  sweep::Clock At(std::chrono::nanoseconds later) const {
    return [t = now_.Add(later)] { return t; };
  }
};

// Both times are set to the same instant, so the job falls due at enqueued + interval whichever of
// them the interval counts from. The end date lies 30 days ahead, so a test about an ended repeat
// has to move it back.
FilesJob Repeating(std::string id, std::chrono::nanoseconds interval, structs::Time enqueued) {
  FilesJob j = Make(id);
  j.Spec.Repeat.Level = "job";
  j.Spec.Repeat.BiggerJobRepeatInterval = settings::Duration(interval);
  j.Spec.Repeat.JobRepeatUntil = std::chrono::system_clock::now() + hours(24 * 30);
  j.LastEnquequedAt = j.Lastupdatedat = enqueued;
  return j;
}

TEST_F(JobSweep, RetentionDeletesOnlyPastThePeriod) {
  // The default JobRetentionPeriod is 720h.
  FilesJob old_once = Make("old");
  // One hour past the 720h period; the young job below is one hour short of it.
  old_once.Lastupdatedat = now_.Add(-hours(721));
  FilesJob young = Make("young");
  young.Lastupdatedat = now_.Add(-hours(719));
  // Past the period as well, but its repeat is still open, which exempts it from retention. The
  // next job differs only in an end date that has passed, and it is deleted.
  FilesJob old_repeating = Repeating("rep", hours(1), now_.Add(-hours(800)));
  FilesJob ended_repeating = Repeating("ended", hours(1), now_.Add(-hours(800)));
  ended_repeating.Spec.Repeat.JobRepeatUntil = std::chrono::system_clock::now() - hours(1);
  for (const auto* j : {&old_once, &young, &old_repeating, &ended_repeating}) StoreCompleted(*j);
  // One stored result shows that deleting a job takes its search results along.
  std::vector<FileInfoJSO> results(1);
  ASSERT_EQ(old_once.PostSearchResults(results), Status{});

  auto next = CleanCompletedJobs("", 50);
  ASSERT_TRUE(next.ok()) << next.error();
  // Four entries fit in a page of 50, so the walk reaches the end and the cursor comes back empty.
  EXPECT_EQ(*next, "");
  for (const auto& k : jobtest::AllKeys(old_once)) EXPECT_FALSE(Exists(k)) << k;
  EXPECT_EQ(jobtest::Count(old_once.SearchResultPrefix()), 0);
  EXPECT_FALSE(Exists(ended_repeating.CompletedKey()));
  EXPECT_TRUE(Exists(young.CompletedKey()));
  EXPECT_TRUE(Exists(young.Key()));
  EXPECT_TRUE(Exists(old_repeating.CompletedKey()));
  EXPECT_EQ(jobtest::Events("d"), 0);
}

TEST_F(JobSweep, RetentionWalksOnPastPagesWithNothingDue) {
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) {
    FilesJob j = Make("j" + std::to_string(i));
    j.Lastupdatedat = now_;
    StoreCompleted(j);
    keys.push_back(j.CompletedKey());
  }
  // The cursors returned are keys, so the indexes below must follow key order: pages of three
  // cover 0 to 2, 3 to 5, and 6 alone.
  std::sort(keys.begin(), keys.end());
  // Nothing is due now; two hours past the period everything is.
  const auto later = At(hours(722));
  auto next = CleanCompletedJobs("", 3);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, keys[2]);  // the walk goes on rather than restarting
  next = CleanCompletedJobs(*next, 3, later);
  EXPECT_EQ(*next, keys[5]);
  // Passed on the first page, when it was not yet due; the walk does not turn back for it.
  EXPECT_TRUE(Exists(keys[0]));
  EXPECT_FALSE(Exists(keys[3]));
  EXPECT_FALSE(Exists(keys[5]));
  next = CleanCompletedJobs(*next, 3, later);
  EXPECT_EQ(*next, "");
  EXPECT_FALSE(Exists(keys[6]));
  // The empty cursor starts a new walk, which now finds keys 0 to 2 due and removes them.
  next = CleanCompletedJobs(*next, 3, later);
  EXPECT_EQ(*next, "");
  EXPECT_EQ(jobtest::Count(kJobCompletedPrefix), 0);
}

TEST_F(JobSweep, RetentionSkipsAJobWhoseEntryWentAway) {
  std::vector<FilesJob> jobs;
  for (int i = 0; i < 4; ++i) {
    FilesJob j = Make("k" + std::to_string(i));
    j.Lastupdatedat = now_.Add(-hours(800));
    StoreCompleted(j);
    jobs.push_back(j);
  }
  // An entry whose job no longer has its completed entry, as when it was
  // reposted between the read and the delete: its guard fails, the batch
  // is halved, it is skipped and the others go.
  FilesJob gone = Make("gone");
  ASSERT_EQ(gone.Post(), Status{});
  // Changes only the copy in memory, which is then stored as the stray entry, so that entry looks
  // old enough to delete.
  gone.Lastupdatedat = now_.Add(-hours(800));
  testenv::Client c;
  // The id k15 encodes as "azE1", which sorts between k0 ("azA=") and k1 ("azE="). The failing
  // entry thus has deletable ones on both sides.
  const std::string stray = Join(kJobCompletedPrefix, structs::Base64StdEncode("d"),
                                 structs::Base64StdEncode("k15"));
  ASSERT_TRUE(c->Put(stray, gone.ToJSON()).ok());
  auto next = CleanCompletedJobs("", 50);
  ASSERT_TRUE(next.ok()) << next.error();
  for (const auto& j : jobs) EXPECT_FALSE(Exists(j.Key())) << j.ID;
  EXPECT_TRUE(Exists(gone.Key()));
  EXPECT_TRUE(Exists(gone.UserQueueKey()));
  EXPECT_TRUE(Exists(stray));
}

TEST_F(JobSweep, RepeatKicks) {
  FilesJob due = Repeating("due", hours(1), now_.Add(-hours(2)));
  // Runs and Err must outlive the kick, while Progress starts again from zero.
  due.Runs = 3;
  due.Err = "one file failed";
  due.Progress.Entries = 5;
  FilesJob early = Repeating("early", hours(1), now_.Add(-std::chrono::minutes(30)));
  FilesJob expired = Repeating("expired", hours(1), now_.Add(-hours(2)));
  // This error text alone keeps the job from being kicked; its times match those of the due job.
  expired.Err = "token is expired";
  FilesJob ended = Repeating("ended", hours(1), now_.Add(-hours(2)));
  ended.Spec.Repeat.JobRepeatUntil = std::chrono::system_clock::now() - hours(1);
  FilesJob touched = Repeating("touched", hours(1), now_.Add(-hours(2)));
  // Counts the interval from the last update, five minutes ago, so 55 minutes are left although
  // the job was enqueued two hours ago.
  touched.Spec.Repeat.JobRepeatIntervalSinceLastUpdatedat = true;
  touched.Lastupdatedat = now_.Add(-std::chrono::minutes(5));
  FilesJob once = Make("once");  // no repeat mode: not in the family
  once.LastEnquequedAt = once.Lastupdatedat = now_.Add(-hours(2));
  for (const auto* j : {&due, &early, &expired, &ended, &touched, &once}) StoreCompleted(*j);
  std::vector<FileInfoJSO> results(2);
  ASSERT_EQ(due.PostSearchResults(results), Status{});

  auto next = KickRepeatJobs("");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, "");
  const FilesJob kicked = jobtest::Stored(due);
  EXPECT_EQ(kicked.Status, TransferStatus::kEnqueued);
  EXPECT_EQ(kicked.Progress.Entries, 0);
  EXPECT_EQ(kicked.Runs, 3);
  EXPECT_EQ(kicked.Err, "one file failed");
  EXPECT_GT(kicked.LastEnquequedAt, due.LastEnquequedAt);
  EXPECT_TRUE(Exists(due.UserQueueKey()));
  EXPECT_TRUE(Exists(due.StorageQueueKey()));
  EXPECT_FALSE(Exists(due.CompletedKey()));
  EXPECT_EQ(jobtest::Count(due.SearchResultPrefix()), 0);
  EXPECT_EQ(jobtest::Get(due.SecretKey()), "Basic dTpw");
  EXPECT_EQ(jobtest::Events("d"), 0);
  for (const auto* j : {&early, &expired, &ended, &touched, &once}) {
    EXPECT_TRUE(Exists(j->CompletedKey())) << j->ID;
    EXPECT_FALSE(Exists(j->UserQueueKey())) << j->ID;
  }

  // An hour on, the early job is due too; the expired one never is.
  ASSERT_TRUE(KickRepeatJobs("", At(hours(1))).ok());
  // Enqueued 30 minutes before now_, so 90 minutes have gone by on this clock against an interval
  // of 60. For the touched job it is 65.
  EXPECT_TRUE(Exists(early.UserQueueKey()));
  EXPECT_TRUE(Exists(touched.UserQueueKey()));
  EXPECT_FALSE(Exists(expired.UserQueueKey()));
  EXPECT_FALSE(Exists(ended.UserQueueKey()));
}

TEST_F(JobSweep, RepeatReachesDueJobsBehindFullPages) {
  std::vector<FilesJob> jobs;
  for (int i = 0; i < 120; ++i) jobs.push_back(Repeating("j" + std::to_string(i), hours(24), now_));
  // Sorting by completed key makes index order the order of the walk. The changes below touch
  // neither id nor mode, so the keys and their order stay as they are.
  std::sort(jobs.begin(), jobs.end(),
            [](const FilesJob& a, const FilesJob& b) { return a.CompletedKey() < b.CompletedKey(); });
  // The last twenty in key order are due; the hundred before them are not.
  std::vector<std::string> due_ids;
  for (int i = 100; i < 120; ++i) {
    jobs[i].Spec.Repeat.BiggerJobRepeatInterval = settings::Duration(seconds(1));
    jobs[i].LastEnquequedAt = now_.Add(-hours(1));
    due_ids.push_back(jobs[i].ID);
  }
  for (const auto& j : jobs) StoreCompleted(j);

  auto next = KickRepeatJobs("");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, "");
  std::vector<std::string> queued;
  // The limit of 0 has to give all twenty jobs in one page, as no next token is followed here.
  Page p = ListActiveFilesJobsWithSort("", true, "d", "u", "", "", "enqueued", 0);
  ASSERT_TRUE(p.ok()) << p.status.error;
  for (const auto& r : nlohmann::json::parse(p.body)) queued.push_back(r["id"]);
  EXPECT_THAT(queued, UnorderedElementsAreArray(due_ids));
  EXPECT_EQ(jobtest::Count(Join(kJobCompletedPrefix, kJobRepeatMode)), 100);
}

TEST_F(JobSweep, TimeoutEndsIdleJobs) {
  constexpr auto kTimeout = seconds(120);
  FilesJob running = Make("run");
  ASSERT_EQ(running.Post(), Status{});
  running.Status = TransferStatus::kRunning;
  ASSERT_EQ(running.Run(), Status{});
  FilesJob queued = Make("que", "d", FilesJobAction::kSearch);
  queued.Spec.Repeat.Level = "job";
  ASSERT_EQ(queued.Post(), Status{});
  // Both times are read back from the store, and the clocks below are built on them.
  const structs::Time last = jobtest::Stored(running).Lastupdatedat;
  const structs::Time last_queued = jobtest::Stored(queued).Lastupdatedat;
  const structs::Time latest = std::max(last, last_queued);

  // Exactly the time-out idle is not enough.
  ASSERT_EQ(ReapTimedoutJobs(kTimeout, [&] { return last.Add(kTimeout); }), Status{});
  EXPECT_TRUE(Exists(running.UserRunningKey()));

  const int64_t events = jobtest::Events("d");
  // Counted from the later of the two updates, so both jobs are idle for at least 121 seconds.
  ASSERT_EQ(ReapTimedoutJobs(kTimeout, [&] { return latest.Add(seconds(121)); }), Status{});
  const FilesJob r = jobtest::Stored(running);
  EXPECT_EQ(r.Status, TransferStatus::kCompleted);
  EXPECT_EQ(r.Err, "running timeout");
  EXPECT_EQ(r.Runs, 0);
  for (const auto& k : {running.UserRunningKey(), running.StorageRunningKey(),
                        running.UserQueueKey(), running.StorageQueueKey()}) {
    EXPECT_FALSE(Exists(k)) << k;
  }
  EXPECT_TRUE(Exists(running.CompletedKey()));
  // The index entry holds a copy of the record, so the reaper has to rewrite both.
  EXPECT_EQ(jobtest::Get(running.UserIndexKey()), jobtest::Get(running.Key()));
  const FilesJob q = jobtest::Stored(queued);
  EXPECT_EQ(q.Err, "enqueued timeout");
  EXPECT_TRUE(Exists(queued.CompletedKey()));  // under its mode "job"
  EXPECT_THAT(queued.CompletedKey(), ::testing::HasSubstr("/comd/job/"));
  // One event for each of the two jobs ended.
  EXPECT_EQ(jobtest::Events("d"), events + 2);
}

TEST_F(JobSweep, TimeoutSplitKeepsTheStatusNamesItRead) {
  std::vector<FilesJob> jobs;
  for (int i = 0; i < 5; ++i) {
    FilesJob j = Make("t" + std::to_string(i));
    ASSERT_EQ(j.Post(), Status{});
    // Jobs 0, 2 and 4 run while 1 and 3 stay queued, so one sweep handles both statuses.
    if (i % 2 == 0) {
      j.Status = TransferStatus::kRunning;
      ASSERT_EQ(j.Run(), Status{});
    }
    jobs.push_back(j);
  }
  // One job reached its completed entry after the read: a stray completed
  // entry makes its condition fail as that race would.
  testenv::Client c;
  ASSERT_TRUE(c->Put(jobs[2].CompletedKey(), "{}").ok());
  ASSERT_EQ(ReapTimedoutJobs(seconds(1), At(hours(1))), Status{});
  for (int i = 0; i < 5; ++i) {
    const FilesJob s = jobtest::Stored(jobs[i]);
    if (i == 2) {
      EXPECT_EQ(s.Status, TransferStatus::kRunning);
      EXPECT_TRUE(Exists(jobs[i].UserRunningKey()));
      continue;
    }
    EXPECT_EQ(s.Status, TransferStatus::kCompleted) << i;
    // Status already reads completed here, so the message has to come from the status the job had
    // before the sweep changed it.
    EXPECT_EQ(s.Err, i % 2 == 0 ? "running timeout" : "enqueued timeout") << i;
  }
}

}  // namespace
}  // namespace brimlet::db
