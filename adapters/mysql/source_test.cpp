#include "adapters/mysql/source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "adapters/mysql/test_fixture.h"
#include "core/strings.h"

namespace tavrin::adapters::mysql {
namespace {

class SourceTest : public testing::MySQLTest {
 protected:
  void SetUp() override {
    testing::MySQLTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto r = source_.Connect(ctx_, config_);
    ASSERT_TRUE(r) << r.error().message();
  }
  void TearDown() override {
    (void)source_.Close();
    testing::MySQLTest::TearDown();
  }
  // Reads a whole table by continuation key.
  std::vector<Batch> readAll(const std::string& table, int64_t limit, int64_t max_bytes = 0) {
    std::vector<Batch> out;
    BatchOptions o;
    o.limit = limit;
    o.max_bytes = max_bytes;
    for (int guard = 0; guard < 1000; ++guard) {
      auto b = source_.ReadBatch(ctx_, table, o);
      EXPECT_TRUE(b) << b.error().message();
      if (!b || b->rows == 0) break;
      o.after_key = b->last_key;
      out.push_back(std::move(*b));
    }
    return out;
  }
  Source source_;
};

TEST_F(SourceTest, ReadsTheCatalog) {
  db_->Exec(
      "CREATE TABLE parent (a INT NOT NULL, b VARCHAR(10) NOT NULL, note VARCHAR(20) DEFAULT 'it''s', "
      "made DATETIME DEFAULT CURRENT_TIMESTAMP, qty INT DEFAULT 5, PRIMARY KEY (b, a))");
  db_->Exec(
      "CREATE TABLE child (id BIGINT UNSIGNED PRIMARY KEY, pa INT, pb VARCHAR(10), code CHAR(3), tag VARCHAR(5), "
      "price DECIMAL(10,2) CHECK (price >= 0), doc JSON, "
      "CONSTRAINT fk_parent FOREIGN KEY (pb, pa) REFERENCES parent (b, a) ON DELETE CASCADE, "
      "UNIQUE KEY uq_code (code), KEY ix_tag_code (tag, code), CONSTRAINT positive_id CHECK (id > 0))");
  db_->Exec("CREATE TABLE only_key (id INT PRIMARY KEY)");
  auto tables = source_.ListTables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 3u);
  const TableSchema& child = (*tables)[0];
  const TableSchema& only_key = (*tables)[1];
  const TableSchema& parent = (*tables)[2];
  EXPECT_EQ(child.name, "child");

  ASSERT_EQ(parent.columns.size(), 5u);
  EXPECT_TRUE(parent.columns[0].primary_key);
  EXPECT_TRUE(parent.columns[1].primary_key);
  EXPECT_FALSE(parent.columns[0].nullable);
  EXPECT_EQ(parent.columns[1].type, "varchar(10)");
  // Defaults come as expressions to write after DEFAULT, whatever the server.
  EXPECT_EQ(parent.columns[2].default_value, "'it''s'");
  ASSERT_TRUE(parent.columns[3].default_value);
  EXPECT_EQ(ToLower(*parent.columns[3].default_value).substr(0, 17), "current_timestamp");
  EXPECT_EQ(parent.columns[4].default_value, "5");
  EXPECT_FALSE(child.columns[1].default_value);  // nullable without a default

  EXPECT_EQ(child.columns[0].type, "bigint(20) unsigned");
  // The foreign key's own index is listed under the key's name.
  ASSERT_EQ(child.indexes.size(), 3u);
  EXPECT_EQ(child.indexes[0].name, "fk_parent");
  EXPECT_EQ(child.indexes[0].columns, (std::vector<std::string>{"pb", "pa"}));
  EXPECT_EQ(child.indexes[1].name, "ix_tag_code");
  EXPECT_EQ(child.indexes[1].columns, (std::vector<std::string>{"tag", "code"}));
  EXPECT_FALSE(child.indexes[1].unique);
  EXPECT_EQ(child.indexes[2].name, "uq_code");
  EXPECT_TRUE(child.indexes[2].unique);
  ASSERT_EQ(child.foreign_keys.size(), 1u);
  const ForeignKey& fk = child.foreign_keys[0];
  EXPECT_EQ(fk.name, "fk_parent");
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"pb", "pa"}));
  EXPECT_EQ(fk.ref_columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(fk.ref_table, "parent");
  EXPECT_EQ(fk.on_delete, "CASCADE");
  EXPECT_EQ(fk.on_update, "RESTRICT");
  ASSERT_EQ(child.checks.size(), 2u);
  EXPECT_EQ(child.checks[0].name, "positive_id");
  EXPECT_EQ(child.checks[0].expression, "`id` > 0");
  EXPECT_EQ(child.checks[1].name, "price");  // a column's check is named after it
  // MariaDB lists JSON as LONGTEXT with a json_valid check: it is read as JSON.
  EXPECT_EQ(child.columns[6].type, "json");

  EXPECT_TRUE(only_key.indexes.empty());
  EXPECT_TRUE(only_key.foreign_keys.empty());
}

// Every kind of column reads as the value table says, and a composite key
// orders and continues the pages.
TEST_F(SourceTest, ReadsValuesByWireType) {
  db_->Exec(
      "CREATE TABLE v (k1 INT NOT NULL, k2 VARCHAR(5) NOT NULL, ti TINYINT(1), si SMALLINT UNSIGNED, "
      "bi BIGINT, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, dec1 DECIMAL(10,2), dt DATE, dtt DATETIME(6), ts TIMESTAMP NULL, "
      "tm TIME, yr YEAR, ch CHAR(3), txt TEXT, bin VARBINARY(4), bl BLOB, bits BIT(10), b1 BIT(1), e ENUM('a','b'), js JSON, "
      "g GEOMETRY, zd DATE, PRIMARY KEY (k1, k2))");
  db_->Exec(
      "INSERT INTO v VALUES (1, 'b', 1, 65535, -9223372036854775808, 18446744073709551615, 1.1, 0.1, 12.50, "
      "'2024-02-29', '2024-02-29 13:14:15.123456', '2024-02-29 13:14:15', '-838:59:59', 2155, 'abc', 'héllo', "
      "X'00FF', X'DEAD', b'1010101010', b'1', 'b', '{\"a\": 1}', ST_GeomFromText('POINT(1 2)'), '0000-00-00')");
  db_->Exec("INSERT INTO v (k1, k2) VALUES (1, 'a'), (2, 'a')");
  // Long values before short ones in the same columns.
  db_->Exec("UPDATE v SET txt = REPEAT('é', 700), bl = REPEAT(X'00FF', 30000) WHERE k1 = 1 AND k2 = 'a'");
  auto batches = readAll("v", 2);
  ASSERT_EQ(batches.size(), 2u);
  const Batch& b = batches[0];
  ASSERT_EQ(b.rows, 2);
  auto r = b.Row(1);  // (1, 'b') after (1, 'a')
  auto col = [&](std::string_view name) { return r[b.ColumnIndex(name)]; };
  EXPECT_EQ(col("k2"), Value::Text("b"));
  EXPECT_EQ(col("ti"), Value::Int(1));
  EXPECT_EQ(col("si"), Value::Int(65535));
  EXPECT_EQ(col("bi"), Value::Int(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(col("bu"), Value::Uint(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(col("f"), Value::Float32(1.1f));
  EXPECT_EQ(col("d"), Value::Float64(0.1));
  EXPECT_EQ(col("dec1"), Value::Text("12.50"));
  EXPECT_EQ(col("dt"), Value::Time(Timestamp::FromCivil({2024, 2, 29})));
  EXPECT_EQ(col("dtt"), Value::Time(Timestamp::FromCivil({2024, 2, 29, 13, 14, 15, 123456000})));
  EXPECT_EQ(col("ts"), Value::Time(Timestamp::FromCivil({2024, 2, 29, 13, 14, 15})));
  EXPECT_EQ(col("tm"), Value::Text("-838:59:59"));
  EXPECT_EQ(col("yr"), Value::Int(2155));
  EXPECT_EQ(col("ch"), Value::Text("abc"));
  EXPECT_EQ(col("txt"), Value::Text("héllo"));
  EXPECT_EQ(col("bin"), Value::MakeBytes(std::string("\x00\xff", 2)));
  EXPECT_EQ(col("bl"), Value::MakeBytes("\xde\xad"));
  EXPECT_EQ(col("bits"), Value::MakeBytes("\x02\xaa"));
  EXPECT_EQ(col("b1"), Value::Bool(true));
  EXPECT_EQ(col("e"), Value::Text("b"));
  EXPECT_EQ(col("js"), Value::Text("{\"a\": 1}"));
  EXPECT_EQ(col("g").kind(), ValueKind::kBytes);
  EXPECT_EQ(col("g").as_bytes().size(), 25u);  // SRID and WKB point
  // A zero date is never turned into a made-up one.
  EXPECT_EQ(col("zd"), Value::Text("0000-00-00"));
  EXPECT_TRUE(b.Row(0)[b.ColumnIndex("ti")].is_null());
  std::string text, blob;
  for (int i = 0; i < 700; ++i) text += "é";
  for (int i = 0; i < 30000; ++i) blob += std::string("\x00\xff", 2);
  EXPECT_EQ(b.Row(0)[b.ColumnIndex("txt")], Value::Text(text));
  EXPECT_EQ(b.Row(0)[b.ColumnIndex("bl")], Value::MakeBytes(blob));
  EXPECT_EQ(batches[1].Row(0)[0], Value::Int(2));
}

TEST_F(SourceTest, UnsignedKeysContinueAfterTheLastKey) {
  db_->Exec("CREATE TABLE u (id BIGINT UNSIGNED PRIMARY KEY, s VARCHAR(5))");
  db_->Exec("INSERT INTO u VALUES (18446744073709551615, 'max'), (9223372036854775808, 'mid'), (1, 'one'), (0, 'z')");
  auto batches = readAll("u", 3);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].rows, 3);
  EXPECT_EQ(batches[0].Row(2)[0], Value::Uint(9223372036854775808u));
  EXPECT_EQ(batches[0].last_key, "[{\"u\":\"9223372036854775808\"}]");
  EXPECT_EQ(batches[1].rows, 1);
  EXPECT_EQ(batches[1].Row(0)[0], Value::Uint(18446744073709551615u));
}

TEST_F(SourceTest, ErrorsProbesAndInfo) {
  db_->Exec("CREATE TABLE r (id INT PRIMARY KEY)");
  auto missing = source_.GetRowCount(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("count(nope): Error 1146")) << missing.error().message();

  auto pc = source_.CheckPermissions(ctx_);
  ASSERT_TRUE(pc);
  EXPECT_TRUE(pc->can_read && pc->can_create_table && pc->can_write) << Join(pc->errors, "; ");
  auto again = source_.CheckPermissions(ctx_);  // the probe cleans up after itself
  EXPECT_TRUE(again->can_write) << Join(again->errors, "; ");

  auto info = source_.GetInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, "MySQL");
  EXPECT_EQ(info->database, db_->name());
  EXPECT_EQ(info->tables, 1);
  EXPECT_EQ(info->ssl, "disabled");
  EXPECT_NE(info->version, "");
}

// A page sent ahead is collected by the read that asks for it. One sent by a
// call whose context then ended is read again by the next call, and pages
// sent ahead but never asked for are given up on Close, their connections
// closed.
TEST_F(SourceTest, PagesSentAheadReadLikeFreshOnes) {
  db_->Exec("CREATE TABLE keyed (id INT PRIMARY KEY, v VARCHAR(10))");
  db_->Exec("INSERT INTO keyed SELECT seq * 2, CONCAT('v', seq) FROM seq_1_to_30");
  BatchOptions opts{.limit = 10};
  auto first = source_.ReadBatch(ctx_, "keyed", opts);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->rows, 10);
  opts.after_key = first->last_key;
  source_.SendAhead(ctx_, "keyed", opts);
  auto second = source_.ReadBatch(ctx_, "keyed", opts);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Row(0)[0], Value::Int(22));
  auto [gone, cancel] = Context::WithCancel(ctx_);
  opts.after_key = second->last_key;
  source_.SendAhead(gone, "keyed", opts);
  cancel();
  auto third = source_.ReadBatch(ctx_, "keyed", opts);  // read again, on a live context
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_EQ(third->rows, 10);
  EXPECT_EQ(third->Row(0)[0], Value::Int(42));
  EXPECT_EQ(third->Row(9)[0], Value::Int(60));
  EXPECT_EQ(readAll("keyed", 7).size(), 5u);  // 7 + 7 + 7 + 7 + 2

  source_.SendAhead(ctx_, "keyed", BatchOptions{.limit = 5});
  ASSERT_TRUE(source_.Close());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db_->Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                     "CONNECTION_ID()") != "0")
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a connection of the closed source stayed";
}

// A page that stops at its byte limit leaves the rest of its result behind;
// the connection it ran on reads the next pages as well.
TEST_F(SourceTest, PagesCutByTheirByteLimitHoldEveryRowOnce) {
  db_->Exec("CREATE TABLE wide (id INT PRIMARY KEY, body VARCHAR(300))");
  db_->Exec("INSERT INTO wide SELECT seq, REPEAT('w', 200) FROM seq_1_to_60");
  std::vector<int64_t> ids;
  for (const auto& b : readAll("wide", 50, 2000)) {
    EXPECT_LT(b.rows, 50);
    EXPECT_GT(b.widest_row, 200);
    for (int64_t r = 0; r < b.rows; ++r) ids.push_back(b.Row(r)[0].as_int());
  }
  ASSERT_EQ(ids.size(), 60u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i + 1));
}

// A table without a key is read by one statement from its first page on, not
// by OFFSET pages: rows added after the first page are not read, and a page
// of any size continues where the last one ended.
TEST_F(SourceTest, ATableWithoutAKeyIsReadInOnePass) {
  db_->Exec("CREATE TABLE heap (n INT, s VARCHAR(10))");
  db_->Exec("INSERT INTO heap SELECT seq, CONCAT('s', seq) FROM seq_1_to_30");
  std::vector<int64_t> seen;
  BatchOptions o{.limit = 10};
  for (int guard = 0; guard < 20; ++guard) {
    auto b = source_.ReadBatch(ctx_, "heap", o);
    ASSERT_TRUE(b) << b.error().message();
    if (b->rows == 0) break;
    for (int64_t r = 0; r < b->rows; ++r) seen.push_back(b->Row(r)[0].as_int());
    if (guard == 0) db_->Exec("INSERT INTO heap VALUES (31, 'late')");
    o.offset += b->rows;
    o.limit = guard == 0 ? 7 : 10;
  }
  ASSERT_EQ(seen.size(), 30u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i + 1));

  // A read that starts at an offset (a resumed run) starts there; given up
  // mid-table, its statement's connection is cut, not read to the end.
  auto b = source_.ReadBatch(ctx_, "heap", BatchOptions{.offset = 20, .limit = 5});
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->rows, 5);
  EXPECT_EQ(b->Row(0)[0], Value::Int(21));
  ASSERT_TRUE(source_.Close());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db_->Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                     "CONNECTION_ID()") != "0")
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a connection of the closed source stayed";
}

TEST_F(SourceTest, CancellingStopsALongRead) {
  db_->Exec("CREATE TABLE big (id INT PRIMARY KEY)");
  db_->Exec("INSERT INTO big SELECT seq FROM seq_1_to_1000");
  // A page whose every row waits: the read is stopped by the deadline.
  db_->Exec("CREATE VIEW slow AS SELECT id, SLEEP(0.05) AS s FROM big");
  auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  BatchOptions o;
  o.limit = 1000;
  const auto start = std::chrono::steady_clock::now();
  auto b = source_.ReadBatch(ctx, "slow", o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().cancelled()) << b.error().message();
  EXPECT_TRUE(b.error().message().starts_with("read batch from slow: ")) << b.error().message();
}

TEST_F(SourceTest, ConnectionFailuresKeepTheServerWording) {
  ConnectionConfig c = config_;
  c.password = "wrong";
  c.dsn.clear();
  Source s;
  auto r = s.Connect(ctx_, c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Access denied for user"), std::string::npos) << r.error().message();
  (void)s.Close();
}

}  // namespace
}  // namespace tavrin::adapters::mysql
