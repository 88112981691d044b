// The catalog reads against the standard information_schema views, on one
// fixture schema that holds the shapes a real database has.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "adapters/postgres/postgres.h"
#include "adapters/postgres/test_fixture.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

// Every field of a schema in one text, so that a mismatch shows where it is.
std::string describe(const TableSchema& t) {
  std::string out = "table " + t.name + "\n";
  for (const auto& c : t.columns) {
    out += fmt::format("  column {} {} null={} pk={} default={} auto={} base={} labels={}\n", c.name, c.type,
                       c.nullable, c.primary_key, c.default_value.value_or("<none>"), c.auto_increment, c.base_type,
                       Join(c.enum_labels, "|"));
  }
  // Indexes only their statements describe are compared on their own.
  for (const auto& i : t.indexes)
    if (i.kind.empty()) out += fmt::format("  index {} ({}) unique={}\n", i.name, Join(i.columns, ","), i.unique);
  for (const auto& f : t.foreign_keys) {
    out += fmt::format("  fk {} ({}) -> {} ({}) delete={} update={}\n", f.name, Join(f.columns, ","), f.ref_table,
                       Join(f.ref_columns, ","), f.on_delete, f.on_update);
  }
  for (const auto& c : t.checks) out += fmt::format("  check {} {}\n", c.name, c.expression);
  return out;
}

// The schema of one table as the standard views describe it: the reference
// the catalog reads are held to.
class ViewReader {
 public:
  // The readers run on a connection of their own, apart from the source under test. EXPECT records
  // a failed open without leaving the constructor, so conn_ is set only when the open worked, and
  // Read needs it set.
  explicit ViewReader(const std::string& url) {
    auto conn = clients::postgres::Conn::Open(Context::Background(), url);
    EXPECT_TRUE(conn) << conn.error().message();
    if (conn) conn_ = std::move(*conn);
  }

  TableSchema Read(const std::string& table) {
    TableSchema t;
    t.name = table;
    auto pk = column(
        "SELECT kcu.column_name FROM information_schema.key_column_usage kcu "
        "JOIN information_schema.table_constraints tc ON tc.constraint_name = kcu.constraint_name "
        "AND tc.table_schema = kcu.table_schema "
        "WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = 'public' AND tc.table_name = $1 "
        "AND kcu.table_name = $1 ORDER BY kcu.ordinal_position",
        table);
    auto cols = query(
        "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
        "pg_catalog.pg_get_expr(d.adbin, d.adrelid), a.attidentity <> '', "
        "CASE WHEN t.typtype = 'd' THEN pg_catalog.format_type(t.typbasetype, t.typtypmod) END, "
        "(SELECT json_agg(e.enumlabel ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e "
        " WHERE e.enumtypid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END) "
        "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = ('public.' || quote_ident($1))::regclass AND a.attnum > 0 AND NOT a.attisdropped "
        "ORDER BY a.attnum",
        table);
    for (int r = 0; r < cols.RowCount(); ++r) {
      ColumnDef c;
      c.name = cols.Get(r, 0);
      c.type = cols.Get(r, 1);
      c.nullable = cols.Get(r, 2) == "f";
      c.primary_key = std::find(pk.begin(), pk.end(), c.name) != pk.end();
      c.default_value = cols.GetOptional(r, 3);
      c.auto_increment = cols.Get(r, 4) == "t";
      if (auto base = cols.GetOptional(r, 5)) c.base_type = *base;
      if (auto labels = cols.GetOptional(r, 6)) {
        auto parsed = json::Parse(*labels);
        for (const auto& l : *parsed) c.enum_labels.push_back(l.get<std::string>());
      }
      t.columns.push_back(std::move(c));
    }
    auto idx = query(
        "SELECT i.relname, ix.indisunique, string_agg(a.attname, ',' ORDER BY k.pos) "
        "FROM pg_class t JOIN pg_index ix ON ix.indrelid = t.oid JOIN pg_class i ON i.oid = ix.indexrelid "
        "JOIN pg_namespace n ON n.oid = t.relnamespace JOIN generate_subscripts(ix.indkey, 1) AS k(pos) ON true "
        "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ix.indkey[k.pos] "
        "WHERE n.nspname = 'public' AND t.relname = $1 AND t.relkind = 'r' AND NOT ix.indisprimary "
        "AND ix.indexprs IS NULL AND ix.indpred IS NULL GROUP BY i.relname, ix.indisunique ORDER BY i.relname",
        table);
    for (int r = 0; r < idx.RowCount(); ++r)
      t.indexes.push_back(IndexDef{std::string(idx.Get(r, 0)), Split(idx.Get(r, 2), ","), idx.Get(r, 1) == "t"});
    auto fks = query(
        "SELECT rc.constraint_name, kcu.column_name, ccu.table_name, ccu.column_name, rc.update_rule, "
        "rc.delete_rule FROM information_schema.referential_constraints rc "
        "JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = rc.constraint_name "
        "AND kcu.constraint_schema = rc.constraint_schema "
        "JOIN information_schema.key_column_usage ccu ON ccu.constraint_name = rc.unique_constraint_name "
        "AND ccu.constraint_schema = rc.unique_constraint_schema "
        "AND ccu.ordinal_position = kcu.position_in_unique_constraint "
        "WHERE rc.constraint_schema = 'public' AND kcu.table_name = $1 "
        "ORDER BY rc.constraint_name, kcu.ordinal_position",
        table);
    std::vector<ForeignKeyRow> fk_rows;
    for (int r = 0; r < fks.RowCount(); ++r)
      fk_rows.push_back(ForeignKeyRow{std::string(fks.Get(r, 0)), std::string(fks.Get(r, 1)),
                                      std::string(fks.Get(r, 2)), std::string(fks.Get(r, 3)),
                                      std::string(fks.Get(r, 4)), std::string(fks.Get(r, 5))});
    t.foreign_keys = GroupForeignKeys(fk_rows);
    auto checks = query(
        "SELECT cc.constraint_name, cc.check_clause FROM information_schema.check_constraints cc "
        "JOIN information_schema.table_constraints tc ON tc.constraint_name = cc.constraint_name "
        "AND tc.constraint_schema = cc.constraint_schema "
        "WHERE tc.table_schema = 'public' AND tc.table_name = $1 AND tc.constraint_type = 'CHECK' "
        "AND cc.check_clause NOT LIKE '% IS NOT NULL' ORDER BY cc.constraint_name",
        table);
    for (int r = 0; r < checks.RowCount(); ++r)
      t.checks.push_back(CheckConstraint{std::string(checks.Get(r, 0)), std::string(checks.Get(r, 1))});
    return t;
  }

 private:
  // Runs a statement whose only parameter, $1, is the table name. A failure is recorded and gives
  // empty rows, so the caller's loops do nothing and the schema comes out short instead of
  // stopping the test here.
  pg::Rows query(const std::string& sql, const std::string& table) {
    const pg::Param params[] = {table};
    auto rows = conn_->Query(sql, params);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::move(*rows) : pg::Rows();
  }
  // The values are copied into strings because the rows they are read from end with this call.
  std::vector<std::string> column(const std::string& sql, const std::string& table) {
    auto rows = query(sql, table);
    std::vector<std::string> out;
    for (int r = 0; r < rows.RowCount(); ++r) out.emplace_back(rows.Get(r, 0));
    return out;
  }
  std::unique_ptr<pg::Conn> conn_;
};

// The shapes that are easy to misread: a two-column key, names with capitals, a space and a quote,
// domains over an integer and over an enum, a table that references itself, and a partitioned
// table with a partition. Dropping owner takes owner_fk with it and leaves a gap in the column
// numbers before the new owner is added. The indexes cover an expression alone, an expression
// between plain columns, and a partial index.
constexpr const char* kFixture = R"(
  CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
  CREATE DOMAIN posint AS integer CHECK (VALUE > 0);
  CREATE DOMAIN mood_d AS mood;
  CREATE TABLE region (country char(2), code text, name text NOT NULL,
    PRIMARY KEY (country, code), UNIQUE (name));
  CREATE TABLE "Mixed Case" ("Id" bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "We""ird" text DEFAULT 'x''y',
    feeling mood, feeling_d mood_d, qty posint, price numeric(10,2) CHECK (price >= 0), tags text[]);
  CREATE TABLE store (id serial PRIMARY KEY, country char(2), code text, parent int REFERENCES store (id),
    owner bigint, opened timestamptz DEFAULT now(), active boolean NOT NULL DEFAULT true,
    CONSTRAINT store_region FOREIGN KEY (country, code) REFERENCES region (country, code)
      ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT owner_fk FOREIGN KEY (owner) REFERENCES "Mixed Case" ("Id") ON DELETE CASCADE,
    CONSTRAINT two_cols CHECK (country IS NOT NULL OR code IS NULL),
    CONSTRAINT active_set CHECK (active IS NOT NULL));
  ALTER TABLE store DROP COLUMN owner;
  ALTER TABLE store ADD COLUMN owner bigint REFERENCES "Mixed Case" ("Id");
  CREATE INDEX store_lower ON store (lower(code));
  CREATE INDEX store_mixed ON store (country, lower(code), id);
  CREATE UNIQUE INDEX store_partial ON store (code) WHERE active;
  CREATE INDEX "Odd Index" ON "Mixed Case" ("We""ird", feeling);
  CREATE TABLE no_key (a int, b text);
  CREATE TABLE part (id int, at date, PRIMARY KEY (id, at)) PARTITION BY RANGE (at);
  CREATE TABLE part_2024 PARTITION OF part FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
  CREATE VIEW store_view AS SELECT id FROM store;
)";

TEST_F(PgTest, CatalogReadsMatchTheStandardViews) {
  db().Exec(kFixture);
  auto listed = source_->ListTables(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& t : *listed) names.push_back(t.name);
  // A partition is not listed: its rows are read through its partitioned table.
  EXPECT_EQ(Join(names, ","), "Mixed Case,no_key,part,region,store");

  ViewReader views(db().url());
  for (const auto& t : *listed) {
    SCOPED_TRACE(t.name);
    const std::string want = describe(views.Read(t.name));
    EXPECT_EQ(describe(t), want);
    auto one = source_->GetSchema(ctx_, t.name);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(describe(*one), want);
  }
  // A few facts spelled out, so that both reads cannot be wrong alike.
  ASSERT_EQ(listed->size(), 5u);
  const auto& store = (*listed)[4];
  ASSERT_EQ(store.foreign_keys.size(), 3u);
  EXPECT_EQ(describe(store).find("fk store_region (country,code) -> region (country,code) delete=SET NULL "
                                 "update=CASCADE") != std::string::npos,
            true)
      << describe(store);
  // Indexes on expressions, or partial, come with their statements.
  ASSERT_EQ(store.indexes.size(), 3u);
  for (const auto& i : store.indexes) {
    EXPECT_EQ(i.kind, "statement") << i.name;
    EXPECT_TRUE(i.definition.starts_with("CREATE ")) << i.definition;
    EXPECT_NE(i.definition.find(i.name), std::string::npos) << i.definition;
  }
  EXPECT_NE(store.indexes[2].definition.find("WHERE active"), std::string::npos) << store.indexes[2].definition;
  // A domain's CHECK comes with the column, naming VALUE.
  const auto& mixed = (*listed)[0];
  auto qty = std::find_if(mixed.columns.begin(), mixed.columns.end(), [](const ColumnDef& c) { return c.name == "qty"; });
  ASSERT_NE(qty, mixed.columns.end());
  ASSERT_EQ(qty->domain_checks.size(), 1u);
  EXPECT_EQ(qty->domain_checks[0].name, "posint_check");
  EXPECT_EQ(qty->domain_checks[0].expression, "((VALUE > 0))");

  auto missing = source_->GetSchema(ctx_, "nowhere");
  EXPECT_FALSE(missing);
}

// Where the standard views are wrong, the catalog reads are right: constraint
// names are unique per table only, and a foreign key may reference a unique
// index that is no constraint.
TEST_F(PgTest, CatalogReadsKeepConstraintsApartByTable) {
  // Both a and b have a foreign key named ref and a check named pos, so a match by name within the
  // schema would mix their rows. p2_code is an index without a constraint, so by_code has no
  // unique constraint to be joined through.
  db().Exec(R"(
    CREATE TABLE p1 (id int PRIMARY KEY);
    CREATE TABLE p2 (id int PRIMARY KEY, code text);
    CREATE UNIQUE INDEX p2_code ON p2 (code);
    CREATE TABLE a (x int, CONSTRAINT ref FOREIGN KEY (x) REFERENCES p1 (id), CONSTRAINT pos CHECK (x > 0));
    CREATE TABLE b (y int, c text, CONSTRAINT ref FOREIGN KEY (y) REFERENCES p2 (id), CONSTRAINT pos CHECK (y < 0),
      CONSTRAINT by_code FOREIGN KEY (c) REFERENCES p2 (code));
  )");
  auto listed = source_->ListTables(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 4u);
  // The whole text is compared, so a row that leaked in from table b would show. The check has two
  // pairs of parentheses because the catalog statement cuts only the six characters of CHECK and
  // its space from the definition.
  EXPECT_EQ(describe((*listed)[0]),
            "table a\n  column x integer null=true pk=false default=<none> auto=false base= labels=\n"
            "  fk ref (x) -> p1 (id) delete=NO ACTION update=NO ACTION\n  check pos ((x > 0))\n");
  // Keys come sorted by name, by_code before ref. The referenced column code is found through the
  // column numbers stored with the key itself.
  EXPECT_EQ(describe((*listed)[1]),
            "table b\n  column y integer null=true pk=false default=<none> auto=false base= labels=\n"
            "  column c text null=true pk=false default=<none> auto=false base= labels=\n"
            "  fk by_code (c) -> p2 (code) delete=NO ACTION update=NO ACTION\n"
            "  fk ref (y) -> p2 (id) delete=NO ACTION update=NO ACTION\n  check pos ((y < 0))\n");
}

// Tables of every user schema are listed, named with their schema, and read
// from that schema: never from a namesake in public.
TEST_F(PgTest, TablesOfEveryUserSchemaAreNamedWithTheirSchema) {
  // The two customers tables differ in a column (name or tier) and in their number of rows (one or
  // two), so a read of the wrong one shows. The names a.b and dot.ted hold dots, which makes it
  // matter where a full name is split.
  db().Exec(R"(
    CREATE SCHEMA sales;
    CREATE SCHEMA "Odd";
    CREATE TABLE customers (id int PRIMARY KEY, name text);
    CREATE TABLE sales.customers (id int PRIMARY KEY, tier text);
    CREATE TABLE sales.orders (id serial PRIMARY KEY, customer int REFERENCES public.customers (id),
      account int REFERENCES sales.customers (id), total numeric CHECK (total >= 0));
    CREATE INDEX orders_customer ON sales.orders (customer);
    CREATE TABLE "Odd"."a.b" (x int);
    CREATE TABLE "dot.ted" (x int);
    INSERT INTO customers VALUES (1, 'public one');
    INSERT INTO sales.customers VALUES (1, 'gold'), (2, 'silver');
    INSERT INTO "Odd"."a.b" VALUES (7);
  )");
  auto listed = source_->ListTables(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& t : *listed) names.push_back(t.name);
  // Tables in public go by their bare name, except dot.ted: without its prefix it would read as
  // table ted of schema dot.
  EXPECT_EQ(Join(names, ","), "customers,public.dot.ted,Odd.a.b,sales.customers,sales.orders");
  EXPECT_EQ(describe((*listed)[3]),
            "table sales.customers\n  column id integer null=false pk=true default=<none> auto=false base= labels=\n"
            "  column tier text null=true pk=false default=<none> auto=false base= labels=\n");
  // Only parts of this text are looked for, which leaves the default of the serial column out of
  // the comparison.
  const std::string orders = describe((*listed)[4]);
  EXPECT_NE(orders.find("index orders_customer (customer) unique=false"), std::string::npos) << orders;
  // The arrow directly before the name shows that the bare customers is meant; the reference to
  // sales.customers would not match this text.
  EXPECT_NE(orders.find("-> customers (id)"), std::string::npos) << orders;
  EXPECT_NE(orders.find("-> sales.customers (id)"), std::string::npos) << orders;
  EXPECT_NE(orders.find("check orders_total_check ((total >= (0)::numeric))"), std::string::npos) << orders;

  // Reads each table again by the name the listing gave it, which shows that such a name leads
  // back to the same table, dots and capitals included.
  for (const auto& t : *listed) {
    SCOPED_TRACE(t.name);
    auto one = source_->GetSchema(ctx_, t.name);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(describe(*one), describe(t));
  }
  // Two rows is the count in sales; the table of the same name in public has one.
  auto count = source_->GetRowCount(ctx_, "sales.customers");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2);
  // The limit is above the row count of both tables read here, so one page holds a whole table.
  BatchOptions page;
  page.limit = 10;
  // The only split that names an existing table is schema Odd and table a.b, so a split at the
  // last dot would fail.
  auto rows = source_->ReadBatch(ctx_, "Odd.a.b", page);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->Size(), 1u);
  auto keyed = source_->ReadBatch(ctx_, "sales.customers", page);
  ASSERT_TRUE(keyed) << keyed.error().message();
  EXPECT_EQ(keyed->Size(), 2u);
  // An unknown schema must fail and not fall back to the customers table in public.
  EXPECT_FALSE(source_->GetSchema(ctx_, "other.customers"));

  // Views of every schema, in the order they were made, each ready to create
  // again; the target leaves one that exists as it is.
  db().Exec("CREATE VIEW sales.gold AS SELECT id FROM sales.customers WHERE tier = 'gold';"
            "CREATE VIEW gold_count AS SELECT count(*) AS n FROM sales.gold");
  // Listing views is a separate interface, so the cast gives null for a source that does not have
  // it, and the assertion stops the test before it is used.
  auto* lister = dynamic_cast<ViewLister*>(source_.get());
  ASSERT_NE(lister, nullptr);
  auto views = lister->ListViews(ctx_);
  ASSERT_TRUE(views) << views.error().message();
  ASSERT_EQ(views->size(), 2u);
  // gold_count reads sales.gold, so creation order is also an order in which they can be made
  // again. Sorting by name would put gold_count first.
  EXPECT_EQ((*views)[0].name, "sales.gold");
  EXPECT_EQ((*views)[1].name, "gold_count");
  EXPECT_TRUE((*views)[0].definition.starts_with("CREATE VIEW \"sales\".\"gold\" AS ")) << (*views)[0].definition;
  auto* creator = dynamic_cast<ViewCreator*>(target_.get());
  ASSERT_NE(creator, nullptr);
  // gold_count goes first, because the server refuses to drop a view that another one still reads.
  db().Exec("DROP VIEW gold_count; DROP VIEW sales.gold");
  for (const auto& v : *views) {
    auto made = creator->CreateView(ctx_, v);
    ASSERT_TRUE(made) << made.error().message();
  }
  // The view exists by now, so this second call must succeed without making anything.
  EXPECT_TRUE(creator->CreateView(ctx_, (*views)[1]));
  // One of the two rows in sales.customers has the tier gold, so the view made again counts 1.
  EXPECT_EQ(db().Scalar("SELECT n FROM gold_count"), "1");
}

}  // namespace
}  // namespace tavrin::adapters::postgres
