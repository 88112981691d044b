// One migration run: connect both sides, select and count the tables, create the
// target schema, copy the rows with table workers (sequential, pipelined, or
// segmented by key range or offset), create indexes and constraints, and record
// the outcome in the state store. Progress events go into a bounded channel
// without ever blocking; Run closes it on every way out.
//
// An Engine serves exactly one run. Pause and Resume may be called from any
// thread at any time; they never block. The run itself is a MigrationRun
// (run.h); each of its tables is copied by a TableCopy (table_copy.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "adapters/adapter.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"
#include "engine/events.h"
#include "engine/pause.h"
#include "engine/progress.h"
#include "engine/run.h"
#include "state/metadb.h"

namespace tavrin::engine {

// Capacity of the event channel between an engine and its collector.
inline constexpr size_t kEventQueueSize = 128;

class Engine {
 public:
  // `events`, `pause` and `resume` are made by the caller (capacities 128, 1, 1)
  // and shared with whoever reads events and sends signals.
  Engine(std::string migration_id, adapters::Project project, state::MetaDB* db,
         std::shared_ptr<Channel<ProgressEvent>> events, std::shared_ptr<Channel<Signal>> pause,
         std::shared_ptr<Channel<Signal>> resume, Logger log = Logger::Discard());

  // Runs the migration under ctx (cancel it to stop the run). The outcome is also
  // recorded in the store and the event stream.
  Result<> Run(const Context& ctx);

  // Non-blocking; a request that finds one already pending is dropped.
  void Pause();
  void Resume();

  const std::string& migration_id() const { return request_.migration_id; }

  // Makes the run compare source and target without copying anything: the
  // tables are selected as for a copy and each is verified (see verify.h).
  // Called before Run.
  void SetVerifyOnly() { request_.verify_only = true; }
  // Makes this run continue an earlier run of the same migration, as far as
  // `state` says its phases got: a finished schema phase is not redone (no
  // table is dropped, created or truncated again), finished tables are
  // skipped, and every other table continues after its committed rows. Call
  // before Run.
  void SetResume(state::RunState state) { request_.resume_state = std::move(state); }

  // Rows this run has written to the target so far, over all tables.
  int64_t RowsWritten() const { return counters_.rows_written.load(std::memory_order_relaxed); }

  // Wall time this run has spent so far in the state-store writes of its table
  // transfers (checkpoints and per-table progress), summed over all its
  // workers; for benchmarks and diagnostics. Safe to read from any thread.
  std::chrono::nanoseconds StoreWriteTime() const {
    return std::chrono::nanoseconds(counters_.store_write_ns.load(std::memory_order_relaxed));
  }

  // For tests: replaces how adapters are made (default: the registry).
  using AdapterFactory = engine::AdapterFactory;
  void SetAdapterFactory(AdapterFactory f) { request_.factory = std::move(f); }

  // For tests: holds the run at the pages the files in `dir` name (see
  // page_holds.h). Call before Run; without it no page is ever held.
  void HoldPagesAt(std::filesystem::path dir) { request_.holds = std::make_shared<PageHolds>(std::move(dir)); }

 private:
  RunRequest request_;
  RunCounters counters_;
};

}  // namespace tavrin::engine
