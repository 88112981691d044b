/*
 * Checks the naming rules on tables built in memory, without a database: first the name alone,
 * then its spread to indexes, foreign keys and checks, then the whole plan with type translation.
 * The last two cases send one source table both to another engine and to PostgreSQL again, so that
 * each changed name or type is set against one that must stay as declared.
 */
#include "adapters/table_names.h"

#include <gtest/gtest.h>

namespace tavrin::adapters {
namespace {

TEST(TargetTableName, KeepsTheSchemaOnlyBetweenPostgreSQLDatabases) {
  struct Case {
    const char* name;
    bool from_pg, to_pg;
    const char* want;
  };
  const Case cases[] = {
      {"orders", true, false, "orders"},
      {"sales.orders", true, true, "sales.orders"},
      {"sales.orders", true, false, "sales_orders"},
      {"public.a.b", true, false, "a.b"},       // a public table whose name holds a dot
      {"public.a.b", true, true, "public.a.b"},
      {"a.b", false, true, "public.a.b"},       // a SQLite or MongoDB name with a dot is not a schema
      {"a.b", false, false, "a.b"},
      {"orders", false, true, "orders"},
  };
  for (const auto& c : cases) {
    // Adds the input name to a failure, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TargetTableName(c.name, c.from_pg, c.to_pg), c.want);
  }
}

TEST(RenamedForTarget, PrefixesNamesThatMustBeUniqueAcrossTheDatabase) {
  adapters::TableSchema t{.name = "sales.orders"};
  t.indexes.push_back({.name = "orders_date_idx", .columns = {"date"}});
  // One key refers to a table without a schema and the next into another schema: the first
  // reference must stay "customers", the second becomes "geo_regions".
  t.foreign_keys.push_back({.name = "orders_customer_fk", .columns = {"customer_id"}, .ref_table = "customers",
                            .ref_columns = {"id"}});
  t.foreign_keys.push_back({.name = "orders_region_fk", .columns = {"region"}, .ref_table = "geo.regions",
                            .ref_columns = {"code"}});
  t.checks.push_back({.name = "orders_total_check", .expression = "(total >= 0)"});

  // The table is passed by value, so the second call below starts from the source names again.
  const auto other = RenamedForTarget(t, true, false);
  EXPECT_EQ(other.name, "sales_orders");
  EXPECT_EQ(other.indexes[0].name, "sales_orders_date_idx");
  EXPECT_EQ(other.foreign_keys[0].name, "sales_orders_customer_fk");
  EXPECT_EQ(other.foreign_keys[0].ref_table, "customers");
  EXPECT_EQ(other.foreign_keys[1].ref_table, "geo_regions");
  EXPECT_EQ(other.checks[0].name, "sales_orders_total_check");

  const auto same = RenamedForTarget(t, true, true);
  EXPECT_EQ(same.name, "sales.orders");
  EXPECT_EQ(same.indexes[0].name, "orders_date_idx");
  EXPECT_EQ(same.foreign_keys[1].ref_table, "geo.regions");
}

TEST(PlannedTable, TranslatesBetweenEnginesAndKeepsOneEngineAsDeclared) {
  TableSchema t{.name = "sales.orders"};
  t.columns.push_back({.name = "id", .type = "integer", .nullable = false, .primary_key = true});
  t.columns.push_back({.name = "total", .type = "numeric(8,2)"});
  // Shared by both calls, which append to it, so the last check covers both plans.
  std::vector<std::string> warnings;
  const TableSchema sqlite = PlannedTable(t, "postgres", "sqlite", warnings);
  EXPECT_EQ(sqlite.name, "sales_orders");
  // The upper case shows that the type was parsed and rendered anew, not copied.
  EXPECT_EQ(sqlite.columns[1].type, "NUMERIC(8,2)");
  const TableSchema pg = PlannedTable(t, "postgres", "postgres", warnings);
  EXPECT_EQ(pg.name, "sales.orders");
  EXPECT_EQ(pg.columns[1].type, "numeric(8,2)");
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace tavrin::adapters
