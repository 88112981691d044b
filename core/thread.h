// Starting a thread without an exception: when the system has no thread to give
// (a process or memory limit), the caller gets an error it can fail its own
// work with, instead of a std::system_error that would end the process if it
// escaped a worker.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"

namespace tavrin {

// Starts `f` on a new thread; `what` names the thread in the error
// ("start table worker 3: Resource temporarily unavailable").
template <class F>
Result<std::jthread> StartThread(std::string_view what, F&& f) {
  try {
    return std::jthread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Fail(ErrorKind::kUnavailable, "start {}: {}", what, e.code().message());
  }
}

}  // namespace tavrin
