/*
 * Runs the Postgres client against a real server. ClientTest gives each test its own database
 * object and pool, and the tests lease connections from that pool to check parameters, error text,
 * cursor chunking, rollback and COPY. They look at the connection's state after failures as well
 * as at results, since a connection left mid-statement or mid-transaction would spoil what runs on
 * it next. The last test needs no database: it checks that connecting gives up in time.
 */
#include "clients/postgres/postgres.h"

#include <gtest/gtest.h>

#include <chrono>

#include "clients/postgres/test_server.h"

namespace tavrin::clients::postgres {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_POSTGRES();
    db_ = std::make_unique<testing::TestDatabase>();
    // A fatal failure in SetUp keeps the test body from running, so tests can rely on pool_ being
    // set.
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    pool_ = std::make_unique<Pool>(db_->url());
  }
  void TearDown() override {
    // The pool goes first, so its connections are closed before the database object they belong
    // to.
    pool_.reset();
    db_.reset();
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(ClientTest, ParametersResultsAndErrors) {
  auto conn = pool_->Acquire(ctx_);
  ASSERT_TRUE(conn);
  // The quote travels outside the SQL text and needs no escaping; nullopt arrives as NULL.
  const Param params[] = {std::string_view("it's"), std::nullopt};
  auto rows = (*conn)->Query("SELECT $1::text AS a, $2::int AS b, 1.5::float8 AS c", params);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->RowCount(), 1);
  EXPECT_EQ(rows->ColumnName(0), "a");
  EXPECT_EQ(rows->Get(0, 0), "it's");
  EXPECT_TRUE(rows->IsNull(0, 1));
  // The type OID of float8, matching the cast in the query.
  EXPECT_EQ(rows->ColumnType(2), 701u);

  auto bad = (*conn)->Query("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(bad.error().kind(), ErrorKind::kNotFound);
}

TEST_F(ClientTest, CursorReadsInChunksAndLeavesTheConnectionReady) {
  auto conn = pool_->Acquire(ctx_);
  ASSERT_TRUE(conn);
  Conn::CursorOptions options;
  options.first_rows = 100;
  options.chunk_bytes = 64 << 10;
  const char* params[] = {"2500"};
  std::vector<int> chunks;
  // Carries on across chunks, so a lost, repeated or misplaced row shows up; after 2500 rows it
  // stands at 2501.
  int next = 1;
  auto each = [&](const Rows& rows) -> Result<> {
    EXPECT_EQ(rows.ColumnName(0), "g");
    chunks.push_back(rows.RowCount());
    for (int r = 0; r < rows.RowCount(); ++r) EXPECT_EQ(rows.Get(r, 0), std::to_string(next++));
    return {};
  };
  auto r = (*conn)->QueryCursor("SELECT g FROM generate_series(1, $1::int) g", params, options, each);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(next, 2501);
  // Each chunk is at most four times the one before: 100, 400 and 1600 rows make 2100, so 2500
  // rows cannot fit in three.
  ASSERT_GT(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], 100);
  EXPECT_FALSE((*conn)->InTransaction());

  // An error in a later chunk is reported and its transaction ended.
  chunks.clear();
  // Row 2000 divides by zero. The first two chunks hold at most 500 rows, so both reach the
  // callback before the error.
  auto bad = (*conn)->QueryCursor("SELECT 10 / (2000 - g) FROM generate_series(1, 2500) g", {}, options,
                                  [&](const Rows& rows) -> Result<> {
                                    chunks.push_back(rows.RowCount());
                                    return {};
                                  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_GT(chunks.size(), 1u);
  EXPECT_FALSE((*conn)->InTransaction());

  // So is a stop asked for by the caller while the next chunk is on its way;
  // inside the caller's transaction the cursor is closed and the transaction
  // goes on.
  auto tx = Transaction::Begin(**conn);
  ASSERT_TRUE(tx);
  // The second pass declares the same cursor name, which would fail had the first left its cursor
  // open.
  for (int pass = 0; pass < 2; ++pass) {
    auto stopped = (*conn)->QueryCursor("SELECT g FROM generate_series(1, 2500) g", {}, options,
                                        [&](const Rows&) -> Result<> { return Fail("enough"); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "enough");
    EXPECT_TRUE((*conn)->InTransaction());
  }
  // Succeeds only if the stopped reads did not put the transaction into a failed state.
  ASSERT_TRUE(tx->Commit());
  auto after = (*conn)->Query("SELECT 1");
  ASSERT_TRUE(after) << after.error().message();
}

TEST_F(ClientTest, TransactionsRollBackUnlessCommittedAndCopyLoads) {
  // The temporary lease ends with this statement, and the table is created outside any
  // transaction, so the rollback below cannot remove it.
  ASSERT_TRUE(pool_->Acquire(ctx_).value()->Exec("CREATE TABLE t (id int PRIMARY KEY, v text)"));
  {
    auto conn = pool_->Acquire(ctx_);
    ASSERT_TRUE(conn);
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (1, 'gone')"));
  }  // rolled back
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM t"), "0");

  auto conn = pool_->Acquire(ctx_);
  ASSERT_TRUE(conn);
  auto tx = Transaction::Begin(**conn);
  ASSERT_TRUE(tx);
  auto copy = CopyIn::Start(**conn, "COPY t (id, v) FROM STDIN");
  ASSERT_TRUE(copy);
  // A real tab separates columns and a newline ends a row. Backslash-t reaches the server as an
  // escape for a tab inside the value, and backslash-N is NULL, which the query below shows as
  // '-'.
  ASSERT_TRUE(copy->Put("1\ta\\tb\n2\t\\N\n"));
  auto end = copy->Finish();
  ASSERT_TRUE(end) << end.error().message();
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(db_->Column("SELECT coalesce(v, '-') FROM t ORDER BY id"), (std::vector<std::string>{"a\tb", "-"}));

  // A failing COPY reports the server's error when it ends; a commit of the
  // failed transaction is an error, not a silent rollback.
  auto tx2 = Transaction::Begin(**conn);
  ASSERT_TRUE(tx2);
  auto dup_copy = CopyIn::Start(**conn, "COPY t (id, v) FROM STDIN");
  ASSERT_TRUE(dup_copy);
  // Id 1 is already in the table, but Put only queues data; the duplicate key surfaces in Finish.
  ASSERT_TRUE(dup_copy->Put("1\tdup\n"));
  auto dup = dup_copy->Finish();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::kConflict);
  EXPECT_FALSE(tx2->Commit());
  // Still the two rows from the first COPY.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM t"), "2");

}

}  // namespace
}  // namespace tavrin::clients::postgres

namespace tavrin::clients::postgres {
namespace {

TEST(Connect, GivesUpAtTheConnectTimeout) {
  // An address that answers nothing (or is unreachable at once).
  auto started = std::chrono::steady_clock::now();
  // Open raises the one-second timeout to two, so the ten-second bound below leaves room for a
  // slow machine.
  auto conn = Conn::Open(Context::Background(), "host=10.255.255.1 port=5432 connect_timeout=1 dbname=x");
  ASSERT_FALSE(conn);
  // An attempt refused at once and one that runs into the deadline take different paths through
  // Open but give the same kind.
  EXPECT_EQ(conn.error().kind(), ErrorKind::kUnavailable) << conn.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tavrin::clients::postgres
