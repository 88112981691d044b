// Verification: the canonical form that makes values read from different
// engines comparable, and whole comparisons after real copies, on SQLite and
// PostgreSQL targets, that pass on an exact copy and fail, naming the table and
// the key range, once a target row is changed.
#include "engine/verify.h"

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "clients/postgres/test_server.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "engine/run_test_support.h"
#include "registry/registry.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using adapters::ParseType;
using adapters::SqlEngine;
using adapters::Value;
using clients::postgres::testing::TestDatabase;

// Builds the instants of the case table. The offset is in seconds: 1609459200 with 3600 is
// midnight UTC of 2021-01-01, shown as 01:00 at +01:00.
Timestamp at(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = 0) {
  return Timestamp(unix_seconds, nanos, offset);
}

// Both values of a case are read by the one target type, as VerifyTable does with a source value
// and its copy. A canonical form that is too strict fails the cases marked true, and one that is
// too loose fails those marked false.
TEST(CanonicalValue, ValuesOfOneMeaningReadTheSameWhateverTheEngine) {
  struct Case {
    const char* type;  // the target column, as PostgreSQL spells it
    Value a, b;
    bool same;
  };
  // The second "real" case guards the rule on float width. Narrowed to 32 bits, 0.0500000007 would
  // become the same float as 0.05f and match. Each value is written at its own width instead,
  // giving "0.05" and "0.0500000007". In the "bigint" case 9007199254740993 is 2^53 + 1, which a
  // double cannot hold: passing one side through a double would round it to 9007199254740992.
  // Trailing blanks are padding in character(20) but data in text, so "x " and "x" must differ.
  const Case cases[] = {
      {"numeric(10,2)", Value::Text("12.50"), Value::Text("12.5"), true},
      {"numeric(10,2)", Value::Text("-0.00"), Value::Int(0), true},
      {"numeric(40,20)", Value::Text("123456789012345678901234567890.5"),
       Value::Text("123456789012345678901234567890.50"), true},
      {"numeric(10,2)", Value::Text("12.5"), Value::Text("12.51"), false},
      {"numeric(10,2)", Value::Float64(0.1), Value::Text("0.1"), true},
      {"real", Value::Float32(0.05f), Value::Float64(0.05), true},
      {"real", Value::Float32(0.05f), Value::Float64(0.0500000007), false},
      {"double precision", Value::Float64(3.141592653589793), Value::Text("3.141592653589793"), true},
      {"double precision", Value::Int(2), Value::Float64(2.0), true},
      {"bigint", Value::Int(9007199254740993), Value::Text("9007199254740993"), true},
      {"bigint", Value::Uint(7), Value::Int(7), true},
      {"boolean", Value::Int(1), Value::Bool(true), true},
      {"boolean", Value::Text("f"), Value::Bool(false), true},
      {"boolean", Value::Int(0), Value::Bool(true), false},
      {"date", Value::Time(at(836438400)), Value::Text("1996-07-04"), true},
      {"time", Value::Time(at(Timestamp::kZeroUnix, 0).Add(std::chrono::hours(19) + std::chrono::minutes(20))),
       Value::Text("19:20:00"), true},
      {"time", Value::Text("19:20:00.500"), Value::Text("19:20:00.5"), true},
      {"timestamp", Value::Time(at(1609459200)), Value::Text("2021-01-01 00:00:00"), true},
      {"timestamp", Value::Time(at(1609459200, 250000000)), Value::Text("2021-01-01T00:00:00.25"), true},
      {"timestamp with time zone", Value::Time(at(1609459200, 0, 3600)), Value::Text("2021-01-01 01:00:00+01:00"),
       true},
      {"timestamp with time zone", Value::Time(at(1609459200)), Value::Text("2021-01-01 00:00:00+01:00"), false},
      {"bytea", Value::MakeBytes(std::string("\x00\xff", 2)), Value::MakeBytes(std::string("\x00\xff", 2)), true},
      {"bytea", Value::MakeBytes("ab"), Value::MakeBytes("ac"), false},
      {"jsonb", Value::Text(R"({"b": 1, "a": [1, 2]})"), Value::Text(R"({"a":[1,2],"b":1})"), true},
      {"jsonb", Value::Text(R"({"a": 1})"), Value::Text(R"({"a": 2})"), false},
      {"uuid", Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
       true},
      {"character(20)", Value::Text("English             "), Value::Text("English"), true},
      {"text", Value::Text("a\tb\nc\\'\"é"), Value::Text("a\tb\nc\\'\"é"), true},
      {"text", Value::Text("x "), Value::Text("x"), false},
      {"text", Value::Int(2024), Value::Text("2024"), true},
  };
  for (const auto& c : cases) {
    const auto type = ParseType(SqlEngine::kPostgres, c.type);
    // The same type goes to both calls, because the form depends on the target column and not on
    // the side a value came from.
    const std::string a = CanonicalValue(c.a, type), b = CanonicalValue(c.b, type);
    EXPECT_EQ(a == b, c.same) << c.type << ": " << a << " vs " << b;
  }
}

TEST(RowDigest, IgnoresOrderButCountsEveryRow) {
  RowDigest one, two, three;
  for (const char* r : {"a", "b", "c"}) one.Add(r);
  for (const char* r : {"c", "a", "b"}) two.Add(r);
  // A repeated row must add to the digest: "c" twice makes four rows against three. Tables without
  // a key may hold such duplicates, as log does below.
  for (const char* r : {"a", "b", "c", "c"}) three.Add(r);
  EXPECT_EQ(one, two);
  EXPECT_NE(one, three);
  RowDigest swapped;  // values moved between rows
  for (const char* r : {"ab", "c", ""}) swapped.Add(r);
  // Both sets have three rows, and their texts joined in order give "abc". Only hashing each row
  // as a unit, before summing, tells them apart.
  RowDigest original;
  for (const char* r : {"a", "bc", ""}) original.Add(r);
  EXPECT_NE(swapped, original);
}

// Each test gets its own directory with a state database and a SQLite source. Every run in a test
// shares them, so a later run can verify what an earlier one copied.
class VerifyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("tavrin-verify-" + *NewUUID());
    fs::create_directories(dir_);
    auto db = state::MetaDB::Open((dir_ / "state.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    src_ = (dir_ / "source.db").string();
    // Values each engine stores in its own way, a keyless table and a text key.
    test::Exec(src_, R"(
      CREATE TABLE orders (id INTEGER PRIMARY KEY, total NUMERIC(10,2), ratio REAL, paid BOOLEAN,
                           day DATE, at DATETIME, note TEXT, raw BLOB);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
      INSERT INTO orders SELECT i, (i % 100) || '.50', i / 7.0, i % 2, date('2020-01-01', '+' || (i % 400) || ' days'),
                                datetime(1600000000 + i * 3600, 'unixepoch'),
                                CASE WHEN i % 50 = 0 THEN NULL ELSE 'line ' || i || char(10) || 'é\t"q"' END,
                                CASE WHEN i % 3 = 0 THEN x'00ff10' ELSE NULL END FROM n;
      CREATE TABLE tags (name TEXT PRIMARY KEY, weight NUMERIC(5,1));
      INSERT INTO tags VALUES ('b', 1.0), ('a', 2.5), ('Z', 0), ('é', NULL);
      CREATE TABLE log (line TEXT, n INTEGER);
      INSERT INTO log VALUES ('x', 1), ('x', 1), ('y', NULL);
    )");
  }
  void TearDown() override {
    // The state database is closed before its directory is removed. The error code form of
    // remove_all keeps a failed cleanup from throwing out of the teardown.
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs a copy (verified when `validate`) or, with `verify_only`, only the
  // comparison; returns the error text ("" on success) and the run's id.
  std::pair<std::string, std::string> run(const adapters::ConnectionConfig& target, bool validate, bool verify_only) {
    // Every call creates a new project and migration, so the verifications stored for one run can
    // be read by its id without those of the runs before it.
    adapters::Project project{.id = *NewUUID(), .name = "p" + std::to_string(++runs_), .created_at = Now()};
    project.source_config = {.type = "sqlite", .database = src_};
    project.target_config = target;
    project.transfer_config.validate = validate;
    project.transfer_config.table_workers = 2;
    // Smaller than the 1200 rows of orders, so that table takes more than one batch: 500, 500 and
    // 200.
    project.transfer_config.batch_size = 500;
    if (!db_->CreateProject(Context::Background(), project)) return {"create project", ""};
    adapters::Migration m{.id = *NewUUID(), .project_id = project.id, .status = "pending", .created_at = Now()};
    if (!db_->CreateMigration(Context::Background(), m)) return {"create migration", ""};
    // The test does not read the progress channel, which has room for 1 << 14 = 16384 events, and
    // sends nothing on the two signal channels.
    Engine engine(m.id, project, db_.get(), std::make_shared<Channel<ProgressEvent>>(1 << 14),
                  std::make_shared<Channel<Signal>>(1), std::make_shared<Channel<Signal>>(1));
    // Has to be set before Run. Such a run needs a target that an earlier call has already filled.
    if (verify_only) engine.SetVerifyOnly();
    auto r = engine.Run(Context::Background());
    return {r ? "" : r.error().message(), m.id};
  }

  // Keyed by table name, so the size of the map is the number of distinct tables verified.
  std::map<std::string, adapters::TableVerification> outcome(const std::string& migration_id) {
    std::map<std::string, adapters::TableVerification> out;
    auto list = db_->GetVerifications(Context::Background(), migration_id);
    EXPECT_TRUE(list) << list.error().message();
    // EXPECT_TRUE does not stop the function, so a failed read must not be dereferenced. It yields
    // an empty map, on which the callers' size checks fail too.
    if (list)
      for (auto& v : *list) out[v.table_name] = v;
    return out;
  }

  // A copy verified on the way, then verified again on its own, then again
  // after `change` altered one row on the target.
  void copyVerifyAndBreak(const adapters::ConnectionConfig& target, const std::function<void()>& change) {
    auto [error, copy_id] = run(target, /*validate=*/true, /*verify_only=*/false);
    // A failed ASSERT leaves only this helper, not the calling test, so callers should put nothing
    // after it that relies on its success.
    ASSERT_EQ(error, "");
    auto copied = outcome(copy_id);
    ASSERT_EQ(copied.size(), 3u);
    for (const auto& [table, v] : copied) EXPECT_EQ(v.status, kVerifyMatched) << table << ": " << v.detail;
    EXPECT_EQ(copied["orders"].source_rows, 1200);
    EXPECT_EQ(copied["orders"].target_rows, 1200);

    auto [again, again_id] = run(target, false, /*verify_only=*/true);
    EXPECT_EQ(again, "");
    EXPECT_EQ(outcome(again_id).size(), 3u);

    change();
    auto [broken, broken_id] = run(target, false, /*verify_only=*/true);
    // The message names all ids from 1 to 1200, not row 917, because the whole table fits in one
    // range of the default 100000 rows.
    EXPECT_NE(broken.find("verification failed: 1 of 3 table(s) differ: orders: rows with id in [1, 1200] differ"),
              std::string::npos)
        << broken;
    auto checked = outcome(broken_id);
    EXPECT_EQ(checked["orders"].status, kVerifyMismatch);
    EXPECT_EQ(checked["tags"].status, kVerifyMatched);
    // VerifyTable reports a difference as a value, but the run as a whole must still end as
    // failed, both in its error and in the stored record.
    auto stored = db_->GetMigration(Context::Background(), broken_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, adapters::kStatusFailed);
  }

  fs::path dir_;
  std::string src_;
  std::unique_ptr<state::MetaDB> db_;
  int runs_ = 0;
};

// Row 917 was seeded with 917 % 100 followed by ".50", so its total is 17.50 and the update moves
// it by a single cent.
TEST_F(VerifyRun, SqliteToSqliteMatchesThenFindsAChangedRow) {
  const std::string dst = (dir_ / "copy.db").string();
  copyVerifyAndBreak({.type = "sqlite", .database = dst},
                     [&] { test::Exec(dst, "UPDATE orders SET total = '17.51' WHERE id = 917"); });
}

// The source holds its dates as SQLite text while the target has a real timestamp column, so a
// match depends on the canonical form. The change of one second shows that the form keeps seconds.
TEST_F(VerifyRun, SqliteToPostgresMatchesThenFindsAChangedRow) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  copyVerifyAndBreak({.type = "postgres", .dsn = target.url()},
                     [&] { target.Exec("UPDATE orders SET at = at + interval '1 second' WHERE id = 917"); });
}

// Calls VerifyTable directly, without an Engine, so that the test can choose small pages and
// ranges.
TEST_F(VerifyRun, NarrowsADifferenceToItsKeyRange) {
  const std::string dst = (dir_ / "copy.db").string();
  ASSERT_EQ(run({.type = "sqlite", .database = dst}, false, false).first, "");
  // The two changes reach different paths: orders has an integer key and is compared by ranges,
  // while log has no key and is compared whole. The row added to log repeats an existing one, so
  // only its count gives it away.
  test::Exec(dst, "DELETE FROM orders WHERE id = 917; INSERT INTO log VALUES ('x', 1)");

  auto open = [](const std::string& path) {
    auto a = registry::NewSource("sqlite");
    EXPECT_TRUE(a);
    EXPECT_TRUE((*a)->Connect(Context::Background(), {.type = "sqlite", .database = path}));
    return std::move(*a);
  };
  auto source = open(src_), target = open(dst);
  const auto ctx = Context::Background();
  // A page smaller than a range makes each full range take several reads, here 64 rows and then
  // 36.
  const VerifyOptions small{.page_rows = 64, .range_rows = 100};
  auto check = [&](const std::string& table) {
    auto s = source->GetSchema(ctx, table);
    auto t = target->GetSchema(ctx, table);
    EXPECT_TRUE(s && t);
    auto v = VerifyTable(ctx, *source, *target, *s, SqlEngine::kSqlite, *t, SqlEngine::kSqlite, small);
    EXPECT_TRUE(v) << v.error().message();
    return *v;
  };
  auto orders = check("orders");
  EXPECT_EQ(orders.status, kVerifyMismatch);
  // Ranges of 100 starting at id 1 put 917 in the tenth, 1 + 9 * 100 = 901 to 1000. The nine
  // before it match, so this is the first to differ.
  EXPECT_EQ(orders.detail, "rows with id in [901, 1000] differ (source 100 rows, target 99 rows there)");
  auto log = check("log");
  EXPECT_EQ(log.status, kVerifyMismatch);
  EXPECT_EQ(log.detail, "row counts differ: source 3 rows, target 4 rows");
  EXPECT_EQ(check("tags").status, kVerifyMatched);
  // Read-only connections of a finished test: nothing to lose if closing fails.
  (void)source->Close();
  (void)target->Close();
}

}  // namespace
}  // namespace tavrin::engine
