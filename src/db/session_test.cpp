// The session record, its ids and the session registries.
#include "db/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/share.h"
#include "db/storage.h"
#include "logger/logger.h"
#include "testing/log_capture.h"

namespace brimlet::db {
namespace {

using ::testing::HasSubstr;

// A zero structs::Time is written as year 1, and these three stand next to each other in the
// record. "last_updated_at" is kept out because "last_updated_by" can come between.
constexpr std::string_view kTimes =
    R"("created_at":"0001-01-01T00:00:00Z","last_enqueued_at":"0001-01-01T00:00:00Z",)"
    R"("last_started_at":"0001-01-01T00:00:00Z")";

TEST(SessionJSON, StatusIsAlwaysWritten) {
  Session s;
  EXPECT_EQ(s.ToJSON(), R"({"id":"","tid":"","status":"invalid","parallel_idx":0,"created_by":"",)" +
                            std::string(kTimes) + R"(,"last_updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(SessionJSON, ARunningSessionSharingItsTransfersSpec) {
  auto t = GetTransferFromRequestBody(
      R"({"id":"tr.s","spec":{"action":"upload","source":{"share":"a","token":"Basic eDp5"},)"
      R"("dest":{"share":"b"},"parallel":12}})");
  ASSERT_TRUE(t.ok()) << t.error();
  Session s;
  // Index 3 of 12 parallel sessions is padded to the two digits of 12, which gives "se.tr.s.03".
  s.ID = SessionID(t->ID, 3, t->Spec->Parallel);
  s.TransferID = t->ID;
  s.Status = TransferStatus::kRunning;
  s.Spec = t->Spec;
  s.ConcurrentIdx = 3;
  s.AD = NewAD();
  // This aliasing shared_ptr points at the bar inside AD but shares ownership of the whole AD, so
  // the bar cannot outlive its owner. The count set through AD on the next line is therefore the
  // one ToJSON reads through Progress.
  s.Progress = std::shared_ptr<ProgressBar>(s.AD, &s.AD->ProgressBar);
  s.AD->ProgressBar.WrittenFiles = 2;
  s.PMTU = 1440;
  s.Runs = 1;
  s.MachineID = "clu.m";
  s.Initiator = true;
  s.Domain = "dom";
  s.Createdby = "alice";
  // The second argument is nanoseconds: 250000000 is a quarter second, written as ".25" with the
  // trailing zeros dropped.
  s.Createdat = structs::Time::Unix(1700000000, 250000000);
  s.Lastupdatedby = "alice";
  s.MaxRate = settings::Rate(5);     // run-time members are never encoded
  s.Localhost = true;
  s.Exit();
  EXPECT_TRUE(s.Exited);

  // The source was given a token, yet the expected text has "token":"", since encoding blanks it.
  // The progress part is taken from AD itself, so this test does not fix the format of the
  // counters.
  const std::string want =
      R"({"id":"se.tr.s.03","tid":"tr.s","status":"running","spec":{"action":"upload","sync":{},)"
      R"("source":{"share":"a","token":""},"dest":{"share":"b"},"parallel":12,"settings":{}},)"
      R"("parallel_idx":3,"progress":)" + s.AD->String() +
      R"(,"pmtu":1440,"runs":1,"machine_id":"clu.m","initiator":true,"domain":"dom",)"
      R"("created_by":"alice","created_at":"2023-11-14T22:13:20.25Z",)"
      R"("last_enqueued_at":"0001-01-01T00:00:00Z","last_started_at":"0001-01-01T00:00:00Z",)"
      R"("last_updated_by":"alice","last_updated_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(s.ToJSON(), want);
  EXPECT_THAT(want, HasSubstr(R"("written_files":2)"));

  // The request that carries a session to the remote node decodes back to
  // the same record, tokens included in memory.
  auto back = GetSessionFromRequestBody(s.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error();
  std::string stored = want;
  // The blanked token decodes to an empty one, and an empty token is left out on the next
  // encoding. The 11 characters removed are the comma, the quoted name (7), the colon and the two
  // quotes.
  stored.erase(stored.find(R"(,"token":"")"), 11);
  EXPECT_EQ(back->ToJSON(), stored);
  // A token present in the text survives decoding, and the member name matches whatever its case:
  // "STATUS" sets the status.
  auto with_token = GetSessionFromRequestBody(
      R"({"id":"se.x.0","spec":{"source":{"token":"Basic eDp5"}},"STATUS":"aborted"})");
  ASSERT_TRUE(with_token.ok());
  EXPECT_EQ(with_token->Spec->Source.Token.Value(), "Basic eDp5");
  EXPECT_EQ(with_token->Status, TransferStatus::kAborted);

  // A status given as a number, a wrong type deep inside progress and text that is no JSON each
  // refuse the whole body with 400.
  EXPECT_EQ(GetSessionFromRequestBody(R"({"status":2})").code(), 400);
  EXPECT_EQ(GetSessionFromRequestBody(R"({"progress":{"bps":"fast"}})").code(), 400);
  EXPECT_EQ(GetSessionFromRequestBody("nope").code(), 400);
}

using Capture = testing::LogCapture;

TEST(SessionErrors, SetErr) {
  auto sink = std::make_shared<Capture>();
  Session s;
  s.Log = logger::Logger(sink, logger::LogLevel::Info, false);
  s.ErrCount = 4;
  // An empty error is a no-op: it neither changes Err nor logs the message.
  s.SetErr("", "nothing");
  EXPECT_EQ(s.Err, "");
  EXPECT_TRUE(sink->Lines().empty());
  // SetErr keeps the status text without its code and logs one line at error level. ErrCount stays
  // at 4, so counting errors is left to others.
  s.SetErr(Status{500, "disk full"}, "write failed");
  EXPECT_EQ(s.Err, "disk full");
  EXPECT_EQ(s.ErrCount, 4);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("level":"error")"));
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("error":"disk full")"));
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("message":"write failed")"));
}

TEST(SessionSettings, PopSettingsOverStorageThenShare) {
  // Builds one settings layer holding just a rate and a block size, so the two layers below differ
  // only in those numbers.
  const auto transfer_knobs = [](int64_t rate, int64_t block) {
    settings::TransferSettings t;
    t.TransferSpecSettings.emplace();
    t.TransferSpecSettings->MaxRate = settings::Rate(rate);
    t.TransferSpecSettings->EqualBlockSize = block;
    return t;
  };
  auto storage = std::make_shared<Storage>();
  storage->Settings.Transfer = transfer_knobs(2'000'000, 6 << 20);
  auto share = std::make_shared<Share>();
  share->Settings.Transfer = transfer_knobs(1'000'000, 7 << 20);
  Session s;
  // The popped values land in the Spec, so the session is given one before PopSettings runs.
  s.Spec = std::make_shared<Spec>();
  s.Storage = storage;
  s.Share = share;
  s.PopSettings();
  // The smallest rate; the block size of the most specific layer (the share).
  EXPECT_EQ(s.Spec->MaxRate()->bps, 1'000'000);
  EXPECT_EQ(s.Spec->TransferSpecSettings.EqualBlockSize, 7 << 20);
  EXPECT_TRUE(s.Spec->TransferSpecSettings.DialTimeout.has_value());  // the defaults
}

TEST(SessionIDs, InToSTR) {
  struct Case {
    int64_t index, count;
    std::string want;
  };
  // The width is the digit count of count itself, not of the highest index, so 99 of 100 becomes
  // "099". Padding only adds zeros: 12 of 5 keeps both digits, and a count of 0 still prints the
  // index.
  for (const auto& c : std::vector<Case>{{0, 1, "0"},
                                         {3, 10, "03"},
                                         {7, 100, "007"},
                                         {12, 5, "12"},
                                         {0, 0, "0"},
                                         {99, 100, "099"}}) {
    EXPECT_EQ(InToSTR(c.index, c.count), c.want) << c.index << "," << c.count;
  }
  EXPECT_EQ(SessionID("abc", 1, 2), "se.abc.1");
}

TEST(SessionRegistry, GetSetLen) {
  SessionRWMap m;
  EXPECT_EQ(m.Get("x"), nullptr);
  m.Set("x", nullptr);  // unknown id, no session: nothing changes
  EXPECT_EQ(m.Len(), 0u);
  auto a = std::make_shared<Session>();
  auto b = std::make_shared<Session>();
  m.Set("x", a);
  m.Set("x", b);
  EXPECT_EQ(m.Get("x"), b);
  EXPECT_EQ(m.Len(), 1u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while threads are running.
    // It also prefixes the ids, so no two threads touch the same entry.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        m.Set(id, std::make_shared<Session>());
        EXPECT_NE(m.Get(id), nullptr);
        // Setting null removes an entry, so the 250 odd values of i go again and 250 even ones
        // stay per thread.
        if (i % 2) m.Set(id, nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The 1 is "x" from above, which the threads leave alone: 1 + 4 * 250 = 1001.
  EXPECT_EQ(m.Len(), 1u + 4 * 250);
  m.Set("x", nullptr);
  EXPECT_EQ(m.Get("x"), nullptr);
  EXPECT_NE(&InitiatedSessions(), &ServedSessions());
}

}  // namespace
}  // namespace brimlet::db
