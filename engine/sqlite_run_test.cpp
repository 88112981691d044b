// Whole migrations out of SQLite files as real ones are declared and filled:
// loose type names, defaults only SQLite understands, rowid and AUTOINCREMENT
// keys, and values stored as whatever a program wrote. Each arrives as its
// target's columns hold it, or stops the run naming the row.
#include <gtest/gtest.h>

#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "engine/run_test_support.h"

namespace tavrin::engine {
namespace {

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

class SqliteRun : public test::RunTest {};

TEST_F(SqliteRun, SqliteToPostgresKeepsTypesKeysDefaultsAndChecks) {
  TAVRIN_REQUIRE_POSTGRES();
  const std::string src = path("shop.db");
  test::Exec(src, kSqliteShop);
  TestDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  ASSERT_EQ(run(sqlite(src), postgres(target)), "");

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
  EXPECT_EQ(type("customers", "note"), "text");
  EXPECT_EQ(type("customers", "kind"), "bigint");
  EXPECT_EQ(type("products", "price"), "numeric(10,2)");
  EXPECT_EQ(type("products", "discount"), "double precision");
  EXPECT_EQ(type("products", "big"), "bigint");

  // 8-byte floats and 64-bit integers arrive exactly.
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM products WHERE discount = 0.05"), "2");
  EXPECT_EQ(target.Scalar("SELECT big FROM products WHERE id = 2"), "9007199254740993");
  EXPECT_EQ(target.Scalar("SELECT sum(price) FROM products"), "13.74");

  // A row inserted without its key takes the next one; the defaults apply.
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO customers (name) VALUES ('Cy')"), "");
  EXPECT_EQ(target.Scalar("SELECT id FROM customers WHERE name = 'Cy'"), "3");
  EXPECT_EQ(target.Scalar("SELECT active AND stamp > 0 AND note = '' FROM customers WHERE name = 'Cy'"), "t");
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO products (price) VALUES (1)"), "");
  EXPECT_EQ(target.Scalar("SELECT max(id) FROM products"), "8");
  EXPECT_EQ(target.Scalar("SELECT added IS NOT NULL FROM products WHERE id = 8"), "t");

  // The checks hold.
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO products (price) VALUES (-1)"), "");
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO products (price, discount) VALUES (1, 2)"), "");
}

TEST_F(SqliteRun, SqliteToSqliteKeepsTheSchemaAsDeclared) {
  const std::string src = path("shop.db"), dst = path("copy.db");
  test::Exec(src, kSqliteShop);
  ASSERT_EQ(run(sqlite(src), sqlite(dst)), "");
  const std::string created = test::SqliteScalar(dst, "SELECT sql FROM sqlite_master WHERE name = 'customers'");
  EXPECT_NE(created.find("AUTOINCREMENT"), std::string::npos) << created;
  EXPECT_NE(created.find("NVARCHAR(20)"), std::string::npos) << created;
  EXPECT_NE(created.find("(strftime('%s','now'))"), std::string::npos) << created;
  EXPECT_EQ(test::TableRows(dst, "products"), test::TableRows(src, "products"));
  EXPECT_EQ(test::SqliteTry(dst, "INSERT INTO customers (name) VALUES ('Cy')"), "");
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT stamp > 0 FROM customers WHERE name = 'Cy'"), "1");
  EXPECT_NE(test::SqliteTry(dst, "INSERT INTO products (price) VALUES (-1)"), "");
  // Views come along, also one created before the view it reads.
  EXPECT_EQ(test::SqliteScalar(dst, "SELECT group_concat(id) FROM cheap"), "2,7");
}

// SQLite into MySQL: a table as real SQLite files declare it (loose type
// names, no type at all, SQLite-only defaults, a rowid key) becomes the MySQL
// types of its families, and keeps its key, defaults and checks.
TEST_F(SqliteRun, SQLiteToMySQLKeepsTypesKeysDefaultsAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  const std::string file = path("shop.db");
  test::Exec(file, R"(
    CREATE TABLE things (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      name NVARCHAR(20) NOT NULL,
      city text nocase,
      active BOOLEAN NOT NULL DEFAULT 1,
      joined DATETIME DEFAULT 0,
      stamp INTEGER DEFAULT (strftime('%s','now')),
      added DATETIME DEFAULT CURRENT_TIMESTAMP,
      price NUMERIC(10,2) CHECK (price >= 0),
      counter UNSIGNED BIG INT,
      small smallint unsigned,
      kind intege,
      score REAL,
      raw BLOB,
      day DATE,
      note DEFAULT "",
      misc
    );
    CREATE TABLE plain (id INTEGER PRIMARY KEY, label VARCHAR(10));
    INSERT INTO things (name, city, joined, price, counter, small, kind, score, raw, day, misc) VALUES
      ('Ann', 'Oslo', '2021-01-01 00:00:00', 9.99, 9007199254740993, 70000, 3, 0.05, x'00ff', '1996-07-04', 'm'),
      ('Bo', NULL, NULL, 0.50, NULL, NULL, NULL, 0.05, NULL, NULL, 12);
    INSERT INTO plain VALUES (5, 'five'), (9, 'nine');
  )");
  runOk(sqlite(file), mysql(target));

  test::ExpectTypes([&](const char* column) { return test::MysqlType(target, "things", column); },
              {
                  {"id", "bigint(20)"},
                  {"name", "varchar(20)"},
                  {"city", "longtext"},
                  {"active", "tinyint(1)"},
                  {"joined", "datetime(6)"},
                  {"stamp", "bigint(20)"},
                  {"added", "datetime(6)"},
                  {"price", "decimal(10,2)"},
                  {"counter", "bigint(20)"},
                  {"small", "bigint(20)"},
                  {"kind", "bigint(20)"},
                  {"score", "double"},
                  {"raw", "longblob"},
                  {"day", "date"},
                  {"note", "longtext"},
                  {"misc", "longtext"},
              });
  EXPECT_EQ(test::MysqlType(target, "plain", "id"), "bigint(20)");

  test::ExpectQueries([&](const char* q) { return target.Scalar(q); },
                {
                    {"SELECT SUM(price) FROM things", "10.49"},
                    {"SELECT COUNT(*) FROM things WHERE price > 1.00", "1"},
                    {"SELECT COUNT(*) FROM things WHERE day = '1996-07-04'", "1"},
                    {"SELECT COUNT(*) FROM things WHERE joined = '2021-01-01'", "1"},
                    {"SELECT COUNT(*) FROM things WHERE score = 0.05", "2"},
                    {"SELECT counter FROM things WHERE name = 'Ann'", "9007199254740993"},
                    {"SELECT SUM(small) + SUM(kind) FROM things", "70003"},
                    {"SELECT HEX(raw) FROM things WHERE name = 'Ann'", "00FF"},
                    {"SELECT GROUP_CONCAT(misc ORDER BY id) FROM things", "m,12"},
                    {"SELECT COUNT(*) FROM things WHERE active", "2"},
                });
  // Rows without their key take the next one, with the defaults; the check holds.
  EXPECT_EQ(test::MysqlTry(target, "INSERT INTO things (name) VALUES ('Cy')"), "");
  EXPECT_EQ(target.Scalar("SELECT CONCAT(id, active, stamp > 0, added IS NOT NULL, note = '', joined IS NULL) "
                          "FROM things WHERE name = 'Cy'"),
            "311111");
  EXPECT_EQ(test::MysqlTry(target, "INSERT INTO plain (label) VALUES ('next')"), "");
  EXPECT_EQ(target.Scalar("SELECT id FROM plain WHERE label = 'next'"), "10");
  EXPECT_NE(test::MysqlTry(target, "INSERT INTO things (name, price) VALUES ('Dee', -1)"), "");
}

TEST_F(SqliteRun, SqliteToSqliteCopiesEveryValueAsStored) {
  const std::string src = (dir_ / "odd.db").string(), dst = (dir_ / "copy.db").string();
  test::Exec(src, R"(
    CREATE TABLE events (id INTEGER PRIMARY KEY, at DATETIME, day DATE, flag BOOLEAN, amount NUMERIC(10,2));
    INSERT INTO events (at, day, flag, amount) VALUES
      ('2021-01-01 00:00:00', '1948-12-08', 1, '12.50'),
      ('1996-07-04 00:00:00.000', '2024-02-30', 0, 0.1),
      (2024, 0, 5, 'n/a'),
      ('', 'n/a', NULL, NULL),
      ('2024/01/02', x'00ff', 't', 1e300),
      (2460000.5, '2024-01-02T03:04:05Z', 1, -0.0);
  )");
  ASSERT_EQ(run({.type = "sqlite", .database = src}, {.type = "sqlite", .database = dst}), "");
  const std::string all =
      "SELECT id, typeof(at), quote(at), typeof(day), quote(day), typeof(flag), quote(flag), typeof(amount), "
      "quote(amount) FROM events ORDER BY id";
  EXPECT_EQ(test::SqliteRows(dst, all), test::SqliteRows(src, all));
  const std::string compare = "SELECT count(*) FROM events WHERE at <= '2021-01-01 00:00:00'";
  EXPECT_EQ(one(dst, compare), one(src, compare));
}

TEST_F(SqliteRun, SqliteDatesNoLayoutReadsAreNotMadeUp) {
  TAVRIN_REQUIRE_POSTGRES();
  const std::string src = (dir_ / "odd.db").string();
  test::Exec(src, R"(
    CREATE TABLE events (id INTEGER PRIMARY KEY, at DATETIME);
    INSERT INTO events (at) VALUES ('2021-01-01 00:00:00'), ('n/a');
  )");
  TestDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  const std::string error = run({.type = "sqlite", .database = src}, {.type = "postgres", .dsn = target.url()});
  // The run fails on the value, naming the table; no made-up date takes its place.
  EXPECT_NE(error.find("events"), std::string::npos) << error;
  EXPECT_NE(error.find("n/a"), std::string::npos) << error;
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM events WHERE at < '1900-01-01'"), "0");
}

// Text PostgreSQL cannot hold stops the run, naming the table, the column and
// the row; the same bytes in a BLOB column are bytes and arrive.
TEST_F(SqliteRun, SqliteTextPostgresRefusesStopsTheRunNamingTheRow) {
  TAVRIN_REQUIRE_POSTGRES();
  struct Case {
    const char* value;  // an SQL expression for the text
    const char* refused;
  } cases[] = {
      {"CAST(X'610062' AS TEXT)", "text holding a NUL character cannot be written into PostgreSQL"},
      {"CAST(X'61FF62' AS TEXT)", "text that is not UTF-8 (byte 0xff at offset 1) cannot be written into PostgreSQL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string src = (dir_ / ("notes" + std::to_string(runs_) + ".db")).string();
    test::Exec(src, std::string("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, raw BLOB);"
                                "INSERT INTO notes VALUES (1, 'fine', X'00FF'), (2, ") +
                        c.value + ", NULL);");
    TestDatabase target;
    ASSERT_TRUE(target.error().empty()) << target.error();
    const std::string error = run({.type = "sqlite", .database = src}, {.type = "postgres", .dsn = target.url()});
    EXPECT_NE(error.find(std::string("table \"notes\", column \"body\", key (id) = (2): ") + c.refused),
              std::string::npos)
        << error;
  }
}

}  // namespace
}  // namespace tavrin::engine
