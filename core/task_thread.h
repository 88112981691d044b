// One thread that runs the tasks handed to it, one at a time, in the order they
// arrive. For work repeated many times in the background (a page read ahead, a
// checkpoint saved), where starting a thread per task would cost more than the
// task: the thread is started once and kept.
//
// The destructor waits for every task already submitted, so tasks may refer to
// anything that outlives the TaskThread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavrin {

class TaskThread {
 public:
  // Starts the thread; throws std::system_error when none can be started.
  TaskThread() : thread_([this] { run(); }) {}
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  ~TaskThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Queues `f` and returns its result to come. The future does not wait when
  // destroyed; the task runs all the same.
  template <class F>
  std::future<std::invoke_result_t<F>> Submit(F&& f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.emplace_back(std::move(task));
    }
    cv_.notify_one();
    return result;
  }

 private:
  void run() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and nothing left to run
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                               // guarded by mu_
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace tavrin
