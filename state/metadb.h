// The service's state store: one SQLite file holding projects, migrations,
// per-table progress, project table lists, checkpoints, statistics history and
// MongoDB schema plans.
//
// One MetaDB is opened when the service starts and shared by every handler,
// engine and collector until it stops; all operations are safe to call from any
// number of threads at once (each statement runs on its own pooled connection;
// SQLite serialises writers, waiting up to 5000 ms on a locked file). Every
// operation takes the caller's context and fails once it is cancelled. Failures
// are returned with the texts of the operation ("create project: ...",
// "get migration <id>: ..."); nothing is logged here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapters/records.h"
#include "clients/sqlite/sqlite.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::state {

using adapters::Checkpoint;
using adapters::Migration;
using adapters::Project;
using adapters::SchemaPlanRow;
using adapters::TableProgress;
using adapters::TableVerification;

// One row of project_tables: the latest known state of a source table of a project.
struct ProjectTableStatus {
  std::string table_name;
  std::string status;  // "not_started", "done" or "failed"
  int64_t rows_transferred = 0;
  int64_t rows_total = 0;
  std::string last_migration_id;
  Timestamp updated_at;  // the zero time when the column is null
};

// One saved statistics snapshot.
struct MigrationStatsRecord {
  int64_t id = 0;
  std::string migration_id;
  Timestamp timestamp;
  double elapsed_secs = 0;
  std::string phase;
  int64_t rows_total = 0;
  int64_t rows_transferred = 0;
  double rate_per_sec = 0;
  double read_rate = 0;
  double write_rate = 0;
  int64_t tables_total = 0;
  int64_t tables_done = 0;
  int64_t tables_failed = 0;
  int64_t tasks = 0;
  double mem_alloc_mb = 0;
  double mem_sys_mb = 0;
  double cpu_percent = 0;
};

// Stages of a run, recorded as its phases finish, so that a resumed run
// redoes only what had not finished: "" (the schema phase had not finished),
// kStageData (tables exist; the rows are being copied), kStagePostSchema (every
// row is copied; indexes and constraints are being created).
inline constexpr const char* kStageData = "data";
inline constexpr const char* kStagePostSchema = "post_schema";

// What a resumed run takes over from the run it continues.
struct RunState {
  // The settings the run started with, overrides applied; absent for runs
  // recorded before settings were kept with them.
  std::optional<adapters::TransferConfig> transfer_config;
  std::string stage;
  bool native_schema = false;  // the schema phase copied the schema natively
};

class MetaDB {
 public:
  // Opens (creating with bits 0600 when missing) and upgrades the state file.
  // Failures: "state: open <path>: ..." or "state: schema migration: ...".
  static Result<std::unique_ptr<MetaDB>> Open(const std::string& path);
  ~MetaDB();
  Result<> Close();

  // Whether `path` names the store's own file or one of SQLite's companions
  // of it (-wal, -shm, -journal): by the path after resolving links and "..",
  // or by device and inode for another name of the same file.
  bool IsOwnFile(const std::string& path) const;

  // Projects.
  // kConflict when another project has the same name.
  Result<> CreateProject(const Context& ctx, const Project& p);
  Result<Project> GetProject(const Context& ctx, const std::string& id);
  // Replaces the project's name, description and settings (its id and creation
  // time stay). kConflict when another project has that name; kNotFound when
  // no project has that id.
  Result<> UpdateProject(const Context& ctx, const Project& p);
  Result<std::vector<Project>> ListProjects(const Context& ctx);  // oldest first
  // Removes the project with its migrations and everything recorded for them
  // (table progress, checkpoints, statistics), its table list and its schema
  // plan, in one transaction.
  Result<> DeleteProject(const Context& ctx, const std::string& id);

  // Migrations.
  Result<> CreateMigration(const Context& ctx, const Migration& m);
  Result<Migration> GetMigration(const Context& ctx, const std::string& id);
  Result<std::vector<Migration>> ListMigrations(const Context& ctx, const std::string& project_id);  // newest first
  // The first move to in_progress records the start; a return from a pause or
  // a resumed run keeps it.
  Result<> SetMigrationStatus(const Context& ctx, const std::string& id, const std::string& status);
  // The migration's running and paused seconds so far, over all its runs.
  Result<> SetRunTimes(const Context& ctx, const std::string& id, double elapsed_seconds, double paused_seconds);
  Result<> SetMigrationError(const Context& ctx, const std::string& id, const std::string& error);
  Result<int64_t> MarkInterruptedMigrations(const Context& ctx);
  Result<> DeleteMigration(const Context& ctx, const std::string& id);

  // Resuming. The settings are stored when a migration is created; the stage
  // as each phase finishes.
  Result<> SetRunSettings(const Context& ctx, const std::string& id, const adapters::TransferConfig& tc);
  Result<> SetRunStage(const Context& ctx, const std::string& id, const std::string& stage, bool native_schema);
  Result<RunState> GetRunState(const Context& ctx, const std::string& id);
  // Moves a failed or paused migration back to pending for a resumed run, and
  // clears its error and completion time. False when the migration was in
  // neither state (another request resumed it first, or it is running).
  Result<bool> ReopenMigration(const Context& ctx, const std::string& id);

  // Table progress.
  Result<> UpsertTableProgress(const Context& ctx, const std::string& migration_id, const TableProgress& tp);
  Result<std::vector<TableProgress>> GetTableProgress(const Context& ctx, const std::string& migration_id);
  // (rows transferred, rows total); a missing row is an error.
  Result<std::pair<int64_t, int64_t>> GetTableFinalProgress(const Context& ctx, const std::string& migration_id,
                                                            const std::string& table);

  // Verification outcomes, one per table of a migration; saving one again
  // replaces it.
  Result<> SaveVerification(const Context& ctx, const std::string& migration_id, const TableVerification& v);
  Result<std::vector<TableVerification>> GetVerifications(const Context& ctx, const std::string& migration_id);
  // What a run could not carry to the target (a trigger, a default, a
  // constraint the target refused), each warning once, in the order first
  // saved.
  Result<> AddMigrationWarning(const Context& ctx, const std::string& migration_id, const std::string& warning);
  Result<std::vector<std::string>> GetMigrationWarnings(const Context& ctx, const std::string& migration_id);
  // The rows a table held on the target before this migration first wrote to
  // it (recorded at its first start, for tables a resume continues by count);
  // nullopt when not recorded. Requires the table's progress row.
  Result<> SetTargetRowsBefore(const Context& ctx, const std::string& migration_id, const std::string& table,
                               int64_t rows);
  Result<std::optional<int64_t>> GetTargetRowsBefore(const Context& ctx, const std::string& migration_id,
                                                     const std::string& table);

  // What each run of a migration read its source as (RunSnapshot), by run.
  // Adds the record of the migration's next run and returns its number (1
  // for its first run).
  Result<int64_t> AddRunSnapshot(const Context& ctx, const std::string& migration_id, const adapters::RunSnapshot& s);
  // How long that run held its snapshot.
  Result<> SetRunSnapshotHeld(const Context& ctx, const std::string& migration_id, int64_t run, double held_seconds);
  Result<std::vector<adapters::RunSnapshot>> GetRunSnapshots(const Context& ctx, const std::string& migration_id);

  // Project tables.
  Result<> RegisterProjectTables(const Context& ctx, const std::string& project_id,
                                 const std::vector<std::string>& tables);
  Result<> UpdateProjectTableStatus(const Context& ctx, const std::string& project_id, const std::string& table,
                                    const std::string& status, const std::string& migration_id,
                                    int64_t rows_transferred, int64_t rows_total);
  Result<std::vector<ProjectTableStatus>> GetProjectTables(const Context& ctx, const std::string& project_id);

  // Checkpoints.
  Result<> SaveCheckpoint(const Context& ctx, const Checkpoint& cp);
  // One transferred batch: its checkpoint (as SaveCheckpoint) and its table's
  // progress (as UpsertTableProgress for cp.migration_id) in one transaction,
  // so both are written or neither is.
  Result<> SaveBatchProgress(const Context& ctx, const Checkpoint& cp, const TableProgress& tp);
  // The same for the batches of one committed write group: all their
  // checkpoints and the progress after the last, in one transaction.
  Result<> SaveBatchProgress(const Context& ctx, std::span<const Checkpoint> cps, const TableProgress& tp);
  // nullopt (and no error) when the table has none.
  Result<std::optional<Checkpoint>> GetLastCheckpoint(const Context& ctx, const std::string& migration_id,
                                                      const std::string& table);
  Result<std::vector<Checkpoint>> ListCheckpoints(const Context& ctx, const std::string& migration_id);

  // Statistics history.
  Result<> SaveMigrationStats(const Context& ctx, const MigrationStatsRecord& r);
  Result<std::vector<MigrationStatsRecord>> GetMigrationStats(const Context& ctx, const std::string& migration_id);

  // Schema plans.
  Result<> SavePlan(const Context& ctx, const std::vector<SchemaPlanRow>& rows);
  // Saves a new analysis of one collection in one transaction: `rows` as
  // SavePlan does (each marked seen), every other stored row of the
  // collection marked unseen, and the rows of `unplanned` fields (seen, but
  // given no row: keys of a map-like document, fields past the target's
  // width) removed unless the user overrode them.
  Result<> SaveCollectionPlan(const Context& ctx, const std::string& project_id, const std::string& collection,
                              const std::vector<SchemaPlanRow>& rows, const std::vector<std::string>& unplanned);
  // Replaces the whole plan of every collection named in `rows` with them,
  // in one transaction (an imported plan).
  Result<> ReplacePlans(const Context& ctx, const std::string& project_id, const std::vector<SchemaPlanRow>& rows);
  Result<> OverridePlan(const Context& ctx, const std::string& project_id, const std::string& collection,
                        const std::string& field_name, const SchemaPlanRow& updates);
  Result<std::vector<SchemaPlanRow>> GetPlan(const Context& ctx, const std::string& project_id,
                                             const std::string& collection);
  Result<std::vector<SchemaPlanRow>> GetPlanForProject(const Context& ctx, const std::string& project_id);
  Result<std::vector<std::string>> ListPlanCollections(const Context& ctx, const std::string& project_id);
  Result<> DeletePlan(const Context& ctx, const std::string& project_id, const std::string& collection);
  Result<> DeleteAllPlans(const Context& ctx, const std::string& project_id);

 private:
  MetaDB(std::unique_ptr<clients::sqlite::Pool> pool, std::string path)
      : pool_(std::move(pool)), path_(std::move(path)) {}
  std::unique_ptr<clients::sqlite::Pool> pool_;
  std::string path_;
};

}  // namespace tavrin::state
