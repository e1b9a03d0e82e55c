// The lists shared by a session's workers.
//
// AList: a FIFO whose Pop can wait for the next Push or for Close; it
// carries a session's finished-file list and the usage queue.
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
#include <utility>
#include <vector>

namespace brimlet::xfer::alist {

// Len takes the read side of the lock, everything else the write side; a
// waiting Pop holds no lock while it sleeps.
template <class T>
class AList {
 public:
  // Appends and wakes every waiting reader. Allowed after Close: the
  // element is still handed out.
  void Push(T value) {
    {
      std::unique_lock lock(mux_);
      li_.push_back(std::move(value));
    }
    cond_.notify_all();
  }

  // The oldest element. With `wait`, an empty open list is waited on until
  // a Push or Close; without it, or once the list is closed and drained,
  // the result is nothing.
  std::optional<T> Pop(bool wait) {
    std::unique_lock lock(mux_);
    while (li_.empty() && !closed_) {
      if (!wait) return std::nullopt;
      cond_.wait(lock);
    }
    if (li_.empty()) return std::nullopt;
    std::optional<T> v(std::move(li_.front()));
    li_.pop_front();
    return v;
  }

  // As Pop with `wait`, but waiting no later than the deadline; Drained
  // tells a time-out from the end of the list.
  template <class Clock, class Duration>
  std::optional<T> PopUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mux_);
    cond_.wait_until(lock, deadline, [&] { return !li_.empty() || closed_; });
    if (li_.empty()) return std::nullopt;
    std::optional<T> v(std::move(li_.front()));
    li_.pop_front();
    return v;
  }

  int64_t Len() const {
    std::shared_lock lock(mux_);
    return static_cast<int64_t>(li_.size());
  }

  // Closed and empty: nothing more will be handed out.
  bool Drained() const {
    std::shared_lock lock(mux_);
    return closed_ && li_.empty();
  }

  // Marks the list closed for good and wakes every waiting reader; they
  // drain what is left and then get nothing.
  void Close() {
    {
      std::unique_lock lock(mux_);
      closed_ = true;
    }
    cond_.notify_all();
  }

 private:
  mutable std::shared_mutex mux_;
  std::condition_variable_any cond_;
  std::deque<T> li_;
  bool closed_ = false;
};

// No operation waits and none wakes anybody: the finders poll. A list or
// worker index out of range is a caller's fault; it is ignored (Pop gives
// nothing, Len 0) rather than touching memory it does not own.
template <class T>
class AMList {
 public:
  // `lists` FIFO lists and `max` workers, every worker marked busy.
  AMList(size_t lists, size_t max)
      : lis_(lists), idler_map_(max, false), max_(max) {}

  void Push(size_t i, T value) {
    std::unique_lock lock(mux_);
    if (i >= lis_.size()) return;
    lis_[i].push_back(std::move(value));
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
    std::unique_lock lock(mux_);
    if (w >= idler_map_.size() || idler_map_[w]) return;
    idler_map_[w] = true;
    ++idlers_;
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
    return idlers_ == max_ && (lis_.empty() || lis_[0].empty()) && closed_;
  }

  void Close() {
    std::unique_lock lock(mux_);
    closed_ = true;
  }

 private:
  mutable std::shared_mutex mux_;
  std::vector<std::deque<T>> lis_;
  std::vector<bool> idler_map_;
  size_t max_;
  size_t idlers_ = 0;
  bool closed_ = false;
};

}  // namespace brimlet::xfer::alist
