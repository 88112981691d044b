// Whole migrations of a table of large values, measured by the peak resident
// memory of this process: pages are cut by bytes, so memory follows the values
// in flight, not the table. A test binary of its own, so that no other test's
// memory counts, and with the address sanitizer's quarantine of freed memory
// off, so that freed pages do not count either.
#include <fstream>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "clients/postgres/test_server.h"
#include "clients/sqlite/sqlite.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "engine/run_test_support.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using clients::postgres::testing::TestDatabase;

constexpr int kRows = 20;
constexpr int64_t kValueBytes = int64_t{20} << 20;
// The ceiling: 200 MB over the memory before the run, plus twice the largest value.
constexpr int64_t kCeiling = (int64_t{200} << 20) + 2 * kValueBytes;

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); -1 when unreadable.
int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Starts a new peak: the kernel sets the peak resident size to the current one.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

class MemoryCeiling : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrin-memory-" + *NewUUID());
    fs::create_directories(dir_);
    auto db = state::MetaDB::Open((dir_ / "state.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    src_ = (dir_ / "src.db").string();
    test::Exec(src_, fmt::format("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
                                 " INSERT INTO blobs SELECT i, randomblob({}) FROM n;",
                                 kRows, kValueBytes));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs one migration of the blobs; returns the growth of the peak resident
  // memory over the memory before it.
  int64_t migrate(const adapters::ConnectionConfig& target) {
    adapters::Project project{.id = *NewUUID(), .name = "p-" + *NewUUID(), .created_at = Now()};
    project.source_config = {.type = "sqlite", .database = src_, .dsn = src_};
    project.target_config = target;
    EXPECT_TRUE(db_->CreateProject(Context::Background(), project));
    adapters::Migration m{.id = *NewUUID(), .project_id = project.id, .status = "pending", .created_at = Now()};
    EXPECT_TRUE(db_->CreateMigration(Context::Background(), m));
    auto events = std::make_shared<Channel<ProgressEvent>>(1 << 12);
    Engine engine(m.id, project, db_.get(), events, std::make_shared<Channel<Signal>>(1),
                  std::make_shared<Channel<Signal>>(1));
    if (!resetPeak()) return -1;
    const int64_t before = statusBytes("VmRSS");
    auto r = engine.Run(Context::Background());
    EXPECT_TRUE(r) << r.error().message();
    return statusBytes("VmHWM") - before;
  }

  fs::path dir_;
  std::string src_;
  std::unique_ptr<state::MetaDB> db_;
};

// What the source holds, to compare a copy with: each row's length and the
// hex of a slice from its middle.
constexpr const char* kDigest =
    "SELECT group_concat(id || ':' || length(data) || ':' || hex(substr(data, 10000000, 8)), ',') "
    "FROM (SELECT * FROM blobs ORDER BY id)";

std::string sqliteScalar(const std::string& path, const std::string& sql) {
  auto conn = clients::sqlite::Conn::Open(path);
  EXPECT_TRUE(conn);
  if (!conn) return "";
  auto stmt = (*conn)->Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  if (!stmt) return "";
  auto row = stmt->Step();
  return row && *row ? std::string(stmt->ColumnText(0)) : "";
}

TEST_F(MemoryCeiling, SqliteToSqliteStaysUnderTheCeiling) {
  const std::string dst = (dir_ / "dst.db").string();
  const int64_t growth = migrate({.type = "sqlite", .database = dst, .dsn = dst});
  if (growth < 0) GTEST_SKIP() << "peak resident memory cannot be reset here";
  EXPECT_LT(growth, kCeiling) << "peak grew by " << (growth >> 20) << " MB";
  EXPECT_EQ(sqliteScalar(dst, kDigest), sqliteScalar(src_, kDigest));
}

TEST_F(MemoryCeiling, SqliteToPostgresStaysUnderTheCeiling) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase target;
  ASSERT_TRUE(target.error().empty()) << target.error();
  const int64_t growth = migrate({.type = "postgres", .dsn = target.url()});
  if (growth < 0) GTEST_SKIP() << "peak resident memory cannot be reset here";
  EXPECT_LT(growth, kCeiling) << "peak grew by " << (growth >> 20) << " MB";
  EXPECT_EQ(target.Scalar("SELECT string_agg(id || ':' || length(data) || ':' || "
                          "upper(encode(substr(data, 10000000, 8), 'hex')), ',' ORDER BY id) FROM blobs"),
            sqliteScalar(src_, kDigest));
}

}  // namespace
}  // namespace tavrin::engine
