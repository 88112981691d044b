#include "adapters/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/sqlite/source.h"
#include "adapters/sqlite/target.h"
#include "adapters/sqlite/test_support.h"
#include "core/strings.h"

namespace tavrin::adapters::sqlite {
namespace {

using CatalogTest = SqliteFileTest;

// The table names sit on both sides of the LIKE pattern in listTables: "sqlitedata" has no
// underscore and "SQLiteX" differs in case, yet both are hidden, while "my_sqlite" stays because
// the pattern is anchored at the start.
TEST_F(CatalogTest, ListTablesHidesSqliteNamesAndViews) {
  // The AUTOINCREMENT table makes SQLite create sqlite_sequence, which gives the test a genuine
  // internal table to hide.
  Exec("CREATE TABLE b (x); CREATE TABLE a (x); CREATE TABLE sqlitedata (x); CREATE TABLE \"SQLiteX\" (x);"
       "CREATE TABLE my_sqlite (x); CREATE VIEW v AS SELECT * FROM a;"
       "CREATE TABLE auto (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO auto DEFAULT VALUES;");
  Database db;
  ASSERT_TRUE(db.Connect(ctx_, config()));
  auto lease = db.Acquire(ctx_);
  ASSERT_TRUE(lease);
  auto names = listTables(**lease);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "auto", "b", "my_sqlite"}));  // sqlite_sequence is hidden too
}

TEST_F(CatalogTest, SchemaReadsColumnsIndexesAndForeignKeys) {
  Exec(R"(
    CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, name varchar(40) DEFAULT 'n/a',
                        score REAL, nick);
    CREATE INDEX idx_users_name ON users (name, score);
    CREATE INDEX idx_users_lower ON users (lower(email));
    CREATE TABLE parents (a INTEGER, b TEXT, PRIMARY KEY (a, b));
    CREATE TABLE "od""rs" (id TEXT PRIMARY KEY NOT NULL, user_id INTEGER REFERENCES users (id) ON DELETE CASCADE,
                           pa INTEGER, pb TEXT, code TEXT,
                           FOREIGN KEY (pa, pb) REFERENCES parents (a, b) ON UPDATE SET NULL,
                           FOREIGN KEY (pa, code) REFERENCES parents, UNIQUE (pa, code));
  )");
  Database db;
  ASSERT_TRUE(db.Connect(ctx_, config()));

  auto users = db.GetSchema(ctx_, "users");
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(users->name, "users");
  ASSERT_EQ(users->columns.size(), 5u);
  const auto& cols = users->columns;
  EXPECT_TRUE(cols[0].primary_key);
  EXPECT_EQ(cols[0].type, "INTEGER");
  EXPECT_FALSE(cols[1].nullable);
  EXPECT_FALSE(cols[1].primary_key);
  EXPECT_EQ(cols[2].type, "varchar(40)");
  EXPECT_EQ(cols[2].default_value, std::optional<std::string>("'n/a'"));  // the quoted literal as declared
  EXPECT_TRUE(cols[2].nullable);
  EXPECT_EQ(cols[3].default_value, std::nullopt);
  EXPECT_EQ(cols[4].type, "");
  // Catalog order of index_list is newest first; the expression index comes
  // with its statement.
  ASSERT_EQ(users->indexes.size(), 3u);
  EXPECT_EQ(users->indexes[0].name, "idx_users_lower");
  EXPECT_EQ(users->indexes[0].kind, "statement");
  EXPECT_EQ(users->indexes[0].definition, "CREATE INDEX idx_users_lower ON users (lower(email))");
  EXPECT_EQ(users->indexes[1].name, "idx_users_name");
  EXPECT_EQ(users->indexes[1].columns, (std::vector<std::string>{"name", "score"}));
  EXPECT_FALSE(users->indexes[1].unique);
  EXPECT_EQ(users->indexes[2].name, "uq_users_email");
  EXPECT_EQ(users->indexes[2].columns, (std::vector<std::string>{"email"}));
  EXPECT_TRUE(users->indexes[2].unique);
  EXPECT_TRUE(users->foreign_keys.empty());

  // A declared non-rowid primary key has a backing index (origin "pk") that is not listed.
  auto parents = db.GetSchema(ctx_, "parents");
  ASSERT_TRUE(parents);
  EXPECT_TRUE(parents->indexes.empty());
  EXPECT_EQ(parents->PrimaryKey(), (std::vector<std::string>{"a", "b"}));

  auto orders = db.GetSchema(ctx_, "od\"rs");
  ASSERT_TRUE(orders) << orders.error().message();
  ASSERT_EQ(orders->indexes.size(), 1u);
  EXPECT_EQ(orders->indexes[0].name, "uq_od\"rs_pa_code");
  ASSERT_EQ(orders->foreign_keys.size(), 3u);
  // foreign_key_list numbers keys from the last declared one.
  const auto& by_ref = orders->foreign_keys;
  EXPECT_EQ(by_ref[0].name, "fk_odrs_0");
  EXPECT_EQ(by_ref[0].columns, (std::vector<std::string>{"pa", "code"}));
  EXPECT_EQ(by_ref[0].ref_columns, (std::vector<std::string>{"a", "b"}));  // the parent's key
  EXPECT_EQ(by_ref[1].name, "fk_odrs_1");
  EXPECT_EQ(by_ref[1].columns, (std::vector<std::string>{"pa", "pb"}));
  EXPECT_EQ(by_ref[1].ref_table, "parents");
  EXPECT_EQ(by_ref[1].ref_columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(by_ref[1].on_update, "SET NULL");
  EXPECT_EQ(by_ref[1].on_delete, "NO ACTION");
  EXPECT_EQ(by_ref[2].columns, (std::vector<std::string>{"user_id"}));
  EXPECT_EQ(by_ref[2].ref_table, "users");
  EXPECT_EQ(by_ref[2].on_delete, "CASCADE");

  auto all = db.ListTables(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name, "od\"rs");
}

// Generated columns, which every read of the rows returns, are listed with
// the others, and their values read like any column's.
TEST_F(CatalogTest, GeneratedColumnsAreListedAndRead) {
  // Covers both kinds: `total` is STORED, while `half` names no kind and is therefore VIRTUAL.
  // Plain table_info would list neither.
  Exec("CREATE TABLE g (id INTEGER PRIMARY KEY, price REAL, total REAL GENERATED ALWAYS AS (price * 2) STORED, "
       "half REAL AS (price / 2)); INSERT INTO g (id, price) VALUES (1, 1.5), (2, 3);");
  Database db;
  ASSERT_TRUE(db.Connect(ctx_, config()));
  auto schema = db.GetSchema(ctx_, "g");
  ASSERT_TRUE(schema) << schema.error().message();
  std::vector<std::string> names;
  for (const auto& c : schema->columns) names.push_back(c.name + " " + c.type);
  EXPECT_EQ(names, (std::vector<std::string>{"id INTEGER", "price REAL", "total REAL", "half REAL"}));
  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config()));
  BatchOptions all;
  all.limit = 10;
  auto batch = source->ReadBatch(ctx_, "g", all);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->Size(), 2);
  EXPECT_EQ(batch->columns, (std::vector<std::string>{"id", "price", "total", "half"}));
  // Row(1) is the second row, with price 3: total is 3 * 2 = 6 and half is 3 / 2 = 1.5.
  EXPECT_EQ(batch->Row(1)[2], Value::Float64(6));
  EXPECT_EQ(batch->Row(1)[3], Value::Float64(1.5));
  (void)source->Close();
}

TEST_F(CatalogTest, ConnectNeedsAPath) {
  auto source = NewSource();
  // Only the type is set, so DSN and Database are both empty, which fails for source and target
  // alike.
  auto r = source->Connect(ctx_, ConnectionConfig{.type = "sqlite"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: no database path provided (set DSN or Database)");
  auto target = NewTarget();
  auto t = target->Connect(ctx_, ConnectionConfig{.type = "sqlite"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "sqlite: no database path provided (set DSN or Database)");
  EXPECT_TRUE(source->Close());  // closing an unconnected adapter is fine

  // The DSN wins over Database. A source is never created: a missing file is
  // an error naming it.
  ConnectionConfig both = config();
  // The DSN names a file that does not exist yet, while Database keeps the fixture's value; a
  // failure that names the DSN shows which of the two was used.
  both.dsn = (dir_ / "dsn.db").string();
  auto missing = source->Connect(ctx_, both);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message(), "sqlite: database file \"" + both.dsn + "\" does not exist");
  // The refused connection must not leave an empty file behind, or the next attempt would find a
  // database with nothing in it.
  EXPECT_FALSE(std::filesystem::exists(both.dsn));
  // The file appears during Connect itself, whose Ping leases the first connection. The temporary
  // target is gone after this line, and the file remains for the source.
  ASSERT_TRUE(NewTarget()->Connect(ctx_, both));  // a target creates its file
  // The same source object connects after its earlier failure, so a refused Connect does not spoil
  // the adapter.
  ASSERT_TRUE(source->Connect(ctx_, both));
  auto info = source->GetInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->database, both.dsn);
  EXPECT_TRUE(std::filesystem::exists(both.dsn));
  EXPECT_TRUE(source->Close());

  // A path written with a leading "//" is still a path, not a host.
  ASSERT_TRUE(source->Connect(ctx_, ConnectionConfig{.type = "sqlite", .database = "/" + both.dsn}));
  // The extra "/" before the absolute path gives it two leading slashes, the case for which
  // fileUri adds an empty host.
  EXPECT_TRUE(source->Ping(ctx_));
  EXPECT_TRUE(source->Close());
}

TEST_F(CatalogTest, InfoAndPermissions) {
  Exec("CREATE TABLE a (x); CREATE TABLE b (y)");
  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config()));
  auto info = source->GetInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, "SQLite");
  // The version comes from sqlite_version() in SQL and must be that of the library linked into the
  // test.
  EXPECT_EQ(info->version, sqlite3_libversion());
  EXPECT_EQ(info->tables, 2);
  EXPECT_EQ(info->host, "");
  EXPECT_EQ(info->ssl, "n/a");
  EXPECT_GT(info->size_bytes, 0);
  EXPECT_EQ(info->size_human, HumanSize(info->size_bytes));

  auto pc = source->CheckPermissions(ctx_);
  ASSERT_TRUE(pc);
  EXPECT_TRUE(pc->can_read && pc->can_create_table && pc->can_write);
  EXPECT_TRUE(pc->errors.empty());
  // The probe creates a real table in the file, so this looks for it afterwards to confirm that it
  // was dropped again.
  EXPECT_EQ(QueryText("SELECT count(*) FROM sqlite_master WHERE name = '_tavrin_probe'"), "0");

  // A file that is not a database fails to connect and its probe stops at reading.
  auto junk = (dir_ / "junk.db").string();
  { FILE* f = fopen(junk.c_str(), "w"); fputs("this is not a database, just some text that is long enough......"
                                                "................................................................", f); fclose(f); }
  auto other = NewSource();
  EXPECT_FALSE(other->Connect(ctx_, ConnectionConfig{.type = "sqlite", .database = junk}));
  // The pool stays open after the failed Connect, so the probe gets its lease and fails at the
  // first query. That is why the error reads "read check failed" and why there is just one: the
  // create and write steps are not tried.
  auto bad = other->CheckPermissions(ctx_);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->can_read || bad->can_create_table || bad->can_write);
  ASSERT_EQ(bad->errors.size(), 1u);
  EXPECT_TRUE(bad->errors[0].starts_with("read check failed: ")) << bad->errors[0];
  EXPECT_TRUE(other->Close());
  EXPECT_TRUE(source->Close());
}

// A table-driven test; `checks` holds the expected name and expression pairs in order of
// appearance.
TEST(CreateTableScan, FindsChecksAndTheAutoincrementColumn) {
  struct Case {
    std::string_view sql;
    std::vector<std::pair<std::string, std::string>> checks;
    std::string autoincrement;
  };
  // In the first case a comma and a ")" inside string literals must not end the check, and the
  // named constraint must not use up a number, so the last one is t_check2. The second declares
  // AUTOINCREMENT in a table constraint, with a bracketed name, and has a CHECK in a trailing
  // comment that must not count. The third has a check as its own table constraint.
  const Case cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, price REAL CHECK (price >= 0), "
       "CONSTRAINT \"in range\" CHECK (price < 10 AND note IN ('a,b', ')')), note TEXT CHECK(length(note) > 0))",
       {{"t_check1", "price >= 0"}, {"in range", "price < 10 AND note IN ('a,b', ')')"}, {"t_check2", "length(note) > 0"}},
       "id"},
      {"CREATE TABLE [t] ([Id] integer, x, PRIMARY KEY ([Id] AUTOINCREMENT)) -- CHECK (x)", {}, "Id"},
      {"CREATE TABLE t (a, b, CHECK (a > b))", {{"t_check1", "a > b"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const CreateTableFacts f = scanCreateTable("t", c.sql);
    // Copied into pairs so that the whole list is compared at once, order included.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& ck : f.checks) got.emplace_back(ck.name, ck.expression);
    EXPECT_EQ(got, c.checks);
    EXPECT_EQ(f.autoincrement_column, c.autoincrement);
  }
}

// Covers the step after the scanner: getSchema has to attach the scanned facts to the schema and
// mark the right column only.
TEST_F(CatalogTest, ReadsChecksAndAutoincrementFromTheTable) {
  Exec("CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, total NUMERIC CHECK (total >= 0))");
  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config()));
  auto schema = source->GetSchema(ctx_, "orders");
  ASSERT_TRUE(schema) << schema.error().message();
  ASSERT_EQ(schema->checks.size(), 1u);
  EXPECT_EQ(schema->checks[0].expression, "total >= 0");
  EXPECT_TRUE(schema->columns[0].auto_increment);
  EXPECT_FALSE(schema->columns[1].auto_increment);
  EXPECT_TRUE(source->Close());
}

// A file in the rollback-journal mode that another session is writing: a read
// waits for the lock, and ends as soon as its run is cancelled rather than at
// the end of the busy timeout.
TEST_F(CatalogTest, AReadWaitingForTheFileEndsWhenCancelled) {
  Exec("CREATE TABLE held (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO held VALUES (1, 'a'), (2, 'b');");
  auto source = NewSource();
  ASSERT_TRUE(source->Connect(ctx_, config()));
  // This connection does not come from the source's pool, so it acts as the other session.
  auto writer = Conn::Open(path_);
  ASSERT_TRUE(writer);
  // The lock is taken only after the source has connected, since Ping reads the schema and would
  // wait for it too. In rollback-journal mode an exclusive transaction keeps readers out until it
  // ends.
  ASSERT_TRUE((*writer)->Exec("BEGIN EXCLUSIVE; INSERT INTO held VALUES (3, 'c')"));
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // ReadBatch blocks this thread, so the cancel has to come from another one. The jthread joins by
  // itself when the test leaves its scope, also after a failed assertion.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto read = source->ReadBatch(ctx, "held", BatchOptions{.limit = 10});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().cancelled()) << read.error().message();
  // The limit is far above the 300 ms delay, which leaves room for a slow machine.
  EXPECT_LT(waited, std::chrono::seconds(2));
  ASSERT_TRUE((*writer)->Exec("COMMIT"));
  // Uses the fixture's context, as the derived one stays cancelled. Three rows show that the
  // writer's insert was committed and that the source still works after a cancelled read.
  auto again = source->ReadBatch(ctx_, "held", BatchOptions{.limit = 10});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->rows, 3);
}

}  // namespace
}  // namespace tavrin::adapters::sqlite
