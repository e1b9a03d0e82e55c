/*
 * Tests the registry through its public interface, together with the expansion of shell
 * references. Most cases load JSON text into a fresh context, add another layer, and compare what
 * the getters or AllSettings return. Variables are changed through a scoped helper that puts the
 * old state back, so that one test's environment does not reach the next.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

namespace brimlet::config {
namespace {

using json = nlohmann::json;

// Sets or removes one variable for the lifetime of the object. The process environment is shared,
// so tests using it must not run at the same time in one process.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old;
    // Kept apart from the text, so that a variable that was empty is restored as empty and not
    // removed.
    had_ = old != nullptr;
    // A null value removes the variable for the duration of the scope.
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1); else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// The test changes both fields after binding, which works because the registry asks the flag at
// each read.
struct FakeFlag : BoundFlag {
  bool changed = false;
  std::string value;
  bool Changed() const override { return changed; }
  std::any Value() const override { return value; }
};

TEST(Registry, LayersHighestFirst) {
  // Has to be set before BindEnv runs, as that call scans the environment as it is then.
  ScopedEnv env("BRIMLET_HOME", "/from/env");
  auto ctx = NewContext();
  ctx->SetDefault("home", std::string("/default"));
  ASSERT_TRUE(ctx->ReadConfig(R"({"Home":"/from/file","Log_Level":"warn"})").ok());
  EXPECT_EQ(ctx->GetString("home"), "/from/file");  // env not bound yet
  BindEnv(*ctx);
  // The binding beats the file value, and the upper-case key is folded on lookup.
  EXPECT_EQ(ctx->GetString("HOME"), "/from/env");
  EXPECT_EQ(ctx->GetString("log_level"), "warn");
  ctx->Set("home", std::string("/override"));
  EXPECT_EQ(ctx->GetString("home"), "/override");
  EXPECT_EQ(ctx->AllSettings()["home"], "/override");
}

TEST(Registry, AutomaticEnvReadsUnboundKeysButDoesNotListThem) {
  ScopedEnv env("BRIMLET_PASSPHRASE", "secret");
  auto ctx = NewContext();
  // Set by hand instead of through the free BindEnv, which would bind the variable explicitly and
  // so make AllSettings list it.
  ctx->SetEnvPrefix("BRIMLET");
  ctx->AutomaticEnv();
  EXPECT_EQ(ctx->GetString("passphrase"), "secret");
  EXPECT_FALSE(ctx->AllSettings().contains("passphrase"));
}

TEST(Registry, EmptyVariableCountsAsUnset) {
  ScopedEnv env("BRIMLET_LOG_PATH", "");
  auto ctx = NewContext();
  ctx->SetDefault("log_path", std::string("x.log"));
  // The empty variable does get bound; it is the lookup that skips it and goes on to the default.
  BindEnv(*ctx);
  EXPECT_EQ(ctx->GetString("log_path"), "x.log");
}

TEST(Registry, BoundEnvTextShadowsAWholeObject) {
  ScopedEnv env("BRIMLET_SETTINGS", "oops");
  auto ctx = NewContext();
  ASSERT_TRUE(ctx->ReadConfig(R"({"settings":{"version":"1.1.0"}})").ok());
  BindEnv(*ctx);
  // The text takes the place of the whole object in the merged view, which MergeConfig would not
  // allow.
  EXPECT_EQ(ctx->AllSettings()["settings"], "oops");
}

TEST(Registry, BoundFlagGivenOrNot) {
  auto ctx = NewContext();
  auto flag = std::make_shared<FakeFlag>();
  flag->value = "/given.json";
  ctx->BindFlag("config_file", flag);
  // Nothing else holds the key, so the flag's value is used although it was not given.
  EXPECT_EQ(ctx->GetString("config_file"), "/given.json");
  ASSERT_TRUE(ctx->ReadConfig(R"({"config_file":"/in/file.json"})").ok());
  EXPECT_EQ(ctx->GetString("config_file"), "/in/file.json");
  // From here the flag counts as given and moves from the weakest place to above the file layer.
  flag->changed = true;
  EXPECT_EQ(ctx->GetString("config_file"), "/given.json");
  EXPECT_EQ(ctx->AllSettings()["config_file"], "/given.json");
}

TEST(Registry, MergeConfigDeepRules) {
  auto ctx = NewContext();
  ASSERT_TRUE(ctx->ReadConfig(R"({"settings":{"transfer":{"max_rate":"1t","ca":"a"},"db":{}},
                                  "list":[1,2,3],"home":"/h"})").ok());
  // The keys differ in case from the first text, so the merge works only if both are folded.
  ASSERT_TRUE(ctx->MergeConfig(R"({"Settings":{"Transfer":{"MAX_RATE":"5m"},"db":7},
                                   "list":[9],"home":{"x":1}})").ok());
  json all = ctx->AllSettings();
  EXPECT_EQ(all["settings"]["transfer"]["max_rate"], "5m");
  // The member that the second text leaves out survives the merge.
  EXPECT_EQ(all["settings"]["transfer"]["ca"], "a");
  EXPECT_TRUE(all["settings"]["db"].is_object());  // a number does not replace an object
  EXPECT_EQ(all["list"], json::array({9}));
  EXPECT_EQ(all["home"], json({{"x", 1}}));  // an object replaces a plain value
}

TEST(Registry, BadTextLeavesLayersAsTheyWere) {
  auto ctx = NewContext();
  ASSERT_TRUE(ctx->ReadConfig(R"({"home":"/h"})").ok());
  // Covers a cut-off object, empty text, a list at the top, a missing value and a cut-off word.
  for (const char* bad : {"{", "", "[1]", "{\"a\":}", "nul"}) {
    EXPECT_FALSE(ctx->MergeConfig(bad).ok()) << bad;
    EXPECT_EQ(ctx->GetString("home"), "/h");
  }
  EXPECT_FALSE(ctx->ReadConfig("{").ok());
  // A failed ReadConfig differs from a failed merge: it leaves the file layer empty, so the
  // earlier value is gone.
  EXPECT_FALSE(ctx->IsSet("home"));
}

TEST(Registry, BadNumbersAndDeepTextsAreErrors) {
  auto ctx = NewContext();
  ASSERT_TRUE(ctx->ReadConfig(R"({"home":"/h"})").ok());
  // Far deeper than the bound of 128 levels, so the text must be refused by the bound and not by
  // running out of stack.
  const std::string deep = "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a":1e400})", "invalid JSON: number overflow"},
      {R"({"a":-1e400})", "invalid JSON: number overflow"},
      {deep, "invalid JSON: json: nesting deeper than 128 levels"},
      {R"({"a":1} {"b":2})", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    Status merged = ctx->MergeConfig(c.text);
    // Only the start is compared, because the rest is the parser's own wording and may differ.
    EXPECT_EQ(merged.error.substr(0, c.error.size()), c.error) << merged.error;
    EXPECT_EQ(ctx->GetString("home"), "/h");
  }
  auto fresh = NewContext();
  // The first 28 characters are enough to show that the overflow was reported.
  EXPECT_EQ(fresh->ReadConfig(R"({"a":1e400})").error.substr(0, 28), "invalid JSON: number overflo");
  EXPECT_FALSE(fresh->ReadConfig(deep).ok());
}

TEST(Registry, DurationAndTimeGettersReadTexts) {
  auto ctx = NewContext();
  ASSERT_TRUE(ctx->ReadConfig(R"({"d":"30s","m":"1m30s","bare":"1500","n":2000,"bad":"soon",
      "t":"2024-05-06T07:08:09Z","u":1700000000,"tb":"yesterday","huge":1e30,"big":1e300})")
                  .ok());
  using namespace std::chrono;
  EXPECT_EQ(ctx->GetDuration("d"), seconds(30));
  // One minute and thirty seconds are 60 + 30 = 90 seconds.
  EXPECT_EQ(ctx->GetDuration("m"), seconds(90));
  EXPECT_EQ(ctx->GetDuration("bare"), nanoseconds(1500));
  EXPECT_EQ(ctx->GetDuration("n"), nanoseconds(2000));
  // "soon" contains unit letters but no number, so parsing fails and gives 0.
  EXPECT_EQ(ctx->GetDuration("bad"), nanoseconds(0));
  EXPECT_EQ(ctx->GetDuration("missing"), nanoseconds(0));
  EXPECT_EQ(ctx->GetTime("t").time_since_epoch(), seconds(1714979289));
  EXPECT_EQ(ctx->GetTime("u").time_since_epoch(), seconds(1700000000));
  EXPECT_EQ(ctx->GetTime("tb"), system_clock::time_point{});
  // Numbers no integer holds read as 0, never as whatever the cast makes.
  EXPECT_EQ(ctx->GetInt("huge"), 0);
  // 1e300 is a valid double that no int64_t holds, so it reads as 0 nanoseconds.
  EXPECT_EQ(ctx->GetDuration("big"), nanoseconds(0));
  ctx->Set("o", std::string("2m"));
  // A value put with Set as std::string is parsed like one from JSON.
  EXPECT_EQ(ctx->GetDuration("o"), minutes(2));
}

TEST(Registry, SessionContextKeepsObjects) {
  auto ctx = NewContext();
  auto obj = std::make_shared<int>(42);
  ctx->Set("transfer", obj);
  auto back = std::any_cast<std::shared_ptr<int>>(ctx->Get("transfer"));
  // Compares addresses: the context hands back the same object and not a copy of it.
  EXPECT_EQ(back.get(), obj.get());
  EXPECT_FALSE(ctx->GetBool("remoteSide"));
  ctx->Set("remoteSide", true);
  // Set folded "remoteSide", so another spelling finds it.
  EXPECT_TRUE(ctx->GetBool("remoteside"));
}

TEST(Registry, TypedGetters) {
  auto ctx = NewContext();
  ASSERT_TRUE(ctx->ReadConfig(R"({"n":12,"s":"34","b":"true","f":1.5,"l":["a","b"]})").ok());
  EXPECT_EQ(ctx->GetInt("n"), 12);
  // Text made up wholly of digits converts, and in the next line a number converts to text.
  EXPECT_EQ(ctx->GetInt("s"), 34);
  EXPECT_EQ(ctx->GetString("n"), "12");
  EXPECT_TRUE(ctx->GetBool("b"));
  EXPECT_DOUBLE_EQ(ctx->GetFloat64("f"), 1.5);
  EXPECT_EQ(ctx->GetStringSlice("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ctx->GetString("missing"), "");
}

TEST(Expand, ShellReferences) {
  ScopedEnv a("BRIMLET_T_A", "alpha");
  // Makes sure that "b" is unset, so that "a$b" reliably gives "a".
  ScopedEnv b("b", nullptr);
  struct Case { const char* in; const char* out; } cases[] = {
      {"plain", "plain"},
      {"$BRIMLET_T_A/x", "alpha/x"},
      {"${BRIMLET_T_A}x", "alphax"},
      {"a$b", "a"},
      {"a$$b", "ab"},          // "$$" is an empty reference
      {"cost$", "cost$"},      // a trailing dollar stays
      {"${}x", "x"},           // bad syntax is dropped
      {"${unclosed", "unclosed"},
      {"$ x", "$ x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.out) << c.in;
}

TEST(Expand, TreeValuesKeepQuotesAndBackslashes) {
  // Quotes and a backslash would break the JSON if references were replaced in the raw text before
  // parsing.
  ScopedEnv q("BRIMLET_T_Q", "say \"hi\" \\ now");
  json tree = json::parse(R"({"a":"$BRIMLET_T_Q","n":5,"o":{"l":["${BRIMLET_T_Q}!"]}})");
  ExpandEnvInTree(tree);
  EXPECT_EQ(tree["a"], "say \"hi\" \\ now");
  EXPECT_EQ(tree["o"]["l"][0], "say \"hi\" \\ now!");
  EXPECT_EQ(tree["n"], 5);
  // The three members a, n and o are still the only ones.
  EXPECT_EQ(tree.size(), 3u);  // nothing injected
}

}  // namespace
}  // namespace brimlet::config
