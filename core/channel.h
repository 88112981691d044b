// A bounded, closable queue between threads.
//
// TrySend never waits (the engine's progress events and the pause and resume
// signals rely on that); Send and Receive wait and give up when the context
// ends. Close is called by the producer; receivers drain what is left and then
// see the end. Safe for any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace tavrin {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is closed or ctx ended first.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.token(), [&] { return closed_ || items_.size() < capacity_; }) || closed_)
      return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for room up to `timeout`; false when the channel is closed or still
  // full by then (the value is dropped).
  template <class Rep, class Period>
  bool SendWithin(std::chrono::duration<Rep, Period> timeout, T v) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Never waits; false when full or closed (the value is dropped).
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The next value; nullopt when closed and drained, or when ctx ended first.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.token(), [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // The next value if one is waiting; never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tavrin
