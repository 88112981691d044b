/*
 * Saves snapshots of two migrations out of time order and reads one history back, to check the
 * sorting by instant, the ids given by the database and the round trip of the fields.
 */
#include <gtest/gtest.h>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::At;
using MigrationStatsTest = testing::StoreTest;

TEST_F(MigrationStatsTest, AppendsAndReadsInTimeOrder) {
  // The fractions are exact in binary (.25, .5, .125), so the doubles can be compared with plain
  // equality. The three rates differ, so a swapped pair of columns would show.
  const MigrationStatsRecord full{.id = 999,  // ignored: the database assigns ids
                                  .migration_id = "m1",
                                  .timestamp = At(10, 250000000),
                                  .elapsed_secs = 10.25,
                                  .phase = "in_progress",
                                  .rows_total = 1000,
                                  .rows_transferred = 400,
                                  .rate_per_sec = 39.5,
                                  .read_rate = 41.25,
                                  .write_rate = 38.75,
                                  .tables_total = 3,
                                  .tables_done = 1,
                                  .tables_failed = 1,
                                  .tasks = 12,
                                  .mem_alloc_mb = 20.5,
                                  .mem_sys_mb = 64.125,
                                  .cpu_percent = 87.5};
  ASSERT_TRUE(db_->SaveMigrationStats(ctx_, full));
  // Saved second but five seconds earlier than the first, so insertion order and time order
  // disagree.
  ASSERT_TRUE(db_->SaveMigrationStats(ctx_, {.migration_id = "m1", .timestamp = At(5), .phase = "schema"}));
  // Falls between the two times of m1, so a missing filter would make four rows instead of three.
  ASSERT_TRUE(db_->SaveMigrationStats(ctx_, {.migration_id = "m2", .timestamp = At(7), .phase = "schema"}));
  // A later snapshot whose text sorts first (the clock moved back an hour).
  ASSERT_TRUE(db_->SaveMigrationStats(
      ctx_, {.migration_id = "m1", .timestamp = Timestamp(At(20).unix_seconds(), 0, 0), .phase = "post_schema"}));

  auto rows = db_->GetMigrationStats(ctx_, "m1");
  ASSERT_TRUE(rows) << rows.error().message();
  // Insertion was 10.25, 5, 20 seconds; the expected reading order is 5, 10.25, 20. A wrong count
  // stops the test before the rows are indexed.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].phase, "post_schema");
  EXPECT_EQ((*rows)[0].phase, "schema");
  EXPECT_GT((*rows)[0].id, (*rows)[1].id) << "ids follow insertion, rows follow time";

  const auto& got = (*rows)[1];
  EXPECT_NE(got.id, 999);
  EXPECT_EQ(got.migration_id, "m1");
  // The quarter second has to survive storage, not just the whole seconds.
  EXPECT_EQ(got.timestamp, full.timestamp);
  EXPECT_EQ(got.elapsed_secs, full.elapsed_secs);
  EXPECT_EQ(got.phase, full.phase);
  EXPECT_EQ(got.rows_total, full.rows_total);
  EXPECT_EQ(got.rows_transferred, full.rows_transferred);
  EXPECT_EQ(got.rate_per_sec, full.rate_per_sec);
  EXPECT_EQ(got.read_rate, full.read_rate);
  EXPECT_EQ(got.write_rate, full.write_rate);
  EXPECT_EQ(got.tables_total, full.tables_total);
  EXPECT_EQ(got.tables_done, full.tables_done);
  EXPECT_EQ(got.tables_failed, full.tables_failed);
  EXPECT_EQ(got.tasks, full.tasks);
  EXPECT_EQ(got.mem_alloc_mb, full.mem_alloc_mb);
  EXPECT_EQ(got.mem_sys_mb, full.mem_sys_mb);
  EXPECT_EQ(got.cpu_percent, full.cpu_percent);

  // An id without snapshots is a success with no rows.
  auto none = db_->GetMigrationStats(ctx_, "m9");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tavrin::state
