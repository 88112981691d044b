// Migration endpoints and live statistics. Starting a migration builds the
// engine and its statistics collector, joins them by the event channel and
// sets both running in the background; later requests reach them through the
// server's three maps (engines, collectors, cancel functions), all keyed by
// migration id and guarded by one mutex that is held only for each single map
// operation, never while calling the engine, the collector or the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "core/context.h"
#include "core/log.h"
#include "engine/engine.h"
#include "state/metadb.h"
#include "stats/collector.h"

namespace tavrin::api {

// The server's table of running migrations.
struct MigrationTable {
  std::mutex mu;
  std::condition_variable ended;  // notified (under mu) when a run leaves `engines`
  std::map<std::string, std::shared_ptr<engine::Engine>> engines;       // guarded by mu
  std::map<std::string, std::shared_ptr<stats::Collector>> collectors;  // guarded by mu
  std::map<std::string, CancelFunc> cancels;                            // guarded by mu
};

// Starts background run tasks and joins them: finished tasks when a new one
// starts, every task when the owner goes away (after cancelling the runs).
class RunTasks {
 public:
  ~RunTasks();
  void Start(std::function<void()> task);
  void JoinAll();

 private:
  struct Task;
  std::mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_;  // guarded by mu_
};

// The collector's history saver over the state store.
class StatsSaverAdapter : public stats::StatsSaver {
 public:
  explicit StatsSaverAdapter(state::MetaDB* db) : db_(db) {}
  Result<> SaveMigrationStats(const Context& ctx, const stats::StatsRecord& r) override;

 private:
  state::MetaDB* db_;
};

// The project table lists the statistics endpoint merges into every answer,
// read from the store at most once per `max_age` and project. The endpoint is
// polled by every client of a running migration; under the run's constant
// writes, many concurrent store reads would queue on SQLite's WAL read locks.
// One request refreshes an outdated entry while the others keep using it. The
// lists only grow when a run registers its tables, and the tables a run
// touches are in its own statistics already, so an answer up to `max_age` old
// shows the same merge.
class ProjectTablesCache {
 public:
  using Tables = std::vector<state::ProjectTableStatus>;
  explicit ProjectTablesCache(std::chrono::steady_clock::duration max_age) : max_age_(max_age) {}
  // The project's tables (nullptr when the read failed and nothing is cached).
  std::shared_ptr<const Tables> Get(state::MetaDB* db, const std::string& project_id);

 private:
  struct Entry {
    std::shared_ptr<const Tables> tables;
    std::chrono::steady_clock::time_point read_at;
    bool refreshing = false;
  };
  const std::chrono::steady_clock::duration max_age_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

class MigrationsHandler {
 public:
  MigrationsHandler(state::MetaDB* db, MigrationTable& table, RunTasks& tasks, Logger log)
      : db_(db), table_(table), tasks_(tasks), log_(std::move(log)) {}

  void StartMigration(Request& req, Response& res);   // POST /api/v1/projects/{id}/migrations
  // POST /api/v1/projects/{id}/verify: a run that compares source and target
  // without copying, answered and followed like a migration.
  void StartVerification(Request& req, Response& res);
  // POST /api/v1/migrations/{id}/resume: a failed or paused migration that no
  // engine runs continues under its own id, from what it had committed.
  void ResumeMigration(Request& req, Response& res);
  void ListMigrations(Request& req, Response& res);   // GET /api/v1/projects/{id}/migrations
  void GetMigration(Request& req, Response& res);     // GET /api/v1/migrations/{id}
  void PatchMigration(Request& req, Response& res);   // PATCH /api/v1/migrations/{id}
  void DeleteMigration(Request& req, Response& res);  // DELETE /api/v1/migrations/{id}
  void GetStats(Request& req, Response& res);         // GET /api/v1/migrations/{id}/stats
  void GetStatsHistory(Request& req, Response& res);  // GET /api/v1/migrations/{id}/stats/history

  // For tests only: every run started from now on holds at the pages the
  // files in `dir` name (see engine/page_holds.h).
  void HoldPagesAt(std::string dir) { page_holds_ = std::move(dir); }

  // Cancels every running migration of a project and waits (bounded) until
  // their runs have ended.
  void StopProjectRuns(const std::string& project_id);

 private:
  // Starts a run of `kind` ("migrate" or "verify") for the project in the path.
  void startRun(Request& req, Response& res, const std::string& kind);
  // Builds the run's engine and collector, registers them and starts both in
  // the background; with `resume_state`, the engine continues an earlier run.
  void launch(const adapters::Project& p, const adapters::Migration& m, std::optional<state::RunState> resume_state);
  // Answers 409 (or 500 when the store cannot tell) and returns true while a
  // migration of the project is pending or in progress. Called under start_mu_.
  bool refuseWhileRunning(const std::string& project_id, Response& res);
  std::shared_ptr<engine::Engine> findEngine(const std::string& id);
  CancelFunc findCancel(const std::string& id);

  state::MetaDB* db_;
  MigrationTable& table_;
  RunTasks& tasks_;
  Logger log_;
  ProjectTablesCache project_tables_{std::chrono::seconds(1)};
  std::string page_holds_;  // set before serving, by tests only
  // Serialises the "already running" check with the creation of the new
  // migration, so two concurrent starts of one project cannot both pass.
  std::mutex start_mu_;
};

}  // namespace tavrin::api
