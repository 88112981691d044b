#include "engine/engine.h"

#include <utility>

#include "registry/registry.h"

namespace tavrin::engine {

Engine::Engine(std::string migration_id, adapters::Project project, state::MetaDB* db,
               std::shared_ptr<Channel<ProgressEvent>> events, std::shared_ptr<Channel<Signal>> pause,
               std::shared_ptr<Channel<Signal>> resume, Logger log) {
  request_.migration_id = std::move(migration_id);
  request_.project = std::move(project);
  request_.db = db;
  request_.events = std::move(events);
  request_.pause = std::move(pause);
  request_.resume = std::move(resume);
  request_.log = std::move(log);
  request_.factory = {[](const std::string& type) { return registry::NewSource(type); },
                      [](const std::string& type) { return registry::NewTarget(type); }};
}

void Engine::Pause() { request_.pause->TrySend(Signal{}); }
void Engine::Resume() { request_.resume->TrySend(Signal{}); }

Result<> Engine::Run(const Context& ctx) {
  MigrationRun run(request_, counters_);
  return run.Execute(ctx);
}

}  // namespace tavrin::engine
