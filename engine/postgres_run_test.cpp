// A whole migration between two PostgreSQL databases: the schema travels by
// pg_dump and psql, the rows through the adapters.
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/postgres/test_server.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "adapters/postgres/native.h"
#include "engine/run_test_support.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using clients::postgres::testing::TestDatabase;
using test::Exec;
using test::RunMigration;
using test::SqliteScalar;

// A directory of its own for a test's files, removed with everything in it.
struct ScratchDir {
  // Should no UUID be had, the name ends in "x"; create_directories accepts a directory that is
  // already there, so the test still runs.
  ScratchDir() : path(fs::temp_directory_path() / ("tavrin-pgrun-" + NewUUID().value_or("x"))) {
    fs::create_directories(path);
  }
  ~ScratchDir() {
    // The error_code overload keeps remove_all from throwing on a filesystem error: an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(PostgresRun, CopiesSchemaNativelyAndRowsThroughTheAdapters) {
  TAVRIN_REQUIRE_POSTGRES();
  if (!adapters::postgres::HasPgTools()) GTEST_SKIP() << "pg_dump and psql are not installed";
  TestDatabase source_db, target_db;
  ASSERT_TRUE(source_db.error().empty() && target_db.error().empty()) << source_db.error() << target_db.error();
  // The values satisfy the constraints they travel with: 1 + g % 700 stays within 1 to 700, the
  // ids of users. The dates of readings run from 2025-12-02 to 2026-03-11, so 30 rows fall into
  // the 2025 partition and 70 into the 2026 one.
  source_db.Exec(R"(
    CREATE TABLE users (id serial PRIMARY KEY, email text NOT NULL);
    CREATE UNIQUE INDEX users_email_idx ON users (email);
    CREATE TABLE orders (id bigint PRIMARY KEY, user_id int REFERENCES users (id), total numeric(10,2),
                         placed timestamptz, CHECK (total >= 0));
    CREATE INDEX orders_user_idx ON orders (user_id);
    INSERT INTO users (email) SELECT 'u' || g || '@example.com' FROM generate_series(1, 700) g;
    INSERT INTO orders SELECT g, 1 + g % 700, g * 0.5, '2026-01-01 00:00:00+00'::timestamptz + g * interval '1 minute'
      FROM generate_series(1, 1500) g;
    -- Partitioned, without a key: its rows are copied once, through the parent.
    CREATE TABLE readings (at date NOT NULL, v int) PARTITION BY RANGE (at);
    CREATE TABLE readings_2025 PARTITION OF readings FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
    CREATE TABLE readings_2026 PARTITION OF readings FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
    INSERT INTO readings SELECT '2025-12-01'::date + g, g FROM generate_series(1, 100) g;
  )");

  // Declared before the state database, so destroyed after it: the file is closed before its
  // directory is removed.
  const ScratchDir scratch;
  const fs::path& dir = scratch.path;
  auto db = state::MetaDB::Open((dir / "state.db").string());
  ASSERT_TRUE(db) << db.error().message();

  adapters::Project project{.id = *NewUUID(), .name = "pg", .created_at = Now()};
  project.source_config = {.type = "postgres", .dsn = source_db.url()};
  project.target_config = {.type = "postgres", .dsn = target_db.url()};
  // With segment_workers above 1 the tables take the segmented transfer, split by key range where
  // an integer key is detected and by row offset otherwise.
  project.transfer_config = {.batch_size = 250, .table_workers = 2, .segment_workers = 2};
  ASSERT_TRUE((*db)->CreateProject(Context::Background(), project));
  adapters::Migration m{.id = *NewUUID(), .project_id = project.id, .status = "pending", .created_at = Now()};
  ASSERT_TRUE((*db)->CreateMigration(Context::Background(), m));

  // The events are read only after Run has returned, so the channel has room for 16384 of them.
  auto events = std::make_shared<Channel<ProgressEvent>>(1 << 14);
  Engine engine(m.id, project, db->get(), events, std::make_shared<Channel<Signal>>(1),
                std::make_shared<Channel<Signal>>(1));
  auto r = engine.Run(Context::Background());
  ASSERT_TRUE(r) << r.error().message();

  // Sorting the rows' text makes the digest independent of physical order, which parallel segments
  // may change.
  const char* compare = "SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM {} t";
  // Naming readings_2026 as well shows that rows reached the right partition, which a read through
  // the parent cannot tell.
  for (const char* table : {"users", "orders", "readings", "readings_2026"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(target_db.Scalar(fmt::format(fmt::runtime(compare), table)),
              source_db.Scalar(fmt::format(fmt::runtime(compare), table)));
  }
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM pg_indexes WHERE indexname IN ('users_email_idx', 'orders_user_idx')"),
            "2");
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"), "1");
  // The table has no key to reject duplicates: copying the partitions on their own as well would
  // give 200.
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM readings"), "100");

  std::vector<std::string> items;
  while (auto e = events->TryReceive())
    if (e->kind == kEventPostSchemaItem) items.push_back(e->post_schema_msg);
  EXPECT_NE(std::find(items.begin(), items.end(), "index:           users_email_idx"), items.end())
      << testing::PrintToString(items);
  auto stored = (*db)->GetMigration(Context::Background(), m.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "completed");
}

// Batches of a table share one commit until a batch meets rows the target
// already holds: the target then rolls back the uncommitted batches and goes
// on by upsert, and the run writes those batches again. Every row arrives once,
// with the source's values, and each batch has one checkpoint.
TEST(PostgresRun, BatchesRolledBackWithTheirGroupAreWrittenAgain) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase target_db;
  ASSERT_TRUE(target_db.error().empty()) << target_db.error();
  // Id 450 collides with a source row, while 2000 lies beyond the source's 1 to 1000 and must
  // survive the run.
  target_db.Exec("CREATE TABLE t (id bigint PRIMARY KEY, v text NOT NULL);"
                 "INSERT INTO t VALUES (450, 'held before'), (2000, 'not in the source');");
  const ScratchDir scratch;
  const fs::path& dir = scratch.path;
  const std::string src = (dir / "src.db").string(), state = (dir / "state.db").string();
  Exec(src, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
            " INSERT INTO t SELECT i, 'row ' || i FROM n;");
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "sequential");
    // Without this reset the second round would meet held rows in its very first batch, with no
    // earlier batches to roll back.
    target_db.Exec("DELETE FROM t WHERE id <> 2000; UPDATE t SET v = 'not in the source';"
                   "INSERT INTO t VALUES (450, 'held before');");
    // At 100 rows a batch, id 450 falls in the fifth, so up to four earlier batches can be waiting
    // uncommitted when the target meets it.
    EXPECT_EQ(RunMigration(state, {.type = "sqlite", .database = src, .dsn = src},
                           {.type = "postgres", .dsn = target_db.url()},
                           {.batch_size = 100, .table_workers = 1, .async_pipeline = pipelined}),
              "");
    // The 1000 source rows plus id 2000. A surviving 'held before' would also count as distinct,
    // hence the separate look at id 450.
    EXPECT_EQ(target_db.Scalar("SELECT count(*) || ' ' || count(DISTINCT v) FROM t"), "1001 1001");
    EXPECT_EQ(target_db.Scalar("SELECT v FROM t WHERE id = 450"), "row 450");
    // Both rounds share the state file, so only the newest migration is counted. Checkpoints saved
    // before the rollback would show as extra rows: four batches recorded twice would give 14 and
    // 1400.
    EXPECT_EQ(SqliteScalar(state, "SELECT count(*) || ' ' || count(DISTINCT batch_id) || ' ' || sum(rows_in_batch) "
                                  "FROM checkpoints WHERE migration_id = (SELECT id FROM migrations "
                                  "ORDER BY rowid DESC LIMIT 1)"),
              "10 10 1000");
  }
}

}  // namespace
}  // namespace tavrin::engine
