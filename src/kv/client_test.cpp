// EtcdClient against a real one-member etcd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kv/kv.h"
#include "testing/etcd_fixture.h"
#include "testing/helpers.h"

namespace brimlet::kv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The callback returns an empty string to go on to the next entry; any other string would end the
// walk early. Keys come back in the order the iterator holds them, duplicates included, so tests
// can check order as well as content.
std::vector<std::string> Keys(const KVIterator& it) {
  std::vector<std::string> keys;
  it([&](int64_t, std::string_view k, std::string_view, int64_t, int64_t, int64_t) {
    keys.emplace_back(k);
    return std::string();
  });
  return keys;
}

// Works like Keys but keeps the value beside each key, for reads that may return the same key
// twice with different contents.
std::vector<std::pair<std::string, std::string>> KeyVals(const KVIterator& it) {
  std::vector<std::pair<std::string, std::string>> kv;
  it([&](int64_t, std::string_view k, std::string_view v, int64_t, int64_t, int64_t) {
    kv.emplace_back(k, v);
    return std::string();
  });
  return kv;
}

// One etcd process serves every test of the suite, while each test gets its own client and key
// prefix. Nothing is erased between tests, so a test must build its keys with K or it can meet
// another test's data. A key named "s" in GetOpWords is stored as "t/GetOpWords/s".
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto etcd = brimlet::testing::EtcdCluster::Start();
    ASSERT_TRUE(etcd.ok()) << etcd.error();
    // The suite takes ownership through a raw static pointer, which TearDownTestSuite deletes
    // after the last test.
    etcd_ = std::move(*etcd).release();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    // If the store did not start, etcd_ is still null; stopping here keeps the next line from
    // dereferencing it.
    ASSERT_NE(etcd_, nullptr);
    // A new client for each test means that one closed or given a cancelled context cannot affect
    // the next test.
    auto c = EtcdClient::Open(etcd_->Settings(), nullptr);
    ASSERT_TRUE(c.ok()) << c.error();
    c_ = std::move(*c);
    // Each test in its own part of the key space.
    p_ = std::string("t/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::string K(std::string_view rest) const { return p_ + "/" + std::string(rest); }
  // Writes one key per request, so the keys get rising revisions in the order listed. The value
  // holds the short name, not the full key: "f/a" gets "v:f/a". A failed ASSERT returns from this
  // helper only, and the calling test carries on.
  void PutAll(const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_TRUE(c_->Put(K(k), "v:" + k).ok());
  }

  static brimlet::testing::EtcdCluster* etcd_;
  std::unique_ptr<EtcdClient> c_;
  std::string p_;
};

brimlet::testing::EtcdCluster* ClientTest::etcd_ = nullptr;

TEST_F(ClientTest, SingleKeyReadsAndWrites) {
  // Reading an absent key is not an error: it succeeds with an empty value, and its mod_revision
  // is 0. GetVersion is thus the call that can tell an absent key from one holding an empty value.
  auto missing = c_->Get(K("nothing"));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, "");
  auto vmissing = c_->GetVersion(K("nothing"));
  ASSERT_TRUE(vmissing.ok());
  EXPECT_EQ(vmissing->mod_revision, 0);

  // The length is given because the text holds a zero byte: three letters, the zero and three
  // letters make 7. Built from the bare literal, the string would end after "bin".
  ASSERT_TRUE(c_->Put(K("a"), std::string("bin\0ary", 7)).ok());
  auto got = c_->Get(K("a"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string("bin\0ary", 7));
  auto v1 = c_->GetVersion(K("a"));
  ASSERT_TRUE(c_->Put(K("a"), "second").ok());
  auto v2 = c_->GetVersion(K("a"));
  ASSERT_TRUE(v1.ok() && v2.ok());
  EXPECT_GT(v1->mod_revision, 0);
  // Every write moves the key to a later revision, which is what conditions on mod_revision rely
  // on.
  EXPECT_GT(v2->mod_revision, v1->mod_revision);
  EXPECT_EQ(v2->value, "second");
}

// Keys whose last segment only shares a prefix ("YWJj" and "YWJjZGVm"),
// and a sibling that sorts between a key and its children ("YWJj+w=="),
// stay out of the key's subtree in every operation that names it.
TEST_F(ClientTest, SubtreesExcludePrefixSiblings) {
  // In byte order '+' comes before '/' and letters come after it, so these siblings lie on both
  // sides of the children of "dom/YWJj". One plain range starting at the key would therefore take
  // in keys that are not beneath it.
  PutAll({"dom/YWJj", "dom/YWJjZGVm", "dom/YWJjZGVm/usr/u1", "dom/YWJj+w==", "dom/YWJj+w==/usr/u2"});

  // Nothing is stored at or beneath this name. The "usr" children belong to the two siblings, so
  // the condition must hold.
  auto holds = c_->Multiop({.not_exist = {K("dom/YWJj/usr")}});
  ASSERT_TRUE(holds.ok()) << holds.error();
  EXPECT_TRUE(holds->succeeded);

  auto read = c_->GetMany({K("dom/YWJj")});
  ASSERT_TRUE(read.ok());
  EXPECT_THAT(Keys(*read), ElementsAre(K("dom/YWJj")));

  auto del = c_->Delete(K("dom/YWJj"));
  ASSERT_TRUE(del.ok()) << del.error();
  // Only the key itself goes, as it has no children; the other four keys stay, two of which are
  // read back here.
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(*c_->Get(K("dom/YWJjZGVm")), "v:dom/YWJjZGVm");
  EXPECT_EQ(*c_->Get(K("dom/YWJj+w==")), "v:dom/YWJj+w==");

  // With the key gone, only a sibling's children remain around it: an
  // exist condition on it fails.
  auto exist = c_->Multiop({.exist = {K("dom/YWJj")}});
  ASSERT_TRUE(exist.ok()) << exist.error();
  EXPECT_FALSE(exist->succeeded);
}

TEST_F(ClientTest, DeleteOfAFolderRemovesEverythingBeneath) {
  PutAll({"f", "f/a", "f/b/c", "f/b/d", "g"});
  auto n = c_->Delete(K("f"));
  ASSERT_TRUE(n.ok());
  // The key "f" counts along with what is beneath it: f, f/a, f/b/c and f/b/d make 4.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(*c_->Count(p_), 1);  // only g

  PutAll({"h/x", "h/y"});  // a folder without a key of its own
  auto not_exist = c_->Multiop({.not_exist = {K("h")}});
  ASSERT_TRUE(not_exist.ok());
  // not_exist looks beneath the name too, so "h/x" and "h/y" are enough to make it fail although
  // "h" itself was never written.
  EXPECT_FALSE(not_exist->succeeded);
  auto many = c_->DeleteMany({K("h"), K("g"), K("absent")});
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE(many->succeeded);
  // The total runs over all the names: two keys beneath "h", one for "g" and none for "absent",
  // which does not make the call fail.
  EXPECT_EQ(many->deleted, 3);
  EXPECT_EQ(*c_->Count(p_), 0);
}

TEST_F(ClientTest, MultiopBranches) {
  // Each row gives the conditions and the branch they should lead to; the loop below adds the
  // writes that show which branch ran.
  struct Case {
    const char* name;
    Multiops ops;
    bool succeeded;
    std::string written;  // the key the branch that ran wrote
  };
  // "exists" is a key without children and "folder" has a child but no key of its own, which is
  // the difference that separates exist from exist_keys in the table.
  PutAll({"exists", "folder/child"});
  auto ver = c_->GetVersion(K("exists"));
  ASSERT_TRUE(ver.ok());
  // The version counts the writes of a key: PutAll made it 1 and this write makes it 2, the number
  // the version rows compare with.
  ASSERT_TRUE(c_->Put(K("exists"), "again").ok());  // version 2
  // All conditions of a request must hold together, and a request without conditions takes the
  // success branch. exist and not_exist accept or reject on the key or anything beneath it, while
  // exist_keys and absent_keys look at the exact key. So for "folder", exist holds and exist_keys
  // fails.
  std::vector<Case> cases = {
      {"no conditions", {}, true, "then"},
      {"not-exist holds", {.not_exist = {K("absent")}}, true, "then"},
      {"not-exist fails on the key", {.not_exist = {K("exists")}}, false, "else"},
      {"not-exist fails beneath", {.not_exist = {K("folder")}}, false, "else"},
      {"exist on the key", {.exist = {K("exists")}}, true, "then"},
      {"exist beneath only", {.exist = {K("folder")}}, true, "then"},
      {"exist fails", {.exist = {K("absent")}}, false, "else"},
      {"two exists, second fails", {.exist = {K("folder"), K("absent")}}, false, "else"},
      {"two exists hold", {.exist = {K("exists"), K("folder")}}, true, "then"},
      {"version holds", {.versions = {{K("exists"), 2}}}, true, "then"},
      {"version of an absent key is 0", {.versions = {{K("absent"), 0}}}, true, "then"},
      {"version fails", {.versions = {{K("exists"), 1}}}, false, "else"},
      {"mixed, one fails", {.not_exist = {K("absent")}, .exist = {K("folder")}, .versions = {{K("exists"), 7}}}, false, "else"},
      {"key exists", {.exist_keys = {K("exists")}}, true, "then"},
      {"key exists: a child is not the key", {.exist_keys = {K("folder")}}, false, "else"},
      {"key exists: many, one absent", {.exist_keys = {K("exists"), K("folder/child"), K("absent")}}, false, "else"},
      {"key absent", {.absent_keys = {K("absent")}}, true, "then"},
      {"key absent: a child is not the key", {.absent_keys = {K("folder")}}, true, "then"},
      {"key absent fails", {.absent_keys = {K("absent"), K("exists")}}, false, "else"},
      {"key absent beside key exists", {.exist_keys = {K("exists")}, .absent_keys = {K("folder/child")}}, false, "else"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The marker left by the previous row would otherwise be read as a write of this one.
    ASSERT_TRUE(c_->DeleteMany({K("then"), K("else")}).ok());
    // Both branches get a write to a different key, so exactly one marker must appear, whichever
    // way the conditions fall.
    tc.ops.then_puts = {{K("then"), "1"}};
    tc.ops.else_puts = {{K("else"), "1"}};
    auto r = c_->Multiop(tc.ops);
    // Failed conditions are an ordinary answer: the call is ok and only succeeded is false.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->succeeded, tc.succeeded);
    EXPECT_EQ(*c_->Get(K("then")), tc.written == "then" ? "1" : "");
    EXPECT_EQ(*c_->Get(K("else")), tc.written == "else" ? "1" : "");
  }
}

TEST_F(ClientTest, MultiopReadsSeeBeforeAndAfterTheBranch) {
  // "gone" exists only through its two children, so deleting it below tests a whole subtree inside
  // a transaction.
  PutAll({"rec", "idx/old", "gone/a", "gone/b"});
  auto r = c_->Multiop({.exist = {K("rec")},
                        .reads = {K("rec")},
                        .then_deletes = {K("idx/old"), K("gone")},
                        .then_puts = {{K("rec"), "new"}, {K("idx/new"), "i"}},
                        .then_reads = {K("rec"), K("idx")}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->succeeded);
  // One key for "idx/old" and two beneath "gone"; the overwritten "rec" does not count as a
  // deletion.
  EXPECT_EQ(r->deleted, 3);
  // The iterator holds the results of reads first and those of then_reads after them. "rec"
  // therefore appears twice, with its value before and after the write, and "idx" shows only the
  // new entry because the old one is already deleted.
  EXPECT_THAT(KeyVals(r->iter),
              ElementsAre(std::pair(K("rec"), std::string("v:rec")), std::pair(K("rec"), std::string("new")),
                          std::pair(K("idx/new"), std::string("i"))));
  // The fifth value of a transaction's reads is the version.
  std::vector<int64_t> versions;
  // A lease of 0 means the key is bound to none.
  r->iter([&](int64_t, std::string_view, std::string_view, int64_t, int64_t v, int64_t lease) {
    versions.push_back(v);
    EXPECT_EQ(lease, 0);
    return std::string();
  });
  // "rec" is at version 1 before the branch and 2 after its write; "idx/new" was just created and
  // so starts at 1.
  EXPECT_THAT(versions, ElementsAre(1, 2, 1));

  // The failure branch: its own deletions, writes and reads.
  auto f = c_->Multiop({.not_exist = {K("rec")},
                        .reads = {K("idx")},
                        .else_deletes = {K("idx")},
                        .else_puts = {{K("after"), "x"}},
                        .else_reads = {K("idx"), K("after")}});
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->succeeded);
  // Only "idx/new" was left beneath "idx", as the first transaction had removed "idx/old".
  EXPECT_EQ(f->deleted, 1);
  // "idx/new" comes from the read ahead of the branch. The same folder read after the deletion
  // adds nothing, so the next key is "after".
  EXPECT_THAT(Keys(f->iter), ElementsAre(K("idx/new"), K("after")));
}

// An exact delete takes the key alone: what lies beneath it, or merely
// shares its prefix, stays; it counts with the subtree deletes, and the
// branch's later reads see it gone.
TEST_F(ClientTest, MultiopDeletesExactKeysAlone) {
  // "rec0" and "recx" share the letters of "rec" without being beneath it, and "rec/child" is
  // beneath it; the exact delete must leave alone all that it does not name.
  PutAll({"rec", "rec/child", "rec0", "recx", "grp/a", "grp/b", "other"});
  auto r = c_->Multiop({.then_deletes = {K("grp")},
                        .then_puts = {{K("other"), "new"}},
                        .then_reads = {K("rec"), K("other")},
                        .exist_keys = {K("rec")},
                        .then_delete_keys = {K("rec"), K("recx"), K("absent")}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->succeeded);
  // Two keys beneath "grp" plus "rec" and "recx"; "absent" adds nothing and is no error.
  EXPECT_EQ(r->deleted, 4);
  // The read of "rec" covers its subtree, so it still finds the child after the key itself is
  // deleted.
  EXPECT_THAT(KeyVals(r->iter), ElementsAre(std::pair(K("rec/child"), std::string("v:rec/child")),
                                            std::pair(K("other"), std::string("new"))));
  auto left = c_->GetPrefix(p_, 0);
  ASSERT_TRUE(left.ok());
  // '/' sorts just before '0', which puts "rec/child" ahead of "rec0".
  EXPECT_THAT(Keys(left->iter), ElementsAre(K("other"), K("rec/child"), K("rec0")));

  // Only the branch whose conditions held deletes them.
  PutAll({"rec"});
  auto refused = c_->Multiop({.else_puts = {{K("else"), "1"}},
                              .absent_keys = {K("rec")},
                              .then_delete_keys = {K("rec")}});
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_FALSE(refused->succeeded);
  // The condition fails because "rec" was written again, so the deletion listed for the success
  // branch is neither run nor counted.
  EXPECT_EQ(refused->deleted, 0);
  EXPECT_EQ(*c_->Get(K("rec")), "v:rec");
}

// A transaction answers with the revision of its writes, and a condition
// on a key's last write holds until anyone writes the key again.
TEST_F(ClientTest, MultiopRevisionOfItsWritesGuardsTheNext) {
  // Both keys are written in one transaction and so share one revision, which the answer carries.
  // A caller can keep that number without reading the keys back.
  auto first = c_->Multiop({.then_puts = {{K("rec"), "1"}, {K("idx"), "1"}}});
  ASSERT_TRUE(first.ok()) << first.error();
  auto stored = c_->GetVersion(K("rec"));
  ASSERT_TRUE(stored.ok());
  EXPECT_GT(first->revision, 0);
  EXPECT_EQ(stored->mod_revision, first->revision);

  // The condition holds because nobody has written "rec" since the first transaction. This write
  // then gives it a new mod_revision, so the old number cannot be used a second time.
  auto own = c_->Multiop({.then_puts = {{K("rec"), "2"}},
                          .mod_revisions = {{K("rec"), first->revision}}});
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_TRUE(own->succeeded);
  EXPECT_GT(own->revision, first->revision);

  // Written since by another: the write of the earlier revision is refused.
  ASSERT_TRUE(c_->Put(K("rec"), "other").ok());
  // The Put in between moved "rec" past own->revision, so the comparison is unequal and "3" is
  // never stored.
  auto stale = c_->Multiop({.then_puts = {{K("rec"), "3"}},
                            .mod_revisions = {{K("rec"), own->revision}}});
  ASSERT_TRUE(stale.ok()) << stale.error();
  EXPECT_FALSE(stale->succeeded);
  EXPECT_EQ(*c_->Get(K("rec")), "other");

  // An absent key was last written at 0.
  auto absent = c_->Multiop({.mod_revisions = {{K("absent"), 0}}});
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->succeeded);
}

TEST_F(ClientTest, GetOpWords) {
  // "s+x" sorts between "s" and "s/1" and must not show up in any read of "s", nor in its count of
  // 4.
  PutAll({"s", "s/1", "s/2", "s/3", "s+x"});
  // A row is the option text put after the key, the keys expected in order and whether they should
  // come with values.
  struct Case {
    std::string query;
    std::vector<std::string> keys;
    int64_t count;  // the first callback value
    bool values;
  };
  // An unreadable limit is ignored, and so is a word with an empty value. When a word is repeated
  // the first one counts: "limit=1&limit=3" gives one key. firstKey wins over lastKey, and "%32"
  // is the percent-encoded digit 2. A limit shortens the keys but not the count, which stays at 4.
  std::vector<Case> cases = {
      {"", {"s", "s/1", "s/2", "s/3"}, 4, true},
      {"?limit=abc", {"s", "s/1", "s/2", "s/3"}, 4, true},
      {"?limit=2", {"s", "s/1"}, 4, true},
      {"?limit=1&firstKey=1", {"s"}, 4, true},
      {"?lastKey=true", {"s/3"}, 4, true},
      {"?lastKey=1&firstKey=1", {"s"}, 4, true},
      {"?limit=3&lastKey=x", {"s/3"}, 4, true},
      {"?keyonly=1", {"s", "s/1", "s/2", "s/3"}, 4, false},
      {"?countonly=1", {}, 0, true},
      {"?serializable=false&prefix=true", {"s", "s/1", "s/2", "s/3"}, 4, true},
      {"?limit=&keyonly=", {"s", "s/1", "s/2", "s/3"}, 4, true},
      {"?limit=1&limit=3", {"s"}, 4, true},
      {"?limit=%32", {"s", "s/1"}, 4, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    // The options travel inside the key string, so everything after the '?' is read as options and
    // not as part of the name.
    auto r = c_->Multiop({.reads = {K("s") + tc.query}});
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> want;
    for (const auto& k : tc.keys) want.push_back(K(k));
    EXPECT_EQ(Keys(r->iter), want);
    // With countonly there are no entries, so this loop does not run for that row and its count
    // goes unchecked.
    for (const auto& e : r->iter.entries()) {
      EXPECT_EQ(e.count, tc.count);
      EXPECT_EQ(e.value.empty(), !tc.values);
    }
  }
  // With nothing beneath the name, the last key is the key itself.
  auto last_of_key = c_->Multiop({.reads = {K("s+x?lastKey=1")}});
  ASSERT_TRUE(last_of_key.ok());
  EXPECT_THAT(Keys(last_of_key->iter), ElementsAre(K("s+x")));

  // "%ke" is not a valid percent escape, and the whole call fails with the path error instead of
  // reading the name literally.
  auto bad = c_->Multiop({.reads = {K("bad%key")}});
  EXPECT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("db : "));
}

TEST_F(ClientTest, IteratorStopsAtTheFirstError) {
  PutAll({"i/1", "i/2", "i/3"});
  auto page = c_->GetPrefix(K("i"), 0);
  ASSERT_TRUE(page.ok());
  int seen = 0;
  // A string that is not empty stops the walk, so the other two entries are never visited.
  page->iter([&](int64_t, std::string_view, std::string_view, int64_t, int64_t, int64_t) {
    ++seen;
    return std::string("stop");
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Keys(page->iter).size(), 3u);  // it walks again from the start
}

TEST_F(ClientTest, TransactionsTheStoreRefuses) {
  // A key may be written only once in a transaction. The refusal comes from the store, and its
  // text is passed on behind the "db : " prefix.
  auto twice = c_->Multiop({.then_puts = {{K("k"), "1"}, {K("k"), "2"}}});
  EXPECT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "db : etcdserver: duplicate key given in txn request");
  // A failed result can still be read: it holds the defaults, with succeeded false and an iterator
  // that tests as empty.
  EXPECT_FALSE(twice->succeeded);
  EXPECT_FALSE(twice->iter);
  // Deleting the subtree of "k" and writing "k/x" touch the same key in one branch, which the
  // store refuses.
  auto overlap = c_->Multiop({.then_deletes = {K("k")}, .then_puts = {{K("k/x"), "1"}}});
  EXPECT_FALSE(overlap.ok());
  EXPECT_THAT(overlap.error(), StartsWith("db : etcdserver: "));
  // A refused transaction applies none of its parts, so the write has left no trace.
  EXPECT_EQ(*c_->Get(K("k/x")), "");
}

TEST_F(ClientTest, FolderReadsPageAndCount) {
  // '+' sorts before '/' and '0' right after it, so "p+" and "p0" stand directly on either side of
  // the children.
  PutAll({"p", "p/a", "p/b", "p/c", "p/d", "p/e", "p0", "p+"});
  auto first = c_->GetPrefix(K("p"), 2);
  ASSERT_TRUE(first.ok());
  // The count is that of the whole folder, not of the page: five children although the limit
  // returns two. The folder's own key "p" is not among them.
  EXPECT_EQ(first->count, 5);
  EXPECT_TRUE(first->more);
  EXPECT_THAT(Keys(first->iter), ElementsAre(K("p/a"), K("p/b")));
  auto all = c_->GetPrefix(K("p"), 0);
  // A limit of 0 means no limit, so nothing is left to fetch.
  EXPECT_FALSE(all->more);
  EXPECT_EQ(all->iter.size(), 5u);

  // Paging: the folder key first, then the last key seen, exclusive.
  std::vector<std::string> seen;
  std::string start = K("p");
  bool exclusive = false;
  // The bound keeps a cursor that fails to advance from looping for ever. Seven keys in pages of
  // two need four rounds: "p" and "p+", then a and b, c and d, and e alone.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = c_->GetPrefixFrom(start, K("p"), exclusive, 2);
    ASSERT_TRUE(page.ok());
    auto keys = Keys(page->iter);
    seen.insert(seen.end(), keys.begin(), keys.end());
    if (!page->more) break;
    // Starting after the last key seen avoids repeating it on the next page, and it works even if
    // that key has been deleted since.
    start = keys.back();
    exclusive = true;
  }
  // The range is [start, folder + "0"): from the folder key it holds the
  // key itself and "p+", which sorts between it and its children.
  EXPECT_THAT(seen, ElementsAre(K("p"), K("p+"), K("p/a"), K("p/b"), K("p/c"), K("p/d"), K("p/e")));
  // "p0" is exactly the excluded end of the range, so the read succeeds with no entries.
  auto past = c_->GetPrefixFrom(K("p0"), K("p"), false, 0);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past->iter.size(), 0u);

  auto count = c_->Count(K("p"));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 5);
  auto counts = c_->Counts({K("p"), K("none"), K("p/b")});
  ASSERT_TRUE(counts.ok());
  // Count and Counts look beneath a name only. "p/b" exists but has no children, so it gives 0
  // just like the absent "none".
  EXPECT_THAT(*counts, ElementsAre(5, 0, 0));
}

// Pages read at the first page's revision see the folder as it was then:
// later writes, before or after the cursor, stay out, and a watch from one
// past that revision delivers them.
TEST_F(ClientTest, FolderReadsAtARevisionKeepOneMoment) {
  // "m/a" and "m/e" are left out for now, so that they can be added later on both sides of the
  // cursor.
  PutAll({"m/b", "m/c", "m/d"});
  // A final argument of 0 reads the present state. The revision in the answer is what the later
  // pages must pass on to see the same moment.
  auto first = c_->GetPrefixFromAt(K("m"), K("m"), true, 1, 0);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_GT(first->revision, 0);
  EXPECT_THAT(Keys(first->iter), ElementsAre(K("m/b")));
  const int64_t at = first->revision;
  PutAll({"m/a", "m/e"});                              // behind and ahead of the cursor
  ASSERT_TRUE(c_->Put(K("m/c"), "changed").ok());
  ASSERT_TRUE(c_->Delete(K("m/d")).ok());
  auto rest = c_->GetPrefixFromAt(K("m/b"), K("m"), true, 0, at);
  ASSERT_TRUE(rest.ok()) << rest.error();
  // Four separate writes follow the first page: two puts from PutAll, the change of "m/c" and the
  // deletion of "m/d". The exact sum holds because no other client writes to this store meanwhile.
  EXPECT_EQ(rest->revision, at + 4) << "the header names the store's present revision";
  // At the old revision "m/c" still has its first value and "m/d" is not yet deleted.
  EXPECT_THAT(KeyVals(rest->iter), ElementsAre(std::pair(K("m/c"), std::string("v:m/c")),
                                               std::pair(K("m/d"), std::string("v:m/d"))));
  // No entry can have been modified later than the revision it was read at.
  EXPECT_LE(rest->iter.entries().at(0).fifth, at);
  auto now = c_->GetPrefixFromAt(K("m"), K("m"), true, 0, 0);
  ASSERT_TRUE(now.ok());
  EXPECT_THAT(Keys(now->iter), ElementsAre(K("m/a"), K("m/b"), K("m/c"), K("m/e")));
  EXPECT_FALSE(c_->GetPrefixFromAt(K("m"), K("m"), true, 0, at + 1000).ok()) << "a future revision";

  // Starting at the read's own revision would repeat a write the pages already contain, and
  // starting any later than this would lose "m/a".
  auto w = c_->Watch(K("m"), true, false, true, at + 1);
  std::vector<std::string> watched;
  // One message can carry several events, so the loop counts events rather than messages. Each
  // wait is bounded, and a missing event ends the test.
  while (watched.size() < 3) {
    WatchMessage m;
    ASSERT_EQ(w->Next(&m, std::chrono::seconds(5)), WatchChannel::Recv::kMessage);
    for (const auto& ev : m.events) watched.push_back(ev.key);
  }
  // Events arrive in the order of the writes, not in key order, so "m/e" comes before "m/c".
  EXPECT_THAT(watched, ElementsAre(K("m/a"), K("m/e"), K("m/c")));
  w->Cancel();
}

TEST_F(ClientTest, FifthValueByOperation) {
  PutAll({"r/a"});
  // The second write pulls version, mod_revision and create_revision apart; after a single write
  // the last two would be equal and the checks below could not tell them apart.
  ASSERT_TRUE(c_->Put(K("r/a"), "changed").ok());
  auto v = c_->GetVersion(K("r/a"));
  // Both lambdas assume a successful page with at least one entry, so they are called only after
  // the ASSERT below.
  auto fifth = [](const Result<PrefixPage>& p) { return p->iter.entries().at(0).fifth; };
  auto create = [](const Result<PrefixPage>& p) { return p->iter.entries().at(0).create_revision; };
  auto prefix = c_->GetPrefix(K("r"), 0);
  auto from = c_->GetPrefixFrom(K("r/"), K("r"), false, 0);
  auto from1 = c_->GetPrefixFrom1(K("r/"), K("r"), false, 0);
  auto sorted = c_->GetPrefixWithSort(0, true, K("r"), false, 0);
  ASSERT_TRUE(prefix.ok() && from.ok() && from1.ok() && sorted.ok());
  EXPECT_EQ(fifth(prefix), 2);  // version
  // The plain folder read gives the version here, this paged read the modification revision, and
  // the next two the creation revision. A caller that changes the operation has to change how it
  // reads this value.
  EXPECT_EQ(fifth(from), v->mod_revision);
  EXPECT_EQ(fifth(from1), create(from1));
  EXPECT_EQ(fifth(sorted), create(sorted));
  EXPECT_LT(create(from1), v->mod_revision);
}

TEST_F(ClientTest, GetPrefixFromIfExist) {
  PutAll({"e/rec", "e/list/1", "e/list/2"});
  // The condition and the page are answered together. With a limit of 1 the page holds the first
  // of two entries, while count and more still describe the whole list.
  auto ok = c_->GetPrefixFromIfExist({K("e/rec")}, K("e/list"), K("e/list"), false, 1);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->succeeded);
  EXPECT_EQ(ok->count, 2);
  EXPECT_TRUE(ok->more);
  EXPECT_THAT(Keys(ok->iter), ElementsAre(K("e/list/1")));
  // The condition is on the exact key: a folder with children only fails.
  auto folder = c_->GetPrefixFromIfExist({K("e/list")}, K("e/list"), K("e/list"), false, 0);
  ASSERT_TRUE(folder.ok());
  // An unmet condition is not an error: the call is ok, but succeeded is false and no page comes
  // with it.
  EXPECT_FALSE(folder->succeeded);
  EXPECT_EQ(folder->count, 0);
  EXPECT_FALSE(folder->iter);
}

TEST_F(ClientTest, FolderReadsOfAKeyEndingInSlash) {
  // "YWI/" (of "ab?") holds "YWI//x"; "YWI/Y2Q=" (of "ab?cd") is a sibling.
  PutAll({"f/YWI//x", "f/YWI/Y2Q=/y", "f/YWI/Y2Q="});
  // The folder name itself ends in a slash, so its children begin with two. Dropping that slash,
  // or taking it for the separator, would bring in the keys of the sibling.
  auto sorted = c_->GetPrefixWithSort(0, true, K("f/YWI/"), false, 0);
  ASSERT_TRUE(sorted.ok()) << sorted.error();
  EXPECT_THAT(Keys(sorted->iter), ElementsAre(K("f/YWI//x")));
  EXPECT_EQ(sorted->count, 1);
  auto from = c_->GetPrefixFrom(K("f/YWI//"), K("f/YWI/"), false, 0);
  ASSERT_TRUE(from.ok()) << from.error();
  EXPECT_THAT(Keys(from->iter), ElementsAre(K("f/YWI//x")));
  auto plain = c_->GetPrefix(K("f/YWI/"), 0);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_THAT(Keys(plain->iter), ElementsAre(K("f/YWI//x")));
  auto n = c_->Count(K("f/YWI/"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
}

TEST_F(ClientTest, GetPrefixWithSortByCreation) {
  // Created in the order c, a, b; the revisions tell them apart.
  PutAll({"w/c", "w/a", "w/b"});
  // Holds the creation revisions in the order written, so revs[1] belongs to "w/a", the middle
  // one.
  std::vector<int64_t> revs;
  for (const char* k : {"w/c", "w/a", "w/b"}) {
    // Starting at the key itself with a limit of 1 returns just that entry.
    auto p = c_->GetPrefixFrom1(K(k), K("w"), false, 1);
    revs.push_back(p->iter.entries().at(0).create_revision);
  }
  auto asc = c_->GetPrefixWithSort(0, true, K("w"), false, 0);
  ASSERT_TRUE(asc.ok());
  EXPECT_EQ(asc->count, 3);
  EXPECT_THAT(Keys(asc->iter), ElementsAre(K("w/c"), K("w/a"), K("w/b")));
  auto desc = c_->GetPrefixWithSort(0, false, K("w"), false, 2);
  ASSERT_TRUE(desc.ok());
  // Newest first, the limit of 2 leaves out "w/c", the oldest.
  EXPECT_TRUE(desc->more);
  EXPECT_THAT(Keys(desc->iter), ElementsAre(K("w/b"), K("w/a")));
  // The first argument is a bound on the creation revision, and 0 means none. In descending order
  // it is the upper end, in ascending order the lower. The exclusive flag decides whether "w/a",
  // which lies on the bound, is part of the result.
  auto before = c_->GetPrefixWithSort(revs[1], false, K("w"), true, 0);
  EXPECT_THAT(Keys(before->iter), ElementsAre(K("w/c")));
  auto at_or_after = c_->GetPrefixWithSort(revs[1], true, K("w"), false, 0);
  EXPECT_THAT(Keys(at_or_after->iter), ElementsAre(K("w/a"), K("w/b")));
  auto after = c_->GetPrefixWithSort(revs[1], true, K("w"), true, 0);
  EXPECT_THAT(Keys(after->iter), ElementsAre(K("w/b")));
  // Nothing is created before revision 1.
  auto none = c_->GetPrefixWithSort(1, false, K("w"), true, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->iter.size(), 0u);
}

TEST_F(ClientTest, ManyKeyOperations) {
  auto put = c_->PutMany({{K("m/1"), "a"}, {K("m/2"), "b"}, {K("n"), "c"}});
  ASSERT_TRUE(put.ok());
  EXPECT_TRUE(*put);
  auto many = c_->GetMany({K("n"), K("m"), K("absent")});
  ASSERT_TRUE(many.ok());
  // Results follow the order in which the names were given, and key order within a folder: "n"
  // comes first although it sorts after "m/1". The absent name adds nothing.
  EXPECT_THAT(Keys(*many), ElementsAre(K("n"), K("m/1"), K("m/2")));
  // A repeated key fails the whole batch, just as it does in a transaction.
  auto dup = c_->PutMany({{K("d"), "1"}, {K("d"), "2"}});
  EXPECT_FALSE(dup.ok());
  EXPECT_FALSE(*dup);
}

TEST_F(ClientTest, ContextCancelsAndBoundsOperations) {
  std::stop_source src;
  // The context stays on the client and applies to every later call until it is replaced.
  c_->SetCTX({src.get_token()});
  ASSERT_TRUE(c_->Put(K("x"), "1").ok());
  src.request_stop();
  auto st = c_->Put(K("x"), "2");
  // The token is looked at before each operation, so a stop requested between two calls refuses
  // the second.
  EXPECT_EQ(st.error, "db : context canceled");
  // A deadline that has already passed fails the call too, with a different cause than
  // cancellation.
  c_->SetCTX({{}, std::chrono::steady_clock::now() - std::chrono::seconds(1)});
  auto late = c_->Get(K("x"));
  EXPECT_EQ(late.error(), "db : context deadline exceeded");
  c_->SetCTX({});
  // An empty context lifts both limits, and the value shows that the cancelled write of "2" never
  // took place.
  EXPECT_EQ(*c_->Get(K("x")), "1");
}

TEST_F(ClientTest, ClosedClientFails) {
  // Calls on a closed client return an ordinary error with the usual prefix.
  ASSERT_TRUE(c_->Close().ok());
  auto r = c_->Get(K("x"));
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("db : "));
}

// ---- failures of the store itself ----------------------------------------

TEST(ClientFailureTest, UnreachableStoreFailsWithinTheDialTimeout) {
  ConnectionSettings s;
  brimlet::testing::ClosedPort closed;
  s.endpoints = {"http://127.0.0.1:" + std::to_string(closed.port())};
  // The short time-out sets how long Open waits for a connection, as nothing accepts one on this
  // port.
  s.timeout = std::chrono::milliseconds(500);
  auto t0 = std::chrono::steady_clock::now();
  auto c = EtcdClient::Open(s, nullptr);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error(), StartsWith("db : "));
  EXPECT_THAT(c.error(), HasSubstr("context deadline exceeded"));
  // Liveness only: the deadline's word above says which time ended it.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(ClientFailureTest, StoreThatStopsMidOperation) {
  // This test kills its store, so it starts one of its own instead of using the one the suite
  // shares.
  auto etcd = brimlet::testing::EtcdCluster::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  auto c = EtcdClient::Open((*etcd)->Settings(std::chrono::milliseconds(800)), nullptr);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE((*c)->Put("s/a", "1").ok());

  // Writes in flight while the store dies: each returns within its
  // deadline, committed or with the path error.
  std::atomic<bool> done{false};
  // Shared between the writer thread and the waiting test, hence atomic. The client itself is used
  // by the writer alone until the join.
  std::atomic<int> writes{0}, failures{0};
  // From here to the join only EXPECT is used. An ASSERT would return from the test while the
  // thread is still joinable, and its destructor would then end the whole program.
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = (*c)->Multiop({.then_puts = {{"s/w", std::to_string(i)}}});
      auto took = std::chrono::steady_clock::now() - t0;
      // Liveness only: a call the dead store held would not come back.
      EXPECT_LT(took, std::chrono::seconds(30));
      if (!r.ok()) {
        ++failures;
        EXPECT_THAT(r.error(), StartsWith("db : "));
        EXPECT_FALSE(r->succeeded);
      }
      ++writes;
    }
  });
  // Waits for a first finished write, so that the kill meets a client in the middle of its work
  // and not one yet to begin.
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return writes > 0; }));
  (*etcd)->Kill(0);
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return failures > 0; }));
  // The writer loops until it sees this flag, so it must be set before the join.
  done = true;
  writer.join();
  EXPECT_GT(failures, 0);

  // Every kind of call fails with the path error and no partial result.
  auto get = (*c)->Get("s/a");
  EXPECT_THAT(get.error(), StartsWith("db : "));
  // The failed result reads as an empty string, the same as for an absent key; only the error
  // tells the two apart.
  EXPECT_EQ(*get, "");
  auto page = (*c)->GetPrefix("s", 0);
  EXPECT_THAT(page.error(), StartsWith("db : "));
  EXPECT_EQ(page->count, 0);
  EXPECT_FALSE(page->iter);
  auto m = (*c)->Multiop({.then_puts = {{"s/b", "2"}}});
  EXPECT_THAT(m.error(), StartsWith("db : "));
  EXPECT_FALSE(m->succeeded);
  EXPECT_FALSE(m->iter);
  auto counts = (*c)->Counts({"s"});
  EXPECT_THAT(counts.error(), StartsWith("db : "));
  EXPECT_TRUE(counts->empty());
  EXPECT_THAT((*c)->Put("s/c", "3").error, StartsWith("db : "));

  // The same client works again once the store is back.
  Status back = (*etcd)->Restart(0);
  ASSERT_TRUE(back.ok()) << back.error;
  (*c)->SetCTX({});
  Result<std::string> again = std::string();
  // Several tries, because the client may need some time to reconnect. Each try can itself wait up
  // to the 800 ms time-out.
  for (int i = 0; i < 20; ++i) {
    again = (*c)->Get("s/a");
    if (again.ok()) break;
  }
  ASSERT_TRUE(again.ok()) << again.error();
  // The value written before the kill is still there after the restart.
  EXPECT_EQ(*again, "1");
}

TEST(ClusterTest, ThreeMembersShareWrites) {
  brimlet::testing::EtcdOptions o;
  o.members = 3;
  auto etcd = brimlet::testing::EtcdCluster::Start(o);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  std::vector<std::unique_ptr<EtcdClient>> clients;
  // Each client knows one member only, so the creations below enter the cluster through three
  // different members.
  for (size_t i = 0; i < 3; ++i) {
    ConnectionSettings s;
    s.endpoints = {(*etcd)->ClientURL(i)};
    auto c = EtcdClient::Open(s, nullptr);
    ASSERT_TRUE(c.ok()) << c.error();
    clients.push_back(std::move(*c));
  }
  // Of three creators of the same record exactly one wins.
  int winners = 0;
  // The first transaction creates the record, and the two after it must see that write although
  // they reach other members; otherwise more than one would succeed.
  for (auto& c : clients) {
    auto r = c->Multiop({.not_exist = {"rec"}, .then_puts = {{"rec", "x"}}});
    ASSERT_TRUE(r.ok()) << r.error();
    winners += r->succeeded ? 1 : 0;
  }
  EXPECT_EQ(winners, 1);
  // A client of every member's address still works with one member down.
  auto all = EtcdClient::Open((*etcd)->Settings(std::chrono::seconds(3)), nullptr);
  ASSERT_TRUE(all.ok()) << all.error();
  (*etcd)->Kill(0);
  Status put;
  // Losing a member can interrupt writes for a moment while the others settle on a leader. The two
  // that remain are still a majority of three, so a write must get through within a few tries.
  for (int i = 0; i < 5; ++i) {
    put = (*all)->Put("after", "1");
    if (put.ok()) break;
  }
  EXPECT_TRUE(put.ok()) << put.error;
}

}  // namespace
}  // namespace brimlet::kv
