// The blocking list: a FIFO whose Pop can wait for the next Push or for
// Close. It carries a session's finished-file list, the batches of keys
// the record sweeps delete and the usage queue, so it sits below the
// records and the engine alike; the transfer lists name it AList.
//
//   structs::BlockingList<int> q;
//   q.Push(1);
//   q.Close();
//   while (auto v = q.Pop(true)) use(*v);  // drains, then nothing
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

namespace brimlet::structs {

// Len takes the read side of the lock, everything else the write side; a
// waiting Pop holds no lock while it sleeps.
template <class T>
class BlockingList {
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

  // The oldest element, waited for however long it takes, closed list or
  // not (a Push after Close is still handed out); nothing once a stop is
  // requested.
  std::optional<T> PopUntilStopped(std::stop_token stop) {
    std::unique_lock lock(mux_);
    if (!cond_.wait(lock, stop, [&] { return !li_.empty(); })) return std::nullopt;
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

}  // namespace brimlet::structs
