// `tavrin copy` as a user runs it: without any service (the command runs one
// of its own), and beside a running `tavrin server`, which it then uses.
#include <sqlite3.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace tavrin::testing {
namespace {

// Rows of a table, or -1 when the file or the table cannot be read.
int64_t Count(const std::filesystem::path& db, const std::string& table) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, ("SELECT count(*) FROM \"" + table + "\"").c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = work_.path() / "shop.db";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(source_.c_str(), &h), SQLITE_OK);
    const std::string sql = ReadFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "scripts" / "quickstart-fixture.sql");
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
    // Temporary state folders are made here, so that the test sees them go.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  RunResult Run(std::vector<std::string> args) { return RunTavrin(args, home_.path(), work_.path()); }
  std::string Sqlite(const std::filesystem::path& p) { return "sqlite://" + p.string(); }

  static void ExpectCopied(const std::filesystem::path& target) {
    for (auto [table, rows] : {std::pair{"customers", 600}, {"products", 250}, {"orders", 2500}, {"order_items", 5000}})
      EXPECT_EQ(Count(target, table), rows) << table;
  }

  TempDir home_, work_, tmp_;
  std::filesystem::path source_;
};

TEST_F(Copy, WithoutAServiceRunsOneOfItsOwn) {
  // Nothing answers at the address: the copy runs a service of its own.
  const auto target = work_.path() / "copy.db";
  const std::string nobody = "http://127.0.0.1:" + std::to_string(FreePort());
  auto r = Run({"copy", Sqlite(source_), Sqlite(target), "--table-workers", "2", "--verify", "--server", nobody});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("No service answers at " + nobody + ": this copy runs a service of its own.\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("(in a service of its own for this copy)"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nMigration complete\\. Transferred 8,350 rows in \\d+\\.\\ds\\.\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  order_items +matched +5,000 +5,000"))) << r.out;
  ExpectCopied(target);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the copy's temporary state is removed";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".tavrin")) << "nothing is kept in the user's folder";

  // With --state the service's state and log stay for a look afterwards.
  const auto state = work_.path() / "state";
  r = Run({"copy", Sqlite(source_), Sqlite(work_.path() / "again.db"), "--state", state.string(), "--name", "kept",
           "--server", nobody});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(state / "state.db"));
  EXPECT_NE(ReadFile(state / "service.log").find("migration.completed"), std::string::npos);
  ExpectCopied(work_.path() / "again.db");
}

TEST_F(Copy, FailuresEndTheCommandWithTheRunsOutcome) {
  // A connection string that does not parse costs no service.
  auto r = Run({"copy", "nosuch://h/db", Sqlite(work_.path() / "x.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: parse SOURCE: ", 0), 0u) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  r = Run({"copy", Sqlite(source_)});
  EXPECT_EQ(r.err, "Error: accepts 2 arg(s), received 1\n");

  r = Run({"copy", Sqlite(source_), Sqlite(work_.path() / "missing-dir" / "copy.db"), "--server",
           "http://127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err.rfind("Error: server error 400: target_config: the folder ", 0), 0u) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(Copy, UsesARunningService) {
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.WaitReady()) << service.ErrText();
  const auto target = work_.path() / "copy.db";
  auto r = Run({"copy", Sqlite(source_), Sqlite(target), "--name", "nightly", "--server", service.url()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(project \"nightly\" in the service at " + service.url() + ")"), std::string::npos) << r.out;
  ExpectCopied(target);
  // The service keeps the copy as a project with its run.
  r = Run({"migrate", "-p", "nightly", "--history", "--server", service.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace tavrin::testing
