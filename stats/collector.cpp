#include "stats/collector.h"

#include <algorithm>
#include <latch>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/strings.h"

namespace tavrin::stats {

namespace {

using engine::ProgressEvent;

// The first sample is taken at once, the first save only after a full interval.
constexpr auto kSampleInterval = std::chrono::seconds(3);
constexpr auto kSaveInterval = std::chrono::seconds(5);

// The shown rate starts to decay this long after the last rate update ...
constexpr double kDecayStartSeconds = 3;
// ... falls linearly over this many seconds ...
constexpr double kDecaySpanSeconds = 12;
// ... and never below this fraction of the stored rate.
constexpr double kDecayFloor = 0.1;

// Tells whether a table is already under way. apply asks this before moving the in_progress
// counter, so a table that goes from counting to started is not counted twice.
bool isActive(const TableDetail& d) { return d.status == "in_progress" || d.status == "counting"; }

std::string seconds1(double s) { return fmt::format("{:.1f}s", s); }

// A log line gathered while apply holds the lock and written after it is released, so slow logging
// does not hold up readers of the snapshot.
struct PendingLog {
  LogLevel level;
  std::string message;
  std::vector<LogAttr> attrs;
};

}  // namespace

// The logger takes its id from the member, because the parameter has been moved from by then;
// migration_id_ must therefore be declared before log_.
Collector::Collector(std::string migration_id, std::string project_id,
                     std::shared_ptr<Channel<engine::ProgressEvent>> events, MigrationConfig config, Logger log)
    : migration_id_(std::move(migration_id)),
      project_id_(std::move(project_id)),
      events_(std::move(events)),
      log_(log.With({{"migration_id", migration_id_}})),
      clock_([] { return Now(); }) {
  snapshot_.migration_id = migration_id_;
  snapshot_.project_id = project_id_;
  snapshot_.phase = "pending";
  snapshot_.config = config;
  // Sets the start time in the snapshot and the first rate sample point along with the clock.
  setClock(clock_);
}

// Blocks until the tasks end, so the context given to Start must be cancelled first; closing the
// channel stops only the event task.
Collector::~Collector() { Wait(); }

void Collector::setClock(Clock clock) {
  std::unique_lock lock(mu_);
  clock_ = std::move(clock);
  started_at_ = clock_();
  snapshot_.started_at = started_at_;
  last_sample_time_ = started_at_;
  run_started_ = started_at_;
}

// A joined thread is no longer joinable, so a second call, such as the destructor's after an
// explicit Wait, does nothing.
void Collector::Wait() {
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

void Collector::Start(const Context& ctx) {
  auto consumer_done = std::make_shared<std::latch>(1);
  events_applied_ = consumer_done;
  tasks_.emplace_back([this, ctx, consumer_done] {
    while (auto ev = events_->Receive(ctx)) apply(*ev);
    // Cancelled: what the engine managed to send still counts.
    while (auto ev = events_->TryReceive()) apply(*ev);
    consumer_done->count_down();
  });
  tasks_.emplace_back([this, ctx] {
    do {
      ProgressEvent ev;
      ev.migration_id = migration_id_;
      ev.kind = engine::kEventResourceSample;
      ev.timestamp = clock_();
      ev.resource = engine::SampleResource();
      apply(ev);
    } while (ctx.SleepFor(kSampleInterval));
  });
  if (saver_) {
    tasks_.emplace_back([this, ctx, consumer_done] {
      while (ctx.SleepFor(kSaveInterval)) persistSnapshot(ctx);
      // The last row shows the final events, and is saved although the run's
      // context is gone.
      consumer_done->wait();
      persistSnapshot(Context::Background());
    });
  }
}

// Null for a table not seen yet. The pointer goes into a vector, so a later addDetail may
// invalidate it. The caller holds mu_.
TableDetail* Collector::findDetail(const std::string& name) {
  auto it = table_index_.find(name);
  return it == table_index_.end() ? nullptr : &snapshot_.table_details[it->second];
}

// Call only for a name findDetail does not know, or the table is listed twice. The size before the
// push is the new entry's position.
TableDetail& Collector::addDetail(const std::string& name, const char* status, int64_t total) {
  table_index_[name] = snapshot_.table_details.size();
  snapshot_.table_details.push_back(TableDetail{.name = name, .status = status, .total = total});
  return snapshot_.table_details.back();
}

// Smooths the overall row rate, giving the newest sample a weight of 0.3. With a stored rate of
// 1000, 500 rows in 2 seconds are 250 a second, and the new rate is 0.3 * 250 + 0.7 * 1000 = 775.
// The first sample is taken as it is.
void Collector::updateRate() {
  const Timestamp now = clock_();
  const double t = now.SecondsSince(last_sample_time_);
  // The sample point stays where it is, so the rows of quick batches add up until a full second
  // has passed.
  if (t < 1) return;
  const int64_t delta = transferred_ - last_sample_rows_;
  // Without new rows, or after the sum has dropped, the rate is kept and only the sample point
  // moves.
  if (delta > 0) {
    const double instant = static_cast<double>(delta) / t;
    double& rate = snapshot_.rows.rate_per_second;
    rate = rate == 0 ? instant : 0.3 * instant + 0.7 * rate;
  }
  last_sample_time_ = now;
  last_sample_rows_ = transferred_;
}

// Works from the batch's own durations instead of the clock: 1000 rows read in 0.5 seconds are
// 2000 a second. A batch without rows is skipped, and so is a side without a duration; the other
// side still counts.
void Collector::updateReadWriteRates(const engine::ProgressEvent& ev) {
  if (ev.batch_rows <= 0) return;
  auto fold = [&](std::chrono::nanoseconds d, double& rate) {
    if (d.count() <= 0) return;
    const double instant = static_cast<double>(ev.batch_rows) / std::chrono::duration<double>(d).count();
    rate = rate == 0 ? instant : 0.7 * rate + 0.3 * instant;
  };
  fold(ev.read_duration, snapshot_.rows.read_rate);
  fold(ev.write_duration, snapshot_.rows.write_rate);
}

double Collector::pausedNow(const Timestamp& now) const {
  return prior_paused_ + paused_ + (paused_since_ ? now.SecondsSince(*paused_since_) : 0);
}

double Collector::elapsedNow(const Timestamp& now) const {
  const double paused = paused_ + (paused_since_ ? now.SecondsSince(*paused_since_) : 0);
  return prior_elapsed_ + now.SecondsSince(run_started_) - paused;
}

void Collector::enterPhase(const std::string& name, const Timestamp& now) {
  if (ended_at_ || (phase_ && phase_->name == name)) return;
  if (phase_)
    snapshot_.phases.push_back(
        {phase_->name, now.SecondsSince(phase_->since) - (pausedNow(now) - phase_->paused_at_start)});
  phase_ = OpenPhase{name, now, pausedNow(now)};
}

void Collector::end(const Timestamp& now) {
  if (ended_at_) return;
  if (paused_since_) {
    paused_ += now.SecondsSince(*paused_since_);
    paused_since_.reset();
  }
  if (phase_) {
    snapshot_.phases.push_back(
        {phase_->name, now.SecondsSince(phase_->since) - (pausedNow(now) - phase_->paused_at_start)});
    phase_.reset();
  }
  ended_at_ = now;
  snapshot_.current_table.clear();
  const double elapsed = elapsedNow(now);
  snapshot_.rows.rate_per_second = elapsed > 0 ? static_cast<double>(transferred_) / elapsed : 0;
}

struct Collector::Step {
  Timestamp now;
  std::vector<PendingLog> logs;
};

Collector::Fold Collector::foldFor(std::string_view kind) {
  static const std::unordered_map<std::string_view, Fold> kFolds = {
      {engine::kEventMigrationStart, &Collector::onMigrationStart},
      {engine::kEventSchemaPhase, &Collector::onSchemaPhase},
      {engine::kEventTableCounting, &Collector::onTableCounting},
      {engine::kEventTableStart, &Collector::onTableStart},
      {engine::kEventBatch, &Collector::onBatch},
      {engine::kEventTableDone, &Collector::onTableDone},
      {engine::kEventTableFailed, &Collector::onTableFailed},
      {engine::kEventPostSchemaPhase, &Collector::onPostSchemaPhase},
      {engine::kEventPostSchemaItem, &Collector::onPostSchemaItem},
      {engine::kEventVerifyPhase, &Collector::onVerifyPhase},
      {engine::kEventTableVerified, &Collector::onTableVerified},
      {engine::kEventPaused, &Collector::onPaused},
      {engine::kEventResumed, &Collector::onResumed},
      {engine::kEventComplete, &Collector::onComplete},
      {engine::kEventError, &Collector::onError},
      {engine::kEventResourceSample, &Collector::onResourceSample},
  };
  auto it = kFolds.find(kind);
  return it == kFolds.end() ? nullptr : it->second;
}

void Collector::apply(const engine::ProgressEvent& ev) {
  // The pending count follows from the others, which an unknown kind leaves
  // as they are: such an event needs no lock at all.
  const Fold fold = foldFor(ev.kind);
  if (!fold) return;
  Step step;
  {
    std::unique_lock lock(mu_);
    step.now = clock_();
    (this->*fold)(ev, step);
    auto& t = snapshot_.tables;
    t.pending = t.total - t.completed - t.in_progress - t.failed;
  }
  for (auto& l : step.logs) log_.Log(l.level, std::move(l.message), std::move(l.attrs));
}

void Collector::setTableRows(const std::string& table, int64_t rows) {
  int64_t& stored = table_rows_[table];
  transferred_ += rows - stored;
  stored = rows;
}

void Collector::onMigrationStart(const ProgressEvent& ev, Step& step) {
  for (const auto& name : ev.table_names) {
    if (table_index_.contains(name)) continue;
    auto count = ev.table_counts.find(name);
    addDetail(name, "pending", count == ev.table_counts.end() ? 0 : count->second);
  }
  for (const auto& schema : ev.table_schemas) {
    std::vector<std::string> cols;
    for (const auto& c : schema.columns) cols.push_back(c.name + ":" + c.type);
    step.logs.push_back({LogLevel::kInfo,
                         "migration.table_schema",
                         {{"table", schema.name},
                          {"columns", schema.columns.size()},
                          {"schema", Join(cols, ", ")},
                          {"indexes", schema.indexes.size()},
                          {"foreign_keys", schema.foreign_keys.size()}}});
  }
}

void Collector::onSchemaPhase(const ProgressEvent&, Step& step) {
  snapshot_.phase = "schema";
  enterPhase("schema", step.now);
}

void Collector::onTableCounting(const ProgressEvent& ev, Step& step) {
  auto& s = snapshot_;
  s.phase = "in_progress";
  enterPhase("in_progress", step.now);
  s.current_table = ev.table_name;
  if (auto* d = findDetail(ev.table_name)) {
    if (d->status != "pending") return;
    d->status = "counting";
  } else {
    addDetail(ev.table_name, "counting", 0);
  }
  ++s.tables.total;
  ++s.tables.in_progress;
}

void Collector::onTableStart(const ProgressEvent& ev, Step& step) {
  auto& s = snapshot_;
  s.phase = "in_progress";
  enterPhase("in_progress", step.now);
  s.current_table = ev.table_name;
  table_started_[ev.table_name] = step.now;
  table_paused_at_start_[ev.table_name] = pausedNow(step.now);
  auto* d = findDetail(ev.table_name);
  if (!d) {
    addDetail(ev.table_name, "in_progress", ev.rows_total);
    ++s.tables.total;
    ++s.tables.in_progress;
  } else {
    if (d->total == 0 && ev.rows_total > 0) d->total = ev.rows_total;
    if (!isActive(*d)) {
      ++s.tables.total;
      ++s.tables.in_progress;
    }
    d->status = "in_progress";
  }
  step.logs.push_back(
      {LogLevel::kInfo, "migration.table_started", {{"table", ev.table_name}, {"rows_total", ev.rows_total}}});
}

void Collector::onBatch(const ProgressEvent& ev, Step&) {
  snapshot_.current_table = ev.table_name;
  setTableRows(ev.table_name, ev.rows_transferred);
  updateRate();
  updateReadWriteRates(ev);
  auto* d = findDetail(ev.table_name);
  if (!d) d = &addDetail(ev.table_name, "in_progress", ev.rows_total);
  d->transferred = ev.rows_transferred;
  d->values_changed = ev.values_changed;
  d->status = "in_progress";
  if (d->total < ev.rows_transferred) d->total = ev.rows_transferred;
}

void Collector::onTableDone(const ProgressEvent& ev, Step& step) {
  auto& s = snapshot_;
  setTableRows(ev.table_name, ev.rows_transferred);
  auto* d = findDetail(ev.table_name);
  if (d && isActive(*d)) --s.tables.in_progress;
  if (!d) d = &addDetail(ev.table_name, "pending", ev.rows_total);
  ++s.tables.completed;
  d->status = "done";
  d->transferred = ev.rows_transferred;
  d->total = ev.rows_transferred;
  d->values_changed = ev.values_changed;
  std::vector<LogAttr> attrs = {{"table", ev.table_name}, {"rows_transferred", ev.rows_transferred}};
  if (ev.values_changed > 0) attrs.emplace_back("values_changed", ev.values_changed);
  // Without the table's start (its event was dropped) there is no honest
  // duration to report.
  if (auto it = table_started_.find(ev.table_name); it != table_started_.end()) {
    d->seconds = step.now.SecondsSince(it->second) - (pausedNow(step.now) - table_paused_at_start_[ev.table_name]);
    attrs.emplace_back("elapsed", seconds1(d->seconds));
  }
  step.logs.push_back({LogLevel::kInfo, "migration.table_completed", std::move(attrs)});
}

void Collector::onTableFailed(const ProgressEvent& ev, Step& step) {
  auto& s = snapshot_;
  auto* d = findDetail(ev.table_name);
  if (d && isActive(*d)) --s.tables.in_progress;
  if (!d) d = &addDetail(ev.table_name, "pending", ev.rows_total);
  ++s.tables.failed;
  d->status = "failed";
  if (ev.err) d->error = ev.err->message();
  step.logs.push_back({LogLevel::kError,
                       "migration.table_failed",
                       {{"table", ev.table_name}, {"error", ev.err ? ev.err->message() : std::string()}}});
}

void Collector::onPostSchemaPhase(const ProgressEvent&, Step& step) {
  snapshot_.phase = "post_schema";
  enterPhase("post_schema", step.now);
}

void Collector::onPostSchemaItem(const ProgressEvent& ev, Step&) { snapshot_.post_schema_status = ev.post_schema_msg; }

void Collector::onVerifyPhase(const ProgressEvent&, Step& step) {
  snapshot_.phase = "verifying";
  enterPhase("verifying", step.now);
}

void Collector::onTableVerified(const ProgressEvent& ev, Step& step) {
  snapshot_.post_schema_status = ev.post_schema_msg;
  step.logs.push_back(
      {LogLevel::kInfo, "migration.table_verified", {{"table", ev.table_name}, {"outcome", ev.post_schema_msg}}});
}

void Collector::onPaused(const ProgressEvent&, Step& step) {
  snapshot_.phase = "paused";
  if (!paused_since_ && !ended_at_) paused_since_ = step.now;
  step.logs.push_back({LogLevel::kInfo, "migration.paused", {}});
}

void Collector::onResumed(const ProgressEvent&, Step& step) {
  snapshot_.phase = "in_progress";
  if (paused_since_) {
    paused_ += step.now.SecondsSince(*paused_since_);
    paused_since_.reset();
  }
  last_sample_time_ = step.now;
  last_sample_rows_ = transferred_;
  step.logs.push_back({LogLevel::kInfo, "migration.resumed", {}});
}

void Collector::onComplete(const ProgressEvent&, Step& step) {
  auto& s = snapshot_;
  s.phase = "complete";
  s.eta_seconds = 0;
  end(step.now);
  step.logs.push_back({LogLevel::kInfo,
                       "migration.completed",
                       {{"rows_transferred", transferred_},
                        {"elapsed", seconds1(elapsedNow(step.now))},
                        {"tables_completed", s.tables.completed},
                        {"tables_failed", s.tables.failed}}});
}

void Collector::onError(const ProgressEvent& ev, Step& step) {
  snapshot_.phase = "failed";
  if (ev.err) snapshot_.errors.push_back(ev.err->message());
  end(step.now);
  step.logs.push_back({LogLevel::kError,
                       "migration.failed",
                       {{"error", ev.err ? ev.err->message() : std::string()},
                        {"elapsed", seconds1(elapsedNow(step.now))}}});
}

void Collector::onResourceSample(const ProgressEvent& ev, Step&) {
  if (ev.resource) snapshot_.resource = *ev.resource;
}

void Collector::Seed(const RunSeed& seed) {
  std::unique_lock lock(mu_);
  started_at_ = seed.started_at;
  snapshot_.started_at = seed.started_at;
  prior_elapsed_ = seed.elapsed_seconds;
  prior_paused_ = seed.paused_seconds;
  for (const auto& t : seed.tables) {
    if (table_index_.contains(t.name)) continue;
    TableDetail& d = addDetail(t.name, t.status == "done" ? "done" : "pending", t.total);
    d.transferred = t.transferred;
    d.values_changed = t.values_changed;
    d.seconds = t.seconds;
    setTableRows(t.name, t.transferred);
    if (d.status == "done") {
      ++snapshot_.tables.total;
      ++snapshot_.tables.completed;
    }
  }
  // The rows of earlier runs are no part of this run's rate.
  last_sample_rows_ = transferred_;
}

void Collector::Finish(std::string_view status, const std::string& error) {
  if (events_applied_) events_applied_->wait();
  std::unique_lock lock(mu_);
  auto& s = snapshot_;
  if (status == "completed" && s.phase != "complete") s.phase = "complete";
  if (status == "failed") {
    s.phase = "failed";
    if (!error.empty() && std::find(s.errors.begin(), s.errors.end(), error) == s.errors.end()) s.errors.push_back(error);
  }
  s.eta_seconds = 0;
  end(clock_());
}

StatsSnapshot Collector::Snapshot() const {
  std::shared_lock lock(mu_);
  StatsSnapshot s = snapshot_;
  // Once the run has ended its time stands still.
  const Timestamp now = ended_at_ ? *ended_at_ : clock_();
  s.elapsed_seconds = elapsedNow(now);
  s.paused_seconds = pausedNow(now);
  if (phase_)
    s.phases.push_back({phase_->name, now.SecondsSince(phase_->since) - (pausedNow(now) - phase_->paused_at_start)});
  s.rows.total = 0;
  s.rows.transferred = 0;
  for (const auto& d : s.table_details) {
    s.rows.total += d.total;
    s.rows.transferred += d.transferred;
  }
  if (ended_at_) return s;  // the rate is the run's average, the time left nothing
  if (paused_since_) {
    // A paused run moves no rows and has no end in sight.
    s.rows.rate_per_second = 0;
    s.eta_seconds = 0;
    return s;
  }
  const double idle = now.SecondsSince(last_sample_time_);
  if (idle > kDecayStartSeconds && s.rows.rate_per_second > 0) {
    double f = 1 - (idle - kDecayStartSeconds) / kDecaySpanSeconds;
    if (f < kDecayFloor) f = kDecayFloor;
    s.rows.rate_per_second *= f;
  }
  s.eta_seconds = 0;
  if (s.rows.rate_per_second > 0 && s.rows.transferred < s.rows.total)
    s.eta_seconds = static_cast<double>(s.rows.total - s.rows.transferred) / s.rows.rate_per_second;
  return s;
}

// Snapshot releases the lock before the save begins, so a slow database does not hold up apply.
void Collector::persistSnapshot(const Context& ctx) {
  if (!saver_) return;
  const StatsSnapshot s = Snapshot();
  StatsRecord r;
  r.migration_id = migration_id_;
  r.timestamp = clock_();
  r.elapsed_secs = s.elapsed_seconds;
  r.phase = s.phase;
  r.rows_total = s.rows.total;
  r.rows_transferred = s.rows.transferred;
  r.rate_per_sec = s.rows.rate_per_second;
  r.read_rate = s.rows.read_rate;
  r.write_rate = s.rows.write_rate;
  r.tables_total = s.tables.total;
  r.tables_done = s.tables.completed;
  r.tables_failed = s.tables.failed;
  // Before the first sample these fields keep the record's defaults.
  if (s.resource) {
    r.tasks = s.resource->tasks;
    r.mem_alloc_mb = s.resource->mem_alloc_mb;
    r.mem_sys_mb = s.resource->mem_sys_mb;
    r.cpu_percent = s.resource->cpu_percent;
  }
  // A failed save is logged and not retried; every record holds the full state, so the next one
  // makes up for it.
  if (auto res = saver_->SaveMigrationStats(ctx, r); !res)
    log_.Warn("failed to persist stats", {{"error", res.error().message()}});
}

nlohmann::ordered_json ToJSON(const StatsSnapshot& s) {
  using json::Json;
  Json j = Json::object();
  j["MigrationID"] = s.migration_id;
  j["ProjectID"] = s.project_id;
  j["Phase"] = s.phase;
  j["StartedAt"] = FormatRFC3339(s.started_at);
  j["ElapsedSeconds"] = s.elapsed_seconds;
  j["Config"] = Json{{"batch_size", s.config.batch_size},
                     {"table_workers", s.config.table_workers},
                     {"segment_workers", s.config.segment_workers}};
  j["Tables"] = Json{{"Total", s.tables.total},
                     {"Completed", s.tables.completed},
                     {"InProgress", s.tables.in_progress},
                     {"Pending", s.tables.pending},
                     {"Failed", s.tables.failed}};
  if (s.table_details.empty()) {
    j["TableDetails"] = nullptr;
  } else {
    Json details = Json::array();
    for (const auto& d : s.table_details) {
      Json detail{{"Name", d.name},
                  {"Status", d.status},
                  {"Transferred", d.transferred},
                  {"Total", d.total},
                  {"ValuesChanged", d.values_changed},
                  {"Error", d.error}};
      if (d.seconds >= 0) detail["Seconds"] = d.seconds;
      details.push_back(std::move(detail));
    }
    j["TableDetails"] = std::move(details);
  }
  j["Rows"] = Json{{"Total", s.rows.total},
                   {"Transferred", s.rows.transferred},
                   {"RatePerSecond", s.rows.rate_per_second},
                   {"ReadRate", s.rows.read_rate},
                   {"WriteRate", s.rows.write_rate}};
  j["CurrentTable"] = s.current_table;
  j["ETASeconds"] = s.eta_seconds;
  j["PostSchemaStatus"] = s.post_schema_status;
  if (s.errors.empty()) {
    j["Errors"] = nullptr;
  } else {
    j["Errors"] = s.errors;
  }
  j["PausedSeconds"] = s.paused_seconds;
  if (s.phases.empty()) {
    j["Phases"] = nullptr;
  } else {
    Json phases = Json::array();
    for (const auto& p : s.phases) phases.push_back(Json{{"Name", p.name}, {"Seconds", p.seconds}});
    j["Phases"] = std::move(phases);
  }
  if (s.from_store) j["FromStore"] = true;
  if (s.resource) {
    j["resource"] = Json{{"Tasks", s.resource->tasks},
                         {"MemAllocMB", s.resource->mem_alloc_mb},
                         {"MemSysMB", s.resource->mem_sys_mb},
                         {"GCNum", s.resource->gc_num},
                         {"CPUPercent", s.resource->cpu_percent}};
  }
  return j;
}

}  // namespace tavrin::stats
