// One migration run: connect both sides, select and count the tables, create the
// target schema, copy the rows with table workers (sequential, pipelined, or
// segmented by key range or offset), create indexes and constraints, and record
// the outcome in the state store. Progress events go into a bounded channel
// without ever blocking; Run closes it on every way out.
//
// An Engine serves exactly one run. Pause and Resume may be called from any
// thread at any time; they never block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"
#include "engine/page_cursor.h"
#include "engine/page_holds.h"
#include "engine/progress.h"
#include "engine/value_rules.h"
#include "state/metadb.h"

namespace tavrin::engine {

struct Signal {};

// Capacity of the event channel between an engine and its collector.
inline constexpr size_t kEventQueueSize = 128;
// The longest an event other than a batch waits for room in the channel.
inline constexpr auto kEventWait = std::chrono::seconds(2);

class Engine {
 public:
  // `events`, `pause` and `resume` are made by the caller (capacities 128, 1, 1)
  // and shared with whoever reads events and sends signals.
  Engine(std::string migration_id, adapters::Project project, state::MetaDB* db,
         std::shared_ptr<Channel<ProgressEvent>> events, std::shared_ptr<Channel<Signal>> pause,
         std::shared_ptr<Channel<Signal>> resume, Logger log = Logger::Discard());
  ~Engine();

  // Runs the migration under ctx (cancel it to stop the run). The outcome is also
  // recorded in the store and the event stream.
  Result<> Run(const Context& ctx);

  // Non-blocking; a request that finds one already pending is dropped.
  void Pause();
  void Resume();

  const std::string& migration_id() const { return migration_id_; }

  // Makes the run compare source and target without copying anything: the
  // tables are selected as for a copy and each is verified (see verify.h).
  // Called before Run.
  void SetVerifyOnly() { verify_only_ = true; }
  // Makes this run continue an earlier run of the same migration, as far as
  // `state` says its phases got: a finished schema phase is not redone (no
  // table is dropped, created or truncated again), finished tables are
  // skipped, and every other table continues after its committed rows. Call
  // before Run.
  void SetResume(state::RunState state) {
    resuming_ = true;
    resume_state_ = std::move(state);
  }

  // Rows this run has written to the target so far, over all tables.
  int64_t RowsWritten() const { return rows_written_.load(std::memory_order_relaxed); }

  // Wall time this run has spent so far in the state-store writes of its table
  // transfers (checkpoints and per-table progress), summed over all its
  // workers; for benchmarks and diagnostics. Safe to read from any thread.
  std::chrono::nanoseconds StoreWriteTime() const {
    return std::chrono::nanoseconds(store_write_ns_.load(std::memory_order_relaxed));
  }

  // For tests: replaces how adapters are made (default: the registry).
  struct AdapterFactory {
    std::function<Result<std::unique_ptr<adapters::SourceAdapter>>(const std::string& type)> source;
    std::function<Result<std::unique_ptr<adapters::TargetAdapter>>(const std::string& type)> target;
  };
  void SetAdapterFactory(AdapterFactory f) { factory_ = std::move(f); }

  // For tests: holds the run at the pages the files in `dir` name (see
  // page_holds.h). Call before Run; without it no page is ever held.
  void HoldPagesAt(std::filesystem::path dir) { holds_ = std::make_unique<PageHolds>(std::move(dir)); }

 private:
  // The implementation lives in engine.cpp and table.cpp; members below are what
  // the run shares between its tasks.
  friend class EngineTestPeer;

  // Where a sequential or pipelined transfer continues a table.
  struct ResumePoint {
    int64_t offset = 0;       // row offset to continue from (offset paging)
    int64_t rows_done = 0;    // rows already transferred
    std::string key;          // continuation key; empty when paging by offset
    int64_t last_batch = 0;   // number of the table's last checkpoint; 0 when none
    int64_t values_changed = 0;  // values written other than as read so far
  };

  // engine.cpp: the run and its phases.
  Result<> connect(const Context& ctx);
  void disconnect();
  // Logs the failure of a store write whose outcome cannot change the run's
  // course (a status or progress row after the fact); `table` may be empty.
  void noteUnrecorded(const Result<>& r, std::string_view write, const std::string& table = {}) const;
  // Records the failure in the store and the event stream; returns `err`.
  Error fail(const Context& ctx, Error err);
  Result<> runPhases(const Context& ctx);
  // The copy: schema, rows, counters, indexes and constraints, then the
  // verification when the project asks for it.
  // `counted_in` waits for the source's row counts, which the schema phase
  // does not need.
  Result<> copyPhases(const Context& ctx, const std::vector<adapters::TableSchema>& selected,
                      const std::function<void()>& counted_in);
  // Whether this run creates the target's tables: neither data only nor
  // truncating, nor a resume of a migration past its schema phase.
  bool schemaPhaseRuns() const;
  // The selected tables translated into the target's spelling; what cannot be
  // carried is logged, one warning per column or constraint.
  std::vector<adapters::TableSchema> targetSchemas(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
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
  // Whether the source and the target are PostgreSQL, whose table names carry
  // their schema.
  bool fromPostgres() const;
  // The schemas whose tables the source names without them (see
  // internal::filterTables).
  std::vector<std::string> defaultSchemas() const;
  bool toPostgres() const;
  // The target's name of a source table (see adapters::TargetTableName).
  const std::string& targetTable(const std::string& table) const;
  // Applies the table's value rules to a page before it is written (see
  // value_rules.h): counts the values written other than as read (and returns
  // their number), logs each column's first, and fails on a value the target
  // cannot take.
  Result<int64_t> conformValues(const std::string& table, adapters::Batch& batch);
  // Takes back the count of values changed in pages that were not written
  // after all (a write group the target rolled back).
  void uncountChanges(const std::string& table, int64_t n);
  // The values of the table written other than as read, in this migration.
  int64_t valuesChanged(const std::string& table) const;
  Result<> schemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables, bool& native);
  Result<> dataPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
  // After the rows: the target's auto-increment counters move past the copied
  // keys (and between PostgreSQL databases, every sequence takes the source's
  // value), so that a row inserted without its key succeeds.
  Result<> setCounters(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
  Result<> postSchemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables, bool native);
  // Compares every table on both sides, through a second connection to the
  // target made as a source, and stores each table's outcome. Fails naming
  // the tables that differ.
  Result<> verifyPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables);
  // Called before every batch: returns the context's error once cancelled, and
  // waits out a pending pause request, calling `before_wait` (when given) first.
  Result<> checkPause(const Context& ctx, const std::function<Result<>()>& before_wait = {});
  // A batch event only carries its table's running count, which the next one
  // carries again: one that finds the channel full is dropped, so that a slow
  // reader of the events never holds the copy up. Every other event changes
  // what the statistics show for good (a table done, a phase, the run's end)
  // and waits for room, up to kEventWait; once a wait has run out, the reader
  // is taken for gone and no event waits any more.
  void emit(ProgressEvent ev);
  ProgressEvent event(const char* kind, std::string table = {}) const;

  // table.cpp: the transfer strategies.
  Result<> transferTable(const Context& ctx, const adapters::TableSchema& schema);
  // The sequential (read_ahead 0) and pipelined transfers: one table from its
  // resume point to its end, with a checkpoint and a progress row per batch.
  Result<> transferTableByPages(const Context& ctx, const adapters::TableSchema& schema, size_t read_ahead);
  Result<> transferTableParallelPK(const Context& ctx, const std::string& pk_column, int64_t workers,
                                   const adapters::TableSchema& schema);
  Result<> transferTableParallelOffset(const Context& ctx, int64_t workers, const adapters::TableSchema& schema);
  ResumePoint resumeState(const Context& ctx, const std::string& table);
  // The rows the table held on the target before this migration first wrote
  // to it, as recorded at its first start (nullopt: none recorded, or the
  // table was not started before).
  Result<std::optional<int64_t>> recordedRowsBefore(const Context& ctx, const std::string& table, bool started_before);
  // Records the target's rows of the table, before anything of it is written
  // (the table's progress row must exist); nothing when the target cannot
  // count rows. Returns what it recorded.
  Result<std::optional<int64_t>> recordRowsBefore(const Context& ctx, const std::string& table);
  // Whether an earlier run of this migration started the table.
  Result<bool> startedBefore(const Context& ctx, const std::string& table);

  // Steps the strategies share: the table's counting (event and row count), its
  // start (in-progress row with the start time, table_start), its end (completed
  // row, table_done), and the record of the batches of one commit (their
  // checkpoints and the progress in one store transaction, then the batch
  // events).
  struct BatchRecord {
    int64_t batch_id = 0;
    std::string key;  // continuation key after the batch; empty when paging by offset
    int64_t size = 0, total = 0, rows = 0;
    std::chrono::nanoseconds read_dur{0}, write_dur{0};
  };
  int64_t batchSize() const;
  Result<int64_t> countTable(const Context& ctx, const std::string& table, const Timestamp& started);
  Result<> startTable(const Context& ctx, const std::string& table, const Timestamp& started, int64_t total,
                      int64_t rows);
  Result<> finishTable(const Context& ctx, const std::string& table, int64_t total, int64_t rows);
  // The batches of one commit: their checkpoints and the progress after the
  // last in one store transaction, then one batch event each.
  Result<> recordBatches(const Context& ctx, const std::string& table, std::span<const BatchRecord> batches);
  void emitBatch(const std::string& table, int64_t rows, int64_t total, int64_t size,
                 std::chrono::nanoseconds read_dur, std::chrono::nanoseconds write_dur);
  // Runs one segment task per cursor under a child context: the first error
  // wins and cancels the others; the rows written are counted atomically.
  Result<> runSegments(const Context& ctx, const adapters::TableSchema& schema, const Timestamp& started,
                       int64_t total, std::vector<PageCursor> segments);
  // A page written by copyPages: its rows, the cursor past it, and the times of
  // its read and its write.
  struct WrittenPage {
    int64_t size = 0;
    PageCursor after;
    std::chrono::nanoseconds read_dur{0}, write_dur{0};
    int64_t values_changed = 0;  // by the table's value rules
  };
  // The pages of one commit, in order.
  using PageWritten = std::function<Result<>(std::span<const WrittenPage>)>;
  // The page loop of every strategy: reads pages from `cursor` until an empty
  // page or the cursor's end, writes each, and hands each written page to
  // `written` (whose error ends the loop) once it is committed, the pages of a
  // commit together. With
  // `read_ahead` above 0 a reader task reads up to that many pages ahead of
  // the writes; with 0 each page is read just before it is written. Pause and
  // cancellation act before each page. On a target that writes in groups,
  // consecutive pages share one commit (see kGroupBytes).
  Result<> copyPages(const Context& ctx, const std::string& table, PageCursor cursor, size_t read_ahead,
                     const PageWritten& written);
  // One pass of copyPages from `cursor`, which it keeps past the last committed
  // page. False: the target rolled back an open group, whose pages are to be
  // read and written again from `cursor`.
  Result<bool> copyPagesFrom(const Context& ctx, const std::string& table, PageCursor& cursor, size_t read_ahead,
                             const PageWritten& written);
  // The store writes of the table transfers, timed into store_write_ns_: a
  // batch's checkpoint and progress (one transaction), and the progress rows
  // written when a table starts and ends.
  Result<> saveBatchProgress(const Context& ctx, std::span<const adapters::Checkpoint> cps,
                             const adapters::TableProgress& tp);
  Result<> upsertProgress(const Context& ctx, const adapters::TableProgress& tp);

  std::string migration_id_;
  adapters::Project project_;
  state::MetaDB* db_;
  std::shared_ptr<Channel<ProgressEvent>> events_;
  std::shared_ptr<Channel<Signal>> pause_;
  std::shared_ptr<Channel<Signal>> resume_;
  Logger log_;
  AdapterFactory factory_;
  std::unique_ptr<PageHolds> holds_;  // set by tests only
  std::unique_ptr<adapters::SourceAdapter> source_;
  std::unique_ptr<adapters::TargetAdapter> target_;
  // What each side can do, asked once it is made.
  adapters::SourceCapabilities source_caps_;
  adapters::TargetCapabilities target_caps_;
  std::atomic<int64_t> store_write_ns_{0};
  // Set when an event waited kEventWait for room in vain (see emit).
  std::atomic<bool> events_stalled_{false};
  // Row counts of the selected tables taken before the start event; written
  // once before the table workers start, read-only afterwards.
  std::map<std::string, int64_t> counts_;
  // The selected tables that take another name on the target, by source name;
  // written once before the phases start, read-only afterwards.
  std::map<std::string, std::string> target_names_;
  // The value rules of the selected tables that have any; written once before
  // the phases start, read-only afterwards.
  std::map<std::string, TableValueRules> value_rules_;
  // Values written other than as read, by table: one entry per selected table
  // made before the phases start; only the counts change afterwards.
  std::map<std::string, std::atomic<int64_t>> values_changed_;
  // The columns whose changed values were logged (table, column).
  std::mutex logged_mu_;
  std::set<std::pair<std::string, std::string>> logged_changes_;  // guarded by logged_mu_
  // The warnings of what is not carried, each reported once.
  std::mutex warned_mu_;
  std::set<std::string> warned_;  // guarded by warned_mu_
  bool verify_only_ = false;
  std::atomic<int64_t> rows_written_{0};
  bool resuming_ = false;
  state::RunState resume_state_;
};

}  // namespace tavrin::engine
