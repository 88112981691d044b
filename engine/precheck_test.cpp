#include "engine/precheck.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "clients/postgres/test_server.h"
#include "core/temp_dir.h"

namespace tavrin::engine {
namespace {

// A SQLite file with two tables (customers holds rows), made with SQLite itself.
std::string ShopFile(const TempDir& dir) {
  const std::string path = dir.File("shop.db");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL);"
               "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
               "INSERT INTO customers VALUES (1, 'ada'), (2, 'bob');",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

adapters::Project Project(const std::string& source, adapters::TransferConfig tc) {
  adapters::Project p;
  p.source_config = {.type = "sqlite", .database = source, .dsn = source};
  p.target_config = {.type = "sqlite", .database = source + ".copy", .dsn = source + ".copy"};
  p.transfer_config = std::move(tc);
  return p;
}

TEST(CheckStart, ATableThatIsNotThereIsSaidWithTheNearestName) {
  TempDir dir;
  const std::string source = ShopFile(dir);
  struct Case {
    std::vector<std::string> tables;
    std::string error;  // "" when the start may go on
  };
  const Case cases[] = {
      {{"orders", "main.CUSTOMERS"}, ""},
      {{"ordrs"}, "tables not found in source: ordrs (did you mean \"orders\"?)"},
      {{"orders", "main.custmers", "zzz"},
       "tables not found in source: main.custmers (did you mean \"customers\"?), zzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = CheckStart(Context::Background(), Project(source, {.tables = c.tables}));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Settings that need no look at the databases reach none of them.
  EXPECT_TRUE(CheckStart(Context::Background(), Project(dir.File("no-such.db"), {})));
}

// Bulk copy never updates a row already there: the tables that hold rows are
// named before the run writes any.
TEST(CheckStart, BulkCopyIntoTablesThatHoldRowsIsRefusedBeforeAnyWrite) {
  TAVRIN_REQUIRE_POSTGRES();
  clients::postgres::testing::TestDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  target.Exec("CREATE TABLE customers (id bigint PRIMARY KEY, name text); INSERT INTO customers VALUES (1, 'x');"
              "CREATE TABLE orders (id bigint PRIMARY KEY, total double precision);");
  TempDir dir;
  auto project = Project(ShopFile(dir), {.bulk_copy = true});
  project.target_config = {.type = "postgres", .dsn = target.url()};

  auto r = CheckStart(Context::Background(), project);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(r.error().message(),
            "bulk copy writes only into empty tables, and these hold rows: customers (1 row) — add truncate or "
            "recreate_schema (--truncate, --recreate-schema), or copy without bulk copy");
  project.transfer_config.tables = std::vector<std::string>{"orders"};
  EXPECT_TRUE(CheckStart(Context::Background(), project)) << "only the selected tables count";
  project.transfer_config.tables.reset();
  project.transfer_config.truncate = true;
  EXPECT_TRUE(CheckStart(Context::Background(), project)) << "emptied first, the tables may hold rows";
}

}  // namespace
}  // namespace tavrin::engine
