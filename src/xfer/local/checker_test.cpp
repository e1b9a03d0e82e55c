/*
 * Runs the local path checker on a real directory and compares the state bits, offsets and errors
 * it answers with. Shell commands lay out the destination, Check sends hand-made records through a
 * checker's queues, and the answers come back keyed by ID. The resume level is passed with each
 * call, so one directory can be checked at several levels. The tests go from single files to paths
 * that leave the share, slices of split files and many folders checked at once.
 */
#include "testing/local_testenv.h"
#include "db/session.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::local {
namespace {

using partree::CheckPathInfo;
using partree::CheckPathInfoPtr;
using testenv::Env;

const auto kT = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));

// Runs one batch through a new checker. A child finds its folder through PID, so a folder with
// children belongs in the same batch as they do. Answers are keyed by ID because several tasks may
// finish them in another order than they were sent.
std::map<int64_t, CheckPathInfoPtr> Check(Env& env, settings::ResumeLevel level,
                                          std::vector<CheckPathInfo> infos) {
  env.session->Spec->ResumeLevel = level;
  auto st = env.MustOpen();
  auto in = std::make_shared<storage::CheckQueue>(100);
  auto rb = std::make_shared<partree::PathRebuilder>();
  auto checker = st->GetChecker();
  // Work is called ahead of the pushes, so records can be answered while the input is still
  // filling; the largest batch here has 550.
  auto out = checker->Work(in, rb, false);
  for (auto& i : infos) in->Push(std::make_shared<CheckPathInfo>(std::move(i)));
  // Closing the input tells the checker that no more records come, which lets the loop below reach
  // the end of the output.
  in->Close();
  std::map<int64_t, CheckPathInfoPtr> got;
  while (auto c = out->Pop()) got[(*c)->ID] = *c;
  return got;
}

CheckPathInfo File(int64_t id, std::string name, int64_t size, int64_t pid = 0) {
  CheckPathInfo c;
  c.ID = id;
  c.PID = pid;
  c.Kind = partree::kKindFile;
  c.Name = "/" + name;
  c.Size = c.TotalSize = size;
  // The files on disk are touched at .0 or .2 of the same second, so a match shows that times are
  // compared in whole seconds.
  c.MTime = kT + std::chrono::milliseconds(700);
  return c;
}

TEST(LocalPathChecker, StateBitsByLevel) {
  Env env;
  env.dir.Must("cd share && head -c 100 /dev/zero > same && head -c 300 /dev/zero > large && "
               "head -c 100 /dev/zero > small && touch -d @1600000000.2 same large small && "
               "mkdir d && touch -d @1600000005 d && ln -s same l");
  CheckPathInfo folder;
  folder.ID = 5, folder.Kind = partree::kKindFolder, folder.Name = "/d";
  CheckPathInfo link_wanted = File(6, "same", 100);
  link_wanted.Kind = partree::kKindLink;
  CheckPathInfo dir_wanted = File(7, "same", 100);
  dir_wanted.Kind = partree::kKindFolder;
  auto size = Check(env, settings::ResumeLevel::Size,
                    {File(1, "same", 100), File(2, "large", 250), File(3, "small", 250),
                     File(4, "absent", 1), folder, link_wanted, dir_wanted});
  // The time matches as well, but at the Size level only the size bit 0x8 is reported. The Attr
  // level below gives 72, which is 0x8 for size and 0x40 for time.
  EXPECT_EQ(size[1]->State, 0x8);
  EXPECT_EQ(size[2]->State, 0x20);
  EXPECT_EQ(size[3]->State, 0x10);
  // Below the Partial level a smaller file is sent again from the start, so offset and size stay
  // as asked.
  EXPECT_EQ(size[3]->Offset, 0);
  EXPECT_EQ(size[3]->Size, 250);
  EXPECT_EQ(size[4]->State, 0x4);
  EXPECT_EQ(size[4]->Err.Load(), nullptr);
  // Being a folder is enough to be complete: the differing time of d adds no bit.
  EXPECT_EQ(size[5]->State, 72);
  // A plain file stands where a link (0x400) or a folder (0x800) is wanted, and its matching size
  // doesn't count.
  EXPECT_EQ(size[6]->State, 0x400);
  EXPECT_EQ(size[7]->State, 0x800);

  Env env2;
  env2.dir.Must("cd share && head -c 100 /dev/zero > same && touch -d @1600000000.2 same && "
                "head -c 100 /dev/zero > part && touch -d @1600000009 part");
  auto attr = Check(env2, settings::ResumeLevel::Attr, {File(1, "same", 100), File(2, "part", 100)});
  EXPECT_EQ(attr[1]->State, 72);  // fractions of the second differ
  EXPECT_EQ(attr[2]->State, 0x8 | 0x100);
  auto partial = Check(env2, settings::ResumeLevel::Partial, {File(1, "part", 250)});
  // The differing time (0x100) doesn't stop the resume: 100 of 250 bytes are there, so 150 remain
  // from offset 100.
  EXPECT_EQ(partial[1]->State, 0x10 | 0x100);
  EXPECT_EQ(partial[1]->Offset, 100);
  EXPECT_EQ(partial[1]->Size, 150);
}

TEST(LocalPathChecker, PeerPathsAndParentErrors) {
  Env env;
  // outside/s exists with the 2 bytes asked for, so the error for it can only come from the scope
  // check, not from a missing file.
  env.dir.Must("mkdir outside && echo s > outside/s && cd share && ln -s ../outside up");
  CheckPathInfo parent;
  parent.ID = 1, parent.Kind = partree::kKindFolder, parent.Name = "/up";
  auto got = Check(env, settings::ResumeLevel::Size,
                   {File(2, "..", 2), parent, File(3, "s", 2, 1)});
  EXPECT_EQ(got[2]->Err.Load()->error, "scope /..: out of scope");
  EXPECT_EQ(got[2]->FI, nullptr);
  EXPECT_EQ(got[3]->Err.Load()->code, 400);  // through the operator's link out of the share
  EXPECT_EQ(got[3]->FI, nullptr);
}

// A slice of a split file: the final file first, else the session's part.
TEST(LocalPathChecker, SlicesOfSplitFiles) {
  Env env;
  // Session 1 of 2 makes the checker treat the record as a slice. Its part lies under a folder
  // named by the session id, se.T7.1.
  env.session = testenv::NewSession("T7", 1, 2);
  const std::string part = "share/.brimlet/s1/.partials/se.T7.1";
  env.dir.Must("mkdir -p " + part + " && head -c 100 /dev/zero > " + part + "/f && touch -d @1600000000 " +
               part + "/f");
  CheckPathInfo slice = File(1, "f", 200);
  // The slice covers bytes 400 to 600 of a 600 byte file.
  slice.Offset = 400, slice.TotalSize = 600;
  // No final file: absent at once.
  auto none = Check(env, settings::ResumeLevel::Partial, {slice});
  // The part with 100 bytes exists already, but the lookup of the final path fails first and the
  // part is not consulted.
  EXPECT_EQ(none[1]->State, 0x4);
  // A final file that is not complete: the part decides.
  env.dir.Must("head -c 10 /dev/zero > share/f");
  auto some = Check(env, settings::ResumeLevel::Partial, {slice});
  // The part holds 100 of the slice's 200 bytes with the right time, so 400 + 100 = 500 is the new
  // start and 100 bytes remain.
  EXPECT_EQ(some[1]->State, 0x10 | 0x40);
  EXPECT_EQ(some[1]->Offset, 500);
  EXPECT_EQ(some[1]->Size, 100);
  // A complete final file: 72, the slice as it was.
  env.dir.Must("head -c 600 /dev/zero > share/f && touch -d @1600000000 share/f");
  auto done = Check(env, settings::ResumeLevel::Partial, {slice});
  EXPECT_EQ(done[1]->State, 72);
  EXPECT_EQ(done[1]->Offset, 400);
  EXPECT_EQ(done[1]->Size, 200);
}

// A resumed upload of a fresh tree announces each folder just before its
// files, so many checker tasks check a folder and its children at once:
// each record is answered once, what is absent is absent with no error
// (never an error a parent held for a moment), what is there as it is.
TEST(LocalPathChecker, ManyTasksCheckFoldersWithTheirChildren) {
  constexpr int kFolders = 50, kFiles = 10;
  for (auto level : {settings::ResumeLevel::Size, settings::ResumeLevel::Partial}) {
    SCOPED_TRACE(level == settings::ResumeLevel::Size ? "size" : "partial");
    Env env;
    env.storage->Settings.Transfer = settings::TransferSettings{};
    env.storage->Settings.Transfer->NumberofFinders = 16;
    // The first folder is there whole; every other one is missing.
    env.dir.Must("mkdir share/d0 && for i in $(seq 0 9); do head -c 100 /dev/zero > share/d0/f$i;"
                 " done && touch -d @1600000000 share/d0/f*");
    std::vector<CheckPathInfo> infos;
    int64_t id = 1;
    for (int d = 0; d < kFolders; ++d) {
      CheckPathInfo folder;
      folder.ID = id++;
      folder.Kind = partree::kKindFolder;
      folder.Name = "/d" + std::to_string(d);
      const int64_t pid = folder.ID;
      infos.push_back(folder);
      // Each folder goes in right before its ten files, so tasks can hold a folder and its
      // children at the same moment.
      for (int f = 0; f < kFiles; ++f) infos.push_back(File(id++, "f" + std::to_string(f), 100, pid));
    }
    auto got = Check(env, level, infos);
    ASSERT_EQ(got.size(), infos.size());
    const int64_t file_there = level == settings::ResumeLevel::Size ? storage::kCheckSameSize
                                                                     : storage::kCheckComplete;
    for (const CheckPathInfo& want : infos) {
      const CheckPathInfo& c = *got.at(want.ID);
      // A folder and its files take 11 ids in a row, so ids 1 to 11 divide to 0 and belong to d0,
      // the one folder that exists.
      const bool present = (want.ID - 1) / (kFiles + 1) == 0;
      SCOPED_TRACE(c.Path);
      // The streamed message is evaluated only when the expectation fails, so a null error is not
      // dereferenced.
      EXPECT_EQ(c.Err.Load(), nullptr) << c.Err.Load()->error;
      EXPECT_EQ(c.State, !present                         ? storage::kCheckAbsent
                         : want.Kind == partree::kKindFolder ? storage::kCheckComplete
                                                             : file_there);
    }
  }
}

}  // namespace
}  // namespace brimlet::xfer::local
