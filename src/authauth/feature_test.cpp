// Feature switches read over the configuration file's settings.
#include "authauth/feature.h"

#include <gtest/gtest.h>

#include <memory>

#include "db/session.h"
#include "settings/settings.h"

namespace brimlet::authauth {
namespace {

using db::TransferAction;
using settings::ResumeLevel;

// Installs a configuration layer for one test and removes it after.
class FeatureSwitches : public ::testing::Test {
 protected:
  // A layer left installed would still be in force for the tests that run afterwards.
  void TearDown() override { settings::SetConfigLayer(nullptr); }

  // Wraps the block, so {"allow_resume_size":false} becomes
  // {"transfer":{"allow_resume_size":false}}. A failed ASSERT_TRUE leaves this helper only, and
  // the calling test runs on without the new layer.
  void Configure(const char* transfer_block) {
    auto tree = settings::ParseGlobalSettings(std::string(R"({"transfer":)") +
                                              transfer_block + "}");
    ASSERT_TRUE(tree.ok()) << tree.error();
    settings::SetConfigLayer(std::make_shared<settings::GlobalSettings>(std::move(*tree)));
  }

  // The local share is non-empty by default because FeatureAllowedLocal passes a session without
  // one before it reads a switch.
  static db::Session Make(TransferAction action, ResumeLevel resume, bool remove_after,
                          const char* local_share = "local") {
    db::Session s;
    s.Spec = std::make_shared<db::Spec>();
    s.Spec->Action = action;
    s.Spec->ResumeLevel = resume;
    s.Spec->Source.RemoveAfter = remove_after;
    s.Spec->SetLocalShare(local_share);
    return s;
  }
};

// Calls no Configure, so the built-in defaults answer. With remove-after on and both actions
// tried, each end is asked about removal once per resume level.
TEST_F(FeatureSwitches, DefaultsAllowEverything) {
  for (auto action : {TransferAction::kUpload, TransferAction::kDownload}) {
    for (auto resume : {ResumeLevel::None, ResumeLevel::Size, ResumeLevel::Attr,
                        ResumeLevel::Partial}) {
      db::Session s = Make(action, resume, true);
      EXPECT_TRUE(FeatureAllowedLocal(s).ok());
      EXPECT_TRUE(FeatureAllowedRemote(s).ok());
    }
  }
}

// Each case turns off one switch and tries all four levels, which also shows that a switch does
// not affect its neighbours. Remove-after is off, so that a refusal can come from the resume level
// alone.
TEST_F(FeatureSwitches, EachResumeSwitchRefusesItsLevelAtBothEnds) {
  struct Case {
    const char* block;
    ResumeLevel refused;
    const char* text;
  } cases[] = {
      {R"({"allow_resume_size":false})", ResumeLevel::Size, "resume_size is forbidden"},
      {R"({"allow_resume_attr":false})", ResumeLevel::Attr, "resume_attr is forbidden"},
      {R"({"allow_resume_partial":false})", ResumeLevel::Partial,
       "resume_partial is forbidden"},
  };
  for (const auto& c : cases) {
    // Replaces the layer of the previous case, so the switches do not add up over the loop.
    Configure(c.block);
    for (auto resume : {ResumeLevel::None, ResumeLevel::Size, ResumeLevel::Attr,
                        ResumeLevel::Partial}) {
      db::Session s = Make(TransferAction::kDownload, resume, false);
      Status local = FeatureAllowedLocal(s), remote = FeatureAllowedRemote(s);
      if (resume == c.refused) {
        EXPECT_EQ(local.error, c.text);
        EXPECT_EQ(remote.error, c.text);
        EXPECT_EQ(remote.code, 403);
      } else {
        EXPECT_TRUE(local.ok()) << c.block << " " << settings::String(resume);
        EXPECT_TRUE(remote.ok()) << c.block << " " << settings::String(resume);
      }
    }
  }
}

TEST_F(FeatureSwitches, TheEndHoldingTheSourceDecidesOnRemoval) {
  Configure(R"({"allow_remove_after":false})");
  // Upload: the initiating end holds the source.
  db::Session up = Make(TransferAction::kUpload, ResumeLevel::None, true);
  EXPECT_EQ(FeatureAllowedLocal(up).error, "remove_after is forbidden");
  EXPECT_TRUE(FeatureAllowedRemote(up).ok());
  // Download: the served end holds it.
  db::Session down = Make(TransferAction::kDownload, ResumeLevel::None, true);
  EXPECT_TRUE(FeatureAllowedLocal(down).ok());
  EXPECT_EQ(FeatureAllowedRemote(down).error, "remove_after is forbidden");
  // Without remove-after nothing is refused.
  db::Session plain = Make(TransferAction::kDownload, ResumeLevel::None, false);
  EXPECT_TRUE(FeatureAllowedRemote(plain).ok());
}

// Both switches are off and the upload would run into each of them at the local end, so passing
// there shows that the missing share ends the check early. The served end does not look at the
// local share; for an upload it skips the removal switch, which leaves the resume refusal.
TEST_F(FeatureSwitches, NoLocalShareSkipsTheLocalCheck) {
  Configure(R"({"allow_resume_partial":false,"allow_remove_after":false})");
  db::Session s = Make(TransferAction::kUpload, ResumeLevel::Partial, true, "");
  EXPECT_TRUE(FeatureAllowedLocal(s).ok());
  EXPECT_EQ(FeatureAllowedRemote(s).error, "resume_partial is forbidden");
}

// Needs no configuration layer, hence a plain test without the fixture.
TEST(FeatureArgs, NamesOfSingleBitsOnly) {
  EXPECT_EQ(String(FeatureArgs::kResumeSize), "resume_size");
  EXPECT_EQ(String(FeatureArgs::kRemoveAfter), "remove_after");
  EXPECT_EQ(String(FeatureArgs::kInvalid), "invalid");
  // 12 is 4 + 8, resume_size and resume_attr together, and no table entry has that value.
  EXPECT_EQ(String(static_cast<FeatureArgs>(12)), "");
  EXPECT_EQ(FeatureArgsFromString("resume_partial"), FeatureArgs::kResumePartial);
  EXPECT_EQ(FeatureArgsFromString("download"), FeatureArgs::kDownload);
  // The beginning of a name is not enough, and the next line shows that letter case counts.
  EXPECT_EQ(FeatureArgsFromString("resume"), FeatureArgs::kInvalid);
  EXPECT_EQ(FeatureArgsFromString("Resume_Size"), FeatureArgs::kInvalid);
}

}  // namespace
}  // namespace brimlet::authauth
