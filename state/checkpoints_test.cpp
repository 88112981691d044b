/*
 * Exercises checkpoint storage through the store's own calls: which batch a resume would start
 * from, how a damaged time surfaces, and how a batch's checkpoint and table progress share one
 * transaction. Rows go in through MetaDB and are read back through it, while ExecRaw and Scalar
 * reach the tables directly to damage data, force a failure or look at what was kept. No project
 * or migration is created first; the ids "m1" and "m2" work alone because the schema's foreign
 * keys are not enforced.
 */
#include <gtest/gtest.h>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::At;
using CheckpointsTest = testing::StoreTest;

TEST_F(CheckpointsTest, LastIsTheHighestBatchNotTheLatestWritten) {
  // A table without checkpoints is a success holding an empty optional, so the outer result is
  // checked before the inner one.
  auto none = db_->GetLastCheckpoint(ctx_, "m1", "orders");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // Batch 3 is saved last, so a lookup by insertion order would return 3, while ordering by
  // batch_id returns 5.
  for (int64_t batch : {1, 2, 4, 5, 3}) {
    ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = "m1",
                                           .table_name = "orders",
                                           .batch_id = batch,
                                           .last_key = "k" + std::to_string(batch),
                                           .rows_in_batch = 10,
                                           .created_at = At(batch)}));
  }
  // Both neighbours have higher batch numbers than 5: without the table filter the lookup would
  // return 9, and without the migration filter 7.
  ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = "m1", .table_name = "users", .batch_id = 9}));
  ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = "m2", .table_name = "orders", .batch_id = 7}));

  auto last = db_->GetLastCheckpoint(ctx_, "m1", "orders");
  ASSERT_TRUE(last) << last.error().message();
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->batch_id, 5);
  EXPECT_EQ((*last)->last_key, "k5");
  EXPECT_EQ((*last)->rows_in_batch, 10);
  EXPECT_EQ((*last)->created_at, At(5));
  EXPECT_EQ((*last)->migration_id, "m1");
  EXPECT_EQ((*last)->table_name, "orders");

  // Writing a batch again replaces it.
  ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = "m1",
                                         .table_name = "orders",
                                         .batch_id = 5,
                                         .last_key = "again",
                                         .rows_in_batch = 3,
                                         .created_at = At(99)}));
  last = db_->GetLastCheckpoint(ctx_, "m1", "orders");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->last_key, "again");
  EXPECT_EQ((*last)->rows_in_batch, 3);
  EXPECT_EQ((*last)->created_at, At(99));

  // Sorted by table and then batch, whatever the order of writing. The rewritten batch 5 appears
  // once because migration, table and batch form the primary key, and m2's row stays out.
  auto all = db_->ListCheckpoints(ctx_, "m1");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  for (const auto& cp : *all) order.push_back(cp.table_name + "#" + std::to_string(cp.batch_id));
  EXPECT_EQ(order, (std::vector<std::string>{"orders#1", "orders#2", "orders#3", "orders#4", "orders#5", "users#9"}));
}

TEST_F(CheckpointsTest, UnreadableTimeFailsTheRead) {
  ASSERT_TRUE(db_->SaveCheckpoint(ctx_, {.migration_id = "m1", .table_name = "t", .batch_id = 1, .created_at = At(0)}));
  // SQLite keeps text that is no number as it is in a DATETIME column, so the bad value is stored
  // and only the read can reject it.
  ExecRaw("UPDATE checkpoints SET created_at = 'yesterday'");
  auto last = db_->GetLastCheckpoint(ctx_, "m1", "t");
  ASSERT_FALSE(last);
  // Only the no-rows error becomes an empty optional. This one must stay an error, or a resume
  // would take the table for one without checkpoints.
  EXPECT_EQ(last.error().message(), "get last checkpoint: read column created_at: cannot parse \"yesterday\" as a time");
}

// A batch's checkpoint and progress land together, with the effects of the two
// single operations, or not at all.
TEST_F(CheckpointsTest, BatchProgressWritesBothRowsOrNeither) {
  // Sets the start time that the batch saves below leave out, and ensures that their progress
  // writes update an existing row.
  ASSERT_TRUE(db_->UpsertTableProgress(ctx_, "m1", {.table_name = "orders", .status = "in_progress",
                                                    .rows_total = 30, .started_at = At(1)}));
  ASSERT_TRUE(db_->SaveBatchProgress(
      ctx_, {.migration_id = "m1", .table_name = "orders", .batch_id = 1, .last_key = "k1", .rows_in_batch = 10,
             .created_at = At(2)},
      {.table_name = "orders", .status = "in_progress", .rows_total = 30, .rows_transferred = 10}));
  auto last = db_->GetLastCheckpoint(ctx_, "m1", "orders");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->last_key, "k1");
  EXPECT_EQ((*last)->rows_in_batch, 10);
  EXPECT_EQ((*last)->created_at, At(2));
  auto progress = db_->GetTableProgress(ctx_, "m1");
  ASSERT_TRUE(progress) << progress.error().message();
  ASSERT_EQ(progress->size(), 1u);
  EXPECT_EQ((*progress)[0].rows_transferred, 10);
  EXPECT_EQ((*progress)[0].started_at, At(1));  // kept, as UpsertTableProgress keeps it

  // The progress write fails after the checkpoint's: the checkpoint is rolled back.
  ExecRaw("CREATE TRIGGER no_progress BEFORE UPDATE ON migration_tables BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = db_->SaveBatchProgress(
      ctx_, {.migration_id = "m1", .table_name = "orders", .batch_id = 2, .last_key = "k2", .rows_in_batch = 10},
      {.table_name = "orders", .status = "in_progress", .rows_total = 30, .rows_transferred = 20});
  ASSERT_FALSE(r);
  // The prefix shows that the checkpoint insert had already passed when the trigger refused the
  // progress write, so batch 2 really had to be undone.
  EXPECT_EQ(r.error().message(), "upsert table progress: refused");
  EXPECT_EQ(Scalar("SELECT max(batch_id) FROM checkpoints"), "1");
  EXPECT_EQ(Scalar("SELECT rows_transferred FROM migration_tables"), "10");

  // The store stays usable after the rollback.
  ExecRaw("DROP TRIGGER no_progress");
  // The same call as the refused one, now expected to take progress from 10 to 20.
  ASSERT_TRUE(db_->SaveBatchProgress(
      ctx_, {.migration_id = "m1", .table_name = "orders", .batch_id = 2, .last_key = "k2", .rows_in_batch = 10},
      {.table_name = "orders", .status = "in_progress", .rows_total = 30, .rows_transferred = 20}));
  EXPECT_EQ(Scalar("SELECT max(batch_id) || '/' || (SELECT rows_transferred FROM migration_tables) FROM checkpoints"),
            "2/20");
}

}  // namespace
}  // namespace tavrin::state
