// A thin RAII layer over libpq: a pool of connections to one server, queries
// with text parameters and text results, transactions, COPY FROM STDIN, and
// cancellation of a query in flight through a Context.
//
// The connection string is handed to libpq unchanged, so both the URL form
// (postgres://user@host/db) and the keyword/value form (host=h dbname=d) work.
// Pooling, leases and transactions are clients/pool.h's; while a lease is
// held, cancelling the caller's context sends a cancel request for the
// statement running on it, and the statement then fails with the context's
// error. Errors carry the server's (or libpq's) message text, never the
// connection string.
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

#include "clients/pool.h"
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

// What a connection is opened with: the connection string, and session settings
// run once on every new connection (may be empty).
struct Options {
  Options(std::string conninfo, std::string setup = {}) : conninfo(std::move(conninfo)), setup(std::move(setup)) {}
  std::string conninfo;
  std::string setup;
};

class CopyIn;

// One open connection. Used by one thread at a time; Cancel may be called from any.
class Conn : public PooledConn {
 public:
  using Options = postgres::Options;
  static constexpr size_t kMaxIdle = 16;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects, honouring ctx while the connection is being made. `setup` runs once
  // on the fresh connection (session settings); it may be empty.
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const std::string& conninfo,
                                            std::string_view setup = {});
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Options& options) {
    return Open(ctx, options.conninfo, options.setup);
  }

  // Runs one or more statements with the simple query protocol; the result of
  // the last one is returned.
  Result<Rows> Query(std::string_view sql);
  // Runs one statement with text parameters ($1, $2, ...) in one round trip.
  Result<Rows> Query(std::string_view sql, std::span<const Param> params);
  Result<std::optional<TextRow>> FirstRow(std::string_view sql);
  // The same with parameters as NUL-terminated C strings (nullptr for NULL), for
  // callers that assemble many of them; lengths are not needed for text values.
  // With `binary`, the result's values come in their types' binary forms.
  Result<Rows> QueryRaw(const std::string& sql, std::span<const char* const> params, bool binary = false);
  // The same in two steps: Send hands the statement to the server and returns
  // at once, Collect waits for its result. In between the connection runs
  // nothing else; a lease that ends before Collect closes the connection.
  Result<> Send(const std::string& sql, std::span<const char* const> params, bool binary = false);
  Result<Rows> Collect();
  // Runs one SELECT with text parameters through a cursor and hands its rows to
  // `each` in chunks, one Rows per FETCH (the first one describes the columns
  // even when it holds no rows). Memory stays at about one chunk: the first
  // chunk is `first_rows` rows, later ones as many rows as fit in `chunk_bytes`
  // judging by the rows read so far, but at most four times the chunk before,
  // so a few small rows at the start do not size a chunk of large ones.
  // `row_limit`, when not 0, is the most rows the statement can return (its
  // LIMIT), which saves the last empty FETCH. Outside a transaction the cursor
  // gets one of its own, ended before return. A `binary` cursor returns values
  // in their types' binary forms. `max_bytes`, when not 0, ends the reading
  // after the chunk that brings the results handed over to that many bytes.
  struct CursorOptions {
    int64_t row_limit = 0;
    int first_rows = 10;
    size_t chunk_bytes = 1 << 20;
    bool binary = false;
    size_t max_bytes = 0;
  };
  Result<> QueryCursor(const std::string& sql, std::span<const char* const> params, const CursorOptions& options,
                       const std::function<Result<>(const Rows&)>& each);
  Result<> Exec(std::string_view sql) {
    auto r = Query(sql);
    if (!r) return Unexpected(std::move(r.error()));
    return {};
  }

  // Asks the server to cancel the statement running on this connection.
  // Thread-safe; does nothing when nothing runs.
  void Cancel();
  // A transaction or a COPY is open.
  bool InTransaction() const;
  bool Broken() const;
  PGconn* handle() const { return conn_; }

  // Pool hooks (clients/pool.h). A cancel request may reach the server after
  // the statement it was meant for, so a cancelled connection is not reused.
  Result<> Ping() { return Exec("SELECT 1"); }
  bool ResetAfterCancel() { return false; }
  Result<> CommitTransaction();

 private:
  friend class CopyIn;
  Conn(PGconn* conn, PGcancel* cancel) : conn_(conn), cancel_(cancel) {}
  Error LastError(PGresult* res) const;
  Result<Rows> Finish(PGresult* res);
  // The result of a statement sent with PQsendQuery*.
  Result<Rows> Receive();
  const Context* ctx() const { return lease_context(); }

  PGconn* conn_;
  PGcancel* cancel_;
  bool copying_ = false;
};

// One COPY ... FROM STDIN on a connection: Put hands it data (buffered by libpq
// and sent in blocks), Finish ends it and reports the server's result. A copy
// that was not finished is abandoned by the destructor, so the statement fails
// on the server and the connection is ready for the next one. After a failed
// Put the copy must still be finished or destroyed (Finish then reports the
// server's error).
class CopyIn {
 public:
  // Sends `sql`. With `begin`, a transaction is begun in the same round trip,
  // for the caller to take charge of with Transaction::Adopt; should the COPY
  // statement itself fail, that transaction is rolled back here.
  static Result<CopyIn> Start(Conn& conn, std::string_view sql, bool begin = false);
  CopyIn(CopyIn&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  CopyIn& operator=(CopyIn&&) = delete;
  CopyIn(const CopyIn&) = delete;
  ~CopyIn();

  Result<> Put(std::string_view data);
  Result<> Finish();

 private:
  explicit CopyIn(Conn& conn) : conn_(&conn) {}
  Conn* conn_;  // nullptr once finished
};

// Connections to one server; a pool keeps up to Conn::kMaxIdle of them.
using Pool = clients::Pool<Conn>;
using Lease = clients::Lease<Conn>;
using Transaction = clients::Transaction<Conn>;

}  // namespace tavrin::clients::postgres
