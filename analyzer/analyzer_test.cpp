/*
 * Tests the comparison rules on hand-built schemas, then the whole analysis on real SQLite files.
 * The first two tests call Compare, Generate and ComparePlanned directly, with tables of cases
 * that flatten each issue into one string. The last creates databases in a temporary directory and
 * runs Analyze three times: without adapter types, with them, and with a source that has no
 * tables. Each run gets a fresh pair of adapters, opened after the previous pair was closed.
 */
#include "analyzer/analyzer.h"

#include <gtest/gtest.h>

#include "adapters/sqlite/source.h"
#include "adapters/sqlite/target.h"
#include "clients/sqlite/sqlite.h"
#include "adapters/table_names.h"
#include "core/strings.h"
#include "core/temp_dir.h"

namespace tavrin::analyzer {
namespace {

using adapters::ColumnDef;
using adapters::TableSchema;

// Builds a schema from name and type pairs; the other column fields keep ColumnDef's defaults.
TableSchema table(std::string name, std::vector<std::pair<std::string, std::string>> cols) {
  TableSchema t{.name = std::move(name)};
  for (auto& [n, ty] : cols) t.columns.push_back(ColumnDef{.name = n, .type = ty});
  return t;
}

TEST(Compare, IssuesAndSuggestions) {
  const TableSchema source = table("t", {{"id", "integer"}, {"name", "text"}, {"Price", "numeric(10,2)"}});
  struct Case {
    std::string name;
    // Empty stands for a target that lacks the table and reaches Compare as a null pointer.
    std::optional<TableSchema> target;
    std::vector<std::string> want;  // type column severity / suggestion
  };
  // A missing table has neither column nor source type, and those empty parts leave three spaces
  // in a row before the severity.
  const Case cases[] = {
      {"no target table", std::nullopt, {"missing_table   error / Table will be created on target."}},
      {"target without columns", table("t", {}), {"missing_table   error / Table will be created on target."}},
      {"same types, extra target columns", table("t", {{"id", "integer"}, {"name", "text"}, {"Price", "numeric(10,2)"}, {"x", "int"}}), {}},
      {"differing texts and a column in other case",
       table("t", {{"id", "int"}, {"name", "TEXT"}, {"price", "numeric(10,2)"}}),
       {"type_mismatch id integer warning / Column \"id\": type \"integer\" may lose precision or behave differently "
        "when stored as \"int\" on the target.",
        "type_mismatch name text warning / Column \"name\": type \"text\" may lose precision or behave differently "
        "when stored as \"TEXT\" on the target.",
        "missing_column Price numeric(10,2) error / Column \"Price\" (numeric(10,2)) is missing on target; it will be "
        "skipped. Add it to the target schema manually if required."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto issues = Compare(source, c.target ? &*c.target : nullptr);
    auto suggestions = Generate(issues);
    // Ends the test on a difference in size, because the loop below indexes suggestions by issue.
    ASSERT_EQ(suggestions.size(), issues.size());
    std::vector<std::string> got;
    for (size_t i = 0; i < issues.size(); ++i)
      got.push_back(issues[i].Type + " " + issues[i].Column + " " + issues[i].SourceType + " " + issues[i].Severity +
                    " / " + suggestions[i]);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ComparePlanned, ComparesTranslatedTypesByWhatTheTargetHolds) {
  TableSchema source = table("t", {{"id", "INTEGER"}, {"name", "NVARCHAR(20)"}, {"price", "NUMERIC(10,2)"},
                                   {"discount", "REAL"}, {"stamp", "DATETIME"}});
  source.columns[0].primary_key = true;
  std::vector<std::string> warnings;
  // The plan comes from the real translation rather than being written by hand, so the test covers
  // PlannedTable and ComparePlanned together.
  const TableSchema planned = adapters::PlannedTable(source, "sqlite", "postgres", warnings);
  struct Case {
    std::string name;
    std::vector<std::string> target_types;
    std::vector<std::string> mismatched;
  };
  // target_types pairs with the five source columns by position. The price column shows the digit
  // rule: NUMERIC(10,2) has 8 digits before the point; numeric(12,3) has 9 and more decimals, so
  // it holds them, while numeric(6,2) has only 4 and is flagged.
  const Case cases[] = {
      {"as the migration creates it",
       {"bigint", "character varying(20)", "numeric(10,2)", "double precision", "timestamp without time zone"},
       {}},
      {"wider or unbounded", {"bigint", "text", "numeric(12,3)", "double precision", "timestamp(3) without time zone"}, {}},
      {"narrower or another family",
       {"integer", "character varying(10)", "numeric(6,2)", "real", "text"},
       {"id INTEGER integer", "name NVARCHAR(20) character varying(10)", "price NUMERIC(10,2) numeric(6,2)",
        "discount REAL real", "stamp DATETIME text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSchema target{.name = "t"};
    // The target reuses the source's column names, so no missing_column can arise and
    // type_mismatch is the one issue type to expect.
    for (size_t i = 0; i < source.columns.size(); ++i)
      target.columns.push_back(ColumnDef{.name = source.columns[i].name, .type = c.target_types[i]});
    std::vector<std::string> got;
    for (const auto& issue : ComparePlanned(source, planned, &target, adapters::SqlEngine::kPostgres)) {
      EXPECT_EQ(issue.Type, "type_mismatch");
      got.push_back(issue.Column + " " + issue.SourceType + " " + issue.TargetType);
    }
    EXPECT_EQ(got, c.mismatched);
  }
  // A null target gives one issue for the whole table, not one per column.
  const auto missing = ComparePlanned(source, planned, nullptr, adapters::SqlEngine::kPostgres);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Type, "missing_table");
}

TEST(Analyze, ComparesSqliteDatabases) {
  TempDir dir("tavrin-analyze-");
  // A failing ASSERT returns from the lambda, not from the test. The pool is local, so it is gone
  // before the adapters open the file.
  auto exec = [&](const std::string& file, const std::string& sql) {
    clients::sqlite::Pool pool(dir.File(file));
    auto conn = pool.Acquire(Context::Background());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->Exec(sql));
  };
  // Each table stands for one outcome: users differs in a column type, Orders finds no target
  // table because names compare by case, and same has only an extra target column, which is no
  // issue.
  exec("src.db", "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE Orders (id INTEGER);"
                 "CREATE TABLE same (v REAL)");
  exec("dst.db", "CREATE TABLE users (id INTEGER PRIMARY KEY, name VARCHAR(20)); CREATE TABLE orders (id INTEGER);"
                 "CREATE TABLE same (v REAL, extra TEXT)");
  auto ctx = Context::Background();
  auto source = adapters::sqlite::NewSource();
  auto target = adapters::sqlite::NewTarget();
  ASSERT_TRUE(source->Connect(ctx, {.type = "sqlite", .database = dir.File("src.db")}));
  ASSERT_TRUE(target->Connect(ctx, {.type = "sqlite", .database = dir.File("dst.db")}));
  // No adapter types are given, so TEXT and VARCHAR(20) differ simply as texts.
  auto analysis = Analyzer().Analyze(ctx, *source, *target);
  ASSERT_TRUE(analysis) << analysis.error().message();
  // Orders alone causes this; the warning on users would not.
  EXPECT_FALSE(analysis->Compatible);
  // Keyed by name, so the order in which ListTables returns the tables doesn't matter.
  std::map<std::string, std::string> status;
  for (const auto& t : analysis->Tables) status[t.Name] = t.Status + " " + std::to_string(t.Issues.size());
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"Orders", "incompatible 1"}, {"same", "compatible 0"}, {"users", "compatible 1"}}));
  auto j = ToJSON(*analysis);
  for (const auto& t : j["Tables"]) {
    if (t["Name"] == "same") {
      EXPECT_TRUE(t["Issues"].is_null());
      EXPECT_TRUE(t["Suggestions"].is_null());
    }
    if (t["Name"] == "users") {
      // The text stands in both places because Analyze copies each suggestion into its issue.
      EXPECT_EQ(t["Issues"][0]["Suggestion"], t["Suggestions"][0]);
    }
  }
  (void)source->Close();
  (void)target->Close();

  // Told the adapter types, it compares as the migration plans the tables (a
  // TEXT column into VARCHAR(20) is still flagged: the target is shorter), and
  // shows what it will create where the target lacks a table.
  auto source3 = adapters::sqlite::NewSource();
  auto target3 = adapters::sqlite::NewTarget();
  ASSERT_TRUE(source3->Connect(ctx, {.type = "sqlite", .database = dir.File("src.db")}));
  ASSERT_TRUE(target3->Connect(ctx, {.type = "sqlite", .database = dir.File("dst.db")}));
  auto planned = Analyzer().Analyze(ctx, *source3, *target3, "sqlite", "sqlite");
  ASSERT_TRUE(planned) << planned.error().message();
  std::map<std::string, std::string> planned_status;
  // The definition comes last, so a table without one leaves a trailing space in the expected
  // text.
  for (const auto& t : planned->Tables)
    planned_status[t.Name] = t.Status + " " + std::to_string(t.Issues.size()) + " " + Join(t.Definition, ", ");
  EXPECT_EQ(planned_status, (std::map<std::string, std::string>{{"Orders", "incompatible 1 id INTEGER"},
                                                                {"same", "compatible 0 "},
                                                                {"users", "compatible 1 "}}));
  const auto planned_json = ToJSON(*planned);
  for (const auto& t : planned_json["Tables"]) EXPECT_EQ(t.contains("Definition"), t["Name"] == "Orders");
  (void)source3->Close();
  (void)target3->Close();

  // Creating and dropping a table leaves a database file without tables.
  exec("empty.db", "CREATE TABLE IF NOT EXISTS x (a int); DROP TABLE x");
  auto empty = adapters::sqlite::NewSource();
  ASSERT_TRUE(empty->Connect(ctx, {.type = "sqlite", .database = dir.File("empty.db")}));
  auto target2 = adapters::sqlite::NewTarget();
  ASSERT_TRUE(target2->Connect(ctx, {.type = "sqlite", .database = dir.File("dst.db")}));
  auto none = Analyzer().Analyze(ctx, *empty, *target2);
  ASSERT_TRUE(none);
  // Compatible starts out true and only a table with an error clears it, so a source without
  // tables passes.
  EXPECT_TRUE(none->Compatible);
  EXPECT_TRUE(ToJSON(*none)["Tables"].is_null());
  (void)empty->Close();
  (void)target2->Close();
}

}  // namespace
}  // namespace tavrin::analyzer
