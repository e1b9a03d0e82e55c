// Every knob name the product code looks up by its text is a knob of some
// record: a misspelt name resolves to nothing (false, "", zero) without a
// word, so the look-ups are read from the sources and checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace brimlet::settings_test {
namespace {

namespace s = brimlet::settings;

bool KnownKnob(const std::string& name) {
  const s::RecordType* tables[] = {
      &s::KnobTable(static_cast<const s::GeneralSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalDBSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalAuthSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::UserSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalUserSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::StorageSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalStorageSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::LocalSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::AMZSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::ShareSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GobalShareSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::PolicySettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalPolicySettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::TransferSpecSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::TransferSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalTransferSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::SearchJobSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::RMJobSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::JobSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalJobSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::FileSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalFileSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalEventSettings*>(nullptr)),
      &s::KnobTable(static_cast<const s::GlobalSettings*>(nullptr)),
  };
  for (const s::RecordType* t : tables)
    if (t->Paths(name)) return true;
  return false;
}

struct LookUp {
  std::string where;  // file:line
  std::string name;
};

// The settings getters, called as functions (not the configuration
// registry's members of the same names); the worker counts of the storage
// frames; the periods and page sizes of the retention table.
const std::regex& LookUpPattern() {
  static const std::regex re(
      R"re((?:^|[^\w.>])(?:settings::)?(?:GetBool|GetString|GetStringFrom|GetMinInt64|GetEqualInt64|)re"
      R"re(GetEqualFloat64|GetMinRate|GetMinDuration|GetMaxDuration|GetEqualDuration|GetMinDurationWithDef|)re"
      R"re(GetEqualLogLevel|GetMinTime|GetValue<[^>]*>|GetValueFrom<[^>]*>)\(\s*"(\w+)")re"
      R"re(|(?:^|\W)(?:count|WorkerCount\([^;"]*)\(?\s*"(Numberof\w+)")re"
      R"re(|retention\(\{"[^"]*",\s*"(\w+)",\s*(?:nullptr|"(\w+)"))re");
  return re;
}

std::vector<LookUp> ProductLookUps() {
  namespace fs = std::filesystem;
  std::vector<LookUp> out;
  const fs::path src = fs::path(BRIMLET_SOURCE_DIR) / "src";
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path& p = e.path();
    const std::string rel = fs::relative(p, src).string();
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    // Tests look up unknown names on purpose; the fixtures are no product.
    if (rel.ends_with("_test.cpp") || rel.rfind("testing/", 0) == 0) continue;
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    for (std::sregex_iterator it(body.begin(), body.end(), LookUpPattern()), end; it != end; ++it) {
      const auto line = 1 + std::count(body.begin(), body.begin() + it->position(0), '\n');
      for (size_t g = 1; g < it->size(); ++g)
        if ((*it)[g].matched) out.push_back({rel + ":" + std::to_string(line), (*it)[g].str()});
    }
  }
  return out;
}

TEST(KnobNames, EveryNameLookedUpIsAKnob) {
  const auto found = ProductLookUps();
  // The scan reads what it should: the product looks up a hundred knobs and
  // more by name, and these are among them.
  ASSERT_GT(found.size(), 100u);
  std::set<std::string> names;
  for (const auto& l : found) names.insert(l.name);
  for (const char* n : {"NumberofFinders", "StatusInterval", "TransferRetentionBatchSize", "AllowTransfer"})
    EXPECT_TRUE(names.count(n)) << n;
  // The knobs of records outside the settings tree (a files job's repeat
  // record, db/filesjob.cpp) are looked up with that record as the layer.
  const std::set<std::string> other_records = {"JobRepeatUntil"};
  for (const auto& l : found)
    EXPECT_TRUE(KnownKnob(l.name) || other_records.count(l.name)) << l.where << ": \"" << l.name << "\" is no knob";
}

TEST(KnobNames, AMisspeltNameIsNoKnob) {
  EXPECT_TRUE(KnownKnob("NumberofFinders"));
  EXPECT_FALSE(KnownKnob("NumberOfFinders"));
  EXPECT_FALSE(KnownKnob(""));
}

}  // namespace
}  // namespace brimlet::settings_test
