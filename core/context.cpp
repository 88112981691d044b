/*
 * Implements contexts as shared states, each with a stop source and the reason it ended.
 * Cancellation travels down through a stop callback that each child registers on its parent, while
 * one timer thread ends contexts whose deadline has passed. Whichever cause comes first fixes the
 * reason, and later ones have no effect.
 */
#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tavrin {

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{0};  // 0 live, 1 cancelled, 2 deadline exceeded
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive for the hook
  // Declared last and so destroyed first: removing the callback waits for a run in progress on
  // another thread, while the other members still exist.
  std::optional<std::stop_callback<std::function<void()>>> parent_hook;

  void Cancel(int why) {
    int expected = 0;
    // The reason is stored before the stop request, so woken waiters and hooks already see why the
    // context ended.
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// One process-wide thread that cancels contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // The weak pointer lets a finished context be freed before its deadline; its entry stays queued
  // until then and does nothing. The thread starts with the first deadline.
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    }
    cv_.notify_all();
  }

 private:
  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto next = queue_.begin()->first;
      if (Context::Clock::now() < next) {
        // Wakes early only if an earlier deadline has been added, or on shutdown; the loop then
        // looks at the front entry again.
        cv_.wait_until(lock, st, next, [&] { return !queue_.empty() && queue_.begin()->first < next; });
        continue;
      }
      auto state = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      // Cancel runs hooks on this thread, and a hook that creates a context with a timeout would
      // need this mutex, so it must not be held here.
      lock.unlock();
      if (state) state->Cancel(2);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;  // guarded by mu_
  std::jthread thread_;
};

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  if (!parent) return child;
  child->parent = parent;
  child->deadline = parent->deadline;
  Context::State* raw = child.get();
  std::shared_ptr<Context::State> p = parent;
  // If the parent has already ended, this runs at once and the child is born cancelled. The reason
  // is inherited: a parent past its deadline (2) gives the child 2. The raw pointer avoids a cycle
  // in which the child would own itself.
  child->parent_hook.emplace(parent->source.get_token(), [raw, p] {
    raw->Cancel(std::max(1, p->reason.load()));
  });
  return child;
}

}  // namespace

void CancelFunc::operator()() const {
  if (state_) static_cast<Context::State*>(state_.get())->Cancel(1);
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = MakeChild(parent.state_);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  auto child = MakeChild(parent.state_);
  auto when = Clock::now() + timeout;
  // The nearer deadline wins: a 10 s timeout under a parent with 5 s left keeps the parent's
  // deadline.
  if (!child->deadline || when < *child->deadline) child->deadline = when;
  if (timeout <= Clock::duration::zero()) {
    child->Cancel(2);
  } else {
    DeadlineTimer::Get().Add(when, child);
  }
  return {Context(child), CancelFunc(child)};
}

bool Context::Done() const { return state_->reason.load() != 0; }

Error Context::Err() const {
  if (state_->reason.load() == 2) return Error(ErrorKind::kDeadline, "context deadline exceeded");
  return Error(ErrorKind::kCancelled, "context cancelled");
}

Result<> Context::Check(std::string_view op) const {
  if (!Done()) return {};
  if (op.empty()) return Unexpected(Err());
  return Unexpected(Err().Wrap(op));
}

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto st = token();
  // The predicate is constantly false, so spurious wakeups don't shorten the sleep; only the time
  // or the stop token ends it.
  cv.wait_for(lock, st, d, [] { return false; });
  return !Done();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

}  // namespace tavrin
