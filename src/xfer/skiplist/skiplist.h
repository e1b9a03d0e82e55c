// An ordered map, locked for concurrent use, keyed by ranges of datagram
// ids. Two overlapping ranges match, so one search finds the stored range
// that overlaps a given one; the loss tracking of the reliable tunnels
// keeps its gaps and reported losses in such lists.
//
//   auto l = skiplist::SkipList<Clock::time_point>::NewWithMaxLevel(18);
//   l->Set({5, 10}, now);
//   if (auto* e = l->Get({9, 12})) ...       // [5, 10)
//
// Not a std::map: after Set replaces an overlapping key the stored keys
// may overlap each other, which no strict weak order allows.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "structs/status.h"

namespace brimlet::xfer::skiplist {

// Ids Low up to but not including High.
struct IDR {
  int64_t Low = 0;
  int64_t High = 0;
  std::chrono::system_clock::time_point Created{};

  // Wholly at or after other.
  bool Greater(const IDR& other) const { return Low >= other.High; }
  // The parts of other outside this range: [other.Low, Low) and
  // [High, other.High).
  std::pair<IDR, IDR> Diff(const IDR& other) const {
    return {IDR{other.Low, Low, {}}, IDR{High, other.High, {}}};
  }
  bool operator==(const IDR& o) const { return Low == o.Low && High == o.High; }
};

inline constexpr double kDefaultProbability = 0.36787944117144233;  // 1/e
inline constexpr int kMaxLevelLimit = 64;
inline constexpr std::string_view kErrMaxLevel =
    "maxLevel for a SkipList must be a positive integer <= 64";

template <class V>
class SkipList;

template <class V>
class Element {
 public:
  const IDR& Key() const { return key_; }
  const V& Value() const { return value_; }
  V& Value() { return value_; }
  void SetValue(V v) { value_ = std::move(v); }  // unlocked
  // The next element at the lowest level, or nullptr.
  Element* Next() const { return next_[0]; }
  size_t Level() const { return next_.size(); }

 private:
  friend class SkipList<V>;
  Element(IDR k, V v, size_t level) : key_(k), value_(std::move(v)), next_(level, nullptr) {}
  IDR key_;
  V value_;
  std::vector<Element*> next_;
};

template <class V>
class SkipList {
 public:
  using Elem = Element<V>;

  // Levels outside 1 to 64: 400 with kErrMaxLevel.
  static Result<std::unique_ptr<SkipList>> NewWithMaxLevel(int levels) {
    if (levels < 1 || levels > kMaxLevelLimit) return Status{400, std::string(kErrMaxLevel)};
    return std::unique_ptr<SkipList>(new SkipList(static_cast<size_t>(levels)));
  }

  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;
  ~SkipList() {
    Elem* e = head_[0];
    while (e) {
      Elem* n = e->next_[0];
      delete e;
      e = n;
    }
  }

  // Not locked: set before the list is shared.
  void SetProbability(double p) {
    probability_ = p;
    for (size_t i = 0; i < prob_table_.size(); ++i) prob_table_[i] = std::pow(p, double(i));
  }

  // Stores under the first stored key that overlaps k (which then becomes
  // k), else under a new element; the element is returned.
  Elem* Set(const IDR& k, V v) {
    std::unique_lock lock(mu_);
    Elem* cand = FindPrev(k);
    if (cand && !cand->key_.Greater(k)) {
      cand->key_ = k;
      cand->value_ = std::move(v);
      return cand;
    }
    const size_t level = RandLevel();
    Elem* e = new Elem(k, std::move(v), level);
    for (size_t i = 0; i < level; ++i) {
      std::vector<Elem*>& links = prev_cache_[i] ? prev_cache_[i]->next_ : head_;
      e->next_[i] = links[i];
      links[i] = e;
    }
    ++length_;
    return e;
  }

  // The element whose key overlaps k, or nullptr.
  Elem* Get(const IDR& k) const {
    std::shared_lock lock(mu_);
    const std::vector<Elem*>* links = &head_;
    for (size_t i = max_level_; i-- > 0;) {
      while ((*links)[i] && k.Greater((*links)[i]->key_)) links = &(*links)[i]->next_;
    }
    Elem* cand = (*links)[0];
    return cand && !cand->key_.Greater(k) ? cand : nullptr;
  }

  // Unlinks the element whose key overlaps k; the caller owns it then.
  std::unique_ptr<Elem> Remove(const IDR& k) {
    std::unique_lock lock(mu_);
    Elem* cand = FindPrev(k);
    if (!cand || cand->key_.Greater(k)) return nullptr;
    for (size_t i = 0; i < cand->next_.size(); ++i) {
      std::vector<Elem*>& links = prev_cache_[i] ? prev_cache_[i]->next_ : head_;
      if (links[i] == cand) links[i] = cand->next_[i];
    }
    --length_;
    return std::unique_ptr<Elem>(cand);
  }

  std::unique_ptr<Elem> RemoveFront() {
    std::unique_lock lock(mu_);
    Elem* e = head_[0];
    if (!e) return nullptr;
    for (size_t i = 0; i < e->next_.size(); ++i) head_[i] = e->next_[i];
    --length_;
    return std::unique_ptr<Elem>(e);
  }

  void Update(Elem* e, V v) {
    std::unique_lock lock(mu_);
    e->value_ = std::move(v);
  }

  int64_t Len() const {
    std::shared_lock lock(mu_);
    return length_;
  }

  // Unlocked: a walker that races changes holds Mutex() for reading.
  Elem* Front() const { return head_[0]; }
  std::shared_mutex& Mutex() const { return mu_; }
  double Probability() const { return probability_; }
  int MaxLevel() const { return static_cast<int>(max_level_); }

 private:
  explicit SkipList(size_t levels)
      : head_(levels, nullptr),
        max_level_(levels),
        rand_(static_cast<uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count())),
        prob_table_(levels),
        prev_cache_(levels, nullptr) {
    SetProbability(kDefaultProbability);
  }

  // Records the predecessor on every level (nullptr: the head) and
  // returns the candidate on level 0. Under the write lock.
  Elem* FindPrev(const IDR& k) {
    Elem* prev = nullptr;
    for (size_t i = max_level_; i-- > 0;) {
      for (;;) {
        Elem* next = prev ? prev->next_[i] : head_[i];
        if (!next || !k.Greater(next->key_)) break;
        prev = next;
      }
      prev_cache_[i] = prev;
    }
    return prev ? prev->next_[0] : head_[0];
  }

  // One 63-bit draw serves every level.
  size_t RandLevel() {
    const double r = double(rand_() >> 1) / 9223372036854775808.0;  // 2^63
    size_t level = 1;
    while (level < max_level_ && r < prob_table_[level]) ++level;
    return level;
  }

  std::vector<Elem*> head_;
  size_t max_level_;
  int64_t length_ = 0;
  std::mt19937_64 rand_;
  double probability_ = kDefaultProbability;
  std::vector<double> prob_table_;
  mutable std::shared_mutex mu_;
  std::vector<Elem*> prev_cache_;
};

}  // namespace brimlet::xfer::skiplist
