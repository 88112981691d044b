// The record of what each run of a migration read its source as.
#include <gtest/gtest.h>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::StoreTest;

// Each run of a migration gets the next number, its record reads back whole,
// and it goes with the migration.
TEST_F(StoreTest, RunSnapshotsAreNumberedByRunAndGoWithTheMigration) {
  MakeProject("p1", "one");
  MakeMigration("m1", "p1", "pending");
  MakeMigration("m2", "p1", "pending");
  const Timestamp taken = Timestamp::FromCivil({.year = 2026, .month = 5, .day = 2, .hour = 9});
  adapters::RunSnapshot first{.engine = "mysql", .mode = adapters::kSnapshotShared, .taken_at = taken};
  first.writers_held_seconds = 0.012;
  first.position = "mysql-bin.000003:1234 gtid=0-1-42";
  first.tables_outside = {"hits", "sessions"};
  auto run = db_->AddRunSnapshot(ctx_, "m1", first);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(*run, 1);
  ASSERT_TRUE(db_->SetRunSnapshotHeld(ctx_, "m1", 1, 4.5));
  adapters::RunSnapshot again{.engine = "mysql", .notes = {"resumed: ..."}, .resumed = true};
  EXPECT_EQ(db_->AddRunSnapshot(ctx_, "m1", again).value_or(0), 2);
  EXPECT_EQ(db_->AddRunSnapshot(ctx_, "m2", first).value_or(0), 1) << "numbered per migration";

  auto got = db_->GetRunSnapshots(ctx_, "m1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const auto& a = (*got)[0];
  EXPECT_EQ(a.run, 1);
  EXPECT_EQ(a.mode, "shared");
  EXPECT_EQ(a.taken_at, taken);
  EXPECT_EQ(a.held_seconds, 4.5);
  EXPECT_EQ(a.writers_held_seconds, 0.012);
  EXPECT_EQ(a.position, first.position);
  EXPECT_EQ(a.tables_outside, first.tables_outside);
  EXPECT_FALSE(a.resumed);
  const auto& b = (*got)[1];
  EXPECT_EQ(b.mode, "none");
  EXPECT_FALSE(b.taken_at);
  EXPECT_EQ(b.notes, again.notes);
  EXPECT_TRUE(b.resumed);

  ASSERT_TRUE(db_->DeleteMigration(ctx_, "m1"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM migration_snapshots WHERE migration_id = 'm1'"), "0");
  ASSERT_TRUE(db_->DeleteProject(ctx_, "p1"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM migration_snapshots"), "0");
}

}  // namespace
}  // namespace tavrin::state
