#include "adapters/sqlite/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "adapters/sqlite/test_support.h"

namespace tavrin::adapters::sqlite {
namespace {

class SourceTest : public SqliteFileTest {
 protected:
  void SetUp() override {
    SqliteFileTest::SetUp();
    Exec("PRAGMA user_version = 1");  // creates the file
    source_ = NewSource();
    auto r = source_->Connect(ctx_, config());
    ASSERT_TRUE(r) << r.error().message();
  }
  void TearDown() override {
    EXPECT_TRUE(source_->Close());
    SqliteFileTest::TearDown();
  }

  // Reads a whole table the way the engine does: by continuation key once a
  // batch carries one. Returns the rows as text and counts the batches.
  std::vector<std::vector<Value>> ReadAll(const std::string& table, int64_t limit, int* batches = nullptr) {
    std::vector<std::vector<Value>> rows;
    BatchOptions o{.limit = limit};
    for (int guard = 0; guard < 10000; ++guard) {
      auto b = source_->ReadBatch(ctx_, table, o);
      EXPECT_TRUE(b) << b.error().message();
      if (!b || b->Size() == 0) break;
      if (batches) ++*batches;
      EXPECT_FALSE(b->last_key.empty());
      for (int64_t i = 0; i < b->Size(); ++i) rows.emplace_back(b->Row(i).begin(), b->Row(i).end());
      o.after_key = b->last_key;
    }
    return rows;
  }

  std::unique_ptr<SourceAdapter> source_;
};

TEST_F(SourceTest, DecodesByStorageClassAndDeclaredType) {
  struct Case {
    std::string decl, literal;
    Value want;
  };
  // Values go as stored, also in date columns (odd ones are not replaced), and
  // only a boolean column's 0 and 1 become booleans.
  const Case cases[] = {
      {"datetime", "1700000000", Value::Int(1700000000)},
      {"date", "'2024-02-29'", Value::Text("2024-02-29")},
      {"datetime", "'2024-02-29 10:11:12.5+02:00'", Value::Text("2024-02-29 10:11:12.5+02:00")},
      {"datetime", "'yesterday'", Value::Text("yesterday")},
      {"datetime", "''", Value::Text("")},
      {"datetime", "2460000.5", Value::Float64(2460000.5)},
      {"boolean", "1", Value::Bool(true)},
      {"BOOLEAN", "0", Value::Bool(false)},
      {"boolean", "-3", Value::Int(-3)},
      {"boolean", "'yes'", Value::Text("yes")},
      {"integer", "-42", Value::Int(-42)},
      {"real", "2.25", Value::Float64(2.25)},
      {"", "x'00ff'", Value::MakeBytes(std::string("\0\xff", 2))},
      {"blob", "x''", Value::MakeBytes("")},
      {"text", "NULL", Value::MakeNull()},
      {"varchar(10)", "'h\xc3\xa9llo'", Value::Text("h\xc3\xa9llo")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decl + " " + c.literal);
    const std::string table = "t" + std::to_string(n++);
    Exec("CREATE TABLE " + table + " (c " + c.decl + ")");
    Exec("INSERT INTO " + table + " VALUES (" + c.literal + ")");
    auto b = source_->ReadBatch(ctx_, table, BatchOptions{.limit = 10});
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_EQ(b->Size(), 1);
    EXPECT_EQ(b->columns, std::vector<std::string>{"c"});
    EXPECT_EQ(b->Row(0)[0], c.want);
    if (c.want.kind() == ValueKind::kTimestamp) {
      EXPECT_EQ(b->Row(0)[0].as_time().offset(), c.want.as_time().offset());
    }
  }
}

TEST_F(SourceTest, KeysetPagingCoversEveryRowOnce) {
  Exec(R"(
    CREATE TABLE comp (a INTEGER NOT NULL, b TEXT NOT NULL, v, PRIMARY KEY (a, b));
    INSERT INTO comp VALUES (2,'b',1),(1,'z',2),(2,'a',3),(1,'a',4),(3,'a',5),(2,'c',6),(1,'m',7);
    CREATE TABLE alias (id INTEGER PRIMARY KEY, v);
    INSERT INTO alias VALUES (10,'a'),(-5,'b'),(7,'c'),(3,'d'),(8,'e');
    CREATE TABLE days (day date PRIMARY KEY NOT NULL, v) WITHOUT ROWID;
    INSERT INTO days VALUES ('2024-01-03',1),('2024-01-01',2),('2024-01-02',3),('2024-01-05',4);
    CREATE TABLE nokey (rowid_txt TEXT, "rowid" INTEGER, v);
    INSERT INTO nokey VALUES ('x',5,1),('y',5,2),('z',5,3),('w',5,4),('q',5,5);
    DELETE FROM nokey WHERE v = 2;
    CREATE TABLE nullkey (code TEXT PRIMARY KEY, v);
    INSERT INTO nullkey VALUES (NULL,1),(NULL,2),(NULL,3),('a',4),('b',5);
  )");
  struct Case {
    std::string table;
    int64_t limit;
    std::vector<int64_t> want_v;  // the v column, in read order
  };
  const Case cases[] = {
      {"comp", 3, {4, 7, 2, 3, 1, 6, 5}},
      {"alias", 2, {}},
      {"days", 3, {2, 3, 1, 4}},
      {"nokey", 2, {1, 3, 4, 5}},
      {"nullkey", 2, {1, 2, 3, 4, 5}},  // NULL keys cannot be continued after: paged by rowid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    int batches = 0;
    auto rows = ReadAll(c.table, c.limit, &batches);
    if (c.table == "alias") {
      std::vector<int64_t> ids;
      for (const auto& r : rows) ids.push_back(r[0].as_int());
      EXPECT_EQ(ids, (std::vector<int64_t>{-5, 3, 7, 8, 10}));
      continue;
    }
    std::vector<int64_t> got;
    for (const auto& r : rows) got.push_back(r.back().as_int());
    EXPECT_EQ(got, c.want_v);
    EXPECT_EQ(batches, static_cast<int>((c.want_v.size() + c.limit - 1) / c.limit));
  }

  // The rowid is not a column of the batch, and a column named rowid keeps its value.
  auto b = source_->ReadBatch(ctx_, "nokey", BatchOptions{.limit = 1});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->columns, (std::vector<std::string>{"rowid_txt", "rowid", "v"}));
  EXPECT_EQ(b->Row(0)[1], Value::Int(5));

  // A first read with an offset (offset segments) starts that many rows into the key order.
  auto off = source_->ReadBatch(ctx_, "comp", BatchOptions{.offset = 2, .limit = 2});
  ASSERT_TRUE(off);
  ASSERT_EQ(off->Size(), 2);
  EXPECT_EQ(off->Row(0)[2], Value::Int(2));
  EXPECT_EQ(off->Row(1)[2], Value::Int(3));
  auto off_nokey = source_->ReadBatch(ctx_, "nokey", BatchOptions{.offset = 3, .limit = 5});
  ASSERT_TRUE(off_nokey);
  ASSERT_EQ(off_nokey->Size(), 1);
  EXPECT_EQ(off_nokey->Row(0)[2], Value::Int(5));

  Exec("CREATE TABLE inf (k REAL PRIMARY KEY NOT NULL); INSERT INTO inf VALUES (1), (9e999)");
  auto inf = source_->ReadBatch(ctx_, "inf", BatchOptions{.limit = 2});
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message(), "read batch from inf: cannot continue after an infinite key value");

  auto garbage = source_->ReadBatch(ctx_, "comp", BatchOptions{.limit = 2, .after_key = std::string("[1]")});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("read batch from comp: ")) << garbage.error().message();
}

}  // namespace
}  // namespace tavrin::adapters::sqlite
