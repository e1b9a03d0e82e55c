/*
 * Checks the path tree, the rebuilding of checked paths, path cleaning and the conversion of file
 * times. Tree tests file PathPairs through WritePP, then compare the returned range with what the
 * tree itself holds: the linked range list, the nodes found by id and the running totals. Ids are
 * given out in filing order, so the literal ids in the expectations depend on the order of the
 * calls before them. Trees are built afresh per test, or per case where totals are compared, and a
 * single test files from several threads at once.
 */
#include "xfer/partree/partree.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "xfer/partree/test_info.h"

namespace brimlet::xfer::partree {
namespace {

using testinfo::Dir;
using testinfo::File;
using testinfo::Link;
using testinfo::Pipe;

// Follows the Next links from the root's range but leaves that range out, so index 0 is the first
// range filed after construction.
std::vector<Range*> RangesAfterRoot(const Partree& t) {
  std::vector<Range*> out;
  for (Range* r = t.Ranges()->Next.load(); r; r = r->Next.load()) out.push_back(r);
  return out;
}

// A ".." with nothing left to take is dropped under a root but kept in a relative path: in
// "a/../../b" the first ".." cancels "a" and the second stays, giving "../b". "~" is an ordinary
// component, so "~/../../etc" goes the same way.
TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"//", "/"},          {"/a//b/./c", "/a/b/c"},
      {"/a/b/..", "/a"},  {"/../a", "/a"},    {"a/../../b", "../b"}, {"./a/", "a"},
      {"/a/./", "/a"},    {"~/../../etc", "../etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Partree, NewTreeHoldsRootAndItsRange) {
  Partree t;
  EXPECT_EQ(t.Root()->Kind.load(), kKindFolder);
  EXPECT_EQ(t.Root()->ID, 0);
  EXPECT_EQ(t.Root()->Part, "/");
  EXPECT_EQ(t.Ranges(), t.TailR());
  EXPECT_EQ(t.Ranges()->node, t.Root());
  // The counter holds the next id to give, and the root has already used 0.
  EXPECT_EQ(t.IDCounter(), 1);
  EXPECT_EQ(t.GetPath(0), nullptr);
}

// One call files three ranges, parents before the leaf: "/a" gets id 1, "/a/b" id 2 and the file
// id 3, which leaves the counter at 4. Size -1 from offset 0 of a 10-byte file becomes 10.
TEST(Partree, WritePPMakesFoldersOnTheWay) {
  Partree t;
  PathPair pp{.SRC = "/src/a/b/c", .Path = "/a/b/c", .FI = File(10), .Size = -1, .Blocksize = 4};
  Range* leaf = t.WritePP(pp);
  ASSERT_NE(leaf, nullptr);
  auto rs = RangesAfterRoot(t);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]->node->Part, "/a");
  EXPECT_EQ(rs[0]->node->ID, 1);
  EXPECT_EQ(rs[0]->node->Kind.load(), kKindFolder);
  EXPECT_EQ(rs[0]->node->Path, "/a");
  EXPECT_EQ(rs[1]->node->Part, "/b");
  EXPECT_EQ(rs[1]->node->ID, 2);
  EXPECT_EQ(rs[1]->node->PID, 1);
  EXPECT_EQ(rs[1]->node->Path, "/a/b");
  EXPECT_EQ(rs[1]->node->Kind.load(), kKindFolder);
  EXPECT_EQ(rs[2], leaf);
  EXPECT_EQ(leaf->node->Part, "/c");
  EXPECT_EQ(leaf->node->ID, 3);
  EXPECT_EQ(leaf->node->PID, 2);
  EXPECT_EQ(leaf->node->DST, "/a/b/c");
  EXPECT_EQ(leaf->node->SRC, "/src/a/b/c");
  EXPECT_EQ(leaf->node->Kind.load(), kKindFile);
  EXPECT_EQ(leaf->Size, 10);
  EXPECT_EQ(t.IDCounter(), 4);
  EXPECT_EQ(t.TotalFolders(), 2);
  EXPECT_EQ(t.TotalFiles(), 1);
  EXPECT_EQ(t.TotalBytes(), 10);
  EXPECT_EQ(t.GetPath(3), leaf->node);
  EXPECT_EQ(t.TailR(), leaf);

  // Again: one more range on the same leaf, no node.
  PathPair again{.Path = "/a/b/c", .Size = -1};
  Range* r2 = t.WritePP(again);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->node, leaf->node);
  EXPECT_EQ(t.IDCounter(), 4);
  EXPECT_EQ(RangesAfterRoot(t).size(), 4u);

  // A folder made on the way and filed by itself: a range of kind 10,
  // not classified again.
  PathPair folder{.Path = "/a/b", .FI = Dir()};
  Range* fr = t.WritePP(folder);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->node, rs[1]->node);
  EXPECT_EQ(t.TotalFolders(), 2);
}

TEST(Partree, WritePPCleansThePath) {
  Partree t;
  PathPair pp{.Path = "/a//b/./c"};
  Range* r = t.WritePP(pp);
  ASSERT_NE(r, nullptr);
  // The caller's own PathPair is rewritten, so code that uses pp.Path after the call sees the
  // cleaned form.
  EXPECT_EQ(pp.Path, "/a/b/c");
  EXPECT_EQ(r->node->DST, "/a/b/c");
  EXPECT_EQ(r->node->Kind.load(), kKindUnclassified);  // no entry information
}

TEST(Partree, WritePPOfRootChangesNothing) {
  Partree t;
  PathPair root{.Path = "/"};
  EXPECT_EQ(t.WritePP(root), nullptr);  // only the root's range yet
  PathPair a{.Path = "/a"};
  Range* ra = t.WritePP(a);
  PathPair root2{.Path = "//."};
  // "//." cleans to "/". Filing the root gives back the current tail, here the range of "/a", so a
  // non-null result does not prove that a range was added.
  EXPECT_EQ(t.WritePP(root2), ra);
  EXPECT_EQ(RangesAfterRoot(t).size(), 1u);
  EXPECT_EQ(t.IDCounter(), 2);
}

TEST(Partree, ErrorStopsEverythingBelow) {
  Partree t;
  PathPair a{.Path = "/a", .FI = Dir()};
  t.WritePP(a);
  Error e = MakeError("open /a: permission denied");
  t.SetErr("/a", e);
  PathPair x{.Path = "/a/x"};
  const int64_t ids = t.IDCounter();
  EXPECT_EQ(t.WritePP(x), nullptr);
  EXPECT_EQ(t.IDCounter(), ids);
  // "/a/x" has no node, as the refused call made none; the lookup answers with the error of the
  // nearest ancestor on the way.
  EXPECT_EQ(t.GetErr("/a/x"), e);
  EXPECT_EQ(t.GetErr("/a"), e);
  EXPECT_EQ(t.GetErr("/b"), nullptr);
  // The walk stops at "/a", which already has an error, so the new one is not stored and "/a/y"
  // still reports the first.
  t.SetErr("/a/y", MakeError("other"));
  EXPECT_EQ(t.GetErr("/a/y"), e);
  // SetErr replaces the last node's error.
  Error e2 = MakeError("second");
  t.SetErr("/a", e2);
  EXPECT_EQ(t.GetErr("/a"), e2);
  // SetNodeErr keeps the first.
  PartINode* n = t.GetPath(1);
  EXPECT_EQ(t.SetNodeErr(n, MakeError("third")), e2);
}

// For a file of 100 bytes the offset is first brought into 0..100, then the size is cut to what
// remains: offset 150 becomes 100 with size 0, and offset 90 with size 20 keeps 10. A folder's
// size becomes 0 while its offset stays; links and pipes keep the size given.
TEST(Partree, ClassifiesAndClampsRanges) {
  struct Case {
    const char* name;
    FileInfoPtr fi;
    int64_t off, size;
    uint8_t kind;
    int64_t want_off, want_size;
  } cases[] = {
      {"offset past the end", File(100), 150, 20, kKindFile, 100, 0},
      {"size to the end", File(100), 40, -1, kKindFile, 40, 60},
      {"negative offset, size too big", File(100), -5, 500, kKindFile, 0, 100},
      {"size past the end", File(100), 90, 20, kKindFile, 90, 10},
      {"folder", Dir(), 3, 77, kKindFolder, 3, 0},
      {"link", Link(12), 0, 12, kKindLink, 0, 12},
      {"named pipe", Pipe(), 0, 5, kKindUnclassified, 0, 5},
  };
  for (const auto& c : cases) {
    Partree t;
    PathPair pp{.Path = "/x", .FI = c.fi, .Offset = c.off, .Size = c.size};
    Range* r = t.WritePP(pp);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->node->Kind.load(), c.kind) << c.name;
    EXPECT_EQ(r->Offset, c.want_off) << c.name;
    EXPECT_EQ(r->Size, c.want_size) << c.name;
    EXPECT_EQ(t.TotalFiles(), c.kind == kKindFile ? 1 : 0) << c.name;
    EXPECT_EQ(t.TotalFolders(), c.kind == kKindFolder ? 1 : 0) << c.name;
    EXPECT_EQ(t.TotalLinks(), c.kind == kKindLink ? 1 : 0) << c.name;
    // Only files add to the byte total, and they add the clamped size, not the requested one.
    EXPECT_EQ(t.TotalBytes(), c.kind == kKindFile ? c.want_size : 0) << c.name;
  }
}

TEST(Partree, CloseAppendsEndRanges) {
  Partree t;
  PathPair a{.Path = "/a"};
  t.WritePP(a);
  EXPECT_TRUE(t.Close().ok());
  // A second Close adds a second end range instead of doing nothing; the concurrent test below
  // relies on this, with one Close per filer.
  EXPECT_TRUE(t.Close().ok());
  auto rs = RangesAfterRoot(t);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[1]->node->Kind.load(), kKindEnd);
  // The slot is read directly because Range::GetErr looks only at the node and its ancestors.
  EXPECT_TRUE(IsEndOfData(rs[1]->Err.Load()));
  EXPECT_TRUE(IsEndOfData(rs[2]->Err.Load()));
}

TEST(Partree, ReceivingTreeRefusesWalkThroughLink) {
  for (bool receiving : {false, true}) {
    Partree t(receiving);
    PathPair link{.Path = "/share/ln"};
    Range* lr = t.WritePP(link);
    ASSERT_NE(lr, nullptr);
    lr->node->Kind = kKindLink;  // as the rebuilder marks an announced link
    PathPair below{.Path = "/share/ln/etc/passwd"};
    const int64_t ids = t.IDCounter();
    Range* r = t.WritePP(below);
    if (receiving) {
      EXPECT_EQ(r, nullptr);
      ASSERT_NE(below.Err, nullptr);
      // Rebuilder::RebuildPath tests for this code to tell a refused path, whose id it records so
      // that children are refused too, from one that merely lies below an error.
      EXPECT_EQ(below.Err->code, 400);
      EXPECT_EQ(below.Err->error, "scope /share/ln/etc/passwd: out of scope");
      EXPECT_EQ(t.IDCounter(), ids);
      EXPECT_EQ(t.TailR(), lr);
    } else {
      // The sending tree stays as given.
      EXPECT_NE(r, nullptr);
    }
  }
}

// The i % 50 makes all four filers race to create the same 50 folders, while f and i keep the file
// names distinct. Expected are 4 * 2000 = 8000 files of 3 bytes and each folder made once.
TEST(Partree, ConcurrentFilersGiveUniqueIdsAndEveryRange) {
  Partree t;
  constexpr int kFilers = 4, kPerFiler = 2000;
  std::vector<std::thread> ths;
  for (int f = 0; f < kFilers; ++f) {
    ths.emplace_back([&, f] {
      for (int i = 0; i < kPerFiler; ++i) {
        PathPair pp{.Path = "/d" + std::to_string(i % 50) + "/f" + std::to_string(f) + "_" +
                            std::to_string(i),
                    .FI = File(3), .Size = -1};
        t.WritePP(pp);
      }
      (void)t.Close();
    });
  }
  for (auto& th : ths) th.join();
  EXPECT_EQ(t.TotalFiles(), kFilers * kPerFiler);
  EXPECT_EQ(t.TotalFolders(), 50);
  EXPECT_EQ(t.TotalBytes(), 3 * kFilers * kPerFiler);
  std::set<int64_t> ids;
  int ends = 0, files = 0;
  for (Range* r : RangesAfterRoot(t)) {
    // A filer may close while others are still filing, so end ranges can stand in the middle of
    // the list and the loop must go on past them.
    if (r->node->Kind.load() == kKindEnd) {
      ++ends;
      continue;
    }
    // Unique only because no path is filed twice here; a second range on the same leaf would
    // repeat its id.
    EXPECT_TRUE(ids.insert(r->node->ID).second);
    EXPECT_EQ(t.GetPath(r->node->ID), r->node);
    files += r->node->Kind.load() == kKindFile;
  }
  EXPECT_EQ(files, kFilers * kPerFiler);
  EXPECT_EQ(ends, kFilers);
}

TEST(PathRebuilder, RebuildsFromAncestors) {
  PathRebuilder pr;
  auto a = std::make_shared<CheckPathInfo>(CheckPathInfo{.ID = 1, .PID = 0, .Name = "/a"});
  auto b = std::make_shared<CheckPathInfo>(CheckPathInfo{.ID = 2, .PID = 1, .Name = "/b"});
  auto c = std::make_shared<CheckPathInfo>(CheckPathInfo{.ID = 3, .PID = 2, .Name = "/c"});
  // Parents are rebuilt before their children, since a path is composed from the parent already
  // registered.
  EXPECT_EQ(pr.Rebuild(a), "/a");
  EXPECT_EQ(pr.Rebuild(b), "/a/b");
  EXPECT_EQ(pr.Rebuild(c), "/a/b/c");
  EXPECT_EQ(c->Path, "/a/b/c");
  EXPECT_EQ(c->Parent, b);
  auto orphan = std::make_shared<CheckPathInfo>(CheckPathInfo{.ID = 9, .PID = 77, .Name = "/o"});
  // With no record under id 77, the path starts at the record's own name.
  EXPECT_EQ(pr.Rebuild(orphan), "/o");
  EXPECT_EQ(pr.GetCPI(3), c);
  EXPECT_EQ(pr.GetCPI(4), nullptr);

  EXPECT_EQ(pr.GetErr(*c), nullptr);
  Error e = MakeError("stat /a: permission denied");
  pr.SetErr(1, e);
  // The error set on id 1 reaches the record two levels below through the Parent links.
  EXPECT_EQ(pr.GetErr(*c), e);
  pr.SetState(3, 0x48);
  EXPECT_EQ(pr.GetState(3), 0x48);
  // Ids never registered: nothing happens, state 0.
  pr.SetState(42, 1);
  pr.SetErr(42, e);
  EXPECT_EQ(pr.GetState(42), 0);
  // A record naming its own id as parent is linked to the one it
  // replaces, never to itself.
  auto self = std::make_shared<CheckPathInfo>(CheckPathInfo{.ID = 3, .PID = 3, .Name = "/s"});
  // The parent is looked up before the new record takes over id 3, so the path extends "/a/b/c". A
  // record linked to itself would form an ancestor chain without an end.
  EXPECT_EQ(pr.Rebuild(self), "/a/b/c/s");
}

// Seconds round down, not toward zero: -1.5 s is -2 s plus 500,000,000 ns, where truncation would
// leave a negative nanosecond part, which timespec does not allow. Whole negative seconds must not
// borrow, so -3 s stays -3 and 0.
TEST(FileTimes, TimespecKeepsANonNegativeNanosecondPart) {
  struct Case {
    int64_t ns;
    time_t sec;
    long nsec;
  } cases[] = {
      {0, 0, 0},
      {1'500'000'000, 1, 500'000'000},
      {-1, -1, 999'999'999},              // a nanosecond before 1970
      {-1'500'000'000, -2, 500'000'000},  // 1969-12-31 23:59:58.5
      {-3'000'000'000, -3, 0},
  };
  for (const auto& c : cases) {
    const TimePoint t{std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(c.ns))};
    const struct timespec ts = ToTimespec(t);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    EXPECT_EQ(TimespecNs(ts), c.ns);
  }
}

}  // namespace
}  // namespace brimlet::xfer::partree
