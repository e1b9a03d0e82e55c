// The progress record and the session accounting record.
#include "db/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;

// Pins both the order and the omissions: the counters left out at 0, "rtt" and "progress" are
// absent, while a zero rate still appears as an empty text.
TEST(Progress, ZeroRecordJSON) {
  ProgressBar p;
  EXPECT_EQ(p.String(),
            R"({"found_bytes":0,"identical_bytes":0,"expected_bytes":0,"read_bytes":0,)"
            R"("written_bytes":0,"transferred_bytes":0,"retransferred_bytes":0,"found_files":0,)"
            R"("identical_files":0,"expected_files":0,"written_files":0,"found_links":0,)"
            R"("expected_links":0,"written_Links":0,"found_folders":0,"expected_folders":0,"bps":""})");
  EXPECT_EQ(p.Json(), p.String());
}

// Each counter gets its own value from 1 to 21, so two swapped names or a wrong order would change
// the text.
TEST(Progress, EveryMemberAndRoundTrip) {
  ProgressBar p;
  int64_t n = 1;
  for (auto* m : {&p.FoundBytes, &p.IdenticalBytes, &p.ExpectedBytes, &p.ReloadedBytes,
                  &p.ReadBytes, &p.AssembledBytes, &p.RebuiltBytes, &p.WrittenBytes,
                  &p.TransferredBytes, &p.RetransferredBytes, &p.FoundFiles, &p.IdenticalFiles,
                  &p.ExpectedFiles, &p.WrittenFiles, &p.FoundLinks, &p.ExpectedLinks,
                  &p.WrittenLinks, &p.FoundFolders, &p.ExpectedFolders, &p.MadeFolders,
                  &p.DeletedFiles}) {
    m->store(n++);
  }
  // 1500 microseconds print as "1.5ms" and 1'000'000'000 bits per second as "1g", the text forms
  // that decoding must read back below.
  p.RTT = settings::Duration(1500us);
  p.BPS = settings::Rate(1'000'000'000);
  p.Progress = 12.5;
  const std::string want =
      R"({"found_bytes":1,"identical_bytes":2,"expected_bytes":3,"reloaded_bytes":4,)"
      R"("read_bytes":5,"assembled_bytes":6,"rebuilt_bytes":7,"written_bytes":8,)"
      R"("transferred_bytes":9,"retransferred_bytes":10,"found_files":11,"identical_files":12,)"
      R"("expected_files":13,"written_files":14,"found_links":15,"expected_links":16,)"
      R"("written_Links":17,"found_folders":18,"expected_folders":19,"made_folders":20,)"
      R"("deleted_files":21,"rtt":"1.5ms","bps":"1g","progress":12.5})";
  EXPECT_EQ(p.String(), want);

  ProgressBar back;
  ASSERT_TRUE(DecodeProgressBar(want, back).ok());
  // Comparing the encoded text checks all decoded members at once.
  EXPECT_EQ(back.String(), want);
  // Names in any case; rates and durations in their number forms too.
  ProgressBar loose;
  ASSERT_TRUE(DecodeProgressBar(R"({"WRITTEN_LINKS":3,"bps":2000,"rtt":1000000})", loose).ok());
  EXPECT_EQ(loose.WrittenLinks.load(), 3);
  EXPECT_EQ(loose.BPS.load().bps, 2000);
  EXPECT_EQ(loose.RTT.load().ns, 1000000);
  // Both bodies fail inside a member's conversion, after the text itself has parsed as JSON.
  EXPECT_EQ(DecodeProgressBar(R"({"bps":"3x"})", loose).code, 400);
  EXPECT_EQ(DecodeProgressBar(R"({"found_bytes":"many"})", loose).code, 400);
  EXPECT_EQ(loose.WrittenLinks.load(), 3);  // a failed decode changes nothing
}

// Files and bytes weigh alike, one unit each: (495 + 5) of (990 + 10) is 50 percent.
TEST(Progress, Percentage) {
  ProgressBar p;
  p.ExpectedBytes = 990;
  p.ExpectedFiles = 10;
  p.WrittenBytes = 495;
  p.WrittenFiles = 5;
  p.ComputeProgress();
  EXPECT_DOUBLE_EQ(p.Progress.load(), 50);
  // "progress" is encoded last, so the closing brace follows it directly; matching the brace also
  // rules out "50.0".
  EXPECT_NE(p.String().find(R"("progress":50})"), std::string::npos) << p.String();

  // Links and folders count as one byte each.
  ProgressBar q;
  q.ExpectedLinks = 1;
  q.ExpectedFolders = 3;
  q.WrittenLinks = 1;
  q.MadeFolders = 2;
  q.ComputeProgress();
  // One link and two folders done out of one link and three folders: 3 / 4.
  EXPECT_DOUBLE_EQ(q.Progress.load(), 75);

  // Nothing is expected, so the divisor is 0 and the earlier 33 must survive although bytes were
  // written.
  ProgressBar r;
  r.Progress = 33;
  r.WrittenBytes = 10;
  r.ComputeProgress();
  EXPECT_DOUBLE_EQ(r.Progress.load(), 33);
}

TEST(Progress, FlowRatios) {
  ProgressBar p;
  p.ComputeProgress();
  // A fresh record also has no expected counts, so neither call may divide by 0.
  p.UpdateDeltaRatios(10ms, 8000, 100);  // divisors 0: ratios stay
  EXPECT_EQ(p.RADeltaRatio.load(), 0);
  EXPECT_EQ(p.WRDeltaRatio.load(), 0);

  p.AssembledBytes = 10000;
  p.RebuiltBytes = 4000;
  p.WrittenBytes = 1000;
  // RTT below 0.1 s counts as 0.1 s: 0.1 * 8000 / 8 = 100 bytes in flight.
  p.UpdateDeltaRatios(10ms, 8000, 100);
  // The allowance is 100 bytes in flight plus a block of 100, giving 4200 / 10000 = 0.42 here and
  // 1200 / 4000 = 0.3 below.
  EXPECT_DOUBLE_EQ(p.RADeltaRatio.load(), (4000.0 + 100 + 100) / 10000);
  EXPECT_DOUBLE_EQ(p.WRDeltaRatio.load(), (1000.0 + 100 + 100) / 4000);
  // Uncapped these would be 24100 / 10000 = 2.41 and 21100 / 4000 = 5.275.
  p.UpdateDeltaRatios(2s, 80000, 100);  // 20000 bytes in flight: capped
  EXPECT_DOUBLE_EQ(p.RADeltaRatio.load(), 1);
  EXPECT_DOUBLE_EQ(p.WRDeltaRatio.load(), 1);
}

TEST(Progress, NewAccountingRecord) {
  auto ad = NewAD();
  EXPECT_EQ(ad->MCID.load(), -1);
  EXPECT_EQ(ad->LID.load(), -2);
  EXPECT_EQ(ad->RMCID.load(), 0);
  ASSERT_NE(ad->ProgressBar.FileList, nullptr);
  EXPECT_EQ(ad->ProgressBar.FileList->Len(), 0);
  EXPECT_EQ(ad->String(), ProgressBar().String());
  // The pointers are compared, not the contents: a copied record must refer to the same queue, so
  // that both see what is pushed.
  ad->ProgressBar.FileList->Push(TransferFile{});
  ProgressBar copy = ad->ProgressBar;
  EXPECT_EQ(copy.FileList, ad->ProgressBar.FileList);
}

// Writers add to two counters while a reader copies and encodes the same record. Afterwards no add
// may be missing.
TEST(Progress, CountersUpdatedWhileEncoded) {
  auto ad = NewAD();
  constexpr int kThreads = 4, kAdds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        ad->ProgressBar.WrittenBytes.fetch_add(3);
        ad->ProgressBar.ExpectedBytes.fetch_add(4);
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      // The percentage is computed on the private copy, so the shared record is only read here.
      // Its value is not checked, because the two counters may come from different moments.
      ProgressBar snap = ad->ProgressBar;
      snap.ComputeProgress();
      EXPECT_FALSE(ad->String().empty());
    }
  });
  // The threads hold references to locals of this test, so they must be joined before it returns;
  // the joins also make the totals final: 3 x 80000 = 240000 and 4 x 80000 = 320000.
  for (auto& w : workers) w.join();
  reader.join();
  EXPECT_EQ(ad->ProgressBar.WrittenBytes.load(), int64_t{3} * kThreads * kAdds);
  EXPECT_EQ(ad->ProgressBar.ExpectedBytes.load(), int64_t{4} * kThreads * kAdds);
}

}  // namespace
}  // namespace brimlet::db
