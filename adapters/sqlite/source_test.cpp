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

// Asked for rows by place, a page follows the same order, stops after the same
// row and continues after the same key as a page of values; its `where`
// selects exactly that page's rows, in order. Pages without an order (a table
// whose rowid names are all taken by columns) still come as values.
TEST_F(SourceTest, PagesByPlaceHoldTheSameRowsAsPagesOfValues) {
  Exec(R"(
    CREATE TABLE comp (a INTEGER NOT NULL, b TEXT NOT NULL, v, PRIMARY KEY (a, b));
    INSERT INTO comp VALUES (2,'b',1),(1,'z',2),(2,'a',3),(1,'a',4),(3,'a',5),(2,'c',6),(1,'m',7);
    CREATE TABLE alias (id INTEGER PRIMARY KEY, v);
    INSERT INTO alias VALUES (10,1),(-5,2),(7,3),(3,4),(8,5);
    CREATE TABLE days (day date PRIMARY KEY NOT NULL, v) WITHOUT ROWID;
    INSERT INTO days VALUES ('2024-01-03',1),('2024-01-01',2),('2024-01-02',3),('2024-01-05',4);
    CREATE TABLE nokey (t TEXT, v);
    INSERT INTO nokey VALUES ('x',1),('y',2),('z',3),('w',4),('q',5);
    DELETE FROM nokey WHERE v = 2;
    CREATE TABLE shadowed (rowid, _rowid_, oid, v);
    INSERT INTO shadowed VALUES (1,1,1,1),(2,2,2,2);
  )");
  // The values of the rows `where` selects, by running it on the file.
  auto selected = [&](const WireRows& w) {
    Pool pool(path_);
    auto lease = pool.Acquire(ctx_);
    EXPECT_TRUE(lease);
    auto stmt = (*lease)->Prepare("SELECT v FROM " + w.table + " " + w.where);
    EXPECT_TRUE(stmt) << stmt.error().message();
    std::vector<std::string> scratch(w.params.size());
    for (size_t i = 0; i < w.params.size(); ++i) EXPECT_TRUE(bindValue(*stmt, int(i + 1), w.params[i], scratch[i]));
    std::vector<Value> out;
    while (*stmt->Step()) out.push_back(Value::Int(stmt->ColumnInt64(0)));
    return out;
  };
  struct Case {
    std::string table;
    BatchOptions first;
  };
  const Case cases[] = {
      {"comp", {.limit = 3}},
      {"comp", {.offset = 2, .limit = 2}},  // a first read with an offset
      {"alias", {.limit = 2}},
      {"alias", {.limit = 2, .pk_col = "id", .pk_min = -5, .pk_max = 8}},  // a range read
      {"days", {.limit = 3}},
      {"nokey", {.limit = 2}},
      {"nokey", {.offset = 1, .limit = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " offset " + std::to_string(c.first.offset) + " " + c.first.pk_col);
    BatchOptions by_value = c.first, by_place = c.first;
    by_place.wire_encoding = kSqliteRows;
    for (int page = 0; page < 10; ++page) {
      auto want = source_->ReadBatch(ctx_, c.table, by_value);
      auto got = source_->ReadBatch(ctx_, c.table, by_place);
      ASSERT_TRUE(want && got) << (want ? got.error().message() : want.error().message());
      ASSERT_EQ(got->Size(), want->Size());
      if (want->Size() == 0) break;
      ASSERT_TRUE(got->wire);
      EXPECT_TRUE(got->values.empty());
      EXPECT_EQ(got->columns, want->columns);
      EXPECT_EQ(got->last_key, want->last_key);
      EXPECT_EQ(got->last_int_key, want->last_int_key);
      EXPECT_EQ(got->wire->file, path_);
      std::vector<Value> v;
      for (int64_t i = 0; i < want->Size(); ++i) v.push_back(want->Row(i).back());
      EXPECT_EQ(selected(*got->wire), v);
      if (!c.first.pk_col.empty()) {
        by_value.pk_min = by_place.pk_min = want->last_int_key + 1;
      } else {
        by_value.after_key = want->last_key;
        by_place.after_key = got->last_key;
      }
    }
  }
  auto values = source_->ReadBatch(ctx_, "shadowed", BatchOptions{.limit = 5, .wire_encoding = std::string(kSqliteRows)});
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_FALSE(values->wire);
  EXPECT_EQ(values->Size(), 2);
}

}  // namespace
}  // namespace tavrin::adapters::sqlite
