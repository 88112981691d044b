// Values across engines: each arrives as what the target's column type holds,
// so that a user's queries give on the copy the answers they gave on the source.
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

// Copies deliberately awkward values between SQLite and PostgreSQL and compares what queries on
// the copy return. Tests build a source, call run() with default transfer settings, and read
// SQLite results through rows() and one(), which turn each row into a single string. Some runs
// must succeed with every value intact or kept as text; others must fail with an error that
// identifies the value at fault. The engine's state database lies in the same temporary directory
// as the SQLite files, which lets a test read the recorded progress with the same helpers.
class ValuesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrin-values-" + *NewUUID());
    fs::create_directories(dir_);
    auto db = state::MetaDB::Open((dir_ / "state.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns the error text, or an empty string when the run succeeds. Tests for refused values
  // examine that text, so the engine's message is passed on unchanged.
  std::string run(const adapters::ConnectionConfig& source, const adapters::ConnectionConfig& target) {
    adapters::Project project{.id = *NewUUID(), .name = "p" + std::to_string(++runs_), .created_at = Now()};
    project.source_config = source;
    project.target_config = target;
    if (!db_->CreateProject(Context::Background(), project)) return "create project";
    adapters::Migration m{.id = *NewUUID(), .project_id = project.id, .status = "pending", .created_at = Now()};
    if (!db_->CreateMigration(Context::Background(), m)) return "create migration";
    Engine engine(m.id, project, db_.get(), std::make_shared<Channel<ProgressEvent>>(1 << 14),
                  std::make_shared<Channel<Signal>>(1), std::make_shared<Channel<Signal>>(1));
    auto r = engine.Run(Context::Background());
    return r ? "" : r.error().message();
  }

  // Every row of a query, its columns joined by "|".
  static std::vector<std::string> rows(const std::string& path, const std::string& sql) {
    std::vector<std::string> out;
    auto conn = clients::sqlite::Conn::Open(path);
    EXPECT_TRUE(conn);
    auto stmt = (*conn)->Prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message() << "\n" << sql;
    // EXPECT_TRUE records a failure but does not stop the function, so a statement that could not
    // be prepared has to be left here, before it is stepped.
    if (!stmt) return out;
    for (;;) {
      auto step = stmt->Step();
      if (!step || !*step) break;
      std::string row;
      // NULL is written as "<null>" so that it differs from an empty string: the values 1, NULL
      // and '' give "1|<null>|".
      for (int i = 0; i < stmt->ColumnCount(); ++i)
        row += (i ? "|" : "") + (stmt->ColumnIsNull(i) ? std::string("<null>") : std::string(stmt->ColumnText(i)));
      out.push_back(std::move(row));
    }
    return out;
  }
  static std::string one(const std::string& path, const std::string& sql) {
    auto r = rows(path, sql);
    return r.empty() ? "<none>" : r[0];
  }

  fs::path dir_;
  std::unique_ptr<state::MetaDB> db_;
  // Besides naming projects, this count gives source files distinct names in the test that loops
  // over refused texts.
  int runs_ = 0;
};

TEST_F(ValuesRun, PostgresToSqliteAnswersTheSameQueries) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  // Row 1 holds ordinary values plus text with a tab, quotes, a backslash and a non-ASCII letter.
  // Row 2 holds edge cases: an infinite timestamp, empty text, empty bytes, an empty array, and
  // 16777217, which a 4-byte float cannot hold. Row 3 is NULL except for its id, price and date.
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

  // Each query is one a user might run on the copy, and want is the text of the first row it
  // returns.
  struct Case {
    const char* query;
    const char* want;
  };
  // Prices must arrive as numbers: as text, '9.91' would sort above '10.50' and the top id would
  // be 2, not 3. The real 0.05 must equal the decimal 0.05, which a plain widening from 4 to 8
  // bytes would break, while 16777217 was already rounded to 16777216 in the source. 03:04:05+02
  // is 01:04:05 in UTC. The char(20) value compares equal only without its padding. SQLite prints
  // the double with 15 digits, hence the shorter pi.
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

TEST_F(ValuesRun, SqliteToSqliteCopiesEveryValueAsStored) {
  const std::string src = (dir_ / "odd.db").string(), dst = (dir_ / "copy.db").string();
  // SQLite lets a column hold values of any storage class, whatever its declared type. The rows
  // use that: dates as numbers, an impossible 30 February, a blob in a date column, and words in
  // boolean and numeric columns. A copy that interpreted values by declared type would alter or
  // refuse some of them.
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
  // typeof shows the storage class and quote an SQL literal, so the number 5 and the text '5'
  // differ, as do NULL and an empty string. Comparing printed values alone would miss such
  // changes.
  const std::string all =
      "SELECT id, typeof(at), quote(at), typeof(day), quote(day), typeof(flag), quote(flag), typeof(amount), "
      "quote(amount) FROM events ORDER BY id";
  EXPECT_EQ(rows(dst, all), rows(src, all));
  // SQLite sorts numbers before text, so 2024 and 2460000.5 count as smaller than the date string.
  // With the two earlier or equal dates and the empty string the source answers 5; turning the
  // numbers into date text could change that.
  const std::string compare = "SELECT count(*) FROM events WHERE at <= '2021-01-01 00:00:00'";
  EXPECT_EQ(one(dst, compare), one(src, compare));
}

TEST_F(ValuesRun, SqliteDatesNoLayoutReadsAreNotMadeUp) {
  TAVRIN_REQUIRE_POSTGRES();
  const std::string src = (dir_ / "odd.db").string();
  // The first row is a valid date, so the column as a whole can be converted and only the second
  // value is at fault.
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
  // Catches a placeholder such as a zero date or year 1 written for the unreadable value. The
  // query can run after the failure because the schema phase created the table and a failed data
  // phase does not drop it.
  EXPECT_EQ(target.Scalar("SELECT count(*) FROM events WHERE at < '1900-01-01'"), "0");
}

// Text PostgreSQL cannot hold stops the run, naming the table, the column and
// the row; the same bytes in a BLOB column are bytes and arrive.
TEST_F(ValuesRun, SqliteTextPostgresRefusesStopsTheRunNamingTheRow) {
  TAVRIN_REQUIRE_POSTGRES();
  struct Case {
    const char* value;  // an SQL expression for the text
    // The end of the expected message, after the part that gives the table, column and key.
    const char* refused;
  } cases[] = {
      {"CAST(X'610062' AS TEXT)", "text holding a NUL character cannot be written into PostgreSQL"},
      {"CAST(X'61FF62' AS TEXT)", "text that is not UTF-8 (byte 0xff at offset 1) cannot be written into PostgreSQL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // run() raises runs_, so the first case uses notes0.db and the second notes1.db, and CREATE
    // TABLE never meets the table of an earlier case.
    const std::string src = (dir_ / ("notes" + std::to_string(runs_) + ".db")).string();
    // Row 1 carries a zero byte and 0xFF in its BLOB column, the bytes that are refused as text in
    // row 2. The first text is 'a', NUL, 'b'; the second has 0xFF between the letters, at offset 1
    // counted from zero.
    test::Exec(src, std::string("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, raw BLOB);"
                                "INSERT INTO notes VALUES (1, 'fine', X'00FF'), (2, ") +
                        c.value + ", NULL);");
    // Each case gets an empty database, so a table left by the previous failed run cannot get in
    // the way.
    TestDatabase target;
    ASSERT_TRUE(target.error().empty()) << target.error();
    const std::string error = run({.type = "sqlite", .database = src}, {.type = "postgres", .dsn = target.url()});
    // The key names row 2, which shows that the complaint is about the text and not about the same
    // bytes in row 1's BLOB.
    EXPECT_NE(error.find(std::string("table \"notes\", column \"body\", key (id) = (2): ") + c.refused),
              std::string::npos)
        << error;
  }
}

// PostgreSQL's infinite times go into SQLite as their text, and the table's
// progress counts them.
TEST_F(ValuesRun, InfinityAndNaNIntoSqliteAreKeptAsTextAndCounted) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  source.Exec("CREATE TABLE slots (id int PRIMARY KEY, opens timestamp, closes date, score double precision)");
  // Four special values go in, two in each row: an infinite date and a NaN, then an infinite
  // timestamp and an infinite float.
  source.Exec("INSERT INTO slots VALUES (1, '2026-01-01 08:00', 'infinity', 'NaN'), "
              "(2, '-infinity', '2026-01-02', 'Infinity')");
  const std::string dst = (dir_ / "slots.db").string();
  ASSERT_EQ(run({.type = "postgres", .dsn = source.url()}, {.type = "sqlite", .database = dst}), "");
  // A NaN float, which SQLite would store as NULL, is kept as its text too; an
  // infinite one SQLite holds as a number.
  EXPECT_EQ(rows(dst, "SELECT id, opens, closes, score, typeof(score) FROM slots ORDER BY id"),
            (std::vector<std::string>{"1|2026-01-01 08:00:00|infinity|NaN|text", "2|-infinity|2026-01-02|Inf|real"}));
  // Three of the four count as changed: the infinite date, the infinite timestamp and the NaN,
  // which became text. The infinite float stays a number and is not counted. The figure is read
  // from the engine's own state database.
  EXPECT_EQ(one((dir_ / "state.db").string(), "SELECT values_changed FROM migration_tables WHERE table_name = 'slots'"),
            "3");
}

// A partitioned table arrives as one table holding each row once; its
// partitions are not copied again as tables of their own.
TEST_F(ValuesRun, PartitionedTableArrivesOnceThroughItsParent) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  // The dates run from 2025-12-02 onwards, so g = 1 to 30 fall into the first partition and 31 to
  // 100 into the second. Both partitions therefore hold rows the parent has to deliver.
  source.Exec(R"(
    CREATE TABLE readings (at date NOT NULL, v int) PARTITION BY RANGE (at);
    CREATE TABLE readings_2025 PARTITION OF readings FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
    CREATE TABLE readings_2026 PARTITION OF readings FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
    INSERT INTO readings SELECT '2025-12-01'::date + g, g FROM generate_series(1, 100) g;
  )");
  const std::string dst = (dir_ / "readings.db").string();
  ASSERT_EQ(run({.type = "postgres", .dsn = source.url()}, {.type = "sqlite", .database = dst}), "");
  // Listing the partitions beside their parent would give three tables here.
  EXPECT_EQ(test::TableNames(dst), std::vector<std::string>{"readings"});
  // 1 + 2 + ... + 100 = 5050. The count reveals rows copied twice, which would give 200, and the
  // sum reveals one row standing in for another.
  EXPECT_EQ(one(dst, "SELECT count(*) || '|' || sum(v) FROM readings"), "100|5050");
}

}  // namespace
}  // namespace tavrin::engine
