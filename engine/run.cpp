#include "engine/run.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "adapters/types.h"
#include "core/first_error.h"
#include "core/strings.h"
#include "core/thread.h"
#include "engine/internal.h"
#include "engine/page_reader.h"
#include "engine/run_shared.h"
#include "engine/table_copy.h"
#include "engine/verify.h"
#include "engine/workers.h"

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

// Source tables counted at once before a run.
constexpr int64_t kCountWorkers = 4;

}  // namespace

MigrationRun::MigrationRun(const RunRequest& request, RunCounters& counters)
    : request_(request),
      migration_id_(request.migration_id),
      project_(request.project),
      db_(*request.db),
      log_(request.log),
      counters_(counters),
      events_(request.migration_id, request.events),
      pause_(request.migration_id, *request.db, events_, request.pause, request.resume, request.log),
      values_(request.log) {}

MigrationRun::~MigrationRun() { disconnect(); }

Result<> MigrationRun::Execute(const Context& ctx) {
  Finally close_events([this] { events_.Close(); });
  // Runs before the events are closed: declared after close_events.
  Finally close_adapters([this] { disconnect(); });
  if (auto r = connect(ctx); !r) return Unexpected(fail(ctx, std::move(r.error())));
  auto r = phases(ctx);
  log_.Info("migration.rows_written",
            {{"rows_written", counters_.rows_written.load()}, {"resumed", request_.resume_state.has_value()}});
  return r;
}

void MigrationRun::noteUnrecorded(const Result<>& r, std::string_view write, const std::string& table) const {
  NoteUnrecorded(log_, r, write, table);
}

Error MigrationRun::fail(const Context& ctx, Error err) {
  noteUnrecorded(db_.SetMigrationError(ctx, migration_id_, err.message()), "migration error");
  auto ev = events_.Make(kEventError);
  ev.err = err;
  events_.Emit(std::move(ev));
  return err;
}

Result<> MigrationRun::connect(const Context& ctx) {
  const auto& transfer = project_.transfer_config;
  auto source = request_.factory.source(project_.source_config.type);
  if (!source) return Wrap(std::move(source.error()), "source adapter");
  if (auto r = (*source)->Connect(ctx, project_.source_config); !r)
    return Wrap(std::move(r.error()), "connect source");
  // Kept at once so that every later failure closes it.
  source_ = std::move(*source);
  source_caps_ = source_->Capabilities();

  if (auto* planned = source_caps_.plan) {
    if (transfer.segment_workers > 1) return Fail(ErrorKind::kInvalid, "{}", kMongoSegmentWorkers);
    auto plan = db_.GetPlanForProject(ctx, project_.id);
    if (!plan) return Wrap(std::move(plan.error()), "load schema plan");
    if (plan->empty()) return Fail(ErrorKind::kInvalid, "{}", kNoSchemaPlan);
    if (auto r = planned->SetPlan(*plan); !r) return Wrap(std::move(r.error()), "set schema plan");
    for (const auto& row : *plan)
      if (row.strategy == "skip") ++skipped_fields_[row.collection];
  }
  if (source_caps_.count_estimates && transfer.accurate_counts) source_caps_.count_estimates->CountExactly();

  auto target = request_.factory.target(project_.target_config.type);
  if (!target) return Wrap(std::move(target.error()), "target adapter");
  if (auto r = (*target)->Connect(ctx, project_.target_config); !r)
    return Wrap(std::move(r.error()), "connect target");
  target_ = std::move(*target);
  target_caps_ = target_->Capabilities();

  return openSnapshot(ctx);
}

Result<> MigrationRun::openSnapshot(const Context& ctx) {
  const auto& transfer = project_.transfer_config;
  read_as_ = adapters::RunSnapshot{.engine = project_.source_config.type};
  // Every read of the run, from the catalog on, joins the source's snapshot.
  if (auto* shared = source_caps_.snapshot; shared && transfer.snapshot) {
    // A reader per table and segment, and one more for each page sent ahead.
    const int64_t readers = std::max<int64_t>(
        transfer.EffectiveTableWorkers() * std::max<int64_t>(1, transfer.segment_workers) *
            (source_caps_.read_ahead ? 2 : 1),
        kCountWorkers);
    auto opened = shared->OpenSnapshot(ctx, {.readers = readers});
    if (!opened)
      return Wrap(std::move(opened.error()),
                  "open source snapshot (--no-snapshot reads without one, but the copy is then not of one instant)");
    snapshot_ = std::move(*opened);
    snapshot_taken_ = std::chrono::steady_clock::now();
    read_as_ = snapshot_->Describe();
    if (read_as_.engine.empty()) read_as_.engine = project_.source_config.type;
    if (!read_as_.taken_at) read_as_.taken_at = NowUTC();
  } else if (!transfer.snapshot) {
    read_as_.notes.push_back(
        "the run was asked not to take a snapshot (--no-snapshot): each row was read as it was when it was read, so "
        "the copy is not of one instant");
  } else {
    read_as_.notes.push_back(source_caps_.plan
                                 ? "the source offers no snapshot: each document was read as it was when it was "
                                   "read, so documents changed during the copy may be of different moments"
                                 : "the source offers no snapshot: each row was read as it was when it was read, so "
                                   "the copy is not of one instant");
  }
  if (request_.resume_state) {
    read_as_.resumed = true;
    read_as_.notes.push_back(
        "resumed: an earlier run's snapshot ended with it, so the tables that run copied are of its instant and "
        "those this run copies of this one; a fresh run gives one instant");
  }
  log_.Info("migration.snapshot", {{"engine", read_as_.engine},
                                   {"mode", read_as_.mode},
                                   {"writers_held_ms", static_cast<int64_t>(read_as_.writers_held_seconds * 1000)},
                                   {"position", read_as_.position},
                                   {"tables_outside", Join(read_as_.tables_outside, ", ")},
                                   {"resumed", read_as_.resumed}});
  auto run = db_.AddRunSnapshot(ctx, migration_id_, read_as_);
  if (!run) noteUnrecorded(Unexpected(run.error()), "run snapshot");
  else read_as_.run = *run;
  return {};
}

void MigrationRun::endSnapshot(const Context& ctx) {
  if (!snapshot_) return;
  snapshot_.reset();
  read_as_.held_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - snapshot_taken_).count();
  if (read_as_.run > 0)
    noteUnrecorded(db_.SetRunSnapshotHeld(ctx, migration_id_, read_as_.run, read_as_.held_seconds), "run snapshot");
}

void MigrationRun::disconnect() {
  // A failed Close loses nothing of the run's work: it is only worth a line.
  auto closed = [this](Result<> r, const char* side) {
    if (!r) log_.Warn("migration.close_failed", {{"side", side}, {"error", r.error().message()}});
  };
  snapshot_.reset();
  if (source_) {
    closed(source_->Close(), "source");
    source_.reset();
  }
  if (target_) {
    closed(target_->Close(), "target");
    target_.reset();
  }
}

Result<std::vector<adapters::TableSchema>> MigrationRun::selectTables(const Context& ctx) {
  const auto& transfer = project_.transfer_config;
  auto listed = source_->ListTables(ctx);
  if (!listed) return Unexpected(std::move(listed.error()).Wrap("list source tables"));

  std::vector<std::string> names;
  names.reserve(listed->size());
  for (const auto& t : *listed) names.push_back(t.name);
  noteUnrecorded(db_.RegisterProjectTables(ctx, project_.id, names), "project tables");

  // Collections made after the analysis have no plan: they are left out of
  // the run, which goes on with the others, and the summary says so.
  std::vector<adapters::TableSchema> unplanned;
  if (auto* planned = source_caps_.plan) {
    for (const auto& name : planned->UnplannedCollections()) {
      unplanned.push_back({.name = name});
      notCarried(ctx, {{"collection", name}},
                 fmt::format("collection {} has no schema plan and is left out: run 'tavrin project analyze' to "
                             "plan it",
                             Quote(name)));
    }
  }

  std::vector<adapters::TableSchema> selected;
  if (transfer.HasTableFilter()) {
    const auto defaults = defaultSchemas();
    selected = internal::filterTables(*listed, *transfer.tables, defaults);
    auto missing = internal::missingRequestedTables(selected, *transfer.tables, defaults);
    // A collection asked for by name that has no plan is an error of its own.
    if (!unplanned.empty()) {
      auto named = internal::filterTables(unplanned, missing, defaults);
      if (!named.empty())
        return Unexpected(Error(ErrorKind::kInvalid,
                                fmt::format("no schema plan for collection {} \xE2\x80\x94 run 'tavrin project "
                                            "analyze' first",
                                            Quote(named.front().name))));
    }
    if (!missing.empty())
      return Unexpected(Error(ErrorKind::kNotFound, "tables not found in source: " + Join(missing, ", ")));
    // A collection named brings the child tables its plan makes of its arrays.
    if (source_caps_.plan) {
      std::set<std::string> named;
      for (const auto& t : selected) named.insert(t.name);
      std::vector<adapters::TableSchema> with_children;
      for (const auto& t : *listed) {
        const bool child = std::any_of(t.foreign_keys.begin(), t.foreign_keys.end(),
                                       [&](const adapters::ForeignKey& fk) { return named.contains(fk.ref_table); });
        if (named.contains(t.name) || child) with_children.push_back(t);
      }
      selected = std::move(with_children);
    }
  } else {
    selected = std::move(*listed);
  }

  auto renamed = internal::targetTableNames(selected, fromPostgres(), toPostgres());
  if (!renamed) return Unexpected(std::move(renamed.error()));
  target_names_ = std::move(*renamed);
  values_.Plan(project_.source_config.type, project_.target_config.type, selected);
  return selected;
}

Result<> MigrationRun::phases(const Context& ctx) {
  if (auto r = db_.SetMigrationStatus(ctx, migration_id_, adapters::kStatusInProgress); !r)
    return Unexpected(fail(ctx, std::move(r.error())));

  auto selected = selectTables(ctx);
  if (!selected) return Unexpected(fail(ctx, std::move(selected.error())));

  // The source counts its rows while the target's tables are created: on a
  // large database the counts take seconds that the definitions need not wait
  // for. The rows wait for both.
  const bool creates = !request_.verify_only && schemaPhaseRuns();
  std::optional<std::jthread> counting;
  countAndAnnounce(ctx, *selected, creates, counting);
  auto counted_in = [&] {
    if (counting && counting->joinable()) counting->join();
  };

  auto r = request_.verify_only ? verifyPhase(ctx, *selected) : copyPhases(ctx, *selected, counted_in);
  counted_in();  // the run's error follows its start
  // The run's reads are over.
  endSnapshot(ctx);
  if (!r) return Unexpected(fail(ctx, std::move(r.error())));

  // A failure here leaves the row as it was and emits nothing: the run did its
  // work, only its final status could not be recorded.
  if (auto r = db_.SetMigrationStatus(ctx, migration_id_, adapters::kStatusCompleted); !r) return r;
  events_.Emit(events_.Make(kEventComplete));
  return {};
}

void MigrationRun::countAndAnnounce(const Context& ctx, const std::vector<adapters::TableSchema>& selected,
                                    bool creates, std::optional<std::jthread>& counting) {
  // Tables are counted many to a statement where the source can, and the rest
  // a few at a time: over many small tables the round trips, not the scans,
  // take the time. A table whose count fails has none.
  auto count_and_announce = [this, &ctx, &selected, creates] {
    std::vector<std::optional<int64_t>> counted(selected.size());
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
    if (!RunWorkers("table counter", kCountWorkers, selected.size(), one, [] {})) one();  // the rest, in line

    auto start = events_.Make(kEventMigrationStart);
    for (size_t i = 0; i < selected.size(); ++i) {
      start.table_names.push_back(selected[i].name);
      if (counted[i]) start.table_counts[selected[i].name] = *counted[i];
    }
    // The copies start from these counts instead of counting each table again.
    counts_ = start.table_counts;
    start.table_schemas = selected;
    events_.Emit(std::move(start));
    if (creates) events_.Emit(events_.Make(kEventSchemaPhase));
  };
  if (creates) {
    if (auto started = StartThread("table counter", count_and_announce)) {
      counting = std::move(*started);
      return;
    }
  }
  count_and_announce();
}

bool MigrationRun::schemaPhaseRuns() const {
  const auto& transfer = project_.transfer_config;
  // A resumed run skips the phases its migration finished before.
  const bool schema_done = request_.resume_state && !request_.resume_state->stage.empty();
  return !transfer.data_only && !transfer.truncate && !schema_done;
}

Result<> MigrationRun::copyPhases(const Context& ctx, const std::vector<adapters::TableSchema>& selected,
                                  const std::function<void()>& counted_in) {
  const auto& transfer = project_.transfer_config;
  const bool schema_phase = !transfer.data_only && !transfer.truncate;
  // The tables as the target creates them: types, defaults and checks in the
  // target's spelling. The source's schemas stay what the rows are read by.
  const std::vector<adapters::TableSchema> created = schema_phase ? targetSchemas(ctx, selected) : selected;
  // A resumed run skips the phases its migration finished before.
  const auto& resumed = request_.resume_state;
  const bool schema_done = resumed && !resumed->stage.empty();
  const bool data_done = resumed && resumed->stage == state::kStagePostSchema;
  bool native = schema_done && resumed->native_schema;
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
    if (auto r = db_.SetRunStage(ctx, migration_id_, state::kStageData, native); !r) return r;
  }
  if (!transfer.schema_only && !data_done) {
    if (auto r = dataPhase(ctx, selected); !r) return r;
    if (auto r = setCounters(ctx, selected); !r) return r;
  }
  if (!data_done) {
    // Lost, it only makes a resume pass over the finished tables again.
    noteUnrecorded(db_.SetRunStage(ctx, migration_id_, state::kStagePostSchema, native), "run stage");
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

std::vector<std::string> MigrationRun::defaultSchemas() const { return internal::defaultSchemas(project_.source_config); }

bool MigrationRun::fromPostgres() const {
  return adapters::EngineOf(project_.source_config.type) == adapters::SqlEngine::kPostgres;
}

bool MigrationRun::toPostgres() const {
  return adapters::EngineOf(project_.target_config.type) == adapters::SqlEngine::kPostgres;
}

const std::string& MigrationRun::targetTable(const std::string& table) const {
  auto it = target_names_.find(table);
  return it == target_names_.end() ? table : it->second;
}

Result<> MigrationRun::dataPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  const auto& transfer = project_.transfer_config;
  auto progress = db_.GetTableProgress(ctx, migration_id_);
  if (!progress) return Unexpected(std::move(progress.error()));
  std::unordered_set<std::string> done, started;
  for (const auto& p : *progress) {
    started.insert(p.table_name);
    if (p.status == adapters::kStatusCompleted) done.insert(p.table_name);
  }
  const bool resuming = request_.resume_state.has_value();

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
  if (transfer.bulk_copy && !resuming) {
    if (auto* bulk = target_caps_.bulk_copy) bulk->EnableCopy();
  }

  RunShared shared{.migration_id = migration_id_,
                   .transfer = transfer,
                   .db = db_,
                   .source = *source_,
                   .target = *target_,
                   .source_caps = source_caps_,
                   .target_caps = target_caps_,
                   .events = events_,
                   .pause = pause_,
                   .values = values_,
                   .counts = counts_,
                   .target_names = target_names_,
                   .rows_written = counters_.rows_written,
                   .store_write_ns = counters_.store_write_ns,
                   .resuming = resuming,
                   .holds = request_.holds.get(),
                   .log = log_};
  Channel<const adapters::TableSchema*> work(std::max<size_t>(1, tables.size()));
  const size_t queued = FillQueue(work, tables, [&](const adapters::TableSchema& t) { return !done.contains(t.name); });

  std::mutex errors_mu;
  std::vector<std::string> errors;  // guarded by errors_mu
  auto worker = [&] {
    while (auto next = work.TryReceive()) {
      const adapters::TableSchema& t = **next;
      auto r = TableCopy(shared, t).Run(ctx);
      if (!r) {
        const Timestamp at = Now();
        adapters::TableProgress failed{.table_name = t.name, .status = adapters::kStatusFailed};
        failed.completed_at = at;
        noteUnrecorded(db_.UpsertTableProgress(ctx, migration_id_, failed), "table progress", t.name);
        auto ev = events_.Make(kEventTableFailed, t.name);
        ev.timestamp = at;
        ev.err = r.error();
        events_.Emit(std::move(ev));
        noteUnrecorded(
            db_.UpdateProjectTableStatus(ctx, project_.id, t.name, adapters::kStatusFailed, migration_id_, 0, 0),
            "project table status", t.name);
        std::lock_guard lock(errors_mu);
        errors.push_back(t.name + ": " + r.error().message());
        continue;
      }
      auto final_rows = db_.GetTableFinalProgress(ctx, migration_id_, t.name);
      if (!final_rows) noteUnrecorded(Unexpected(final_rows.error()), "read final progress", t.name);
      auto [rows, total] = final_rows ? *final_rows : std::pair<int64_t, int64_t>{0, 0};
      noteUnrecorded(db_.UpdateProjectTableStatus(ctx, project_.id, t.name, "done", migration_id_, rows, total),
                     "project table status", t.name);
    }
  };
  if (auto r = RunWorkers("table worker", transfer.EffectiveTableWorkers(), queued, worker,
                          [&work] { DrainQueue(work); });
      !r)
    return r;
  if (!errors.empty()) return Fail("{} table(s) failed: {}", errors.size(), Join(errors, "; "));
  return {};
}

Result<> MigrationRun::verifyPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  events_.Emit(events_.Make(kEventVerifyPhase));
  auto save = [&](const adapters::TableVerification& v) {
    noteUnrecorded(db_.SaveVerification(ctx, migration_id_, v), "verification", v.table_name);
    auto ev = events_.Make(kEventTableVerified, v.table_name);
    ev.post_schema_msg = fmt::format("{:<16} {} {}", "verify:", v.table_name, v.status);
    events_.Emit(std::move(ev));
  };
  const auto from = adapters::EngineOf(project_.source_config.type);
  const auto to = adapters::EngineOf(project_.target_config.type);
  if (!from || !to) {
    for (const auto& t : tables)
      save({.table_name = t.name, .status = std::string(kVerifySkipped),
            .detail = "only tables of SQL databases are compared"});
    return {};
  }

  // The target read as a source, on connections of its own.
  auto made = request_.factory.source(project_.target_config.type);
  if (!made) return Wrap(std::move(made.error()), "verify: target reader");
  std::unique_ptr<adapters::SourceAdapter> reader = std::move(*made);
  if (auto r = reader->Connect(ctx, project_.target_config); !r)
    return Wrap(std::move(r.error()), "verify: connect target");
  Finally close_reader([&] {
    if (auto r = reader->Close(); !r) log_.Warn("verify.close_failed", {{"error", r.error().message()}});
  });
  const adapters::SourceCapabilities reader_caps = reader->Capabilities();

  Channel<const adapters::TableSchema*> work(std::max<size_t>(1, tables.size()));
  const size_t queued = FillQueue(work, tables, [](const adapters::TableSchema&) { return true; });
  std::mutex differ_mu;
  std::vector<std::string> differ;  // guarded by differ_mu
  FirstError first;
  const auto& transfer = project_.transfer_config;
  VerifyOptions options{.source_caps = &source_caps_, .target_caps = &reader_caps};
  // Pages at least as large as the comparison's own default: nothing is
  // written, so the batch size's reason (the size of a commit) does not apply,
  // and each page is still cut by bytes.
  options.page_rows = std::max(transfer.EffectiveBatchSize(), options.page_rows);
  options.page_bytes = PageReader::PageBytes(transfer);
  auto worker = [&] {
    while (auto next = work.TryReceive()) {
      const adapters::TableSchema& t = **next;
      if (auto r = pause_.Check(ctx); !r) {
        first.Record(std::move(r.error()));
        return;
      }
      auto on_target = reader->GetSchema(ctx, targetTable(t.name));
      VerifyOptions table_options = options;
      table_options.source_rules = values_.Rules(t.name);
      TableValueRules target_rules;
      if (on_target) {
        target_rules = VerifyTargetRulesFor(project_.source_config.type, project_.target_config.type, *on_target);
        if (!target_rules.empty()) table_options.target_rules = &target_rules;
      }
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
      // A document's fields the plan skips reach neither side's rows.
      if (auto skipped = skipped_fields_.find(t.name); skipped != skipped_fields_.end() && v->status == kVerifyMatched)
        v->detail = fmt::format("{} field(s) the plan skips are not compared", skipped->second);
      save(*v);
      if (v->status != kVerifyMatched) {
        std::lock_guard lock(differ_mu);
        differ.push_back(fmt::format("{}: {}", t.name, v->detail));
      }
    }
  };
  if (auto r = RunWorkers("verify worker", transfer.EffectiveTableWorkers(), queued, worker,
                          [&work] { DrainQueue(work); });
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

}  // namespace tavrin::engine
