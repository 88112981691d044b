#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "adapters/table_names.h"
#include "adapters/tuning.h"
#include "adapters/types.h"
#include "core/first_error.h"
#include "core/strings.h"
#include "core/thread.h"
#include "engine/internal.h"
#include "engine/verify.h"

#include "registry/registry.h"

namespace tavrin::engine {

namespace {

// Runs a callable when the scope ends, on every way out.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { f_(); }

 private:
  F f_;
};

const char* kMongoSegmentWorkers =
    "--segment-workers is not supported for MongoDB sources (use --table-workers instead)";
const char* kNoSchemaPlan = "no schema plan found \xE2\x80\x94 run 'tavrin project analyze' first";

// Runs `body` on up to `count` worker threads, no more than there are `jobs`
// for. When the system refuses a thread, no further one is started and `drain`
// empties the work queue, so that the workers already running stop after
// their current job; the refusal is returned once they have all ended.
template <class Body, class Drain>
Result<> runWorkers(std::string_view what, int64_t count, size_t jobs, const Body& body, const Drain& drain) {
  const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(jobs));
  std::optional<Error> refused;
  {
    std::vector<std::jthread> workers;
    for (int64_t i = 0; i < n; ++i) {
      auto started = StartThread(fmt::format("{} {} of {}", what, i + 1, n), body);
      if (!started) {
        refused = std::move(started.error());
        drain();
        break;
      }
      workers.push_back(std::move(*started));
    }
  }  // joined here
  if (refused) return Unexpected(std::move(*refused));
  return {};
}

// Source tables counted at once before a run.
constexpr int64_t kCountWorkers = 4;

bool hasPostSchemaWork(const adapters::TableSchema& t) {
  return !t.indexes.empty() || !t.foreign_keys.empty() || !t.checks.empty();
}

}  // namespace

Engine::Engine(std::string migration_id, adapters::Project project, state::MetaDB* db,
               std::shared_ptr<Channel<ProgressEvent>> events, std::shared_ptr<Channel<Signal>> pause,
               std::shared_ptr<Channel<Signal>> resume, Logger log)
    : migration_id_(std::move(migration_id)),
      project_(std::move(project)),
      db_(db),
      events_(std::move(events)),
      pause_(std::move(pause)),
      resume_(std::move(resume)),
      log_(std::move(log)),
      factory_{[](const std::string& type) { return registry::NewSource(type); },
               [](const std::string& type) { return registry::NewTarget(type); }} {}

Engine::~Engine() { disconnect(); }

void Engine::Pause() { pause_->TrySend(Signal{}); }
void Engine::Resume() { resume_->TrySend(Signal{}); }

ProgressEvent Engine::event(const char* kind, std::string table) const {
  ProgressEvent ev;
  ev.migration_id = migration_id_;
  ev.kind = kind;
  ev.table_name = std::move(table);
  ev.timestamp = Now();
  return ev;
}

void Engine::emit(ProgressEvent ev) {
  if (ev.kind == kEventBatch || events_stalled_.load(std::memory_order_relaxed)) {
    events_->TrySend(std::move(ev));
    return;
  }
  if (!events_->SendWithin(kEventWait, std::move(ev)) && !events_->closed())
    events_stalled_.store(true, std::memory_order_relaxed);
}

void Engine::noteUnrecorded(const Result<>& r, std::string_view write, const std::string& table) const {
  if (r) return;
  std::vector<LogAttr> attrs{{"write", std::string(write)}};
  if (!table.empty()) attrs.emplace_back("table", table);
  attrs.emplace_back("error", r.error().message());
  // Once the run is cancelled every store call fails by design; those failures
  // are expected and only worth a debug line.
  log_.Log(r.error().cancelled() ? LogLevel::kDebug : LogLevel::kWarn, "migration.store_write_failed",
           std::move(attrs));
}

Error Engine::fail(const Context& ctx, Error err) {
  noteUnrecorded(db_->SetMigrationError(ctx, migration_id_, err.message()), "migration error");
  auto ev = event(kEventError);
  ev.err = err;
  emit(std::move(ev));
  return err;
}

Result<> Engine::Run(const Context& ctx) {
  Finally close_events([this] { events_->Close(); });
  // Runs before the events are closed: declared after close_events.
  Finally close_adapters([this] { disconnect(); });
  if (auto r = connect(ctx); !r) return Unexpected(fail(ctx, std::move(r.error())));
  auto r = runPhases(ctx);
  log_.Info("migration.rows_written", {{"rows_written", RowsWritten()}, {"resumed", resuming_}});
  return r;
}

Result<> Engine::connect(const Context& ctx) {
  const auto& transfer = project_.transfer_config;
  auto source = factory_.source(project_.source_config.type);
  if (!source) return Wrap(std::move(source.error()), "source adapter");
  if (auto r = (*source)->Connect(ctx, project_.source_config); !r)
    return Wrap(std::move(r.error()), "connect source");
  // Kept at once so that every later failure closes it.
  source_ = std::move(*source);

  source_caps_ = source_->Capabilities();
  if (auto* planned = source_caps_.plan) {
    if (transfer.segment_workers > 1) return Fail(ErrorKind::kInvalid, "{}", kMongoSegmentWorkers);
    auto plan = db_->GetPlanForProject(ctx, project_.id);
    if (!plan) return Wrap(std::move(plan.error()), "load schema plan");
    if (plan->empty()) return Fail(ErrorKind::kInvalid, "{}", kNoSchemaPlan);
    if (auto r = planned->SetPlan(*plan); !r) return Wrap(std::move(r.error()), "set schema plan");
  }
  if (source_caps_.count_estimates && transfer.accurate_counts) source_caps_.count_estimates->CountExactly();

  auto target = factory_.target(project_.target_config.type);
  if (!target) return Wrap(std::move(target.error()), "target adapter");
  if (auto r = (*target)->Connect(ctx, project_.target_config); !r)
    return Wrap(std::move(r.error()), "connect target");
  target_ = std::move(*target);
  target_caps_ = target_->Capabilities();
  return {};
}

void Engine::disconnect() {
  // A failed Close loses nothing of the run's work: it is only worth a line.
  auto closed = [this](Result<> r, const char* side) {
    if (!r) log_.Warn("migration.close_failed", {{"side", side}, {"error", r.error().message()}});
  };
  if (source_) {
    closed(source_->Close(), "source");
    source_.reset();
  }
  if (target_) {
    closed(target_->Close(), "target");
    target_.reset();
  }
}

Result<> Engine::runPhases(const Context& ctx) {
  const auto& transfer = project_.transfer_config;
  if (auto r = db_->SetMigrationStatus(ctx, migration_id_, adapters::kStatusInProgress); !r)
    return Unexpected(fail(ctx, std::move(r.error())));

  auto listed = source_->ListTables(ctx);
  if (!listed) return Unexpected(fail(ctx, std::move(listed.error()).Wrap("list source tables")));

  std::vector<std::string> names;
  names.reserve(listed->size());
  for (const auto& t : *listed) names.push_back(t.name);
  noteUnrecorded(db_->RegisterProjectTables(ctx, project_.id, names), "project tables");

  std::vector<adapters::TableSchema> selected;
  if (transfer.HasTableFilter()) {
    const auto defaults = defaultSchemas();
    selected = internal::filterTables(*listed, *transfer.tables, defaults);
    auto missing = internal::missingRequestedTables(selected, *transfer.tables, defaults);
    if (!missing.empty())
      return Unexpected(
          fail(ctx, Error(ErrorKind::kNotFound, "tables not found in source: " + Join(missing, ", "))));
  } else {
    selected = std::move(*listed);
  }

  auto renamed = internal::targetTableNames(selected, fromPostgres(), toPostgres());
  if (!renamed) return Unexpected(fail(ctx, std::move(renamed.error())));
  target_names_ = std::move(*renamed);
  for (const auto& t : selected) {
    auto rules = ValueRulesFor(project_.source_config.type, project_.target_config.type, t);
    if (!rules.empty()) value_rules_.emplace(t.name, std::move(rules));
    values_changed_.try_emplace(t.name, 0);
  }

  // Tables are counted many to a statement where the source can, and the rest
  // a few at a time: over many small tables the round trips, not the scans,
  // take the time. A table whose count fails has none.
  std::vector<std::optional<int64_t>> counted(selected.size());
  auto count = [&] {
    if (auto* counter = source_caps_.table_counts) {
      std::vector<std::string> names;
      for (const auto& t : selected) names.push_back(t.name);
      const auto all = counter->CountTables(ctx, names);
      for (size_t i = 0; i < selected.size(); ++i)
        if (auto it = all.find(selected[i].name); it != all.end()) counted[i] = it->second;
    }
    std::atomic<size_t> next{0};
    auto one = [&] {
      for (size_t i = next++; i < selected.size(); i = next++)
        if (!counted[i])
          if (auto n = source_->GetRowCount(ctx, selected[i].name)) counted[i] = *n;
    };
    if (!runWorkers("table counter", kCountWorkers, selected.size(), one, [] {})) one();  // the rest, in line
  };
  const bool creates = !verify_only_ && schemaPhaseRuns();
  auto announce = [&] {
    auto start = event(kEventMigrationStart);
    for (size_t i = 0; i < selected.size(); ++i) {
      start.table_names.push_back(selected[i].name);
      if (counted[i]) start.table_counts[selected[i].name] = *counted[i];
    }
    // The transfers start from these counts instead of counting each table again.
    counts_ = start.table_counts;
    start.table_schemas = selected;
    emit(std::move(start));
    if (creates) emit(event(kEventSchemaPhase));
  };
  // The source counts its rows while the target's tables are created: on a
  // large database the counts take seconds that the definitions need not wait
  // for. The rows wait for both.
  std::optional<std::jthread> counting;
  if (creates) {
    if (auto started = StartThread("table counter", [&] {
          count();
          announce();
        }))
      counting = std::move(*started);
  }
  if (!counting) {
    count();
    announce();
  }
  auto counted_in = [&] {
    if (counting && counting->joinable()) counting->join();
  };

  auto r = verify_only_ ? verifyPhase(ctx, selected) : copyPhases(ctx, selected, counted_in);
  counted_in();  // the run's error follows its start
  if (!r) return Unexpected(fail(ctx, std::move(r.error())));

  // A failure here leaves the row as it was and emits nothing: the run did its
  // work, only its final status could not be recorded.
  if (auto r = db_->SetMigrationStatus(ctx, migration_id_, adapters::kStatusCompleted); !r) return r;
  emit(event(kEventComplete));
  return {};
}

bool Engine::schemaPhaseRuns() const {
  const auto& transfer = project_.transfer_config;
  // A resumed run skips the phases its migration finished before.
  const bool schema_done = resuming_ && !resume_state_.stage.empty();
  return !transfer.data_only && !transfer.truncate && !schema_done;
}

Result<> Engine::copyPhases(const Context& ctx, const std::vector<adapters::TableSchema>& selected,
                            const std::function<void()>& counted_in) {
  const auto& transfer = project_.transfer_config;
  const bool schema_phase = !transfer.data_only && !transfer.truncate;
  // The tables as the target creates them: types, defaults and checks in the
  // target's spelling. The source's schemas stay what the rows are read by.
  const std::vector<adapters::TableSchema> created = schema_phase ? targetSchemas(ctx, selected) : selected;
  // A resumed run skips the phases its migration finished before.
  const bool schema_done = resuming_ && !resume_state_.stage.empty();
  const bool data_done = resuming_ && resume_state_.stage == state::kStagePostSchema;
  bool native = schema_done && resume_state_.native_schema;
  if (schema_phase && !schema_done) {
    auto r = schemaPhase(ctx, created, native);
    takeTargetNotes(ctx);
    counted_in();
    if (!r) return r;
  }
  if (!schema_done) {
    // Must be recorded before any row is written: a resume that found no
    // stage would run the schema phase again, which may drop tables that then
    // hold this migration's rows.
    if (auto r = db_->SetRunStage(ctx, migration_id_, state::kStageData, native); !r)
      return r;
  }
  if (!transfer.schema_only && !data_done) {
    if (auto r = dataPhase(ctx, selected); !r) return r;
    if (auto r = setCounters(ctx, selected); !r) return r;
  }
  if (!data_done) {
    // Lost, it only makes a resume pass over the finished tables again.
    noteUnrecorded(db_->SetRunStage(ctx, migration_id_, state::kStagePostSchema, native), "run stage");
  }
  if (schema_phase) {
    if (auto r = postSchemaPhase(ctx, created, native); !r) return r;
    if (!native) {
      createViews(ctx);
      createSchemaObjects(ctx, selected);
    }
  }
  if (transfer.validate && !transfer.schema_only) {
    if (auto r = verifyPhase(ctx, selected); !r) return r;
  }
  return {};
}

std::vector<adapters::TableSchema> Engine::targetSchemas(const Context& ctx,
                                                         const std::vector<adapters::TableSchema>& tables) {
  std::vector<adapters::TableSchema> out;
  out.reserve(tables.size());
  for (const auto& t : tables) {
    std::vector<std::string> warnings;
    out.push_back(adapters::PlannedTable(t, project_.source_config.type, project_.target_config.type, warnings));
    for (const auto& w : warnings) notCarried(ctx, {{"table", t.name}}, w);
  }
  const auto from = adapters::EngineOf(project_.source_config.type), to = adapters::EngineOf(project_.target_config.type);
  if (from && to && from != to) adapters::AlignForeignKeyText(out, *to);
  return out;
}

void Engine::notCarried(const Context& ctx, std::vector<LogAttr> attrs, const std::string& warning) {
  {
    std::lock_guard lock(warned_mu_);
    if (!warned_.insert(warning).second) return;
  }
  attrs.emplace_back("warning", warning);
  log_.Warn("schema.not_carried", std::move(attrs));
  noteUnrecorded(db_->AddMigrationWarning(ctx, migration_id_, warning), "migration warning");
}

void Engine::takeTargetNotes(const Context& ctx) {
  if (auto* notes = target_caps_.schema_notes)
    for (const auto& n : notes->TakeSchemaNotes()) notCarried(ctx, {}, n);
}

std::vector<std::string> Engine::defaultSchemas() const {
  const auto engine = adapters::EngineOf(project_.source_config.type);
  if (!engine) return {};
  switch (*engine) {
    case adapters::SqlEngine::kPostgres: return {"public"};
    case adapters::SqlEngine::kMysql: return {project_.source_config.database};
    case adapters::SqlEngine::kSqlite: return {"main"};
  }
  return {};
}

bool Engine::fromPostgres() const {
  return adapters::EngineOf(project_.source_config.type) == adapters::SqlEngine::kPostgres;
}

bool Engine::toPostgres() const {
  return adapters::EngineOf(project_.target_config.type) == adapters::SqlEngine::kPostgres;
}

Result<int64_t> Engine::conformValues(const std::string& table, adapters::Batch& batch) {
  auto it = value_rules_.find(table);
  if (it == value_rules_.end()) return 0;
  auto changed = ApplyValueRules(it->second, table, batch);
  if (!changed) return Unexpected(std::move(changed.error()));
  int64_t total = 0;
  for (size_t k = 0; k < changed->size(); ++k) {
    if ((*changed)[k] == 0) continue;
    total += (*changed)[k];
    values_changed_.at(table).fetch_add((*changed)[k], std::memory_order_relaxed);
    const ColumnValueRule& rule = it->second.columns[k];
    std::lock_guard lock(logged_mu_);
    if (logged_changes_.emplace(table, rule.column).second)
      log_.Warn("values.changed",
                {{"table", table}, {"column", rule.column}, {"change", std::string(ChangedValuesText(rule.rule))}});
  }
  return total;
}

void Engine::uncountChanges(const std::string& table, int64_t n) {
  if (auto it = values_changed_.find(table); it != values_changed_.end() && n > 0)
    it->second.fetch_sub(n, std::memory_order_relaxed);
}

int64_t Engine::valuesChanged(const std::string& table) const {
  auto it = values_changed_.find(table);
  return it == values_changed_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

const std::string& Engine::targetTable(const std::string& table) const {
  auto it = target_names_.find(table);
  return it == target_names_.end() ? table : it->second;
}

Result<> Engine::setCounters(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  auto* counters = target_caps_.key_counters;
  if (!counters) return {};
  // Between two PostgreSQL databases every sequence takes the source's value,
  // also those no key column draws from.
  if (auto* lister = source_caps_.sequences; lister && toPostgres()) {
    auto sequences = lister->ListSequences(ctx);
    if (!sequences) return Unexpected(std::move(sequences.error()));
    if (auto r = counters->SetSequences(ctx, *sequences); !r) return r;
  }
  for (const auto& t : tables)
    if (auto r = counters->SetCountersPastKeys(ctx, targetTable(t.name)); !r) return r;
  return {};
}

Result<> Engine::schemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables, bool& native) {
  const auto& transfer = project_.transfer_config;
  // Recreating drops the selected tables first, with what depends on them on
  // the target; the first drop that fails ends the run, so nothing is created
  // over a table that is still there.
  if (transfer.recreate_schema) {
    for (const auto& t : tables)
      if (auto r = target_->DropTable(ctx, t.name); !r) return Wrap(std::move(r.error()), "drop table {}", t.name);
  }
  if (auto* copier = target_caps_.native_schema; copier && source_caps_.native_connection) {
    auto used = copier->CopySchemaBeforeData(ctx, *source_caps_.native_connection);
    if (!used) return Unexpected(std::move(used.error()));
    native = *used;
  }
  if (native) return {};
  // Tables the target had before this run are never removed; those this run
  // creates are, when a later one cannot be created.
  std::set<std::string> existing;
  auto listed = target_->ListTables(ctx);
  if (listed)
    for (const auto& t : *listed) existing.insert(t.name);
  std::vector<std::string> made;
  for (const auto& t : tables) {
    // The target's error names the table, the column and the statement.
    if (auto r = target_->CreateTable(ctx, t); !r) {
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (auto dropped = target_->DropTable(ctx, *it); !dropped)
          log_.Warn("schema.cleanup_failed", {{"table", *it}, {"error", dropped.error().message()}});
      }
      return r;
    }
    if (listed && !existing.contains(t.name)) made.push_back(t.name);
  }
  return {};
}

Result<> Engine::dataPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  const auto& transfer = project_.transfer_config;
  auto progress = db_->GetTableProgress(ctx, migration_id_);
  if (!progress) return Unexpected(std::move(progress.error()));
  std::unordered_set<std::string> done, started;
  for (const auto& p : *progress) {
    started.insert(p.table_name);
    if (p.status == adapters::kStatusCompleted) done.insert(p.table_name);
  }

  if (transfer.truncate && !transfer.recreate_schema) {
    // Tables an earlier run of this migration started hold its committed
    // rows; they continue where they stopped and are never emptied again.
    std::vector<std::string> names;
    for (const auto& t : tables)
      if (!done.contains(t.name) && !started.contains(t.name)) names.push_back(t.name);
    std::vector<std::string> ordered;
    for (const auto& name : internal::childrenFirst(tables, names)) ordered.push_back(targetTable(name));
    if (auto* truncater = target_caps_.truncate_together) {
      if (auto r = truncater->TruncateTables(ctx, ordered); !r)
        return Wrap(std::move(r.error()), "truncate tables {}", Join(ordered, ", "));
    } else {
      for (const auto& name : ordered)
        if (auto r = target_->TruncateTable(ctx, name); !r) return Wrap(std::move(r.error()), "truncate table {}", name);
    }
  }

  // A resumed run may send again the rows of a batch whose commit its
  // checkpoint missed; a forced bulk copy would refuse them, while the
  // target's default write copies first and upserts the batch it refuses.
  if (transfer.bulk_copy && !resuming_) {
    if (auto* bulk = target_caps_.bulk_copy) bulk->EnableCopy();
  }

  // Filled and closed before the workers start, so a worker that finds it
  // empty is done.
  Channel<const adapters::TableSchema*> work(std::max<size_t>(1, tables.size()));
  size_t queued = 0;
  for (const auto& t : tables)
    if (!done.contains(t.name) && work.TrySend(&t)) ++queued;
  work.Close();
  auto drain = [&work] {
    while (work.TryReceive()) {
    }
  };

  std::mutex errors_mu;
  std::vector<std::string> errors;  // guarded by errors_mu
  auto worker = [&] {
    while (auto next = work.TryReceive()) {
      const adapters::TableSchema& t = **next;
      auto r = transferTable(ctx, t);
      if (!r) {
        const Timestamp at = Now();
        adapters::TableProgress failed{.table_name = t.name, .status = adapters::kStatusFailed};
        failed.completed_at = at;
        noteUnrecorded(db_->UpsertTableProgress(ctx, migration_id_, failed), "table progress", t.name);
        auto ev = event(kEventTableFailed, t.name);
        ev.timestamp = at;
        ev.err = r.error();
        emit(std::move(ev));
        noteUnrecorded(
            db_->UpdateProjectTableStatus(ctx, project_.id, t.name, adapters::kStatusFailed, migration_id_, 0, 0),
            "project table status", t.name);
        std::lock_guard lock(errors_mu);
        errors.push_back(t.name + ": " + r.error().message());
        continue;
      }
      auto final_rows = db_->GetTableFinalProgress(ctx, migration_id_, t.name);
      if (!final_rows) noteUnrecorded(Unexpected(final_rows.error()), "read final progress", t.name);
      auto [rows, total] = final_rows ? *final_rows : std::pair<int64_t, int64_t>{0, 0};
      noteUnrecorded(db_->UpdateProjectTableStatus(ctx, project_.id, t.name, "done", migration_id_, rows, total),
                     "project table status", t.name);
    }
  };
  if (auto r = runWorkers("table worker", transfer.EffectiveTableWorkers(), queued, worker, drain); !r) return r;
  if (!errors.empty())
    return Fail("{} table(s) failed: {}", errors.size(), Join(errors, "; "));
  return {};
}

template <class Item, class Create>
Result<> Engine::createEach(const Context& ctx, const std::string& table, const char* what,
                            const std::vector<Item>& items, const Create& create) {
  if (items.empty()) return {};
  Result<> all = create(items);
  if (all || all.error().kind() != ErrorKind::kInvalid) return all;
  // Something is refused as written; the rest still goes in, and what the
  // target refuses is reported. What existed before is passed over by the
  // target on the second try.
  for (const auto& item : items) {
    Result<> one = create(std::vector<Item>{item});
    if (one) continue;
    if (one.error().kind() != ErrorKind::kInvalid) return one;
    notCarried(ctx, {{"table", table}},
               fmt::format("{} {} of table {} could not be created: {}", what, Quote(item.name), Quote(table),
                           one.error().message()));
  }
  return {};
}

Result<> Engine::postSchemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables,
                                 bool native) {
  emit(event(kEventPostSchemaPhase));
  int64_t workers = project_.transfer_config.EffectiveTableWorkers();
  workers = std::max(workers, target_caps_.schema_build_workers);
  if (native) {
    // The target that copied the table definitions natively copies the rest
    // the same way.
    auto* copier = target_caps_.native_schema;
    if (!copier || !source_caps_.native_connection) return {};
    auto used = copier->CopySchemaAfterData(ctx, *source_caps_.native_connection, [this](const std::string& item) {
      auto ev = event(kEventPostSchemaItem);
      ev.post_schema_msg = item;
      emit(std::move(ev));
    });
    if (!used) return Unexpected(std::move(used.error()));
    return {};
  }

  FirstError first;
  // Every table's indexes are built before any foreign key is added: a key may
  // reference another table's columns through a unique index of that table, and
  // the target refuses it until that index exists.
  auto runPass = [&](const std::function<Result<>(const adapters::TableSchema&)>& step) {
    Channel<const adapters::TableSchema*> work(std::max<size_t>(1, tables.size()));
    size_t queued = 0;
    for (const auto& t : tables)
      if (hasPostSchemaWork(t) && work.TrySend(&t)) ++queued;
    work.Close();
    auto worker = [&] {
      // A failure stops only the worker that met it; the others carry on.
      while (auto next = work.TryReceive()) {
        if (auto r = step(**next); !r) {
          first.Record(std::move(r.error()));
          return;
        }
      }
    };
    auto drain = [&work] {
      while (work.TryReceive()) {
      }
    };
    return runWorkers("post-schema worker", workers, queued, worker, drain);
  };
  if (auto r = runPass([&](const adapters::TableSchema& t) -> Result<> {
    if (t.indexes.empty()) return {};
    auto ev = event(kEventPostSchemaItem);
    ev.post_schema_msg = fmt::format("{:<16} {} ({})", "indexes:", t.name, t.indexes.size());
    emit(std::move(ev));
    auto r = createEach(ctx, t.name, "index", t.indexes, [&](const std::vector<adapters::IndexDef>& some) {
      return target_->CreateIndexes(ctx, t.name, some);
    });
    if (!r) return Unexpected(std::move(r.error()).Wrap(fmt::format("create indexes for {}", t.name)));
    return {};
  }); !r)
    return r;
  if (!first.Recorded()) {
    if (auto r = runPass([&](const adapters::TableSchema& t) -> Result<> {
      if (t.foreign_keys.empty() && t.checks.empty()) return {};
      auto ev = event(kEventPostSchemaItem);
      ev.post_schema_msg = fmt::format("{:<16} {} ({} fk, {} check)", "constraints:", t.name,
                                       t.foreign_keys.size(), t.checks.size());
      emit(std::move(ev));
      auto r = createEach(ctx, t.name, "foreign key", t.foreign_keys,
                          [&](const std::vector<adapters::ForeignKey>& some) {
                            return target_->CreateConstraints(ctx, t.name, some, {});
                          });
      if (r)
        r = createEach(ctx, t.name, "check constraint", t.checks,
                       [&](const std::vector<adapters::CheckConstraint>& some) {
                         return target_->CreateConstraints(ctx, t.name, {}, some);
                       });
      if (!r) return Unexpected(std::move(r.error()).Wrap(fmt::format("create constraints for {}", t.name)));
      return {};
    }); !r)
      return r;
  }
  if (auto err = first.Take()) return Unexpected(std::move(*err));
  return {};
}

void Engine::createViews(const Context& ctx) {
  auto* lister = source_caps_.views;
  if (!lister) return;
  auto views = lister->ListViews(ctx);
  if (!views) {
    log_.Warn("schema.views_unread", {{"error", views.error().message()}});
    return;
  }
  auto* creator = target_caps_.views;
  const auto from = adapters::EngineOf(project_.source_config.type);
  if (!creator || !from || from != adapters::EngineOf(project_.target_config.type)) {
    for (const auto& v : *views)
      notCarried(ctx, {{"view", v.name}}, adapters::ViewNotCarried(v.name));
    return;
  }
  // A view that reads another fails until that one exists: each pass creates
  // what it can, until one creates nothing more. What is left is only reported,
  // as a view is no data: the copy itself is complete.
  std::vector<adapters::ViewDef> pending = std::move(*views);
  std::map<std::string, std::string> errors;
  for (bool created = true; created && !pending.empty();) {
    created = false;
    std::vector<adapters::ViewDef> left;
    for (auto& v : pending) {
      auto ev = event(kEventPostSchemaItem);
      ev.post_schema_msg = fmt::format("{:<16} {}", "view:", v.name);
      emit(std::move(ev));
      if (auto r = creator->CreateView(ctx, v); r) {
        created = true;
        errors.erase(v.name);
      } else {
        errors[v.name] = r.error().message();
        left.push_back(std::move(v));
      }
    }
    pending = std::move(left);
  }
  for (const auto& [name, error] : errors)
    notCarried(ctx, {{"view", name}}, fmt::format("view {} could not be created: {}", Quote(name), error));
}

void Engine::createSchemaObjects(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  auto* lister = source_caps_.schema_objects;
  if (!lister) return;
  auto objects = lister->ListSchemaObjects(ctx);
  if (!objects) {
    notCarried(ctx, {}, fmt::format("triggers and routines are not carried: they could not be read: {}",
                                    objects.error().message()));
    return;
  }
  auto* creator = target_caps_.schema_objects;
  const auto from = adapters::EngineOf(project_.source_config.type);
  const bool same = creator && from && from == adapters::EngineOf(project_.target_config.type);
  std::set<std::string> copied;
  for (const auto& t : tables) copied.insert(t.name);
  for (const auto& o : *objects) {
    // A trigger of a table this run does not copy stays behind with its table.
    if (o.kind == "trigger" && !copied.contains(o.table)) continue;
    std::vector<LogAttr> attrs{{o.kind, o.name}};
    if (!same || o.definition.empty()) {
      notCarried(ctx, std::move(attrs), adapters::ObjectNotCarried(o, same));
      continue;
    }
    adapters::SchemaObjectDef on_target = o;
    if (!o.table.empty()) on_target.table = targetTable(o.table);
    auto ev = event(kEventPostSchemaItem);
    ev.post_schema_msg = fmt::format("{:<16} {}", o.kind + ":", o.name);
    emit(std::move(ev));
    if (auto r = creator->CreateSchemaObject(ctx, on_target); !r) {
      if (r.error().cancelled()) return;
      notCarried(ctx, std::move(attrs),
                 fmt::format("{} {} could not be created: {}", o.kind, Quote(o.name), r.error().message()));
    }
  }
}

Result<> Engine::verifyPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  emit(event(kEventVerifyPhase));
  auto save = [&](const adapters::TableVerification& v) {
    noteUnrecorded(db_->SaveVerification(ctx, migration_id_, v), "verification", v.table_name);
    auto ev = event(kEventTableVerified, v.table_name);
    ev.post_schema_msg = fmt::format("{:<16} {} {}", "verify:", v.table_name, v.status);
    emit(std::move(ev));
  };
  const auto from = adapters::EngineOf(project_.source_config.type);
  const auto to = adapters::EngineOf(project_.target_config.type);
  if (!from || !to || source_caps_.plan) {
    // Documents have no row form of their own to compare with the target's.
    for (const auto& t : tables)
      save({.table_name = t.name, .status = std::string(kVerifySkipped),
            .detail = "only tables of SQL databases are compared"});
    return {};
  }

  // The target read as a source, on connections of its own.
  auto made = factory_.source(project_.target_config.type);
  if (!made) return Wrap(std::move(made.error()), "verify: target reader");
  std::unique_ptr<adapters::SourceAdapter> reader = std::move(*made);
  if (auto r = reader->Connect(ctx, project_.target_config); !r) return Wrap(std::move(r.error()), "verify: connect target");
  Finally close_reader([&] {
    if (auto r = reader->Close(); !r) log_.Warn("verify.close_failed", {{"error", r.error().message()}});
  });

  Channel<const adapters::TableSchema*> work(std::max<size_t>(1, tables.size()));
  size_t queued = 0;
  for (const auto& t : tables)
    if (work.TrySend(&t)) ++queued;
  work.Close();
  auto drain = [&work] {
    while (work.TryReceive()) {
    }
  };
  std::mutex differ_mu;
  std::vector<std::string> differ;  // guarded by differ_mu
  FirstError first;
  engine::VerifyOptions options;
  // Pages at least as large as the comparison's own default: nothing is
  // written, so the batch size's reason (the size of a commit) does not apply,
  // and each page is still cut by bytes.
  options.page_rows = std::max(batchSize(), options.page_rows);
  auto worker = [&] {
    while (auto next = work.TryReceive()) {
      const adapters::TableSchema& t = **next;
      if (auto r = checkPause(ctx); !r) {
        first.Record(std::move(r.error()));
        return;
      }
      auto on_target = reader->GetSchema(ctx, targetTable(t.name));
      engine::VerifyOptions table_options = options;
      if (auto rules = value_rules_.find(t.name); rules != value_rules_.end()) table_options.source_rules = &rules->second;
      Result<adapters::TableVerification> v =
          on_target ? VerifyTable(ctx, *source_, *reader, t, *from, *on_target, *to, table_options)
                    : Result<adapters::TableVerification>(Unexpected(std::move(on_target.error())));
      if (!v) {
        if (ctx.Done()) {
          first.Record(ctx.Err());
          return;
        }
        v = adapters::TableVerification{.table_name = t.name, .status = std::string(kVerifyFailed),
                                        .detail = v.error().message()};
      }
      save(*v);
      if (v->status != kVerifyMatched) {
        std::lock_guard lock(differ_mu);
        differ.push_back(fmt::format("{}: {}", t.name, v->detail));
      }
    }
  };
  if (auto r = runWorkers("verify worker", project_.transfer_config.EffectiveTableWorkers(), queued, worker, drain);
      !r)
    return r;
  if (auto err = first.Take()) return Unexpected(std::move(*err));
  if (!differ.empty()) {
    std::sort(differ.begin(), differ.end());
    return Fail("verification failed: {} of {} table(s) differ: {}", differ.size(), tables.size(),
                Join(differ, "; "));
  }
  return {};
}

Result<> Engine::checkPause(const Context& ctx, const std::function<Result<>()>& before_wait) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (!pause_->TryReceive()) return {};
  if (before_wait) {
    if (auto r = before_wait(); !r) return r;
  }
  noteUnrecorded(db_->SetMigrationStatus(ctx, migration_id_, adapters::kStatusPaused), "migration status");
  emit(event(kEventPaused));
  if (!resume_->Receive(ctx)) return Unexpected(ctx.Err());
  noteUnrecorded(db_->SetMigrationStatus(ctx, migration_id_, adapters::kStatusInProgress), "migration status");
  emit(event(kEventResumed));
  return {};
}

}  // namespace tavrin::engine
