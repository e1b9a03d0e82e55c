// The lists shared by a session's workers.
//
// AList: the blocking list of structs (a FIFO whose Pop can wait for the
// next Push or for Close), by the name the transfer code knows it under.
// AMList: several FIFO lists with one idle mark per worker; the finders'
// work queue, where Done tells a worker that all work is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "structs/blocking_list.h"

namespace brimlet::xfer::alist {

template <class T>
using AList = structs::BlockingList<T>;

// Pop never waits; a worker without work waits in WaitForWork, which a
// Push, an Idle mark, Close or a stop ends. A list or worker index out of
// range is a caller's fault; it is ignored (Pop gives nothing, Len 0)
// rather than touching memory it does not own.
template <class T>
class AMList {
 public:
  // `lists` FIFO lists and `max` workers, every worker marked busy.
  AMList(size_t lists, size_t max)
      : lis_(lists), idler_map_(max, false), max_(max) {}

  void Push(size_t i, T value) {
    {
      std::unique_lock lock(mux_);
      if (i >= lis_.size()) return;
      lis_[i].push_back(std::move(value));
    }
    cond_.notify_all();
  }

  std::optional<T> Pop(size_t i) {
    std::unique_lock lock(mux_);
    if (i >= lis_.size() || lis_[i].empty()) return std::nullopt;
    std::optional<T> v(std::move(lis_[i].front()));
    lis_[i].pop_front();
    return v;
  }

  int64_t Len(size_t i) const {
    std::shared_lock lock(mux_);
    if (i >= lis_.size()) return 0;
    return static_cast<int64_t>(lis_[i].size());
  }

  void Idle(size_t w) {
    {
      std::unique_lock lock(mux_);
      if (w >= idler_map_.size() || idler_map_[w]) return;
      idler_map_[w] = true;
      ++idlers_;
    }
    cond_.notify_all();
  }

  void Busy(size_t w) {
    std::unique_lock lock(mux_);
    if (w >= idler_map_.size() || !idler_map_[w]) return;
    idler_map_[w] = false;
    --idlers_;
  }

  // Every worker idle, list 0 empty and the multi-list closed. Only busy
  // workers push to the other lists, so they are empty by then too.
  bool Done() {
    std::unique_lock lock(mux_);
    return doneLocked();
  }

  void Close() {
    {
      std::unique_lock lock(mux_);
      closed_ = true;
    }
    cond_.notify_all();
  }

  // Waits until some list holds an element or Done holds, no longer than
  // `at_most` (for what no call here announces) and not past a stop.
  template <class Rep, class Period>
  void WaitForWork(std::stop_token stop, std::chrono::duration<Rep, Period> at_most) {
    std::unique_lock lock(mux_);
    cond_.wait_for(lock, stop, at_most, [&] {
      if (doneLocked()) return true;
      for (const auto& l : lis_)
        if (!l.empty()) return true;
      return false;
    });
  }

 private:
  bool doneLocked() const { return idlers_ == max_ && (lis_.empty() || lis_[0].empty()) && closed_; }

  mutable std::shared_mutex mux_;
  std::condition_variable_any cond_;
  std::vector<std::deque<T>> lis_;
  std::vector<bool> idler_map_;
  size_t max_;
  size_t idlers_ = 0;
  bool closed_ = false;
};

}  // namespace brimlet::xfer::alist
