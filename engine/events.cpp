#include "engine/events.h"

#include <utility>

#include "core/time.h"

namespace tavrin::engine {

ProgressEvent EventSink::Make(const char* kind, std::string table) const {
  ProgressEvent ev;
  ev.migration_id = migration_id_;
  ev.kind = kind;
  ev.table_name = std::move(table);
  ev.timestamp = Now();
  return ev;
}

void EventSink::Emit(ProgressEvent ev) {
  if (ev.kind == kEventBatch || stalled_.load(std::memory_order_relaxed)) {
    channel_->TrySend(std::move(ev));
    return;
  }
  if (!channel_->SendWithin(kEventWait, std::move(ev)) && !channel_->closed())
    stalled_.store(true, std::memory_order_relaxed);
}

}  // namespace tavrin::engine
