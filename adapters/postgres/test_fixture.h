// A fresh database with a connected source and target, for the adapter tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "adapters/postgres/postgres.h"
#include "clients/postgres/test_server.h"

namespace tavrin::adapters::postgres {

// Connects one source and one target adapter through the same config, so both work on a single
// database and a test can read back through one what it wrote through the other. A failed
// assertion ends SetUp early, leaving later members unset.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_POSTGRES();
    db_ = std::make_unique<clients::postgres::testing::TestDatabase>();
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    config_.type = "postgres";
    config_.dsn = db_->url();
    source_ = NewSource();
    target_ = NewTarget();
    auto s = source_->Connect(ctx_, config_);
    ASSERT_TRUE(s) << s.error().message();
    auto t = target_->Connect(ctx_, config_);
    ASSERT_TRUE(t) << t.error().message();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp fails, so either adapter may still be null here.
    if (source_) (void)source_->Close();
    if (target_) (void)target_->Close();
    source_.reset();
    target_.reset();
    // Released last, after both adapters that connect to it are gone.
    db_.reset();
  }

  const clients::postgres::testing::TestDatabase& db() const { return *db_; }

  Context ctx_ = Context::Background();
  ConnectionConfig config_;
  std::unique_ptr<clients::postgres::testing::TestDatabase> db_;
  std::unique_ptr<SourceAdapter> source_;
  std::unique_ptr<TargetAdapter> target_;
};

}  // namespace tavrin::adapters::postgres
