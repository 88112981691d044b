// Whole migrations between every pair of SQL engines, for what a copy does
// whichever engines it joins: every row arrives (the verification compares
// each table row by row), the copy keeps its keys, defaults, checks and
// foreign keys, a second run over the same target empties or recreates its
// tables, and a failed run resumed copies each row once. One shop, declared in
// each engine's own SQL, is the source of every pair. What a copy does with
// one engine's particular types and parts is tested beside that engine
// (sqlite_run_test, postgres_run_test, mysql_run_test, mysql_values_test).
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapters/types.h"
#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "core/temp_dir.h"
#include "core/uuid.h"
#include "engine/page_holds_test_support.h"
#include "engine/run_test_support.h"
#include "registry/registry.h"

namespace tavrin::engine {
namespace {

using adapters::SqlEngine;

// One database of a run, of any engine: a SQLite file, or a database of its own
// on the test server.
class Side {
 public:
  virtual ~Side() = default;
  virtual adapters::ConnectionConfig config() const = 0;
  // The first value of a query, NULL as "<null>".
  virtual std::string Scalar(const std::string& sql) const = 0;
  // Runs statements; the database's error text, empty on success. A SQLite
  // file enforces its foreign keys here, as a user's connection that asks for
  // them does.
  virtual std::string Try(const std::string& sql) const = 0;
  void Exec(const std::string& sql) const { ASSERT_EQ(Try(sql), "") << sql; }
};

class SqliteSide : public Side {
 public:
  explicit SqliteSide(std::string path) : path_(std::move(path)) {}
  adapters::ConnectionConfig config() const override { return {.type = "sqlite", .database = path_, .dsn = path_}; }
  std::string Scalar(const std::string& sql) const override { return test::SqliteScalar(path_, sql); }
  std::string Try(const std::string& sql) const override {
    return test::SqliteTry(path_, "PRAGMA foreign_keys = ON; " + sql);
  }

 private:
  std::string path_;
};

class PostgresSide : public Side {
 public:
  const std::string& error() const { return db_.error(); }
  adapters::ConnectionConfig config() const override { return {.type = "postgres", .dsn = db_.url()}; }
  std::string Scalar(const std::string& sql) const override { return db_.Scalar(sql); }
  std::string Try(const std::string& sql) const override { return test::PgTry(db_.url(), sql); }

 private:
  clients::postgres::testing::TestDatabase db_;
};

class MysqlSide : public Side {
 public:
  const std::string& error() const { return db_.error(); }
  // The connection as a project holds it: the URL and the fields read from it.
  adapters::ConnectionConfig config() const override {
    auto c = registry::ParseConnectionString(db_.url());
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(adapters::ConnectionConfig{});
  }
  std::string Scalar(const std::string& sql) const override { return db_.Scalar(sql); }
  // Statements one at a time, each ending a line with ";".
  std::string Try(const std::string& sql) const override {
    auto conn = clients::mysql::Conn::Open(Context::Background(), db_.args());
    if (!conn) return conn.error().message();
    for (size_t at = 0; at < sql.size();) {
      size_t end = sql.find(";\n", at);
      if (end == std::string::npos) end = sql.size();
      const std::string statement = sql.substr(at, end - at);
      at = end + 2;
      if (statement.find_first_not_of(" \n") == std::string::npos) continue;
      if (auto r = (*conn)->Exec(statement); !r) return r.error().message();
    }
    return "";
  }

 private:
  clients::mysql::testing::TestDatabase db_;
};

// The shop, 700 customers with 1,500 orders of two lines each and four events:
// an auto-increment key, a composite key, a foreign key of two columns, unique
// and plain indexes, a CHECK, defaults, a table without a key (holding a row
// twice), NULLs, decimals, floats, dates, times of day and text with a tab.
const char* shopSql(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::kSqlite:
      return R"(
        CREATE TABLE customers (id INTEGER PRIMARY KEY AUTOINCREMENT, email VARCHAR(100) NOT NULL,
          created DATETIME NOT NULL, balance DECIMAL(10,2) DEFAULT 0.00);
        CREATE UNIQUE INDEX uq_email ON customers (email);
        CREATE TABLE orders (id BIGINT PRIMARY KEY, customer_id INT NOT NULL REFERENCES customers (id),
          region CHAR(2) NOT NULL, placed TIMESTAMP NULL, note TEXT, paid BOOLEAN NOT NULL,
          amount DOUBLE CHECK (amount >= 0));
        CREATE UNIQUE INDEX uq_region_id ON orders (region, id);
        CREATE INDEX ix_customer ON orders (customer_id);
        CREATE TABLE shipments (order_id BIGINT NOT NULL, region CHAR(2) NOT NULL, line INT NOT NULL, qty SMALLINT,
          PRIMARY KEY (order_id, line), FOREIGN KEY (region, order_id) REFERENCES orders (region, id));
        CREATE TABLE events (kind VARCHAR(10), at DATE);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700)
          INSERT INTO customers (email, created, balance)
          SELECT 'u' || i || '@example.com', datetime('2026-01-01 00:00:00', '+' || i || ' seconds'), i / 4.0 FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
          INSERT INTO orders SELECT i, 1 + i % 700, CASE WHEN i % 2 THEN 'eu' ELSE 'us' END,
            CASE WHEN i % 10 = 0 THEN NULL ELSE datetime('2026-02-01 00:00:00', '+' || i || ' minutes') END,
            CASE WHEN i % 3 THEN 'n' || char(9) || 'ote' END, i % 2, i * 0.25 FROM n;
        INSERT INTO shipments SELECT o.id, o.region, l.i, l.i FROM orders o, (SELECT 1 AS i UNION ALL SELECT 2) l;
        INSERT INTO events VALUES ('a', '2026-03-01'), ('a', '2026-03-01'), ('b', NULL), ('c', '2026-01-02');
      )";
    case SqlEngine::kPostgres:
      return R"(
        CREATE TABLE customers (id serial PRIMARY KEY, email varchar(100) NOT NULL, created timestamp NOT NULL,
          balance numeric(10,2) DEFAULT 0.00);
        CREATE UNIQUE INDEX uq_email ON customers (email);
        CREATE TABLE orders (id bigint PRIMARY KEY, customer_id int NOT NULL REFERENCES customers (id),
          region char(2) NOT NULL, placed timestamp, note text, paid boolean NOT NULL,
          amount double precision CHECK (amount >= 0));
        CREATE UNIQUE INDEX uq_region_id ON orders (region, id);
        CREATE INDEX ix_customer ON orders (customer_id);
        CREATE TABLE shipments (order_id bigint NOT NULL, region char(2) NOT NULL, line int NOT NULL, qty smallint,
          PRIMARY KEY (order_id, line), FOREIGN KEY (region, order_id) REFERENCES orders (region, id));
        CREATE TABLE events (kind varchar(10), at date);
        INSERT INTO customers (email, created, balance)
          SELECT 'u' || g || '@example.com', '2026-01-01'::timestamp + g * interval '1 second', g / 4.0
          FROM generate_series(1, 700) g;
        INSERT INTO orders SELECT g, 1 + g % 700, CASE WHEN g % 2 = 1 THEN 'eu' ELSE 'us' END,
            CASE WHEN g % 10 <> 0 THEN '2026-02-01'::timestamp + g * interval '1 minute' END,
            CASE WHEN g % 3 <> 0 THEN E'n\tote' END, g % 2 = 1, g * 0.25
          FROM generate_series(1, 1500) g;
        INSERT INTO shipments SELECT o.id, o.region, l, l FROM orders o, generate_series(1, 2) l;
        INSERT INTO events VALUES ('a', '2026-03-01'), ('a', '2026-03-01'), ('b', NULL), ('c', '2026-01-02');
      )";
    case SqlEngine::kMysql:
      return R"(
        CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, email VARCHAR(100) NOT NULL,
          created DATETIME NOT NULL, balance DECIMAL(10,2) DEFAULT 0.00, UNIQUE KEY uq_email (email));
        CREATE TABLE orders (id BIGINT PRIMARY KEY, customer_id INT NOT NULL, region CHAR(2) NOT NULL,
          placed TIMESTAMP NULL, note TEXT, paid TINYINT(1) NOT NULL, amount DOUBLE CHECK (amount >= 0),
          KEY ix_customer (customer_id), UNIQUE KEY uq_region_id (region, id),
          CONSTRAINT fk_customer FOREIGN KEY (customer_id) REFERENCES customers (id));
        CREATE TABLE shipments (order_id BIGINT NOT NULL, region CHAR(2) NOT NULL, line INT NOT NULL, qty SMALLINT,
          PRIMARY KEY (order_id, line),
          CONSTRAINT fk_order FOREIGN KEY (region, order_id) REFERENCES orders (region, id));
        CREATE TABLE events (kind VARCHAR(10), at DATE);
        INSERT INTO customers (email, created, balance) SELECT CONCAT('u', seq, '@example.com'),
          '2026-01-01 00:00:00' + INTERVAL seq SECOND, seq / 4 FROM seq_1_to_700;
        INSERT INTO orders SELECT seq, 1 + seq % 700, IF(seq % 2, 'eu', 'us'),
          IF(seq % 10 = 0, NULL, '2026-02-01 00:00:00' + INTERVAL seq MINUTE), IF(seq % 3, 'n\tote', NULL), seq % 2,
          seq * 0.25 FROM seq_1_to_1500;
        INSERT INTO shipments SELECT o.id, o.region, l.seq, l.seq FROM orders o, seq_1_to_2 l;
        INSERT INTO events VALUES ('a', '2026-03-01'), ('a', '2026-03-01'), ('b', NULL), ('c', '2026-01-02');
      )";
  }
  return "";
}

const std::vector<std::string> kShopTables = {"customers", "orders", "shipments", "events"};
const char* const kShopCounts[] = {"700", "1500", "3000", "4"};

struct Pair {
  SqlEngine from;
  SqlEngine to;
};

std::string pairName(const testing::TestParamInfo<Pair>& info) {
  auto name = [](SqlEngine e) {
    switch (e) {
      case SqlEngine::kSqlite: return "Sqlite";
      case SqlEngine::kPostgres: return "Postgres";
      case SqlEngine::kMysql: return "Mysql";
    }
    return "";
  };
  return std::string(name(info.param.from)) + "To" + name(info.param.to);
}

bool announced(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::kSqlite: return true;
    case SqlEngine::kPostgres: return !clients::postgres::testing::ServerURL().empty();
    case SqlEngine::kMysql: return !clients::mysql::testing::ServerURL().empty();
  }
  return false;
}

class EnginePairs : public testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    for (SqlEngine e : {GetParam().from, GetParam().to}) {
      if (announced(e)) continue;
      if (std::getenv("CI")) FAIL() << "no test server for " << adapters::EngineName(e);
      GTEST_SKIP() << "no test server for " << adapters::EngineName(e) << "; run scripts/test to start one";
    }
    source_ = make(GetParam().from, "source.db");
    target_ = make(GetParam().to, "target.db");
    ASSERT_TRUE(source_ && target_);
    source_->Exec(shopSql(GetParam().from));
  }

  std::unique_ptr<Side> make(SqlEngine engine, const char* file) {
    std::string error;
    std::unique_ptr<Side> side;
    switch (engine) {
      case SqlEngine::kSqlite: side = std::make_unique<SqliteSide>(dir_.File(file)); break;
      case SqlEngine::kPostgres: {
        auto pg = std::make_unique<PostgresSide>();
        error = pg->error();
        side = std::move(pg);
        break;
      }
      case SqlEngine::kMysql: {
        auto my = std::make_unique<MysqlSide>();
        error = my->error();
        side = std::move(my);
        break;
      }
    }
    EXPECT_EQ(error, "");
    return error.empty() ? std::move(side) : nullptr;
  }

  // A new migration of the shop's project; its id.
  std::string newMigration() {
    if (!db_) {
      auto db = state::MetaDB::Open(dir_.File("state.db"));
      EXPECT_TRUE(db) << db.error().message();
      if (!db) return "";
      db_ = std::move(*db);
      project_ = {.id = *NewUUID(), .name = "shop", .created_at = Now()};
      project_.source_config = source_->config();
      project_.target_config = target_->config();
      EXPECT_TRUE(db_->CreateProject(Context::Background(), project_));
    }
    adapters::Migration m{.id = *NewUUID(), .project_id = project_.id, .status = "pending", .created_at = Now()};
    EXPECT_TRUE(db_->CreateMigration(Context::Background(), m));
    return m.id;
  }

  // Runs one migration of the shop (a new one, or `migration_id` again); the
  // run's error text, empty when it completed.
  std::string run(adapters::TransferConfig transfer, const std::function<void(Engine&)>& setup = {},
                  std::string migration_id = "", const Context& ctx = Context::Background()) {
    if (migration_id.empty()) migration_id = newMigration();
    migration_id_ = migration_id;
    auto project = project_;
    project.transfer_config = std::move(transfer);
    Engine engine(migration_id, project, db_.get(), std::make_shared<Channel<ProgressEvent>>(1 << 14),
                  std::make_shared<Channel<Signal>>(1), std::make_shared<Channel<Signal>>(1));
    if (setup) setup(engine);
    auto r = engine.Run(ctx);
    return r ? "" : r.error().message();
  }

  // Each table has the rows of the source's.
  void expectShopCounts(const std::vector<std::string>& tables = kShopTables) {
    for (size_t i = 0; i < kShopTables.size(); ++i) {
      if (std::find(tables.begin(), tables.end(), kShopTables[i]) == tables.end()) continue;
      EXPECT_EQ(target_->Scalar("SELECT COUNT(*) FROM " + kShopTables[i]), kShopCounts[i]) << kShopTables[i];
    }
  }

  void stopAndResume(const std::vector<std::string>& tables, int64_t batch_size);

  // Every table of the last run verified as matching the source row by row.
  void expectVerified(size_t tables = kShopTables.size()) {
    auto verified = db_->GetVerifications(Context::Background(), migration_id_);
    ASSERT_TRUE(verified) << verified.error().message();
    ASSERT_EQ(verified->size(), tables);
    for (const auto& v : *verified) EXPECT_EQ(v.status, "matched") << v.table_name << ": " << v.detail;
  }

  TempDir dir_{"tavrin-pairs-"};
  std::unique_ptr<Side> source_, target_;
  std::unique_ptr<state::MetaDB> db_;
  adapters::Project project_;
  std::string migration_id_;
};

// Every row arrives, as the verification after the copy sees it, by every
// strategy of the copy.
TEST_P(EnginePairs, EveryRowArrivesVerified) {
  struct Case {
    const char* what;
    adapters::TransferConfig transfer;
  };
  const Case cases[] = {
      {"two table workers", {.batch_size = 300, .table_workers = 2, .validate = true}},
      {"pipelined, bulk copy", {.batch_size = 400, .validate = true, .recreate_schema = true, .bulk_copy = true,
                                .async_pipeline = true}},
      {"key-range segments", {.batch_size = 250, .segment_workers = 3, .validate = true, .recreate_schema = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run(c.transfer), "");
    expectVerified();
    expectShopCounts();
  }
  EXPECT_EQ(target_->Scalar("SELECT COUNT(*) FROM orders WHERE note = 'n\tote'"), "1000");
  EXPECT_EQ(target_->Scalar("SELECT COUNT(*) FROM orders WHERE placed IS NULL"), "150");
}

// The copy's keys, defaults, checks, unique indexes and foreign keys hold as
// the source's do: a row inserted without its key takes the next one.
TEST_P(EnginePairs, TheCopyKeepsKeysDefaultsAndConstraints) {
  ASSERT_EQ(run({.batch_size = 300}), "");
  EXPECT_EQ(target_->Try("INSERT INTO customers (email, created) VALUES ('new@example.com', '2026-05-01 00:00:00')"),
            "");
  EXPECT_EQ(target_->Scalar("SELECT id FROM customers WHERE email = 'new@example.com'"), "701");
  EXPECT_EQ(target_->Scalar("SELECT COUNT(*) FROM customers WHERE email = 'new@example.com' AND balance = 0"), "1");
  EXPECT_NE(target_->Try("INSERT INTO customers (email, created) VALUES ('u1@example.com', '2026-05-01 00:00:00')"),
            "")
      << "unique email";
  EXPECT_EQ(target_->Try("INSERT INTO orders (id, customer_id, region, paid, amount) VALUES (9001, 1, 'eu', TRUE, 1)"),
            "");
  EXPECT_NE(target_->Try("INSERT INTO orders (id, customer_id, region, paid, amount) VALUES (9002, 1, 'eu', TRUE, -1)"),
            "")
      << "check";
  EXPECT_NE(
      target_->Try("INSERT INTO orders (id, customer_id, region, paid, amount) VALUES (9003, 99999, 'eu', TRUE, 1)"), "")
      << "foreign key";
  EXPECT_EQ(target_->Try("INSERT INTO shipments VALUES (1, 'eu', 3, 5)"), "");
  EXPECT_NE(target_->Try("INSERT INTO shipments VALUES (1, 'eu', 1, 5)"), "") << "composite key";
  EXPECT_NE(target_->Try("INSERT INTO shipments VALUES (1, 'xx', 4, 5)"), "") << "foreign key of two columns";
}

// A second run over the same target empties each table (or drops and makes it
// again) before it copies: the rows are the source's once, and the foreign
// keys are in place again. Emptying a table another one references, without
// that one, stops the run on an engine that enforces the key.
TEST_P(EnginePairs, RunsAgainOverTheSameTarget) {
  ASSERT_EQ(run({.batch_size = 300}), "");
  for (adapters::TransferConfig again : {adapters::TransferConfig{.truncate = true},
                                         adapters::TransferConfig{.truncate = true, .bulk_copy = true},
                                         adapters::TransferConfig{.recreate_schema = true},
                                         adapters::TransferConfig{.recreate_schema = true}}) {
    SCOPED_TRACE(again.truncate ? "truncate" : "recreate");
    ASSERT_EQ(run(again), "");
    expectShopCounts();
  }
  EXPECT_NE(
      target_->Try("INSERT INTO orders (id, customer_id, region, paid, amount) VALUES (9003, 99999, 'eu', TRUE, 1)"), "")
      << "foreign key";
  EXPECT_NE(target_->Try("INSERT INTO shipments VALUES (1, 'xx', 4, 5)"), "") << "foreign key of two columns";

  const std::string error = run({.truncate = true, .tables = std::vector<std::string>{"customers"}});
  switch (GetParam().to) {
    case SqlEngine::kPostgres:
      EXPECT_NE(error.find("truncate tables customers"), std::string::npos) << error;
      break;
    case SqlEngine::kMysql:
      EXPECT_NE(error.find("cannot truncate \"customers\": table \"orders\" references it"), std::string::npos)
          << error;
      break;
    case SqlEngine::kSqlite:
      // A SQLite file checks its foreign keys only on a connection that asks.
      EXPECT_EQ(error, "");
      break;
  }
  EXPECT_EQ(target_->Scalar("SELECT COUNT(*) FROM customers"), "700");
}

// A run stopped part way through a table, with some of its pages committed,
// resumed, copies the rest: each row arrives once, in a table with a key (which
// continues after its last checkpoint's key) and in one without (which
// continues after the rows the target holds).
void EnginePairs::stopAndResume(const std::vector<std::string>& tables, int64_t batch_size) {
  const std::string& table = tables.back();
  const adapters::TransferConfig transfer{.batch_size = batch_size, .validate = true, .tables = tables};
  // Held before its third page, the first two committed, the run is cancelled.
  const test::PageHoldFolder holds(dir_.path() / "holds");
  holds.Hold(table, 3);
  const std::string id = newMigration();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::string stopped;
  std::jthread first([&, ctx = ctx] {
    stopped = run(transfer, [&](Engine& e) { e.HoldPagesAt(holds.path()); }, id, ctx);
  });
  ASSERT_TRUE(holds.WaitHeld(table));
  EXPECT_EQ(target_->Scalar("SELECT COUNT(*) FROM " + table), std::to_string(2 * batch_size));
  cancel();
  first.join();
  EXPECT_NE(stopped, "");

  auto state = db_->GetRunState(Context::Background(), id);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(run(transfer, [&](Engine& e) { e.SetResume(*state); }, id), "");
  expectVerified(tables.size());
  expectShopCounts(tables);
}

TEST_P(EnginePairs, AStoppedRunResumedCopiesEachRowOnceByKey) { stopAndResume({"customers", "orders"}, 200); }
TEST_P(EnginePairs, AStoppedRunResumedCopiesEachRowOnceWithoutAKey) { stopAndResume({"events"}, 1); }

INSTANTIATE_TEST_SUITE_P(Shop, EnginePairs,
                         testing::Values(Pair{SqlEngine::kSqlite, SqlEngine::kSqlite},
                                         Pair{SqlEngine::kSqlite, SqlEngine::kPostgres},
                                         Pair{SqlEngine::kSqlite, SqlEngine::kMysql},
                                         Pair{SqlEngine::kPostgres, SqlEngine::kSqlite},
                                         Pair{SqlEngine::kPostgres, SqlEngine::kPostgres},
                                         Pair{SqlEngine::kPostgres, SqlEngine::kMysql},
                                         Pair{SqlEngine::kMysql, SqlEngine::kSqlite},
                                         Pair{SqlEngine::kMysql, SqlEngine::kPostgres},
                                         Pair{SqlEngine::kMysql, SqlEngine::kMysql}),
                         pairName);

}  // namespace
}  // namespace tavrin::engine
