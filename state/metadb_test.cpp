#include "state/metadb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::StoreTest;
using testing::TempDir;

// Returns the permission bits alone: a regular file's st_mode of 0100600 becomes 0600. A file that
// cannot be read by stat gives 0, so a missing file fails a comparison with 0600 like a wrong mode
// does.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Lists the column names in table order. The table name is pasted into the SQL text, so it must be
// a plain name without quotes. A table that does not exist yields an empty list, not an error.
std::vector<std::string> Columns(clients::sqlite::Conn& conn, const std::string& table) {
  std::vector<std::string> out;
  auto st = conn.Prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  EXPECT_TRUE(st);
  while (true) {
    auto row = st->Step();
    if (!row || !*row) break;
    out.emplace_back(st->ColumnText(0));
  }
  return out;
}

// The outcome of an operation without its value.
template <class T>
Result<> Drop(Result<T> r) {
  // The error is moved across whole, so a test can still ask it whether it was a cancellation.
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

using MetaDBOpen = StoreTest;

TEST_F(MetaDBOpen, FreshFileHasTheWholeSchemaAndOwnerOnlyMode) {
  EXPECT_EQ(FileMode(path_), 0600u);

  auto conn = Raw();
  std::set<std::string> objects;
  auto st = conn->Prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(st);
  while (auto row = st->Step()) {
    if (!*row) break;
    objects.emplace(st->ColumnText(0));
  }
  const std::set<std::string> want = {"table:projects",       "table:migrations",  "table:migration_tables",
                                      "table:project_tables", "table:checkpoints", "table:schema_plans",
                                      "table:migration_stats", "table:table_verifications",
                                      "table:migration_warnings", "table:migration_snapshots",
                                      "index:idx_migration_stats_migration_id"};
  EXPECT_EQ(objects, want);

  EXPECT_EQ(Columns(*conn, "migrations"),
            (std::vector<std::string>{"id", "project_id", "status", "created_at", "started_at", "completed_at", "error",
                                      "schema_plan", "kind", "transfer_config", "stage", "native_schema",
                                      "elapsed_secs", "paused_secs"}));
  EXPECT_EQ(Columns(*conn, "migration_tables").back(), "values_changed");
  EXPECT_EQ(Columns(*conn, "migration_stats").size(), 17u);

  // Write-ahead logging is on, and its side files inherit the owner-only mode.
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_EQ(FileMode(path_ + "-wal"), 0600u);
  EXPECT_EQ(FileMode(path_ + "-shm"), 0600u);
}

TEST_F(MetaDBOpen, ReopeningChangesNothing) {
  MakeProject("p1", "one");
  // Compares the stored CREATE texts. SQLite rewrites that text when a column is added, so a
  // repeated upgrade step would show. Sorting by name keeps the joined string independent of
  // creation order.
  const std::string schema = Scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  // The first store is closed and destroyed before the second opens, so Open meets a file at rest,
  // as after a restart, and the project has to come from disk.
  ASSERT_TRUE(db_->Close());
  db_.reset();

  auto again = MetaDB::Open(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)"), schema);
  auto p = (*again)->GetProject(ctx_, "p1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "one");
}

TEST(MetaDBUpgrade, FileWithoutSchemaPlanGainsIt) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  {
    auto conn = clients::sqlite::Conn::Open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Exec(
        "CREATE TABLE migrations (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id), "
        "status TEXT NOT NULL DEFAULT 'pending', created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
        "started_at DATETIME, completed_at DATETIME, error TEXT NOT NULL DEFAULT '');"
        "INSERT INTO migrations (id, project_id, status, created_at) VALUES ('m1', 'p1', 'completed', "
        "'2026-03-14 08:30:15');"));
  }
  ::chmod(path.c_str(), 0644);

  auto db = MetaDB::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(FileMode(path), 0600u) << "an existing store holding passwords is made private";

  auto conn = clients::sqlite::Conn::Open(path);
  ASSERT_TRUE(conn);
  auto cols = Columns(**conn, "migrations");
  ASSERT_EQ(cols.size(), 14u);
  EXPECT_EQ(cols[7], "schema_plan");
  EXPECT_EQ(cols[8], "kind");
  EXPECT_EQ(cols[11], "native_schema");
  EXPECT_EQ(cols.back(), "paused_secs");
  auto st = (*conn)->Prepare("SELECT schema_plan IS '' FROM migrations WHERE id = 'm1'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColumnInt64(0), 1);

  // The old row reads back, its CURRENT_TIMESTAMP-form time taken as UTC.
  auto m = (*db)->GetMigration(Context::Background(), "m1");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, "completed");
  EXPECT_EQ(m->kind, "migrate");
  EXPECT_EQ(m->created_at, Timestamp::FromCivil({.year = 2026, .month = 3, .day = 14, .hour = 8, .minute = 30,
                                                 .second = 15}));
  EXPECT_FALSE(m->started_at);
  // Its runs from now on record their snapshots.
  EXPECT_EQ((*db)->AddRunSnapshot(Context::Background(), "m1", {.engine = "sqlite"}).value_or(0), 1);
}

TEST(MetaDBOpenFailure, ReportsTheSchemaStep) {
  TempDir dir;
  const std::string garbage = dir.File("garbage.db");
  {
    std::ofstream out(garbage, std::ios::binary);
    // The content matters: SQLite takes an empty file for a new database, while 8192 bytes without
    // its header are refused.
    out << std::string(8192, 'x');
  }
  struct Case {
    std::string name, path;
  };
  const Case cases[] = {{"missing directory", dir.File("no/such/dir/state.db")},
                        {"not a database", garbage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = MetaDB::Open(c.path);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message().starts_with("state: schema migration: ")) << db.error().message();
  }
  // A failed Open must not create the parent directories on its way.
  EXPECT_FALSE(std::filesystem::exists(dir.File("no")));
}

TEST_F(StoreTest, CancelledContextFailsEveryOperation) {
  MakeProject("p1", "one");
  MakeMigration("m1", "p1", "pending");
  // Cancelled before the first call, so no operation can finish part of its work first.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();

  const SchemaPlanRow plan_row{.project_id = "p1", .collection = "c", .field_name = "f", .strategy = "direct"};
  // Drop brings calls that return a value to the same type as those that do not, so one loop can
  // run them. SavePlan is listed twice because an empty plan has no row to write, and the
  // cancellation must be reported even then.
  const std::vector<std::pair<std::string, std::function<Result<>()>>> ops = {
      {"CreateProject", [&] { return db_->CreateProject(ctx, Project{.id = "p2", .name = "two"}); }},
      {"GetProject", [&] { return Drop(db_->GetProject(ctx, "p1")); }},
      {"ListProjects", [&] { return Drop(db_->ListProjects(ctx)); }},
      {"DeleteProject", [&] { return db_->DeleteProject(ctx, "p1"); }},
      {"CreateMigration", [&] { return db_->CreateMigration(ctx, Migration{.id = "m2", .project_id = "p1"}); }},
      {"GetMigration", [&] { return Drop(db_->GetMigration(ctx, "m1")); }},
      {"ListMigrations", [&] { return Drop(db_->ListMigrations(ctx, "p1")); }},
      {"SetMigrationStatus", [&] { return db_->SetMigrationStatus(ctx, "m1", "in_progress"); }},
      {"SetMigrationError", [&] { return db_->SetMigrationError(ctx, "m1", "boom"); }},
      {"MarkInterruptedMigrations", [&] { return Drop(db_->MarkInterruptedMigrations(ctx)); }},
      {"DeleteMigration", [&] { return db_->DeleteMigration(ctx, "m1"); }},
      {"UpsertTableProgress", [&] { return db_->UpsertTableProgress(ctx, "m1", {.table_name = "t"}); }},
      {"GetTableProgress", [&] { return Drop(db_->GetTableProgress(ctx, "m1")); }},
      {"GetTableFinalProgress", [&] { return Drop(db_->GetTableFinalProgress(ctx, "m1", "t")); }},
      {"RegisterProjectTables", [&] { return db_->RegisterProjectTables(ctx, "p1", {"t"}); }},
      {"UpdateProjectTableStatus", [&] { return db_->UpdateProjectTableStatus(ctx, "p1", "t", "done", "m1", 1, 1); }},
      {"GetProjectTables", [&] { return Drop(db_->GetProjectTables(ctx, "p1")); }},
      {"SaveCheckpoint", [&] { return db_->SaveCheckpoint(ctx, {.migration_id = "m1", .table_name = "t"}); }},
      {"SaveBatchProgress",
       [&] { return db_->SaveBatchProgress(ctx, {.migration_id = "m1", .table_name = "t"}, {.table_name = "t"}); }},
      {"GetLastCheckpoint", [&] { return Drop(db_->GetLastCheckpoint(ctx, "m1", "t")); }},
      {"ListCheckpoints", [&] { return Drop(db_->ListCheckpoints(ctx, "m1")); }},
      {"SaveMigrationStats", [&] { return db_->SaveMigrationStats(ctx, {.migration_id = "m1"}); }},
      {"GetMigrationStats", [&] { return Drop(db_->GetMigrationStats(ctx, "m1")); }},
      {"SavePlan", [&] { return db_->SavePlan(ctx, {plan_row}); }},
      {"SavePlan empty", [&] { return db_->SavePlan(ctx, {}); }},
      {"OverridePlan", [&] { return db_->OverridePlan(ctx, "p1", "c", "f", plan_row); }},
      {"GetPlan", [&] { return Drop(db_->GetPlan(ctx, "p1", "c")); }},
      {"GetPlanForProject", [&] { return Drop(db_->GetPlanForProject(ctx, "p1")); }},
      {"ListPlanCollections", [&] { return Drop(db_->ListPlanCollections(ctx, "p1")); }},
      {"DeletePlan", [&] { return db_->DeletePlan(ctx, "p1", "c"); }},
      {"DeleteAllPlans", [&] { return db_->DeleteAllPlans(ctx, "p1"); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto r = op();
    ASSERT_FALSE(r);
    // Operations may put their own prefix on the error, so the test asks for its kind, which has
    // to survive the wrapping.
    EXPECT_TRUE(r.error().cancelled()) << r.error().message();
  }
  // Nothing was changed.
  EXPECT_EQ(Scalar("SELECT count(*) FROM projects"), "1");
  // One value covers four operations: a status change would leave in_progress, an error or the
  // interrupted sweep would leave failed, and a delete would leave no row.
  EXPECT_EQ(Scalar("SELECT status FROM migrations WHERE id = 'm1'"), "pending");
}

// A call after Close comes back as an ordinary error that carries the operation's own prefix.
TEST_F(StoreTest, ClosedStoreFailsOperations) {
  ASSERT_TRUE(db_->Close());
  auto r = db_->ListProjects(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "list projects: sql: database is closed");
}

// A store write waits for a lock held longer than SQLite's usual 5 seconds:
// on a loaded machine another writer can hold it that long, and a progress
// write that gave up would fail the migration.
TEST_F(StoreTest, AWriteOutwaitsALongHeldLock) {
  MakeProject("p1", "locked");
  MakeMigration("m1", "p1", "in_progress");
  auto holder = Raw();
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first write,
  // and the store would have nothing to wait for.
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));
  std::thread release([&] {
    // Half a second past the 5 seconds. The commit needs its own thread because the main one is
    // blocked inside the store call until the lock is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_TRUE(holder->Exec("COMMIT"));
  });
  auto r = db_->UpsertTableProgress(ctx_, "m1", {.table_name = "t", .status = "in_progress"});
  // Joined before the result is checked: destroying a thread that is still joinable ends the
  // process, and the thread uses holder.
  release.join();
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace tavrin::state
