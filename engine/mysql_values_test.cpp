// Values between MySQL and every other engine: each kind of value read back
// from the copy, and the queries a user runs on it answering as on the source.
// Every copy here is verified as it goes, so a faithful copy must also compare
// equal row by row.
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/mysql/test_server.h"
#include "clients/postgres/test_server.h"
#include "core/uuid.h"
#include "engine/run_test_support.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using MyDatabase = clients::mysql::testing::TestDatabase;
using PgDatabase = clients::postgres::testing::TestDatabase;
using test::ValueCase;

// Each test runs through the same path: fill a source, call copy(), then hand two query functions
// and a table of cases to ExpectValueCases, which works on the finished copy. googletest builds a
// new fixture for each TEST_F, so the directory and the state file in it are shared by the runs
// within one test and not between tests.
class MySQLValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UUID in the name keeps tests running at the same time out of each other's directory; a
    // fixed name would let them share one state.db and one copy.db.
    dir_ = fs::temp_directory_path() / ("tavrin-myvalues-" + *NewUUID());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown. The code is
    // not looked at, so a leftover directory does not fail a test that otherwise passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Both copy() and the ValuesChanged checks use this path, so the counts read after a run come
  // from the file that run was given. Later runs in the same test are given the same file.
  std::string state() const { return (dir_ / "state.db").string(); }
  // Used for SQLite sources and targets. A separate name gives a separate database, as with
  // copy.db and wide.db in the SQLite test.
  std::string file(const char* name) const { return (dir_ / name).string(); }

  // A verified copy of the chosen tables (all when empty); the run's error, empty when it completed.
  std::string copy(const adapters::ConnectionConfig& source, const adapters::ConnectionConfig& target,
                   std::vector<std::string> tables = {}) {
    // Validation is switched on for each run here, including those expected to be refused, so an
    // empty result means that the rows were written and also compared equal.
    adapters::TransferConfig transfer{.validate = true};
    // An empty list is not assigned: the field keeps its default, which is what selects all
    // tables. The list is taken by value, so moving from it costs the caller nothing.
    if (!tables.empty()) transfer.tables = std::move(tables);
    // The error comes back as text instead of failing the test here, because half of the callers
    // expect "" and the others search the message for the table, column and key of a refused row.
    return test::RunMigration(state(), source, target, transfer);
  }

  fs::path dir_;
};

adapters::ConnectionConfig sqliteConfig(const std::string& path) {
  return {.type = "sqlite", .database = path, .dsn = path};
}

// Adapts a database to the query function that ExpectValueCases takes: SQL text in, one value out
// as text. The overloads for the two servers let the test bodies read the same whichever side is
// which.
test::ScalarQuery on(const MyDatabase& db) {
  // The database is captured by reference, so the function must not outlive it. The tests meet
  // this by passing the result straight to ExpectValueCases while the database is still a local
  // variable.
  return [&db](const std::string& q) { return db.Scalar(q); };
}
test::ScalarQuery on(const PgDatabase& db) {
  return [&db](const std::string& q) { return db.Scalar(q); };
}
test::ScalarQuery onFile(const std::string& path) {
  // The path is captured by value, unlike the databases above, so the function stays valid even
  // when the caller passed a temporary string.
  return [path](const std::string& q) { return test::SqliteScalar(path, q); };
}

// The MySQL source: a value of each kind in row 1, other values of the same
// kinds in row 2 and NULLs in row 3; zero dates, TIME values beyond a day and
// text holding a NUL character in tables of their own, since not every
// target holds them.
void fillMySQL(const MyDatabase& db) {
  // Each column stands for one kind of value that has its own way of going wrong. The
  // decimal(30,10) has more digits than a double holds, the bit(10) does not fill whole bytes, and
  // ts is marked NULL explicitly because row 3 needs it to accept one.
  db.Exec(R"(
    CREATE TABLE vals (
      id int PRIMARY KEY, price decimal(10,2), wide decimal(30,10), r float, dp double, ok tinyint(1), yes bool,
      t text, vb varbinary(16), bl blob, bits bit(10), y year, d date, tm time(6), dt datetime(6),
      ts timestamp(3) NULL, js json, u uuid, mood enum('sad','ok','happy'), code char(10)))");
  // Values sit at the edges of their types. 16777217 is 2^24 + 1, the first whole number a 4-byte
  // float cannot hold, so it is stored as 16777216. The smallest step of wide, -0.0000000001, must
  // still show in a sum of 30 digits. Row 2 holds empty text and empty bytes, which must stay
  // distinct from the NULLs of row 3. The string is raw C++, so MySQL itself reads \t, \n and \\.
  db.Exec(R"(
    INSERT INTO vals VALUES
      (1, 1.50, 12345678901234567890.1234567890, 0.05, 3.141592653589793, 1, true,
       'tab\there\nline \\ ''q'' "dq" é ✓ 😀', x'00ff', x'000102', b'1010000001', 2024, '1996-07-04', '19:20:00.25',
       '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.5', '{"k": [1, 2], "s": "Trailers"}',
       'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'happy', 'English'),
      (2, 9.90, -0.0000000001, 16777217, 0.1, 0, false, '', x'', x'', b'0', 1901, '2000-02-29', '08:00:00',
       '1970-01-01 00:00:01', '2038-01-19 03:14:07.999', '[]', '00000000-0000-0000-0000-000000000001', 'sad',
       'Deutsch'),
      (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL))");
  db.Exec("CREATE TABLE counters (id int PRIMARY KEY, n bigint unsigned)");
  // The values are 2^63 - 1, 2^64 - 1 and 2^63: the largest that fits a signed 64-bit integer, the
  // largest unsigned one, and the first that no longer fits. A reader that went through a signed
  // type would turn rows 2 and 3 negative.
  db.Exec("INSERT INTO counters VALUES (1, 9223372036854775807), (2, 18446744073709551615), (3, 9223372036854775808)");
  db.Exec("CREATE TABLE due (id int PRIMARY KEY, d date, dt datetime)");
  // Three of the four values are zero dates: both in row 1, and in row 2 a date with a real month
  // but day 00. The date-time beside it is an ordinary one, which shows that a bad value does not
  // take its neighbour with it. The server's SQL mode must accept zero dates for this insert to
  // work.
  db.Exec("INSERT INTO due VALUES (1, '0000-00-00', '0000-00-00 00:00:00'), (2, '2026-01-00', '2026-03-01 10:00:00')");
  db.Exec("CREATE TABLE spans (id int PRIMARY KEY, tm time)");
  // A MySQL TIME is a span as well as a time of day: 100 hours and a negative hour and a half are
  // both valid. Row 3 is an ordinary time of day, for contrast.
  db.Exec("INSERT INTO spans VALUES (1, '100:00:00'), (2, '-01:30:00'), (3, '12:00:00')");
  db.Exec("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  // CHAR(0) puts a zero byte between the letters, so the bytes are 61 00 62. Code that took the
  // text for a C string would end it after the first letter.
  db.Exec("INSERT INTO notes VALUES (1, 'fine'), (2, CONCAT('a', CHAR(0), 'b'))");
  db.Exec("CREATE TABLE early (id int PRIMARY KEY, dt datetime)");
  // The two ends of the four-digit years. The first differs from a zero date only in its year,
  // month and day being 1.
  db.Exec("INSERT INTO early VALUES (1, '0001-01-01 00:00:00'), (2, '9999-12-31 23:59:59')");
}

// The text of row 1, as C++ spells it.
constexpr const char* kText = "tab\there\nline \\ 'q' \"dq\" é ✓ 😀";

TEST_F(MySQLValues, MySQLToMySQL) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source, target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  fillMySQL(source);
  EXPECT_EQ(copy(test::MysqlConfig(source), test::MysqlConfig(target)), "");
  const ValueCase cases[] = {
      {"decimals", "SELECT CONCAT(price, '|', wide) FROM vals WHERE id = 1",
       "1.50|12345678901234567890.1234567890", "SELECT id FROM vals WHERE wide IS NOT NULL ORDER BY wide LIMIT 1", "2"},
      {"decimal sum", "SELECT SUM(wide) FROM vals", "12345678901234567890.1234567889",
       "SELECT CASE WHEN SUM(price) = 11.40 THEN 'yes' END FROM vals", "yes"},
      {"4-byte float", "SELECT r FROM vals WHERE id = 1", "0.05",
       "SELECT COUNT(*) FROM vals WHERE r > 0.0499 AND r < 0.0501", "1"},
      // MySQL shows a FLOAT to six digits (16777200); the copy holds all of it.
      {"large 4-byte float", "SELECT CAST(r AS DOUBLE) FROM vals WHERE id = 2", "16777216",
       "SELECT COUNT(*) FROM vals WHERE r = 16777216", "1"},
      {"8-byte float", "SELECT dp FROM vals WHERE id = 1", "3.141592653589793",
       "SELECT COUNT(*) FROM vals WHERE dp = 3.141592653589793", "1"},
      {"booleans", "SELECT CONCAT(ok, yes) FROM vals WHERE id = 1", "11", "SELECT COUNT(*) FROM vals WHERE ok AND yes",
       "1"},
      {"text", "SELECT t FROM vals WHERE id = 1", kText,
       "SELECT COUNT(*) FROM vals WHERE t = 'tab\\there\\nline \\\\ ''q'' \"dq\" é ✓ 😀'", "1"},
      {"empty text", "SELECT CONCAT('[', t, ']') FROM vals WHERE id = 2", "[]", "SELECT COUNT(*) FROM vals WHERE t = ''",
       "1"},
      {"bytes", "SELECT CONCAT(HEX(vb), '|', HEX(bl)) FROM vals WHERE id = 1", "00FF|000102",
       "SELECT COUNT(*) FROM vals WHERE vb = x'00ff'", "1"},
      {"bit(10)", "SELECT BIN(bits) FROM vals WHERE id = 1", "1010000001",
       "SELECT COUNT(*) FROM vals WHERE bits = b'1010000001'", "1"},
      {"year", "SELECT y FROM vals WHERE id = 2", "1901", "SELECT SUM(y) FROM vals", "3925"},
      {"date", "SELECT d FROM vals WHERE id = 2", "2000-02-29",
       "SELECT COUNT(*) FROM vals WHERE d BETWEEN '1996-07-01' AND '1996-07-31'", "1"},
      {"time", "SELECT tm FROM vals WHERE id = 1", "19:20:00.250000", "SELECT COUNT(*) FROM vals WHERE tm > '18:00'",
       "1"},
      // The first instant of year 1 is a date like any other, not the zero date.
      {"first and last date-times", "SELECT GROUP_CONCAT(dt ORDER BY id) FROM early",
       "0001-01-01 00:00:00,9999-12-31 23:59:59", "SELECT COUNT(*) FROM early WHERE dt < '0002-01-01'", "1"},
      {"time beyond a day", "SELECT GROUP_CONCAT(tm ORDER BY id) FROM spans", "100:00:00,-01:30:00,12:00:00",
       "SELECT COUNT(*) FROM spans WHERE tm > '24:00:00'", "1"},
      {"datetime", "SELECT dt FROM vals WHERE id = 1", "2024-01-02 03:04:05.123456",
       "SELECT COUNT(*) FROM vals WHERE dt = '2024-01-02 03:04:05.123456'", "1"},
      {"timestamp", "SELECT ts FROM vals WHERE id = 1", "2024-01-02 03:04:05.500",
       "SELECT id FROM vals WHERE ts IS NOT NULL ORDER BY ts DESC LIMIT 1", "2"},
      {"zero dates", "SELECT CONCAT(d, '|', dt) FROM due WHERE id = 1", "0000-00-00|0000-00-00 00:00:00",
       "SELECT COUNT(*) FROM due WHERE d = '2026-01-00'", "1"},
      {"json", "SELECT js FROM vals WHERE id = 1", R"({"k": [1, 2], "s": "Trailers"})",
       "SELECT JSON_EXTRACT(js, '$.k[1]') FROM vals WHERE id = 1", "2"},
      {"uuid", "SELECT u FROM vals WHERE id = 1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "SELECT COUNT(*) FROM vals WHERE u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
      {"enum", "SELECT mood FROM vals WHERE id = 1", "happy", "SELECT GROUP_CONCAT(id ORDER BY mood) FROM vals",
       "3,2,1"},
      {"char(n)", "SELECT CONCAT('[', code, ']') FROM vals WHERE id = 1", "[English]",
       "SELECT COUNT(*) FROM vals WHERE code = 'English'", "1"},
      {"unsigned bigint", "SELECT n FROM counters WHERE id = 2", "18446744073709551615",
       "SELECT COUNT(*) FROM counters WHERE n > 9223372036854775807", "2"},
      {"NUL in text", "SELECT HEX(body) FROM notes WHERE id = 2", "610062",
       "SELECT COUNT(*) FROM notes WHERE body = CONCAT('a', CHAR(0), 'b')", "1"},
  };
  test::ExpectValueCases(on(source), on(target), cases);
}

TEST_F(MySQLValues, MySQLToPostgres) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  MyDatabase source;
  PgDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  fillMySQL(source);
  const adapters::ConnectionConfig pg{.type = "postgres", .dsn = target.url()};
  EXPECT_EQ(copy(test::MysqlConfig(source), pg, {"vals", "due", "counters"}), "");
  const ValueCase cases[] = {
      {"decimals", "SELECT price || '|' || wide FROM vals WHERE id = 1", "1.50|12345678901234567890.1234567890",
       "SELECT id FROM vals WHERE wide IS NOT NULL ORDER BY wide LIMIT 1", "2"},
      {"decimal sum", "SELECT sum(wide) FROM vals", "12345678901234567890.1234567889",
       "SELECT CASE WHEN SUM(price) = 11.40 THEN 'yes' END FROM vals", "yes"},
      {"4-byte float", "SELECT r FROM vals WHERE id = 1", "0.05",
       "SELECT COUNT(*) FROM vals WHERE r > 0.0499 AND r < 0.0501", "1"},
      // MySQL shows a FLOAT to six digits (16777200); the copy holds all of it.
      {"large 4-byte float", "SELECT r FROM vals WHERE id = 2", "1.6777216e+07",
       "SELECT COUNT(*) FROM vals WHERE r = 16777216", "1"},
      {"8-byte float", "SELECT dp FROM vals WHERE id = 1", "3.141592653589793",
       "SELECT COUNT(*) FROM vals WHERE dp = 3.141592653589793", "1"},
      {"booleans", "SELECT ok::text || yes::text FROM vals WHERE id = 1", "truetrue",
       "SELECT COUNT(*) FROM vals WHERE ok AND yes", "1"},
      {"text", "SELECT t FROM vals WHERE id = 1", kText,
       "SELECT COUNT(*) FROM vals WHERE t = 'tab\\there\\nline \\\\ ''q'' \"dq\" é ✓ 😀'", "1",
       "SELECT COUNT(*) FROM vals WHERE t = E'tab\\there\\nline \\\\ ''q'' \"dq\" é ✓ 😀'"},
      {"empty text", "SELECT '[' || t || ']' FROM vals WHERE id = 2", "[]", "SELECT COUNT(*) FROM vals WHERE t = ''",
       "1"},
      {"bytes", "SELECT encode(vb, 'hex') || '|' || encode(bl, 'hex') FROM vals WHERE id = 1", "00ff|000102",
       "SELECT COUNT(*) FROM vals WHERE vb = x'00ff'", "1", "SELECT COUNT(*) FROM vals WHERE vb = '\\x00ff'::bytea"},
      {"bit(10)", "SELECT encode(bits, 'hex') FROM vals WHERE id = 1", "0281",
       "SELECT COUNT(*) FROM vals WHERE bits = b'1010000001'", "1",
       "SELECT COUNT(*) FROM vals WHERE bits = '\\x0281'::bytea"},
      {"year", "SELECT y FROM vals WHERE id = 2", "1901", "SELECT SUM(y) FROM vals", "3925"},
      {"date", "SELECT d FROM vals WHERE id = 2", "2000-02-29",
       "SELECT COUNT(*) FROM vals WHERE d BETWEEN '1996-07-01' AND '1996-07-31'", "1"},
      {"time", "SELECT tm FROM vals WHERE id = 1", "19:20:00.25", "SELECT COUNT(*) FROM vals WHERE tm > '18:00'", "1"},
      {"datetime", "SELECT dt FROM vals WHERE id = 1", "2024-01-02 03:04:05.123456",
       "SELECT COUNT(*) FROM vals WHERE dt = '2024-01-02 03:04:05.123456'", "1"},
      {"timestamp", "SELECT ts FROM vals WHERE id = 1", "2024-01-02 03:04:05.5",
       "SELECT id FROM vals WHERE ts IS NOT NULL ORDER BY ts DESC LIMIT 1", "2"},
      {"zero dates", "SELECT string_agg(coalesce(d::text, '-') || '|' || coalesce(dt::text, '-'), ',' ORDER BY id) "
       "FROM due", "-|-,-|2026-03-01 10:00:00",
       "SELECT COUNT(*) FROM due WHERE dt = '2026-03-01 10:00:00'", "1"},
      {"json", "SELECT js FROM vals WHERE id = 1", R"({"k": [1, 2], "s": "Trailers"})",
       "SELECT JSON_EXTRACT(js, '$.k[1]') FROM vals WHERE id = 1", "2",
       "SELECT js -> 'k' ->> 1 FROM vals WHERE id = 1"},
      {"uuid", "SELECT u FROM vals WHERE id = 1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "SELECT COUNT(*) FROM vals WHERE u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
      {"enum", "SELECT mood FROM vals WHERE id = 1", "happy", "SELECT COUNT(*) FROM vals WHERE mood = 'happy'", "1"},
      {"char(n)", "SELECT '[' || code::text || ']' FROM vals WHERE id = 1", "[English]",
       "SELECT COUNT(*) FROM vals WHERE code = 'English'", "1"},
      {"unsigned bigint", "SELECT n FROM counters WHERE id = 2", "18446744073709551615",
       "SELECT COUNT(*) FROM counters WHERE n > 9223372036854775807", "2"},
  };
  test::ExpectValueCases(on(source), on(target), cases);
  // Zero dates arrive as NULL, counted.
  EXPECT_EQ(test::ValuesChanged(state(), "due"), "3");
  EXPECT_EQ(test::ValuesChanged(state(), "vals"), "0");

  // Text holding a NUL character, and a TIME that is not a time of day, stop
  // the run, naming the row.
  const std::pair<const char*, const char*> refusals[] = {
      {"notes", "table \"notes\", column \"body\", key (id) = (2): text holding a NUL character cannot be written "
                "into PostgreSQL"},
      {"spans", "table \"spans\", column \"tm\", key (id) = (1): the time \"100:00:00\" is not a time of day, "
                "which is all a PostgreSQL time holds"},
  };
  for (const auto& [table, why] : refusals) {
    const std::string refused = copy(test::MysqlConfig(source), pg, {table});
    EXPECT_NE(refused.find(why), std::string::npos) << refused;
  }
}

TEST_F(MySQLValues, MySQLToSQLite) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  fillMySQL(source);
  const std::string dst = file("copy.db");
  // A SQLite number is a 64-bit integer or a double: the 30-digit decimal of
  // row 1 would stop the run (checked below), so row 1 holds one a double keeps.
  source.Exec("UPDATE vals SET wide = 1234567.1234567 WHERE id = 1");
  EXPECT_EQ(copy(test::MysqlConfig(source), sqliteConfig(dst), {"vals", "due", "spans", "notes"}), "");
  const ValueCase cases[] = {
      {"decimals", "SELECT price || '|' || wide FROM vals WHERE id = 1", "1.5|1234567.1234567",
       "SELECT id FROM vals WHERE wide IS NOT NULL ORDER BY wide LIMIT 1", "2"},
      {"decimal sum", "SELECT typeof(price) || typeof(wide) FROM vals WHERE id = 1", "realreal",
       "SELECT CASE WHEN SUM(price) = 11.40 THEN 'yes' END FROM vals", "yes"},
      {"4-byte float", "SELECT r FROM vals WHERE id = 1", "0.05",
       "SELECT COUNT(*) FROM vals WHERE r > 0.0499 AND r < 0.0501", "1"},
      // MySQL shows a FLOAT to six digits (16777200); the copy holds all of it.
      {"large 4-byte float", "SELECT r FROM vals WHERE id = 2", "16777216.0",
       "SELECT COUNT(*) FROM vals WHERE r = 16777216", "1"},
      {"8-byte float", "SELECT dp FROM vals WHERE id = 1", "3.14159265358979",
       "SELECT COUNT(*) FROM vals WHERE dp = 3.141592653589793", "1"},
      {"booleans", "SELECT ok || yes FROM vals WHERE id = 1", "11", "SELECT COUNT(*) FROM vals WHERE ok AND yes", "1"},
      {"text", "SELECT t FROM vals WHERE id = 1", kText,
       "SELECT COUNT(*) FROM vals WHERE t = 'tab\\there\\nline \\\\ ''q'' \"dq\" é ✓ 😀'", "1",
       "SELECT COUNT(*) FROM vals WHERE t = 'tab' || char(9) || 'here' || char(10) || 'line \\ ''q'' \"dq\" é ✓ 😀'"},
      {"empty text", "SELECT '[' || t || ']' FROM vals WHERE id = 2", "[]", "SELECT COUNT(*) FROM vals WHERE t = ''",
       "1"},
      {"bytes", "SELECT hex(vb) || '|' || hex(bl) FROM vals WHERE id = 1", "00FF|000102",
       "SELECT COUNT(*) FROM vals WHERE vb = x'00ff'", "1"},
      // MySQL compares a bit(n) as a number; SQLite holds it as one.
      {"bit(10)", "SELECT typeof(bits) || ' ' || bits FROM vals WHERE id = 1", "integer 641",
       "SELECT COUNT(*) FROM vals WHERE bits = 641", "1"},
      {"year", "SELECT y FROM vals WHERE id = 2", "1901", "SELECT SUM(y) FROM vals", "3925"},
      {"date", "SELECT d FROM vals WHERE id = 2", "2000-02-29",
       "SELECT COUNT(*) FROM vals WHERE d BETWEEN '1996-07-01' AND '1996-07-31'", "1"},
      {"time", "SELECT tm FROM vals WHERE id = 1", "19:20:00.250000", "SELECT COUNT(*) FROM vals WHERE tm > '18:00'", "1"},
      {"time beyond a day", "SELECT group_concat(tm, ',') FROM (SELECT tm FROM spans ORDER BY id)",
       "100:00:00,-01:30:00,12:00:00", "SELECT COUNT(*) FROM spans WHERE tm = '100:00:00'", "1"},
      {"datetime", "SELECT dt FROM vals WHERE id = 1", "2024-01-02 03:04:05.123456",
       "SELECT COUNT(*) FROM vals WHERE dt = '2024-01-02 03:04:05.123456'", "1"},
      {"timestamp", "SELECT ts FROM vals WHERE id = 1", "2024-01-02 03:04:05.5",
       "SELECT id FROM vals WHERE ts IS NOT NULL ORDER BY ts DESC LIMIT 1", "2"},
      {"zero dates", "SELECT d || '|' || dt FROM due WHERE id = 1", "0000-00-00|0000-00-00 00:00:00",
       "SELECT COUNT(*) FROM due WHERE d = '2026-01-00'", "1"},
      {"json", "SELECT js FROM vals WHERE id = 1", R"({"k": [1, 2], "s": "Trailers"})",
       "SELECT JSON_EXTRACT(js, '$.k[1]') FROM vals WHERE id = 1", "2"},
      {"uuid", "SELECT u FROM vals WHERE id = 1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "SELECT COUNT(*) FROM vals WHERE u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
      {"enum", "SELECT mood FROM vals WHERE id = 1", "happy", "SELECT COUNT(*) FROM vals WHERE mood = 'happy'", "1"},
      {"char(n)", "SELECT '[' || code || ']' FROM vals WHERE id = 1", "[English]",
       "SELECT COUNT(*) FROM vals WHERE code = 'English'", "1"},
      {"NUL in text", "SELECT hex(body) FROM notes WHERE id = 2", "610062",
       "SELECT COUNT(*) FROM notes WHERE body = CONCAT('a', CHAR(0), 'b')", "1",
       "SELECT COUNT(*) FROM notes WHERE body = CAST(x'610062' AS TEXT)"},
  };
  test::ExpectValueCases(on(source), onFile(dst), cases);
  EXPECT_EQ(test::ValuesChanged(state(), "due"), "0");

  // SQLite's integers are signed: an unsigned one above their range stops
  // the run, naming the row, rather than arriving as 15 digits of it.
  const std::string refused = copy(test::MysqlConfig(source), sqliteConfig(dst), {"counters"});
  EXPECT_NE(refused.find("table \"counters\", column \"n\", key (id) = (2): the unsigned integer "
                         "18446744073709551615 is above the signed 64-bit range, which is all a SQLite integer holds"),
            std::string::npos)
      << refused;
  // Nor does a decimal arrive as the 15 digits SQLite would keep of it.
  source.Exec("CREATE TABLE wide (id int PRIMARY KEY, w decimal(30,10))");
  source.Exec("INSERT INTO wide VALUES (1, 1.5), (2, 12345678901234567890.1234567890)");
  const std::string lost = copy(test::MysqlConfig(source), sqliteConfig(file("wide.db")), {"wide"});
  EXPECT_NE(lost.find("table \"wide\", column \"w\", key (id) = (2): the decimal "
                      "\"12345678901234567890.1234567890\" has more digits than SQLite keeps"),
            std::string::npos)
      << lost;
}

TEST_F(MySQLValues, PostgresToMySQL) {
  TAVRIN_REQUIRE_MYSQL();
  TAVRIN_REQUIRE_POSTGRES();
  PgDatabase source;
  MyDatabase target;
  ASSERT_TRUE(source.error().empty() && target.error().empty()) << source.error() << target.error();
  source.Exec(R"(
    CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
    CREATE TABLE vals (
      id int PRIMARY KEY, price numeric(10,2), wide numeric(30,10), r real, dp double precision, ok boolean, t text,
      bin bytea, bits bit(10), d date, tm time(6), ts timestamp(6), tz timestamptz(3), js jsonb, j json, u uuid,
      mood mood, nums int[], words text[], code char(10), big bigint, free numeric);
    INSERT INTO vals VALUES
      (1, 1.50, 12345678901234567890.1234567890, 0.05, 3.141592653589793, true,
       E'tab\there\nline \\ ''q'' "dq" é ✓ 😀', '\x00ff', B'1010000001', '1996-07-04', '19:20:00.25',
       '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.5+02', '{"k": [1, 2], "s": "Trailers"}',
       '{"b": 1, "a": [true, null]}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'happy', '{1,2,NULL}',
       '{"a b","c\"d",NULL}', 'English', 9223372036854775807,
       -12345678901234567890123456789012345.123456789012345678901234567890),
      (2, 9.90, -0.0000000001, 16777217, 0.1, false, '', '', B'0000000000', '2000-02-29', '24:00:00',
       '1970-01-01 00:00:01', '2038-01-19 03:14:07.999+00', '[]', '[]', '00000000-0000-0000-0000-000000000001',
       'sad', '{}', '{}', 'Deutsch', -9223372036854775808, 0.5),
      (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL);
    CREATE TABLE readings (id int PRIMARY KEY, v double precision);
    INSERT INTO readings VALUES (1, 1.5), (2, 'NaN');
    CREATE TABLE precise (id int PRIMARY KEY, m numeric);
    INSERT INTO precise VALUES (1, 0.5), (2, 0.1234567890123456789012345678901);
    CREATE TABLE slots (id int PRIMARY KEY, opens timestamp);
    INSERT INTO slots VALUES (1, '2026-01-01 08:00'), (2, 'infinity');
  )");
  const adapters::ConnectionConfig pg{.type = "postgres", .dsn = source.url()};
  EXPECT_EQ(copy(pg, test::MysqlConfig(target), {"vals"}), "");
  const ValueCase cases[] = {
      {"decimals", "SELECT CONCAT(price, '|', wide) FROM vals WHERE id = 1", "1.50|12345678901234567890.1234567890",
       "SELECT id FROM vals WHERE wide IS NOT NULL ORDER BY wide LIMIT 1", "2"},
      {"decimal sum", "SELECT SUM(wide) FROM vals", "12345678901234567890.1234567889",
       "SELECT CASE WHEN SUM(price) = 11.40 THEN 'yes' END FROM vals", "yes"},
      {"4-byte float", "SELECT r FROM vals WHERE id = 1", "0.05",
       "SELECT COUNT(*) FROM vals WHERE r > 0.0499 AND r < 0.0501", "1"},
      {"large 4-byte float", "SELECT CAST(r AS DOUBLE) FROM vals WHERE id = 2", "16777216",
       "SELECT COUNT(*) FROM vals WHERE r = 16777216", "1"},
      {"8-byte float", "SELECT dp FROM vals WHERE id = 1", "3.141592653589793",
       "SELECT COUNT(*) FROM vals WHERE dp = 3.141592653589793", "1"},
      {"boolean", "SELECT ok FROM vals WHERE id = 1", "1", "SELECT COUNT(*) FROM vals WHERE ok", "1"},
      {"text", "SELECT t FROM vals WHERE id = 1", kText,
       "SELECT COUNT(*) FROM vals WHERE t = E'tab\\there\\nline \\\\ ''q'' \"dq\" é ✓ 😀'", "1",
       "SELECT COUNT(*) FROM vals WHERE t = 'tab\\there\\nline \\\\ ''q'' \"dq\" é ✓ 😀'"},
      {"empty text", "SELECT CONCAT('[', t, ']') FROM vals WHERE id = 2", "[]",
       "SELECT COUNT(*) FROM vals WHERE t = ''", "1"},
      {"bytes", "SELECT HEX(bin) FROM vals WHERE id = 1", "00FF",
       "SELECT COUNT(*) FROM vals WHERE bin = '\\x00ff'::bytea", "1", "SELECT COUNT(*) FROM vals WHERE bin = x'00ff'"},
      // MySQL's BIT holds 64 bits at most: a bit string arrives as its text.
      {"bit(10)", "SELECT bits FROM vals WHERE id = 1", "1010000001",
       "SELECT COUNT(*) FROM vals WHERE bits = '1010000001'", "1"},
      {"date", "SELECT d FROM vals WHERE id = 2", "2000-02-29",
       "SELECT COUNT(*) FROM vals WHERE d BETWEEN '1996-07-01' AND '1996-07-31'", "1"},
      {"time", "SELECT CONCAT(tm, ',', (SELECT tm FROM vals WHERE id = 2)) FROM vals WHERE id = 1",
       "19:20:00.250000,24:00:00.000000", "SELECT COUNT(*) FROM vals WHERE tm > '18:00'", "2"},
      {"timestamp", "SELECT ts FROM vals WHERE id = 1", "2024-01-02 03:04:05.123456",
       "SELECT COUNT(*) FROM vals WHERE ts = '2024-01-02 03:04:05.123456'", "1"},
      {"timestamp with zone, in UTC", "SELECT tz FROM vals WHERE id = 1", "2024-01-02 01:04:05.500",
       "SELECT COUNT(*) FROM vals WHERE tz = '2024-01-02 01:04:05.5+00'", "1",
       "SELECT COUNT(*) FROM vals WHERE tz = '2024-01-02 01:04:05.5'"},
      {"jsonb", "SELECT js FROM vals WHERE id = 1", R"({"k": [1, 2], "s": "Trailers"})",
       "SELECT js -> 'k' ->> 1 FROM vals WHERE id = 1", "2", "SELECT JSON_EXTRACT(js, '$.k[1]') FROM vals WHERE id = 1"},
      {"json", "SELECT j FROM vals WHERE id = 1", R"({"b": 1, "a": [true, null]})",
       "SELECT j -> 'a' ->> 0 FROM vals WHERE id = 1", "true",
       "SELECT JSON_EXTRACT(j, '$.a[0]') FROM vals WHERE id = 1"},
      {"uuid", "SELECT u FROM vals WHERE id = 1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "SELECT COUNT(*) FROM vals WHERE u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
      {"enum", "SELECT mood FROM vals WHERE id = 1", "happy",
       "SELECT id FROM vals WHERE mood IS NOT NULL ORDER BY mood LIMIT 1", "2"},
      {"integer array", "SELECT nums FROM vals WHERE id = 1", "[1,2,null]",
       "SELECT cardinality(nums) FROM vals WHERE id = 1", "3", "SELECT JSON_LENGTH(nums) FROM vals WHERE id = 1"},
      {"text array", "SELECT words FROM vals WHERE id = 1", R"(["a b","c\"d",null])",
       "SELECT words[2] FROM vals WHERE id = 1", "c\"d",
       "SELECT JSON_UNQUOTE(JSON_EXTRACT(words, '$[1]')) FROM vals WHERE id = 1"},
      {"empty array", "SELECT nums FROM vals WHERE id = 2", "[]",
       "SELECT COUNT(*) FROM vals WHERE cardinality(nums) = 0", "1",
       "SELECT COUNT(*) FROM vals WHERE JSON_LENGTH(nums) = 0"},
      {"char(n)", "SELECT CONCAT('[', code, ']') FROM vals WHERE id = 1", "[English]",
       "SELECT COUNT(*) FROM vals WHERE code = 'English'", "1"},
      {"bigint", "SELECT big FROM vals WHERE id = 2", "-9223372036854775808", "SELECT SUM(big) FROM vals", "-1"},
      {"unconstrained numeric", "SELECT free FROM vals WHERE id = 1",
       "-12345678901234567890123456789012345.123456789012345678901234567890",
       "SELECT id FROM vals WHERE free IS NOT NULL ORDER BY free LIMIT 1", "1"},
  };
  test::ExpectValueCases(on(source), on(target), cases);

  // MySQL has no infinite time or NaN, and its decimals hold 30 digits after
  // the point: the run stops, naming the row, where MySQL would round the
  // number or refuse the row without naming it.
  const std::pair<const char*, const char*> refusals[] = {
      {"slots", "table \"slots\", column \"opens\", key (id) = (2): \"infinity\" has no equal in this target"},
      {"readings", "table \"readings\", column \"v\", key (id) = (2): nan has no equal in a MySQL float"},
      {"precise", "table \"precise\", column \"m\", key (id) = (2): the number "
                  "\"0.1234567890123456789012345678901\" has 31 digits after the point, and the MySQL decimal "
                  "column holds 30"},
  };
  for (const auto& [table, why] : refusals) {
    const std::string refused = copy(pg, test::MysqlConfig(target), {table});
    EXPECT_NE(refused.find(why), std::string::npos) << refused;
  }
}

TEST_F(MySQLValues, SQLiteToMySQL) {
  TAVRIN_REQUIRE_MYSQL();
  MyDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  const std::string src = file("source.db");
  test::Exec(src, R"(
    CREATE TABLE vals (
      id INTEGER PRIMARY KEY, price NUMERIC(10,2), wide DECIMAL(30,10), r FLOAT, dp DOUBLE, ok BOOLEAN, t TEXT,
      bin BLOB, d DATE, tm TIME, dt DATETIME, tz TIMESTAMP, js JSON, u UUID, code CHAR(10), big BIGINT, misc);
    INSERT INTO vals VALUES
      (1, '1.50', '123.4500000000', 0.05, 3.141592653589793, 1,
       'tab' || char(9) || 'here' || char(10) || 'line \ ''q'' "dq" é ✓ 😀', x'00ff', '1996-07-04', '19:20:00.25',
       '2024-01-02 03:04:05.123456', '2024-01-02T03:04:05.5+02:00', '{"k": [1, 2], "s": "Trailers"}',
       'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'English', 9223372036854775807, 'm'),
      (2, 9.9, '12345678901234567890.1234567890', 16777217, 0.1, 0, '', x'', '2000-02-29', '08:00:00',
       '1970-01-01T00:00:01Z', '2038-01-19 03:14:07.999+00:00', '[]', '00000000-0000-0000-0000-000000000001',
       'Deutsch', -9223372036854775808, 12),
      (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);
    INSERT INTO notes VALUES (1, 'fine'), (2, CAST(x'610062' AS TEXT));
    CREATE TABLE early (id INTEGER PRIMARY KEY, dt DATETIME);
    INSERT INTO early VALUES (1, '0001-01-01 00:00:00'), (2, '9999-12-31 23:59:59');
  )");
  EXPECT_EQ(copy(sqliteConfig(src), test::MysqlConfig(target), {"vals", "notes", "early"}), "");
  const ValueCase cases[] = {
      {"decimals", "SELECT CONCAT(price, '|', wide) FROM vals WHERE id = 1", "1.50|123.4500000000",
       "SELECT id FROM vals WHERE wide IS NOT NULL ORDER BY wide LIMIT 1", "1"},
      // SQLite keeps 15 significant digits of a number: the copy holds what it kept.
      {"30 digits", "SELECT wide FROM vals WHERE id = 2", "12345678901234567000.0000000000",
       "SELECT CASE WHEN SUM(price) = 11.40 THEN 'yes' END FROM vals", "yes"},
      {"float", "SELECT CONCAT(r, '|', dp) FROM vals WHERE id = 1", "0.05|3.141592653589793",
       "SELECT COUNT(*) FROM vals WHERE r = 0.05 AND dp = 3.141592653589793", "1"},
      {"large float", "SELECT r FROM vals WHERE id = 2", "16777217", "SELECT COUNT(*) FROM vals WHERE r = 16777217",
       "1"},
      {"boolean", "SELECT ok FROM vals WHERE id = 1", "1", "SELECT COUNT(*) FROM vals WHERE ok", "1"},
      {"text", "SELECT t FROM vals WHERE id = 1", kText,
       "SELECT COUNT(*) FROM vals WHERE t = 'tab' || char(9) || 'here' || char(10) || 'line \\ ''q'' \"dq\" é ✓ 😀'",
       "1", "SELECT COUNT(*) FROM vals WHERE t = 'tab\\there\\nline \\\\ ''q'' \"dq\" é ✓ 😀'"},
      {"empty text", "SELECT CONCAT('[', t, ']') FROM vals WHERE id = 2", "[]",
       "SELECT COUNT(*) FROM vals WHERE t = ''", "1"},
      {"NUL in text", "SELECT HEX(body) FROM notes WHERE id = 2", "610062",
       "SELECT COUNT(*) FROM notes WHERE body = CAST(x'610062' AS TEXT)", "1",
       "SELECT COUNT(*) FROM notes WHERE body = CONCAT('a', CHAR(0), 'b')"},
      {"bytes", "SELECT HEX(bin) FROM vals WHERE id = 1", "00FF", "SELECT COUNT(*) FROM vals WHERE bin = x'00ff'",
       "1"},
      {"date", "SELECT d FROM vals WHERE id = 2", "2000-02-29",
       "SELECT COUNT(*) FROM vals WHERE d BETWEEN '1996-07-01' AND '1996-07-31'", "1"},
      {"time", "SELECT tm FROM vals WHERE id = 1", "19:20:00.250000", "SELECT COUNT(*) FROM vals WHERE tm > '18:00'",
       "1"},
      // The first instant of year 1 is a date like any other, not the zero date.
      {"first and last date-times", "SELECT GROUP_CONCAT(dt ORDER BY id) FROM early",
       "0001-01-01 00:00:00.000000,9999-12-31 23:59:59.000000", "SELECT COUNT(*) FROM early WHERE dt < '0002-01-01'",
       "1"},
      {"datetime", "SELECT dt FROM vals WHERE id = 1", "2024-01-02 03:04:05.123456",
       "SELECT COUNT(*) FROM vals WHERE dt = '2024-01-02 03:04:05.123456'", "1"},
      // ISO 8601 in UTC, as JavaScript's toISOString writes it.
      {"datetime ending in Z", "SELECT dt FROM vals WHERE id = 2", "1970-01-01 00:00:01.000000",
       "SELECT COUNT(*) FROM vals WHERE dt < '1980-01-01'", "1"},
      {"timestamp with zone, in UTC", "SELECT tz FROM vals WHERE id = 1", "2024-01-02 01:04:05.500000",
       "SELECT id FROM vals WHERE tz IS NOT NULL ORDER BY tz DESC LIMIT 1", "2"},
      {"json", "SELECT js FROM vals WHERE id = 1", R"({"k": [1, 2], "s": "Trailers"})",
       "SELECT json_extract(js, '$.k[1]') FROM vals WHERE id = 1", "2"},
      {"uuid", "SELECT u FROM vals WHERE id = 1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "SELECT COUNT(*) FROM vals WHERE u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "1"},
      {"char(n)", "SELECT CONCAT('[', code, ']') FROM vals WHERE id = 1", "[English]",
       "SELECT COUNT(*) FROM vals WHERE code = 'English'", "1"},
      {"bigint", "SELECT big FROM vals WHERE id = 2", "-9223372036854775808", "SELECT SUM(big) FROM vals", "-1"},
      {"no declared type", "SELECT misc FROM vals WHERE id = 2", "12", "SELECT COUNT(*) FROM vals WHERE misc = 'm'",
       "1"},
  };
  test::ExpectValueCases(onFile(src), on(target), cases);

  // Values of a SQLite date column that are no date stop the run, naming the
  // row and the value: MySQL is not left to read 20240102 as a date or 0 as
  // its zero date.
  const std::pair<const char*, const char*> odd[] = {
      {"20240102", "table \"odd\", column \"at\", key (id) = (1): the number 20240102 is not a date"},
      {"0", "key (id) = (1): the number 0 is not a date"},
      {"2460000.5", "key (id) = (1): the number 2460000.5 is not a date"},
      {"'n/a'", "Incorrect datetime value: 'n/a' for column"},
      {"''", "Incorrect datetime value: '' for column"},
      {"'2024-02-30'", "Incorrect datetime value: '2024-02-30' for column"},
  };
  test::Exec(src, "CREATE TABLE odd (id INTEGER PRIMARY KEY, at DATETIME)");
  for (const auto& [value, refused] : odd) {
    SCOPED_TRACE(value);
    test::Exec(src, std::string("DELETE FROM odd; INSERT INTO odd VALUES (1, ") + value + ")");
    MyDatabase fresh;
    ASSERT_TRUE(fresh.error().empty()) << fresh.error();
    const std::string error = copy(sqliteConfig(src), test::MysqlConfig(fresh), {"odd"});
    EXPECT_NE(error.find(refused), std::string::npos) << error;
    EXPECT_EQ(fresh.Scalar("SELECT COUNT(*) FROM odd"), "0");
  }
}

}  // namespace
}  // namespace tavrin::engine
