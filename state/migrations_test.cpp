#include <gtest/gtest.h>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::At;
using MigrationsTest = testing::StoreTest;

Migration Get(MetaDB& db, const std::string& id) {
  auto m = db.GetMigration(Context::Background(), id);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Migration{};
}

TEST_F(MigrationsTest, StatusChangesTouchTheirTimestamps) {
  MakeProject("p1", "one");
  MakeMigration("m1", "p1", "pending", At(0));
  Migration m = Get(*db_, "m1");
  EXPECT_EQ(m.status, "pending");
  EXPECT_EQ(m.created_at, At(0));
  EXPECT_FALSE(m.started_at);
  EXPECT_FALSE(m.completed_at);

  ASSERT_TRUE(db_->SetMigrationStatus(ctx_, "m1", "in_progress"));
  const Migration running = Get(*db_, "m1");
  ASSERT_TRUE(running.started_at);
  EXPECT_FALSE(running.completed_at);

  ASSERT_TRUE(db_->SetMigrationStatus(ctx_, "m1", "paused"));
  const Migration paused = Get(*db_, "m1");
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.started_at, running.started_at);
  EXPECT_FALSE(paused.completed_at);

  ASSERT_TRUE(db_->SetMigrationStatus(ctx_, "m1", "in_progress"));
  const Migration resumed = Get(*db_, "m1");
  ASSERT_TRUE(resumed.started_at);
  EXPECT_GT(*resumed.started_at, *running.started_at) << "resuming moves started_at";

  ASSERT_TRUE(db_->SetMigrationStatus(ctx_, "m1", "completed"));
  const Migration done = Get(*db_, "m1");
  EXPECT_EQ(done.status, "completed");
  ASSERT_TRUE(done.completed_at);
  EXPECT_GE(*done.completed_at, *resumed.started_at);
  EXPECT_EQ(done.started_at, resumed.started_at);

  ASSERT_TRUE(db_->SetMigrationError(ctx_, "m1", "copy orders: disk full"));
  const Migration failed = Get(*db_, "m1");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "copy orders: disk full");
  EXPECT_GE(*failed.completed_at, *done.completed_at);

  EXPECT_TRUE(db_->SetMigrationStatus(ctx_, "nope", "in_progress")) << "a missing id changes nothing and succeeds";
}

TEST_F(MigrationsTest, MarkInterruptedFailsPendingAndRunningOnly) {
  MakeProject("p1", "one");
  MakeMigration("pending", "p1", "pending");
  MakeMigration("running", "p1", "pending");
  ASSERT_TRUE(db_->SetMigrationStatus(ctx_, "running", "in_progress"));
  MakeMigration("paused", "p1", "paused");
  MakeMigration("done", "p1", "completed");

  auto n = db_->MarkInterruptedMigrations(ctx_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  for (const char* id : {"pending", "running"}) {
    SCOPED_TRACE(id);
    Migration m = Get(*db_, id);
    EXPECT_EQ(m.status, "failed");
    EXPECT_EQ(m.error, "interrupted by server restart");
    EXPECT_TRUE(m.completed_at);
  }
  EXPECT_EQ(Get(*db_, "paused").status, "paused");
  EXPECT_EQ(Get(*db_, "done").status, "completed");
  EXPECT_EQ(*db_->MarkInterruptedMigrations(ctx_), 0);
}

TEST_F(MigrationsTest, ListsNewestFirstAndReportsMissingRows) {
  MakeProject("p1", "one");
  MakeProject("p2", "two");
  MakeMigration("old", "p1", "completed", At(0));
  MakeMigration("new", "p1", "pending", At(60));
  MakeMigration("mid", "p1", "failed", At(30));
  MakeMigration("other", "p2", "pending", At(90));
  // After a change from summer to winter time the later instant has the
  // smaller text: it still lists first.
  MakeMigration("after-dst", "p1", "pending", Timestamp(At(600).unix_seconds(), 0, 0));
  MakeMigration("before-dst", "p1", "pending", Timestamp(At(120).unix_seconds(), 0, 7200));

  auto list = db_->ListMigrations(ctx_, "p1");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"after-dst", "before-dst", "new", "mid", "old"}));

  auto none = db_->ListMigrations(ctx_, "p3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto missing = db_->GetMigration(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "get migration nope: sql: no rows in result set");

  auto dup = db_->CreateMigration(ctx_, Migration{.id = "old", .project_id = "p1", .status = "pending"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create migration: UNIQUE constraint failed"))
      << dup.error().message();
}

TEST_F(MigrationsTest, DeleteRemovesItsRowsAndKeepsStats) {
  MakeProject("p1", "one");
  for (const char* id : {"m1", "m2"}) {
    MakeMigration(id, "p1", "completed");
    ASSERT_TRUE(db_->UpsertTableProgress(ctx_, id, {.table_name = "t", .status = "completed"}));
    ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = id, .table_name = "t", .batch_id = 1}));
    ASSERT_TRUE(db_->SaveMigrationStats(ctx_, {.migration_id = id, .timestamp = Now()}));
  }
  ASSERT_TRUE(db_->DeleteMigration(ctx_, "m1"));
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM migrations"), "m2");
  EXPECT_EQ(Scalar("SELECT group_concat(migration_id) FROM migration_tables"), "m2");
  EXPECT_EQ(Scalar("SELECT group_concat(migration_id) FROM checkpoints"), "m2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM migration_stats"), "2");
  EXPECT_TRUE(db_->DeleteMigration(ctx_, "m1"));
}

}  // namespace
}  // namespace tavrin::state
