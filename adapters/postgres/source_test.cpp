#include "adapters/postgres/source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <set>

#include "adapters/postgres/codec.h"
#include "adapters/postgres/copy_binary.h"
#include "adapters/postgres/test_fixture.h"

namespace tavrin::adapters::postgres {
namespace {

using SourceTest = PgTest;

// Every column type of the decoding table, with ordinary and edge values.
constexpr const char* kValuesTable = R"(
  CREATE TABLE vals (
    id int PRIMARY KEY, b boolean, raw bytea, ch "char", t text, c char(3), vc varchar(20),
    si smallint, i int, bi bigint, r real, d double precision,
    dt date, ts timestamp, tstz timestamptz, tm time, tmtz timetz,
    num numeric(14,3), js json, jsb jsonb, u uuid, arr int[], tarr text[], iv interval, ip inet);
  INSERT INTO vals VALUES
    (1, true, '\x00ff5c0a'::bytea, 'x', 'plain', 'ab', 'vär',
     -32768, 2147483647, -9223372036854775808, 1.25, 0.1,
     '2024-02-29', '2024-02-29 13:14:15.123456', '2024-02-29 13:14:15.5+05:30', '13:14:15.25', '13:14:15+02',
     12.5, '{"a": [1, 2]}', '{"b": {"c": null}}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
     '{1,2,NULL}', '{"x y","q\"uote"}', '1 day 02:03:04', '192.168.0.1/24'),
    (2, false, '', '', E'tab\there\nnew\\line\r', '', '',
     0, 0, 0, 'NaN', '-Infinity',
     '0044-03-15 BC', 'infinity', '-infinity', '00:00:00', '00:00:00-00:30',
     -0.001, '[]', '"s"', '00000000-0000-0000-0000-000000000000', '{}', '{}', '-1 mons', '::1'),
    (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)";

// The rows of a table as the server prints them, for comparing copies.
std::vector<std::string> rowsAsText(const clients::postgres::testing::TestDatabase& db, const std::string& table) {
  return db.Column("SELECT v::text FROM " + table + " v ORDER BY 1");
}

TEST_F(SourceTest, DecodesEachColumnTypeAndWritesItBackUnchanged) {
  db().Exec("SET TIME ZONE 'UTC'");
  db().Exec(std::string("ALTER DATABASE ") + db().name() + " SET TimeZone = 'Europe/Berlin'");
  db().Exec(kValuesTable);
  // A new connection sees the database's time zone.
  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config_));
  BatchOptions opts;
  opts.limit = 10;
  auto batch = source->ReadBatch(ctx_, "vals", opts);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->Size(), 3);
  auto col = [&](int row, const char* name) { return batch->Row(row)[batch->ColumnIndex(name)]; };

  EXPECT_EQ(col(0, "b"), Value::Bool(true));
  EXPECT_EQ(col(0, "raw"), Value::MakeBytes(std::string("\0\xff\\\n", 4)));
  EXPECT_EQ(col(0, "ch"), Value::Text("x"));
  EXPECT_EQ(col(0, "c"), Value::Text("ab "));
  EXPECT_EQ(col(0, "vc"), Value::Text("vär"));
  EXPECT_EQ(col(0, "si"), Value::Int(-32768));
  EXPECT_EQ(col(0, "bi"), Value::Int(INT64_MIN));
  EXPECT_EQ(col(0, "r"), Value::Float64(1.25));
  EXPECT_EQ(col(0, "d"), Value::Float64(0.1));
  EXPECT_EQ(col(0, "dt"), Value::Time(Timestamp(1709164800, 0)));
  EXPECT_EQ(col(0, "ts"), Value::Time(Timestamp(1709212455, 123456000)));
  ASSERT_EQ(col(0, "tstz").kind(), ValueKind::kTimestamp);
  EXPECT_EQ(col(0, "tstz").as_time(), Timestamp(1709212455 - 19800, 500000000));
  EXPECT_EQ(col(0, "tstz").as_time().offset(), 3600);  // Europe/Berlin in winter
  ASSERT_EQ(col(0, "tm").kind(), ValueKind::kTimestamp);
  EXPECT_EQ(col(0, "tm").as_time().Civil().year, 0);
  EXPECT_EQ(col(0, "tmtz").as_time().offset(), 7200);
  EXPECT_EQ(col(0, "num"), Value::Text("12.500"));
  EXPECT_EQ(col(0, "js"), Value::Text("{\"a\": [1, 2]}"));
  EXPECT_EQ(col(0, "jsb"), Value::Text("{\"b\": {\"c\": null}}"));
  EXPECT_EQ(col(0, "u"), Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"));
  EXPECT_EQ(col(0, "arr"), Value::Text("{1,2,NULL}"));
  EXPECT_EQ(col(0, "iv"), Value::Text("1 day 02:03:04"));
  EXPECT_EQ(col(1, "raw"), Value::MakeBytes(""));
  EXPECT_EQ(col(1, "t"), Value::Text("tab\there\nnew\\line\r"));
  EXPECT_EQ(col(1, "ts"), Value::Text("infinity"));
  EXPECT_EQ(col(1, "tstz"), Value::Text("-infinity"));
  EXPECT_EQ(col(1, "dt").as_time().Civil().year, -43);
  EXPECT_EQ(col(2, "b"), Value::MakeNull());
  EXPECT_EQ(batch->last_key, "[3]");

  // Written back through both write paths, every value arrives unchanged.
  const auto expected = rowsAsText(db(), "vals");
  ASSERT_EQ(expected.size(), 3u);
  auto schema = source->GetSchema(ctx_, "vals");
  ASSERT_TRUE(schema);
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "upsert");
    auto target = NewTarget();
    ASSERT_TRUE(target->Connect(ctx_, config_));
    if (copy) dynamic_cast<BulkCopySwitch&>(*target).EnableCopy();
    TableSchema out = *schema;
    out.name = copy ? "vals_copy" : "vals_upsert";
    auto created = target->CreateTable(ctx_, out);
    ASSERT_TRUE(created) << created.error().message();
    // A stored row under a key of the batch makes the default path upsert.
    if (!copy) db().Exec("INSERT INTO vals_upsert (id, t) VALUES (2, 'stale')");
    auto written = target->WriteBatch(ctx_, out.name, *batch);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(rowsAsText(db(), out.name), expected);
    (void)target->Close();
  }
  (void)source->Close();
}

bool sameValue(const Value& a, const Value& b) {
  if (a.kind() == ValueKind::kFloat64 && b.kind() == ValueKind::kFloat64 && std::isnan(a.as_float64()))
    return std::isnan(b.as_float64());
  return a == b;
}

// Each binary-readable type decodes from the binary form to the value its text
// form decodes to, edge values included.
TEST_F(SourceTest, BinaryValuesDecodeAsTheirTextDoes) {
  auto conn = clients::postgres::Conn::Open(ctx_, db().url());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Exec(std::string(kSessionSetup) + "; SET TimeZone = 'UTC'"));
  const std::string select = R"(SELECT true, false, '\x00ff5c'::bytea, ''::bytea, 'ab'::char(4), 'vär'::varchar(9), ''::text,
    '-32768'::smallint, 2147483647::int, (-9223372036854775807 - 1)::bigint,
    1.1::real, 'NaN'::real, 3.4028235e38::real, 1e-40::real, '-Infinity'::float8, 0.1::float8, 5e-324::float8,
    12.500::numeric(14,3), -0.001::numeric, 0::numeric, 0.00::numeric, 'NaN'::numeric, 'Infinity'::numeric,
    10000::numeric, 0.00001::numeric, -123456789012345678901234567890.000000000000000000001::numeric,
    '2024-02-29'::date, '0044-03-15 BC'::date, '12345-01-01'::date, 'infinity'::date, '-infinity'::date,
    '2024-02-29 13:14:15.123456'::timestamp, '1999-12-31 23:59:59.999999'::timestamp, '0001-01-01 BC'::timestamp,
    '12345-06-07 01:02:03.5'::timestamp, '-infinity'::timestamp, '2024-02-29 13:14:15.5+05:30'::timestamptz,
    '{"a": [1, 2]}'::json, '{"b": {"c": null}}'::jsonb, 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid)";
  auto text = (*conn)->QueryRaw(select, {});
  auto binary = (*conn)->QueryRaw(select, {}, true);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(binary) << binary.error().message();
  ASSERT_EQ(text->ColumnCount(), binary->ColumnCount());
  for (int c = 0; c < text->ColumnCount(); ++c) {
    const Oid type = text->ColumnType(c);
    SCOPED_TRACE(::testing::Message() << "column " << c + 1 << ": " << text->Get(0, c));
    ASSERT_TRUE(binaryReadable(type, true));
    const Value want = decodeValue(codecFor(type), text->Get(0, c));
    const Value got = decodeBinaryValue(type, binary->Get(0, c));
    EXPECT_TRUE(sameValue(got, want)) << "kinds " << static_cast<int>(got.kind()) << " " << static_cast<int>(want.kind());
  }
  EXPECT_FALSE(binaryReadable(1184, false));  // timestamptz outside a UTC session
  EXPECT_EQ(tidText(std::string("\0\0\1\0\0\x2a", 6)), "(256,42)");
}

// The values of a page: its own, or those its wire rows decode to.
std::vector<Value> pageValues(const Batch& batch) {
  if (!batch.wire) return batch.values;
  std::vector<Value> out;
  EXPECT_EQ(batch.wire->encoding, kPostgresBinary);
  EXPECT_TRUE(batch.values.empty());
  EXPECT_TRUE(decodeBinaryRows(batch.wire->blocks, batch.wire->types, batch.rows, out));
  return out;
}

// A table whose columns can all be read in binary is read so after its first
// page, by key and by offset, into the same values as in one text page; asked
// for wire rows, those pages come as the binary rows, which decode to the same
// values and continue after the same row.
TEST_F(SourceTest, LaterPagesReadInBinaryHoldTheSameValues) {
  db().Exec(R"(
    CREATE TABLE bk (id bigint PRIMARY KEY, r real, n numeric, ts timestamp, u uuid, raw bytea, t text);
    INSERT INTO bk SELECT g, g / 3.0, g / 7.0, TIMESTAMP '2024-01-01' + g * interval '1.5 second', md5(g::text)::uuid,
      decode(md5(g::text), 'hex'), CASE WHEN g % 4 = 0 THEN NULL ELSE 'row ' || g END FROM generate_series(1, 30) g;
    CREATE TABLE bo AS SELECT * FROM bk;
  )");
  for (const bool wire : {false, true})
  for (const char* table : {"bk", "bo"}) {
    SCOPED_TRACE(::testing::Message() << table << (wire ? " as wire rows" : ""));
    BatchOptions all;
    all.limit = 100;
    auto whole = NewSource();
    ASSERT_TRUE(whole->Connect(ctx_, config_));
    auto expected = whole->ReadBatch(ctx_, table, all);
    ASSERT_TRUE(expected) << expected.error().message();
    ASSERT_EQ(expected->Size(), 30);
    auto source = NewSource();
    ASSERT_TRUE(source->Connect(ctx_, config_));
    BatchOptions opts;
    opts.limit = 7;
    if (wire) opts.wire_encoding = kPostgresBinary;
    int64_t row = 0;
    int wire_pages = 0;
    for (int page = 0; page < 10; ++page) {
      auto batch = source->ReadBatch(ctx_, table, opts);
      ASSERT_TRUE(batch) << batch.error().message();
      if (batch->Size() == 0) break;
      ASSERT_EQ(batch->columns, expected->columns);
      // The first page is read as text, and so comes as values.
      EXPECT_EQ(batch->wire != nullptr, wire && page > 0);
      wire_pages += batch->wire ? 1 : 0;
      const std::vector<Value> values = pageValues(*batch);
      ASSERT_EQ(values.size(), static_cast<size_t>(batch->Size()) * batch->width());
      for (int64_t i = 0; i < batch->Size(); ++i, ++row)
        for (size_t c = 0; c < batch->columns.size(); ++c)
          EXPECT_TRUE(sameValue(values[i * batch->width() + c], expected->Row(row)[c]))
              << "row " << row << " " << batch->columns[c];
      EXPECT_EQ(batch->last_key.empty(), std::string(table) == "bo");
      opts.after_key = batch->last_key;
      opts.offset += batch->Size();
    }
    EXPECT_EQ(row, 30);
    EXPECT_EQ(wire_pages, wire ? 4 : 0);
    (void)whole->Close();
    (void)source->Close();
  }
}

TEST_F(SourceTest, PagesByCompositeKeyInKeyOrder) {
  // The key's order (b, a) differs from the column order.
  db().Exec(R"(
    CREATE TABLE k (a int, b text, v int, PRIMARY KEY (b, a));
    INSERT INTO k SELECT g % 10, 'n' || (g % 7), g FROM generate_series(1, 70) g;
  )");
  std::vector<std::pair<std::string, int64_t>> seen;
  BatchOptions opts;
  opts.limit = 8;
  int batches = 0;
  while (true) {
    ASSERT_LT(++batches, 100);
    auto batch = source_->ReadBatch(ctx_, "k", opts);
    ASSERT_TRUE(batch) << batch.error().message();
    if (batch->Size() == 0) break;
    ASSERT_FALSE(batch->last_key.empty());
    for (int64_t r = 0; r < batch->Size(); ++r)
      seen.emplace_back(batch->Row(r)[batch->ColumnIndex("b")].as_text(),
                        batch->Row(r)[batch->ColumnIndex("a")].as_int());
    opts.after_key = batch->last_key;
    opts.offset = 12345;  // ignored once a key is given
  }
  ASSERT_EQ(seen.size(), 70u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 70u);

  // A fresh source resumes after a stored key.
  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config_));
  BatchOptions resume;
  resume.limit = 100;
  resume.after_key = R"(["n3",5])";
  auto rest = source->ReadBatch(ctx_, "k", resume);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->Size(), static_cast<int64_t>(seen.end() - std::upper_bound(seen.begin(), seen.end(),
                                                                             std::pair<std::string, int64_t>{"n3", 5})));
  (void)source->Close();
}

TEST_F(SourceTest, PagesByKeysOfEveryKind) {
  db().Exec(R"(
    CREATE TABLE kinds (d date, ts timestamptz, u uuid, n numeric, raw bytea, t time,
                        PRIMARY KEY (d, ts, u, n, raw, t));
    INSERT INTO kinds SELECT DATE '2024-01-01' + (g % 2), TIMESTAMPTZ '2024-01-01 00:00:00.5+00' + (g % 3) * interval '1 hour',
      md5(g::text)::uuid, g / 4.0, decode(lpad(to_hex(g % 5), 2, '0'), 'hex'), TIME '10:00:00' + g * interval '1 second'
    FROM generate_series(1, 40) g;
  )");
  BatchOptions opts;
  opts.limit = 3;
  int64_t total = 0;
  for (int i = 0; i < 100; ++i) {
    auto batch = source_->ReadBatch(ctx_, "kinds", opts);
    ASSERT_TRUE(batch) << batch.error().message();
    if (batch->Size() == 0) break;
    total += batch->Size();
    opts.after_key = batch->last_key;
  }
  EXPECT_EQ(total, 40);
}

TEST_F(SourceTest, ReadsTablesWithoutKeyByOffsetAndKeyRanges) {
  db().Exec(R"(
    CREATE TABLE nokey (v int);
    INSERT INTO nokey SELECT g FROM generate_series(1, 45) g;
    CREATE TABLE ranged (id bigint PRIMARY KEY, v text);
    INSERT INTO ranged SELECT g, 'v' || g FROM generate_series(1, 30) g;
    CREATE TABLE "Empty Table" (id int PRIMARY KEY);
  )");
  std::set<int64_t> seen;
  BatchOptions opts;
  opts.limit = 10;
  for (opts.offset = 0; opts.offset < 100; opts.offset += 10) {
    auto batch = source_->ReadBatch(ctx_, "nokey", opts);
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_TRUE(batch->last_key.empty());
    if (batch->Size() == 0) break;
    for (int64_t r = 0; r < batch->Size(); ++r) seen.insert(batch->Row(r)[0].as_int());
  }
  EXPECT_EQ(seen.size(), 45u);

  // Pages that continue where the last one ended follow the rows' positions;
  // with rows deleted and moved by updates, every row still comes once, in the
  // order of a whole scan, and a read that jumps counts from the start.
  db().Exec(R"(
    CREATE TABLE holes (v int, pad text);
    INSERT INTO holes SELECT g, repeat('p', 300) FROM generate_series(1, 400) g;
    DELETE FROM holes WHERE v % 7 = 0;
    UPDATE holes SET pad = 'moved' WHERE v % 11 = 0;
    CREATE VIEW holes_view AS SELECT v FROM holes WHERE v > 100;
  )");
  for (const char* table : {"holes", "holes_view"}) {
    SCOPED_TRACE(table);
    std::vector<std::string> order;
    BatchOptions pages;
    pages.limit = 25;
    for (int n = 0; n < 40; ++n, pages.offset += 25) {
      auto batch = source_->ReadBatch(ctx_, table, pages);
      ASSERT_TRUE(batch) << batch.error().message();
      ASSERT_EQ(batch->columns.size(), std::string(table) == "holes" ? 2u : 1u);
      if (batch->Size() == 0) break;
      for (int64_t r = 0; r < batch->Size(); ++r) order.push_back(std::to_string(batch->Row(r)[0].as_int()));
    }
    EXPECT_EQ(order, db().Column(fmt::format("SELECT v::text FROM {}", table)));
  }
  BatchOptions jump;
  jump.limit = 5;
  jump.offset = 100;
  auto jumped_rows = source_->ReadBatch(ctx_, "holes", jump);
  ASSERT_TRUE(jumped_rows);
  auto expected = db().Column("SELECT v::text FROM holes LIMIT 5 OFFSET 100");
  ASSERT_EQ(jumped_rows->Size(), 5);
  for (int64_t r = 0; r < 5; ++r) EXPECT_EQ(std::to_string(jumped_rows->Row(r)[0].as_int()), expected[r]);

  BatchOptions range;
  range.pk_col = "id";
  range.pk_min = 10;
  range.pk_max = 20;
  range.limit = 100;
  auto excl = source_->ReadBatch(ctx_, "ranged", range);
  ASSERT_TRUE(excl);
  EXPECT_EQ(excl->Size(), 10);
  EXPECT_EQ(excl->last_int_key, 19);
  EXPECT_TRUE(excl->last_key.empty());
  range.pk_max_incl = true;
  auto incl = source_->ReadBatch(ctx_, "ranged", range);
  ASSERT_TRUE(incl);
  EXPECT_EQ(incl->last_int_key, 20);

  // Each read starts at the offset it asks for, whatever was read before.
  BatchOptions by_offset;
  by_offset.limit = 10;
  ASSERT_TRUE(source_->ReadBatch(ctx_, "ranged", by_offset));
  by_offset.offset = 20;
  auto jumped = source_->ReadBatch(ctx_, "ranged", by_offset);
  ASSERT_TRUE(jumped);
  ASSERT_EQ(jumped->Size(), 10);
  EXPECT_EQ(jumped->Row(0)[0], Value::Int(21));
  by_offset.offset = 10;
  auto skipped = source_->ReadBatch(ctx_, "ranged", by_offset);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Row(0)[0], Value::Int(11));

  auto pk_range = source_->GetPKRange(ctx_, "ranged", "id");
  ASSERT_TRUE(pk_range) << pk_range.error().message();
  EXPECT_EQ(*pk_range, (std::pair<int64_t, int64_t>{1, 30}));
  auto empty = source_->GetPKRange(ctx_, "Empty Table", "id");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "table Empty Table is empty");
  auto text_key = source_->GetPKRange(ctx_, "ranged", "v");
  ASSERT_FALSE(text_key);
  EXPECT_TRUE(text_key.error().message().starts_with("pk range(ranged.v): ")) << text_key.error().message();

  auto count = source_->GetRowCount(ctx_, "nokey");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 45);
  auto missing = source_->GetRowCount(ctx_, "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("count(missing): ")) << missing.error().message();
  auto read_missing = source_->ReadBatch(ctx_, "missing", opts);
  ASSERT_FALSE(read_missing);
  EXPECT_TRUE(read_missing.error().message().starts_with("read batch from missing: "));
}

TEST_F(SourceTest, PagesByTextKeysHoldingQuotesBackslashesAndControlCharacters) {
  db().Exec(R"(
    CREATE TABLE esc (k text PRIMARY KEY, v text, raw bytea, n int);
    INSERT INTO esc
    SELECT k, CASE WHEN i % 3 = 0 THEN NULL ELSE E'v\t\\N\n' || k END,
           CASE WHEN i % 4 = 0 THEN NULL ELSE convert_to(k || E'\\', 'UTF8') END,
           CASE WHEN i % 2 = 0 THEN NULL ELSE i END
    FROM unnest(ARRAY['it''s', E'back\\slash', E'tab\there', E'new\nline', E'cr\rret', '"dq"', E'\\x41',
                      E'\\N', '', ' ', E'\\', E'\\\\', 'x''); DROP TABLE esc; --', '$1', E'\b\f\013', 'end'])
         WITH ORDINALITY AS t(k, i);
  )");
  // One column of every row, rendered as the server's Column helper renders it.
  auto render = [](const Value& v) -> std::string {
    if (v.is_null()) return "<null>";
    if (v.kind() == ValueKind::kInt) return std::to_string(v.as_int());
    return v.as_string_like();
  };
  // Small pages are read with one query each; a large one through a cursor in chunks.
  for (int64_t limit : {3, 5000}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> k, v, raw, n;
    BatchOptions opts;
    opts.limit = limit;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 20);
      auto batch = source_->ReadBatch(ctx_, "esc", opts);
      ASSERT_TRUE(batch) << batch.error().message();
      if (batch->Size() == 0) break;
      for (int64_t r = 0; r < batch->Size(); ++r) {
        auto row = batch->Row(r);
        k.push_back(render(row[0]));
        v.push_back(render(row[1]));
        raw.push_back(render(row[2]));
        n.push_back(render(row[3]));
      }
      opts.after_key = batch->last_key;
    }
    // Every row once, in key order, with its values unchanged.
    EXPECT_EQ(k, db().Column("SELECT k FROM esc ORDER BY k"));
    EXPECT_EQ(v, db().Column("SELECT v FROM esc ORDER BY k"));
    EXPECT_EQ(raw, db().Column("SELECT convert_from(raw, 'UTF8') FROM esc ORDER BY k"));
    EXPECT_EQ(n, db().Column("SELECT n::text FROM esc ORDER BY k"));
    EXPECT_EQ(k.size(), 16u);
  }
}

// A page sent ahead is collected by the read that asks for it, by key and by
// offset alike. One sent by a call whose context then ended is read again by
// the next call, and pages sent ahead but never asked for are given up on
// Close.
TEST_F(SourceTest, PagesSentAheadReadLikeFreshOnes) {
  db().Exec(R"(
    CREATE TABLE keyed (id int PRIMARY KEY, v text);
    INSERT INTO keyed SELECT g * 2, 'v' || g FROM generate_series(1, 30) g;
    CREATE TABLE heap (v int);
    INSERT INTO heap SELECT generate_series(1, 30);
  )");
  auto* ahead = source_->Capabilities().read_ahead;
  ASSERT_NE(ahead, nullptr);
  BatchOptions opts{.limit = 10};
  auto first = source_->ReadBatch(ctx_, "keyed", opts);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->rows, 10);
  // A page is sent ahead once its rows are known to fit one plain query.
  ASSERT_GT(first->widest_row, 0);
  opts.row_bytes = first->widest_row;
  opts.after_key = first->last_key;
  ahead->SendAhead(ctx_, "keyed", opts);
  auto second = source_->ReadBatch(ctx_, "keyed", opts);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Row(0)[0], Value::Int(22));
  auto [gone, cancel] = Context::WithCancel(ctx_);
  opts.after_key = second->last_key;
  ahead->SendAhead(gone, "keyed", opts);
  cancel();
  auto third = source_->ReadBatch(ctx_, "keyed", opts);  // read again, on a live context
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_EQ(third->rows, 10);
  EXPECT_EQ(third->Row(0)[0], Value::Int(42));
  EXPECT_EQ(third->Row(9)[0], Value::Int(60));

  // By offset, continuing after the last row's position.
  std::set<int64_t> seen;
  BatchOptions by_offset{.limit = 7};
  for (int pages = 0; pages < 10; ++pages) {
    auto b = source_->ReadBatch(ctx_, "heap", by_offset);
    ASSERT_TRUE(b) << b.error().message();
    if (b->rows == 0) break;
    for (int64_t r = 0; r < b->rows; ++r) seen.insert(b->Row(r)[0].as_int());
    by_offset.offset += b->rows;
    by_offset.row_bytes = b->widest_row;
    ahead->SendAhead(ctx_, "heap", by_offset);
  }
  EXPECT_EQ(seen.size(), 30u);

  // A page sent ahead and never collected: Close gives it up, and no
  // connection of the adapters is left on the server.
  ahead->SendAhead(ctx_, "keyed", BatchOptions{.limit = 5, .row_bytes = first->widest_row});
  ASSERT_TRUE(source_->Close());
  ASSERT_TRUE(target_->Close());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db().Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "pid <> pg_backend_pid() AND backend_type = 'client backend'") != "0")
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a connection of the closed source stayed";
}

// Many tables counted in a few statements, names of every shape; a statement
// that fails leaves its tables out for the caller to count alone.
TEST_F(SourceTest, CountsManyTablesAtOnce) {
  db().Exec(R"(
    CREATE SCHEMA side;
    CREATE TABLE side."Odd ""Name""" (v int);
    INSERT INTO side."Odd ""Name""" SELECT generate_series(1, 3);
  )");
  std::vector<std::string> tables = {"side.Odd \"Name\""};
  for (int i = 0; i < 150; ++i) {
    db().Exec(fmt::format("CREATE TABLE t{0} (v int); INSERT INTO t{0} SELECT generate_series(1, {0})", i));
    tables.push_back(fmt::format("t{}", i));
  }
  auto* counter = dynamic_cast<TableCounter*>(source_.get());
  ASSERT_NE(counter, nullptr);
  auto counts = counter->CountTables(ctx_, tables);
  ASSERT_EQ(counts.size(), tables.size());
  EXPECT_EQ(counts["side.Odd \"Name\""], 3);
  EXPECT_EQ(counts["t0"], 0);
  EXPECT_EQ(counts["t149"], 149);

  tables.insert(tables.begin() + 120, "missing");  // in the second statement
  counts = counter->CountTables(ctx_, tables);
  EXPECT_EQ(counts.size(), 100u);
  EXPECT_EQ(counts.count("t140"), 0u);
  EXPECT_EQ(counts["t50"], 50);
}

TEST_F(SourceTest, CancellingAPageReadStopsItPromptly) {
  // The page stalls on the server part-way: the rows after the first 1500
  // wait a minute each, so earlier chunks have been read and decoded.
  db().Exec(R"(
    CREATE FUNCTION stall(g int) RETURNS int LANGUAGE sql AS
      $$ SELECT CASE WHEN g > 1500 THEN (SELECT g FROM pg_sleep(60)) ELSE g END $$;
    CREATE VIEW slow AS SELECT stall(g) AS v FROM generate_series(1, 3000) g;
    CREATE TABLE fine (id int PRIMARY KEY);
    INSERT INTO fine SELECT generate_series(1, 5);
  )");
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  auto read = std::async(std::launch::async, [&, ctx = ctx] {
    BatchOptions opts;
    opts.limit = 3000;
    return source_->ReadBatch(ctx, "slow", opts);
  });
  // Waits until the server is stuck on the stalling rows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db().Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event = 'PgSleep' AND query LIKE 'FETCH%'") !=
         "1") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the read never reached the stalling rows";
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  }
  cancel();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto batch = read.get();
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().cancelled()) << batch.error().message();
  // The source reads on, and nothing is left running or holding a transaction.
  BatchOptions opts;
  opts.limit = 10;
  auto next = source_->ReadBatch(ctx_, "fine", opts);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Size(), 5);
  while (db().Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "(wait_event = 'PgSleep' OR state LIKE 'idle in transaction%')") != "0")
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a cancelled read left its statement or transaction";
}

}  // namespace
}  // namespace tavrin::adapters::postgres
