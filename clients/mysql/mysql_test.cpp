#include "clients/mysql/mysql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "clients/mysql/test_server.h"

namespace tavrin::clients::mysql {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_MYSQL();
    db_ = std::make_unique<testing::TestDatabase>();
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    pool_ = std::make_unique<Pool>(db_->args());
  }
  void TearDown() override {
    pool_.reset();
    db_.reset();
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(ClientTest, TextResultsAndErrors) {
  auto conn = pool_->Acquire(ctx_);
  ASSERT_TRUE(conn) << conn.error().message();
  auto rows = (*conn)->Query("SELECT 'it''s' AS a, NULL AS b, CAST(18446744073709551615 AS UNSIGNED) AS c, @@time_zone");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->ColumnName(0), "a");
  EXPECT_EQ(rows->Get(0), "it's");
  EXPECT_TRUE(rows->IsNull(1));
  EXPECT_EQ(rows->Get(2), "18446744073709551615");
  EXPECT_TRUE(rows->Field(2).flags & UNSIGNED_FLAG);
  EXPECT_EQ(rows->Get(3), "+00:00");
  EXPECT_FALSE(rows->Next());

  auto bad = (*conn)->Query("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Error 1146 (42S02): Table '" + db_->name() + ".missing_table' doesn't exist");
  EXPECT_EQ(bad.error().kind(), ErrorKind::kNotFound);
  // The connection stays usable after a failed statement.
  EXPECT_TRUE((*conn)->Exec("DO 1"));
}

TEST_F(ClientTest, PreparedStatementsBindTypedValues) {
  db_->Exec("CREATE TABLE t (id BIGINT UNSIGNED PRIMARY KEY, i BIGINT, d DOUBLE, s VARCHAR(20), b VARBINARY(20))");
  auto conn = pool_->Acquire(ctx_);
  ASSERT_TRUE(conn);
  const std::string bytes("\x00\xff'\\", 4);
  const Param row1[] = {Param::Uint(std::numeric_limits<uint64_t>::max()), Param::Int(-5), Param::Double(0.1),
                        Param::Text("héllo"), Param::Bytes(bytes)};
  const Param row2[] = {Param::Uint(1), Param::Null(), Param::Null(), Param::Null(), Param::Null()};
  const std::string insert = "INSERT INTO t VALUES (?, ?, ?, ?, ?)";
  ASSERT_TRUE((*conn)->Execute(insert, row1));
  auto affected = (*conn)->Execute(insert, row2);  // the cached statement again
  ASSERT_TRUE(affected) << affected.error().message();
  EXPECT_EQ(*affected, 1u);

  const Param key[] = {Param::Uint(std::numeric_limits<uint64_t>::max())};
  auto table = (*conn)->Select("SELECT id, i, d, s, b FROM t WHERE id = ?", key);
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 1u);
  const auto& r = (*table)[0];
  EXPECT_EQ(r[0], "18446744073709551615");
  EXPECT_EQ(r[1], "-5");
  EXPECT_EQ(r[2], "0.1");
  EXPECT_EQ(r[3], "héllo");
  EXPECT_EQ(r[4], bytes);
  auto nulls = (*conn)->Select("SELECT i, s FROM t WHERE id = 1", {});
  ASSERT_TRUE(nulls);
  EXPECT_FALSE((*nulls)[0][0]);

  const Param dup[] = {Param::Uint(1), Param::Null(), Param::Null(), Param::Null(), Param::Null()};
  auto conflict = (*conn)->Execute(insert, dup);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), ErrorKind::kConflict);
  EXPECT_NE(conflict.error().message().find("Error 1062 (23000): Duplicate entry"), std::string::npos);
}

TEST_F(ClientTest, TransactionsCommitOrRollBack) {
  db_->Exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  {
    auto conn = pool_->Acquire(ctx_);
    ASSERT_TRUE(conn);
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE(tx);
    EXPECT_TRUE((*conn)->InTransaction());
    ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (1)"));
  }  // rolled back
  {
    auto conn = pool_->Acquire(ctx_);
    ASSERT_TRUE(conn);
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE((*conn)->InTransaction());
  }
  EXPECT_EQ(db_->Column("SELECT id FROM t"), std::vector<std::string>{"2"});
}

// A server's request for a file of this machine is never served.
TEST_F(ClientTest, RefusesLocalFileRequests) {
  db_->Exec("CREATE TABLE t (s TEXT)");
  auto conn = pool_->Acquire(ctx_);
  ASSERT_TRUE(conn);
  auto refused = (*conn)->Exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM t"), "0");
}

TEST_F(ClientTest, CancellingTheContextStopsAStatementInFlight) {
  auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto conn = pool_->Acquire(ctx);
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  auto r = (*conn)->Query("SELECT SLEEP(30)");
  const auto took = std::chrono::steady_clock::now() - start;
  // SLEEP ends early and returns 1 when killed; the result is still reported as
  // the context's failure.
  if (r) {
    ASSERT_TRUE(r->Next());
    EXPECT_EQ(r->Get(0), "1");
  }
  EXPECT_LT(took, std::chrono::seconds(10));
  auto next = (*conn)->Query("SELECT 1");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), ErrorKind::kDeadline);
  // A long read is stopped too.
  auto [ctx2, cancel2] = Context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto conn2 = pool_->Acquire(ctx2);
  ASSERT_TRUE(conn2);
  auto read = (*conn2)->Query(
      "SELECT COUNT(*) FROM information_schema.columns a, information_schema.columns b, information_schema.columns c");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().cancelled()) << read.error().message();
}

TEST(ClientConnect, ReportsWhyAConnectionFails) {
  TAVRIN_REQUIRE_MYSQL();
  auto ctx = Context::Background();
  auto wrong_password = testing::ServerArgs();
  wrong_password.password = "definitely-wrong";
  auto r = Conn::Open(ctx, wrong_password);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Access denied for user"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("definitely-wrong"), std::string::npos);

  auto missing_db = testing::ServerArgs("no_such_database");
  r = Conn::Open(ctx, missing_db);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Unknown database"), std::string::npos) << r.error().message();

  auto refused = testing::ServerArgs();
  refused.port = 1;
  r = Conn::Open(ctx, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  EXPECT_NE(r.error().message().find("Connection refused"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace tavrin::clients::mysql
