#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "testing/local_testenv.h"

namespace brimlet::xfer::local {
namespace {

using structs::AttributeHead;
using testenv::Env;
using testenv::PeerFeed;

constexpr uint8_t kDir = partree::kKindFolder, kFile = partree::kKindFile,
                  kLink = partree::kKindLink;

// Runs a writer over what the feed function sends.
template <class F>
void WriteAll(Env& env, F send) {
  auto st = env.MustOpen();
  ASSERT_TRUE(st);
  PeerFeed feed(env.session);
  auto w = st->GetWriter();
  EXPECT_EQ(w->Work(feed.Chain(), partree::kStateRebuilt, std::make_shared<partree::BufferPool>(8)),
            partree::kStateWritten);
  send(feed);
  feed.Close();
  w->Finish();
}

TEST(LocalWriter, MakesFoldersFilesAndLinksAndReportsThem) {
  Env env;
  env.dir.Must("echo 'a much longer old content' > share/f && echo old > share/e");
  const int64_t mt = 1700000000123456789;
  WriteAll(env, [&](PeerFeed& p) {
    p.Put(kDir, {.ID = 1, .MTime = mt, .Part = "/d"});
    p.Put(kFile, {.ID = 2, .PID = 1, .Blocksize = 4, .MTime = mt, .Part = "/two"}, "12345678");
    p.Put(kFile, {.ID = 3, .MTime = mt, .Part = "/f"}, "new");
    p.Put(kFile, {.ID = 4, .MTime = mt, .Part = "/e"});
    p.Put(kLink, {.ID = 5, .MTime = mt, .Part = "/l"}, "d/two");
  });
  EXPECT_EQ(env.session->Err, "");
  EXPECT_EQ(env.dir.Read("share/d/two"), "12345678");
  EXPECT_EQ(env.dir.Read("share/f"), "new");  // cut before the new bytes
  EXPECT_EQ(env.dir.Read("share/e"), "");
  EXPECT_EQ(env.dir.Must("readlink share/l"), "d/two");
  struct stat s;
  ASSERT_EQ(::stat((env.Root() + "d/two").c_str(), &s), 0);
  EXPECT_EQ(testenv::Ns(std::chrono::system_clock::time_point(
                std::chrono::seconds(s.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st_mtim.tv_nsec))),
            mt);
  EXPECT_EQ(s.st_mode & 0777, 0644u & ~0022u);
  const auto reports = env.Reports();
  ASSERT_EQ(reports.size(), 5u);
  std::map<std::string, int> kinds;
  for (const auto& r : reports) {
    EXPECT_TRUE(r->Merged) << r->FID;
    EXPECT_EQ(r->Err, "");
    EXPECT_EQ(r->From, storage::kTreeMain);
    kinds[r->Path] = r->FType;  // for this side's own file list
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"/d", kDir}, {"/d/two", kFile}, {"/f", kFile}, {"/e", kFile}, {"/l", kLink}}));
  const auto& bar = env.session->AD->ProgressBar;
  EXPECT_EQ(bar.WrittenBytes.load(), 11);
  EXPECT_EQ(bar.WrittenFiles.load(), 3);
  EXPECT_EQ(bar.WrittenLinks.load(), 1);
  EXPECT_EQ(bar.MadeFolders.load(), 1);
  EXPECT_TRUE(env.reports->Pop(true) == std::nullopt);  // closed by Finish
}

TEST(LocalWriter, FileModeKnob) {
  Env env;
  env.storage->Store = db::LocalStorage{env.dir.path(), {.LocalFileMode = 755}};
  WriteAll(env, [](PeerFeed& p) { p.Put(kFile, {.ID = 1, .Part = "/x"}, "x"); });
  struct stat s;
  ASSERT_EQ(::stat((env.Root() + "x").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u & ~0022u);

  Env bad;
  bad.storage->Store = db::LocalStorage{bad.dir.path(), {.LocalFileMode = 948}};
  WriteAll(bad, [](PeerFeed& p) { p.Put(kFile, {.ID = 1, .Part = "/x"}, "x"); });
  EXPECT_NE(bad.session->Err.find("invalid local_file_mode 948"), std::string::npos);
  EXPECT_EQ(bad.dir.Run("test -e share/x").exit_code, 1);
}

// Whatever a peer sends, nothing is made outside the share folder.
TEST(LocalWriter, PeerPathsStayInTheShare) {
  Env env;
  const std::string out = env.dir.Join("outside");
  env.dir.Must("mkdir -p outside share/real share/real2 && cd share && ln -s " + out +
               " out && ln -s " + out + "/new out2 && ln -s ../outside up && ln -s real in && ln -s " + env.Root() +
               "real2 abs");
  WriteAll(env, [&](PeerFeed& p) {
    int64_t id = 1;
    // Links the operator placed, leading out of the share.
    p.Put(kFile, {.ID = id++, .Part = "/out2"}, "through the last element");
    p.Put(kDir, {.ID = 100, .Part = "/up"});
    p.Put(kFile, {.ID = 101, .PID = 100, .Part = "/f1"}, "up");
    p.Put(kDir, {.ID = 102, .Part = "/out"});
    p.Put(kFile, {.ID = 103, .PID = 102, .Part = "/f2"}, "out");
    // Links of the peer: out of the share, then in it with paths below.
    p.Put(kLink, {.ID = 200, .Part = "/pl"}, "../../etc");
    p.Put(kLink, {.ID = 201, .Part = "/pa"}, out);
    p.Put(kLink, {.ID = 202, .Part = "/pin"}, "real");
    p.Put(kFile, {.ID = 203, .PID = 202, .Part = "/f3"}, "below a peer's link");
    // Names that are no names.
    p.Put(kFile, {.ID = 300, .Part = "/.."}, "dotdot");
    p.Put(kFile, {.ID = 301, .Part = "/" + std::string(4096, 'n')}, "long");
    // The operator's links that stay inside keep working.
    p.Put(kDir, {.ID = 400, .Part = "/in"});
    p.Put(kFile, {.ID = 401, .PID = 400, .Part = "/g"}, "through in");
    p.Put(kDir, {.ID = 402, .Part = "/abs"});
    p.Put(kFile, {.ID = 403, .PID = 402, .Part = "/h"}, "through abs");
  });
  EXPECT_EQ(env.dir.Must("ls -A outside | wc -l"), "0");
  EXPECT_EQ(env.dir.Run("test -e share/pl || test -e share/pa").exit_code, 1);
  EXPECT_EQ(env.dir.Must("readlink share/pin"), "real");
  EXPECT_EQ(env.dir.Run("test -e share/real/f3").exit_code, 1);
  EXPECT_EQ(env.dir.Read("share/real/g"), "through in");
  EXPECT_EQ(env.dir.Read("share/real2/h"), "through abs");
  EXPECT_EQ(env.dir.Must("readlink share/out"), out);
  EXPECT_EQ(env.dir.Must("readlink share/out2"), out + "/new");
  EXPECT_NE(env.session->Err, "");  // the last failure of several tasks
  int refused = 0, too_long = 0;
  for (const auto& r : env.Reports()) {
    refused += r->Err.find("out of scope") != std::string::npos;
    too_long += r->Err.find("name too long") != std::string::npos;
  }
  // out2, up/f1, out/f2, pl, pa (the rebuilder refuses pin/f3 and "..").
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(too_long, 1);
}

// The hidden folders hold the share's partial files, meta files and
// trash: a peer's path into one is out of scope, wherever it lies.
TEST(LocalWriter, PeerPathsIntoHiddenFoldersRefused) {
  Env env;
  env.dir.Must("mkdir -p share/.brimlet/s1/trash share/sub");
  WriteAll(env, [&](PeerFeed& p) {
    p.Put(kDir, {.ID = 10, .Part = "/.brimlet"});
    p.Put(kDir, {.ID = 11, .PID = 10, .Part = "/s1"});
    p.Put(kDir, {.ID = 12, .PID = 11, .Part = "/trash"});
    p.Put(kFile, {.ID = 13, .PID = 12, .Part = "/planted"}, "x");
    p.Put(kDir, {.ID = 20, .Part = "/sub"});
    p.Put(kDir, {.ID = 21, .PID = 20, .Part = "/.brimlet"});
    p.Put(kFile, {.ID = 22, .PID = 21, .Part = "/meta"}, "{}");
    // Names that only look alike are names like any other.
    p.Put(kFile, {.ID = 23, .PID = 20, .Part = "/a.brimlet"}, "ok");
    p.Put(kFile, {.ID = 30, .Part = "/.brimlet-not"}, "ok");
  });
  EXPECT_EQ(env.dir.Must("find share/.brimlet share/sub -mindepth 1 | sort"),
            "share/.brimlet/s1\nshare/.brimlet/s1/trash\nshare/sub/a.brimlet");
  EXPECT_EQ(env.dir.Read("share/.brimlet-not"), "ok");
  int refused = 0;
  for (const auto& r : env.Reports()) {
    refused += r->Err.find(".brimlet: out of scope") != std::string::npos;
  }
  EXPECT_GE(refused, 2);  // the two hidden folders at least
  EXPECT_NE(env.session->Err, "");
}

// A folder swapped for a link out of the share while files are written
// into it: every write lands in the share or fails.
TEST(LocalWriter, FolderSwappedForALinkDuringWrites) {
  Env env;
  env.dir.Must("mkdir -p outside share/flip");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string flip = env.Root() + "flip", keep = env.Root() + "keep";
    const std::string link = env.Root() + "flip.l";
    ::symlink(env.dir.Join("outside").c_str(), link.c_str());
    while (!stop.load()) {
      ::rename(flip.c_str(), keep.c_str());
      ::rename(link.c_str(), flip.c_str());
      std::this_thread::yield();
      ::rename(flip.c_str(), link.c_str());
      ::rename(keep.c_str(), flip.c_str());
    }
  });
  WriteAll(env, [&](PeerFeed& p) {
    p.Put(kDir, {.ID = 1, .Part = "/flip"});
    for (int i = 0; i < 300; ++i) {
      p.Put(kFile, {.ID = 2 + i, .PID = 1, .Part = "/f" + std::to_string(i)}, "data");
    }
  });
  stop = true;
  flipper.join();
  EXPECT_EQ(env.dir.Must("ls -A outside | wc -l"), "0");
}

// Parts of one split file written by two sessions at once: one joins,
// every time, and the file is the sender's.
TEST(LocalWriter, SplitFileJoinsOnce) {
  const std::string content = "0123456789abcdefghij";  // 20 bytes, 4-byte blocks
  for (int round = 0; round < 100; ++round) {
    Env env;
    env.dir.Must("echo stale > share/big");
    auto s0 = testenv::NewSession("T9", 0, 2), s1 = testenv::NewSession("T9", 1, 2);
    Env e1;  // the second session's own context over the same folder
    e1.storage->Store = db::LocalStorage{env.dir.path(), {}};
    env.session = s0;
    e1.session = s1;
    auto st0 = env.MustOpen(), st1 = e1.MustOpen();
    PeerFeed p0(s0), p1(s1);
    auto w0 = st0->GetWriter(), w1 = st1->GetWriter();
    w0->Work(p0.Chain(), partree::kStateRebuilt, nullptr);
    w1->Work(p1.Chain(), partree::kStateRebuilt, nullptr);
    const int64_t mt = 1700000000000000001;
    // 5 blocks, 3 per session: bytes 0-11 and 12-19.
    std::thread a([&] {
      p0.Put(kFile, {.ID = 1, .Offset = 0, .Size = 12, .Blocksize = 4, .TotalSize = 20,
                     .MTime = mt, .Part = "/big"}, content.substr(0, 12));
      p0.Close();
    });
    std::thread b([&] {
      p1.Put(kFile, {.ID = 1, .Offset = 12, .Size = 8, .Blocksize = 4, .TotalSize = 20,
                     .MTime = mt, .Part = "/big"}, content.substr(12));
      p1.Close();
    });
    a.join();
    b.join();
    w0->Finish();
    w1->Finish();
    ASSERT_EQ(env.dir.Read("share/big"), content) << "round " << round;
    int merged = 0;
    for (auto* e : {&env, &e1}) {
      for (const auto& r : e->Reports()) {
        EXPECT_EQ(r->Err, "");
        merged += r->Merged;
      }
    }
    ASSERT_EQ(merged, 1) << "round " << round;
    EXPECT_EQ(env.dir.Must("find share/.brimlet/s1/.partials -mindepth 1 | wc -l"), "0");
    EXPECT_EQ(env.dir.Must("ls -A share"), ".brimlet\nbig");
    EXPECT_EQ(s0->Err.str() + s1->Err.str(), "");
  }
}

// A part left by an earlier run never completes a file of this run.
TEST(LocalWriter, PartsOfAnEarlierRunDoNotCount) {
  Env env;
  auto s1 = testenv::NewSession("T9", 1, 2);
  s1->LastEnqueuedAt = structs::Time::Unix(1000);
  env.session = s1;
  // Session 0's part, complete with the right time, but of another run.
  env.dir.Must("mkdir -p share/.brimlet/s1/.partials/se.T9.0 share/.brimlet/s1/.partials/se.T9.0.done "
               "&& printf 0123456789ab > share/.brimlet/s1/.partials/se.T9.0/big && "
               "touch -d @1700000000 share/.brimlet/s1/.partials/se.T9.0/big && "
               "echo 'T9@1970-01-01T00:00:01Z 0 12 20 1700000000000000000' > "
               "share/.brimlet/s1/.partials/se.T9.0.done/big");
  const int64_t mt = 1700000000000000000;
  WriteAll(env, [&](PeerFeed& p) {
    p.Put(kFile, {.ID = 1, .Offset = 12, .Size = 8, .Blocksize = 4, .TotalSize = 20, .MTime = mt,
                  .Part = "/big"}, "cdefghij");
  });
  EXPECT_EQ(env.dir.Run("test -e share/big").exit_code, 1);
  for (const auto& r : env.Reports()) EXPECT_FALSE(r->Merged);
}

TEST(LocalWriter, StopsOnTheExitFlag) {
  Env env;
  auto st = env.MustOpen();
  PeerFeed feed(env.session);
  auto w = st->GetWriter();
  w->Work(feed.Chain(), partree::kStateRebuilt, nullptr);
  env.session->Exit();
  for (int i = 0; i < 2000; ++i) {
    feed.Put(kFile, {.ID = 1 + i, .Part = "/f" + std::to_string(i)}, "x");
  }
  feed.Close();
  w->Finish();  // returns: nothing waits for room in a queue
  EXPECT_LT(std::stoi(env.dir.Must("ls share | wc -l")), 2000);
}

}  // namespace
}  // namespace brimlet::xfer::local
