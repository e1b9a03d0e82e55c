#include "xfer/local/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "structs/timefmt.h"
#include "testing/local_testenv.h"
#include "xfer/tools/tools.h"

namespace brimlet::xfer::local {
namespace {

using testenv::Env;

TEST(LocalStorage, FoldersOfTheStorageAndShare) {
  Env env;
  auto st = env.MustOpen();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->GetCD(), env.Root());
  EXPECT_EQ(st->GetSharePrefix(), env.Root());
  EXPECT_EQ(st->GetStoragePrefix(), env.dir.path() + "/");
  EXPECT_EQ(st->GetDotKorvelPath(), env.dir.path() + "/share/.brimlet");
  EXPECT_TRUE(st->IsShareDir());
  EXPECT_EQ(st->GetType(), settings::StorageTypeEnum::Block);

  env.dir.Must("mkdir -p share/sub/x");
  EXPECT_TRUE(st->SetCD("sub").ok());
  EXPECT_EQ(st->GetCD(), env.Root() + "sub/");
  EXPECT_EQ(st->SetCD("../..").code, 400);
  EXPECT_EQ(st->SetCD("nope").code, 404);

  Env missing(false);
  auto bad = missing.Open();
  EXPECT_EQ(bad.code(), 404);
  ASSERT_TRUE(bad.has_value());  // the instance comes back all the same
  EXPECT_EQ((*bad)->GetCD(), missing.dir.path() + "/share");

  // A storage at / without a share: everything is in scope.
  Env root(false);
  root.storage->Store = db::LocalStorage{"/", {}};
  root.share = std::make_shared<db::Share>();
  auto r = root.MustOpen();
  EXPECT_EQ(r->GetCD(), "/");
  EXPECT_EQ(r->GetDotKorvelPath(), "/.brimlet");
  EXPECT_FALSE(r->OutofScope("/etc/passwd"));
}

TEST(LocalStorage, GetStorageSystemBuildsTypeOne) {
  Env env;
  env.MustOpen();  // fills the context
  auto st = tools::GetStorageSystem(*env.ctx);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_NE(dynamic_cast<LocalStorage*>(st->get()), nullptr);
  EXPECT_EQ((*st)->GetCD(), env.Root());
}

TEST(LocalStorage, ScopeOfTheCurrentFolder) {
  Env env;
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  struct Case {
    std::string path;
    bool out;
  };
  const Case cases[] = {{cd + "x", false}, {cd, false}, {cd.substr(0, cd.size() - 1), false},
                        {cd.substr(0, cd.size() - 1) + "x/f", true}, {env.dir.path(), true},
                        {"/", false}};
  for (const Case& c : cases) EXPECT_EQ(st->OutofScope(c.path), c.out) << c.path;
  env.dir.Must("echo hi > outside");
  EXPECT_EQ(st->Remove(env.dir.Join("outside")).error,
            "scope " + env.dir.Join("outside") + ": out of scope");
  EXPECT_EQ(st->Trunc(env.dir.Join("outside"), 0).code, 400);
  EXPECT_EQ(env.dir.Read("outside"), "hi\n");
  EXPECT_TRUE(st->Remove(cd).ok());
  EXPECT_TRUE(st->Remove("").ok());
  EXPECT_EQ(env.dir.Must("test -d share && echo yes"), "yes");
}

TEST(LocalStorage, EntriesOfStatAndEvalSymlink) {
  Env env;
  env.dir.Must("cd share && mkdir -p d/f x && echo abc > x/y && ln -s x/y d/l && ln -s ../x d/lx");
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  auto l = st->Stat(cd + "d/l");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ((*l)->Type(), db::FileTypeEnum::kLink);
  EXPECT_EQ((*l)->Target(), cd + "d/x/y");
  EXPECT_EQ((*l)->Path(), cd + "d/l");
  for (const char* p : {"d/f", "d/f/"}) {
    auto f = st->Stat(cd + p);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ((*f)->Path(), cd + "d/f/");
    EXPECT_TRUE((*f)->IsDir());
  }
  auto gone = st->Stat(cd + "a/b");
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.error(), "Lstat a/b: no such file or directory");
  auto ev = st->EvalSymlink(cd + "d/lx");
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ(ev->Path, cd + "x/");
  EXPECT_EQ(ev->FI->Path(), cd + "x/");
  EXPECT_EQ(st->IsDirEmpty(cd + "d/f").value(), true);
  EXPECT_EQ(st->IsDirEmpty(cd + "x").value(), false);
  auto none = st->IsDirEmpty(cd + "nope");
  EXPECT_FALSE(none.ok());
  EXPECT_TRUE(none.value());
  auto x = st->Stat(cd + "x/y");
  EXPECT_EQ((*x)->IsEmpty().error(), "IsEmpty x/y: not a directory");
}

TEST(LocalStorage, WrapPathErrorCutsTheFolderOnlyAtTheStart) {
  Env env;
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  EXPECT_EQ(st->WrapPathError("Open", cd + "a/b", "boom").error, "Open a/b: boom");
  // The folder's text further inside a path is part of the path.
  EXPECT_EQ(st->WrapPathError("Open", "/copy" + cd + "a", "boom").error,
            "Open /copy" + cd + "a: boom");
  EXPECT_EQ(st->WrapErrno("Lstat", cd + "z", ENOENT).code, 404);
}

TEST(LocalStorage, CreateSymlinkAndRemoveRecursively) {
  Env env;
  env.dir.Must("cd share && mkdir -p x/y && echo old > x/y/f && echo keep > x/k");
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  auto f = st->Create(cd + "x/k", {});
  ASSERT_TRUE(f.ok()) << f.error();
  (*f)->Close();
  EXPECT_EQ(env.dir.Read("share/x/k"), "");

  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                       std::chrono::microseconds(123456));
  ASSERT_TRUE(st->Symlink("y/f", cd + "x/k", t).ok());
  EXPECT_EQ(env.dir.Must("readlink share/x/k"), "y/f");
  struct stat s;
  ASSERT_EQ(::lstat((cd + "x/k").c_str(), &s), 0);
  EXPECT_EQ(s.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(s.st_mtim.tv_nsec, 123456000);

  // Removing f empties y, which goes; x is a source root and stays.
  ASSERT_TRUE(st->Remove(cd + "x/y/f").ok());
  EXPECT_TRUE(st->RemoveRecursively(cd + "x/y", {"/x"}).ok());
  EXPECT_EQ(env.dir.Must("ls -A share/x"), "k");
  // A folder that still holds entries ends the walk quietly.
  env.dir.Must("mkdir -p share/x/z/w && touch share/x/z/w/g");
  EXPECT_TRUE(st->RemoveRecursively(cd + "x/z", {"/x"}).ok());
  EXPECT_EQ(env.dir.Must("ls share/x/z"), "w");
  // With the root "/" (the CD itself) an emptied folder below it goes.
  env.dir.Must("mkdir -p share/q");
  EXPECT_TRUE(st->RemoveRecursively(cd + "q", {"/"}).ok());
  EXPECT_EQ(env.dir.Run("test -e share/q").exit_code, 1);
}

TEST(LocalStorage, RenameMovesWithinTheScopeAndKeepsWhatItMustNotReplace) {
  Env env;
  env.dir.Must("cd share && echo new > t && echo old > f && mkdir d && echo out > ../outside && "
               "ln -s ../.. up");
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  // Without replace an existing name stays as it was.
  Status kept = st->Rename(cd + "t", cd + "f", false);
  EXPECT_EQ(kept.code, 409) << kept.error;
  EXPECT_EQ(env.dir.Read("share/f"), "old\n");
  EXPECT_EQ(env.dir.Read("share/t"), "new\n");
  ASSERT_TRUE(st->Rename(cd + "t", cd + "f", true).ok());
  EXPECT_EQ(env.dir.Read("share/f"), "new\n");
  EXPECT_EQ(env.dir.Must("test -e share/t || echo gone"), "gone");
  ASSERT_TRUE(st->Rename(cd + "f", cd + "d/g", false).ok());
  EXPECT_EQ(env.dir.Read("share/d/g"), "new\n");
  EXPECT_EQ(st->Rename(cd + "missing", cd + "d/h", true).code, 404);
  // Neither end may leave the share, by name or through a link.
  EXPECT_EQ(st->Rename(cd + "d/g", env.dir.Join("moved"), true).code, 400);
  EXPECT_EQ(st->Rename(env.dir.Join("outside"), cd + "in", true).code, 400);
  EXPECT_NE(st->Rename(cd + "d/g", cd + "up/moved", true).code, 200);
  EXPECT_EQ(env.dir.Must("test -e moved || echo absent"), "absent");
  EXPECT_EQ(env.dir.Read("share/d/g"), "new\n");
}

TEST(LocalFile, ReadsFailWhenTheFileChangesInAnotherSecond) {
  Env env;
  env.dir.Write("share/f", "0123456789");
  auto st = env.MustOpen();
  const std::string p = env.Root() + "f";
  env.dir.Must("touch -d '2024-05-01 10:20:30.5Z' share/f");
  auto fi = st->Stat(p);
  ASSERT_TRUE(fi.ok());
  auto f = st->OpenFile(p, 4, O_RDONLY, 0, *fi);
  ASSERT_TRUE(f.ok());
  std::vector<uint8_t> buf(4);
  auto n = (*f)->ReadAt(buf, 0);
  EXPECT_TRUE(n.ok()) << n.error();
  // The same second: no change seen.
  env.dir.Must("touch -d '2024-05-01 10:20:30.9Z' share/f");
  EXPECT_TRUE((*f)->ReadAt(buf, 4).ok());
  // A short read at the end shows as a short count only.
  auto end = (*f)->ReadAt(buf, 8);
  EXPECT_TRUE(end.ok());
  EXPECT_EQ(end.value(), 2);
  env.dir.Must("touch -d '2024-05-01 10:20:31Z' share/f");
  auto changed = (*f)->ReadAt(buf, 0);
  EXPECT_EQ(changed.error(),
            "Read f: concurrent read/write, 2024-05-01 10:20:30.5 +0000 UTC != "
            "2024-05-01 10:20:31 +0000 UTC");
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_TRUE((*f)->Completed());
  EXPECT_FALSE((*f)->Close().ok());
}

TEST(LocalFile, WriteAtPutsALargeBlockWholeAtItsOffset) {
  Env env;
  auto st = env.MustOpen();
  const std::string p = env.Root() + "big";
  auto f = st->OpenFileForWrite(p, 16 << 20, O_WRONLY | O_CREAT, 0644, nullptr);
  ASSERT_TRUE(f.ok()) << f.error();
  // Larger than one pwrite step and not a multiple of it, at an odd offset.
  std::vector<uint8_t> block((5 << 20) + 123);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 131 + (i >> 20));
  const int64_t off = 7;
  auto n = (*f)->WriteAt(block, off);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n.value(), int64_t(block.size()));
  ASSERT_TRUE((*f)->Close().ok());

  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> back(block.size() + size_t(off) + 1, 0xee);
  const ssize_t r = ::pread(fd, back.data(), back.size(), 0);
  ::close(fd);
  ASSERT_EQ(r, ssize_t(block.size()) + off);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + off), std::vector<uint8_t>(off, 0));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), back.begin() + off));
}

TEST(LocalStorage, FileModeKnob) {
  EXPECT_EQ(FileMode(644), 0644u);
  EXPECT_EQ(FileMode(755), 0755u);
  EXPECT_EQ(FileMode(0), 0u);
  EXPECT_FALSE(FileMode(648).has_value());
  EXPECT_FALSE(FileMode(-1).has_value());
  EXPECT_FALSE(FileMode(77777).has_value());
}

}  // namespace
}  // namespace brimlet::xfer::local

namespace brimlet::xfer::local {
namespace {

// Every way to write or stat through a link that leads out of the share
// is refused; links that stay inside are followed.
TEST(LocalStorage, LinksOutOfTheShareAreRefused) {
  testenv::Env env;
  const std::string out = env.dir.Join("outside");
  env.dir.Must("mkdir -p outside share/real && echo secret > outside/s && cd share && ln -s " + out +
               " abs && ln -s ../outside rel && ln -s " + out + "/new leaf && ln -s real in && "
               "ln -s " + env.Root() + "real absin");
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  for (const char* p : {"abs/x", "rel/x", "leaf"}) {
    EXPECT_EQ(st->Create(cd + p, {}).code(), 400) << p;
    EXPECT_EQ(st->OpenFile(cd + p, 0, O_WRONLY | O_CREAT, 0644, nullptr).code(), 400) << p;
    EXPECT_EQ(st->Mkdir(cd + p + "/d", 0777, true).code, 400) << p;
  }
  EXPECT_EQ(st->Stat(cd + "abs/s").code(), 400);
  EXPECT_EQ(st->Stat(cd + "rel/s").error(), "scope rel/s: out of scope");
  EXPECT_EQ(st->OpenFile(cd + "rel/s", 0, O_RDONLY, 0, nullptr).code(), 400);
  EXPECT_EQ(env.dir.Must("ls outside"), "s");
  // The links themselves can be looked at.
  EXPECT_TRUE(st->Stat(cd + "abs").ok());
  for (const char* p : {"in/f", "absin/g"}) {
    auto f = st->Create(cd + p, {});
    ASSERT_TRUE(f.ok()) << p << ": " << f.error();
    (*f)->Close();
  }
  EXPECT_EQ(env.dir.Must("ls share/real"), "f\ng");
}

}  // namespace
}  // namespace brimlet::xfer::local
