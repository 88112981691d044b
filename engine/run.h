// The orchestration of one migration run: its phases in order, its events and
// the status the store keeps of it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"
#include "engine/events.h"
#include "engine/page_holds.h"
#include "engine/pause.h"
#include "engine/progress.h"
#include "engine/value_changes.h"
#include "state/metadb.h"

namespace tavrin::engine {

// How a run makes its adapters (by default: the registry).
struct AdapterFactory {
  std::function<Result<std::unique_ptr<adapters::SourceAdapter>>(const std::string& type)> source;
  std::function<Result<std::unique_ptr<adapters::TargetAdapter>>(const std::string& type)> target;
};

// What a run is asked to do.
struct RunRequest {
  std::string migration_id;
  adapters::Project project;
  state::MetaDB* db = nullptr;
  std::shared_ptr<Channel<ProgressEvent>> events;
  std::shared_ptr<Channel<Signal>> pause;
  std::shared_ptr<Channel<Signal>> resume;
  Logger log = Logger::Discard();
  AdapterFactory factory;
  // Compare source and target only, copying nothing.
  bool verify_only = false;
  // Continue an earlier run of the same migration, as far as this says its
  // phases got.
  std::optional<state::RunState> resume_state;
  // For tests: the pages the run holds at (see page_holds.h); none when null.
  std::shared_ptr<PageHolds> holds;
};

// What a run reports while it runs, readable from any thread.
struct RunCounters {
  std::atomic<int64_t> rows_written{0};
  std::atomic<int64_t> store_write_ns{0};
};

// Runs one migration from connecting both sides to recording its outcome:
//   connect (and, where the source offers one, open the snapshot every read
//   of the run shares, held to the run's last read);
//   select the tables and count their rows (the start event);
//   schema phase: the target's tables, unless the run copies data only,
//   truncates, or resumes past it;
//   data phase: the table copies (TableCopy) on the table workers;
//   counters: the target's auto-increment counters past the copied keys;
//   post-schema phase: indexes, constraints and views;
//   verification, when the project asks for it (or the whole run, when it
//   only verifies);
//   the completed status and the complete event.
// Every failure passes through fail: the store records it and an error event
// carries it. The events channel is closed and the adapters are closed on
// every way out. Execute is called once.
class MigrationRun {
 public:
  MigrationRun(const RunRequest& request, RunCounters& counters);
  ~MigrationRun();
  MigrationRun(const MigrationRun&) = delete;
  MigrationRun& operator=(const MigrationRun&) = delete;

  Result<> Execute(const Context& ctx);

 private:
  Result<> connect(const Context& ctx);
  // Opens the source's snapshot (where the source has one and the settings
  // do not decline it) and records what the run reads the source as.
  Result<> openSnapshot(const Context& ctx);
  // Ends the snapshot after the run's last read, and records how long it
  // was held.
  void endSnapshot(const Context& ctx);
  void disconnect();
  // Records the failure in the store and the event stream; returns `err`.
  Error fail(const Context& ctx, Error err);
  void noteUnrecorded(const Result<>& r, std::string_view write, const std::string& table = {}) const;
  Result<> phases(const Context& ctx);
  // The tables the settings select, in the source's order, and the names they
  // take on the target.
  Result<std::vector<adapters::TableSchema>> selectTables(const Context& ctx);
  // Counts the selected tables and announces the run's start (and its schema
  // phase when `creates`). The counts come in on a task of their own while
  // the schema phase runs: `counted` waits for them.
  void countAndAnnounce(const Context& ctx, const std::vector<adapters::TableSchema>& selected, bool creates,
                        std::optional<std::jthread>& counting);
  // The copy: schema, rows, counters, indexes and constraints, then the
  // verification when the project asks for it. `counted_in` waits for the
  // source's row counts, which the schema phase does not need.
  Result<> copyPhases(const Context& ctx, const std::vector<adapters::TableSchema>& selected,
                      const std::function<void()>& counted_in);
  // Whether this run creates the target's tables: neither data only nor
  // truncating, nor a resume of a migration past its schema phase.
  bool schemaPhaseRuns() const;
  bool fromPostgres() const;
  bool toPostgres() const;
  // The schemas whose tables the source names without them (see
  // internal::filterTables).
  std::vector<std::string> defaultSchemas() const;
  const std::string& targetTable(const std::string& table) const;

  // schema_phases.cpp: the target's definitions.
  // The selected tables translated into the target's spelling; what cannot be
  // carried is reported, one warning per column or constraint.
  std::vector<adapters::TableSchema> targetSchemas(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
  Result<> schemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables, bool& native);
  // After the rows: the target's auto-increment counters move past the copied
  // keys (and between PostgreSQL databases, every sequence takes the source's
  // value), so that a row inserted without its key succeeds.
  Result<> setCounters(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
  Result<> postSchemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables, bool native);
  // Creates the source's views on a target of the same engine; elsewhere
  // lists each as not carried. Failures are logged, never fatal.
  void createViews(const Context& ctx);
  // The same for the source's routines and triggers, after the rows (so that
  // no trigger fires on the copy): created on a target of the same engine,
  // listed as not carried elsewhere.
  void createSchemaObjects(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
  // Reports something of the source the target does not get (schema.not_carried):
  // logged once with `attrs`, and kept with the migration for its summary.
  void notCarried(const Context& ctx, std::vector<LogAttr> attrs, const std::string& warning);
  // Reports what the target created other than asked (see adapters::SchemaNotes).
  void takeTargetNotes(const Context& ctx);
  // Creates a table's indexes, or its constraints, with `create`; when the
  // target refuses one as written (kInvalid: its definition, not the rows),
  // each is tried alone, and those refused are left out as not carried. One
  // the rows break still fails.
  template <class Item, class Create>
  Result<> createEach(const Context& ctx, const std::string& table, const char* what,
                      const std::vector<Item>& items, const Create& create);

  Result<> dataPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
  // Compares every table on both sides, through a second connection to the
  // target made as a source, and stores each table's outcome. Fails naming
  // the tables that differ.
  Result<> verifyPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables);

  const RunRequest& request_;
  const std::string& migration_id_;
  const adapters::Project& project_;
  state::MetaDB& db_;
  const Logger& log_;
  RunCounters& counters_;
  EventSink events_;
  PauseGate pause_;
  std::unique_ptr<adapters::SourceAdapter> source_;
  std::unique_ptr<adapters::TargetAdapter> target_;
  // What each side can do, asked once it is made.
  adapters::SourceCapabilities source_caps_;
  adapters::TargetCapabilities target_caps_;
  // The source as of the run's start, where the source shares one snapshot
  // between its readers: held from before the first read to after the last.
  std::unique_ptr<adapters::SourceSnapshot> snapshot_;
  // What the run reads the source as, as recorded in the store (its run
  // number filled in once recorded, 0 before), and when the snapshot was
  // taken.
  adapters::RunSnapshot read_as_;
  std::chrono::steady_clock::time_point snapshot_taken_;
  // Row counts of the selected tables taken before the start event; written
  // once before the table workers start, read-only afterwards.
  std::map<std::string, int64_t> counts_;
  // The selected tables that take another name on the target, by source name;
  // written once before the phases start, read-only afterwards.
  std::map<std::string, std::string> target_names_;
  // The fields a MongoDB source's plan skips, by collection; written by
  // connect, read-only afterwards.
  std::map<std::string, int64_t> skipped_fields_;
  ValueChanges values_;
  // The warnings of what is not carried, each reported once.
  std::mutex warned_mu_;
  std::set<std::string> warned_;  // guarded by warned_mu_
};

}  // namespace tavrin::engine
