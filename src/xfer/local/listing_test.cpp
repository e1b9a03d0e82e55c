/*
 * Checks folder paging, the cache behind it, batch listing and meta files on a real folder tree.
 * The paging tests pass the marker as a plain name and compare the returned token with its Base64
 * form. The cache test changes the folder between two pages to tell a cached list from a fresh
 * one.
 */
#include <fcntl.h>

#include "structs/encoding.h"
#include "testing/local_testenv.h"

namespace brimlet::xfer::local {
namespace {

using testenv::Env;

std::vector<std::string> Names(const partree::DirPage& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Entries) out.push_back(e.Name);
  return out;
}

TEST(LocalReadDir, PagesByMarker) {
  Env env;
  env.dir.Must("mkdir -p share/d/sub && cd share/d && echo 12345 > b && touch a c && ln -s a l");
  auto st = env.MustOpen();
  const std::string d = env.Root() + "d";
  auto p1 = st->ReadDir(d, "", 2, false, false);
  ASSERT_TRUE(p1.ok()) << p1.error();
  EXPECT_EQ(Names(*p1), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p1->Total, 5);
  EXPECT_EQ(p1->Next, structs::Base64StdEncode("b"));
  // Five digits and the newline of echo.
  EXPECT_EQ(p1->Entries[1].Size, 6);
  EXPECT_EQ(p1->Entries[1].Type, db::FileTypeEnum::kFile);
  // The bound tells milliseconds from seconds, which would be a thousand times smaller.
  EXPECT_GT(p1->Entries[1].MTime, 1600000000000);

  auto p2 = st->ReadDir(d, "b", 3, false, false);
  EXPECT_EQ(Names(*p2), (std::vector<std::string>{"c", "l", "sub"}));
  EXPECT_EQ(p2->Total, 3);
  // The page's last entry is the folder's last name: a token all the same.
  EXPECT_EQ(p2->Next, structs::Base64StdEncode("sub"));
  // The link is reported as a link although it points to a regular file: entries are looked at
  // without following them.
  EXPECT_EQ(p2->Entries[1].Type, db::FileTypeEnum::kLink);
  EXPECT_EQ(p2->Entries[2].Type, db::FileTypeEnum::kFolder);
  // Continuing from the last name gives an empty page without a token, which is how a caller
  // learns that the folder is finished.
  auto p3 = st->ReadDir(d, "sub", 3, false, false);
  EXPECT_TRUE(p3->Entries.empty());
  EXPECT_EQ(p3->Total, 0);
  EXPECT_EQ(p3->Next, "");
  // A marker that names nothing starts again; no limit runs to the end.
  auto p4 = st->ReadDir(d, "zz", 0, false, false);
  EXPECT_EQ(p4->Entries.size(), 5u);
  EXPECT_EQ(p4->Total, 5);
  EXPECT_EQ(p4->Next, "");

  env.dir.Must("mkdir share/empty");
  auto e = st->ReadDir(env.Root() + "empty", "", 10, false, false);
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(e->Entries.empty());
  // b is a file: listing it answers 404, just as the missing folder does.
  EXPECT_EQ(st->ReadDir(d + "/b", "", 10, false, false).code(), 404);
  EXPECT_EQ(st->ReadDir(d + "/nope", "", 10, false, false).code(), 404);
  // The open folder pages the same way.
  auto f = st->OpenDir(d);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Names((*f)->ReadDir("a", 1, false, false).value()), (std::vector<std::string>{"b"}));
}

TEST(LocalReadDir, LongListingsAreCachedForTheirContinuation) {
  Env env;
  // seq -w pads to equal width, so the names run from 00001 to 10001 and sort as numbers do. The
  // count is chosen to be large enough for the list to be cached.
  env.dir.Must("mkdir share/many && cd share/many && seq -w 1 10001 | xargs touch");
  auto st = env.MustOpen();
  const std::string d = env.Root() + "many";
  auto p1 = st->ReadDir(d, "", 10, false, false);
  ASSERT_TRUE(p1.ok());
  env.dir.Must("touch share/many/zzz && rm share/many/00005");
  // From the cache: the new name is not seen, the removed one is listed
  // with the error of its look-up, and does not count against the limit.
  auto p2 = st->ReadDir(d, "00004", 2, false, false);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(Names(*p2), (std::vector<std::string>{"00005", "00006", "00007"}));
  EXPECT_NE(p2->Entries[0].Err.find("no such file or directory"), std::string::npos);
  // The cached list still has 10001 names, four of which lie up to the marker.
  EXPECT_EQ(p2->Total, 10001 - 4);
  // no_cache reads the folder again even though a marker is given.
  auto fresh = st->ReadDir(d, "00004", 2, false, true);
  EXPECT_EQ(Names(*fresh), (std::vector<std::string>{"00006", "00007"}));
  EXPECT_EQ(fresh->Total, 10001 - 4);  // 00005 gone, zzz new
}

TEST(LocalFileList, BatchesThenEOF) {
  Env env;
  env.dir.Must("mkdir -p share/d/f && touch share/d/a share/d/b");
  auto st = env.MustOpen();
  auto f = st->OpenDir(env.Root() + "d");
  ASSERT_TRUE(f.ok());
  auto b1 = (*f)->List(2);
  ASSERT_TRUE(b1.ok());
  auto b2 = (*f)->List(2);
  ASSERT_TRUE(b2.ok());
  // Three entries in batches of two come as 2 and 1. The short batch is still OK; the end shows on
  // the next call. The file system chooses the order, so the sum and the set of paths are
  // compared.
  EXPECT_EQ(b1->size() + b2->size(), 3u);
  std::set<std::string> paths;
  for (auto& v : {*b1, *b2}) {
    for (auto& e : v) paths.insert(e->Path());
  }
  EXPECT_EQ(paths, (std::set<std::string>{env.Root() + "d/a", env.Root() + "d/b",
                                          env.Root() + "d/f/"}));
  auto end = (*f)->List(2);
  EXPECT_TRUE(partree::IsEOF(end.status()));
  EXPECT_TRUE(end->empty());
}

TEST(LocalReadMeta, OnlyObjectsOfTexts) {
  Env env;
  env.dir.Must("mkdir -p share/d/.brimlet/s1/.meta && touch share/d/f share/d/g share/d/h share/d/i");
  env.dir.Write("share/d/.brimlet/s1/.meta/f", R"({"k":"v","a":"b"})");
  // A number as value, a cut-off object (h) and an empty file (i) each give an empty map, just
  // like a file without meta.
  env.dir.Write("share/d/.brimlet/s1/.meta/g", R"({"k":1})");
  env.dir.Write("share/d/.brimlet/s1/.meta/h", R"({"k":"v")");
  env.dir.Write("share/d/.brimlet/s1/.meta/i", "");
  auto st = env.MustOpen();
  const std::string d = env.Root() + "d/";
  EXPECT_EQ(st->ReadMeta("s1", d + "f"), (std::map<std::string, std::string>{{"a", "b"}, {"k", "v"}}));
  for (const char* n : {"g", "h", "i", "none"}) EXPECT_TRUE(st->ReadMeta("s1", d + n).empty()) << n;
  // Meta belongs to one share ID: the same file has none under another.
  EXPECT_TRUE(st->ReadMeta("other", d + "f").empty());
}

}  // namespace
}  // namespace brimlet::xfer::local
