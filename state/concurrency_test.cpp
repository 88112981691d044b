// Many threads writing the store at once, as table workers and statistics
// collectors do: every write succeeds (SQLite serialises the writers and the
// busy timeout absorbs the waits) and none is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using ConcurrencyTest = testing::StoreTest;

TEST_F(ConcurrencyTest, ParallelWritersAllSucceed) {
  // Eight threads of 40 batches give 320 checkpoints and 320 statistics rows, the totals checked
  // at the end.
  constexpr int kThreads = 8;
  constexpr int kBatches = 40;
  MakeProject("p1", "busy");
  MakeMigration("m1", "p1", "in_progress");

  // Holds the threads until all eight have arrived, so that their writes overlap. The count must
  // equal the number of threads started, or they would wait forever.
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  // One slot per thread, sized up front and never resized, so the threads write their own slots
  // without a lock.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop goes on changing it; the rest is captured by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string table = "table" + std::to_string(t);
      auto fail = [&](const Error& e) {
        ++failures;
        errors[t] = e.message();
      };
      start.arrive_and_wait();
      for (int b = 1; b <= kBatches; ++b) {
        if (auto r = db_->SaveCheckpoint(ctx_, {.migration_id = "m1", .table_name = table, .batch_id = b,
                                                .rows_in_batch = 10, .created_at = Now()});
            !r)
          return fail(r.error());
        if (auto r = db_->UpsertTableProgress(ctx_, "m1",
                                              {.table_name = table, .status = "in_progress",
                                               .rows_total = kBatches * 10, .rows_transferred = b * 10,
                                               .started_at = Now()});
            !r)
          return fail(r.error());
        if (auto r = db_->SaveMigrationStats(ctx_, {.migration_id = "m1", .timestamp = Now(), .rows_transferred = b});
            !r)
          return fail(r.error());
        if (auto r = db_->GetTableProgress(ctx_, "m1"); !r) return fail(r.error());
      }
      // Each thread uses its own table name as the collection, so the plans never share a key and
      // eight rows must remain.
      if (auto r = db_->SavePlan(ctx_, {{.project_id = "p1", .collection = table, .field_name = "_id",
                                         .strategy = "direct"}});
          !r)
        return fail(r.error());
      if (auto r = db_->UpdateProjectTableStatus(ctx_, "p1", table, "done", "m1", kBatches * 10, kBatches * 10); !r)
        return fail(r.error());
    });
  }
  for (auto& th : threads) th.join();

  // The errors are read only after the joins, when no thread can still be writing them.
  ASSERT_EQ(failures.load(), 0) << [&] {
    std::string all;
    for (const auto& e : errors)
      if (!e.empty()) all += e + "\n";
    return all;
  }();
  // A lost write shows up as a lower count, since no two threads share a checkpoint key and each
  // statistics row gets its own id.
  EXPECT_EQ(Scalar("SELECT count(*) FROM checkpoints"), std::to_string(kThreads * kBatches));
  EXPECT_EQ(Scalar("SELECT count(*) FROM migration_stats"), std::to_string(kThreads * kBatches));
  EXPECT_EQ(Scalar("SELECT count(*) FROM schema_plans"), std::to_string(kThreads));
  auto progress = db_->GetTableProgress(ctx_, "m1");
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->size(), static_cast<size_t>(kThreads));
  // Each table has a single writer that counts upwards, so its last write, 40 * 10 = 400, must be
  // the one that stays.
  for (const auto& tp : *progress) EXPECT_EQ(tp.rows_transferred, kBatches * 10) << tp.table_name;
  auto tables = db_->GetProjectTables(ctx_, "p1");
  ASSERT_TRUE(tables);
  // The test registers no tables, so these rows come from the status updates alone.
  EXPECT_EQ(tables->size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace tavrin::state
