#include <gtest/gtest.h>

#include "state/store_test_fixture.h"

namespace tavrin::state {
namespace {

using testing::At;
using SchemaPlanTest = testing::StoreTest;

// Builds a row of project p1 as an analysis would report it. Only the field "_id" becomes a
// primary key and not nullable, so Field("users", "age", "integer") is a nullable plain column.
// Without a creation time the row carries the zero time.
SchemaPlanRow Field(const std::string& collection, const std::string& field, const std::string& type,
                    Timestamp created = {}) {
  return {.project_id = "p1",
          .collection = collection,
          .field_name = field,
          .pg_column = field,
          .pg_type = type,
          .strategy = "direct",
          .is_pk = field == "_id",
          .nullable = field != "_id",
          .created_at = created};
}

TEST_F(SchemaPlanTest, ANewAnalysisKeepsOverriddenRowsAndFirstSaveTimes) {
  ASSERT_TRUE(db_->SavePlan(ctx_, {Field("users", "_id", "text", At(0)), Field("users", "age", "integer", At(0)),
                                   Field("users", "tags", "jsonb", At(0))}));
  // Each of the five values differs from what Field gives for age in both the save before and the
  // save after, so a later save that overwrote one of them would show.
  ASSERT_TRUE(db_->OverridePlan(ctx_, "p1", "users", "age",
                                {.pg_column = "age_years", .pg_type = "bigint", .strategy = "as_jsonb",
                                 .is_pk = true, .nullable = false}));

  // The next analysis sees other types, a new field, and no longer the tags.
  SchemaPlanRow id = Field("users", "_id", "uuid");
  id.created_at = {};  // zero: stored as now, but the first save's time stays
  ASSERT_TRUE(db_->SavePlan(ctx_, {id, Field("users", "age", "double precision"), Field("users", "name", "text")}));

  auto plan = db_->GetPlan(ctx_, "p1", "users");
  ASSERT_TRUE(plan) << plan.error().message();
  // Three rows from the second save plus tags, which only the first one had.
  ASSERT_EQ(plan->size(), 4u);
  // The indexes rely on rows sorted by field name, with "_" before the lowercase letters.
  // Insertion order would put tags ahead of name.
  const auto& got_id = (*plan)[0];
  const auto& age = (*plan)[1];
  const auto& name = (*plan)[2];
  const auto& tags = (*plan)[3];
  EXPECT_EQ(got_id.field_name, "_id");
  EXPECT_EQ(got_id.pg_type, "uuid") << "a row the user left alone takes the new analysis";
  EXPECT_TRUE(got_id.is_pk);
  EXPECT_FALSE(got_id.nullable);
  EXPECT_FALSE(got_id.overridden);
  EXPECT_EQ(got_id.created_at, At(0));

  EXPECT_EQ(age.pg_column, "age_years");
  EXPECT_EQ(age.pg_type, "bigint");
  EXPECT_EQ(age.strategy, "as_jsonb");
  EXPECT_TRUE(age.is_pk);
  EXPECT_FALSE(age.nullable);
  EXPECT_TRUE(age.overridden);
  EXPECT_EQ(age.created_at, At(0));

  EXPECT_EQ(name.field_name, "name");
  EXPECT_LT(NowUTC().SecondsSince(name.created_at), 60.0) << "a zero creation time is stored as now";
  EXPECT_EQ(tags.field_name, "tags") << "fields no longer seen stay";
}

// A re-analysis of a collection marks what it no longer sees, and drops the
// rows of fields it sees but no longer plans (keys of a document now stored
// whole) unless the user overrode them.
TEST_F(SchemaPlanTest, ACollectionsNewAnalysisMarksAndDrops) {
  ASSERT_TRUE(db_->SavePlan(ctx_, {Field("users", "_id", "text"), Field("users", "gone", "text"),
                                   Field("users", "m", "jsonb"), Field("users", "m.k1", "text"),
                                   Field("users", "m.k2", "text"), Field("orders", "x", "text")}));
  ASSERT_TRUE(db_->OverridePlan(ctx_, "p1", "users", "m.k2", Field("users", "m.k2", "bigint")));
  ASSERT_TRUE(db_->SaveCollectionPlan(ctx_, "p1", "users", {Field("users", "_id", "text"), Field("users", "m", "jsonb")},
                                      {"m.k1", "m.k2"}));
  auto plan = db_->GetPlan(ctx_, "p1", "users");
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> rows;
  for (const auto& r : *plan) rows.push_back(r.field_name + (r.seen ? "" : " unseen") + (r.overridden ? " mine" : ""));
  EXPECT_EQ(rows, (std::vector<std::string>{"_id", "gone unseen", "m", "m.k2 mine"}));
  EXPECT_TRUE((*db_->GetPlan(ctx_, "p1", "orders"))[0].seen) << "other collections are left alone";
}

TEST_F(SchemaPlanTest, AFailedSaveStoresNoneOfItsRows) {
  ASSERT_TRUE(db_->SavePlan(ctx_, {Field("users", "_id", "text")}));
  // The trigger lives in the database file, so the store's own connection meets it too. ABORT
  // undoes only the failing insert and leaves an open transaction as it is, so rows saved before
  // it vanish only if the whole save is rolled back.
  ExecRaw(
      "CREATE TRIGGER reject_bad BEFORE INSERT ON schema_plans WHEN NEW.field_name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'NOT NULL constraint failed: schema_plans.bad'); END");
  // The bad row stands third on purpose: before it come an update of _id and a new row, after it a
  // row that must not be reached.
  auto r = db_->SavePlan(ctx_, {Field("users", "_id", "uuid"), Field("users", "ok", "text"), Field("users", "bad", "text"),
                                Field("users", "late", "text")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save plan row users.bad: NOT NULL constraint failed: schema_plans.bad");
  auto plan = db_->GetPlan(ctx_, "p1", "users");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].pg_type, "text") << "the earlier row of the failed save was rolled back";

  EXPECT_TRUE(db_->SavePlan(ctx_, {})) << "an empty plan saves nothing";
}

TEST_F(SchemaPlanTest, ReadsListsAndDeletesByProjectAndCollection) {
  // Saved out of order and with the collections mixed, so the sorted lists below cannot come from
  // insertion order.
  ASSERT_TRUE(db_->SavePlan(ctx_, {Field("users", "b", "text"), Field("orders", "z", "text"), Field("users", "a", "text"),
                                   Field("orders", "y", "text")}));
  // The same collection name under another project shows whether reads and deletes filter by
  // project as well.
  SchemaPlanRow other = Field("users", "x", "text");
  other.project_id = "p2";
  ASSERT_TRUE(db_->SavePlan(ctx_, {other}));

  // Overriding a row that does not exist succeeds, yet creates no row, as the count over the whole
  // table shows.
  EXPECT_TRUE(db_->OverridePlan(ctx_, "p1", "users", "missing", Field("users", "missing", "text")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM schema_plans WHERE overridden = 1"), "0");

  auto all = db_->GetPlanForProject(ctx_, "p1");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> keys;
  for (const auto& r : *all) keys.push_back(r.collection + "." + r.field_name);
  EXPECT_EQ(keys, (std::vector<std::string>{"orders.y", "orders.z", "users.a", "users.b"}));

  auto collections = db_->ListPlanCollections(ctx_, "p1");
  ASSERT_TRUE(collections);
  EXPECT_EQ(*collections, (std::vector<std::string>{"orders", "users"}));

  ASSERT_TRUE(db_->DeletePlan(ctx_, "p1", "users"));
  collections = db_->ListPlanCollections(ctx_, "p1");
  ASSERT_TRUE(collections);
  EXPECT_EQ(*collections, (std::vector<std::string>{"orders"}));

  ASSERT_TRUE(db_->DeleteAllPlans(ctx_, "p1"));
  // A project without plans reads as an empty list, not as an error.
  auto gone = db_->GetPlanForProject(ctx_, "p1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  EXPECT_EQ(db_->GetPlan(ctx_, "p2", "users")->size(), 1u) << "other projects keep their plans";
}

}  // namespace
}  // namespace tavrin::state
