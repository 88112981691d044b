// Test support for the MySQL adapters: a fresh database on the test server and
// the ConnectionConfig a project would hold for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "adapters/mysql/mysql.h"
#include "clients/mysql/test_server.h"

namespace tavrin::adapters::mysql::testing {

using clients::mysql::testing::TestDatabase;

inline ConnectionConfig ConfigFor(const TestDatabase& db) {
  auto args = db.args();
  ConnectionConfig c;
  c.type = "mysql";
  c.host = args.host;
  c.port = args.port;
  c.username = args.user;
  c.password = args.password;
  c.database = db.name();
  c.dsn = db.url();
  return c;
}

class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_MYSQL();
    db_ = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    config_ = ConfigFor(*db_);
  }
  void TearDown() override { db_.reset(); }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDatabase> db_;
  ConnectionConfig config_;
};

}  // namespace tavrin::adapters::mysql::testing
