// A state store on a fresh file in a temporary directory, plus a raw SQLite
// connection to the same file for looking at what the store wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "clients/sqlite/sqlite.h"
#include "core/context.h"
#include "core/temp_dir.h"
#include "state/metadb.h"

namespace tavrin::state::testing {

// A fresh temporary directory, removed with its contents.
class TempDir : public tavrin::TempDir {
 public:
  TempDir() : tavrin::TempDir("tavrin-state-") {}
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("state.db");
    auto db = MetaDB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  // A raw connection to the store's file.
  std::unique_ptr<clients::sqlite::Conn> Raw() {
    auto conn = clients::sqlite::Conn::Open(path_);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }

  // The first column of the first row of `sql` as text ("" when there is none).
  std::string Scalar(const std::string& sql) {
    auto conn = Raw();
    auto st = conn->Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return {};
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) return {};
    return std::string(st->ColumnText(0));
  }

  void ExecRaw(const std::string& sql) {
    auto r = Raw()->Exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }

  Project MakeProject(const std::string& id, const std::string& name, Timestamp created = Now()) {
    Project p;
    p.id = id;
    p.name = name;
    p.source_config = {.type = "sqlite", .database = "/data/src.db"};
    p.target_config = {.type = "postgres", .host = "db", .port = 5433, .database = "shop", .username = "u",
                       .password = "secret"};
    p.transfer_config.batch_size = 500;
    p.created_at = created;
    auto r = db_->CreateProject(ctx_, p);
    EXPECT_TRUE(r) << r.error().message();
    return p;
  }

  Migration MakeMigration(const std::string& id, const std::string& project_id, const std::string& status,
                          Timestamp created = Now()) {
    Migration m{.id = id, .project_id = project_id, .status = status, .created_at = created};
    auto r = db_->CreateMigration(ctx_, m);
    EXPECT_TRUE(r) << r.error().message();
    return m;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<MetaDB> db_;
  Context ctx_ = Context::Background();
};

// A fixed instant with a non-UTC offset, `s` seconds after a base time.
inline Timestamp At(int64_t s, int32_t nanos = 0) { return Timestamp(1773480000 + s, nanos, 3600); }

}  // namespace tavrin::state::testing
