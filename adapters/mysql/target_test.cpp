#include "adapters/mysql/target.h"

#include <gtest/gtest.h>

#include "adapters/mysql/source.h"
#include "adapters/mysql/test_fixture.h"
#include "core/strings.h"

namespace tavrin::adapters::mysql {
namespace {

class TargetTest : public testing::MySQLTest {
 protected:
  void SetUp() override {
    testing::MySQLTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto r = target_.Connect(ctx_, config_);
    ASSERT_TRUE(r) << r.error().message();
  }
  void TearDown() override {
    (void)target_.Close();
    testing::MySQLTest::TearDown();
  }
  // A batch of rows given as Values, with the column names.
  static Batch rows(std::vector<std::string> columns, const std::vector<std::vector<Value>>& data) {
    Batch b;
    b.columns = std::move(columns);
    for (const auto& r : data) {
      auto out = b.AppendRow();
      for (size_t i = 0; i < r.size(); ++i) out[i] = r[i];
    }
    return b;
  }
  void write(const std::string& table, const Batch& b) {
    auto r = target_.WriteBatch(ctx_, table, b);
    ASSERT_TRUE(r) << r.error().message();
  }
  Target target_;
};

// Each of the three duplicate-clause cases, on tables this target created
// (written first by plain inserts, then by the upsert once a batch meets a
// row already there) and on a table that existed before (the upsert only).
TEST_F(TargetTest, RepeatedKeysUpdateOrKeepRows) {
  db_->Exec("CREATE TABLE existing (id INT PRIMARY KEY, name VARCHAR(10))");
  const Batch first = rows({"id", "name"}, {{Value::Int(1), Value::Text("a")}, {Value::Int(2), Value::Text("b")}});
  const Batch again = rows({"name", "id"}, {{Value::Text("B"), Value::Int(2)}, {Value::Text("c"), Value::Int(3)}});
  for (const std::string table : {"existing", "created"}) {
    SCOPED_TRACE(table);
    if (table == "created") {
      ASSERT_TRUE(target_.CreateTable(
          ctx_, TableSchema{table, {{"id", "int", false, true}, {"name", "varchar(10)", true, false}}}));
    }
    write(table, first);
    write(table, again);
    EXPECT_EQ(db_->Column("SELECT CONCAT(id, name) FROM " + table + " ORDER BY id"),
              (std::vector<std::string>{"1a", "2B", "3c"}));
  }

  // A unique key without a primary key: the repeated unique value updates.
  ASSERT_TRUE(target_.CreateTable(ctx_, TableSchema{"uniq", {{"code", "varchar(5)", false}, {"n", "int", true}}}));
  ASSERT_TRUE(target_.CreateIndexes(ctx_, "uniq", {IndexDef{"uq", {"code"}, true}}));
  write("uniq", rows({"code", "n"}, {{Value::Text("x"), Value::Int(1)}}));
  write("uniq", rows({"code", "n"}, {{Value::Text("x"), Value::Int(2)}, {Value::Text("y"), Value::Int(3)}}));
  EXPECT_EQ(db_->Column("SELECT CONCAT(code, n) FROM uniq ORDER BY code"), (std::vector<std::string>{"x2", "y3"}));

  // No unique key at all: every row of every batch is inserted.
  ASSERT_TRUE(target_.CreateTable(ctx_, TableSchema{"heap", {{"n", "int", true}}}));
  write("heap", rows({"n"}, {{Value::Int(1)}, {Value::Int(1)}}));
  write("heap", rows({"n"}, {{Value::Int(1)}}));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM heap"), "3");

  // Only key columns: a repeated key leaves the row and raises nothing.
  ASSERT_TRUE(target_.CreateTable(
      ctx_, TableSchema{"pairs", {{"a", "int", false, true}, {"b", "int", false, true}}}));
  write("pairs", rows({"a", "b"}, {{Value::Int(1), Value::Int(2)}}));
  write("pairs", rows({"b", "a"}, {{Value::Int(2), Value::Int(1)}, {Value::Int(3), Value::Int(1)}}));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM pairs"), "2");
}

// Columns the table computes itself refuse a value: a batch holding values for
// them (rows from a source where they were ordinary, or generated too) is
// written without them, also over rows already there.
TEST_F(TargetTest, GeneratedColumnsAreNotWritten) {
  db_->Exec("CREATE TABLE g (id INT PRIMARY KEY, price DECIMAL(10,2), total DECIMAL(10,2) AS (price * 2) STORED, "
            "half DECIMAL(10,2) AS (price / 2) VIRTUAL)");
  const Batch batch = rows({"id", "price", "total", "half"},
                           {{Value::Int(1), Value::Text("1.50"), Value::Text("3.00"), Value::Text("0.75")},
                            {Value::Int(2), Value::Text("3.00"), Value::Text("99"), Value::MakeNull()}});
  write("g", batch);
  write("g", batch);
  EXPECT_EQ(db_->Column("SELECT CONCAT_WS(' ', id, price, total, half) FROM g ORDER BY id"),
            (std::vector<std::string>{"1 1.50 3.00 0.75", "2 3.00 6.00 1.50"}));
}

// A table wider than 65 columns and rows larger than the server's packet limit
// are cut into statements the server takes; a failing chunk leaves nothing.
TEST_F(TargetTest, ChunksFitThePlaceholderAndPacketLimits) {
  std::string ddl = "CREATE TABLE wide (id INT PRIMARY KEY";
  std::vector<std::string> columns = {"id"};
  for (int c = 1; c < 100; ++c) {
    ddl += fmt::format(", c{} INT", c);
    columns.push_back(fmt::format("c{}", c));
  }
  db_->Exec(ddl + ")");
  Batch wide;
  wide.columns = columns;
  for (int r = 0; r < 1500; ++r) {
    auto row = wide.AppendRow();
    for (int c = 0; c < 100; ++c) row[c] = Value::Int(r * 100 + c);
  }
  write("wide", wide);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM wide"), "1500");
  EXPECT_EQ(db_->Scalar("SELECT c99 FROM wide WHERE id = 149900"), "149999");

  db_->Exec("CREATE TABLE blobs (id INT PRIMARY KEY, b LONGBLOB)");
  const int64_t packet = std::stoll(db_->Scalar("SELECT @@max_allowed_packet"));
  const std::string big(static_cast<size_t>(packet / 4), 'x');
  Batch blobs;
  blobs.columns = {"id", "b"};
  for (int r = 0; r < 10; ++r) {
    auto row = blobs.AppendRow();
    row[0] = Value::Int(r);
    row[1] = Value::MakeBytes(big);
  }
  write("blobs", blobs);
  EXPECT_EQ(db_->Scalar("SELECT SUM(LENGTH(b)) FROM blobs"), std::to_string(10 * big.size()));

  // The last row breaks the NOT NULL rule: the whole batch is rolled back.
  db_->Exec("CREATE TABLE strict_t (id INT PRIMARY KEY, v INT NOT NULL)");
  Batch bad = rows({"id", "v"}, {{Value::Int(1), Value::Int(1)}, {Value::Int(2), Value::MakeNull()}});
  auto r = target_.WriteBatch(ctx_, "strict_t", bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("insert chunk into strict_t: Error 1048")) << r.error().message();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM strict_t"), "0");
}

TEST_F(TargetTest, IndexAndCheckErrorsKeepTheServerWording) {
  ASSERT_TRUE(target_.CreateTable(ctx_, TableSchema{"a", {{"id", "int", false, true}, {"x", "int", true}}}));
  auto missing = target_.CreateIndexes(ctx_, "a", {IndexDef{"ix_nope", {"nope"}, false}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("create index ix_nope on a: Error 1072")) << missing.error().message();
  auto bad_check = target_.CreateConstraints(ctx_, "a", {}, {CheckConstraint{"c", "nonsense ("}});
  ASSERT_FALSE(bad_check);
  EXPECT_TRUE(bad_check.error().message().starts_with("add check a.c: ")) << bad_check.error().message();
}

// Foreign keys are added without the server's own check of the rows, which
// copies the table; the rows are checked first, and a key some row breaks
// fails with the server's message. A NULL in any column of a key exempts
// the row, as the server's check does.
TEST_F(TargetTest, ForeignKeysAreCheckedAgainstTheRows) {
  ASSERT_TRUE(target_.CreateTable(
      ctx_, TableSchema{"parent", {{"a", "int", false, true}, {"b", "int", false, true}, {"note", "text", true}}}));
  ASSERT_TRUE(target_.CreateTable(
      ctx_, TableSchema{"child", {{"id", "int", false, true}, {"pa", "int", true}, {"pb", "int", true}}}));
  write("parent", rows({"a", "b", "note"}, {{Value::Int(1), Value::Int(1), Value::Text("one")}}));
  write("child", rows({"id", "pa", "pb"}, {{Value::Int(1), Value::Int(1), Value::Int(1)},
                                          {Value::Int(2), Value::Int(7), Value::MakeNull()},
                                          {Value::Int(3), Value::MakeNull(), Value::MakeNull()}}));
  const ForeignKey fk{"fk_child_parent", {"pa", "pb"}, "parent", {"a", "b"}, "NO ACTION", "NO ACTION"};
  // Indexes of one table in one statement, those already there skipped.
  ASSERT_TRUE(target_.CreateIndexes(ctx_, "child", {IndexDef{"ix_pa", {"pa"}, false}}));
  auto indexed = target_.CreateIndexes(
      ctx_, "child", {IndexDef{"ix_pa", {"pa"}, false}, IndexDef{"ix_pb", {"pb"}, false}, IndexDef{"ix_both", {"pa", "pb"}, true}});
  ASSERT_TRUE(indexed) << indexed.error().message();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                        "DATABASE() AND TABLE_NAME = 'child' AND INDEX_NAME LIKE 'ix_%'"),
            "3");
  auto added = target_.CreateConstraints(ctx_, "child", {fk}, {});
  ASSERT_TRUE(added) << added.error().message();
  db_->Exec("ALTER TABLE child DROP FOREIGN KEY fk_child_parent");
  db_->Exec("INSERT INTO child VALUES (4, 7, 7)");
  auto broken = target_.CreateConstraints(ctx_, "child", {fk}, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("add foreign key child.fk_child_parent: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("foreign key constraint fails"), std::string::npos) << broken.error().message();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                        "CONSTRAINT_SCHEMA = DATABASE() AND CONSTRAINT_NAME = 'fk_child_parent'"),
            "0");
  // The pool's connections check keys again: with the key in place, a row
  // without its parent is refused.
  db_->Exec("DELETE FROM child WHERE id = 4");
  ASSERT_TRUE(target_.CreateConstraints(ctx_, "child", {fk}, {}));
  EXPECT_FALSE(target_.WriteBatch(ctx_, "child", rows({"id", "pa", "pb"}, {{Value::Int(5), Value::Int(8), Value::Int(8)}})));
}

// Every column kind read from MySQL is written back unchanged, zero dates and
// BIT, GEOMETRY and YEAR values included, by both write paths.
TEST_F(TargetTest, ValuesRoundTripUnchanged) {
  db_->Exec(
      "CREATE TABLE v (k BIGINT UNSIGNED PRIMARY KEY, ti TINYINT(1), si SMALLINT UNSIGNED, bi BIGINT, f FLOAT, "
      "d DOUBLE, dec1 DECIMAL(30,10), dt DATE, dtt DATETIME(6), ts TIMESTAMP(3) NULL, tm TIME(2), yr YEAR, "
      "ch CHAR(3), txt TEXT, bin VARBINARY(4), bl BLOB, bits BIT(10), e ENUM('a','b'), st SET('x','y'), js JSON, "
      "g GEOMETRY, zd DATE, zdt DATETIME, tab VARCHAR(10))");
  db_->Exec(
      "INSERT INTO v VALUES (18446744073709551615, 1, 65535, -9223372036854775808, 1.1, 0.1, "
      "12345678901234567890.0123456789, '2024-02-29', '0001-01-01 00:00:00.000001', '2038-01-19 03:14:07.999', "
      "'-838:59:59.5', 1901, 'abc', 'héllo ✓ 😀', X'00FF', X'00DEAD', b'1010101010', 'b', 'x,y', "
      "'{\"a\": [1, 2.5]}', ST_GeomFromText('LINESTRING(0 0, 1 1.5)'), '0000-00-00', '2024-00-10 10:00:00', "
      "'a\\tb\\nc\\\\')");
  db_->Exec("INSERT INTO v (k) VALUES (0)");
  db_->Exec("CREATE TABLE existing LIKE v");
  Source source;
  ASSERT_TRUE(source.Connect(ctx_, config_));
  auto schema = source.GetSchema(ctx_, "v");
  ASSERT_TRUE(schema) << schema.error().message();
  BatchOptions o;
  o.limit = 10;
  auto batch = source.ReadBatch(ctx_, "v", o);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->rows, 2);
  (void)source.Close();

  TableSchema created = *schema;
  created.name = "created";
  ASSERT_TRUE(target_.CreateTable(ctx_, created));
  write("created", *batch);   // plain inserts
  write("existing", *batch);  // the upsert
  std::string columns;
  for (const auto& c : schema->columns) {
    if (!columns.empty()) columns += ", ";
    columns += "COALESCE(HEX(CAST(`" + c.name + "` AS BINARY)), 'null')";
  }
  const auto want = db_->Column("SELECT CONCAT_WS('|', " + columns + ") FROM v ORDER BY k");
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(db_->Column("SELECT CONCAT_WS('|', " + columns + ") FROM created ORDER BY k"), want);
  EXPECT_EQ(db_->Column("SELECT CONCAT_WS('|', " + columns + ") FROM existing ORDER BY k"), want);
}

}  // namespace
}  // namespace tavrin::adapters::mysql
