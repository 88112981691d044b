// Cancellation and deadlines for blocking operations.
//
// A Context is a cheap, copyable handle on shared cancellation state. Every
// operation that can block takes one first. Cancelling it (or passing its
// deadline) wakes every waiter and runs the registered cancel hooks, through
// which database clients interrupt work in flight. Children made with WithCancel
// or WithTimeout are cancelled with their parent; cancelling a child leaves the
// parent alone. All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/error.h"

namespace tavrin {

class Context;

// Cancels the context it was made with. Idempotent, callable from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context Background();
  // A child that ends when cancel is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends once `timeout` has passed.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // The reason: kCancelled "context cancelled" or kDeadline "context deadline exceeded".
  // Only meaningful once Done().
  Error Err() const;
  // Success while not done; otherwise Err(), wrapped with `op` when it is not empty.
  Result<> Check(std::string_view op = {}) const;

  // Stop token for condition_variable_any waits and std::stop_callback hooks.
  std::stop_token token() const;

  // Sleeps for `d` or until the context ends; returns false when it ended.
  bool SleepFor(Clock::duration d) const;

  // The deadline, if one applies to this context or an ancestor.
  std::optional<Clock::time_point> deadline() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs `fn` when ctx ends (at once, on this thread, if it already has); the hook
// is removed when this object is destroyed. The hook runs on the cancelling
// thread, so what it calls must be thread-safe.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> fn) : cb_(ctx.token(), std::move(fn)) {}
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace tavrin
