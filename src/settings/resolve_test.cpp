#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings.h"

// Records of other components take part in resolution through their own
// field tables; these stand in for a storage's and a share's settings
// bundles and for a files job's repeat spec.
namespace brimlet::settings_test {

namespace s = brimlet::settings;

struct Bundle {
  std::optional<s::GlobalAuthSettings> auth;
  std::optional<s::StorageSettings> storage;
  std::optional<s::ShareSettings> share;
  std::optional<s::JobSettings> job;
  std::optional<s::TransferSettings> transfer;
};

const s::RecordType& KnobTable(const Bundle*) {
  using T = Bundle;
  static const s::RecordType t("Bundle", {
      BRIMLET_KNOB(T, auth, "auth"),
      BRIMLET_KNOB(T, storage, "storage"),
      BRIMLET_KNOB(T, share, "share"),
      BRIMLET_KNOB(T, job, "job"),
      BRIMLET_KNOB(T, transfer, "transfer"),
  });
  return t;
}

struct RepeatSpec {
  std::optional<s::Duration> BiggerJobRepeatInterval;
  std::optional<s::Time> JobRepeatUntil;
  std::optional<s::Time> MinJobRepeatUntil;
  std::optional<s::Time> MaxJobRepeatUntil;
  std::optional<int64_t> MinWidget;
  std::optional<int64_t> MaxWidget;
  std::optional<int64_t> Widget;
  std::string Domain;
};

const s::RecordType& KnobTable(const RepeatSpec*) {
  using T = RepeatSpec;
  static const s::RecordType t("RepeatSpec", {
      BRIMLET_KNOB(T, BiggerJobRepeatInterval, "repeat_interval"),
      BRIMLET_KNOB(T, JobRepeatUntil, ""),
      BRIMLET_KNOB(T, MinJobRepeatUntil, ""),
      BRIMLET_KNOB(T, MaxJobRepeatUntil, ""),
      BRIMLET_KNOB(T, MinWidget, "min_widget"),
      BRIMLET_KNOB(T, MaxWidget, "max_widget"),
      BRIMLET_KNOB(T, Widget, "widget"),
      BRIMLET_KNOB(T, Domain, "domain"),
  });
  return t;
}

namespace {

using namespace std::chrono_literals;
using s::Duration;
using s::GlobalSettings;
using s::Rate;
using OJson = nlohmann::ordered_json;
using logger::LogLevel;

constexpr int64_t kMiB = 1024 * 1024;

Bundle ParseBundle(const char* json) {
  Bundle b;
  Status st = s::Parse(json, b);
  EXPECT_TRUE(st.ok()) << st.error;
  return b;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { s::SetConfigLayer(nullptr); }
  void TearDown() override { s::SetConfigLayer(nullptr); }

  // Installs a configuration layer decoded from the settings JSON.
  static void Config(const char* json) {
    auto tree = s::ParseGlobalSettings(json);
    ASSERT_TRUE(tree.ok()) << tree.error();
    s::SetConfigLayer(std::make_shared<const GlobalSettings>(std::move(*tree)));
  }
};

TEST_F(ResolveTest, OnlyTheDefaultsSetAKnob) {
  EXPECT_EQ(s::GetMinInt64("NumberofServices"), 100);
  EXPECT_EQ(s::GetMinDuration("StatusTimeout"), Duration(2min));
  EXPECT_EQ(s::GetMaxDuration("BiggerJobRepeatInterval"), Duration(24h));
  EXPECT_EQ(s::GetEqualInt64("EqualBlockSize"), 16 * kMiB);
  EXPECT_DOUBLE_EQ(s::GetEqualFloat64("EqualRADeltaRatioThreshold"), 0.7);
  EXPECT_EQ(s::GetMinRate("MaxRate"), Rate(1'000'000'000'000LL));
  EXPECT_EQ(s::GetEqualLogLevel("EqualTransferLogLevel"), LogLevel::Info);
  EXPECT_EQ(s::GetEqualDuration("EqualSyncInterval"), Duration(1min));
  EXPECT_TRUE(s::GetBool("AllowTransfer"));
  EXPECT_FALSE(s::GetBool("League"));
  EXPECT_EQ(s::GetString("DBDir"), "brimlet.db");
  EXPECT_EQ(s::GetValue<s::DBKind>("DBType"), s::DBKind::Self);
  EXPECT_EQ(s::GetValue<std::vector<s::StorageTypeEnum>>("AllowedStorageTypes"),
            (std::vector<s::StorageTypeEnum>{s::StorageTypeEnum::Block, s::StorageTypeEnum::S3}));
}

TEST_F(ResolveTest, NamesNoRecordDeclaresResolveAsUnset) {
  EXPECT_EQ(s::GetMinInt64("numberofServices"), 0);
  EXPECT_FALSE(s::GetBool("allowTransfer"));
  EXPECT_EQ(s::GetString("dbdir"), "");
  EXPECT_FALSE(s::GetValue<int64_t>("Nothing").has_value());
  EXPECT_EQ(s::GetMinDurationWithDef("Nothing"), std::make_pair(Duration(0), false));
  EXPECT_EQ(s::GetMinTime("Nothing"), s::Time{});
  // A getter of another type reads the knob as unset.
  EXPECT_EQ(s::GetMinDuration("NumberofServices"), Duration(0));
}

TEST_F(ResolveTest, SmallestRule) {
  // The configuration file alone, larger than the default: the default
  // takes no part.
  Config(R"({"transfer": {"number_of_services": 200}})");
  EXPECT_EQ(s::GetMinInt64("NumberofServices"), 200);
  EXPECT_EQ(s::GetMinInt64("MaxConcurrentSessions"), 100);  // still the default

  // 8 in the file, 4 in the storage, default 5: the smallest set value.
  Config(R"({"transfer": {"number_of_finders": 8}})");
  Bundle storage = ParseBundle(R"({"transfer": {"number_of_finders": 4}})");
  EXPECT_EQ(s::GetMinInt64("NumberofFinders", {storage}), 4);
  EXPECT_EQ(s::GetMinInt64("NumberofFinders"), 8);
}

TEST_F(ResolveTest, LargestRuleAndItsLowerBound) {
  RepeatSpec job;
  job.BiggerJobRepeatInterval = Duration(1h);
  EXPECT_EQ(s::GetMaxDuration("BiggerJobRepeatInterval", {job}), Duration(1h));
  job.BiggerJobRepeatInterval = Duration(100ms);
  EXPECT_EQ(s::GetMaxDuration("BiggerJobRepeatInterval", {job}), Duration(1s));
  // Two call layers: the larger one.
  RepeatSpec other;
  other.BiggerJobRepeatInterval = Duration(3h);
  job.BiggerJobRepeatInterval = Duration(2h);
  EXPECT_EQ(s::GetMaxDuration("BiggerJobRepeatInterval", {job, other}), Duration(3h));
  EXPECT_EQ(s::GetMaxDuration("BiggerJobRepeatInterval", {other, job}), Duration(3h));
}

TEST_F(ResolveTest, MostSpecificRuleIsBounded) {
  Config(R"({"transfer": {"retries": 2}})");
  s::TransferSpecSettings spec;
  spec.EqualSessionRetries = 20;
  EXPECT_EQ(s::GetEqualInt64("EqualSessionRetries", {spec}), 15);
  spec.EqualSessionRetries = 3;
  EXPECT_EQ(s::GetEqualInt64("EqualSessionRetries", {spec}), 3);

  Config(R"({"transfer": {"retries": 5}})");
  spec.EqualSessionRetries = 0;
  EXPECT_EQ(s::GetEqualInt64("EqualSessionRetries", {spec}), 0);

  spec.EqualRADeltaRatioThreshold = 5.0;
  EXPECT_DOUBLE_EQ(s::GetEqualFloat64("EqualRADeltaRatioThreshold", {spec}), 1.0);
  spec.EqualRADeltaRatioThreshold = 0.05;
  EXPECT_DOUBLE_EQ(s::GetEqualFloat64("EqualRADeltaRatioThreshold", {spec}), 0.1);
}

TEST_F(ResolveTest, BoundsClampTheLowerFirst) {
  RepeatSpec r;
  r.MinWidget = 10;
  r.MaxWidget = 5;  // lower bound above the upper bound
  struct Case {
    std::optional<int64_t> value;
    int64_t want;
  } cases[] = {
      {3, 10},   // below the lower bound: the lower bound
      {7, 10},   // still below the lower bound
      {12, 5},   // above the upper bound: the upper bound
      {std::nullopt, 10},  // unset: the lower bound
  };
  for (const auto& c : cases) {
    r.Widget = c.value;
    EXPECT_EQ(s::GetMinInt64("Widget", {r}), c.want) << c.value.value_or(-1);
  }

  RepeatSpec only_max;
  only_max.MaxWidget = 5;
  EXPECT_EQ(s::GetMinInt64("Widget", {only_max}), 0);  // the upper bound is not applied
  only_max.Widget = 9;
  EXPECT_EQ(s::GetMinInt64("Widget", {only_max}), 5);

  // The largest Min and the smallest Max over the layers.
  RepeatSpec a, b;
  a.MinWidget = 2;
  a.MaxWidget = 50;
  b.MinWidget = 4;
  b.MaxWidget = 40;
  b.Widget = 1;
  EXPECT_EQ(s::GetMinInt64("Widget", {a, b}), 4);
  b.Widget = 100;
  EXPECT_EQ(s::GetMinInt64("Widget", {a, b}), 40);
}

TEST_F(ResolveTest, BooleansAreTrueOnlyWhenEveryLayerSaysSo) {
  Config(R"({"transfer": {"allow_resume_size": true, "report_file": true}})");
  Bundle share = ParseBundle(R"({"transfer": {"allow_resume_size": false}})");
  EXPECT_FALSE(s::GetBool("AllowResumeSize", {share}));
  // Neither the answer without call layers nor the configuration changed.
  EXPECT_TRUE(s::GetBool("AllowResumeSize"));
  EXPECT_TRUE(*s::ConfigLayer()->GlobalTransferSettings->TransferSettings->AllowResumeSize);

  // A layer that does not set the knob takes no part; the default false of
  // report_file counts only when nothing else sets it.
  Bundle empty;
  EXPECT_TRUE(s::GetBool("ReportFile", {empty}));
  s::SetConfigLayer(nullptr);
  EXPECT_FALSE(s::GetBool("ReportFile", {empty}));
  EXPECT_FALSE(s::GetBool("IncludeMetaFile"));  // no layer sets it
}

TEST_F(ResolveTest, TextsTakeTheMostSpecificNonEmptyValue) {
  Config(R"({"db": {"dir": "", "username": "root"}})");
  EXPECT_EQ(s::GetString("DBDir"), "brimlet.db");
  EXPECT_EQ(s::GetString("DBUsername"), "root");

  RepeatSpec a, b, c;
  a.Domain = "one";
  b.Domain = "";
  c.Domain = "three";
  EXPECT_EQ(s::GetString("Domain", {a, b}), "one");
  EXPECT_EQ(s::GetString("Domain", {a, b, c}), "three");
  // Over the given records only: the last counts only when no other sets it.
  EXPECT_EQ(s::GetStringFrom("Domain", {a}), "one");
  EXPECT_EQ(s::GetStringFrom("Domain", {a, c}), "one");
  EXPECT_EQ(s::GetStringFrom("Domain", {b, c}), "three");
  EXPECT_EQ(s::GetStringFrom("Domain", {b}), "");
}

TEST_F(ResolveTest, ValueOfListsHeldDirectly) {
  // A db group that sets only its type still holds the endpoint list.
  Config(R"({"db": {"type": "alien"}})");
  EXPECT_EQ(s::GetValue<std::vector<std::string>>("DBEndpoints"), std::vector<std::string>{});
  EXPECT_EQ(s::GetValue<s::DBKind>("DBType"), s::DBKind::Alien);

  const std::vector<std::string> def{"http://127.0.0.1:2379"};
  Config(R"({"general": {"league": true}})");
  EXPECT_EQ(s::GetValue<std::vector<std::string>>("DBEndpoints"), def);
  // An empty group is skipped as a whole.
  Config(R"({"db": {}})");
  EXPECT_EQ(s::GetValue<std::vector<std::string>>("DBEndpoints"), def);

  // A text is held directly, so the empty one of b is set and more specific
  // than a's; c, the last, counts only when no other record holds the knob.
  RepeatSpec a, b, c;
  a.Domain = "one";
  c.Domain = "three";
  EXPECT_EQ(s::GetValueFrom<std::string>("Domain", {a, b, c}), "");
  EXPECT_EQ(s::GetValueFrom<std::string>("Domain", {a, c}), "one");
  EXPECT_FALSE(s::GetValueFrom<int64_t>("Widget", {a, b}).has_value());
  b.Widget = 4;
  EXPECT_EQ(s::GetValueFrom<int64_t>("Widget", {a, b}), 4);
}

TEST_F(ResolveTest, MinDurationWithDefaultFlag) {
  EXPECT_EQ(s::GetMinDurationWithDef("JobRepeatDuration"), std::make_pair(Duration(720h), true));
  Config(R"({"job": {"repeat_duration": "48h"}})");
  EXPECT_EQ(s::GetMinDurationWithDef("JobRepeatDuration"), std::make_pair(Duration(48h), false));
  // The value came from the defaults, and then a bound raised it.
  Config(R"({"job": {"min_repeat_duration": "1000h"}})");
  EXPECT_EQ(s::GetMinDurationWithDef("JobRepeatDuration"),
            std::make_pair(Duration(1000h), true));
}

TEST_F(ResolveTest, EqualLogLevelIsClampedByTheLayersBounds) {
  s::TransferSpecSettings spec;
  spec.EqualTransferLogLevel = LogLevel::Debug;
  Bundle storage = ParseBundle(R"({"transfer": {"min_log_level": "info"}})");
  Bundle share = ParseBundle(R"({"transfer": {"min_log_level": "warn", "max_log_level": "error"}})");
  EXPECT_EQ(s::GetEqualLogLevel("EqualTransferLogLevel", {storage, share, spec}), LogLevel::Warn);
  spec.EqualTransferLogLevel = LogLevel::Panic;
  EXPECT_EQ(s::GetEqualLogLevel("EqualTransferLogLevel", {storage, share, spec}), LogLevel::Error);

  // Pop copies the most specific level without bounds.
  spec.EqualTransferLogLevel = LogLevel::Debug;
  spec.Pop({storage, share});
  EXPECT_EQ(spec.EqualTransferLogLevel, LogLevel::Debug);
}

TEST_F(ResolveTest, MinTimeIsTheEarliestBounded) {
  const auto t0 = std::chrono::system_clock::from_time_t(1'700'000'000);
  RepeatSpec a, b;
  a.JobRepeatUntil = t0 + 2h;
  b.JobRepeatUntil = t0 + 1h;
  EXPECT_EQ(s::GetMinTime("JobRepeatUntil", {a, b}), t0 + 1h);
  b.MinJobRepeatUntil = t0 + 90min;
  EXPECT_EQ(s::GetMinTime("JobRepeatUntil", {a, b}), t0 + 90min);
  a.MaxJobRepeatUntil = t0 + 10min;
  b.MinJobRepeatUntil.reset();
  EXPECT_EQ(s::GetMinTime("JobRepeatUntil", {a, b}), t0 + 10min);
}

TEST_F(ResolveTest, PopOfAnEmptySpecTakesEveryKnobFromTheLayers) {
  s::TransferSpecSettings spec;
  spec.Pop();
  EXPECT_EQ(spec.MaxRate, Rate(1'000'000'000'000LL));
  EXPECT_EQ(spec.EqualBlockSize, 16 * kMiB);
  EXPECT_EQ(spec.EqualSessionRetries, 0);
  EXPECT_EQ(spec.DialTimeout, Duration(15s));
  EXPECT_EQ(spec.EqualSessionRetryDelay, Duration(3s));
  EXPECT_EQ(spec.MaxNumberofBlocks, 10000);
  for (const auto* b : {&spec.IncludeMetaFile, &spec.ReportFile, &spec.BroadcatFile,
                        &spec.TransferInsecureServer, &spec.TransferVerifyHostname}) {
    EXPECT_EQ(*b, false);
  }
  EXPECT_EQ(spec.EqualTransferLogLevel, LogLevel::Info);
  EXPECT_DOUBLE_EQ(*spec.EqualWRDeltaRatioThreshold, 0.7);
  EXPECT_FALSE(spec.EqualTransferLogPath.has_value());
  EXPECT_EQ(spec.TransferCA, "");
}

TEST_F(ResolveTest, PopOverStorageAndShare) {
  // The block-size example: the storage lowers max_block_size to 64 MiB,
  // the spec asks for 128 MiB.
  Bundle storage = ParseBundle(R"({"transfer": {"max_block_size": 67108864}})");
  Bundle share;
  s::TransferSpecSettings spec;
  spec.EqualBlockSize = 128 * kMiB;
  spec.EqualSessionRetries = 100;
  spec.TransferCA = "my pem";
  spec.Pop({storage, share});
  EXPECT_EQ(spec.EqualBlockSize, 64 * kMiB);
  EXPECT_EQ(spec.EqualSessionRetries, 15);  // the default max_retries
  EXPECT_EQ(spec.TransferCA, "my pem");

  // max_rate: the smallest any layer sets, whatever the spec asked for.
  storage = ParseBundle(R"({"transfer": {"max_rate": "100m", "dial_timeout": "1s"}})");
  share = ParseBundle(R"({"transfer": {"max_rate": "50m", "report_file": false}})");
  Config(R"({"transfer": {"report_file": true}})");
  s::TransferSpecSettings spec2;
  spec2.MaxRate = Rate(1'000'000'000LL);
  spec2.ReportFile = true;
  spec2.Pop({storage, share});
  EXPECT_EQ(spec2.MaxRate, Rate(50'000'000));
  EXPECT_EQ(spec2.ReportFile, false);
  EXPECT_EQ(spec2.DialTimeout, Duration(5s));  // 1 s raised to min_dial_timeout

  // Pop of the records that hold a spec acts on the spec inside.
  s::TransferSettings holder;
  holder.Pop({storage});
  ASSERT_TRUE(holder.TransferSpecSettings.has_value());
  EXPECT_EQ(holder.TransferSpecSettings->MaxRate, Rate(100'000'000));
  EXPECT_FALSE(holder.MaxEqualBlockSize.has_value());
  GlobalSettings tree;
  tree.Pop();
  EXPECT_EQ(tree.GlobalTransferSettings->TransferSettings->TransferSpecSettings->EqualBlockSize,
            16 * kMiB);
}

TEST_F(ResolveTest, SetValuesFillsNestedRecordsKeepingTheirOwnKnobs) {
  Bundle b = ParseBundle(R"({"transfer": {"number_of_finders": 2}})");
  s::SetValues(b);
  ASSERT_TRUE(b.storage.has_value());
  EXPECT_EQ(b.storage->StorageNumberofRetries, 3);
  EXPECT_EQ(b.transfer->NumberofFinders, 2);
  EXPECT_EQ(b.job->BiggerJobRepeatInterval, Duration(24h));
  EXPECT_EQ(b.auth->AllowTokenExpiresAt, true);
  EXPECT_EQ(b.share->AMZSettings->AMZStorageClass, "");  // texts keep their own value
  EXPECT_EQ(b.share->LocalSettings->LocalFileMode, 644);
}

TEST_F(ResolveTest, MemoIsDroppedWhenTheConfigurationLayerIsReplaced) {
  EXPECT_TRUE(s::GetBool("AllowSync"));
  EXPECT_EQ(s::GetString("DBAutoCompactionMode"), "periodic");
  // Reads with call layers neither use nor fill the memo.
  Bundle share = ParseBundle(R"({"transfer": {"allow_parallel": false}})");
  EXPECT_FALSE(s::GetBool("AllowParallelSessions", {share}));
  EXPECT_TRUE(s::GetBool("AllowParallelSessions"));

  Config(R"({"transfer": {"allow_sync": false, "allow_parallel": false},
             "db": {"auto_compaction_mode": "revision"}})");
  EXPECT_FALSE(s::GetBool("AllowSync"));
  EXPECT_FALSE(s::GetBool("AllowParallelSessions"));
  EXPECT_EQ(s::GetString("DBAutoCompactionMode"), "revision");
  s::SetConfigLayer(nullptr);
  EXPECT_TRUE(s::GetBool("AllowSync"));
  EXPECT_EQ(s::GetString("DBAutoCompactionMode"), "periodic");
}

TEST_F(ResolveTest, ReadersDuringSwapsSeeOneTreeAndNoStaleMemo) {
  auto off = s::ParseGlobalSettings(R"({"transfer": {"allow_sync": false, "number_of_services": 7}})");
  auto on = s::ParseGlobalSettings(R"({"transfer": {"allow_sync": true, "number_of_services": 9}})");
  ASSERT_TRUE(off.ok() && on.ok());
  auto tree_off = std::make_shared<const GlobalSettings>(*off);
  auto tree_on = std::make_shared<const GlobalSettings>(*on);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        s::GetBool("AllowSync");
        int64_t n = s::GetMinInt64("NumberofServices");
        if (n != 7 && n != 9 && n != 100) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) s::SetConfigLayer(i % 2 ? tree_on : tree_off);
  s::SetConfigLayer(tree_off);
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Whatever the readers remembered under earlier trees, the last one rules.
  EXPECT_FALSE(s::GetBool("AllowSync"));
  EXPECT_EQ(s::GetMinInt64("NumberofServices"), 7);
}

TEST_F(ResolveTest, LayersMayBeAbsent) {
  std::optional<Bundle> absent;
  std::shared_ptr<const Bundle> none;
  const Bundle* null_bundle = nullptr;
  auto shared = std::make_shared<Bundle>(ParseBundle(R"({"transfer": {"number_of_finders": 1}})"));
  EXPECT_EQ(s::GetMinInt64("NumberofFinders", {absent, none, null_bundle, nullptr, shared}), 1);
  std::vector<s::Layer> dynamic{absent, shared};
  EXPECT_EQ(s::GetMinInt64("NumberofFinders", dynamic), 1);
}

TEST_F(ResolveTest, LookupFieldSkipsEmptyRecords) {
  Bundle b = ParseBundle(R"({"transfer": {}, "share": {"amz_acl": "private"}})");
  EXPECT_FALSE(s::LookupField(b, "NumberofFinders").has_value());
  auto acl = s::LookupField(b, "AMZACL");
  ASSERT_TRUE(acl.has_value());
  EXPECT_EQ(*static_cast<const std::string*>(acl->member), "private");
  // The embedded local part was never decoded, so it is absent.
  EXPECT_FALSE(s::LookupField(b, "LocalFileMode").has_value());
}

TEST_F(ResolveTest, MergeAllMergesOrReplaces) {
  const char* stored_json = R"({"share": {"local_file_mode": 600, "amz_storage_class": "STANDARD"},
                                "transfer": {"max_rate": "5m"}})";
  Bundle body = ParseBundle(R"({"share": {"amz_acl": "private"}})");

  // Without the copy header: the four S3 texts travel together, the local
  // part is kept.
  Bundle stored = ParseBundle(stored_json);
  s::MergeAll(stored, body, "");
  EXPECT_EQ(stored.share->LocalSettings->LocalFileMode, 600);
  EXPECT_EQ(stored.share->AMZSettings->AMZStorageClass, "");
  EXPECT_EQ(stored.share->AMZSettings->AMZACL, "private");
  EXPECT_EQ(stored.transfer->TransferSpecSettings->MaxRate, Rate(5'000'000));

  // With it: every knob not in the body is cleared.
  stored = ParseBundle(stored_json);
  s::MergeAll(stored, body, "1");
  EXPECT_FALSE(stored.share->LocalSettings.has_value());
  EXPECT_EQ(stored.share->AMZSettings->AMZACL, "private");
  EXPECT_FALSE(stored.transfer.has_value());

  // An absent stored group adopts the body's group whole.
  Bundle no_transfer = ParseBundle(R"({"auth": {"allow_token_expires_at": false}})");
  Bundle with_transfer = ParseBundle(R"({"transfer": {"max_block_size": 1, "retries": 2}})");
  s::MergeAll(no_transfer, with_transfer, "");
  ASSERT_TRUE(no_transfer.transfer.has_value());
  EXPECT_EQ(no_transfer.transfer->MaxEqualBlockSize, 1);
  EXPECT_EQ(no_transfer.transfer->TransferSpecSettings->EqualSessionRetries, 2);
  EXPECT_EQ(no_transfer.auth->AllowTokenExpiresAt, false);

  // Knobs of a present group merge one by one.
  Bundle a = ParseBundle(R"({"transfer": {"max_block_size": 1, "retries": 2}})");
  Bundle b = ParseBundle(R"({"transfer": {"max_block_size": 9}})");
  s::MergeAll(a, b, "");
  EXPECT_EQ(a.transfer->MaxEqualBlockSize, 9);
  EXPECT_EQ(a.transfer->TransferSpecSettings->EqualSessionRetries, 2);
}

}  // namespace
}  // namespace brimlet::settings_test
