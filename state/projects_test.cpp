/*
 * Covers storing, reading, listing and deleting projects. Values written through the store are
 * read back both through it and as raw column text, which checks the stored form as well as the
 * round trip. Failure cases plant bad settings or a trigger with raw SQL, then check the operation
 * named in the error and what is left in the tables. The deletion test fills rows for two
 * projects, so that both missed and excessive deletions show.
 */
#include <gtest/gtest.h>

#include "adapters/records_json.h"
#include "core/json.h"
#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::At;
using ProjectsTest = testing::StoreTest;

// Compares whole projects as JSON text, which makes a mismatch readable in the test output. A
// field that ToJSON leaves out is not compared.
std::string Dumped(const Project& p) { return json::Dump(adapters::ToJSON(p)); }

TEST_F(ProjectsTest, RoundTripsAndListsOldestFirst) {
  // The angle brackets and ampersand here, and the quotes in the password below, must survive both
  // the JSON encoding and the SQL parameters unchanged.
  Project full{.id = "p2", .name = "second", .description = "nightly <copy> & check"};
  full.source_config = {.type = "mysql", .host = "src", .port = 3307, .database = "shop", .username = "reader",
                        .password = "p\"w'd", .dsn = "mysql://reader@src/shop"};
  full.target_config = {.type = "postgres", .host = "dst", .ssl_mode = "require"};
  full.transfer_config = {.batch_size = 250, .table_workers = 4, .on_error = "abort", .bulk_copy = true};
  full.transfer_config.tables = std::vector<std::string>{"orders", "users"};
  // 500000000 nanoseconds is half a second, stored below as 20.5 with trailing zeros dropped.
  full.created_at = At(20, 500000000);
  ASSERT_TRUE(db_->CreateProject(ctx_, full));
  // Created second but dated ten seconds earlier, so a list in insertion order would fail the
  // checks below.
  Project first = MakeProject("p1", "first", At(10));

  auto got = db_->GetProject(ctx_, "p2");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Dumped(*got), Dumped(full));
  EXPECT_EQ(got->created_at.offset(), 3600) << "the stored offset is kept";

  auto list = db_->ListProjects(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(Dumped((*list)[0]), Dumped(first));
  EXPECT_EQ(Dumped((*list)[1]), Dumped(full));
  // Without a table filter the settings keep "tables": null.
  EXPECT_EQ(Scalar("SELECT json_type(transfer_config, '$.tables') FROM projects WHERE id = 'p1'"), "null");
  // Times are stored in the SQL text form with the time's own offset.
  EXPECT_EQ(Scalar("SELECT created_at FROM projects WHERE id = 'p2'"), "2026-03-14 10:20:20.5+01:00");
}

TEST_F(ProjectsTest, EmptyStoreListsNothing) {
  auto list = db_->ListProjects(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

// The insert names no creation time, so the column default supplies one without an offset. Reading
// must take it as UTC: formatting it again gives the stored text plus +00:00.
TEST_F(ProjectsTest, ReadsADefaultCreationTimeAsUTC) {
  ExecRaw("INSERT INTO projects (id, name, source_config, target_config) VALUES ('p1', 'raw', '{}', '{}')");
  auto p = db_->GetProject(ctx_, "p1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(FormatSQL(p->created_at), Scalar("SELECT created_at FROM projects") + "+00:00");
  EXPECT_LT(NowUTC().SecondsSince(p->created_at), 60.0);
}

TEST_F(ProjectsTest, ReportsFailuresWithTheirOperation) {
  MakeProject("p1", "same");
  // The id differs, so the clash is on the name alone.
  auto dup = db_->CreateProject(ctx_, Project{.id = "p2", .name = "same", .created_at = Now()});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(dup.error().message(), "create project: a project named \"same\" already exists");

  auto missing = db_->GetProject(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "get project nope: sql: no rows in result set");
  // The kind survives the added prefix, so callers can test for a missing project without parsing
  // text.
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
}

TEST_F(ProjectsTest, UndecodableSettingsFailTheRead) {
  // A readable project beside the bad one, which must not rescue the list.
  MakeProject("p1", "good");
  struct Case {
    const char* column;
    const char* value;
    const char* prefix;
  };
  // Three ways to fail: text that is not JSON, a port of the wrong type, and an array in place of
  // an object.
  const Case cases[] = {{"source_config", "{not json", "decode source_config: "},
                        {"target_config", "{\"port\":\"x\"}", "decode target_config: "},
                        {"transfer_config", "[1]", "decode transfer_config: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Each case starts from a fresh row with one bad column. Otherwise the source_config left over
    // from the first case would be reported in the later ones, as it is decoded first.
    ExecRaw("DELETE FROM projects WHERE id = 'p9'");
    ExecRaw(std::string("INSERT INTO projects (id, name, source_config, target_config, transfer_config) VALUES ") +
            "('p9', 'bad', '{}', '{}', '{}')");
    ExecRaw(std::string("UPDATE projects SET ") + c.column + " = '" + c.value + "' WHERE id = 'p9'");
    auto one = db_->GetProject(ctx_, "p9");
    ASSERT_FALSE(one);
    // Only the prefix is compared, as the rest is the decoder's own wording.
    EXPECT_TRUE(one.error().message().starts_with(c.prefix)) << one.error().message();
    auto all = db_->ListProjects(ctx_);
    ASSERT_FALSE(all) << "one bad row fails the whole list";
    EXPECT_TRUE(all.error().message().starts_with(c.prefix)) << all.error().message();
  }
}

TEST_F(ProjectsTest, DeleteRemovesEverythingRecordedForTheProjectOnly) {
  MakeProject("p1", "doomed");
  MakeProject("p2", "bystander");
  // Two migrations, so that deleting the rows of just one of them would be noticed.
  for (const char* m : {"m1", "m2"}) {
    MakeMigration(m, "p1", "completed");
    ASSERT_TRUE(db_->UpsertTableProgress(ctx_, m, {.table_name = "t", .status = "completed"}));
    ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = m, .table_name = "t", .batch_id = 1}));
    ASSERT_TRUE(db_->SaveMigrationStats(ctx_, {.migration_id = m, .timestamp = Now()}));
  }
  // No table progress is written for m3, which is why migration_tables must end up empty below.
  MakeMigration("m3", "p2", "completed");
  ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = "m3", .table_name = "t", .batch_id = 1}));
  ASSERT_TRUE(db_->SaveMigrationStats(ctx_, {.migration_id = "m3", .timestamp = Now()}));
  for (const char* p : {"p1", "p2"}) {
    ASSERT_TRUE(db_->RegisterProjectTables(ctx_, p, {"t"}));
    ASSERT_TRUE(db_->SavePlan(ctx_, {{.project_id = p, .collection = "c", .field_name = "f", .strategy = "direct"}}));
  }

  ASSERT_TRUE(db_->DeleteProject(ctx_, "p1"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM projects"), "1");
  // group_concat joins the remaining ids with commas, so a leftover m1 would show up by name in
  // the failure.
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM migrations"), "m3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM migration_tables"), "0");
  EXPECT_EQ(Scalar("SELECT group_concat(migration_id) FROM checkpoints"), "m3");
  EXPECT_EQ(Scalar("SELECT group_concat(project_id) FROM project_tables"), "p2");
  EXPECT_EQ(Scalar("SELECT group_concat(project_id) FROM schema_plans"), "p2");
  EXPECT_EQ(Scalar("SELECT group_concat(migration_id) FROM migration_stats"), "m3");

  EXPECT_TRUE(db_->DeleteProject(ctx_, "p1")) << "deleting a missing project succeeds";
}

TEST_F(ProjectsTest, DeleteIsAllOrNothing) {
  MakeProject("p1", "kept");
  MakeMigration("m1", "p1", "completed");
  ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = "m1", .table_name = "t", .batch_id = 1}));
  // Make the last step fail after the earlier deletions ran.
  ExecRaw("CREATE TRIGGER keep_projects BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'projects are kept'); END");

  // The projects row is deleted last, so by the time the trigger aborts, the checkpoint and the
  // migration have already been deleted inside the transaction.
  auto r = db_->DeleteProject(ctx_, "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "delete project: projects are kept");
  // Both rows are back, which shows the rollback.
  EXPECT_EQ(Scalar("SELECT count(*) FROM migrations"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM checkpoints"), "1");
}

}  // namespace
}  // namespace tavrin::state
