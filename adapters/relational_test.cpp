/*
 * Exercises the shared relational helpers without a database: dialects are built by hand from
 * lambdas, and where a server would answer, a lambda returns the row. Built statements are
 * compared as whole strings, so a change in spacing, quoting or clause order fails here even when
 * the SQL would mean the same. Paging tests pass the continuation key as JSON array text, the form
 * the key encoder writes, and check both the statement and the values it binds. The tests share
 * one small dialect and no mutable state.
 */
#include <gtest/gtest.h>

#include "adapters/relational.h"

namespace tavrin::adapters {
namespace {

// Only the first two members are set. With no literal writer, values are bound, and with
// expand_row_comparison false a composite key continues as a row comparison. The placeholder
// ignores its number.
Dialect Sqlite() { return Dialect{QuoteDouble, [](int) { return std::string("?"); }}; }

TEST(Batch, EstimatesItsPayloadFromASample) {
  Batch b;
  b.columns = {"id", "body", "note"};
  // With no rows there is nothing to sample, and the estimate has to come out as 0.
  EXPECT_EQ(b.EstimatedPayloadBytes(), 0u);
  for (int64_t i = 0; i < 10000; ++i) {
    auto row = b.AppendRow();
    // The ids are left out of the expected size: at 8 bytes each they would add 80,000, well past
    // the tolerance of 10,000.
    row[0] = Value::Int(i);
    row[1] = Value::MakeBytes(std::string(1000, 'x'));
    row[2] = i % 2 ? Value::MakeNull() : Value::Text("ab");
  }
  // 10,000 rows of 1,000 bytes plus a two-byte text on every other row.
  EXPECT_NEAR(static_cast<double>(b.EstimatedPayloadBytes()), 10010000.0, 10000.0);
}

TEST(Relational, PkInt64) {
  EXPECT_EQ(PkInt64(Value::Int(-5)), -5);
  EXPECT_EQ(PkInt64(Value::Uint(7)), 7);
  EXPECT_EQ(PkInt64(Value::Text("42")), 42);
  // Trailing characters fail the whole parse, so the result is 0 and not the leading 12.
  EXPECT_EQ(PkInt64(Value::MakeBytes("12x")), 0);
  // Floats are not converted even when whole; KeyRange, which reads bounds as text, does accept
  // "5.0".
  EXPECT_EQ(PkInt64(Value::Float64(3.0)), 0);
  EXPECT_EQ(PkInt64(Value::MakeNull()), 0);
}

TEST(Relational, KeysRoundTripWithTheirKinds) {
  // The values sit at the edges of the encoding: a quote that JSON must escape, bytes holding a
  // NUL (hence the explicit length 2), and the largest unsigned 64-bit integer, which no signed
  // integer or double can hold exactly.
  std::vector<Value> key = {Value::Int(5), Value::Text("a\"b"), Value::MakeBytes(std::string("\0\1", 2)),
                            Value::Uint(18446744073709551615ull), Value::Time(Timestamp(10, 5)),
                            Value::Float64(1.5), Value::Bool(true)};
  auto back = DecodeKey(EncodeKey(key));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, key);
  EXPECT_FALSE(DecodeKey("not json"));
  // Well-formed JSON with an unknown member name is refused too.
  EXPECT_FALSE(DecodeKey(R"([{"zz":1}])"));
}

TEST(Relational, PageQueries) {
  struct Case {
    std::vector<std::string> keys;
    BatchOptions opts;
    std::string want;
  };
  // pk_max_incl decides between < and <= for the upper bound; here 9 itself is excluded.
  BatchOptions range{.limit = 10, .pk_col = "id", .pk_min = 1, .pk_max = 9, .pk_max_incl = false};
  BatchOptions first{.offset = 0, .limit = 10};
  BatchOptions resumed{.offset = 30, .limit = 10};
  // Both an offset and a key are given. The key wins: the expected statement has no OFFSET 99.
  BatchOptions next{.offset = 99, .limit = 10, .after_key = R"([3,"x"])"};
  const Case cases[] = {
      {{"id"}, range, R"(SELECT * FROM "t" WHERE "id" >= 1 AND "id" < 9 ORDER BY "id" LIMIT 10)"},
      {{}, first, R"(SELECT * FROM "t" LIMIT 10 OFFSET 0)"},
      {{"a", "b"}, first, R"(SELECT * FROM "t" ORDER BY "a", "b" LIMIT 10)"},
      {{"a"}, resumed, R"(SELECT * FROM "t" ORDER BY "a" LIMIT 10 OFFSET 30)"},
      {{"a", "b"}, next, R"(SELECT * FROM "t" WHERE ("a", "b") > (?, ?) ORDER BY "a", "b" LIMIT 10)"},
  };
  for (const auto& c : cases) {
    auto q = BuildPageQuery(Sqlite(), "t", c.keys, c.opts);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->sql, c.want);
  }
  // The continuation key holds two values but the table is given one key column, so no statement
  // can be built.
  EXPECT_FALSE(BuildPageQuery(Sqlite(), "t", std::vector<std::string>{"a"}, next));  // key width mismatch
}

// Engines whose optimizer needs the continuation spelled out get one term per
// key column, with the key's values written in as literals or bound per use.
TEST(Relational, ExpandedContinuationOfCompositeKeys) {
  // The empty third member leaves the literal writer unset; the fourth turns on
  // expand_row_comparison.
  Dialect d{QuoteBacktick, [](int) { return std::string("?"); }, {}, true};
  BatchOptions next{.limit = 5, .after_key = R"([3,"x",7])"};
  const std::vector<std::string> keys = {"a", "b", "c"};
  auto q = BuildPageQuery(d, "t", keys, next);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->sql,
            "SELECT * FROM `t` WHERE (`a` > ?) OR (`a` = ? AND `b` > ?) OR (`a` = ? AND `b` = ? AND `c` > ?) "
            "ORDER BY `a`, `b`, `c` LIMIT 5");
  // Values repeat because each term binds its whole prefix again: 1 + 2 + 3 = 6 parameters for a
  // three-column key, in the order of the placeholders.
  EXPECT_EQ(q->params, (std::vector<Value>{Value::Int(3), Value::Int(3), Value::Text("x"), Value::Int(3),
                                           Value::Text("x"), Value::Int(7)}));
  // With a literal writer the same key goes into the text and nothing is bound. The stub writes
  // 's' for whatever is not an integer, so the key's "x" shows up as 's'.
  d.literal = [](const Value& v) { return v.kind() == ValueKind::kInt ? std::to_string(v.as_int()) : "'s'"; };
  q = BuildPageQuery(d, "t", keys, next);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->sql,
            "SELECT * FROM `t` WHERE (`a` > 3) OR (`a` = 3 AND `b` > 's') OR (`a` = 3 AND `b` = 's' AND `c` > 7) "
            "ORDER BY `a`, `b`, `c` LIMIT 5");
  EXPECT_TRUE(q->params.empty());
}

TEST(Relational, WriteColumnsAreEveryColumnAnyRowHolds) {
  Batch b;
  // The names are deliberately out of byte order, and no row sets the last one, so it must be
  // missing from the result.
  b.columns = {"name", "id", "email", "unused"};
  auto r0 = b.AppendRow();
  r0[0] = Value::Text("x");
  r0[1] = Value::Int(1);  // email absent in the first row
  auto r1 = b.AppendRow();
  r1[2] = Value::Text("late");
  r1[1] = Value::MakeNull();
  auto cols = WriteColumns(b);
  std::vector<std::string> names;
  for (size_t c : cols) names.push_back(b.columns[c]);
  EXPECT_EQ(names, (std::vector<std::string>{"email", "id", "name"}));
  EXPECT_TRUE(WriteColumns(Batch{}).empty());
}

TEST(Relational, ProbeStopsAtFirstFailureAndDropsAfterCreate) {
  int drops = 0;
  auto ok = [] { return Result<>{}; };
  auto bad = [] { return Result<>(Fail("denied")); };
  auto pc = ProbePermissions({ok, ok, bad, [&] { ++drops; return Result<>{}; }});
  EXPECT_TRUE(pc.can_read);
  EXPECT_TRUE(pc.can_create_table);
  EXPECT_FALSE(pc.can_write);
  EXPECT_EQ(pc.errors, std::vector<std::string>{"write check failed: denied"});
  // The write failed, but the table had been created, so the drop still ran once.
  EXPECT_EQ(drops, 1);
  pc = ProbePermissions({bad, ok, ok, [&] { ++drops; return Result<>{}; }});
  EXPECT_EQ(pc.errors, std::vector<std::string>{"read check failed: denied"});
  // A failed read stops the probe before the create, so the count stays at 1.
  EXPECT_EQ(drops, 1);
}

// Key ranges are read as text from every engine: an empty table and a bound
// that is no 64-bit integer are told apart by their error kinds.
TEST(Relational, KeyRangeBounds) {
  struct Case {
    std::optional<TextRow> row;
    std::optional<std::pair<int64_t, int64_t>> want;
    ErrorKind kind = ErrorKind::kInternal;
  };
  // Two NULLs are what MIN and MAX give over no rows; a result without a row counts as empty as
  // well. The kind is compared only in cases that expect no range.
  const Case cases[] = {
      {TextRow{"-3", "9223372036854775807"}, std::pair<int64_t, int64_t>{-3, INT64_MAX}},
      {TextRow{"5.0", "7"}, std::pair<int64_t, int64_t>{5, 7}},  // a whole float (SQLite)
      {TextRow{std::nullopt, std::nullopt}, std::nullopt, ErrorKind::kNotFound},
      {std::nullopt, std::nullopt, ErrorKind::kNotFound},
      {TextRow{"1", "18446744073709551615"}, std::nullopt, ErrorKind::kInvalid},
      {TextRow{"1.5", "2"}, std::nullopt, ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    std::string sent;
    auto range = KeyRange(Sqlite(), [&](const std::string& sql) -> Result<std::optional<TextRow>> {
      sent = sql;
      return c.row;
    }, "t", "id");
    EXPECT_EQ(sent, R"(SELECT MIN("id"), MAX("id") FROM "t")");
    if (c.want) {
      ASSERT_TRUE(range) << range.error().message();
      EXPECT_EQ(*range, *c.want);
    } else {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error().kind(), c.kind) << range.error().message();
    }
  }
}

TEST(Relational, InsertsNumberPlaceholdersAcrossRowsAndEndWithTheUpsert) {
  Dialect d = Sqlite();
  d.placeholder = [](int n) { return "$" + std::to_string(n); };
  // The stub puts a key name and the column count into its text, so the expected string shows that
  // both arguments arrive.
  d.upsert_clause = [](std::span<const std::string> cols, std::span<const std::string> key) {
    return "ON CONFLICT (" + key[0] + ") " + std::to_string(cols.size());
  };
  const std::vector<std::string> cols = {"id", "b"}, key = {"id"};
  EXPECT_EQ(InsertSql(d, "t", cols, key, 2), R"(INSERT INTO "t" ("id", "b") VALUES ($1, $2), ($3, $4) ON CONFLICT (id) 2)");
}

TEST(Relational, ChunksStopAtTheByteBudgetButTakeAtLeastOneRow) {
  Batch b;
  b.columns = {"id", "body"};
  // Counting 8 bytes for the id, the rows weigh 18, 18, 108 and 18.
  for (size_t size : {10, 10, 100, 10}) {
    auto row = b.AppendRow();
    row[0] = Value::Int(1);
    row[1] = Value::Text(std::string(size, 'x'));
  }
  const std::vector<size_t> cols = {0, 1};
  auto bytes = [](const Value& v, size_t) -> uint64_t { return v.kind() == ValueKind::kText ? v.as_text().size() : 8; };
  EXPECT_EQ(ChunkRows(b, cols, 0, 4, 50, bytes), 2u);    // 18 + 18, the third would pass 50
  EXPECT_EQ(ChunkRows(b, cols, 2, 2, 50, bytes), 1u);    // alone over the budget, still sent
  EXPECT_EQ(ChunkRows(b, cols, 0, 3, 1000, bytes), 3u);  // the placeholder bound
}

TEST(Relational, ForeignKeysGroupByNameInFirstAppearanceOrder) {
  // The two rows of fk_b are separated by fk_a, so grouping cannot rely on equal names being
  // adjacent. The last two fields are the update rule, then the delete rule.
  std::vector<ForeignKeyRow> rows = {{"fk_b", "x", "p", "a", "NO ACTION", "CASCADE"},
                                     {"fk_a", "y", "q", "b", "", ""},
                                     {"fk_b", "z", "p", "c", "", ""}};
  auto fks = GroupForeignKeys(rows);
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks[0].columns, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(fks[0].ref_columns, (std::vector<std::string>{"a", "c"}));
  // The delete rule of the first fk_b row stands although the later row has empty rules, and NO
  // ACTION is left out.
  EXPECT_EQ(ForeignKeyClause(Sqlite(), fks[0]), R"(FOREIGN KEY ("x", "z") REFERENCES "p" ("a", "c") ON DELETE CASCADE)");
}

}  // namespace
}  // namespace tavrin::adapters
