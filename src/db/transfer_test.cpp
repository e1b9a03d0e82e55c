// The transfer record, its spec and the enumerations.
#include "db/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "db/session.h"
#include "settings/settings.h"
#include "testing/helpers.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// All four times are written even when unset, and year 1 stands for unset. The constant fits where
// nothing comes between created_at and the rest; a set last_updated_by lands before
// last_updated_at, so EveryTransferMember spells its times out.
constexpr std::string_view kZeroTimes =
    R"("created_at":"0001-01-01T00:00:00Z","last_enqueued_at":"0001-01-01T00:00:00Z",)"
    R"("last_started_at":"0001-01-01T00:00:00Z","last_updated_at":"0001-01-01T00:00:00Z")";

// The lookups are case sensitive: "Running" and "FOLLOW" miss "running" and "follow" and get the
// fallback value instead of an error.
TEST(TransferEnums, NamesAndUnknowns) {
  EXPECT_EQ(String(TransferStatus::kCompleted), "completed");
  EXPECT_EQ(TransferStatusFromString("running"), TransferStatus::kRunning);
  EXPECT_EQ(TransferStatusFromString("Running"), TransferStatus::kInvalid);
  EXPECT_EQ(String(TransferAction::kDownload), "download");
  EXPECT_EQ(TransferActionFromString("sideways"), TransferAction::kInvalid);
  // The level kNone has the empty text as its name, so a printed mode with text in it means that
  // some syncing was asked for.
  EXPECT_EQ(String(SyncLevel::kNone), "");
  EXPECT_EQ(SyncLevelFromString("session"), SyncLevel::kSession);
  EXPECT_EQ(String(SymlinkOps::kSkip), "skip");
  EXPECT_EQ(SymlinkOpsFromString("FOLLOW"), SymlinkOps::kAsis);

  // Unknown names decode as the first value; a value that is not text is
  // refused.
  auto t = GetTransferFromRequestBody(
      R"({"status":"paused","spec":{"action":"move","sync":{"mode":"weekly"},)"
      R"("source":{"symlink":"maybe"}}})");
  // The decode succeeds although four names in it are unknown, so a caller that needs a real
  // action or status has to look for kInvalid itself.
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->Status, TransferStatus::kInvalid);
  EXPECT_EQ(t->Spec->Action, TransferAction::kInvalid);
  // An unknown mode still fills the optional: it reads as kNone, which differs from a body without
  // a mode, where the optional stays empty.
  ASSERT_TRUE(t->Spec->Sync.SyncMode.has_value());
  EXPECT_EQ(*t->Spec->Sync.SyncMode, SyncLevel::kNone);
  EXPECT_EQ(t->Spec->Source.SymlinkOp, SymlinkOps::kAsis);
}

TEST(TransferJSON, EmptyRecords) {
  // The four nested objects are written even when they have no members, so readers can rely on
  // finding them. Unset members inside them are left out.
  EXPECT_EQ(Spec().ToJSON(), R"({"sync":{},"source":{},"dest":{},"settings":{}})");
  // A new Transfer already owns an empty Spec, so its members can be set through the pointer
  // without creating one first.
  Transfer t;
  EXPECT_EQ(t.ToJSON(),
            R"({"spec":{"sync":{},"source":{},"dest":{},"settings":{}},)" + std::string(kZeroTimes) +
                "}");
}

// Each body breaks a different rule: cut-off JSON, an array at the top, a number for text, text
// for a number, a time that does not parse, a boolean for a duration, text for a list, and no
// input at all. They all have to end as 400 with a message and no value, so that the caller's
// mistake is not reported as a server error.
TEST(TransferJSON, BadBodiesAre400) {
  for (std::string_view body : {"{", "[1]", R"({"status":1})", R"({"spec":{"parallel":"x"}})",
                                R"({"created_at":"yesterday"})", R"({"spec":{"sync":{"interval":true}}})",
                                R"({"spec":{"source":{"paths":"a"}}})", ""}) {
    auto t = GetTransferFromRequestBody(body);
    // The body is streamed into the failure message because the loop would otherwise not tell
    // which one was accepted.
    EXPECT_EQ(t.code(), 400) << body;
    EXPECT_FALSE(t.error().empty()) << body;
    EXPECT_FALSE(t.has_value()) << body;
  }
  // The message gives both the expected and the found type, which lets a user correct the body
  // without knowing the record.
  EXPECT_THAT(GetTransferFromRequestBody(R"({"status":1})").error(),
              HasSubstr("type must be string, but is number"));
}

// The spec file of the xfer command as a user writes it: names in any
// case, members the record does not know, tokens in clear.
constexpr std::string_view kSpecFile = R"({
  "ID": "tr.file",
  "status": "enqueued",
  "spec": {
    "action": "download",
    "sync": {"mode": "session", "interval": "1h30m", "since_last_updated_at": false,
             "until": "2030-01-02T03:04:05.5Z"},
    "resume": "partial",
    "Source": {"share": "remote-share", "token": "Basic dXNlcjpwYXNz", "cd": "/in",
               "paths": ["a", "b/c"], "path_pairs": [{"src": "x", "DST": "y"}],
               "symlink": "follow", "filters": {"includes": ["**.txt"]}, "remove_after": true},
    "dest": {"share": "local", "token": "Bearer abc.def.ghi", "path": "/out"},
    "remote_address": "127.0.0.1:55001",
    "parallel": 3,
    "settings": {"log_level": "debug", "max_rate": "10m", "report_file": true},
    "comment": "not a member"
  },
  "tags": "a,b",
  "unknown": 1
})";

TEST(TransferJSON, SpecFileAsTheXferCommandReadsIt) {
  testing::TempDir dir;
  const std::string path = dir.Join("spec.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named stream would still be open, and the read below could find an empty file.
  std::ofstream(path) << kSpecFile;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();

  auto t = GetTransferFromRequestBody(text.str());
  ASSERT_TRUE(t.ok()) << t.error();
  // The tokens stay in memory; the JSON never shows them.
  EXPECT_EQ(t->Spec->Source.Token.Value(), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(t->Spec->Dest.Token.Value(), "Bearer abc.def.ghi");
  // The suffix is decimal: "10m" is 10 times 1,000,000 bits per second, not 10 times 1,048,576.
  EXPECT_EQ(t->Spec->MaxRate()->bps, 10'000'000);
  // The output differs from the input in known ways: "1h30m" becomes "1h30m0s", names take their
  // lower-case form, unknown members are gone and each token is blank. An explicit false, as in
  // since_last_updated_at, is kept, because it was given. The rate keeps its short text "10m".
  const std::string want =
      R"({"id":"tr.file","status":"enqueued","spec":{"action":"download",)"
      R"("sync":{"mode":"session","interval":"1h30m0s","since_last_updated_at":false,)"
      R"("until":"2030-01-02T03:04:05.5Z"},"resume":"partial",)"
      R"("source":{"share":"remote-share","token":"","cd":"/in","paths":["a","b/c"],)"
      R"("path_pairs":[{"src":"x","dst":"y"}],"symlink":"follow",)"
      R"("filters":{"includes":["**.txt"]},"remove_after":true},)"
      R"("dest":{"share":"local","token":"","path":"/out"},)"
      R"("remote_address":"127.0.0.1:55001","parallel":3,)"
      R"("settings":{"log_level":"debug","max_rate":"10m","report_file":true}},)"
      R"("tags":"a,b",)" + std::string(kZeroTimes) + "}";
  EXPECT_EQ(t->ToJSON(), want);

  // Stored and read back, the record keeps everything but the tokens,
  // which are stored apart.
  auto again = GetTransferFromRequestBody(want);
  ASSERT_TRUE(again.ok());
  // A blank token reads back as no token, and an empty token is left out of the JSON. The second
  // encoding therefore lacks the token members that the first one shows as blank.
  EXPECT_TRUE(again->Spec->Source.Token.empty());
  std::string without_tokens = want;
  // The search starts again from the front after each erase and ends when nothing is found. It
  // removes two members here, one for the source and one for the dest. The 11 is the length of the
  // searched text: 7 for the quoted name, 1 for the colon, 2 for the empty quotes and 1 for the
  // comma.
  for (size_t at; (at = without_tokens.find(R"("token":"",)")) != std::string::npos;) {
    without_tokens.erase(at, 11);
  }
  EXPECT_EQ(again->ToJSON(), without_tokens);
}

// Gives the counters distinct values, so that two members swapped in the encoder or the decoder
// would show up in the text.
TEST(TransferJSON, EveryTransferMember) {
  Transfer t;
  t.ID = "x";
  t.Status = TransferStatus::kRunning;
  t.EnequeuedSessions = 1;
  t.RunningSessions = 2;
  t.CompletedSessions = 3;
  t.AbortedSessions = 4;
  // Progress is a shared pointer that has to be created before its counters are set. The expected
  // text takes this part from ProgressBar itself, so a change of its format does not break this
  // test.
  t.Progress = std::make_shared<ProgressBar>();
  t.Progress->WrittenBytes = 9;
  t.Retries = 5;
  t.Err = "e";
  t.ErrCount = 6;
  t.Initiator = true;
  t.Tags = "t";
  t.Domain = "d";
  t.AuthorizedBy = "a";
  t.Createdby = "c";
  t.Createdat = structs::Time::Unix(1, 0);
  t.Lastupdatedby = "u";
  t.Localhost = t.Localdomain = true;  // never encoded
  const std::string json = t.ToJSON();
  EXPECT_EQ(json,
            R"({"id":"x","status":"running","spec":{"sync":{},"source":{},"dest":{},"settings":{}},)"
            R"("enqueued_sessions":1,"running_sessions":2,"completed_sessions":3,"aborted_sessions":4,)"
            R"("progress":)" + ProgressBar(*t.Progress).String() +
                R"(,"retries":5,"error":"e","number_of_errors":6,"initiator":true,"tags":"t",)"
                R"("domain":"d","authorized_by":"a","created_by":"c","created_at":"1970-01-01T00:00:01Z",)"
                R"("last_enqueued_at":"0001-01-01T00:00:00Z","last_started_at":"0001-01-01T00:00:00Z",)"
                R"("last_updated_by":"u","last_updated_at":"0001-01-01T00:00:00Z"})");
  auto back = GetTransferFromRequestBody(json);
  ASSERT_TRUE(back.ok()) << back.error();
  // Comparing the two texts checks all the encoded members at once; a member that the decoder
  // forgot would be missing or zero in the second text.
  EXPECT_EQ(back->ToJSON(), json);
  EXPECT_EQ(back->Progress->WrittenBytes.load(), 9);
}

// The side that holds the source removes its files after a remove-after
// transfer, so it must be allowed to delete them; the other side is asked
// nothing more.
TEST(TransferSpec, RemoveAfterAsksDeleteOfTheSourceSide) {
  using P = PermissionEnum;
  // The lists are compared element by element, so the order counts too: kDelete has to come last,
  // after kRead and kStat.
  const std::vector<P> read{P::kRead, P::kStat}, write{P::kWrite, P::kStat},
      read_delete{P::kRead, P::kStat, P::kDelete};
  struct Case {
    TransferAction action;
    bool remove_after;
    std::vector<P> local, remote;
  } cases[] = {
      {TransferAction::kUpload, false, read, write},
      {TransferAction::kUpload, true, read_delete, write},
      {TransferAction::kDownload, false, write, read},
      {TransferAction::kDownload, true, write, read_delete},
  };
  for (const auto& c : cases) {
    // A new Spec for each case keeps the flag and action of the one before from leaking into the
    // next.
    Spec s;
    s.Action = c.action;
    s.Source.RemoveAfter = c.remove_after;
    EXPECT_EQ(s.LocalPermissions(), c.local) << String(c.action) << c.remove_after;
    EXPECT_EQ(s.RemotePermissions(), c.remote) << String(c.action) << c.remove_after;
  }
}

// Local and remote are views on Source and Dest chosen by Action. For an upload local is Source
// and remote is Dest; for a download it is the other way round. The accessors look at Action on
// each call, so it must be set before they are used.
TEST(TransferSpec, SidesTokensAndShares) {
  Spec s;
  s.Source.Share = "src";
  s.Dest.Share = "dst";
  s.Source.Token = SecretToken("st");
  s.Dest.Token = SecretToken("dt");
  s.Action = TransferAction::kUpload;
  EXPECT_EQ(s.LocalShare(), "src");
  EXPECT_EQ(s.RemoteShare(), "dst");
  EXPECT_EQ(s.LocalToken().Value(), "st");
  EXPECT_EQ(s.RemoteToken().Value(), "dt");
  EXPECT_EQ(s.LocalPermissions(), (std::vector<PermissionEnum>{PermissionEnum::kRead, PermissionEnum::kStat}));
  EXPECT_EQ(s.RemotePermissions(), (std::vector<PermissionEnum>{PermissionEnum::kWrite, PermissionEnum::kStat}));
  // Assigning the Token members directly does not raise the flag; the token setters do. Code that
  // changes a token and wants the change noticed has to go through them.
  EXPECT_FALSE(s.SecretUpdated);
  s.SetLocalToken("new");
  EXPECT_TRUE(s.SecretUpdated);
  EXPECT_EQ(s.Source.Token.Value(), "new");
  s.SetLocalShare("mine");
  EXPECT_EQ(s.Source.Share, "mine");

  // Changing the action swaps the sides without moving data. The token "new", set as the local one
  // above, is now read as the remote one, since both calls mean Source.
  s.Action = TransferAction::kDownload;
  // Cleared so that the check below proves that SetRemoteToken raises the flag too, and not that
  // it was left over from SetLocalToken.
  s.SecretUpdated = false;
  EXPECT_EQ(s.LocalShare(), "dst");
  EXPECT_EQ(s.RemoteToken().Value(), "new");
  EXPECT_EQ(s.LocalPermissions(), (std::vector<PermissionEnum>{PermissionEnum::kWrite, PermissionEnum::kStat}));
  s.SetRemoteToken("r");
  EXPECT_TRUE(s.SecretUpdated);
  EXPECT_EQ(s.Source.Token.Value(), "r");
  // A token that exists is written as blank, which tells a reader that there is one without giving
  // it away. SecretUpdated is run-time state and does not appear.
  EXPECT_EQ(s.ToJSON(), R"({"action":"download","sync":{},"source":{"share":"mine","token":""},)"
                        R"("dest":{"share":"dst","token":""},"settings":{}})");

  // The side depends on two things: the initiator of an upload holds the source, and so does the
  // party that did not initiate a download. The other two pairs hold the dest.
  struct Case {
    TransferAction action;
    bool initiator;
    std::string share;
    std::string side;
  };
  for (const auto& c : std::vector<Case>{{TransferAction::kUpload, true, "S", "source"},
                                         {TransferAction::kDownload, true, "D", "dest"},
                                         {TransferAction::kUpload, false, "D", "dest"},
                                         {TransferAction::kDownload, false, "S", "source"}}) {
    Transfer t;
    t.Spec->Action = c.action;
    t.Spec->Source.Share = "S";
    t.Spec->Dest.Share = "D";
    t.Initiator = c.initiator;
    EXPECT_EQ(t.WhichShare(), c.share);
    EXPECT_EQ(t.Side(), c.side);
    // A session shares the transfer's Spec but has its own Initiator flag. Given the same flag,
    // both must name the same side.
    Session s;
    s.Spec = t.Spec;
    s.Initiator = c.initiator;
    EXPECT_EQ(s.Side(), c.side);
  }
}

TEST(TransferSpec, MaxRateIsSharedAndAtomic) {
  auto t = GetTransferFromRequestBody(R"({"spec":{"settings":{"max_rate":"10m"}}})");
  ASSERT_TRUE(t.ok());
  Session s;
  s.Spec = t->Spec;
  // A rate set on the session's spec is the transfer's.
  s.Spec->SetMaxRate(settings::Rate(1'000'000));
  // The spec is shared by pointer, so the new rate replaces the 10m of the body for both holders,
  // and the JSON shows it as "1m".
  EXPECT_EQ(t->Spec->MaxRate()->bps, 1'000'000);
  EXPECT_THAT(t->ToJSON(), HasSubstr(R"("settings":{"max_rate":"1m"})"));

  // One thread changes the rate while this one encodes the record. Each text must hold a rate,
  // whichever value it catches; run under a thread checker, the loop would also reveal an
  // unguarded read.
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 1; i <= 2000; ++i) s.Spec->SetMaxRate(settings::Rate(i * 1000));
    done = true;
  });
  while (!done) EXPECT_THAT(t->ToJSON(), HasSubstr(R"("max_rate":")"));
  // The join comes before the last check so that the final rate is settled: 2000 times 1000 is
  // 2,000,000. It also ends the use of the locals that the thread holds by reference.
  setter.join();
  EXPECT_EQ(t->Spec->MaxRate()->bps, 2'000'000);

  // Pop keeps the run-time rate as the spec's own layer (the smallest wins).
  t->Spec->SetMaxRate(settings::Rate(5'000'000));
  t->Spec->Pop();
  EXPECT_EQ(t->Spec->MaxRate()->bps, 5'000'000);
  // The body had put 10m in this field. After Pop it holds the 5,000,000 set at run time, so the
  // lower rate outlasts the call.
  EXPECT_EQ(t->Spec->TransferSpecSettings.MaxRate->bps, 5'000'000);
  EXPECT_TRUE(t->Spec->TransferSpecSettings.EqualBlockSize.has_value());  // filled from defaults
}

// Checks how the end of a sync window is worked out from the user's date, the duration and the
// token. The configuration layer is shared by the whole process, so the fixture removes it after
// each test; the 240h set below would otherwise change the defaults for later tests.
class SyncWindow : public ::testing::Test {
 protected:
  void TearDown() override { settings::SetConfigLayer(nullptr); }
  static SyncSpec Sync(std::optional<SyncLevel> mode, std::optional<structs::Time> until) {
    SyncSpec s;
    s.SyncMode = mode;
    s.SyncUntil = until;
    return s;
  }
  // The code under test reads the clock itself, a little later than the test did, so exact
  // equality would fail. Five seconds either way are allowed.
  static void Near(const structs::Time& got, const structs::Time& want) {
    const auto diff = got.Sub(want);
    EXPECT_LT(diff < 0ns ? -diff : diff, 5s);
  }
};

TEST_F(SyncWindow, Until) {
  const structs::Time now = structs::Time::Now();
  // 400 days lies beyond the 30 days of the built-in 720 h, so any lowering of this date is
  // visible.
  const structs::Time far = now.Add(400 * 24h);

  // Without a sync mode, or with kNone, there is no window to limit: a given date stays as it is
  // and a missing one is not filled in.
  SyncSpec none = Sync(std::nullopt, far);
  none.Until(nullptr);
  EXPECT_EQ(*none.SyncUntil, far);
  SyncSpec off = Sync(SyncLevel::kNone, std::nullopt);
  off.Until(nullptr);
  EXPECT_FALSE(off.SyncUntil.has_value());

  // No window yet: now plus the built-in 720 h.
  SyncSpec fresh = Sync(SyncLevel::kTransfer, std::nullopt);
  fresh.Until(nullptr);
  ASSERT_TRUE(fresh.SyncUntil.has_value());
  Near(*fresh.SyncUntil, now.Add(720h));

  // The duration is the default: the user's later date stands.
  SyncSpec user = Sync(SyncLevel::kTransfer, far);
  user.Until(nullptr);
  EXPECT_EQ(*user.SyncUntil, far);

  // A bearer token that expires tomorrow bounds the window.
  JWTToken claims;
  // The expiry is in whole seconds, so the checks compare Unix seconds and not full times, which
  // may carry a fraction.
  claims.ExpiresAt = now.Add(24h).Unix();
  SyncSpec bounded = Sync(SyncLevel::kSession, far);
  bounded.Until(&claims);
  EXPECT_EQ(bounded.SyncUntil->Unix(), *claims.ExpiresAt);

  // The configuration sets 10 days: the same date is lowered.
  auto tree = settings::ParseGlobalSettings(R"({"transfer":{"sync_duration":"240h"}})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  // From here on the duration comes from the configuration and acts as an upper limit, unlike the
  // built-in one above, which let the same date stand.
  settings::SetConfigLayer(std::make_shared<settings::GlobalSettings>(*tree));
  SyncSpec lowered = Sync(SyncLevel::kTransfer, far);
  lowered.Until(nullptr);
  Near(*lowered.SyncUntil, now.Add(240h));
  // With both limits present the earlier one wins: the token ends after 24 hours, well before the
  // 240 hours of the configuration.
  SyncSpec both = Sync(SyncLevel::kTransfer, far);
  both.Until(&claims);
  EXPECT_EQ(both.SyncUntil->Unix(), *claims.ExpiresAt);

  // A given window earlier than the limit stays.
  const structs::Time soon = now.Add(1h);
  std::optional<structs::Time> given = soon;
  // One hour is inside the 240, so the function returns the given time and leaves the variable it
  // points to unchanged.
  EXPECT_EQ(until(nullptr, 240h, false, &given), soon);
  EXPECT_EQ(*given, soon);
}

// This record holds the tokens in clear, unlike the spec's JSON, which blanks them. An empty token
// is left out, and a body that is not an object gets 400.
TEST(SpecTokensRecord, JSON) {
  EXPECT_EQ(SpecTokens{}.ToJSON(), "{}");
  SpecTokens t{"Basic x", "Bearer y"};
  EXPECT_EQ(t.ToJSON(), R"({"source":"Basic x","dest":"Bearer y"})");
  auto back = SpecTokens::FromJSON(t.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Source, "Basic x");
  EXPECT_EQ(back->Dest, "Bearer y");
  EXPECT_EQ(SpecTokens::FromJSON("[]").code(), 400);
}

}  // namespace
}  // namespace brimlet::db
