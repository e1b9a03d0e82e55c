#include "xfer/local/local.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "structs/timefmt.h"
#include "testing/local_testenv.h"
#include "xfer/partree/chain.h"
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
  auto st = tools::GetStorageSystem({env.storage, env.share, env.session, env.reports});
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
                        {"/", true}};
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

// Content is opened only in regular files: a FIFO (read or written, with
// or without a peer at its other end), a link to one, or a socket is
// refused at once instead of blocking the caller.
TEST(LocalStorage, OpensOnlyRegularFiles) {
  Env env;
  env.dir.Must("cd share && mkfifo fifo && ln -s fifo lf && echo abc > f && "
               "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"sock\")'");
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  struct Case {
    std::string what, path;
    int flags;
  };
  const Case cases[] = {{"FIFO read", "fifo", O_RDONLY},
                        {"FIFO written", "fifo", O_WRONLY | O_CREAT},
                        {"FIFO read and written", "fifo", O_RDWR},
                        {"link to a FIFO", "lf", O_RDONLY},
                        {"socket", "sock", O_RDONLY}};
  for (const auto& c : cases) {
    auto f = st->OpenFile(cd + c.path, 1 << 20, c.flags, 0644, nullptr);
    EXPECT_EQ(f.code(), 400) << c.what;
    EXPECT_EQ(f.error(), "OpenFile " + c.path + ": irregular file") << c.what;
    auto w = st->OpenFileForWrite(cd + c.path, 1 << 20, (c.flags & ~O_ACCMODE) | O_WRONLY, 0644, nullptr);
    EXPECT_EQ(w.code(), 400) << c.what;
  }
  // A reader waiting at the other end does not make it a file either.
  const int peer = ::open((env.dir.path() + "/share/fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(st->OpenFileForWrite(cd + "fifo", 1 << 20, O_WRONLY, 0644, nullptr).code(), 400);
  EXPECT_EQ(st->Create(cd + "fifo", {}).code(), 400);
  ::close(peer);
  EXPECT_EQ(env.dir.Must("test -p share/fifo && echo fifo"), "fifo");
  // A regular file reads as always.
  auto f = st->OpenFile(cd + "f", 1 << 20, O_RDONLY, 0, nullptr);
  ASSERT_TRUE(f.ok()) << f.error();
  uint8_t buf[8];
  auto n = (*f)->Read(std::span<uint8_t>(buf, sizeof buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4);
  (void)(*f)->Close();
}

// A file read by its entry is opened without a look at what the open
// reached; whatever was put in its place since it was listed is still
// refused as an irregular file, by the read, without waiting on it.
TEST(LocalStorage, AListedFileReplacedByASpecialFileIsRefused) {
  Env env;
  auto st = env.MustOpen();
  const std::string cd = env.Root();
  struct Case {
    std::string what, make;
    bool data_waiting = false;  // a writer has put bytes in the FIFO
  };
  const Case cases[] = {
      {"FIFO", "mkfifo f"},
      {"FIFO with data waiting", "mkfifo f", true},
      {"socket", "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"f\")'"},
      {"link to a FIFO", "mkfifo p && ln -s p f"},
  };
  for (const auto& c : cases) {
    env.dir.Must("cd share && rm -rf f p && echo abcdefgh > f");
    auto fi = st->Stat(cd + "f");
    ASSERT_TRUE(fi.ok()) << fi.error();
    env.dir.Must("cd share && rm f && " + c.make);
    const int writer =
        c.data_waiting ? ::open((env.dir.path() + "/share/f").c_str(), O_RDWR | O_NONBLOCK) : -1;
    if (c.data_waiting) ASSERT_EQ(::write(writer, "data", 4), 4);
    auto f = st->OpenFile(cd + "f", 1 << 20, O_RDONLY, 0, *fi);
    std::vector<uint8_t> buf(9);
    for (int read = 0; read < 2 && f.ok(); ++read) {
      auto n = read == 0 ? (*f)->ReadAt(buf, 0) : (*f)->Read(buf);
      EXPECT_EQ(n.code(), 400) << c.what << " read " << read;
      EXPECT_EQ(n.error(), "OpenFile f: irregular file") << c.what << " read " << read;
    }
    if (f.ok()) {
      (void)(*f)->Close();
    } else {
      EXPECT_EQ(f.error(), "OpenFile f: irregular file") << c.what;
    }
    if (writer >= 0) {
      // Nothing was taken from the FIFO.
      char left[8];
      EXPECT_EQ(::read(writer, left, sizeof left), 4) << c.what;
      ::close(writer);
    }
  }
  env.dir.Must("cd share && rm -rf f p && printf 12345678 > f");
  // A regular file in its place reads as always, positioned or in turn.
  auto fi = st->Stat(cd + "f");
  ASSERT_TRUE(fi.ok()) << fi.error();
  auto f = st->OpenFile(cd + "f", 1 << 20, O_RDONLY, 0, *fi);
  ASSERT_TRUE(f.ok()) << f.error();
  std::vector<uint8_t> buf(8);
  auto at = (*f)->ReadAt(std::span<uint8_t>(buf).first(4), 4);
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "5678");
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 8);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "12345678");
  (void)(*f)->Close();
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
  (void)(*f)->Close();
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

// A read that fails keeps its error when the file's entry is checked for
// a change: the unchanged entry must not turn it into an empty success.
TEST(LocalFile, AFailedReadOfAListedEntryStaysAFailure) {
  Env env;
  env.dir.Must("mkdir -p share/d");
  auto st = env.MustOpen();
  const std::string p = env.Root() + "d";
  auto fi = st->Stat(p);
  ASSERT_TRUE(fi.ok()) << fi.error();
  auto f = st->OpenFile(p, 4, O_RDONLY, 0, *fi);
  ASSERT_TRUE(f.ok()) << f.error();
  std::vector<uint8_t> buf(4);
  auto n = (*f)->Read(buf);
  EXPECT_FALSE(n.ok());
  EXPECT_NE(n.error().find("is a directory"), std::string::npos) << n.error();
  auto at = (*f)->ReadAt(buf, 0);
  EXPECT_FALSE(at.ok());
  EXPECT_NE(at.error().find("is a directory"), std::string::npos) << at.error();
  (void)(*f)->Close();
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

namespace {

struct WriteCase {
  const char* name;
  int64_t offset;
  size_t length;
  size_t skew;  // bytes the data starts past a page boundary
};

// Writes a pattern through WriteAt and reads the whole file back; empty
// when every byte is where it belongs, else what went wrong.
std::string WriteAndCompare(LocalStorage& st, const std::string& p, const WriteCase& c,
                            bool* head_cached) {
  auto f = st.OpenFileForWrite(p, 16 << 20, O_WRONLY | O_CREAT, 0644, nullptr);
  if (!f.ok()) return "open: " + f.error();
  partree::Bytes room(c.length + c.skew + 4096);
  const size_t lead = (4096 - reinterpret_cast<uintptr_t>(room.data()) % 4096) % 4096;
  std::span<uint8_t> data(room.data() + lead + c.skew, c.length);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 12) + 1);
  auto n = (*f)->WriteAt(data, c.offset);
  if (!n.ok()) return "write: " + n.error();
  if (*n != int64_t(c.length)) return "count " + std::to_string(*n);
  if (Status s = (*f)->Close(); !s.ok()) return "close: " + s.error;

  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return "reopen";
  struct stat sb {};
  ::fstat(fd, &sb);
  if (sb.st_size != c.offset + int64_t(c.length)) {
    ::close(fd);
    return "size " + std::to_string(sb.st_size);
  }
  // Whether the first page of the data sits in the page cache, looked at
  // before the read below brings it in.
  if (head_cached && c.length >= 4096 && c.offset % 4096 == 0) {
    void* m = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, c.offset);
    unsigned char v = 0;
    if (m != MAP_FAILED) {
      if (::mincore(m, 4096, &v) == 0) *head_cached = (v & 1) != 0;
      ::munmap(m, 4096);
    }
  }
  std::vector<uint8_t> back(size_t(sb.st_size));
  const ssize_t r = ::pread(fd, back.data(), back.size(), 0);
  ::close(fd);
  if (r != ssize_t(back.size())) return "read " + std::to_string(r);
  for (int64_t i = 0; i < c.offset; ++i) {
    if (back[size_t(i)] != 0) return "byte before the data at " + std::to_string(i);
  }
  for (size_t i = 0; i < data.size(); ++i) {
    if (back[size_t(c.offset) + i] != data[i]) return "byte " + std::to_string(i) + " differs";
  }
  return {};
}

const WriteCase kWriteCases[] = {
    {"whole aligned block", 0, 16 << 20, 0},
    {"aligned block at a block offset", 16 << 20, 16 << 20, 0},
    {"aligned head and an odd tail", 32 << 20, (3 << 20) + 123, 0},
    {"one page short of a page", 4096, 4095, 0},
    {"odd offset", 7, (2 << 20) + 5, 0},
    {"page offset, odd address", 8192, 2 << 20, 1},
    {"page offset, 512-byte address", 4096, 1 << 20, 512},
    {"few pages", 12288, 3 * 4096, 0},
};

}  // namespace

TEST(LocalFile, WriteAtAlignedAndUnalignedSpans) {
  Env env;
  auto st = env.MustOpen();
  ASSERT_TRUE(st);
  struct statfs fs {};
  ASSERT_EQ(::statfs(env.Root().c_str(), &fs), 0);
  // Only a disk file system could show a write that went past the page
  // cache; on tmpfs the cache is the file. Every write goes through it: a
  // block sent past it (O_DIRECT) waited on the disk for each write and
  // moved a third of what the same writes through the cache did.
  const bool disk = fs.f_type == 0xEF53 /* ext2/3/4 */ || fs.f_type == 0x58465342 /* xfs */;
  int i = 0;
  for (const WriteCase& c : kWriteCases) {
    const std::string p = env.Root() + "w" + std::to_string(i++);
    bool cached = false;
    EXPECT_EQ(WriteAndCompare(*st, p, c, &cached), "") << c.name;
    if (disk && c.length >= 4096 && c.offset % 4096 == 0) EXPECT_TRUE(cached) << c.name;
  }
}

TEST(LocalFile, WriteAtFallsBackWhereDirectIsRefused) {
  // ramfs refuses O_DIRECT; it is mounted in a mount namespace of a child
  // process, so nothing outside the test sees it.
  Env env;
  env.dir.Must("mkdir -p share/ram");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", (env.Root() + "ram").c_str(), "ramfs", 0, nullptr) != 0) {
      out = "skip: cannot mount ramfs here: " + std::string(std::strerror(errno));
    } else {
      // Opened after the mount: descriptors taken before it walk the old tree.
      auto in_ns = env.MustOpen();
      struct statfs fs {};
      int i = 0;
      for (const WriteCase& c : kWriteCases) {
        const std::string p = env.Root() + "ram/w" + std::to_string(i++);
        std::string e = in_ns ? WriteAndCompare(*in_ns, p, c, nullptr) : "no storage";
        if (e.empty() && (::statfs(p.c_str(), &fs) != 0 || fs.f_type != 0x858458f6)) {
          e = "not on ramfs";
        }
        if (!e.empty()) out += std::string(c.name) + ": " + e + "\n";
      }
    }
    if (::write(pipefd[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char b[512];
  for (ssize_t r; (r = ::read(pipefd[0], b, sizeof b)) > 0;) out.append(b, size_t(r));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (out.rfind("skip:", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "");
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
    (void)(*f)->Close();
  }
  EXPECT_EQ(env.dir.Must("ls share/real"), "f\ng");
}

}  // namespace
}  // namespace brimlet::xfer::local
