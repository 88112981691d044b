#include "adapters/postgres/postgres.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <map>

#include "adapters/postgres/test_fixture.h"

namespace tavrin::adapters::postgres {
namespace {

// What libpq reads back from a connection string.
std::map<std::string, std::string> parseConninfo(const std::string& s) {
  std::map<std::string, std::string> out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
  if (!opts) {
    ADD_FAILURE() << (err ? err : "parse failed") << " in " << s;
    PQfreemem(err);
    return out;
  }
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val) out[o->keyword] = o->val;
  PQconninfoFree(opts);
  return out;
}

TEST(BuildDSN, UsesTheDSNVerbatimAndFillsDefaults) {
  ConnectionConfig with_dsn;
  with_dsn.dsn = "postgres://u@h/db";
  with_dsn.host = "ignored";
  EXPECT_EQ(buildDSN(with_dsn), "postgres://u@h/db");

  ConnectionConfig plain;
  plain.host = "db.local";
  plain.database = "shop";
  plain.username = "app";
  plain.password = "secret";
  EXPECT_EQ(buildDSN(plain), "host=db.local port=5432 dbname=shop user=app password=secret sslmode=disable");
}

TEST(BuildDSN, QuotesValuesThatWouldNotSurvive) {
  const std::string passwords[] = {"with space", "it's", "back\\slash", "'\\' mixed \\'", ""};
  for (const auto& pw : passwords) {
    SCOPED_TRACE(pw);
    ConnectionConfig c;
    c.host = "127.0.0.1";
    c.port = 5433;
    c.database = "my db";
    c.username = "app";
    c.password = pw;
    c.ssl_mode = "require";
    auto parsed = parseConninfo(buildDSN(c));
    EXPECT_EQ(parsed["password"], pw);
    EXPECT_EQ(parsed["dbname"], "my db");
    EXPECT_EQ(parsed["port"], "5433");
    EXPECT_EQ(parsed["sslmode"], "require");
  }
}

using Catalog = PgTest;

TEST_F(Catalog, ReadsKeysIndexesForeignKeysChecksAndDefaults) {
  db().Exec(R"(
    CREATE TABLE parent (x int, y text, PRIMARY KEY (x, y));
    CREATE TABLE child (
      id serial PRIMARY KEY,
      a int NOT NULL,
      b text,
      status varchar(10) DEFAULT 'new',
      price numeric(10,2) CHECK (price > 0),
      email text UNIQUE,
      CONSTRAINT child_ab_fk FOREIGN KEY (a, b) REFERENCES parent (x, y) ON DELETE CASCADE
    );
    CREATE INDEX child_b_lower ON child (lower(b));
    CREATE INDEX child_a_b ON child (a, b);
    CREATE TABLE "MixedCase" ("Id" int PRIMARY KEY, "Some Name" text);
    CREATE VIEW child_view AS SELECT * FROM child;
  )");
  auto tables = source_->ListTables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  // Listed in the server's collation order, which decides where "MixedCase" goes.
  ASSERT_EQ(tables->size(), 3u);
  auto find = [&](std::string_view name) -> const TableSchema& {
    for (const auto& t : *tables)
      if (t.name == name) return t;
    ADD_FAILURE() << "table " << name << " not listed";
    return tables->front();
  };
  EXPECT_LT(&find("child"), &find("parent"));

  const TableSchema& mixed = find("MixedCase");
  ASSERT_EQ(mixed.columns.size(), 2u);
  EXPECT_EQ(mixed.columns[0].name, "Id");
  EXPECT_TRUE(mixed.columns[0].primary_key);
  EXPECT_EQ(mixed.columns[1].name, "Some Name");

  const TableSchema& child = find("child");
  ASSERT_EQ(child.columns.size(), 6u);
  EXPECT_EQ(child.columns[0].type, "integer");
  EXPECT_TRUE(child.columns[0].primary_key);
  EXPECT_EQ(child.columns[0].default_value.value_or(""), "nextval('child_id_seq'::regclass)");
  EXPECT_FALSE(child.columns[1].nullable);
  EXPECT_TRUE(child.columns[2].nullable);
  EXPECT_EQ(child.columns[3].type, "character varying(10)");
  EXPECT_EQ(child.columns[3].default_value.value_or(""), "'new'::character varying");
  EXPECT_EQ(child.columns[4].type, "numeric(10,2)");
  EXPECT_FALSE(child.columns[4].default_value.has_value());

  // The key's index is absent; the unique constraint is an index; the
  // expression index comes with its statement.
  ASSERT_EQ(child.indexes.size(), 3u);
  EXPECT_EQ(child.indexes[0].name, "child_a_b");
  EXPECT_EQ(child.indexes[0].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(child.indexes[0].unique);
  EXPECT_EQ(child.indexes[1].name, "child_b_lower");
  EXPECT_EQ(child.indexes[1].kind, "statement");
  EXPECT_EQ(child.indexes[2].name, "child_email_key");
  EXPECT_TRUE(child.indexes[2].unique);

  ASSERT_EQ(child.foreign_keys.size(), 1u);
  const ForeignKey& fk = child.foreign_keys[0];
  EXPECT_EQ(fk.name, "child_ab_fk");
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fk.ref_table, "parent");
  EXPECT_EQ(fk.ref_columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fk.on_delete, "CASCADE");
  EXPECT_EQ(fk.on_update, "NO ACTION");

  // NOT NULL columns add no check.
  ASSERT_EQ(child.checks.size(), 1u);
  EXPECT_EQ(child.checks[0].name, "child_price_check");
  EXPECT_EQ(child.checks[0].expression, "((price > (0)::numeric))");

  const TableSchema& parent = find("parent");
  EXPECT_TRUE(parent.columns[0].primary_key);
  EXPECT_TRUE(parent.columns[1].primary_key);
  EXPECT_TRUE(parent.indexes.empty());
}

TEST_F(Catalog, ProbeAndInfo) {
  db().Exec("CREATE TABLE t1 (id int)");
  auto pc = source_->CheckPermissions(ctx_);
  ASSERT_TRUE(pc);
  EXPECT_TRUE(pc->can_read);
  EXPECT_TRUE(pc->can_create_table);
  EXPECT_TRUE(pc->can_write);
  EXPECT_TRUE(pc->errors.empty());
  // The probe table was temporary and is gone.
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM pg_class WHERE relname = '_tavrin_probe'"), "0");

  auto info = target_->GetInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, "PostgreSQL");
  EXPECT_TRUE(info->version.starts_with("15")) << info->version;
  EXPECT_EQ(info->database, db().name());
  EXPECT_TRUE(info->host.starts_with("127.0.0.1:")) << info->host;
  EXPECT_EQ(info->tables, 1);
  EXPECT_GT(info->size_bytes, 0);
  EXPECT_FALSE(info->size_human.empty());
  EXPECT_EQ(info->ssl, "disabled");
}

TEST_F(Catalog, CancellingTheContextStopsARunningQuery) {
  clients::postgres::Pool pool(db().url());
  auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto conn = pool.Acquire(ctx);
  ASSERT_TRUE(conn);
  auto r = (*conn)->Exec("SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The pool still serves other callers.
  EXPECT_TRUE(pool.Ping(ctx_));
}

TEST_F(Catalog, FailedConnectReportsTheServerError) {
  ConnectionConfig bad;
  bad.dsn = clients::postgres::testing::WithDatabase(db().url(), "no_such_database_here");
  auto source = NewSource();
  auto r = source->Connect(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no_such_database_here"), std::string::npos) << r.error().message();
  (void)source->Close();
}

}  // namespace
}  // namespace tavrin::adapters::postgres
