#include "analyzer/analyzer.h"

#include <gtest/gtest.h>

#include "adapters/sqlite/source.h"
#include "adapters/sqlite/target.h"
#include "clients/sqlite/sqlite.h"
#include "core/temp_dir.h"

namespace tavrin::analyzer {
namespace {

using adapters::ColumnDef;
using adapters::TableSchema;

TableSchema table(std::string name, std::vector<std::pair<std::string, std::string>> cols) {
  TableSchema t{.name = std::move(name)};
  for (auto& [n, ty] : cols) t.columns.push_back(ColumnDef{.name = n, .type = ty});
  return t;
}

TEST(Compare, IssuesAndSuggestions) {
  const TableSchema source = table("t", {{"id", "integer"}, {"name", "text"}, {"Price", "numeric(10,2)"}});
  struct Case {
    std::string name;
    std::optional<TableSchema> target;
    std::vector<std::string> want;  // type column severity / suggestion
  };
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
    ASSERT_EQ(suggestions.size(), issues.size());
    std::vector<std::string> got;
    for (size_t i = 0; i < issues.size(); ++i)
      got.push_back(issues[i].Type + " " + issues[i].Column + " " + issues[i].SourceType + " " + issues[i].Severity +
                    " / " + suggestions[i]);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Analyze, ComparesSqliteDatabases) {
  TempDir dir("tavrin-analyze-");
  auto exec = [&](const std::string& file, const std::string& sql) {
    clients::sqlite::Pool pool(dir.File(file));
    auto conn = pool.Acquire(Context::Background());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->Exec(sql));
  };
  exec("src.db", "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE Orders (id INTEGER);"
                 "CREATE TABLE same (v REAL)");
  exec("dst.db", "CREATE TABLE users (id INTEGER PRIMARY KEY, name VARCHAR(20)); CREATE TABLE orders (id INTEGER);"
                 "CREATE TABLE same (v REAL, extra TEXT)");
  auto ctx = Context::Background();
  auto source = adapters::sqlite::NewSource();
  auto target = adapters::sqlite::NewTarget();
  ASSERT_TRUE(source->Connect(ctx, {.type = "sqlite", .database = dir.File("src.db")}));
  ASSERT_TRUE(target->Connect(ctx, {.type = "sqlite", .database = dir.File("dst.db")}));
  auto analysis = Analyzer().Analyze(ctx, *source, *target);
  ASSERT_TRUE(analysis) << analysis.error().message();
  EXPECT_FALSE(analysis->Compatible);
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
      EXPECT_EQ(t["Issues"][0]["Suggestion"], t["Suggestions"][0]);
    }
  }
  (void)source->Close();
  (void)target->Close();

  exec("empty.db", "CREATE TABLE IF NOT EXISTS x (a int); DROP TABLE x");
  auto empty = adapters::sqlite::NewSource();
  ASSERT_TRUE(empty->Connect(ctx, {.type = "sqlite", .database = dir.File("empty.db")}));
  auto target2 = adapters::sqlite::NewTarget();
  ASSERT_TRUE(target2->Connect(ctx, {.type = "sqlite", .database = dir.File("dst.db")}));
  auto none = Analyzer().Analyze(ctx, *empty, *target2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Compatible);
  EXPECT_TRUE(ToJSON(*none)["Tables"].is_null());
  (void)empty->Close();
  (void)target2->Close();
}

}  // namespace
}  // namespace tavrin::analyzer
