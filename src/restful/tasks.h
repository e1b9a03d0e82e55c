// The long-running tasks of the transfer service: pauses that a stop
// request cuts short, and a group that owns tasks started one by one and
// joins them all when it goes.
//
//   Tasks runs;
//   runs.Start([](std::stop_token st) { while (SleepFor(st, 1s)) work(); });
//   // ~Tasks: every task is asked to stop, then joined
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace brimlet::restful {

// Sleeps until the time point; false when a stop was requested (at once).
inline bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

inline bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

// Tasks started one at a time; finished ones are joined at the next Start.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Stop(); }

  // Asks every task to stop and joins them, those that a task started
  // meanwhile too; the group takes new tasks afterwards. Not from a task of
  // the group itself.
  void Stop() {
    for (;;) {
      std::list<Task> all;
      {
        std::lock_guard lock(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.thread.request_stop();
      // jthread's destructor joins.
    }
  }

  void Start(std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(mu_);
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                            fn(st);
                            done->store(true);
                          })});
  }

  // Tasks not finished yet.
  size_t Running() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
    return n;
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace brimlet::restful
