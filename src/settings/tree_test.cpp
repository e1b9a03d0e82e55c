/*
 * Checks the built-in default settings tree, its JSON form, and the decoding of user JSON over it,
 * down to what the getters then resolve. Most expectations compare encoded text, so member order
 * and number format count as well as values. Tests that install a configuration layer with
 * SetConfigLayer remove it again at their end, because getters called without layers read that
 * shared layer. The defaults that depend on the processor count are computed from
 * UsableProcessors, and are also checked in a child process limited to one processor.
 */
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace brimlet::settings {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// 9223372036854775807, the value that the defaults use for "no limit"; the literal JSON texts
// below spell it out in digits.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// Returns the member names in the order the object holds them. An ordered_json keeps insertion
// order, so comparing the result also checks the order of encoding.
std::vector<std::string> Keys(const OJson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(DefaultTreeTest, JsonSpotChecks) {
  OJson j = DefaultGlobalSettings();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"version", "general", "db", "auth", "user",
                                               "storage", "share", "policy", "transfer", "job",
                                               "file", "event"}));
  EXPECT_EQ(j["version"], "1.1.0");
  // A reference into j, so it is valid only while j lives and its members are not rearranged.
  const OJson& t = j["transfer"];
  EXPECT_EQ(t["max_rate"], "1t");
  // 16 MiB: 16 * 1024 * 1024.
  EXPECT_EQ(t["block_size"], 16777216);
  // 720 hours is 30 days. Durations are written with hours as the largest unit and with the zero
  // minutes and seconds kept, so the text is not "30d" or "720h".
  EXPECT_EQ(t["retention_Period"], "720h0m0s");
  EXPECT_EQ(t["session_spin_delay"], "20ms");
  EXPECT_EQ(t["status_timeout"], "2m0s");
  EXPECT_EQ(t["max_log_level"], "disabled");
  EXPECT_EQ(t["min_log_level"], "trace");
  EXPECT_EQ(t["log_level"], "info");
  // 262800 hours is 10950 days, or 30 years of 365 days.
  EXPECT_EQ(t["max_sync_duration"], "262800h0m0s");
  EXPECT_EQ(t["max_block_size"], 5368709120LL);
  EXPECT_EQ(t["max_number_of_finders"], kNoLimit);
  // dump() compares the written text rather than the number, so a longer expansion of 0.7 would
  // fail here.
  EXPECT_EQ(t["rebuilt_assembled_ratio_threshold"].dump(), "0.7");
  // A whole ratio is expected as "1". The JSON library would print a floating-point one as "1.0",
  // and a numeric comparison would not tell the two apart.
  EXPECT_EQ(t["max_rebuilt_assembled_ratio_threshold"].dump(), "1");
  EXPECT_EQ(t["min_written_rebuilt_ratio_threshold"].dump(), "0.1");
  EXPECT_EQ(t["broadcast_file"], false);
  EXPECT_EQ(t["insecure_client"], true);
  // Knobs without a default are left out altogether, rather than written as null or "".
  for (const char* absent : {"log_path", "include_meta", "ca", "ca_path"}) {
    EXPECT_FALSE(t.contains(absent)) << absent;
  }
  // The transfer group is one flat object: its own knobs, then the spec
  // knobs, then the rest of the transfer knobs.
  auto tk = Keys(t);
  // The three parts take indexes 0 to 11, 12 to 25 and 26 to 66, and the checks below look at both
  // sides of each boundary. A new knob changes the count of its part and may shift those indexes.
  // The assertion stops the test first when the size is wrong, so that tk[26] cannot run past the
  // end.
  ASSERT_EQ(tk.size(), 12u + 14u + 41u);
  EXPECT_EQ(tk.front(), "number_of_services");
  EXPECT_EQ(tk[11], "insecure_client");
  EXPECT_EQ(tk[12], "log_level");
  EXPECT_EQ(tk[25], "verify_hostname");
  EXPECT_EQ(tk[26], "max_log_level");
  EXPECT_EQ(tk.back(), "min_written_rebuilt_ratio_threshold");

  EXPECT_EQ(j["job"]["retention_Period"], "720h0m0s");
  EXPECT_EQ(j["job"]["max_repeat_duration"], "262800h0m0s");
  EXPECT_EQ(Keys(j["job"]).front(), "retention_interval");
  EXPECT_EQ(j["event"]["retention_Period"], "720h0m0s");
  // The digits are a plain decimal number that reads like an octal mode; octal 0644 would be
  // encoded as 420.
  EXPECT_EQ(j["share"]["local_file_mode"], 644);
  EXPECT_EQ(j["share"]["amz_storage_class"], "STANDARD");
  EXPECT_EQ(j["storage"]["max_content_length"], 67108864);
  EXPECT_EQ(j["storage"]["retry_interval"], "100ms");
  EXPECT_EQ(j["storage"]["allowed_storage_types"], OJson::parse(R"(["block","s3"])"));
  // Both storage types are present, each with an empty filter object.
  EXPECT_EQ(j["storage"]["paths"].dump(), R"({"block":{},"s3":{}})");
  EXPECT_EQ(j["db"]["endpoints"], OJson::parse(R"(["http://127.0.0.1:2379"])"));
  EXPECT_EQ(j["db"]["type"], "self");
  EXPECT_EQ(j["db"]["log_level"], "error");
  EXPECT_EQ(j["db"]["timeout"], "30s");
  // With no password set the key is missing. A password that is set gives the key with "" instead,
  // as ThePasswordIsNeverWrittenOut expects.
  EXPECT_FALSE(j["db"].contains("password"));
  EXPECT_EQ(j["auth"]["allow_token_with_policies"], true);
  // Comparing the whole group as text also catches an extra member, which checks of single keys
  // would miss.
  EXPECT_EQ(j["user"].dump(),
            R"({"max_number_of_users":9223372036854775807,)"
            R"("max_number_of_authorized_keys_per_user":9223372036854775807})");
  EXPECT_EQ(j["policy"].dump(), R"({"max_number_of_policies":9223372036854775807})");
  EXPECT_EQ(j["file"].dump(),
            R"({"max_number_of_files_in_response":9223372036854775807,)"
            R"("number_of_files_in_response":50})");
  EXPECT_EQ(j["general"].dump(),
            R"({"max_number_of_records_in_response":1000,)"
            R"("number_of_records_in_response":50,"league":false})");
}

// Every knob of the encoded defaults, in the order of the settings tables:
// a key, a default or a member order that drifts shows up here.
TEST(DefaultTreeTest, EncodesEveryDefaultInTableOrder) {
  // Parsed into an ordered tree, so the order written here is the order that is expected. "P5",
  // "P4" and "P3" are not real values: they mark the defaults that depend on the processor count
  // and are replaced below.
  OJson want = OJson::parse(R"({
    "version": "1.1.0",
    "general": {"max_number_of_records_in_response": 1000,
                "number_of_records_in_response": 50, "league": false},
    "db": {"type": "self", "log_level": "error", "endpoints": ["http://127.0.0.1:2379"],
           "insecure": true, "timeout": "30s", "dir": "brimlet.db",
           "connection_pool_size": 1000, "auto_compaction_mode": "periodic",
           "auto_compaction_retention": "72"},
    "auth": {"max_bearer_token_duration": "24h0m0s", "bearer_token_duration": "30m0s",
             "allow_token_with_policies": true, "allow_token_expires_at": true},
    "user": {"max_number_of_users": 9223372036854775807,
             "max_number_of_authorized_keys_per_user": 9223372036854775807},
    "storage": {"max_number_of_storages": 9223372036854775807,
                "allowed_storage_types": ["block", "s3"],
                "paths": {"block": {}, "s3": {}},
                "max_content_length": 67108864, "min_content_length": 0,
                "content_length": 8388608, "max_number_of_retries": 15,
                "min_number_of_retries": 1, "number_of_retries": 3,
                "max_retry_interval": "1s", "min_retry_interval": "100ms",
                "retry_interval": "100ms"},
    "share": {"max_number_of_shares": 9223372036854775807, "local_file_mode": 644,
              "amz_storage_class": "STANDARD"},
    "policy": {"max_number_of_policies": 9223372036854775807},
    "transfer": {
      "number_of_services": 100, "session_spin_delay": "20ms", "allow_transfer": true,
      "max_concurrent_sessions": 100, "allow_follow_transfer_progress": true,
      "status_timeout": "2m0s", "status_interval": "1m0s", "retry_timeout": "30m0s",
      "retention_Period": "720h0m0s", "retention_interval": "1h0m0s",
      "retention_batch_size": 50, "insecure_client": true,
      "log_level": "info", "max_rate": "1t", "block_size": 16777216,
      "max_number_of_blocks": 10000, "parallel_file_size_threshold": 268435456,
      "retries": 0, "retry_delay": "3s", "rebuilt_assembled_ratio_threshold": 0.7,
      "written_rebuilt_ratio_threshold": 0.7, "dial_timeout": "15s",
      "report_file": false, "broadcast_file": false, "insecure_server": false,
      "verify_hostname": false,
      "max_log_level": "disabled", "min_log_level": "trace",
      "max_block_size": 5368709120, "min_block_size": 5242880,
      "max_parallel_file_size_threshold": 1073741824,
      "min_parallel_file_size_threshold": 16777216,
      "max_retries": 15, "max_retry_delay": "1h0m0s",
      "max_dial_timeout": "5m0s", "min_dial_timeout": "5s",
      "max_number_of_finders": 9223372036854775807, "number_of_finders": "P5",
      "max_number_of_small_file_readers": 9223372036854775807,
      "number_of_small_file_readers": "P5",
      "max_number_of_big_file_readers": 9223372036854775807,
      "number_of_big_file_readers": "P3",
      "max_number_of_small_file_writers": 9223372036854775807,
      "number_of_small_file_writers": "P5",
      "max_number_of_big_file_writers": 9223372036854775807,
      "number_of_big_file_writers": "P3",
      "max_number_of_removers": 9223372036854775807, "number_of_removers": "P5",
      "max_socket_timeout": "15m0s", "min_socket_timeout": "15s",
      "socket_timeout": "1m30s", "allow_sync": true,
      "max_sync_duration": "262800h0m0s", "sync_duration": "720h0m0s",
      "max_sync_interval": "24h0m0s", "min_sync_interval": "15s",
      "sync_interval": "1m0s", "allow_resume_size": true, "allow_resume_attr": true,
      "allow_resume_partial": true, "allow_remove_after": true, "allow_parallel": true,
      "max_number_of_parallel_sessions": "P4",
      "max_rebuilt_assembled_ratio_threshold": 1,
      "min_rebuilt_assembled_ratio_threshold": 0.1,
      "max_written_rebuilt_ratio_threshold": 1,
      "min_written_rebuilt_ratio_threshold": 0.1},
    "job": {"retention_interval": "1h0m0s", "retention_Period": "720h0m0s",
            "retention_batch_size": 50, "allow_file_job": true, "allow_repeat": false,
            "max_repeat_interval": "720h0m0s", "min_repeat_interval": "1s",
            "repeat_interval": "24h0m0s", "max_repeat_duration": "262800h0m0s",
            "min_repeat_duration": "1h0m0s", "repeat_duration": "720h0m0s"},
    "file": {"max_number_of_files_in_response": 9223372036854775807,
             "number_of_files_in_response": 50},
    "event": {"retention_interval": "1h0m0s", "retention_Period": "720h0m0s"}
  })");
  // The processor-dependent defaults: the usable processors within a range.
  const int64_t n = UsableProcessors();
  // value refers to the element inside want, so assigning to it changes the expected tree in
  // place. With 8 usable processors the marks become 5, 4 and 3; with 2 they all become 2. A
  // replaced value is a number, so it no longer equals the later marks.
  for (auto& [key, value] : want["transfer"].items()) {
    if (value == "P5") value = std::clamp<int64_t>(n, 1, 5);
    if (value == "P4") value = std::clamp<int64_t>(n, 1, 4);
    if (value == "P3") value = std::clamp<int64_t>(n, 1, 3);
  }
  // Text is compared instead of trees so that 1 and 1.0 count as different. The indent puts
  // members on lines of their own, which keeps a failure readable.
  EXPECT_EQ(OJson(DefaultGlobalSettings()).dump(1), want.dump(1));
}

TEST(DefaultTreeTest, StringIsTwoSpaceIndentedAndRoundTrips) {
  GlobalSettings d = DefaultGlobalSettings();
  std::string text = d.String();
  // The opening characters fix the indent at two spaces per level and show that version and
  // general come first.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1.1.0\",\n  \"general\": {\n    \"max_")) << text;
  auto back = ParseGlobalSettings(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Encoding, parsing and encoding again must give the same text, so a member that encodes in a
  // form its decoder reads differently fails here.
  EXPECT_EQ(back->String(), text);
  // String() on a nested record uses the same two-space form, starting from that record as the
  // root.
  EXPECT_EQ(d.GlobalTransferSettings->String(), OJson(*d.GlobalTransferSettings).dump(2));
}

TEST(DefaultTreeTest, EachCallBuildsFreshRecords) {
  GlobalSettings a = DefaultGlobalSettings();
  // Changes only the local tree. If the records were shared, the 1 would show up in the next tree
  // or in the layer that resolution falls back on.
  a.GlobalTransferSettings->NumberofServices = 1;
  EXPECT_EQ(DefaultGlobalSettings().GlobalTransferSettings->NumberofServices, 100);
  EXPECT_EQ(DefaultsLayer().GlobalTransferSettings->NumberofServices, 100);
  JobSettings job = DefaultJobSettings();
  // Only the presence of the two nested records is checked here, not what they hold.
  EXPECT_TRUE(job.SearchJobSettings.has_value());
  EXPECT_TRUE(job.RMJobSettings.has_value());
}

TEST(DefaultTreeTest, ProcessorDefaultsAreClamped) {
  const int64_t n = UsableProcessors();
  // At least one processor is needed for the defaults to make sense; the lower bound of the clamps
  // below is 1 as well.
  ASSERT_GE(n, 1);
  // The tree needs a name because t refers into it; a reference into a temporary tree would dangle
  // after its statement.
  const GlobalSettings tree = DefaultGlobalSettings();
  const auto& t = *tree.GlobalTransferSettings->TransferSettings;
  // Small-file, finder and remover counts are capped at 5, big-file counts at 3 and parallel
  // sessions at 4. On 16 processors that gives 5, 3 and 4; on 2 processors every one of them is 2.
  EXPECT_EQ(t.NumberofFinders, std::clamp<int64_t>(n, 1, 5));
  EXPECT_EQ(t.NumberofSmallFileReaders, std::clamp<int64_t>(n, 1, 5));
  EXPECT_EQ(t.NumberofSmallFileWriters, std::clamp<int64_t>(n, 1, 5));
  EXPECT_EQ(t.NumberofRemoverThreads, std::clamp<int64_t>(n, 1, 5));
  EXPECT_EQ(t.NumberofBigFileReaders, std::clamp<int64_t>(n, 1, 3));
  EXPECT_EQ(t.NumberofBigFileWriters, std::clamp<int64_t>(n, 1, 3));
  EXPECT_EQ(t.MaxNumberofParallelSessions, std::clamp<int64_t>(n, 1, 4));
}

// Marks the child run. Without it ProcessorsChild skips itself, because an ordinary run may have
// more than one processor.
constexpr const char* kOneCpuEnv = "BRIMLET_SETTINGS_TEST_ONE_CPU";

// Run by OneProcessorGivesOnes in a child limited to one processor.
TEST(ProcessorsChild, DefaultsUnderOneProcessor) {
  if (std::getenv(kOneCpuEnv) == nullptr) GTEST_SKIP() << "run by OneProcessorGivesOnes";
  // Confirms that the processor limit took effect. Otherwise the loop below would fail for a
  // reason that has nothing to do with the defaults.
  ASSERT_EQ(UsableProcessors(), 1);
  // Copies the group out, since the encoded tree is a temporary that ends with this statement.
  OJson t = OJson(DefaultGlobalSettings())["transfer"];
  for (const char* k : {"number_of_finders", "number_of_small_file_readers",
                        "number_of_big_file_readers", "number_of_small_file_writers",
                        "number_of_big_file_writers", "number_of_removers",
                        "max_number_of_parallel_sessions"}) {
    // Clamping 1 to any of the ranges 1 to 5, 1 to 4 or 1 to 3 gives 1, so one expected value
    // serves all seven knobs.
    EXPECT_EQ(t[k], 1) << k;
  }
}

// Runs this same binary again in a child bound to one processor, and takes the child's exit status
// as the result. The limit is set after the fork, so the parent and the tests that follow keep
// their own processors.
TEST(Processors, OneProcessorGivesOnes) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    // Fails when processor 0 is not available to this process. The codes 90 and 91 tell a failed
    // limit from a failed start. _exit leaves without running the exit handlers or flushing the
    // output buffers copied from the parent.
    if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(90);
    // Must come before execl, which hands the current environment to the new program.
    setenv(kOneCpuEnv, "1", 1);
    // The processor limit survives the exec, so the new program starts under it. The filter
    // selects only the child test, so this test does not start itself again. The argument list is
    // variadic, hence the cast that makes the end mark a real pointer. execl returns only on
    // failure, which leads to the _exit below.
    execl("/proc/self/exe", "settings_test", "--gtest_filter=ProcessorsChild.*",
          static_cast<char*>(nullptr));
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only after a normal exit, so a child killed by a signal is
  // caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  // Zero means that the child's tests passed; 90 or 91 means that they did not start.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DecodeTreeTest, OneKnobSetsOnlyThatKnob) {
  auto tree = ParseGlobalSettings(R"({"transfer": {"number_of_services": 10}})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree->GlobalTransferSettings->NumberofServices, 10);
  // number_of_services belongs to the outer record, so the embedded TransferSettings is not
  // created: no key of its own was decoded.
  EXPECT_FALSE(tree->GlobalTransferSettings->TransferSettings.has_value());
  EXPECT_FALSE(tree->GlobalDBSettings.has_value());
  // The empty version is still written, while the groups and knobs that were not given are left
  // out.
  EXPECT_EQ(OJson(*tree).dump(), R"({"version":"","transfer":{"number_of_services":10}})");

  // Hands over a copy of the tree. NumberofServices then resolves to the 10 given here, while the
  // other two knobs, which the configuration does not set, fall through to the defaults of 100 and
  // one minute.
  SetConfigLayer(std::make_shared<const GlobalSettings>(*tree));
  EXPECT_EQ(GetMinInt64("NumberofServices"), 10);
  EXPECT_EQ(GetMinInt64("MaxConcurrentSessions"), 100);
  EXPECT_EQ(GetMinDuration("StatusInterval"), Duration(1min));
  // Takes the configuration away again so that later tests resolve against the defaults alone. An
  // early return above would skip this.
  SetConfigLayer(nullptr);
}

TEST(DecodeTreeTest, MemberNamesMatchInAnyCase) {
  auto tree = ParseGlobalSettings(R"({
      "JOB": {"retention_period": "1h", "Allow_Repeat": true},
      "Transfer": {"RETENTION_PERIOD": "2h", "Max_Rate": "10K", "unknown_knob": [1, {}]},
      "event": {"retention_Period": "3h"},
      "something_else": {"x": 1}})");
  // Passing this also shows that unknown members are ignored at the root and inside a group,
  // whatever JSON type they have.
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree->GlobalJobSettings->JobRetentionPeriod, Duration(1h));
  // allow_repeat stands directly in the job object but is stored in the embedded JobSettings
  // record.
  EXPECT_EQ(tree->GlobalJobSettings->JobSettings->AllowRepeatFileJob, true);
  EXPECT_EQ(tree->GlobalTransferSettings->TransferRetentionPeriod, Duration(2h));
  // One flat key reaches a member two embedded records down. The unit is decimal and read in
  // either case: "10K" is 10 * 1000.
  EXPECT_EQ(tree->GlobalTransferSettings->TransferSettings->TransferSpecSettings->MaxRate,
            Rate(10000));
  EXPECT_EQ(tree->GlobalEventSettings->EventRetentionPeriod, Duration(3h));
}

TEST(DecodeTreeTest, NullMakesKnobsAbsent) {
  auto tree = ParseGlobalSettings(R"({"db": null, "transfer": {"max_rate": null,
                                      "ca_path": null, "number_of_services": 3}})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  // A null for a whole group leaves the group absent rather than present and empty.
  EXPECT_FALSE(tree->GlobalDBSettings.has_value());
  EXPECT_FALSE(tree->GlobalTransferSettings->TransferSettings->TransferSpecSettings->MaxRate);
  // This text is a plain string without an unset state, so null reads as the empty string.
  EXPECT_EQ(tree->GlobalTransferSettings->TransferCAPath, "");
}

TEST(DecodeTreeTest, ThePasswordIsNeverWrittenOut) {
  auto tree = ParseGlobalSettings(R"({"db": {"password": "s3cret", "username": "u"}})");
  ASSERT_TRUE(tree.ok());
  // Decoding keeps the real value; it is only encoding that replaces it.
  EXPECT_EQ(tree->GlobalDBSettings->DBPassword, "s3cret");
  std::string text = tree->String();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // The members come out in table order, username first, although the input named the password
  // first. The "" shows that a password is set without giving its value.
  EXPECT_EQ(OJson(*tree)["db"].dump(), R"({"username":"u","password":""})");
  // The sorted JSON type has its own encoding overload, so it is checked separately.
  EXPECT_EQ(nlohmann::json(*tree)["db"]["password"], "");
  // Resolution still reads it.
  SetConfigLayer(std::make_shared<const GlobalSettings>(*tree));
  EXPECT_EQ(GetString("DBPassword"), "s3cret");
  SetConfigLayer(nullptr);
}

TEST(DecodeTreeTest, BadInputFailsWithTheDecodersText) {
  // Each case pairs an input with the full error text. Values of the wrong JSON type are reported
  // with the dotted path from the root, such as general.league, while rates, durations and storage
  // types bring their own wording without a path. The integer 9223372036854775808 is one more than
  // int64 can hold, and must be refused rather than wrapped.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"transfer": {"max_rate": "1.5m"}})", "invalid rate, available units: k, m, g, t"},
      {R"({"transfer": {"max_rate": true}})", "invalid rate, available units: k, m, g, t"},
      {R"({"transfer": {"dial_timeout": "abc"}})", R"(time: invalid duration "abc")"},
      {R"({"job": {"retention_Period": "30"}})", R"(time: missing unit in duration "30")"},
      {R"({"event": {"retention_interval": false}})", "invalid duration"},
      {R"({"storage": {"paths": {"Block": {}}}})",
       "UnmarshalJSON storage type Block: unknown storage type"},
      {R"({"general": {"league": "yes"}})",
       "json: cannot unmarshal string into field general.league of type bool"},
      {R"({"db": {"type": 1}})", "json: cannot unmarshal number into field db.type of type DBKind"},
      {R"({"transfer": {"log_level": 2}})",
       "json: cannot unmarshal number into field transfer.log_level of type LogLevel"},
      {R"({"transfer": {"number_of_services": "10"}})",
       "json: cannot unmarshal string into field transfer.number_of_services of type int64"},
      {R"({"transfer": {"number_of_services": 1.5}})",
       "json: cannot unmarshal number into field transfer.number_of_services of type int64"},
      {R"({"transfer": {"number_of_services": 9223372036854775808}})",
       "json: cannot unmarshal number into field transfer.number_of_services of type int64"},
      {R"({"db": {"dir": 5}})", "json: cannot unmarshal number into field db.dir of type string"},
      {R"({"db": {"endpoints": "http://x"}})",
       "json: cannot unmarshal string into field db.endpoints of type []string"},
      {R"({"storage": {"allowed_storage_types": [1]}})",
       "json: cannot unmarshal number into field storage.allowed_storage_types of type "
       "[]StorageTypeEnum"},
      {R"({"general": []})",
       "json: cannot unmarshal array into field general of type GeneralSettings"},
      {"[]", "json: cannot unmarshal array into value of type GlobalSettings"},
  };
  for (const auto& c : cases) {
    auto tree = ParseGlobalSettings(c.json);
    EXPECT_FALSE(tree.ok()) << c.json;
    EXPECT_EQ(tree.error(), c.want) << c.json;
    // A decoding error is reported as a bad request whichever member caused it.
    EXPECT_EQ(tree.code(), 400);
  }

  // The pattern opens a brace and does not close it. Compiling happens during decoding, so the
  // error appears here and not at the first path check. Only the start of the text is compared,
  // which leaves the reason after the pattern open.
  auto glob = ParseGlobalSettings(R"({"storage": {"paths": {"s3": {"excludes": ["{a"]}}}})");
  EXPECT_FALSE(glob.ok());
  EXPECT_TRUE(glob.error().starts_with(R"(invalid pattern "{a")")) << glob.error();

  // The text ends before the value, so parsing fails before any member is read. The exact wording
  // is left open, but the JSON library's own "[json.exception" prefix must not reach the user.
  auto syntax = ParseGlobalSettings(R"({"transfer": )");
  EXPECT_FALSE(syntax.ok());
  EXPECT_FALSE(syntax.error().empty());
  EXPECT_FALSE(syntax.error().starts_with("[json.exception")) << syntax.error();
}

TEST(DecodeTreeTest, DecodesOverTheTargetAndLeavesItOnFailure) {
  GlobalSettings tree = DefaultGlobalSettings();
  // The first group is valid and the second is not, so a decoder that wrote straight into the
  // target could leave league changed before it failed.
  OJson bad = OJson::parse(R"({"general": {"league": true}, "transfer": {"max_rate": "x"}})");
  Status s = DecodeGlobalSettings(bad, tree);
  EXPECT_FALSE(s.ok());
  // League still has its default: a failed decode changes nothing in the target, not even members
  // that were valid.
  EXPECT_EQ(tree.GeneralSettings->League, false);

  // Decoding is over the target's own members: what the JSON does not name
  // keeps its value.
  nlohmann::json sorted = nlohmann::json::parse(R"({"general": {"league": true}})");
  // Uses the sorted JSON type, so this covers the other decoding overload as well.
  ASSERT_TRUE(DecodeGlobalSettings(sorted, tree).ok());
  EXPECT_EQ(tree.GeneralSettings->League, true);
  // A sibling in the same group keeps its value, so a group that is already present is decoded
  // into rather than replaced. The next line checks the same for a group that the JSON does not
  // name.
  EXPECT_EQ(tree.GeneralSettings->NumberofRecordsInResponse, 50);
  EXPECT_EQ(tree.GlobalTransferSettings->NumberofServices, 100);
}

TEST(DecodeTreeTest, PathsAreCompiledAndResolvedWithoutCallLayers) {
  auto tree = ParseGlobalSettings(R"({"storage": {"paths": {"block": {"includes": ["/srv/**"]}}}})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  SetConfigLayer(std::make_shared<const GlobalSettings>(*tree));
  // No layers are passed, so the value can come only from the configuration or the defaults.
  auto paths = GetValue<PrefixMapItem>("GlobalStoragePrefixes");
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->DenyAcceptPath("/srv/data", StorageTypeEnum::Block).ok());
  EXPECT_EQ(paths->DenyAcceptPath("/etc", StorageTypeEnum::Block).code, 403);
  // The configuration's map has no s3 filter: s3 paths pass.
  EXPECT_TRUE(paths->DenyAcceptPath("bucket/x", StorageTypeEnum::S3).ok());
  // With the configuration gone, the same knob resolves to the default map.
  SetConfigLayer(nullptr);
  auto defaults = GetValue<PrefixMapItem>("GlobalStoragePrefixes");
  ASSERT_TRUE(defaults.has_value());
  // The default block entry has no patterns, so the path refused above now passes.
  EXPECT_TRUE(defaults->DenyAcceptPath("/etc", StorageTypeEnum::Block).ok());
}

}  // namespace
}  // namespace brimlet::settings
