// Live statistics of one running migration.
//
// A Collector reads the engine's progress events, folds them into a
// StatsSnapshot (phase, table counts and details, row totals, smoothed rates, an
// estimate of the time left, post-schema activity, errors, a resource sample),
// logs the notable events, and hands a history record to a StatsSaver every 5
// seconds. Snapshot() may be called from any thread; it returns a deep copy.
//
// Time: ElapsedSeconds is the migration's running time, paused time counted
// apart (PausedSeconds), over all its runs when a resumed run is seeded with
// the earlier ones; StartedAt is its first start. Once the run has ended both
// stop, and the rate becomes the run's average.
#pragma once

#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"
#include "engine/progress.h"

namespace tavrin::stats {

struct MigrationConfig {
  int64_t batch_size = 0;
  int64_t table_workers = 0;
  int64_t segment_workers = 0;
};

struct TableStats {
  int64_t total = 0, completed = 0, in_progress = 0, pending = 0, failed = 0;
};

struct TableDetail {
  std::string name;
  std::string status;  // "pending", "counting", "in_progress", "done", "failed" (or a project table's status)
  int64_t transferred = 0;
  int64_t total = 0;
  int64_t values_changed = 0;  // written other than as read (a zero date as NULL, ...)
  std::string error;
  double seconds = -1;  // the table's copy time, pauses not counted; -1 while unknown
};

// How long the run spent in one phase (schema, in_progress, post_schema,
// verifying), pauses not counted.
struct PhaseTime {
  std::string name;
  double seconds = 0;
};

struct RowStats {
  int64_t total = 0, transferred = 0;
  double rate_per_second = 0, read_rate = 0, write_rate = 0;
};

struct StatsSnapshot {
  std::string migration_id;
  std::string project_id;
  std::string phase;  // pending, schema, in_progress, paused, post_schema, complete, failed
  Timestamp started_at;
  double elapsed_seconds = 0;
  MigrationConfig config;
  TableStats tables;
  std::vector<TableDetail> table_details;
  RowStats rows;
  std::string current_table;
  double eta_seconds = 0;
  std::string post_schema_status;
  std::vector<std::string> errors;
  std::optional<engine::ResourceSample> resource;
  double paused_seconds = 0;
  std::vector<PhaseTime> phases;  // in the order the run entered them
  // Made from the store, not by a collector: no run of this service follows
  // the migration (it ran before a restart). Written as "FromStore" when true.
  bool from_store = false;
};

// The JSON form served by the stats endpoint: field names as keys
// (MigrationID, Phase, ...), "resource" left out while absent, empty lists null.
// A detail's "Seconds" is written once known.
nlohmann::ordered_json ToJSON(const StatsSnapshot& s);

// One history sample handed to the saver.
struct StatsRecord {
  std::string migration_id;
  Timestamp timestamp;
  double elapsed_secs = 0;
  std::string phase;
  int64_t rows_total = 0, rows_transferred = 0;
  double rate_per_sec = 0, read_rate = 0, write_rate = 0;
  int64_t tables_total = 0, tables_done = 0, tables_failed = 0;
  int64_t tasks = 0;
  double mem_alloc_mb = 0, mem_sys_mb = 0, cpu_percent = 0;
};

class StatsSaver {
 public:
  virtual ~StatsSaver() = default;
  virtual Result<> SaveMigrationStats(const Context& ctx, const StatsRecord& r) = 0;
};

// What a resumed run continues from: the migration's first start, its time so
// far and its tables as the store holds them.
struct RunSeed {
  Timestamp started_at;
  double elapsed_seconds = 0, paused_seconds = 0;
  std::vector<TableDetail> tables;  // status "done" for finished ones
};

class Collector {
 public:
  Collector(std::string migration_id, std::string project_id,
            std::shared_ptr<Channel<engine::ProgressEvent>> events, MigrationConfig config, Logger log);
  ~Collector();  // cancels nothing itself: stop it by cancelling Start's context; joins its tasks

  // Set before Start; without a saver no history is saved.
  void SetSaver(std::shared_ptr<StatsSaver> saver) { saver_ = std::move(saver); }
  // Starts the event consumer, the 3-second resource sampler and (with a saver)
  // the 5-second history saver; they end when ctx is cancelled.
  void Start(const Context& ctx);
  // Waits for the tasks started by Start to end (after ctx was cancelled).
  void Wait();

  StatsSnapshot Snapshot() const;

  // Before Start, for a resumed run: continue the time and the tables of the
  // runs before it.
  void Seed(const RunSeed& seed);
  // After the engine's Run has returned and closed its events: waits until
  // they are applied, then makes the stored outcome the snapshot's (status
  // "completed" or "failed" with `error`, which a cancelled run may not have
  // sent), and stops the time if the events did not.
  void Finish(std::string_view status, const std::string& error);

 private:
  friend class CollectorTestPeer;
  using Clock = std::function<Timestamp()>;

  // Folds one event into the snapshot under the write lock, by the fold of its
  // kind; logs afterwards. A kind without a fold changes nothing.
  void apply(const engine::ProgressEvent& ev);

  // What one fold leaves for after the lock, and the time it ran at.
  struct Step;
  // One event kind's change to the snapshot; each requires mu_ held for writing.
  using Fold = void (Collector::*)(const engine::ProgressEvent& ev, Step& step);
  // The fold of an event kind, or nullptr for a kind the collector does not know.
  static Fold foldFor(std::string_view kind);
  void onMigrationStart(const engine::ProgressEvent& ev, Step& step);
  void onSchemaPhase(const engine::ProgressEvent& ev, Step& step);
  void onTableCounting(const engine::ProgressEvent& ev, Step& step);
  void onTableStart(const engine::ProgressEvent& ev, Step& step);
  void onBatch(const engine::ProgressEvent& ev, Step& step);
  void onTableDone(const engine::ProgressEvent& ev, Step& step);
  void onTableFailed(const engine::ProgressEvent& ev, Step& step);
  void onPostSchemaPhase(const engine::ProgressEvent& ev, Step& step);
  void onPostSchemaItem(const engine::ProgressEvent& ev, Step& step);
  void onVerifyPhase(const engine::ProgressEvent& ev, Step& step);
  void onTableVerified(const engine::ProgressEvent& ev, Step& step);
  void onPaused(const engine::ProgressEvent& ev, Step& step);
  void onResumed(const engine::ProgressEvent& ev, Step& step);
  void onComplete(const engine::ProgressEvent& ev, Step& step);
  void onError(const engine::ProgressEvent& ev, Step& step);
  void onResourceSample(const engine::ProgressEvent& ev, Step& step);
  // Records a table's latest rows-transferred count and keeps transferred_ their sum.
  void setTableRows(const std::string& table, int64_t rows);
  // Both require: mu_ held for writing.
  void updateRate();
  void updateReadWriteRates(const engine::ProgressEvent& ev);
  // Hands one history record to the saver; a failure is logged.
  void persistSnapshot(const Context& ctx);
  // Appends a detail and indexes it; requires mu_ held for writing.
  TableDetail& addDetail(const std::string& name, const char* status, int64_t total);
  TableDetail* findDetail(const std::string& name);
  // For tests: replaces the clock and restarts every time measurement from its now.
  void setClock(Clock clock);
  // The time counters at `now`; each requires mu_ held.
  double pausedNow(const Timestamp& now) const;
  double elapsedNow(const Timestamp& now) const;
  // Closes the phase under way and opens `name` (nothing when it is the one under way).
  void enterPhase(const std::string& name, const Timestamp& now);
  // The run's end: the time stops and the rate becomes its average.
  void end(const Timestamp& now);

  std::string migration_id_;
  std::string project_id_;
  std::shared_ptr<Channel<engine::ProgressEvent>> events_;
  Logger log_;
  std::shared_ptr<StatsSaver> saver_;
  mutable std::shared_mutex mu_;
  StatsSnapshot snapshot_;  // guarded by mu_
  Clock clock_;                                              // wall time (Now) unless a test replaces it
  Timestamp started_at_;                                     // guarded by mu_
  std::unordered_map<std::string, size_t> table_index_;      // guarded by mu_
  std::unordered_map<std::string, int64_t> table_rows_;      // guarded by mu_
  std::unordered_map<std::string, Timestamp> table_started_; // guarded by mu_
  int64_t transferred_ = 0;                                  // guarded by mu_: sum of table_rows_
  Timestamp last_sample_time_;                               // guarded by mu_
  int64_t last_sample_rows_ = 0;                             // guarded by mu_
  // The time model, all guarded by mu_: this run's start, the earlier runs'
  // running and paused seconds, this run's pauses, and its end.
  Timestamp run_started_;
  double prior_elapsed_ = 0, prior_paused_ = 0;
  double paused_ = 0;                        // ended pauses of this run
  std::optional<Timestamp> paused_since_;    // the pause under way
  std::optional<Timestamp> ended_at_;
  struct OpenPhase {
    std::string name;
    Timestamp since;
    double paused_at_start = 0;
  };
  std::optional<OpenPhase> phase_;           // the phase under way
  std::unordered_map<std::string, double> table_paused_at_start_;
  std::shared_ptr<std::latch> events_applied_;  // counted down when the consumer has drained
  std::vector<std::jthread> tasks_;
};

}  // namespace tavrin::stats
