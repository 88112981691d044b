#include "stats/collector.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log_capture.h"

namespace tavrin::stats {

class CollectorTestPeer {
 public:
  static void SetClock(Collector& c, std::function<Timestamp()> f) { c.setClock(std::move(f)); }
  static void Apply(Collector& c, const engine::ProgressEvent& ev) { c.apply(ev); }
};

namespace {

using engine::ProgressEvent;
using namespace std::chrono_literals;

// A clock the test moves by hand.
class FakeClock {
 public:
  Timestamp Now() const { return Timestamp(1'700'000'000, 0).Add(std::chrono::nanoseconds(at_.load())); }
  void Advance(std::chrono::nanoseconds d) { at_ += d.count(); }
  std::function<Timestamp()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> at_{0};
};

class CollectorTest : public testing::Test {
 protected:
  CollectorTest()
      : events_(std::make_shared<Channel<ProgressEvent>>(128)),
        collector_("m1", "p1", events_, MigrationConfig{500, 2, 1}, Logger::Discard()) {
    CollectorTestPeer::SetClock(collector_, clock_.Fn());
  }

  void Apply(ProgressEvent ev) { CollectorTestPeer::Apply(collector_, ev); }

  static ProgressEvent Event(const char* kind, std::string table = {}) {
    ProgressEvent ev;
    ev.migration_id = "m1";
    ev.kind = kind;
    ev.table_name = std::move(table);
    return ev;
  }

  static ProgressEvent Batch(const std::string& table, int64_t rows, int64_t total, int64_t batch_rows = 0) {
    auto ev = Event(engine::kEventBatch, table);
    ev.rows_transferred = rows;
    ev.rows_total = total;
    ev.batch_rows = batch_rows;
    return ev;
  }

  static ProgressEvent Start(std::vector<std::string> names, std::map<std::string, int64_t> counts) {
    auto ev = Event(engine::kEventMigrationStart);
    ev.table_names = std::move(names);
    ev.table_counts = std::move(counts);
    return ev;
  }

  FakeClock clock_;
  std::shared_ptr<Channel<ProgressEvent>> events_;
  Collector collector_;
};

TEST_F(CollectorTest, ThreeTablesThatAllFinish) {
  Apply(Start({"a", "b", "c"}, {{"a", 10}, {"c", 30}}));
  auto s = collector_.Snapshot();
  ASSERT_EQ(s.table_details.size(), 3u);
  EXPECT_EQ(s.tables.total, 0);
  for (const auto& d : s.table_details) EXPECT_EQ(d.status, "pending") << d.name;
  EXPECT_EQ(s.table_details[0].total, 10);
  EXPECT_EQ(s.table_details[1].total, 0);  // its count failed
  EXPECT_EQ(s.table_details[2].total, 30);

  Apply(Event(engine::kEventSchemaPhase));
  EXPECT_EQ(collector_.Snapshot().phase, "schema");

  const std::map<std::string, int64_t> rows = {{"a", 10}, {"b", 20}, {"c", 30}};
  for (const auto& [name, n] : rows) {
    Apply(Event(engine::kEventTableCounting, name));
    auto start = Event(engine::kEventTableStart, name);
    start.rows_total = n;
    Apply(start);
    clock_.Advance(1500ms);
    Apply(Batch(name, n, n, n));
    auto done = Event(engine::kEventTableDone, name);
    done.rows_transferred = n;
    done.rows_total = n;
    done.values_changed = name == "b" ? 2 : 0;
    Apply(done);
  }
  s = collector_.Snapshot();
  EXPECT_EQ(s.phase, "in_progress");
  EXPECT_EQ(s.table_details[1].values_changed, 2);
  EXPECT_EQ(s.table_details[1].total, 20);  // filled in by its start

  Apply(Event(engine::kEventPostSchemaPhase));
  auto item = Event(engine::kEventPostSchemaItem);
  item.post_schema_msg = "indexes:         a (1)";
  Apply(item);
  Apply(Event(engine::kEventComplete));

  s = collector_.Snapshot();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.tables.total, 3);
  EXPECT_EQ(s.tables.completed, 3);
  EXPECT_EQ(s.tables.in_progress, 0);
  EXPECT_EQ(s.tables.pending, 0);
  EXPECT_EQ(s.tables.failed, 0);
  EXPECT_EQ(s.eta_seconds, 0);
  EXPECT_EQ(s.current_table, "");
  EXPECT_EQ(s.post_schema_status, "indexes:         a (1)");
  EXPECT_EQ(s.rows.total, 60);
  EXPECT_EQ(s.rows.transferred, 60);
  for (const auto& d : s.table_details) EXPECT_EQ(d.status, "done") << d.name;
}

TEST_F(CollectorTest, PendingCountsTablesNotYetStarted) {
  Apply(Start({"a", "b", "c"}, {}));
  Apply(Event(engine::kEventTableCounting, "a"));
  Apply(Event(engine::kEventTableCounting, "b"));
  auto s = collector_.Snapshot();
  EXPECT_EQ(s.tables.total, 2);
  EXPECT_EQ(s.tables.in_progress, 2);
  EXPECT_EQ(s.tables.pending, 0);
  // A table seen first by its batch gets a detail but changes no counter.
  Apply(Batch("x", 5, 9));
  s = collector_.Snapshot();
  EXPECT_EQ(s.tables.total, 2);
  ASSERT_EQ(s.table_details.size(), 4u);
  EXPECT_EQ(s.table_details[3].status, "in_progress");
  // Done for a counting table moves it from in progress to completed.
  auto done = Event(engine::kEventTableDone, "a");
  Apply(done);
  s = collector_.Snapshot();
  EXPECT_EQ(s.tables.in_progress, 1);
  EXPECT_EQ(s.tables.completed, 1);
  EXPECT_EQ(s.tables.pending, 0);
}

TEST_F(CollectorTest, TableFailingAfterCounting) {
  Apply(Start({"a"}, {}));
  Apply(Event(engine::kEventTableCounting, "a"));
  auto failed = Event(engine::kEventTableFailed, "a");
  failed.err = Error("row count(a): no such table: a");
  Apply(failed);
  auto s = collector_.Snapshot();
  ASSERT_EQ(s.table_details.size(), 1u);
  EXPECT_EQ(s.table_details[0].status, "failed");
  EXPECT_EQ(s.table_details[0].error, "row count(a): no such table: a");
  EXPECT_EQ(s.tables.in_progress, 0);
  EXPECT_EQ(s.tables.failed, 1);
  EXPECT_EQ(s.tables.pending, 0);

  auto err = Event(engine::kEventError);
  err.err = Error("1 table(s) failed: a: row count(a): no such table: a");
  Apply(err);
  s = collector_.Snapshot();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.errors, std::vector<std::string>{"1 table(s) failed: a: row count(a): no such table: a"});
}

TEST_F(CollectorTest, RateBlendsOverAtLeastOneSecond) {
  Apply(Start({"t"}, {{"t", 100000}}));
  clock_.Advance(1s);
  Apply(Batch("t", 4000, 100000));
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 4000);  // first rate taken as is

  clock_.Advance(2s);
  Apply(Batch("t", 14000, 100000));
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 4300);  // 0.3 * 5000 + 0.7 * 4000

  // Less than a second after the sample point: unchanged, and the point stays.
  clock_.Advance(500ms);
  Apply(Batch("t", 20000, 100000));
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 4300);
  clock_.Advance(500ms);
  Apply(Batch("t", 19000 + 4300, 100000));  // 9300 rows over the full second since the point
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 0.3 * 9300 + 0.7 * 4300);
}

TEST_F(CollectorTest, ShownRateDecaysAfterThreeIdleSecondsAndDrivesTheEstimate) {
  Apply(Start({"t"}, {{"t", 100000}}));
  clock_.Advance(1s);
  Apply(Batch("t", 4000, 100000));
  auto s = collector_.Snapshot();
  EXPECT_DOUBLE_EQ(s.rows.rate_per_second, 4000);
  EXPECT_DOUBLE_EQ(s.eta_seconds, 96000.0 / 4000);

  clock_.Advance(3s);
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 4000);
  clock_.Advance(6s);  // 9 seconds idle: f = 1 - 6/12
  s = collector_.Snapshot();
  EXPECT_DOUBLE_EQ(s.rows.rate_per_second, 2000);
  EXPECT_DOUBLE_EQ(s.eta_seconds, 96000.0 / 2000);
  clock_.Advance(30s);  // never below a tenth
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 400);

  // The decay is in the copy only: a new batch blends with the stored rate.
  Apply(Batch("t", 4000 + 39000, 100000));
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 0.3 * 1000 + 0.7 * 4000);
}

TEST_F(CollectorTest, ResumeRestartsTheRateSamplePoint) {
  Apply(Start({"t"}, {}));
  clock_.Advance(1s);
  Apply(Batch("t", 1000, 0));
  Apply(Event(engine::kEventPaused));
  EXPECT_EQ(collector_.Snapshot().phase, "paused");
  clock_.Advance(60s);
  Apply(Event(engine::kEventResumed));
  EXPECT_EQ(collector_.Snapshot().phase, "in_progress");
  clock_.Advance(1s);
  Apply(Batch("t", 3000, 0));
  // The paused minute does not dilute the rate: 2000 rows over 1 second.
  EXPECT_DOUBLE_EQ(collector_.Snapshot().rows.rate_per_second, 0.3 * 2000 + 0.7 * 1000);
}

TEST_F(CollectorTest, ReadAndWriteRatesFollowEachBatch) {
  auto b1 = Batch("t", 1000, 0, 1000);
  b1.read_duration = 500ms;
  b1.write_duration = 250ms;
  Apply(b1);
  auto b2 = Batch("t", 2000, 0, 1000);
  b2.read_duration = 250ms;
  b2.write_duration = 0ms;  // no write time: the write rate stays
  Apply(b2);
  auto s = collector_.Snapshot();
  EXPECT_DOUBLE_EQ(s.rows.read_rate, 0.7 * 2000 + 0.3 * 4000);
  EXPECT_DOUBLE_EQ(s.rows.write_rate, 4000);
}

TEST_F(CollectorTest, UnknownKindOnlyRecomputesPending) {
  Apply(Start({"a", "b"}, {{"a", 3}}));
  Apply(Event(engine::kEventTableCounting, "a"));
  auto before = json::Dump(ToJSON(collector_.Snapshot()));
  Apply(Event("something_new", "b"));
  EXPECT_EQ(json::Dump(ToJSON(collector_.Snapshot())), before);
}

TEST_F(CollectorTest, JSONForm) {
  auto j = ToJSON(collector_.Snapshot());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"MigrationID", "ProjectID", "Phase", "StartedAt", "ElapsedSeconds",
                                            "Config", "Tables", "TableDetails", "Rows", "CurrentTable",
                                            "ETASeconds", "PostSchemaStatus", "Errors", "PausedSeconds",
                                            "Phases"}));
  EXPECT_TRUE(j["Phases"].is_null());
  EXPECT_TRUE(j["TableDetails"].is_null());
  EXPECT_TRUE(j["Errors"].is_null());
  EXPECT_EQ(j["Phase"], "pending");
  EXPECT_EQ(j["StartedAt"], FormatRFC3339(clock_.Now()));
  EXPECT_EQ(json::Dump(j["Config"]), R"({"batch_size":500,"table_workers":2,"segment_workers":1})");
  EXPECT_EQ(json::Dump(j["Tables"]), R"({"Total":0,"Completed":0,"InProgress":0,"Pending":0,"Failed":0})");
  EXPECT_EQ(json::Dump(j["Rows"]),
            R"({"Total":0,"Transferred":0,"RatePerSecond":0.0,"ReadRate":0.0,"WriteRate":0.0})");

  Apply(Start({"a"}, {{"a", 7}}));
  auto sample = Event(engine::kEventResourceSample);
  sample.resource = engine::ResourceSample{.tasks = 9, .mem_alloc_mb = 1.5, .mem_sys_mb = 8, .cpu_percent = 12.5};
  Apply(sample);
  j = ToJSON(collector_.Snapshot());
  EXPECT_EQ(json::Dump(j["TableDetails"]), R"([{"Name":"a","Status":"pending","Transferred":0,"Total":7,"ValuesChanged":0,"Error":""}])");
  EXPECT_EQ(json::Dump(j["resource"]),
            R"({"Tasks":9,"MemAllocMB":1.5,"MemSysMB":8.0,"GCNum":0,"CPUPercent":12.5})");
  EXPECT_EQ(std::prev(j.end()).key(), "resource");
}

// Elapsed time counts the run's running time: a pause is counted apart, and at
// the end the time stops and the rate becomes the run's average.
TEST_F(CollectorTest, TimeStopsAtTheEndAndPausesCountApart) {
  Apply(Start({"a"}, {{"a", 3000}}));
  Apply(Event(engine::kEventSchemaPhase));
  clock_.Advance(1s);
  auto start = Event(engine::kEventTableStart, "a");
  start.rows_total = 3000;
  Apply(start);
  clock_.Advance(2s);
  Apply(Batch("a", 1000, 3000, 1000));
  Apply(Event(engine::kEventPaused));
  clock_.Advance(5s);
  auto paused = collector_.Snapshot();
  EXPECT_DOUBLE_EQ(paused.elapsed_seconds, 3);
  EXPECT_DOUBLE_EQ(paused.paused_seconds, 5);
  EXPECT_EQ(paused.rows.rate_per_second, 0) << "a paused run moves no rows";
  EXPECT_EQ(paused.eta_seconds, 0);

  Apply(Event(engine::kEventResumed));
  clock_.Advance(3s);
  auto done = Event(engine::kEventTableDone, "a");
  done.rows_transferred = 3000;
  Apply(done);
  Apply(Event(engine::kEventPostSchemaPhase));
  clock_.Advance(1s);
  Apply(Event(engine::kEventComplete));
  auto end = collector_.Snapshot();
  clock_.Advance(100s);  // long after the end nothing moves
  for (const auto& s : {end, collector_.Snapshot()}) {
    EXPECT_DOUBLE_EQ(s.elapsed_seconds, 7);
    EXPECT_DOUBLE_EQ(s.paused_seconds, 5);
    EXPECT_DOUBLE_EQ(s.rows.rate_per_second, 3000.0 / 7);
    EXPECT_EQ(s.eta_seconds, 0);
    ASSERT_EQ(s.table_details.size(), 1u);
    EXPECT_DOUBLE_EQ(s.table_details[0].seconds, 5) << "the table's time, its pause not counted";
    ASSERT_EQ(s.phases.size(), 3u);
    EXPECT_EQ(s.phases[0].name, "schema");
    EXPECT_DOUBLE_EQ(s.phases[0].seconds, 1);
    EXPECT_EQ(s.phases[1].name, "in_progress");
    EXPECT_DOUBLE_EQ(s.phases[1].seconds, 5);
    EXPECT_EQ(s.phases[2].name, "post_schema");
    EXPECT_DOUBLE_EQ(s.phases[2].seconds, 1);
  }
  EXPECT_EQ(json::Dump(ToJSON(end)["TableDetails"][0]["Seconds"]), "5.0");
}

// A resumed run goes on from the earlier runs: their time, their first start,
// the tables they finished; their rows are no part of its rate.
TEST_F(CollectorTest, ASeededRunContinuesTheEarlierOnes) {
  RunSeed seed;
  seed.started_at = Timestamp(1'600'000'000, 0);
  seed.elapsed_seconds = 12;
  seed.paused_seconds = 3;
  seed.tables = {{.name = "a", .status = "done", .transferred = 100, .total = 100, .seconds = 2},
                 {.name = "b", .status = "in_progress", .transferred = 20, .total = 50}};
  collector_.Seed(seed);
  Apply(Start({"a", "b"}, {{"a", 100}, {"b", 50}}));
  auto s = collector_.Snapshot();
  EXPECT_EQ(s.started_at, seed.started_at);
  ASSERT_EQ(s.table_details.size(), 2u);
  EXPECT_EQ(s.table_details[0].status, "done") << "a table finished before is not pending again";
  EXPECT_EQ(s.table_details[1].status, "pending");
  EXPECT_EQ(s.rows.transferred, 120);
  EXPECT_EQ(s.tables.completed, 1);

  Apply(Event(engine::kEventTableStart, "b"));
  clock_.Advance(1s);
  Apply(Batch("b", 50, 50));
  s = collector_.Snapshot();
  EXPECT_DOUBLE_EQ(s.rows.rate_per_second, 30) << "this run's 30 rows in a second, not the 130 of all runs";
  EXPECT_DOUBLE_EQ(s.elapsed_seconds, 13);
  EXPECT_DOUBLE_EQ(s.paused_seconds, 3);
  auto done = Event(engine::kEventTableDone, "b");
  done.rows_transferred = 50;
  Apply(done);
  Apply(Event(engine::kEventComplete));
  s = collector_.Snapshot();
  EXPECT_EQ(s.tables.completed, 2);
  EXPECT_EQ(s.tables.pending, 0);
}

TEST_F(CollectorTest, SnapshotIsTheCallersOwn) {
  Apply(Start({"a"}, {}));
  auto s = collector_.Snapshot();
  s.table_details.push_back({.name = "extra"});
  s.errors.push_back("x");
  auto again = collector_.Snapshot();
  EXPECT_EQ(again.table_details.size(), 1u);
  EXPECT_TRUE(again.errors.empty());
}

std::string Attrs(const LogRecord& r) {
  std::string out;
  for (const auto& a : r.attrs) {
    out += a.key + "=";
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) out += v;
          else if constexpr (std::is_same_v<V, std::vector<std::string>>) out += "[...]";
          else out += std::to_string(v);
        },
        a.value);
    out += " ";
  }
  return out;
}

TEST(CollectorLog, NotableEventsCarryTheirAttributes) {
  auto shared = std::make_shared<CaptureHandler::Shared>();
  auto events = std::make_shared<Channel<ProgressEvent>>(8);
  Collector collector("m9", "p9", events, {}, Logger(std::make_shared<CaptureHandler>(shared)));
  FakeClock clock;
  CollectorTestPeer::SetClock(collector, clock.Fn());

  ProgressEvent start;
  start.kind = engine::kEventMigrationStart;
  start.table_names = {"t"};
  start.table_schemas = {adapters::TableSchema{.name = "t",
                                               .columns = {{.name = "id", .type = "integer"},
                                                           {.name = "name", .type = "text"}},
                                               .indexes = {{.name = "i"}}}};
  CollectorTestPeer::Apply(collector, start);
  ProgressEvent ts;
  ts.kind = engine::kEventTableStart;
  ts.table_name = "t";
  ts.rows_total = 5;
  CollectorTestPeer::Apply(collector, ts);
  clock.Advance(2500ms);
  ProgressEvent done;
  done.kind = engine::kEventTableDone;
  done.table_name = "t";
  done.rows_transferred = 5;
  CollectorTestPeer::Apply(collector, done);
  ProgressEvent complete;
  complete.kind = engine::kEventComplete;
  CollectorTestPeer::Apply(collector, complete);

  std::lock_guard lock(shared->mu);
  ASSERT_EQ(shared->records.size(), 4u);
  EXPECT_EQ(shared->records[0].message, "migration.table_schema");
  EXPECT_EQ(Attrs(shared->records[0]),
            "migration_id=m9 table=t columns=2 schema=id:integer, name:text indexes=1 foreign_keys=0 ");
  EXPECT_EQ(shared->records[1].message, "migration.table_started");
  EXPECT_EQ(Attrs(shared->records[1]), "migration_id=m9 table=t rows_total=5 ");
  EXPECT_EQ(shared->records[2].message, "migration.table_completed");
  EXPECT_EQ(Attrs(shared->records[2]), "migration_id=m9 table=t rows_transferred=5 elapsed=2.5s ");
  EXPECT_EQ(shared->records[3].message, "migration.completed");
  EXPECT_EQ(Attrs(shared->records[3]),
            "migration_id=m9 rows_transferred=5 elapsed=2.5s tables_completed=1 tables_failed=0 ");
}

// Records what it is asked to save and with which context.
class RecordingSaver : public StatsSaver {
 public:
  Result<> SaveMigrationStats(const Context& ctx, const StatsRecord& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    cancelled.push_back(ctx.Done());
    return {};
  }
  std::mutex mu;
  std::vector<StatsRecord> records;
  std::vector<bool> cancelled;
};

TEST(CollectorTasks, DrainOnCancelAndSaveOnceMoreWithALiveContext) {
  auto events = std::make_shared<Channel<ProgressEvent>>(128);
  Collector collector("m1", "p1", events, {}, Logger::Discard());
  auto saver = std::make_shared<RecordingSaver>();
  collector.SetSaver(saver);

  // Queued before the tasks start and never closed: only the drain on
  // cancellation can see the last of them.
  auto ev = [](const char* kind, std::string table) {
    ProgressEvent e;
    e.migration_id = "m1";
    e.kind = kind;
    e.table_name = std::move(table);
    return e;
  };
  events->TrySend(ev(engine::kEventTableCounting, "a"));
  auto done = ev(engine::kEventTableDone, "a");
  done.rows_transferred = 42;
  events->TrySend(done);
  auto failure = ev(engine::kEventError, "");
  failure.err = Error("boom");
  events->TrySend(failure);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  collector.Start(ctx);
  collector.Wait();

  auto s = collector.Snapshot();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.tables.completed, 1);
  EXPECT_TRUE(s.resource.has_value());  // the sampler samples at once
  EXPECT_GE(s.resource->tasks, 1);

  ASSERT_EQ(saver->records.size(), 1u);
  EXPECT_FALSE(saver->cancelled[0]);
  EXPECT_EQ(saver->records[0].phase, "failed");
  EXPECT_EQ(saver->records[0].rows_transferred, 42);
  EXPECT_EQ(saver->records[0].tables_done, 1);
  EXPECT_EQ(saver->records[0].migration_id, "m1");
}

TEST(CollectorTasks, ConsumerEndsWhenTheQueueCloses) {
  auto events = std::make_shared<Channel<ProgressEvent>>(128);
  Collector collector("m1", "p1", events, {}, Logger::Discard());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  collector.Start(ctx);
  ProgressEvent e;
  e.kind = engine::kEventComplete;
  events->TrySend(e);
  events->Close();
  // The sampler runs until cancellation; the consumer has applied everything
  // once the queue is empty and closed.
  cancel();
  collector.Wait();
  EXPECT_EQ(collector.Snapshot().phase, "complete");
}

// A run cancelled by the user: the engine's error event comes after the
// collector stopped listening, so the stored outcome is made the snapshot's.
TEST(CollectorTasks, FinishTakesTheStoredOutcomeAndStopsTheTime) {
  auto events = std::make_shared<Channel<ProgressEvent>>(128);
  Collector collector("m1", "p1", events, {}, Logger::Discard());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  collector.Start(ctx);
  ProgressEvent e;
  e.kind = engine::kEventTableStart;
  e.table_name = "a";
  events->TrySend(e);
  events->Close();
  collector.Finish("failed", "cancelled by user");
  auto s = collector.Snapshot();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.errors, std::vector<std::string>{"cancelled by user"});
  EXPECT_TRUE(s.current_table.empty());
  EXPECT_EQ(collector.Snapshot().elapsed_seconds, s.elapsed_seconds) << "the time stands still after the end";
  cancel();
  collector.Wait();
}

TEST(SampleResource, ReportsThreadsAndCpu) {
  auto first = engine::SampleResource();
  EXPECT_GE(first.tasks, 1);
  EXPECT_GE(first.mem_sys_mb, 0);
  EXPECT_EQ(first.gc_num, 0u);
  volatile double sink = 0;
  for (int i = 0; i < 2'000'000; ++i) sink = sink + i * 0.5;
  auto second = engine::SampleResource();
  EXPECT_GE(second.cpu_percent, 0);
}

}  // namespace
}  // namespace tavrin::stats
