#include "api/handlers/migrations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "adapters/records_json.h"
#include "api/handlers/validate.h"
#include "engine/precheck.h"
#include "core/secrets.h"
#include "core/json.h"
#include "core/uuid.h"

namespace tavrin::api {

using adapters::Migration;
using adapters::TransferConfig;
using json::Json;

namespace {

// How long deleting a running migration waits for its run to wind down after
// the cancel, so that no late progress write of the run outlives the delete.
constexpr auto kDeleteWaitForRun = std::chrono::seconds(30);

// Applies the overrides of a start request to the run's copy of the settings.
// A missing, empty or malformed body is no override; a key holding a value of
// the wrong JSON type is ignored and the other keys still apply.
void applyOverrides(const std::string& body, TransferConfig& tc) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return;
  const Json& j = *parsed;
  auto flag = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto positive = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return;
    const auto v = it->get<int64_t>();
    if (v > 0) out = v;
  };
  flag("recreate_schema", tc.recreate_schema);
  flag("truncate", tc.truncate);
  flag("data_only", tc.data_only);
  flag("schema_only", tc.schema_only);
  positive("batch_size", tc.batch_size);
  positive("table_workers", tc.table_workers);
  positive("segment_workers", tc.segment_workers);
  flag("offset_fallback", tc.offset_fallback);
  flag("bulk_copy", tc.bulk_copy);
  flag("accurate_counts", tc.accurate_counts);
  flag("async_pipeline", tc.async_pipeline);
  flag("validate", tc.validate);
  flag("snapshot", tc.snapshot);
  if (auto it = j.find("tables"); it != j.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> tables;
    for (const auto& t : *it) {
      if (!t.is_string()) return;
      tables.push_back(t.get<std::string>());
    }
    tc.tables = std::move(tables);
  }
}

Json statsRecordJSON(const state::MigrationStatsRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["migration_id"] = r.migration_id;
  j["timestamp"] = FormatRFC3339(r.timestamp);
  j["elapsed_secs"] = r.elapsed_secs;
  j["phase"] = r.phase;
  j["rows_total"] = r.rows_total;
  j["rows_transferred"] = r.rows_transferred;
  j["rate_per_sec"] = r.rate_per_sec;
  j["read_rate"] = r.read_rate;
  j["write_rate"] = r.write_rate;
  j["tables_total"] = r.tables_total;
  j["tables_done"] = r.tables_done;
  j["tables_failed"] = r.tables_failed;
  j["tasks"] = r.tasks;
  j["mem_alloc_mb"] = r.mem_alloc_mb;
  j["mem_sys_mb"] = r.mem_sys_mb;
  j["cpu_percent"] = r.cpu_percent;
  return j;
}

// Adds the project's other tables to a run's statistics, sorted by name, and
// recomputes the row totals over all of them.
void mergeProjectTables(stats::StatsSnapshot& snap, const std::vector<state::ProjectTableStatus>& tables) {
  // The run's own details win: a table the snapshot already lists is not replaced by its stored
  // row.
  std::set<std::string> seen;
  for (const auto& d : snap.table_details) seen.insert(d.name);
  for (const auto& t : tables) {
    if (seen.contains(t.table_name)) continue;
    stats::TableDetail d;
    d.name = t.table_name;
    // The stored status and row count belong to the table's latest migration, so they are taken
    // only when that is this run. Otherwise the table shows as pending, and the count another run
    // left is not credited to this one.
    if (t.last_migration_id == snap.migration_id) {
      d.status = t.status;
      d.transferred = t.rows_transferred;
    } else {
      d.status = "pending";
    }
    d.total = t.rows_total;
    snap.table_details.push_back(std::move(d));
  }
  std::sort(snap.table_details.begin(), snap.table_details.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // The snapshot's own sums are discarded. A table of the run at 40 of 100 rows and one added from
  // the store at 50 of 50 give 90 of 150.
  snap.rows.total = 0;
  snap.rows.transferred = 0;
  for (const auto& d : snap.table_details) {
    snap.rows.total += d.total;
    snap.rows.transferred += d.transferred;
  }
}

// A table's progress as the statistics show it: "done" for a finished table,
// its time when the store knows when it started and ended.
stats::TableDetail storedDetail(const adapters::TableProgress& t) {
  stats::TableDetail d;
  d.name = t.table_name;
  d.status = t.status == adapters::kStatusCompleted ? "done" : t.status;
  d.transferred = t.rows_transferred;
  d.total = t.rows_total;
  d.values_changed = t.values_changed;
  if (t.started_at && t.completed_at) d.seconds = t.completed_at->SecondsSince(*t.started_at);
  return d;
}

// The migration's running time so far: as kept when its last run ended, or
// (a run the service did not see end) its last stored sample.
double storedElapsed(state::MetaDB& db, const Migration& m) {
  double elapsed = m.elapsed_seconds;
  if (auto rows = db.GetMigrationStats(Request::StoreCtx(), m.id); rows && !rows->empty())
    elapsed = std::max(elapsed, rows->back().elapsed_secs);
  return elapsed;
}

// What a resumed run continues from.
stats::RunSeed resumeSeed(state::MetaDB& db, const Migration& m) {
  stats::RunSeed seed;
  seed.started_at = m.started_at.value_or(m.created_at);
  seed.elapsed_seconds = storedElapsed(db, m);
  seed.paused_seconds = m.paused_seconds;
  if (auto tables = db.GetTableProgress(Request::StoreCtx(), m.id))
    for (const auto& t : *tables) seed.tables.push_back(storedDetail(t));
  return seed;
}

// The statistics of a migration no run of this service follows (it ran before
// a restart): its record, its tables and its settings as stored.
Result<stats::StatsSnapshot> storedSnapshot(state::MetaDB& db, const std::string& id) {
  auto m = db.GetMigration(Request::StoreCtx(), id);
  if (!m) return Unexpected(m.error());
  stats::StatsSnapshot s;
  s.from_store = true;
  s.migration_id = m->id;
  s.project_id = m->project_id;
  s.phase = m->status == adapters::kStatusCompleted ? "complete" : m->status;
  s.started_at = m->started_at.value_or(m->created_at);
  s.elapsed_seconds = storedElapsed(db, *m);
  if (s.elapsed_seconds == 0 && m->started_at && m->completed_at)
    s.elapsed_seconds = m->completed_at->SecondsSince(*m->started_at);
  s.paused_seconds = m->paused_seconds;
  if (auto run = db.GetRunState(Request::StoreCtx(), id); run && run->transfer_config) {
    const auto& tc = *run->transfer_config;
    s.config = {tc.EffectiveBatchSize(), tc.EffectiveTableWorkers(), tc.segment_workers < 1 ? 1 : tc.segment_workers};
  }
  auto tables = db.GetTableProgress(Request::StoreCtx(), id);
  if (!tables) return Unexpected(tables.error());
  for (const auto& t : *tables) {
    s.table_details.push_back(storedDetail(t));
    const auto& d = s.table_details.back();
    ++s.tables.total;
    if (d.status == "done") ++s.tables.completed;
    else if (d.status == adapters::kStatusFailed) ++s.tables.failed;
    else if (d.status == adapters::kStatusInProgress) ++s.tables.in_progress;
    s.rows.total += d.total;
    s.rows.transferred += d.transferred;
  }
  s.tables.pending = s.tables.total - s.tables.completed - s.tables.failed - s.tables.in_progress;
  if (s.elapsed_seconds > 0) s.rows.rate_per_second = static_cast<double>(s.rows.transferred) / s.elapsed_seconds;
  if (!m->error.empty()) s.errors.push_back(m->error);
  return s;
}

}  // namespace

// --- RunTasks ----------------------------------------------------------------

struct RunTasks::Task {
  // Must be joined before the Task is destroyed, since destroying a joinable std::thread
  // terminates the process.
  std::thread thread;
  // Set as the thread's last step, so joining a task that shows true waits for little more than
  // the thread's exit.
  std::atomic<bool> done{false};
};

// Blocks until the remaining tasks return by themselves; nothing here cancels them.
RunTasks::~RunTasks() { JoinAll(); }

void RunTasks::Start(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  // The raw pointer stays valid because the Task is held by `task`, then by tasks_, and at last by
  // the list that joins its thread.
  task->thread = std::thread([t = task.get(), fn = std::move(fn)] {
    fn();
    t->done = true;
  });
  std::vector<std::shared_ptr<Task>> finished;
  {
    std::lock_guard lock(mu_);
    // Unfinished tasks move to the front and keep their order; the rest are taken out for joining,
    // so tasks_ does not grow with each run ever started. The new task is added after the split
    // and is therefore not joined here, even if it is already done. One that finishes just after
    // being tested waits for the next Start or JoinAll.
    auto split = std::stable_partition(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->done; });
    finished.assign(std::make_move_iterator(split), std::make_move_iterator(tasks_.end()));
    tasks_.erase(split, tasks_.end());
    tasks_.push_back(task);
  }
  // Joined after mu_ is released, so other callers are not held up.
  for (auto& t : finished) t->thread.join();
}

void RunTasks::JoinAll() {
  std::vector<std::shared_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    // The swap leaves an empty list behind, so no other call can join the same threads, and the
    // possibly long joins run without mu_. A task started after the swap is not waited for.
    all.swap(tasks_);
  }
  for (auto& t : all) t->thread.join();
}

// --- ProjectTablesCache ------------------------------------------------------

std::shared_ptr<const ProjectTablesCache::Tables> ProjectTablesCache::Get(state::MetaDB* db,
                                                                          const std::string& project_id) {
  // A fresh list is returned at once, and so is a stale one that another call is already
  // refreshing. Otherwise this call reads the store itself, with mu_ released during the read.
  // While no list is kept yet, concurrent callers do not wait for each other: each makes its own
  // read.
  std::shared_ptr<const Tables> cached;
  {
    std::lock_guard lock(mu_);
    Entry& e = entries_[project_id];
    const bool fresh = e.tables && std::chrono::steady_clock::now() - e.read_at < max_age_;
    if (fresh || (e.tables && e.refreshing)) return e.tables;
    cached = e.tables;
    e.refreshing = true;
  }
  // One short read, made without watching the connection: this endpoint must
  // stay cheap.
  auto read = db->GetProjectTables(Context::Background(), project_id);
  // The entry is looked up again because the lock was released in between. `refreshing` is cleared
  // before the outcome is examined: if a failed read left it set, later calls would go on serving
  // the stale list.
  std::lock_guard lock(mu_);
  Entry& e = entries_[project_id];
  e.refreshing = false;
  // A failed read falls back to the older list, which is null when none was kept; callers must
  // check for that.
  if (!read) return cached;
  // An empty list is not kept: the run registers its tables just after it
  // starts, and the first answers must not hide them for a whole `max_age`.
  if (read->empty()) return std::make_shared<const Tables>();
  // The pointer is replaced and the old list is not modified, so a caller still reading that list
  // is not disturbed.
  e.tables = std::make_shared<const Tables>(std::move(*read));
  e.read_at = std::chrono::steady_clock::now();
  return e.tables;
}

// --- StatsSaverAdapter -------------------------------------------------------

Result<> StatsSaverAdapter::SaveMigrationStats(const Context& ctx, const stats::StatsRecord& r) {
  // The collector and the store have separate record types, so a field added to both must be
  // copied here as well, or it will not reach the statistics history.
  state::MigrationStatsRecord rec;
  rec.migration_id = r.migration_id;
  rec.timestamp = r.timestamp;
  rec.elapsed_secs = r.elapsed_secs;
  rec.phase = r.phase;
  rec.rows_total = r.rows_total;
  rec.rows_transferred = r.rows_transferred;
  rec.rate_per_sec = r.rate_per_sec;
  rec.read_rate = r.read_rate;
  rec.write_rate = r.write_rate;
  rec.tables_total = r.tables_total;
  rec.tables_done = r.tables_done;
  rec.tables_failed = r.tables_failed;
  rec.tasks = r.tasks;
  rec.mem_alloc_mb = r.mem_alloc_mb;
  rec.mem_sys_mb = r.mem_sys_mb;
  rec.cpu_percent = r.cpu_percent;
  return db_->SaveMigrationStats(ctx, rec);
}

// --- MigrationsHandler -------------------------------------------------------

std::shared_ptr<engine::Engine> MigrationsHandler::findEngine(const std::string& id) {
  // The shared pointer is copied under the lock, so the engine stays alive for the caller even if
  // the run ends and its entry is erased right after. Null means the table holds no live run with
  // this id.
  std::lock_guard lock(table_.mu);
  auto it = table_.engines.find(id);
  return it == table_.engines.end() ? nullptr : it->second;
}

// An empty function, which tests false, means no run with this id can be cancelled. The result is
// called after the lock is released.
CancelFunc MigrationsHandler::findCancel(const std::string& id) {
  std::lock_guard lock(table_.mu);
  auto it = table_.cancels.find(id);
  return it == table_.cancels.end() ? CancelFunc() : it->second;
}

void MigrationsHandler::StartMigration(Request& req, Response& res) { startRun(req, res, "migrate"); }

// Goes through the same checks, record and launch as a migration. The kind is what makes launch
// switch the engine to verify only.
void MigrationsHandler::StartVerification(Request& req, Response& res) { startRun(req, res, "verify"); }

bool MigrationsHandler::refuseWhileRunning(const std::string& project_id, Response& res) {
  auto existing = db_->ListMigrations(Request::StoreCtx(), project_id);
  if (!existing) {
    writeError(res, ErrorKind::kInternal, existing.error().message());
    return true;
  }
  for (const auto& other : *existing) {
    if (other.status == adapters::kStatusPending || other.status == adapters::kStatusInProgress) {
      writeError(res, ErrorKind::kConflict, "migration " + other.id + " is already " + other.status +
                               " for this project — follow it with 'tavrin migrate --status' or stop it with "
                               "'tavrin migrate --cancel'");
      return true;
    }
  }
  return false;
}

void MigrationsHandler::startRun(Request& req, Response& res, const std::string& kind) {
  auto project = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!project) return writeError(res, ErrorKind::kNotFound, "project not found");
  adapters::Project p = std::move(*project);
  applyOverrides(req.body, p.transfer_config);
  if (auto r = CheckTransferLimits(p.transfer_config); !r) return writeError(res, r.error());
  for (const auto& [side, config] : {std::pair{"source_config", &p.source_config}, {"target_config", &p.target_config}}) {
    if (auto r = GuardStateFile(*db_, registry::Connection(*config), side); !r) return writeError(res, r.error());
  }
  {
    // A project that is busy is said first; the check below reaches its databases.
    std::lock_guard start(start_mu_);
    if (refuseWhileRunning(p.id, res)) return;
  }
  // What the run would refuse at once (a table that is not there, a bulk copy
  // into tables that hold rows) costs no migration.
  if (kind == "migrate") {
    if (auto r = engine::CheckStart(req.ctx(), p); !r) return writeError(res, r.error());
  }

  Migration m;
  {
    std::lock_guard start(start_mu_);
    if (refuseWhileRunning(p.id, res)) return;
    auto id = NewUUID();
    if (!id) return writeError(res, ErrorKind::kInternal, "new migration id: " + id.error().message());
    m.id = *id;
    m.project_id = p.id;
    m.status = adapters::kStatusPending;
    m.created_at = NowUTC();
    m.kind = kind;
    if (auto r = db_->CreateMigration(Request::StoreCtx(), m); !r)
      return writeError(res, ErrorKind::kInternal, r.error().message());
    // Kept with the migration for a resumed run, which must copy the same way.
    // A migration without them would never run: it goes again.
    if (auto r = db_->SetRunSettings(Request::StoreCtx(), m.id, p.transfer_config); !r) {
      if (auto d = db_->DeleteMigration(Request::StoreCtx(), m.id); !d)
        log_.Warn("migration.store_write_failed",
                  {{"migration_id", m.id}, {"write", "delete unstarted migration"}, {"error", d.error().message()}});
      return writeError(res, ErrorKind::kInternal, r.error().message());
    }
  }

  launch(p, m, std::nullopt);
  writeJSON(res, 201, adapters::ToJSON(m));
}

void MigrationsHandler::ResumeMigration(Request& req, Response& res) {
  const std::string id = req.Param("id");
  auto m = db_->GetMigration(Request::StoreCtx(), id);
  if (!m) return writeError(res, ErrorKind::kNotFound, "migration not found");
  auto project = db_->GetProject(Request::StoreCtx(), m->project_id);
  if (!project) return writeError(res, ErrorKind::kNotFound, "project not found");
  adapters::Project p = std::move(*project);
  auto run_state = db_->GetRunState(Request::StoreCtx(), id);
  if (!run_state) return writeError(res, ErrorKind::kInternal, run_state.error().message());
  {
    std::lock_guard start(start_mu_);
    if (m->status == adapters::kStatusCompleted)
      return writeError(res, ErrorKind::kConflict, "migration " + id + " is already completed");
    if (findEngine(id)) return writeError(res, ErrorKind::kConflict, "migration " + id + " is already running");
    if (m->status != adapters::kStatusFailed && m->status != adapters::kStatusPaused)
      return writeError(res, ErrorKind::kConflict, "migration " + id + " is " + m->status + ", not failed or paused");
    if (refuseWhileRunning(p.id, res)) return;
    // The run continues with the settings it started with; a migration
    // recorded without them takes the project's.
    if (run_state->transfer_config) p.transfer_config = *run_state->transfer_config;
    if (auto r = CheckTransferLimits(p.transfer_config); !r) return writeError(res, r.error());
    for (const auto& [side, config] : {std::pair{"source_config", &p.source_config}, {"target_config", &p.target_config}}) {
      if (auto r = GuardStateFile(*db_, registry::Connection(*config), side); !r)
        return writeError(res, r.error());
    }
    auto reopened = db_->ReopenMigration(Request::StoreCtx(), id);
    if (!reopened) return writeError(res, ErrorKind::kInternal, reopened.error().message());
    if (!*reopened) return writeError(res, ErrorKind::kConflict, "migration " + id + " is no longer failed or paused");
  }
  auto reopened = db_->GetMigration(Request::StoreCtx(), id);
  if (!reopened) return writeError(res, ErrorKind::kInternal, reopened.error().message());
  launch(p, *reopened, std::move(*run_state));
  writeJSON(res, 200, adapters::ToJSON(*reopened));
}

void MigrationsHandler::launch(const adapters::Project& p, const Migration& m, std::optional<state::RunState> resume_state) {
  auto events = std::make_shared<Channel<engine::ProgressEvent>>(engine::kEventQueueSize);
  auto pause = std::make_shared<Channel<engine::Signal>>(1);
  auto resume = std::make_shared<Channel<engine::Signal>>(1);
  // The service's logger scrubs every known password out of the driver
  // messages the engine and the collector log.
  Logger run_log = log_.With({{"migration_id", m.id}, {"project", p.name}, {"project_id", p.id}});
  auto eng = std::make_shared<engine::Engine>(m.id, p, db_, events, pause, resume, run_log);
  if (m.kind == "verify") eng->SetVerifyOnly();
  if (!page_holds_.empty()) eng->HoldPagesAt(page_holds_);
  const bool resumed = resume_state.has_value();
  if (resume_state) eng->SetResume(std::move(*resume_state));

  const auto& tc = p.transfer_config;
  stats::MigrationConfig cfg;
  cfg.batch_size = tc.EffectiveBatchSize();
  cfg.table_workers = tc.EffectiveTableWorkers();
  cfg.segment_workers = tc.segment_workers < 1 ? 1 : tc.segment_workers;
  auto collector = std::make_shared<stats::Collector>(m.id, p.id, events, cfg, run_log);
  run_log.Debug("migration.settings", {{"source_type", p.source_config.type},
                                       {"target_type", p.target_config.type},
                                       {"batch_size", cfg.batch_size},
                                       {"table_workers", cfg.table_workers},
                                       {"segment_workers", cfg.segment_workers},
                                       {"bulk_copy", tc.bulk_copy},
                                       {"async_pipeline", tc.async_pipeline},
                                       {"recreate_schema", tc.recreate_schema},
                                       {"truncate", tc.truncate}});

  auto [run_ctx, cancel] = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(table_.mu);
    table_.engines[m.id] = eng;
  }
  {
    std::lock_guard lock(table_.mu);
    table_.collectors[m.id] = collector;
  }
  {
    std::lock_guard lock(table_.mu);
    table_.cancels[m.id] = cancel;
  }

  run_log.Info(resumed ? "migration.continued" : "migration.started",
               {{"tables", tc.HasTableFilter() ? *tc.tables : std::vector<std::string>{"(all)"}},
                {"table_workers", cfg.table_workers},
                {"segment_workers", cfg.segment_workers},
                {"batch_size", cfg.batch_size},
                {"recreate_schema", tc.recreate_schema},
                {"truncate", tc.truncate},
                {"bulk_copy", tc.bulk_copy},
                {"data_only", tc.data_only}});

  // A resumed run goes on with the time and the tables of the runs before it.
  if (resumed) collector->Seed(resumeSeed(*db_, m));
  collector->SetSaver(std::make_shared<StatsSaverAdapter>(db_));
  collector->Start(run_ctx);

  tasks_.Start([&table = table_, db = db_, log = run_log, eng, collector, run_ctx, cancel, id = m.id] {
    // The run records its own outcome in the store, the event stream and the
    // log; its returned error has no other reader.
    auto ran = eng->Run(run_ctx);
    // The statistics end as the stored migration did (a cancelled run's own
    // error event may never reach them), and its time is kept with it. A run
    // cancelled before its outcome was stored (the cancel writes its own just
    // after) ends failed with the run's error.
    auto stored = db->GetMigration(Context::Background(), id);
    std::string status = stored ? stored->status : std::string();
    std::string error = stored ? stored->error : std::string();
    if (status != adapters::kStatusCompleted && status != adapters::kStatusFailed) {
      status = ran ? adapters::kStatusCompleted : adapters::kStatusFailed;
      if (!ran && error.empty()) error = ran.error().message();
    }
    collector->Finish(status, error);
    const auto last = collector->Snapshot();
    if (auto r = db->SetRunTimes(Context::Background(), id, last.elapsed_seconds, last.paused_seconds); !r)
      log.Warn("migration.store_write_failed", {{"write", "run times"}, {"error", r.error().message()}});
    cancel();  // ends the collector's tasks after its last history row
    {
      std::lock_guard lock(table.mu);
      table.engines.erase(id);
    }
    {
      std::lock_guard lock(table.mu);
      table.cancels.erase(id);
    }
    table.ended.notify_all();
  });
}

void MigrationsHandler::ListMigrations(Request& req, Response& res) {
  auto list = db_->ListMigrations(Request::StoreCtx(), req.Param("id"));
  if (!list) return writeError(res, ErrorKind::kInternal, list.error().message());
  writeJSON(res, 200, adapters::ToJSONList(*list));
}

void MigrationsHandler::GetMigration(Request& req, Response& res) {
  auto m = db_->GetMigration(Request::StoreCtx(), req.Param("id"));
  if (!m) return writeError(res, ErrorKind::kNotFound, "migration not found");
  Json j = adapters::ToJSON(*m);
  auto checked = db_->GetVerifications(Request::StoreCtx(), m->id);
  if (!checked) return writeError(res, ErrorKind::kInternal, checked.error().message());
  if (!checked->empty()) j["verification"] = adapters::ToJSONList(*checked);
  // The tables whose copy wrote values other than as read, with how many.
  auto tables = db_->GetTableProgress(Request::StoreCtx(), m->id);
  if (!tables) return writeError(res, ErrorKind::kInternal, tables.error().message());
  Json changed = Json::object();
  for (const auto& t : *tables)
    if (t.values_changed > 0) changed[t.table_name] = t.values_changed;
  if (!changed.empty()) j["values_changed"] = std::move(changed);
  // What the run could not carry to the target, each said once.
  auto warnings = db_->GetMigrationWarnings(Request::StoreCtx(), m->id);
  if (!warnings) return writeError(res, ErrorKind::kInternal, warnings.error().message());
  if (!warnings->empty()) j["schema_warnings"] = *warnings;
  // What each run read the source as.
  auto snapshots = db_->GetRunSnapshots(Request::StoreCtx(), m->id);
  if (!snapshots) return writeError(res, ErrorKind::kInternal, snapshots.error().message());
  if (!snapshots->empty()) j["snapshots"] = adapters::ToJSONList(*snapshots);
  writeJSON(res, 200, j);
}

void MigrationsHandler::PatchMigration(Request& req, Response& res) {
  auto parsed = json::Parse(req.body);
  std::string action;
  if (!parsed || !parsed->is_object() || !json::Get(*parsed, "action", action))
    return writeError(res, ErrorKind::kInvalid, "invalid JSON");
  const std::string id = req.Param("id");
  auto eng = findEngine(id);
  if (!eng) return writeError(res, ErrorKind::kNotFound, "no active engine for migration");
  if (action == "pause") {
    eng->Pause();
    log_.Info("migration.paused", {{"migration_id", id}});
  } else if (action == "resume") {
    eng->Resume();
    log_.Info("migration.resumed", {{"migration_id", id}});
  } else if (action == "cancel") {
    if (auto cancel = findCancel(id)) cancel();
    // The engine's failure path records the cancellation as well, so a lost
    // write here is only worth a line in the log.
    if (auto r = db_->SetMigrationError(Request::StoreCtx(), id, "cancelled by user"); !r)
      log_.Warn("migration.store_write_failed",
                {{"migration_id", id}, {"write", "migration error"}, {"error", r.error().message()}});
    log_.Info("migration.cancelled", {{"migration_id", id}});
  } else {
    return writeError(res, ErrorKind::kInvalid, "action must be 'pause', 'resume', or 'cancel'");
  }
  writeEmpty(res, 202);
}

void MigrationsHandler::DeleteMigration(Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto cancel = findCancel(id)) {
    cancel();
    // Let the cancelled run end first: a progress write already under way would
    // otherwise land after the delete and leave rows of a deleted migration.
    std::unique_lock lock(table_.mu);
    table_.ended.wait_for(lock, kDeleteWaitForRun, [&] { return !table_.engines.contains(id); });
  }
  if (auto r = db_->DeleteMigration(Request::StoreCtx(), id); !r)
    return writeError(res, ErrorKind::kInternal, r.error().message());
  writeEmpty(res, 204);
}

// Cancels the project's live runs in one pass and only then waits, so they wind down side by side
// and share a single 30-second limit. The caller gets no result: an unreadable list or a run that
// outlasts the limit is logged.
void MigrationsHandler::StopProjectRuns(const std::string& project_id) {
  auto migrations = db_->ListMigrations(Request::StoreCtx(), project_id);
  if (!migrations) {
    log_.Warn("project.stop_runs", {{"project_id", project_id}, {"error", migrations.error().message()}});
    return;
  }
  std::vector<std::string> running;
  for (const auto& m : *migrations) {
    if (auto cancel = findCancel(m.id)) {
      cancel();
      running.push_back(m.id);
    }
  }
  if (running.empty()) return;
  log_.Debug("project.stopping_runs", {{"project_id", project_id}, {"migrations", running}});
  std::unique_lock lock(table_.mu);
  const bool ended = table_.ended.wait_for(lock, kDeleteWaitForRun, [&] {
    for (const auto& id : running)
      if (table_.engines.contains(id)) return false;
    return true;
  });
  // Released before logging, so that run threads and other requests need not wait for the log
  // write.
  lock.unlock();
  if (!ended) log_.Warn("project.stop_runs", {{"project_id", project_id}, {"error", "a cancelled run did not end in time"}});
}

void MigrationsHandler::GetStats(Request& req, Response& res) {
  const std::string id = req.Param("id");
  std::shared_ptr<stats::Collector> collector;
  {
    std::lock_guard lock(table_.mu);
    if (auto it = table_.collectors.find(id); it != table_.collectors.end()) collector = it->second;
  }
  stats::StatsSnapshot snap;
  if (collector) {
    snap = collector->Snapshot();
  } else {
    // After a restart of the service the statistics come from the store.
    auto stored = storedSnapshot(*db_, id);
    if (!stored) return writeError(res, ErrorKind::kNotFound, "no stats collector for migration");
    snap = std::move(*stored);
  }
  // The run's error texts quote driver messages as they came.
  for (auto& e : snap.errors) e = ScrubSecrets(std::move(e));
  for (auto& d : snap.table_details) d.error = ScrubSecrets(std::move(d.error));
  if (!snap.project_id.empty()) {
    auto tables = project_tables_.Get(db_, snap.project_id);
    if (tables && !tables->empty()) mergeProjectTables(snap, *tables);
  }
  writeJSON(res, 200, stats::ToJSON(snap));
}

void MigrationsHandler::GetStatsHistory(Request& req, Response& res) {
  auto rows = db_->GetMigrationStats(Request::StoreCtx(), req.Param("id"));
  if (!rows) return writeError(res, ErrorKind::kInternal, rows.error().message());
  if (rows->empty()) return writeJSON(res, 200, Json(nullptr));
  Json list = Json::array();
  for (const auto& r : *rows) list.push_back(statsRecordJSON(r));
  writeJSON(res, 200, list);
}

}  // namespace tavrin::api
