#include "engine/pause.h"

#include <string>
#include <vector>

#include "adapters/records.h"

namespace tavrin::engine {

Result<> PauseGate::Check(const Context& ctx, const std::function<Result<>()>& before_wait) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (!pause_->TryReceive()) return {};
  if (before_wait) {
    if (auto r = before_wait(); !r) return r;
  }
  NoteUnrecorded(log_, db_.SetMigrationStatus(ctx, migration_id_, adapters::kStatusPaused), "migration status");
  events_.Emit(events_.Make(kEventPaused));
  if (!resume_->Receive(ctx)) return Unexpected(ctx.Err());
  NoteUnrecorded(log_, db_.SetMigrationStatus(ctx, migration_id_, adapters::kStatusInProgress), "migration status");
  events_.Emit(events_.Make(kEventResumed));
  return {};
}

void NoteUnrecorded(const Logger& log, const Result<>& r, std::string_view write, const std::string& table) {
  if (r) return;
  std::vector<LogAttr> attrs{{"write", std::string(write)}};
  if (!table.empty()) attrs.emplace_back("table", table);
  attrs.emplace_back("error", r.error().message());
  // Once the run is cancelled every store call fails by design; those failures
  // are expected and only worth a debug line.
  log.Log(r.error().cancelled() ? LogLevel::kDebug : LogLevel::kWarn, "migration.store_write_failed",
          std::move(attrs));
}

}  // namespace tavrin::engine
