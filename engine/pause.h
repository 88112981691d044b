// Pause and resume of a run, taken at the pause points of its table copies.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "engine/events.h"
#include "state/metadb.h"

namespace tavrin::engine {

struct Signal {};

// A pending pause request is taken by whichever task reaches a pause point
// first; only that task waits, until a resume request or the run's end. The
// run's status goes to paused and back (failures of those writes are only
// logged). Safe for concurrent use.
class PauseGate {
 public:
  PauseGate(const std::string& migration_id, state::MetaDB& db, EventSink& events,
            std::shared_ptr<Channel<Signal>> pause, std::shared_ptr<Channel<Signal>> resume, const Logger& log)
      : migration_id_(migration_id),
        db_(db),
        events_(events),
        pause_(std::move(pause)),
        resume_(std::move(resume)),
        log_(log) {}

  // A pause point: the context's error once cancelled; otherwise, when a pause
  // is pending, waits it out, calling `before_wait` (when given) first, whose
  // error is returned instead of waiting.
  Result<> Check(const Context& ctx, const std::function<Result<>()>& before_wait = {});

 private:
  const std::string& migration_id_;
  state::MetaDB& db_;
  EventSink& events_;
  std::shared_ptr<Channel<Signal>> pause_;
  std::shared_ptr<Channel<Signal>> resume_;
  const Logger& log_;
};

// Logs the failure of a store write whose outcome cannot change the run's
// course (a status or progress row after the fact); `table` may be empty.
void NoteUnrecorded(const Logger& log, const Result<>& r, std::string_view write, const std::string& table = {});

}  // namespace tavrin::engine
