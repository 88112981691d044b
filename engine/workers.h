// A pool of worker threads of one phase of a run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/error.h"
#include "core/thread.h"

namespace tavrin::engine {

// Runs `body` on up to `count` worker threads, no more than there are `jobs`
// for, and waits for them all. When the system refuses a thread, no further
// one is started and `drain` empties the work queue, so that the workers
// already running stop after their current job; the refusal is returned once
// they have all ended.
template <class Body, class Drain>
Result<> RunWorkers(std::string_view what, int64_t count, size_t jobs, const Body& body, const Drain& drain) {
  const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(jobs));
  std::optional<Error> refused;
  {
    std::vector<std::jthread> workers;
    for (int64_t i = 0; i < n; ++i) {
      auto started = StartThread(fmt::format("{} {} of {}", what, i + 1, n), body);
      if (!started) {
        refused = std::move(started.error());
        drain();
        break;
      }
      workers.push_back(std::move(*started));
    }
  }  // joined here
  if (refused) return Unexpected(std::move(*refused));
  return {};
}

// A work queue of the items `keep` accepts, in order, filled and closed before
// the workers start, so that a worker that finds it empty is done.
template <class T, class Keep>
size_t FillQueue(Channel<const T*>& work, const std::vector<T>& items, const Keep& keep) {
  size_t queued = 0;
  for (const auto& item : items)
    if (keep(item) && work.TrySend(&item)) ++queued;
  work.Close();
  return queued;
}

// Empties a work queue (see RunWorkers).
template <class T>
void DrainQueue(Channel<T>& work) {
  while (work.TryReceive()) {
  }
}

}  // namespace tavrin::engine
