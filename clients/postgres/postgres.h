// A thin RAII layer over libpq: a pool of connections to one server, queries
// with text parameters and text results, transactions, COPY FROM STDIN, and
// cancellation of a query in flight through a Context.
//
// The connection string is handed to libpq unchanged, so both the URL form
// (postgres://user@host/db) and the keyword/value form (host=h dbname=d) work.
// A Lease hands one connection to one caller; while it is held, cancelling the
// caller's context sends a cancel request for the statement running on it, and
// the statement then fails with the context's error. Errors carry the server's
// (or libpq's) message text, never the connection string.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::clients::postgres {

// A query result: rows of text values (or NULLs) with column names and type OIDs.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* res) : res_(res) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int RowCount() const { return res_ ? PQntuples(res_.get()) : 0; }
  int ColumnCount() const { return res_ ? PQnfields(res_.get()) : 0; }
  std::string ColumnName(int c) const { return PQfname(res_.get(), c); }
  Oid ColumnType(int c) const { return PQftype(res_.get(), c); }
  bool IsNull(int r, int c) const { return PQgetisnull(res_.get(), r, c) != 0; }
  // The text of a value; empty for NULL. Valid while this object lives.
  std::string_view Get(int r, int c) const {
    return {PQgetvalue(res_.get(), r, c), static_cast<size_t>(PQgetlength(res_.get(), r, c))};
  }
  std::optional<std::string> GetOptional(int r, int c) const {
    if (IsNull(r, c)) return std::nullopt;
    return std::string(Get(r, c));
  }
  // The command tag ("INSERT 0 5", "ROLLBACK").
  std::string CommandStatus() const { return res_ ? PQcmdStatus(res_.get()) : ""; }
  // Rows affected by an INSERT, UPDATE, DELETE or COPY; 0 when not reported.
  int64_t Affected() const;
  // Bytes the result takes in memory.
  size_t MemorySize() const { return res_ ? PQresultMemorySize(res_.get()) : 0; }

 private:
  struct Clear {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> res_;
};

// One text parameter; nullopt binds SQL NULL. The text must stay valid for the call.
using Param = std::optional<std::string_view>;

// One open connection. Used by one thread at a time; Cancel may be called from any.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects, honouring ctx while the connection is being made. `setup` runs once
  // on the fresh connection (session settings); it may be empty.
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const std::string& conninfo,
                                            std::string_view setup = {});

  // Runs one or more statements with the simple query protocol; the result of
  // the last one is returned.
  Result<Rows> Query(std::string_view sql);
  // Runs one statement with text parameters ($1, $2, ...) in one round trip.
  Result<Rows> Query(std::string_view sql, std::span<const Param> params);
  // The same with parameters as NUL-terminated C strings (nullptr for NULL), for
  // callers that assemble many of them; lengths are not needed for text values.
  // With `binary`, the result's values come in their types' binary forms.
  Result<Rows> QueryRaw(const std::string& sql, std::span<const char* const> params, bool binary = false);
  // Runs one SELECT with text parameters through a cursor and hands its rows to
  // `each` in chunks, one Rows per FETCH (the first one describes the columns
  // even when it holds no rows). Memory stays at about one chunk: the first
  // chunk is `first_rows` rows, later ones as many rows as fit in `chunk_bytes`
  // judging by the rows read so far, but at most four times the chunk before,
  // so a few small rows at the start do not size a chunk of large ones.
  // `row_limit`, when not 0, is the most rows the statement can return (its
  // LIMIT), which saves the last empty FETCH. Outside a transaction the cursor
  // gets one of its own, ended before return. A `binary` cursor returns values
  // in their types' binary forms.
  struct CursorOptions {
    int64_t row_limit = 0;
    int first_rows = 10;
    size_t chunk_bytes = 1 << 20;
    bool binary = false;
  };
  Result<> QueryCursor(const std::string& sql, std::span<const char* const> params, const CursorOptions& options,
                       const std::function<Result<>(const Rows&)>& each);
  Result<> Exec(std::string_view sql) {
    auto r = Query(sql);
    if (!r) return Unexpected(std::move(r.error()));
    return {};
  }

  // COPY ... FROM STDIN: Start, any number of Put calls (data is buffered and
  // sent in blocks), then End, which reports the server's result. After a failed
  // Put the copy must still be ended (End then reports the server's error).
  // With `begin`, a transaction is begun in the same round trip (see
  // Transaction::Begun); should the COPY then fail, it is rolled back.
  Result<> CopyStart(std::string_view sql, bool begin = false);
  Result<> CopyPut(std::string_view data);
  Result<> CopyEnd();
  // Abandons a copy in progress; the statement fails on the server.
  void CopyAbort();

  // Asks the server to cancel the statement running on this connection.
  // Thread-safe; does nothing when nothing runs.
  void Cancel();
  bool InTransaction() const;
  bool Broken() const;
  PGconn* handle() const { return conn_; }

 private:
  friend class Lease;
  Conn(PGconn* conn, PGcancel* cancel) : conn_(conn), cancel_(cancel) {}
  Error LastError(PGresult* res) const;
  Result<Rows> Finish(PGresult* res);
  // The result of a statement sent with PQsendQuery*.
  Result<Rows> Receive();

  PGconn* conn_;
  PGcancel* cancel_;
  const Context* ctx_ = nullptr;  // set while leased, to tell cancellation apart
  bool copying_ = false;
};

class Pool;

// One connection lent by a pool; returned to it when the lease ends.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> conn, const Context& ctx);
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  std::unique_ptr<CancelHook> hook_;
};

// Connections to one server, made on demand and kept for reuse.
class Pool {
 public:
  // Prepares the pool; nothing is contacted until the first Acquire. `setup` is
  // run on every new connection.
  explicit Pool(std::string conninfo, std::string setup = {}, size_t max_idle = 16)
      : conninfo_(std::move(conninfo)), setup_(std::move(setup)), max_idle_(max_idle) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> Acquire(const Context& ctx);
  // Runs a trivial statement on a pooled connection.
  Result<> Ping(const Context& ctx);
  // Closes the idle connections; leases still out close when returned.
  void Close();

 private:
  friend class Lease;
  void Release(std::unique_ptr<Conn> conn, bool reusable);

  const std::string conninfo_;
  const std::string setup_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// A transaction on a leased connection; rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> Begin(Conn& conn);
  // Takes charge of the transaction that a CopyStart with `begin` opened.
  static Transaction Begun(Conn& conn) { return Transaction(conn); }
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), open_(o.open_) { o.open_ = false; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<> Commit();

 private:
  explicit Transaction(Conn& conn) : conn_(&conn), open_(true) {}
  Conn* conn_;
  bool open_;
};

}  // namespace tavrin::clients::postgres
