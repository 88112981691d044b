// Connection pooling, leases and transactions, written once for every database
// client (SQLite, PostgreSQL, MariaDB).
//
// A Pool<Conn> keeps idle connections for reuse and opens new ones on demand; a
// Lease<Conn> lends one connection to one caller and returns it when the lease
// ends; a Transaction<Conn> is rolled back on every way out unless committed.
// While a lease is held, cancelling its context interrupts the statement running
// on the connection.
//
// A client plugs in by deriving its connection type from PooledConn and giving
// it these members (the hooks; PooledConnection below checks them):
//
//   struct Options;             what Open needs (a path, a connection string)
//   static constexpr size_t kMaxIdle;  idle connections a pool keeps
//   static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Options& options);
//                               a new connection, honouring ctx while it is made
//   Result<> Ping();            a trivial round trip that shows the connection works
//   void Cancel();              interrupts the statement in flight; called from the
//                               cancelling thread, so it must be thread-safe, and it
//                               may find nothing running
//   bool ResetAfterCancel();    called when a lease whose context ended returns the
//                               connection: true when the connection can serve
//                               another lease (SQLite's interrupt ends with the
//                               statement), false when it must be closed (a
//                               PostgreSQL cancel request may still be on its way
//                               and would hit the next statement)
//   bool Broken() const;        the connection is lost and must not be reused
//   bool InTransaction() const; a transaction (or a COPY) is still open on it
//   Result<T> Exec(std::string_view sql); runs BEGIN and ROLLBACK (any T: only
//                                         success or the error is used)
//   Result<> CommitTransaction();         sends COMMIT; fails unless the work was kept
//                                         (PostgreSQL answers a COMMIT of a failed
//                                         transaction with ROLLBACK, not an error)
//
// A relational client also gives its connections
//
//   Result<std::optional<TextRow>> FirstRow(std::string_view sql);
//                               runs one statement and returns its first row with
//                               every value as text (nullopt for NULL), or nullopt
//                               when it returned no row
//
// on which the adapters write their engine-neutral statements (counts, ranges).
//
// Statements of the connection consult lease_context() to tell a cancelled
// statement apart: they fail with the context's error rather than the driver's.
//
// A pool may also lend every lease inside one transaction that its
// connections share (Share, Unshare): a source's snapshot, which every reader
// of a run must read in.
//
// Thread safety: a Pool may be used by any number of threads; a Lease and its
// connection by one thread at a time (Cancel excepted).
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace tavrin::clients {

// One row of a result with every value as text; nullopt stands for NULL.
using TextRow = std::vector<std::optional<std::string>>;

template <class Conn>
class Pool;
template <class Conn>
class Lease;

// The state a pool keeps on each of its connections.
class PooledConn {
 public:
  // The context of the lease that holds this connection; nullptr while idle or
  // when the connection was opened outside a pool.
  const Context* lease_context() const { return lease_ctx_; }
  // Where problems that have no caller to return to (a failed rollback) are logged.
  const Logger& log() const {
    static const Logger fallback = Logger::Default();
    return log_ ? *log_ : fallback;
  }

 private:
  template <class>
  friend class Lease;
  template <class>
  friend class Pool;
  const Context* lease_ctx_ = nullptr;
  const Logger* log_ = nullptr;
  // The pool's sharing (Pool::Share) this connection belongs to; 0: none.
  uint64_t shared_ = 0;
};

template <class C>
concept PooledConnection =
    std::derived_from<C, PooledConn> &&
    requires(C& c, const C& cc, const Context& ctx, const typename C::Options& options, std::string_view sql) {
      { C::kMaxIdle } -> std::convertible_to<size_t>;
      { C::Open(ctx, options) } -> std::same_as<Result<std::unique_ptr<C>>>;
      { c.Ping() } -> std::same_as<Result<>>;
      { c.Cancel() } -> std::same_as<void>;
      { c.ResetAfterCancel() } -> std::same_as<bool>;
      { cc.Broken() } -> std::same_as<bool>;
      { cc.InTransaction() } -> std::same_as<bool>;
      { c.Exec(sql).has_value() } -> std::convertible_to<bool>;
      { c.CommitTransaction() } -> std::same_as<Result<>>;
    };

// One connection lent by a pool; returned to it when the lease ends. A returned
// connection is kept for reuse only when it is healthy, outside any transaction,
// and (after a cancellation) its client says it can be reused.
template <class Conn>
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), ctx_(o.ctx_), hook_(std::move(o.hook_)) {
    if (conn_) conn_->lease_ctx_ = &ctx_;
  }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease() {
    hook_.reset();  // waits for a running hook; none reaches the connection after this
    if (!conn_) return;
    conn_->lease_ctx_ = nullptr;
    pool_->release(std::move(conn_), ctx_.Done());
  }
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool<Conn>;
  Lease(Pool<Conn>* pool, std::unique_ptr<Conn> conn, const Context& ctx)
      : pool_(pool), conn_(std::move(conn)), ctx_(ctx) {
    conn_->lease_ctx_ = &ctx_;
    Conn* raw = conn_.get();
    hook_ = std::make_unique<CancelHook>(ctx_, [raw] { raw->Cancel(); });
  }
  Pool<Conn>* pool_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  std::unique_ptr<CancelHook> hook_;
};

// Connections made with one set of options, opened on demand and kept for reuse.
template <class Conn>
class Pool {
  static_assert(PooledConnection<Conn>, "see the hooks listed at the top of clients/pool.h");

 public:
  using Options = typename Conn::Options;

  // A transaction the pool's leases share, from Share to Unshare. Its
  // connections stay in it between leases: one a lease gives back returns to
  // the shared set with its transaction open, unless it broke (or, after a
  // cancellation, its client cannot reuse it).
  struct Sharing {
    // Connections already inside the transaction.
    std::vector<std::unique_ptr<Conn>> members;
    // Brings a connection into the transaction, or keeps it there: called
    // with every connection before it is lent (a new one the pool opened, or
    // a member, which it may find still inside and leave alone, or whose
    // transaction ended or failed and must be joined again). Unset when no
    // other connection can join: the pool then lends only the members, a
    // lease waits for one to come back, and a member found outside its
    // transaction is dropped.
    std::function<Result<>(Conn&)> join;
    // The text of the error once no member is left (unset `join` only).
    std::string lost = "the shared transaction has no connection left";
  };

  // Prepares the pool; nothing is opened until the first Acquire. `log` receives
  // what cannot be returned to a caller (rollback failures).
  explicit Pool(Options options, size_t max_idle = Conn::kMaxIdle, Logger log = Logger::Default())
      : options_(std::move(options)), max_idle_(max_idle), log_(std::move(log)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller, honouring ctx (a cancelled ctx fails at once).
  // While the pool is shared without a way to join, it waits for a member
  // to come back.
  Result<Lease<Conn>> Acquire(const Context& ctx) { return acquire(ctx, true); }

  // The same, but never waits for a shared member: an error when none is free.
  Result<Lease<Conn>> TryAcquire(const Context& ctx) { return acquire(ctx, false); }

  // A connection of the pool's options that the pool does not keep.
  Result<std::unique_ptr<Conn>> OpenUnpooled(const Context& ctx) const { return Conn::Open(ctx, options_); }

  // Lends every lease from now on inside the transaction `sharing`
  // describes. The idle connections outside it are closed; so are leases out
  // now when they come back, unless their connection is outside any
  // transaction. Ends an earlier sharing first.
  void Share(Sharing sharing) {
    std::vector<std::unique_ptr<Conn>> dropped;  // closed outside the lock
    std::lock_guard lock(mu_);
    dropped.swap(idle_);
    ++generation_;
    sharing_.emplace();
    sharing_->join = std::move(sharing.join);
    sharing_->lost = std::move(sharing.lost);
    sharing_->members = static_cast<int64_t>(sharing.members.size());
    for (auto& m : sharing.members) {
      m->shared_ = generation_;
      idle_.push_back(std::move(m));
    }
    cv_.notify_all();
  }

  // Ends the sharing: its idle members are closed (which ends their
  // transactions), and so are those out on lease when they come back.
  void Unshare() {
    std::vector<std::unique_ptr<Conn>> dropped;
    std::lock_guard lock(mu_);
    if (!sharing_) return;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->shared_ == generation_) {
        dropped.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    sharing_.reset();
    cv_.notify_all();
  }

  // Leases a connection and pings it.
  Result<> Ping(const Context& ctx) {
    auto lease = Acquire(ctx);
    if (!lease) return Unexpected(std::move(lease.error()));
    return (*lease)->Ping();
  }

  // Closes the idle connections; leases still out close their connection when
  // they end. The pool object must outlive its leases.
  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;  // closed outside the lock
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    cv_.notify_all();
  }

  const Options& options() const { return options_; }

 private:
  friend class Lease<Conn>;

  struct Shared {
    std::function<Result<>(Conn&)> join;
    std::string lost;
    int64_t members = 0;  // members alive, idle or lent (counted without `join` only)
  };

  Result<Lease<Conn>> acquire(const Context& ctx, bool wait) {
    if (ctx.Done()) return Unexpected(ctx.Err());
    std::unique_ptr<Conn> conn;
    std::function<Result<>(Conn&)> join;
    uint64_t generation = 0;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return Fail(ErrorKind::kInternal, "sql: database is closed");
        const bool fixed = sharing_ && !sharing_->join;
        if (!idle_.empty()) {
          conn = std::move(idle_.back());
          idle_.pop_back();
          // A member that broke or left its transaction cannot serve again
          // when nothing can join it anew.
          if (fixed && (conn->Broken() || !conn->InTransaction())) {
            --sharing_->members;
            std::unique_ptr<Conn> dropped = std::move(conn);
            lock.unlock();
            dropped.reset();
            lock.lock();
            continue;
          }
          break;
        }
        if (!fixed) break;
        if (sharing_->members <= 0) return Fail(ErrorKind::kUnavailable, "{}", sharing_->lost);
        if (!wait) return Fail(ErrorKind::kUnavailable, "no shared connection is free");
        cv_.wait(lock, ctx.token(), [&] { return closed_ || !idle_.empty() || !sharing_ || sharing_->members <= 0; });
        if (ctx.Done()) return Unexpected(ctx.Err());
      }
      if (sharing_) {
        join = sharing_->join;
        generation = generation_;
      }
    }
    if (conn && conn->Broken()) conn.reset();
    if (!conn) {
      auto opened = Conn::Open(ctx, options_);
      if (!opened) return Unexpected(std::move(opened.error()));
      conn = std::move(*opened);
    }
    conn->log_ = &log_;
    if (join) {
      // Outside the lock: joining runs statements.
      if (auto r = join(*conn); !r) return Unexpected(std::move(r.error()));
      conn->shared_ = generation;
    }
    return Lease<Conn>(this, std::move(conn), ctx);
  }

  void release(std::unique_ptr<Conn> conn, bool cancelled) {
    std::unique_ptr<Conn> drop;  // closed outside the lock
    bool broken = conn->Broken();
    if (!broken && cancelled && !conn->ResetAfterCancel()) broken = true;
    const bool in_transaction = conn->InTransaction();
    std::lock_guard lock(mu_);
    const bool member = sharing_ && conn->shared_ == generation_;
    if (member) {
      if (closed_ || broken) {
        if (!sharing_->join) --sharing_->members;
        drop = std::move(conn);
      } else {
        idle_.push_back(std::move(conn));
      }
      cv_.notify_all();
      return;
    }
    conn->shared_ = 0;
    if (broken || in_transaction || closed_ || idle_.size() >= max_idle_) {
      drop = std::move(conn);
      return;
    }
    idle_.push_back(std::move(conn));
    cv_.notify_all();
  }

  const Options options_;
  const size_t max_idle_;
  const Logger log_;
  std::mutex mu_;
  std::condition_variable_any cv_;           // signalled when a connection comes back, and on Unshare and Close
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::optional<Shared> sharing_;            // guarded by mu_: set between Share and Unshare
  uint64_t generation_ = 0;                  // guarded by mu_: the latest sharing's
};

// A transaction on one connection. The work is kept only by a successful
// Commit. Every other way out rolls back: the destructor of a transaction that
// was not committed, and Commit itself when COMMIT fails and leaves the
// transaction open (a busy SQLite file, say), so a transaction always ends
// within Commit. A rollback that fails is logged (it has no caller to return
// to); one that fails because the lease was cancelled is not, as the client
// then closes the connection, which ends the transaction on the server.
template <class Conn>
class Transaction {
 public:
  static Result<Transaction> Begin(Conn& conn) {
    if (auto r = conn.Exec("BEGIN"); !r) return Unexpected(std::move(r.error()));
    return Transaction(conn);
  }
  // Takes charge of a transaction the caller began on `conn` some other way (in
  // the same round trip as a statement, for instance).
  static Transaction Adopt(Conn& conn) { return Transaction(conn); }

  Transaction(Transaction&& o) noexcept : conn_(o.conn_), open_(std::exchange(o.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() {
    if (open_) rollback();
  }

  Result<> Commit() {
    if (!open_) return Fail(ErrorKind::kInternal, "commit: the transaction has already ended");
    open_ = false;
    auto r = conn_->CommitTransaction();
    if (!r && conn_->InTransaction()) rollback();
    return r;
  }

 private:
  explicit Transaction(Conn& conn) : conn_(&conn), open_(true) {}
  void rollback() {
    auto r = conn_->Exec("ROLLBACK");
    if (!r && !r.error().cancelled()) conn_->log().Warn("db.rollback_failed", {{"error", r.error().message()}});
  }

  Conn* conn_;
  bool open_;
};

}  // namespace tavrin::clients
