// Test helpers: a SQLite file in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "adapters/sqlite/sqlite.h"
#include "core/temp_dir.h"

namespace tavrin::adapters::sqlite {

class SqliteFileTest : public ::testing::Test {
 protected:
  ConnectionConfig config() const { return ConnectionConfig{.type = "sqlite", .database = path_}; }

  // Runs SQL directly on the file, outside the adapter.
  void Exec(const std::string& sql) {
    Pool pool(path_);
    auto lease = pool.Acquire(ctx_);
    ASSERT_TRUE(lease) << lease.error().message();
    auto r = (*lease)->Exec(sql);
    ASSERT_TRUE(r) << r.error().message() << " in " << sql;
  }

  // The first column of the first row of a query, as text ("NULL" for null).
  std::string QueryText(const std::string& sql) {
    Pool pool(path_);
    auto lease = pool.Acquire(ctx_);
    if (!lease) return "error: " + lease.error().message();
    auto stmt = (*lease)->Prepare(sql);
    if (!stmt) return "error: " + stmt.error().message();
    auto row = stmt->Step();
    if (!row) return "error: " + row.error().message();
    if (!*row) return "no rows";
    if (stmt->ColumnIsNull(0)) return "NULL";
    return std::string(stmt->ColumnText(0));
  }

  Context ctx_ = Context::Background();
  TempDir tmp_{"tavrin-sqlite-"};
  const std::filesystem::path dir_ = tmp_.path();
  const std::string path_ = tmp_.File("test.db");
};

}  // namespace tavrin::adapters::sqlite
