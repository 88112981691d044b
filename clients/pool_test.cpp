#include "clients/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log_capture.h"

namespace tavrin::clients {
namespace {

// A connection that talks to no database: it records the statements it is
// given and fails the ones it is told to.
struct FakeServer {
  // Also the source of ids: Open increments it first, so ids start at 1 and a repeated id means a
  // reused connection.
  int opened = 0;
  std::vector<std::string> statements;
  std::string fail;           // a statement that fails
  // Read only when `fail` is "COMMIT".
  bool commit_keeps_tx = false;  // a failed COMMIT leaves the transaction open
  bool reusable_after_cancel = true;
};

class FakeConn : public PooledConn {
 public:
  using Options = FakeServer*;
  static constexpr size_t kMaxIdle = 2;

  static Result<std::unique_ptr<FakeConn>> Open(const Context&, FakeServer* const& server) {
    ++server->opened;
    auto c = std::make_unique<FakeConn>();
    c->server_ = server;
    c->id_ = server->opened;
    return c;
  }
  Result<> Ping() { return Exec("PING"); }
  void Cancel() { ++cancels_; }
  bool ResetAfterCancel() { return server_->reusable_after_cancel; }
  bool Broken() const { return broken_; }
  bool InTransaction() const { return in_tx_; }
  Result<> Exec(std::string_view sql) {
    // Checked before logging, so a statement refused for a done context leaves no entry in
    // `statements`.
    if (const Context* ctx = lease_context(); ctx && ctx->Done()) return Unexpected(ctx->Err());
    server_->statements.emplace_back(sql);
    // A failing statement is still logged, and in_tx_ keeps its value: after a failed ROLLBACK the
    // transaction counts as open.
    if (sql == server_->fail) return Fail("{} failed", sql);
    if (sql == "BEGIN") in_tx_ = true;
    if (sql == "ROLLBACK") in_tx_ = false;
    return {};
  }
  // Does not go through Exec, because a failed COMMIT may or may not end the transaction;
  // commit_keeps_tx picks which.
  Result<> CommitTransaction() {
    server_->statements.emplace_back("COMMIT");
    if (server_->fail == "COMMIT") {
      in_tx_ = server_->commit_keeps_tx;
      return Fail("COMMIT failed");
    }
    in_tx_ = false;
    return {};
  }

  int id_ = 0;
  bool broken_ = false;
  bool in_tx_ = false;
  std::atomic<int> cancels_{0};
  FakeServer* server_ = nullptr;
};

TEST(Pool, ReusesOnlyConnectionsThatCameBackClean) {
  FakeServer server;
  Pool<FakeConn> pool(&server);
  const Context bg = Context::Background();
  struct Case {
    const char* name;
    void (*spoil)(FakeConn&);
    bool cancel, reusable_after_cancel, reused;
  };
  const Case cases[] = {
      {"clean", [](FakeConn&) {}, false, true, true},
      {"broken", [](FakeConn& c) { c.broken_ = true; }, false, true, false},
      {"left in a transaction", [](FakeConn& c) { c.in_tx_ = true; }, false, true, false},
      {"cancelled, client resets", [](FakeConn&) {}, true, true, true},
      {"cancelled, client cannot reset", [](FakeConn&) {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reusable_after_cancel = c.reusable_after_cancel;
    auto [ctx, cancel] = Context::WithCancel(bg);
    int id = 0;
    {
      auto lease = pool.Acquire(ctx);
      ASSERT_TRUE(lease);
      id = (*lease)->id_;
      c.spoil(**lease);
      if (c.cancel) {
        // The connection may come from an earlier case with its count already raised, so only the
        // difference is checked. The hook must have run by the time cancel() returns.
        const int before = (*lease)->cancels_;
        cancel();
        EXPECT_EQ((*lease)->cancels_, before + 1);  // the cancel hook reached the connection
      }
    }
    // The first lease ended with the block above, so its connection has already been kept or
    // dropped.
    auto next = pool.Acquire(bg);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->id_ == id, c.reused);
    // A reused connection must carry the new lease's context, not the cancelled one before it.
    EXPECT_EQ((*next)->lease_context()->Done(), false);
  }

  // A cancelled context gets no connection; a closed pool neither.
  auto [cancelled, cancel] = Context::WithCancel(bg);
  cancel();
  EXPECT_TRUE(pool.Acquire(cancelled).error().cancelled());
  pool.Close();
  auto closed = pool.Acquire(bg);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sql: database is closed");
}

std::unique_ptr<FakeConn> inTransaction(FakeServer& server) {
  auto c = *FakeConn::Open(Context::Background(), &server);
  c->in_tx_ = true;
  return c;
}

using Held = std::optional<Lease<FakeConn>>;
Held lend(Pool<FakeConn>& pool) {
  auto l = pool.Acquire(Context::Background());
  if (!l) return std::nullopt;
  return Held(std::move(*l));
}

// Shared without a way to join, the pool lends only the members, each with
// its transaction open: a lease waits for one to come back (or fails at once
// when asked not to wait), a member that left its transaction or broke is
// dropped, and once none is left every lease fails. Unshare closes them.
TEST(Pool, SharedMembersAreAllItLends) {
  FakeServer server;
  Pool<FakeConn> pool(&server);
  const Context bg = Context::Background();
  { auto idle = pool.Acquire(bg); }  // an idle connection from before: not lent while shared
  std::vector<std::unique_ptr<FakeConn>> members;
  members.push_back(inTransaction(server));
  members.push_back(inTransaction(server));
  const int before = server.opened;
  pool.Share({.members = std::move(members), .lost = "snapshot lost"});

  Held a = lend(pool), b = lend(pool);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->InTransaction() && (*b)->InTransaction());
  EXPECT_FALSE(pool.TryAcquire(bg)) << "no member free";
  // A third lease waits for a member to come back.
  std::atomic<int> got{0};
  std::jthread waiter([&] {
    if (Held c = lend(pool)) got = (*c)->id_;
  });
  const int b_id = (*b)->id_;
  b.reset();
  waiter.join();
  EXPECT_EQ(got, b_id) << "the member came back with its transaction and was lent again";
  EXPECT_EQ(server.opened, before) << "nothing opened while shared";

  // A member that left its transaction is no use any more, nor one that broke.
  (*a)->in_tx_ = false;
  a.reset();
  {
    Held c = lend(pool);
    ASSERT_TRUE(c);
    (*c)->broken_ = true;
  }
  auto lost = pool.Acquire(bg);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "snapshot lost");

  pool.Unshare();
  Held after = lend(pool);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)->InTransaction());
}

// With a way to join, every connection is joined before it is lent: new ones
// are opened and joined, members are joined again (a join that finds them in
// the transaction leaves them), and a failed join fails the lease.
TEST(Pool, SharedWithAJoinJoinsEveryConnection) {
  FakeServer server;
  Pool<FakeConn> pool(&server);
  int joins = 0;
  pool.Share({.join = [&](FakeConn& c) -> Result<> {
    ++joins;
    if (c.in_tx_) return {};
    return c.Exec("BEGIN");
  }});
  {
    Held a = lend(pool), b = lend(pool);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE((*a)->InTransaction() && (*b)->InTransaction());
  }
  Held again = lend(pool);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->InTransaction());
  EXPECT_EQ(joins, 3);
  EXPECT_EQ(server.opened, 2) << "members come back in their transaction and serve again";
  server.fail = "BEGIN";
  (*again)->in_tx_ = false;  // its transaction ended
  again.reset();
  // The member whose transaction ended cannot join again and is not lent;
  // the other, still inside, is.
  Held failed = lend(pool), other = lend(pool);
  EXPECT_FALSE(failed);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->InTransaction());
}

TEST(Transaction, EndsOnEveryWayOutAndLogsFailedRollbacks) {
  auto records = std::make_shared<CaptureHandler::Shared>();
  FakeServer server;
  Pool<FakeConn> pool(&server, FakeConn::kMaxIdle, Logger(std::make_shared<CaptureHandler>(records)));
  const Context bg = Context::Background();
  // Begins a transaction, then commits it or walks away from it.
  auto run = [&](bool commit) -> Result<> {
    auto lease = pool.Acquire(bg);
    if (!lease) return Unexpected(lease.error());
    // Declared after the lease and so destroyed before it: an abandoned transaction still has its
    // connection for the ROLLBACK.
    auto tx = Transaction<FakeConn>::Begin(**lease);
    if (!tx) return Unexpected(tx.error());
    if (!commit) return {};
    auto out = tx->Commit();
    EXPECT_FALSE((*lease)->InTransaction());  // ended within Commit, however it went
    return out;
  };
  struct Case {
    const char* name;
    std::string fail;
    bool commit_keeps_tx, commit, ok;
    std::vector<std::string> statements;
    size_t logged;
  };
  const Case cases[] = {
      {"committed", "", false, true, true, {"BEGIN", "COMMIT"}, 0},
      {"abandoned", "", false, false, true, {"BEGIN", "ROLLBACK"}, 0},
      {"commit failed, transaction ended by the server", "COMMIT", false, true, false, {"BEGIN", "COMMIT"}, 0},
      {"commit failed, transaction still open", "COMMIT", true, true, false, {"BEGIN", "COMMIT", "ROLLBACK"}, 0},
      {"rollback failed", "ROLLBACK", false, false, true, {"BEGIN", "ROLLBACK"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, pool and log are shared by the cases, so what the last one left is cleared first.
    server.statements.clear();
    server.fail = c.fail;
    server.commit_keeps_tx = c.commit_keeps_tx;
    records->records.clear();
    auto r = run(c.commit);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(server.statements, c.statements);
    // Fatal on a mismatch, since records[0] is read next.
    ASSERT_EQ(records->records.size(), c.logged);
    if (c.logged) {
      EXPECT_EQ(records->records[0].message, "db.rollback_failed");
      EXPECT_EQ(std::get<std::string>(records->records[0].attrs.at(0).value), "ROLLBACK failed");
    }
  }

  // A rollback that fails because the lease was cancelled is not a problem to
  // report: the connection is closed, which ends the transaction.
  server.fail.clear();
  // With `fail` cleared, the cancelled context is the one reason left for the ROLLBACK to fail.
  records->records.clear();
  {
    auto [ctx, cancel] = Context::WithCancel(bg);
    auto lease = pool.Acquire(ctx);
    ASSERT_TRUE(lease);
    auto tx = Transaction<FakeConn>::Begin(**lease);
    ASSERT_TRUE(tx);
    cancel();
  }
  EXPECT_TRUE(records->records.empty());
}

}  // namespace
}  // namespace tavrin::clients
