#include "adapters/sqlite/target.h"

#include <gtest/gtest.h>

#include <future>

#include "adapters/sqlite/source.h"
#include "adapters/sqlite/test_support.h"

namespace tavrin::adapters::sqlite {
namespace {

// The base class supplies ctx_, config() and the file, so its SetUp runs before the target
// connects and its TearDown after the target has closed.
class TargetTest : public SqliteFileTest {
 protected:
  void SetUp() override {
    SqliteFileTest::SetUp();
    target_ = NewTarget();
    auto r = target_->Connect(ctx_, config());
    ASSERT_TRUE(r) << r.error().message();
  }
  void TearDown() override {
    // EXPECT rather than ASSERT, so that the base class still tears down when Close fails.
    EXPECT_TRUE(target_->Close());
    SqliteFileTest::TearDown();
  }

  // Builds a batch of typed values, with wire left unset, so it is written row by row. The columns
  // are set before any row is appended. A row must not hold more values than there are columns,
  // because the move does not check.
  static Batch MakeBatch(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
    Batch b;
    b.columns = std::move(columns);
    for (auto& r : rows) {
      auto out = b.AppendRow();
      std::move(r.begin(), r.end(), out.begin());
    }
    return b;
  }

  // Held through the adapter interface, so a test that needs a write group casts to GroupWriter.
  std::unique_ptr<TargetAdapter> target_;
};

TEST(CreateTableSql, ComposesDefinitions) {
  struct Case {
    TableSchema schema;
    std::string want;
  };
  // The first table has one key column, declared inline; an empty type leaves only the space after
  // the name. The second has two, which moves the key into a clause of its own, and the quote in
  // its name is doubled. Foreign keys give the delete rule before the update rule, and both NO
  // ACTION and an empty rule are left out. Constraint names such as c1 and fk do not appear in the
  // text.
  const Case cases[] = {
      {TableSchema{.name = "t",
                   .columns = {{"id", "INTEGER", false, true, {}},
                               {"name", "text", false, false, "'x'"},
                               {"note", "", true, false, {}}},
                   .checks = {{"c1", "length(name) > 0"}}},
       R"(CREATE TABLE IF NOT EXISTS "t" ("id" INTEGER PRIMARY KEY, "name" text NOT NULL DEFAULT 'x', "note" , )"
       R"(CHECK (length(name) > 0)))"},
      {TableSchema{.name = "o\"x",
                   .columns = {{"a", "int", false, true, {}}, {"b", "int", false, true, {}}, {"p", "int", true, false, {}}},
                   .foreign_keys = {{"fk", {"p"}, "par", {"id"}, "NO ACTION", "CASCADE"},
                                    {"fk2", {"a", "b"}, "par2", {"x", "y"}, "SET NULL", "NO ACTION"},
                                    {"fk3", {"p"}, "par3", {"id"}, "", ""}}},
       R"(CREATE TABLE IF NOT EXISTS "o""x" ("a" int, "b" int, "p" int, PRIMARY KEY ("a", "b"), )"
       R"(FOREIGN KEY ("p") REFERENCES "par" ("id") ON UPDATE CASCADE, )"
       R"(FOREIGN KEY ("a", "b") REFERENCES "par2" ("x", "y") ON DELETE SET NULL, )"
       R"(FOREIGN KEY ("p") REFERENCES "par3" ("id")))"},
  };
  for (const auto& c : cases) EXPECT_EQ(CreateTableSql(sqliteDialect(), c.schema), c.want);
}

TEST_F(TargetTest, CreatesTablesAndIndexes) {
  TableSchema schema{.name = "pairs",
                     .columns = {{"a", "INTEGER", false, true, {}}, {"b", "TEXT", false, true, {}}, {"v", "TEXT", true, false, {}}},
                     .indexes = {{"idx_v", {"v"}, false}, {"uq_pairs_v_b", {"v", "b"}, true}}};
  ASSERT_TRUE(target_->CreateTable(ctx_, schema));
  ASSERT_TRUE(target_->CreateTable(ctx_, schema));  // an existing table is left alone
  ASSERT_TRUE(target_->CreateIndexes(ctx_, "pairs", schema.indexes));
  ASSERT_TRUE(target_->CreateConstraints(ctx_, "pairs", {}, {}));
  auto back = target_->GetSchema(ctx_, "pairs");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PrimaryKey(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(back->indexes.size(), 2u);
  EXPECT_TRUE(back->indexes[0].unique);
  EXPECT_EQ(back->indexes[0].columns, (std::vector<std::string>{"v", "b"}));

  auto bad = target_->CreateIndexes(ctx_, "nope", {{"idx_w", {"v"}, false}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "create index idx_w on nope: no such table: main.nope");
  auto bad_table = target_->CreateTable(ctx_, TableSchema{.name = "x", .columns = {{"a", "int", true, true, {}}, {"a", "int", true, false, {}}}});
  ASSERT_FALSE(bad_table);
  EXPECT_EQ(bad_table.error().message(),
            "create table x: duplicate column name: a; statement: CREATE TABLE IF NOT EXISTS \"x\" "
            "(\"a\" int PRIMARY KEY, \"a\" int)");
  TableSchema wide{.name = "w"};
  for (int i = 0; i < 300; ++i) wide.columns.push_back({"column_" + std::to_string(i), "int", true, false, {}});
  wide.columns.push_back({"column_0", "int", true, false, {}});
  auto too_long = target_->CreateTable(ctx_, wide);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().ends_with("\xE2\x80\xA6 (5337 bytes)")) << too_long.error().message();
  EXPECT_LT(too_long.error().message().size(), 1200u);

  ASSERT_TRUE(target_->WriteBatch(ctx_, "pairs", MakeBatch({"a", "b", "v"}, {{Value::Int(1), Value::Text("x"), Value::Text("v")}})));
  ASSERT_TRUE(target_->TruncateTable(ctx_, "pairs"));
  EXPECT_EQ(QueryText("SELECT count(*) FROM pairs"), "0");
  ASSERT_TRUE(target_->DropTable(ctx_, "pairs"));
  ASSERT_TRUE(target_->DropTable(ctx_, "pairs"));
  EXPECT_EQ(QueryText("SELECT count(*) FROM sqlite_master WHERE name = 'pairs'"), "0");
}

// Generated columns refuse a value: a batch holding values for them is
// written without them.
TEST_F(TargetTest, GeneratedColumnsAreNotWritten) {
  // Covers both kinds of generated column: total is stored, while half, with no keyword, is
  // virtual.
  Exec("CREATE TABLE g (id INTEGER PRIMARY KEY, price REAL, total REAL GENERATED ALWAYS AS (price * 2) STORED, "
       "half REAL AS (price / 2))");
  auto w = target_->WriteBatch(ctx_, "g",
                               MakeBatch({"id", "price", "total", "half"},
                                         {{Value::Int(1), Value::Float64(1.5), Value::Float64(3), Value::Float64(0.75)},
                                          {Value::Int(2), Value::Float64(3), Value::Float64(99), Value::MakeNull()}}));
  ASSERT_TRUE(w) << w.error().message();
  // Row 2 offered 99 for total and NULL for half. The 6.0 and 1.5 found here are computed from its
  // price of 3, so the offered values were dropped.
  EXPECT_EQ(QueryText("SELECT group_concat(id || ' ' || price || ' ' || total || ' ' || half, ';') FROM g"),
            "1 1.5 3.0 0.75;2 3.0 6.0 1.5");
}

TEST_F(TargetTest, WritesEveryValueKindAndReadsItBack) {
  // Columns without a declared type convert nothing, so typeof below shows what was bound. Only ts
  // has a type, which decides how its timestamp is written.
  Exec("CREATE TABLE v (id INTEGER PRIMARY KEY, i, u, f32, f64, b, by, e, t, ts datetime, n, a)");
  // 09:30:15.5 at one hour ahead of UTC, which makes 08:30:15.5 the text to expect.
  const Timestamp ts = Timestamp::FromCivil(CivilTime{2024, 3, 14, 9, 30, 15, 500000000, 3600});
  // The unsigned value in row 1 is the largest that fits SQLite's signed 64-bit integer. The empty
  // byte string is there because it must stay a BLOB and not turn into NULL.
  Batch batch = MakeBatch({"id", "i", "u", "f32", "f64", "b", "by", "e", "t", "ts", "n", "a"},
                          {{Value::Int(1), Value::Int(-7), Value::Uint(9223372036854775807ULL), Value::Float32(1.5f),
                            Value::Float64(-2.25), Value::Bool(true), Value::MakeBytes(std::string("\0\x01", 2)),
                            Value::MakeBytes(""), Value::Text("h\xc3\xa9"), Value::Time(ts), Value::MakeNull(),
                            Value::Int(3)},
                           {Value::Int(2), Value::Int(0), Value::Uint(0), Value::Float32(0), Value::Float64(0),
                            Value::Bool(false), Value::MakeBytes("x"), Value::MakeBytes(""), Value::Text(""),
                            Value::Time(Timestamp()), Value::MakeNull(), Value()}});
  auto w = target_->WriteBatch(ctx_, "v", batch);
  ASSERT_TRUE(w) << w.error().message();

  // The bool is stored as an integer and both float widths as real; the empty byte string still
  // counts as a blob.
  EXPECT_EQ(QueryText("SELECT group_concat(typeof(i) || typeof(u) || typeof(f32) || typeof(f64) || typeof(b) || "
                      "typeof(by) || typeof(e) || typeof(t) || typeof(ts) || typeof(n), ';') FROM v WHERE id = 1"),
            "integerintegerrealrealintegerblobblobtexttextnull");
  EXPECT_EQ(QueryText("SELECT length(e) FROM v WHERE id = 1"), "0");
  // A DATETIME column takes the time without zone (a zoned value in UTC).
  EXPECT_EQ(QueryText("SELECT ts FROM v WHERE id = 1"), "2024-03-14 08:30:15.5");
  // A default Timestamp falls in year 1: the year is padded to four digits, and a whole second
  // gets no fraction.
  EXPECT_EQ(QueryText("SELECT ts FROM v WHERE id = 2"), "0001-01-01 00:00:00");
  EXPECT_EQ(QueryText("SELECT b FROM v WHERE id = 2"), "0");
  EXPECT_EQ(QueryText("SELECT quote(a) FROM v WHERE id = 2"), "NULL");  // absent is written as NULL

  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config()));
  auto back = source->ReadBatch(ctx_, "v", BatchOptions{.limit = 10});
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Size(), 2);
  auto row = back->Row(0);
  // SQLite has no unsigned, bool or 4-byte float storage, so these come back as Int or Float64
  // rather than as the kinds written.
  EXPECT_EQ(row[2], Value::Int(9223372036854775807LL));
  EXPECT_EQ(row[3], Value::Float64(1.5));
  EXPECT_EQ(row[5], Value::Int(1));
  EXPECT_EQ(row[6], batch.Row(0)[6]);
  EXPECT_EQ(row[7], Value::MakeBytes(""));
  EXPECT_EQ(row[8], Value::Text("h\xc3\xa9"));
  EXPECT_EQ(row[9], Value::Text("2024-03-14 08:30:15.5"));  // read back as stored
  EXPECT_EQ(back->Row(1)[9], Value::Text("0001-01-01 00:00:00"));
  EXPECT_TRUE(source->Close());

  // 1 << 63 is 9223372036854775808, one more than SQLite's largest integer. The write must fail
  // and leave the two earlier rows as the only ones.
  auto too_big = target_->WriteBatch(ctx_, "v", MakeBatch({"id", "u"}, {{Value::Int(3), Value::Uint(1ULL << 63)}}));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().message().starts_with("insert record into v: ")) << too_big.error().message();
  EXPECT_EQ(QueryText("SELECT count(*) FROM v"), "2");
}

// Rows a SQLite source gives by place are copied from its file as they are
// stored there: a padded CHAR, dates in any form, numbers in text columns.
// Written again they replace the rows of the same key; the target's generated
// columns are computed; rows of the target's own file are read from it.
TEST_F(TargetTest, RowsGivenByPlaceArriveAsStored) {
  const std::string src = (dir_ / "source.db").string();
  {
    // The pool lives only in this block, so the source file is closed again before the target
    // attaches it.
    Pool pool(src);
    auto lease = pool.Acquire(ctx_);
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec(R"(
      CREATE TABLE s (id INTEGER PRIMARY KEY, c CHAR(4), d DATETIME, n TEXT, r REAL, b BLOB, price REAL);
      INSERT INTO s VALUES (1, 'ab  ', '2024-02-29T10:11:12Z', 42, 0.1, x'00ff', 2),
                           (2, NULL, 1700000000, 'x', -0.0, x'', 3),
                           (3, 'c', 'yesterday', NULL, 1e300, NULL, 4);)"));
  }
  Exec("CREATE TABLE s (id INTEGER PRIMARY KEY, c CHAR(4), d DATETIME, n TEXT, r REAL, b BLOB, price REAL, "
       "half REAL AS (price / 2))");
  auto placed = [](const std::string& file, const std::string& table, int64_t from, int64_t to) {
    Batch b;
    // half is not a column of the source table. The target has to leave it out because it is
    // generated there.
    b.columns = {"id", "c", "d", "n", "r", "b", "price", "half"};
    // Holds because the ids have no gaps. The count must not be 0, or Write would return without
    // copying anything.
    b.rows = to - from + 1;
    auto w = std::make_shared<WireRows>();
    w->encoding = kSqliteRows;
    w->file = file;
    w->table = table;
    // The two question marks take the params in order, so batches over different ranges share the
    // same statement text.
    w->where = R"(WHERE "id" >= ? AND "id" <= ? ORDER BY "id")";
    w->params = {Value::Int(from), Value::Int(to)};
    b.wire = std::move(w);
    return b;
  };
  const std::string all =
      "SELECT group_concat(id || '|' || quote(c) || '|' || quote(d) || '|' || quote(n) || '|' || quote(r) || '|' || "
      "quote(b) || '|' || half, ';') FROM (SELECT * FROM s ORDER BY id)";
  auto* grouping = dynamic_cast<GroupWriter*>(target_.get());
  ASSERT_NE(grouping, nullptr);
  {
    // The block ends the group, and with it the write turn that the WriteBatch calls further down
    // need.
    auto group = grouping->BeginGroup(ctx_, "s");
    ASSERT_TRUE(group) << group.error().message();
    // The second batch finds the file attached and the transaction open, so it tests the reuse of
    // both.
    for (auto [from, to] : {std::pair{1, 2}, std::pair{3, 3}}) {
      // A false result without an error means that the group was rolled back, hence the two
      // messages.
      auto w = (*group)->Write(ctx_, placed(src, "s", from, to));
      ASSERT_TRUE(w && *w) << (w ? "rolled back" : w.error().message());
    }
    auto c = (*group)->Commit(ctx_);
    ASSERT_TRUE(c && *c);
  }
  // 'ab  ' keeps the padding that a typed write into a fixed-length column would cut. 42 became
  // '42' in the source already, through its TEXT column. The last field is half, computed by the
  // target: a price of 2 gives 1.0.
  const std::string want =
      "1|'ab  '|'2024-02-29T10:11:12Z'|'42'|0.1|X'00FF'|1.0;2|NULL|1700000000|'x'|0.0|X''|1.5;"
      "3|'c'|'yesterday'|NULL|1.0e+300|NULL|2.0";
  EXPECT_EQ(QueryText(all), want);

  {
    Pool pool(src);
    auto lease = pool.Acquire(ctx_);
    ASSERT_TRUE(lease);
    // Changes the source after the first copy, so that a second copy of row 2 can be told from the
    // first.
    ASSERT_TRUE((*lease)->Exec("UPDATE s SET n = 'changed' WHERE id = 2"));
  }
  auto again = target_->WriteBatch(ctx_, "s", placed(src, "s", 2, 2));
  ASSERT_TRUE(again) << again.error().message();
  // Key 2 was replaced, not added, so the count stays 3. Row 3 has a NULL in n, which group_concat
  // skips, and that leaves two texts.
  EXPECT_EQ(QueryText("SELECT count(*) || ' ' || group_concat(n) FROM s"), "3 42,changed");

  // From the target's own file: another table of it.
  Exec("CREATE TABLE copy AS SELECT * FROM s WHERE 0");
  // CREATE TABLE AS makes half an ordinary column in copy, so this time it is copied and not
  // computed.
  auto own = target_->WriteBatch(ctx_, "copy", placed(path_, "s", 1, 3));
  ASSERT_TRUE(own) << own.error().message();
  // 9.0 is 2 + 3 + 4, and 4.5 is 1 + 1.5 + 2.
  EXPECT_EQ(QueryText("SELECT count(*) || ' ' || sum(price) || ' ' || sum(half) FROM copy"), "3 9.0 4.5");

  // A file that is not there fails the write and names the table.
  auto missing = target_->WriteBatch(ctx_, "s", placed((dir_ / "missing.db").string(), "s", 1, 1));
  ASSERT_FALSE(missing);
  // The plural "records" belongs to the path for placed rows; an error in a row-by-row insert says
  // "record".
  EXPECT_TRUE(missing.error().message().starts_with("insert records into s: ")) << missing.error().message();
}

// The file keeps the journal mode it has: a rollback journal (whose commits
// write each page once) or a write-ahead log.
TEST_F(TargetTest, TheFileKeepsItsJournalMode) {
  for (const std::string mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    // Closed first, since SQLite may refuse to change the journal mode while other connections
    // have the file open.
    ASSERT_TRUE(target_->Close());
    Exec("PRAGMA journal_mode=" + mode);
    target_ = NewTarget();
    ASSERT_TRUE(target_->Connect(ctx_, config()));
    Exec("CREATE TABLE IF NOT EXISTS j (id INTEGER PRIMARY KEY)");
    // The length of the mode's name serves as the key: 6 for delete and 3 for wal, so the rounds
    // write different rows.
    ASSERT_TRUE(target_->WriteBatch(ctx_, "j", MakeBatch({"id"}, {{Value::Int(mode.size())}})));
    // Asked once while the target is connected and once after it has closed, so that neither
    // writing nor closing may switch the mode.
    EXPECT_EQ(QueryText("PRAGMA journal_mode"), mode);
    ASSERT_TRUE(target_->Close());
    EXPECT_EQ(QueryText("PRAGMA journal_mode"), mode);
    // Connected again because the next round and TearDown both begin by closing a target.
    target_ = NewTarget();
    ASSERT_TRUE(target_->Connect(ctx_, config()));
  }
}

}  // namespace
}  // namespace tavrin::adapters::sqlite
