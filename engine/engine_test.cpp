// Whole migration runs between real SQLite files, recorded in a real state
// store. Failure, pause and cancellation are reached by wrapping the real
// SQLite source, never by mocking a database.
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "clients/sqlite/sqlite.h"
#include "core/log_capture.h"
#include "core/uuid.h"
#include "engine/page_holds_test_support.h"
#include "engine/run_test_support.h"
#include "registry/registry.h"

namespace tavrin::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace test;

// What one call of RunMigration produced: the value Run returned and the events drained from the
// channel afterwards, in the order they were sent. Tests index into events by position, so that
// order matters.
struct RunOutcome {
  Result<> result;
  std::vector<ProgressEvent> events;
  // An empty table name selects the whole run. A name narrows the list to events carrying that
  // table, which drops run-wide ones such as migration_start, whose table name is not that of the
  // table.
  std::vector<std::string> Kinds(const std::string& table = "") const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (table.empty() || e.table_name == table) out.push_back(e.kind);
    return out;
  }
  int Count(const char* kind) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.kind == kind; }));
  }
};

// Fixture holding one temporary directory with three SQLite files: source, target and state store.
// GoogleTest builds a new fixture for each test, so files, log_ and observed_ start fresh there.
// Inside one test they persist from run to run, which is why several tests delete dst_ or reset a
// counter between runs.
class EngineRun : public testing::Test {
 protected:
  void SetUp() override {
    auto id = NewUUID();
    ASSERT_TRUE(id);
    // The random UUID keeps test processes that run side by side from sharing database files.
    dir_ = fs::temp_directory_path() / ("tavrin-engine-" + *id);
    fs::create_directories(dir_);
    src_ = (dir_ / "src.db").string();
    dst_ = (dir_ / "dst.db").string();
    auto db = state::MetaDB::Open((dir_ / "state.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    project_.id = *NewUUID();
    project_.name = "p-" + project_.id;
    project_.source_config = {.type = "sqlite", .database = src_, .dsn = src_};
    project_.target_config = {.type = "sqlite", .database = dst_, .dsn = dst_};
    project_.created_at = Now();
    // The project has to be stored before NewMigration records migrations that carry its id.
    ASSERT_TRUE(db_->CreateProject(Context::Background(), project_));
    SeedSource();
  }

  void TearDown() override {
    // The store is released before the directory goes, because some platforms refuse to delete a
    // file that is still open.
    db_.reset();
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // customers (integer key, unique index), orders (integer key, index, foreign
  // key to customers), items (text key), tags (no key, index, check).
  void SeedSource() {
    // The sizes are 1050 customers, 1300 orders, 321 items and 457 tags, 3128 rows together, and
    // tests quote these numbers. Order ids run 3, 6, up to 3900, so key ranges contain gaps. Every
    // seventh note is NULL. Item codes are zero padded (k00001 to k00321), so their text order
    // equals their numeric order. Tag labels repeat over ten values, so tags_label could not be
    // unique.
    std::string sql =
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT);"
        "CREATE UNIQUE INDEX customers_email ON customers(email);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),"
        " amount REAL, note TEXT);"
        "CREATE INDEX orders_customer ON orders(customer_id);"
        "CREATE TABLE items (code TEXT PRIMARY KEY, qty INTEGER);"
        "CREATE TABLE tags (label TEXT, weight INTEGER CHECK (weight >= 0));"
        "CREATE INDEX tags_label ON tags(label);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1050)"
        " INSERT INTO customers SELECT i, 'name ' || i, 'c' || i || '@example.com' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300)"
        " INSERT INTO orders SELECT i * 3, 1 + i % 1050, i * 1.25, CASE WHEN i % 7 = 0 THEN NULL ELSE 'n' || i END"
        " FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 321)"
        " INSERT INTO items SELECT printf('k%05d', i), i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 457)"
        " INSERT INTO tags SELECT 'label ' || (i % 10), i FROM n;";
    Exec(src_, sql);
  }

  std::string NewMigration() {
    // EXPECT is used because ASSERT needs a function returning void. If the insert fails, the id
    // is still returned and the test goes on with a recorded failure.
    adapters::Migration m{.id = *NewUUID(), .project_id = project_.id, .status = "pending", .created_at = Now()};
    EXPECT_TRUE(db_->CreateMigration(Context::Background(), m));
    return m.id;
  }

  // Runs one migration to its end and collects every event (the channel is
  // large enough that none is dropped).
  RunOutcome RunMigration(const adapters::TransferConfig& transfer, std::string migration_id = "",
                          std::function<void(Engine&)> setup = {}) {
    // An empty id asks for a new migration. Passing an existing id makes the engine find the
    // progress and checkpoints stored under it, which is how the resume tests work.
    if (migration_id.empty()) migration_id = NewMigration();
    // Stored and the progress queries in the tests look up this id, so after several runs they see
    // the latest one.
    migration_id_ = migration_id;
    // The transfer settings go on a copy, so project_ stays unchanged for the next run of the same
    // test.
    auto p = project_;
    p.transfer_config = transfer;
    auto events = std::make_shared<Channel<ProgressEvent>>(1 << 16);
    Engine engine(migration_id, p, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                  std::make_shared<Channel<Signal>>(1), log_);
    // Setup has to happen before Run, since it installs the adapter factory or the resume state
    // that the run picks up.
    if (setup) setup(engine);
    // Run is called on this thread and nothing reads events meanwhile, so the channel must hold
    // them all until the loop below drains it.
    RunOutcome out{engine.Run(Context::Background()), {}};
    // Run must have closed the channel by the time it returns, because readers that loop on
    // Receive end on that. Events queued before the close can still be taken out.
    EXPECT_TRUE(events->closed());
    while (auto e = events->TryReceive()) out.events.push_back(std::move(*e));
    return out;
  }

  // A factory whose source is the real SQLite source wrapped; `last_source_`
  // points at the wrapper of the latest run.
  std::function<void(Engine&)> Wrapped(std::function<void(WrappedSource&)> configure) {
    // Both lambdas keep configure by value, since the factory is called during Run, long after
    // Wrapped has returned. Whatever configure itself captured by reference must still be alive at
    // that point.
    return [this, configure](Engine& e) {
      e.SetAdapterFactory({[this, configure](const std::string& type)
                               -> Result<std::unique_ptr<adapters::SourceAdapter>> {
                             auto inner = registry::NewSource(type);
                             if (!inner) return Unexpected(inner.error());
                             auto w = std::make_unique<WrappedSource>(std::move(*inner));
                             configure(*w);
                             // A non-owning pointer. The wrapper goes to the engine with the
                             // return below, so the pointer may be used while that engine exists
                             // and dangles once it is gone.
                             last_source_ = w.get();
                             return w;
                           },
                           [](const std::string& type) { return registry::NewTarget(type); }});
    };
  }

  // Both sides wrapped; the wrappers of the latest run stay reachable.
  std::function<void(Engine&)> WrappedBoth(std::function<void(WrappedTarget&)> configure, bool planned = false,
                                           std::function<void(WrappedSource&)> configure_source = {}) {
    // With planned set, the source is a PlannedSource, which reports the plan it was given through
    // observed_. The target is wrapped in either case, and both wrappers write to the same
    // observed_.
    return [this, configure, planned, configure_source](Engine& e) {
      e.SetAdapterFactory({[this, planned, configure_source](const std::string& type)
                               -> Result<std::unique_ptr<adapters::SourceAdapter>> {
                             auto inner = registry::NewSource(type);
                             if (!inner) return Unexpected(inner.error());
                             std::unique_ptr<WrappedSource> w;
                             if (planned) {
                               auto p = std::make_unique<PlannedSource>(std::move(*inner));
                               // Set while the pointer still has its derived type, as w below is a
                               // plain WrappedSource pointer.
                               p->observed = &observed_;
                               w = std::move(p);
                             } else {
                               w = std::make_unique<WrappedSource>(std::move(*inner));
                             }
                             // An empty std::function throws when called, so the optional source
                             // hook is tested first.
                             if (configure_source) configure_source(*w);
                             last_source_ = w.get();
                             return w;
                           },
                           [this, configure](const std::string& type) -> Result<std::unique_ptr<adapters::TargetAdapter>> {
                             auto inner = registry::NewTarget(type);
                             if (!inner) return Unexpected(inner.error());
                             auto w = std::make_unique<WrappedTarget>(std::move(*inner));
                             w->observed = &observed_;
                             configure(*w);
                             return w;
                           }});
    };
  }

  adapters::Migration Stored() {
    auto m = db_->GetMigration(Context::Background(), migration_id_);
    EXPECT_TRUE(m) << m.error().message();
    // A failed lookup yields an empty record, so the caller's comparisons fail as well instead of
    // dereferencing an error.
    return m ? *m : adapters::Migration{};
  }

  // Compares source and target table by table. An ASSERT in here leaves this helper and not the
  // test that called it, so later checks of the test still run.
  void ExpectSameRows(const std::vector<std::string>& tables) {
    for (const auto& t : tables) {
      SCOPED_TRACE(t);
      auto want = TableRows(src_, t);
      // Guards against a vacuous match: two empty tables would compare equal and prove nothing
      // about the copy.
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(TableRows(dst_, t), want);
    }
  }

  fs::path dir_;
  std::string src_, dst_;
  std::unique_ptr<state::MetaDB> db_;
  adapters::Project project_;
  std::string migration_id_;
  Logger log_ = Logger::Discard();
  // Set by the factories on whichever thread runs the engine. Tests that run the engine on another
  // thread first wait for an event of that run and then read it.
  WrappedSource* last_source_ = nullptr;
  // Shared by the wrappers of successive runs in a test, so its counters add up until the test
  // resets them.
  Observed observed_;
};

// Kept in alphabetical order, because it is compared as a whole with what TableNames returns.
const std::vector<std::string> kAllTables = {"customers", "items", "orders", "tags"};

// Runs one data set through each way of moving rows and expects the same result from them. The
// batch sizes do not divide the table sizes evenly: customers at 70 makes exactly 15 batches, but
// orders at 70 leaves a last batch of 40, so full and short final batches both occur.
TEST_F(EngineRun, EveryStrategyCopiesEveryRowOnce) {
  struct Case {
    const char* name;
    adapters::TransferConfig transfer;
  };
  const Case cases[] = {
      {"sequential", {.batch_size = 100, .table_workers = 2}},
      {"pipelined", {.batch_size = 100, .table_workers = 2, .async_pipeline = true}},
      {"key ranges", {.batch_size = 70, .table_workers = 2, .segment_workers = 3}},
      {"offsets", {.batch_size = 70, .table_workers = 1, .segment_workers = 4, .offset_fallback = true}},
      {"default batch", {.batch_size = 0, .table_workers = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each strategy starts without a target file. Rows left by the previous case would clash with
    // the primary keys or hide rows this case failed to copy.
    fs::remove(dst_, ec);
    // Shared ownership lets the wrapper count from the engine's worker threads while the test
    // keeps the total after the wrapper is gone; the atomic makes concurrent increments sound.
    auto counts = std::make_shared<std::atomic<int>>(0);
    auto out = RunMigration(c.transfer, "", Wrapped([counts](WrappedSource& s) { s.counts = counts; }));
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(TableNames(dst_), kAllTables);
    ExpectSameRows(kAllTables);
    EXPECT_EQ(counts->load(), 4) << "each table is counted once";
    EXPECT_EQ(IndexCount(dst_, "customers"), 1);
    EXPECT_EQ(IndexCount(dst_, "orders"), 1);
    EXPECT_EQ(Stored().status, "completed");

    auto progress = db_->GetTableProgress(Context::Background(), migration_id_);
    ASSERT_TRUE(progress);
    ASSERT_EQ(progress->size(), 4u);
    for (const auto& p : *progress) {
      EXPECT_EQ(p.status, "completed") << p.table_name;
      EXPECT_EQ(p.rows_transferred, static_cast<int64_t>(TableRows(src_, p.table_name).size())) << p.table_name;
      EXPECT_TRUE(p.started_at && p.completed_at) << p.table_name;
    }
    auto tables = db_->GetProjectTables(Context::Background(), project_.id);
    ASSERT_TRUE(tables);
    // Two records follow a table and use different words: progress, kept per migration, ends at
    // "completed", while the project's table list ends at "done".
    for (const auto& t : *tables) EXPECT_EQ(t.status, "done") << t.table_name;

    EXPECT_EQ(out.events.front().kind, kEventMigrationStart);
    EXPECT_EQ(out.events.back().kind, kEventComplete);
    EXPECT_EQ(out.Count(kEventTableDone), 4);
    for (const auto& e : out.events) EXPECT_EQ(e.migration_id, migration_id_);
  }
}

TEST_F(EngineRun, SequentialEventsAndCheckpoints) {
  // One worker and one table make the event order deterministic, so the full list can be compared.
  // 1050 rows at 400 per batch give batches of 400, 400 and 250.
  auto out = RunMigration({.batch_size = 400, .table_workers = 1, .tables = std::vector<std::string>{"customers"}});
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(out.Kinds(), (std::vector<std::string>{"migration_start", "schema_phase", "table_counting", "table_start",
                                                   "batch", "batch", "batch", "table_done", "post_schema_phase",
                                                   "post_schema_item", "complete"}));
  const auto& start = out.events.front();
  EXPECT_EQ(start.table_names, std::vector<std::string>{"customers"});
  EXPECT_EQ(start.table_counts.at("customers"), 1050);
  auto batches = std::vector<int64_t>{};
  for (const auto& e : out.events)
    if (e.kind == kEventBatch) batches.push_back(e.rows_transferred);
  // Batch events carry a running total for the table and not the size of the batch, so a lost
  // event is made good by the next one.
  EXPECT_EQ(batches, (std::vector<int64_t>{400, 800, 1050}));
  // Index 9 is the post_schema_item event in the list above; customers has one index to build.
  EXPECT_EQ(out.events[9].post_schema_msg, "indexes:         customers (1)");

  auto cps = db_->ListCheckpoints(Context::Background(), migration_id_);
  ASSERT_TRUE(cps);
  ASSERT_EQ(cps->size(), 3u);
  EXPECT_EQ((*cps)[0].batch_id, 1);
  EXPECT_EQ((*cps)[2].batch_id, 3);
  // Checkpoints, unlike batch events, store the size of the batch itself: 1050 - 800 = 250.
  EXPECT_EQ((*cps)[2].rows_in_batch, 250);
  // The filter applies to schema work as well, so the other three tables are not created.
  EXPECT_EQ(TableNames(dst_), std::vector<std::string>{"customers"});
}

TEST_F(EngineRun, FilterSpellingsSelectTables) {
  // A filter entry may carry the schema prefix and any letter case. The target tables still get
  // the source's own spelling.
  auto out = RunMigration({.tables = std::vector<std::string>{"main.Customers", "ORDERS"}});
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(TableNames(dst_), (std::vector<std::string>{"customers", "orders"}));
  ExpectSameRows({"customers", "orders"});
}

TEST_F(EngineRun, AbsentFilteredTableFailsBeforeSchemaWork) {
  // One name exists and two do not. The message lists just the missing ones, in the order and
  // spelling of the filter, and the valid name does not lead to a partial run.
  auto out = RunMigration({.tables = std::vector<std::string>{"customers", "Ghost", "x.Phantom"}});
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "tables not found in source: Ghost, x.Phantom");
  EXPECT_TRUE(TableNames(dst_).empty());
  auto m = Stored();
  EXPECT_EQ(m.status, "failed");
  EXPECT_EQ(m.error, "tables not found in source: Ghost, x.Phantom");
  // The check comes before the run is announced, so the error is not preceded by a
  // migration_start.
  EXPECT_EQ(out.Kinds(), std::vector<std::string>{"error"});
}

// The runs build on one another: the target file is kept throughout, and each step relies on the
// tables and rows its predecessor left. Reordering them changes what the later ones prove.
TEST_F(EngineRun, PhaseCombinations) {
  // Schema only: tables and indexes, no rows, no progress.
  auto out = RunMigration({.schema_only = true});
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(TableNames(dst_), kAllTables);
  EXPECT_TRUE(TableRows(dst_, "customers").empty());
  EXPECT_EQ(IndexCount(dst_, "tags"), 1);
  auto progress = db_->GetTableProgress(Context::Background(), migration_id_);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->empty());
  EXPECT_EQ(out.Count(kEventTableCounting), 0);

  // Data only into the existing tables: no schema events.
  out = RunMigration({.data_only = true});
  // The tables were made by the schema-only run above; a data-only run does not create them.
  ASSERT_TRUE(out.result) << out.result.error().message();
  ExpectSameRows(kAllTables);
  EXPECT_EQ(out.Count(kEventSchemaPhase), 0);
  EXPECT_EQ(out.Count(kEventPostSchemaPhase), 0);

  // Truncate empties the tables first, so a second copy does not double them.
  out = RunMigration({.truncate = true});
  ASSERT_TRUE(out.result) << out.result.error().message();
  ExpectSameRows(kAllTables);

  // Recreate drops and creates: still one copy of each row.
  out = RunMigration({.recreate_schema = true});
  ASSERT_TRUE(out.result) << out.result.error().message();
  ExpectSameRows(kAllTables);

  // Truncate with recreate neither drops, creates nor truncates: rows append.
  out = RunMigration({.recreate_schema = true, .truncate = true, .tables = std::vector<std::string>{"tags"}});
  ASSERT_TRUE(out.result) << out.result.error().message();
  // The tags table has no key, so a second copy is accepted: 457 rows become 914. A keyed table
  // would reject the repeated rows, which is why the filter picks this one.
  EXPECT_EQ(TableRows(dst_, "tags").size(), 2 * TableRows(src_, "tags").size());

  // Both only-flags: connect, count, complete.
  out = RunMigration({.data_only = true, .schema_only = true});
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(out.Kinds(), (std::vector<std::string>{"migration_start", "complete"}));
}

TEST_F(EngineRun, FailingTableDoesNotStopTheOthers) {
  // With no read number set, the wrapper fails the first read of orders, so not one of its rows
  // reaches the target.
  auto out = RunMigration({.batch_size = 200, .table_workers = 2},
                          "", Wrapped([](WrappedSource& s) { s.fail_table = "orders"; }));
  ASSERT_FALSE(out.result);
  // The message is built from the outside in: how many tables failed, which table, the step that
  // failed, and the cause given by the source.
  const std::string want = "1 table(s) failed: orders: read batch orders: injected read failure";
  EXPECT_EQ(out.result.error().message(), want);
  ExpectSameRows({"customers", "items", "tags"});
  EXPECT_TRUE(TableRows(dst_, "orders").empty());
  // Indexes are not built after a failed data phase.
  EXPECT_EQ(IndexCount(dst_, "customers"), 0);

  auto m = Stored();
  EXPECT_EQ(m.status, "failed");
  EXPECT_EQ(m.error, want);
  auto progress = db_->GetTableProgress(Context::Background(), migration_id_);
  ASSERT_TRUE(progress);
  for (const auto& p : *progress) {
    if (p.table_name != "orders") continue;
    EXPECT_EQ(p.status, "failed");
    EXPECT_EQ(p.rows_transferred, 0);
  }
  auto tables = db_->GetProjectTables(Context::Background(), project_.id);
  ASSERT_TRUE(tables);
  for (const auto& t : *tables) EXPECT_EQ(t.status, t.table_name == "orders" ? "failed" : "done") << t.table_name;
  EXPECT_EQ(out.Count(kEventTableFailed), 1);
  EXPECT_EQ(out.events.back().kind, kEventError);
}

TEST_F(EngineRun, StoreWritesTheRunCannotActOnAreLogged) {
  // Without the project table list, every write of it fails while the copy
  // itself goes on.
  Exec((dir_ / "state.db").string(), "DROP TABLE project_tables");
  auto captured = std::make_shared<CaptureHandler::Shared>();
  // Replacing log_ affects the run below because RunMigration hands log_ to the engine it creates.
  // Other tests keep the discarding logger.
  log_ = Logger(std::make_shared<CaptureHandler>(captured));
  auto out = RunMigration({.batch_size = 500});
  ASSERT_TRUE(out.result) << out.result.error().message();
  ExpectSameRows({"customers", "orders", "items", "tags"});

  std::vector<std::string> logged;  // "write table" of each logged failure
  for (const auto& r : captured->records) {
    if (r.message != "migration.store_write_failed") continue;
    // Both are reset for each record. A record without a table attribute leaves table empty and is
    // stored as the write name followed by a space.
    std::string write, table;
    for (const auto& a : r.attrs) {
      if (a.key == "write") write = std::get<std::string>(a.value);
      if (a.key == "table") table = std::get<std::string>(a.value);
    }
    logged.push_back(write + " " + table);
  }
  for (const char* t : {"customers", "orders", "items", "tags"})
    EXPECT_NE(std::find(logged.begin(), logged.end(), std::string("project table status ") + t), logged.end()) << t;
  // The write of the whole list concerns no single table, hence the trailing space in the expected
  // text.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "project tables "), logged.end());
}

TEST_F(EngineRun, CreateTableFailureStopsTheSchemaPhase) {
  // An index named like the second table makes its CreateTable fail.
  Exec(dst_, "CREATE TABLE z (a INTEGER); CREATE INDEX items ON z(a);");
  auto out = RunMigration({});
  ASSERT_FALSE(out.result);
  // rfind with position 0 tests for a prefix. The rest of the message is the database's own
  // wording, which the test does not pin down.
  EXPECT_EQ(out.result.error().message().rfind("create table items: ", 0), 0u) << out.result.error().message();
  // The table created before the failure is removed; the target's own stays.
  EXPECT_EQ(TableNames(dst_), (std::vector<std::string>{"z"}));
  EXPECT_EQ(out.Count(kEventBatch), 0);
  EXPECT_EQ(Stored().status, "failed");
}

TEST_F(EngineRun, ResumesByOffsetFromAProgressRow) {
  // The first 300 customers were copied by an earlier attempt of this migration.
  RunMigration({.schema_only = true, .tables = std::vector<std::string>{"customers"}});
  Exec(dst_, "ATTACH DATABASE '" + src_ + "' AS src; INSERT INTO customers SELECT * FROM src.customers WHERE id <= 300;");
  auto id = NewMigration();
  // There is a progress row but no checkpoint, so no key is known and the row count serves as the
  // offset. The row has to agree with the 300 rows placed in the target, or the resumed copy would
  // repeat or skip rows.
  ASSERT_TRUE(db_->UpsertTableProgress(Context::Background(), id,
                                       {.table_name = "customers", .status = "in_progress", .rows_total = 1050,
                                        .rows_transferred = 300, .started_at = Now()}));
  auto out = RunMigration({.batch_size = 100, .data_only = true, .tables = std::vector<std::string>{"customers"}}, id);
  ASSERT_TRUE(out.result) << out.result.error().message();
  ExpectSameRows({"customers"});
  for (const auto& e : out.events)
    if (e.kind == kEventTableStart) {
      // The start event of a resumed table reports the rows already there, so a display begins at
      // 300 and not at zero.
      EXPECT_EQ(e.rows_transferred, 300);
    }
  auto cps = db_->ListCheckpoints(Context::Background(), id);
  ASSERT_TRUE(cps);
  ASSERT_FALSE(cps->empty());
  EXPECT_EQ(cps->front().batch_id, 4);  // continues from offset 300 / 100
  auto final_rows = db_->GetTableFinalProgress(Context::Background(), id, "customers");
  ASSERT_TRUE(final_rows);
  // The final figure covers both attempts: 300 rows from before plus 750 copied now.
  EXPECT_EQ(final_rows->first, 1050);
}

TEST_F(EngineRun, ResumesAfterACheckpointKey) {
  // Both copy paths have to honour a stored key, so the same scenario is run through each.
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "sequential");
    std::error_code ec;
    fs::remove(dst_, ec);
    RunMigration({.schema_only = true, .tables = std::vector<std::string>{"items"}});
    // The source's own continuation key after the first 120 rows.
    auto source = registry::NewSource("sqlite");
    ASSERT_TRUE(source);
    ASSERT_TRUE((*source)->Connect(Context::Background(), project_.source_config));
    // The key comes from the real source, so the test does not depend on how the source encodes
    // it. Ordered by code, the first 120 rows end at k00120.
    auto first = (*source)->ReadBatch(Context::Background(), "items", {.limit = 120});
    ASSERT_TRUE(first) << first.error().message();
    (void)(*source)->Close();
    // Without a key there is nothing to resume after, so the test is skipped before it sets up a
    // half-filled target.
    if (first->last_key.empty()) GTEST_SKIP() << "the SQLite source pages this table by offset";
    // The explicit order makes these the same 120 rows that the key covers. Any other selection
    // would leave gaps or duplicates after the resume.
    Exec(dst_, "ATTACH DATABASE '" + src_ + "' AS src; INSERT INTO items SELECT * FROM src.items ORDER BY code LIMIT 120;");

    auto id = NewMigration();
    ASSERT_TRUE(db_->UpsertTableProgress(Context::Background(), id,
                                         {.table_name = "items", .status = "in_progress", .rows_total = 321,
                                          .rows_transferred = 120, .started_at = Now()}));
    // The checkpoint describes two batches of 60, matching the 120 rows in the progress row. The
    // resumed run uses batches of 50, so the copy must continue from the key and not from a batch
    // number times the new size: 201 rows remain, read as four batches of 50 and one of 1.
    ASSERT_TRUE(db_->SaveCheckpoint(Context::Background(), {.migration_id = id, .table_name = "items", .batch_id = 2,
                                                            .last_key = first->last_key, .rows_in_batch = 60,
                                                            .created_at = Now()}));
    auto out = RunMigration(
        {.batch_size = 50, .data_only = true, .tables = std::vector<std::string>{"items"}, .async_pipeline = pipelined},
        id);
    ASSERT_TRUE(out.result) << out.result.error().message();
    ExpectSameRows({"items"});
    auto final_rows = db_->GetTableFinalProgress(Context::Background(), id, "items");
    ASSERT_TRUE(final_rows);
    EXPECT_EQ(final_rows->first, 321);
  }
}

// Batches share a commit, and their checkpoints are saved only after it: a run
// that fails part way leaves no checkpoint ahead of what the target holds, and
// its resume copies the rest.
TEST_F(EngineRun, AFailedRunKeepsNoCheckpointAheadOfTheTarget) {
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "sequential");
    std::error_code ec;
    fs::remove(dst_, ec);
    const adapters::TransferConfig transfer{.batch_size = 100,
                                            .table_workers = 1,
                                            .tables = std::vector<std::string>{"customers"},
                                            .async_pipeline = pipelined};
    // The failed run and the resumed one share this id, since the checkpoints are stored under it.
    const std::string id = NewMigration();
    auto failed = RunMigration(transfer, id, Wrapped([](WrappedSource& s) {
                                 s.fail_table = "customers";
                                 // The seventh read fails, so at most 600 rows have been read. How
                                 // many of them were committed depends on how batches are grouped,
                                 // so the test compares the stored and actual totals instead of
                                 // expecting a fixed number.
                                 s.fail_read_at = 7;
                               }));
    ASSERT_FALSE(failed.result);
    auto cps = db_->ListCheckpoints(Context::Background(), id);
    ASSERT_TRUE(cps) << cps.error().message();
    int64_t saved = 0;
    for (const auto& cp : *cps) saved += cp.rows_in_batch;
    // The sum of the saved batch sizes must equal the rows in the target. Were it larger, a resume
    // would skip rows that were not written; were it smaller, it would insert rows the target
    // already has.
    EXPECT_EQ(SqliteScalar(dst_, "SELECT count(*) FROM customers"), std::to_string(saved));

    // The setup installs no wrapper, so the second run reads from the real source without an
    // injected failure. An ASSERT inside this lambda leaves just the lambda.
    auto resumed = RunMigration(transfer, id, [&](Engine& e) {
      auto state = db_->GetRunState(Context::Background(), id);
      ASSERT_TRUE(state) << state.error().message();
      e.SetResume(std::move(*state));
    });
    ASSERT_TRUE(resumed.result) << resumed.result.error().message();
    ExpectSameRows({"customers"});
  }
}

TEST_F(EngineRun, CompletedTablesOfTheSameMigrationAreSkipped) {
  auto id = NewMigration();
  RunMigration({.schema_only = true});
  // The record claims 1300 copied rows while the target table is empty. An orders table that is
  // still empty afterwards therefore proves that the engine went by the record and skipped it.
  ASSERT_TRUE(db_->UpsertTableProgress(Context::Background(), id,
                                       {.table_name = "orders", .status = "completed", .rows_total = 1300,
                                        .rows_transferred = 1300}));
  auto out = RunMigration({.data_only = true}, id);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(TableRows(dst_, "orders").empty());
  ExpectSameRows({"customers", "items", "tags"});
}

// Fails one read or one write in each strategy and checks that the message names the step, that
// the rows left behind are what had been written, and that the table is recorded as failed.
TEST_F(EngineRun, StrategyFailuresNameTheirStep) {
  struct Case {
    const char* name;
    adapters::TransferConfig transfer;
    // Counted from 1, with 0 for no failure on that side. Failing read 3 at 100 rows per batch
    // leaves 200 rows in the target, and failing write 2 leaves 100.
    int fail_read_at, fail_write_at;
    std::string message_prefix;
    size_t rows_left;  // rows in the target afterwards; SIZE_MAX when it depends on timing
  };
  // Common start of the messages. For segmented cases the expected text stops at the range or
  // offset, because which segment fails first depends on timing.
  const std::string p = "1 table(s) failed: customers: ";
  auto transfer = [](bool pipelined, int64_t segments, bool offsets) {
    return adapters::TransferConfig{.batch_size = 100, .segment_workers = segments, .offset_fallback = offsets,
                                    .tables = std::vector<std::string>{"customers"}, .async_pipeline = pipelined};
  };
  const Case cases[] = {
      {"sequential read", transfer(false, 0, false), 3, 0, p + "read batch customers: injected read failure", 200},
      {"sequential write", transfer(false, 0, false), 0, 2, p + "write batch customers: injected write failure", 100},
      {"pipelined read", transfer(true, 0, false), 3, 0, p + "read batch customers: injected read failure", 200},
      {"pipelined write", transfer(true, 0, false), 0, 1, p + "write batch customers: injected write failure", 0},
      {"key range write", transfer(false, 3, false), 0, 2, p + "write pk-segment customers [", SIZE_MAX},
      {"key range read", transfer(false, 3, false), 2, 0, p + "read pk-segment customers [", SIZE_MAX},
      {"offset read", transfer(false, 3, true), 2, 0, p + "read offset-segment customers offset ", SIZE_MAX},
      {"offset write", transfer(false, 3, true), 0, 2, p + "write offset-segment customers offset ", SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(dst_, ec);
    auto out = RunMigration(c.transfer, "",
                            WrappedBoth([&](WrappedTarget& t) {
                              // An empty name matches no table, so the side that the case does not
                              // test runs undisturbed.
                              t.fail_write_table = c.fail_write_at ? "customers" : "";
                              t.fail_write_at = c.fail_write_at;
                            },
                                        false,
                                        [&](WrappedSource& s) {
                                          s.fail_table = c.fail_read_at ? "customers" : "";
                                          s.fail_read_at = c.fail_read_at;
                                        }));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message().rfind(c.message_prefix, 0), 0u) << out.result.error().message();
    if (c.rows_left != SIZE_MAX) {
      EXPECT_EQ(TableRows(dst_, "customers").size(), c.rows_left);
    }
    auto progress = db_->GetTableProgress(Context::Background(), migration_id_);
    ASSERT_TRUE(progress);
    ASSERT_EQ(progress->size(), 1u);
    EXPECT_EQ((*progress)[0].status, "failed");
    // A failed table is recorded with zero transferred rows even where the target kept some, as in
    // the sequential read case with its 200 rows.
    EXPECT_EQ((*progress)[0].rows_transferred, 0);
  }
}

TEST_F(EngineRun, PlanSourcesNeedAPlanAndNoSegments) {
  // No plan has been saved at this point, so both objections apply. The message shows that the
  // segment setting is checked first.
  auto out = RunMigration({.segment_workers = 4}, "", WrappedBoth([](WrappedTarget&) {}, true));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(),
            "--segment-workers is not supported for MongoDB sources (use --table-workers instead)");
  EXPECT_EQ(Stored().status, "failed");

  out = RunMigration({}, "", WrappedBoth([](WrappedTarget&) {}, true));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "no schema plan found \xE2\x80\x94 run 'tavrin project analyze' first");
  EXPECT_TRUE(TableNames(dst_).empty());

  // The plan covers items alone, hence the table filter in the run below. Its two fields are the
  // two plan rows the source is expected to receive.
  ASSERT_TRUE(db_->SavePlan(Context::Background(),
                            {{.project_id = project_.id, .collection = "items", .field_name = "code",
                              .pg_column = "code", .pg_type = "text", .strategy = "direct", .is_pk = true},
                             {.project_id = project_.id, .collection = "items", .field_name = "qty",
                              .pg_column = "qty", .pg_type = "bigint", .strategy = "direct"}}));
  out = RunMigration({.tables = std::vector<std::string>{"items"}, .accurate_counts = true}, "",
                     WrappedBoth([](WrappedTarget&) {}, true));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(observed_.plan_rows, 2u);
  // Shows that the accurate_counts setting of the transfer reaches the source.
  EXPECT_TRUE(observed_.accurate);
  ExpectSameRows({"items"});
}

TEST_F(EngineRun, BulkCopyIsSwitchedOnBeforeAnyWrite) {
  auto out = RunMigration({.batch_size = 300, .bulk_copy = true}, "", WrappedBoth([](WrappedTarget&) {}));
  ASSERT_TRUE(out.result) << out.result.error().message();
  // One call serves the whole run, although several tables are copied and orders alone takes five
  // batches of 300.
  EXPECT_EQ(observed_.enable_copy_calls, 1);
  EXPECT_FALSE(observed_.wrote_before_copy);
  EXPECT_GT(observed_.writes, 0);
  // The counter is shared by both runs; without the reset the second check would see the 1 from
  // the first.
  observed_.enable_copy_calls = 0;

  // Recreating the tables lets the rows be copied again without clashing with the keys from the
  // first run. Bulk copy is left unset, so the switch must not be touched.
  out = RunMigration({.batch_size = 300, .recreate_schema = true}, "", WrappedBoth([](WrappedTarget&) {}));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(observed_.enable_copy_calls, 0);
}

// A source that shares a snapshot between its readers has it opened before the
// run reads anything of it and held until its last read (the verification's
// included), on every way out.
TEST_F(EngineRun, EveryReadOfTheSourceIsInsideItsSnapshot) {
  struct Case {
    const char* what;
    adapters::TransferConfig transfer;
    std::string fail_table;
  };
  const Case cases[] = {
      {"pipelined, verified", {.batch_size = 200, .validate = true, .async_pipeline = true}, ""},
      {"segmented", {.batch_size = 200, .segment_workers = 3, .recreate_schema = true}, ""},
      {"a failed table", {.batch_size = 200, .recreate_schema = true}, "orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    observed_.snapshots = 0;
    observed_.reads_in_snapshot = 0;
    auto made = std::make_shared<int>(0);
    auto out = RunMigration(c.transfer, "", [&](Engine& e) {
      e.SetAdapterFactory({[&, made](const std::string& type) -> Result<std::unique_ptr<adapters::SourceAdapter>> {
                             auto inner = registry::NewSource(type);
                             if (!inner) return Unexpected(inner.error());
                             auto w = std::make_unique<WrappedSource>(std::move(*inner));
                             // Only the run's source: the verification reads the target as a source too.
                             w->offers_snapshot = ++*made == 1;
                             w->observed = &observed_;
                             w->fail_table = c.fail_table;
                             return w;
                           },
                           [](const std::string& type) { return registry::NewTarget(type); }});
    });
    EXPECT_EQ(static_cast<bool>(out.result), c.fail_table.empty());
    EXPECT_EQ(observed_.snapshots, 1);
    EXPECT_EQ(observed_.snapshots_held, 0);
    EXPECT_GT(observed_.reads_in_snapshot, 4);
    EXPECT_EQ(observed_.reads_outside_snapshot, 0);
  }
  ExpectSameRows({"customers", "items", "tags"});
}

TEST_F(EngineRun, PostSchemaFailureStopsOnlyItsWorker) {
  // A single worker takes the tables in order, and customers comes first, so its failure occurs
  // before another index is built.
  auto out = RunMigration({.table_workers = 1}, "",
                          WrappedBoth([](WrappedTarget& t) { t.fail_indexes_of = "customers"; }));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "create indexes for customers: injected index failure");
  // Index building follows the data phase, so its failure leaves the copied rows in place even
  // though the run as a whole is failed.
  ExpectSameRows(kAllTables);
  // The single worker stopped at its first failure: later tables got no index.
  EXPECT_EQ(IndexCount(dst_, "orders"), 0);
  EXPECT_EQ(Stored().error, "create indexes for customers: injected index failure");

  // With a worker per table, the others carry on.
  out = RunMigration({.table_workers = 4, .recreate_schema = true}, "",
                     WrappedBoth([](WrappedTarget& t) { t.fail_indexes_of = "customers"; }));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(IndexCount(dst_, "orders"), 1);
  EXPECT_EQ(IndexCount(dst_, "tags"), 1);
}

TEST_F(EngineRun, EmptyTableWithSegmentsFallsBackToOffsets) {
  // An empty table has no lowest or highest key, so there is no key range to divide among the
  // three segments.
  Exec(src_, "CREATE TABLE empty_t (id INTEGER PRIMARY KEY, v TEXT);");
  auto out = RunMigration({.segment_workers = 3, .tables = std::vector<std::string>{"empty_t"}});
  ASSERT_TRUE(out.result) << out.result.error().message();
  // Counting is announced twice for this table, and there is no batch event, since no row is read.
  // The table still gets a start and an end.
  EXPECT_EQ(out.Kinds("empty_t"),
            (std::vector<std::string>{"table_counting", "table_counting", "table_start", "table_done"}));
  auto progress = db_->GetTableProgress(Context::Background(), migration_id_);
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->size(), 1u);
  EXPECT_EQ((*progress)[0].status, "completed");
  EXPECT_EQ((*progress)[0].rows_transferred, 0);
}

// Reads events until one of `kind` arrives; false on timeout or a closed channel.
bool AwaitEvent(Channel<ProgressEvent>& events, const char* kind, std::vector<ProgressEvent>* seen) {
  // The deadline covers the whole wait and not each event, so a steady stream of other events
  // cannot extend it.
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), kWait);
  while (auto e = events.Receive(ctx)) {
    // Compared before the event is moved into seen, because a moved-from string no longer has a
    // dependable value.
    bool hit = e->kind == kind;
    // Events passed over are kept as well, including the one that ends the wait. Successive calls
    // with the same vector therefore build up one continuous history.
    seen->push_back(std::move(*e));
    if (hit) return true;
  }
  return false;
}

// A reader of the events that falls behind loses batch events, which only
// repeat a running count, never one that changes the statistics for good: every
// table's end, with its rows, and the run's end arrive. The reader stops at the
// first batch event until the run holds at the 20th page of customers, the
// first table: meanwhile the batch events of at least 18 pages come, more
// than the queue takes.
TEST_F(EngineRun, ASlowReaderOfTheEventsMissesNoTableEnd) {
  migration_id_ = NewMigration();
  auto p = project_;
  p.transfer_config = {.batch_size = 10};
  auto events = std::make_shared<Channel<ProgressEvent>>(4);
  Engine engine(migration_id_, p, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                std::make_shared<Channel<Signal>>(1));
  const PageHoldFolder holds(dir_ / "holds");
  engine.HoldPagesAt(holds.path());
  holds.Hold("customers", 20);
  std::vector<ProgressEvent> seen;
  std::jthread reader([&] {
    bool fell_behind = false;
    while (auto e = events->Receive(Context::Background())) {
      const bool first_batch = !fell_behind && e->kind == kEventBatch;
      seen.push_back(std::move(*e));
      if (first_batch) {
        fell_behind = true;
        EXPECT_TRUE(holds.WaitHeld("customers"));
        holds.Release("customers");
      }
    }
  });
  ASSERT_TRUE(engine.Run(Context::Background()));
  reader.join();
  std::map<std::string, int64_t> done;
  int batches = 0;
  for (const auto& e : seen) {
    if (e.kind == kEventTableDone) done[e.table_name] = e.rows_transferred;
    batches += e.kind == kEventBatch;
  }
  for (const auto& t : kAllTables) EXPECT_EQ(done[t], static_cast<int64_t>(TableRows(src_, t).size())) << t;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().kind, kEventMigrationStart);
  EXPECT_EQ(seen.back().kind, kEventComplete);
  // Of the pages before the hold, the reader took one event, and the queue
  // room for four more.
  int64_t pages = 0;
  for (const auto& t : kAllTables) pages += (static_cast<int64_t>(TableRows(src_, t).size()) + 9) / 10;
  EXPECT_LE(batches, pages - (19 - 1 - 4)) << "batch events were dropped";
}

// The target's tables are created while the source still counts its rows;
// the run announces its start, with the counts, and its schema phase once they
// are in, and copies no row before.
TEST_F(EngineRun, TablesAreCreatedWhileTheSourceCounts) {
  migration_id_ = NewMigration();
  auto p = project_;
  p.transfer_config = {.batch_size = 100};
  auto events = std::make_shared<Channel<ProgressEvent>>(1 << 16);
  Engine engine(migration_id_, p, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                std::make_shared<Channel<Signal>>(1));
  auto reached = std::make_shared<Channel<Signal>>(1), release = std::make_shared<Channel<Signal>>(1);
  // The result of Wrapped is applied to the engine at once, but the inner lambda runs later on the
  // run's thread. It refers to reached and release, which are declared before that thread and so
  // outlive it.
  Wrapped([&](WrappedSource& s) {
    s.hold_count = true;
    s.reached = reached;
    s.release = release;
  })(engine);
  // Declared before the thread, so it is destroyed after the thread has been joined.
  std::promise<Result<>> result;
  std::jthread run([&] { result.set_value(engine.Run(Context::Background())); });
  auto [wait, stop] = Context::WithTimeout(Context::Background(), kWait);
  ASSERT_TRUE(reached->Receive(wait));  // a count is held
  bool created = false;
  // Polls from outside, since no event announces the tables at this stage. The deadline turns an
  // engine that waits for the counts into a failed check instead of an endless loop.
  for (auto until = std::chrono::steady_clock::now() + kWait; !created && std::chrono::steady_clock::now() < until;) {
    created = TableNames(dst_) == kAllTables;
    if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(created);
  // Must come before the release: once the count goes on, events may arrive at any moment.
  EXPECT_FALSE(events->TryReceive()) << "nothing is announced before the counts";
  release->TrySend(Signal{});
  std::vector<ProgressEvent> seen;
  ASSERT_TRUE(AwaitEvent(*events, kEventComplete, &seen));
  auto r = result.get_future().get();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, kEventMigrationStart);
  // The start event carries a count per table, which is why it has to wait for counting to finish.
  EXPECT_EQ(seen[0].table_counts.size(), kAllTables.size());
  EXPECT_EQ(seen[1].kind, kEventSchemaPhase);
  EXPECT_EQ(seen[2].kind, kEventTableCounting);
  ExpectSameRows(kAllTables);
}

TEST_F(EngineRun, PauseAndResume) {
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "sequential");
    std::error_code ec;
    fs::remove(dst_, ec);
    migration_id_ = NewMigration();
    auto p = project_;
    p.transfer_config = {.batch_size = 100,
                         .table_workers = 1,
                         .tables = std::vector<std::string>{"customers"},
                         .async_pipeline = pipelined};
    auto events = std::make_shared<Channel<ProgressEvent>>(1 << 16);
    Engine engine(migration_id_, p, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                  std::make_shared<Channel<Signal>>(1));
    // Holding the first read gives the test a fixed point at which the copy is under way but most
    // rows are still to come, so the pause cannot arrive too late.
    Wrapped([](WrappedSource& s) { s.hold_at = 1; })(engine);

    std::promise<Result<>> result;
    std::jthread run([&] { result.set_value(engine.Run(Context::Background())); });
    auto [wait, stop] = Context::WithTimeout(Context::Background(), kWait);
    std::vector<ProgressEvent> seen;
    // The event shows that the factory has run, so last_source_ points to this run's wrapper
    // before the next line reads it.
    ASSERT_TRUE(AwaitEvent(*events, kEventTableStart, &seen));
    ASSERT_TRUE(last_source_->reached->Receive(wait));  // the first read is under way
    // Sent while the read is held, so the request is already pending when the copy reaches its
    // next chance to stop.
    engine.Pause();
    engine.Pause();  // dropped: one is already pending
    last_source_->release->TrySend(Signal{});
    ASSERT_TRUE(AwaitEvent(*events, kEventPaused, &seen));
    // The engine has to store the status before it sends the event; a reader that reacts to the
    // event would otherwise still find the old status.
    EXPECT_EQ(Stored().status, "paused");
    engine.Resume();
    ASSERT_TRUE(AwaitEvent(*events, kEventComplete, &seen));
    auto r = result.get_future().get();
    ASSERT_TRUE(r) << r.error().message();
    int paused = 0, resumed = 0;
    for (const auto& e : seen) {
      paused += e.kind == kEventPaused;
      resumed += e.kind == kEventResumed;
    }
    // The second Pause found the one-slot channel full. Had it been kept, the run would have
    // paused again after Resume and not reached completion.
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(Stored().status, "completed");
    ExpectSameRows({"customers"});
  }
}

// A run held at a page has committed the pages before it, unless the hold is
// open; released, it copies the rest.
TEST_F(EngineRun, HoldAtAPage) {
  struct Case {
    bool open;
    size_t committed;  // rows of customers a reader sees while the run holds
  };
  for (const Case c : {Case{false, 200}, Case{true, 0}}) {
    SCOPED_TRACE(c.open ? "open" : "committed");
    std::error_code ec;
    fs::remove(dst_, ec);
    migration_id_ = NewMigration();
    auto p = project_;
    p.transfer_config = {.batch_size = 100, .tables = std::vector<std::string>{"customers"}};
    auto events = std::make_shared<Channel<ProgressEvent>>(1 << 16);
    Engine engine(migration_id_, p, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                  std::make_shared<Channel<Signal>>(1));
    const PageHoldFolder holds(dir_ / "holds");
    engine.HoldPagesAt(holds.path());
    holds.Hold("customers", 3, c.open);
    std::promise<Result<>> result;
    std::jthread run([&] { result.set_value(engine.Run(Context::Background())); });
    ASSERT_TRUE(holds.WaitHeld("customers"));
    EXPECT_EQ(TableRows(dst_, "customers").size(), c.committed);
    holds.Release("customers");
    auto r = result.get_future().get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(holds.Held("customers"));
    ExpectSameRows({"customers"});
  }
}

TEST_F(EngineRun, CancelEndsEveryTaskAndKeepsTheCancelRecord) {
  struct Case {
    const char* name;
    adapters::TransferConfig transfer;
  };
  const Case cases[] = {
      {"sequential", {.batch_size = 100, .table_workers = 2}},
      {"pipelined", {.batch_size = 100, .table_workers = 2, .async_pipeline = true}},
      {"key ranges", {.batch_size = 100, .table_workers = 2, .segment_workers = 3}},
      {"offsets", {.batch_size = 100, .table_workers = 2, .segment_workers = 3, .offset_fallback = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(dst_, ec);
    migration_id_ = NewMigration();
    auto p = project_;
    p.transfer_config = c.transfer;
    auto events = std::make_shared<Channel<ProgressEvent>>(1 << 16);
    Engine engine(migration_id_, p, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                  std::make_shared<Channel<Signal>>(1));
    // The third read is held, so the cancel arrives in the middle of the copy, with workers or
    // segments active in each strategy.
    Wrapped([](WrappedSource& s) { s.hold_at = 3; })(engine);

    auto [run_ctx, cancel] = Context::WithCancel(Context::Background());
    std::promise<Result<>> result;
    // Taken before the thread starts, so that the wait further down can have a time limit.
    auto done = result.get_future();
    std::jthread run([&, ctx = run_ctx] { result.set_value(engine.Run(ctx)); });
    std::vector<ProgressEvent> seen;
    ASSERT_TRUE(AwaitEvent(*events, kEventTableStart, &seen));
    auto [wait, stop] = Context::WithTimeout(Context::Background(), kWait);
    ASSERT_TRUE(last_source_->reached->Receive(wait));
    // What the cancel action does: cancel the run, then record the reason.
    cancel();
    // Recorded while a read is still held, so this reason is stored before the run can end. The
    // engine's own failure handling afterwards must not replace it.
    ASSERT_TRUE(db_->SetMigrationError(Context::Background(), migration_id_, "cancelled by user"));
    last_source_->release->TrySend(Signal{});

    // The time limit makes a task that ignores the cancel show up as a failed check here.
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("cancelled"), std::string::npos) << r.error().message();
    run.join();
    EXPECT_TRUE(events->closed());
    // The channel is closed by now, but events still queued can be read, so the closing error
    // event is found along with those before it.
    ASSERT_TRUE(AwaitEvent(*events, kEventError, &seen));
    auto m = Stored();
    EXPECT_EQ(m.status, "failed");
    // The error returned by Run and the stored one may differ: the stored text keeps the reason
    // given by the cancel action.
    EXPECT_EQ(m.error, "cancelled by user");
    for (const auto& e : seen) EXPECT_NE(e.kind, kEventComplete);
  }
}

// An event queue nobody reads holds the run up once, for kEventWait, and
// never again.
TEST_F(EngineRun, FullEventQueueNeverBlocksTheRun) {
  migration_id_ = NewMigration();
  auto p = project_;
  // Small batches produce more events than the queue holds: 53, 65, 17 and 23 batches, 158 in all,
  // besides the events for tables and phases.
  p.transfer_config = {.batch_size = 20};
  auto events = std::make_shared<Channel<ProgressEvent>>(kEventQueueSize);  // nobody reads it
  Engine engine(migration_id_, p, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                std::make_shared<Channel<Signal>>(1));
  const auto started = std::chrono::steady_clock::now();
  auto r = engine.Run(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  // Allows for one wait plus the time of the copy itself. A wait for each undelivered event would
  // soon exceed three times kEventWait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * kEventWait);
  // A full queue confirms that the run did meet the condition under test and finished with its
  // remaining events undelivered.
  EXPECT_EQ(events->size(), kEventQueueSize);
  ExpectSameRows(kAllTables);
}

}  // namespace
}  // namespace tavrin::engine
