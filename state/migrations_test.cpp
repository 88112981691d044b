#include <gtest/gtest.h>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::At;
using MigrationsTest = testing::StoreTest;

// Reads the stored row afresh. A failure is recorded and an empty record returned, so the test
// goes on without touching a missing value.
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
  EXPECT_EQ(resumed.started_at, running.started_at) << "the first start is kept";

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

  ASSERT_TRUE(db_->SetRunTimes(ctx_, "m1", 12.5, 3.25));
  const Migration timed = Get(*db_, "m1");
  EXPECT_EQ(timed.elapsed_seconds, 12.5);
  EXPECT_EQ(timed.paused_seconds, 3.25);
}

// What a resumed run takes over: the settings, the stage and, per table, the
// target's rows before the migration wrote to it; reopening moves only a
// failed or paused migration back to pending, clearing its error.
TEST_F(MigrationsTest, ResumeStateRoundTripsAndReopeningIsGuarded) {
  MakeProject("p1", "one");
  MakeMigration("m1", "p1", "pending", At(0));
  auto fresh = db_->GetRunState(ctx_, "m1");
  ASSERT_TRUE(fresh) << fresh.error().message();
  // No settings is a normal answer with an empty optional, apart from the error that an unknown id
  // gives.
  EXPECT_FALSE(fresh->transfer_config) << "no settings stored yet";
  EXPECT_EQ(fresh->stage, "");

  // A number, a flag and a list, so that each kind of value passes through the stored JSON.
  adapters::TransferConfig tc;
  tc.batch_size = 250;
  tc.async_pipeline = true;
  tc.tables = std::vector<std::string>{"orders"};
  ASSERT_TRUE(db_->SetRunSettings(ctx_, "m1", tc));
  ASSERT_TRUE(db_->SetRunStage(ctx_, "m1", kStageData, true));
  auto rs = db_->GetRunState(ctx_, "m1");
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_TRUE(rs->transfer_config);
  EXPECT_EQ(rs->transfer_config->batch_size, 250);
  EXPECT_TRUE(rs->transfer_config->async_pipeline);
  EXPECT_EQ(rs->transfer_config->tables, tc.tables);
  EXPECT_EQ(rs->stage, kStageData);
  EXPECT_TRUE(rs->native_schema);
  EXPECT_FALSE(db_->GetRunState(ctx_, "nope")) << "an unknown migration is an error";

  // Two levels again: the call succeeds, and the optional inside is empty because there is no
  // count.
  auto none = db_->GetTargetRowsBefore(ctx_, "m1", "orders");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no progress row";
  // Unlike a status change on a missing id, this must not pass silently, or the count would be
  // lost.
  EXPECT_FALSE(db_->SetTargetRowsBefore(ctx_, "m1", "orders", 7)) << "needs the table's progress row";
  ASSERT_TRUE(db_->UpsertTableProgress(ctx_, "m1", {.table_name = "orders", .status = "in_progress"}));
  none = db_->GetTargetRowsBefore(ctx_, "m1", "orders");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "not recorded yet";
  // Zero is a real count, that of an empty target, and must not read back as not recorded.
  ASSERT_TRUE(db_->SetTargetRowsBefore(ctx_, "m1", "orders", 0));
  // A second write for the same table updates its row. If it replaced the row as a whole, the
  // count recorded just before would vanish.
  ASSERT_TRUE(db_->UpsertTableProgress(ctx_, "m1", {.table_name = "orders", .status = "in_progress", .rows_transferred = 9}));
  auto before = db_->GetTargetRowsBefore(ctx_, "m1", "orders");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::optional<int64_t>(0)) << "progress writes keep it";

  struct Case {
    const char* status;
    bool reopens;
  };
  // The cases share one migration. SetMigrationStatus accepts any step, so each case starts from
  // its own status whatever the one before left behind.
  for (const Case c : {Case{"pending", false}, {"in_progress", false}, {"completed", false}, {"paused", true},
                       {"failed", true}}) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(db_->SetMigrationStatus(ctx_, "m1", c.status));
    // A status change alone writes no error text, so without this call there would be nothing for
    // the reopening to clear.
    if (std::string(c.status) == "failed") {
      ASSERT_TRUE(db_->SetMigrationError(ctx_, "m1", "interrupted by server restart"));
    }
    auto reopened = db_->ReopenMigration(ctx_, "m1");
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(*reopened, c.reopens);
    const Migration m = Get(*db_, "m1");
    EXPECT_EQ(m.status, c.reopens ? "pending" : c.status);
    if (c.reopens) {
      EXPECT_EQ(m.error, "");
      // Also proves something in the paused case: the completed case before it set completed_at,
      // pausing left it there, and reopening has to remove it.
      EXPECT_FALSE(m.completed_at);
    }
  }
}

TEST_F(MigrationsTest, MarkInterruptedFailsPendingAndRunningOnly) {
  MakeProject("p1", "one");
  MakeMigration("pending", "p1", "pending");
  MakeMigration("running", "p1", "pending");
  // Moved on by a status change instead of being created as running, so it has a start time like a
  // real run.
  ASSERT_TRUE(db_->SetMigrationStatus(ctx_, "running", "in_progress"));
  MakeMigration("paused", "p1", "paused");
  MakeMigration("done", "p1", "completed");

  auto n = db_->MarkInterruptedMigrations(ctx_);
  ASSERT_TRUE(n) << n.error().message();
  // Two of the four: the paused and the completed run do not count.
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
  // The first sweep left those two as failed, which the sweep does not look for, so it can be
  // repeated without effect.
  EXPECT_EQ(*db_->MarkInterruptedMigrations(ctx_), 0);
}

TEST_F(MigrationsTest, ListsNewestFirstAndReportsMissingRows) {
  MakeProject("p1", "one");
  MakeProject("p2", "two");
  // Created in the order 0, 60, 30, so neither insertion order nor its reverse passes for the
  // sorted one. The run of p2 must not appear in the list at all.
  MakeMigration("old", "p1", "completed", At(0));
  MakeMigration("new", "p1", "pending", At(60));
  MakeMigration("mid", "p1", "failed", At(30));
  MakeMigration("other", "p2", "pending", At(90));
  // After a change from summer to winter time the later instant has the
  // smaller text: it still lists first.
  MakeMigration("after-dst", "p1", "pending", Timestamp(At(600).unix_seconds(), 0, 0));
  // Written with an offset of two hours, its local time reads 120 + 7200 = 7320 seconds past the
  // base, against 600 for after-dst. By text it would come first; by instant, 120 against 600, it
  // comes second.
  MakeMigration("before-dst", "p1", "pending", Timestamp(At(120).unix_seconds(), 0, 7200));

  auto list = db_->ListMigrations(ctx_, "p1");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"after-dst", "before-dst", "new", "mid", "old"}));

  // An unknown project gives an empty list, not an error.
  auto none = db_->ListMigrations(ctx_, "p3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto missing = db_->GetMigration(ctx_, "nope");
  ASSERT_FALSE(missing);
  // The operation's prefix with the id comes first, then the message from below.
  EXPECT_EQ(missing.error().message(), "get migration nope: sql: no rows in result set");

  // The id is taken, so the insert must be refused instead of replacing the old run.
  auto dup = db_->CreateMigration(ctx_, Migration{.id = "old", .project_id = "p1", .status = "pending"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create migration: UNIQUE constraint failed"))
      << dup.error().message();
}

TEST_F(MigrationsTest, DeleteRemovesItsRowsAndKeepsStats) {
  MakeProject("p1", "one");
  // Both migrations get the same kinds of rows, so a delete that forgot its condition would remove
  // those of m2 too.
  for (const char* id : {"m1", "m2"}) {
    MakeMigration(id, "p1", "completed");
    ASSERT_TRUE(db_->UpsertTableProgress(ctx_, id, {.table_name = "t", .status = "completed"}));
    ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = id, .table_name = "t", .batch_id = 1}));
    ASSERT_TRUE(db_->SaveMigrationStats(ctx_, {.migration_id = id, .timestamp = Now()}));
  }
  ASSERT_TRUE(db_->DeleteMigration(ctx_, "m1"));
  // With both rows present the joined text would hold two ids, so an exact m2 shows that one went
  // and the other stayed.
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM migrations"), "m2");
  EXPECT_EQ(Scalar("SELECT group_concat(migration_id) FROM migration_tables"), "m2");
  EXPECT_EQ(Scalar("SELECT group_concat(migration_id) FROM checkpoints"), "m2");
  // Statistics are kept on purpose: one row for each migration, the deleted one included.
  EXPECT_EQ(Scalar("SELECT count(*) FROM migration_stats"), "2");
  // Deleting again finds no rows and still succeeds, so a caller may repeat it.
  EXPECT_TRUE(db_->DeleteMigration(ctx_, "m1"));
}

}  // namespace
}  // namespace tavrin::state
