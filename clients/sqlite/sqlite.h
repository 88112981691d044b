// A thin RAII layer over the SQLite C library: a pool of connections to one
// database file, prepared statements, and cancellation through a Context.
//
// Every connection is opened read-write (creating a missing file) with a busy
// timeout (5000 ms unless the pool's options say otherwise), so a statement that
// finds the file locked waits that long before it fails with "database is
// locked". Pooling, leases and transactions
// are clients/pool.h's; while a lease is held, cancelling the caller's context
// interrupts the statement running on it. Errors carry SQLite's own message text; a statement
// interrupted by cancellation fails with the context's error instead.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "clients/pool.h"
#include "core/error.h"

namespace tavrin::clients::sqlite {

inline constexpr int kBusyTimeoutMillis = 5000;

class Conn;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based.
  Result<> BindNull(int i);
  Result<> BindInt64(int i, int64_t v);
  Result<> BindDouble(int i, double v);
  Result<> BindText(int i, std::string_view v);
  Result<> BindBlob(int i, std::string_view v);
  // Without copying: the bytes must stay valid until the statement is reset,
  // rebound or destroyed (the hot path of batch inserts).
  Result<> BindTextNoCopy(int i, std::string_view v);
  Result<> BindBlobNoCopy(int i, std::string_view v);

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> Step();
  // Runs the statement to completion, ignoring rows.
  Result<> Run();
  // Rewinds the statement and clears its bindings for another execution.
  Result<> Reset();

  // Columns are 0-based.
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int ColumnType(int i) const;
  // The declared type of a table column in the result, or empty.
  std::string ColumnDeclType(int i) const;
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  std::string_view ColumnText(int i) const;
  std::string_view ColumnBlob(int i) const;
  bool ColumnIsNull(int i) const { return ColumnType(i) == SQLITE_NULL; }

 private:
  friend class Conn;
  Statement(sqlite3_stmt* stmt, const Conn* conn) : stmt_(stmt), conn_(conn) {}
  Error LastError(int rc) const;
  const Context* ctx() const;
  sqlite3_stmt* stmt_ = nullptr;
  const Conn* conn_ = nullptr;  // its connection, whose lease context tells cancellation apart
};

// One open connection. Used by one thread at a time; Cancel may be called from any.
class Conn : public PooledConn {
 public:
  // The database file's path, handed to SQLite unchanged (URI names allowed),
  // and how long a statement waits for a locked file before it fails.
  struct Options {
    Options(std::string p, int busy_ms = kBusyTimeoutMillis) : path(std::move(p)), busy_timeout_ms(busy_ms) {}
    std::string path;
    int busy_timeout_ms;
  };
  static constexpr size_t kMaxIdle = 8;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static Result<std::unique_ptr<Conn>> Open(const std::string& path, int busy_timeout_ms = kBusyTimeoutMillis);
  static Result<std::unique_ptr<Conn>> Open(const Context&, const Options& options) {
    return Open(options.path, options.busy_timeout_ms);
  }

  // Runs one or more statements separated by semicolons.
  Result<> Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  Result<std::optional<TextRow>> FirstRow(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  sqlite3* handle() const { return db_; }

  // Pool hooks (clients/pool.h). Ping reads the schema, so a file that is not
  // a database fails it. An interrupt ends with the statement it hit, so a
  // cancelled connection is reused.
  Result<> Ping();
  void Cancel();
  bool ResetAfterCancel() { return true; }
  bool Broken() const { return false; }
  bool InTransaction() const { return !sqlite3_get_autocommit(db_); }
  Result<> CommitTransaction() { return Exec("COMMIT"); }

 private:
  friend class Statement;
  explicit Conn(sqlite3* db) : db_(db) {}
  Error LastError(int rc) const;
  // SQLite's busy handler: waits for a lock another connection holds, in steps
  // of a few milliseconds, until the busy timeout; gives up at once when the
  // lease's context is cancelled (an interrupt does not end such a wait).
  static int busyWait(void* conn, int attempt);
  sqlite3* db_;
  int busy_timeout_ms_ = kBusyTimeoutMillis;
  std::chrono::steady_clock::time_point busy_since_;
};

// Connections to one database file; a pool keeps up to Conn::kMaxIdle of them.
using Pool = clients::Pool<Conn>;
using Lease = clients::Lease<Conn>;
using Transaction = clients::Transaction<Conn>;

}  // namespace tavrin::clients::sqlite
