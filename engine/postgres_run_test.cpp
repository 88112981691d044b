// Whole migrations out of PostgreSQL: between two PostgreSQL databases the
// schema travels by pg_dump and psql and the rows through the adapters; into
// the other engines go its sequences, enums, domains, arrays, schemas,
// partitioned tables and infinite times, each kept as the target can hold it.
#include <algorithm>

#include <gtest/gtest.h>

#include "adapters/postgres/native.h"
#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "engine/run_test_support.h"

namespace tavrin::engine {
namespace {

using clients::postgres::testing::TestDatabase;
using test::Exec;
using test::RunMigration;
using test::SqliteScalar;

class PostgresRun : public test::RunTest {};

TEST_F(PostgresRun, CopiesSchemaNativelyAndRowsThroughTheAdapters) {
  TAVRIN_REQUIRE_POSTGRES();
  if (!adapters::postgres::HasPgTools()) GTEST_SKIP() << "pg_dump and psql are not installed";
  TestDatabase source_db, target_db;
  ASSERT_TRUE(source_db.error().empty() && target_db.error().empty()) << source_db.error() << target_db.error();
  source_db.Exec(R"(
    CREATE TABLE users (id serial PRIMARY KEY, email text NOT NULL);
    CREATE UNIQUE INDEX users_email_idx ON users (email);
    CREATE TABLE orders (id bigint PRIMARY KEY, user_id int REFERENCES users (id), total numeric(10,2),
                         placed timestamptz, CHECK (total >= 0));
    CREATE INDEX orders_user_idx ON orders (user_id);
    INSERT INTO users (email) SELECT 'u' || g || '@example.com' FROM generate_series(1, 700) g;
    INSERT INTO orders SELECT g, 1 + g % 700, g * 0.5, '2026-01-01 00:00:00+00'::timestamptz + g * interval '1 minute'
      FROM generate_series(1, 1500) g;
    -- Partitioned, without a key: its rows are copied once, through the parent.
    CREATE TABLE readings (at date NOT NULL, v int) PARTITION BY RANGE (at);
    CREATE TABLE readings_2025 PARTITION OF readings FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
    CREATE TABLE readings_2026 PARTITION OF readings FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
    INSERT INTO readings SELECT '2025-12-01'::date + g, g FROM generate_series(1, 100) g;
  )");

  auto db = state::MetaDB::Open(state());
  ASSERT_TRUE(db) << db.error().message();

  adapters::Project project{.id = *NewUUID(), .name = "pg", .created_at = Now()};
  project.source_config = {.type = "postgres", .dsn = source_db.url()};
  project.target_config = {.type = "postgres", .dsn = target_db.url()};
  project.transfer_config = {.batch_size = 250, .table_workers = 2, .segment_workers = 2};
  ASSERT_TRUE((*db)->CreateProject(Context::Background(), project));
  adapters::Migration m{.id = *NewUUID(), .project_id = project.id, .status = "pending", .created_at = Now()};
  ASSERT_TRUE((*db)->CreateMigration(Context::Background(), m));

  auto events = std::make_shared<Channel<ProgressEvent>>(1 << 14);
  Engine engine(m.id, project, db->get(), events, std::make_shared<Channel<Signal>>(1),
                std::make_shared<Channel<Signal>>(1));
  auto r = engine.Run(Context::Background());
  ASSERT_TRUE(r) << r.error().message();

  const char* compare = "SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM {} t";
  for (const char* table : {"users", "orders", "readings", "readings_2026"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(target_db.Scalar(fmt::format(fmt::runtime(compare), table)),
              source_db.Scalar(fmt::format(fmt::runtime(compare), table)));
  }
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM pg_indexes WHERE indexname IN ('users_email_idx', 'orders_user_idx')"),
            "2");
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"), "1");
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM readings"), "100");

  std::vector<std::string> items;
  while (auto e = events->TryReceive())
    if (e->kind == kEventPostSchemaItem) items.push_back(e->post_schema_msg);
  EXPECT_NE(std::find(items.begin(), items.end(), "index:           users_email_idx"), items.end())
      << testing::PrintToString(items);
  auto stored = (*db)->GetMigration(Context::Background(), m.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "completed");
}

// Batches of a table share one commit until a batch meets rows the target
// already holds: the target then rolls back the uncommitted batches and goes
// on by upsert, and the run writes those batches again. Every row arrives once,
// with the source's values, and each batch has one checkpoint.
TEST_F(PostgresRun, BatchesRolledBackWithTheirGroupAreWrittenAgain) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase target_db;
  ASSERT_TRUE(target_db.error().empty()) << target_db.error();
  target_db.Exec("CREATE TABLE t (id bigint PRIMARY KEY, v text NOT NULL);"
                 "INSERT INTO t VALUES (450, 'held before'), (2000, 'not in the source');");
  const std::string src = path("src.db");
  Exec(src, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
            " INSERT INTO t SELECT i, 'row ' || i FROM n;");
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "sequential");
    target_db.Exec("DELETE FROM t WHERE id <> 2000; UPDATE t SET v = 'not in the source';"
                   "INSERT INTO t VALUES (450, 'held before');");
    EXPECT_EQ(RunMigration(state(), {.type = "sqlite", .database = src, .dsn = src},
                           {.type = "postgres", .dsn = target_db.url()},
                           {.batch_size = 100, .table_workers = 1, .async_pipeline = pipelined}),
              "");
    EXPECT_EQ(target_db.Scalar("SELECT count(*) || ' ' || count(DISTINCT v) FROM t"), "1001 1001");
    EXPECT_EQ(target_db.Scalar("SELECT v FROM t WHERE id = 450"), "row 450");
    EXPECT_EQ(SqliteScalar(state(), "SELECT count(*) || ' ' || count(DISTINCT batch_id) || ' ' || sum(rows_in_batch) "
                                  "FROM checkpoints WHERE migration_id = (SELECT id FROM migrations "
                                  "ORDER BY rowid DESC LIMIT 1)"),
              "10 10 1000");
  }
}

TEST_F(PostgresRun, PostgresToPostgresSetsEverySequence) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source, target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec(R"(
    CREATE SEQUENCE invoice_no START 1000;
    CREATE TABLE items (id serial PRIMARY KEY, code bigint GENERATED BY DEFAULT AS IDENTITY, name text);
    INSERT INTO items (name) SELECT 'i' || g FROM generate_series(1, 5) g;
    SELECT nextval('invoice_no'), nextval('invoice_no');
  )");
  ASSERT_EQ(run(postgres(source), postgres(target)), "");
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO items (name) VALUES ('new')"), "");
  EXPECT_EQ(target.Scalar("SELECT id || '/' || code FROM items WHERE name = 'new'"), "6/6");
  EXPECT_EQ(target.Scalar("SELECT nextval('invoice_no')"), "1002");
}

TEST_F(PostgresRun, PostgresToSqliteCarriesSequencesEnumsAndCastChecks) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  source.Exec(R"(
    CREATE TYPE rating AS ENUM ('G', 'PG', 'R');
    CREATE DOMAIN amount AS numeric(8,2);
    CREATE TABLE country (
      id serial PRIMARY KEY,
      name varchar(40) NOT NULL DEFAULT 'none',
      continent text CHECK (continent IN ('Asia', 'Europe')),
      rated rating DEFAULT 'G',
      budget amount,
      tags text[] DEFAULT '{}',
      made timestamptz DEFAULT now()
    );
    INSERT INTO country (name, continent, rated, budget, tags) VALUES ('Japan', 'Asia', 'PG', 1.5, '{a,b}'),
                                                                  ('Italy', 'Europe', 'R', 2, '{}');
  )");
  const std::string dst = path("copy.db");
  ASSERT_EQ(run(postgres(source), sqlite(dst)), "");
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT count(*) FROM country"), "2");
  const std::string created = test::SqliteScalar(dst, "SELECT sql FROM sqlite_master WHERE name = 'country'");
  EXPECT_NE(created.find("\"id\" INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos) << created;
  EXPECT_NE(created.find("\"budget\" NUMERIC(8,2)"), std::string::npos) << created;
  EXPECT_EQ(test::SqliteTry(dst, "INSERT INTO country (continent) VALUES ('Asia')"), "");
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT id || name || rated FROM country WHERE id = 3"), "3noneG");
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO country (continent) VALUES ('Mars')"), "");
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO country (rated) VALUES ('X')"), "");
}

// A PostgreSQL database with a second schema that holds a namesake of a
// public table: every table arrives, with its rows, in the right place.
TEST_F(PostgresRun, EveryPostgresSchemaArrives) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source, pg_copy;
  ASSERT_TRUE(source.error().empty() && pg_copy.error().empty()) << source.error() << pg_copy.error();
  source.Exec(test::kPostgresSchemasShop);

  ASSERT_EQ(run(postgres(source), postgres(pg_copy)), "");
  EXPECT_EQ(pg_copy.Scalar("SELECT count(*) FROM customers"), "1");
  EXPECT_EQ(pg_copy.Scalar("SELECT string_agg(tier, ',' ORDER BY id) FROM sales.customers"), "gold,silver");
  EXPECT_EQ(pg_copy.Scalar("SELECT sum(total) FROM sales.orders"), "60.00");
  EXPECT_EQ(test::PgTry(pg_copy.url(), "INSERT INTO sales.orders (account, total) VALUES (1, 5)"), "");
  EXPECT_NE(test::PgTry(pg_copy.url(), "INSERT INTO sales.orders (account, total) VALUES (9, 5)"), "");

  const std::string file = path("schemas.db");
  ASSERT_EQ(run(postgres(source), sqlite(file)), "");
  EXPECT_EQ(test::SqliteScalar(file, "SELECT name FROM customers"), "public one");
  EXPECT_EQ(test::SqliteScalar(file, "SELECT group_concat(tier) FROM (SELECT tier FROM sales_customers ORDER BY id)"),
            "gold,silver");
  EXPECT_EQ(test::SqliteScalar(file, "SELECT sum(total) FROM sales_orders"), "60");
  EXPECT_EQ(test::SqliteScalar(file, "SELECT count(*) FROM sqlite_master WHERE name = 'sales_orders_account'"), "1");
  EXPECT_NE(test::SqliteTry(file, "PRAGMA foreign_keys = ON; INSERT INTO sales_orders (account, total) VALUES (9, 5)"), "");

  // A schema-qualified selection means exactly that table.
  const std::string only = path("only.db");
  ASSERT_EQ(run(postgres(source), sqlite(only), {.tables = std::vector<std::string>{"sales.customers"}}), "");
  EXPECT_EQ(test::SqliteScalar(only, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
            "sales_customers");
  EXPECT_EQ(run(postgres(source), sqlite(only), {.tables = std::vector<std::string>{"other.customers"}}),
            "tables not found in source: other.customers");
}

// A PostgreSQL database with a second schema into MySQL, which has no schemas
// within a database: the `sales` tables and their index and constraint names
// take the schema as a prefix, and keys, foreign keys and checks still hold.
TEST_F(PostgresRun, EveryPostgresSchemaArrivesPrefixed) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  PgDatabase source;
  MyDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec(test::kPostgresSchemasShop);
  runOk(postgres(source), mysql(target));

  EXPECT_EQ(target.Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                          "ORDER BY TABLE_NAME"),
            (std::vector<std::string>{"customers", "sales_customers", "sales_orders"}));
  // Names of indexes and constraints, each with its table: the sales ones carry the prefix.
  EXPECT_EQ(target.Column("SELECT CONCAT(TABLE_NAME, '.', INDEX_NAME) FROM information_schema.STATISTICS "
                          "WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME <> 'PRIMARY' ORDER BY 1"),
            (std::vector<std::string>{"sales_orders.sales_orders_account"}));
  EXPECT_EQ(target.Column("SELECT CONCAT(TABLE_NAME, '.', CONSTRAINT_NAME, '.', CONSTRAINT_TYPE) "
                          "FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = DATABASE() "
                          "AND CONSTRAINT_TYPE <> 'PRIMARY KEY' ORDER BY 1"),
            (std::vector<std::string>{"sales_orders.sales_orders_account_fkey.FOREIGN KEY",
                                      "sales_orders.sales_orders_total_check.CHECK"}));

  test::ExpectQueries([&](const char* q) { return target.Scalar(q); }, {
      {"SELECT name FROM customers", "public one"},
      {"SELECT GROUP_CONCAT(tier ORDER BY id) FROM sales_customers", "gold,silver"},
      {"SELECT SUM(total) FROM sales_orders", "60.00"},
      {"SELECT COUNT(*) FROM sales_orders WHERE total = 20.00", "1"},
  });
  // A row without its key takes the next one (asked first: a refused insert
  // uses up a number in InnoDB); the foreign key and the check hold.
  EXPECT_EQ(test::MysqlTry(target, "INSERT INTO sales_orders (account, total) VALUES (1, 5)"), "");
  EXPECT_EQ(target.Scalar("SELECT id FROM sales_orders WHERE total = 5"), "4");
  EXPECT_NE(test::MysqlTry(target, "INSERT INTO sales_orders (account, total) VALUES (9, 5)"), "");
  EXPECT_NE(test::MysqlTry(target, "INSERT INTO sales_orders (account, total) VALUES (1, -5)"), "");

  // Copied again over the same tables, emptied and then recreated twice: the
  // rows are the source's, and the prefixed keys are made anew each time.
  for (adapters::TransferConfig again : {adapters::TransferConfig{.truncate = true},
                                         adapters::TransferConfig{.recreate_schema = true},
                                         adapters::TransferConfig{.recreate_schema = true}}) {
    SCOPED_TRACE(again.truncate ? "truncate" : "recreate");
    ASSERT_EQ(run(postgres(source), mysql(target), again), "");
    EXPECT_EQ(target.Scalar("SELECT CONCAT(COUNT(*), ',', SUM(total)) FROM sales_orders"), "3,60.00");
    EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM sales_customers"), "2");
    EXPECT_EQ(target.Scalar("SELECT GROUP_CONCAT(CONSTRAINT_NAME ORDER BY CONSTRAINT_NAME) "
                            "FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = DATABASE() "
                            "AND TABLE_NAME = 'sales_orders' AND CONSTRAINT_TYPE <> 'PRIMARY KEY'"),
              "sales_orders_account_fkey,sales_orders_total_check");
  }
  EXPECT_NE(test::MysqlTry(target, "INSERT INTO sales_orders (account, total) VALUES (9, 5)"), "");
}

// A partitioned table arrives as one table holding each row once; its
// partitions are not copied again as tables of their own.
TEST_F(PostgresRun, PartitionedTableArrivesOnceThroughItsParent) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  source.Exec(R"(
    CREATE TABLE readings (at date NOT NULL, v int) PARTITION BY RANGE (at);
    CREATE TABLE readings_2025 PARTITION OF readings FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
    CREATE TABLE readings_2026 PARTITION OF readings FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
    INSERT INTO readings SELECT '2025-12-01'::date + g, g FROM generate_series(1, 100) g;
  )");
  const std::string dst = (dir_ / "readings.db").string();
  ASSERT_EQ(run({.type = "postgres", .dsn = source.url()}, {.type = "sqlite", .database = dst}), "");
  EXPECT_EQ(test::TableNames(dst), std::vector<std::string>{"readings"});
  EXPECT_EQ(one(dst, "SELECT count(*) || '|' || sum(v) FROM readings"), "100|5050");
}

TEST_F(PostgresRun, PostgresToSqliteAnswersTheSameQueries) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  source.Exec(R"(
    CREATE TYPE rating AS ENUM ('G', 'PG');
    CREATE TABLE vals (
      id int PRIMARY KEY, price numeric(10,2), u uuid, js jsonb, d date, tm time, ts timestamp(3),
      tz timestamptz, lang char(20), r real, dp double precision, ok boolean, t text, bin bytea,
      arr int[], rated rating);
    SET TIME ZONE 'UTC';
    INSERT INTO vals VALUES
      (1, 1.98, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{"f": "Trailers"}', '1996-07-04', '19:20:00',
       '2024-01-02 03:04:05.5', '2024-01-02 03:04:05+02', 'English', 0.05, 3.141592653589793, true,
       E'tab\there ''q'' \\ é', '\x00ff', '{1,2}', 'PG'),
      (2, 9.91, NULL, '[1, 2]', '1996-07-31', '08:00:00.25', 'infinity', NULL, 'Deutsch', 16777217, 0.1, false,
       '', '', '{}', 'G'),
      (3, 10.50, NULL, NULL, '1996-08-01', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
  )");
  const std::string dst = (dir_ / "copy.db").string();
  ASSERT_EQ(run({.type = "postgres", .dsn = source.url()}, {.type = "sqlite", .database = dst}), "");

  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT count(*) FROM vals WHERE price > 10", "1"},
      {"SELECT id FROM vals ORDER BY price DESC LIMIT 1", "3"},
      {"SELECT sum(price) FROM vals", "22.39"},
      {"SELECT count(*) FROM vals WHERE price = 1.98", "1"},
      {"SELECT count(*) FROM vals WHERE u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
      {"SELECT count(*) FROM vals WHERE js LIKE '%Trailers%'", "1"},
      {"SELECT typeof(js) || typeof(u) || typeof(price) || typeof(arr) || typeof(bin) FROM vals WHERE id = 1",
       "texttextrealtextblob"},
      {"SELECT count(*) FROM vals WHERE d = '1996-07-04'", "1"},
      {"SELECT count(*) FROM vals WHERE d BETWEEN '1996-07-01' AND '1996-07-31'", "2"},
      {"SELECT count(*) FROM vals WHERE tm > '18:00'", "1"},
      {"SELECT tm FROM vals WHERE id = 2", "08:00:00.25"},
      {"SELECT ts FROM vals WHERE id = 1", "2024-01-02 03:04:05.5"},
      {"SELECT datetime(tz) FROM vals WHERE id = 1", "2024-01-02 01:04:05"},
      {"SELECT ts FROM vals WHERE id = 2", "infinity"},
      {"SELECT count(*) FROM vals WHERE lang = 'English'", "1"},
      {"SELECT count(*) FROM vals WHERE r = 0.05", "1"},
      {"SELECT r FROM vals WHERE id = 2", "16777216.0"},
      {"SELECT dp FROM vals WHERE id = 1", "3.14159265358979"},
      {"SELECT ok FROM vals WHERE id = 1", "1"},
      {"SELECT t = 'tab' || char(9) || 'here ''q'' \\ é' FROM vals WHERE id = 1", "1"},
      {"SELECT hex(bin) FROM vals WHERE id = 1", "00FF"},
      {"SELECT arr FROM vals WHERE id = 1", "{1,2}"},
      {"SELECT count(*) FROM vals WHERE rated = 'PG'", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(dst, c.query), c.want) << c.query;
}

// PostgreSQL's infinite times go into SQLite as their text, and the table's
// progress counts them.
TEST_F(PostgresRun, InfinityAndNaNIntoSqliteAreKeptAsTextAndCounted) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  source.Exec("CREATE TABLE slots (id int PRIMARY KEY, opens timestamp, closes date, score double precision)");
  source.Exec("INSERT INTO slots VALUES (1, '2026-01-01 08:00', 'infinity', 'NaN'), "
              "(2, '-infinity', '2026-01-02', 'Infinity')");
  const std::string dst = (dir_ / "slots.db").string();
  ASSERT_EQ(run({.type = "postgres", .dsn = source.url()}, {.type = "sqlite", .database = dst}), "");
  // A NaN float, which SQLite would store as NULL, is kept as its text too; an
  // infinite one SQLite holds as a number.
  EXPECT_EQ(test::SqliteRows(dst, "SELECT id, opens, closes, score, typeof(score) FROM slots ORDER BY id"),
            (std::vector<std::string>{"1|2026-01-01 08:00:00|infinity|NaN|text", "2|-infinity|2026-01-02|Inf|real"}));
  EXPECT_EQ(one((dir_ / "state.db").string(), "SELECT values_changed FROM migration_tables WHERE table_name = 'slots'"),
            "3");
}

}  // namespace
}  // namespace tavrin::engine
