/*
 * Exercises per-table migration progress and the project-wide table status through the store's
 * public methods, then reads the rows back. Both suites are aliases of one fixture, which supplies
 * the store, the context and a helper for raw SQL. Each test writes the same key several times,
 * since what matters here is which columns a repeated write replaces and which it keeps. Rows
 * under a second migration or project check that reads stay within the id they are given.
 */
#include <gtest/gtest.h>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::At;
using TableProgressTest = testing::StoreTest;

// Three writes to the key (m1, orders) must leave one row. The start time comes from the first
// write that has one, while the other columns checked here follow the latest write.
TEST_F(TableProgressTest, UpsertKeepsTheFirstStartAndTakesTheLatestCompletion) {
  const std::string m = "m1";
  ASSERT_TRUE(db_->UpsertTableProgress(
      ctx_, m, {.table_name = "orders", .status = "in_progress", .rows_total = 100, .started_at = At(0)}));
  // No start time is given here. If this null erased At(0), the next write's At(50) would become
  // the start and the check below would fail.
  ASSERT_TRUE(db_->UpsertTableProgress(
      ctx_, m, {.table_name = "orders", .status = "in_progress", .rows_total = 100, .rows_transferred = 40}));
  ASSERT_TRUE(db_->UpsertTableProgress(ctx_, m,
                                       {.table_name = "orders",
                                        .status = "completed",
                                        .rows_total = 100,
                                        .rows_transferred = 100,
                                        .started_at = At(50),
                                        .completed_at = At(60)}));
  auto done = db_->GetTableProgress(ctx_, m);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].status, "completed");
  EXPECT_EQ((*done)[0].rows_transferred, 100);
  EXPECT_EQ((*done)[0].started_at, At(0)) << "the first start time survives";
  EXPECT_EQ((*done)[0].completed_at, At(60));

  // Started again: the completion time is cleared, the start time stays.
  ASSERT_TRUE(db_->UpsertTableProgress(
      ctx_, m, {.table_name = "orders", .status = "in_progress", .rows_total = 120, .started_at = At(90)}));
  auto again = db_->GetTableProgress(ctx_, m);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].status, "in_progress");
  // The total follows the restart, from 100 to 120, though the start time does not move.
  EXPECT_EQ((*again)[0].rows_total, 120);
  EXPECT_EQ((*again)[0].started_at, At(0));
  EXPECT_FALSE((*again)[0].completed_at);
}

TEST_F(TableProgressTest, ListsByTableNameAndReadsFinalCounts) {
  for (const char* t : {"users", "accounts", "orders"})
    ASSERT_TRUE(db_->UpsertTableProgress(ctx_, "m1", {.table_name = t, .status = "in_progress", .rows_total = 9}));
  // A row of another migration: it would appear as a fourth name if the listing did not filter by
  // migration.
  ASSERT_TRUE(db_->UpsertTableProgress(ctx_, "m2", {.table_name = "zzz", .status = "in_progress"}));
  ASSERT_TRUE(db_->UpsertTableProgress(
      ctx_, "m1", {.table_name = "orders", .status = "completed", .rows_total = 9, .rows_transferred = 7}));

  auto list = db_->GetTableProgress(ctx_, "m1");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& tp : *list) names.push_back(tp.table_name);
  EXPECT_EQ(names, (std::vector<std::string>{"accounts", "orders", "users"}));
  // Never given a start, accounts reads back as an empty optional and not as a zero time.
  EXPECT_FALSE((*list)[0].started_at);

  auto counts = db_->GetTableFinalProgress(ctx_, "m1", "orders");
  ASSERT_TRUE(counts) << counts.error().message();
  // Transferred comes first and total second; 7 and 9 differ so that a swapped pair is caught.
  EXPECT_EQ(*counts, (std::pair<int64_t, int64_t>(7, 9)));

  // A single-row read fails when nothing matches and passes the query's error on without a prefix,
  // while the listing below returns an empty vector.
  auto missing = db_->GetTableFinalProgress(ctx_, "m1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");

  auto none = db_->GetTableProgress(ctx_, "m9");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

using ProjectTablesTest = testing::StoreTest;

TEST_F(ProjectTablesTest, RegisteringKeepsKnownTablesAndUpdatesRecordTheLastRun) {
  ASSERT_TRUE(db_->RegisterProjectTables(ctx_, "p1", {"users", "orders"}));
  ASSERT_TRUE(db_->UpdateProjectTableStatus(ctx_, "p1", "orders", "done", "m1", 70, 80));
  // This table was never registered, so the status update has to insert its row.
  ASSERT_TRUE(db_->UpdateProjectTableStatus(ctx_, "p1", "audit", "failed", "m1", 0, 0));
  // Only items is new. The row for orders must still say done, 70 of 80, from m1.
  ASSERT_TRUE(db_->RegisterProjectTables(ctx_, "p1", {"orders", "users", "items"}));
  ASSERT_TRUE(db_->RegisterProjectTables(ctx_, "p2", {"orders"}));

  auto tables = db_->GetProjectTables(ctx_, "p1");
  ASSERT_TRUE(tables) << tables.error().message();
  struct Want {
    std::string name, status, last;
    int64_t transferred, total;
  };
  // Sorted by table name, as the query returns them. Registration sets no status, count or
  // migration, so items and users show the column defaults, and a null last migration reads as an
  // empty string.
  const Want want[] = {{"audit", "failed", "m1", 0, 0},
                       {"items", "not_started", "", 0, 0},
                       {"orders", "done", "m1", 70, 80},
                       {"users", "not_started", "", 0, 0}};
  ASSERT_EQ(tables->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& got = (*tables)[i];
    EXPECT_EQ(got.table_name, want[i].name);
    EXPECT_EQ(got.status, want[i].status);
    EXPECT_EQ(got.last_migration_id, want[i].last);
    EXPECT_EQ(got.rows_transferred, want[i].transferred);
    EXPECT_EQ(got.rows_total, want[i].total);
    // SQLite's CURRENT_TIMESTAMP is in UTC, hence the UTC clock; the minute leaves room for a slow
    // run.
    EXPECT_LT(NowUTC().SecondsSince(got.updated_at), 60.0);
  }

  // A later failure of the table replaces the earlier success.
  ASSERT_TRUE(db_->UpdateProjectTableStatus(ctx_, "p1", "orders", "failed", "m2", 0, 0));
  auto after = db_->GetProjectTables(ctx_, "p1");
  ASSERT_TRUE(after);
  // Index 2 is orders, after audit and items.
  EXPECT_EQ((*after)[2].status, "failed");
  EXPECT_EQ((*after)[2].last_migration_id, "m2");
  // Zero counts overwrite too: the earlier total of 80 is gone.
  EXPECT_EQ((*after)[2].rows_total, 0);

  // A null update time reads as the zero time.
  ExecRaw("UPDATE project_tables SET updated_at = NULL WHERE table_name = 'items'");
  auto nulls = db_->GetProjectTables(ctx_, "p1");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_TRUE((*nulls)[1].updated_at.IsZero());
}

}  // namespace
}  // namespace tavrin::state
