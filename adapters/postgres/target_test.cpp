#include "adapters/postgres/target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "adapters/postgres/test_fixture.h"

namespace tavrin::adapters::postgres {
namespace {

using TargetTest = PgTest;

Batch makeBatch(std::vector<std::string> columns, const std::vector<std::vector<Value>>& rows) {
  Batch b;
  b.columns = std::move(columns);
  for (const auto& row : rows) {
    auto out = b.AppendRow();
    for (size_t i = 0; i < row.size(); ++i) out[i] = row[i];
  }
  return b;
}

ColumnDef col(std::string name, std::string type, bool key = false, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.primary_key = key;
  c.nullable = nullable && !key;
  return c;
}

TEST_F(TargetTest, UpsertIsIdempotentWithAKeyAndAppendsWithout) {
  TableSchema keyed{"keyed", {col("id", "int(11)", true), col("name", "varchar(20)"), col("email", "text")}};
  TableSchema loose{"loose", {col("id", "INTEGER"), col("name", "TEXT")}};
  ASSERT_TRUE(target_->CreateTable(ctx_, keyed));
  ASSERT_TRUE(target_->CreateTable(ctx_, loose));
  Batch batch = makeBatch({"id", "name", "email"}, {{Value::Int(1), Value::Text("a"), Value::Text("a@x")},
                                                    {Value::Int(2), Value::Text("b"), Value::MakeNull()}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(target_->WriteBatch(ctx_, "keyed", batch));
    auto r = target_->WriteBatch(ctx_, "loose", makeBatch({"id", "name"}, {{Value::Int(1), Value::Text("a")}}));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(db().Column("SELECT id || ':' || name || ':' || coalesce(email, '-') FROM keyed ORDER BY id"),
            (std::vector<std::string>{"1:a:a@x", "2:b:-"}));
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM loose"), "2");

  // A changed row replaces the stored one; a batch of key columns only inserts nothing twice.
  ASSERT_TRUE(target_->WriteBatch(ctx_, "keyed", makeBatch({"id", "name"}, {{Value::Int(1), Value::Text("z")}})));
  EXPECT_EQ(db().Scalar("SELECT name || ':' || email FROM keyed WHERE id = 1"), "z:a@x");
  ASSERT_TRUE(target_->WriteBatch(ctx_, "keyed", makeBatch({"id"}, {{Value::Int(1)}, {Value::Int(3)}})));
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM keyed"), "3");

  // A table written without CreateTable is looked up in the target's catalog.
  db().Exec("CREATE TABLE \"Existing\" (\"Id\" int PRIMARY KEY, v text)");
  auto r = target_->WriteBatch(ctx_, "Existing", makeBatch({"Id", "v"}, {{Value::Int(1), Value::Text("x")}}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(target_->WriteBatch(ctx_, "Existing", makeBatch({"Id", "v"}, {{Value::Int(1), Value::Text("y")}})));
  EXPECT_EQ(db().Scalar("SELECT v FROM \"Existing\""), "y");

  // From the second such table on, the whole catalog is read at once; each
  // table still gets its own key and column types (a bytea column takes the
  // bytes, not their text), in public and in another schema.
  db().Exec("CREATE SCHEMA side");
  db().Exec("CREATE TABLE blobs (k text, n int, b bytea, PRIMARY KEY (k, n))");
  db().Exec("CREATE TABLE side.blobs (id int PRIMARY KEY, b bytea)");
  for (const char* v : {"ab", "cd"}) {
    r = target_->WriteBatch(ctx_, "blobs", makeBatch({"k", "n", "b"}, {{Value::Text("x"), Value::Int(1), Value::MakeBytes(v)}}));
    ASSERT_TRUE(r) << r.error().message();
    r = target_->WriteBatch(ctx_, "side.blobs", makeBatch({"id", "b"}, {{Value::Int(1), Value::MakeBytes(v)}}));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(db().Scalar("SELECT string_agg(encode(b, 'escape'), ',') FROM blobs"), "cd");
  EXPECT_EQ(db().Scalar("SELECT string_agg(encode(b, 'escape'), ',') FROM side.blobs"), "cd");
}

// A table of another schema is created in that schema (made when missing) and
// written, counted, indexed, constrained and emptied there.
TEST_F(TargetTest, TablesOfOtherSchemasLiveInTheirSchema) {
  db().Exec("CREATE TABLE orders (id int PRIMARY KEY)");
  TableSchema regions{"geo.regions", {col("code", "text", true)}};
  TableSchema orders{"sales.orders", {col("id", "serial", true), col("region", "text"), col("total", "numeric")}};
  orders.columns[0].auto_increment = true;
  ASSERT_TRUE(target_->CreateTable(ctx_, regions));
  auto created = target_->CreateTable(ctx_, orders);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(target_->WriteBatch(ctx_, "geo.regions", makeBatch({"code"}, {{Value::Text("eu")}})));
  auto written = target_->WriteBatch(ctx_, "sales.orders",
                                     makeBatch({"id", "region", "total"}, {{Value::Int(5), Value::Text("eu"), Value::Int(3)}}));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM sales.orders"), "1");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM orders"), "0");

  auto indexed = target_->CreateIndexes(ctx_, "sales.orders", {{.name = "orders_region", .columns = {"region"}}});
  ASSERT_TRUE(indexed) << indexed.error().message();
  auto constrained = target_->CreateConstraints(
      ctx_, "sales.orders",
      {{.name = "orders_region_fk", .columns = {"region"}, .ref_table = "geo.regions", .ref_columns = {"code"}}},
      {{.name = "orders_total_check", .expression = "(total >= 0)"}});
  ASSERT_TRUE(constrained) << constrained.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM pg_constraint WHERE conrelid = 'sales.orders'::regclass AND contype IN ('f', 'c')"),
            "2");
  EXPECT_EQ(db().Scalar("SELECT schemaname FROM pg_indexes WHERE indexname = 'orders_region'"), "sales");

  auto* counters = dynamic_cast<KeyCounters*>(target_.get());
  ASSERT_NE(counters, nullptr);
  auto set = counters->SetCountersPastKeys(ctx_, "sales.orders");
  ASSERT_TRUE(set) << set.error().message();
  db().Exec("INSERT INTO sales.orders (region, total) VALUES ('eu', 1)");
  EXPECT_EQ(db().Scalar("SELECT max(id) FROM sales.orders"), "6");
  auto* counter = dynamic_cast<RowCounter*>(target_.get());
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->CountRows(ctx_, "sales.orders").value_or(-1), 2);

  auto* truncater = dynamic_cast<TableTruncater*>(target_.get());
  ASSERT_NE(truncater, nullptr);
  auto emptied = truncater->TruncateTables(ctx_, {"sales.orders", "geo.regions"});
  ASSERT_TRUE(emptied) << emptied.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM sales.orders"), "0");
  ASSERT_TRUE(target_->DropTable(ctx_, "sales.orders"));
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'sales'"), "0");
}

// Each INSERT or COPY statement on `table` records its transaction in `log`.
void noteStatements(const clients::postgres::testing::TestDatabase& db, const std::string& table, const std::string& log) {
  db.Exec(fmt::format(R"(
    CREATE TABLE {1} (tx bigint);
    CREATE FUNCTION note_{1}() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN INSERT INTO {1} VALUES (txid_current()); RETURN NULL; END $$;
    CREATE TRIGGER note AFTER INSERT ON {0} FOR EACH STATEMENT EXECUTE FUNCTION note_{1}();
  )", table, log));
}

Batch threeColumns(int64_t from, int64_t to, const std::string& text) {
  Batch batch;
  batch.columns = {"a", "b", "c"};
  for (int64_t i = from; i < to; ++i) {
    auto row = batch.AppendRow();
    row[0] = Value::Int(i);
    row[1] = Value::Text(text + std::to_string(i));
    row[2] = Value::Float64(static_cast<double>(i) / 3);
  }
  return batch;
}

TEST_F(TargetTest, NewRowsAreCopiedAndABatchOfKnownRowsIsUpserted) {
  TableSchema t{"fresh", {col("a", "bigint", true), col("b", "text"), col("c", "double precision")}};
  ASSERT_TRUE(target_->CreateTable(ctx_, t));
  noteStatements(db(), "fresh", "fresh_stmts");
  // New rows go by COPY, each batch in one statement and transaction.
  auto r = target_->WriteBatch(ctx_, "fresh", threeColumns(0, 1000, "row "));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) || ' in ' || count(DISTINCT tx) FROM fresh_stmts"), "1 in 1");
  // The batches of a group share one COPY statement while they take the same
  // one: a batch that must go as text (a float given as text) starts another.
  auto* writer = dynamic_cast<GroupWriter*>(target_.get());
  ASSERT_NE(writer, nullptr);
  auto group = writer->BeginGroup(ctx_, "fresh");
  ASSERT_TRUE(group) << group.error().message();
  for (int64_t from = 1000; from < 40000; from += 13000) {
    auto kept = (*group)->Write(ctx_, threeColumns(from, from + 13000, "row "));
    ASSERT_TRUE(kept && *kept);
  }
  Batch as_text = threeColumns(40000, 50000, "row ");
  for (int64_t i = 0; i < as_text.rows; ++i) as_text.Row(i)[2] = Value::Text(std::to_string(40000 + i) + ".5");
  auto kept = (*group)->Write(ctx_, as_text);
  ASSERT_TRUE(kept && *kept);
  auto committed = (*group)->Commit(ctx_);
  ASSERT_TRUE(committed && *committed);
  EXPECT_EQ(db().Scalar("SELECT count(*) || ' in ' || count(DISTINCT tx) FROM fresh_stmts"), "3 in 2");
  EXPECT_EQ(db().Scalar("SELECT count(*) || ' ' || sum(a) || ' ' || max(c) FROM fresh"), "50000 1249975000 49999.5");
  // A batch overlapping stored rows updates them and adds the rest, as an upsert.
  r = target_->WriteBatch(ctx_, "fresh", threeColumns(49990, 50010, "new "));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM fresh"), "50010");
  EXPECT_EQ(db().Scalar("SELECT b FROM fresh WHERE a = 49995"), "new 49995");
  EXPECT_EQ(db().Scalar("SELECT b FROM fresh WHERE a = 49989"), "row 49989");
}

TEST_F(TargetTest, LargeBatchesAreChunkedInOneTransaction) {
  TableSchema t{"chunked", {col("a", "bigint", true), col("b", "text"), col("c", "double precision")}};
  ASSERT_TRUE(target_->CreateTable(ctx_, t));
  // A stored row the batch repeats makes the write an upsert.
  db().Exec("INSERT INTO chunked VALUES (0, 'old', 0)");
  noteStatements(db(), "chunked", "stmts");
  auto r = target_->WriteBatch(ctx_, "chunked", threeColumns(0, 50000, "row "));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM chunked"), "50000");
  EXPECT_EQ(db().Scalar("SELECT count(*) || ' in ' || count(DISTINCT tx) FROM stmts"), "3 in 1");
  EXPECT_EQ(db().Scalar("SELECT b || ':' || c FROM chunked WHERE a IN (0, 49999) ORDER BY a"), "row 0:0");
  EXPECT_EQ(db().Scalar("SELECT c FROM chunked WHERE a = 49999"), "16666.333333333332");
}

TEST_F(TargetTest, LargeValuesCutChunksByBytes) {
  TableSchema t{"blobs", {col("id", "bigint", true), col("body", "bytea")}};
  ASSERT_TRUE(target_->CreateTable(ctx_, t));
  db().Exec("INSERT INTO blobs VALUES (0, 'old')");
  noteStatements(db(), "blobs", "blob_stmts");
  // 12 rows of 1 MiB: their hex text (2 MiB a row) would make one 24 MiB statement;
  // with the 8 MiB bound, three rows go in each.
  Batch batch;
  batch.columns = {"id", "body"};
  for (int64_t i = 0; i < 12; ++i) {
    auto row = batch.AppendRow();
    row[0] = Value::Int(i);
    row[1] = Value::MakeBytes(std::string(1 << 20, static_cast<char>('a' + i)));
  }
  auto r = target_->WriteBatch(ctx_, "blobs", batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) || ':' || sum(length(body)) FROM blobs"), "12:12582912");
  EXPECT_EQ(db().Scalar("SELECT count(*) || ' in ' || count(DISTINCT tx) FROM blob_stmts"), "4 in 1");
}

TEST_F(TargetTest, AFailedBatchLeavesNothing) {
  TableSchema t{"strict", {col("id", "int", true), col("v", "text", false, false)}};
  ASSERT_TRUE(target_->CreateTable(ctx_, t));
  // The bad row falls late in the batch: into the upsert's second chunk, or
  // near the end of a COPY, small or large.
  struct Case {
    bool copy;
    int64_t rows, bad;
  };
  for (const Case c : {Case{false, 40000, 39000}, Case{true, 1000, 900}, Case{true, 40000, 39000}}) {
    SCOPED_TRACE(::testing::Message() << (c.copy ? "copy " : "upsert ") << c.rows);
    auto target = NewTarget();
    ASSERT_TRUE(target->Connect(ctx_, config_));
    if (c.copy) dynamic_cast<BulkCopySwitch&>(*target).EnableCopy();
    Batch batch;
    batch.columns = {"id", "v"};
    for (int64_t i = 0; i < c.rows; ++i) {
      auto row = batch.AppendRow();
      row[0] = Value::Int(i);
      row[1] = i == c.bad ? Value::MakeNull() : Value::Text("x");
    }
    auto r = target->WriteBatch(ctx_, "strict", batch);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.copy ? "copy flush strict: " : "insert chunk into strict: "))
        << r.error().message();
    EXPECT_EQ(db().Scalar("SELECT count(*) FROM strict"), "0");
    // The connection went back to the pool clean: the next batch is written.
    batch.Row(c.bad)[1] = Value::Text("fixed");
    r = target->WriteBatch(ctx_, "strict", batch);
    ASSERT_TRUE(r) << r.error().message();
    db().Exec("TRUNCATE strict");
    (void)target->Close();
  }
}

TEST_F(TargetTest, CopyWritesEscapedTextAndByteStringsByColumnType) {
  db().Exec(R"(CREATE TABLE c (id int PRIMARY KEY, t text, raw bytea, n numeric(10,2), j jsonb, u uuid,
                               ts timestamptz, f float8, flag boolean))");
  auto* bulk = dynamic_cast<BulkCopySwitch*>(target_.get());
  ASSERT_NE(bulk, nullptr);
  bulk->EnableCopy();
  const std::string nasty = "tab\tnew\nline\r\\back\\slash \\N";
  Batch batch = makeBatch({"id", "t", "raw", "n", "j", "u", "ts", "f", "flag"},
                          {{Value::Int(1), Value::Text(nasty), Value::MakeBytes(std::string("\0\t\\\n", 4)),
                            Value::MakeBytes("12.50"), Value::MakeBytes("{\"k\": \"a\\tb\"}"),
                            Value::MakeBytes("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
                            Value::Time(Timestamp(1700000000, 1000, 3600)), Value::Float64(-0.5), Value::Bool(true)},
                           {Value::Int(2), Value::MakeBytes(nasty), Value::Text("text into bytea"), Value::MakeNull(),
                            Value(), Value::MakeNull(), Value::MakeNull(), Value::MakeNull(), Value::MakeNull()}});
  auto r = target_->WriteBatch(ctx_, "c", batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(db().Column("SELECT t = " + std::string("E'tab\\tnew\\nline\\r\\\\back\\\\slash \\\\N'") +
                        " FROM c ORDER BY id"),
            (std::vector<std::string>{"t", "t"}));
  EXPECT_EQ(db().Column("SELECT encode(raw, 'hex') FROM c ORDER BY id"),
            (std::vector<std::string>{"00095c0a", "7465787420696e746f206279746561"}));
  EXPECT_EQ(db().Scalar("SELECT n::text || ' ' || (j->>'k') || ' ' || u::text || ' ' || f || ' ' || flag FROM c "
                        "WHERE id = 1"),
            "12.50 a\tb a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11 -0.5 true");
  EXPECT_EQ(db().Scalar("SELECT extract(epoch FROM ts)::text FROM c WHERE id = 1"), "1700000000.000001");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM c WHERE id = 2 AND j IS NULL"), "1");

  // A repeated key fails the whole batch.
  Batch dup = makeBatch({"id", "t"}, {{Value::Int(3), Value::Text("new")}, {Value::Int(1), Value::Text("again")}});
  auto failed = target_->WriteBatch(ctx_, "c", dup);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("23505"), std::string::npos) << failed.error().message();
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM c"), "2");
}

// A PostgreSQL source's binary rows go into a table of the same column types
// as they came, and are stored as the source holds them; into columns of other
// types, and over rows the table holds, they are decoded and written as the
// same rows read as values are.
TEST_F(TargetTest, WireRowsGoInUnchangedWhereTheTypesAgree) {
  db().Exec(R"(
    CREATE TABLE src (id bigint PRIMARY KEY, r real, n numeric(12,4), ts timestamp, tz timestamptz, u uuid,
      raw bytea, t text, j jsonb, d date, f float8);
    INSERT INTO src SELECT g, g / 3.0, g / 7.0, TIMESTAMP '2024-01-01' + g * interval '1.5 second',
      TIMESTAMPTZ '2024-01-01 00:00:00+02' + g * interval '1 hour', md5(g::text)::uuid, decode(md5(g::text), 'hex'),
      CASE WHEN g % 4 = 0 THEN NULL ELSE 'row ' || g END, jsonb_build_object('g', g), DATE '1999-12-31' + g, g * 0.1
      FROM generate_series(1, 40) g;
    CREATE TABLE same (LIKE src INCLUDING ALL);
    CREATE TABLE other (id bigint PRIMARY KEY, r double precision, n text, ts timestamp, tz timestamptz, u uuid,
      raw bytea, t varchar(40), j jsonb, d date, f float8);
    CREATE TABLE other_values (LIKE other INCLUDING ALL);
  )");
  // Every page of src, read as wire rows or as values.
  auto pages = [&](bool wire) {
    auto source = NewSource();
    EXPECT_TRUE(source->Connect(ctx_, config_));
    std::vector<Batch> out;
    BatchOptions opts;
    opts.limit = 9;
    if (wire) opts.wire_encoding = kPostgresBinary;
    for (;;) {
      auto batch = source->ReadBatch(ctx_, "src", opts);
      EXPECT_TRUE(batch) << batch.error().message();
      if (!batch || batch->Size() == 0) break;
      opts.after_key = batch->last_key;
      out.push_back(std::move(*batch));
    }
    (void)source->Close();
    return out;
  };
  const std::vector<Batch> wire = pages(true), values = pages(false);
  ASSERT_EQ(wire.size(), 5u);
  EXPECT_FALSE(wire[0].wire);
  EXPECT_TRUE(wire[1].wire && wire[4].wire);
  for (const char* table : {"same", "other"})
    for (const Batch& b : wire) ASSERT_TRUE(target_->WriteBatch(ctx_, table, b)) << table;
  for (const Batch& b : values) ASSERT_TRUE(target_->WriteBatch(ctx_, "other_values", b));
  const auto src_rows = db().Column("SELECT v::text FROM src v ORDER BY id");
  EXPECT_EQ(db().Column("SELECT v::text FROM same v ORDER BY id"), src_rows);
  EXPECT_EQ(db().Column("SELECT v::text FROM other v ORDER BY id"),
            db().Column("SELECT v::text FROM other_values v ORDER BY id"));
  // Written again, the rows meet themselves: the COPY is refused and the
  // upsert writes the decoded rows over the stored ones.
  db().Exec("UPDATE same SET t = 'changed'");
  for (const Batch& b : wire) ASSERT_TRUE(target_->WriteBatch(ctx_, "same", b));
  EXPECT_EQ(db().Column("SELECT v::text FROM same v ORDER BY id"), src_rows);

  // Rows of a type this side does not decode (interval, inet) are written as
  // they came, which only the unchanged path can do.
  auto conn = clients::postgres::Conn::Open(ctx_, db().url());
  ASSERT_TRUE(conn) << conn.error().message();
  auto rows = (*conn)->QueryRaw("SELECT 7::bigint, '1 year 2 mons 3 days 04:05:06.5'::interval, '10.1.2.3/8'::inet",
                                {}, true);
  ASSERT_TRUE(rows) << rows.error().message();
  auto made = std::make_shared<WireRows>();
  made->encoding = kPostgresBinary;
  std::string& block = made->blocks.emplace_back();
  appendBinaryRowStart(block, 3);
  for (int c = 0; c < 3; ++c) {
    made->types.push_back(rows->ColumnType(c));
    appendBinaryBytes(block, rows->Get(0, c));
  }
  db().Exec("CREATE TABLE odd (id bigint PRIMARY KEY, iv interval, ip inet)");
  Batch odd;
  odd.columns = {"id", "iv", "ip"};
  odd.rows = 1;
  odd.wire = made;
  ASSERT_TRUE(target_->WriteBatch(ctx_, "odd", odd));
  EXPECT_EQ(db().Scalar("SELECT v::text FROM odd v"), "(7,\"1 year 2 mons 3 days 04:05:06.5\",10.1.2.3/8)");
}

// A column the table computes itself refuses any value: the rows read from a
// table with one (as values or as wire rows) go into a table with the same
// column without it, by COPY and by upsert alike.
TEST_F(TargetTest, ColumnsTheTableComputesAreNotWritten) {
  db().Exec(R"(
    CREATE TABLE gsrc (id int PRIMARY KEY, price numeric, total numeric GENERATED ALWAYS AS (price * 2) STORED);
    INSERT INTO gsrc (id, price) SELECT g, g / 4.0 FROM generate_series(1, 30) g;
    CREATE TABLE gdst (LIKE gsrc INCLUDING ALL);
  )");
  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config_));
  BatchOptions opts;
  opts.limit = 8;
  opts.wire_encoding = kPostgresBinary;
  std::vector<Batch> pages;
  for (;;) {
    auto batch = source->ReadBatch(ctx_, "gsrc", opts);
    ASSERT_TRUE(batch) << batch.error().message();
    if (batch->Size() == 0) break;
    opts.after_key = batch->last_key;
    pages.push_back(std::move(*batch));
  }
  (void)source->Close();
  ASSERT_EQ(pages.size(), 4u);
  ASSERT_TRUE(pages[1].wire);
  const auto want = db().Column("SELECT v::text FROM gsrc v ORDER BY id");
  for (int round = 0; round < 2; ++round) {  // the second meets every row
    for (const Batch& b : pages) {
      auto r = target_->WriteBatch(ctx_, "gdst", b);
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(db().Column("SELECT v::text FROM gdst v ORDER BY id"), want);
  }
}

// Rows that COPY sends in binary are stored exactly as the upsert's text stores
// them; a batch with a value binary does not take goes as text.
TEST_F(TargetTest, BinaryCopyStoresWhatTheTextFormStores) {
  const std::string columns =
      "(id int PRIMARY KEY, i2 smallint, i4 int, i8 bigint, r real, d float8, n numeric, n2 numeric(10,2), "
      "t text, vc varchar(8), ch char(4), j json, jb jsonb, raw bytea, day date, ts timestamp(6), "
      "tz timestamptz, u uuid, flag boolean)";
  db().Exec("CREATE TABLE bin " + columns + "; CREATE TABLE txt " + columns);
  const double inf = std::numeric_limits<double>::infinity();
  // A double exactly between two reals (row 3) rounds as its shortest text does.
  // Fractions that round: 999999.5 microseconds (to even, into the next second), 1.5 and 2.5.
  const Timestamp t1(1700000000, 999999500, 3 * 3600), t2(-62135596800 - 86400 * 400, 1500, -5 * 3600),
      t3(1700000000, 2500, 0);
  Batch batch = makeBatch(
      {"id", "i2", "i4", "i8", "r", "d", "n", "n2", "t", "vc", "ch", "j", "jb", "raw", "day", "ts", "tz", "u", "flag"},
      {{Value::Int(1), Value::Int(-32768), Value::Uint(2147483647), Value::Int(std::numeric_limits<int64_t>::min()),
        Value::Float64(0.1), Value::Float32(0.1f), Value::Text("123456789.12345678901234567890"),
        Value::Text("-12.345"), Value::Int(7), Value::Text("abc"), Value::Text("ab"), Value::Text("{\"a\":  1}"),
        Value::MakeBytes("{\"b\": [1, 2]}"), Value::MakeBytes(std::string("\0\xff\\", 3)), Value::Time(t1),
        Value::Time(t1), Value::Time(t1), Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), Value::Bool(false)},
       {Value::Int(2), Value::Uint(5), Value::Int(-1), Value::Uint(uint64_t{1} << 62), Value::Float64(-inf),
        Value::Int(9007199254740993), Value::Float64(0.25), Value::Text("0.000"), Value::Bool(true),
        Value::Text(""), Value::MakeNull(), Value(), Value::MakeNull(), Value::Text("text"), Value::Time(t2),
        Value::Time(t2), Value::Time(t2), Value::MakeBytes("a0eebc999c0b4ef8bb6d6bb9bd380a11"), Value::Bool(true)},
       {Value::Int(3), Value::MakeNull(), Value::MakeNull(), Value::MakeNull(), Value::Float64(1 + std::ldexp(1.0, -24)),
        Value::Float64(std::nan("")), Value::Int(-42), Value::Text("+.5"), Value::Time(t3), Value::MakeNull(),
        Value::MakeNull(), Value::MakeNull(), Value::Text("null"), Value::Int(12), Value::Time(t3), Value::Time(t3),
        Value::Time(t3), Value::MakeNull(), Value::MakeNull()}});
  for (int64_t i = 0; i < batch.rows; ++i) {
    auto row = batch.Row(i);
    for (size_t c = 1; c < batch.columns.size(); ++c) {
      if (row[c].is_nullish()) continue;
      // Each of these values goes in binary: the comparison below is of the two forms.
      const Oid types[] = {21, 23, 20, 700, 701, 1700, 1700, 25, 1043, 1042, 114, 3802, 17, 1082, 1114, 1184, 2950, 16};
      EXPECT_TRUE(binaryEncodable(binaryCodecFor(types[c - 1]), row[c])) << "row " << i << " " << batch.columns[c];
    }
  }
  auto r = target_->WriteBatch(ctx_, "bin", batch);
  ASSERT_TRUE(r) << r.error().message();
  // A stored row with the same key makes the COPY fail and the batch go by upsert.
  db().Exec("INSERT INTO txt (id) VALUES (3)");
  r = target_->WriteBatch(ctx_, "txt", batch);
  ASSERT_TRUE(r) << r.error().message();
  const std::string rows = "SELECT x::text FROM {} x ORDER BY id";
  auto stored = db().Column(fmt::format(fmt::runtime(rows), "bin"));
  EXPECT_EQ(stored, db().Column(fmt::format(fmt::runtime(rows), "txt")));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(db().Scalar("SELECT ts || ' ' || n2 || ' ' || octet_length(ch) || ' ' || r FROM bin WHERE id = 1"),
            "2023-11-15 01:13:21 -12.35 4 0.1");

  // Values only the server's parsing takes go as text, and still arrive.
  Batch parsed = makeBatch({"id", "i4", "n", "ts", "u"}, {{Value::Int(4), Value::Text("12"), Value::Text("1e5"),
                                                           Value::Text("infinity"),
                                                           Value::Text("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}")}});
  r = target_->WriteBatch(ctx_, "bin", parsed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(db().Scalar("SELECT i4 || ' ' || n || ' ' || ts || ' ' || u FROM bin WHERE id = 4"),
            "12 100000 infinity a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
}

TEST_F(TargetTest, CreatesTablesIndexesAndConstraintsOnce) {
  TableSchema parent{"parent", {col("x", "int(10) unsigned", true), col("y", "varchar(10)", true)}};
  TableSchema child{"child",
                    {col("id", "bigint(20)", true), col("a", "int"), col("b", "varchar(10)"),
                     col("price", "decimal(10,2)"), col("payload", "longblob"), col("flag", "tinyint(1)")}};
  child.columns[3].default_value = "0";
  child.indexes = {{"child_b_idx", {"b"}, false}, {"child_ab_uq", {"a", "b"}, true}};
  child.foreign_keys = {{"child_parent_fk", {"a", "b"}, "parent", {"x", "y"}, "CASCADE", "NO ACTION"}};
  child.checks = {{"child_price_positive", "price > 0"}};
  for (const auto& t : {parent, child}) {
    auto r = target_->CreateTable(ctx_, t);
    ASSERT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(target_->CreateTable(ctx_, child));  // exists already: nothing happens
  for (int i = 0; i < 2; ++i) {
    auto idx = target_->CreateIndexes(ctx_, "child", child.indexes);
    ASSERT_TRUE(idx) << idx.error().message();
    auto cons = target_->CreateConstraints(ctx_, "child", child.foreign_keys, child.checks);
    ASSERT_TRUE(cons) << cons.error().message();
  }
  auto read = source_->GetSchema(ctx_, "child");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->columns[0].type, "bigint");
  EXPECT_FALSE(read->columns[0].nullable);
  EXPECT_EQ(read->columns[3].type, "numeric(10,2)");
  EXPECT_EQ(read->columns[3].default_value.value_or(""), "0");
  EXPECT_EQ(read->columns[4].type, "bytea");
  EXPECT_EQ(read->columns[5].type, "boolean");
  ASSERT_EQ(read->indexes.size(), 2u);
  EXPECT_TRUE(read->indexes[0].unique);
  ASSERT_EQ(read->foreign_keys.size(), 1u);
  EXPECT_EQ(read->foreign_keys[0].on_delete, "CASCADE");
  ASSERT_EQ(read->checks.size(), 1u);

  auto bad = target_->CreateConstraints(ctx_, "child", {}, {{"broken", "no_such_column > 0"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("add check constraint child.broken: ")) << bad.error().message();
  auto bad_type = target_->CreateTable(ctx_, TableSchema{"odd", {col("t", "datetime(6)")}});
  ASSERT_FALSE(bad_type);
  EXPECT_TRUE(bad_type.error().message().starts_with("create table odd: ")) << bad_type.error().message();

  // Dropping the parent takes the child's foreign key with it.
  ASSERT_TRUE(target_->DropTable(ctx_, "parent"));
  auto after = source_->GetSchema(ctx_, "child");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->foreign_keys.empty());
  ASSERT_TRUE(target_->TruncateTable(ctx_, "child"));
}

TEST_F(TargetTest, AKeyTheExistingTableLacksFailsEveryBatch) {
  db().Exec("CREATE TABLE other (id int, v text)");
  TableSchema wanted{"other", {col("id", "int", true), col("v", "text")}};
  ASSERT_TRUE(target_->CreateTable(ctx_, wanted));
  auto r = target_->WriteBatch(ctx_, "other", makeBatch({"id", "v"}, {{Value::Int(1), Value::Text("a")}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("insert chunk into other: ")) << r.error().message();
}

}  // namespace
}  // namespace tavrin::adapters::postgres
