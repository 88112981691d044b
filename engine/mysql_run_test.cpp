// Whole migrations with MySQL on one side or both: rows, keys, indexes and
// foreign keys arrive, and contents compare equal.
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "clients/sqlite/sqlite.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "engine/run_test_support.h"
#include "registry/registry.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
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

struct RunDir {
  fs::path dir;
  RunDir() {
    dir = fs::temp_directory_path() / ("tavrin-myrun-" + *NewUUID());
    fs::create_directories(dir);
  }
  ~RunDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Runs one migration of the project; its error text, empty when it completed.
std::string runResult(const fs::path& dir, const adapters::ConnectionConfig& source,
                      const adapters::ConnectionConfig& target, adapters::TransferConfig transfer) {
  return test::RunMigration((dir / "state.db").string(), source, target, transfer);
}

// Runs one migration of the project and expects it to complete.
void run(const fs::path& dir, const adapters::ConnectionConfig& source, const adapters::ConnectionConfig& target,
         adapters::TransferConfig transfer = {.batch_size = 300, .table_workers = 2}) {
  ASSERT_EQ(runResult(dir, source, target, transfer), "");
}

// The connection as a project holds it: the URL and the fields read from it.
adapters::ConnectionConfig mysqlConfig(const MyDatabase& db) {
  auto c = registry::ParseConnectionString(db.url());
  EXPECT_TRUE(c) << c.error().message();
  return c.value_or(adapters::ConnectionConfig{});
}

// Each row as text, sorted: equal lists mean equal contents.
std::vector<std::string> myRows(const MyDatabase& db, const std::string& table, const std::string& columns) {
  auto rows = db.Column("SELECT CONCAT_WS('|', " + columns + ") FROM `" + table + "`");
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Runs a statement on its own connection; the server's error text, empty on success.
std::string myTry(const MyDatabase& db, const std::string& sql) {
  auto conn = clients::mysql::Conn::Open(Context::Background(), db.args());
  if (!conn) return conn.error().message();
  auto r = (*conn)->Exec(sql);
  return r ? "" : r.error().message();
}

// A table of (query, expected first value) cases, run on one database.
struct QueryCase {
  const char* query;
  const char* want;
};
template <class Scalar>
void expectQueries(Scalar scalar, std::initializer_list<QueryCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(scalar(c.query), c.want) << c.query;
}
// A table of (column, expected created type) cases; `type` reads a column's type.
struct TypeCase {
  const char* column;
  const char* type;
};
template <class Type>
void expectTypes(Type type, std::initializer_list<TypeCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(type(c.column), c.type) << c.column;
}
std::string myType(const MyDatabase& db, const std::string& table, const std::string& column) {
  return db.Scalar("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                   "AND TABLE_NAME = '" + table + "' AND COLUMN_NAME = '" + column + "'");
}

const char* kCustomers = "id, email, created, balance";
const char* kOrders = "id, customer_id, region, COALESCE(placed, 'null'), COALESCE(note, 'null'), paid, amount";
const char* kLines = "order_id, region, line, qty";
const char* kEvents = "COALESCE(kind, 'null'), COALESCE(at, 'null')";

TEST(MySQLRun, MySQLToMySQL) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source, target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  fillShop(source);
  source.Exec("INSERT INTO events VALUES ('zero', '0000-00-00'), ('zero', '2026-00-05')");
  // A view that reads another, listed (by name) before it.
  source.Exec("CREATE VIEW big_orders AS SELECT id, amount FROM orders WHERE amount > 300");
  source.Exec("CREATE VIEW a_big_ids AS SELECT id FROM big_orders");
  RunDir dir;
  run(dir.dir, mysqlConfig(source), mysqlConfig(target));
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
  // Copied again over the same tables: emptied first, foreign keys and all.
  ASSERT_EQ(runResult(dir.dir, mysqlConfig(source), mysqlConfig(target), {.truncate = true}), "");
  for (auto [table, columns] : {std::pair{"customers", kCustomers}, {"orders", kOrders}, {"order_lines", kLines}})
    EXPECT_EQ(myRows(target, table, columns), myRows(source, table, columns)) << table;
  // Recreated twice: each table dropped with the keys that reference it, then made again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(runResult(dir.dir, mysqlConfig(source), mysqlConfig(target), {.recreate_schema = true}), "");
    EXPECT_EQ(myRows(target, "orders", kOrders), myRows(source, "orders", kOrders));
  }
  EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS "
                          "WHERE CONSTRAINT_SCHEMA = DATABASE()"),
            "2");
  // A table outside the selection that references a selected one stops it, saying so.
  const std::string refused = runResult(dir.dir, mysqlConfig(source), mysqlConfig(target),
                                        {.truncate = true, .tables = std::vector<std::string>{"customers"}});
  EXPECT_NE(refused.find("cannot truncate \"customers\": table \"orders\" references it"), std::string::npos)
      << refused;
  EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM customers"), "700");
  // The auto-increment key stays one, past the copied keys.
  target.Exec("INSERT INTO customers (email, created) VALUES ('new@example.com', NOW())");
  EXPECT_EQ(target.Scalar("SELECT id FROM customers WHERE email = 'new@example.com'"), "701");
}

TEST(MySQLRun, MySQLToSQLiteAndBack) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source, back;
  ASSERT_TRUE(source.error().empty() && back.error().empty()) << source.error() << back.error();
  fillShop(source, false);
  RunDir dir;
  const std::string file = (dir.dir / "shop.db").string();
  run(dir.dir, mysqlConfig(source), {.type = "sqlite", .database = file, .dsn = file});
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
  RunDir dir2;
  run(dir2.dir, {.type = "sqlite", .database = file, .dsn = file}, mysqlConfig(back),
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

TEST(MySQLRun, MySQLToPostgres) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  clients::postgres::testing::TestDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  fillShop(source, false);
  RunDir dir;
  run(dir.dir, mysqlConfig(source), {.type = "postgres", .dsn = target.url()});
  EXPECT_EQ(target.Scalar("SELECT count(*) || ',' || sum(id) || ',' || sum(balance) FROM customers"),
            source.Scalar("SELECT CONCAT(COUNT(*), ',', SUM(id), ',', SUM(balance)) FROM customers"));
  EXPECT_EQ(target.Scalar("SELECT count(*) || ',' || sum(amount) || ',' || count(placed) || ',' || count(note) "
                          "FROM orders"),
            source.Scalar("SELECT CONCAT(COUNT(*), ',', SUM(amount), ',', COUNT(placed), ',', COUNT(note)) "
                          "FROM orders"));
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM order_lines"), "3000");
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM events"), "4");
  EXPECT_EQ(target.Scalar("SELECT note FROM orders WHERE id = 1"), "n\tote");
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"), "2");
  target.Exec("INSERT INTO customers (email, created) VALUES ('new@example.com', now())");
  EXPECT_EQ(target.Scalar("SELECT id FROM customers WHERE email = 'new@example.com'"), "701");
}

// PostgreSQL into MySQL: each declared type becomes the MySQL type of its
// family, and the queries a user runs on the copy answer as on the source.
TEST(MySQLRun, PostgresToMySQLKeepsTypesKeysAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  clients::postgres::testing::TestDatabase source;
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
  RunDir dir;
  run(dir.dir, {.type = "postgres", .dsn = source.url()}, mysqlConfig(target));

  expectTypes([&](const char* column) { return myType(target, "items", column); },
              {
                  {"id", "int(11)"},          {"name", "varchar(20)"}, {"code", "char(5)"},    {"price", "decimal(10,2)"},
                  {"ratio", "float"},         {"exact", "double"},     {"big", "bigint(20)"},  {"flag", "tinyint(1)"},
                  {"body", "longtext"},       {"raw", "longblob"},     {"day", "date"},        {"at", "time(6)"},
                  {"stamp", "datetime(6)"},   {"zoned", "datetime(6)"}, {"tag", "char(36)"},
                  {"feeling", "enum('sad','ok','happy')"}, {"qty", "int(11)"},
              });

  // Queries a user runs on the copy.
  expectQueries([&](const char* q) { return target.Scalar(q); }, {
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
  EXPECT_NE(myTry(target, "INSERT INTO items (price) VALUES (-1)"), "");
}

// A PostgreSQL database with a second schema into MySQL, which has no schemas
// within a database: the `sales` tables and their index and constraint names
// take the schema as a prefix, and keys, foreign keys and checks still hold.
TEST(MySQLRun, EveryPostgresSchemaArrivesPrefixed) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  clients::postgres::testing::TestDatabase source;
  MyDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec(test::kPostgresSchemasShop);
  RunDir dir;
  run(dir.dir, {.type = "postgres", .dsn = source.url()}, mysqlConfig(target));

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

  expectQueries([&](const char* q) { return target.Scalar(q); }, {
      {"SELECT name FROM customers", "public one"},
      {"SELECT GROUP_CONCAT(tier ORDER BY id) FROM sales_customers", "gold,silver"},
      {"SELECT SUM(total) FROM sales_orders", "60.00"},
      {"SELECT COUNT(*) FROM sales_orders WHERE total = 20.00", "1"},
  });
  // A row without its key takes the next one (asked first: a refused insert
  // uses up a number in InnoDB); the foreign key and the check hold.
  EXPECT_EQ(myTry(target, "INSERT INTO sales_orders (account, total) VALUES (1, 5)"), "");
  EXPECT_EQ(target.Scalar("SELECT id FROM sales_orders WHERE total = 5"), "4");
  EXPECT_NE(myTry(target, "INSERT INTO sales_orders (account, total) VALUES (9, 5)"), "");
  EXPECT_NE(myTry(target, "INSERT INTO sales_orders (account, total) VALUES (1, -5)"), "");

  // Copied again over the same tables, emptied and then recreated twice: the
  // rows are the source's, and the prefixed keys are made anew each time.
  for (adapters::TransferConfig again : {adapters::TransferConfig{.truncate = true},
                                         adapters::TransferConfig{.recreate_schema = true},
                                         adapters::TransferConfig{.recreate_schema = true}}) {
    SCOPED_TRACE(again.truncate ? "truncate" : "recreate");
    ASSERT_EQ(runResult(dir.dir, {.type = "postgres", .dsn = source.url()}, mysqlConfig(target), again), "");
    EXPECT_EQ(target.Scalar("SELECT CONCAT(COUNT(*), ',', SUM(total)) FROM sales_orders"), "3,60.00");
    EXPECT_EQ(target.Scalar("SELECT COUNT(*) FROM sales_customers"), "2");
    EXPECT_EQ(target.Scalar("SELECT GROUP_CONCAT(CONSTRAINT_NAME ORDER BY CONSTRAINT_NAME) "
                            "FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = DATABASE() "
                            "AND TABLE_NAME = 'sales_orders' AND CONSTRAINT_TYPE <> 'PRIMARY KEY'"),
              "sales_orders_account_fkey,sales_orders_total_check");
  }
  EXPECT_NE(myTry(target, "INSERT INTO sales_orders (account, total) VALUES (9, 5)"), "");
}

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

// MySQL into PostgreSQL: each declared type becomes the PostgreSQL type of its
// family, and the queries a user runs on the copy answer as on the source.
TEST(MySQLRun, MySQLToPostgresKeepsTypesKeysAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  clients::postgres::testing::TestDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  fillKinds(source);
  RunDir dir;
  run(dir.dir, mysqlConfig(source), {.type = "postgres", .dsn = target.url()});

  expectTypes(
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

  expectQueries([&](const char* q) { return target.Scalar(q); },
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
TEST(MySQLRun, MySQLToSQLiteKeepsTypesKeysAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  fillKinds(source);
  RunDir dir;
  const std::string file = (dir.dir / "kinds.db").string();
  run(dir.dir, mysqlConfig(source), {.type = "sqlite", .database = file, .dsn = file});

  expectTypes(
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

  expectQueries([&](const char* q) { return test::SqliteScalar(file, q); },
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

// SQLite into MySQL: a table as real SQLite files declare it (loose type
// names, no type at all, SQLite-only defaults, a rowid key) becomes the MySQL
// types of its families, and keeps its key, defaults and checks.
TEST(MySQLRun, SQLiteToMySQLKeepsTypesKeysDefaultsAndChecks) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  RunDir dir;
  const std::string file = (dir.dir / "shop.db").string();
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
  run(dir.dir, {.type = "sqlite", .database = file, .dsn = file}, mysqlConfig(target));

  expectTypes([&](const char* column) { return myType(target, "things", column); },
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
  EXPECT_EQ(myType(target, "plain", "id"), "bigint(20)");

  expectQueries([&](const char* q) { return target.Scalar(q); },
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
  EXPECT_EQ(myTry(target, "INSERT INTO things (name) VALUES ('Cy')"), "");
  EXPECT_EQ(target.Scalar("SELECT CONCAT(id, active, stamp > 0, added IS NOT NULL, note = '', joined IS NULL) "
                          "FROM things WHERE name = 'Cy'"),
            "311111");
  EXPECT_EQ(myTry(target, "INSERT INTO plain (label) VALUES ('next')"), "");
  EXPECT_EQ(target.Scalar("SELECT id FROM plain WHERE label = 'next'"), "10");
  EXPECT_NE(myTry(target, "INSERT INTO things (name, price) VALUES ('Dee', -1)"), "");
}

// A table MySQL refuses stops the run, naming the table once, the column and
// the statement; the tables this run created before it are removed, and one
// that was there before is left alone.
TEST(MySQLRun, ACreateFailureNamesTheColumnAndRemovesTheRunsTables) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  target.Exec("CREATE TABLE c_kept (id INT PRIMARY KEY)");
  RunDir dir;
  const std::string file = (dir.dir / "bad.db").string();
  // SQLite takes a default longer than its column; MySQL does not.
  test::Exec(file, R"(
    CREATE TABLE a_made (id INTEGER PRIMARY KEY);
    CREATE TABLE b_bad (id INTEGER PRIMARY KEY, code VARCHAR(3) DEFAULT 'abcdef');
    CREATE TABLE c_kept (id INTEGER PRIMARY KEY);
  )");
  const std::string error =
      runResult(dir.dir, {.type = "sqlite", .database = file, .dsn = file}, mysqlConfig(target), {});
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
TEST(MySQLRun, ZeroDatesIntoPostgresBecomeNullOrStopTheRun) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  clients::postgres::testing::TestDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec("CREATE TABLE events (id INT PRIMARY KEY, at DATE, seen DATETIME)");
  source.Exec("INSERT INTO events VALUES (1, '0000-00-00', '2026-00-05 10:00:00'), (2, '2026-03-01', NULL), "
              "(3, '2026-01-00', '0000-00-00 00:00:00')");
  source.Exec("CREATE TABLE due (id INT PRIMARY KEY, at DATE NOT NULL)");
  source.Exec("INSERT INTO due VALUES (6, '2026-01-01'), (7, '0000-00-00')");
  RunDir dir;
  // Verified as it went: the source's zero dates compare as the NULLs they became.
  ASSERT_EQ(runResult(dir.dir, mysqlConfig(source), {.type = "postgres", .dsn = target.url()},
                      {.validate = true, .tables = std::vector<std::string>{"events"}}),
            "");
  EXPECT_EQ(target.Scalar("SELECT string_agg(id || ':' || coalesce(at::text, '-') || ':' || "
                          "coalesce(seen::text, '-'), ',' ORDER BY id) FROM events"),
            "1:-:-,2:2026-03-01:-,3:-:-");
  auto store = clients::sqlite::Conn::Open((dir.dir / "state.db").string());
  ASSERT_TRUE(store);
  auto counted = (*store)->Prepare("SELECT values_changed FROM migration_tables WHERE table_name = 'events'");
  ASSERT_TRUE(counted && counted->Step().value_or(false));
  EXPECT_EQ(counted->ColumnInt64(0), 4);

  const std::string refused = runResult(dir.dir, mysqlConfig(source), {.type = "postgres", .dsn = target.url()},
                                        {.tables = std::vector<std::string>{"due"}});
  EXPECT_NE(refused.find("table \"due\", column \"at\", key (id) = (7): the zero date \"0000-00-00\""),
            std::string::npos)
      << refused;
}

// MySQL names an index within its table (`UNIQUE KEY (email)` is `email` in
// every table that has one); PostgreSQL and SQLite name them within the
// database. Each table still gets its own index, so both stay unique.
TEST(MySQLRun, IndexesOfOneNameInSeveralTablesAllArrive) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  clients::postgres::testing::TestDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  for (const char* table : {"users", "subscribers"}) {
    source.Exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, email VARCHAR(50), made DATE, UNIQUE KEY (email), "
                            "KEY (made))",
                            table));
    source.Exec(fmt::format("INSERT INTO {} VALUES (1, 'a@x', '2024-01-01')", table));
  }
  RunDir dir;
  const std::string file = (dir.dir / "copy.db").string();
  run(dir.dir, mysqlConfig(source), {.type = "postgres", .dsn = target.url()});
  run(dir.dir, mysqlConfig(source), {.type = "sqlite", .database = file, .dsn = file});
  // Again over the same tables: no index is made twice.
  ASSERT_EQ(runResult(dir.dir, mysqlConfig(source), {.type = "postgres", .dsn = target.url()}, {.truncate = true}),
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
