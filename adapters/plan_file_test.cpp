#include "adapters/plan_file.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace tavrin::adapters {
namespace {

TEST(PlanFile, RoundTripsAndRefusesWhatItDoesNotKnow) {
  const std::vector<SchemaPlanRow> rows = {
      {.project_id = "p", .collection = "orders", .field_name = "_id", .pg_column = "_id", .pg_type = "text",
       .strategy = "direct", .is_pk = true},
      {.project_id = "p", .collection = "orders", .field_name = "items", .pg_column = "items", .pg_type = "jsonb",
       .strategy = "child_table", .nullable = true, .overridden = true},
      {.project_id = "p", .collection = "users", .field_name = "a\\.b", .pg_column = "a_b", .pg_type = "bigint",
       .strategy = "direct", .nullable = true},
  };
  const json::Json file = ToPlanFile("mongodb", rows);
  EXPECT_EQ(json::Dump(file["tables"][0]["fields"][0]),
            R"({"field":"_id","column":"_id","type":"text","strategy":"direct","primary_key":true,"nullable":false,"overridden":false})");
  auto back = FromPlanFile(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->source_type, "mongodb");
  ASSERT_EQ(back->rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].field_name);
    EXPECT_EQ(back->rows[i].collection, rows[i].collection);
    EXPECT_EQ(back->rows[i].field_name, rows[i].field_name);
    EXPECT_EQ(back->rows[i].pg_column, rows[i].pg_column);
    EXPECT_EQ(back->rows[i].pg_type, rows[i].pg_type);
    EXPECT_EQ(back->rows[i].strategy, rows[i].strategy);
    EXPECT_EQ(back->rows[i].is_pk, rows[i].is_pk);
    EXPECT_EQ(back->rows[i].nullable, rows[i].nullable);
    EXPECT_EQ(back->rows[i].overridden, rows[i].overridden);
  }

  // Written by hand: the least a field needs, chosen by the user.
  auto hand = FromPlanFile(json::Json::parse(
      R"({"format": "tavrin-plan", "version": 1, "source_type": "mongodb",
          "tables": [{"name": "t", "target": "t2", "fields": [{"field": "x", "strategy": "skip"}]}]})"));
  ASSERT_TRUE(hand) << hand.error().message();
  EXPECT_TRUE(hand->rows[0].overridden);
  EXPECT_TRUE(hand->rows[0].nullable);
  EXPECT_EQ(hand->targets.at("t"), "t2");

  struct Bad {
    const char* file;
    const char* error;
  };
  const Bad bad[] = {
      {R"([])", "a plan file is a JSON object"},
      {R"({"format": "x", "version": 1, "source_type": "mongodb", "tables": []})",
       R"("format" is "x", not "tavrin-plan": not a plan file)"},
      {R"({"format": "tavrin-plan", "version": 2, "source_type": "mongodb", "tables": []})",
       "plan file version 2 is not known here (this build reads version 1)"},
      {R"({"format": "tavrin-plan", "version": 1, "source_type": "mongodb", "tables": [], "extra": 1})",
       R"(unknown member "extra")"},
      {R"({"format": "tavrin-plan", "version": 1, "source_type": "mongodb",
           "tables": [{"name": "t", "fields": [{"field": "x", "strategi": "skip"}]}]})",
       R"(tables[0].fields[0]: unknown member "strategi")"},
      {R"({"format": "tavrin-plan", "version": 1, "source_type": "mongodb",
           "tables": [{"name": "t", "fields": [{"field": "x", "strategy": "skip"}, {"field": "x", "strategy": "direct"}]}]})",
       R"(tables[0].fields[1]: field "x" of "t" is given twice)"},
      {R"({"format": "tavrin-plan", "version": 1, "source_type": "mongodb",
           "tables": [{"name": "t", "fields": [{"field": "x", "strategy": "skip", "nullable": "yes"}]}]})",
       R"(tables[0].fields[0]: "nullable" must be true or false)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.file);
    auto r = FromPlanFile(json::Json::parse(b.file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.error);
  }
}

}  // namespace
}  // namespace tavrin::adapters
