// Whole migrations between different engines (and SQLite to SQLite): the
// created schema behaves as the source's does, checked by the queries a user
// runs on the copy.
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/postgres/test_server.h"
#include "clients/sqlite/sqlite.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "engine/run_test_support.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using clients::postgres::testing::TestDatabase;

// A SQLite shop as real files declare it: loose type names, defaults that only
// SQLite understands, an AUTOINCREMENT key and a rowid key, checks.
constexpr const char* kSqliteShop = R"(
  CREATE TABLE customers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name NVARCHAR(20) NOT NULL,
    city text nocase,
    active BOOLEAN NOT NULL DEFAULT 1,
    joined DATETIME DEFAULT 0,
    stamp INTEGER DEFAULT (strftime('%s','now')),
    note DEFAULT "",
    kind intege
  );
  CREATE TABLE products (
    id INTEGER PRIMARY KEY,
    price NUMERIC(10,2) NOT NULL CHECK (price >= 0),
    discount REAL,
    big INTEGER,
    added DATETIME DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT discount_range CHECK (discount BETWEEN 0 AND 1)
  );
  CREATE VIEW cheap AS SELECT id, price FROM cheap_base WHERE price < 5;
  CREATE VIEW cheap_base AS SELECT id, price FROM products;
  INSERT INTO customers (name, city, joined) VALUES ('Ann', 'Oslo', '2021-01-01 00:00:00'), ('Bo', 'Rome', NULL);
  INSERT INTO products (id, price, discount, big) VALUES
    (1, 9.99, 0.05, 16777217), (2, 0.50, 0.05, 9007199254740993), (7, 3.25, 0.1, 1);
)";

// Runs complete migrations between SQLite files and PostgreSQL test databases, then queries the
// copy, so the checks cover how the created schema behaves as well as which rows arrived. A test
// fills a source, passes the source and target settings to run(), and inspects the target with
// scalar queries and with inserts that must be accepted or refused. run() stores a project and a
// pending migration in the fixture's state database first, because the engine records status and
// progress there under that migration's id. The state database and the SQLite files share one
// temporary directory that lasts for a single test.
class CrossEngineRun : public ::testing::Test {
 protected:
  // The random id in the directory name keeps tests that run at the same time apart. A fatal
  // failure here makes gtest skip the test body, so tests may use db_ without checking it.
  void SetUp() override {
    auto id = NewUUID();
    ASSERT_TRUE(id);
    dir_ = fs::temp_directory_path() / ("tavrin-xeng-" + *id);
    fs::create_directories(dir_);
    auto db = state::MetaDB::Open((dir_ / "state.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // The state database is closed before its directory is removed. The error_code overload keeps a
  // failed removal from throwing out of the teardown.
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string sqlitePath(const std::string& name) const { return (dir_ / name).string(); }
  static adapters::ConnectionConfig sqlite(const std::string& path) { return {.type = "sqlite", .database = path}; }
  static adapters::ConnectionConfig postgres(const TestDatabase& db) { return {.type = "postgres", .dsn = db.url()}; }

  // Runs one migration; returns its error text, empty on success.
  std::string run(const adapters::ConnectionConfig& source, const adapters::ConnectionConfig& target,
                  adapters::TransferConfig transfer = {}) {
    // Every call makes a new project and migration, so a second run over the same target starts as
    // a migration of its own and does not resume the earlier one. Counting runs_ up gives the
    // projects distinct names: p1, p2 and so on.
    adapters::Project project{.id = *NewUUID(), .name = "p" + std::to_string(++runs_), .created_at = Now()};
    project.source_config = source;
    project.target_config = target;
    project.transfer_config = transfer;
    // These early returns are non-empty texts, so a caller that compares the result with "" fails
    // and shows which step went wrong.
    if (!db_->CreateProject(Context::Background(), project)) return "create project";
    adapters::Migration m{.id = *NewUUID(), .project_id = project.id, .status = "pending", .created_at = Now()};
    if (!db_->CreateMigration(Context::Background(), m)) return "create migration";
    // Nobody reads this channel during the run. Its 16384 places let the engine queue events
    // without waiting; on a full channel, an event other than a batch event would first wait for
    // room.
    auto events = std::make_shared<Channel<ProgressEvent>>(1 << 14);
    Engine engine(m.id, project, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                  std::make_shared<Channel<Signal>>(1));
    // Run closes the event channel and both adapters on its way out, so an Engine serves one run
    // and is built anew in each call.
    auto r = engine.Run(Context::Background());
    return r ? "" : r.error().message();
  }

  fs::path dir_;
  // Engines get this as a plain pointer, so it must outlive them; each engine is a local of run()
  // and is gone before TearDown resets it.
  std::unique_ptr<state::MetaDB> db_;
  int runs_ = 0;
};

TEST_F(CrossEngineRun, SqliteToPostgresKeepsTypesKeysDefaultsAndChecks) {
  TAVRIN_REQUIRE_POSTGRES();
  const std::string src = sqlitePath("shop.db");
  test::Exec(src, kSqliteShop);
  TestDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  ASSERT_EQ(run(sqlite(src), postgres(target)), "");

  // Passing atttypmod to format_type makes the length and precision part of the answer:
  // "numeric(10,2)" instead of a bare "numeric".
  auto type = [&](const char* table, const char* column) {
    return target.Scalar(fmt::format(
        "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '{}'::regclass AND attname = '{}'",
        table, column));
  };
  // Views stay behind between engines; the copy still completes.
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM pg_views WHERE viewname LIKE 'cheap%'"), "0");
  EXPECT_EQ(type("customers", "name"), "character varying(20)");
  EXPECT_EQ(type("customers", "active"), "boolean");
  EXPECT_EQ(type("customers", "joined"), "timestamp without time zone");
  // The column is declared without any type in SQLite and becomes text, which can hold its empty
  // default.
  EXPECT_EQ(type("customers", "note"), "text");
  // SQLite gives integer affinity to any declared type containing "INT", so the misspelt "intege"
  // is still an integer column, and bigint covers SQLite's 64-bit range.
  EXPECT_EQ(type("customers", "kind"), "bigint");
  EXPECT_EQ(type("products", "price"), "numeric(10,2)");
  EXPECT_EQ(type("products", "discount"), "double precision");
  EXPECT_EQ(type("products", "big"), "bigint");

  // 8-byte floats and 64-bit integers arrive exactly.
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM products WHERE discount = 0.05"), "2");
  // The value is 2^53 + 1, the first whole number a double cannot hold. A copy that passed through
  // floating point would end in 992.
  EXPECT_EQ(target.Scalar("SELECT big FROM products WHERE id = 2"), "9007199254740993");
  // 9.99 + 0.50 + 3.25 = 13.74, exact because the column is numeric on the target.
  EXPECT_EQ(target.Scalar("SELECT sum(price) FROM products"), "13.74");

  // A row inserted without its key takes the next one; the defaults apply.
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO customers (name) VALUES ('Cy')"), "");
  // Rows 1 and 2 were copied with their ids. The engine moves the key counter past them after the
  // data phase; without that step this insert would collide with id 1.
  EXPECT_EQ(target.Scalar("SELECT id FROM customers WHERE name = 'Cy'"), "3");
  // One expression covers three translated defaults: 1 became true, the strftime call yields a
  // positive epoch number, and the double-quoted "" became an empty string. PostgreSQL prints a
  // true result as "t".
  EXPECT_EQ(target.Scalar("SELECT active AND stamp > 0 AND note = '' FROM customers WHERE name = 'Cy'"), "t");
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO products (price) VALUES (1)"), "");
  // The copied keys are 1, 2 and 7, so the next is 8. A counter set from the number of rows would
  // have given 4.
  EXPECT_EQ(target.Scalar("SELECT max(id) FROM products"), "8");
  EXPECT_EQ(target.Scalar("SELECT added IS NOT NULL FROM products WHERE id = 8"), "t");

  // The checks hold.
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO products (price) VALUES (-1)"), "");
  // The price is valid here, so only the named check on discount can refuse the row; 2 lies
  // outside 0 to 1.
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO products (price, discount) VALUES (1, 2)"), "");
}

TEST_F(CrossEngineRun, SqliteToSqliteKeepsTheSchemaAsDeclared) {
  const std::string src = sqlitePath("shop.db"), dst = sqlitePath("copy.db");
  test::Exec(src, kSqliteShop);
  ASSERT_EQ(run(sqlite(src), sqlite(dst)), "");
  // sqlite_master keeps the text of the CREATE statement, so the declared spellings can be looked
  // for directly. The finds below need only fragments and leave the layout of the statement open.
  const std::string created = test::SqliteScalar(dst, "SELECT sql FROM sqlite_master WHERE name = 'customers'");
  EXPECT_NE(created.find("AUTOINCREMENT"), std::string::npos) << created;
  EXPECT_NE(created.find("NVARCHAR(20)"), std::string::npos) << created;
  EXPECT_NE(created.find("(strftime('%s','now'))"), std::string::npos) << created;
  EXPECT_EQ(test::TableRows(dst, "products"), test::TableRows(src, "products"));
  EXPECT_EQ(test::SqliteTry(dst, "INSERT INTO customers (name) VALUES ('Cy')"), "");
  // The default has to work as well as be spelled the same. SQLite has no boolean type, so a true
  // comparison reads as "1".
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT stamp > 0 FROM customers WHERE name = 'Cy'"), "1");
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO products (price) VALUES (-1)"), "");
  // Views come along, also one created before the view it reads.
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT group_concat(id) FROM cheap"), "2,7");
}

TEST_F(CrossEngineRun, PostgresToSqliteCarriesSequencesEnumsAndCastChecks) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  // Covers types SQLite does not have: an enum, a domain over numeric, an array and a serial key.
  // Two rows go in, so the serial stands at 2 when the copy starts.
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
  const std::string dst = sqlitePath("copy.db");
  ASSERT_EQ(run(postgres(source), sqlite(dst)), "");
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT count(*) FROM country"), "2");
  const std::string created = test::SqliteScalar(dst, "SELECT sql FROM sqlite_master WHERE name = 'country'");
  EXPECT_NE(created.find("\"id\" INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos) << created;
  // The domain is resolved to the type beneath it, with its precision, since SQLite has no
  // domains.
  EXPECT_NE(created.find("\"budget\" NUMERIC(8,2)"), std::string::npos) << created;
  EXPECT_EQ(test::SqliteTry(dst, "INSERT INTO country (continent) VALUES ('Asia')"), "");
  // The insert gave only a continent, so the id, name and rating come from the counter and the
  // defaults: 3, "none" and "G". Joining with || yields NULL if any part is NULL, so one
  // comparison covers all three.
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT id || name || rated FROM country WHERE id = 3"), "3noneG");
  // PostgreSQL stores an IN list as a comparison with ANY over an array with casts, which SQLite
  // cannot parse. The refusal shows that the check arrived in a form SQLite enforces.
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO country (continent) VALUES ('Mars')"), "");
  // The rating column had no check in the source; its enum type did the restricting. On the copy a
  // constraint must take over that role.
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO country (rated) VALUES ('X')"), "");
}

TEST_F(CrossEngineRun, PostgresToPostgresSetsEverySequence) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source, target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  // The two nextval calls use up 1000 and 1001. The five inserted items take 1 to 5 from both the
  // serial and the identity column.
  source.Exec(R"(
    CREATE SEQUENCE invoice_no START 1000;
    CREATE TABLE items (id serial PRIMARY KEY, code bigint GENERATED BY DEFAULT AS IDENTITY, name text);
    INSERT INTO items (name) SELECT 'i' || g FROM generate_series(1, 5) g;
    SELECT nextval('invoice_no'), nextval('invoice_no');
  )");
  ASSERT_EQ(run(postgres(source), postgres(target)), "");
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO items (name) VALUES ('new')"), "");
  // Both counters must continue at 6, the identity column's as well as the key's.
  EXPECT_EQ(target.Scalar("SELECT id || '/' || code FROM items WHERE name = 'new'"), "6/6");
  // No column draws from this sequence, so moving counters past the copied keys would not reach
  // it. It arrives through the engine's separate step for sequences between two PostgreSQL
  // databases.
  EXPECT_EQ(target.Scalar("SELECT nextval('invoice_no')"), "1002");
}

TEST_F(CrossEngineRun, TruncateAndRecreateRunTwiceOverTheSameTarget) {
  TAVRIN_REQUIRE_POSTGRES();
  const std::string src = sqlitePath("shop.db");
  // The extra table references customers, so emptying or dropping customers has to reckon with a
  // foreign key.
  test::Exec(src, std::string(kSqliteShop) + R"(
    CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER NOT NULL REFERENCES customers (id));
    INSERT INTO orders VALUES (1, 1), (2, 2), (3, 1);
  )");
  TestDatabase target, copy;
  ASSERT_TRUE(target.error().empty() && copy.error().empty()) << target.error() << copy.error();
  ASSERT_EQ(run(sqlite(src), postgres(target)), "");
  // A truncating run skips the schema phases and relies on the tables of the first run. With
  // bulk_copy, rows left behind would make the copy fail on duplicate keys. Recreation runs twice,
  // so the second pass drops tables that a recreating run had built.
  for (adapters::TransferConfig again : {adapters::TransferConfig{.truncate = true},
                                         adapters::TransferConfig{.truncate = true, .bulk_copy = true},
                                         adapters::TransferConfig{.recreate_schema = true},
                                         adapters::TransferConfig{.recreate_schema = true}}) {
    SCOPED_TRACE(again.truncate ? "truncate" : "recreate");
    ASSERT_EQ(run(sqlite(src), postgres(target), again), "");
    EXPECT_EQ(target.Scalar("SELECT count(*) FROM orders"), "3");
    EXPECT_EQ(target.Scalar("SELECT count(*) FROM customers"), "2");
  }
  // The foreign key is in place after the recreation.
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO orders VALUES (9, 99)"), "");

  // Between PostgreSQL databases, over a copy made before.
  ASSERT_EQ(run(postgres(target), postgres(copy)), "");
  // The first pass drops the tables of the plain copy, the second those the first pass created.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run(postgres(target), postgres(copy), {.recreate_schema = true}), "");
    EXPECT_EQ(copy.Scalar("SELECT count(*) FROM orders"), "3");
  }
  // A table outside the selection that references a selected one stops the truncation, saying so.
  const std::string error = run(postgres(target), postgres(copy),
                                {.truncate = true, .tables = std::vector<std::string>{"customers"}});
  // The message lists only the selected tables. Its plural "tables" comes from the path that
  // empties them all in one call; the table-by-table path says "truncate table".
  EXPECT_NE(error.find("truncate tables customers"), std::string::npos) << error;
}

// A PostgreSQL database with a second schema that holds a namesake of a
// public table: every table arrives, with its rows, in the right place.
TEST_F(CrossEngineRun, EveryPostgresSchemaArrives) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source, pg_copy;
  ASSERT_TRUE(source.error().empty() && pg_copy.error().empty()) << source.error() << pg_copy.error();
  source.Exec(test::kPostgresSchemasShop);

  ASSERT_EQ(run(postgres(source), postgres(pg_copy)), "");
  // Without a schema, the name resolves to the public table. It has one row and its namesake in
  // sales has two, so mixed-up rows would show in these counts.
  EXPECT_EQ(pg_copy.Scalar("SELECT count(*) FROM customers"), "1");
  EXPECT_EQ(pg_copy.Scalar("SELECT string_agg(tier, ',' ORDER BY id) FROM sales.customers"), "gold,silver");
  EXPECT_EQ(pg_copy.Scalar("SELECT sum(total) FROM sales.orders"), "60.00");
  EXPECT_EQ(test::PgTry(pg_copy.url(), "INSERT INTO sales.orders (account, total) VALUES (1, 5)"), "");
  // The insert before it has the same form and succeeds, so this one can only be failing on
  // account 9, which the foreign key does not find.
  EXPECT_NE(test::PgTry(pg_copy.url(), "INSERT INTO sales.orders (account, total) VALUES (9, 5)"), "");

  const std::string file = sqlitePath("schemas.db");
  ASSERT_EQ(run(postgres(source), sqlite(file)), "");
  // SQLite has no such schemas, so the public table keeps its plain name and the other one becomes
  // sales_customers.
  EXPECT_EQ(test::SqliteScalar(file, "SELECT name FROM customers"), "public one");
  // The inner query orders the rows because group_concat by itself promises no order.
  EXPECT_EQ(test::SqliteScalar(file, "SELECT group_concat(tier) FROM (SELECT tier FROM sales_customers ORDER BY id)"),
            "gold,silver");
  // SQLite numbers carry no scale, so the 60.00 seen on PostgreSQL reads as 60.
  EXPECT_EQ(test::SqliteScalar(file, "SELECT sum(total) FROM sales_orders"), "60");
  EXPECT_EQ(test::SqliteScalar(file, "SELECT count(*) FROM sqlite_master WHERE name = 'sales_orders_account'"), "1");
  EXPECT_NE(test::SqliteTry(file, "PRAGMA foreign_keys = ON; INSERT INTO sales_orders (account, total) VALUES (9, 5)"), "");

  // A schema-qualified selection means exactly that table.
  const std::string only = sqlitePath("only.db");
  ASSERT_EQ(run(postgres(source), sqlite(only), {.tables = std::vector<std::string>{"sales.customers"}}), "");
  EXPECT_EQ(test::SqliteScalar(only, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
            "sales_customers");
  // The run stops before it creates anything on the target, so the file of the previous run can be
  // used again. The whole text is compared, since the engine returns this error without a prefix.
  EXPECT_EQ(run(postgres(source), sqlite(only), {.tables = std::vector<std::string>{"other.customers"}}),
            "tables not found in source: other.customers");
}

}  // namespace
}  // namespace tavrin::engine
