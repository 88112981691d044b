// Test doubles for whole engine runs: wrappers around the real SQLite source
// and target that fail or hold chosen calls, runs of one migration, and
// readers of the databases a run copies between.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/adapter.h"
#include "clients/mysql/test_server.h"
#include "clients/postgres/postgres.h"
#include "clients/postgres/test_server.h"
#include "clients/sqlite/sqlite.h"
#include "core/channel.h"
#include "core/temp_dir.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "registry/connection_string.h"

namespace tavrin::engine::test {

using adapters::Batch;
using adapters::BatchOptions;

inline constexpr auto kWait = std::chrono::seconds(30);  // bound on every wait for another thread

// What the wrappers saw; owned by the test, since the engine closes and drops
// its adapters when the run ends.
struct Observed {
  std::atomic<size_t> plan_rows{0};
  std::atomic<bool> accurate{false};
  std::atomic<int> enable_copy_calls{0};
  std::atomic<bool> wrote_before_copy{false};
  std::atomic<int> writes{0};
  // A source offering a snapshot: snapshots opened, those still held, and its
  // reads made while one was held and while none was.
  std::atomic<int> snapshots{0};
  std::atomic<int> snapshots_held{0};
  std::atomic<int> reads_in_snapshot{0};
  std::atomic<int> reads_outside_snapshot{0};
};

// A source that forwards to a real one, and can fail or hold chosen reads.
// With `offers_snapshot`, it declares a snapshot its reads share and notes in
// `observed` whether each read came while one was held.
class WrappedSource : public adapters::SourceAdapter, public adapters::SnapshotSource {
 public:
  explicit WrappedSource(std::unique_ptr<adapters::SourceAdapter> inner) : inner_(std::move(inner)) {}

  bool offers_snapshot = false;
  Observed* observed = nullptr;

  // Fails the `fail_read_at`-th ReadBatch of `fail_table` (every one when 0).
  std::string fail_table;
  int fail_read_at = 0;
  std::atomic<int> table_reads{0};
  // The `hold_at`-th ReadBatch call (counted from 1 over all tables) reports
  // itself on `reached` and waits for a signal on `release` before reading.
  int hold_at = 0;
  std::shared_ptr<Channel<Signal>> reached = std::make_shared<Channel<Signal>>(1);
  std::shared_ptr<Channel<Signal>> release = std::make_shared<Channel<Signal>>(1);
  std::atomic<int> reads{0};
  // GetRowCount calls; shared, so that the test can read it after the run.
  std::shared_ptr<std::atomic<int>> counts = std::make_shared<std::atomic<int>>(0);
  // The first GetRowCount reports itself on `reached` and waits for `release`.
  bool hold_count = false;

  Result<adapters::PermissionCheck> CheckPermissions(const Context& ctx) override {
    return inner_->CheckPermissions(ctx);
  }
  Result<> Close() override { return inner_->Close(); }
  Result<> Connect(const Context& ctx, const adapters::ConnectionConfig& c) override { return inner_->Connect(ctx, c); }
  Result<adapters::DatabaseInfo> GetInfo(const Context& ctx) override { return inner_->GetInfo(ctx); }
  Result<std::pair<int64_t, int64_t>> GetPKRange(const Context& ctx, const std::string& t,
                                                  const std::string& pk) override {
    noteRead();
    return inner_->GetPKRange(ctx, t, pk);
  }
  Result<int64_t> GetRowCount(const Context& ctx, const std::string& t) override {
    noteRead();
    if (++*counts == 1 && hold_count) {
      reached->TrySend(Signal{});
      auto [wait, stop] = Context::WithTimeout(Context::Background(), kWait);
      release->Receive(wait);
    }
    return inner_->GetRowCount(ctx, t);
  }
  Result<adapters::TableSchema> GetSchema(const Context& ctx, const std::string& t) override {
    noteRead();
    return inner_->GetSchema(ctx, t);
  }
  Result<std::vector<adapters::TableSchema>> ListTables(const Context& ctx) override {
    noteRead();
    return inner_->ListTables(ctx);
  }
  Result<> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Result<Batch> ReadBatch(const Context& ctx, const std::string& t, const BatchOptions& o) override {
    noteRead();
    if (t == fail_table && (fail_read_at == 0 || ++table_reads == fail_read_at)) return Fail("injected read failure");
    if (++reads == hold_at) {
      reached->TrySend(Signal{});
      auto [wait, stop] = Context::WithTimeout(Context::Background(), kWait);
      release->Receive(wait);
    }
    return inner_->ReadBatch(ctx, t, o);
  }
  // The inner source's facts, none of its interfaces: every call the run
  // makes passes through the wrapper.
  adapters::SourceCapabilities Capabilities() override {
    const auto inner = inner_->Capabilities();
    return {.snapshot = offers_snapshot ? this : nullptr,
            .page_byte_limit = inner.page_byte_limit,
            .wire_encoding = inner.wire_encoding};
  }
  Result<adapters::RunSnapshot> PlanSnapshot(const Context&) override { return adapters::RunSnapshot{}; }
  Result<std::unique_ptr<adapters::SourceSnapshot>> OpenSnapshot(const Context&,
                                                                 const adapters::SnapshotOptions&) override {
    struct Held : adapters::SourceSnapshot {
      explicit Held(Observed* o) : observed(o) { ++observed->snapshots_held; }
      ~Held() override { --observed->snapshots_held; }
      std::string Position() const override { return {}; }
      Observed* observed;
    };
    ++observed->snapshots;
    return std::unique_ptr<adapters::SourceSnapshot>(std::make_unique<Held>(observed));
  }

 private:
  void noteRead() {
    if (!offers_snapshot) return;
    ++(observed->snapshots_held > 0 ? observed->reads_in_snapshot : observed->reads_outside_snapshot);
  }

  std::unique_ptr<adapters::SourceAdapter> inner_;
};

// A source that takes a schema plan, as the MongoDB source does; the rows still
// come from the real SQLite source.
class PlannedSource : public WrappedSource, public adapters::PlanAcceptor, public adapters::CountEstimator {
 public:
  using WrappedSource::WrappedSource;
  Result<> SetPlan(const std::vector<adapters::SchemaPlanRow>& plan) override {
    observed->plan_rows = plan.size();
    return {};
  }
  void CountExactly() override { observed->accurate = true; }
  std::vector<std::string> UnplannedCollections() const override { return {}; }
  adapters::SourceCapabilities Capabilities() override {
    auto caps = WrappedSource::Capabilities();
    caps.plan = this;
    caps.count_estimates = this;
    return caps;
  }
};

// A target that forwards to a real one, with the bulk-copy capability and a
// failure to inject into CreateIndexes.
class WrappedTarget : public adapters::TargetAdapter, public adapters::BulkCopySwitch {
 public:
  explicit WrappedTarget(std::unique_ptr<adapters::TargetAdapter> inner) : inner_(std::move(inner)) {}

  std::string fail_indexes_of;
  // Fails the `fail_write_at`-th WriteBatch of `fail_write_table`.
  std::string fail_write_table;
  int fail_write_at = 0;
  std::atomic<int> table_writes{0};
  Observed* observed = nullptr;

  void EnableCopy() override {
    ++observed->enable_copy_calls;
    if (observed->writes > 0) observed->wrote_before_copy = true;
  }
  Result<> AlterTable(const Context& ctx, const std::string& t, const std::vector<adapters::SchemaChange>& c) override {
    return inner_->AlterTable(ctx, t, c);
  }
  Result<adapters::PermissionCheck> CheckPermissions(const Context& ctx) override {
    return inner_->CheckPermissions(ctx);
  }
  Result<> Close() override { return inner_->Close(); }
  Result<> Connect(const Context& ctx, const adapters::ConnectionConfig& c) override { return inner_->Connect(ctx, c); }
  Result<> CreateConstraints(const Context& ctx, const std::string& t, const std::vector<adapters::ForeignKey>& fks,
                             const std::vector<adapters::CheckConstraint>& checks) override {
    return inner_->CreateConstraints(ctx, t, fks, checks);
  }
  Result<> CreateIndexes(const Context& ctx, const std::string& t, const std::vector<adapters::IndexDef>& i) override {
    if (t == fail_indexes_of) return Fail("injected index failure");
    return inner_->CreateIndexes(ctx, t, i);
  }
  Result<> CreateTable(const Context& ctx, const adapters::TableSchema& t) override { return inner_->CreateTable(ctx, t); }
  Result<> DropTable(const Context& ctx, const std::string& t) override { return inner_->DropTable(ctx, t); }
  Result<adapters::DatabaseInfo> GetInfo(const Context& ctx) override { return inner_->GetInfo(ctx); }
  Result<adapters::TableSchema> GetSchema(const Context& ctx, const std::string& t) override {
    return inner_->GetSchema(ctx, t);
  }
  Result<std::vector<adapters::TableSchema>> ListTables(const Context& ctx) override { return inner_->ListTables(ctx); }
  Result<> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Result<> TruncateTable(const Context& ctx, const std::string& t) override { return inner_->TruncateTable(ctx, t); }
  Result<> WriteBatch(const Context& ctx, const std::string& t, const Batch& b) override {
    ++observed->writes;
    if (t == fail_write_table && ++table_writes == fail_write_at) return Fail("injected write failure");
    return inner_->WriteBatch(ctx, t, b);
  }
  adapters::TargetCapabilities Capabilities() override { return {.bulk_copy = this}; }

 private:
  std::unique_ptr<adapters::TargetAdapter> inner_;
};

// A PostgreSQL shop with a second schema, `sales`, holding a namesake of a
// public table, a serial key, a foreign key, a CHECK and an index: migrated
// into every engine, each table must arrive with its rows in the right place.
inline constexpr const char* kPostgresSchemasShop = R"(
    CREATE SCHEMA sales;
    CREATE TABLE customers (id int PRIMARY KEY, name text);
    CREATE TABLE sales.customers (id int PRIMARY KEY, tier text);
    CREATE TABLE sales.orders (id serial PRIMARY KEY, account int REFERENCES sales.customers (id),
      total numeric(8,2) CHECK (total >= 0));
    CREATE INDEX orders_account ON sales.orders (account);
    INSERT INTO customers VALUES (1, 'public one');
    INSERT INTO sales.customers VALUES (1, 'gold'), (2, 'silver');
    INSERT INTO sales.orders (account, total) VALUES (1, 10), (2, 20), (2, 30);
)";

// Rows of a table as text, sorted, for comparing contents.
inline std::vector<std::string> TableRows(const std::string& path, const std::string& table) {
  auto conn = clients::sqlite::Conn::Open(path);
  EXPECT_TRUE(conn) << conn.error().message();
  auto stmt = (*conn)->Prepare("SELECT * FROM \"" + table + "\"");
  EXPECT_TRUE(stmt) << stmt.error().message();
  std::vector<std::string> rows;
  if (!stmt) return rows;
  for (;;) {
    auto step = stmt->Step();
    EXPECT_TRUE(step) << step.error().message();
    if (!step || !*step) break;
    std::string row;
    for (int i = 0; i < stmt->ColumnCount(); ++i) {
      row += stmt->ColumnIsNull(i) ? "NULL" : std::string(stmt->ColumnText(i));
      row += '|';
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

inline std::vector<std::string> TableNames(const std::string& path) {
  auto conn = clients::sqlite::Conn::Open(path);
  EXPECT_TRUE(conn);
  auto stmt = (*conn)->Prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> out;
  while (stmt) {
    auto step = stmt->Step();
    if (!step || !*step) break;
    out.emplace_back(stmt->ColumnText(0));
  }
  return out;
}

inline int64_t IndexCount(const std::string& path, const std::string& table) {
  auto conn = clients::sqlite::Conn::Open(path);
  auto stmt = (*conn)->Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + table +
                               "' AND sql IS NOT NULL");
  auto step = stmt->Step();
  return step && *step ? stmt->ColumnInt64(0) : -1;
}

// Runs a statement on a PostgreSQL database; its error text, empty on success.
inline std::string PgTry(const std::string& url, const std::string& sql) {
  auto conn = clients::postgres::Conn::Open(Context::Background(), url);
  if (!conn) return conn.error().message();
  auto r = (*conn)->Exec(sql);
  return r ? "" : r.error().message();
}

// Runs a statement on a SQLite file; its error text, empty on success.
inline std::string SqliteTry(const std::string& path, const std::string& sql) {
  auto conn = clients::sqlite::Conn::Open(path);
  if (!conn) return conn.error().message();
  auto r = (*conn)->Exec(sql);
  return r ? "" : r.error().message();
}

// The first value of a query on a SQLite file, NULL as "<null>".
inline std::string SqliteScalar(const std::string& path, const std::string& sql) {
  auto conn = clients::sqlite::Conn::Open(path);
  EXPECT_TRUE(conn);
  if (!conn) return "";
  auto stmt = (*conn)->Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message() << "\n" << sql;
  if (!stmt) return "";
  auto row = stmt->Step();
  if (!row || !*row) return "";
  return stmt->ColumnIsNull(0) ? "<null>" : std::string(stmt->ColumnText(0));
}

// Every row of a query on a SQLite file, its columns joined by "|", NULL as
// "<null>".
inline std::vector<std::string> SqliteRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = clients::sqlite::Conn::Open(path);
  EXPECT_TRUE(conn);
  if (!conn) return out;
  auto stmt = (*conn)->Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message() << "\n" << sql;
  if (!stmt) return out;
  for (;;) {
    auto step = stmt->Step();
    if (!step || !*step) break;
    std::string row;
    for (int i = 0; i < stmt->ColumnCount(); ++i)
      row += (i ? "|" : "") + (stmt->ColumnIsNull(i) ? std::string("<null>") : std::string(stmt->ColumnText(i)));
    out.push_back(std::move(row));
  }
  return out;
}

inline void Exec(const std::string& path, const std::string& sql) {
  auto conn = clients::sqlite::Conn::Open(path);
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = (*conn)->Exec(sql);
  ASSERT_TRUE(r) << r.error().message();
}

// How a run ended: its error text (empty when it completed) and what it
// recorded as not carried.
struct RunOutcome {
  std::string error;
  std::vector<std::string> warnings;
};

// A new project of `source` and `target` with `transfer`, and a pending
// migration of it, stored in `db`.
struct NewRun {
  adapters::Project project;
  adapters::Migration migration;
};
inline Result<NewRun> StoreNewRun(state::MetaDB& db, const adapters::ConnectionConfig& source,
                                  const adapters::ConnectionConfig& target, adapters::TransferConfig transfer) {
  NewRun run;
  run.project = {.id = *NewUUID(), .name = "p" + *NewUUID(), .created_at = Now()};
  run.project.source_config = source;
  run.project.target_config = target;
  run.project.transfer_config = std::move(transfer);
  if (auto r = db.CreateProject(Context::Background(), run.project); !r) return Unexpected(r.error());
  run.migration = {.id = *NewUUID(), .project_id = run.project.id, .status = "pending", .created_at = Now()};
  if (auto r = db.CreateMigration(Context::Background(), run.migration); !r) return Unexpected(r.error());
  return run;
}

// Runs one migration between `source` and `target`, keeping the service's state
// in the SQLite file `state_path`.
inline RunOutcome RunMigrationOutcome(const std::string& state_path, const adapters::ConnectionConfig& source,
                                      const adapters::ConnectionConfig& target, adapters::TransferConfig transfer = {}) {
  auto db = state::MetaDB::Open(state_path);
  if (!db) return {db.error().message()};
  auto made = StoreNewRun(**db, source, target, std::move(transfer));
  if (!made) return {made.error().message()};
  const adapters::Migration& m = made->migration;
  Engine engine(m.id, made->project, db->get(), std::make_shared<Channel<ProgressEvent>>(1 << 14),
                std::make_shared<Channel<Signal>>(1), std::make_shared<Channel<Signal>>(1));
  RunOutcome out;
  if (auto r = engine.Run(Context::Background()); !r) out.error = r.error().message();
  if (auto w = (*db)->GetMigrationWarnings(Context::Background(), m.id)) out.warnings = std::move(*w);
  if (!out.error.empty()) return out;
  auto stored = (*db)->GetMigration(Context::Background(), m.id);
  if (!stored) out.error = stored.error().message();
  else if (stored->status != "completed") out.error = "stored status " + stored->status;
  return out;
}

// The same; the run's error text, empty when it completed.
inline std::string RunMigration(const std::string& state_path, const adapters::ConnectionConfig& source,
                                const adapters::ConnectionConfig& target, adapters::TransferConfig transfer = {}) {
  return RunMigrationOutcome(state_path, source, target, std::move(transfer)).error;
}

// How many values of `table` the last run kept in `state_path` wrote other
// than as read.
inline std::string ValuesChanged(const std::string& state_path, const std::string& table) {
  return SqliteScalar(state_path, "SELECT values_changed FROM migration_tables WHERE table_name = '" + table +
                                      "' ORDER BY rowid DESC LIMIT 1");
}

// The connection to a MySQL test database as a project holds it: the URL and
// the fields read from it.
inline adapters::ConnectionConfig MysqlConfig(const clients::mysql::testing::TestDatabase& db) {
  auto c = registry::ParseConnectionString(db.url());
  EXPECT_TRUE(c) << c.error().message();
  return c.value_or(adapters::ConnectionConfig{});
}

// Runs a statement on a MySQL test database, on its own connection; the
// server's error text, empty on success.
inline std::string MysqlTry(const clients::mysql::testing::TestDatabase& db, const std::string& sql) {
  auto conn = clients::mysql::Conn::Open(Context::Background(), db.args());
  if (!conn) return conn.error().message();
  auto r = (*conn)->Exec(sql);
  return r ? "" : r.error().message();
}

// The declared type of a column of a MySQL test database.
inline std::string MysqlType(const clients::mysql::testing::TestDatabase& db, const std::string& table,
                             const std::string& column) {
  return db.Scalar("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                   "AND TABLE_NAME = '" + table + "' AND COLUMN_NAME = '" + column + "'");
}

// A table of (query, expected first value) cases, run on one database.
struct QueryCase {
  const char* query;
  const char* want;
};
template <class Scalar>
void ExpectQueries(Scalar scalar, std::initializer_list<QueryCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(scalar(c.query), c.want) << c.query;
}
// A table of (column, expected created type) cases; `type` reads a column's type.
struct TypeCase {
  const char* column;
  const char* type;
};
template <class Type>
void ExpectTypes(Type type, std::initializer_list<TypeCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(type(c.column), c.type) << c.column;
}

// One kind of value in a copy: the value as the target reads it back, and a
// query a user runs, which must give the same answer on the source and on the
// copy.
struct ValueCase {
  const char* what;   // the kind of value, named when the case fails
  const char* read;   // on the target: reads the value back
  const char* value;  // what `read` answers
  const char* query;  // asked of both sides ...
  const char* answer;  // ... each answering this
  const char* target_query = nullptr;  // the query in the target's SQL, where it is spelled otherwise
};

// Checks each case; `source` and `target` answer a query with its first value.
using ScalarQuery = std::function<std::string(const std::string&)>;
inline void ExpectValueCases(const ScalarQuery& source, const ScalarQuery& target, std::span<const ValueCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(target(c.read), c.value) << c.read;
    EXPECT_EQ(source(c.query), c.answer) << "on the source: " << c.query;
    const char* on_target = c.target_query ? c.target_query : c.query;
    EXPECT_EQ(target(on_target), c.answer) << "on the copy: " << on_target;
  }
}

// The base of whole-run tests between test databases: a folder of their own
// for the state store and the SQLite files, and runs of one migration each.
class RunTest : public ::testing::Test {
 protected:
  using PgDatabase = clients::postgres::testing::TestDatabase;
  using MyDatabase = clients::mysql::testing::TestDatabase;

  // A file of the test's folder.
  std::string path(const std::string& name) const { return tmp_.File(name); }
  std::string state() const { return path("state.db"); }
  // Runs one migration; its error text, empty when it completed.
  std::string run(const adapters::ConnectionConfig& source, const adapters::ConnectionConfig& target,
                  adapters::TransferConfig transfer = {}) {
    ++runs_;
    return RunMigration(state(), source, target, std::move(transfer));
  }
  // Runs one migration, two tables at a time in batches of 300, and expects it
  // to complete.
  void runOk(const adapters::ConnectionConfig& source, const adapters::ConnectionConfig& target,
             adapters::TransferConfig transfer = {.batch_size = 300, .table_workers = 2}) {
    ASSERT_EQ(run(source, target, std::move(transfer)), "");
  }
  // The first row of a query on a SQLite file, its columns joined by "|";
  // "<none>" when there is none.
  static std::string one(const std::string& file, const std::string& sql) {
    auto rows = SqliteRows(file, sql);
    return rows.empty() ? "<none>" : rows[0];
  }

  static adapters::ConnectionConfig sqlite(const std::string& file) {
    return {.type = "sqlite", .database = file, .dsn = file};
  }
  static adapters::ConnectionConfig postgres(const PgDatabase& db) { return {.type = "postgres", .dsn = db.url()}; }
  static adapters::ConnectionConfig mysql(const MyDatabase& db) { return MysqlConfig(db); }

  TempDir tmp_{"tavrin-run-"};
  const std::filesystem::path dir_ = tmp_.path();
  int runs_ = 0;
};

}  // namespace tavrin::engine::test
