// Whole migrations out of MySQL, and into it: its own types (unsigned
// integers, fractional date-times, prefix indexes, zero dates, enums and sets)
// and its catalog's names arrive as each target holds them, and what it
// refuses stops the run naming the table, the column and the row.
#include <gtest/gtest.h>

#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "clients/sqlite/sqlite.h"
#include "engine/run_test_support.h"

namespace tavrin::engine {
namespace {

using MyDatabase = clients::mysql::testing::TestDatabase;

// The shop: an auto-increment key, a composite key, a two-column foreign key,
// unique and plain indexes, a CHECK, a table without a key, and values of most
// kinds. Other engines get the shop without MySQL's own spellings (unsigned
// integers, fractional DATETIME, CHECK clauses with backtick quoting), whose
// translation is not this test's subject.
void fillShop(const MyDatabase& db, bool mysql_only_types = true) {
  db.Exec(fmt::format(
      "CREATE TABLE customers (id INT {} AUTO_INCREMENT PRIMARY KEY, email VARCHAR(100) NOT NULL, "
      "created DATETIME{} NOT NULL, balance DECIMAL(10,2) DEFAULT 0.00, UNIQUE KEY uq_email (email))",
      mysql_only_types ? "UNSIGNED" : "", mysql_only_types ? "(3)" : ""));
  db.Exec(
      "CREATE TABLE orders (id BIGINT PRIMARY KEY, customer_id INT " + std::string(mysql_only_types ? "UNSIGNED" : "") +
      " NOT NULL, region CHAR(2) NOT NULL, "
      "placed TIMESTAMP NULL, note TEXT, paid TINYINT(1) NOT NULL, amount DOUBLE, " +
      std::string(mysql_only_types ? "CHECK (amount >= 0), " : "") +
      "KEY ix_customer (customer_id), UNIQUE KEY uq_region_id (region, id), " +
      std::string(mysql_only_types ? "KEY ix_note (note(20)), " : "") +
      "CONSTRAINT fk_customer FOREIGN KEY (customer_id) REFERENCES customers (id))");
  db.Exec(
      "CREATE TABLE order_lines (order_id BIGINT NOT NULL, region CHAR(2) NOT NULL, line INT NOT NULL, qty SMALLINT, "
      "PRIMARY KEY (order_id, line), CONSTRAINT fk_order FOREIGN KEY (region, order_id) REFERENCES orders (region, id))");
  db.Exec("CREATE TABLE events (kind VARCHAR(10), at DATE)");
  db.Exec(
      "INSERT INTO customers (email, created, balance) SELECT CONCAT('u', seq, '@example.com'), "
      "'2026-01-01 00:00:00' + INTERVAL seq SECOND + INTERVAL 0.125 SECOND, seq / 4 FROM seq_1_to_700");
  db.Exec(
      "INSERT INTO orders SELECT seq, 1 + seq % 700, IF(seq % 2, 'eu', 'us'), "
      "IF(seq % 10 = 0, NULL, '2026-02-01 00:00:00' + INTERVAL seq MINUTE), IF(seq % 3, 'n\\tote', NULL), seq % 2, "
      "seq * 0.25 FROM seq_1_to_1500");
  db.Exec("INSERT INTO order_lines SELECT o.id, o.region, l.seq, l.seq FROM orders o, seq_1_to_2 l");
  db.Exec("INSERT INTO events VALUES ('a', '2026-03-01'), ('a', '2026-03-01'), ('b', NULL), ('c', '2026-01-02')");
}

// Each row as text, sorted: equal lists mean equal contents.
std::vector<std::string> myRows(const MyDatabase& db, const std::string& table, const std::string& columns) {
  auto rows = db.Column("SELECT CONCAT_WS('|', " + columns + ") FROM `" + table + "`");
  std::sort(rows.begin(), rows.end());
  return rows;
}

const char* kCustomers = "id, email, created, balance";
const char* kOrders = "id, customer_id, region, COALESCE(placed, 'null'), COALESCE(note, 'null'), paid, amount";
const char* kLines = "order_id, region, line, qty";
const char* kEvents = "COALESCE(kind, 'null'), COALESCE(at, 'null')";

// A MySQL table with the types real MySQL schemas declare, each with a value
// that shows its kind, and a row of NULLs.
void fillKinds(const MyDatabase& db) {
  db.Exec(R"(
    CREATE TABLE kinds (
      id int AUTO_INCREMENT PRIMARY KEY,
      flag tinyint(1) NOT NULL DEFAULT 1,
      bit1 bit(1),
      tiny tinyint,
      small_u smallint unsigned,
      medium mediumint,
      n int DEFAULT 7,
      n_u int unsigned,
      big bigint,
      big_u bigint unsigned,
      price decimal(10,2) NOT NULL DEFAULT 0.00 CHECK (price >= 0),
      ratio float,
      exact double,
      name varchar(20) NOT NULL DEFAULT 'x',
      code char(5),
      body text,
      raw blob,
      vb varbinary(16),
      day date,
      at datetime(6) DEFAULT CURRENT_TIMESTAMP(6),
      ts timestamp NULL,
      t time,
      y year,
      doc json,
      mood enum('sad','ok','happy') DEFAULT 'ok',
      tags set('x','y'),
      tag uuid
    ))");
  db.Exec(R"(
    INSERT INTO kinds (flag, bit1, tiny, small_u, medium, n, n_u, big, big_u, price, ratio, exact, name, code, body,
                       raw, vb, day, at, ts, t, y, doc, mood, tags, tag) VALUES
      (1, b'1', -128, 65535, -8388608, -2147483648, 4294967295, 9007199254740993, 9223372036854775807, 9.99, 0.05,
       3.141592653589793, 'a', 'ab', 'tab\there', x'00ff', x'0102', '1996-07-04', '2024-01-02 03:04:05.25',
       '2024-01-02 03:04:05', '19:20:00', 2024, '{"k": [1, 2]}', 'happy', 'x,y',
       'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'),
      (0, b'0', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0.50, NULL, NULL, 'b', NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, NULL, 'sad', NULL, NULL))");
}

class MySQLRun : public test::RunTest {};

// MySQL into MySQL keeps the shop in MySQL's own types, with its prefix index,
// its checks and foreign keys, zero dates, and views that read one another.
TEST_F(MySQLRun, MySQLToMySQLKeepsItsOwnTypesIndexesAndViews) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source, target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  fillShop(source);
  source.Exec("INSERT INTO events VALUES ('zero', '0000-00-00'), ('zero', '2026-00-05')");
  // A view that reads another, listed (by name) before it.
  source.Exec("CREATE VIEW big_orders AS SELECT id, amount FROM orders WHERE amount > 300");
  source.Exec("CREATE VIEW a_big_ids AS SELECT id FROM big_orders");
  runOk(mysql(source), mysql(target));
  for (auto [table, columns] : {std::pair{"customers", kCustomers}, {"orders", kOrders}, {"order_lines", kLines},
                                {"events", kEvents}}) {
    SCOPED_TRACE(table);
    const auto want = myRows(source, table, columns);
    EXPECT_EQ(myRows(target, table, columns), want);
  }
  EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                          "AND INDEX_NAME IN ('uq_email', 'ix_customer', 'uq_region_id')"),
            "4");  // uq_region_id has two columns
  // A TEXT column is indexed by a prefix of it, as on the source.
  EXPECT_EQ(target.Scalar("SELECT SUB_PART FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                          "AND INDEX_NAME = 'ix_note'"),
            "20");
  EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS "
                          "WHERE CONSTRAINT_SCHEMA = DATABASE()"),
            "2");
  EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM information_schema.CHECK_CONSTRAINTS "
                          "WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = 'orders'"),
            "1");
  EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM a_big_ids"), source.Scalar("SELECT COUNT(*) FROM a_big_ids"));
}

TEST_F(MySQLRun, MySQLToSQLiteAndBack) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source, back;
  ASSERT_TRUE(source.error().empty() && back.error().empty()) << source.error() << back.error();
  fillShop(source, false);
  const std::string file = path("shop.db");
  runOk(mysql(source), sqlite(file));
  // customers' AUTO_INCREMENT key is an AUTOINCREMENT one in SQLite, which
  // keeps its counter in sqlite_sequence.
  EXPECT_EQ(test::TableNames(file),
            (std::vector<std::string>{"customers", "events", "order_lines", "orders", "sqlite_sequence"}));
  EXPECT_EQ(test::TableRows(file, "order_lines").size(), 3000u);
  EXPECT_EQ(test::TableRows(file, "events").size(), 4u);
  auto customers = test::TableRows(file, "customers");
  ASSERT_EQ(customers.size(), 700u);
  EXPECT_NE(std::find(customers.begin(), customers.end(), "1|u1@example.com|2026-01-01 00:00:01|0.25|"),
            customers.end())
      << customers[0];

  // SQLite to MySQL: the SQLite file's own tables (SQLite types) into MySQL.
  test::Exec(file,
             "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, score REAL, raw BLOB);"
             "INSERT INTO notes VALUES (1, 'héllo', 1.5, x'00ff'), (2, NULL, NULL, NULL), (3, 'x', -2.25, x'')");
  runOk(sqlite(file), mysql(back),
      {.batch_size = 300, .table_workers = 2, .tables = std::vector<std::string>{"notes", "customers"}});
  EXPECT_EQ(back.Column("SELECT CONCAT_WS('|', id, COALESCE(body, 'null'), COALESCE(score, 'null'), "
                        "COALESCE(HEX(raw), 'null')) FROM notes ORDER BY id"),
            (std::vector<std::string>{"1|héllo|1.5|00FF", "2|null|null|null", "3|x|-2.25|"}));
  EXPECT_EQ(back.Scalar("SELECT COUNT(*) FROM customers"), "700");
  // SQLite's INTEGER PRIMARY KEY takes the next key when inserted without one;
  // in MySQL it is an AUTO_INCREMENT key.
  back.Exec("INSERT INTO notes (body) VALUES ('next')");
  EXPECT_EQ(back.Scalar("SELECT id FROM notes WHERE body = 'next'"), "4");
}

// PostgreSQL into MySQL: each declared type becomes the MySQL type of its
// family, and the queries a user runs on the copy answer as on the source.
TEST_F(MySQLRun, PostgresToMySQLKeepsTypesKeysAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  PgDatabase source;
  MyDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec(R"(
    CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
    CREATE DOMAIN posint AS integer CHECK (VALUE > 0);
    CREATE TABLE items (
      id serial PRIMARY KEY,
      name varchar(20) NOT NULL DEFAULT 'x',
      code char(5),
      price numeric(10,2) NOT NULL CHECK (price >= 0),
      ratio real,
      exact double precision,
      big bigint,
      flag boolean NOT NULL DEFAULT true,
      body text,
      raw bytea,
      day date,
      at time,
      stamp timestamp DEFAULT now(),
      zoned timestamptz,
      doc jsonb,
      tag uuid,
      feeling mood,
      qty posint,
      nums int[]
    );
    INSERT INTO items (name, code, price, ratio, exact, big, flag, body, raw, day, at, stamp, zoned, doc, tag, feeling,
                       qty, nums) VALUES
      ('a', 'ab', 9.99, 0.05, 3.141592653589793, 9007199254740993, true, E'tab\there', '\x00ff', '1996-07-04',
       '19:20:00', '2024-01-02 03:04:05.25', '2024-01-02 03:04:05+02', '{"k": [1, 2]}',
       'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', 'happy', 3, '{1,2,3}'),
      ('b', NULL, 0.50, NULL, NULL, NULL, false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'sad', NULL, NULL);
  )");
  runOk(postgres(source), mysql(target));

  test::ExpectTypes([&](const char* column) { return test::MysqlType(target, "items", column); },
              {
                  {"id", "int(11)"},          {"name", "varchar(20)"}, {"code", "char(5)"},    {"price", "decimal(10,2)"},
                  {"ratio", "float"},         {"exact", "double"},     {"big", "bigint(20)"},  {"flag", "tinyint(1)"},
                  {"body", "longtext"},       {"raw", "longblob"},     {"day", "date"},        {"at", "time(6)"},
                  {"stamp", "datetime(6)"},   {"zoned", "datetime(6)"}, {"tag", "char(36)"},
                  {"feeling", "enum('sad','ok','happy')"}, {"qty", "int(11)"},
              });

  // Queries a user runs on the copy.
  test::ExpectQueries([&](const char* q) { return target.Scalar(q); }, {
      {"SELECT SUM(price) FROM items", "10.49"},
      // A 4-byte float compares with a literal as on the source (not equal to 0.05).
      {"SELECT COUNT(*) FROM items WHERE ratio > 0.0499 AND ratio < 0.0501", "1"},
      {"SELECT big FROM items WHERE name = 'a'", "9007199254740993"},
      {"SELECT COUNT(*) FROM items WHERE flag", "1"},
      {"SELECT HEX(raw) FROM items WHERE name = 'a'", "00FF"},
      {"SELECT COUNT(*) FROM items WHERE day = '1996-07-04'", "1"},
      {"SELECT COUNT(*) FROM items WHERE at > '18:00'", "1"},
      {"SELECT COUNT(*) FROM items WHERE code = 'ab'", "1"},
      {"SELECT COUNT(*) FROM items WHERE tag = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
      {"SELECT COUNT(*) FROM items WHERE feeling = 'happy'", "1"},
      {"SELECT JSON_EXTRACT(doc, '$.k[1]') FROM items WHERE name = 'a'", "2"},
      {"SELECT JSON_LENGTH(nums) FROM items WHERE name = 'a'", "3"},
      {"SELECT body FROM items WHERE name = 'a'", "tab\there"},
  });
  // The key takes the next number; defaults and checks hold.
  target.Exec("INSERT INTO items (price) VALUES (1)");
  EXPECT_EQ(target.Scalar("SELECT CONCAT(id, name, flag) FROM items WHERE price = 1"), "3x1");
  EXPECT_NE(test::MysqlTry(target, "INSERT INTO items (price) VALUES (-1)"), "");
}

// MySQL into PostgreSQL: each declared type becomes the PostgreSQL type of its
// family, and the queries a user runs on the copy answer as on the source.
TEST_F(MySQLRun, MySQLToPostgresKeepsTypesKeysAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  PgDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  fillKinds(source);
  runOk(mysql(source), postgres(target));

  test::ExpectTypes(
      [&](const char* column) {
        return target.Scalar(fmt::format("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                                         "WHERE attrelid = 'kinds'::regclass AND attname = '{}'",
                                         column));
      },
      {
          {"id", "integer"},  // serial
          {"flag", "boolean"},
          {"bit1", "boolean"},
          {"tiny", "smallint"},
          {"small_u", "integer"},
          {"medium", "integer"},
          {"n", "integer"},
          {"n_u", "bigint"},
          {"big", "bigint"},
          {"big_u", "numeric(20,0)"},
          {"price", "numeric(10,2)"},
          {"ratio", "real"},
          {"exact", "double precision"},
          // MySQL's _ci collations compare without letter case; citext does too.
          {"name", "citext"},
          {"code", "citext"},
          {"body", "citext"},
          {"raw", "bytea"},
          {"vb", "bytea"},
          {"day", "date"},
          {"at", "timestamp(6) without time zone"},
          {"ts", "timestamp(0) without time zone"},
          {"t", "time without time zone"},
          {"y", "smallint"},
          {"doc", "jsonb"},
          {"mood", "kinds_mood"},  // an enum type of its labels
          {"tags", "citext"},
          {"tag", "uuid"},
      });

  test::ExpectQueries([&](const char* q) { return target.Scalar(q); },
                {
                    {"SELECT sum(price) FROM kinds", "10.49"},
                    {"SELECT count(*) FROM kinds WHERE price > 1.00", "1"},
                    {"SELECT count(*) FROM kinds WHERE day = '1996-07-04'", "1"},
                    {"SELECT count(*) FROM kinds WHERE flag AND bit1", "1"},
                    {"SELECT count(*) FROM kinds WHERE ratio > 0.0499 AND ratio < 0.0501", "1"},
                    {"SELECT count(*) FROM kinds WHERE exact = 3.141592653589793", "1"},
                    {"SELECT tiny || ' ' || small_u || ' ' || medium || ' ' || n || ' ' || n_u FROM kinds "
                     "WHERE name = 'a'",
                     "-128 65535 -8388608 -2147483648 4294967295"},
                    {"SELECT big + 0 || ' ' || big_u + 1 FROM kinds WHERE name = 'a'",
                     "9007199254740993 9223372036854775808"},
                    {"SELECT encode(raw, 'hex') || encode(vb, 'hex') FROM kinds WHERE name = 'a'", "00ff0102"},
                    {"SELECT count(*) FROM kinds WHERE at = '2024-01-02 03:04:05.25'", "1"},
                    {"SELECT count(*) FROM kinds WHERE t > '18:00'", "1"},
                    {"SELECT sum(y) FROM kinds", "2024"},
                    {"SELECT doc -> 'k' ->> 1 FROM kinds WHERE name = 'a'", "2"},
                    {"SELECT count(*) FROM kinds WHERE mood = 'happy' AND tags = 'x,y'", "1"},
                    {"SELECT count(*) FROM kinds WHERE tag = 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'", "1"},
                    {"SELECT code || '|' || body FROM kinds WHERE name = 'a'", "ab|tab\there"},
                    // Case rules as on the source, LIKE included; an enum sorts by its labels' order.
                    {"SELECT count(*) FROM kinds WHERE name = 'A' AND code LIKE 'AB%'", "1"},
                    {"SELECT string_agg(mood::text, ',' ORDER BY mood) FROM kinds", "sad,happy"},
                });
  // A row without its key takes the next one, with the defaults; the checks hold.
  EXPECT_EQ(test::PgTry(target.url(), "INSERT INTO kinds (price) VALUES (1)"), "");
  EXPECT_EQ(target.Scalar("SELECT id || name || flag || n || mood || (at IS NOT NULL) FROM kinds WHERE price = 1"),
            "3xtrue7oktrue");
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO kinds (price) VALUES (-1)"), "");
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO kinds (price, mood) VALUES (1, 'glad')"), "");
  // citext has no length: the column's keeps as a CHECK.
  EXPECT_NE(test::PgTry(target.url(), "INSERT INTO kinds (price, name) VALUES (1, repeat('x', 21))"), "");
}

// MySQL into SQLite: the same table, checked by SQLite's declared types and by
// the queries a user runs on the file.
TEST_F(MySQLRun, MySQLToSQLiteKeepsTypesKeysAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  fillKinds(source);
  const std::string file = path("kinds.db");
  runOk(mysql(source), sqlite(file));

  test::ExpectTypes(
      [&](const char* column) {
        return test::SqliteScalar(file, fmt::format("SELECT type FROM pragma_table_info('kinds') WHERE name = '{}'",
                                                    column));
      },
      {
          {"id", "INTEGER"},
          {"flag", "BOOLEAN"},
          {"bit1", "BOOLEAN"},
          {"tiny", "INTEGER"},
          {"small_u", "INTEGER"},
          {"n_u", "INTEGER"},
          {"big_u", "INTEGER"},
          {"price", "NUMERIC(10,2)"},
          {"ratio", "REAL"},
          {"exact", "REAL"},
          {"name", "VARCHAR(20)"},
          {"code", "CHAR(5)"},
          {"body", "TEXT"},
          {"raw", "BLOB"},
          {"vb", "BLOB"},
          {"day", "DATE"},
          {"at", "TIMESTAMP"},
          {"ts", "TIMESTAMP"},
          {"t", "TIME"},
          {"y", "INTEGER"},
          {"doc", "TEXT"},
          {"mood", "TEXT"},
          {"tags", "TEXT"},
          {"tag", "UUID"},
      });
  const std::string created = test::SqliteScalar(file, "SELECT sql FROM sqlite_master WHERE name = 'kinds'");
  EXPECT_NE(created.find("\"id\" INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos) << created;

  test::ExpectQueries([&](const char* q) { return test::SqliteScalar(file, q); },
                {
                    {"SELECT sum(price) FROM kinds", "10.49"},
                    {"SELECT count(*) FROM kinds WHERE price > 1.00", "1"},
                    {"SELECT count(*) FROM kinds WHERE day = '1996-07-04'", "1"},
                    {"SELECT count(*) FROM kinds WHERE flag AND bit1", "1"},
                    {"SELECT count(*) FROM kinds WHERE exact = 3.141592653589793", "1"},
                    {"SELECT big_u - 1 FROM kinds WHERE name = 'a'", "9223372036854775806"},
                    {"SELECT big FROM kinds WHERE name = 'a'", "9007199254740993"},
                    {"SELECT hex(raw) || hex(vb) FROM kinds WHERE name = 'a'", "00FF0102"},
                    {"SELECT count(*) FROM kinds WHERE at = '2024-01-02 03:04:05.25'", "1"},
                    {"SELECT count(*) FROM kinds WHERE t > '18:00'", "1"},
                    {"SELECT sum(y) FROM kinds", "2024"},
                    {"SELECT json_extract(doc, '$.k[1]') FROM kinds WHERE name = 'a'", "2"},
                    {"SELECT count(*) FROM kinds WHERE mood = 'happy' AND tags = 'x,y'", "1"},
                    {"SELECT count(*) FROM kinds WHERE tag = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
                });
  // A row without its key takes the next one, with the defaults; the checks hold.
  EXPECT_EQ(test::SqliteTry(file, "INSERT INTO kinds (price) VALUES (1)"), "");
  EXPECT_EQ(test::SqliteScalar(file, "SELECT id || name || flag || n || mood || (at IS NOT NULL) FROM kinds "
                                     "WHERE price = 1"),
            "3x17ok1");
  EXPECT_NE(test::SqliteTry(file, "INSERT INTO kinds (price) VALUES (-1)"), "");
  EXPECT_NE(test::SqliteTry(file, "INSERT INTO kinds (price, mood) VALUES (1, 'glad')"), "");
}

// A table MySQL refuses stops the run, naming the table once, the column and
// the statement; the tables this run created before it are removed, and one
// that was there before is left alone.
TEST_F(MySQLRun, ACreateFailureNamesTheColumnAndRemovesTheRunsTables) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  target.Exec("CREATE TABLE c_kept (id INT PRIMARY KEY)");
  const std::string file = path("bad.db");
  // SQLite takes a default longer than its column; MySQL does not.
  test::Exec(file, R"(
    CREATE TABLE a_made (id INTEGER PRIMARY KEY);
    CREATE TABLE b_bad (id INTEGER PRIMARY KEY, code VARCHAR(3) DEFAULT 'abcdef');
    CREATE TABLE c_kept (id INTEGER PRIMARY KEY);
  )");
  const std::string error =
      run(sqlite(file), mysql(target), {});
  EXPECT_NE(error.find("create table b_bad: "), std::string::npos) << error;
  EXPECT_EQ(error.find("create table b_bad: create table"), std::string::npos) << error;
  EXPECT_NE(error.find("(column \"code\" of type \"varchar(3)\"); statement: CREATE TABLE IF NOT EXISTS `b_bad`"),
            std::string::npos)
      << error;
  EXPECT_EQ(target.Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
            (std::vector<std::string>{"c_kept"}));
}

// A zero date has no equal in PostgreSQL: it arrives as NULL where the column
// allows it, counted in the table's progress; in a NOT NULL column the run
// stops, naming the table, the column and the row's key. Nothing is made up.
TEST_F(MySQLRun, ZeroDatesIntoPostgresBecomeNullOrStopTheRun) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  PgDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec("CREATE TABLE events (id INT PRIMARY KEY, at DATE, seen DATETIME)");
  source.Exec("INSERT INTO events VALUES (1, '0000-00-00', '2026-00-05 10:00:00'), (2, '2026-03-01', NULL), "
              "(3, '2026-01-00', '0000-00-00 00:00:00')");
  source.Exec("CREATE TABLE due (id INT PRIMARY KEY, at DATE NOT NULL)");
  source.Exec("INSERT INTO due VALUES (6, '2026-01-01'), (7, '0000-00-00')");
  // Verified as it went: the source's zero dates compare as the NULLs they became.
  ASSERT_EQ(run(mysql(source), postgres(target),
                      {.validate = true, .tables = std::vector<std::string>{"events"}}),
            "");
  EXPECT_EQ(target.Scalar("SELECT string_agg(id || ':' || coalesce(at::text, '-') || ':' || "
                          "coalesce(seen::text, '-'), ',' ORDER BY id) FROM events"),
            "1:-:-,2:2026-03-01:-,3:-:-");
  auto store = clients::sqlite::Conn::Open(path("state.db"));
  ASSERT_TRUE(store);
  auto counted = (*store)->Prepare("SELECT values_changed FROM migration_tables WHERE table_name = 'events'");
  ASSERT_TRUE(counted && counted->Step().value_or(false));
  EXPECT_EQ(counted->ColumnInt64(0), 4);

  const std::string refused = run(mysql(source), postgres(target),
                                        {.tables = std::vector<std::string>{"due"}});
  EXPECT_NE(refused.find("table \"due\", column \"at\", key (id) = (7): the zero date \"0000-00-00\""),
            std::string::npos)
      << refused;
}

// MySQL names an index within its table (`UNIQUE KEY (email)` is `email` in
// every table that has one); PostgreSQL and SQLite name them within the
// database. Each table still gets its own index, so both stay unique.
TEST_F(MySQLRun, IndexesOfOneNameInSeveralTablesAllArrive) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  PgDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  for (const char* table : {"users", "subscribers"}) {
    source.Exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, email VARCHAR(50), made DATE, UNIQUE KEY (email), "
                            "KEY (made))",
                            table));
    source.Exec(fmt::format("INSERT INTO {} VALUES (1, 'a@x', '2024-01-01')", table));
  }
  const std::string file = path("copy.db");
  runOk(mysql(source), postgres(target));
  runOk(mysql(source), sqlite(file));
  // Again over the same tables: no index is made twice.
  ASSERT_EQ(run(mysql(source), postgres(target), {.truncate = true}),
            "");
  for (const char* table : {"users", "subscribers"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(target.Scalar(fmt::format("SELECT count(*) FROM pg_indexes WHERE tablename = '{}'", table)), "3");
    EXPECT_EQ(test::SqliteScalar(file, fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                                   "AND tbl_name = '{}' AND sql IS NOT NULL",
                                                   table)),
              "2");
    EXPECT_NE(test::PgTry(target.url(), fmt::format("INSERT INTO {} VALUES (2, 'a@x', NULL)", table)), "");
    EXPECT_NE(test::SqliteTry(file, fmt::format("INSERT INTO {} VALUES (2, 'a@x', NULL)", table)), "");
  }
}

}  // namespace
}  // namespace tavrin::engine
