// The plain list: a FIFO shared between threads whose Pop never waits. The
// removers of the storage back-ends hold one and hand it to the report
// tunnel as AListI.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brimlet::structs {

template <class T>
class AListI {
 public:
  virtual ~AListI() = default;
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  virtual int64_t Len() const = 0;
  // The oldest element, or nothing when the list is empty.
  virtual std::optional<T> Pop() = 0;
  virtual void Push(T value) = 0;
};

// The closed mark is only a mark: Push and Pop work the same after Close.
// Len, Close and Closed read atomics and never wait for the lock.
template <class T>
class AList : public AListI<T> {
 public:
  void Close() override { closed_.store(true, std::memory_order_release); }
  bool Closed() const override {
    return closed_.load(std::memory_order_acquire);
  }
  int64_t Len() const override {
    return count_.load(std::memory_order_acquire);
  }

  std::optional<T> Pop() override {
    std::lock_guard lock(mux_);
    if (li_.empty()) return std::nullopt;
    std::optional<T> v(std::move(li_.front()));
    li_.pop_front();
    count_.fetch_sub(1, std::memory_order_release);
    return v;
  }

  void Push(T value) override {
    std::lock_guard lock(mux_);
    li_.push_back(std::move(value));
    count_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::mutex mux_;
  std::deque<T> li_;
  std::atomic<int64_t> count_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace brimlet::structs
