// The events of one run, on their way to the channel its statistics read.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/channel.h"
#include "engine/progress.h"

namespace tavrin::engine {

// The longest an event other than a batch waits for room in the channel.
inline constexpr auto kEventWait = std::chrono::seconds(2);

// Stamps and sends a run's events. A batch event only carries its table's
// running count, which the next one carries again: one that finds the channel
// full is dropped, so that a slow reader of the events never holds the copy
// up. Every other event changes what the statistics show for good (a table
// done, a phase, the run's end) and waits for room, up to kEventWait; once a
// wait has run out, the reader is taken for gone and no event waits any more.
// Safe for concurrent use.
class EventSink {
 public:
  EventSink(std::string migration_id, std::shared_ptr<Channel<ProgressEvent>> channel)
      : migration_id_(std::move(migration_id)), channel_(std::move(channel)) {}

  // An event of `kind` about `table`, stamped now with the run's id.
  ProgressEvent Make(const char* kind, std::string table = {}) const;
  void Emit(ProgressEvent ev);
  // Ends the stream: the reader drains what is queued and stops.
  void Close() { channel_->Close(); }

 private:
  std::string migration_id_;
  std::shared_ptr<Channel<ProgressEvent>> channel_;
  // Set when an event waited kEventWait for room in vain.
  std::atomic<bool> stalled_{false};
};

}  // namespace tavrin::engine
