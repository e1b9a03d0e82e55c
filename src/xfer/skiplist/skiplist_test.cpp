/*
 * Tests the range-keyed skip list: keys are half-open ranges, and lookup, replacement and removal
 * all go by overlap rather than equality. Fixed cases pin down the boundaries first, then level
 * limits and the spread of random levels are measured. Last, a long random run drives the list and
 * an ordered map side by side and compares them after each step.
 */
#include "xfer/skiplist/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace brimlet::xfer::skiplist {
namespace {

using List = SkipList<int>;

std::unique_ptr<List> Make(int levels = 18) {
  auto l = List::NewWithMaxLevel(levels);
  EXPECT_TRUE(l.ok());
  return std::move(l).value();
}

// Walks the nodes by Next from Front, so a comparison with its result checks order as well as
// content.
std::vector<std::pair<int64_t, int64_t>> Keys(const List& l) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (auto* e = l.Front(); e; e = e->Next()) out.emplace_back(e->Key().Low, e->Key().High);
  return out;
}

TEST(IDR, GreaterAndDiff) {
  // Touching bounds count as greater: 10 is not below the other's High of 10, while 9 in the next
  // case is.
  EXPECT_TRUE((IDR{10, 20}).Greater(IDR{5, 10}));
  EXPECT_FALSE((IDR{9, 20}).Greater(IDR{5, 10}));
  auto [a, b] = IDR{5, 10}.Diff(IDR{0, 20});
  EXPECT_EQ(a.Low, 0);
  EXPECT_EQ(a.High, 5);
  EXPECT_EQ(b.Low, 10);
  EXPECT_EQ(b.High, 20);
}

TEST(SkipList, GetMatchesOverlaps) {
  auto l = Make();
  l->Set({5, 10}, 1);
  l->Set({20, 30}, 2);
  struct {
    IDR k;
    int want;  // 0: none
  } cases[] = {{{9, 12}, 1}, {{10, 20}, 0}, {{0, 5}, 0}, {{29, 31}, 2}, {{4, 6}, 1}, {{30, 40}, 0}};
  // {10, 20} touches both stored ranges and hits neither, while {9, 12} hits the first because 9 <
  // 10.
  for (const auto& c : cases) {
    auto* e = l->Get(c.k);
    if (c.want == 0) {
      EXPECT_EQ(e, nullptr) << c.k.Low << "," << c.k.High;
    } else {
      ASSERT_NE(e, nullptr) << c.k.Low << "," << c.k.High;
      EXPECT_EQ(e->Value(), c.want);
    }
  }
}

TEST(SkipList, SetReplacesTheFirstOverlap) {
  auto l = Make();
  l->Set({5, 10}, 1);
  l->Set({20, 30}, 2);
  // 8 < 10, so this overlaps {5, 10}: the entry takes the new key as well as the new value, and
  // Len stays 2.
  auto* e = l->Set({8, 12}, 3);
  EXPECT_EQ(l->Len(), 2);
  EXPECT_EQ(e->Value(), 3);
  EXPECT_EQ(Keys(*l), (std::vector<std::pair<int64_t, int64_t>>{{8, 12}, {20, 30}}));
  l->Set({12, 15}, 4);
  EXPECT_EQ(l->Len(), 3);
  EXPECT_EQ(Keys(*l), (std::vector<std::pair<int64_t, int64_t>>{{8, 12}, {12, 15}, {20, 30}}));
  // Overlapping two stored keys: only the first is replaced, so stored
  // keys may overlap afterwards.
  l->Set({11, 25}, 5);
  EXPECT_EQ(Keys(*l), (std::vector<std::pair<int64_t, int64_t>>{{11, 25}, {12, 15}, {20, 30}}));
  EXPECT_EQ(l->Len(), 3);
}

TEST(SkipList, RemoveAndRemoveFront) {
  auto l = Make();
  EXPECT_EQ(l->RemoveFront(), nullptr);
  EXPECT_EQ(l->Len(), 0);
  l->Set({5, 10}, 1);
  l->Set({20, 30}, 2);
  // Any overlapping range removes the entry; the returned node carries the stored key {20, 30},
  // not the one asked for.
  auto r = l->Remove({25, 26});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Key().Low, 20);
  EXPECT_EQ(r->Key().High, 30);
  EXPECT_EQ(l->Len(), 1);
  EXPECT_EQ(l->Remove({25, 26}), nullptr);
  EXPECT_EQ(l->Get({20, 30}), nullptr);
  auto f = l->RemoveFront();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Value(), 1);
  EXPECT_EQ(l->Len(), 0);
  EXPECT_EQ(l->Front(), nullptr);
}

TEST(SkipList, LevelLimits) {
  for (int bad : {0, -1, 65}) {
    auto l = List::NewWithMaxLevel(bad);
    EXPECT_FALSE(l.ok()) << bad;
    EXPECT_EQ(l.error(), "maxLevel for a SkipList must be a positive integer <= 64");
  }
  auto one = Make(1);
  // With one level allowed, the random choice has no room and each node must report level 1.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(one->Set({i * 2, i * 2 + 1}, i)->Level(), 1u);
  EXPECT_TRUE(List::NewWithMaxLevel(64).ok());
}

TEST(SkipList, LevelsFollowOneOverE) {
  auto l = Make(18);
  constexpr int kN = 200000;
  std::vector<int> at_least(20, 0);
  for (int i = 0; i < kN; ++i) {
    size_t lv = l->Set({i * 2, i * 2 + 1}, i)->Level();
    // A node of level 3 adds to slots 1, 2 and 3, so each slot counts the nodes reaching that
    // level or higher.
    for (size_t k = 1; k <= lv; ++k) ++at_least[k];
  }
  // Reaching level L or higher: (1/e)^(L-1).
  for (int lv = 1; lv <= 4; ++lv) {
    const double want = std::pow(kDefaultProbability, lv - 1);
    // At 200000 draws the standard deviation is about 0.001 at most, so 0.01 leaves ample room for
    // chance.
    EXPECT_NEAR(double(at_least[lv]) / kN, want, 0.01) << lv;
  }
}

TEST(SkipList, AgreesWithAModelOfDisjointRanges) {
  auto l = Make();
  std::map<int64_t, int64_t> model;  // low -> high, disjoint
  std::mt19937_64 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const int64_t lo = int64_t(rng() % 10000);
    const int64_t hi = lo + 1 + int64_t(rng() % 5);
    IDR k{lo, hi};
    auto overlap = [&]() -> std::map<int64_t, int64_t>::iterator {
      // The model is disjoint, so only the last range starting at or before lo can reach past it.
      // With {5, 10} stored and lo = 8, that is the one found. Checking it first gives the lowest
      // overlap, the one the list is expected to return.
      auto it = model.upper_bound(lo);
      if (it != model.begin()) {
        auto p = std::prev(it);
        if (p->second > lo) return p;
      }
      if (it != model.end() && it->first < hi) return it;
      return model.end();
    };
    switch (rng() % 3) {
      case 0: {  // insert only where nothing overlaps, keeping keys disjoint
        if (overlap() == model.end()) {
          model[lo] = hi;
          l->Set(k, int(lo));
        }
        break;
      }
      case 1: {
        auto it = overlap();
        auto* e = l->Get(k);
        if (it == model.end()) {
          EXPECT_EQ(e, nullptr);
        } else {
          ASSERT_NE(e, nullptr);
          EXPECT_EQ(e->Key().Low, it->first);
        }
        break;
      }
      case 2: {
        auto it = overlap();
        auto r = l->Remove(k);
        if (it == model.end()) {
          EXPECT_EQ(r, nullptr);
        } else {
          ASSERT_NE(r, nullptr);
          EXPECT_EQ(r->Key().Low, it->first);
          // Erased only after the comparison, which still reads the iterator.
          model.erase(it);
        }
        break;
      }
    }
    ASSERT_EQ(l->Len(), int64_t(model.size()));
  }
  std::vector<std::pair<int64_t, int64_t>> want(model.begin(), model.end());
  EXPECT_EQ(Keys(*l), want);
}

}  // namespace
}  // namespace brimlet::xfer::skiplist
